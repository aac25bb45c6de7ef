// Test double: a tmRegAccessCInterface over a register file of bytes
// addressed by the sub-address (read as a little-endian number), with an
// access log and a failure per direction or per register.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "driver/os/device_access.h"

class FakeChipAccess {
 public:
  struct Access {
    bool write;
    uint32_t reg;
    uint32_t subAddressLength;
    std::vector<uint8_t> bytes;
    bool operator==(const Access&) const = default;
  };

  FakeChipAccess() {
    table_.DeInit = &DeInit;
    table_.SetReg = &SetReg;
    table_.GetReg = &GetReg;
    table_.privateData = this;
  }
  FakeChipAccess(const FakeChipAccess&) = delete;
  FakeChipAccess& operator=(const FakeChipAccess&) = delete;

  tmRegAccessCInterface* Table() { return &table_; }

  uint8_t Byte(uint32_t reg) const {
    auto it = regs.find(reg);
    return it == regs.end() ? 0 : it->second;
  }
  void SetBytes(uint32_t reg, std::vector<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) regs[reg + uint32_t(i)] = bytes[i];
  }
  std::vector<Access> Writes() const {
    std::vector<Access> out;
    for (const auto& a : log)
      if (a.write) out.push_back(a);
    return out;
  }

  std::map<uint32_t, uint8_t> regs;
  std::vector<Access> log;
  uint32_t failWrites = 0;  // status for every write
  uint32_t failReads = 0;
  std::set<uint32_t> failWriteRegs;  // writes starting at these fail with 24
  uint32_t deInits = 0;
  // Called after each write lands (a test can hold the writer there).
  std::function<void(uint32_t reg)> afterWrite;
  // Called before each read is answered (a test can change what it reads).
  std::function<void(uint32_t reg)> beforeRead;

 private:
  static FakeChipAccess* Self(tmRegAccessCInterface* table) {
    return static_cast<FakeChipAccess*>(table->privateData);
  }
  static uint32_t Reg(const uint8_t* sub, uint32_t length) {
    uint32_t reg = 0;
    if (sub) std::memcpy(&reg, sub, length < 4 ? length : 4);
    return reg;
  }
  static uint32_t DeInit(tmRegAccessCInterface* table) {
    ++Self(table)->deInits;
    return 0;
  }
  static uint32_t SetReg(tmRegAccessCInterface* table, const uint8_t* sub, uint32_t subLength,
                         const uint8_t* data, uint32_t length) {
    FakeChipAccess* self = Self(table);
    uint32_t reg = Reg(sub, subLength);
    if (self->failWrites) return self->failWrites;
    if (self->failWriteRegs.count(reg)) return 24;
    self->log.push_back({true, reg, subLength, std::vector<uint8_t>(data, data + length)});
    for (uint32_t i = 0; i < length; ++i) self->regs[reg + i] = data[i];
    if (self->afterWrite) self->afterWrite(reg);
    return 0;
  }
  static uint32_t GetReg(tmRegAccessCInterface* table, const uint8_t* sub, uint32_t subLength,
                         uint8_t* buffer, uint32_t length) {
    FakeChipAccess* self = Self(table);
    uint32_t reg = Reg(sub, subLength);
    if (self->failReads) return self->failReads;
    if (self->beforeRead) self->beforeRead(reg);
    for (uint32_t i = 0; i < length; ++i) buffer[i] = self->Byte(reg + i);
    self->log.push_back({false, reg, subLength, std::vector<uint8_t>(buffer, buffer + length)});
    return 0;
  }

  tmRegAccessCInterface table_{};
};
