// The TDA10048 DVB-T demodulator of front-end module 48, driven by its tuner
// module through IDemodulator. One-byte registers at one-byte addresses; the
// driver keeps a copy of every register it has read or written and changes
// single bits by read-modify-write on that copy. The DSP code comes from the
// chip's own boot EEPROM when the board has one, else from the firmware store
// by I2C download; lock and quality come from the Viterbi bit-error count.
//
// No lock of its own: the owning module serialises its operations, which
// sleep and so run at PASSIVE_LEVEL only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/frontend/demodulator.h"
#include "driver/os/board_description.h"
#include "driver/os/device_access.h"

class COsServices;
class COsDelay;
class COsRegistry;
class FirmwareStore;

// Filled by the owning module.
struct Tda10048Config {
  uint8_t crystalSelect;        // 0: 4 MHz, 1: 16 MHz
  uint32_t ifCode;              // 7 or 11
  uint32_t ifFollowsBandwidth;  // SetBandwidth also moves the IF (3.3 / 3.8 / 4.3 MHz)
  uint32_t unused1;
  uint32_t defaultBandwidthMhz;  // 6, 7, 8; other: none
  uint8_t gpioIndex;             // demodulator GPIO (0..3) of the EEPROM boot; bridge pin in the reset pulse
  uint8_t unused2;
  uint8_t gpioA;  // 2 bits
  uint8_t gpioB;  // 1 bit
  uint8_t gpioC;  // 2 bits
  uint8_t unused3;
  uint32_t resetPulse;  // non-zero: pulse the reset line in Initialize
  uint8_t resetPin;     // bridge GPIO pin of the chip's reset line
};
static_assert(sizeof(Tda10048Config) == 36);
static_assert(offsetof(Tda10048Config, ifCode) == 4);
static_assert(offsetof(Tda10048Config, defaultBandwidthMhz) == 16);
static_assert(offsetof(Tda10048Config, gpioIndex) == 20);
static_assert(offsetof(Tda10048Config, gpioC) == 24);
static_assert(offsetof(Tda10048Config, resetPulse) == 28);
static_assert(offsetof(Tda10048Config, resetPin) == 32);

class CTda10048Demod : public IDemodulator {
 public:
  // The chip's registers, in this driver's terms.
  static constexpr uint8_t kIdentity = 0x00;
  static constexpr uint8_t kIdentityTda10048 = 0x48;
  static constexpr uint8_t kDownloadAddress = 0x0C;
  static constexpr uint8_t kDownloadPort = 0x0E;
  static constexpr uint8_t kGivenTps0 = 0x10;  // bits 0-1 mode, 2-3 guard
  static constexpr uint8_t kGivenTps1 = 0x11;  // bits 0-2 LP code rate, 5-6 constellation
  static constexpr uint8_t kGivenTps2 = 0x12;  // bits 0-2 HP code rate
  static constexpr uint8_t kFoundTps0 = 0x14;  // bits 0-1 mode, 2-3 guard, 4-6 offset code
  static constexpr uint8_t kFoundTps1 = 0x15;  // bits 0-2 LP code rate, 5-6 constellation
  static constexpr uint8_t kFoundTps2 = 0x16;  // bits 0-2 HP code rate
  static constexpr uint8_t kAcquisition = 0x18;
  static constexpr uint8_t kAutoRates = 0x01, kAutoGuard = 0x02, kAutoMode = 0x84, kOffsetSearch = 0x10,
                           kStartAcquisition = 0x40;
  static constexpr uint8_t kStatus = 0x1A;
  static constexpr uint8_t kLocked = 0x10, kDspRunning = 0x40;
  static constexpr uint8_t kSyncState = 0x1C;
  static constexpr uint8_t kSyncEnded = 9;  // states from 9 on: the search is over
  static constexpr uint8_t kBootControl = 0x1E;
  static constexpr uint8_t kStandby = 0x01, kBootBit1 = 0x02, kBootFromEeprom = 0x04, kBootStart = 0x08;
  static constexpr uint8_t kProbeCommand = 0x3D, kProbeVersion = 0x67, kProbeAnswer0 = 0x3E,
                           kProbeAnswer1 = 0x3F;
  static constexpr uint8_t kOutputControl = 0x44;
  static constexpr uint8_t kDspReset = 0x01, kOutputPins = 0x06;
  static constexpr uint8_t kGpioA = 0x45, kGpioB = 0x46, kGpioC = 0x4C, kGpioC0 = 0x4D;
  static constexpr uint8_t kPllControl = 0x51, kPllM = 0x52, kPllNp = 0x53;
  static constexpr uint8_t kPowerControl = 0x55;
  static constexpr uint8_t kIfWordLow = 0x86, kIfWordHigh = 0x87;
  static constexpr uint8_t kInverseRatioLow = 0x88, kInverseRatioHigh = 0x89;
  static constexpr uint8_t kRatioFirst = 0x8A;  // 0x8A bits 0-7 .. 0x8D bits 24-31
  static constexpr uint8_t kVberScale = 0xC2;   // bits 2-3
  static constexpr uint8_t kVberCount0 = 0xC8, kVberCount1 = 0xC9, kVberCount2 = 0xCA;
  static constexpr uint8_t kVberReady = 0xD6, kVberNew = 0x02;

  // Poll budgets.
  static constexpr uint32_t kResetPulseMs = 80;
  static constexpr uint32_t kEepromSettleMs = 50;
  static constexpr uint32_t kEepromPolls = 10;  // of 100 ms
  static constexpr uint32_t kEepromPollMs = 100;
  static constexpr uint32_t kBusSpeedMs = 20;
  static constexpr uint32_t kDownloadChunk = 16;
  static constexpr uint32_t kBootPolls = 26;     // of 10 ms
  static constexpr uint32_t kSyncRounds = 1000;  // of 10 ms; the 1,001st ends the wait
  static constexpr uint32_t kVberPolls = 300;    // of 10 ms
  static constexpr uint32_t kPollMs = 10;

  static constexpr uint32_t kLockQuality = 5;  // present and locked need more than this
  static constexpr uint32_t kFixedStrength = 80;

  CTda10048Demod(const TunerDescriptor* descriptor, const Tda10048Config* config, II2cBus* bus, IGpio* gpio,
                 COsServices* os, COsRegistry* registry, FirmwareStore* firmware);
  // A running DSP with "TDA10048_FLASH_EEPROM" set is powered up here, the
  // setting cleared and "TDA10048_EEPROM_PRESENT" set.
  ~CTda10048Demod() override;
  CTda10048Demod(const CTda10048Demod&) = delete;
  CTda10048Demod& operator=(const CTda10048Demod&) = delete;

  DrvStatus SetPower(uint32_t on) override;
  DrvStatus Initialize() override;
  DrvStatus EnableOutput(uint32_t enable) override;
  DrvStatus SetAutoOffset(uint32_t enable) override;
  DrvStatus StartAcquisition() override;
  DrvStatus SetBandwidth(uint32_t mhz) override;
  DrvStatus GetLock(uint32_t* locked) override;
  DrvStatus GetOffsetCode(uint8_t* code) override;
  DrvStatus GetSignal(uint32_t flag, uint32_t which, uint32_t* out) override;
  DrvStatus GetBandwidth(uint32_t* mhz) override;
  DrvStatus SetTransmissionParameters(const DvbtTuneRequest* request) override;
  DrvStatus GetDemodInfo(uint32_t id, uint32_t* out) override;

  // Register access through the copy (module 48 sets 0x44 bit 6 this way).
  DrvStatus WriteRegister(uint8_t reg, uint8_t value);
  DrvStatus ReadRegister(uint8_t reg, uint8_t* value);
  // Sets or clears `mask` in the copy of `reg` and writes it.
  DrvStatus WriteBits(uint8_t reg, uint8_t mask, bool on);
  uint8_t Copy(uint8_t reg) const { return copy_[reg]; }

  // Frequency words for the sample frequency `fs` (Hz).
  static uint16_t IfWord(uint32_t ifHz, uint32_t fs);
  static uint32_t BandwidthRatioWord(uint32_t mhz, uint32_t fs);
  static uint16_t InverseRatioWord(uint32_t mhz, uint32_t fs);

  uint32_t Bandwidth() const { return bandwidth_; }
  uint32_t SampleFrequency() const { return sampleHz_; }
  uint32_t IfFrequency() const { return ifHz_; }
  uint32_t CrystalHz() const { return crystalHz_; }
  bool FirmwareRunning() const { return firmwareRunning_ != 0; }
  bool EepromPresent() const { return eepromPresent_ != 0; }

 private:
  DrvStatus BootFirmware();
  DrvStatus BootFromEeprom();
  DrvStatus ConfigureEepromGpio();
  DrvStatus Download();
  DrvStatus Probe();
  DrvStatus WriteIfWord();
  DrvStatus WriteBandwidthWords(uint32_t mhz);
  // The quality of the latest bit-error measurement; 0 without one.
  DrvStatus VberQualityNow(uint32_t* quality);

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  COsRegistry* registry_;
  FirmwareStore* firmware_;
  COsDelay* delay_ = nullptr;
  uint8_t address_ = 0;
  uint32_t bandwidth_ = 8;
  Tda10048Config config_{};
  uint32_t firmwareRunning_ = 0;
  uint32_t eepromPresent_ = 1;
  uint32_t flashEeprom_ = 0;
  uint32_t eepromAutoUpdate_ = 1;
  uint32_t zapMode_ = 0;
  uint32_t sampleHz_ = 0;
  uint8_t copy_[256] = {};
  uint32_t crystalHz_ = 4'000'000;
  uint32_t pllM_ = 10, pllN_ = 0, pllP_ = 0;
  uint32_t ifHz_ = 36'166'666;
};
