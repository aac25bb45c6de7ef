// PLACEHOLDER VALUES, NOT THE CHIP'S OWN. The simulated ZL10312/ZL10313's
// own copy of three facts that are not known for the chip and are chosen
// here: where the chip reports its events, how its I2C repeater is switched,
// and how many transport packets it puts out for a symbol rate and code
// rate. Event bit 2 (0x04, the carrier event) and bit 0 of register 0x6B
// (no carrier) sit where the driver looks for them; their meanings, and
// every other value, are chosen. The DVB-S constants (QPSK, the punctured
// code rates, RS(204,188)) are the broadcast standard's. The driver's copy
// is driver/frontend/zl1031x_placeholder_data.h; a test there holds the two
// equal.
#pragma once

#include <cstdint>

namespace sim::zl1031x_placeholder {

// Bits of the event word in status registers 0x00..0x03 (most significant
// byte first; a read clears what it returned), and of register 0x6B.
struct StatusBitMap {
  uint32_t sync;          // acquisition found synchronisation
  uint32_t transmitDone;  // a DiSEqC message or a tone burst has left
  uint32_t carrierEvent;  // the carrier was lost or not found
  uint32_t errorEvent;    // any other error event (detail in 0x6B)
  uint32_t chipEvents;    // every bit above
  uint8_t noCarrier;      // 0x6B: no carrier at the tuned frequency (live)
  uint8_t otherErrors;    // 0x6B: other error events since its last read
};
inline constexpr StatusBitMap kStatusBits{0x01, 0x02, 0x04, 0x08, 0x0F, 0x01, 0xFE};

// The repeater register and the values that open and close the path to the
// tuner.
struct RepeaterControl {
  uint8_t reg;
  uint8_t open;
  uint8_t close;
};
inline constexpr RepeaterControl kRepeater{0x1C, 0x80, 0x00};

// QPSK: two coded bits a symbol, k / (k + 1) of them after the Viterbi
// decoder at code-rate index k (1, 2, 3, 5, 6, 7 for 1/2 .. 7/8), 188 packet
// bytes of every 204 Reed-Solomon bytes, 1504 bits a packet.
struct PacketRate {
  uint32_t packetBits;
  uint32_t rsBlockBytes;
  uint32_t rsDataBytes;
  uint32_t bitsPerSymbol;
};
inline constexpr PacketRate kPacketRate{1504, 204, 188, 2};

inline constexpr bool ValidCodeRateIndex(uint32_t k) {
  return k == 1 || k == 2 || k == 3 || k == 5 || k == 6 || k == 7;
}

// Packets per second the chip puts out at `symbolsPerSecond` and index k.
inline double PacketsPerSecond(double symbolsPerSecond, uint32_t codeRateIndex) {
  const PacketRate& r = kPacketRate;
  if (!ValidCodeRateIndex(codeRateIndex)) return 0;
  return symbolsPerSecond * r.bitsPerSymbol * codeRateIndex * r.rsDataBytes /
         (double(codeRateIndex + 1) * r.rsBlockBytes * r.packetBits);
}

}  // namespace sim::zl1031x_placeholder
