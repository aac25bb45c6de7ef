/*
 * Implements one 32-bit register: Init binds an accessor, address and mode, Read and Write pass
 * the four-byte address and value through the accessor, and value_ caches the last value read or
 * written.
 */
#include "driver/bridge/mmio_register.h"

CMmioRegister::~CMmioRegister() {
  status_ = Status::NotInitialised;
  accessor_ = nullptr;
  address_ = 0;
  mode_ = RegisterAccessMode::ReadWrite;
  value_ = 0;
}

void CMmioRegister::Init(IRegisterDevice* accessor, uint32_t address, RegisterAccessMode mode) {
  accessor_ = accessor;
  address_ = address;
  mode_ = mode;
  value_ = 0;
  status_ = accessor ? Status::Ok : Status::BadArgument;
}

uint32_t CMmioRegister::Read() {
  if (status_ != Status::Ok) return 0;
  if (mode_ == RegisterAccessMode::WriteOnly) return value_;
  uint32_t value = 0;
  if (accessor_->Read(reinterpret_cast<const uint8_t*>(&address_), 4, reinterpret_cast<uint8_t*>(&value),
                      4) != Status::Ok)
    value = 0;
  // Even a failed read's 0 is cached, so CachedValue matches what the last Read returned.
  value_ = value;
  return value;
}

void CMmioRegister::Write(uint32_t value) {
  if (status_ != Status::Ok || mode_ == RegisterAccessMode::ReadOnly) return;
  value_ = value;
  accessor_->Write(reinterpret_cast<const uint8_t*>(&address_), 4, reinterpret_cast<const uint8_t*>(&value),
                   4);
}
