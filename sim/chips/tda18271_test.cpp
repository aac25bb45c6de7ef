#include "sim/chips/tda18271.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

class Tda18271ModelTest : public ::testing::Test {
 protected:
  static constexpr uint8_t kAddress = 0xC4;
  void SetUp() override { bus.Attach(&tuner); }
  void Write(std::vector<uint8_t> bytes) { Transfer(bus, kAddress, bytes, 0); }
  std::vector<uint8_t> Read(size_t n) { return Transfer(bus, kAddress, {}, n); }
  // MPD..MD3 for an LO on the main PLL: post-divider byte, divider.
  void SetMain(uint8_t postDivider, uint32_t divider, uint32_t hz) {
    uint32_t n = (divider * (hz / 1000) * 128) / 125;
    Write({0x0C, postDivider, uint8_t((n >> 16) & 0x7F), uint8_t(n >> 8), uint8_t(n)});
  }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  Tda18271Model tuner{kAddress, host, path};
};

TEST_F(Tda18271ModelTest, ReadsStartAtRegisterZeroWithTheIdentityAndWritesAutoIncrement) {
  Write({0x05, 0x11, 0x22, 0x33});
  auto all = Read(39);
  ASSERT_EQ(all.size(), 39u);
  EXPECT_EQ(all[0], 0x84);
  EXPECT_EQ(all[5], 0x11);
  EXPECT_EQ(all[6], 0x22);
  EXPECT_EQ(all[7], 0x33);
  Write({0x00, 0x12});  // the identity stays
  EXPECT_EQ(Read(16)[0], 0x84);
  EXPECT_EQ(tuner.OddReads(), 0u);
  Tda18271Model c1{0xC6, host, path, 0x83};
  bus.Attach(&c1);
  EXPECT_EQ(Transfer(bus, 0xC6, {}, 1)[0], 0x83);
}

TEST_F(Tda18271ModelTest, MainPllGivesTheLocalOscillatorAndStandbyTakesItAway) {
  SetMain(0x28, 16, 478'300'000);
  ASSERT_TRUE(tuner.LocalOscillator());
  EXPECT_NEAR(double(*tuner.LocalOscillator()), 478'300'000.0, 1'000.0);
  Write({0x05, 0xC0});
  EXPECT_FALSE(tuner.LocalOscillator());
  Write({0x05, 0x00});
  EXPECT_TRUE(tuner.LocalOscillator());
  EXPECT_EQ(Tda18271Model::MainDivider(0x5F), 240u);
  EXPECT_EQ(Tda18271Model::MainDivider(0x18), 8u);
  EXPECT_EQ(Tda18271Model::CalibrationDivider(0xDD), 208u);
  EXPECT_EQ(Tda18271Model::CalibrationDivider(0x93), 7u);
}

TEST_F(Tda18271ModelTest, CalibratedBitComesWithTheLastImageRejectionStepAndGoesWithPower) {
  EXPECT_EQ(Read(16)[3] & 0x08, 0);
  Write({0x07, 0x87});
  Write({0x04, 0xDF});
  EXPECT_NE(Read(16)[3] & 0x08, 0);
  Write({0x03, 0x00});  // a written bit 3 is not the chip's
  EXPECT_NE(Read(16)[3] & 0x08, 0);
  tuner.PowerCut();
  EXPECT_EQ(Read(16)[3] & 0x08, 0);
}

TEST_F(Tda18271ModelTest, ThermometerReadsTheRangeAndItsEnds) {
  tuner.SetTemperature(70);
  EXPECT_EQ(Read(2)[1] & 0x0F, 7);  // 70 C in the low range
  tuner.SetTemperature(100);
  EXPECT_EQ(Read(2)[1] & 0x0F, 8);  // too hot for the low range
  Write({0x01, 0x20});
  EXPECT_EQ(Read(2)[1] & 0x0F, 6);  // 100 C in the high range
  tuner.SetTemperature(80);
  EXPECT_EQ(Read(2)[1] & 0x0F, 0);  // too cold for the high range
}

TEST_F(Tda18271ModelTest, PowerDetectorReachesTheTargetNearAPointOrOnlyAfterASweep) {
  SetMain(0x28, 16, 489'500'000 + 1'000'000);
  EXPECT_EQ(Read(39)[0x19] & 0x3F, 30);
  tuner.SetDetector(Tda18271Model::Detector::OnlyAfterSweep);
  EXPECT_EQ(Read(39)[0x19] & 0x3F, 0);
  SetMain(0x28, 16, 489'900'000 + 1'000'000);
  EXPECT_EQ(Read(39)[0x19] & 0x3F, 30);
  tuner.SetDetector(Tda18271Model::Detector::Never);
  EXPECT_EQ(Read(39)[0x19] & 0x3F, 0);
}

TEST_F(Tda18271ModelTest, RfCalibrationSettlesEb14ByTheCalibrationPll) {
  uint32_t n = (16 * (345'000'000 / 1000) * 128) / 125;
  Write({0x08, 0xA8, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});  // 0xA8: P 2, base 8: divider 16
  Write({0x06, 0x03});
  Write({0x23, 0x20});
  ASSERT_EQ(tuner.Calibrations().size(), 1u);
  EXPECT_NEAR(double(tuner.Calibrations()[0]), 345'000'000.0, 1'000.0);
  EXPECT_EQ(Read(39)[0x1D], 69);  // 345 MHz / 5 MHz
}

}  // namespace
}  // namespace sim
