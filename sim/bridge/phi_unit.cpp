/*
 * Routes two ranges of BAR offsets to PhiDevice objects registered by slot type and slot, passing
 * each device the offset inside its window.
 */
#include "sim/bridge/phi_unit.h"

namespace sim {

PhiUnit::PhiUnit() : Unit("PHI", 0xF000, 0xF1D0) {}

bool PhiUnit::Decode(uint32_t barOffset, uint32_t* slotType, uint32_t* slot, uint32_t* windowOffset) {
  // Type 0 has four 2 KB windows at 0x10000-0x11FFF; type 1 has eight 64 KB windows at
  // 0x20000-0x9FFFF, e.g. 0x35004 gives slot 1, offset 0x5004.
  if (barOffset >= 0x10000 && barOffset < 0x12000) {
    *slotType = 0;
    *slot = (barOffset - 0x10000) / 0x800;
    *windowOffset = (barOffset - 0x10000) % 0x800;
    return true;
  }
  if (barOffset >= 0x20000 && barOffset < 0xA0000) {
    *slotType = 1;
    *slot = (barOffset >> 16) - 2;
    *windowOffset = barOffset & 0xFFFF;
    return true;
  }
  return false;
}

PhiDevice* PhiUnit::DeviceAt(uint32_t slotType, uint32_t slot) const {
  auto it = devices_.find({slotType, slot});
  return it == devices_.end() ? nullptr : it->second;
}

uint32_t PhiUnit::WindowRead(uint32_t barOffset) {
  uint32_t type, slot, offset;
  if (!Decode(barOffset, &type, &slot, &offset)) return 0;
  PhiDevice* device = DeviceAt(type, slot);
  // Offsets outside both ranges read 0 and an empty slot reads all ones; writes to either are
  // dropped.
  return device ? device->OnRead(offset) : 0xFFFFFFFF;
}

void PhiUnit::WindowWrite(uint32_t barOffset, uint32_t value) {
  uint32_t type, slot, offset;
  if (!Decode(barOffset, &type, &slot, &offset)) return;
  if (PhiDevice* device = DeviceAt(type, slot)) device->OnWrite(offset, value);
}

}  // namespace sim
