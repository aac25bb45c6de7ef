// Test support: the decoder's register-access table over a chip-bench bus:
// every entry is one I2C transfer to the decoder (16-bit register address,
// most significant byte first on the wire), as the decoder layer's table
// does for the registers outside its high-latency port.
#pragma once

#include <cstdint>
#include <functional>

#include "driver/os/decoder_interfaces.h"
#include "sim/bridge/i2c_bus.h"

class CSimDecoderRegisters {
 public:
  CSimDecoderRegisters(sim::I2cBus& bus, uint8_t address);
  CSimDecoderRegisters(const CSimDecoderRegisters&) = delete;
  CSimDecoderRegisters& operator=(const CSimDecoderRegisters&) = delete;

  tmRegAccessCInterface* Table() { return &table_; }
  uint64_t Accesses() const { return accesses_; }
  // Every access from now on answers `status` (0: normal again).
  void FailWith(uint32_t status) { failWith_ = status; }
  // Runs at the start of every access with its register and direction, on
  // the caller's thread (a test may hold the caller there).
  std::function<void(uint32_t reg, bool write)> onAccess;

 private:
  static uint32_t SetReg(tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength,
                         const uint8_t* data, uint32_t length);
  static uint32_t GetReg(tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength, uint8_t* buffer,
                         uint32_t length);
  bool SendSubAddress(const uint8_t* sub, uint32_t subLength);
  static uint32_t RegisterOf(const uint8_t* sub, uint32_t subLength);

  tmRegAccessCInterface table_{};
  sim::I2cBus& bus_;
  uint8_t address_;
  uint64_t accesses_ = 0;
  uint32_t failWith_ = 0;
};
