#include "sim/chips/demod3304.h"

#include <algorithm>
#include <cmath>

namespace sim {

Demod3304Model::Demod3304Model(uint8_t address, ICardHost& clock, SignalPath& path, Hz ifHz)
    : TimedRegisterChip("3304", address, 2, 0x10000, clock), path_(path), ifHz_(ifHz) {
  SetReg(kMode, kModeVsb);
}

bool Demod3304Model::Locked() const {
  return Mode() == kModeVsb ? (Reg(kVsbLock) & 0x80) != 0 : (Reg(kQamLock) & 0x01) != 0;
}

double Demod3304Model::SnrForLevel(double levelDbuv) {
  return std::pow(10.0, (levelDbuv - kNoiseFigureDb) / 10.0);
}

void Demod3304Model::WriteAt(uint32_t reg, uint8_t value) {
  uint8_t before = Reg(reg);
  TimedRegisterChip::WriteAt(reg, value);
  if (reg == kReset && !(before & 1) && (value & 1)) {
    ++resets_;
    Restart();
  }
}

void Demod3304Model::ShowSnr(double snr) {
  uint32_t vsb = 0, qam = 0;
  if (snr > 0) {
    vsb = uint32_t(std::clamp(std::lround(25'600.0 / snr), 1L, 0x7FFFFL));
    double k = Mode() == kModeQam256 ? 696'320.0 : 688'128.0;
    qam = uint32_t(std::clamp(std::lround(k / snr), 1L, 0xFFFEL));
  }
  SetReg(kVsbSnr0, uint8_t((vsb >> 16) & 7));
  SetReg(kVsbSnr1, uint8_t(vsb >> 8));
  SetReg(kVsbSnr2, uint8_t(vsb));
  SetReg(kQamSnrHigh, uint8_t(qam >> 8));
  SetReg(kQamSnrLow, uint8_t(qam));
}

void Demod3304Model::Restart() {
  Cancel(lockEvent_);
  SetBits(kVsbLock, 0x80, false);
  SetBits(kQamLock, 0x01, false);
  ShowSnr(0);
  if (Knobs().noSignal || Knobs().neverLocks) return;
  uint8_t mode = Mode();
  if (mode == 2) return;
  RfKind kind = mode == kModeVsb ? RfKind::Atsc8vsb : RfKind::Qam;
  auto signal = path_.AtIf(ifHz_, kIfWindow, {kind});
  if (!signal || signal->station->levelDbuv < kWeakestLock) return;
  if (kind == RfKind::Qam && (signal->station->symbolRate >= kQam256SymbolRate) != (mode == kModeQam256))
    return;
  double level = signal->station->levelDbuv;
  lockEvent_ = After(kLockTime + Knobs().lateLock, [this, level] {
    lockEvent_ = 0;
    Lock(level);
  });
}

void Demod3304Model::Lock(double level) {
  if (Mode() == kModeVsb) {
    SetBits(kVsbLock, 0x80, true);
  } else {
    SetBits(kQamLock, 0x01, true);
  }
  ShowSnr(SnrForLevel(level));
}

}  // namespace sim
