/*
 * Drives the TDA8275A model on a bus of its own with a manual clock: LO programming, standby,
 * timed lock, the AGC nibble and breach counting.
 */
#include "sim/chips/tda8275a.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

class Tda8275aModelTest : public ::testing::Test {
 protected:
  void SetUp() override { bus.Attach(&tuner); }
  // One message of sub-address then value, the only write form that counts no breach.
  void Write(uint8_t reg, uint8_t value) { Transfer(bus, 0xC2, {reg, value}, 0); }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  Tda8275aModel tuner{0xC2, host, path};
};

TEST_F(Tda8275aModelTest, DividerAndPostDividerSetTheLocalOscillator) {
  // 511.0 MHz with post-divider 2 (P = 1): D = 511e6 * 2 / 62,500 = 16352.
  Write(0x00, 16352 >> 8);
  Write(0x10, 16352 & 0xFF);
  // P = 1 halves 16352 × 62,500 to 511 MHz; each write retunes, so the LO is 511 MHz only after
  // this last one.
  Write(0x40, 1 << 5);
  ASSERT_TRUE(tuner.LocalOscillator());
  EXPECT_EQ(*tuner.LocalOscillator(), 511'000'000);
  EXPECT_EQ(tuner.ProtocolBreaches(), 0u);
  Write(0x30, 0xDC);  // standby
  EXPECT_FALSE(tuner.LocalOscillator());
  Write(0x30, 0x12);
  EXPECT_EQ(*tuner.LocalOscillator(), 511'000'000);
}

TEST_F(Tda8275aModelTest, StatusReadGivesSynthLockAfterAMillisecondAndTheAgcNibble) {
  scene.Add({.kind = RfKind::Dvbt, .frequencyHz = 506'000'000, .levelDbuv = 70});
  // P stays 0, so the LO is d × 62,500 = 510.75 MHz, 4.75 MHz above the station.
  uint32_t d = uint32_t((506'000'000 + 4'750'000) / 62'500);
  Write(0x00, uint8_t(d >> 8));
  Write(0x10, uint8_t(d));
  // 0xC3 & 0xFE is 0xC2; with nothing to write the transfer reads at once, without a sub-address.
  auto status = Transfer(bus, 0xC3 & 0xFE, {}, 3);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0] & Tda8275aModel::kStatusSynthLocked, 0);
  // Exactly 1 ms meets the model's at-least test for lock.
  host.Advance(kMs);
  status = Transfer(bus, 0xC2, {}, 3);
  EXPECT_NE(status[0] & Tda8275aModel::kStatusSynthLocked, 0);
  EXPECT_EQ(status[1] >> 4, 10);  // (70 - 30) / 4
}

TEST_F(Tda8275aModelTest, WritesOfAnotherFormAreCountedAsBreaches) {
  Transfer(bus, 0xC2, {0x00, 1, 2}, 0);  // two values in one message
  Transfer(bus, 0xC2, {0x05, 1}, 0);     // not a register
  EXPECT_EQ(tuner.ProtocolBreaches(), 2u);
}

}  // namespace
}  // namespace sim
