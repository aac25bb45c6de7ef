/*
 * Implements the register window shared by all units. Read and Write first offer each offset to
 * the subclass hook, then handle the common block at 0xFE0-0xFFC. Any other offset is plain
 * storage in a map that reads 0 until written. Writing bit 0 of the reset register counts a reset,
 * runs UnitReset and arms the busy reads.
 */
#include "sim/bridge/unit.h"

#include <utility>

namespace sim {

Unit::Unit(std::string name, uint32_t base, uint32_t moduleId)
    : name_(std::move(name)), base_(base), moduleId_(moduleId) {}

uint32_t Unit::Peek(uint32_t offset) const {
  auto it = regs_.find(offset);
  return it == regs_.end() ? 0 : it->second;
}

void Unit::PowerOnReset() {
  regs_.clear();
  intStatus_ = 0;
  intEnable_ = 0;
  power_ = 0;
  resetReadsLeft_ = 0;
}

uint32_t Unit::Read(uint32_t offset) {
  uint32_t value = 0;
  if (ReadRegister(offset, &value)) return value;
  switch (offset) {
    case kIntStatus:
      return intStatus_;
    case kIntEnable:
      return intEnable_;
    case kIntClear:
    case kIntSet:
      return 0;  // write-only
    case kReset:
      if (resetReadsLeft_ > 0) {
        --resetReadsLeft_;
        return 1;
      }
      return 0;
    case kPower:
      return power_;
    case kModuleId:
      return moduleId_;
    default:
      return Peek(offset);
  }
}

void Unit::Write(uint32_t offset, uint32_t value) {
  if (WriteRegister(offset, value)) return;
  switch (offset) {
    case kIntStatus:
    case kModuleId:
      return;  // read-only
    case kIntEnable:
      intEnable_ = value;
      return;
    case kIntClear:
      // Write-one-to-clear: status 0x6 with value 0x2 leaves 0x4.
      intStatus_ &= ~value;
      return;
    case kIntSet:
      intStatus_ |= value;
      return;
    case kReset:
      if (value & 1) {
        ++unitResets_;
        UnitReset();
        // This is armed after UnitReset because the default UnitReset calls PowerOnReset, which
        // zeroes this counter. With the default of 1, exactly one following read returns 1.
        resetReadsLeft_ = resetBusyReads_;
      }
      return;
    case kPower:
      power_ = value;
      return;
    default:
      regs_[offset] = value;
  }
}

}  // namespace sim
