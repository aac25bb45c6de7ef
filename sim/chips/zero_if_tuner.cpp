/*
 * Models the tuner's register writes: the identity register ignores writes, a rising filter-load
 * bit latches the filter code, and a write message starting at a synthesiser register counts one
 * retune.
 */
#include "sim/chips/zero_if_tuner.h"

namespace sim {

ZeroIfTunerModel::ZeroIfTunerModel(uint8_t address, ICardHost& clock)
    : TimedRegisterChip("zero-IF tuner", address, 1, 16, clock) {
  SetReg(kRestart, kNotRunning);
  SetReg(kIdentity, kIdentityValue);
}

void ZeroIfTunerModel::WriteAt(uint32_t reg, uint8_t value) {
  // Taken before the write, so only a 0-to-1 edge of the load bit latches the code.
  uint8_t before = Reg(reg);
  if (reg == kIdentity) return;  // read only
  TimedRegisterChip::WriteAt(reg, value);
  if (reg == kReferenceDivider && (value & kFilterLoad) && !(before & kFilterLoad)) {
    filterCode_ = Reg(kFilterCode);
    ++filterLoads_;
  }
}

void ZeroIfTunerModel::MessageEnded(const Transaction& message) {
  // One count per message, however many synthesiser bytes it carries.
  if (!message.read && !message.bytes.empty() && message.reg <= kSynthLow) ++retunes_;
}

}  // namespace sim
