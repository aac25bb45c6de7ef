/*
 * A timed-register model of a DVB-T demodulator. Firmware reaches the DSP either through the
 * download port or by a boot from the attached EEPROM, and each path schedules its own boot event.
 * With the DSP running, a start bit is acted on at the end of the I2C message. StartAcquisition
 * samples the signal path once, then schedules sync-state steps that end in Lock or in giving up.
 * Lock schedules one VBER measurement. Every acquisition event is kept in acquisitionEvents_, so
 * that StopAcquisition can cancel them all.
 */
#include "sim/chips/tda10046.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace sim {

namespace {

constexpr Hz kIfWindow = 600'000;

// Offset codes of the offset search and the move each asks for.
struct OffsetCode {
  uint8_t code;
  Hz offsetHz;
};
// ShowTps splits a code across two registers: bit 2 goes to TpsFound1 bit 7, and bits 1:0 go to
// TpsFound2 bits 7:6. For example, code 5 sets bit 7 of TpsFound1 and writes 01 into TpsFound2
// bits 7:6.
constexpr OffsetCode kOffsetCodes[] = {{1, 166'000},  {2, -166'000}, {3, 333'000},
                                       {4, -333'000}, {5, 500'000},  {6, -500'000}};

uint8_t CodeRateBits(CodeRate rate) {
  return static_cast<uint8_t>(rate);
}

}  // namespace

Tda10046Model::Tda10046Model(uint8_t address, ICardHost& clock, SignalPath& path)
    : TimedRegisterChip("TDA10046", address, 1, 256, clock),
      path_(path),
      eeprom_(std::make_unique<I2cEeprom>(kBootEepromAddress, kBootEepromSize, kBootEepromPage)) {
  AddDataPort(kDownloadPort, [this](uint8_t byte) { PortByte(byte); });
  // VBER reads 0xFFFFFF until a measurement has been made.
  SetReg(kVberHigh, 0xFF);
  SetReg(kVberMid, 0xFF);
  SetReg(kVberLow, 0xFF);
}

Hz Tda10046Model::ListeningIf() const {
  uint32_t word = (uint32_t(Reg(kIfWordHigh)) << 8) | Reg(kIfWordLow);
  // Worked example: word 3120 gives 3120 x 3000000 / 2048 = 4570312 Hz.
  return Hz(word) * 3'000'000 / 2048;
}

uint32_t Tda10046Model::BandwidthMhz() const {
  switch (Reg(kBandwidthFirst)) {
    case 0x54:
      return 8;
    case 0x60:
      return 7;
    case 0x70:
      return 6;
    default:
      // 0 stands for an unrecognised code, and StartAcquisition accepts any station bandwidth when
      // it sees 0.
      return 0;
  }
}

uint32_t Tda10046Model::VberForLevel(double levelDbuv) {
  // Each 5 dB below 75 dBuV multiplies the VBER by ten. So 65 dBuV gives 100 and 50 dBuV gives
  // 100000.
  double vber = std::pow(10.0, (75.0 - levelDbuv) / 5.0);
  return uint32_t(std::clamp(std::lround(vber), 0L, long(kNoMeasurement - 1)));
}

uint8_t Tda10046Model::IfAgcReading(double levelDbuv) {
  // The IF reading is 0 at and above the take-over level. Below it, the reading rises as the level
  // falls, and it never drops below kIfAgcFloor.
  if (levelDbuv >= kAgcTakeOverDbuv) return 0;
  double reading = kIfAgcAtReference - (levelDbuv - kIfAgcReferenceDbuv) * kAgcStepPerDb;
  return uint8_t(std::clamp(reading, kIfAgcFloor, 255.0));
}

uint8_t Tda10046Model::RfAgcReading(double levelDbuv) {
  // The RF reading is the mirror image: it stays 0 below take-over and rises with the level above
  // it.
  if (levelDbuv < kAgcTakeOverDbuv) return 0;
  return uint8_t(std::clamp(kRfAgcAtTakeOver + (levelDbuv - kAgcTakeOverDbuv) * kAgcStepPerDb, 0.0, 255.0));
}

void Tda10046Model::LoadBootEepromWithFirmware() {
  std::vector<uint8_t> form(std::begin(kBootEepromHeader), std::end(kBootEepromHeader));
  form.insert(form.end(), firmware_.begin(), firmware_.end());
  eeprom_->Load(form);
}

bool Tda10046Model::EepromHoldsFirmware() const {
  const std::vector<uint8_t>& memory = eeprom_->Contents();
  size_t header = std::size(kBootEepromHeader);
  // An empty firmware never counts as held.
  if (firmware_.empty() || memory.size() < header + firmware_.size()) return false;
  return std::equal(std::begin(kBootEepromHeader), std::end(kBootEepromHeader), memory.begin()) &&
         std::equal(firmware_.begin(), firmware_.end(), memory.begin() + header);
}

void Tda10046Model::BootFromEeprom() {
  // The DSP restarts and reads its code from the EEPROM on the boot port.
  Cancel(bootEvent_);
  Cancel(eepromBootEvent_);
  SetDspRunning(false);
  // The DSP has already stopped by this point, so a boot that is refused leaves it stopped.
  if (!eepromFitted_ || EepromOnHostSide() || Knobs().neverBoots || !EepromHoldsFirmware()) return;
  eepromBootEvent_ = After(kEepromBootTime, [this] {
    eepromBootEvent_ = 0;
    SetDspRunning(true);
    ++eepromBoots_;
  });
}

void Tda10046Model::WriteAt(uint32_t reg, uint8_t value) {
  TimedRegisterChip::WriteAt(reg, value);
  // The base write comes first, so the GPIO register already holds the new level when
  // EepromOnHostSide checks it.
  if (reg == kGpioLevel[eepromGpio_] && EepromOnHostSide()) {
    // The EEPROM left the boot port: a boot from it reads no further.
    Cancel(eepromBootEvent_);
  }
  switch (reg) {
    case kConfig:
      if (value & kStandby) StopAcquisition();
      if (value & kEepromBoot) {
        // A command bit: it reads back clear.
        SetBits(kConfig, kEepromBoot, false);
        BootFromEeprom();
      }
      break;
    case kDownloadReset:
      // A new download: the DSP stops and the port starts from the top.
      SetDspRunning(false);
      Cancel(bootEvent_);
      Cancel(eepromBootEvent_);
      download_.clear();
      break;
    case kDspCommand:
      if (value == kCommandReadVersion)
        SetReg(kDspAnswer, DspRunning() ? Knobs().firmwareVersion.value_or(kImageVersion) : 0);
      break;
    case kAcquisitionControl:
      // The start is deferred until MessageEnded. Registers written later in the same message are
      // then in place when StartAcquisition reads them.
      if (value & kStartAcquisition) startPending_ = true;
      break;
    default:
      break;
  }
}

void Tda10046Model::MessageEnded(const Transaction& message) {
  (void)message;
  if (!startPending_) return;
  startPending_ = false;
  StartAcquisition();
}

void Tda10046Model::SetDspRunning(bool on) {
  SetBits(kStatus, kDspRunning, on);
  // Stopping the DSP also ends any acquisition.
  if (!on) StopAcquisition();
}

void Tda10046Model::PortByte(uint8_t byte) {
  download_.push_back(byte);
  Cancel(bootEvent_);
  // A boot is scheduled only when the download equals the firmware byte for byte. Any further byte
  // cancels it and breaks the match.
  if (firmware_.empty() || Knobs().neverBoots || download_ != firmware_) return;
  bootEvent_ = After(kBootTime, [this] {
    bootEvent_ = 0;
    SetDspRunning(true);
    ++boots_;
  });
}

void Tda10046Model::StopAcquisition() {
  for (EventId& id : acquisitionEvents_) Cancel(id);
  acquisitionEvents_.clear();
  SetBits(kStatus, kLockFlags, false);
  SetReg(kSyncState, 0);
  SetReg(kVberHigh, 0xFF);
  SetReg(kVberMid, 0xFF);
  SetReg(kVberLow, 0xFF);
}

void Tda10046Model::ShowTps(const Tps& tps, uint8_t offsetCode) {
  SetReg(kTpsFound1, uint8_t(static_cast<uint8_t>(tps.constellation) | static_cast<uint8_t>(tps.guard) << 2 |
                             static_cast<uint8_t>(tps.mode) << 4 | (offsetCode & 4) << 5));
  SetReg(kTpsFound2, uint8_t(CodeRateBits(tps.highPriority) | CodeRateBits(tps.lowPriority) << 3 |
                             (offsetCode & 3) << 6));
}

void Tda10046Model::StartAcquisition() {
  StopAcquisition();
  // The acquisition is counted even when the DSP is stopped or in standby and nothing follows.
  ++acquisitions_;
  if (!DspRunning() || (Reg(kConfig) & kStandby)) return;
  SetReg(kSyncState, 1);

  std::optional<SignalPath::Reception> mux;
  if (!Knobs().noSignal) mux = path_.AtIf(ListeningIf(), kIfWindow, {RfKind::Dvbt});
  // Without a reception, the AGC readings are computed from the noise floor.
  double level = mux ? mux->station->levelDbuv : kNoiseFloorDbuv;
  SetReg(kAgcIf, IfAgcReading(level));
  SetReg(kAgcRf, RfAgcReading(level));

  auto later = [this](SimTime delay, std::function<void()> action) {
    // Events are recorded here so that StopAcquisition can cancel them.
    acquisitionEvents_.push_back(After(delay, std::move(action)));
  };
  if (Knobs().neverSettles) {
    later(30 * kMs, [this] { SetReg(kSyncState, 3); });
    return;
  }
  auto giveUp = [this, later](uint8_t offsetCode, Tps tps) {
    later(kSearchTime, [this, offsetCode, tps] {
      ShowTps(tps, offsetCode);
      // Giving up with an offset code shows kSyncGaveUp. Giving up without one shows kSyncGaveUp +
      // 1.
      SetReg(kSyncState, offsetCode != 0 ? kSyncGaveUp : kSyncGaveUp + 1);
    });
  };
  if (!mux || level < kWeakestLock) {
    giveUp(0, Tps{});
    return;
  }
  Station station = *mux->station;  // the scene may change before the events run
  bool bandwidthOk = BandwidthMhz() == 0 || station.bandwidthHz == BandwidthMhz() * 1'000'000u;
  uint8_t control = Reg(kAcquisitionControl);
  uint8_t given1 = Reg(kTpsGiven1), given2 = Reg(kTpsGiven2);
  const Tps& t = station.tps;
  // Each TPS group passes either when its auto bit is set or when the given register fields equal
  // the station's.
  bool tpsOk = ((control & kAutoCodeRates) || ((given1 & 3) == static_cast<uint8_t>(t.constellation) &&
                                               (given2 & 7) == CodeRateBits(t.highPriority) &&
                                               ((given2 >> 3) & 7) == CodeRateBits(t.lowPriority))) &&
               ((control & kAutoGuard) || ((given1 >> 2) & 3) == static_cast<uint8_t>(t.guard)) &&
               ((control & kAutoMode) || ((given1 >> 4) & 1) == static_cast<uint8_t>(t.mode));
  Hz off = mux->rfOffsetHz;
  bool centred = std::llabs(off) <= kCentreTolerance;
  if (centred && bandwidthOk && tpsOk && !Knobs().neverLocks) {
    later(30 * kMs, [this] { SetReg(kSyncState, 4); });
    later(60 * kMs, [this] { SetReg(kSyncState, 6); });
    later(kLockTime + Knobs().lateLock, [this, station] { Lock(station); });
    return;
  }
  uint8_t code = 0;
  if (!centred && bandwidthOk && (control & kOffsetSearch) && !Knobs().neverLocks) {
    // The last matching entry wins. For instance, a measured offset within tolerance of 333 kHz
    // yields code 3.
    for (const OffsetCode& c : kOffsetCodes)
      if (std::llabs(off - c.offsetHz) <= kCentreTolerance) code = c.code;
  }
  // TPS values are shown only alongside an offset code.
  giveUp(code, code != 0 ? t : Tps{});
}

void Tda10046Model::Lock(const Station& mux) {
  SetBits(kStatus, kLockFlags, true);
  SetReg(kSyncState, 8);
  ShowTps(mux.tps, 0);
  // Measure runs once per lock, and it does nothing if the lock has dropped by then.
  acquisitionEvents_.push_back(After(kMeasureTime, [this, mux] { Measure(mux); }));
  if (Knobs().lockDropsAfter != 0) {
    acquisitionEvents_.push_back(After(Knobs().lockDropsAfter, [this] {
      SetBits(kStatus, kLockFlags, false);
      SetReg(kSyncState, kSyncGaveUp + 1);
      SetReg(kVberHigh, 0xFF);
      SetReg(kVberMid, 0xFF);
      SetReg(kVberLow, 0xFF);
    }));
  }
}

void Tda10046Model::Measure(const Station& mux) {
  if (!Locked()) return;
  std::optional<uint32_t> given = fixedVber_;
  if (!vberScript_.empty()) {
    // A scripted value takes precedence over the fixed one. If neither is set, the value comes
    // from the station's level.
    given = vberScript_.front();
    vberScript_.pop_front();
  }
  uint32_t vber = given.value_or(VberForLevel(mux.levelDbuv));
  SetReg(kVberHigh, uint8_t(vber >> 16));
  SetReg(kVberMid, uint8_t(vber >> 8));
  SetReg(kVberLow, uint8_t(vber));
}

}  // namespace sim
