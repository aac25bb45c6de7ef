// Signal quality from the Viterbi bit-error rate (VBER) of a DVB-T
// demodulator, in units of 1e-7: 43 rows of rising upper bounds, each with a
// quality in percent and a description. Shared by the DVB-T demodulator
// drivers.
#pragma once

#include <cstdint>

struct VberQualityRow {
  uint32_t upperBound;  // VBER below this (units of 1e-7)
  uint8_t quality;      // percent
  char text[51];
};
static_assert(sizeof(VberQualityRow) == 56);

inline constexpr uint32_t kVberQualityRows = 43;

struct VberQualityRows {
  VberQualityRow rows[kVberQualityRows];
  const VberQualityRow& operator[](uint32_t i) const { return rows[i]; }
  const VberQualityRow* begin() const { return rows; }
  const VberQualityRow* end() const { return rows + kVberQualityRows; }
};

// Built at compile time; the texts follow the bounds.
extern const VberQualityRows VberQualityTable;

// The quality of the first row whose bound is strictly greater than `vber`;
// 0 at or above the last bound.
uint8_t VberQuality(uint32_t vber);
