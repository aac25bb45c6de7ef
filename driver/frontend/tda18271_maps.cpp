/*
 * Holds the tuner's frequency-keyed tables and the searches over them. Each map pairs a row array
 * with its count, and all of them share one rule: a lookup returns the first row whose upper bound
 * is at or above the requested frequency. A frequency above every bound falls to the last row. The
 * C1 and C2 variants sit side by side, and some rows come from a shared data object rather than
 * the local arrays.
 */
#include "driver/frontend/tda18271_maps.h"

#include <iterator>

#include "driver/frontend/tda18271_placeholder_data.h"

namespace tda18271 {

namespace {

constexpr ValueRow kBandPassRows[] = {{62'000'000, 0},  {84'000'000, 1},  {100'000'000, 2}, {140'000'000, 3},
                                      {170'000'000, 4}, {180'000'000, 5}, {865'000'000, 6}};

constexpr ValueRow kC2ImageRejectionRows[] = {{200'000'000, 5}, {600'000'000, 6}, {865'000'000, 7}};

constexpr KmRow kC2KmRows[] = {
    {47'900'000, 3, 2}, {61'100'000, 4, 1}, {350'000'000, 3, 0}, {720'000'000, 2, 1}, {865'000'000, 3, 3}};

constexpr CidRow kC2CidRows[] = {
    {46'000'000, 4, 1'800'000},   {52'200'000, 10, 1'500'000},  {70'100'000, 1, 4'000'000},
    {136'800'000, 24, 4'000'000}, {156'700'000, 24, 4'000'000}, {186'250'000, 10, 4'000'000},
    {230'000'000, 10, 4'000'000}, {345'000'000, 24, 4'000'000}, {426'000'000, 14, 4'000'000},
    {489'500'000, 30, 4'000'000}, {697'500'000, 50, 4'000'000}, {842'000'000, 58, 4'000'000}};

constexpr ValueRow kC1RfCalibrationRows[] = {
    {41'000'000, 30},  {43'000'000, 48}, {45'000'000, 67}, {46'000'000, 77}, {47'000'000, 84},
    {47'900'000, 100}, {49'100'000, 32}, {50'000'000, 34}, {51'000'000, 42}, {53'000'000, 50},
    {55'000'000, 53},  {56'000'000, 60}, {57'000'000, 63}, {58'000'000, 72}, {59'000'000, 77},
    {60'000'000, 88},  {61'100'000, 95}};

constexpr KmRow kC1KmRows[] = {
    {61'100'000, 7, 1}, {350'000'000, 4, 0}, {720'000'000, 3, 0}, {865'000'000, 4, 0}};

template <class Row>
size_t RowIndex(const Row* rows, size_t count, uint32_t hz) {
  // Rows must be in ascending order of upperHz for the first match to be the right band; for
  // example, 150 MHz in kBandPassRows passes 140 MHz and stops at 170 MHz, giving index 4.
  for (size_t i = 0; i < count; ++i)
    if (uint32_t(rows[i].upperHz) >= hz) return i;
  // Frequencies beyond the last bound clamp to the final row, so 900 MHz in kBandPassRows yields
  // value 6.
  return count - 1;
}

}  // namespace

const ThermometerRow kThermometer[kThermometerRows] = {
    {0, 60, 92},   {1, 62, 94},   {2, 66, 98},   {3, 64, 96},  {4, 74, 106},  {5, 72, 104},
    {6, 68, 100},  {7, 70, 102},  {8, 90, 122},  {9, 88, 120}, {10, 84, 116}, {11, 86, 118},
    {12, 76, 108}, {13, 78, 110}, {14, 82, 114}, {15, 80, 112}};

// Searches by raw reading, which the table lists in order from 0 to 15, not by temperature; a
// reading above 15 returns the last row.
const ThermometerRow& ThermometerLookup(uint8_t reading) {
  for (const ThermometerRow& row : kThermometer)
    if (row.reading >= reading) return row;
  return kThermometer[kThermometerRows - 1];
}

int32_t ValueMap::Lookup(uint32_t hz) const {
  return rows[RowOf(hz)].value;
}

size_t ValueMap::RowOf(uint32_t hz) const {
  return RowIndex(rows, count, hz);
}

const PllRow& PllMap::Lookup(uint32_t hz) const {
  return rows[RowIndex(rows, count, hz)];
}

const KmRow& KmMap::Lookup(uint32_t hz) const {
  return rows[RowIndex(rows, count, hz)];
}

const CidRow& CidMap::Lookup(uint32_t hz) const {
  return rows[RowIndex(rows, count, hz)];
}

const ValueMap kBandPass{kBandPassRows, std::size(kBandPassRows)};
const ValueMap kGainTaper{kTda18271PlaceholderData.gainTaper, kC2GainTaperRows};

// The trailing frequencies of each band row equal upper bounds found in kC2CidRows, while the
// calibration fields start at zero.
const RfBandRow kRfBandDefaults[kRfBands] = {
    {47'900'000, 0, 0, 0, 0, 0, 0, 0, 0, 46'000'000, 0, 0},
    {61'100'000, 1, 0, 0, 0, 0, 0, 0, 0, 52'200'000, 0, 0},
    {152'600'000, 2, 0, 0, 0, 0, 0, 0, 0, 70'100'000, 136'800'000, 0},
    {164'700'000, 3, 0, 0, 0, 0, 0, 0, 0, 156'700'000, 0, 0},
    {203'500'000, 4, 0, 0, 0, 0, 0, 0, 0, 186'250'000, 0, 0},
    {457'800'000, 5, 0, 0, 0, 0, 0, 0, 0, 230'000'000, 345'000'000, 426'000'000},
    {865'000'000, 6, 0, 0, 0, 0, 0, 0, 0, 489'500'000, 697'500'000, 842'000'000},
};

// For example, 160 MHz passes the 152.6 MHz bound and stops at 164.7 MHz, giving band 3.
int32_t RfBandOf(uint32_t hz) {
  return kRfBandDefaults[RowIndex(kRfBandDefaults, kRfBands, hz)].band;
}

const ValueMap kC2ImageRejection{kC2ImageRejectionRows, std::size(kC2ImageRejectionRows)};
const ValueMap kC2RfCalibration{kTda18271PlaceholderData.c2RfCalibration, kC2RfCalibrationRows};
const ValueMap kC2TemperatureCoefficient{kTda18271PlaceholderData.c2TemperatureCoefficient,
                                         kC2TemperatureRows};
const KmMap kC2Km{kC2KmRows, std::size(kC2KmRows)};
const CidMap kC2CidTarget{kC2CidRows, std::size(kC2CidRows)};
const PllMap kC2MainPll{kTda18271PlaceholderData.c2MainPll, kC2MainPllRows};
const PllMap kC2CalibrationPll{kTda18271PlaceholderData.c2CalibrationPll, kC2CalibrationPllRows};

const ValueMap kC1RfCalibration{kC1RfCalibrationRows, std::size(kC1RfCalibrationRows)};
const KmMap kC1Km{kC1KmRows, std::size(kC1KmRows)};
// The C1 PLL maps take their row counts from the C2 constants.
const PllMap kC1MainPll{kTda18271PlaceholderData.c1MainPll, kC2MainPllRows};
const PllMap kC1CalibrationPll{kTda18271PlaceholderData.c1CalibrationPll, kC2CalibrationPllRows};

// Returns 4 plus the number of bounds below hz, so 100 MHz gives 5 and 700 MHz gives 7; anything
// above 865 MHz returns 0.
uint8_t C1ImageRejection(uint32_t hz) {
  constexpr uint32_t kUpper[] = {30'000'000, 200'000'000, 600'000'000, 865'000'000};
  uint8_t below = 0;
  for (uint32_t upper : kUpper) {
    if (hz <= upper) return uint8_t(4 + below);
    ++below;
  }
  return 0;
}

// Works in kHz, so the sub-kHz part of hz is dropped first; for example, divider 16 at 100 MHz
// gives 16 * 100000 * 128 / 125 = 1638400.
uint32_t PllWord(uint8_t divider, uint32_t hz) {
  return (uint32_t(divider) * (hz / 1000) * 128) / 125;
}

}  // namespace tda18271
