// The chip facts the build supplies as placeholders (not from the chips'
// documentation) exist twice, once for the driver and once for the simulated
// chip, so that a model judges the driver by its own copy and never reads the
// driver's. These tests hold each pair equal: a correction made to one copy
// and not to the other fails here.
#include <gtest/gtest.h>

#include "driver/frontend/zl1031x_placeholder_data.h"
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

}  // namespace
