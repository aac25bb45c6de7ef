#include "sim/bridge/pci_function.h"

namespace sim {

PciFunction::PciFunction(const CardConfig& config) {
  Set(0x00, config.vendorId, 2);
  Set(0x02, config.deviceId, 2);
  Set(0x04, 0x0006, 2);  // memory space and bus master enabled by the firmware
  Set(0x06, 0x0010, 2);  // capability list
  Set(0x08, config.revision, 1);
  Set(0x09, 0x048000, 3);    // multimedia, other
  Set(0x10, 0x00000000, 4);  // 32-bit memory BAR, assigned by the platform
  Set(0x2C, config.subsystemVendorId, 2);
  Set(0x2E, config.subsystemId, 2);
  Set(0x34, 0x74, 1);
  Set(0x3D, 0x01, 1);  // INTA
  Set(kVendorControl, 0x00000002, 4);
  Set(0x74, 0x0001, 2);  // power-management capability, last in the list
  Set(0x76, 0x0003, 2);

  writable_[0x04] = 0x46;  // memory, bus master, parity
  writable_[0x05] = 0x05;  // SERR, interrupt disable
  for (uint32_t i = 0x10; i < 0x14; ++i) writable_[i] = 0xFF;
  writable_[0x10] = 0x00;
  writable_[0x11] = 0x00;
  writable_[0x12] = 0xF0;  // 1 MB BAR: address bits 20 and up
  writable_[0x3C] = 0xFF;
  for (uint32_t i = kVendorControl; i < kVendorControl + 4; ++i) writable_[i] = 0xFF;
  writable_[kPmControl] = 0x03;
}

void PciFunction::Set(uint32_t offset, uint32_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) space_[offset + i] = uint8_t(value >> (8 * i));
}

uint32_t PciFunction::Dword(uint32_t offset) const {
  uint32_t value = 0;
  Read(offset & ~3u, &value, 4);
  return value;
}

uint32_t PciFunction::Read(uint32_t offset, void* buffer, uint32_t length) const {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t n = 0;
  for (; n < length && offset + n < space_.size(); ++n) out[n] = space_[offset + n];
  return n;
}

uint32_t PciFunction::Write(uint32_t offset, const void* buffer, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t stateBefore = PowerState();
  uint32_t n = 0;
  for (; n < length && offset + n < space_.size(); ++n) {
    uint32_t at = offset + n;
    space_[at] = uint8_t((space_[at] & ~writable_[at]) | (in[n] & writable_[at]));
  }
  if (stateBefore == 3 && PowerState() == 0) resetRequested_ = true;
  return n;
}

}  // namespace sim
