// The TDA18271's frequency maps: constant tables the tuner drivers look a
// frequency up in. A row for f is the first row whose upper frequency is at
// least f, or the last row. The C2 revision has its own calibration maps; the
// C1 revision shares the band-pass, RF-band and gain-taper maps and has its
// own PLL, RF-calibration, K/M and image-rejection maps. The maps of which
// only the first and last rows are known take the rows between from
// tda18271_placeholder_data.h (placeholders, not the chip's).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tda18271 {

// A map of upper frequency to one value.
struct ValueRow {
  uint32_t upperHz;
  int32_t value;
};

struct ValueMap {
  const ValueRow* rows;
  size_t count;
  // The value of the row for `hz`.
  int32_t Lookup(uint32_t hz) const;
  size_t RowOf(uint32_t hz) const;
};

// PLL maps: upper LO frequency, post-divider byte, divider.
struct PllRow {
  uint32_t upperHz;
  uint8_t postDivider;
  uint8_t divider;
};

struct PllMap {
  const PllRow* rows;
  size_t count;
  const PllRow& Lookup(uint32_t hz) const;
};

// K and M of the calibration (EB13 bits 6-4 and 3-2).
struct KmRow {
  uint32_t upperHz;
  uint8_t k;
  uint8_t m;
};

struct KmMap {
  const KmRow* rows;
  size_t count;
  const KmRow& Lookup(uint32_t hz) const;
};

// The power scan's target reading and sweep limit near each calibration
// point.
struct CidRow {
  uint32_t upperHz;
  uint8_t target;
  uint32_t sweepLimitHz;
};

struct CidMap {
  const CidRow* rows;
  size_t count;
  const CidRow& Lookup(uint32_t hz) const;
};

// RF band with its tracking-filter calibration points: upper, band, the
// measured points and coefficients (filled by calibration), and the default
// points (0: none).
struct RfBandRow {
  int32_t upperHz;
  int32_t band;
  int32_t rf1, rf2, rf3;
  int32_t a1, b1, a2, b2;
  int32_t rf1Default, rf2Default, rf3Default;
};
inline constexpr size_t kRfBands = 7;

// Thermometer: TM bits 3-0 to degrees in the low range (TM bit 5 clear) and
// the high range.
struct ThermometerRow {
  uint8_t reading;
  uint8_t lowC;
  uint8_t highC;
};
inline constexpr size_t kThermometerRows = 16;
extern const ThermometerRow kThermometer[kThermometerRows];
// The first row whose reading is at least `reading`.
const ThermometerRow& ThermometerLookup(uint8_t reading);

// Shared by both revisions.
extern const ValueMap kBandPass;   // EP1 bits 2-0
extern const ValueMap kGainTaper;  // EP2 bits 4-0
extern const RfBandRow kRfBandDefaults[kRfBands];
// The RF band number of f.
int32_t RfBandOf(uint32_t hz);

// C2 revision.
extern const ValueMap kC2ImageRejection;  // EP5 bits 2-0
extern const ValueMap kC2RfCalibration;   // EB14 default
extern const ValueMap kC2TemperatureCoefficient;
extern const KmMap kC2Km;
extern const CidMap kC2CidTarget;
extern const PllMap kC2MainPll;
extern const PllMap kC2CalibrationPll;

// C1 revision.
extern const ValueMap kC1RfCalibration;
extern const KmMap kC1Km;
extern const PllMap kC1MainPll;
extern const PllMap kC1CalibrationPll;
// EP5 bits 2-0: 4 + the number of the rows (30, 200, 600, 865 MHz) below f;
// above the last row 0.
uint8_t C1ImageRejection(uint32_t hz);

// The 23-bit PLL divider word for an LO: (divider * (f / 1000) * 128) / 125
// in 32-bit unsigned arithmetic.
uint32_t PllWord(uint8_t divider, uint32_t hz);

// Table sizes, for the tests.
inline constexpr size_t kC2GainTaperRows = 85;
inline constexpr size_t kC2RfCalibrationRows = 437;
inline constexpr size_t kC2TemperatureRows = 101;
inline constexpr size_t kC2MainPllRows = 40;
inline constexpr size_t kC2CalibrationPllRows = 35;

}  // namespace tda18271
