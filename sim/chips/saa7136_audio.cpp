/*
 * Implements the audio core's register behaviour: status bytes are built on each read from the
 * reported standard and the flags, and control writes latch forced mode and code on a restart
 * edge.
 */
#include "sim/chips/saa7136_audio.h"

namespace sim {

uint8_t Saa7136Audio::Read(uint32_t reg) {
  if (reg >= kStatus && reg < kStatus + 3) {
    uint32_t status = ReportedStandard() | flags_;
    // For example, reg 0x605 returns bits 15:8 of the status.
    return uint8_t(status >> (8 * (reg - kStatus)));
  }
  return regs_[reg - kFirst];
}

void Saa7136Audio::Write(uint32_t reg, uint8_t value) {
  if (reg >= kStatus && reg < kStatus + 3) return;  // read-only
  uint8_t before = regs_[reg - kFirst];
  regs_[reg - kFirst] = value;
  // Only a 0 -> 1 restart edge re-evaluates the mode, so rewriting a set restart bit changes
  // nothing.
  if (reg == kControl && !(before & kRestart) && (value & kRestart)) {
    ++restarts_;
    forced_ = (value & kModeBits) == kModeForced;
    forcedCode_ = (value >> kCodeShift) & kCodeBits;
  }
}

void Saa7136Audio::SetWord(uint32_t reg, uint32_t value) {
  for (uint32_t i = 0; i < 3; ++i)
    if (Covers(reg + i)) regs_[reg + i - kFirst] = uint8_t(value >> (8 * i));
}

uint32_t Saa7136Audio::Word(uint32_t reg) {
  uint32_t value = 0;
  // Reading through Read keeps status bytes live, and bytes outside Covers, such as the version
  // word, stay zero.
  for (uint32_t i = 0; i < 3; ++i)
    if (Covers(reg + i)) value |= uint32_t(Read(reg + i)) << (8 * i);
  return value;
}

}  // namespace sim
