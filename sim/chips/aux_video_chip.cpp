/*
 * Adds a reset line to a one-byte-sub-address register chip. Each reset-pin call is logged with
 * its time, and entering the active level clears all 256 registers and counts one reset. Bus
 * writes are dropped for as long as the line stays active.
 */
#include "sim/chips/aux_video_chip.h"

namespace sim {

AuxVideoChipModel::AuxVideoChipModel(uint8_t address, ICardHost& clock, uint8_t resetPin, bool activeLevel)
    : TimedRegisterChip("aux video chip", address, 1, 256, clock),
      resetPin_(resetPin),
      activeLevel_(activeLevel) {}

void AuxVideoChipModel::OnPin(uint8_t pin, bool level) {
  if (pin != resetPin_) return;
  // Every call for the reset pin is logged, even one that repeats the current level.
  resetLog_.push_back({Now(), level});
  bool held = level == activeLevel_;
  // The registers clear only on the edge into reset, so repeated active calls do not count as
  // extra resets.
  if (held && !inReset_) {
    ++resets_;
    for (uint32_t r = 0; r < 256; ++r) SetReg(r, 0);
  }
  inReset_ = held;
}

void AuxVideoChipModel::WriteAt(uint32_t reg, uint8_t value) {
  if (inReset_) return;  // held in reset: writes are lost
  TimedRegisterChip::WriteAt(reg, value);
}

// Reads through `Reg`, so it shows the state after any reset clears.
std::vector<uint8_t> AuxVideoChipModel::Registers(uint8_t first, uint32_t length) const {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < length; ++i) out.push_back(Reg(first + i));
  return out;
}

}  // namespace sim
