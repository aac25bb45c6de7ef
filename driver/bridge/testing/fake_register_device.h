// Test double: a register device that stores 32-bit values by address and
// records every access. Used by the register-model tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "driver/os/register_device.h"

// Keeps one 32-bit value per address in values and appends every successful access to log; a
// non-Ok failWith makes Read and Write return it without touching either. Gates are not supported
// and Invalidate does nothing.
class CFakeRegisterDevice : public IRegisterDevice {
 public:
  struct Access {
    bool write;
    uint32_t address;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };

  // Stores at most the first four data bytes; a shorter length leaves the value's upper bytes
  // zero.
  DrvStatus Write(const uint8_t* subAddress, uint32_t width, const uint8_t* data, uint32_t length) override {
    if (failWith) return failWith;
    uint32_t address = Address(subAddress, width), value = 0;
    std::memcpy(&value, data, length < 4 ? length : 4);
    values[address] = value;
    log.push_back({true, address, value});
    return Status::Ok;
  }
  DrvStatus Read(const uint8_t* subAddress, uint32_t width, uint8_t* buffer, uint32_t length) override {
    if (failWith) return failWith;
    // An address never written reads as zero, and the read itself adds that address to values with
    // the value 0.
    uint32_t address = Address(subAddress, width), value = values[address];
    std::memcpy(buffer, &value, length < 4 ? length : 4);
    log.push_back({false, address, value});
    return Status::Ok;
  }
  DrvStatus Invalidate() override { return Status::Ok; }
  DrvStatus AttachGate(IRegisterGate*) override { return Status::NotSupported; }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return Status::NotSupported; }

  std::map<uint32_t, uint32_t> values;
  std::vector<Access> log;
  DrvStatus failWith = Status::Ok;

 private:
  // Only the first min(width, 4) sub-address bytes count, so a wider sub-address is cut to four
  // bytes.
  static uint32_t Address(const uint8_t* subAddress, uint32_t width) {
    uint32_t address = 0;
    std::memcpy(&address, subAddress, width < 4 ? width : 4);
    return address;
  }
};
