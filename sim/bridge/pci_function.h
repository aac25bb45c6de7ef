// The card's PCI function: identity, command register, one 1 MB memory BAR,
// and power management (control/status at 0x78). Bits 0-1 of 0x78 select
// D0..D3; while in D3hot the function does not answer memory reads (all ones)
// and ignores memory writes, and the way back to D0 resets the whole card.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

struct CardConfig {
  uint16_t vendorId = 0x1131;
  uint16_t deviceId = 0x7160;
  uint8_t revision = 1;
  uint16_t subsystemVendorId = 0x1131;
  uint16_t subsystemId = 0x2000;
  // Silicon that behaves as revision 2 or later: the revision probe bit
  // (general register 0x12010, bit 28) holds what is written.
  bool revisionBitLatches = false;
};

class PciFunction {
 public:
  static constexpr uint32_t kBarSize = 0x100000;
  static constexpr uint32_t kPmControl = 0x78;
  static constexpr uint32_t kVendorControl = 0x58;

  explicit PciFunction(const CardConfig& config);

  // Byte-granular configuration access; returns bytes transferred.
  uint32_t Read(uint32_t offset, void* buffer, uint32_t length) const;
  uint32_t Write(uint32_t offset, const void* buffer, uint32_t length);

  uint32_t Dword(uint32_t offset) const;
  uint32_t PowerState() const { return space_[kPmControl] & 3; }
  bool MemoryEnabled() const { return space_[4] & 2; }

  // Set by the card: called when a write moved the function from D3hot to D0.
  bool TakeResetRequest() {
    bool r = resetRequested_;
    resetRequested_ = false;
    return r;
  }

 private:
  void Set(uint32_t offset, uint32_t value, uint32_t bytes);
  std::array<uint8_t, 256> space_{};
  std::array<uint8_t, 256> writable_{};
  bool resetRequested_ = false;
};

}  // namespace sim
