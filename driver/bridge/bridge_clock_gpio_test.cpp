#include <gtest/gtest.h>

#include <cstring>

#include "driver/bridge/bridge_clock.h"
#include "driver/bridge/bridge_gpio.h"
#include "driver/bridge/testing/bridge_test_fixture.h"

namespace {

using sim::W;

class BridgeClockTest : public BridgeOnCard {
 protected:
  void SetUp() override {
    BridgeOnCard::SetUp();
    Build({.deviceId = 0x7160, .revision = 2});
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    clock = bridge->Clock();
  }
  CBridgeClock* clock = nullptr;
};

TEST_F(BridgeClockTest, DividerProgrammingClampsAndWaitsForTheUpdate) {
  struct Case {
    uint32_t asked, runs;
  };
  for (Case c : {Case{5000, 2500}, Case{1, 10}, Case{250, 250}, Case{1000, 1250}, Case{200, 208}}) {
    ASSERT_EQ(clock->SetClockSetting(7, c.asked), Status::Ok);
    uint32_t f = 0;
    clock->GetClockSetting(7, &f);
    EXPECT_EQ(f, c.runs) << c.asked;
    EXPECT_EQ(card->Cgu().Frequency(7), c.runs) << c.asked;
  }
  EXPECT_EQ(clock->SetClockSetting(16, 100), Status::BadArgument);
  EXPECT_EQ(clock->SetClockSetting(-1, 100), Status::BadArgument);
  uint32_t f;
  EXPECT_EQ(clock->GetClockSetting(16, &f), Status::BadArgument);
  EXPECT_EQ(clock->GetClockSetting(0, nullptr), Status::BadArgument);
}

TEST_F(BridgeClockTest, SharedDividerMovesWhenBothRequestersAgree) {
  // Divider 5 serves request A (index 5) and B (index 14); start-up is 100.
  // The video and VBI channels of port 0 parked it at 10: both back first.
  ASSERT_EQ(clock->SetClockSetting(5, 100), Status::Ok);
  ASSERT_EQ(clock->SetClockSetting(14, 100), Status::Ok);
  ASSERT_EQ(card->Cgu().Frequency(5), 100u);
  ASSERT_EQ(clock->SetClockSetting(5, 200), Status::Ok);
  EXPECT_EQ(card->Cgu().Frequency(5), 100u);  // B still asks for 100
  ASSERT_EQ(clock->SetClockSetting(14, 200), Status::Ok);
  EXPECT_EQ(card->Cgu().Frequency(5), 208u);              // 2500 / 12
  ASSERT_EQ(clock->SetClockSetting(5, 100), Status::Ok);  // back to start-up, B differs
  EXPECT_EQ(card->Cgu().Frequency(5), 100u);
}

TEST_F(BridgeClockTest, SharedLineProgrammedOnlyWithItsPartner) {
  ASSERT_EQ(clock->DisableChannelClock(0), Status::Ok);  // partner 2 enabled: line 0 off
  EXPECT_TRUE(InOrder(card->Log().Entries(), {W(0x1304C, 2), W(0x131F4, 0)}));
  ASSERT_EQ(clock->DisableChannelClock(2), Status::Ok);
  card->Log().Clear();
  ASSERT_EQ(clock->EnableChannelClock(0), Status::Ok);  // partner 2 off: nothing
  EXPECT_TRUE(card->Log().Entries().empty());
  ASSERT_EQ(clock->EnableChannelClock(2), Status::Ok);
  EXPECT_EQ(card->Log().Entries(),
            (std::vector<sim::RegisterAccess>{W(0x13124, 1), W(0x13014, 1), W(0x1304C, 0), W(0x131F4, 1)}));
  card->Log().Clear();
  ASSERT_EQ(clock->EnableChannelClock(9), Status::Ok);  // line 5
  EXPECT_EQ(card->Log().Entries(),
            (std::vector<sim::RegisterAccess>{W(0x13138, 1), W(0x13028, 1), W(0x13060, 0), W(0x13208, 1)}));
}

TEST_F(BridgeClockTest, DestructionPutsStartUpValuesBack) {
  ASSERT_EQ(clock->SetClockSetting(7, 500), Status::Ok);
  uint32_t startup = sim::CguUnit::Encode(1, 25);
  bridge.reset();
  EXPECT_EQ(card->Cgu().Divider(7), startup);
  EXPECT_EQ(card->Cgu().Divider(2), startup);
}

// The bridge's first suspend reaches the clock in state 0: it parks nothing
// then, but still comes back from it. The card loses the clock unit's state
// on the way; the resume writes the unit's enables, the channel lines and the
// kept divider settings again (divider 7, parked by its idle channel, runs at
// 10 once more, not at the card's power-on 100). Only a suspend after a
// resume parks the clocks.
TEST_F(BridgeClockTest, ComesBackFromTheFirstSuspendAndParksOnlyAfterAResume) {
  ASSERT_EQ(card->Cgu().Frequency(7), 10u);
  card->Log().Clear();
  ASSERT_EQ(clock->SetPowerState(2), Status::Ok);
  EXPECT_TRUE(card->Log().Entries().empty());
  SetDevicePowerState(3);
  SetDevicePowerState(0);
  ASSERT_EQ(card->Cgu().Frequency(7), 100u);  // the card's power-on value
  ASSERT_EQ(clock->SetPowerState(1), Status::Ok);
  EXPECT_EQ(card->Cgu().Frequency(7), 10u);
  EXPECT_TRUE(InOrder(card->Log().Entries(), {W(0x130F8, 1), W(0x13114, 1), W(0x13124, 1), W(0x131F4 + 28, 1),
                                              W(0x13218 + 4 * 7, clock->DividerSetting(7))}));
  card->Log().Clear();
  ASSERT_EQ(clock->SetPowerState(2), Status::Ok);
  EXPECT_EQ(card->Log().Entries(),
            (std::vector<sim::RegisterAccess>{W(0x130F8, 1), W(0x130EC, 1), W(0x130F0, 1), W(0x130F4, 1),
                                              W(0x13118, 1), W(0x13120, 1), W(0x130FC, 1), W(0x1310C, 1)}));
}

// A divider that comes up with d = 128 (its count byte 0x80) runs at
// 2500 x 128 / e, and that is the frequency the clock keeps for it: 128 is
// the count the byte holds, not -128.
TEST_F(BridgeOnCard, StartUpDividerWithTheHighestCountKeepsItsFrequency) {
  card = std::make_unique<sim::BridgeCard>(host, sim::CardConfig{.deviceId = 0x7160, .revision = 2});
  bar = std::make_unique<CSimBarAccess>(*card);
  pciConfig = std::make_unique<CSimConfigAccess>(*card);
  card->BarWrite(0x13218 + 4 * 13, sim::CguUnit::Encode(128, 250));
  ASSERT_EQ(card->Cgu().Frequency(13), 1280u);
  BridgePciIdentity identity{0x7160, 2};
  bridge.reset(new CBridgeDevice(&identity, services, bar.get(), pciConfig.get(), 0));
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  uint32_t f = 0;
  ASSERT_EQ(bridge->Clock()->GetClockSetting(13, &f), Status::Ok);
  EXPECT_EQ(f, 1280u);
  // Asked for what it runs at, the divider is left alone.
  card->Log().Clear();
  ASSERT_EQ(bridge->Clock()->SetClockSetting(13, 1280), Status::Ok);
  EXPECT_TRUE(card->Log().Entries().empty());
}

class BridgeGpioTest : public BridgeClockTest {
 protected:
  IGpio* Gpio() { return bridge->Gpio(); }
};

TEST_F(BridgeGpioTest, PinsAndMaskedWords) {
  ASSERT_EQ(Gpio()->WriteControlMasked(1u << 4, 0), Status::Ok);
  ASSERT_EQ(Gpio()->WritePin(4, 1), Status::Ok);
  uint8_t level = 0;
  ASSERT_EQ(Gpio()->ReadPin(4, &level), Status::Ok);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(Gpio()->WritePin(4, 0), Status::Ok);
  ASSERT_EQ(Gpio()->ReadPin(4, &level), Status::Ok);
  EXPECT_EQ(level, 0);
  card->Gpio().SetExternalLevel(9, false);
  uint32_t inputs = 0;
  ASSERT_EQ(Gpio()->ReadInputsMasked(0x300, &inputs), Status::Ok);
  EXPECT_EQ(inputs, 0x100u);
  uint32_t control = 0;
  ASSERT_EQ(Gpio()->ReadControl(&control), Status::Ok);
  EXPECT_EQ(control, ~(1u << 4));
  EXPECT_EQ(Gpio()->WritePin(32, 1), Status::BadArgument);
  EXPECT_EQ(Gpio()->ReadPin(1, nullptr), Status::BadArgument);
  EXPECT_EQ(Gpio()->ReadControl(nullptr), Status::NullPointer);
  EXPECT_EQ(Gpio()->ReadInputsMasked(1, nullptr), Status::NullPointer);
}

// Configure writes the function select first (pins handed to a bridge
// function before they are driven), then the output levels, then the
// direction; one write each.
TEST_F(BridgeGpioTest, ConfigureWritesSelectThenOutputsThenDirection) {
  card->BarWrite(0xE004, 0xF0F0);
  card->BarWrite(0xE008, 0x1);
  card->Log().Clear();
  GpioConfiguration c{0xFFFF00FF, 0x5A00, 0x30};
  ASSERT_EQ(Gpio()->Configure(12, &c), Status::Ok);
  using sim::R;
  EXPECT_EQ(card->Log().Entries(), (std::vector<sim::RegisterAccess>{
                                       R(0xE008, 0x1), W(0xE008, 0x31), R(0xE004, 0xF0F0), W(0xE004, 0x5AF0),
                                       R(0xE00C, 0xFFFFFFFF), W(0xE00C, 0xFFFF00FF)}));
}

TEST_F(BridgeGpioTest, ConfigureRecords) {
  GpioConfiguration keepAll{0xFFFFFFFF, 0x12345678, 0x0F};
  card->BarWrite(0xE004, 0xA5);
  card->Log().Clear();
  ASSERT_EQ(Gpio()->Configure(12, &keepAll), Status::Ok);
  EXPECT_EQ(card->Gpio().Select(), 0x0Fu);
  EXPECT_EQ(card->Gpio().Outputs(), 0xA5u);
  EXPECT_EQ(card->Gpio().Direction(), 0xFFFFFFFFu);
  GpioConfiguration drive{0xFFFFFF00, 0x3C, 0};
  ASSERT_EQ(Gpio()->Configure(12, &drive), Status::Ok);
  EXPECT_EQ(card->Gpio().Outputs(), 0x3Cu);
  EXPECT_EQ(card->Gpio().Direction(), 0xFFFFFF00u);
  // A record at an odd offset, as the board description holds it.
  alignas(4) uint8_t bytes[16] = {};
  GpioConfiguration lowNibble{0xFFFFFFF0, 0x5, 0x100};
  std::memcpy(bytes + 1, &lowNibble, sizeof(lowNibble));
  ASSERT_EQ(Gpio()->Configure(12, bytes + 1), Status::Ok);
  EXPECT_EQ(card->Gpio().Outputs(), 0x35u);
  EXPECT_EQ(card->Gpio().Direction(), 0xFFFFFF00u);
  EXPECT_EQ(card->Gpio().Select(), 0x10Fu);
  EXPECT_EQ(Gpio()->Configure(13, &drive), Status::BadData);
  EXPECT_EQ(Gpio()->Configure(12, nullptr), Status::NullPointer);
  EXPECT_EQ(Gpio()->Reserved1(), Status::NotSupported);
}

}  // namespace
