// The bridge's serial (SPI-style) master and its device handle. A device is
// described by an 8-byte configuration: bytes 0 and 1 mode flags, byte 2 a
// mode flag that also sends the sub-address first byte first, byte 3 the
// chip-select active level, byte 4 the chip-select GPIO pin, byte 5 the word
// length, bytes 6 and 7 the read- and write-command lengths.
#pragma once

#include <cstdint>

#include "driver/bridge/bridge_clock.h"
#include "driver/bridge/bridge_gpio.h"
#include "driver/bridge/register_blocks.h"
#include "driver/os/os_services.h"
#include "driver/os/register_device.h"

struct SpiDeviceRecord {
  uint8_t config[8];
  const uint8_t* readCommand;
  const uint8_t* writeCommand;
};

class CBridgeSpiMaster : public CPoolObject {
 public:
  static constexpr uint32_t kClockDivider = 2;
  static constexpr uint32_t kParkedFrequency = 10;

  CBridgeSpiMaster(CSpiBlock* block, CBridgeGpio* gpio, CBridgeClock* clock, COsServices* services);
  virtual ~CBridgeSpiMaster();
  CBridgeSpiMaster(const CBridgeSpiMaster&) = delete;
  CBridgeSpiMaster& operator=(const CBridgeSpiMaster&) = delete;

  virtual DrvStatus Write(const SpiDeviceRecord* device, const uint8_t* command, uint32_t commandLength,
                          const uint8_t* subAddress, uint32_t subAddressLength, const uint8_t* data,
                          uint32_t length);
  virtual DrvStatus Read(const SpiDeviceRecord* device, const uint8_t* command, uint32_t commandLength,
                         const uint8_t* subAddress, uint32_t subAddressLength, uint8_t* buffer,
                         uint32_t length);
  DrvStatus SetPowerState(uint32_t state);
  DrvStatus Status() const { return status_; }

 private:
  DrvStatus Transfer(bool write, const SpiDeviceRecord* device, const uint8_t* command,
                     uint32_t commandLength, const uint8_t* subAddress, uint32_t subAddressLength,
                     const uint8_t* data, uint8_t* buffer, uint32_t length);
  DrvStatus ApplyDevice(const SpiDeviceRecord* device);
  DrvStatus ExchangeByte(uint8_t out, uint8_t* in);
  void ChipSelect(bool active);
  bool DividerAtOperatingFrequency() const;

  CSpiBlock* block_;
  CBridgeGpio* gpio_;
  CBridgeClock* clock_;
  uint32_t operatingFrequency_ = 0;
  COsServices* services_;
  COsSpinLock* lock_ = nullptr;
  COsDelay* delay_ = nullptr;
  DrvStatus status_ = Status::NotInitialised;
  SpiDeviceRecord current_ = {};
  uint32_t powerState_ = 0;
};

// Bus-2 handle made by CBridgeDevice::CreateBusLayer from a serial device
// descriptor, in one of two forms:
//  - fixed, 24 bytes: configuration, pointer to the read-command bytes,
//    pointer to the write-command bytes;
//  - tagged: byte 0 = 9, bytes 1-8 configuration, then the read-command and
//    the write-command bytes; its length is 9 + both command lengths.
class CSpiDevice : public IRegisterDevice, public CPoolObject {
 public:
  CSpiDevice(CBridgeSpiMaster* master, const uint8_t* descriptor, uint32_t length);
  ~CSpiDevice() override;

  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  DrvStatus Invalidate() override;
  DrvStatus AttachGate(IRegisterGate* gate) override {
    return gate ? Status::NotSupported : Status::NullPointer;
  }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return Status::NotSupported; }

  DrvStatus Status() const { return status_; }
  const SpiDeviceRecord& Record() const { return record_; }
  // The master, for transfers with command bytes of the caller's own.
  CBridgeSpiMaster* Master() const { return master_; }

 private:
  bool Parse(const uint8_t* descriptor, uint32_t length);

  DrvStatus status_ = Status::NotInitialised;
  CBridgeSpiMaster* master_;
  SpiDeviceRecord record_ = {};
  uint8_t* readCommand_ = nullptr;
  uint8_t* writeCommand_ = nullptr;
};
