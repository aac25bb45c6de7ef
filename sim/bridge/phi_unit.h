// The parallel host interface: a register block at 0xF000 and device windows
// in the BAR, four 2 KB windows of slot type 0 at 0x10000 + 0x800 x slot and
// eight 64 KB windows of slot type 1 at (slot + 2) << 16. Accesses to a window
// reach the device attached to that slot.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "sim/bridge/unit.h"

namespace sim {

class PhiDevice {
 public:
  virtual ~PhiDevice() = default;
  virtual uint32_t OnRead(uint32_t offset) = 0;
  virtual void OnWrite(uint32_t offset, uint32_t value) = 0;
};

class PhiUnit : public Unit {
 public:
  PhiUnit();

  void Attach(uint32_t slotType, uint32_t slot, PhiDevice* device) { devices_[{slotType, slot}] = device; }

  // Window decoding of a BAR offset: true when it lies in a window.
  static bool Decode(uint32_t barOffset, uint32_t* slotType, uint32_t* slot, uint32_t* windowOffset);
  uint32_t WindowRead(uint32_t barOffset);
  void WindowWrite(uint32_t barOffset, uint32_t value);

 private:
  PhiDevice* DeviceAt(uint32_t slotType, uint32_t slot) const;
  std::map<std::pair<uint32_t, uint32_t>, PhiDevice*> devices_;
};

}  // namespace sim
