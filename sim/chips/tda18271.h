// The TDA18271 silicon tuner as its I2C slave sees it: 39 registers written
// as [sub-address, data...] with auto-increment; a read takes no sub-address
// and always starts at register 0 (the master reads 16 or all 39).
//
// - ID (0x00): the revision, 0x84 (C2) or 0x83 (C1); writes leave it.
// - EP1 (0x03) bit 3: the chip is calibrated. It comes with the last
//   image-rejection step (EP2 written while EP5 is 0x87) and goes with a
//   power cut or the knob.
// - TM (0x01): bits 3-0 the thermometer reading of the model's temperature in
//   the range bit 5 selects (low 60..90 C, high 92..122 C); a temperature
//   outside the range reads as its end (0 or 8), which is what tells the
//   driver to switch ranges.
// - EB10 (0x19) bits 5-0: the power detector at the main PLL's frequency
//   less 1 MHz. Near a tracking-filter calibration point it reaches that
//   point's target (knob: only 400 kHz above the point, so only a sweep
//   finds it; or never).
// - EB14 (0x1D): the RF calibration's result once EB20 bit 5 is set while
//   EP4 bits 1-0 are 3: a byte that follows the calibration PLL's frequency
//   (one per 5 MHz, or the knob's function).
// - The mixer's local oscillator comes from the main PLL (MPD, MD1-MD3): the
//   C1 takes the PLL words as they are written, the C2 on the fall of its
//   start pulse (EB4 bit 5). The LO is published on the front end's signal
//   path; EP3 bits 7-6 both set stand the tuner by.
//
// The chip's filters are set by its programming, and a station reaches the
// IF only when every programming byte suits it (the model sets the signal
// path's tuner filter). For a station at f (the vision carrier, the FM
// carrier, a multiplex's centre), within 2 MHz (the channel grids of the
// searches and of ATSC's pilot offset):
// - EP3 bits 7-5 clear (powered), EP4 bits 1-0 clear (not calibrating), EB1
//   bit 2 set (the main PLL drives the mixer), the main PLL's VCO within its
//   range (from 8/9 of its top to the top);
// - EP1 bits 2-0 the band-pass filter, EP2 bits 7-5 the RF band and bits 4-0
//   the gain taper, EP5 bits 2-0 the image-rejection measure of f;
// - EP3 bit 2 (the analog vision shape of the IF filter) set for analog TV
//   and clear for anything else; MPD bit 7 (the digital IF path) set for a
//   digital multiplex and clear for analog TV and FM;
// - the AGC running when the channel was programmed: EB12 bit 5 (the AGC
//   freeze) set as the LO moves keeps the previous channel's gain, and the
//   new channel does not come through until the bit is cleared;
// - C1 only: the last RF calibration ran with the calibration PLL near f
//   (f - 1.5 MHz .. f + 5 MHz) and with EB13's K and M for f;
// - with the knob that says where the FM antenna is: EP4 bit 7 (the FM
//   input) set for FM on the FM input, clear for everything else.
// The IF level (EP4 bits 4-2), the AGC settings (EB12, EB18, EB21-EB23) and
// EB14 shape the signal, not whether it arrives: the model does not judge
// them. A path aimed by hand (its LO not the one the tuner took) is not
// judged.
//
// The model has its own copy of what it judges by: the PLLs' post-divider
// byte to divider pairs and VCO ranges, the band-pass, RF-band and
// image-rejection maps, the C1's K/M map, and the gain-taper map (a
// placeholder, tda18271_placeholder_data.h). It never reads the driver's
// maps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Tda18271Model : public TimedRegisterChip {
 public:
  // The chip's registers, in the datasheet's names.
  static constexpr uint32_t kId = 0x00, kTm = 0x01, kEp1 = 0x03, kEp2 = 0x04, kEp3 = 0x05, kEp4 = 0x06,
                            kEp5 = 0x07, kCpd = 0x08, kCd1 = 0x09, kCd2 = 0x0A, kCd3 = 0x0B, kMpd = 0x0C,
                            kMd1 = 0x0D, kMd2 = 0x0E, kMd3 = 0x0F, kEb1 = 0x10, kEb4 = 0x13, kEb7 = 0x16,
                            kEb10 = 0x19, kEb12 = 0x1B, kEb13 = 0x1C, kEb14 = 0x1D, kEb17 = 0x20,
                            kEb18 = 0x21, kEb20 = 0x23, kEb21 = 0x24, kEb22 = 0x25, kEb23 = 0x26;
  static constexpr uint32_t kRegisters = 39;
  static constexpr uint8_t kCalibratedBit = 0x08;
  static constexpr uint8_t kStandbyBits = 0xC0;
  static constexpr uint8_t kLastIrStep = 0x87;
  static constexpr uint8_t kRangeBit = 0x20;
  static constexpr uint8_t kCalModeBits = 0x03;
  static constexpr uint8_t kSettleBit = 0x20;     // EB20
  static constexpr uint8_t kPllStartBit = 0x20;   // EB4 (C2)
  static constexpr uint8_t kMixerMainPll = 0x04;  // EB1
  static constexpr uint8_t kAnalogShape = 0x04;   // EP3
  static constexpr uint8_t kDigitalPath = 0x80;   // MPD
  static constexpr uint8_t kFmInputBit = 0x80;    // EP4
  static constexpr uint8_t kAgcFreezeBit = 0x20;  // EB12
  static constexpr uint8_t kIdentityC2 = 0x84, kIdentityC1 = 0x83;
  static constexpr Hz kChannelTolerance = 2'000'000;

  enum class Detector { Near, OnlyAfterSweep, Never };
  static constexpr Hz kSweepFindOffsetHz = 400'000;
  // Where the board's FM antenna comes in (Unknown: the FM input bit is not
  // judged).
  enum class FmAntenna { Unknown, FmInput, MainInput };

  Tda18271Model(uint8_t address, ICardHost& clock, SignalPath& path, uint8_t identity = kIdentityC2);
  ~Tda18271Model() override;

  // Knobs.
  void SetTemperature(int32_t celsius) { temperature_ = celsius; }
  void SetDetector(Detector mode) { detector_ = mode; }
  void SetCalibrated(bool on) { calibrated_ = on; }
  void SetFmAntenna(FmAntenna antenna) { fmAntenna_ = antenna; }
  // Power cut: registers to 0, calibration lost, LO gone.
  void PowerCut();
  // The RF calibration's result for a calibration PLL frequency.
  void SetSettledByte(std::function<uint8_t(Hz)> byteOf) { settledByte_ = std::move(byteOf); }
  static uint8_t DefaultSettledByte(Hz calibrationHz) {
    return uint8_t(calibrationHz / 5'000'000 > 255 ? 255 : calibrationHz / 5'000'000);
  }

  bool IsC1() const { return identity_ == kIdentityC1; }
  bool Calibrated() const { return calibrated_; }
  bool Standby() const { return (Reg(kEp3) & kStandbyBits) == kStandbyBits; }
  // What the PLLs are set to (from the model's own byte/divider pairs).
  std::optional<Hz> MainPll() const;
  std::optional<Hz> CalibrationPll() const;
  std::optional<Hz> LocalOscillator() const { return path_.LocalOscillator(); }
  // Why a station does not reach the IF with the programming as it stands
  // (empty: it does).
  std::string Rejects(const Station& station) const;
  // The thermometer reading for the model's temperature in a range.
  uint8_t ThermometerReading(bool highRange) const;
  // Calibration-PLL frequencies at which the RF calibration settled.
  const std::vector<Hz>& Calibrations() const { return calibrations_; }
  // Reads that did not start at register 0's length (16 or 39).
  uint32_t OddReads() const { return oddReads_; }

  // The dividers of a post-divider byte (0: not a byte of the map).
  static uint32_t MainDivider(uint8_t postDivider);
  static uint32_t CalibrationDivider(uint8_t postDivider);
  // The model's own maps: what a station at f needs.
  static uint8_t BandPassFor(Hz f);
  static uint8_t RfBandFor(Hz f);
  static uint8_t GainTaperFor(Hz f);
  uint8_t ImageRejectionFor(Hz f) const;

 protected:
  uint8_t ReadAt(uint32_t reg, uint32_t index) override;
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  uint8_t PowerDetector() const;
  void Retune();
  void Latch();
  bool VcoInRange() const;

  SignalPath& path_;
  uint8_t identity_;
  int32_t temperature_ = 70;
  Detector detector_ = Detector::Near;
  FmAntenna fmAntenna_ = FmAntenna::Unknown;
  bool calibrated_ = false;
  std::function<uint8_t(Hz)> settledByte_ = &Tda18271Model::DefaultSettledByte;
  std::vector<Hz> calibrations_;
  // The LO the mixer runs on (C2: latched at the PLL start pulse).
  std::optional<Hz> latchedLo_;
  // The LO moved while the AGC was frozen.
  bool movedFrozen_ = false;
  // The last RF calibration: calibration PLL and EB13's K and M then.
  std::optional<Hz> lastCalibrationHz_;
  uint8_t lastCalibrationKm_ = 0;
  uint32_t oddReads_ = 0;
};

}  // namespace sim
