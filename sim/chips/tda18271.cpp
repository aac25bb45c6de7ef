/*
 * Models the TDA18271 tuner behind its register file. Reads work out the identity, thermometer,
 * calibrated flag and power detector when they happen. Writes store through TimedRegisterChip and
 * then set off side effects: the calibration result, and the C2's PLL latch on the start pulse's
 * fall; at message end the C1 latches the main PLL. Latch fixes the LO the mixer runs on and
 * Retune publishes it, or standby, to the SignalPath. Rejects is installed as the path's tuner
 * filter for the model's lifetime and judges each station against the current programming.
 */
#include "sim/chips/tda18271.h"

#include <cstdlib>
#include <initializer_list>

#include "sim/chips/tda18271_placeholder_data.h"

namespace sim {

namespace {

namespace placeholder = tda18271_placeholder;

// Tracking-filter calibration points and the detector reading each reaches.
struct CalibrationPoint {
  Hz hz;
  uint8_t target;
};
// PowerDetector returns a point's target when the detector frequency is within 100 kHz of that
// point's hz, or of hz + 400 kHz under Detector::OnlyAfterSweep.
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

// The chip's maps by upper frequency: a row for f is the first whose upper
// frequency is at least f, or the last.
struct MapRow {
  Hz upperHz;
  uint8_t value;
};
constexpr MapRow kBandPass[] = {{62'000'000, 0},  {84'000'000, 1},  {100'000'000, 2}, {140'000'000, 3},
                                {170'000'000, 4}, {180'000'000, 5}, {865'000'000, 6}};
constexpr MapRow kRfBand[] = {{47'900'000, 0},  {61'100'000, 1},  {152'600'000, 2}, {164'700'000, 3},
                              {203'500'000, 4}, {457'800'000, 5}, {865'000'000, 6}};
constexpr MapRow kC2ImageRejection[] = {{200'000'000, 5}, {600'000'000, 6}, {865'000'000, 7}};
// C1: 4 + the number of rows below f; above the last row 0.
constexpr Hz kC1ImageRejectionUpper[] = {30'000'000, 200'000'000, 600'000'000, 865'000'000};
// C1 calibration K and M (EB13 bits 6-4 and 3-2).
struct KmRow {
  Hz upperHz;
  uint8_t k, m;
};
constexpr KmRow kC1Km[] = {{61'100'000, 7, 1}, {350'000'000, 4, 0}, {720'000'000, 3, 0}, {865'000'000, 4, 0}};
// Where the C1's per-channel calibration runs for a channel at f.
constexpr Hz kC1CalibrationBelowHz = 1'500'000, kC1CalibrationAboveHz = 5'000'000;

// Linear scan in row order, so rows must rise in upperHz; an f above every row gets the last row;
// count must not be zero.
template <class Row>
const Row& RowFor(const Row* rows, size_t count, Hz f) {
  for (size_t i = 0; i < count; ++i)
    if (rows[i].upperHz >= f) return rows[i];
  return rows[count - 1];
}

// Integer inverse of the word formula, rounding down: 600 MHz with divider 8 gives word 4,915,200,
// and 4,915,200 x 125,000 / 1,024 is back to 600,000,000.
Hz PllHz(uint32_t word, uint32_t divider) {
  // word = divider * (f / 1000) * 128 / 125
  return Hz(uint64_t(word) * 125 * 1000 / (128ull * divider));
}

// These kinds need MPD's digital IF path set in Rejects; every other kind needs it clear.
bool Digital(RfKind kind) {
  return kind == RfKind::Dvbt || kind == RfKind::Dvbc || kind == RfKind::Atsc8vsb || kind == RfKind::Qam;
}

// Packs K into bits 6-4 and M into bits 3-2, as compared with EB13: 100 MHz falls in the 350 MHz
// row, K 4, M 0, giving 0x40.
uint8_t KmOf(Hz f) {
  const KmRow& row = RowFor(kC1Km, std::size(kC1Km), f);
  return uint8_t((row.k << 4) | (row.m << 2));
}

}  // namespace

Tda18271Model::Tda18271Model(uint8_t address, ICardHost& clock, SignalPath& path, uint8_t identity)
    : TimedRegisterChip("TDA18271", address, 1, kRegisters, clock), path_(path), identity_(identity) {
  // A station passes only when Rejects finds nothing; the lambda captures this, so the destructor
  // must remove it.
  path_.SetTunerFilter(this, [this](const Station& station) { return Rejects(station).empty(); });
}

Tda18271Model::~Tda18271Model() {
  path_.ClearTunerFilter(this);
}

// P (bits 6-4) must be 1..5; bit 7 is ignored. 0x23: P 2, 8 + 3 = 11, shifted once gives 22.
uint32_t Tda18271Model::MainDivider(uint8_t postDivider) {
  const uint32_t p = (postDivider >> 4) & 7;
  if (p < 1 || p > 5) return 0;
  return (8 + (postDivider & 7)) << (p - 1);
}

// 0x93 is handled first because its P of 1 and base of 3 would otherwise fail the range check.
// 0x2A: P 2, base 10 gives 20.
uint32_t Tda18271Model::CalibrationDivider(uint8_t postDivider) {
  if (postDivider == 0x93) return 7;  // the top row
  const uint32_t p = (postDivider >> 4) & 7;
  const uint32_t base = postDivider & 0x0F;
  if (p < 1 || p > 5 || base < 7 || base > 13) return 0;
  return base << (p - 1);
}

uint8_t Tda18271Model::BandPassFor(Hz f) {
  return RowFor(kBandPass, std::size(kBandPass), f).value;
}

uint8_t Tda18271Model::RfBandFor(Hz f) {
  return RowFor(kRfBand, std::size(kRfBand), f).value;
}

uint8_t Tda18271Model::GainTaperFor(Hz f) {
  return uint8_t(RowFor(placeholder::kGainTaper, placeholder::kGainTaperRows, f).value);
}

uint8_t Tda18271Model::ImageRejectionFor(Hz f) const {
  if (!IsC1()) return RowFor(kC2ImageRejection, std::size(kC2ImageRejection), f).value;
  // C1: 4 plus the number of bounds f exceeds. 100 MHz is above 30 MHz but not 200 MHz, giving 5;
  // above 865 MHz it is 0.
  uint8_t below = 0;
  for (Hz upper : kC1ImageRejectionUpper) {
    if (f <= upper) return uint8_t(4 + below);
    ++below;
  }
  return 0;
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

// The VCO runs at the LO times the main divider; the range depends on the chip revision.
bool Tda18271Model::VcoInRange() const {
  const std::optional<Hz> lo = MainPll();
  if (!lo) return false;
  const placeholder::VcoRange& range = IsC1() ? placeholder::kC1MainVco : placeholder::kC2MainVco;
  const uint64_t vco = uint64_t(*lo) * MainDivider(Reg(kMpd));
  return vco >= range.lowHz && vco <= range.highHz;
}

std::string Tda18271Model::Rejects(const Station& station) const {
  // The filters speak for the LO this tuner put on the path; a path aimed
  // by hand (a test standing in for the tuner) is not judged.
  if (path_.LocalOscillator() != latchedLo_) return {};
  if ((Reg(kEp3) & 0xE0) != 0) return "EP3 stands the tuner by";
  if ((Reg(kEp4) & kCalModeBits) != 0) return "EP4 is in a calibration mode";
  if ((Reg(kEb1) & kMixerMainPll) == 0) return "EB1 does not give the mixer the main PLL";
  if (!VcoInRange()) return "the main PLL's VCO is out of its range";
  const Hz f = station.frequencyHz;
  // A byte is right when it is the map's value for f or for a frequency
  // within the tolerance of f.
  auto suits = [f](uint8_t value, auto&& mapOf) {
    for (Hz at : {f - kChannelTolerance, f, f + kChannelTolerance})
      if (mapOf(at) == value) return true;
    return false;
  };
  if (!suits(Reg(kEp1) & 7, [](Hz at) { return BandPassFor(at); })) return "EP1's band-pass filter";
  if (!suits(Reg(kEp2) >> 5, [](Hz at) { return RfBandFor(at); })) return "EP2's RF band";
  if (!suits(Reg(kEp2) & 0x1F, [](Hz at) { return GainTaperFor(at); })) return "EP2's gain taper";
  if (!suits(Reg(kEp5) & 7, [this](Hz at) { return ImageRejectionFor(at); }))
    return "EP5's image-rejection measure";
  const bool analog = station.kind == RfKind::AnalogTv;
  if (((Reg(kEp3) & kAnalogShape) != 0) != analog) return "EP3's IF filter shape";
  if (((Reg(kMpd) & kDigitalPath) != 0) != Digital(station.kind)) return "MPD's digital IF path";
  // Set by Latch, and cleared only by a write of EB12 with the freeze bit clear.
  if (movedFrozen_ && (Reg(kEb12) & kAgcFreezeBit) != 0) return "EB12 froze the AGC on the previous channel";
  if (fmAntenna_ != FmAntenna::Unknown) {
    const bool wanted = fmAntenna_ == FmAntenna::FmInput && station.kind == RfKind::Fm;
    if (((Reg(kEp4) & kFmInputBit) != 0) != wanted) return "EP4's FM input";
  }
  // For f = 600 MHz the last calibration must have run between 598.5 and 605 MHz.
  if (IsC1()) {
    if (!lastCalibrationHz_ || *lastCalibrationHz_ < f - kC1CalibrationBelowHz ||
        *lastCalibrationHz_ > f + kC1CalibrationAboveHz)
      return "the RF calibration ran away from the channel";
    if (lastCalibrationKm_ != KmOf(f)) return "EB13's K and M of the RF calibration";
  }
  return {};
}

// At 70 C in the low range the candidates at or below 70 are readings 0, 1, 2, 3, 6 and 7; reading
// 7 (70 C) wins. In the high range 70 - 32 = 38 reads as 0.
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

// An LO of 137.8 MHz puts the detector at 136.8 MHz, which reads 24 in Near mode.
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

// The index wraps modulo 39, so a read longer than the register file starts over at ID.
uint8_t Tda18271Model::ReadAt(uint32_t reg, uint32_t index) {
  (void)reg;
  // Reads always start at register 0.
  const uint32_t r = index % kRegisters;
  switch (r) {
    case kId:
      // The identity comes from the constructor, never from the stored byte.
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
  // The old value is kept so the C2's EB4 start bit can be caught on its falling edge.
  const uint8_t before = Reg(reg);
  TimedRegisterChip::WriteAt(reg, value);
  // EP2 written while EP5 holds the last image-rejection step marks the chip calibrated.
  if (reg == kEp2 && Reg(kEp5) == kLastIrStep) calibrated_ = true;
  // The settle runs only in calibration mode (EP4 bits 1-0 both set). An unusable calibration
  // divider records frequency 0, and EB13 bits 6-2 are saved for the C1's K/M check.
  if (reg == kEb20 && (value & kSettleBit) != 0 && (Reg(kEp4) & kCalModeBits) == kCalModeBits) {
    std::optional<Hz> cal = CalibrationPll();
    const Hz at = cal.value_or(0);
    SetReg(kEb14, settledByte_(at));
    calibrations_.push_back(at);
    lastCalibrationHz_ = cal;
    lastCalibrationKm_ = uint8_t(Reg(kEb13) & 0x7C);
  }
  // The C2's main PLL takes its words at the fall of the start pulse.
  if (!IsC1() && reg == kEb4 && (before & kPllStartBit) != 0 && (value & kPllStartBit) == 0) {
    Latch();
    Retune();
  }
  if (reg == kEb12 && (value & kAgcFreezeBit) == 0) movedFrozen_ = false;
}

// A read counts as odd unless it is 1, 16 or 39 bytes long.
void Tda18271Model::MessageEnded(const Transaction& message) {
  if (message.read) {
    if (message.bytes.size() != 16 && message.bytes.size() != kRegisters && message.bytes.size() != 1)
      ++oddReads_;
    return;
  }
  // Registers first..last-1 were written. pllWords holds when that span touches MPD..MD3: 2 bytes
  // from 0x0B reach MPD at 0x0C.
  const uint32_t first = message.reg, last = message.reg + uint32_t(message.bytes.size());
  if (message.bytes.empty()) return;
  const bool pllWords = first <= kMd3 && last > kMpd;
  // The C1's main PLL takes its words as they come.
  if (IsC1() && pllWords) Latch();
  // EP3 carries the standby bits, so writing it may also need republishing.
  if (pllWords || (first <= kEp3 && last > kEp3)) Retune();
}

// A changed LO while EB12 freezes the AGC keeps the new channel out until the freeze is cleared.
void Tda18271Model::Latch() {
  const std::optional<Hz> lo = MainPll();
  if (lo != latchedLo_ && (Reg(kEb12) & kAgcFreezeBit) != 0) movedFrozen_ = true;
  latchedLo_ = lo;
}

void Tda18271Model::Retune() {
  // Standby takes precedence over the LO; with no latched LO nothing is published.
  if (Standby()) {
    path_.SetStandby(Now());
    return;
  }
  if (latchedLo_) path_.SetLocalOscillator(*latchedLo_, Now());
}

// Clears the registers, calibration, LO, frozen move and last calibration frequency, and puts the
// path in standby.
void Tda18271Model::PowerCut() {
  for (uint32_t r = 0; r < kRegisters; ++r) SetReg(r, 0);
  calibrated_ = false;
  latchedLo_.reset();
  movedFrozen_ = false;
  lastCalibrationHz_.reset();
  path_.SetStandby(Now());
}

}  // namespace sim
