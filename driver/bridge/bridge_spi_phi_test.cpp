#include <gtest/gtest.h>

#include <cstring>

#include "driver/bridge/bridge_phi.h"
#include "driver/bridge/bridge_spi.h"
#include "driver/bridge/testing/bridge_test_fixture.h"
#include "sim/chips/phi_logger.h"
#include "sim/chips/spi_flash.h"

namespace {

// The board's serial device: tagged form, chip select on GPIO 29 active low,
// read command 0x03, write commands 0x06 (write enable) and 0x02 (program).
const uint8_t kSerialDescriptor[] = {9, 1, 1, 0, 0, 29, 10, 1, 2, 3, 6, 2};

class BridgeSpiTest : public BridgeOnCard {
 protected:
  void SetUp() override {
    BridgeOnCard::SetUp();
    Build({.deviceId = 0x7160, .revision = 2});
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    card->Spi().Attach(&flash, 29, false);
    ASSERT_EQ(bridge->CreateBusLayer(2, kSerialDescriptor, sizeof(kSerialDescriptor), &device, nullptr),
              Status::Ok);
  }
  void TearDown() override {
    delete device;
    BridgeOnCard::TearDown();
  }

  sim::SpiFlash flash{1 << 20};
  IRegisterDevice* device = nullptr;
};

TEST_F(BridgeSpiTest, ReadsAndProgramsTheFlashThroughTheBoardDescriptor) {
  std::vector<uint8_t> image(32);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(0xC0 + i);
  flash.Load(image, 0x012340);
  uint32_t address = 0x012340;  // three bytes, least significant first
  std::vector<uint8_t> read(32);
  ASSERT_EQ(device->Read(reinterpret_cast<uint8_t*>(&address), 3, read.data(), 32), Status::Ok);
  EXPECT_EQ(read, image);

  const uint8_t data[] = {0x12, 0x34, 0x56};
  address = 0x000800;
  ASSERT_EQ(device->Write(reinterpret_cast<uint8_t*>(&address), 3, data, 3), Status::Ok);
  EXPECT_EQ(flash.Contents()[0x800], 0x12);
  EXPECT_EQ(flash.Contents()[0x802], 0x56);
  // Write enable and program in chip-select cycles of their own.
  EXPECT_EQ(flash.Commands(), (std::vector<uint8_t>{0x03, 0x06, 0x02}));
  // Chip select idles inactive (high) between transfers.
  EXPECT_TRUE(card->Gpio().PinLevel(29));
  EXPECT_EQ(card->BarRead(0xD00C), 10u);
  EXPECT_EQ(card->BarRead(0xD000), 0x30u);
}

// Only a suspend from the working state parks the serial clock; a unit that
// never saw state 1 keeps it until the resume settles it.
TEST_F(BridgeSpiTest, SuspendParksTheClockOnlyFromTheWorkingState) {
  uint32_t address = 0;
  uint8_t byte = 0;
  ASSERT_EQ(device->Read(reinterpret_cast<uint8_t*>(&address), 3, &byte, 1), Status::Ok);
  auto divider = [this] {
    uint32_t f = 0;
    bridge->Clock()->GetClockSetting(2, &f);
    return f;
  };
  const uint32_t operating = divider();
  ASSERT_NE(operating, 10u);
  CBridgeSpiMaster* spi = bridge->SpiMaster();
  ASSERT_EQ(spi->SetPowerState(2), Status::Ok);  // from 0
  EXPECT_EQ(divider(), operating);
  ASSERT_EQ(spi->SetPowerState(1), Status::Ok);  // from 2: forgets the device, parks
  EXPECT_EQ(divider(), 10u);
  ASSERT_EQ(device->Read(reinterpret_cast<uint8_t*>(&address), 3, &byte, 1), Status::Ok);
  EXPECT_EQ(divider(), operating);
  ASSERT_EQ(spi->SetPowerState(2), Status::Ok);  // from 1
  EXPECT_EQ(divider(), 10u);
}

// A master whose lock could not be made kept no operating frequency; its
// destruction still puts divider 2 to the frequency kept, which the clock
// raises to its lowest.
TEST_F(BridgeSpiTest, FailedMasterSetsItsDividerWhenDestroyed) {
  CSpiBlock block(bar.get());
  ASSERT_EQ(bridge->Clock()->SetClockSetting(2, 50), Status::Ok);
  World().FailNth(KernelFault::Pool, 2);  // the master, then its lock
  auto* failed = new CBridgeSpiMaster(&block, bridge->Gpio(), bridge->Clock(), services);
  World().ClearFaults();
  ASSERT_EQ(failed->Status(), Status::NotInitialised);
  uint32_t f = 0;
  bridge->Clock()->GetClockSetting(2, &f);
  EXPECT_EQ(f, 50u);  // construction stopped before the clock
  delete failed;
  bridge->Clock()->GetClockSetting(2, &f);
  EXPECT_EQ(f, 10u);
}

TEST_F(BridgeSpiTest, ControllerErrorsAndTimeOut) {
  uint32_t address = 0;
  uint8_t byte = 0;
  card->Spi().SetErrorBits(0x10);
  EXPECT_EQ(device->Read(reinterpret_cast<uint8_t*>(&address), 3, &byte, 1), Status::WrongState);
  card->Spi().SetErrorBits(0);
  card->Spi().SetHung(true);
  EXPECT_EQ(device->Read(reinterpret_cast<uint8_t*>(&address), 3, &byte, 1), Status::Timeout);
  EXPECT_TRUE(card->Gpio().PinLevel(29));  // chip select released on failure
}

TEST_F(BridgeSpiTest, DescriptorWithoutReadCommandRefusesReads) {
  const uint8_t writeOnly[] = {9, 1, 1, 0, 0, 29, 10, 0, 1, 6};
  IRegisterDevice* handle = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(2, writeOnly, sizeof(writeOnly), &handle, nullptr), Status::Ok);
  uint8_t byte = 0;
  EXPECT_EQ(handle->Read(nullptr, 0, &byte, 1), Status::NotSupported);
  delete handle;
}

TEST_F(BridgeSpiTest, FixedDescriptorForm) {
  const uint8_t readCommand[] = {0x9F};
  uint8_t fixed[24] = {1, 1, 0, 0, 29, 8, 1, 0};
  const uint8_t* pointer = readCommand;
  std::memcpy(fixed + 8, &pointer, sizeof(pointer));
  IRegisterDevice* handle = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(2, fixed, 24, &handle, nullptr), Status::Ok);
  uint8_t id[3] = {};
  ASSERT_EQ(handle->Read(nullptr, 0, id, 3), Status::Ok);
  EXPECT_EQ(id[0], 0xEF);
  EXPECT_EQ(id[2], 0x14);
  delete handle;
  fixed[4] = 32;  // no such pin
  EXPECT_EQ(bridge->CreateBusLayer(2, fixed, 24, &handle, nullptr), Status::NotInitialised);
}

// The word length (configuration byte 5) must be even and at least 8: any
// other value is refused before the chip select moves or a byte goes out.
TEST_F(BridgeSpiTest, WordLengthMustBeEvenAndAtLeastEight) {
  struct Case {
    uint8_t wordLength;
    DrvStatus status;
  };
  for (Case c :
       {Case{6, Status::NotInitialised}, Case{7, Status::NotInitialised}, Case{9, Status::NotInitialised},
        Case{0, Status::NotInitialised}, Case{8, Status::Ok}, Case{16, Status::Ok}}) {
    uint8_t descriptor[] = {9, 1, 1, 0, 0, 29, c.wordLength, 1, 0, 3};
    IRegisterDevice* handle = nullptr;
    ASSERT_EQ(bridge->CreateBusLayer(2, descriptor, sizeof(descriptor), &handle, nullptr), Status::Ok);
    card->Log().Clear();
    uint32_t address = 0;
    uint8_t byte = 0;
    EXPECT_EQ(handle->Read(reinterpret_cast<uint8_t*>(&address), 3, &byte, 1), c.status) << int(c.wordLength);
    if (c.status != Status::Ok) {
      EXPECT_TRUE(card->Log().WritesIn(0xD000, 0xDFFF).empty()) << int(c.wordLength);
      EXPECT_TRUE(card->Log().WritesIn(0xE000, 0xEFFF).empty()) << int(c.wordLength);
    } else {
      EXPECT_EQ(card->BarRead(0xD00C), c.wordLength);
    }
    delete handle;
  }
}

// Configuration bytes 0-2 select the controller mode word; byte 2 also sends
// the sub-address first byte first.
struct SpiModeCase {
  uint8_t flag0, flag1, flag2;
  uint32_t control;
};

class BridgeSpiModeTest : public BridgeSpiTest, public ::testing::WithParamInterface<SpiModeCase> {};

TEST_P(BridgeSpiModeTest, ModeFlagsAndSubAddressOrder) {
  const SpiModeCase& c = GetParam();
  const uint8_t descriptor[] = {9, c.flag0, c.flag1, c.flag2, 0, 29, 12, 1, 0, 0x03};
  IRegisterDevice* handle = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(2, descriptor, sizeof(descriptor), &handle, nullptr), Status::Ok);
  flash.Load({0xA1, 0xA2}, 0x012340);
  const uint8_t lowFirst[] = {0x40, 0x23, 0x01}, highFirst[] = {0x01, 0x23, 0x40};
  uint8_t bytes[2] = {};
  ASSERT_EQ(handle->Read(c.flag2 ? highFirst : lowFirst, 3, bytes, 2), Status::Ok);
  EXPECT_EQ(bytes[0], 0xA1);
  EXPECT_EQ(bytes[1], 0xA2);
  EXPECT_EQ(card->BarRead(0xD000), c.control);
  EXPECT_EQ(card->BarRead(0xD00C), 12u);
  delete handle;
}

INSTANTIATE_TEST_SUITE_P(Flags, BridgeSpiModeTest,
                         ::testing::Values(SpiModeCase{0, 0, 0, 0x28}, SpiModeCase{1, 0, 1, 0x78},
                                           SpiModeCase{0, 1, 1, 0x60}, SpiModeCase{1, 1, 0, 0x30}));

class BridgePhiTest : public BridgeOnCard {
 protected:
  void SetUp() override {
    BridgeOnCard::SetUp();
    Build({.deviceId = 0x7160, .revision = 2});
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    card->Phi().Attach(1, 1, &logger);
    card->Phi().Attach(0, 2, &direct);
  }
  IRegisterDevice* Open(const PhiSlotDescriptor& d) {
    IRegisterDevice* handle = nullptr;
    EXPECT_EQ(bridge->CreateBusLayer(3, reinterpret_cast<const uint8_t*>(&d), sizeof(d), &handle, nullptr),
              Status::Ok);
    return handle;
  }

  sim::PhiLoggingDevice logger, direct;
};

TEST_F(BridgePhiTest, CommandModeWriteOnAnOddSlot) {
  PhiSlotDescriptor d{
      .type = 1, .slot = 1, .timingA = 100, .timingB = 20, .reg03C = 0x55, .maskT = 0x01, .mode = 1};
  IRegisterDevice* handle = Open(d);
  const uint8_t sub[] = {0x34, 0x12};
  const uint8_t data[] = {0xAA, 0xBB};
  ASSERT_EQ(handle->Write(sub, 2, data, 2), Status::Ok);
  EXPECT_EQ(logger.WrittenWords(),
            (std::vector<uint32_t>{0x205 | 0x209 << 16, 0x34 | 0x12 << 16, 0xAA | 0xBB << 16}));
  // Slot programming: control, timing, 0xF03C, and pin 16 handed to the PHI.
  EXPECT_EQ(card->BarRead(0xF004), 5u);
  EXPECT_EQ(card->BarRead(0xF018 + 4), 100u << 20 | 20u << 12 | 1u);
  EXPECT_EQ(card->BarRead(0xF03C), 0x55u);
  EXPECT_EQ(card->Gpio().Select() & 0x10000, 0x10000u);
  EXPECT_EQ(card->Gpio().Direction() & 0x10000, 0u);

  // An odd data length leaves out the leading P|5 word.
  const uint8_t three[] = {1, 2, 3};
  ASSERT_EQ(handle->Write(sub, 2, three, 3), Status::Ok);
  auto words = logger.WrittenWords();
  EXPECT_EQ(std::vector<uint32_t>(words.end() - 3, words.end()),
            (std::vector<uint32_t>{0x209 | 0x34 << 16, 0x12 | 1 << 16, 2 | 3 << 16}));
  delete handle;
}

TEST_F(BridgePhiTest, CommandModeWriteOnAnEvenTypeZeroSlot) {
  sim::PhiLoggingDevice even;
  card->Phi().Attach(0, 0, &even);
  PhiSlotDescriptor d{.type = 0, .slot = 0, .timingA = 16, .timingB = 3, .controlFlag = 1, .mode = 1};
  IRegisterDevice* handle = Open(d);
  const uint8_t sub[] = {0x01, 0x02};
  const uint8_t data[] = {0x10, 0x20, 0x30, 0x40};
  ASSERT_EQ(handle->Write(sub, 2, data, 4), Status::Ok);
  EXPECT_EQ(even.WrittenWords(), (std::vector<uint32_t>{0x105 | 0x109 << 16, 0x01 | 0x02 << 16,
                                                        0x10 | 0x20 << 16, 0x30 | 0x40 << 16}));
  EXPECT_EQ(card->BarRead(0xF000), 7u);  // control flag and command mode
  EXPECT_EQ(card->BarRead(0xF008), 16u << 20 | 3u << 12);
  EXPECT_EQ(handle->Write(sub, 1, data, 4), Status::BadArgument);  // command mode needs a 2-byte sub-address
  delete handle;
}

TEST_F(BridgePhiTest, CommandModeWriteLengthsThatWrapTheWordCountAreRefused) {
  PhiSlotDescriptor d{.type = 1, .slot = 1, .timingA = 100, .timingB = 20, .mode = 1};
  IRegisterDevice* handle = Open(d);
  const uint8_t sub[] = {0x01, 0x02};
  const uint8_t data[4] = {};
  for (uint32_t length : {UINT32_MAX, UINT32_MAX - 1, UINT32_MAX - 2, UINT32_MAX - 3}) {
    EXPECT_EQ(handle->Write(sub, 2, data, length), Status::BadArgument) << length;
  }
  EXPECT_TRUE(logger.WrittenWords().empty());
  delete handle;
}

TEST_F(BridgePhiTest, CommandModeReadPacksTwoBytesPerWord) {
  PhiSlotDescriptor d{.type = 1, .slot = 1, .timingA = 100, .timingB = 20, .mode = 1};
  IRegisterDevice* handle = Open(d);
  logger.QueueRead(0x00BB00AA);
  logger.QueueRead(0x000000CC);
  uint8_t buffer[3] = {};
  ASSERT_EQ(handle->Read(nullptr, 0, buffer, 3), Status::Ok);
  EXPECT_EQ(logger.WrittenWords(), (std::vector<uint32_t>{0x205 | 0x210 << 16}));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(handle->Read(nullptr, 1, buffer, 3), Status::BadArgument);
  // Invalidated, the handle refuses and sends nothing.
  EXPECT_EQ(handle->Invalidate(), Status::Ok);
  EXPECT_EQ(handle->Read(nullptr, 0, buffer, 3), Status::BadArgument);
  EXPECT_EQ(logger.WrittenWords().size(), 1u);
  delete handle;
}

TEST_F(BridgePhiTest, DirectModeWindowAccessAndSlotRules) {
  PhiSlotDescriptor d{.type = 0, .slot = 2, .timingA = 8, .timingB = 7};
  IRegisterDevice* handle = Open(d);
  uint16_t offset = 0x10;
  uint32_t value = 0xCAFEF00D;
  ASSERT_EQ(handle->Write(reinterpret_cast<uint8_t*>(&offset), 2, reinterpret_cast<uint8_t*>(&value), 4),
            Status::Ok);
  EXPECT_EQ(direct.Accesses(), (std::vector<sim::PhiLoggingDevice::Access>{{true, 0x10, 0xCAFEF00D}}));
  offset = 0x800;  // beyond a 2 KB window
  EXPECT_EQ(handle->Write(reinterpret_cast<uint8_t*>(&offset), 2, reinterpret_cast<uint8_t*>(&value), 4),
            Status::BadArgument);
  // The slot is taken until the handle goes.
  IRegisterDevice* again = nullptr;
  EXPECT_EQ(bridge->CreateBusLayer(3, reinterpret_cast<const uint8_t*>(&d), 20, &again, nullptr),
            Status::NotInitialised);
  delete handle;
  ASSERT_EQ(bridge->CreateBusLayer(3, reinterpret_cast<const uint8_t*>(&d), 20, &again, nullptr), Status::Ok);
  delete again;
  PhiSlotDescriptor bad = d;
  bad.timingB = 8;  // must be below A
  EXPECT_EQ(bridge->CreateBusLayer(3, reinterpret_cast<const uint8_t*>(&bad), 20, &again, nullptr),
            Status::NotInitialised);
}

// A command-mode device and a direct-mode device used in turn: every
// transfer goes out in the form of the slot it addresses, whichever slot the
// master selected before it.
TEST_F(BridgePhiTest, EachTransferTakesTheFormOfItsOwnSlot) {
  IRegisterDevice* command =
      Open(PhiSlotDescriptor{.type = 1, .slot = 1, .timingA = 100, .timingB = 20, .mode = 1});
  IRegisterDevice* window = Open(PhiSlotDescriptor{.type = 0, .slot = 2, .timingA = 8, .timingB = 7});
  const uint8_t sub[] = {0x34, 0x12};
  const uint8_t data[] = {0xAA, 0xBB};
  uint16_t offset = 0x10;
  uint32_t value = 0xCAFEF00D;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(command->Write(sub, 2, data, 2), Status::Ok) << round;
    EXPECT_EQ(window->Write(reinterpret_cast<uint8_t*>(&offset), 2, reinterpret_cast<uint8_t*>(&value), 4),
              Status::Ok)
        << round;
  }
  const std::vector<uint32_t> once = {0x205 | 0x209 << 16, 0x34 | 0x12 << 16, 0xAA | 0xBB << 16};
  std::vector<uint32_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(logger.WrittenWords(), twice);
  EXPECT_EQ(direct.Accesses(),
            (std::vector<sim::PhiLoggingDevice::Access>{{true, 0x10, 0xCAFEF00D}, {true, 0x10, 0xCAFEF00D}}));
  delete command;
  delete window;
}

TEST_F(BridgePhiTest, OpenSlotsHoldTheClockUp) {
  uint32_t parked = 0;
  bridge->Clock()->GetClockSetting(4, &parked);
  EXPECT_EQ(parked, 10u);
  PhiSlotDescriptor d{.type = 0, .slot = 0, .timingA = 8, .timingB = 7};
  IRegisterDevice* handle = Open(d);
  uint32_t running = 0;
  bridge->Clock()->GetClockSetting(4, &running);
  EXPECT_EQ(running, 100u);  // the divider's frequency at start-up
  delete handle;
  bridge->Clock()->GetClockSetting(4, &running);
  EXPECT_EQ(running, 10u);
}

// An invalidated handle (its card went away) leaves its slot as it was: the
// slot stays taken and the PHI clock is not touched.
TEST_F(BridgePhiTest, InvalidatedHandleKeepsItsSlotWhenDestroyed) {
  const PhiSlotDescriptor d{.type = 0, .slot = 2, .timingA = 8, .timingB = 7};
  IRegisterDevice* handle = Open(d);
  ASSERT_EQ(handle->Invalidate(), Status::Ok);
  card->Log().Clear();
  delete handle;
  EXPECT_TRUE(card->Log().Entries().empty());
  EXPECT_EQ(bridge->PhiMaster()->OpenSlots(), 1u);
  IRegisterDevice* again = nullptr;
  EXPECT_EQ(bridge->CreateBusLayer(3, reinterpret_cast<const uint8_t*>(&d), 20, &again, nullptr),
            Status::NotInitialised);
}

// Null sub-address, data or buffer pointers are refused before the slot is
// selected, in both transfer modes.
TEST_F(BridgePhiTest, NullPointersAreRefused) {
  IRegisterDevice* direct = Open(PhiSlotDescriptor{.type = 0, .slot = 2, .timingA = 8, .timingB = 7});
  IRegisterDevice* command =
      Open(PhiSlotDescriptor{.type = 1, .slot = 1, .timingA = 100, .timingB = 20, .mode = 1});
  card->Log().Clear();
  const uint8_t sub[4] = {};
  uint8_t data[4] = {};
  for (IRegisterDevice* handle : {direct, command}) {
    uint32_t width = handle == direct ? 4 : 2;
    EXPECT_EQ(handle->Write(nullptr, width, data, 4), Status::BadArgument);
    EXPECT_EQ(handle->Write(sub, width, nullptr, 4), Status::BadArgument);
    EXPECT_EQ(handle->Read(nullptr, width, data, 4), Status::BadArgument);
    EXPECT_EQ(handle->Read(sub, width, nullptr, 4), Status::BadArgument);
  }
  EXPECT_TRUE(card->Log().Entries().empty());
  EXPECT_TRUE(logger.WrittenWords().empty());
  delete direct;
  delete command;
}

// As with the serial master: only a suspend from the working state parks the
// PHI clock.
TEST_F(BridgePhiTest, SuspendParksTheClockOnlyFromTheWorkingState) {
  IRegisterDevice* handle = Open(PhiSlotDescriptor{.type = 0, .slot = 0, .timingA = 8, .timingB = 7});
  auto divider = [this] {
    uint32_t f = 0;
    bridge->Clock()->GetClockSetting(4, &f);
    return f;
  };
  CBridgePhiMaster* phi = bridge->PhiMaster();
  ASSERT_EQ(phi->SetPowerState(2), Status::Ok);  // from 0
  EXPECT_EQ(divider(), 100u);
  ASSERT_EQ(phi->SetPowerState(1), Status::Ok);  // from 2, a slot open
  EXPECT_EQ(divider(), 100u);
  ASSERT_EQ(phi->SetPowerState(2), Status::Ok);  // from 1
  EXPECT_EQ(divider(), 10u);
  ASSERT_EQ(phi->SetPowerState(1), Status::Ok);
  EXPECT_EQ(divider(), 100u);
  delete handle;
}

// Register 0xF038 on selection: type 0 sets or clears bits 12-14, type 1 only
// sets them; the T and M<<8 bits follow their flags; from revision 2 on also
// M<<15, and bits 27-31 take descriptor byte 8.
struct PhiModeWordCase {
  uint8_t type;
  bool setFlags;
  uint32_t before;
  uint32_t after;
};

class BridgePhiModeWordTest : public BridgePhiTest, public ::testing::WithParamInterface<PhiModeWordCase> {};

TEST_P(BridgePhiModeWordTest, SelectionRewritesTheModeWord) {
  const PhiModeWordCase& c = GetParam();
  card->BarWrite(0xF038, c.before);
  uint8_t on = c.setFlags ? 1 : 0;
  PhiSlotDescriptor d{.type = c.type,
                      .slot = 0,
                      .timingA = 40,
                      .timingB = 39,
                      .reg03C = 0x1234,
                      .highBits = 5,
                      .maskM = 0x3,
                      .maskT = 0x81,
                      .bit14 = on,
                      .bit12 = on,
                      .bit13 = 0,
                      .setT = on,
                      .setM8 = on,
                      .setM15 = on};
  sim::PhiLoggingDevice device;
  card->Phi().Attach(c.type, 0, &device);
  IRegisterDevice* handle = Open(d);
  uint8_t offset = 0;
  uint32_t word = 0;
  ASSERT_EQ(handle->Write(&offset, 1, reinterpret_cast<uint8_t*>(&word), 4), Status::Ok);
  EXPECT_EQ(card->BarRead(0xF038), c.after);
  EXPECT_EQ(card->BarRead(0xF03C), 0x1234u);
  EXPECT_EQ(card->BarRead(c.type == 0 ? 0xF008 : 0xF018), 40u << 20 | 39u << 12 | 0x3u << 8 | 0x81u);
  EXPECT_EQ(card->Gpio().Select() & 0xFF0000, 0x810000u);
  EXPECT_EQ(card->Gpio().Direction() & 0xFF0000, 0x7E0000u);
  delete handle;
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgePhiModeWordTest,
                         ::testing::Values(
                             // Every bit set before, every flag off: bits 12-14 go on type 0 only,
                             // T, M<<8 and M<<15 go, bits 27-31 become 5.
                             PhiModeWordCase{0, false, 0xF807FFFF, 0x28060C7E},
                             PhiModeWordCase{1, false, 0xF807FFFF, 0x28067C7E},
                             // Nothing set before, flags on: bits 14 and 12, T, M<<8, M<<15.
                             PhiModeWordCase{0, true, 0, 0x2801D381},
                             PhiModeWordCase{1, true, 0, 0x2801D381}));

TEST_F(BridgeOnCard, PhiOfRevisionZeroResetsAndReprogramsForEveryTransfer) {
  for (uint8_t revision : {0, 2}) {
    Build({.deviceId = 0x7160, .revision = revision});
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    sim::PhiLoggingDevice device;
    card->Phi().Attach(0, 3, &device);
    PhiSlotDescriptor d{.type = 0,
                        .slot = 3,
                        .timingA = 12,
                        .timingB = 2,
                        .highBits = 7,
                        .maskM = 0x3,
                        .maskT = 0x01,
                        .setM15 = 1};
    IRegisterDevice* handle = nullptr;
    ASSERT_EQ(bridge->CreateBusLayer(3, reinterpret_cast<const uint8_t*>(&d), 20, &handle, nullptr),
              Status::Ok);
    card->Log().Clear();
    uint8_t offset = 4;
    uint32_t word = 0x55;
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(handle->Write(&offset, 1, reinterpret_cast<uint8_t*>(&word), 4), Status::Ok);
    EXPECT_EQ(card->Log().ValuesWritten(0xFFF0).size(), revision == 0 ? 2u : 0u);
    EXPECT_EQ(card->Log().ValuesWritten(0xF014).size(), revision == 0 ? 2u : 1u);
    // Before revision 2 neither M<<15 nor bits 27-31 are touched.
    EXPECT_EQ(card->BarRead(0xF038), revision == 0 ? 0u : 0x38018000u);
    EXPECT_EQ(device.Accesses().size(), 2u);
    delete handle;
  }
}

}  // namespace
