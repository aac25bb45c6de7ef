/*
 * Models the clock generation unit's fourteen dividers and the general registers' revision probe
 * as Unit subclasses that take the writes to their own offsets and store the result with Poke.
 */
#include "sim/bridge/clock_units.h"

namespace sim {

CguUnit::CguUnit() : Unit("CGU", 0x13000, 0xC6D0) {
  PowerOnReset();
}

// Encode(1, 25) gives 4 | 1 | 24 << 3 | 0xFF << 11, and Frequency decodes d = -int8(0xFF) = 1 and
// e = 24 + 1 = 25, so 2500 x 1 / 25 = 100.
uint32_t CguUnit::Encode(uint32_t d, uint32_t e) {
  uint32_t value = 4;
  if ((10 * d) / e < 5) value |= 1;
  value |= ((e - d) & 0xFF) << 3;
  value |= ((0u - d) & 0xFF) << 11;
  return value;
}

uint32_t CguUnit::Frequency(uint32_t divider) const {
  uint32_t value = Divider(divider);
  int d = -int(int8_t((value >> 11) & 0xFF));
  int e = int((value >> 3) & 0xFF) + d;
  if (d <= 0 || e <= 0) return 0;
  return uint32_t(2500 * d / e);
}

void CguUnit::PowerOnReset() {
  Unit::PowerOnReset();
  // Every divider comes up at 2500 / 25 = 100.
  for (uint32_t i = 0; i < kDividers; ++i) Poke(kDividerBase + 4 * i, Encode(1, 25));
}

bool CguUnit::WriteRegister(uint32_t offset, uint32_t value) {
  if (offset >= kDividerBase && offset < kDividerBase + 4 * kDividers && (offset & 3) == 0) {
    // The update request is counted but stored with bit 1 clear, so a read never shows it pending.
    if (value & 2) ++updates_;
    Poke(offset, value & ~2u);  // the divider takes the value at once
    return true;
  }
  return false;
}

GregUnit::GregUnit(bool revisionBitLatches)
    : Unit("GREG", 0x12000, 0x6E60), revisionBitLatches_(revisionBitLatches) {}

bool GregUnit::WriteRegister(uint32_t offset, uint32_t value) {
  // Bit 28 is dropped only on silicon whose bit does not latch; every other write returns false.
  if (offset == 0x010 && !revisionBitLatches_) {
    Poke(offset, value & ~0x10000000u);
    return true;
  }
  return false;
}

}  // namespace sim
