/*
 * Two I2C slaves that share one pattern: the first bytes of a write set an internal pointer, later
 * bytes are stored from it, and reads stream from it. A read start leaves the pointer where the
 * last write set it, so a write of the address followed by a repeated-start read reads from there.
 * The register chip wraps indices modulo its size; the EEPROM wraps writes inside a page and reads
 * over the whole array.
 */
#include "sim/chips/i2c_register_chip.h"

#include <algorithm>

namespace sim {

I2cRegisterChip::I2cRegisterChip(uint8_t address, uint32_t subAddressBytes, uint32_t size)
    : I2cSlave(address), regs_(size, 0), subAddressBytes_(subAddressBytes) {}

bool I2cRegisterChip::OnStart(bool read) {
  // Only a write start resets the sub-address count; a read keeps the pointer.
  if (!read) {
    addressBytesSeen_ = 0;
  }
  return true;
}

bool I2cRegisterChip::OnWrite(uint8_t byte) {
  if (addressBytesSeen_ < subAddressBytes_) {
    // Example with two sub-address bytes 0x01, 0x23: the pointer becomes 0x123, which in a
    // 256-byte file lands on register 0x23; pointer_ itself is only reduced when used as an index.
    pointer_ = addressBytesSeen_ == 0 ? byte : ((pointer_ << 8) | byte);
    ++addressBytesSeen_;
    return true;
  }
  uint32_t index = pointer_ % regs_.size();
  regs_[index] = byte;
  OnRegisterWritten(index, byte);
  ++pointer_;
  return true;
}

uint8_t I2cRegisterChip::OnRead(bool masterAcks) {
  (void)masterAcks;
  return regs_[pointer_++ % regs_.size()];
}

I2cEeprom::I2cEeprom(uint8_t address, uint32_t size, uint32_t pageSize)
    : I2cSlave(address), memory_(size, 0xFF), pageSize_(pageSize) {}

void I2cEeprom::Load(const std::vector<uint8_t>& image, uint32_t at) {
  // Bytes that would fall past the end of the memory are dropped.
  for (size_t i = 0; i < image.size() && at + i < memory_.size(); ++i) memory_[at + i] = image[i];
}

bool I2cEeprom::OnStart(bool read) {
  if (!read) addressBytesSeen_ = 0;
  return true;
}

bool I2cEeprom::OnWrite(uint8_t byte) {
  if (addressBytesSeen_ < 2) {
    // Kept inside the array after each byte: a read may follow the first
    // address byte alone.
    pointer_ = addressBytesSeen_ == 0 ? uint32_t(byte) << 8 : (pointer_ | byte);
    pointer_ %= memory_.size();
    ++addressBytesSeen_;
    return true;
  }
  memory_[pointer_] = byte;
  uint32_t page = pointer_ & ~(pageSize_ - 1);
  // Example with 32-byte pages: a write at 0x53F stores there and moves to 0x520, the start of the
  // same page, not to 0x540.
  pointer_ = (page + ((pointer_ + 1) & (pageSize_ - 1))) % uint32_t(memory_.size());
  return true;
}

uint8_t I2cEeprom::OnRead(bool masterAcks) {
  (void)masterAcks;
  uint8_t byte = memory_[pointer_];
  pointer_ = (pointer_ + 1) % memory_.size();
  return byte;
}

}  // namespace sim
