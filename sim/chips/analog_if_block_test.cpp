#include "sim/chips/analog_if_block.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/bus_driver.h"

namespace sim {
namespace {

using testing::Transfer;

class AnalogIfBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The block has to be hosted before the decoder joins the bus, so that transfers to 0x42 reach
    // its registers.
    decoder.Host(&block);
    bus.Attach(&decoder);
  }
  void Write(uint16_t reg, uint8_t value) {
    // The sub-address goes high byte first, followed by the value; the 0 asks for no read bytes.
    Transfer(bus, 0x42, {uint8_t(reg >> 8), uint8_t(reg), value}, 0);
  }
  uint8_t Read(uint16_t reg) { return Transfer(bus, 0x42, {uint8_t(reg >> 8), uint8_t(reg)}, 1).at(0); }
  // Tunes the path so that `rfHz` lands on the IF of `mode`.
  void Aim(Hz rfHz, Hz ifHz) { path.SetLocalOscillator(rfHz + ifHz, host.Now()); }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  I2cBus bus;
  DecoderRegisterStandIn decoder{0x42, host};
  AnalogIfBlock block{host, path};
};

TEST_F(AnalogIfBlockTest, LocksOnAStationOfTheModeAfterSettling) {
  scene.Add(
      {.kind = RfKind::AnalogTv, .frequencyHz = 503'250'000, .levelDbuv = 80, .system = TvSystem::PalG});
  Write(0x580, 4);
  EXPECT_EQ(Read(0x580), 4);
  Aim(503'250'000, 7'750'000);
  EXPECT_EQ(Read(0x5A0), 1);
  EXPECT_EQ(Read(0x5A3), 0);  // not settled yet
  host.Advance(AnalogIfBlock::kSettleTime);
  EXPECT_EQ(Read(0x5A3), AnalogIfBlock::kVisionLock | AnalogIfBlock::kSoundLock);
  EXPECT_EQ(Read(0x5A1), 0);
  EXPECT_EQ(Read(0x5A2), 100);  // 2 * (100 - 80) + 60
  ASSERT_NE(block.LockedStation(), nullptr);
  EXPECT_EQ(block.LockedStation()->system, TvSystem::PalG);
}

TEST_F(AnalogIfBlockTest, AfcIsSignedSevenBitsAndPositiveAboveTheAim) {
  scene.Add({.kind = RfKind::AnalogTv, .frequencyHz = 503'550'000, .system = TvSystem::PalG});
  Write(0x580, 4);
  Aim(503'250'000, 7'750'000);  // the station lies 300 kHz above
  host.Advance(AnalogIfBlock::kSettleTime);
  EXPECT_EQ(Read(0x5A1), 23);   // 300 kHz / 13.18 kHz
  Aim(503'850'000, 7'750'000);  // 300 kHz below
  EXPECT_EQ(Read(0x5A1), uint8_t(-23 & 0x7F));
  Aim(504'250'000, 7'750'000);  // 700 kHz below: still within the range
  // The retune counts as a path change, which restarts the settle time, so lock is only checked
  // after advancing again.
  host.Advance(AnalogIfBlock::kSettleTime);
  EXPECT_EQ(Read(0x5A1), uint8_t(-53 & 0x7F));
  EXPECT_NE(Read(0x5A3) & 1, 0);
  Aim(504'350'000, 7'750'000);  // 800 kHz: the reading saturates near the edge
  host.Advance(AnalogIfBlock::kSettleTime);
  // 800 kHz / 13,183.6 Hz ≈ 60.7 rounds to 61, which still fits inside the ±64 clamp and the
  // roughly 850 kHz AFC range.
  EXPECT_EQ(Read(0x5A1), uint8_t(-61 & 0x7F));
}

TEST_F(AnalogIfBlockTest, ModulationDecidesVisionLockAndSoundSpacingTheSecondBit) {
  scene.Add({.kind = RfKind::AnalogTv, .frequencyHz = 615'250'000, .system = TvSystem::SecamL});
  Write(0x580, 2);  // B: negative modulation
  Aim(615'250'000, 6'750'000);
  host.Advance(AnalogIfBlock::kSettleTime);
  EXPECT_EQ(Read(0x5A0), 1);  // a carrier is there
  // The carrier is present but the modulation polarity differs from mode B's, so there is no
  // vision lock.
  EXPECT_EQ(Read(0x5A3), 0);
  Write(0x580, 32);  // L
  Aim(615'250'000, 7'750'000);
  host.Advance(AnalogIfBlock::kSettleTime);
  // Mode L matches both the modulation and the 6.5 MHz spacing, so both lock bits are set.
  EXPECT_EQ(Read(0x5A3), 3);
  Write(0x580, 16);  // D/K: right spacing, wrong modulation
  host.Advance(AnalogIfBlock::kSettleTime);
  // The mode write itself restarts settling, so the test advances once more before checking.
  EXPECT_EQ(Read(0x5A3), 0);
}

TEST_F(AnalogIfBlockTest, IfWordWrittenAfterTheModeMovesTheExpectedIf) {
  Write(0x580, 32);
  EXPECT_EQ(*block.ExpectedIf(), 7'750'000);
  // 6.75 MHz: word 2^23.
  Write(0x589, 0x80);
  Write(0x588, 0x00);
  Write(0x587, 0x00);
  EXPECT_EQ(*block.ExpectedIf(), 6'750'000);
  // Rewriting the same mode still clears the IF word.
  Write(0x580, 32);
  EXPECT_EQ(*block.ExpectedIf(), 7'750'000);
}

TEST_F(AnalogIfBlockTest, KnobsNoSignalNeverLocksLateLockAndDrop) {
  scene.Add({.kind = RfKind::AnalogTv, .frequencyHz = 503'250'000, .system = TvSystem::PalG});
  Write(0x580, 4);
  Aim(503'250'000, 7'750'000);
  host.Advance(AnalogIfBlock::kSettleTime);
  block.Knobs().noSignal = true;
  EXPECT_EQ(Read(0x5A0), 0);
  EXPECT_EQ(Read(0x5A3), 0);
  block.Knobs() = {};
  block.Knobs().neverLocks = true;
  EXPECT_EQ(Read(0x5A0), 1);
  EXPECT_EQ(Read(0x5A3), 0);
  block.Knobs() = {};
  block.Knobs().lateLock = 100 * kMs;
  // The restart pulse resets the settle origin to now, so lock comes at 15 ms plus the 100 ms late
  // lock, which is 115 ms.
  Write(0x581, 1);
  host.Advance(50 * kMs);
  EXPECT_EQ(Read(0x5A3), 0);
  host.Advance(70 * kMs);
  // At 120 ms the lock has appeared; at 50 ms it had not.
  EXPECT_NE(Read(0x5A3), 0);
  block.Knobs() = {};
  block.Knobs().lockDropsAfter = 30 * kMs;
  Write(0x581, 1);
  host.Advance(AnalogIfBlock::kSettleTime);
  EXPECT_NE(Read(0x5A3), 0);
  host.Advance(30 * kMs);
  // At settle time plus 30 ms the `>=` test in `LockBits` drops the lock.
  EXPECT_EQ(Read(0x5A3), 0);
}

}  // namespace
}  // namespace sim
