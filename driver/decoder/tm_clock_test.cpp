/*
 * Drives the clock unit against a fake register table and checks the writes, state and shadow each
 * call leaves. The instance table is global and shared by all tests, so each test uses its own
 * instance numbers and closes them, and TearDown checks that all fifteen ended Free or Closed.
 * SetUpClock runs the whole Init, OpenM, GetInstanceSetup and InstanceSetup sequence; its default
 * version 4 is not 1, so it loads the plain image unless a test passes version 1.
 */
#include "driver/decoder/tm_clock.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/decoder/testing/fake_chip_access.h"

namespace {

using Writes = std::vector<FakeChipAccess::Access>;

FakeChipAccess::Access W(uint32_t reg, std::vector<uint8_t> bytes) {
  // A write with a two-byte sub-address, the only length the clock unit uses.
  return {true, reg, 2, std::move(bytes)};
}

// Every test leaves the instances it used closed, so the shared table is free
// for the next.
class ClockTest : public ::testing::Test {
 protected:
  // An instance left open would make Init refuse it in a later test.
  void TearDown() override {
    for (uint32_t i = 0; i < 15; ++i) {
      const tmCstClockInstance* c = tmCstClock_Instance(i);
      EXPECT_TRUE(c->state == tmCstClockFree || c->state == tmCstClockClosed) << "instance " << i;
    }
  }
  tmCstClockHandle SetUpClock(uint32_t instance, uint32_t variant = kClockVariant6000, uint32_t version = 4) {
    EXPECT_EQ(tmCstClock_Init(instance, chip.Table(), variant, version), 0u);
    tmCstClockHandle h = nullptr;
    EXPECT_EQ(tmCstClock_OpenM(&h, instance), 0u);
    tmCstClockSetup* setup = nullptr;
    EXPECT_EQ(tmCstClock_GetInstanceSetup(h, &setup), 0u);
    EXPECT_EQ(tmCstClock_InstanceSetup(h, setup), 0u);
    return h;
  }
  FakeChipAccess chip;
};

TEST_F(ClockTest, SetupWritesTheBlocksInLoadOrderThenTheControlBytes) {
  // Variant 32110 with version 1 loads the A image, so the 0x080 block's bytes are image[12..17]
  // of that table, written first in load order.
  tmCstClockHandle h = SetUpClock(0, kClockVariant32110, 1);
  EXPECT_EQ(
      chip.Writes(),
      (Writes{W(0x080, {0x80, 0x03, 0x3F, 0x31, 0x03, 0x01}), W(0x400, {0x80, 0x03, 0x3F, 0x31, 0x03, 0x05}),
              W(0x585, {0x03, 0x01, 0x1A, 0x31, 0x03, 0xC5}), W(0x7A8, {0x81, 0x81, 0x39, 0x31, 0x03, 0x01}),
              W(0x7AE, {0x20, 0xD7, 0x1A, 0x00}), W(0x7B4, {0x81, 0x87, 0x35, 0x31, 0x03, 0x01}),
              W(0x7BA, {0x38, 0xAB, 0x1A, 0x00}), W(0x51B, {0xFF}), W(0x518, {0xFF, 0x0F})}));
  EXPECT_EQ(h->state, tmCstClockSetUp);
  // 0x51A is still 0 from OpenM; 0x51B is FF from the all-on write.
  EXPECT_EQ(std::vector<uint8_t>(h->shadow, h->shadow + 4), (std::vector<uint8_t>{0xFF, 0x0F, 0, 0xFF}));
  EXPECT_EQ(tmCstClock_Close(h), 0u);
  EXPECT_EQ(chip.Writes().back(), W(0x518, {0, 0, 0, 0}));
  EXPECT_EQ(h->state, tmCstClockClosed);
  EXPECT_EQ(h->powerMode, 3u);
}

TEST_F(ClockTest, StateRules) {
  tmCstClockHandle h = SetUpClock(3);
  EXPECT_EQ(tmCstClock_Init(3, chip.Table(), kClockVariant6000, 4), ClockStatus::WrongState);
  EXPECT_EQ(tmCstClock_Close(h), 0u);
  // Closed is not among the states Close accepts.
  EXPECT_EQ(tmCstClock_Close(h), ClockStatus::WrongState);
  EXPECT_EQ(tmCstClock_Init(3, chip.Table(), kClockVariant6000, 4), 0u);  // again from closed
  tmCstClockHandle again = nullptr;
  // h still points at instance 3's record, now Initialised, so commands are refused.
  EXPECT_EQ(tmCstClock_Command(h, tmCstClockAllOn, nullptr), ClockStatus::WrongState);
  EXPECT_EQ(tmCstClock_OpenM(&again, 3), 0u);
  EXPECT_EQ(tmCstClock_OpenM(&again, 3), ClockStatus::WrongState);
  EXPECT_EQ(tmCstClock_Command(h, tmCstClockAllOn, nullptr), ClockStatus::WrongState);  // before setup
  tmCstClockSetup* setup = nullptr;
  // Before GetInstanceSetup the state is Opened, not Loaded.
  EXPECT_EQ(tmCstClock_InstanceSetup(h, &h->setup), ClockStatus::WrongState);  // image not loaded
  ASSERT_EQ(tmCstClock_GetInstanceSetup(h, &setup), 0u);
  EXPECT_EQ(tmCstClock_GetInstanceSetup(h, &setup), ClockStatus::WrongState);
  EXPECT_EQ(tmCstClock_Close(h), 0u);  // closing a loaded instance is allowed
}

TEST_F(ClockTest, ArgumentAndHandleChecks) {
  EXPECT_EQ(tmCstClock_Init(15, chip.Table(), kClockVariant6000, 4), ClockStatus::BadInstance);
  EXPECT_EQ(tmCstClock_Init(1, nullptr, kClockVariant6000, 4), ClockStatus::NullPointer);
  // An unknown variant has no image and is refused with NullPointer.
  EXPECT_EQ(tmCstClock_Init(1, chip.Table(), 0x6001, 4), ClockStatus::NullPointer);
  EXPECT_EQ(tmCstClock_Init(1, chip.Table(), kClockVariant6000, 0), ClockStatus::MissingArgument);
  EXPECT_EQ(tmCstClock_OpenM(nullptr, 1), ClockStatus::NullPointer);
  tmCstClockHandle h = nullptr;
  EXPECT_EQ(tmCstClock_OpenM(&h, 15), ClockStatus::BadInstance);
  // Instance 1 is still Free here.
  EXPECT_EQ(tmCstClock_OpenM(&h, 1), ClockStatus::WrongState);
  h = SetUpClock(1);
  tmCstClockHandle other = SetUpClock(2);
  // The copy carries instance 1's number but sits at another address.
  tmCstClockInstance copy = *h;
  EXPECT_EQ(tmCstClock_Close(nullptr), ClockStatus::BadHandle);
  EXPECT_EQ(tmCstClock_Close(&copy), ClockStatus::BadHandle);  // not the instance's own record
  copy.instance = 20;
  EXPECT_EQ(tmCstClock_Close(&copy), ClockStatus::BadInstance);
  EXPECT_EQ(tmCstClock_InstanceSetup(h, &other->setup), ClockStatus::NotOwnSetup);
  EXPECT_EQ(tmCstClock_InstanceSetup(h, nullptr), ClockStatus::NullPointer);
  // 0 and 10 lie outside commands 1-9.
  EXPECT_EQ(tmCstClock_Command(h, 10, nullptr), ClockStatus::Unsupported);
  EXPECT_EQ(tmCstClock_Command(h, 0, nullptr), ClockStatus::Unsupported);
  for (uint32_t command : {5u, 6u, 9u})
    EXPECT_EQ(tmCstClock_Command(h, command, nullptr), ClockStatus::MissingArgument);
  // Kinds above 3 are refused by both Enable and Disable.
  tmCstClockCommandData kind{7, nullptr};
  EXPECT_EQ(tmCstClock_Command(h, tmCstClockEnable, &kind), ClockStatus::Unsupported);
  EXPECT_EQ(tmCstClock_Command(h, tmCstClockDisable, &kind), ClockStatus::Unsupported);
  uint8_t bytes[10] = {};
  // Kind 6 lies past the five block kinds and is refused before any byte is read.
  tmCstClockCommandData load{6, bytes};
  EXPECT_EQ(tmCstClock_Command(h, tmCstClockLoadBlock, &load), ClockStatus::Unsupported);
  EXPECT_EQ(tmCstClock_SetPowerMode(h, 0, 4, 0), ClockStatus::Unsupported);
  EXPECT_EQ(tmCstClock_Close(h), 0u);
  EXPECT_EQ(tmCstClock_Close(other), 0u);
}

TEST_F(ClockTest, PowerModes) {
  tmCstClockHandle h = SetUpClock(4);
  struct Case {
    uint32_t mode, flag;
    std::vector<uint8_t> written;  // empty: nothing written
  };
  // The cases run in order on one instance: mode 0 after mode 1 writes back the shadowed set-up
  // bytes, and mode 3 keeps 0xFF & 0x81 = 0x81 of 0x51B.
  for (const Case& c : {Case{1, 0, {0x03, 0x0C, 0x80, 0x30}}, Case{1, 1, {0x03, 0x0C, 0x80, 0xC0}},
                        Case{0, 0, {0xFF, 0x0F, 0x00, 0xFF}}, Case{2, 0, {}}, Case{3, 0, {0, 0, 0, 0x81}}}) {
    size_t before = chip.Writes().size();
    ASSERT_EQ(tmCstClock_SetPowerMode(h, 0, c.mode, c.flag), 0u);
    EXPECT_EQ(h->powerMode, c.mode);
    if (c.written.empty()) {
      EXPECT_EQ(chip.Writes().size(), before);
    } else {
      EXPECT_EQ(chip.Writes().back(), W(0x518, c.written)) << c.mode << "/" << c.flag;
    }
  }
  // None of the mode writes touched the shadow.
  EXPECT_EQ(std::vector<uint8_t>(h->shadow, h->shadow + 4), (std::vector<uint8_t>{0xFF, 0x0F, 0, 0xFF}));
  chip.failWrites = 24;
  // The failing mode 1 leaves the 3 recorded by the last case.
  EXPECT_EQ(tmCstClock_SetPowerMode(h, 0, 1, 0), 24u);
  EXPECT_EQ(h->powerMode, 3u);  // recorded only after a successful write
  chip.failWrites = 0;
  tmCstClock_Close(h);
}

TEST_F(ClockTest, CommandsWriteControlBytesFromTheShadow) {
  tmCstClockHandle h = SetUpClock(5);
  tmCstClockCommandData one{1, nullptr}, two{2, nullptr}, three{3, nullptr};
  // Each case reads the shadow the one before left: Disable 1 writes 00 into 0x51A; KeepMain
  // writes FF & 83 = 83; Enable 2 writes 83 | 2 = 83; ClearBit7 writes 03; Enable 3 ORs 08 into FF
  // and 01 into 03, changing neither.
  struct Case {
    uint32_t command;
    const tmCstClockCommandData* data;
    FakeChipAccess::Access written;
  };
  // Shadow after setup: FF 0F 00 FF.
  const Case cases[] = {
      {tmCstClockDisable, &one, W(0x51A, {0x00, 0xFF})},  {tmCstClockKeepMain, nullptr, W(0x51B, {0x83})},
      {tmCstClockEnable, &two, W(0x51A, {0xFF, 0x83})},   {tmCstClockClearBit7, nullptr, W(0x51B, {0x03})},
      {tmCstClockEnable, &three, W(0x51A, {0xFF, 0x03})}, {tmCstClockDisable, &three, W(0x51A, {0xFF, 0x03})},
      {tmCstClockEnable, &one, W(0x51A, {0xFF, 0x03})},   {tmCstClockSetBit7, nullptr, W(0x51B, {0x83})},
      {tmCstClockAllOn, nullptr, W(0x51B, {0xFF})},       {tmCstClockDisable, &two, W(0x51A, {0x00, 0xFF})},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tmCstClock_Command(h, c.command, c.data), 0u);
    EXPECT_EQ(chip.Writes().back(), c.written) << "command " << c.command;
  }
  size_t before = chip.Writes().size();
  // Command 4 writes nothing.
  EXPECT_EQ(tmCstClock_Command(h, tmCstClockNothing, nullptr), 0u);
  EXPECT_EQ(chip.Writes().size(), before);
  // Command 1 writes the image again, blocks only.
  ASSERT_EQ(tmCstClock_Command(h, tmCstClockReload, nullptr), 0u);
  Writes all = chip.Writes();
  Writes reload(all.begin() + before, all.end());
  // Seven block writes from 0x080 to 0x7BA and no control byte.
  ASSERT_EQ(reload.size(), 7u);
  EXPECT_EQ(reload.front().reg, 0x080u);
  EXPECT_EQ(reload.back().reg, 0x7BAu);
  // A failed write leaves the shadow as it was.
  chip.failWrites = 24;
  EXPECT_EQ(tmCstClock_Command(h, tmCstClockClearBit7, nullptr), 24u);
  // 0xFF as the last Disable case left it, since the failed write never reached the shadow.
  EXPECT_EQ(h->shadow[3], 0xFF);
  chip.failWrites = 0;
  tmCstClock_Close(h);
}

TEST_F(ClockTest, LoadBlockWritesAndKeepsTheBytes) {
  tmCstClockHandle h = SetUpClock(6);
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  size_t before = chip.Writes().size();
  // Kind 4 splits the ten bytes 6 + 4 over 0x7A8 and 0x7AE and keeps them at image offsets 18-27.
  tmCstClockCommandData load{4, bytes};
  ASSERT_EQ(tmCstClock_Command(h, tmCstClockLoadBlock, &load), 0u);
  Writes all = chip.Writes();
  Writes written(all.begin() + before, all.end());
  EXPECT_EQ(written, (Writes{W(0x7A8, {1, 2, 3, 4, 5, 6}), W(0x7AE, {7, 8, 9, 10})}));
  EXPECT_EQ(std::vector<uint8_t>(h->setup.image + 18, h->setup.image + 28),
            std::vector<uint8_t>(bytes, bytes + 10));
  // Kinds 1-3 take the first 6 bytes and kind 5 all ten, so the first image byte of each block
  // becomes 1.
  for (uint32_t kind : {1u, 2u, 3u, 5u}) {
    load.kind = kind;
    ASSERT_EQ(tmCstClock_Command(h, tmCstClockLoadBlock, &load), 0u);
  }
  EXPECT_EQ(chip.Writes().back(), W(0x7BA, {7, 8, 9, 10}));
  EXPECT_EQ(h->setup.image[0], 1);   // 0x400
  EXPECT_EQ(h->setup.image[6], 1);   // 0x585
  EXPECT_EQ(h->setup.image[12], 1);  // 0x080
  tmCstClock_Close(h);
}

TEST_F(ClockTest, FailedBlockWriteLeavesTheStateAndTheEarlierBlocks) {
  // Version 2 is not 1, so the plain 32110 image is loaded.
  EXPECT_EQ(tmCstClock_Init(7, chip.Table(), kClockVariant32110, 2), 0u);
  tmCstClockHandle h = nullptr;
  ASSERT_EQ(tmCstClock_OpenM(&h, 7), 0u);
  tmCstClockSetup* setup = nullptr;
  ASSERT_EQ(tmCstClock_GetInstanceSetup(h, &setup), 0u);
  // 0x585 is third in load order, after 0x080 and 0x400; the failure stops the load there and
  // keeps the state Loaded, so the same record can be applied again.
  chip.failWriteRegs = {0x585};
  EXPECT_EQ(tmCstClock_InstanceSetup(h, setup), 24u);
  EXPECT_EQ(h->state, tmCstClockLoaded);
  EXPECT_EQ(chip.Writes().size(), 2u);  // 0x080 and 0x400
  chip.failWriteRegs.clear();
  EXPECT_EQ(tmCstClock_InstanceSetup(h, setup), 0u);
  tmCstClock_Close(h);
}

TEST_F(ClockTest, ImagesByVariantAndVersion) {
  EXPECT_EQ(tmCstClock_Image(0x6001, false), nullptr);
  struct Case {
    uint32_t variant;
    bool a;
    uint8_t first585, byte7AE;
  };
  // image[6] and image[24] are the first bytes of blocks 0x585 and 0x7AE in image order, compared
  // for each of the four tables.
  for (const Case& c : {Case{32110, false, 0x04, 0x20}, Case{0x6000, false, 0x04, 0x23},
                        Case{32110, true, 0x03, 0x20}, Case{0x6000, true, 0x04, 0x23}}) {
    const uint8_t* image = tmCstClock_Image(c.variant, c.a);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[6], c.first585);
    EXPECT_EQ(image[24], c.byte7AE);
  }
}

}  // namespace
