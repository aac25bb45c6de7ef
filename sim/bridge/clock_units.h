// Clock generation unit (0x13000) and general registers (0x12000).
#pragma once

#include <cstdint>

#include "sim/bridge/unit.h"

namespace sim {

// Fourteen clock dividers at 0x218 + 4 x index. Register format: bit 0 set
// when (10 x d) / e < 5, bit 1 update request (cleared once the value is
// taken), bit 2 always 1, bits 3-10 e - d, bits 11-18 the two's complement of
// d; the divider runs at 2500 x d / e.
class CguUnit : public Unit {
 public:
  static constexpr uint32_t kDividers = 14;
  static constexpr uint32_t kDividerBase = 0x218;

  CguUnit();

  static uint32_t Encode(uint32_t d, uint32_t e);
  // Frequency the divider runs at now (0 when the register is malformed).
  uint32_t Frequency(uint32_t divider) const;
  uint32_t Divider(uint32_t divider) const { return Peek(kDividerBase + 4 * divider); }
  uint32_t UpdatesTaken() const { return updates_; }

  void PowerOnReset() override;

 protected:
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  uint32_t updates_ = 0;
};

// General registers. Register 0x010 is the revision probe: on silicon of
// revision 2 and later its bit 28 holds what was written; older silicon
// reads it as 0.
class GregUnit : public Unit {
 public:
  explicit GregUnit(bool revisionBitLatches);

 protected:
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  bool revisionBitLatches_;
};

}  // namespace sim
