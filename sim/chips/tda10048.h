// The TDA10048 DVB-T demodulator as its I2C slave sees it: 256 registers on a
// one-byte sub-address, and the behaviour the driver relies on.
//
// - Identity 0x00 = 0x48 (a knob gives another).
// - DSP: running shows in 0x1A bit 6. A write of 0x1E with bits 2 and 3 set
//   boots a stopped DSP from the chip's own EEPROM (when the model has one,
//   a knob); bit 3 with bit 2 clear readies a host download: 0x0C := 0 restarts the data port
//   0x0E, and the installed image, sent whole and unchanged, starts the DSP
//   after the boot time. 0x44 bit 0 going low stops the DSP.
// - Probe: 0x3D := 0x67 puts the running firmware's version in 0x3E, its
//   build in 0x3F (0 while nothing runs).
// - Clock: fs = crystal * (M + 45) / (N + 1) / (P + 4) from 0x52 (M) and
//   0x53 (N bits 0-4, P bit 5). The chip listens at the IF of its signed word
//   0x87:0x86 (IF = w * fs / 32768, a negative word aliased from fs) in the
//   bandwidth of the ratio word 0x8D..0x8A (B = word * 7 fs / 2^31).
// - Bring-up: the chip demodulates only with its bring-up in place (the
//   registers of SetUpNeeds() with the bits that matter, among them the ADC
//   and clock controls 0x50-0x55, the AGC and loop settings 0x60-0x7B, the
//   measurement unit 0xC2, 0xCD, 0xE0, 0xE1, 0x1E bit 5 and 0x1F) and the
//   inverse bandwidth ratio word 0x89:0x88 (fs x 224 / B) that goes with
//   its ratio word; an acquisition started otherwise ends without lock.
// - Acquisition: 0x18 written with bit 6 set starts it. A multiplex at the IF
//   with matching (or automatically detected, 0x18 bits 0-2 and 7) given
//   parameters 0x10-0x12 raises the sync state 0x1C and then the lock bit
//   0x1A bit 4, shows the parameters in 0x14-0x16; nothing there ends the
//   search with a state of 9 or more. With 0x18 bit 4 (offset search) a
//   multiplex 166, 333 or 500 kHz off does not lock but leaves its offset
//   code in 0x14 bits 4-6.
// - Measurement: a while after lock 0xD6 bit 1 says a Viterbi bit-error count
//   is in 0xCA (bits 0-3), 0xC9, 0xC8, in the unit 0xC2 bits 2-3 select; the
//   rate follows the multiplex's level.
//
// Knobs (TimedRegisterChip::Knobs): never boots, firmware version, never
// locks, sync never settles, late lock, lock that drops, no signal; plus the
// identity, a boot EEPROM, the DSP running at power-on, a data port that
// stops acknowledging, and a fixed bit-error rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Tda10048Model : public TimedRegisterChip {
 public:
  // The chip's registers, in its own names.
  static constexpr uint32_t kIdentity = 0x00;
  static constexpr uint8_t kIdentityValue = 0x48;
  static constexpr uint32_t kPortAddress = 0x0C;
  static constexpr uint32_t kDataPort = 0x0E;
  static constexpr uint32_t kTpsGiven0 = 0x10, kTpsGiven1 = 0x11, kTpsGiven2 = 0x12;
  static constexpr uint32_t kTpsFound0 = 0x14, kTpsFound1 = 0x15, kTpsFound2 = 0x16;
  static constexpr uint32_t kAcquisition = 0x18;
  static constexpr uint8_t kAutoRates = 0x01, kAutoGuard = 0x02, kAutoMode = 0x84, kOffsetSearch = 0x10,
                           kGo = 0x40;
  static constexpr uint32_t kStatus = 0x1A;
  static constexpr uint8_t kLockBit = 0x10, kRunningBit = 0x40;
  static constexpr uint32_t kSyncState = 0x1C;
  static constexpr uint8_t kSyncGaveUp = 9;
  static constexpr uint32_t kBoot = 0x1E;
  static constexpr uint8_t kStandby = 0x01, kFromEeprom = 0x04, kBootGo = 0x08;
  static constexpr uint32_t kProbe = 0x3D;
  static constexpr uint8_t kProbeVersion = 0x67;
  static constexpr uint32_t kProbeAnswer = 0x3E, kProbeBuild = 0x3F;
  static constexpr uint32_t kOutputs = 0x44;
  static constexpr uint8_t kDspEnable = 0x01;
  static constexpr uint32_t kPllM = 0x52, kPllNp = 0x53;
  static constexpr uint32_t kIfLow = 0x86, kIfHigh = 0x87;
  static constexpr uint32_t kRatio0 = 0x8A;
  static constexpr uint32_t kVberUnit = 0xC2;
  static constexpr uint32_t kVber0 = 0xC8, kVber1 = 0xC9, kVber2 = 0xCA;
  static constexpr uint32_t kVberReady = 0xD6;
  static constexpr uint8_t kVberNew = 0x02;

  static constexpr uint8_t kImageVersion = 0x10;
  static constexpr uint8_t kImageBuild = 0x04;
  // Times off the driver's 10 ms poll grid, so a poll never meets an event.
  static constexpr SimTime kBootTime = 55 * kMs;
  static constexpr SimTime kEepromBootTime = 345 * kMs;
  static constexpr SimTime kLockTime = 155 * kMs;
  static constexpr SimTime kSearchTime = 255 * kMs;
  static constexpr SimTime kMeasureTime = 105 * kMs;
  static constexpr Hz kCentreTolerance = 40'000;
  static constexpr double kWeakestLock = 20.0;  // dBuV

  Tda10048Model(uint8_t address, ICardHost& clock, SignalPath& path, Hz crystalHz = 4'000'000);

  // A register the bring-up must leave with `value` in the bits of `mask`.
  struct SetUpNeed {
    uint8_t reg;
    uint8_t mask;
    uint8_t value;
  };
  static const std::vector<SetUpNeed>& SetUpNeeds();
  // What keeps the chip from demodulating now ("" when nothing does).
  std::string SetUpFault() const;

  // The firmware the DSP runs: only this image boots it, sent whole or read
  // from the boot EEPROM.
  void InstallFirmware(std::vector<uint8_t> image) { firmware_ = std::move(image); }
  void SetBootEeprom(bool present) { eeprom_ = present; }
  void StartDspAtPowerOn() { SetRunning(true); }
  void SetIdentity(uint8_t value) { SetReg(kIdentity, value); }
  // The data port stops acknowledging after this many bytes (none: never).
  void NackPortAfter(std::optional<size_t> bytes) { nackPortAfter_ = bytes; }
  // Bit-error rate (1e-7) of a lock instead of the one the level gives.
  void SetVber(std::optional<uint32_t> vber) { fixedVber_ = vber; }

  bool DspRunning() const { return Reg(kStatus) & kRunningBit; }
  bool Locked() const { return Reg(kStatus) & kLockBit; }
  size_t DownloadedBytes() const { return download_.size(); }
  uint32_t Boots() const { return boots_; }
  uint32_t EepromBoots() const { return eepromBoots_; }
  uint32_t Acquisitions() const { return acquisitions_; }
  Hz SampleHz() const;
  Hz ListeningIf() const;
  // 6, 7, 8, or 0 when the ratio word is none of them.
  uint32_t BandwidthMhz() const;
  // The count the chip shows for a rate in the unit of `unitBits` (0..3).
  static uint32_t CountForVber(uint32_t vber, uint32_t unitBits);

  using TimedRegisterChip::OnRead;
  using TimedRegisterChip::OnWrite;
  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  void SetRunning(bool on);
  void PortByte(uint8_t byte);
  void StartAcquisition();
  void StopAcquisition();
  void Lock(const Station& mux);
  void Measure(const Station& mux);
  void ShowTps(const Tps& tps, uint8_t offsetCode);
  void Later(SimTime delay, std::function<void()> action);

  SignalPath& path_;
  Hz crystalHz_;
  std::vector<uint8_t> firmware_;
  std::vector<uint8_t> download_;
  bool eeprom_ = false;
  std::optional<size_t> nackPortAfter_;
  std::optional<uint32_t> fixedVber_;
  size_t portBytes_ = 0;
  uint32_t messageBytes_ = 0;
  uint8_t messageReg_ = 0;
  uint32_t boots_ = 0;
  uint32_t eepromBoots_ = 0;
  uint32_t acquisitions_ = 0;
  bool startPending_ = false;
  EventId bootEvent_ = 0;
  std::vector<EventId> acquisitionEvents_;
};

}  // namespace sim
