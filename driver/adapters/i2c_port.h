// The I2C port a front end's chip drivers talk through: up to three chips
// (tuner, second and third tuner-side chip), each with its bus, its
// register-access handle (made on first use through the tm device's bus
// layer) and whether the A/V decoder's I2C gate must open around its
// transfers. Any other address gets a handle for one transfer.
#pragma once

#include <cstdint>

#include "driver/os/decoder_interfaces.h"
#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "driver/os/register_device.h"
#include "driver/os/status.h"
#include "platform/kernel/interlocked.h"

class CI2cPort : public CPoolObject, public II2cBus, public IRegisterDevice {
 public:
  // Status 17 without a tm device. The gate flags follow the type code.
  CI2cPort(tmDeviceCInterface* tmDevice, uint8_t bus, tmDeviceCInterface* gateProvider, uint8_t ownAddress,
           uint16_t typeCode);
  // Destroys the third, second and own handles.
  ~CI2cPort() override;
  CI2cPort(const CI2cPort&) = delete;
  CI2cPort& operator=(const CI2cPort&) = delete;

  // II2cBus.
  DrvStatus SetSpeed(uint32_t speedCode) override;
  // The first data byte is the register sub-address; 9 for length 0.
  DrvStatus Write(uint8_t address, const uint8_t* data, uint32_t length) override;
  DrvStatus WriteRead(uint8_t address, const uint8_t* writeData, uint32_t writeLength, uint8_t* readBuffer,
                      uint32_t readLength) override;

  // IRegisterDevice, on the own address.
  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  DrvStatus Invalidate() override;
  DrvStatus AttachGate(IRegisterGate* gate) override;
  DrvStatus SetGateState(uint32_t a, uint32_t b, uint32_t value) override;

  IRegisterDevice* RegisterFace() { return this; }
  II2cBus* BusFace() { return this; }

  // Set by bring-up from the board description.
  void SetSecondChip(uint8_t address, uint8_t bus) { SetChip(kSecond, address, bus); }
  void SetThirdChip(uint8_t address, uint8_t bus) { SetChip(kThird, address, bus); }
  void ClearOwnGate() { chips_[kOwn].gate = 0; }

  DrvStatus GetStatus() const { return status_; }
  tmDeviceCInterface* TmDevice() const { return tmDevice_; }
  uint16_t TypeCode() const { return typeCode_; }
  uint8_t Bus() const { return chips_[kOwn].bus; }
  uint8_t Address(uint32_t chip) const { return chips_[chip].address; }
  uint8_t ChipBus(uint32_t chip) const { return chips_[chip].bus; }
  uint8_t Gated(uint32_t chip) const { return chips_[chip].gate; }
  bool HasHandle(uint32_t chip) const { return ReadPointerAcquire(&chips_[chip].handle) != nullptr; }

  static constexpr uint32_t kOwn = 0, kSecond = 1, kThird = 2;

 private:
  struct Chip {
    uint8_t address = 0;
    uint8_t bus = 0;
    uint8_t gate = 0;
    PVOID volatile handle = nullptr;  // a tmRegAccessCInterface
  };
  void SetChip(uint32_t chip, uint8_t address, uint8_t bus);
  // The handle of a known chip, made on first use; two first transfers that
  // race both make one and the loser gives its own back.
  DrvStatus ChipHandle(uint32_t chip, tmRegAccessCInterface** out);
  DrvStatus MakeHandle(uint8_t bus, const uint8_t* address, bool gated, tmRegAccessCInterface** out);
  // Runs `transfer` on the handle for `address` (a temporary one for an
  // address none of the three chips has).
  template <typename Transfer>
  DrvStatus OnAddress(uint8_t address, Transfer&& transfer);

  tmDeviceCInterface* tmDevice_;
  tmDeviceCInterface* gateProvider_;
  uint16_t typeCode_;
  Chip chips_[3];
  DrvStatus status_;
};
