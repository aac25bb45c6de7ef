// The parallel host interface master and its device handle. Devices sit in
// slots: type 0 (four slots, 2 KB windows at 0x10000 + 0x800 x slot) or type
// 1 (eight slots, 64 KB windows at (slot + 2) << 16). A slot is opened with a
// PhiSlotDescriptor and selected (its timing programmed) before each
// transfer. Transfers are direct window accesses or, in command mode, streams
// of 16-bit command words packed two per 32-bit window write.
#pragma once

#include <cstdint>

#include "driver/bridge/bridge_clock.h"
#include "driver/bridge/bridge_gpio.h"
#include "driver/bridge/register_blocks.h"
#include "driver/os/os_services.h"
#include "driver/os/register_device.h"

struct PhiSlotDescriptor {
  uint8_t type = 0;  // 0 or 1
  uint8_t slot = 0;
  uint16_t timingA = 0;     // 4..511; non-zero marks the slot in use
  uint16_t timingB = 0;     // below 256 and at most A - 1
  uint16_t reg03C = 0;      // written to 0xF03C on selection
  uint8_t highBits = 0;     // bits 27-31 of 0xF038 (rev 2 and later)
  uint8_t maskM = 0;        // 4-bit mask M
  uint8_t maskT = 0;        // 8-bit mask T (also GPIO pins 16-23)
  uint8_t controlFlag = 0;  // adds 2 to the control value
  uint8_t mode = 0;         // 0 direct window access, else command mode (adds 5)
  uint8_t bit14 = 0;
  uint8_t bit12 = 0;
  uint8_t bit13 = 0;
  uint8_t setT = 0;
  uint8_t setM8 = 0;
  uint8_t setM15 = 0;  // rev 2 and later
  uint8_t reserved = 0;
};
static_assert(sizeof(PhiSlotDescriptor) == 20);

class CBridgePhiMaster : public CPoolObject {
 public:
  static constexpr uint32_t kClockDivider = 4;
  static constexpr uint32_t kParkedFrequency = 10;
  static constexpr uint8_t kNone = 0xFF;

  CBridgePhiMaster(CPhiBlock* block, CBridgeGpio* gpio, CBridgeClock* clock, COsServices* services,
                   uint32_t rev);
  virtual ~CBridgePhiMaster();
  CBridgePhiMaster(const CBridgePhiMaster&) = delete;
  CBridgePhiMaster& operator=(const CBridgePhiMaster&) = delete;

  DrvStatus OpenDevice(const PhiSlotDescriptor* descriptor);
  DrvStatus CloseDevice(uint8_t type, uint8_t slot);
  DrvStatus Write(uint8_t type, uint8_t slot, const uint8_t* subAddress, uint32_t subAddressLength,
                  const uint8_t* data, uint32_t length);
  DrvStatus Read(uint8_t type, uint8_t slot, const uint8_t* subAddress, uint32_t subAddressLength,
                 uint8_t* buffer, uint32_t length);
  DrvStatus SetPowerState(uint32_t state);

  DrvStatus Status() const { return status_; }
  uint32_t Revision() const { return rev_; }
  uint32_t OpenSlots() const { return openCount_; }

 private:
  PhiSlotDescriptor* Record(uint8_t type, uint8_t slot);
  DrvStatus Select(uint8_t type, uint8_t slot, uint32_t* window);
  void ResetPhi();
  bool DividerAtOperatingFrequency() const;
  DrvStatus WriteWindow(uint32_t address, uint32_t value);
  DrvStatus ReadWindow(uint32_t address, uint32_t* value);
  DrvStatus Direct(bool write, uint8_t type, uint8_t slot, const uint8_t* subAddress,
                   uint32_t subAddressLength, uint8_t* data, uint32_t length);

  DrvStatus status_ = Status::NotInitialised;
  uint32_t rev_;
  CPhiBlock* block_;
  CBridgeGpio* gpio_;
  CBridgeClock* clock_;
  COsServices* services_;
  COsSpinLock* lock_ = nullptr;
  COsDelay* delay_ = nullptr;
  uint32_t openCount_ = 0;
  uint8_t lastType_ = kNone, lastSlot_ = kNone;
  uint32_t operatingFrequency_ = 0;
  uint32_t powerState_ = 0;
  PhiSlotDescriptor type0_[4] = {};
  PhiSlotDescriptor type1_[8] = {};
};

// Bus-3 handle made by CBridgeDevice::CreateBusLayer: one open PHI slot.
class CPhiDevice : public IRegisterDevice, public CPoolObject {
 public:
  CPhiDevice(CBridgePhiMaster* master, const PhiSlotDescriptor* descriptor);
  ~CPhiDevice() override;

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

 private:
  DrvStatus status_ = Status::NotInitialised;
  CBridgePhiMaster* master_;
  uint8_t type_ = CBridgePhiMaster::kNone;
  uint8_t slot_ = CBridgePhiMaster::kNone;
};
