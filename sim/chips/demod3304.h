// The "3304" 8VSB / QAM demodulator as its I2C slave sees it: 8-bit registers
// at 16-bit addresses (most significant byte first) with auto-increment.
//
// - Mode 0x0000 bits 0-1: 0 64-QAM, 1 256-QAM, 3 8VSB.
// - Bit 0 of 0x0002 going from 0 to 1 (the soft reset) restarts the receiver:
//   a signal of the mode's kind at the chip's IF locks it after the lock time
//   (8VSB 0x011D bit 7, QAM 0x050A bit 0). The scene tells 64- from 256-QAM
//   by the symbol rate (J.83 annex B: 5.057 and 5.361 Msymbols/s).
// - Set-up: the receiver locks only if, when its lock time comes, the
//   set-up of its mode is in place (SetUpNeeds(): the mode's registers with
//   the bits that matter, the SAW setting 0x000D of the board, and the IF set
//   0x0106-0x0109 that goes with the board's tuner).
// - Transport output: packets leave the chip only while it is locked and its
//   output interface is set up (0x0126 bit 7 set, 0x0504 bit 3 set and bit 1
//   clear, 0x050E bit 3 set).
// - SNR: 8VSB 0x0417 (bits 0-2):0x0418:0x0419 = 25,600 / SNR, QAM
//   0x011B:0x011C = 688,128 (64-QAM) or 696,320 (256-QAM) / SNR, SNR the
//   linear power ratio the level gives; zero without lock.
//
// Knobs: never locks, late lock, no signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

  // A register the set-up of a mode must leave with `value` in the bits of
  // `mask`.
  struct SetUpNeed {
    uint16_t reg;
    uint8_t mask;
    uint8_t value;
  };
  // The needs of a mode (0 64-QAM, 1 256-QAM, 3 8VSB), the board's SAW
  // setting and IF set included.
  std::vector<SetUpNeed> SetUpNeeds(uint8_t mode) const;
  // What keeps the chip from locking in its current mode ("" when nothing).
  std::string SetUpFault() const;
  // The board: a SAW filter in front (SAW setting 2, else 130), and the IF
  // sets its tuner needs (8VSB and QAM, registers 0x0106-0x0109).
  void SetSawFilter(bool fitted) { sawFilter_ = fitted; }
  void SetIfSets(const uint8_t vsb[4], const uint8_t qam[4]);

  bool Locked() const;
  // Packets leave the chip (locked, output interface set up).
  bool DeliversTransport() const;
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
  bool sawFilter_ = false;
  uint8_t vsbIfSet_[4] = {254, 235, 232, 30};
  uint8_t qamIfSet_[4] = {201, 61, 217, 127};
  uint32_t resets_ = 0;
  EventId lockEvent_ = 0;
};

}  // namespace sim
