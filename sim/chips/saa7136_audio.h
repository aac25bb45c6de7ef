// The SAA7136's audio core as its registers behind the high-latency port show
// it: a block hosted by the chip for 0x600-0x6FF (the version word at
// 0x630-0x633 stays the chip's), reached only through the port.
//
// - 0x604 (status, three bytes): bits 4:0 the sound standard the core
//   reports, the flags above them as a test sets them (stereo, two languages,
//   the second-language carrier and the stereo flag of the digital-sound
//   standards among them). Writes are ignored.
// - 0x658 (control): bits 1:0 the standard mode (1 forced), bits 6:2 the
//   forced code, bit 7 restart. A 0 -> 1 edge of the restart bit evaluates
//   the control again: in forced mode the forced code is reported from then
//   on, otherwise the standard the core detects (as a test sets it).
// - 0x61C, 0x620, 0x628: measurement words as a test sets them.
// - 0x69C bits 2:0: the outputs' mute (storage); any of them set silences
//   the sound the core sends to the card.
// Every other register of the range reads back as written.
#pragma once

#include <cstdint>

#include "sim/chips/timed_register_chip.h"

namespace sim {

class Saa7136Audio : public RegisterRange {
 public:
  static constexpr uint32_t kFirst = 0x600, kLast = 0x6FF;
  static constexpr uint32_t kVersionFirst = 0x630, kVersionLast = 0x633;

  static constexpr uint32_t kStatus = 0x604;
  static constexpr uint32_t kStandardBits = 0x1F;
  static constexpr uint32_t kStereo = 1u << 5;
  static constexpr uint32_t kDualLanguage = 1u << 6;
  static constexpr uint32_t kFlag11 = 1u << 11;
  static constexpr uint32_t kSecondLanguage = 1u << 12;  // SAP carrier
  static constexpr uint32_t kDigitalStereo = 1u << 16;   // stereo of standards 5, 9, 10, 11
  static constexpr uint32_t kFlagBits = 0xFFFFE0;

  static constexpr uint32_t kMeasureA = 0x61C, kMeasureB = 0x620, kMeasureC = 0x628;

  static constexpr uint32_t kMute = 0x69C;
  static constexpr uint8_t kMuteBits = 0x07;

  static constexpr uint32_t kControl = 0x658;
  static constexpr uint8_t kModeBits = 0x03;
  static constexpr uint8_t kModeForced = 0x01;
  static constexpr uint32_t kCodeShift = 2;
  static constexpr uint8_t kCodeBits = 0x1F;
  static constexpr uint8_t kRestart = 0x80;

  bool Covers(uint32_t reg) const override {
    return reg >= kFirst && reg <= kLast && !(reg >= kVersionFirst && reg <= kVersionLast);
  }
  uint8_t Read(uint32_t reg) override;
  void Write(uint32_t reg, uint8_t value) override;

  // --- What the core receives, for tests ----------------------------------
  void SetDetectedStandard(uint32_t standard) { detected_ = standard & kStandardBits; }
  void SetFlags(uint32_t flags) { flags_ = flags & kFlagBits; }
  // A three-byte register as stored (low byte first).
  void SetWord(uint32_t reg, uint32_t value);

  // --- Observation ---------------------------------------------------------
  // Three bytes from `reg` as a read through the port returns them.
  uint32_t Word(uint32_t reg);
  uint32_t ReportedStandard() const { return forced_ ? forcedCode_ : detected_; }
  uint32_t Restarts() const { return restarts_; }
  bool Muted() const { return (regs_[kMute - kFirst] & kMuteBits) != 0; }

 private:
  uint8_t regs_[kLast - kFirst + 1] = {};
  uint32_t detected_ = 0;
  uint32_t flags_ = 0;
  bool forced_ = false;
  uint32_t forcedCode_ = 0;
  uint32_t restarts_ = 0;
};

}  // namespace sim
