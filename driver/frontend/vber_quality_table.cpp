#include "driver/frontend/vber_quality_table.h"

namespace {

// Bounds: 1, 2, 4, 6, 8 times each power of ten from 1e-7 to 1e-4, then
// 1e-3 to 1e-2 in steps of 1e-3, 1.2e-2 to 2e-2 in steps of 2e-3, 3e-2 to
// 1e-1 in steps of 1e-2.
constexpr uint32_t Bound(uint32_t row) {
  constexpr uint32_t kSteps[] = {1, 2, 4, 6, 8};
  if (row < 20) {
    uint32_t power = 1;
    for (uint32_t i = 0; i < row / 5; ++i) power *= 10;
    return kSteps[row % 5] * power;
  }
  if (row < 30) return (row - 19) * 10'000;
  if (row < 35) return 120'000 + (row - 30) * 20'000;
  return 300'000 + (row - 35) * 100'000;
}

constexpr uint8_t Quality(uint32_t row) {
  constexpr uint8_t kFalling[] = {90, 80, 70, 60, 50, 40, 35, 30, 25, 20, 15, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  if (row <= 13) return 100;
  if (row <= 34) return kFalling[row - 14];
  return 0;
}

// Appends a bound as "m.d 10^(-e)" (the value times 1e-7).
constexpr void AppendBound(char* text, uint32_t& at, uint32_t bound) {
  // bound = mantissa * 10^k with 10 <= mantissa < 100 (one decimal), k >= -1.
  uint32_t exponent = 7;
  uint32_t tenths = bound * 10;
  while (tenths >= 100) {
    tenths /= 10;
    --exponent;
  }
  text[at++] = char('0' + tenths / 10);
  text[at++] = '.';
  text[at++] = char('0' + tenths % 10);
  const char* power = " 10^(-";
  while (*power) text[at++] = *power++;
  text[at++] = char('0' + exponent);
  text[at++] = ')';
}

constexpr void Append(char* text, uint32_t& at, const char* s) {
  while (*s) text[at++] = *s++;
}

constexpr VberQualityRows Build() {
  VberQualityRows t{};
  uint32_t width = 0;
  for (uint32_t row = 0; row < kVberQualityRows; ++row) {
    VberQualityRow& r = t.rows[row];
    r.upperBound = Bound(row);
    r.quality = Quality(row);
    uint32_t at = 0;
    if (row == 0) {
      Append(r.text, at, " VBER < ");
      AppendBound(r.text, at, r.upperBound);
    } else {
      r.text[at++] = ' ';
      AppendBound(r.text, at, r.upperBound);
      Append(r.text, at, " > VBER > ");
      AppendBound(r.text, at, Bound(row - 1));
      width = at;
    }
  }
  // Row 0 is padded with blanks to the others' width.
  uint32_t at = 0;
  while (t.rows[0].text[at] != '\0') ++at;
  while (at < width) t.rows[0].text[at++] = ' ';
  return t;
}

}  // namespace

constinit const VberQualityRows VberQualityTable = Build();

uint8_t VberQuality(uint32_t vber) {
  for (const VberQualityRow& row : VberQualityTable)
    if (vber < row.upperBound) return row.quality;
  return 0;
}
