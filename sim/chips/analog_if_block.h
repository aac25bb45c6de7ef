// The A/V decoder's analog TV IF demodulator: a block of 8-bit registers at
// 0x580-0x5B4 (and bit 5 of 0x06B) with its own state, hosted by the chip
// that carries it (a register chip with a 16-bit sub-address).
//
// The standard mode (0x580: 1 M/N, 2 B, 4 G/H, 8 I, 16 D/K, 32 L, 64 L')
// reads back as written and sets the IF the block expects the vision carrier
// at (5.75, 6.75, 7.75, 7.75, 7.75, 7.75, 1.75 MHz), unless an IF word
// (0x587-0x589, IF = 13.5 MHz * (1 - word / 2^24)) was written after it.
// What it reads:
// - 0x5A0 non-zero while an analog TV carrier lies within 1.5 MHz of that IF;
// - 0x5A1 the AFC: the carrier's distance in steps of 6,750/512 kHz as a
//   signed 7-bit number (positive when the station lies above the frequency
//   the tuner aimed at);
// - 0x5A2 the level (an AGC reading: lower for a stronger signal);
// - 0x5A3 bit 0 vision lock (a station of the mode's modulation within the
//   AFC range, settled since the last retune or restart), bit 1 also the
//   mode's sound carrier spacing.
// - 0x59A (storage) decides what the block's video output shows: bit 2
//   mutes it, bit 1 blanks it while there is no vision lock.
// Knobs: never locks, late lock, lock that drops, no signal.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class AnalogIfBlock : public RegisterRange {
 public:
  // The block's registers, in the decoder's names.
  static constexpr uint32_t kFirst = 0x580, kLast = 0x5B4;
  static constexpr uint32_t kStandardMode = 0x580;
  static constexpr uint8_t kModeRestart = 0x80;
  static constexpr uint32_t kRestartPulse = 0x581;
  static constexpr uint32_t kAfcControl = 0x583;
  static constexpr uint32_t kIfWordLow = 0x587, kIfWordMid = 0x588, kIfWordHigh = 0x589;
  static constexpr uint32_t kSignalPresent = 0x5A0;
  static constexpr uint32_t kAfc = 0x5A1;
  static constexpr uint32_t kLevel = 0x5A2;
  static constexpr uint32_t kLockStatus = 0x5A3;
  static constexpr uint8_t kVisionLock = 0x01, kSoundLock = 0x02;
  static constexpr uint32_t kVideoOutput = 0x59A;
  static constexpr uint8_t kAutoBlank = 0x02, kVideoMute = 0x04;
  static constexpr uint32_t kBoardSetup = 0x5AC;
  static constexpr uint32_t kFmMode = 0x5B0;
  static constexpr uint32_t kOutputControl = 0x06B;

  static constexpr double kAfcStepHz = 6'750'000.0 / 512.0;
  static constexpr Hz kAfcRange = Hz(64.5 * kAfcStepHz);  // what the 7-bit reading spans
  static constexpr Hz kPresenceWindow = 1'500'000;
  static constexpr SimTime kSettleTime = 15 * kMs;
  static constexpr double kWeakestLock = 20.0;  // dBuV

  AnalogIfBlock(ICardHost& clock, SignalPath& path);

  bool Covers(uint32_t reg) const override {
    return (reg >= kFirst && reg <= kLast) || reg == kOutputControl;
  }
  uint8_t Read(uint32_t reg) override;
  void Write(uint32_t reg, uint8_t value) override;

  // Register as last written (live readings excluded).
  uint8_t Stored(uint32_t reg) const { return regs_[reg - kFirst]; }
  void Store(uint32_t reg, uint8_t value) { regs_[reg - kFirst] = value; }
  uint8_t Mode() const { return Stored(kStandardMode); }
  // The vision carrier's IF the block expects now; none without a mode.
  std::optional<Hz> ExpectedIf() const;
  // The station locked now (vision lock), if any.
  const Station* LockedStation() const;
  // The video output is muted; it blanks while it has no lock.
  bool VideoMuted() const { return (Stored(kVideoOutput) & kVideoMute) != 0; }
  bool AutoBlanks() const { return (Stored(kVideoOutput) & kAutoBlank) != 0; }
  uint32_t Restarts() const { return restarts_; }
  ChipKnobs& Knobs() { return knobs_; }

 private:
  std::optional<SignalPath::Reception> Carrier(Hz window) const;
  uint8_t LockBits() const;
  int32_t AfcSteps() const;
  uint8_t Level() const;

  ICardHost& clock_;
  SignalPath& path_;
  uint8_t regs_[kLast - kFirst + 1] = {};
  uint8_t outputControl_ = 0;
  bool ifWordValid_ = false;
  SimTime restartedAt_ = 0;
  uint32_t restarts_ = 0;
  ChipKnobs knobs_;
};

}  // namespace sim
