// The TDA10046 DVB-T demodulator as its I2C slave sees it: 256 registers on a
// one-byte sub-address with auto-increment, and the behaviour the driver
// relies on.
//
// - DSP: host download through the data port 0x58 (0x57 := 0 stops the DSP
//   and restarts the port; 0x07 bit 3 selects booting from the host). The
//   DSP runs only the firmware image installed in the model, sent whole and
//   unchanged; it then shows "running" (0x06 bit 5) after the boot time.
//   0x11 := 0x67 puts the running firmware's version into 0x14 (0 while
//   nothing runs).
// - Power: 0x07 bit 0 stands the chip by; bit 1 opens the gate to the tuner
//   behind it.
// - Boot EEPROM (32 KiB, 64-byte pages, at 0xA2): the board switches it with
//   one of the chip's four GPIO pins (level registers 0x0B, 0x0C, 0x3F, 0x40;
//   a non-zero level drives the pin high). Low, the EEPROM sits on the
//   chip's own boot port; high, on the host bus behind the tuner gate, where
//   it can be read and written. Setting 0x07 bit 2 (it reads back clear)
//   boots the DSP from it:
//   with the EEPROM on the boot port holding the three header bytes A0 00 03
//   and the installed image, the DSP runs after the EEPROM boot time; a
//   switch to the host side before then ends the boot.
// - Acquisition: a write of 0x01 with bit 6 set starts it. The chip listens
//   at the IF of its IF word (0x4D/0x4E, IF = word * 3 MHz / 2048) in the
//   bandwidth of 0x31; a DVB-T multiplex there with matching (or
//   automatically detected, 0x01 bits 0-2) parameters brings the
//   synchronisation state 0x10 up and the four lock flags 0x06 bits 0-3 on;
//   nothing there ends the search with a state of 9 or more. The detected
//   parameters show in 0x04/0x05. With offset search on (0x01 bit 4) a
//   multiplex 166, 333 or 500 kHz off does not lock but reports its offset
//   code (0x04 bit 7, 0x05 bits 7-6).
// - Measurements: the Viterbi bit-error rate (0x24 high .. 0x26 low, units of
//   1e-7) and the AGC readings 0x52/0x55 follow the multiplex's level. The
//   readings are gain settings, as on the real part: the IF AGC (0x52)
//   reads high for a weak signal and falls as the signal grows, down to its
//   floor; past the take-over point the IF gain is at its least (0x52 reads
//   0) and the tuner's RF AGC backs off instead, 0x55 rising with the
//   signal (0 below the take-over).
//
// Knobs (TimedRegisterChip::Knobs): never boots (from the host or the
// EEPROM), firmware version, never
// locks, sync never settles, late lock, lock that drops, no signal; plus a
// fixed or scripted bit-error rate and the DSP already running at power-on
// (a boot EEPROM did its work).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "sim/chips/i2c_register_chip.h"
#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Tda10046Model : public TimedRegisterChip {
 public:
  // The chip's registers, in its own names.
  static constexpr uint32_t kAcquisitionControl = 0x01;
  static constexpr uint8_t kAutoCodeRates = 0x01, kAutoGuard = 0x02, kAutoMode = 0x04;
  static constexpr uint8_t kOffsetSearch = 0x10, kGivenParameters = 0x20, kStartAcquisition = 0x40;
  static constexpr uint32_t kTpsGiven1 = 0x02, kTpsGiven2 = 0x03;
  static constexpr uint32_t kTpsFound1 = 0x04, kTpsFound2 = 0x05;
  static constexpr uint32_t kStatus = 0x06;
  static constexpr uint8_t kLockFlags = 0x0F, kDspRunning = 0x20;
  static constexpr uint32_t kConfig = 0x07;
  static constexpr uint8_t kStandby = 0x01, kTunerGate = 0x02, kEepromBoot = 0x04, kHostDownload = 0x08;
  static constexpr uint32_t kSyncState = 0x10;
  static constexpr uint8_t kSyncGaveUp = 9;  // states from 9 on end a search
  static constexpr uint32_t kDspCommand = 0x11;
  static constexpr uint8_t kCommandReadVersion = 0x67;
  static constexpr uint32_t kDspAnswer = 0x14;
  static constexpr uint32_t kVberLow = 0x26, kVberMid = 0x25, kVberHigh = 0x24;
  static constexpr uint32_t kBandwidthFirst = 0x31;
  static constexpr uint32_t kIfWordHigh = 0x4D, kIfWordLow = 0x4E;
  static constexpr uint32_t kAgcIf = 0x52, kAgcRf = 0x55;
  static constexpr uint32_t kDownloadReset = 0x57;
  static constexpr uint32_t kDownloadPort = 0x58;
  static constexpr uint32_t kGpioLevel[4] = {0x0B, 0x0C, 0x3F, 0x40};

  static constexpr uint8_t kBootEepromAddress = 0xA2;
  static constexpr uint32_t kBootEepromSize = 32 * 1024, kBootEepromPage = 64;
  static constexpr uint8_t kBootEepromHeader[3] = {0xA0, 0x00, 0x03};
  // The board's switch: demodulator GPIO 3.
  static constexpr uint8_t kBoardEepromGpio = 3;

  // The version of the firmware image every test installs.
  static constexpr uint8_t kImageVersion = 0x29;
  static constexpr SimTime kBootTime = 40 * kMs;
  static constexpr SimTime kEepromBootTime = 350 * kMs;
  static constexpr SimTime kLockTime = 120 * kMs;
  static constexpr SimTime kSearchTime = 200 * kMs;
  static constexpr SimTime kMeasureTime = 150 * kMs;  // first bit-error count after lock
  static constexpr Hz kCentreTolerance = 40'000;
  static constexpr double kWeakestLock = 15.0;  // dBuV
  // The AGC readings: the IF reading at a reference level (rising for
  // weaker signals, falling for stronger ones down to its floor), the level
  // where the RF AGC takes over, the RF reading there, and the slope of
  // both in reading steps per dB.
  static constexpr double kIfAgcReferenceDbuv = 45.0, kIfAgcAtReference = 188.0, kIfAgcFloor = 96.0;
  static constexpr double kAgcTakeOverDbuv = 68.0, kRfAgcAtTakeOver = 10.0;
  static constexpr double kAgcStepPerDb = 4.0;
  static constexpr uint32_t kNoMeasurement = 0xFFFFFF;

  Tda10046Model(uint8_t address, ICardHost& clock, SignalPath& path);

  // The firmware the DSP runs: only this image, sent whole, boots it.
  void InstallFirmware(std::vector<uint8_t> image) { firmware_ = std::move(image); }
  // The DSP runs from power-on, as after a boot from its EEPROM.
  void StartDspAtPowerOn() { SetDspRunning(true); }

  // The boot EEPROM as the host bus sees it: attach it with BootEepromGate,
  // which is open while the chip's tuner gate is and the switch puts the
  // EEPROM on the host side (never when none is fitted).
  I2cEeprom& BootEeprom() { return *eeprom_; }
  I2cBus::Gate BootEepromGate() {
    return [this] { return eepromFitted_ && GateOpen() && EepromOnHostSide(); };
  }
  void SetBootEepromFitted(bool fitted) { eepromFitted_ = fitted; }
  void SetBootEepromGpio(uint8_t index) { eepromGpio_ = index & 3; }
  // Fills the EEPROM as a flashing would have: header and installed image.
  void LoadBootEepromWithFirmware();
  bool EepromOnHostSide() const { return Reg(kGpioLevel[eepromGpio_]) != 0; }
  // The EEPROM holds the header and the installed image.
  bool EepromHoldsFirmware() const;
  uint32_t EepromBoots() const { return eepromBoots_; }
  // Bit-error rate answered while locked, instead of the one the level gives;
  // a script gives one value per acquisition that locks and is measured
  // (then the fixed one or the level's).
  void SetVber(std::optional<uint32_t> vber) { fixedVber_ = vber; }
  void ScriptVber(std::deque<uint32_t> values) { vberScript_ = std::move(values); }

  bool DspRunning() const { return Reg(kStatus) & kDspRunning; }
  bool GateOpen() const { return Reg(kConfig) & kTunerGate; }
  // The clock the gate's repeater drives the tuner's side at: 0x07 bits 7-6.
  uint32_t GateKhz() const {
    static constexpr uint32_t kKhz[4] = {400, 200, 100, 50};
    return kKhz[Reg(kConfig) >> 6];
  }
  // The repeater clock of every message that went through the gate, in order.
  const std::vector<uint32_t>& GatePassesKhz() const { return gatePasses_; }
  void ClearGatePasses() { gatePasses_.clear(); }
  // Whether a message to the tuner gets through now (recorded when it does).
  bool PassGate() {
    if (!GateOpen()) return false;
    gatePasses_.push_back(GateKhz());
    return true;
  }
  I2cBus::Gate TunerGate() {
    return [this] { return PassGate(); };
  }
  bool Locked() const { return (Reg(kStatus) & kLockFlags) == kLockFlags; }
  // Bytes received through the data port since the last restart of it, and
  // complete downloads that started the DSP.
  size_t DownloadedBytes() const { return download_.size(); }
  uint32_t Boots() const { return boots_; }
  uint32_t Acquisitions() const { return acquisitions_; }
  // The IF the chip listens on now.
  Hz ListeningIf() const;
  uint32_t BandwidthMhz() const;
  // The bit-error rate the multiplex's level gives.
  static uint32_t VberForLevel(double levelDbuv);
  // The AGC readings (0x52, 0x55) a signal of this level gives.
  static uint8_t IfAgcReading(double levelDbuv);
  static uint8_t RfAgcReading(double levelDbuv);

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;
  // An acquisition starts once the whole message is in (0x01..0x03 may come
  // in one write).
  void MessageEnded(const Transaction& message) override;

 private:
  void SetDspRunning(bool on);
  void PortByte(uint8_t byte);
  void BootFromEeprom();
  void StartAcquisition();
  void StopAcquisition();
  void Lock(const Station& mux);
  void Measure(const Station& mux);
  void ShowTps(const Tps& tps, uint8_t offsetCode);

  SignalPath& path_;
  std::vector<uint8_t> firmware_;
  std::vector<uint8_t> download_;
  std::optional<uint32_t> fixedVber_;
  std::deque<uint32_t> vberScript_;
  std::unique_ptr<I2cEeprom> eeprom_;
  bool eepromFitted_ = true;
  uint8_t eepromGpio_ = kBoardEepromGpio;
  uint32_t boots_ = 0;
  uint32_t eepromBoots_ = 0;
  uint32_t acquisitions_ = 0;
  bool startPending_ = false;
  EventId bootEvent_ = 0;
  EventId eepromBootEvent_ = 0;
  std::vector<EventId> acquisitionEvents_;
  std::vector<uint32_t> gatePasses_;
};

}  // namespace sim
