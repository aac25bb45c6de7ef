/*
 * Models the demodulator behind a register file, taking its writes through WriteAt. A 0-to-1 edge
 * on the reset bit calls Restart, which clears the lock bits and SNR registers, looks through the
 * signal path for a station of the mode's kind at the chip's IF and schedules a lock event. When
 * the lock time comes, the chip locks only if SetUpFault finds every need of SetUpNeeds in place;
 * Lock then sets the mode's lock bit and fills the SNR registers. DeliversTransport is a pure
 * check on lock state and the output registers.
 */
#include "sim/chips/demod3304.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

Demod3304Model::Demod3304Model(uint8_t address, ICardHost& clock, SignalPath& path, Hz ifHz)
    : TimedRegisterChip("3304", address, 2, 0x10000, clock), path_(path), ifHz_(ifHz) {
  // The chip comes up in 8VSB mode.
  SetReg(kMode, kModeVsb);
  // The transport output comes up with 0x0504 bit 1 set, which holds the
  // packets back until the set-up clears it.
  SetReg(0x0504, 0x02);
}

void Demod3304Model::SetIfSets(const uint8_t vsb[4], const uint8_t qam[4]) {
  for (int i = 0; i < 4; ++i) {
    vsbIfSet_[i] = vsb[i];
    qamIfSet_[i] = qam[i];
  }
}

std::vector<Demod3304Model::SetUpNeed> Demod3304Model::SetUpNeeds(uint8_t mode) const {
  // The receiver's settings for each mode (their meaning is the chip's).
  std::vector<SetUpNeed> needs;
  // The SAW need follows the board flag, so the same register writes can pass on one board and
  // fail on the other.
  const uint8_t saw = sawFilter_ ? 0x02 : 0x82;
  const uint8_t* ifSet = qamIfSet_;
  if (mode == kModeVsb) {
    needs = {{0x000D, 0xFF, saw},  {0x000E, 0xFF, 0x02}, {0x0012, 0xFF, 0x32}, {0x0013, 0xFF, 0xC4},
             {0x0112, 0x0F, 0x07}, {0x0113, 0x07, 0x05}, {0x0114, 0x01, 0x00}, {0x0115, 0xFF, 0xFF},
             {0x0116, 0x07, 0x04}, {0x0214, 0x0C, 0x04}, {0x0424, 0xFF, 0x8D}, {0x0427, 0xFF, 0x12},
             {0x0428, 0xFF, 0x4F}, {0x0308, 0xFF, 0x80}, {0x0309, 0xFF, 0x00}, {0x030D, 0x14, 0x14},
             {0x030E, 0xFF, 0x4C}, {0x0314, 0xFF, 0xE1}};
    ifSet = vsbIfSet_;
  } else {
    needs = {
        {0x000D, 0xFF, saw},  {0x0012, 0xFF, 0x2A}, {0x0013, 0xFF, uint8_t(mode == kModeQam256 ? 0x80 : 0)},
        {0x0314, 0xFF, 0xE3}, {0x030E, 0xFF, 0x4C}, {0x0308, 0xFF, 0x66},
        {0x0309, 0xFF, 0x66}, {0x030A, 0xFF, 0x08}, {0x030B, 0xFF, 0x9B},
        {0x030D, 0x14, 0x14}};
  }
  // The four IF-set bytes always go to 0x0106-0x0109, taken from the 8VSB array in 8VSB mode and
  // from the QAM array in both QAM modes.
  for (uint16_t i = 0; i < 4; ++i) needs.push_back({uint16_t(0x0106 + i), 0xFF, ifSet[i]});
  return needs;
}

std::string Demod3304Model::SetUpFault() const {
  for (const SetUpNeed& need : SetUpNeeds(Mode())) {
    // Only the bits under the mask are compared, and the first unmet need in list order is the one
    // reported.
    if ((Reg(need.reg) & need.mask) == need.value) continue;
    char text[48];
    std::snprintf(text, sizeof text, "register 0x%04X is 0x%02X", need.reg, Reg(need.reg));
    return text;
  }
  return {};
}

bool Demod3304Model::DeliversTransport() const {
  // Masking 0x0504 with 0x0A and wanting 0x08 means bit 3 set and bit 1 clear, so the value the
  // constructor writes (0x02) holds output back.
  return Locked() && (Reg(0x0126) & 0x80) != 0 && (Reg(0x0504) & 0x0A) == 0x08 && (Reg(0x050E) & 0x08) != 0;
}

bool Demod3304Model::Locked() const {
  // Every mode other than 8VSB, including the unused mode 2, reads the QAM lock bit.
  return Mode() == kModeVsb ? (Reg(kVsbLock) & 0x80) != 0 : (Reg(kQamLock) & 0x01) != 0;
}

double Demod3304Model::SnrForLevel(double levelDbuv) {
  // For example, 60 dBuV gives 10^((60 - 25) / 10) = 10^3.5, about 3162.
  return std::pow(10.0, (levelDbuv - kNoiseFigureDb) / 10.0);
}

void Demod3304Model::WriteAt(uint32_t reg, uint8_t value) {
  uint8_t before = Reg(reg);
  TimedRegisterChip::WriteAt(reg, value);
  // The old value is read before the base write changes it, so only a 0-to-1 edge restarts;
  // writing 1 while the bit is already 1 does nothing.
  if (reg == kReset && !(before & 1) && (value & 1)) {
    ++resets_;
    Restart();
  }
}

void Demod3304Model::ShowSnr(double snr) {
  uint32_t vsb = 0, qam = 0;
  if (snr > 0) {
    // At SNR 3162 this gives 25,600 / 3162, which rounds to 8. For 64-QAM it gives 688,128 / 3162,
    // which rounds to 218. The clamps keep a nonzero result within the register widths.
    vsb = uint32_t(std::clamp(std::lround(25'600.0 / snr), 1L, 0x7FFFFL));
    double k = Mode() == kModeQam256 ? 696'320.0 : 688'128.0;
    qam = uint32_t(std::clamp(std::lround(k / snr), 1L, 0xFFFEL));
  }
  // Only bits 0-2 of the top 8VSB byte carry the value.
  SetReg(kVsbSnr0, uint8_t((vsb >> 16) & 7));
  SetReg(kVsbSnr1, uint8_t(vsb >> 8));
  SetReg(kVsbSnr2, uint8_t(vsb));
  SetReg(kQamSnrHigh, uint8_t(qam >> 8));
  SetReg(kQamSnrLow, uint8_t(qam));
}

void Demod3304Model::Restart() {
  // Cancelling first means a second reset restarts the lock timer instead of leaving the old one
  // running.
  Cancel(lockEvent_);
  SetBits(kVsbLock, 0x80, false);
  SetBits(kQamLock, 0x01, false);
  // ShowSnr(0) takes the snr > 0 branch away, so every SNR register reads zero until a lock.
  ShowSnr(0);
  if (Knobs().noSignal || Knobs().neverLocks) return;
  uint8_t mode = Mode();
  // Mode 2 never locks.
  if (mode == 2) return;
  RfKind kind = mode == kModeVsb ? RfKind::Atsc8vsb : RfKind::Qam;
  auto signal = path_.AtIf(ifHz_, kIfWindow, {kind});
  if (!signal || signal->station->levelDbuv < kWeakestLock) return;
  // A QAM station locks only the QAM mode that matches its symbol rate: 5.2 Msymbols/s or more
  // counts as 256-QAM.
  if (kind == RfKind::Qam && (signal->station->symbolRate >= kQam256SymbolRate) != (mode == kModeQam256))
    return;
  double level = signal->station->levelDbuv;
  // The level is captured now, but the set-up is checked only when the event fires, so set-up
  // written after the reset but before the lock time still counts.
  lockEvent_ = After(kLockTime + Knobs().lateLock, [this, level] {
    lockEvent_ = 0;
    if (SetUpFault().empty()) Lock(level);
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
