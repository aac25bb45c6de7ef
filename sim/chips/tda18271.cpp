#include "sim/chips/tda18271.h"

#include <cstdlib>

namespace sim {

namespace {

// Tracking-filter calibration points and the detector reading each reaches.
struct CalibrationPoint {
  Hz hz;
  uint8_t target;
};
constexpr CalibrationPoint kPoints[] = {{46'000'000, 4},   {52'200'000, 10},  {70'100'000, 1},
                                        {136'800'000, 24}, {156'700'000, 24}, {186'250'000, 10},
                                        {230'000'000, 10}, {345'000'000, 24}, {426'000'000, 14},
                                        {489'500'000, 30}, {697'500'000, 50}, {842'000'000, 58}};
constexpr Hz kDetectorWindowHz = 100'000;
constexpr Hz kDetectorOffsetHz = 1'000'000;

// Thermometer readings in the chip's order, degrees in the low range (the
// high range is 32 degrees up).
constexpr int32_t kLowRangeC[16] = {60, 62, 66, 64, 74, 72, 68, 70, 90, 88, 84, 86, 76, 78, 82, 80};
constexpr int32_t kHighRangeOffsetC = 32;

Hz PllHz(uint32_t word, uint32_t divider) {
  // word = divider * (f / 1000) * 128 / 125
  return Hz(uint64_t(word) * 125 * 1000 / (128ull * divider));
}

}  // namespace

Tda18271Model::Tda18271Model(uint8_t address, ICardHost& clock, SignalPath& path, uint8_t identity)
    : TimedRegisterChip("TDA18271", address, 1, kRegisters, clock), path_(path), identity_(identity) {}

uint32_t Tda18271Model::MainDivider(uint8_t postDivider) {
  const uint32_t p = (postDivider >> 4) & 7;
  if (p < 1 || p > 5) return 0;
  return (8 + (postDivider & 7)) << (p - 1);
}

uint32_t Tda18271Model::CalibrationDivider(uint8_t postDivider) {
  if (postDivider == 0x93) return 7;  // the top row
  const uint32_t p = (postDivider >> 4) & 7;
  const uint32_t base = postDivider & 0x0F;
  if (p < 1 || p > 5 || base < 7 || base > 13) return 0;
  return base << (p - 1);
}

std::optional<Hz> Tda18271Model::MainPll() const {
  const uint32_t divider = MainDivider(Reg(kMpd));
  if (divider == 0) return std::nullopt;
  const uint32_t word = (uint32_t(Reg(kMd1) & 0x7F) << 16) | (uint32_t(Reg(kMd2)) << 8) | Reg(kMd3);
  return PllHz(word, divider);
}

std::optional<Hz> Tda18271Model::CalibrationPll() const {
  const uint32_t divider = CalibrationDivider(Reg(kCpd));
  if (divider == 0) return std::nullopt;
  const uint32_t word = (uint32_t(Reg(kCd1) & 0x7F) << 16) | (uint32_t(Reg(kCd2)) << 8) | Reg(kCd3);
  return PllHz(word, divider);
}

uint8_t Tda18271Model::ThermometerReading(bool highRange) const {
  const int32_t t = temperature_ - (highRange ? kHighRangeOffsetC : 0);
  if (t <= kLowRangeC[0]) return 0;
  if (t >= kLowRangeC[8]) return 8;
  // The reading whose degrees are the highest not above t.
  uint8_t best = 0;
  for (uint8_t r = 0; r < 16; ++r)
    if (kLowRangeC[r] <= t && kLowRangeC[r] > kLowRangeC[best]) best = r;
  return best;
}

uint8_t Tda18271Model::PowerDetector() const {
  if (detector_ == Detector::Never) return 0;
  std::optional<Hz> lo = MainPll();
  if (!lo) return 0;
  const Hz rf = *lo - kDetectorOffsetHz;
  for (const CalibrationPoint& point : kPoints) {
    const Hz at = detector_ == Detector::Near ? point.hz : point.hz + kSweepFindOffsetHz;
    if (std::llabs(int64_t(rf) - int64_t(at)) < kDetectorWindowHz) return point.target;
  }
  return 0;
}

uint8_t Tda18271Model::ReadAt(uint32_t reg, uint32_t index) {
  (void)reg;
  // Reads always start at register 0.
  const uint32_t r = index % kRegisters;
  switch (r) {
    case kId:
      return identity_;
    case kTm: {
      const bool high = (Reg(kTm) & kRangeBit) != 0;
      return uint8_t((Reg(kTm) & 0xF0) | ThermometerReading(high));
    }
    case kEp1:
      return uint8_t((Reg(kEp1) & ~kCalibratedBit) | (calibrated_ ? kCalibratedBit : 0));
    case kEb10:
      return uint8_t((Reg(kEb10) & 0xC0) | PowerDetector());
    default:
      return Reg(r);
  }
}

void Tda18271Model::WriteAt(uint32_t reg, uint8_t value) {
  if (reg >= kRegisters) return;
  TimedRegisterChip::WriteAt(reg, value);
  if (reg == kEp2 && Reg(kEp5) == kLastIrStep) calibrated_ = true;
  if (reg == kEb20 && (value & kSettleBit) != 0 && (Reg(kEp4) & kCalModeBits) == kCalModeBits) {
    std::optional<Hz> cal = CalibrationPll();
    const Hz at = cal.value_or(0);
    SetReg(kEb14, settledByte_(at));
    calibrations_.push_back(at);
  }
}

void Tda18271Model::MessageEnded(const Transaction& message) {
  if (message.read) {
    if (message.bytes.size() != 16 && message.bytes.size() != kRegisters && message.bytes.size() != 1)
      ++oddReads_;
    return;
  }
  const uint32_t first = message.reg, last = message.reg + uint32_t(message.bytes.size());
  if (message.bytes.empty()) return;
  // The PLL words or the standby bits changed.
  if ((first <= kMd3 && last > kMpd) || (first <= kEp3 && last > kEp3)) Retune();
}

void Tda18271Model::Retune() {
  if (Standby()) {
    path_.SetStandby(Now());
    return;
  }
  if (std::optional<Hz> lo = MainPll(); lo) path_.SetLocalOscillator(*lo, Now());
}

void Tda18271Model::PowerCut() {
  for (uint32_t r = 0; r < kRegisters; ++r) SetReg(r, 0);
  calibrated_ = false;
  path_.SetStandby(Now());
}

}  // namespace sim
