// A generic I2C chip with a register file: the first one or two bytes of a
// write set the register pointer (most significant byte first), further bytes
// are stored from the pointer on with auto-increment; reads return bytes from
// the pointer on. Stands in for simple chips and for the register side of
// chips whose behaviour is not modelled further.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bridge/i2c_bus.h"

namespace sim {

class I2cRegisterChip : public I2cSlave {
 public:
  I2cRegisterChip(uint8_t address, uint32_t subAddressBytes, uint32_t size);

  uint8_t Reg(uint32_t index) const { return regs_[index % regs_.size()]; }
  void SetReg(uint32_t index, uint8_t value) { regs_[index % regs_.size()] = value; }
  uint32_t Pointer() const { return pointer_; }

  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;
  uint8_t OnRead(bool masterAcks) override;
  void OnStop() override {}

 protected:
  // Hook for chips that react to register writes.
  virtual void OnRegisterWritten(uint32_t index, uint8_t value) {
    (void)index;
    (void)value;
  }
  std::vector<uint8_t> regs_;

 private:
  uint32_t subAddressBytes_;
  uint32_t pointer_ = 0;
  uint32_t addressBytesSeen_ = 0;
};

// Board EEPROM with a 16-bit word address (24C-series style, write pages
// of 32 bytes unless given, that wrap within the page).
class I2cEeprom : public I2cSlave {
 public:
  static constexpr uint32_t kPageSize = 32;

  // `pageSize` is a power of two.
  I2cEeprom(uint8_t address, uint32_t size, uint32_t pageSize = kPageSize);

  void Load(const std::vector<uint8_t>& image, uint32_t at = 0);
  const std::vector<uint8_t>& Contents() const { return memory_; }

  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;
  uint8_t OnRead(bool masterAcks) override;
  void OnStop() override {}

 private:
  std::vector<uint8_t> memory_;
  uint32_t pageSize_;
  uint32_t pointer_ = 0;
  uint32_t addressBytesSeen_ = 0;
};

}  // namespace sim
