// Board bring-up with the real bridge on the simulated card: the tm-device
// entries and front-end records each board image gives, the decoder reset
// pulses in virtual time, the serial device of encoder boards, the GPIO and
// board-register set-up, and de-initialisation leaving nothing behind,
// also when an allocation or a transfer fails on the way.
#include "driver/device/board_bringup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/adapters/decoder_irq_worker.h"
#include "driver/adapters/i2c_port.h"
#include "driver/adapters/tm_gpio_adapter.h"
#include "driver/device/crossbar_model.h"
#include "driver/device/front_end_power.h"
#include "driver/device/testing/board_harness.h"
#include "driver/device/tv_audio_monitor.h"
#include "platform/kernel/hw_hooks.h"

namespace {

using namespace sim::boards;
namespace bits = sim::board_bits;

constexpr uint32_t kDecoderTypes =
    bits::kAvDecoder | bits::kVideoDecoder | bits::kAudioDecoder | bits::kDecoderInterrupt;

struct EntryExpect {
  uint8_t index;
  uint32_t types;
  bool table;
  bool access;
};

struct ImageCase {
  sim::BoardImage image;
  DrvStatus result;
  uint32_t frontEnds;
  std::vector<EntryExpect> entries;  // every entry of the table, in order
};

// Entries 0 and 1 as the hardware bring-up makes them.
std::vector<EntryExpect> Base() {
  return {{0, bits::kBoardRegisters, true, false}, {1, bits::kDirectBusDevice, true, false}};
}

std::vector<EntryExpect> With(std::vector<EntryExpect> more, std::vector<EntryExpect> base = Base()) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

EntryExpect DecoderEntry(uint32_t extra = 0) {
  return {kDecoderSlot, kDecoderTypes | extra, true, false};
}

std::vector<EntryExpect> ModuleEntries(bool secondChip) {
  std::vector<EntryExpect> e = {DecoderEntry(), {kTunerSlot, bits::kTuner, true, false}};
  e.push_back(secondChip ? EntryExpect{kSecondChipSlot, bits::kSecondChip, true, true}
                         : EntryExpect{kSecondChipSlot, 0, false, false});
  e.push_back({kThirdChipSlot, bits::kThirdChip, true, true});
  return e;
}

std::vector<ImageCase> Cases() {
  std::vector<ImageCase> cases;
  for (uint16_t code : {41, 48, 134, 135, 136, 137, 138, 139}) {
    cases.push_back({ModuleBoard(code), Status::Ok, 1, With(ModuleEntries(code != 134 && code != 137))});
  }
  cases.push_back({Module41SplitBusBoard(), Status::Ok, 1, With(ModuleEntries(true))});
  auto encoder = With(ModuleEntries(true));
  encoder.push_back({kEncoderSlot, bits::kEncoder, true, false});
  cases.push_back({EncoderBoard(0), Status::Ok, 1, encoder});
  auto serial = encoder;
  serial.push_back({7, bits::kDirectBusDevice, true, false});
  cases.push_back({EncoderBoard(5), Status::Ok, 1, serial});
  cases.push_back({TwoFrontEndBoard(), Status::Ok, 2,
                   With({{kEncoderSlot, 0, false, false},
                         {kExtraSlot, bits::kTuner, true, false},
                         {kExtraSlot + 1, bits::kThirdChip, true, true}},
                        With(ModuleEntries(true)))});
  cases.push_back({FrontEndTwoFirstBoard(), Status::Ok, 3,
                   With({{kEncoderSlot, 0, false, false},
                         {kExtraSlot, bits::kTuner, true, false},
                         {kExtraSlot + 1, bits::kThirdChip, true, true}},
                        With(ModuleEntries(true)))});
  cases.push_back({RemoteControlBoard(), Status::Ok, 1, With({DecoderEntry(bits::kRemoteControl)})});
  cases.push_back({DirectBusDeviceBoard(), Status::Ok, 1,
                   With({DecoderEntry(),
                         {3, 0, false, false},
                         {4, 0, false, false},
                         {5, 0, false, false},
                         {6, 0, false, false},
                         {kExtraSlot, bits::kDirectBusDevice, true, false},
                         {kExtraSlot + 1, 0, false, false}})});
  cases.push_back({AuxVideoChipBoard(), Status::Ok, 1,
                   With({DecoderEntry(),
                         {3, 0, false, false},
                         {4, 0, false, false},
                         {5, 0, false, false},
                         {6, 0, false, false},
                         {kExtraSlot, 0, false, false}})});
  cases.push_back({GpioSetupBoard(), Status::Ok, 1, With({DecoderEntry(bits::kGpioSetup)})});
  cases.push_back({BoardRegistersBoard(), Status::Ok, 1, With({DecoderEntry(bits::kBoardRegisters)})});
  cases.push_back({BlankBoard(), Status::Ok, 0, Base()});
  return cases;
}

class BringUpTest : public BoardOnCard {};

TEST_F(BringUpTest, EveryImageGivesItsTmDeviceEntriesAndFrontEnds) {
  for (const ImageCase& c : Cases()) {
    SCOPED_TRACE(c.image.name);
    ResetStandIns();
    ASSERT_TRUE(StartCard(c.image));
    EXPECT_EQ(BringUp(), c.result);
    ASSERT_EQ(device->frontEnds.Count(), c.frontEnds);
    ASSERT_EQ(device->tmDevices.Count(), c.entries.size());
    for (const EntryExpect& e : c.entries) {
      const TmDeviceEntry& entry = device->tmDevices[e.index];
      EXPECT_EQ(entry.descriptor.type, e.types) << "entry " << int(e.index);
      EXPECT_EQ(entry.tmDevice != nullptr, e.table) << "entry " << int(e.index);
      EXPECT_EQ(entry.registerAccess != nullptr, e.access) << "entry " << int(e.index);
    }
    uint8_t count = 0;
    EXPECT_EQ(GetTmDeviceCount(device, &count), Status::Ok);
    EXPECT_EQ(count, c.entries.size());
    tmDeviceCInterface* tm = nullptr;
    EXPECT_EQ(GetTmDevice(device, count, &tm), Status::BadArgument);
    ComponentDescriptor d{};
    EXPECT_EQ(GetTmDeviceDescriptor(device, count, &d), Status::BadArgument);
    EXPECT_EQ(GetTmDeviceDescriptor(device, count - 1, &d), Status::Ok);
    StopCard();
    EXPECT_TRUE(World().Leftovers().Empty());
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
    EXPECT_EQ(fake_frontend::Fake().LiveEncoders(), 0);
    EXPECT_EQ(fake_frontend::Fake().LiveAuxChips(), 0);
  }
}

TEST_F(BringUpTest, FrontEndRecordTakesChannelsOutputsAndParametersFromTheSubBlocks) {
  ASSERT_TRUE(StartCard(ModuleBoard(41)));
  ASSERT_EQ(BringUp(), Status::Ok);
  FrontEndRecord& fe = FrontEnd(0);
  EXPECT_EQ(fe.index, 0u);
  EXPECT_EQ(fe.videoDmaChannel, kVideoDma);
  EXPECT_EQ(fe.vbiDmaChannel, kVbiDma);
  EXPECT_EQ(fe.audioDmaChannel, kAudioDma);
  EXPECT_EQ(fe.transportDmaChannel, kTransportDma);
  EXPECT_EQ(fe.videoOutput, kVideoOutput);
  EXPECT_EQ(fe.vbiOutput, kVbiOutput);
  EXPECT_EQ(fe.encoderFeedOutput, kEncoderFeedOutput);
  EXPECT_EQ(fe.videoParameter, kVideoParameter);
  EXPECT_EQ(fe.vbiParameter, kVbiParameter);
  EXPECT_EQ(fe.encoderParameter, kEncoderParameter);
  EXPECT_EQ(fe.audioParameter, kAudioParameter);
  EXPECT_EQ(fe.caps, 0x22u);
  EXPECT_EQ(fe.componentTypes,
            kDecoderTypes | bits::kCrossbar | bits::kTuner | bits::kSecondChip | bits::kThirdChip);
  EXPECT_EQ(fe.cableMode, 1u);
  ASSERT_NE(fe.power, nullptr);
  EXPECT_EQ(fe.power->status, Status::Ok);
  // Limited by each component in turn: the decoder came first.
  EXPECT_EQ(fe.power->powered, kUsageDecoder);
  EXPECT_EQ(fe.power->frontEnd, &fe);
  EXPECT_NE(fe.gpio, nullptr);
  EXPECT_NE(fe.decoder.Device, nullptr);
  EXPECT_NE(fe.decoder.Event, nullptr);
  EXPECT_NE(fe.decoder.Video, nullptr);
  EXPECT_NE(fe.decoder.Audio, nullptr);
  EXPECT_EQ(fe.decoder.Rc, nullptr);
  EXPECT_EQ(fe.decoder.Registry, nullptr);
  EXPECT_NE(fe.videoAdapter, nullptr);
  EXPECT_NE(fe.audioAdapter, nullptr);
  EXPECT_NE(fe.tvAudioMonitor, nullptr);
  ASSERT_NE(fe.irqWorker, nullptr);
  EXPECT_EQ(fe.irqWorker->Status(), Status::Ok);
  EXPECT_EQ(fe.irqWorker->Vector(), kDecoderIrqVector);
  EXPECT_EQ(fe.decoderDescriptor.type, bits::kAvDecoder);
  EXPECT_NE(fe.decoderRegisters, nullptr);
  EXPECT_NE(fe.tunerPort, nullptr);
  EXPECT_NE(fe.tunerAdapter, nullptr);
  EXPECT_NE(fe.tunerTmDevice, nullptr);

  // The module was given the descriptor, the port, the GPIO, the adapters
  // and the decoder's register access.
  ASSERT_EQ(fake_frontend::Fake().modules.size(), 1u);
  const fake_frontend::ModuleRecord& module = fake_frontend::Fake().modules[0];
  EXPECT_EQ(module.descriptor.typeCode, 41u);
  EXPECT_EQ(module.descriptor.tunerAddress, kTunerAddress);
  EXPECT_EQ(module.descriptor.secondAddress, kSecondChipAddress);
  EXPECT_EQ(module.descriptor.thirdAddress, kThirdChipAddress);
  EXPECT_EQ(module.config, TunerConfig(41));
  EXPECT_EQ(module.port, fe.tunerPort);
  EXPECT_EQ(module.gpio, fe.gpio);
  EXPECT_EQ(module.audio, fe.audioAdapter);
  EXPECT_EQ(module.video, fe.videoAdapter);
  EXPECT_EQ(module.registry, device->registry);
  EXPECT_EQ(module.decoderRegisters, fe.decoderRegisters);

  // The decoder factories were given their components; the audio factory
  // the "FMPath" default.
  auto& f = fake_decoder::Fake();
  EXPECT_EQ(f.Count("Factory.Device"), 1u);
  EXPECT_EQ(f.Count("Factory.Event"), 1u);
  EXPECT_EQ(f.Count("Factory.Video"), 1u);
  EXPECT_EQ(f.Count("Factory.Audio"), 1u);
  EXPECT_EQ(f.audioFmPaths, std::vector<uint32_t>{255});
  for (const ComponentDescriptor& d : f.factoryDescriptors) {
    EXPECT_EQ(d.typeCode, kDecoderImplementationId);
    EXPECT_EQ(d.part1Data[0], kDecoderAddress);
  }
  // The device factory sees the decoder block: 40 + its length, clock first.
  EXPECT_EQ(f.factoryDescriptors[0].size, 40 + 7);
  EXPECT_EQ(f.factoryDescriptors[0].extraData[0] | (f.factoryDescriptors[0].extraData[1] << 8),
            int(kDecoderClockVariant));
}

TEST_F(BringUpTest, SettingsReachTheDecoderTablesAndTheFrontEnds) {
  SetParameter("UseDecoderRegistry", 1);
  SetParameter("FMPath", 2);
  SetParameter("CableMode_Default", 2);
  ASSERT_TRUE(StartCard(ModuleBoard(48)));
  ASSERT_EQ(BringUp(), Status::Ok);
  FrontEndRecord& fe = FrontEnd(0);
  ASSERT_NE(fe.decoder.Registry, nullptr);
  EXPECT_EQ(fake_decoder::Fake().audioFmPaths, std::vector<uint32_t>{2});
  EXPECT_EQ(fe.cableMode, 2u);
  // The registry table reaches the device's key with the instance suffix.
  tmRegistryCInterface* registry = fe.decoder.Registry;
  EXPECT_EQ(registry->WriteDword(registry, "Brightness", 99, "VideoDecoder\\Tuner"), Status::Ok);
  auto value = World().GetRegistryValue(CardDriverKey() + "\\VideoDecoder\\Tuner\\Path0", "Brightness");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->data[0], 99);
}

TEST_F(BringUpTest, FrontEndOneWithoutADecoderGetsTheAdaptersOfFrontEndZero) {
  ASSERT_TRUE(StartCard(TwoFrontEndBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  ASSERT_EQ(fake_frontend::Fake().modules.size(), 2u);
  const auto& second = fake_frontend::Fake().modules[1];
  EXPECT_EQ(second.descriptor.typeCode, 48u);
  EXPECT_EQ(second.audio, FrontEnd(0).audioAdapter);
  EXPECT_EQ(second.video, FrontEnd(0).videoAdapter);
  EXPECT_EQ(second.decoderRegisters, nullptr);
  EXPECT_EQ(FrontEnd(1).decoder.Device, nullptr);
  EXPECT_EQ(FrontEnd(1).transportDmaChannel, kTransportDma);
  // No decoder of its own: the port has no gate provider. Its first
  // component, the tuner, is no part of the usage mask: nothing counts as
  // powered.
  EXPECT_EQ(FrontEnd(1).power->powered, 0u);
}

// Only the record a component names gets a cable mode and a power record;
// the records made on the way keep neither, also when a component names
// them later.
TEST_F(BringUpTest, AFrontEndNamedFirstAtIndexTwoLeavesBareRecordsOnTheWay) {
  SetParameter("CableMode_Default", 2);
  ASSERT_TRUE(StartCard(FrontEndTwoFirstBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  ASSERT_EQ(device->frontEnds.Count(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    FrontEndRecord& fe = FrontEnd(i);
    EXPECT_EQ(fe.index, i);
    EXPECT_NE(fe.gpio, nullptr) << i;
    EXPECT_EQ(fe.power != nullptr, i == 2) << i;
    EXPECT_EQ(fe.cableMode, i == 2 ? 2u : 0u) << i;
  }
  EXPECT_EQ(FrontEnd(2).power->status, Status::Ok);
  EXPECT_EQ(FrontEnd(2).power->frontEnd, &FrontEnd(2));  // still right after the array grew
  EXPECT_EQ(FrontEnd(1).componentTypes, 0u);
  EXPECT_EQ(FrontEnd(2).componentTypes, bits::kTuner | bits::kThirdChip);
  // Front end 0's components came after: its decoder and module are made.
  EXPECT_NE(FrontEnd(0).componentTypes & bits::kAvDecoder, 0u);
  EXPECT_NE(FrontEnd(0).module, nullptr);
}

// The power record starts from all parts and each component limits it to the
// types the front end has so far: what the first component is decides.
TEST_F(BringUpTest, UsageMaskIsLimitedByEachComponentInItsOrder) {
  struct Case {
    const char* what;
    sim::BoardImage image;
    uint32_t powered;
  };
  sim::BoardImage thirdChipFirst = ModuleBoard(41);
  std::rotate(thirdChipFirst.records.begin(), thirdChipFirst.records.end() - 1, thirdChipFirst.records.end());
  sim::BoardImage secondChipFirst = ModuleBoard(41);
  std::rotate(secondChipFirst.records.begin(), secondChipFirst.records.end() - 2,
              secondChipFirst.records.end());
  for (const Case& c : {Case{"decoder first", ModuleBoard(41), kUsageDecoder},
                        Case{"third chip first", thirdChipFirst, kUsageModuleDigital},
                        Case{"second chip first", secondChipFirst, kUsageModuleAnalog}}) {
    SCOPED_TRACE(c.what);
    ResetStandIns();
    ASSERT_TRUE(StartCard(c.image));
    ASSERT_EQ(BringUp(), Status::Ok);
    EXPECT_EQ(FrontEnd(0).componentTypes & kUsageAll, kUsageAll);
    EXPECT_EQ(FrontEnd(0).power->powered, c.powered);
    StopCard();
  }
}

TEST_F(BringUpTest, EncoderBoardsGetChipPortGpioAndForType5TheSerialDevice) {
  for (uint16_t type : {0, 5}) {
    SCOPED_TRACE(type);
    ResetStandIns();
    ASSERT_TRUE(StartCard(EncoderBoard(type)));
    ASSERT_EQ(BringUp(), Status::Ok);
    FrontEndRecord& fe = FrontEnd(0);
    EXPECT_NE(fe.encoderChip, nullptr);
    EXPECT_NE(fe.encoderPort, nullptr);
    ASSERT_NE(fe.encoderGpio, nullptr);
    EXPECT_NE(fe.encoderGpio->Table(), nullptr);
    EXPECT_NE(fe.encoderTmDevice, nullptr);
    EXPECT_EQ(fe.encoderDmaChannel, kEncoderDma);
    EXPECT_EQ(fe.encoderOption, kEncoderOption);
    ASSERT_EQ(fake_frontend::Fake().encoders.size(), 1u);
    const auto& chip = fake_frontend::Fake().encoders[0];
    EXPECT_EQ(chip.descriptor.typeCode, type);
    EXPECT_EQ(chip.descriptor.address, kEncoderAddress);
    EXPECT_EQ(chip.bus, static_cast<II2cBus*>(fe.encoderPort));
    EXPECT_EQ(chip.gpio, static_cast<IGpio*>(fe.encoderGpio));
    if (type == 5) {
      ASSERT_NE(device->directBusDevice, nullptr);
      const TmDeviceEntry& serial = device->tmDevices[device->tmDevices.Count() - 1];
      EXPECT_EQ(serial.tmDevice, device->directBusTmDevice);
      EXPECT_EQ(serial.descriptor.size, 16);
      EXPECT_EQ(serial.descriptor.tmDeviceSlot, device->tmDevices.Count() - 1);
      EXPECT_EQ(serial.descriptor.type, bits::kDirectBusDevice);
      EXPECT_EQ(serial.descriptor.bus, 2);
      EXPECT_EQ(serial.descriptor.typeCode, 1);
      EXPECT_EQ(serial.descriptor.part1Length, 12);
      EXPECT_EQ(std::vector<uint8_t>(serial.descriptor.part1Data, serial.descriptor.part1Data + 12),
                (std::vector<uint8_t>{9, 1, 1, 0, 0, 29, 10, 1, 2, 3, 6, 2}));
    } else {
      EXPECT_EQ(device->directBusDevice, nullptr);
    }
    StopCard();
  }
}

TEST_F(BringUpTest, AnUnknownModuleOrEncoderTypeGives62) {
  fake_frontend::Fake().moduleCaps.erase(41);
  ASSERT_TRUE(StartCard(ModuleBoard(41)));
  EXPECT_EQ(BringUp(), Status::WrongState);
  StopCard();
  ResetStandIns();
  fake_frontend::Fake().encoderTypes = {};
  ASSERT_TRUE(StartCard(EncoderBoard(0)));
  EXPECT_EQ(BringUp(), Status::WrongState);
}

TEST_F(BringUpTest, RemoteControlDirectDeviceAndAuxiliaryChip) {
  ASSERT_TRUE(StartCard(RemoteControlBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  ASSERT_EQ(device->remoteControlTables.Count(), 1u);
  EXPECT_EQ(device->remoteControlTables[0], FrontEnd(0).decoder.Rc);
  StopCard();
  EXPECT_EQ(fake_decoder::Fake().Count("RC.Close"), 1u);
  EXPECT_EQ(fake_decoder::Fake().Count("RC.DeInit"), 1u);

  ASSERT_TRUE(StartCard(DirectBusDeviceBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  ASSERT_NE(device->directBusDevice, nullptr);
  // The device answers on its bus through its entry's table.
  tmDeviceCInterface* tm = device->tmDevices[kExtraSlot].tmDevice;
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(tm->GetRegAccess(tm, &access), Status::Ok);
  uint8_t reg = 13, value = 0x5A;
  EXPECT_EQ(access->SetReg(access, &reg, 1, &value, 1), Status::Ok);
  EXPECT_EQ(board->ChipOf(bits::kDirectBusDevice)->Reg(13), 0x5A);
  StopCard();

  // The auxiliary chip: made over its own bus device with the front end's
  // GPIO and the component's extra data; detached and deleted at the end.
  ASSERT_TRUE(StartCard(AuxVideoChipBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  ASSERT_NE(FrontEnd(0).auxChip, nullptr);
  ASSERT_NE(FrontEnd(0).auxChipDevice, nullptr);
  ASSERT_EQ(fake_frontend::Fake().auxChips.size(), 1u);
  const fake_frontend::AuxChipRecord& aux = fake_frontend::Fake().auxChips[0];
  EXPECT_EQ(aux.device, FrontEnd(0).auxChipDevice);
  EXPECT_EQ(aux.gpio, FrontEnd(0).gpio);
  EXPECT_EQ(aux.os, device->services);
  EXPECT_EQ(aux.config, (std::vector<uint8_t>{0x88, 0x01, 0x00, 0x00}));
  // The chip device reaches the chip.
  uint8_t auxReg = 0x40, auxValue = 0xC1;
  EXPECT_EQ(FrontEnd(0).auxChipDevice->Write(&auxReg, 1, &auxValue, 1), Status::Ok);
  EXPECT_EQ(board->ChipOf(bits::kAuxVideoChip)->Reg(0x40), 0xC1);
  StopCard();
  EXPECT_EQ(fake_frontend::Fake().auxChips[0].calls, (std::vector<std::string>{"Detach"}));
  EXPECT_EQ(fake_frontend::Fake().LiveAuxChips(), 0);
  EXPECT_TRUE(World().Leftovers().Empty());

  // A chip whose status is not 0 is dropped with its device; the board stays.
  ResetStandIns();
  fake_frontend::Fake().auxStatus = Status::NotInitialised;
  ASSERT_TRUE(StartCard(AuxVideoChipBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  EXPECT_EQ(FrontEnd(0).auxChip, nullptr);
  EXPECT_EQ(FrontEnd(0).auxChipDevice, nullptr);
  EXPECT_EQ(fake_frontend::Fake().LiveAuxChips(), 0);
}

TEST_F(BringUpTest, GpioSetUpAndBoardRegistersReachTheBridge) {
  ASSERT_TRUE(StartCard(GpioSetupBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  sim::GpioUnit& gpio = board->Card().Card().Gpio();
  EXPECT_EQ(gpio.Direction() & 0x300, 0u);
  EXPECT_TRUE(gpio.PinLevel(8));
  EXPECT_FALSE(gpio.PinLevel(9));
  StopCard();

  ASSERT_TRUE(StartCard(BoardRegistersBoard()));
  ASSERT_EQ(BringUp(), Status::Ok);
  EXPECT_EQ(board->Card().Card().BarRead(0x12014), 0x55u);
}

// The decoder reset pulse on a 0x7160 card: the tuner's reset pin (modules
// 135 and 136), 500 ms, the decoder's second pin, 10 ms, then the decoder's
// reset pin held at its level for 10 ms and released.
TEST_F(BringUpTest, ResetPulsesHaveTheirLevelsAndLengthsInVirtualTime) {
  struct Case {
    uint16_t module;
    uint32_t deviceId;
    bool tunerPin;
    uint8_t tunerLevel;
    bool pulse;
  } cases[] = {{135, 0x7160, true, 1, true},
               {136, 0x7160, true, 0, true},
               {48, 0x7160, false, 0, true},
               {135, 0x7162, false, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ResetStandIns();
    board.reset();
    ASSERT_TRUE(StartCard(ModuleBoard(c.module), {.deviceId = uint16_t(c.deviceId), .revision = 1}));
    board->ClearPinLog();
    uint64_t start = HwNow();
    ASSERT_EQ(BringUp(), Status::Ok);
    std::map<uint32_t, std::vector<sim::SimulatedBoard::PinChange>> byPin;
    for (const auto& change : board->PinLog()) byPin[change.pin].push_back(change);
    if (!c.pulse) {
      EXPECT_TRUE(byPin[kDecoderResetPin].empty());
      StopCard();
      continue;
    }
    constexpr uint64_t kMs = 1000000;
    uint64_t t0 = start;
    if (c.tunerPin) {
      ASSERT_FALSE(byPin[kTunerResetPin].empty());
      EXPECT_EQ(byPin[kTunerResetPin].back().level, c.tunerLevel != 0);
      t0 = byPin[kTunerResetPin].back().time;
      EXPECT_EQ(byPin[kDecoderSecondResetPin].back().time - t0, 500 * kMs);
    } else {
      EXPECT_TRUE(byPin[kTunerResetPin].empty());
    }
    // The second pin: active high, driven 1.
    ASSERT_FALSE(byPin[kDecoderSecondResetPin].empty());
    EXPECT_TRUE(byPin[kDecoderSecondResetPin].back().level);
    uint64_t second = byPin[kDecoderSecondResetPin].back().time;
    // The reset pin: held low 10 ms after the second pin, released 10 ms later.
    const auto& reset = byPin[kDecoderResetPin];
    ASSERT_GE(reset.size(), 2u);
    EXPECT_FALSE(reset[reset.size() - 2].level);
    EXPECT_EQ(reset[reset.size() - 2].time - second, 10 * kMs);
    EXPECT_TRUE(reset.back().level);
    EXPECT_EQ(reset.back().time - reset[reset.size() - 2].time, 10 * kMs);
    EXPECT_GE(HwNow() - reset.back().time, 10 * kMs);
    StopCard();
  }
}

TEST_F(BringUpTest, PinBytesNamingNoPinAreLeftAlone) {
  // Tuner reset byte 127 ("none"), decoder second pin 0xA0 (pin 32).
  sim::BoardImage image = ModuleBoard(135);
  image.records[1].subBlocks[0].extra[3] = 0x7F;
  image.records[0].subBlocks[0].extra[6] = 0xA0;
  ASSERT_TRUE(StartCard(image));
  board->ClearPinLog();
  ASSERT_EQ(BringUp(), Status::Ok);
  for (const auto& change : board->PinLog()) {
    EXPECT_TRUE(change.pin == kDecoderResetPin) << change.pin;
  }
  StopCard();

  // A reset byte naming no pin (0xFF) drives nothing, and its two waits of
  // 10 ms still follow the second pin's.
  image = ModuleBoard(48);
  image.records[0].subBlocks[0].extra[4] = 0xFF;
  ASSERT_TRUE(StartCard(image));
  board->ClearPinLog();
  ASSERT_EQ(BringUp(), Status::Ok);
  ASSERT_FALSE(board->PinLog().empty());
  for (const auto& change : board->PinLog()) EXPECT_EQ(change.pin, kDecoderSecondResetPin);
  EXPECT_GE(HwNow() - board->PinLog().back().time, 30u * 1000000u);
}

TEST_F(BringUpTest, ExerciseDecoderRegistersMakesItsAccessesOnTheBus) {
  ASSERT_TRUE(StartCard(ModuleBoard(41)));
  tmDeviceCInterface* bridge = device->bridgeTmDevice;
  tmRegAccessCInterface* access = nullptr;
  uint8_t address = kDecoderAddress;
  ASSERT_EQ(bridge->CreateBusLayer(bridge, kDecoderBus, &address, 1, &access, nullptr), Status::Ok);
  sim::I2cBus& bus = board->Bus(kDecoderBus);
  bus.ClearMessages();
  uint64_t before = HwNow();
  EXPECT_EQ(ExerciseDecoderRegisters(access), Status::Ok);
  // Whole rounds of 40 writes and read-backs until 5000 accesses are made:
  // 63 rounds, 2520 writes (one message each) and 2520 reads (sub-address,
  // then data).
  const auto& messages = bus.Messages();
  ASSERT_EQ(messages.size(), 7560u);
  size_t writes = 0, reads = 0;
  for (const auto& m : messages) {
    EXPECT_TRUE(m.acked);
    if (m.address == kDecoderAddress && m.bytes.size() > 2) ++writes;
    if (m.address == (kDecoderAddress | 1)) ++reads;
  }
  EXPECT_EQ(writes, 2520u);
  EXPECT_EQ(reads, 2520u);
  // The last round ends with 32 four-byte writes of 0x4D0.
  EXPECT_EQ(messages[messages.size() - 3].bytes.size(), 6u);
  // Register numbers go out most significant byte first; the rounds start at
  // 0x4D0 with 0x11, then two bytes 0x1122 ... and read back what they wrote.
  EXPECT_EQ(messages[0].bytes, (std::vector<uint8_t>{0x04, 0xD0, 0x11}));
  EXPECT_EQ(messages[1].bytes, (std::vector<uint8_t>{0x04, 0xD0}));
  EXPECT_EQ(messages[2].bytes, (std::vector<uint8_t>{0x11}));
  EXPECT_EQ(messages[12].bytes, (std::vector<uint8_t>{0x04, 0xD0, 0x22, 0x11}));
  EXPECT_GT(HwNow() - before, 1000000000u);  // seconds of bus time at 100 kHz
  EXPECT_EQ(bridge->DestroyBusLayer(bridge, access), Status::Ok);
  EXPECT_EQ(ExerciseDecoderRegisters(nullptr), Status::NullPointer);
}

// The component count is no byte: a description of 256 components or more
// is brought up whole (a count taken modulo 256 would bring up none of 256,
// or only the first of 257, and report success).
TEST_F(BringUpTest, EveryComponentOfALongDescriptionIsBroughtUp) {
  for (uint32_t components : {256u, 257u}) {
    SCOPED_TRACE(components);
    // Records of two components that make nothing (a direct bus device
    // named through entry 1 and an auxiliary chip without a decoder); the
    // last record names the highest front end.
    sim::BoardImage image;
    image.size = 4096;
    for (uint32_t made = 0; made < components;) {
      sim::RecordLayout r;
      r.slot = kDecoderSlot;
      r.tmRecord = 1;
      r.part1 = {kDirectDeviceAddress};
      r.subBlocks.push_back({bits::kDirectBusDevice, {0}, {}, {}, {}});
      if (components - made >= 2) r.subBlocks.push_back({bits::kAuxVideoChip, {0, 0, 0}, {}, {}, {}});
      made += uint32_t(r.subBlocks.size());
      r.frontEnd = made == components ? 3 : 0;
      image.records.push_back(r);
    }
    ResetStandIns();
    ASSERT_TRUE(StartCard(image));
    ASSERT_EQ(device->boardEeprom->Status(), Status::Ok);
    ASSERT_EQ(device->boardEeprom->ComponentCount(), components);
    ASSERT_EQ(BringUp(), Status::Ok);
    ASSERT_EQ(device->frontEnds.Count(), 4u);
    EXPECT_EQ(FrontEnd(3).componentTypes, components % 2 == 0
                                              ? uint32_t(bits::kDirectBusDevice | bits::kAuxVideoChip)
                                              : uint32_t(bits::kDirectBusDevice));
    StopCard();
  }
}

// An A/V decoder or tuner-side chip whose tm record names an entry that has
// no device yet answers 17: there is nothing to make its bus handle with.
TEST_F(BringUpTest, AComponentNamingAnEntryWithoutADeviceAnswers17) {
  struct Case {
    const char* what;
    uint32_t record;
    uint8_t tmRecord;
  };
  for (const Case& c : {Case{"A/V decoder through its own slot", 0, kDecoderSlot},
                        Case{"second chip through its own slot", 2, kSecondChipSlot},
                        Case{"third chip through its own slot", 3, kThirdChipSlot}}) {
    SCOPED_TRACE(c.what);
    ResetStandIns();
    sim::BoardImage image = ModuleBoard(41);
    image.records[c.record].tmRecord = c.tmRecord;
    ASSERT_TRUE(StartCard(image));
    EXPECT_EQ(BringUp(), Status::NotInitialised);
    StopCard();
    EXPECT_TRUE(World().Leftovers().Empty());
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
  }
}

// Every type-4096 record named through entry 0 makes its own device in its
// own entry; each reaches the chip, and each is released.
TEST_F(BringUpTest, EachDirectBusDeviceRecordMakesItsDevice) {
  sim::BoardImage image = DirectBusDeviceBoard();
  sim::RecordLayout again = image.records[1];
  again.slot = kExtraSlot + 2;
  image.records.push_back(again);
  ASSERT_TRUE(StartCard(image));
  ASSERT_EQ(BringUp(), Status::Ok);
  ASSERT_EQ(device->tmDevices.Count(), uint32_t(kExtraSlot + 3));
  uint8_t reg = 20;
  for (uint8_t slot : {kExtraSlot, uint8_t(kExtraSlot + 2)}) {
    const TmDeviceEntry& entry = device->tmDevices[slot];
    EXPECT_EQ(entry.descriptor.type, bits::kDirectBusDevice) << int(slot);
    ASSERT_NE(entry.tmDevice, nullptr) << int(slot);
    tmRegAccessCInterface* access = nullptr;
    ASSERT_EQ(entry.tmDevice->GetRegAccess(entry.tmDevice, &access), Status::Ok);
    uint8_t value = slot;
    EXPECT_EQ(access->SetReg(access, &reg, 1, &value, 1), Status::Ok);
    EXPECT_EQ(board->ChipOf(bits::kDirectBusDevice)->Reg(reg), slot);
    ++reg;
  }
  EXPECT_NE(device->tmDevices[kExtraSlot].tmDevice, device->tmDevices[kExtraSlot + 2].tmDevice);
  EXPECT_EQ(device->tmDevices[kExtraSlot + 2].tmDevice, device->directBusTmDevice);
  StopCard();
  EXPECT_TRUE(World().Leftovers().Empty());
}

// An encoder whose tm records name an entry without a device still gets its
// port and GPIO adapter; both answer 17.
TEST_F(BringUpTest, AnEncoderThroughAnEntryWithoutADeviceGetsPortsThatAnswer17) {
  sim::BoardImage image = EncoderBoard(0);
  image.records.back().tmRecord = kEncoderSlot;
  ASSERT_TRUE(StartCard(image));
  ASSERT_EQ(BringUp(), Status::Ok);
  FrontEndRecord& fe = FrontEnd(0);
  ASSERT_NE(fe.encoderPort, nullptr);
  EXPECT_EQ(fe.encoderPort->GetStatus(), Status::NotInitialised);
  ASSERT_NE(fe.encoderGpio, nullptr);
  EXPECT_EQ(fe.encoderGpio->Table(), nullptr);
  EXPECT_EQ(fe.encoderGpio->WritePin(1, 1), Status::NotInitialised);
  EXPECT_NE(fe.encoderChip, nullptr);
  EXPECT_EQ(device->tmDevices[kEncoderSlot].tmDevice, fe.encoderTmDevice);
}

// The bridge's table with a bus-layer release that reports a failure once
// (after releasing the layer all the same).
tmDeviceCInterface gRefusingBridgeTable;
tmDeviceCInterface* gRefusedBridgeTable = nullptr;
int gReleasesToRefuse = 0;
uint32_t RefuseOneRelease(tmDeviceCInterface*, tmRegAccessCInterface* layer) {
  uint32_t s = gRefusedBridgeTable->DestroyBusLayer(gRefusedBridgeTable, layer);
  return gReleasesToRefuse-- > 0 ? Status::SystemFailure : s;
}

// A failed lookup or release of the decoder's bus layer ends only that step:
// the other front ends and the tm-device entries are still released.
TEST_F(BringUpTest, DeInitGoesOnPastTheDecodersBusLayer) {
  for (bool lookupFails : {false, true}) {
    SCOPED_TRACE(lookupFails ? "lookup fails" : "release fails");
    ResetStandIns();
    ASSERT_TRUE(StartCard(TwoFrontEndBoard()));
    ASSERT_EQ(BringUp(), Status::Ok);
    tmRegAccessCInterface* decoderRegisters = FrontEnd(0).decoderRegisters;
    gRefusedBridgeTable = device->tmDevices[0].tmDevice;
    gRefusingBridgeTable = *gRefusedBridgeTable;
    gRefusingBridgeTable.DestroyBusLayer = &RefuseOneRelease;
    gReleasesToRefuse = 1;
    device->tmDevices[0].tmDevice = &gRefusingBridgeTable;
    if (lookupFails) FrontEnd(0).decoderDescriptor.tmRecord = 200;
    DeInitBoard(device);
    // The decoder's layer is the test's to give back when it was not found.
    if (lookupFails) gRefusedBridgeTable->DestroyBusLayer(gRefusedBridgeTable, decoderRegisters);
    EXPECT_EQ(device->frontEnds.Count(), 0u);
    EXPECT_EQ(device->tmDevices.Count(), 0u);
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
    StopCard();
    EXPECT_TRUE(World().Leftovers().Empty());
  }
}

// Decoder tables of a front end without an A/V decoder device (its video,
// audio and interrupt components alone) go with it too, the interrupt
// worker's thread among them.
TEST_F(BringUpTest, DecoderPartsOfAFrontEndWithoutADecoderDeviceAreReleased) {
  sim::BoardImage image;
  image.name = "decoder parts without a device";
  sim::RecordLayout parts = DecoderRecord();
  parts.subBlocks.erase(parts.subBlocks.begin());
  image.records.push_back(parts);
  ASSERT_TRUE(StartCard(image));
  ASSERT_EQ(BringUp(), Status::Ok);
  FrontEndRecord& fe = FrontEnd(0);
  ASSERT_EQ(fe.decoder.Device, nullptr);
  ASSERT_NE(fe.decoder.Video, nullptr);
  ASSERT_NE(fe.decoder.Audio, nullptr);
  ASSERT_NE(fe.irqWorker, nullptr);
  ASSERT_EQ(fe.irqWorker->Start(), Status::Ok);
  StopCard();
  EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
  EXPECT_TRUE(World().Leftovers().Empty());
}

// What a bring-up built, to tell a complete one from one a fault cut short.
std::string Fingerprint(CCaptureDevice* device) {
  std::string out = std::to_string(device->frontEnds.Count()) + ":";
  for (const TmDeviceEntry& e : device->tmDevices) {
    out +=
        std::to_string(e.descriptor.type) + (e.tmDevice ? "t" : "-") + (e.registerAccess ? "a" : "-") + ",";
  }
  for (const FrontEndRecord& fe : device->frontEnds) {
    const void* parts[] = {fe.decoder.Device, fe.decoder.Event, fe.decoder.Video, fe.decoder.Audio,
                           fe.decoder.Rc,     fe.irqWorker,     fe.videoAdapter,  fe.audioAdapter,
                           fe.tvAudioMonitor, fe.tunerPort,     fe.module,        fe.tunerAdapter,
                           fe.encoderPort,    fe.encoderGpio,   fe.encoderChip,   fe.encoderAdapter,
                           fe.power,          fe.gpio};
    for (const void* p : parts) out += p ? "1" : "0";
    if (fe.power) out += fe.power->status == Status::Ok ? "p" : "P";
    out += "|";
  }
  out += device->directBusDevice ? "d" : "-";
  return out;
}

class BringUpFaultTest : public BoardOnCard, public ::testing::WithParamInterface<int> {
 protected:
  static sim::BoardImage Image(int which) {
    switch (which) {
      case 0:
        return EncoderBoard(5);
      case 1:
        return TwoFrontEndBoard();
      case 2:
        return RemoteControlBoard();
      case 3:
        return DirectBusDeviceBoard();
      default:
        return FrontEndTwoFirstBoard();
    }
  }
};

// Each allocation of a bring-up failed in turn: the result is one the steps
// give, nothing crashes, and de-initialisation leaves nothing behind.
TEST_P(BringUpFaultTest, EachAllocationFailedInTurn) {
  const sim::BoardImage image = Image(GetParam());
  ASSERT_TRUE(StartCard(image));
  ASSERT_EQ(BringUp(), Status::Ok);
  const std::string complete = Fingerprint(device);
  StopCard();
  ASSERT_TRUE(World().Leftovers().Empty());

  int completeRuns = 0, failed = 0;
  uint32_t n = 1;
  for (; n < 1000 && completeRuns < 3; ++n) {
    ResetStandIns();
    ASSERT_TRUE(StartCard(image));
    World().FailNth(KernelFault::Pool, n);
    DrvStatus result = BringUp();
    World().ClearFaults();
    EXPECT_TRUE(result == Status::Ok || result == kBringUpFailed || result == Status::WrongState ||
                result == Status::NoMemory || result == Status::NotInitialised)
        << "allocation " << n << ": " << result;
    bool whole = result == Status::Ok && Fingerprint(device) == complete;
    failed += result != Status::Ok;
    completeRuns = whole ? completeRuns + 1 : 0;
    StopCard();
    EXPECT_TRUE(World().Leftovers().Empty()) << "allocation " << n;
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0) << "allocation " << n;
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0) << "allocation " << n;
    EXPECT_TRUE(TakeErrors().empty()) << "allocation " << n;
  }
  EXPECT_GT(n, 10u);  // the sweep reached past the first allocations
  EXPECT_GT(failed, 5);
}

// Each address phase on the board's buses refused in turn, from the board
// description's first read on: a description that cannot be read gives no
// board, anything later the step's result.
TEST_P(BringUpFaultTest, EachTransferFailedInTurn) {
  const sim::BoardImage image = Image(GetParam());
  uint32_t transfers = 0;
  for (uint32_t n = 1; n < 64; ++n) {
    ResetStandIns();
    ASSERT_TRUE(StartCard(image, {.deviceId = 0x7160, .revision = 1}, [&] { board->FailNthTransfer(n); }));
    DrvStatus result = BringUp();
    EXPECT_TRUE(result == Status::Ok || result == kBringUpFailed || result == Status::WrongState)
        << "transfer " << n << ": " << result;
    if (device->boardEeprom->Status() != Status::Ok) {
      EXPECT_EQ(device->frontEnds.Count(), 0u);
    }
    bool reached = board->AddressPhases() >= n;
    StopCard();
    EXPECT_TRUE(World().Leftovers().Empty()) << "transfer " << n;
    if (!reached) break;
    ++transfers;
  }
  EXPECT_GT(transfers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, BringUpFaultTest, ::testing::Values(0, 1, 2, 3, 4));

}  // namespace
