/*
 * Models an analog TV IF demodulator as a block of byte registers that a host chip reaches through
 * `Covers`, `Read` and `Write`. Writes store bytes and update restart and IF-word state. Reads
 * either return stored bytes or compute live readings from the signal path at the expected IF.
 * Presence, AFC, level, lock and `LockedStation` all go through `Carrier`, so the `noSignal` knob
 * and a missing mode silence them all at once.
 */
#include "sim/chips/analog_if_block.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// One row per standard-mode value: the vision IF it expects, whether it needs a
// positive-modulation station, and the sound spacing a station must match for sound lock.
struct ModeTraits {
  uint8_t mode;
  Hz visionIf;
  bool positiveModulation;
  Hz soundSpacing;
};
constexpr ModeTraits kModes[] = {
    {1, 5'750'000, false, 4'500'000},  {2, 6'750'000, false, 5'500'000},  {4, 7'750'000, false, 5'500'000},
    {8, 7'750'000, false, 6'000'000},  {16, 7'750'000, false, 6'500'000}, {32, 7'750'000, true, 6'500'000},
    {64, 1'750'000, true, -6'500'000},
};

// Linear search over the table; a mode value not in it, such as 0 or two bits at once, yields
// null, which turns off every live reading.
const ModeTraits* TraitsOf(uint8_t mode) {
  for (const ModeTraits& m : kModes)
    if (m.mode == mode) return &m;
  return nullptr;
}

}  // namespace

AnalogIfBlock::AnalogIfBlock(ICardHost& clock, SignalPath& path) : clock_(clock), path_(path) {}

std::optional<Hz> AnalogIfBlock::ExpectedIf() const {
  const ModeTraits* m = TraitsOf(Mode());
  if (m == nullptr) return std::nullopt;
  // The mode's own vision IF applies until an IF-word byte is written after the latest mode write.
  if (!ifWordValid_) return m->visionIf;
  uint32_t word =
      uint32_t(Stored(kIfWordHigh)) << 16 | uint32_t(Stored(kIfWordMid)) << 8 | Stored(kIfWordLow);
  // The 24-bit word is a fraction of 13.5 MHz taken away from 13.5 MHz: word 0x800000 gives 13.5
  // MHz * (1 - 0.5) = 6.75 MHz, and word 0 gives 13.5 MHz.
  return Hz(std::llround(13'500'000.0 * (1.0 - double(word) / double(1u << 24))));
}

std::optional<SignalPath::Reception> AnalogIfBlock::Carrier(Hz window) const {
  std::optional<Hz> expected = ExpectedIf();
  if (!expected || knobs_.noSignal) return std::nullopt;
  return path_.AtIf(*expected, window, {RfKind::AnalogTv});
}

const Station* AnalogIfBlock::LockedStation() const {
  if (!(LockBits() & kVisionLock)) return nullptr;
  // Vision lock is only reported when `Carrier(kAfcRange)` found a station, so the dereference
  // here has a value.
  return Carrier(kAfcRange)->station;
}

uint8_t AnalogIfBlock::LockBits() const {
  const ModeTraits* m = TraitsOf(Mode());
  auto carrier = Carrier(kAfcRange);
  if (m == nullptr || !carrier || knobs_.neverLocks || carrier->station->levelDbuv < kWeakestLock) return 0;
  TvSystemTraits t = Traits(carrier->station->system);
  if (t.positiveModulation != m->positiveModulation) return 0;
  // Lock waits for the later of the last restart and the last retune, plus settle time and any
  // late-lock knob: a restart at 0 ms with `lateLock` 100 ms locks at 115 ms.
  SimTime settledAt = std::max(restartedAt_, SimTime(path_.LastChange())) + kSettleTime + knobs_.lateLock;
  SimTime now = clock_.Now();
  if (now < settledAt) return 0;
  // A `lockDropsAfter` of zero means the lock never drops; otherwise it falls away at exactly that
  // long after settling.
  if (knobs_.lockDropsAfter != 0 && now >= settledAt + knobs_.lockDropsAfter) return 0;
  return kVisionLock | (t.soundSpacingHz == m->soundSpacing ? kSoundLock : 0);
}

int32_t AnalogIfBlock::AfcSteps() const {
  auto carrier = Carrier(kAfcRange);
  if (!carrier) return 0;
  // The offset is negated so that a station above the tuner's aim reads positive; 300 kHz /
  // 13,183.6 Hz ≈ 22.8 rounds to 23, and the clamp keeps the result inside a signed 7-bit range.
  long steps = std::lround(-double(carrier->offsetHz) / kAfcStepHz);
  return int32_t(std::clamp(steps, -64L, 63L));
}

uint8_t AnalogIfBlock::Level() const {
  auto carrier = Carrier(kPresenceWindow);
  if (!carrier) return 255;
  // A stronger signal reads lower: 80 dBuV gives 2 * 20 + 60 = 100. The result clamps to 0 at 130
  // dBuV and above, and no carrier reads 255.
  return uint8_t(std::clamp(2.0 * (100.0 - carrier->station->levelDbuv) + 60.0, 0.0, 255.0));
}

uint8_t AnalogIfBlock::Read(uint32_t reg) {
  switch (reg) {
    case kSignalPresent:
      return Carrier(kPresenceWindow) ? 1 : 0;
    case kAfc:
      return uint8_t(AfcSteps() & 0x7F);
    case kLevel:
      return Level();
    case kLockStatus:
      return LockBits();
    case kOutputControl:
      return outputControl_;
    default:
      return Stored(reg);
  }
}

void AnalogIfBlock::Write(uint32_t reg, uint8_t value) {
  // This register lies outside `kFirst`..`kLast`, so it is kept in its own field rather than in
  // `regs_`.
  if (reg == kOutputControl) {
    outputControl_ = value;
    return;
  }
  Store(reg, value);
  switch (reg) {
    // A mode write drops any earlier IF word and counts as a restart, so lock has to settle again.
    case kStandardMode:
      ifWordValid_ = false;
      restartedAt_ = clock_.Now();
      ++restarts_;
      break;
    case kRestartPulse:
      if (value & 1) {
        restartedAt_ = clock_.Now();
        ++restarts_;
      }
      break;
    // Any one of the three bytes switches `ExpectedIf` over to the word, even before the other two
    // bytes have been written.
    case kIfWordLow:
    case kIfWordMid:
    case kIfWordHigh:
      ifWordValid_ = true;
      break;
    default:
      break;
  }
}

}  // namespace sim
