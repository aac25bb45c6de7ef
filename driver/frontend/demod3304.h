// The "3304" 8VSB / QAM demodulator of front-end module 135: 8-bit registers
// at 16-bit addresses (a write is [address high, address low, value], a read
// the two address bytes and one byte back), reached through a register
// context that holds the bus, the chip's address and the module's delay.
// The register functions are also module 135's own way to the chip.
#pragma once

#include <cstdint>

#include "driver/frontend/chip_register_io.h"
#include "driver/frontend/demodulator.h"
#include "driver/os/device_access.h"

class COsServices;
class COsDelay;
class COsRegistry;

// Modes of register 0x0000 bits 0-1 (2 is no mode).
enum Demod3304Mode : uint32_t {
  kDemod3304Qam64 = 0,
  kDemod3304Qam256 = 1,
  kDemod3304Vsb8 = 3,
};

namespace demod3304 {
inline constexpr uint16_t kMode = 0x0000;
inline constexpr uint16_t kSawControl = 0x000D;
inline constexpr uint16_t kReset = 0x0002;    // bit 0 low then high restarts the receiver
inline constexpr uint16_t kIfFirst = 0x0106;  // four IF values
inline constexpr uint16_t kQamSnrHigh = 0x011B, kQamSnrLow = 0x011C;
inline constexpr uint16_t kVsbLock = 0x011D;  // bit 7
inline constexpr uint16_t kVsbSnr = 0x0417;   // bits 0-2, then 0x0418, 0x0419
inline constexpr uint16_t kQamLock = 0x050A;  // bit 0
inline constexpr uint32_t kResetMs = 20;
inline constexpr uint32_t kQam64Figure = 688'128;
inline constexpr uint32_t kQam256Figure = 696'320;
inline constexpr uint32_t kVsbFigure = 25'600;
inline constexpr uint8_t kSawOn = 2, kSawOff = 130;  // SAW setting for "Enable_SAW_FILTER" 1 / other
}  // namespace demod3304

// The chip reports mode 2, which it has not: GetSignal answers this.
inline constexpr DrvStatus kDemod3304NoMode = 16;

// Failures answer non-zero (the bus's status; 40 without context or bus).
DrvStatus Demod3304WriteRegister(CChipRegisterIo* io, uint16_t reg, uint8_t value);
DrvStatus Demod3304ReadRegister(CChipRegisterIo* io, uint16_t reg, uint8_t* value);
// 8VSB set-up with SAW setting `saw`, ending in a soft reset.
DrvStatus Demod3304Initialize(CChipRegisterIo* io, uint8_t saw);
// 64-QAM (mode 0) or 256-QAM (mode 1) set-up, ending in a soft reset; 9 for
// another mode.
DrvStatus Demod3304SelectMode(CChipRegisterIo* io, uint32_t mode, uint8_t saw);
DrvStatus Demod3304SoftReset(CChipRegisterIo* io);
// Signal level 0, 1, 2, 4 or 8 of a mode's SNR figure.
uint32_t Demod3304SignalLevel(uint32_t mode, uint32_t figure);

class CDemod3304 : public IDemodulator {
 public:
  // The IF hint the tuner module reads for this chip.
  static constexpr uint32_t kIfHint = 1;

  // `delay` is the module's (not owned). Without a context (no memory) the
  // operations answer 17.
  CDemod3304(COsServices* os, COsDelay* delay, II2cBus* bus, uint8_t address, COsRegistry* registry);
  ~CDemod3304() override;
  CDemod3304(const CDemod3304&) = delete;
  CDemod3304& operator=(const CDemod3304&) = delete;

  DrvStatus StartAcquisition() override;
  DrvStatus GetIfHint(uint32_t* hint) override;
  // Answered only for flag 1 (others: 0 with out 0).
  DrvStatus GetSignal(uint32_t flag, uint32_t which, uint32_t* out) override;
  // Id 5: the BDA modulation in the first u32 of `data`; always 0.
  DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) override;
  // Slot 21: BDA modulation 3 (64-QAM) or 11 (256-QAM), anything else 8VSB.
  virtual DrvStatus SetModulation(uint32_t modulation);

  CChipRegisterIo* Context() const { return io_; }
  uint32_t Mode() const { return mode_; }
  const uint8_t* VsbIf() const { return vsbIf_; }
  const uint8_t* QamIf() const { return qamIf_; }
  uint8_t VsbSaw() const { return vsbSaw_; }
  uint8_t QamSaw() const { return qamSaw_; }

 private:
  COsServices* os_;
  COsDelay* delay_;
  II2cBus* bus_;
  COsRegistry* registry_;
  uint8_t address_;
  CChipRegisterIo* io_ = nullptr;
  uint32_t mode_ = kDemod3304Vsb8;
  uint8_t vsbIf_[4] = {80, 0, 0, 0};
  uint8_t qamIf_[4] = {80, 0, 0, 0};
  uint8_t vsbSaw_ = demod3304::kSawOn;
  uint8_t qamSaw_ = demod3304::kSawOn;
};
