// The DVB-T demodulator of front-end module 139 as its I2C slave sees it: 256
// registers on a one-byte sub-address with auto-increment.
//
// - A write to 0x01 with bit 6 set starts an acquisition at the chip's IF
//   (a multiplex of any bandwidth).
// - Status 0x80: bit 3 set while nothing is received, bit 1 set until the
//   chip locks; the other bits carry the signal's weakness (6 a dB below 80
//   dBuV), so the whole byte reads as a strength. 0xFF before the first
//   acquisition.
//
// Knobs: never locks, late lock, no signal.
#pragma once

#include <cstdint>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Demod139Model : public TimedRegisterChip {
 public:
  static constexpr uint32_t kControl = 0x01;
  static constexpr uint8_t kGo = 0x40;
  static constexpr uint32_t kStatus = 0x80;
  static constexpr uint8_t kNothing = 0x08, kNotLocked = 0x02;

  static constexpr Hz kDefaultIfHz = 4'300'000;
  static constexpr SimTime kLockTime = 200 * kMs;
  static constexpr Hz kIfWindow = 600'000;
  static constexpr Hz kCentreTolerance = 40'000;
  static constexpr double kWeakestLock = 20.0;  // dBuV

  Demod139Model(uint8_t address, ICardHost& clock, SignalPath& path, Hz ifHz = kDefaultIfHz);

  bool Locked() const { return !(Reg(kStatus) & (kNothing | kNotLocked)); }
  uint32_t Acquisitions() const { return acquisitions_; }
  // The IF the chip listens on.
  Hz ListeningIf() const { return ifHz_; }
  // The status byte's weakness bits for a level (bits 1 and 3 clear).
  static uint8_t WeaknessFor(double levelDbuv);

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  void StartAcquisition();

  SignalPath& path_;
  Hz ifHz_;
  bool startPending_ = false;
  uint32_t acquisitions_ = 0;
  EventId lockEvent_ = 0;
};

}  // namespace sim
