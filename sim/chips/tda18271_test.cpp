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
  // The C2 takes the words at the fall of its start pulse.
  EXPECT_FALSE(tuner.LocalOscillator());
  Write({0x13, 0x20});
  EXPECT_FALSE(tuner.LocalOscillator());
  Write({0x13, 0x00});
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

TEST_F(Tda18271ModelTest, TheC1TakesThePllWordsAsTheyAreWritten) {
  Tda18271Model c1{0xC6, host, path, Tda18271Model::kIdentityC1};
  bus.Attach(&c1);
  uint32_t n = (16 * (478'300'000 / 1000) * 128) / 125;
  Transfer(bus, 0xC6, {0x0C, 0x28, uint8_t((n >> 16) & 0x7F), uint8_t(n >> 8), uint8_t(n)}, 0);
  ASSERT_TRUE(c1.LocalOscillator());
  EXPECT_NEAR(double(*c1.LocalOscillator()), 478'300'000.0, 1'000.0);
  bus.Detach(&c1);
}

// A DVB-T multiplex at 474 MHz programmed by hand as the channel needs it
// (IF 4.3 MHz, LO 478.3 MHz), then each programming byte wrong in turn: the
// multiplex reaches the IF only with every byte right.
TEST_F(Tda18271ModelTest, AStationReachesTheIfOnlyWhenEveryProgrammingByteSuitsIt) {
  Station mux;
  mux.kind = RfKind::Dvbt;
  mux.frequencyHz = 474'000'000;
  scene.Add(mux);
  EXPECT_EQ(Tda18271Model::BandPassFor(474'000'000), 6);
  EXPECT_EQ(Tda18271Model::RfBandFor(474'000'000), 6);
  EXPECT_EQ(Tda18271Model::GainTaperFor(474'000'000), 17);
  EXPECT_EQ(tuner.ImageRejectionFor(474'000'000), 6);
  struct Byte {
    uint8_t reg;
    uint8_t value;
  };
  const std::vector<Byte> right = {
      {0x03, 0x06},  // EP1: band-pass filter 6
      {0x04, 0xD1},  // EP2: RF band 6, gain taper 17
      {0x05, 0x1A},  // EP3: powered, digital IF filter
      {0x06, 0x10},  // EP4: IF level 4, no calibration mode, main input
      {0x07, 0x06},  // EP5: image-rejection measure 6
      {0x10, 0x04},  // EB1: the main PLL to the mixer
  };
  auto program = [&](const std::vector<Byte>& bytes, uint8_t postDivider, uint32_t divider, uint32_t loHz) {
    for (const Byte& b : bytes) Write({b.reg, b.value});
    SetMain(postDivider, divider, loHz);
    Write({0x13, 0x20});
    Write({0x13, 0x00});
  };
  auto arrives = [&] { return path.AtIf(4'300'000, 600'000, {RfKind::Dvbt}).has_value(); };
  program(right, 0xA8, 16, 478'300'000);  // MPD: digital path, post divider 0x28
  ASSERT_TRUE(arrives()) << tuner.Rejects(mux);
  struct Wrong {
    Byte byte;
    const char* why;
  };
  const Wrong wrongs[] = {
      {{0x03, 0x05}, "EP1's band-pass filter"},
      {{0x04, 0xB1}, "EP2's RF band"},
      {{0x04, 0xD0}, "EP2's gain taper"},
      {{0x05, 0x1E}, "EP3's IF filter shape"},
      {{0x05, 0x3A}, "EP3 stands the tuner by"},
      {{0x06, 0x13}, "EP4 is in a calibration mode"},
      {{0x07, 0x07}, "EP5's image-rejection measure"},
      {{0x10, 0x00}, "EB1 does not give the mixer the main PLL"},
      {{0x0C, 0x28}, "MPD's digital IF path"},
  };
  for (const Wrong& w : wrongs) {
    program(right, 0xA8, 16, 478'300'000);
    Write({w.byte.reg, w.byte.value});
    EXPECT_FALSE(arrives()) << w.why;
    EXPECT_EQ(tuner.Rejects(mux), w.why);
  }
  // A PLL row one divider off: the VCO leaves its range.
  program(right, 0xA9, 18, 478'300'000);
  EXPECT_FALSE(arrives());
  EXPECT_EQ(tuner.Rejects(mux), "the main PLL's VCO is out of its range");
  // The AGC frozen (EB12 bit 5) as the LO moves keeps the last channel's
  // gain until it runs again; frozen after the move, it changes nothing.
  program(right, 0xA8, 16, 478'300'000);
  Write({0x1B, 0x20});
  EXPECT_TRUE(arrives());
  program(right, 0xA8, 16, 478'400'000);
  EXPECT_EQ(tuner.Rejects(mux), "EB12 froze the AGC on the previous channel");
  Write({0x1B, 0x00});
  EXPECT_EQ(tuner.Rejects(mux), "");
  // The FM input, once the board says where the FM antenna is.
  program(right, 0xA8, 16, 478'300'000);
  tuner.SetFmAntenna(Tda18271Model::FmAntenna::FmInput);
  EXPECT_TRUE(arrives());
  Write({0x06, 0x90});
  EXPECT_EQ(tuner.Rejects(mux), "EP4's FM input");
}

}  // namespace
}  // namespace sim
