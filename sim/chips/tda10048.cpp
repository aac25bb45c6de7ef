/*
 * Simulates the TDA10048 DVB-T demodulator behind its I2C registers. Writes go through WriteAt,
 * which drives firmware download through the data port, boot from a boot EEPROM, the version probe
 * and a pending acquisition start that MessageEnded turns into StartAcquisition once the whole
 * message is in. An acquisition checks the bring-up registers, the bandwidth ratio words and the
 * signal path for a DVB-T mux at the IF derived from the PLL and the IF word. It then schedules
 * lock, give-up and measurement events, which StopAcquisition cancels as a group. Bit-error counts
 * use the same level law as Tda10046Model, scaled to the unit chosen in 0xC2.
 */
#include "sim/chips/tda10048.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/chips/tda10046.h"

namespace sim {

namespace {

// Width of the window around the listening IF inside which the signal path looks for a DVB-T mux.
constexpr Hz kIfWindow = 600'000;

struct OffsetCode {
  uint8_t code;
  Hz offsetHz;
};
// With offset search on, a mux that lies within kCentreTolerance of one of these offsets reports
// that offset's code.
constexpr OffsetCode kOffsetCodes[] = {{1, 166'000},  {2, -166'000}, {3, 333'000},
                                       {4, -333'000}, {5, 500'000},  {6, -500'000}};

// The count's unit per 0xC2 bits 2-3: rate = count * multiplier / divisor.
struct Unit {
  uint64_t multiplier, divisor;
};
// For example, the set-up unit 2 with a rate of 650 gives count (650 * 100,000 + 500,037) /
// 1,000,074 = 65.
constexpr Unit kUnits[] = {{1'004'500, 1'000}, {999'584, 10'000}, {1'000'074, 100'000}, {999'992, 1'000'000}};

uint8_t CodeRateCode(CodeRate rate) {
  return static_cast<uint8_t>(rate);  // 1/2, 2/3, 3/4, 5/6, 7/8: 0..4
}

}  // namespace

// Reset state: the identity value, the DSP enabled in the outputs register and the chip standing
// by; bytes written to the data port go to PortByte.
Tda10048Model::Tda10048Model(uint8_t address, ICardHost& clock, SignalPath& path, Hz crystalHz)
    : TimedRegisterChip("TDA10048", address, 1, 256, clock), path_(path), crystalHz_(crystalHz) {
  SetReg(kIdentity, kIdentityValue);
  SetReg(kOutputs, kDspEnable);
  SetReg(kBoot, kStandby);
  AddDataPort(kDataPort, [this](uint8_t byte) { PortByte(byte); });
}

// Each entry is {register, mask, required value}; the masked bits of the register must equal the
// value before an acquisition can lock.
const std::vector<Tda10048Model::SetUpNeed>& Tda10048Model::SetUpNeeds() {
  // The chip's bring-up values (its meaning of each is its own): the ADC,
  // clock and power controls, the AGC and loop settings, the bit-error
  // count's unit (0xC2 bits 2-3: 1e-5), and the outputs' test bits.
  static const std::vector<SetUpNeed> needs = {
      {0x51, 0xFF, 0x0F}, {0x53, 0x40, 0x40}, {0x55, 0xFF, 0x00}, {0x54, 0xFF, 0x60}, {0x50, 0x02, 0x00},
      {0x1E, 0x20, 0x00}, {0x1F, 0x1C, 0x04}, {0x60, 0xA0, 0xA0}, {0x62, 0x03, 0x03}, {0x70, 0x3F, 0x16},
      {0x72, 0xFF, 0x70}, {0x73, 0xFF, 0x00}, {0x76, 0x3F, 0x12}, {0x78, 0xFF, 0x00}, {0x79, 0xFF, 0xFF},
      {0x7A, 0xFF, 0x00}, {0x7B, 0xFF, 0xFF}, {0xC2, 0x0C, 0x08}, {0xCD, 0x01, 0x00}, {0xE0, 0x51, 0x40},
      {0xE1, 0xFF, 0x07}, {0x44, 0x18, 0x00},
  };
  return needs;
}

// Returns an empty string when the set-up is complete; otherwise it returns text naming the first
// register that does not match, a missing bandwidth or a wrong inverse ratio word.
std::string Tda10048Model::SetUpFault() const {
  char text[64];
  for (const SetUpNeed& need : SetUpNeeds()) {
    if ((Reg(need.reg) & need.mask) == need.value) continue;
    std::snprintf(text, sizeof text, "register 0x%02X is 0x%02X", need.reg, Reg(need.reg));
    return text;
  }
  const uint32_t mhz = BandwidthMhz();
  if (mhz == 0) return "no bandwidth";
  // The inverse ratio word goes with the ratio word: fs x 224 / B, rounded.
  const uint64_t fs = uint64_t(SampleHz());
  // The *10 and +5 round to the nearest integer. For example, fs 48 MHz at 8 MHz gives 13,440 +
  // 0.5, which rounds to 1,344 = 0x0540.
  const uint64_t inverse = (fs * 224 * 10 / (uint64_t(mhz) * 1'000'000) + 5) / 10;
  const uint32_t given = uint32_t(Reg(0x89)) << 8 | Reg(0x88);
  if (given != inverse) {
    std::snprintf(text, sizeof text, "inverse ratio word 0x%04X, not 0x%04X", given, unsigned(inverse));
    return text;
  }
  return {};
}

Hz Tda10048Model::SampleHz() const {
  Hz m = Reg(kPllM), n = Reg(kPllNp) & 0x1F, p = (Reg(kPllNp) >> 5) & 1;
  // For example, a 16 MHz crystal with m = 3, n = 3 and p = 0 gives 16 MHz * 48 / 4 / 4 = 48 MHz;
  // the integer division truncates at each step.
  return crystalHz_ * (m + 45) / (n + 1) / (p + 4);
}

Hz Tda10048Model::ListeningIf() const {
  // The IF word is signed: at fs 48 MHz, 0x1000 gives 6 MHz, while 0xF000 (-4096) gives -6 MHz and
  // so fs - 6 MHz = 42 MHz.
  auto word = int16_t(uint16_t(Reg(kIfHigh)) << 8 | Reg(kIfLow));
  Hz fs = SampleHz();
  Hz hz = Hz(word) * fs / 32'768;
  return word < 0 ? fs + hz : hz;
}

uint32_t Tda10048Model::BandwidthMhz() const {
  uint64_t word = 0;
  // The four ratio bytes form a little-endian 32-bit word. At fs 48 MHz a word of about 51,130,563
  // gives roughly 8 MHz, which is within 50 kHz of 8 and so returns 8; anything else returns 0.
  for (uint32_t i = 0; i < 4; ++i) word |= uint64_t(Reg(kRatio0 + i)) << (8 * i);
  Hz b = Hz(word * 7 * uint64_t(SampleHz()) >> 31);
  for (uint32_t mhz : {6u, 7u, 8u})
    if (std::llabs(b - Hz(mhz) * 1'000'000) < 50'000) return mhz;
  return 0;
}

uint32_t Tda10048Model::CountForVber(uint32_t vber, uint32_t unitBits) {
  const Unit& unit = kUnits[unitBits & 3];
  uint64_t count = (uint64_t(vber) * unit.divisor + unit.multiplier / 2) / unit.multiplier;
  // The count is capped at 20 bits, since Measure stores only its low 20 bits across the three
  // count registers.
  return uint32_t(std::min<uint64_t>(count, 0xFFFFF));
}

bool Tda10048Model::OnStart(bool read) {
  // A new message starts counting from zero, so OnWrite can tell the sub-address byte from data
  // bytes.
  messageBytes_ = 0;
  return TimedRegisterChip::OnStart(read);
}

bool Tda10048Model::OnWrite(uint8_t byte) {
  if (messageBytes_++ == 0) {
    messageReg_ = byte;
  } else if (messageReg_ == kDataPort && nackPortAfter_ && portBytes_ >= *nackPortAfter_) {
    return false;
  }
  return TimedRegisterChip::OnWrite(byte);
}

void Tda10048Model::WriteAt(uint32_t reg, uint8_t value) {
  // The old value is kept so that kOutputs can act only on a falling DSP-enable edge.
  uint8_t before = Reg(reg);
  TimedRegisterChip::WriteAt(reg, value);
  switch (reg) {
    case kBoot:
      if (value & kStandby) StopAcquisition();
      // The EEPROM boot starts only when both bits are set and the DSP is not already running; an
      // earlier pending boot is cancelled first.
      if ((value & (kBootGo | kFromEeprom)) == (kBootGo | kFromEeprom) && !DspRunning()) {
        // The boot EEPROM holds the installed image.
        Cancel(bootEvent_);
        // With no EEPROM, no installed image or the never-boots knob set, nothing is scheduled, so
        // the DSP stays stopped.
        if (!eeprom_ || firmware_.empty() || Knobs().neverBoots) break;
        bootEvent_ = After(kEepromBootTime, [this] {
          bootEvent_ = 0;
          SetRunning(true);
          ++eepromBoots_;
        });
      }
      break;
    case kPortAddress:
      // Writing the port address restarts the download and drops any boot that was pending.
      Cancel(bootEvent_);
      download_.clear();
      break;
    case kOutputs:
      // Clearing DSP enable stops the DSP and its acquisition, and discards the partial download.
      if ((before & kDspEnable) && !(value & kDspEnable)) {
        SetRunning(false);
        Cancel(bootEvent_);
        download_.clear();
      }
      break;
    case kProbe:
      if (value == kProbeVersion) {
        SetReg(kProbeAnswer, DspRunning() ? Knobs().firmwareVersion.value_or(kImageVersion) : 0);
        SetReg(kProbeBuild, DspRunning() ? kImageBuild : 0);
      }
      break;
    case kAcquisition:
      // Only marks the start; MessageEnded begins the acquisition after the rest of the message,
      // such as the given TPS, has been written.
      if (value & kGo) startPending_ = true;
      break;
    default:
      break;
  }
}

void Tda10048Model::MessageEnded(const Transaction& message) {
  (void)message;
  if (!startPending_) return;
  startPending_ = false;
  StartAcquisition();
}

void Tda10048Model::SetRunning(bool on) {
  SetBits(kStatus, kRunningBit, on);
  // A stopped DSP cannot keep an acquisition going, so its events and flags are cleared too.
  if (!on) StopAcquisition();
}

void Tda10048Model::PortByte(uint8_t byte) {
  ++portBytes_;
  download_.push_back(byte);
  // Any further byte cancels a scheduled boot, and the longer download no longer equals the image,
  // so an overlong download never boots.
  Cancel(bootEvent_);
  // A host download runs with the DSP enabled and the boot set to the host.
  bool hostBoot = (Reg(kOutputs) & kDspEnable) && (Reg(kBoot) & kBootGo) && !(Reg(kBoot) & kFromEeprom);
  // A boot is scheduled only when the bytes received so far equal the installed image exactly,
  // with host boot selected.
  if (!hostBoot || firmware_.empty() || Knobs().neverBoots || download_ != firmware_) return;
  bootEvent_ = After(kBootTime, [this] {
    bootEvent_ = 0;
    SetRunning(true);
    ++boots_;
  });
}

void Tda10048Model::Later(SimTime delay, std::function<void()> action) {
  // Each event is recorded so that StopAcquisition can cancel them all.
  acquisitionEvents_.push_back(After(delay, std::move(action)));
}

void Tda10048Model::StopAcquisition() {
  // This clears the lock, the state and the new-count flag, so that a restart or a stop leaves
  // nothing from the previous search.
  for (EventId& id : acquisitionEvents_) Cancel(id);
  acquisitionEvents_.clear();
  SetBits(kStatus, kLockBit, false);
  SetReg(kSyncState, 0);
  SetBits(kVberReady, kVberNew, false);
}

void Tda10048Model::ShowTps(const Tps& tps, uint8_t offsetCode) {
  // kTpsFound0 packs mode in bits 0-1, guard in bits 2-3 and the offset code in bits 4-6.
  SetReg(kTpsFound0, uint8_t(static_cast<uint8_t>(tps.mode) | static_cast<uint8_t>(tps.guard) << 2 |
                             (offsetCode & 7) << 4));
  SetReg(kTpsFound1, uint8_t(CodeRateCode(tps.lowPriority) | static_cast<uint8_t>(tps.constellation) << 5));
  SetReg(kTpsFound2, CodeRateCode(tps.highPriority));
}

void Tda10048Model::StartAcquisition() {
  StopAcquisition();
  ++acquisitions_;
  // Every start is counted, but a stopped DSP or a chip in standby leaves the state at 0 with
  // nothing scheduled.
  if (!DspRunning() || (Reg(kBoot) & kStandby)) return;
  SetReg(kSyncState, 1);
  // The state moves to 3 and stays there: no lock and no give-up.
  if (Knobs().neverSettles) {
    Later(35 * kMs, [this] { SetReg(kSyncState, 3); });
    return;
  }
  std::optional<SignalPath::Reception> mux;
  if (!Knobs().noSignal) mux = path_.AtIf(ListeningIf(), kIfWindow, {RfKind::Dvbt});
  // The search ends after kSearchTime with state 9 when an offset code was found, and 10
  // otherwise.
  auto giveUp = [this](uint8_t offsetCode, Tps tps) {
    Later(kSearchTime, [this, offsetCode, tps] {
      ShowTps(tps, offsetCode);
      SetReg(kSyncState, offsetCode != 0 ? kSyncGaveUp : kSyncGaveUp + 1);
    });
  };
  // With no mux, one below 15 dBuV or an incomplete set-up, the search gives up with no code.
  if (!mux || mux->station->levelDbuv < kWeakestLock || !SetUpFault().empty()) {
    giveUp(0, Tps{});
    return;
  }
  Station station = *mux->station;  // the scene may change before the events run
  bool bandwidthOk = station.bandwidthHz == BandwidthMhz() * 1'000'000u;
  uint8_t control = Reg(kAcquisition);
  uint8_t given0 = Reg(kTpsGiven0), given1 = Reg(kTpsGiven1), given2 = Reg(kTpsGiven2);
  const Tps& t = station.tps;
  // Each parameter group must match the given registers unless its automatic bit in the control
  // register is set.
  bool tpsOk = ((control & kAutoRates) || (((given1 >> 5) & 3) == static_cast<uint8_t>(t.constellation) &&
                                           (given2 & 7) == CodeRateCode(t.highPriority) &&
                                           (given1 & 7) == CodeRateCode(t.lowPriority))) &&
               ((control & kAutoGuard) || ((given0 >> 2) & 3) == static_cast<uint8_t>(t.guard)) &&
               ((control & kAutoMode) || (given0 & 3) == static_cast<uint8_t>(t.mode));
  Hz off = mux->rfOffsetHz;
  // For example, an offset of 30 kHz is centred, while 166 kHz is not.
  bool centred = std::llabs(off) <= kCentreTolerance;
  if (centred && bandwidthOk && tpsOk && !Knobs().neverLocks) {
    Later(35 * kMs, [this] { SetReg(kSyncState, 4); });
    Later(75 * kMs, [this] { SetReg(kSyncState, 6); });
    // The states step 1 -> 4 -> 6 -> 8, and the lock comes at kLockTime plus any late-lock delay.
    Later(kLockTime + Knobs().lateLock, [this, station] { Lock(station); });
    return;
  }
  uint8_t code = 0;
  // The code search ignores the given TPS. For example, an offset of 340 kHz is 7 kHz from 333 kHz
  // and gives code 3, while 250 kHz is more than 40 kHz from every nominal offset and gives 0.
  if (!centred && bandwidthOk && (control & kOffsetSearch) && !Knobs().neverLocks) {
    for (const OffsetCode& c : kOffsetCodes)
      if (std::llabs(off - c.offsetHz) <= kCentreTolerance) code = c.code;
  }
  giveUp(code, code != 0 ? t : Tps{});
}

void Tda10048Model::Lock(const Station& mux) {
  SetBits(kStatus, kLockBit, true);
  SetReg(kSyncState, 8);
  ShowTps(mux.tps, 0);
  // The first count follows the lock by kMeasureTime, and the copied station keeps the level
  // fixed.
  Later(kMeasureTime, [this, mux] { Measure(mux); });
  // A dropped lock sets state 10 and clears the new-count flag, while the last count stays in its
  // registers.
  if (Knobs().lockDropsAfter != 0) {
    Later(Knobs().lockDropsAfter, [this] {
      SetBits(kStatus, kLockBit, false);
      SetReg(kSyncState, kSyncGaveUp + 1);
      SetBits(kVberReady, kVberNew, false);
    });
  }
}

void Tda10048Model::Measure(const Station& mux) {
  // A lock that dropped before the measurement time leaves the count registers untouched.
  if (!Locked()) return;
  // The same law as the other DVB-T demodulators on the card.
  uint32_t vber = fixedVber_.value_or(Tda10046Model::VberForLevel(mux.levelDbuv));
  uint32_t count = CountForVber(vber, (Reg(kVberUnit) >> 2) & 3);
  SetReg(kVber0, uint8_t(count));
  SetReg(kVber1, uint8_t(count >> 8));
  // The count is spread over three registers: for example, 0x12345 puts 0x45 in kVber0, 0x23 in
  // kVber1 and 1 in the low nibble of kVber2, whose upper nibble is kept.
  SetReg(kVber2, uint8_t((Reg(kVber2) & 0xF0) | ((count >> 16) & 0x0F)));
  SetBits(kVberReady, kVberNew, true);
}

}  // namespace sim
