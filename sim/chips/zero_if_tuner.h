// The satellite zero-IF tuner as its I2C slave sees it: sixteen registers on
// a one-byte sub-address with auto-increment; a write of the sub-address
// alone sets the pointer a following read starts from. The synthesiser sits
// at N x 1011 kHz (10.111 MHz reference / 10), N the 15 bits of registers
// 0 (high) and 1; register 4 bit 0 stands the tuner by; register 5 holds the
// baseband filter's code, taken in when register 6 bit 5 rises; register 15
// restarts the tuner (bit 7 reads set until it runs).
//
// On the card it sits behind the demodulator's I2C repeater; the bench
// attaches it with that gate. Knob: address NACK (I2cSlave) for a tuner that
// never answers.
#pragma once

#include <cstdint>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class ZeroIfTunerModel : public TimedRegisterChip {
 public:
  // The tuner's registers, in its own names.
  static constexpr uint32_t kSynthHigh = 0, kSynthLow = 1;
  static constexpr uint32_t kStandbyRegister = 4;
  static constexpr uint8_t kStandbyBit = 0x01;
  static constexpr uint32_t kFilterCode = 5;
  static constexpr uint32_t kReferenceDivider = 6;
  static constexpr uint8_t kFilterLoad = 0x20;
  static constexpr uint32_t kIdentity = 8;
  static constexpr uint32_t kRestart = 15;
  static constexpr uint8_t kNotRunning = 0x80;
  static constexpr uint8_t kIdentityValue = 0x51;
  static constexpr Hz kStepHz = 1'011'000;

  ZeroIfTunerModel(uint8_t address, ICardHost& clock);

  uint32_t Divider() const { return (uint32_t(Reg(kSynthHigh) & 0x7F) << 8) | Reg(kSynthLow); }
  Hz FrequencyHz() const { return Hz(Divider()) * kStepHz; }
  bool Standby() const { return Reg(kStandbyRegister) & kStandbyBit; }
  bool Running() const { return !(Reg(kRestart) & kNotRunning); }
  // The filter code last taken in, and how often it was.
  uint8_t FilterCode() const { return filterCode_; }
  uint32_t FilterLoads() const { return filterLoads_; }
  // Writes that moved the synthesiser.
  uint32_t Retunes() const { return retunes_; }

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  uint8_t filterCode_ = 0;
  uint32_t filterLoads_ = 0;
  uint32_t retunes_ = 0;
};

}  // namespace sim
