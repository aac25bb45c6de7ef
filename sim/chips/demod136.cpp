/*
 * Models a DVB-T demodulator as a 256-byte register chip that starts an acquisition when a message
 * has written the start bit. The sample-rate register chooses the bandwidth and the listening IF.
 * A scheduled event sets lock, constellation and SNR, and a second event can drop the lock again.
 * Starting a new acquisition cancels both events.
 */
#include "sim/chips/demod136.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim {

Demod136Model::Demod136Model(uint8_t address, ICardHost& clock, SignalPath& path)
    : TimedRegisterChip("demodulator 136", address, 1, 256, clock), path_(path) {}

uint32_t Demod136Model::BandwidthMhz() const {
  switch (Reg(kSampleRate)) {
    case 0x9C:
      return 6;
    case 0x86:
      return 7;
    case 0x75:
      return 8;
    // Any other sample-rate value gives bandwidth 0, which blocks acquisition; `ListeningIf` then
    // falls back to 4.3 MHz.
    default:
      return 0;
  }
}

Hz Demod136Model::ListeningIf() const {
  switch (BandwidthMhz()) {
    case 6:
      return 3'300'000;
    case 7:
      return 3'800'000;
    default:
      return 4'300'000;
  }
}

uint8_t Demod136Model::SnrForLevel(double levelDbuv) {
  // Four units per dB above 20 dBuV: 80 dBuV gives 240, and 20 dBuV or less gives 0.
  return uint8_t(std::clamp(std::lround((levelDbuv - 20.0) * 4.0), 0L, 255L));
}

uint8_t Demod136Model::LevelByteFor(double levelDbuv) {
  // Two units per dB: 80 dBuV gives 160, and the byte saturates at 127.5 dBuV.
  return uint8_t(std::clamp(std::lround(levelDbuv * 2.0), 0L, 255L));
}

void Demod136Model::WriteAt(uint32_t reg, uint8_t value) {
  TimedRegisterChip::WriteAt(reg, value);
  if (reg == kStart && (value & 1)) startPending_ = true;
}

// The start waits for the end of the message, so registers written after the start bit in the same
// message still count.
void Demod136Model::MessageEnded(const Transaction& message) {
  (void)message;
  if (!startPending_) return;
  startPending_ = false;
  StartAcquisition();
}

void Demod136Model::StartAcquisition() {
  ++acquisitions_;
  // Any lock or drop left pending from an earlier acquisition would otherwise overwrite the new
  // state.
  Cancel(lockEvent_);
  Cancel(dropEvent_);
  SetBits(kLockStatus, kLockBits, false);
  SetReg(kSnr, 0);
  std::optional<SignalPath::Reception> mux;
  if (!Knobs().noSignal && BandwidthMhz() != 0) mux = path_.AtIf(ListeningIf(), kIfWindow, {RfKind::Dvbt});
  double level = mux ? mux->station->levelDbuv : kNoiseFloorDbuv;
  // The level is reported before the lock checks, so it follows the input even when the chip never
  // locks.
  SetReg(kLevel, LevelByteFor(level));
  if (!mux || level < kWeakestLock || Knobs().neverLocks) return;
  // A multiplex whose bandwidth differs from the one set by the sample rate is heard but never
  // locks.
  if (mux->station->bandwidthHz != BandwidthMhz() * 1'000'000u) return;
  if (std::llabs(mux->rfOffsetHz) > kCentreTolerance) return;
  uint8_t constellation = static_cast<uint8_t>(mux->station->tps.constellation);  // QPSK 0, 16 1, 64 2
  lockEvent_ = After(kLockTime + Knobs().lateLock, [this, level, constellation] {
    lockEvent_ = 0;
    SetBits(kLockStatus, kLockBits, true);
    // Only bits 5 and 6 are replaced; the other bits of the register keep their written values.
    SetReg(kConstellation, uint8_t((Reg(kConstellation) & ~0x60) | constellation << 5));
    SetReg(kSnr, SnrForLevel(level));
    if (Knobs().lockDropsAfter != 0) {
      dropEvent_ = After(Knobs().lockDropsAfter, [this] {
        dropEvent_ = 0;
        SetBits(kLockStatus, kLockBits, false);
        SetReg(kSnr, 0);
      });
    }
  });
}

}  // namespace sim
