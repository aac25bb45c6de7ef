/*
 * Models a DVB-T demodulator at one fixed IF whose status byte combines "nothing", "not locked"
 * and weakness bits. The status starts at 0xFF and is rewritten when a message ends after a write
 * that carries the go bit. A scheduled event then clears only the not-locked bit.
 */
#include "sim/chips/demod139.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim {

Demod139Model::Demod139Model(uint8_t address, ICardHost& clock, SignalPath& path, Hz ifHz)
    : TimedRegisterChip("demodulator 139", address, 1, 256, clock), path_(path), ifHz_(ifHz) {
  SetReg(kStatus, 0xFF);
}

uint8_t Demod139Model::WeaknessFor(double levelDbuv) {
  // Six units per dB below 80 dBuV: 60 dBuV gives 120 (0x78), and masking bits 3 and 1 leaves
  // 0x70.
  auto weakness = uint8_t(std::clamp(std::lround((80.0 - levelDbuv) * 6.0), 0L, 255L));
  return uint8_t(weakness & ~(kNothing | kNotLocked));
}

void Demod139Model::WriteAt(uint32_t reg, uint8_t value) {
  TimedRegisterChip::WriteAt(reg, value);
  if (reg == kControl && (value & kGo)) startPending_ = true;
}

void Demod139Model::MessageEnded(const Transaction& message) {
  (void)message;
  // The acquisition is deferred to the end of the message, the same way as a write to the control
  // register.
  if (!startPending_) return;
  startPending_ = false;
  StartAcquisition();
}

void Demod139Model::StartAcquisition() {
  ++acquisitions_;
  Cancel(lockEvent_);
  std::optional<SignalPath::Reception> mux;
  if (!Knobs().noSignal) mux = path_.AtIf(ifHz_, kIfWindow, {RfKind::Dvbt});
  if (!mux || mux->station->levelDbuv < kWeakestLock) {
    // No multiplex, or one that is too weak, reads 0xFF, the same as before the first acquisition.
    SetReg(kStatus, 0xFF);
    return;
  }
  uint8_t weakness = WeaknessFor(mux->station->levelDbuv);
  SetReg(kStatus, uint8_t(weakness | kNotLocked));
  if (Knobs().neverLocks || std::llabs(mux->rfOffsetHz) > kCentreTolerance) return;
  lockEvent_ = After(kLockTime + Knobs().lateLock, [this, weakness] {
    lockEvent_ = 0;
    // Writing the weakness alone clears `kNotLocked`, which is what `Locked` checks.
    SetReg(kStatus, weakness);
  });
}

}  // namespace sim
