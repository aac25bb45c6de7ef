#include "driver/decoder/hw_video_in_7136.h"

#include <gtest/gtest.h>

#include "driver/decoder/hw_transp_stream_in_7136.h"
#include "driver/decoder/testing/fake_chip_access.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"

namespace {

constexpr uint32_t kFrontEndInstance = 9;

struct InputModeSettings {
  uint32_t m[4];
  uint32_t level[6];
};
constexpr InputModeSettings kPowerDown = {{3, 3, 3, 3}, {350, 350, 350, 240, 240, 240}};

class FrontEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    hwVideoIn7136_MarkClosed(kFrontEndInstance);
    EXPECT_TRUE(world.TakeErrors().empty());
  }
  uint32_t Open(std::vector<uint32_t> modes = {}) {
    modes_ = modes;
    const hwVideoIn7136_OpenData data{&setup, modes_.empty() ? nullptr : modes_.data()};
    uint32_t result = 99;
    uint32_t status = hwVideoIn7136_Open(&result, int32_t(kFrontEndInstance), chip.Table(), &data);
    if (status == 0) {
      EXPECT_EQ(result, kFrontEndInstance);
    }
    return status;
  }
  uint32_t Field(uint32_t reg, uint32_t shift, uint32_t width) {
    return (chip.Byte(reg) >> shift) & ((1u << width) - 1);
  }
  bool Wrote(uint32_t reg) {
    for (const auto& w : chip.Writes())
      if (w.reg == reg) return true;
    return false;
  }
  // Channel modes and levels as the registers hold them.
  InputModeSettings Programmed() {
    InputModeSettings s{};
    uint8_t m = chip.Byte(0x06A);
    for (int i = 0; i < 4; ++i) s.m[i] = (m >> (6 - 2 * i)) & 3;
    for (int bank = 0; bank < 2; ++bank) {
      uint32_t b = bank ? 0x050 : 0x048;
      s.level[3 * bank + 0] = (chip.Byte(b + 1) & 0x3F) << 4 | chip.Byte(b + 2) >> 4;
      s.level[3 * bank + 1] = (chip.Byte(b + 2) & 0x0F) << 6 | chip.Byte(b + 3) >> 2;
      s.level[3 * bank + 2] = chip.Byte(b + 4) << 2 | chip.Byte(b + 5) >> 6;
    }
    return s;
  }
  // The channel modes and levels the registers hold are `expected`'s.
  void ExpectProgrammed(const InputModeSettings& expected) {
    InputModeSettings s = Programmed();
    EXPECT_EQ(std::vector<uint32_t>(s.m, s.m + 4), std::vector<uint32_t>(expected.m, expected.m + 4));
    EXPECT_EQ(std::vector<uint32_t>(s.level, s.level + 6),
              std::vector<uint32_t>(expected.level, expected.level + 6));
  }

  // The entries take the front end's lock, a kernel mutex.
  KernelWorld world;
  FakeChipAccess chip;
  hwVideoIn7136_Setup setup{2, 0, 0, 0, 0, 0x35, 0, 0};
  std::vector<uint32_t> modes_;
};

TEST_F(FrontEnd, OpenChecksItsInstanceAndRefusesASecondOpen) {
  uint32_t result = 0;
  const hwVideoIn7136_OpenData data{&setup, nullptr};
  EXPECT_EQ(hwVideoIn7136_Open(&result, -1, chip.Table(), &data), 6u);
  EXPECT_EQ(hwVideoIn7136_Open(&result, 15, chip.Table(), &data), 9u);
  EXPECT_EQ(hwVideoIn7136_Open(&result, int32_t(kFrontEndInstance), nullptr, &data), 9u);
  EXPECT_EQ(hwVideoIn7136_Open(&result, int32_t(kFrontEndInstance), chip.Table(), nullptr), 9u);
  // A clamp selection other than 0 and 1 is refused once the defaults, the
  // clamp reset and the disables are in, and the front end stays open.
  setup.clampSelection = 2;
  EXPECT_EQ(Open(), 9u);
  EXPECT_EQ(chip.Byte(0x4B3), 0xCC);
  EXPECT_EQ(chip.Byte(0x4D6), 0xDD);  // the setup's control byte never came
  EXPECT_TRUE(hwVideoIn7136_IsOpen(kFrontEndInstance));
  EXPECT_EQ(Open(), 7u);
  hwVideoIn7136_MarkClosed(kFrontEndInstance);
  setup.clampSelection = 1;
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(Field(0x4B2, 2, 2), 1u);  // clamp mode 2: fine on, coarse off
  EXPECT_EQ(chip.Byte(0x4D6), 0x35);
  EXPECT_EQ(Open(), 7u);
  EXPECT_EQ(hwVideoIn7136_SelectChannel(15, 1, 0), 6u);
  hwVideoIn7136_MarkClosed(kFrontEndInstance);
  EXPECT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 0), 17u);
  // A failing last write of the disable step ends the open, not open.
  chip.failWriteRegs.insert(0x4D6);
  EXPECT_EQ(Open(), 24u);
  EXPECT_FALSE(hwVideoIn7136_IsOpen(kFrontEndInstance));
}

TEST_F(FrontEnd, ChannelRouting) {
  ASSERT_EQ(Open(), 0u);
  struct Row {
    uint32_t output;
    int32_t channel;
    uint8_t sources;  // 0x4D0 bits 5:0
    bool inputMode;
  } rows[] = {
      {1, 3, 0x00, true}, {1, 9, 0x00, false}, {1, 10, 0x02, false}, {2, 11, 0x1A, false}, {2, 8, 0x02, true},
  };
  for (const Row& row : rows) {
    chip.log.clear();
    ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, row.output, row.channel), 0u) << row.channel;
    EXPECT_EQ(chip.Byte(0x4D0) & 0x3F, row.sources) << row.channel;
    EXPECT_EQ(Wrote(0x040), row.inputMode) << row.channel;
    int32_t channel = -1;
    ASSERT_EQ(hwVideoIn7136_GetChannel(kFrontEndInstance, row.output, &channel), 0u);
    EXPECT_EQ(channel, row.channel);
  }
  chip.log.clear();
  int32_t before = -1;
  ASSERT_EQ(hwVideoIn7136_GetChannel(kFrontEndInstance, 1, &before), 0u);
  EXPECT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 12), 19u);
  EXPECT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, -1), 19u);
  EXPECT_TRUE(chip.log.empty());
  // A refused channel is not remembered: the output keeps its channel and
  // can be enabled again.
  int32_t after = -1;
  ASSERT_EQ(hwVideoIn7136_GetChannel(kFrontEndInstance, 1, &after), 0u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(hwVideoIn7136_EnableOutput(kFrontEndInstance, 1), 0u);
  // An output other than 1 and 2: the channel's input mode goes in, then 19;
  // no source is routed and neither output's channel moves.
  chip.log.clear();
  EXPECT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 3, 1), 19u);
  EXPECT_EQ(Field(0x040, 0, 6), 10u);
  EXPECT_FALSE(Wrote(0x4D0));
  ASSERT_EQ(hwVideoIn7136_GetChannel(kFrontEndInstance, 1, &after), 0u);
  EXPECT_EQ(after, before);
  ASSERT_EQ(hwVideoIn7136_GetChannel(kFrontEndInstance, 2, &after), 0u);
  EXPECT_EQ(after, 8);

  // Outputs in the mask go through the port selector.
  ASSERT_EQ(hwVideoIn7136_SetOutputMask(kFrontEndInstance, 3), 0u);
  EXPECT_EQ(chip.Byte(0x4D0) & 0x3F, 4 | 4 << 3);
  EXPECT_EQ(Field(0x181, 0, 2), 0u);  // output 2 (channel 8) was re-selected last
  ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 10), 0u);
  EXPECT_EQ(Field(0x181, 0, 2), 2u);
  ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 4), 0u);
  EXPECT_EQ(Field(0x181, 0, 2), 0u);
  chip.log.clear();
  ASSERT_EQ(hwVideoIn7136_SetOutputMask(kFrontEndInstance, 3), 0u);  // unchanged: nothing
  EXPECT_TRUE(chip.log.empty());
}

// Every row of the input-mode table, and a code outside it, which programs
// the power-down form.
// An input switch held on the bus between its input-mode write and its
// source write, and an output restart on another thread meanwhile: the
// restart re-selects the channel it finds remembered, so it must wait for the
// switch, not write the old channel's mode over the new one.
TEST_F(FrontEnd, AnOutputRestartWaitsForAnInputSwitchOnAnotherThread) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 1), 0u);
  ASSERT_EQ(Field(0x040, 0, 6), 10u);
  struct Shared {
    KEVENT inside, resume;
  } shared;
  KeInitializeEvent(&shared.inside, NotificationEvent, FALSE);
  KeInitializeEvent(&shared.resume, NotificationEvent, FALSE);
  bool held = false;
  chip.afterWrite = [&](uint32_t reg) {
    if (reg != 0x4D0 || held) return;
    held = true;
    KeSetEvent(&shared.inside, 0, FALSE);
    KeWaitForSingleObject(&shared.resume, Executive, KernelMode, FALSE, nullptr);
  };
  PKTHREAD switching = kernel_test::StartThread(
      [](PVOID) {
        EXPECT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 5), 0u);
        PsTerminateSystemThread(0);
      },
      nullptr);
  KeWaitForSingleObject(&shared.inside, Executive, KernelMode, FALSE, nullptr);
  PKTHREAD restarting = kernel_test::StartThread(
      [](PVOID) {
        EXPECT_EQ(hwVideoIn7136_EnableOutput(kFrontEndInstance, 1), 0u);
        PsTerminateSystemThread(0);
      },
      nullptr);
  LARGE_INTEGER a_while = kernel_test::RelativeMs(10);
  KeDelayExecutionThread(KernelMode, FALSE, &a_while);  // the restart runs as far as it can
  KeSetEvent(&shared.resume, 0, FALSE);
  kernel_test::Join(switching);
  kernel_test::Join(restarting);
  chip.afterWrite = nullptr;
  int32_t channel = -1;
  ASSERT_EQ(hwVideoIn7136_GetChannel(kFrontEndInstance, 1, &channel), 0u);
  EXPECT_EQ(channel, 5);
  EXPECT_EQ(Field(0x040, 0, 6), 32u);  // channel 5's mode, not channel 1's 10
}

TEST_F(FrontEnd, InputModeRows) {
  struct Row {
    uint32_t code;
    InputModeSettings s;
  } rows[] = {
      {0, {{0, 3, 3, 3}, {350, 350, 350, 240, 240, 240}}},
      {2, {{0, 3, 3, 3}, {350, 350, 350, 240, 240, 240}}},
      {5, {{3, 0, 3, 3}, {350, 350, 350, 240, 240, 240}}},
      {10, {{3, 3, 0, 3}, {350, 350, 350, 240, 240, 240}}},
      {13, {{3, 3, 3, 0}, {350, 350, 350, 240, 240, 240}}},
      {18, {{0, 0, 3, 3}, {512, 350, 350, 512, 240, 240}}},
      {21, {{3, 3, 0, 0}, {350, 350, 512, 240, 240, 512}}},
      {24, {{0, 3, 3, 0}, {350, 350, 512, 240, 240, 512}}},
      {33, {{0, 0, 0, 0}, {64, 512, 512, 64, 512, 240}}},
      {34, {{0, 0, 0, 0}, {64, 64, 64, 64, 64, 64}}},
      {47, {{3, 0, 0, 0}, {512, 64, 512, 512, 64, 512}}},
      {48, {{3, 3, 0, 2}, {350, 350, 350, 240, 240, 240}}},
      {49, {{3, 0, 0, 2}, {512, 350, 350, 512, 240, 240}}},
      {50, {{1, 3, 0, 2}, {350, 350, 350, 240, 240, 240}}},
      {51, {{1, 0, 0, 2}, {512, 350, 350, 512, 240, 240}}},
      {63, {{3, 3, 3, 2}, {350, 350, 350, 240, 240, 240}}},
      {7, kPowerDown},
      {62, kPowerDown},
  };
  for (const Row& row : rows) {
    hwVideoIn7136_MarkClosed(kFrontEndInstance);
    chip.regs.clear();
    ASSERT_EQ(Open({row.code, 10, 14, 16, 18, 32, 33, 34, 35}), 0u);
    ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 0), 0u);
    SCOPED_TRACE(::testing::Message() << "input mode " << row.code);
    ExpectProgrammed(row.s);
    EXPECT_EQ(Field(0x040, 0, 6), row.code);
    EXPECT_EQ(chip.Byte(0x048), 87);
    EXPECT_EQ(Field(0x049, 6, 2), 2u);
    EXPECT_EQ(chip.Byte(0x050), 60);
    EXPECT_EQ(chip.Byte(0x05E), 0);
    EXPECT_EQ(chip.Byte(0x05F), 255);
  }
  // Mode 48's fourth channel mode 2: bias 4 split over 0x65 and 0x64.
  hwVideoIn7136_MarkClosed(kFrontEndInstance);
  chip.regs.clear();
  ASSERT_EQ(Open(), 0u);  // the default table: channel 0 is 48
  ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 1, 0), 0u);
  EXPECT_EQ(Field(0x06A, 0, 2), 2u);
  EXPECT_EQ(Field(0x065, 6, 2), 0u);
  EXPECT_EQ(Field(0x064, 0, 1), 1u);
  EXPECT_EQ(Field(0x061, 0, 4), 8u);
  EXPECT_EQ(Field(0x063, 0, 4), 7u);
}

TEST_F(FrontEnd, PowerStandbyProgramsThePowerDownForm) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 2, 5), 0u);  // code 32: every channel mode 0
  ASSERT_NE(Programmed().m[0], 3u);
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 1), 0u);
  ExpectProgrammed(kPowerDown);
  chip.log.clear();
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 1), 0u);  // the same state: nothing
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 2), 0u);
  // A state beyond 3 writes nothing either, and is kept: 4 again is the same.
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 4), 0u);
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 4), 0u);
  EXPECT_TRUE(chip.log.empty());
  // Back on: the channel's own input mode again.
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 0), 0u);
  EXPECT_EQ(Programmed().m[0], 0u);
  EXPECT_EQ(chip.Byte(0x4D6), 0x35);
}

// Output 2 on an external port (channels 9 to 11): standby still programs the
// power-down form; power-up selects no input mode of its own, since only
// channels 0 to 8 have one (the defaults leave channel 1's).
TEST_F(FrontEnd, PowerWithOutputTwoOnAnExternalPort) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 2, 5), 0u);  // code 32: every channel mode 0
  ASSERT_EQ(hwVideoIn7136_SelectChannel(kFrontEndInstance, 2, 10), 0u);
  ASSERT_EQ(Programmed().m[0], 0u);
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 1), 0u);
  ExpectProgrammed(kPowerDown);
  chip.log.clear();
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 0), 0u);
  EXPECT_FALSE(Wrote(0x047));
  EXPECT_EQ(Field(0x040, 0, 6), 10u);  // channel 1's code, from the defaults
  EXPECT_EQ(Programmed().m[0], 3u);    // nothing programmed over the standby form
}

// The power state is the instance's: a close and the next open keep it, so
// a power-up after the reopen replays the front end.
TEST_F(FrontEnd, APowerStateOutlivesACloseAndTheNextOpen) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 2), 0u);
  hwVideoIn7136_MarkClosed(kFrontEndInstance);
  ASSERT_EQ(Open(), 0u);
  chip.log.clear();
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 0), 0u);
  EXPECT_TRUE(Wrote(0x4B3));
  EXPECT_TRUE(Wrote(0x4D6));
}

TEST_F(FrontEnd, OutputModesEnablesAndPorts) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(hwVideoIn7136_SetOutputMode(kFrontEndInstance, 1, 2), 0u);
  EXPECT_EQ(Field(0x4D4, 4, 1), 0u);
  EXPECT_EQ(Field(0x4D1, 0, 2), 2u);
  ASSERT_EQ(hwVideoIn7136_SetOutputMode(kFrontEndInstance, 1, 1), 0u);  // mode 1 leaves the bit
  EXPECT_EQ(Field(0x4D4, 4, 1), 0u);
  EXPECT_EQ(Field(0x4D1, 0, 2), 1u);
  ASSERT_EQ(hwVideoIn7136_SetOutputMode(kFrontEndInstance, 2, 0), 0u);
  EXPECT_EQ(Field(0x4D4, 6, 1), 1u);
  chip.log.clear();
  EXPECT_EQ(hwVideoIn7136_SetOutputMode(kFrontEndInstance, 3, 0), 19u);
  EXPECT_TRUE(chip.log.empty());
  // Mode 3 leaves the bit, goes into the field and is replayed at power-up.
  ASSERT_EQ(hwVideoIn7136_SetOutputMode(kFrontEndInstance, 2, 3), 0u);
  EXPECT_EQ(Field(0x4D4, 6, 1), 1u);
  EXPECT_EQ(Field(0x4D1, 2, 2), 3u);
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 3), 0u);
  chip.regs[0x4D1] = 0;
  ASSERT_EQ(hwVideoIn7136_SetPowerState(kFrontEndInstance, 0), 0u);
  EXPECT_EQ(Field(0x4D1, 2, 2), 3u);

  ASSERT_EQ(hwVideoIn7136_EnableOutput(kFrontEndInstance, 2), 0u);
  EXPECT_EQ(chip.Byte(0x4D5) & 7, 0x5);
  ASSERT_EQ(hwVideoIn7136_DisableOutput(kFrontEndInstance, 2), 0u);
  EXPECT_EQ(chip.Byte(0x4D5) & 7, 0x7);
  EXPECT_EQ(hwVideoIn7136_DisableOutput(15, 1), 9u);
  // Only outputs 1 and 2 have a channel to route again: another output is
  // refused before any write.
  chip.log.clear();
  EXPECT_EQ(hwVideoIn7136_EnableOutput(kFrontEndInstance, 0), 19u);
  EXPECT_EQ(hwVideoIn7136_EnableOutput(kFrontEndInstance, 3), 19u);
  EXPECT_TRUE(chip.log.empty());
  // No test opens front end 14: it has no register access to write through.
  ASSERT_FALSE(hwVideoIn7136_IsOpen(14));
  EXPECT_EQ(hwVideoIn7136_DisableOutput(14, 1), 9u);

  ASSERT_EQ(hwVideoIn7136_SelectOutputPort(kFrontEndInstance, 2), 0u);  // selector kind 2: 0x4FC
  EXPECT_EQ(Field(0x4FC, 3, 2), 2u);
  hwVideoIn7136_MarkClosed(kFrontEndInstance);
  setup.portSelectorKind = 1;
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(hwVideoIn7136_SelectOutputPort(kFrontEndInstance, 1), 0u);
  EXPECT_EQ(chip.Byte(0x4D2) & 0x0A, 0x02);

  ASSERT_EQ(hwVideoIn7136_SetFormatKind3(kFrontEndInstance), 0u);
  EXPECT_EQ(Field(0x065, 5, 1), 1u);
  EXPECT_EQ(Field(0x067, 1, 1), 1u);
  EXPECT_EQ(Field(0x066, 2, 2), 2u);
  EXPECT_EQ(Field(0x067, 2, 3), 4u);
}

// --- Transport-stream input ---------------------------------------------------------

class TransportStream : public ::testing::Test {
 protected:
  void TearDown() override {
    while (hwTranspStreamIn7136_Slot* s = hwTranspStreamIn7136_FindInstance(kFrontEndInstance)) s->inUse = 0;
    while (hwTranspStreamIn7136_Slot* s = hwTranspStreamIn7136_FindInstance(kFrontEndInstance + 1))
      s->inUse = 0;
  }
  FakeChipAccess chip;
  const uint8_t setup[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(TransportStream, OpenWritesTheSetupAndASecondOpenTakesAnotherSlot) {
  ASSERT_EQ(hwTranspStreamIn7136_Open(kFrontEndInstance, chip.Table(), setup), 0u);
  ASSERT_EQ(chip.Writes().size(), 2u);
  EXPECT_EQ(chip.Writes()[0], (FakeChipAccess::Access{true, 0x570, 2, {1, 2, 3, 4}}));
  EXPECT_EQ(chip.Writes()[1], (FakeChipAccess::Access{true, 0x578, 2, {5, 6, 7, 8}}));
  hwTranspStreamIn7136_Slot* first = hwTranspStreamIn7136_FindInstance(kFrontEndInstance);
  ASSERT_NE(first, nullptr);
  FakeChipAccess other;
  ASSERT_EQ(hwTranspStreamIn7136_Open(kFrontEndInstance, other.Table(), setup), 0u);
  EXPECT_EQ(hwTranspStreamIn7136_FindInstance(kFrontEndInstance), first);
  first->inUse = 0;
  hwTranspStreamIn7136_Slot* second = hwTranspStreamIn7136_FindInstance(kFrontEndInstance);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->access, other.Table());

  EXPECT_EQ(hwTranspStreamIn7136_Open(15, chip.Table(), setup), 0x88161005u);
  EXPECT_EQ(hwTranspStreamIn7136_Open(kFrontEndInstance, nullptr, setup), 0x88161009u);
  EXPECT_EQ(hwTranspStreamIn7136_Open(kFrontEndInstance, chip.Table(), nullptr), 0x88161009u);
  chip.failWriteRegs.insert(0x578);
  EXPECT_EQ(hwTranspStreamIn7136_Open(kFrontEndInstance + 1, chip.Table(), setup), 0x88161018u);
  EXPECT_EQ(hwTranspStreamIn7136_FindInstance(kFrontEndInstance + 1),
            nullptr);  // a failed open keeps no slot
}

TEST_F(TransportStream, ModeAndEnableAreBitsThatARestoreReplays) {
  ASSERT_EQ(hwTranspStreamIn7136_Open(kFrontEndInstance, chip.Table(), setup), 0u);
  chip.regs[0x018] = 0xF0;
  chip.regs[0x51B] = 0x81;
  ASSERT_EQ(hwTranspStreamIn7136_SetMode(kFrontEndInstance, 2), 0u);
  EXPECT_EQ(chip.Byte(0x018), 0xF1);
  ASSERT_EQ(hwTranspStreamIn7136_Enable(kFrontEndInstance, 5), 0u);
  EXPECT_EQ(chip.Byte(0x51B), 0x83);
  EXPECT_EQ(hwTranspStreamIn7136_FindInstance(kFrontEndInstance)->enable, 5u);  // the value as given
  chip.log.clear();
  EXPECT_EQ(hwTranspStreamIn7136_SetMode(kFrontEndInstance, 3), 0x88161009u);
  EXPECT_EQ(hwTranspStreamIn7136_SetMode(kFrontEndInstance + 1, 1), 0x88161005u);
  EXPECT_TRUE(chip.log.empty());
  chip.failReads = 23;
  EXPECT_EQ(hwTranspStreamIn7136_SetMode(kFrontEndInstance, 1), 23u);  // the access's own code
  chip.failReads = 0;
  EXPECT_EQ(hwTranspStreamIn7136_FindInstance(kFrontEndInstance)->mode, 2u);

  chip.regs.clear();
  ASSERT_EQ(hwTranspStreamIn7136_Restore(kFrontEndInstance), 0u);
  EXPECT_EQ(chip.Byte(0x570), 1);
  EXPECT_EQ(chip.Byte(0x57B), 8);
  EXPECT_EQ(chip.Byte(0x018), 0x01);
  EXPECT_EQ(chip.Byte(0x51B), 0x02);
  ASSERT_EQ(hwTranspStreamIn7136_Enable(kFrontEndInstance, 0), 0u);
  chip.failWrites = 24;
  EXPECT_EQ(hwTranspStreamIn7136_Restore(kFrontEndInstance), 0x88161018u);
}

}  // namespace
