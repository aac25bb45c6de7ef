// One bridge register: the accessor it goes through, its address, its access
// mode, the last value read or written and a status. Every access the bridge
// layer makes to the card's registers goes through one of these.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"
#include "driver/os/register_device.h"
#include "driver/os/status.h"

enum class RegisterAccessMode : uint32_t { ReadWrite = 0, ReadOnly = 1, WriteOnly = 2 };

class CMmioRegister : public CPoolObject {
 public:
  CMmioRegister() = default;
  CMmioRegister(IRegisterDevice* accessor, uint32_t address, RegisterAccessMode mode) {
    Init(accessor, address, mode);
  }
  // Destruction leaves the object unusable (status 17) and forgets the
  // accessor, as a destroyed block's registers are.
  virtual ~CMmioRegister();
  CMmioRegister(const CMmioRegister&) = delete;
  CMmioRegister& operator=(const CMmioRegister&) = delete;

  // For registers embedded in a block: binds the register (status 9 when
  // there is no accessor).
  void Init(IRegisterDevice* accessor, uint32_t address, RegisterAccessMode mode);

  // 0 when unusable or when the accessor fails; a write-only register gives
  // the value last written without touching the bus.
  virtual uint32_t Read();
  // Ignored when unusable or read-only.
  virtual void Write(uint32_t value);

  DrvStatus Status() const { return status_; }
  uint32_t Address() const { return address_; }
  RegisterAccessMode Mode() const { return mode_; }
  uint32_t CachedValue() const { return value_; }

 private:
  IRegisterDevice* accessor_ = nullptr;
  uint32_t address_ = 0;
  RegisterAccessMode mode_ = RegisterAccessMode::ReadWrite;
  uint32_t value_ = 0;
  DrvStatus status_ = Status::BadArgument;
};
