// PLACEHOLDER VALUES, NOT THE CHIP'S OWN. Three facts about the ZL10312/
// ZL10313 that the driver needs and that are not known: where the chip
// reports its events, how its I2C repeater is switched, and what its packet
// counter counts. The values below are chosen to be consistent with the rest
// of the driver; each must be checked against the hardware (the chip's data
// sheet or a logic-analyser trace of a working board) before the driver
// meets a real chip. Two bit positions are the driver's own and not chosen
// here: event bit 2 (0x04), which tracking takes as the carrier event, and
// bit 0 of register 0x6B, which parameter 1025 reports; only the meanings
// given them are. The DVB-S constants of the symbol-rate estimate (QPSK,
// the punctured code rates, RS(204,188)) are the broadcast standard's.
// The simulated chip keeps its own copy (sim/chips/zl1031x_placeholder_data.h);
// placeholder_data_test.cpp holds the two equal, so a correction made here
// must be made there too.
//
// Plain constants and arithmetic only: no driver object.
#pragma once

#include <cstdint>

namespace zl1031x_placeholder {

// The event bits of status register 0 (registers 0x00..0x03, read as one
// 32-bit word, most significant byte first; a read clears the events it
// returned) and of the error-event register 0x6B. Chosen: sync, transmit
// done, error event, other errors and every meaning; the driver's own:
// carrier event 0x04 and no carrier 0x01 (positions only).
struct StatusBitMap {
  uint32_t sync;          // acquisition found synchronisation (register 6 shows the lock)
  uint32_t transmitDone;  // a DiSEqC message or a tone burst has left the chip
  uint32_t carrierEvent;  // the carrier was lost or not found
  uint32_t errorEvent;    // any other error event (detail in 0x6B)
  uint32_t chipEvents;    // every bit above
  uint8_t noCarrier;      // 0x6B: no carrier at the tuned frequency (live, not cleared by a read)
  uint8_t otherErrors;    // 0x6B: other error events since the last read of 0x6B
};
inline constexpr StatusBitMap kStatusBits{0x01, 0x02, 0x04, 0x08, 0x0F, 0x01, 0xFE};

// The register that switches the chip's I2C repeater to the tuner behind it,
// and the values that open and close it: all three chosen.
struct RepeaterControl {
  uint8_t reg;
  uint8_t open;
  uint8_t close;
};
inline constexpr RepeaterControl kRepeater{0x1C, 0x80, 0x00};

// Parameter 1005, the symbol rate estimated from what the chip delivers.
// Chosen: that registers 0x0E..0x10 count the 188-byte transport packets the
// chip has put out since it locked, and the shortest span measured; a QPSK symbol carries two coded bits, of
// which k / (k + 1) leave the Viterbi decoder at code-rate index k (register 4 bits 4-6: 1, 2, 3, 5, 6, 7 for
// 1/2 .. 7/8), and 188 of every 204 Reed-Solomon bytes are packet bytes. So
//   ksym/s = packets x 1504 x 204 x (k + 1) / (188 x 2 x k x elapsed ms).
// Spans shorter than minElapsedMs, a counter that has not moved and an index
// outside the list are not measurable.
struct SymbolRateEstimate {
  uint32_t packetBits;     // 188 x 8
  uint32_t rsBlockBytes;   // 204
  uint32_t rsDataBytes;    // 188
  uint32_t bitsPerSymbol;  // QPSK
  uint32_t minElapsedMs;
};
inline constexpr SymbolRateEstimate kSymbolRateEstimate{1504, 204, 188, 2, 1000};

inline constexpr bool ValidCodeRateIndex(uint32_t k) {
  return k == 1 || k == 2 || k == 3 || k == 5 || k == 6 || k == 7;
}

// ksym/s, or -1 when not measurable.
inline int32_t EstimateSymbolRate(uint32_t packets, uint32_t elapsedMs, uint32_t codeRateIndex) {
  const SymbolRateEstimate& e = kSymbolRateEstimate;
  if (!ValidCodeRateIndex(codeRateIndex) || elapsedMs < e.minElapsedMs || packets == 0) return -1;
  uint64_t num = uint64_t(packets) * e.packetBits * e.rsBlockBytes * (codeRateIndex + 1);
  uint64_t den = uint64_t(e.rsDataBytes) * e.bitsPerSymbol * codeRateIndex * elapsedMs;
  return int32_t((num + den / 2) / den);
}

}  // namespace zl1031x_placeholder
