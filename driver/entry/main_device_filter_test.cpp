// The " Main Device" filter's device-access sets on a simulated card: tm
// devices counted and read by selector, configuration space guarded, raw I2C
// in the caller's byte order, GPIO control, GPIO interrupt events, and every
// set closed to plain users without touching the card.
#include "driver/filters/main_device_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/device/front_end_power.h"
#include "driver/entry/testing/main_device_rig.h"
#include "driver/os/board_description.h"
#include "platform/kernel/testing/test_helpers.h"
#include "sim/chips/spi_flash.h"

namespace {

using namespace main_device_rig;
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

class MainDeviceFilterTest : public MainDeviceTest {
 protected:
  // DeviceRegisters 0: the count the answer byte receives.
  NTSTATUS Count(KsFilterHandle& f, uint32_t mask, uint16_t typeCode, uint8_t* answer) {
    KsUserBuffer out(1);
    out.Data()[0] = 0xEE;
    std::vector<uint8_t> e = Extra(40);
    Selector(e, mask, typeCode, 1);
    Put32(e, At(32), out.Address32());
    NTSTATUS s = f.Property(KSPROPSETID_DeviceRegisters, 0, KSPROPERTY_TYPE_GET, e, 1).status;
    *answer = out.Data()[0];
    return s;
  }
  // DeviceRegisters 1 get of `length` bytes at a sub-address.
  NTSTATUS ReadRegister(uint32_t mask, uint16_t typeCode, uint8_t ordinal, std::vector<uint8_t> sub,
                        uint32_t length, std::vector<uint8_t>* bytes) {
    KsUserBuffer subBuffer(8), data(length == 0 ? 1 : length);
    std::memcpy(subBuffer.Data(), sub.data(), sub.size());
    std::vector<uint8_t> e = Extra(48);
    Selector(e, mask, typeCode, ordinal);
    Reference(e, At(32), &subBuffer, uint32_t(sub.size()));
    Reference(e, At(40), &data, length);
    NTSTATUS s = filter->Property(KSPROPSETID_DeviceRegisters, 1, KSPROPERTY_TYPE_GET, e, 8).status;
    if (bytes != nullptr) bytes->assign(data.Data(), data.Data() + length);
    return s;
  }
  NTSTATUS WriteRegister(uint32_t mask, uint16_t typeCode, std::vector<uint8_t> sub,
                         std::vector<uint8_t> bytes) {
    KsUserBuffer subBuffer(8), data(bytes.size());
    std::memcpy(subBuffer.Data(), sub.data(), sub.size());
    std::memcpy(data.Data(), bytes.data(), bytes.size());
    std::vector<uint8_t> e = Extra(48);
    Selector(e, mask, typeCode, 1);
    Reference(e, At(32), &subBuffer, uint32_t(sub.size()));
    return filter
        ->Property(KSPROPSETID_DeviceRegisters, 1, KSPROPERTY_TYPE_SET, e, 8,
                   DataReference(&data, uint32_t(bytes.size())))
        .status;
  }
  // DeviceBusI2c 1.
  NTSTATUS I2c(KsFilterHandle& f, bool write, uint8_t bus, uint8_t address, std::vector<uint8_t> sub,
               KsUserBuffer& data, uint32_t length) {
    KsUserBuffer subBuffer(8);
    std::memcpy(subBuffer.Data(), sub.data(), sub.size());
    std::vector<uint8_t> e = Extra(48);
    e[At(24)] = bus;
    e[At(25)] = address;
    Reference(e, At(28), &subBuffer, uint32_t(sub.size()));
    if (write) {
      return f.Property(KSPROPSETID_DeviceBusI2c, 1, KSPROPERTY_TYPE_SET, e, 8, DataReference(&data, length))
          .status;
    }
    Reference(e, At(36), &data, length);
    return f.Property(KSPROPSETID_DeviceBusI2c, 1, KSPROPERTY_TYPE_GET, e, 8).status;
  }
  // DeviceControl requests on the bridge's GPIO (type code 0x7162, no match).
  KsRequestResult Gpio(KsFilterHandle& f, ULONG id, ULONG flags, uint32_t mask, uint32_t value,
                       uint8_t pin = 0) {
    std::vector<uint8_t> e = Extra(id == 1 ? 32 : 40);
    Selector(e, 0xFFFFFFFF, 0x7162, 1);
    if (id == 1) {
      e[At(31)] = pin;
    } else {
      Put32(e, At(32), mask);
    }
    std::vector<uint8_t> data(id == 1 ? 1 : 4);
    std::memcpy(data.data(), &value, data.size());
    return f.Property(KSPROPSETID_DeviceControl, id, flags, e, ULONG(data.size()), data);
  }
  std::unique_ptr<KsEventHandle> Notify(KsFilterHandle& f, uint8_t gpio, uint32_t mode, NTSTATUS* status,
                                        ULONG id = ~0u) {
    // After the KSEVENTDATA: the GPIO number, three reserved bytes, the mode.
    std::vector<uint8_t> extra(8);
    extra[0] = gpio;
    std::memcpy(extra.data() + 4, &mode, 4);
    return f.EnableEvent(KSEVENTSETID_DeviceNotify, id == ~0u ? gpio : id, status, extra);
  }
  CMsiDispatcher* Dispatcher() {
    CMsiDispatcher* d = nullptr;
    Card()->bridge->GetMsiDispatcher(&d);
    return d;
  }
};

TEST_F(MainDeviceFilterTest, CountsTmDevicesBySelector) {
  StartCard();
  uint8_t n = 0;
  EXPECT_EQ(Count(*filter, kComponentBoardRegisters, 0x7160, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 1);
  // No entry of 0x7162: the count is made for type code 1 instead.
  EXPECT_EQ(Count(*filter, 0xFFFFFFFF, 0x7162, &n), STATUS_SUCCESS);
  uint8_t typeOne = 0xEE;
  EXPECT_EQ(Count(*filter, 0xFFFFFFFF, 1, &typeOne), STATUS_SUCCESS);
  EXPECT_EQ(n, typeOne);
  EXPECT_EQ(ReadRegister(kComponentBoardRegisters, 0x7160, 2, {0, 0, 0, 0}, 4, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(MainDeviceFilterTest, ReadsTheEepromAndConfigurationSpaceThroughTheirEntries) {
  StartCard();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ReadRegister(kComponentDirectBusDevice, 0, 1, {0, 0}, 16, &bytes), STATUS_SUCCESS);
  const std::vector<uint8_t> image = sim::boards::ModuleBoard(41).Bytes();
  EXPECT_EQ(bytes, std::vector<uint8_t>(image.begin(), image.begin() + 16));
  ASSERT_EQ(ReadRegister(kComponentPciConfig, 0, 1, {0, 0, 0, 0}, 2, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x31, 0x11}));
  // The command register and the BARs are not the caller's to write.
  EXPECT_EQ(WriteRegister(kComponentPciConfig, 0, {0x04, 0, 0, 0}, {0, 0}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteRegister(kComponentPciConfig, 0, {0x0E, 0, 0, 0}, {0, 0, 0, 0}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ReadRegister(kComponentPciConfig, 0, 1, {0x04, 0, 0, 0}, 2, &bytes), STATUS_SUCCESS);
  // Transfers past configuration space or the BAR are the accessors' to
  // refuse: a failed register transfer.
  EXPECT_EQ(ReadRegister(kComponentPciConfig, 0, 1, {0xFC, 0x0F, 0, 0}, 8, nullptr), kUnsuccessful);
  const uint32_t bar = Card()->barLength;
  for (uint32_t length : {4u, 8u}) {
    const uint32_t at = bar - 4 + (length == 4 ? 4 : 0);
    EXPECT_EQ(
        ReadRegister(kComponentBoardRegisters, 0x7160, 1,
                     {uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)}, length, nullptr),
        kUnsuccessful)
        << length;
  }
  ASSERT_EQ(ReadRegister(kComponentBoardRegisters, 0x7160, 1,
                         {uint8_t(bar - 4), uint8_t((bar - 4) >> 8), uint8_t((bar - 4) >> 16),
                          uint8_t((bar - 4) >> 24)},
                         4, &bytes),
            STATUS_SUCCESS);
  // Oversize sub-address and data, and a zero reference.
  EXPECT_EQ(ReadRegister(kComponentPciConfig, 0, 1, {0, 0, 0, 0, 0}, 2, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ReadRegister(kComponentPciConfig, 0, 1, {0, 0, 0, 0}, 64 * 1024 + 1, nullptr),
            STATUS_INVALID_PARAMETER);
  std::vector<uint8_t> e = Extra(48);
  Selector(e, kComponentPciConfig, 0, 1);
  EXPECT_EQ(filter->Property(KSPROPSETID_DeviceRegisters, 1, KSPROPERTY_TYPE_GET, e, 8).status,
            STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(MainDeviceFilterTest, RawI2cKeepsTheCallersSubAddressOrder) {
  StartCard();
  sim::I2cRegisterChip* decoder = Board().Decoder();
  ASSERT_NE(decoder, nullptr);
  uint8_t bus = 0xFF;
  for (const auto& chip : Board().Chips()) {
    if (chip.model.get() == decoder) bus = chip.bus;
  }
  ASSERT_NE(bus, 0xFF);
  const uint8_t address = decoder->Address();
  KsUserBuffer data(4);
  data.Data()[0] = 0x5A;
  ASSERT_EQ(I2c(*filter, true, bus, address, {0x01, 0x34}, data, 1), STATUS_SUCCESS);
  EXPECT_EQ(decoder->Reg(0x0134), 0x5A);
  decoder->SetReg(0x0135, 0xC3);
  ASSERT_EQ(I2c(*filter, false, bus, address, {0x01, 0x35}, data, 1), STATUS_SUCCESS);
  EXPECT_EQ(data.Data()[0], 0xC3);

  KsUserBuffer count(1);
  std::vector<uint8_t> e = Extra(32);
  Put32(e, At(24), count.Address32());
  EXPECT_EQ(filter->Property(KSPROPSETID_DeviceBusI2c, 0, KSPROPERTY_TYPE_GET, e, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(count.Data()[0], 2);

  // Even addresses on the I2C buses, bounded lengths.
  EXPECT_EQ(I2c(*filter, false, bus, address | 1, {0}, data, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(I2c(*filter, false, bus, address, {0, 0, 0, 0, 0}, data, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(I2c(*filter, false, bus, address, {0}, data, 64 * 1024 + 1), STATUS_INVALID_PARAMETER);
}

TEST_F(MainDeviceFilterTest, RawI2cOnAnotherBusAsksForEveryFrontEndThenFindsNoHandle) {
  StartCard();
  Card()->powerSaveMode[0] = Card()->powerSaveMode[1] = 1;
  FrontEndRecord& fe = Card()->frontEnds[0];
  const uint64_t phases = Board().AddressPhases();
  KsUserBuffer data(4);
  // The serial bus makes no handle from one byte, the parallel host bus
  // none of that kind, and there is no bus beyond them.
  for (uint8_t bus : {2, 3, 4, 255}) {
    for (uint8_t address : {0xA0, 0xA1}) {
      for (bool write : {false, true}) {
        fe.power->powered = 0;
        EXPECT_EQ(I2c(*filter, write, bus, address, {0}, data, 1), STATUS_INSUFFICIENT_RESOURCES)
            << int(bus) << " " << int(address) << " " << write;
        EXPECT_EQ(fe.power->powered, 0x181u) << int(bus);
      }
    }
  }
  EXPECT_EQ(Board().AddressPhases(), phases);
}

// DeviceSerial on a board whose serial entry is the flash behind the bridge's
// serial master (chip select on GPIO 29, active low): the caller gives the
// command bytes, the flash address low byte first, and the data.
class MainDeviceSerialTest : public MainDeviceFilterTest {
 protected:
  static constexpr uint8_t kRead = 0x03, kWriteEnable = 0x06, kPageProgram = 0x02;
  static constexpr uint32_t kChipSelectPin = 29;

  void StartFlashCard() {
    flash = std::make_unique<sim::SpiFlash>(1 << 16);
    flash->Load({0x11, 0x22, 0x33, 0x44}, 0x0100);
    StartBoard(sim::boards::EncoderBoard(5), 0, [&](sim::SimulatedBoard& b) {
      b.Card().Card().Spi().Attach(flash.get(), kChipSelectPin, false);
    });
  }
  // DeviceSerial 0 on the serial entry: get reads `length` bytes into
  // `bytes`, set programs them.
  NTSTATUS Serial(KsFilterHandle& f, bool write, std::vector<uint8_t> command, uint32_t address,
                  std::vector<uint8_t>* bytes, uint32_t length) {
    KsUserBuffer commandBuffer(8), sub(4), data(length == 0 ? 1 : length);
    std::memcpy(commandBuffer.Data(), command.data(), command.size());
    const uint8_t at[3] = {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16)};
    std::memcpy(sub.Data(), at, 3);
    if (write) std::memcpy(data.Data(), bytes->data(), std::min<size_t>(bytes->size(), length));
    std::vector<uint8_t> e = Extra(56);
    Selector(e, kComponentDirectBusDevice, 1, 1);
    Reference(e, At(32), &commandBuffer, uint32_t(command.size()));
    Reference(e, At(40), &sub, 3);
    NTSTATUS s;
    if (write) {
      s = f.Property(KSPROPSETID_DeviceSerial, 0, KSPROPERTY_TYPE_SET, e, 8, DataReference(&data, length))
              .status;
    } else {
      Reference(e, At(48), &data, length);
      s = f.Property(KSPROPSETID_DeviceSerial, 0, KSPROPERTY_TYPE_GET, e, 8).status;
      if (bytes != nullptr) bytes->assign(data.Data(), data.Data() + length);
    }
    return s;
  }

  std::unique_ptr<sim::SpiFlash> flash;
};

TEST_F(MainDeviceSerialTest, ReadsAndProgramsTheFlash) {
  StartFlashCard();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(Serial(*filter, false, {kRead}, 0x0100, &bytes, 4), STATUS_SUCCESS);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(flash->Commands().back(), kRead);

  // Write enable in a selection of its own, then the page program.
  const size_t before = flash->Commands().size();
  bytes = {0xA5, 0x5A, 0x0F};
  ASSERT_EQ(Serial(*filter, true, {kWriteEnable, kPageProgram}, 0x2010, &bytes, 3), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(flash->Commands().begin() + before, flash->Commands().end()),
            (std::vector<uint8_t>{kWriteEnable, kPageProgram}));
  EXPECT_EQ(std::vector<uint8_t>(flash->Contents().begin() + 0x2010, flash->Contents().begin() + 0x2014),
            (std::vector<uint8_t>{0xA5, 0x5A, 0x0F, 0xFF}));
  EXPECT_FALSE(flash->WriteEnabled());
  ASSERT_EQ(Serial(*filter, false, {kRead}, 0x2010, &bytes, 3), STATUS_SUCCESS);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xA5, 0x5A, 0x0F}));

  // A command buffer shorter than the entry's program command, data over
  // 64 KiB, and a plain user: refused before the flash sees a byte.
  const size_t seen = flash->Commands().size();
  bytes = {0};
  EXPECT_EQ(Serial(*filter, true, {kWriteEnable}, 0x2010, &bytes, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Serial(*filter, false, {kRead}, 0, nullptr, 64 * 1024 + 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Serial(*plainFilter, false, {kRead}, 0x0100, &bytes, 4), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Serial(*plainFilter, true, {kWriteEnable, kPageProgram}, 0x2010, &bytes, 1),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(flash->Commands().size(), seen);
  EXPECT_EQ(flash->Contents()[0x2010], 0xA5);
}

TEST_F(MainDeviceFilterTest, ASerialRequestOnAnEntryWithoutADeviceObjectFails) {
  StartCard();
  // The A/V decoder's entry is the decoder layer's own table: the device
  // lookup refuses it.
  uint8_t n = 0;
  ASSERT_EQ(Count(*filter, kComponentAvDecoder, 1, &n), STATUS_SUCCESS);
  ASSERT_EQ(n, 1);
  KsUserBuffer command(1), sub(1), data(4);
  command.Data()[0] = 0x03;
  std::vector<uint8_t> e = Extra(56);
  Selector(e, kComponentAvDecoder, 1, 1);
  Reference(e, At(32), &command, 1);
  Reference(e, At(40), &sub, 1);
  Reference(e, At(48), &data, 4);
  const uint64_t phases = Board().AddressPhases();
  EXPECT_EQ(filter->Property(KSPROPSETID_DeviceSerial, 0, KSPROPERTY_TYPE_GET, e, 8).status, kUnsuccessful);
  EXPECT_EQ(filter->Property(KSPROPSETID_DeviceSerial, 0, KSPROPERTY_TYPE_SET, e, 8, DataReference(&data, 4))
                .status,
            kUnsuccessful);
  EXPECT_EQ(Board().AddressPhases(), phases);
}

TEST_F(MainDeviceFilterTest, PlainUsersGetTheCountsButNoTransferAndLeaveTheCardUntouched) {
  StartCard();
  auto& log = Board().Card().Card().Log();
  const size_t before = log.Entries().size();
  const uint64_t phases = Board().AddressPhases();
  const size_t configWrites = Board().Card().ConfigWrites().size();
  KsUserBuffer data(4);
  // The counts touch nothing on the card: anyone may ask them.
  uint8_t n = 0;
  EXPECT_EQ(Count(*plainFilter, kComponentBoardRegisters, 0x7160, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 1);
  KsUserBuffer count(1);
  std::vector<uint8_t> countRequest = Extra(32);
  Put32(countRequest, At(24), count.Address32());
  EXPECT_EQ(plainFilter->Property(KSPROPSETID_DeviceBusI2c, 0, KSPROPERTY_TYPE_GET, countRequest, 1).status,
            STATUS_SUCCESS);
  EXPECT_EQ(count.Data()[0], 2);
  EXPECT_EQ(I2c(*plainFilter, false, 1, 0xA0, {0}, data, 1), STATUS_ACCESS_DENIED);
  EXPECT_EQ(I2c(*plainFilter, true, 1, 0xA0, {0}, data, 1), STATUS_ACCESS_DENIED);
  // Register transfers: the EEPROM and configuration space.
  for (uint32_t mask : {uint32_t(kComponentDirectBusDevice), uint32_t(kComponentPciConfig)}) {
    KsUserBuffer sub(4), bytes(4);
    std::vector<uint8_t> e = Extra(48);
    Selector(e, mask, 0, 1);
    Reference(e, At(32), &sub, mask == kComponentPciConfig ? 4 : 2);
    Reference(e, At(40), &bytes, 2);
    EXPECT_EQ(plainFilter->Property(KSPROPSETID_DeviceRegisters, 1, KSPROPERTY_TYPE_GET, e, 8).status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(
        plainFilter
            ->Property(KSPROPSETID_DeviceRegisters, 1, KSPROPERTY_TYPE_SET, e, 8, DataReference(&bytes, 2))
            .status,
        STATUS_ACCESS_DENIED);
  }
  EXPECT_EQ(Gpio(*plainFilter, 0, KSPROPERTY_TYPE_GET, 0, 0).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Gpio(*plainFilter, 2, KSPROPERTY_TYPE_SET, 0xFF, 0).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Gpio(*plainFilter, 1, KSPROPERTY_TYPE_SET, 0, 1, 9).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Gpio(*plainFilter, 1, KSPROPERTY_TYPE_GET, 0, 0, 9).status, STATUS_ACCESS_DENIED);
  std::vector<uint8_t> e = Extra(56);
  EXPECT_EQ(plainFilter->Property(KSPROPSETID_DeviceSerial, 0, KSPROPERTY_TYPE_GET, e, 8).status,
            STATUS_ACCESS_DENIED);
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Notify(*plainFilter, 3, 0, &status), nullptr);
  EXPECT_EQ(status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(log.Entries().size(), before);
  EXPECT_EQ(Board().AddressPhases(), phases);
  EXPECT_EQ(Board().Card().ConfigWrites().size(), configWrites);
}

TEST_F(MainDeviceFilterTest, GpioControlPinsAndMaskedIoOnTheBridge) {
  StartCard();
  sim::GpioUnit& gpio = Board().Card().Card().Gpio();
  ASSERT_EQ(Gpio(*filter, 0, KSPROPERTY_TYPE_SET, 0x00000300, 0x00000100).status, STATUS_SUCCESS);
  KsRequestResult r = Gpio(*filter, 0, KSPROPERTY_TYPE_GET, 0, 0);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(r.bytes) & 0x300, 0x100u);
  // Pin 9 drives from the output word.
  ASSERT_EQ(Gpio(*filter, 2, KSPROPERTY_TYPE_SET, 1u << 9, 1u << 9).status, STATUS_SUCCESS);
  EXPECT_TRUE(gpio.Outputs() & (1u << 9));
  ASSERT_EQ(Gpio(*filter, 1, KSPROPERTY_TYPE_SET, 0, 0, 9).status, STATUS_SUCCESS);
  EXPECT_FALSE(gpio.Outputs() & (1u << 9));
  gpio.SetExternalLevel(8, false);
  r = Gpio(*filter, 1, KSPROPERTY_TYPE_GET, 0, 0xFF, 8);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes[0], 0);
  r = Gpio(*filter, 2, KSPROPERTY_TYPE_GET, 1u << 8, 0);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(r.bytes), 0u);
  // A pin the bridge does not have: the bridge refuses it, a failed GPIO
  // operation.
  EXPECT_EQ(Gpio(*filter, 1, KSPROPERTY_TYPE_GET, 0, 0, 32).status, kUnsuccessful);
  EXPECT_EQ(Gpio(*filter, 1, KSPROPERTY_TYPE_SET, 0, 1, 255).status, kUnsuccessful);
}

TEST_F(MainDeviceFilterTest, GpioInterruptEventsPerClient) {
  StartCard();
  sim::GpioUnit& gpio = Board().Card().Card().Gpio();
  CMsiDispatcher* msi = Dispatcher();
  ASSERT_NE(msi, nullptr);
  const uint32_t entriesBefore = msi->EntryCount();
  NTSTATUS status = STATUS_SUCCESS;
  // Control bit clear: refused.
  ASSERT_EQ(Gpio(*filter, 0, KSPROPERTY_TYPE_SET, 1u << 3, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Notify(*filter, 3, 0, &status), nullptr);
  EXPECT_EQ(status, kUnsuccessful);
  ASSERT_EQ(Gpio(*filter, 0, KSPROPERTY_TYPE_SET, 1u << 3, 1u << 3).status, STATUS_SUCCESS);
  // GPIO 15 has no item; an item of another number never fires.
  EXPECT_EQ(Notify(*filter, 15, 0, &status, 14), nullptr);
  EXPECT_EQ(status, kUnsuccessful);
  EXPECT_EQ(Notify(*filter, 3, 0, &status, 4), nullptr);
  EXPECT_EQ(status, kUnsuccessful);
  // A mode beyond 2 is the dispatcher's to read: it sets the rising edge,
  // as mode 1 does, and stays the notifier's mode.
  {
    auto other = Notify(*filter, 3, 3, &status);
    ASSERT_NE(other, nullptr) << std::hex << status;
    EXPECT_EQ(Board().Card().Card().Msi().TriggerMode(CMsiDispatcher::kFirstGpioVector + 3),
              sim::MsiUnit::kTriggerRising);
    EXPECT_EQ(Notify(*filter, 3, 1, &status), nullptr);
    EXPECT_EQ(other->Disable(), STATUS_SUCCESS);
  }

  auto first = Notify(*filter, 3, 0, &status);
  ASSERT_NE(first, nullptr) << std::hex << status;
  auto second = Notify(*filter, 3, 0, &status);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Notify(*filter, 3, 1, &status), nullptr);  // another mode
  EXPECT_EQ(msi->EntryCount(), entriesBefore + 1);

  gpio.SetExternalLevel(3, true);
  RunFor(5);
  gpio.SetExternalLevel(3, false);
  EXPECT_TRUE(first->WaitForCount(1, 1000));
  EXPECT_TRUE(second->WaitForCount(1, 1000));
  RunFor(5);
  EXPECT_EQ(first->Count(), 1u);
  EXPECT_EQ(second->Count(), 1u);

  EXPECT_EQ(first->Disable(), STATUS_SUCCESS);
  EXPECT_EQ(msi->EntryCount(), entriesBefore + 1);
  EXPECT_EQ(second->Disable(), STATUS_SUCCESS);
  // The disable runs under the filter's event-list spin lock: the handler
  // goes at PASSIVE_LEVEL, once the system worker has had its turn.
  RunFor(1);
  EXPECT_EQ(msi->EntryCount(), entriesBefore);
}

TEST_F(MainDeviceFilterTest, ClosingWithEnabledEventsLeavesNothing) {
  StartCard();
  NTSTATUS status = STATUS_SUCCESS;
  ASSERT_EQ(Gpio(*filter, 0, KSPROPERTY_TYPE_SET, 1u << 5, 1u << 5).status, STATUS_SUCCESS);
  auto event = Notify(*filter, 5, 2, &status);
  ASSERT_NE(event, nullptr);
  const uint32_t entries = Dispatcher()->EntryCount();
  EXPECT_EQ(filter->Close(), STATUS_SUCCESS);
  EXPECT_EQ(Dispatcher()->EntryCount(), entries - 1);
  event.reset();
}

// Two client threads enable and disable the same GPIO's event on one filter
// at once (the kernel-streaming stand-in lets their requests overlap as two
// processors would). Whenever a thread holds an enabled event, the GPIO has
// its handler at the dispatcher, so the event fires; at the end nothing is
// left registered.
TEST_F(MainDeviceFilterTest, TwoThreadsEnablingAndDisablingOneGpioEventNeverLeaveItWithoutItsHandler) {
  StartCard();
  CMsiDispatcher* msi = Dispatcher();
  ASSERT_NE(msi, nullptr);
  const uint32_t entriesBefore = msi->EntryCount();
  ASSERT_EQ(Gpio(*filter, 0, KSPROPERTY_TYPE_SET, 1u << 3, 1u << 3).status, STATUS_SUCCESS);
  struct Client {
    std::function<std::unique_ptr<KsEventHandle>(NTSTATUS*)> enable;
    CMsiDispatcher* msi;
    uint32_t entriesBefore;
    int enabled = 0;
    int withoutHandler = 0;
  };
  auto enable = [this](NTSTATUS* status) { return Notify(*filter, 3, 0, status); };
  Client clients[2] = {{enable, msi, entriesBefore}, {enable, msi, entriesBefore}};
  auto loop = [](PVOID context) {
    auto* c = static_cast<Client*>(context);
    for (int i = 0; i < 20; ++i) {
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      std::unique_ptr<KsEventHandle> event = c->enable(&status);
      if (event == nullptr) continue;
      ++c->enabled;
      if (c->msi->EntryCount() == c->entriesBefore) ++c->withoutHandler;
      event->Disable();
    }
  };
  PKTHREAD threads[2] = {kernel_test::StartThread(loop, &clients[0]),
                         kernel_test::StartThread(loop, &clients[1])};
  for (PKTHREAD t : threads) kernel_test::Join(t);
  for (const Client& c : clients) {
    EXPECT_EQ(c.enabled, 20);
    EXPECT_EQ(c.withoutHandler, 0);
  }
  RunFor(1);  // the last handler goes at PASSIVE_LEVEL
  EXPECT_EQ(msi->EntryCount(), entriesBefore);
}

// A card stopping while a client enables and disables a GPIO event: the
// teardown takes the notifiers while an enable may be making one (it must
// not take it from under the enable) and while a disable's work item may be
// deleting one (the dispatcher must outlive its unregistering). Another
// client holds an event across the stop: its handler leaves the dispatcher
// during the stop, while the dispatcher is still there (the card sees the
// vector disabled), and its later disable has nothing left to unregister.
// Two processors, a seed each: the interleavings differ from seed to seed.
class MainDeviceTeardownTest : public MainDeviceFilterTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = MainDeviceFilterTest::WorldOptions();
    options.processors = 2;
    options.seed = GetParam();
    return options;
  }
};

TEST_P(MainDeviceTeardownTest, ACardStoppingWhileAClientEnablesAndDisablesAGpioEvent) {
  StartCard();
  ASSERT_EQ(Gpio(*filter, 0, KSPROPERTY_TYPE_SET, 3u << 3, 3u << 3).status, STATUS_SUCCESS);
  NTSTATUS heldStatus = STATUS_UNSUCCESSFUL;
  std::unique_ptr<KsEventHandle> held = Notify(*filter, 4, 0, &heldStatus);
  ASSERT_NE(held, nullptr);
  auto& log = Board().Card().Card().Log();
  log.Clear();
  struct Client {
    std::function<std::unique_ptr<KsEventHandle>(NTSTATUS*)> enable;
    volatile LONG stopped = 0;
  } client{[this](NTSTATUS* status) { return Notify(*filter, 3, 0, status); }};
  PKTHREAD thread = kernel_test::StartThread(
      [](PVOID context) {
        auto* c = static_cast<Client*>(context);
        // Until the stop is over (a bound in case it never is).
        for (int i = 0; i < 1000 && ReadAcquire(&c->stopped) == 0; ++i) {
          NTSTATUS status = STATUS_UNSUCCESSFUL;
          std::unique_ptr<KsEventHandle> event = c->enable(&status);
          if (event != nullptr) event->Disable();
        }
      },
      &client);
  EXPECT_EQ(rig->Stop(c), STATUS_SUCCESS);
  WriteRelease(&client.stopped, 1);
  kernel_test::Join(thread);
  // GPIO 4's vector (33 + 4: bit 5 of the high word) went off with its handler.
  const sim::RegisterAccess vectorOff = sim::W(0xAFE4, 1u << 5);
  const bool wentOff =
      std::find(log.Entries().begin(), log.Entries().end(), vectorOff) != log.Entries().end();
  EXPECT_TRUE(wentOff);
  EXPECT_EQ(held->Disable(), STATUS_SUCCESS);
  RunFor(1);  // a handler left to delete would go at PASSIVE_LEVEL
  // After the stop no enable finds the card.
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Notify(*filter, 3, 0, &status), nullptr);
  EXPECT_EQ(filter->Close(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MainDeviceTeardownTest, ::testing::Range<uint64_t>(1, 13));

}  // namespace
