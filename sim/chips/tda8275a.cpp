/*
 * Checks each finished write for the tuner's form and retunes the signal path's LO when the
 * divider, band or control register changed; status reads answer by byte position from the lock
 * time and the level in the IF band.
 */
#include "sim/chips/tda8275a.h"

#include <algorithm>

namespace sim {

namespace {
// The IF band the tuner's output filter passes (low IF, both TV and digital).
constexpr Hz kIfBandLow = 0;
constexpr Hz kIfBandHigh = 10'000'000;
}  // namespace

Tda8275aModel::Tda8275aModel(uint8_t address, ICardHost& clock, SignalPath& path)
    : TimedRegisterChip("TDA8275A", address, 1, 256, clock), path_(path) {}

uint8_t Tda8275aModel::AgcNibble() const {
  double level = path_.LevelInBand(kIfBandLow, kIfBandHigh);
  // A level of 30 or less gives 0 and each 4 above adds one, capped at 15: 70 gives (70 - 30) / 4
  // = 10.
  return uint8_t(std::clamp((level - 30.0) / 4.0, 0.0, 15.0));
}

uint8_t Tda8275aModel::ReadAt(uint32_t reg, uint32_t index) {
  (void)reg;
  // The sub-address plays no part: the byte's place in the read picks the status byte.
  switch (index) {
    case 0:
      return Now() - dividerChanged_ >= kMs && !Standby() ? kStatusSynthLocked : 0;
    case 1:
      return uint8_t(AgcNibble() << 4);
    default:
      return 0;
  }
}

void Tda8275aModel::MessageEnded(const Transaction& message) {
  if (message.read) return;
  if (message.bytes.empty()) {
    ++breaches_;  // a write with no value
    return;
  }
  if (message.bytes.size() != 1 || (message.reg & 0x0F) != 0 || message.reg > kLastRegister) ++breaches_;
  if (message.reg == kDividerHigh || message.reg == kDividerLow || message.reg == kBand ||
      message.reg == kControl) {
    Retune();
  }
}

void Tda8275aModel::Retune() {
  if (Standby()) {
    path_.SetStandby(Now());
    return;
  }
  Hz lo = Hz(double(Divider()) * kReferenceStepHz / double(1u << PostDividerCode()));
  // Rewriting the same LO keeps the old lock time; leaving standby, when the path has no LO,
  // restarts it.
  if (!path_.LocalOscillator() || *path_.LocalOscillator() != lo) dividerChanged_ = Now();
  path_.SetLocalOscillator(lo, Now());
}

}  // namespace sim
