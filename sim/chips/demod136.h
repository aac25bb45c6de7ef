// The DVB-T demodulator of front-end module 136 as its I2C slave sees it: 256
// registers on a one-byte sub-address with auto-increment.
//
// - The sample-rate register 0x5C (0x9C, 0x86, 0x75) sets the bandwidth (6,
//   7, 8 MHz); the chip listens at the IF the tuner gives that bandwidth
//   (3.3, 3.8, 4.3 MHz).
// - A write of bit 0 to 0x71 starts an acquisition: a multiplex of that
//   bandwidth at the IF locks after the lock time (0x06 bits 2 and 5), with
//   its constellation in 0x1D bits 5-6 and an SNR figure in 0x10 that grows
//   with the level (4 a dB from 20 dBuV).
// - 0x0A follows the input level whether or not the chip locks (2 a dB).
//
// Knobs: never locks, late lock, lock that drops, no signal.
#pragma once

#include <cstdint>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Demod136Model : public TimedRegisterChip {
 public:
  static constexpr uint32_t kLockStatus = 0x06;
  static constexpr uint8_t kLockBits = 0x24;
  static constexpr uint32_t kLevel = 0x0A;
  static constexpr uint32_t kSnr = 0x10;
  static constexpr uint32_t kConstellation = 0x1D;
  static constexpr uint32_t kSampleRate = 0x5C;
  static constexpr uint32_t kStart = 0x71;

  static constexpr SimTime kLockTime = 250 * kMs;
  static constexpr Hz kIfWindow = 600'000;
  static constexpr Hz kCentreTolerance = 40'000;
  static constexpr double kWeakestLock = 20.0;  // dBuV

  Demod136Model(uint8_t address, ICardHost& clock, SignalPath& path);

  bool Locked() const { return (Reg(kLockStatus) & kLockBits) == kLockBits; }
  uint32_t BandwidthMhz() const;
  Hz ListeningIf() const;
  uint32_t Acquisitions() const { return acquisitions_; }
  static uint8_t SnrForLevel(double levelDbuv);
  static uint8_t LevelByteFor(double levelDbuv);

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  void StartAcquisition();

  SignalPath& path_;
  bool startPending_ = false;
  uint32_t acquisitions_ = 0;
  EventId lockEvent_ = 0;
  EventId dropEvent_ = 0;
};

}  // namespace sim
