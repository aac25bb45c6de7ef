// The chip facts the build supplies as placeholders (values not known here)
// exist twice, once for the driver and once for the simulated
// chip, so that a model judges the driver by its own copy and never reads the
// driver's. These tests hold each pair equal: a correction made to one copy
// and not to the other fails here.
#include <gtest/gtest.h>

#include "driver/frontend/tda18271_placeholder_data.h"
#include "driver/frontend/zl1031x_placeholder_data.h"
#include "sim/chips/tda18271.h"
#include "sim/chips/tda18271_placeholder_data.h"
#include "sim/chips/zl1031x_placeholder_data.h"

namespace {

TEST(PlaceholderData, Zl1031xFactsAgree) {
  namespace driver = zl1031x_placeholder;
  namespace model = sim::zl1031x_placeholder;
  EXPECT_EQ(driver::kStatusBits.sync, model::kStatusBits.sync);
  EXPECT_EQ(driver::kStatusBits.transmitDone, model::kStatusBits.transmitDone);
  EXPECT_EQ(driver::kStatusBits.carrierEvent, model::kStatusBits.carrierEvent);
  EXPECT_EQ(driver::kStatusBits.errorEvent, model::kStatusBits.errorEvent);
  EXPECT_EQ(driver::kStatusBits.chipEvents, model::kStatusBits.chipEvents);
  EXPECT_EQ(driver::kStatusBits.noCarrier, model::kStatusBits.noCarrier);
  EXPECT_EQ(driver::kStatusBits.otherErrors, model::kStatusBits.otherErrors);
  EXPECT_EQ(driver::kRepeater.reg, model::kRepeater.reg);
  EXPECT_EQ(driver::kRepeater.open, model::kRepeater.open);
  EXPECT_EQ(driver::kRepeater.close, model::kRepeater.close);
  // The driver's estimate reads back the rate at which the model counts
  // packets, for every code rate.
  for (uint32_t k = 0; k <= 8; ++k) {
    EXPECT_EQ(driver::ValidCodeRateIndex(k), model::ValidCodeRateIndex(k)) << k;
    if (!model::ValidCodeRateIndex(k)) continue;
    for (double rate : {2'000'000.0, 27'500'000.0, 45'000'000.0}) {
      const double perSecond = model::PacketsPerSecond(rate, k);
      EXPECT_NEAR(driver::EstimateSymbolRate(uint32_t(perSecond * 20 + 0.5), 20'000, k), rate / 1000, 1)
          << k << " " << rate;
    }
  }
  // 27,500 ksym/s at 3/4: 27.5e6 x 2 x 3 x 188 / (4 x 204 x 1504) a second.
  EXPECT_NEAR(model::PacketsPerSecond(27'500'000.0, 3), 25'275.7, 0.1);
  EXPECT_EQ(driver::EstimateSymbolRate(1000, 999, 3), -1);   // too short a span
  EXPECT_EQ(driver::EstimateSymbolRate(1000, 2000, 4), -1);  // no such code rate
  EXPECT_EQ(driver::EstimateSymbolRate(0, 2000, 3), -1);
}

TEST(PlaceholderData, Tda18271MapsAgreeWithTheSimulatedChip) {
  const tda18271::Tda18271PlaceholderData& driver = tda18271::kTda18271PlaceholderData;
  namespace model = sim::tda18271_placeholder;
  ASSERT_EQ(tda18271::kC2GainTaperRows, model::kGainTaperRows);
  for (size_t i = 0; i < model::kGainTaperRows; ++i) {
    EXPECT_EQ(driver.gainTaper[i].upperHz, model::kGainTaper[i].upperHz) << i;
    EXPECT_EQ(driver.gainTaper[i].value, model::kGainTaper[i].value) << i;
  }
  // Every PLL row names a divider the chip has and keeps the VCO inside the
  // chip's range across the row.
  struct Map {
    const char* name;
    const tda18271::PllRow* rows;
    size_t count;
    model::VcoRange vco;
    bool main;
  };
  const Map maps[] = {
      {"C2 main", driver.c2MainPll, tda18271::kC2MainPllRows, model::kC2MainVco, true},
      {"C2 calibration", driver.c2CalibrationPll, tda18271::kC2CalibrationPllRows, model::kC2CalibrationVco,
       false},
      {"C1 main", driver.c1MainPll, tda18271::kC2MainPllRows, model::kC1MainVco, true},
      {"C1 calibration", driver.c1CalibrationPll, tda18271::kC2CalibrationPllRows, model::kC1CalibrationVco,
       false},
  };
  for (const Map& m : maps) {
    for (size_t i = 0; i < m.count; ++i) {
      const tda18271::PllRow& row = m.rows[i];
      const uint32_t divider = m.main ? sim::Tda18271Model::MainDivider(row.postDivider)
                                      : sim::Tda18271Model::CalibrationDivider(row.postDivider);
      EXPECT_EQ(divider, row.divider) << m.name << " row " << i;
      EXPECT_LE(uint64_t(row.upperHz) * row.divider, m.vco.highHz) << m.name << " row " << i;
      if (i > 0) {
        EXPECT_GE(uint64_t(m.rows[i - 1].upperHz) * row.divider, m.vco.lowHz) << m.name << " row " << i;
      }
    }
  }
}

}  // namespace
