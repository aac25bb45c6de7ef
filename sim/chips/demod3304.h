// The "3304" 8VSB / QAM demodulator as its I2C slave sees it: 8-bit registers
// at 16-bit addresses (most significant byte first) with auto-increment.
//
// - Mode 0x0000 bits 0-1: 0 64-QAM, 1 256-QAM, 3 8VSB.
// - Bit 0 of 0x0002 going from 0 to 1 (the soft reset) restarts the receiver:
//   a signal of the mode's kind at the chip's IF locks it after the lock time
//   (8VSB 0x011D bit 7, QAM 0x050A bit 0). The scene tells 64- from 256-QAM
//   by the symbol rate (J.83 annex B: 5.057 and 5.361 Msymbols/s).
// - SNR: 8VSB 0x0417 (bits 0-2):0x0418:0x0419 = 25,600 / SNR, QAM
//   0x011B:0x011C = 688,128 (64-QAM) or 696,320 (256-QAM) / SNR, SNR the
//   linear power ratio the level gives; zero without lock.
//
// Knobs: never locks, late lock, no signal.
#pragma once

#include <cstdint>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Demod3304Model : public TimedRegisterChip {
 public:
  static constexpr uint32_t kMode = 0x0000;
  static constexpr uint32_t kReset = 0x0002;
  static constexpr uint32_t kQamSnrHigh = 0x011B, kQamSnrLow = 0x011C;
  static constexpr uint32_t kVsbLock = 0x011D;
  static constexpr uint32_t kVsbSnr0 = 0x0417, kVsbSnr1 = 0x0418, kVsbSnr2 = 0x0419;
  static constexpr uint32_t kQamLock = 0x050A;
  static constexpr uint8_t kModeQam64 = 0, kModeQam256 = 1, kModeVsb = 3;

  static constexpr Hz kDefaultIfHz = 3'250'000;
  static constexpr SimTime kLockTime = 300 * kMs;
  static constexpr Hz kIfWindow = 500'000;
  static constexpr double kWeakestLock = 20.0;              // dBuV
  static constexpr double kNoiseFigureDb = 25.0;            // SNR = level - this
  static constexpr uint32_t kQam256SymbolRate = 5'200'000;  // from here on 256-QAM

  Demod3304Model(uint8_t address, ICardHost& clock, SignalPath& path, Hz ifHz = kDefaultIfHz);

  bool Locked() const;
  uint8_t Mode() const { return Reg(kMode) & 3; }
  // The IF the chip listens on.
  Hz ListeningIf() const { return ifHz_; }
  uint32_t SoftResets() const { return resets_; }
  // The linear SNR a level gives.
  static double SnrForLevel(double levelDbuv);

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;

 private:
  void Restart();
  void Lock(double level);
  void ShowSnr(double snr);

  SignalPath& path_;
  Hz ifHz_;
  uint32_t resets_ = 0;
  EventId lockEvent_ = 0;
};

}  // namespace sim
