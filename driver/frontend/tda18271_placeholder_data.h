// PLACEHOLDERS BETWEEN KNOWN FIRST AND LAST ROWS. The TDA18271 maps of which
// only the first and last rows (and the number of rows) are known here: the
// C2 gain-taper, RF-calibration and temperature-coefficient maps and the main
// and calibration PLL maps of both revisions. The first and last row of each
// table below are the chip's; every row between them is a placeholder chosen
// here so that every lookup lands inside the chip's ranges:
// - the value maps move evenly from the first row to the last, frequencies on
//   100 kHz, never backwards;
// - the PLL rows take the post divider's five octaves (byte bits 6-4) in eight
//   or seven steps (bits 2-0) each, with the divider the byte names, and end
//   where the VCO reaches the top of its range at that divider (main PLL
//   7.95 GHz on the C2 and 7.68 GHz on the C1, calibration PLL 7.033 and
//   6.864 GHz).
// A real card needs the chip's own rows in their place. The simulated chip
// keeps its own copy of what it depends on (sim/chips/tda18271_placeholder_data.h:
// the gain taper, and the VCO ranges these PLL rows are cut for);
// placeholder_data_test.cpp holds the two in agreement.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/frontend/tda18271_maps.h"

namespace tda18271 {

struct Tda18271PlaceholderData {
  ValueRow gainTaper[kC2GainTaperRows];                   // EP2 bits 4-0 (both revisions)
  ValueRow c2RfCalibration[kC2RfCalibrationRows];         // EB14 default
  ValueRow c2TemperatureCoefficient[kC2TemperatureRows];  // EB14 correction per degree, x1000
  PllRow c2MainPll[kC2MainPllRows];
  PllRow c2CalibrationPll[kC2CalibrationPllRows];
  PllRow c1MainPll[kC2MainPllRows];
  PllRow c1CalibrationPll[kC2CalibrationPllRows];
};

extern const Tda18271PlaceholderData kTda18271PlaceholderData;

}  // namespace tda18271
