// Test support: an II2cBus straight onto a chip-bench bus (no bridge in
// between, no bus time), counting the transfers it moves. A hook may bracket
// the transfers to one address (the way the I2C port opens the decoder's
// pass-through around the tuner's transfers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "sim/bridge/i2c_bus.h"

class CSimI2cBus : public II2cBus, public CPoolObject {
 public:
  explicit CSimI2cBus(sim::I2cBus& bus) : bus_(bus) {}

  DrvStatus SetSpeed(uint32_t speedCode) override;
  // 24 when the address or a byte is not acknowledged.
  DrvStatus Write(uint8_t address, const uint8_t* data, uint32_t length) override;
  // 24 for an unacknowledged write part, 23 for an unacknowledged read.
  DrvStatus WriteRead(uint8_t address, const uint8_t* writeData, uint32_t writeLength, uint8_t* readBuffer,
                      uint32_t readLength) override;

  // Called with true before and false after every transfer to `address`.
  void Bracket(uint8_t address, std::function<void(bool open)> hook) { brackets_[address] = std::move(hook); }
  // The n-th transfer from now on fails with `status` (n = 1: the next).
  void FailNth(uint32_t n, DrvStatus status) {
    failAt_ = n == 0 ? 0 : transfers_ + n;
    failStatus_ = status;
  }
  uint64_t Transfers() const { return transfers_; }
  std::map<uint8_t, uint64_t>& TransfersTo() { return perAddress_; }
  uint32_t Speed() const { return speed_; }
  uint32_t SpeedChanges() const { return speedChanges_; }

 private:
  template <typename Transfer>
  DrvStatus Run(uint8_t address, Transfer&& transfer);

  sim::I2cBus& bus_;
  std::map<uint8_t, std::function<void(bool)>> brackets_;
  std::map<uint8_t, uint64_t> perAddress_;
  uint64_t transfers_ = 0;
  uint64_t failAt_ = 0;
  DrvStatus failStatus_ = 24;
  uint32_t speed_ = 0;
  uint32_t speedChanges_ = 0;
};
