// Test support: an IRegisterDevice straight onto a chip-bench bus (what a
// bridge I2C handle is to a chip): each call one transfer, the sub-address
// bytes first (most significant first), counting calls; failures scripted.
#pragma once

#include <cstdint>
#include <functional>

#include "driver/os/pool.h"
#include "driver/os/register_device.h"
#include "sim/bridge/i2c_bus.h"

class CSimRegisterDevice : public IRegisterDevice, public CPoolObject {
 public:
  CSimRegisterDevice(sim::I2cBus& bus, uint8_t address) : bus_(bus), address_(address) {}

  DrvStatus Write(const uint8_t* sub, uint32_t width, const uint8_t* data, uint32_t length) override {
    ++calls_;
    if (failWrites_ != 0) return failWrites_;
    if (sub == nullptr || data == nullptr) return Status::NullPointer;
    if (onWrite) onWrite(sub[0]);
    bool ok = bus_.Start(address_);
    for (uint32_t i = width; ok && i > 0; --i) ok = bus_.WriteByte(sub[i - 1]);
    for (uint32_t i = 0; ok && i < length; ++i) ok = bus_.WriteByte(data[i]);
    bus_.Stop();
    return ok ? Status::Ok : Status::I2cWriteFailure;
  }
  DrvStatus Read(const uint8_t* sub, uint32_t width, uint8_t* buffer, uint32_t length) override {
    ++calls_;
    if (sub == nullptr || buffer == nullptr) return Status::NullPointer;
    bool ok = bus_.Start(address_);
    for (uint32_t i = width; ok && i > 0; --i) ok = bus_.WriteByte(sub[i - 1]);
    ok = ok && bus_.Start(address_ | 1);
    for (uint32_t i = 0; ok && i < length; ++i) buffer[i] = bus_.ReadByte(i + 1 < length);
    bus_.Stop();
    return ok ? Status::Ok : Status::I2cReadFailure;
  }
  DrvStatus Invalidate() override { return Status::Ok; }
  DrvStatus AttachGate(IRegisterGate* gate) override {
    return gate == nullptr ? Status::NullPointer : Status::NotSupported;
  }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return Status::NotSupported; }

  uint64_t Calls() const { return calls_; }
  // Called with the first sub-address byte of every write.
  std::function<void(uint8_t sub)> onWrite;
  // Every write from now on answers `status` (0: normal again).
  void FailWrites(DrvStatus status) { failWrites_ = status; }

 private:
  sim::I2cBus& bus_;
  uint8_t address_;
  uint64_t calls_ = 0;
  DrvStatus failWrites_ = 0;
};
