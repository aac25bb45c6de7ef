// The TDA8275A hybrid tuner as its I2C slave sees it: thirteen registers at
// sub-addresses 0x00, 0x10, ... 0xC0, each written by a two-byte message
// (sub-address, value); a read without sub-address returns three status
// bytes. The synthesiser runs at LO = D * 62,500 / 2^P, with the divider D in
// 0x00/0x10 and the post-divider code P in bits 5-7 of 0x40; bits 6-7 of 0x30
// both set put the tuner in standby. The LO goes to the front end's signal
// path, where the IF demodulators look for what it brings down.
//
// Status bytes: s0 bit 6 synthesiser locked (1 ms after the divider last
// changed), s1 bits 4-7 the AGC nibble, rising with the level at the input.
//
// On the card the tuner sits behind a gate (the decoder's pass-through or the
// demodulator's tuner gate); the bench attaches it with that gate.
#pragma once

#include <cstdint>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Tda8275aModel : public TimedRegisterChip {
 public:
  // The chip's registers, in its own names.
  static constexpr uint32_t kDividerHigh = 0x00;
  static constexpr uint32_t kDividerLow = 0x10;
  static constexpr uint32_t kControl = 0x30;  // bits 6-7 both set: standby
  static constexpr uint8_t kStandbyBits = 0xC0;
  static constexpr uint32_t kBand = 0x40;  // bits 5-7 post-divider code P
  static constexpr uint32_t kBandSwitch = 0x50;
  static constexpr uint32_t kAgcLoop = 0x60;
  static constexpr uint32_t kAgcTop = 0x70;
  static constexpr uint32_t kChargePump = 0xC0;
  static constexpr uint32_t kLastRegister = 0xC0;
  static constexpr uint8_t kStatusSynthLocked = 0x40;
  static constexpr double kReferenceStepHz = 62'500.0;

  Tda8275aModel(uint8_t address, ICardHost& clock, SignalPath& path);

  // The LO now programmed, or none in standby.
  std::optional<Hz> LocalOscillator() const { return path_.LocalOscillator(); }
  uint32_t Divider() const { return (uint32_t(Reg(kDividerHigh)) << 8) | Reg(kDividerLow); }
  uint32_t PostDividerCode() const { return Reg(kBand) >> 5; }
  bool Standby() const { return (Reg(kControl) & kStandbyBits) == kStandbyBits; }
  // The AGC nibble the status would give now.
  uint8_t AgcNibble() const;
  // Writes that were not the tuner's two-byte form, or went to a sub-address
  // that is no register.
  uint32_t ProtocolBreaches() const { return breaches_; }

 protected:
  uint8_t ReadAt(uint32_t reg, uint32_t index) override;
  void MessageEnded(const Transaction& message) override;

 private:
  void Retune();

  SignalPath& path_;
  SimTime dividerChanged_ = 0;
  uint32_t breaches_ = 0;
};

}  // namespace sim
