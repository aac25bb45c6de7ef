/*
 * Tests the card through its registers on a revision 3 card with a ManualCardHost. The tests cover
 * configuration-space identity, BAR sizing and power states, the common unit registers, access
 * logging and trimming, and MSI pending, enable and acknowledge words. They also cover GPIO edge
 * modes and directions, a clock divider update, and the revision probe bit.
 */
#include "sim/bridge/bridge_card.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

class BridgeCardTest : public ::testing::Test {
 protected:
  uint32_t Cfg32(uint32_t offset) {
    uint32_t v = 0;
    card.ConfigRead(offset, &v, 4);
    return v;
  }
  void SetCfg8(uint32_t offset, uint8_t v) { card.ConfigWrite(offset, &v, 1); }

  ManualCardHost host;
  BridgeCard card{host, CardConfig{.deviceId = 0x7162, .revision = 3}};
};

TEST_F(BridgeCardTest, PciIdentityAndBarSizing) {
  // Dword 0 holds the configured device ID 0x7162 in its upper half and the vendor ID in its lower
  // half; dword 8 holds the revision in its low byte.
  EXPECT_EQ(Cfg32(0x00), 0x71621131u);
  EXPECT_EQ(Cfg32(0x08) & 0xFF, 3u);
  EXPECT_EQ(Cfg32(0x2C), 0x20001131u);
  uint32_t ones = 0xFFFFFFFF;
  card.ConfigWrite(0x10, &ones, 4);
  EXPECT_EQ(Cfg32(0x10), 0xFFF00000u);  // 1 MB memory BAR
  EXPECT_EQ(Cfg32(0x74) & 0xFF, 1u);    // power-management capability
}

TEST_F(BridgeCardTest, CommonRegistersOfAUnit) {
  const uint32_t vip = 0x1000;
  EXPECT_NE(card.BarRead(vip + 0xFFC), 0u);  // module id
  card.BarWrite(vip + 0xFFC, 0);
  EXPECT_NE(card.BarRead(vip + 0xFFC), 0u);  // read-only
  // Set at 0xFEC and clear at 0xFE8 act on the word at 0xFE0: setting 0x5 and then clearing 0x1
  // leaves 0x4.
  card.BarWrite(vip + 0xFEC, 0x5);           // set
  EXPECT_EQ(card.BarRead(vip + 0xFE0), 0x5u);
  card.BarWrite(vip + 0xFE8, 0x1);  // clear
  EXPECT_EQ(card.BarRead(vip + 0xFE0), 0x4u);
  card.BarWrite(vip + 0x340, 0x1234);
  card.BarWrite(vip + 0xFF0, 1);             // unit reset
  EXPECT_EQ(card.BarRead(vip + 0xFF0), 1u);  // still running
  EXPECT_EQ(card.BarRead(vip + 0xFF0), 0u);  // done
  EXPECT_EQ(card.BarRead(vip + 0x340), 0u);
  EXPECT_EQ(card.BarRead(vip + 0xFE0), 0u);
}

TEST_F(BridgeCardTest, AccessLogRecordsEveryAccessInOrder) {
  card.Log().Clear();
  card.BarWrite(0x14000, 22);
  card.BarRead(0x14000);
  ASSERT_EQ(card.Log().Entries().size(), 2u);
  EXPECT_EQ(card.Log().Entries()[0], W(0x14000, 22));
  EXPECT_EQ(card.Log().Entries()[1], R(0x14000, 22));
}

TEST_F(BridgeCardTest, AccessLogTurnedOffKeepsNothing) {
  card.Log().Clear();
  card.Log().SetEnabled(false);
  card.BarWrite(0x14000, 22);
  card.BarRead(0x14000);
  EXPECT_TRUE(card.Log().Entries().empty());
  EXPECT_EQ(card.Log().Total(), 0u);
}

// A card that runs for hours keeps the newest accesses only, in order, and
// counts every one.
TEST(AccessLogTest, KeepsTheNewestAccessesInOrderAndCountsThemAll) {
  AccessLog log;
  // The 131073rd add finds 131072 entries and drops 65536, leaving 65543 kept, the first being
  // index 65536.
  const uint32_t count = 2 * AccessLog::kKeep + 7;  // past one drop of the oldest
  for (uint32_t i = 0; i < count; ++i) log.Add(W(4 * (i % 1024), i));
  EXPECT_EQ(log.Total(), count);
  const std::vector<RegisterAccess>& kept = log.Entries();
  ASSERT_GE(kept.size(), AccessLog::kKeep);
  ASSERT_LE(kept.size(), 2 * AccessLog::kKeep);
  const uint32_t first = count - uint32_t(kept.size());
  size_t wrong = 0;
  for (size_t k = 0; k < kept.size(); ++k)
    wrong += kept[k] != W(4 * ((first + k) % 1024), uint32_t(first + k));
  EXPECT_EQ(wrong, 0u);
  log.Clear();
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(log.Total(), 0u);
}

TEST_F(BridgeCardTest, D3hotHidesTheBarAndLosesRegistersOnTheWayBack) {
  card.BarWrite(0x14000, 22);
  card.BarWrite(0xE00C, 0xFEFFFFFF);
  // Writing 3 to the power-state byte at 0x78 enters D3hot; writing 0 later resets the card.
  SetCfg8(0x78, 3);
  EXPECT_EQ(card.BarRead(0x14000), 0xFFFFFFFFu);
  card.BarWrite(0x14000, 5);  // dropped
  SetCfg8(0x78, 0);
  EXPECT_EQ(card.BarRead(0x14000), 0u);
  EXPECT_EQ(card.BarRead(0xE00C), 0xFFFFFFFFu);  // GPIO direction back at reset value
}

TEST_F(BridgeCardTest, MemoryDecodingFollowsTheCommandRegister) {
  card.BarWrite(0x14000, 22);
  // With only bus mastering enabled, memory decoding is off; 0x0006 restores it, and the value 22
  // survives.
  uint16_t command = 0x0004;  // bus master only
  card.ConfigWrite(0x04, &command, 2);
  EXPECT_EQ(card.BarRead(0x14000), 0xFFFFFFFFu);
  command = 0x0006;
  card.ConfigWrite(0x04, &command, 2);
  EXPECT_EQ(card.BarRead(0x14000), 22u);
  uint16_t id = 0x1234;
  card.ConfigWrite(0x00, &id, 2);  // identity is read-only
  EXPECT_EQ(Cfg32(0x00), 0x71621131u);
}

TEST_F(BridgeCardTest, D3MasksTheInterruptLine) {
  card.BarWrite(0xA004, 1);
  card.BarWrite(0xAFE8, 1);
  card.Msi().Raise(0);
  EXPECT_TRUE(host.Line());
  SetCfg8(0x78, 3);
  EXPECT_FALSE(host.Line());
  SetCfg8(0x78, 0);  // back through a reset: nothing pending any more
  EXPECT_FALSE(host.Line());
  EXPECT_EQ(card.Msi().Pending(), 0u);
}

TEST_F(BridgeCardTest, SurpriseRemovalReadsAllOnes) {
  card.SurpriseRemove();
  EXPECT_EQ(card.BarRead(0x14000), 0xFFFFFFFFu);
  EXPECT_EQ(Cfg32(0), 0xFFFFFFFFu);
}

TEST_F(BridgeCardTest, MsiLineIsOrOfPendingAndEnabled) {
  auto& log = card;
  // 0xAFC0 and 0xAFC4 hold pending vectors 0-31 and 32-63, 0xAFE8 and 0xAFEC set enables, 0xAFE0
  // clears one, and 0xAFC8 acknowledges. The line needs a vector both pending and enabled, with
  // the unit on.
  log.BarWrite(0xA004, 1);
  card.Msi().Raise(5);
  EXPECT_EQ(card.BarRead(0xAFC0), 1u << 5);
  EXPECT_FALSE(host.Line());  // not enabled
  card.BarWrite(0xAFE8, 1u << 5);
  EXPECT_EQ(card.BarRead(0xAFD8), 1u << 5);
  EXPECT_TRUE(host.Line());
  card.BarWrite(0xAFE0, 1u << 5);  // disable
  EXPECT_FALSE(host.Line());
  card.BarWrite(0xAFE8, 1u << 5);
  card.BarWrite(0xAFC8, 1u << 5);  // acknowledge
  EXPECT_EQ(card.BarRead(0xAFC0), 0u);
  EXPECT_FALSE(host.Line());

  // Vector 40 is bit 40 - 32 = 8 of the high word.
  card.Msi().Raise(40);
  card.BarWrite(0xAFEC, 1u << 8);
  EXPECT_EQ(card.BarRead(0xAFC4), 1u << 8);
  EXPECT_TRUE(host.Line());
  card.BarWrite(0xA004, 0);  // unit disabled: no line
  EXPECT_FALSE(host.Line());
}

TEST_F(BridgeCardTest, MsiUnitResetClearsInterruptStateButKeepsConfiguration) {
  // Each vector has a configuration word at 0xA008 + 4 * vector, which the unit reset keeps.
  card.BarWrite(0xA008 + 4 * 40, 0x02000000);
  card.BarWrite(0xAFEC, 0xFF);
  card.Msi().Raise(35);
  card.BarWrite(0xAFF0, 1);
  EXPECT_EQ(card.BarRead(0xAFDC), 0u);
  EXPECT_EQ(card.BarRead(0xAFC4), 0u);
  EXPECT_EQ(card.BarRead(0xA008 + 4 * 40), 0x02000000u);
}

TEST_F(BridgeCardTest, StuckVectorCannotBeAcknowledged) {
  card.Msi().SetStuckPending(uint64_t{1} << 3);
  card.BarWrite(0xAFC8, 0xFFFFFFFF);
  EXPECT_EQ(card.BarRead(0xAFC0), 1u << 3);
}

struct EdgeCase {
  uint32_t mode;
  bool fallingRaises;
  bool risingRaises;
};

class GpioEdgeTest : public BridgeCardTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(GpioEdgeTest, PinEdgesRaiseTheirVector) {
  // Pin 7 raises vector 40, and the edge mode sits in bits 24 and up of that vector's word. The
  // pin starts high, so going low is the falling edge.
  const uint32_t pin = 7, vector = pin + 33;
  card.BarWrite(0xA008 + 4 * vector, GetParam().mode << 24);
  card.Gpio().SetExternalLevel(pin, false);
  EXPECT_EQ(card.BarRead(0xAFC4) >> (vector - 32) & 1, GetParam().fallingRaises ? 1u : 0u);
  card.BarWrite(0xAFCC, 0xFFFFFFFF);
  card.Gpio().SetExternalLevel(pin, true);
  EXPECT_EQ(card.BarRead(0xAFC4) >> (vector - 32) & 1, GetParam().risingRaises ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, GpioEdgeTest,
                         ::testing::Values(EdgeCase{0, false, false}, EdgeCase{1, false, true},
                                           EdgeCase{2, true, false}, EdgeCase{3, true, true}));

TEST_F(BridgeCardTest, GpioDrivenPinsFollowTheOutputWord) {
  // 0xE000 reads levels and 0xE004 is the output word; a clear bit at 0xE00C drives a pin, and a
  // set bit at 0xE008 hands it to a bridge function.
  card.Gpio().SetExternalLevel(3, false);
  EXPECT_EQ(card.BarRead(0xE000) >> 3 & 1, 0u);  // input: the board's level
  card.BarWrite(0xE004, 1u << 3);
  EXPECT_EQ(card.BarRead(0xE000) >> 3 & 1, 0u);  // still an input
  card.BarWrite(0xE00C, ~(1u << 3));
  EXPECT_EQ(card.BarRead(0xE000) >> 3 & 1, 1u);  // driven high
  card.BarWrite(0xE008, 1u << 3);
  EXPECT_EQ(card.BarRead(0xE000) >> 3 & 1, 0u);  // handed to a bridge function
}

TEST_F(BridgeCardTest, DriverPulledPinRaisesFallingEdge) {
  // Pin 0 is vector 33 in falling mode 2, pending as bit 1 of the high word.
  card.BarWrite(0xA008 + 4 * 33, 0x02000000);
  card.BarWrite(0xE004, 0);
  card.BarWrite(0xE00C, ~1u);  // pin 0 driven low from a pulled-up input
  EXPECT_EQ(card.BarRead(0xAFC4) & 2, 2u);
}

TEST_F(BridgeCardTest, CguDividerTakesUpdateRequest) {
  uint32_t value = CguUnit::Encode(1, 250);  // 10
  // Bit 1 requests the update and is not kept in the register.
  card.BarWrite(0x13218 + 8, value | 2);
  EXPECT_EQ(card.BarRead(0x13218 + 8), value);
  EXPECT_EQ(card.Cgu().Frequency(2), 10u);
  EXPECT_EQ(card.Cgu().Frequency(0), 100u);  // power-on value
}

TEST(GregTest, RevisionProbeBitDependsOnSilicon) {
  ManualCardHost host;
  BridgeCard old(host, CardConfig{.revision = 0});
  // Bit 28 at 0x12010 latches only with revisionBitLatches set.
  old.BarWrite(0x12010, 0x10000000);
  EXPECT_EQ(old.BarRead(0x12010), 0u);
  BridgeCard newer(host, CardConfig{.revision = 0, .revisionBitLatches = true});
  newer.BarWrite(0x12010, 0x10000000);
  EXPECT_EQ(newer.BarRead(0x12010), 0x10000000u);
}

}  // namespace
}  // namespace sim
