/*
 * Drives the demodulator over I2C through a 256-byte copy of its registers: each write updates the
 * copy first, each successful read refreshes it, and bit changes are computed on the copy, so the
 * copy must hold the chip's value before WriteBits or a set-up step relies on it. Initialize must
 * run before tuning. It pulses reset, powers up, reads the start registers, checks the identity,
 * derives the sample clock from the PLL, writes the IF and bandwidth words, applies the set-up
 * table and boots the DSP. Tuning is SetTransmissionParameters then StartAcquisition; the Get
 * methods decode the found TPS and a quality from the Viterbi bit-error count.
 */
#include "driver/frontend/tda10048.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "driver/frontend/chip_settings.h"
#include "driver/frontend/firmware_store.h"
#include "driver/frontend/vber_quality_table.h"
#include "driver/os/os_services.h"

namespace {

// Checks written as s >= kTransferFailed stop only on statuses of 9 and above; lower non-Ok
// statuses are passed over and the sequence goes on.
constexpr DrvStatus kTransferFailed = 9;  // download transfers from here on fail

// The second crystal set: 16 MHz crystal, N 3, IF 4.3 MHz.
constexpr uint32_t kCrystal16 = 16'000'000;
constexpr uint32_t kPllN16 = 3;
constexpr uint32_t kIf16 = 4'300'000;

// IF per bandwidth when the IF follows it.
uint32_t IfOfBandwidth(uint32_t mhz) {
  // Any bandwidth other than 6 or 7 MHz, 8 included, gets 4.3 MHz.
  switch (mhz) {
    case 6:
      return 3'300'000;
    case 7:
      return 3'800'000;
    default:
      return 4'300'000;
  }
}

// 6 and 7 map to their own width; every other value, 0 included, is taken as 8 MHz.
uint32_t HzOfBandwidth(uint32_t mhz) {
  return mhz == 6 ? 6'000'000 : mhz == 7 ? 7'000'000 : 8'000'000;
}

// num / den to the nearest: ten times, plus 5, a tenth (each division
// truncating, toward zero for negative numerators).
int64_t Rounded(int64_t num, int64_t den) {
  // Example: 7 / 2 gives 70 / 2 = 35, plus 5 is 40, so 4; -7 / 2 gives -35, plus 5 is -30, so -3.
  return (num * 10 / den + 5) / 10;
}

// BDA code rates and the chip's codes for them.
bool CodeRateCode(uint32_t bda, uint8_t* code) {
  // Values without a chip code yield code 0 and false, and the caller then leaves the rates to
  // automatic detection.
  switch (bda) {
    case 1:
      *code = 0;
      return true;
    case 2:
      *code = 1;
      return true;
    case 3:
      *code = 2;
      return true;
    case 6:
      *code = 3;
      return true;
    case 8:
      *code = 4;
      return true;
    default:
      *code = 0;
      return false;
  }
}
// Inverse of CodeRateCode: index is the chip's 3-bit code, value the BDA rate it was written from.
constexpr uint32_t kCodeRateOf[] = {1, 2, 3, 6, 8};
// Indexed by the constellation bits 5-6: 0, 1 and 2 give back the request values 20, 1 and 3 that
// SetTransmissionParameters writes as those bits.
constexpr uint32_t kModulationOf[] = {20, 1, 3, 0};
// Guard bits 0..3 give back guardInterval 1..4, the inverse of writing guardInterval - 1.
constexpr uint32_t kGuardOf[] = {1, 2, 3, 4};
// Mode codes 0, 1, 2 give back transmissionMode 1, 2, 3; code 3 reads as 0.
constexpr uint32_t kModeOf[] = {1, 2, 3, 0};

// The bits of one register that a set-up step changes.
struct BitStep {
  uint8_t reg;
  uint8_t clear;  // 0xFF: the whole register takes `set`
  uint8_t set;
};

// Initialize, after the PLL and frequency words.
constexpr BitStep kSetUp[] = {
    {0x1E, 0x20, 0x00},  // bit 5 cleared
    {0x60, 0x00, 0xA0},  // bits 5, 7 set
    {0x70, 0x29, 0x16},  // 1, 2, 4 set; 0, 3, 5 cleared
    {0x62, 0x00, 0x03},  // bits 0, 1 set
    {0x78, 0xFF, 0x00}, {0x79, 0xFF, 0xFF}, {0x7A, 0xFF, 0x00},
    {0x7B, 0xFF, 0xFF}, {0x73, 0xFF, 0x00}, {0x72, 0xFF, 0x70},  // 0x73 before 0x72
    {0xC2, 0x0C, 0x08},                                          // bits 2-3 = 2
    {0x76, 0x2D, 0x12},                                          // 1, 4 set; 0, 2, 3, 5 cleared
    {0x50, 0x02, 0x00},                                          // bit 1 cleared
    {0xE1, 0xFF, 0x07}, {0xE0, 0x11, 0x40},                      // 0, 4 cleared; 6 set
    {0x44, 0x5E, 0x00},                                          // 1, 2, 3, 4, 6 cleared
    {0x45, 0xFF, 0x00}, {0x46, 0x1F, 0x00},                      // bits 0-4 cleared
    {0x1F, 0x00, 0x04},                                          // bit 2 set
    {0x54, 0xFF, 0x60}, {0x55, 0xFF, 0x10}, {0x54, 0xFF, 0x60},
    {0x55, 0xFF, 0x00}, {0x60, 0x00, 0x80},  // bit 7 set
    {0xCD, 0x01, 0x00},                      // bit 0 cleared
    {0x1F, 0x18, 0x00},                      // bits 3, 4 cleared
};

// The registers Initialize reads into the copy, in order.
constexpr uint8_t kReadAtStart[] = {
    0x00, 0x01, 0x0C, 0x0E, 0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x18, 0x1A, 0x1C, 0x1E, 0x1F, 0x20,
    0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x30, 0x32, 0x3C, 0x3D, 0x3E, 0x3F,
    0x44, 0x45, 0x46, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55,
    0x60, 0x62, 0x70, 0x73, 0x72, 0x74, 0x76, 0x78, 0x79, 0x7A, 0x7B, 0x7E, 0x7F, 0x81, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0xA2, 0xA4, 0xA5, 0xAA, 0xAB, 0xB2, 0xB3, 0xC0, 0xC2, 0xC4,
    0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCC, 0xCD, 0xCE, 0xCF, 0xD6, 0xE0, 0xE1,
};

}  // namespace

// With a null bus, GPIO or OS services, or a failed delay creation, construction stops with delay_
// null, and Initialize then answers NullPointer.
CTda10048Demod::CTda10048Demod(const TunerDescriptor* descriptor, const Tda10048Config* config, II2cBus* bus,
                               IGpio* gpio, COsServices* os, COsRegistry* registry, FirmwareStore* firmware)
    : bus_(bus), gpio_(gpio), os_(os), registry_(registry), firmware_(firmware) {
  if (bus_ == nullptr || gpio_ == nullptr || os_ == nullptr) return;
  delay_ = os_->CreateDelay();
  if (delay_ == nullptr) return;
  // Without a descriptor the bus address stays 0.
  if (descriptor != nullptr) address_ = descriptor->thirdAddress;
  if (config != nullptr) config_ = *config;
  // Only this exact pair switches to the 16 MHz set; every other combination keeps the 4 MHz
  // crystal, N 0 and the 36,166,666 Hz IF.
  if (config_.crystalSelect == 1 && config_.ifCode == 11) {
    crystalHz_ = kCrystal16;
    pllN_ = kPllN16;
    ifHz_ = kIf16;
  }
  // Defaults when the settings are absent: zap mode off, flash off, EEPROM present and auto-update
  // on.
  ReadChipSetting(registry_, "TDA10048_ENABLE_ZAP_MODE", &zapMode_, 0, true);
  ReadChipSetting(registry_, "TDA10048_FLASH_EEPROM", &flashEeprom_, 0, true);
  ReadChipSetting(registry_, "TDA10048_EEPROM_PRESENT", &eepromPresent_, 1, true);
  ReadChipSetting(registry_, "TDA10048_EEPROM_AUTOUPDATE", &eepromAutoUpdate_, 1, true);
}

CTda10048Demod::~CTda10048Demod() {
  // Only a DSP that was found running with the flash setting on gets here; the two settings are
  // stored so later loads see flash off and an EEPROM present.
  if (firmwareRunning_ && flashEeprom_ != 0) {
    SetPower(1);
    flashEeprom_ = 0;
    eepromPresent_ = 1;
    if (registry_ != nullptr) {
      registry_->WriteDword("TDA10048_FLASH_EEPROM", flashEeprom_, "Parameters");
      registry_->WriteDword("TDA10048_EEPROM_PRESENT", eepromPresent_, "Parameters");
    }
  }
  delete delay_;
  delay_ = nullptr;
  bus_ = nullptr;
  gpio_ = nullptr;
  os_ = nullptr;
  registry_ = nullptr;
  firmware_ = nullptr;
}

// The copy is updated before the null check and the bus write, so later WriteBits calls build on
// this value whether or not it reached the chip.
DrvStatus CTda10048Demod::WriteRegister(uint8_t reg, uint8_t value) {
  copy_[reg] = value;  // kept even when the write fails
  if (bus_ == nullptr) return Status::NullPointer;
  const uint8_t bytes[] = {reg, value};
  return bus_->Write(address_, bytes, 2);
}

// The register number is sent as a one-byte write, then one byte is read back; the copy changes
// only on success.
DrvStatus CTda10048Demod::ReadRegister(uint8_t reg, uint8_t* value) {
  if (value == nullptr) return Status::NullPointer;
  if (bus_ == nullptr) return Status::NullPointer;
  DrvStatus s = bus_->WriteRead(address_, &reg, 1, value, 1);
  if (s == Status::Ok) copy_[reg] = *value;
  return s;
}

// No bus read happens here: the result is only as correct as copy_[reg], so a register the chip
// changes on its own must be read first.
DrvStatus CTda10048Demod::WriteBits(uint8_t reg, uint8_t mask, bool on) {
  return WriteRegister(reg, on ? uint8_t(copy_[reg] | mask) : uint8_t(copy_[reg] & ~mask));
}

uint16_t CTda10048Demod::IfWord(uint32_t ifHz, uint32_t fs) {
  if (fs == 0) return 0;
  // Offsets at or above half the sample rate are folded below zero. Example: IF 36,166,666 Hz with
  // fs 55,000,000 gives -18,833,334 Hz, about -11220.6 of 32,768; Rounded gives -11220, stored as
  // 0xD42C.
  int64_t offset = ifHz < fs / 2 ? int64_t(ifHz) : int64_t(ifHz) - int64_t(fs);
  return uint16_t(Rounded(offset * 32'768, fs));
}

uint32_t CTda10048Demod::BandwidthRatioWord(uint32_t mhz, uint32_t fs) {
  if (fs == 0) return 0;
  // Bandwidth in Hz times 2^31 over seven times fs; 8 MHz at 55 MHz gives about 44,623,037.
  return uint32_t(Rounded(int64_t(HzOfBandwidth(mhz)) << 31, 7 * int64_t(fs)));
}

uint16_t CTda10048Demod::InverseRatioWord(uint32_t mhz, uint32_t fs) {
  // Example: 8 MHz at 55 MHz gives 55,000,000 * 224 / 8,000,000 = 1540 exactly.
  return uint16_t(Rounded(int64_t(fs) * 224, HzOfBandwidth(mhz)));
}

DrvStatus CTda10048Demod::WriteIfWord() {
  if (sampleHz_ == 0) return Status::Ok;  // nothing to write before the clock is known
  uint16_t word = IfWord(ifHz_, sampleHz_);
  if (DrvStatus s = WriteRegister(kIfWordLow, uint8_t(word)); s != Status::Ok) return s;
  return WriteRegister(kIfWordHigh, uint8_t(word >> 8));
}

DrvStatus CTda10048Demod::WriteBandwidthWords(uint32_t mhz) {
  // Before Initialize has computed the sample clock nothing is written, so SetBandwidth then only
  // records the width and Initialize writes the words for it.
  if (sampleHz_ == 0) return Status::Ok;
  uint32_t ratio = BandwidthRatioWord(mhz, sampleHz_);
  // The 32-bit ratio goes out low byte first, 0x8A through 0x8D.
  for (uint8_t i = 0; i < 4; ++i) {
    if (DrvStatus s = WriteRegister(uint8_t(kRatioFirst + i), uint8_t(ratio >> (8 * i))); s != Status::Ok)
      return s;
  }
  uint16_t inverse = InverseRatioWord(mhz, sampleHz_);
  if (DrvStatus s = WriteRegister(kInverseRatioLow, uint8_t(inverse)); s != Status::Ok) return s;
  return WriteRegister(kInverseRatioHigh, uint8_t(inverse >> 8));
}

DrvStatus CTda10048Demod::Initialize() {
  if (delay_ == nullptr) return Status::NullPointer;
  // The reset line is held low for 80 ms, then released; the control mask is 0 for pin numbers of
  // 32 or more.
  if (config_.resetPulse != 0 && gpio_ != nullptr) {
    auto bit = [](uint32_t n) { return n < 32 ? 1u << n : 0u; };
    gpio_->WriteControlMasked(bit(config_.gpioIndex), 0);
    gpio_->WriteControlMasked(bit(config_.resetPin), 0);
    gpio_->WritePin(config_.resetPin, 0);
    delay_->Sleep(kResetPulseMs);
    gpio_->WritePin(config_.resetPin, 1);
  }
  // The chip is powered up before any register is read, so the reads below see a live chip.
  if (DrvStatus s = SetPower(1); s != Status::Ok) return s;

  // Seeds the copy so the read-modify-write steps below start from the chip's values.
  for (uint8_t reg : kReadAtStart) {
    uint8_t value = 0;
    ReadRegister(reg, &value);  // a failed read leaves the copy as it was
  }
  // Any other identity, including a bus failure that left the copy at its initial 0, ends here
  // before anything else is written.
  if (copy_[kIdentity] != kIdentityTda10048) return Status::NullPointer;

  // M + 45 over (N + 1) times (P + 4): defaults give 4 MHz * 55 / 1 / 4 = 55 MHz, and the 16 MHz
  // set gives 16 MHz * 55 / 4 / 4, also 55 MHz.
  sampleHz_ = crystalHz_ * (pllM_ + 45) / (pllN_ + 1) / (pllP_ + 4);
  if (DrvStatus s = WriteRegister(kPllControl, 0x0F); s != Status::Ok) return s;
  if (DrvStatus s = WriteRegister(kPllM, uint8_t(pllM_)); s != Status::Ok) return s;
  // Bit 6 always set, bit 5 from P's low bit and bits 0-4 from N: 0x40 by default, 0x43 with N 3.
  if (DrvStatus s = WriteRegister(kPllNp, uint8_t(0x40 + ((pllP_ & 1) << 5) + (pllN_ & 0x1F)));
      s != Status::Ok)
    return s;
  if (DrvStatus s = WriteIfWord(); s != Status::Ok) return s;
  if (DrvStatus s = WriteBandwidthWords(bandwidth_); s != Status::Ok) return s;
  for (const BitStep& step : kSetUp) {
    // Each step keeps the copy's other bits; clear 0xFF replaces the whole register with `set`.
    // The table order is kept, so repeated registers end with the last entry.
    uint8_t value = uint8_t((copy_[step.reg] & ~step.clear) | step.set);
    if (DrvStatus s = WriteRegister(step.reg, value); s != Status::Ok) return s;
  }
  // Initialize returns this status even when no boot path got the DSP running, so the status bit,
  // not this result, tells whether the code runs.
  return BootFirmware();
}

DrvStatus CTda10048Demod::Probe() {
  // Only the transfer statuses are checked; the two answer bytes are read into the copy but not
  // compared with anything.
  if (DrvStatus s = WriteRegister(kProbeCommand, kProbeVersion); s != Status::Ok) return s;
  uint8_t answer = 0;
  if (DrvStatus s = ReadRegister(kProbeAnswer0, &answer); s != Status::Ok) return s;
  return ReadRegister(kProbeAnswer1, &answer);
}

DrvStatus CTda10048Demod::BootFirmware() {
  if (delay_ == nullptr || registry_ == nullptr) return Status::NullPointer;
  firmwareRunning_ = 0;
  uint8_t status = 0;
  if (DrvStatus s = ReadRegister(kStatus, &status); s != Status::Ok) return s;
  // Code already running, from an earlier boot or the EEPROM at power-up, is reused when it
  // answers the probe.
  firmwareRunning_ = (status & kDspRunning) ? 1 : 0;
  DrvStatus result = Status::Ok;
  if (firmwareRunning_) {
    // A running DSP that fails the probe is treated as not running and the EEPROM as absent, so
    // the boot goes straight to download.
    if (DrvStatus s = Probe(); s != Status::Ok) {
      firmwareRunning_ = 0;
      eepromPresent_ = 0;
      result = s;
    }
    if (firmwareRunning_) return Status::Ok;
  }
  // An EEPROM boot that does not start the DSP clears the present flag and stores it, so later
  // boots skip the EEPROM and download directly.
  if (eepromPresent_) {
    DrvStatus s = BootFromEeprom();
    if (firmwareRunning_) {
      eepromPresent_ = 1;
      Probe();
      result = Status::Ok;
    } else {
      eepromPresent_ = 0;
      result = s;
    }
    registry_->WriteDword("TDA10048_EEPROM_PRESENT", eepromPresent_, "Parameters");
  }
  // The download status replaces any earlier error; Download answers Ok once the image is sent,
  // even if the DSP never reports running.
  if (!firmwareRunning_) {
    result = Download();
    if (firmwareRunning_) Probe();
  }
  return result;
}

DrvStatus CTda10048Demod::ConfigureEepromGpio() {
  // Fields are cut to 2, 1 and 2 bits; GPIO index selects the bit positions.
  uint8_t a = config_.gpioA & 3, b = config_.gpioB & 1, c = config_.gpioC & 3;
  uint8_t index = config_.gpioIndex;
  if (index > 3) return Status::NotSupported;
  // Example: index 2 with gpioA 3 clears bits 4-5 of 0x45 and sets them to 11.
  copy_[kGpioA] = uint8_t((copy_[kGpioA] & ~(3 << (2 * index))) | a << (2 * index));
  copy_[kGpioB] = uint8_t((copy_[kGpioB] & ~(1 << index)) | b << index);
  // GPIO 0 uses the low three bits of its own register rather than a 2-bit field of 0x4C.
  if (index == 0) {
    copy_[kGpioC0] = uint8_t((copy_[kGpioC0] & ~0x07) | c);
  } else {
    copy_[kGpioC] = uint8_t((copy_[kGpioC] & ~(3 << (2 * index))) | c << (2 * index));
  }
  // All four registers are rewritten from the copy, including ones this index left unchanged.
  for (uint8_t reg : {kGpioA, kGpioB, kGpioC, kGpioC0}) {
    if (DrvStatus s = WriteRegister(reg, copy_[reg]); s >= kTransferFailed) return s;
  }
  return Status::Ok;
}

DrvStatus CTda10048Demod::BootFromEeprom() {
  if (DrvStatus s = ConfigureEepromGpio(); s != Status::Ok) return s;
  delay_->Sleep(kEepromSettleMs);
  // Selects the EEPROM as boot source (bit 1 cleared, EEPROM bit set) before the start bit is
  // raised in a second write.
  copy_[kBootControl] = uint8_t((copy_[kBootControl] & ~kBootBit1) | kBootFromEeprom);
  WriteRegister(kBootControl, copy_[kBootControl]);
  WriteBits(kBootControl, kBootStart, true);
  // Up to 10 polls of 100 ms, about a second; a read failure ends the boot with that status.
  for (uint32_t poll = 0; poll < kEepromPolls; ++poll) {
    delay_->Sleep(kEepromPollMs);
    uint8_t status = 0;
    if (DrvStatus s = ReadRegister(kStatus, &status); s != Status::Ok) return s;
    if (status & kDspRunning) {
      firmwareRunning_ = 1;
      break;
    }
  }
  // Returns the second GPIO write's status, Ok even when the DSP never started; callers test
  // firmwareRunning_ instead.
  return ConfigureEepromGpio();
}

DrvStatus CTda10048Demod::Download() {
  // The image first: without one nothing goes to the chip.
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  // Without a store or an image nothing is written and the bus speed is left alone.
  if (firmware_ == nullptr) return Status::BadData;
  if (DrvStatus s = firmware_->Get(FirmwareId::Tda10048, &image, &size); s != Status::Ok) return s;

  // Every exit after the speed change goes through here, restoring speed 0 and waiting 20 ms.
  auto end = [this](DrvStatus status) {
    bus_->SetSpeed(0);
    delay_->Sleep(kBusSpeedMs);
    return status;
  };
  bus_->SetSpeed(1);
  delay_->Sleep(kBusSpeedMs);
  // The DSP reset bit is cleared, then set again, before the boot source is switched away from the
  // EEPROM.
  if (DrvStatus s = WriteBits(kOutputControl, kDspReset, false); s >= kTransferFailed) return end(s);
  if (DrvStatus s = WriteBits(kOutputControl, kDspReset, true); s >= kTransferFailed) return end(s);
  if (DrvStatus s = WriteBits(kBootControl, kBootBit1 | kBootFromEeprom, false); s >= kTransferFailed)
    return end(s);
  if (DrvStatus s = WriteBits(kBootControl, kBootStart, true); s >= kTransferFailed) return end(s);
  if (DrvStatus s = WriteRegister(kDownloadAddress, 0); s >= kTransferFailed) return end(s);

  uint8_t piece[1 + kDownloadChunk];
  piece[0] = kDownloadPort;
  for (uint32_t at = 0; at < size; at += kDownloadChunk) {
    // Each piece is the port register followed by up to 16 image bytes: a 40-byte image goes as
    // writes of 17, 17 and 9 bytes. An empty image writes no pieces but still polls.
    uint32_t n = size - at < kDownloadChunk ? size - at : kDownloadChunk;
    std::memcpy(piece + 1, image + at, n);
    if (DrvStatus s = bus_->Write(address_, piece, n + 1); s >= kTransferFailed) return end(s);
  }
  // Up to 26 polls of 10 ms for the running bit.
  for (uint32_t poll = 0; poll < kBootPolls; ++poll) {
    delay_->Sleep(kPollMs);
    uint8_t status = 0;
    if (DrvStatus s = ReadRegister(kStatus, &status); s >= kTransferFailed) return end(s);
    if (status & kDspRunning) {
      firmwareRunning_ = 1;
      break;
    }
  }
  // Ok whether or not the DSP started; only firmwareRunning_ records that.
  return end(Status::Ok);
}

DrvStatus CTda10048Demod::SetPower(uint32_t on) {
  uint8_t value = 0;
  // The boot control register is read fresh; the PLL and power control values come from the copy.
  if (DrvStatus s = ReadRegister(kBootControl, &value); s != Status::Ok) return s;
  // On: standby bit cleared, PLL bit 3 set, power bit 4 cleared; off reverses all three.
  copy_[kBootControl] = on ? uint8_t(value & ~kStandby) : uint8_t(value | kStandby);
  copy_[kPllControl] = on ? uint8_t(copy_[kPllControl] | 0x08) : uint8_t(copy_[kPllControl] & ~0x08);
  copy_[kPowerControl] = on ? uint8_t(copy_[kPowerControl] & ~0x10) : uint8_t(copy_[kPowerControl] | 0x10);
  // Written in this order: PLL, power control, then boot control.
  for (uint8_t reg : {kPllControl, kPowerControl, kBootControl}) {
    if (DrvStatus s = WriteRegister(reg, copy_[reg]); s != Status::Ok) return s;
  }
  return Status::Ok;
}

DrvStatus CTda10048Demod::EnableOutput(uint32_t enable) {
  uint8_t value = 0;
  // The read refreshes the copy so WriteBits below works on the chip's current value.
  if (DrvStatus s = ReadRegister(kOutputControl, &value); s != Status::Ok) return s;
  // Enabling clears the output-pin bits 1-2, and disabling sets them.
  return WriteBits(kOutputControl, kOutputPins, enable == 0);
}

DrvStatus CTda10048Demod::SetAutoOffset(uint32_t enable) {
  // A non-zero enable sets the offset-search bit in the copy of the acquisition register and
  // writes it.
  return WriteBits(kAcquisition, kOffsetSearch, enable != 0);
}

DrvStatus CTda10048Demod::SetBandwidth(uint32_t mhz) {
  if (mhz == bandwidth_) return Status::Ok;
  // A failed write is answered and leaves the remembered bandwidth alone, so
  // the next request for this bandwidth writes again: taking it as set would
  // leave the chip on the old one for every later tune to it.
  if (DrvStatus s = WriteBandwidthWords(mhz); s != Status::Ok) return s;
  // The IF moves only when the config asks for it, and only after the bandwidth words went
  // through.
  if (config_.ifFollowsBandwidth != 0) {
    ifHz_ = IfOfBandwidth(mhz);
    if (DrvStatus s = WriteIfWord(); s != Status::Ok) return s;
  }
  bandwidth_ = mhz;
  return Status::Ok;
}

DrvStatus CTda10048Demod::GetBandwidth(uint32_t* mhz) {
  if (mhz == nullptr) return Status::NullPointer;
  *mhz = bandwidth_;
  return Status::Ok;
}

DrvStatus CTda10048Demod::SetTransmissionParameters(const DvbtTuneRequest* request) {
  if (request == nullptr) return Status::NullPointer;
  // The three automatic-detection flags start cleared and are set again for each field the request
  // leaves unknown.
  uint8_t acquisition = uint8_t(copy_[kAcquisition] & ~(kAutoRates | kAutoGuard | kAutoMode));
  uint8_t tps0 = copy_[kGivenTps0], tps1 = copy_[kGivenTps1], tps2 = copy_[kGivenTps2];
  switch (request->modulation) {
    case 1:
      tps1 = uint8_t((tps1 & ~0x60) | 1 << 5);
      break;
    case 3:
      tps1 = uint8_t((tps1 & ~0x60) | 2 << 5);
      break;
    case 20:
      tps1 = uint8_t(tps1 & ~0x60);
      break;
    default:
      acquisition |= kAutoRates;
      break;
  }
  // Guard 1..4 is written as 0..3 in bits 2-3; anything else leaves the guard to automatic
  // detection.
  if (request->guardInterval >= 1 && request->guardInterval <= 4) {
    tps0 = uint8_t((tps0 & ~0x0C) | (request->guardInterval - 1) << 2);
  } else {
    acquisition |= kAutoGuard;
  }
  if (request->transmissionMode >= 1 && request->transmissionMode <= 3) {
    // 2K, 8K, 4K: codes 0, 1, 2.
    tps0 = uint8_t((tps0 & ~0x03) | (request->transmissionMode - 1));
  } else {
    acquisition |= kAutoMode;
  }
  uint8_t code = 0;
  // An unknown rate still writes code 0 into the rate bits, with automatic rates set.
  if (!CodeRateCode(request->innerFecRate, &code)) acquisition |= kAutoRates;
  tps2 = uint8_t((tps2 & ~0x07) | code);
  if (!CodeRateCode(request->outerFecRate, &code)) acquisition |= kAutoRates;
  tps1 = uint8_t((tps1 & ~0x07) | code);

  // A width matches by its Hz product or by the bare MHz value. Failing both, the configured
  // default applies, and failing that, 8 MHz from 300 MHz up, else 7.
  uint64_t hz = uint64_t(request->frequencyMultiplier) * request->bandwidth;
  uint32_t mhz;
  if (hz == 6'000'000 || request->bandwidth == 6) {
    mhz = 6;
  } else if (hz == 7'000'000 || request->bandwidth == 7) {
    mhz = 7;
  } else if (hz == 8'000'000 || request->bandwidth == 8) {
    mhz = 8;
  } else if (config_.defaultBandwidthMhz >= 6 && config_.defaultBandwidthMhz <= 8) {
    mhz = config_.defaultBandwidthMhz;
  } else {
    mhz = request->frequency >= 300'000'000 ? 8 : 7;
  }
  SetBandwidth(mhz);
  // The acquisition register goes last, after the three given-TPS registers.
  for (auto [reg, value] : {std::pair<uint8_t, uint8_t>{kGivenTps0, tps0},
                            {kGivenTps1, tps1},
                            {kGivenTps2, tps2},
                            {kAcquisition, acquisition}}) {
    if (DrvStatus s = WriteRegister(reg, value); s != Status::Ok) return s;
  }
  return Status::Ok;
}

DrvStatus CTda10048Demod::StartAcquisition() {
  if (delay_ == nullptr) return Status::NullPointer;
  uint8_t status = 0;
  // Without running DSP code there is nothing to acquire; a failed read also answers
  // NotInitialised.
  if (ReadRegister(kStatus, &status) != Status::Ok || !(status & kDspRunning)) return Status::NotInitialised;
  if (DrvStatus s = WriteBits(kAcquisition, kStartAcquisition, true); s != Status::Ok) return s;
  uint8_t state = 0;
  if (DrvStatus s = ReadRegister(kSyncState, &state); s != Status::Ok) return s;
  bool locked = false;
  // Waits while the sync state is below 9, polling lock every 10 ms; lock ends the wait at once.
  for (uint32_t rounds = 0; state < kSyncEnded;) {
    delay_->Sleep(kPollMs);
    uint32_t lock = 0;
    GetLock(&lock);
    if (lock != 0) {
      locked = true;
      break;
    }
    if (DrvStatus s = ReadRegister(kSyncState, &state); s != Status::Ok) return s;
    // The 1,001st round without lock or a final state answers Timeout, about 10 s.
    if (++rounds > kSyncRounds) return Status::Timeout;
  }
  // A search that ended without lock still answers Ok; callers learn lock from GetLock.
  if (!locked) return Status::Ok;
  // After lock, up to 300 polls of 10 ms wait for a first non-zero quality; Ok either way.
  for (uint32_t poll = 0; poll < kVberPolls; ++poll) {
    uint32_t quality = 0;
    VberQualityNow(&quality);
    delay_->Sleep(kPollMs);
    if (quality > 0) break;
  }
  return Status::Ok;
}

DrvStatus CTda10048Demod::GetLock(uint32_t* locked) {
  if (locked == nullptr) return Status::NullPointer;
  *locked = 0;
  uint8_t status = 0;
  // Locked needs both the lock bit and the DSP-running bit; on a read failure it stays 0.
  if (DrvStatus s = ReadRegister(kStatus, &status); s != Status::Ok) return s;
  *locked = (status & (kLocked | kDspRunning)) == (kLocked | kDspRunning) ? 1 : 0;
  return Status::Ok;
}

// On a read failure the caller gets kOffsetNone with the error; otherwise bits 4-6 of the found
// TPS.
DrvStatus CTda10048Demod::GetOffsetCode(uint8_t* code) {
  if (code == nullptr) return Status::NullPointer;
  *code = kOffsetNone;
  uint8_t value = 0;
  if (DrvStatus s = ReadRegister(kFoundTps0, &value); s != Status::Ok) return s;
  *code = (value >> 4) & 7;
  return Status::Ok;
}

DrvStatus CTda10048Demod::VberQualityNow(uint32_t* quality) {
  *quality = 0;
  uint8_t ready = 0;
  if (DrvStatus s = ReadRegister(kVberReady, &ready); s != Status::Ok) return s;
  // Without a new measurement the quality stays 0 with Ok.
  if (!(ready & kVberNew)) return Status::Ok;
  uint8_t c0 = 0, c1 = 0, c2 = 0, scale = 0;
  if (DrvStatus s = ReadRegister(kVberCount0, &c0); s != Status::Ok) return s;
  if (DrvStatus s = ReadRegister(kVberCount1, &c1); s != Status::Ok) return s;
  if (DrvStatus s = ReadRegister(kVberCount2, &c2); s != Status::Ok) return s;
  if (DrvStatus s = ReadRegister(kVberScale, &scale); s != Status::Ok) return s;
  // A 20-bit count: low nibble of the third register, then the second and first bytes.
  uint64_t count = uint64_t(c2 & 0x0F) << 16 | uint64_t(c1) << 8 | c0;
  // The count's unit follows the measuring period; the result is in 1e-7.
  static constexpr struct {
    uint64_t multiplier, divisor;
  } kScales[] = {{1'004'500, 1'000}, {999'584, 10'000}, {1'000'074, 100'000}, {999'992, 1'000'000}};
  // Bits 2-3 of 0xC2 pick the row; Initialize sets them to 2. Example: count 1000 with row 1 gives
  // 1000 * 999,584 / 10,000 = 99,958.
  const auto& scaleRow = kScales[(scale >> 2) & 3];
  uint64_t vber = count * scaleRow.multiplier / scaleRow.divisor;
  *quality = VberQuality(vber > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(vber));
  return Status::Ok;
}

DrvStatus CTda10048Demod::GetSignal(uint32_t flag, uint32_t which, uint32_t* out) {
  if (out == nullptr) return Status::NullPointer;
  *out = 0;
  // A non-zero flag answers Ok with 0 and takes no measurement.
  if (flag != 0) return Status::Ok;
  uint32_t quality = 0;
  VberQualityNow(&quality);
  // Present and locked share one test: quality above 5. Unknown selectors answer WrongState with
  // 0.
  switch (which) {
    case kSignalPresent:
    case kSignalLocked:
      *out = quality > kLockQuality ? 1 : 0;
      return Status::Ok;
    case kSignalStrength:
      // No level reading is taken from this chip: the strength is a fixed
      // figure, and lock and quality tell the stations apart.
      *out = kFixedStrength;
      return Status::Ok;
    case kSignalQuality:
      *out = quality;
      return Status::Ok;
    default:
      return Status::WrongState;
  }
}

DrvStatus CTda10048Demod::GetDemodInfo(uint32_t id, uint32_t* out) {
  if (out == nullptr) return Status::NullPointer;
  uint8_t tps0 = 0, tps1 = 0, tps2 = 0;
  if (DrvStatus s = ReadRegister(kFoundTps0, &tps0); s != Status::Ok) return s;
  if (DrvStatus s = ReadRegister(kFoundTps1, &tps1); s != Status::Ok) return s;
  if (DrvStatus s = ReadRegister(kFoundTps2, &tps2); s != Status::Ok) return s;
  // Codes 5-7 have no rate and report 0.
  auto codeRate = [](uint8_t bits) { return bits < 5 ? kCodeRateOf[bits] : 0; };
  switch (id) {
    case kDemodInfoModulation:
      *out = kModulationOf[(tps1 >> 5) & 3];
      return Status::Ok;
    case kDemodInfoHighPriorityCodeRate:
      *out = codeRate(tps2 & 7);
      return Status::Ok;
    case kDemodInfoLowPriorityCodeRate:
      *out = codeRate(tps1 & 7);
      return Status::Ok;
    case kDemodInfoGuardInterval:
      *out = kGuardOf[(tps0 >> 2) & 3];
      return Status::Ok;
    case kDemodInfoTransmissionMode:
      *out = kModeOf[tps0 & 3];
      return Status::Ok;
    // Reported from the remembered bandwidth, not from the chip, in Hz; values outside 6-8 give 0.
    case kDemodInfoBandwidth: {
      uint32_t mhz = 0;
      GetBandwidth(&mhz);
      *out = mhz >= 6 && mhz <= 8 ? mhz * 1'000'000 : 0;
      return Status::Ok;
    }
    default:
      *out = 0;
      return Status::NotSupported;
  }
}
