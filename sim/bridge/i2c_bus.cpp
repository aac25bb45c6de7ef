/*
 * Simulates an I2C bus for a master that calls Start, then WriteByte or ReadByte, then Stop. Start
 * picks the first attached slave whose address matches and whose gate, if any, allows it. Each
 * transfer is logged in messages_ with its address byte, acknowledge and data bytes.
 */
#include "sim/bridge/i2c_bus.h"

#include <algorithm>

namespace sim {

void I2cBus::Attach(I2cSlave* slave, Gate gate) {
  slaves_.push_back({slave, std::move(gate)});
}

void I2cBus::Detach(I2cSlave* slave) {
  std::erase_if(slaves_, [&](const Attached& a) { return a.slave == slave; });
  // Cleared so later bytes cannot reach a detached slave.
  if (current_ == slave) current_ = nullptr;
}

I2cSlave* I2cBus::Find(uint8_t address) const {
  for (const auto& a : slaves_) {
    // The R/W bit is ignored; a gated-off slave is skipped, so a later one with the same address
    // may answer.
    if (a.slave->Address() != (address & 0xFE)) continue;
    if (a.gate && !a.gate()) continue;
    return a.slave;
  }
  return nullptr;
}

bool I2cBus::Start(uint8_t addressByte) {
  inTransfer_ = true;
  I2cSlave* slave = Find(addressByte);
  // OnStart runs only for a found slave that acknowledges its address; bit 0 of the address byte
  // marks a read.
  bool ack = slave && !slave->AddressNack() && slave->OnStart(addressByte & 1);
  current_ = ack ? slave : nullptr;
  // Logged even on NACK, so failed addresses show in the record.
  messages_.push_back({addressByte, ack, {}});
  return ack;
}

bool I2cBus::WriteByte(uint8_t byte) {
  if (!messages_.empty()) messages_.back().bytes.push_back(byte);
  // After a NACK, bytes are still logged but report no acknowledge.
  return current_ && current_->OnWrite(byte);
}

uint8_t I2cBus::ReadByte(bool masterAcks) {
  // Nobody drives SDA: the pull-ups make it all ones.
  uint8_t byte = current_ ? current_->OnRead(masterAcks) : 0xFF;
  if (!messages_.empty()) messages_.back().bytes.push_back(byte);
  return byte;
}

void I2cBus::Stop() {
  if (current_) current_->OnStop();
  current_ = nullptr;
  inTransfer_ = false;
}

}  // namespace sim
