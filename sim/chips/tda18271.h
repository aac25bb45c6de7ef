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
// - The main PLL (MPD, MD1-MD3) gives the local oscillator, published on the
//   front end's signal path; EP3 bits 7-6 both set stand the tuner by.
//
// The model has its own copy of the post-divider byte to divider pairs of
// both PLLs, so it takes the LO from what it is given, not from the driver's
// maps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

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
  static constexpr uint8_t kSettleBit = 0x20;  // EB20

  enum class Detector { Near, OnlyAfterSweep, Never };
  static constexpr Hz kSweepFindOffsetHz = 400'000;

  Tda18271Model(uint8_t address, ICardHost& clock, SignalPath& path, uint8_t identity = 0x84);

  // Knobs.
  void SetTemperature(int32_t celsius) { temperature_ = celsius; }
  void SetDetector(Detector mode) { detector_ = mode; }
  void SetCalibrated(bool on) { calibrated_ = on; }
  // Power cut: registers to 0, calibration lost, LO gone.
  void PowerCut();
  // The RF calibration's result for a calibration PLL frequency.
  void SetSettledByte(std::function<uint8_t(Hz)> byteOf) { settledByte_ = std::move(byteOf); }
  static uint8_t DefaultSettledByte(Hz calibrationHz) {
    return uint8_t(calibrationHz / 5'000'000 > 255 ? 255 : calibrationHz / 5'000'000);
  }

  bool Calibrated() const { return calibrated_; }
  bool Standby() const { return (Reg(kEp3) & kStandbyBits) == kStandbyBits; }
  // What the PLLs are set to (from the model's own byte/divider pairs).
  std::optional<Hz> MainPll() const;
  std::optional<Hz> CalibrationPll() const;
  std::optional<Hz> LocalOscillator() const { return path_.LocalOscillator(); }
  // The thermometer reading for the model's temperature in a range.
  uint8_t ThermometerReading(bool highRange) const;
  // Calibration-PLL frequencies at which the RF calibration settled.
  const std::vector<Hz>& Calibrations() const { return calibrations_; }
  // Reads that did not start at register 0's length (16 or 39).
  uint32_t OddReads() const { return oddReads_; }

  // The dividers of a post-divider byte (0: not a byte of the map).
  static uint32_t MainDivider(uint8_t postDivider);
  static uint32_t CalibrationDivider(uint8_t postDivider);

 protected:
  uint8_t ReadAt(uint32_t reg, uint32_t index) override;
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  uint8_t PowerDetector() const;
  void Retune();

  SignalPath& path_;
  uint8_t identity_;
  int32_t temperature_ = 70;
  Detector detector_ = Detector::Near;
  bool calibrated_ = false;
  std::function<uint8_t(Hz)> settledByte_ = &Tda18271Model::DefaultSettledByte;
  std::vector<Hz> calibrations_;
  uint32_t oddReads_ = 0;
};

}  // namespace sim
