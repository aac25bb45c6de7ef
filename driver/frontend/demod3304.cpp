/*
 * Drives a 3304 demodulator over I2C with two-byte register addresses, and wraps it in CDemod3304.
 * The wrapper reads its IF bytes and SAW settings from the registry once, at construction. Set-up
 * runs through tables of Step entries applied in order, each either a plain write or a
 * read-modify-write, and both set-up paths end in a soft reset. SetModulation picks 8-VSB, 64-QAM
 * or 256-QAM, runs the matching set-up, resets again and writes four IF bytes. GetSignal reads the
 * mode bits back from the chip, then lock or SNR registers, and turns an SNR figure into a level
 * and then a percentage.
 */
#include "driver/frontend/demod3304.h"

#include <cstring>

#include "driver/frontend/chip_settings.h"
#include "driver/os/os_services.h"

using namespace demod3304;

namespace {

// One set-up step: `clear` 0xFF writes `set` as it is; otherwise the register
// is read and `clear` / `set` change its bits.
struct Step {
  uint16_t reg;
  uint8_t clear;
  uint8_t set;
};

// After 0x0000 bits 0-1 set and the SAW setting.
constexpr Step kVsbSetUp[] = {
    {0x000E, 0xFF, 0x02}, {0x0012, 0xFF, 0x32}, {0x0013, 0xFF, 0xC4}, {0x0112, 0x08, 0x07},
    {0x0113, 0x02, 0x05}, {0x0114, 0x01, 0x00}, {0x0115, 0xFF, 0xFF}, {0x0116, 0x03, 0x04},
    {0x0214, 0x08, 0x04}, {0x0424, 0xFF, 0x8D}, {0x0427, 0xFF, 0x12}, {0x0428, 0xFF, 0x4F},
    {0x0308, 0xFF, 0x80}, {0x0309, 0xFF, 0x00}, {0x030D, 0x00, 0x14}, {0x030E, 0xFF, 0x4C},
    {0x0314, 0xFF, 0xE1},
};

// Applied after the mode byte, registers 0x0012 and 0x0013 and the SAW setting have been written.
constexpr Step kQamSetUp[] = {
    {0x0314, 0xFF, 0xE3}, {0x030E, 0xFF, 0x4C}, {0x0308, 0xFF, 0x66}, {0x0309, 0xFF, 0x66},
    {0x030A, 0xFF, 0x08}, {0x030B, 0xFF, 0x9B}, {0x030D, 0x00, 0x14},
};

// A failed read returns before any write, so the register is never written from a guessed value.
DrvStatus Apply(CChipRegisterIo* io, const Step& step) {
  uint8_t value = step.set;
  if (step.clear != 0xFF) {
    uint8_t current = 0;
    if (DrvStatus s = Demod3304ReadRegister(io, step.reg, &current); s != Status::Ok) return s;
    // For {0x0112, 0x08, 0x07} with current 0xFF: (0xFF & 0xF7) | 0x07 = 0xF7. With clear 0x00 the
    // step only ORs in its bits.
    value = uint8_t((current & ~step.clear) | step.set);
  }
  return Demod3304WriteRegister(io, step.reg, value);
}

// Maps the levels that Demod3304SignalLevel gives (0, 1, 2, 4) to 0, 30, 60 and 90. Level 8, and
// any other value, gives 100.
uint32_t PercentOfLevel(uint32_t level) {
  switch (level) {
    case 0:
      return 0;
    case 1:
      return 30;
    case 2:
      return 60;
    case 4:
      return 90;
    default:
      return 100;
  }
}

}  // namespace

DrvStatus Demod3304WriteRegister(CChipRegisterIo* io, uint16_t reg, uint8_t value) {
  if (io == nullptr || io->bus == nullptr) return Status::NullPointer;
  // The high address byte goes first: register 0x0314 with value 0xE1 is sent as 03 14 E1.
  const uint8_t bytes[] = {uint8_t(reg >> 8), uint8_t(reg), value};
  return io->bus->Write(io->address, bytes, sizeof bytes);
}

DrvStatus Demod3304ReadRegister(CChipRegisterIo* io, uint16_t reg, uint8_t* value) {
  if (io == nullptr || io->bus == nullptr || value == nullptr) return Status::NullPointer;
  const uint8_t bytes[] = {uint8_t(reg >> 8), uint8_t(reg)};
  // The two address bytes are written and one byte is read back in a single WriteRead.
  return io->bus->WriteRead(io->address, bytes, sizeof bytes, value, 1);
}

// Clears bit 0 of the reset register, waits kResetMs, then sets bit 0 again. The other bits keep
// the value read first, and if that read fails nothing is written.
DrvStatus Demod3304SoftReset(CChipRegisterIo* io) {
  if (io == nullptr || io->delay == nullptr) return Status::NullPointer;
  uint8_t value = 0;
  if (DrvStatus s = Demod3304ReadRegister(io, kReset, &value); s != Status::Ok) return s;
  if (DrvStatus s = Demod3304WriteRegister(io, kReset, uint8_t(value & ~1)); s != Status::Ok) return s;
  io->delay->Sleep(kResetMs);
  return Demod3304WriteRegister(io, kReset, uint8_t(value | 1));
}

// Sets bits 0-1 of the mode register and writes the SAW byte, then applies the VSB table. It stops
// at the first failing step and returns that status.
DrvStatus Demod3304Initialize(CChipRegisterIo* io, uint8_t saw) {
  const Step lead[] = {{kMode, 0x00, 0x03}, {kSawControl, 0xFF, saw}};
  for (const Step& step : lead) {
    if (DrvStatus s = Apply(io, step); s != Status::Ok) return s;
  }
  for (const Step& step : kVsbSetUp) {
    if (DrvStatus s = Apply(io, step); s != Status::Ok) return s;
  }
  return Demod3304SoftReset(io);
}

DrvStatus Demod3304SelectMode(CChipRegisterIo* io, uint32_t mode, uint8_t saw) {
  // Only the two QAM modes are accepted. Here the mode register is written whole rather than read
  // and modified.
  if (mode != kDemod3304Qam64 && mode != kDemod3304Qam256) return Status::BadArgument;
  bool q256 = mode == kDemod3304Qam256;
  const Step lead[] = {{kMode, 0xFF, uint8_t(q256 ? 0x01 : 0x00)},
                       {0x0012, 0xFF, 0x2A},
                       {0x0013, 0xFF, uint8_t(q256 ? 0x80 : 0x00)},
                       {kSawControl, 0xFF, saw}};
  for (const Step& step : lead) {
    if (DrvStatus s = Apply(io, step); s != Status::Ok) return s;
  }
  for (const Step& step : kQamSetUp) {
    if (DrvStatus s = Apply(io, step); s != Status::Ok) return s;
  }
  return Demod3304SoftReset(io);
}

// A figure of 1 or less is level 0. Otherwise the figure is compared with three ascending edges
// for the mode: 64-QAM with figure 500 passes 316 but not 1'000, so the level is 4, which
// PercentOfLevel turns into 90.
uint32_t Demod3304SignalLevel(uint32_t mode, uint32_t figure) {
  if (figure <= 1) return 0;
  uint32_t edges[3];
  switch (mode) {
    case kDemod3304Qam64:
      edges[0] = 100, edges[1] = 316, edges[2] = 1'000;
      break;
    case kDemod3304Qam256:
      edges[0] = 501, edges[1] = 1'000, edges[2] = 1'584;
      break;
    case kDemod3304Vsb8:
      edges[0] = 10, edges[1] = 40, edges[2] = 251;
      break;
    default:
      return 0;
  }
  if (figure <= edges[0]) return 1;
  if (figure <= edges[1]) return 2;
  if (figure <= edges[2]) return 4;
  return 8;
}

CDemod3304::CDemod3304(COsServices* os, COsDelay* delay, II2cBus* bus, uint8_t address, COsRegistry* registry)
    : os_(os), delay_(delay), bus_(bus), registry_(registry), address_(address) {
  // The register context is made even without a registry, so the chip can be driven with the
  // built-in settings.
  io_ = new CChipRegisterIo(delay_, bus_, address_, 0);
  if (registry_ == nullptr) return;  // the sets keep 80, 0, 0, 0 and SAW setting 2
  static constexpr const char* kVsbNames[4] = {"3304_8VSB_IF_1", "3304_8VSB_IF_2", "3304_8VSB_IF_3",
                                               "3304_8VSB_IF_4"};
  static constexpr const char* kQamNames[4] = {"3304_QAM_IF_1", "3304_QAM_IF_2", "3304_QAM_IF_3",
                                               "3304_QAM_IF_4"};
  static constexpr uint8_t kVsbDefaults[4] = {254, 235, 232, 30};
  static constexpr uint8_t kQamDefaults[4] = {201, 61, 217, 127};
  for (int i = 0; i < 4; ++i) {
    uint32_t value = 0;
    // With create false, a missing value is not written back and the default is used. The cast
    // keeps only the low byte of a stored value.
    ReadChipSetting(registry_, kVsbNames[i], &value, kVsbDefaults[i], false);
    vsbIf_[i] = uint8_t(value);
    ReadChipSetting(registry_, kQamNames[i], &value, kQamDefaults[i], false);
    qamIf_[i] = uint8_t(value);
  }
  uint32_t saw = 0;
  ReadChipSetting(registry_, "Enable_SAW_FILTER", &saw, 0, false);
  // Only a stored 1 turns the SAW filter on; any other value, or none, leaves it off.
  vsbSaw_ = saw == 1 ? kSawOn : kSawOff;
  ReadChipSetting(registry_, "Enable_SAW_FILTER_QAM", &saw, 0, false);
  qamSaw_ = saw == 1 ? kSawOn : kSawOff;
}

// Only the register context is owned here; the other pointers are just cleared.
CDemod3304::~CDemod3304() {
  delete io_;
  io_ = nullptr;
  os_ = nullptr;
  delay_ = nullptr;
  bus_ = nullptr;
  registry_ = nullptr;
}

DrvStatus CDemod3304::StartAcquisition() {
  // io_ is null only when its allocation failed in the constructor.
  if (io_ == nullptr) return Status::NotInitialised;
  return Demod3304SoftReset(io_);
}

DrvStatus CDemod3304::GetIfHint(uint32_t* hint) {
  // The hint is written only when asked for; the answer is Ok either way.
  if (hint != nullptr) *hint = kIfHint;
  return Status::Ok;
}

DrvStatus CDemod3304::SetModulation(uint32_t modulation) {
  if (io_ == nullptr) return Status::NotInitialised;
  // 3 selects 64-QAM, 11 selects 256-QAM, and every other value selects 8-VSB.
  mode_ = modulation == 3 ? kDemod3304Qam64 : modulation == 11 ? kDemod3304Qam256 : kDemod3304Vsb8;
  if (mode_ == kDemod3304Vsb8) {
    // The set-up's status is not checked; only the soft reset below decides the answer.
    Demod3304Initialize(io_, vsbSaw_);
  } else {
    Demod3304SelectMode(io_, mode_, qamSaw_);
  }
  if (DrvStatus s = Demod3304SoftReset(io_); s != Status::Ok) return s;
  const uint8_t* values = mode_ == kDemod3304Vsb8 ? vsbIf_ : qamIf_;
  // Writes the four IF bytes of the chosen mode to kIfFirst through kIfFirst + 3. Failed writes
  // are not reported.
  for (uint16_t i = 0; i < 4; ++i) Demod3304WriteRegister(io_, uint16_t(kIfFirst + i), values[i]);
  return Status::Ok;
}

DrvStatus CDemod3304::SetProperty(uint32_t id, const void* data, uint32_t size) {
  // Only id 5 with at least four bytes selects a modulation. The answer is Ok even when that
  // selection fails, or for any other id.
  if (id == 5 && data != nullptr && size >= sizeof(uint32_t)) {
    uint32_t modulation = 0;
    std::memcpy(&modulation, data, sizeof modulation);
    SetModulation(modulation);
  }
  return Status::Ok;
}

DrvStatus CDemod3304::GetSignal(uint32_t flag, uint32_t which, uint32_t* out) {
  if (out == nullptr) return Status::NullPointer;
  *out = 0;
  // With any flag other than 1 the answer is Ok and the reading 0.
  if (flag != 1) return Status::Ok;
  if (io_ == nullptr) return Status::NotInitialised;
  uint8_t modeBits = 0;
  // Read failures here and below answer Ok and leave *out at 0.
  if (Demod3304ReadRegister(io_, kMode, &modeBits) != Status::Ok) return Status::Ok;
  uint32_t mode = modeBits & 3;
  // Mode bits 2 are reported through the status itself, with *out left at 0.
  if (mode == 2) return kDemod3304NoMode;
  bool vsb = mode == kDemod3304Vsb8;
  uint8_t b[3] = {};
  switch (which) {
    case kSignalPresent:
    case kSignalLocked:
      if (Demod3304ReadRegister(io_, vsb ? kVsbLock : kQamLock, &b[0]) != Status::Ok) return Status::Ok;
      *out = vsb ? (b[0] >> 7) & 1 : b[0] & 1;
      return Status::Ok;
    case kSignalStrength:
    case kSignalQuality: {
      uint32_t figure = 0;
      if (vsb) {
        for (uint16_t i = 0; i < 3; ++i) {
          if (Demod3304ReadRegister(io_, uint16_t(kVsbSnr + i), &b[i]) != Status::Ok) return Status::Ok;
        }
        // Builds a 19-bit value from the low 3 bits of the first byte and the next two bytes:
        // {0x01, 0x00, 0x00} gives 0x10000. A value of 0 gives figure 0 instead of a division by
        // zero.
        uint32_t v = uint32_t(b[0] & 7) << 16 | uint32_t(b[1]) << 8 | b[2];
        figure = v == 0 || v > 0xFFFFE ? 0 : kVsbFigure / v;
      } else {
        if (Demod3304ReadRegister(io_, kQamSnrHigh, &b[0]) != Status::Ok) return Status::Ok;
        if (Demod3304ReadRegister(io_, kQamSnrLow, &b[1]) != Status::Ok) return Status::Ok;
        uint32_t v = uint32_t(b[0]) << 8 | b[1];
        // 64-QAM reads 0xFFFF as no figure; 256-QAM takes it as a reading.
        figure = mode == kDemod3304Qam64 ? (v == 0 || v == 0xFFFF ? 0 : kQam64Figure / v)
                                         : (v == 0 ? 0 : kQam256Figure / v);
      }
      *out = PercentOfLevel(Demod3304SignalLevel(mode, figure));
      return Status::Ok;
    }
    default:
      return Status::Ok;
  }
}
