/*
 * Drives the demodulator model over an I2C bus with a manual clock and an RF scene. One test
 * checks that each mode locks with its set-up and fails when any single needed bit is flipped. The
 * other checks that transport output needs both lock and the output registers.
 */
#include "sim/chips/demod3304.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

constexpr uint8_t kDemodAddress = 0x1C;

class Demod3304ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { bus.Attach(&chip); }
  void Write(uint16_t reg, uint8_t value) {
    // Each write sends the two address bytes high byte first, then the value, and reads nothing
    // back.
    Transfer(bus, kDemodAddress, {uint8_t(reg >> 8), uint8_t(reg), value}, 0);
  }
  // The mode's needs met, a station of the mode at the chip's IF.
  void SetUpFor(uint8_t mode) {
    Write(Demod3304Model::kMode, mode);
    for (const Demod3304Model::SetUpNeed& need : chip.SetUpNeeds(mode))
      Write(need.reg, uint8_t((chip.Reg(need.reg) & ~need.mask) | need.value));
  }
  bool LocksAfterAReset() {
    // Writing 0 first guarantees a 0-to-1 edge even when the bit was left at 1.
    Write(Demod3304Model::kReset, 0x00);
    Write(Demod3304Model::kReset, 0x01);
    // The clock advances exactly the lock time, so a lateLock knob would make this return false.
    host.Advance(Demod3304Model::kLockTime);
    return chip.Locked();
  }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  Demod3304Model chip{kDemodAddress, host, path};
};

TEST_F(Demod3304ModelTest, EachModeLocksOnlyWithItsSetUp) {
  Station vsb;
  vsb.kind = RfKind::Atsc8vsb;
  vsb.frequencyHz = 575'000'000;
  vsb.levelDbuv = 60;
  scene.Add(vsb);
  Station qam = vsb;
  qam.kind = RfKind::Qam;
  qam.frequencyHz = 603'000'000;
  qam.symbolRate = 5'360'537;
  scene.Add(qam);
  struct Case {
    uint8_t mode;
    Hz centreHz;
  };
  for (Case c :
       {Case{Demod3304Model::kModeVsb, 575'000'000}, Case{Demod3304Model::kModeQam256, 603'000'000}}) {
    SCOPED_TRACE(int(c.mode));
    // The oscillator is set one IF above the station so the path can bring that station to the
    // chip's IF.
    path.SetLocalOscillator(c.centreHz + Demod3304Model::kDefaultIfHz, host.Now());
    SetUpFor(c.mode);
    ASSERT_EQ(chip.SetUpFault(), "");
    EXPECT_TRUE(LocksAfterAReset());
    for (const Demod3304Model::SetUpNeed& need : chip.SetUpNeeds(c.mode)) {
      const uint8_t right = chip.Reg(need.reg);
      // mask & -mask keeps the lowest set bit of the mask; for example, mask 0x14 gives 0x04.
      // Flipping that bit breaks this one need and nothing else.
      Write(need.reg, uint8_t(right ^ (need.mask & -need.mask)));
      EXPECT_NE(chip.SetUpFault(), "") << std::hex << need.reg;
      EXPECT_FALSE(LocksAfterAReset()) << std::hex << need.reg;
      // The right value is restored before the next need is tested, so only one need is broken at
      // a time.
      Write(need.reg, right);
    }
    EXPECT_TRUE(LocksAfterAReset());
  }
  // A board with a SAW filter needs the other SAW setting.
  chip.SetSawFilter(true);
  // The set-up above wrote 0x82 for a board without a filter, and 0x000D is the first need in the
  // list, so it is the one reported.
  EXPECT_EQ(chip.SetUpFault(), "register 0x000D is 0x82");
}

TEST_F(Demod3304ModelTest, PacketsLeaveOnlyThroughASetUpOutput) {
  Station vsb;
  vsb.kind = RfKind::Atsc8vsb;
  vsb.frequencyHz = 575'000'000;
  vsb.levelDbuv = 60;
  scene.Add(vsb);
  path.SetLocalOscillator(575'000'000 + Demod3304Model::kDefaultIfHz, host.Now());
  SetUpFor(Demod3304Model::kModeVsb);
  ASSERT_TRUE(LocksAfterAReset());
  // The chip is locked, but 0x0504 still holds the constructor's 0x02 and the other output
  // registers are unset.
  EXPECT_FALSE(chip.DeliversTransport());
  Write(0x0126, 0x80);
  Write(0x0504, 0x08);
  Write(0x050E, 0x08);
  EXPECT_TRUE(chip.DeliversTransport());
  // Setting bit 1 again holds the packets back even while locked.
  Write(0x0504, 0x0A);
  EXPECT_FALSE(chip.DeliversTransport());
}

}  // namespace
}  // namespace sim
