// The TDA10046 DVB-T demodulator of front-end module 41: DSP download from
// the firmware store, set-up, transmission parameters and bandwidth,
// acquisition, lock, strength and quality from the Viterbi bit-error count
// and AGC levels, and the I2C gate to the tuner behind it. Registers are
// written as a register byte followed by data bytes (consecutive registers)
// and read with a write of the register byte and a read.
//
// The module and its TDA8275A driver call it; they serialise its operations
// (its register copies and gate count are shared state).
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/os/board_description.h"
#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class COsServices;
class COsDelay;
class COsRegistry;
class FirmwareStore;

struct Tda10046Config {
  uint8_t variant;               // 0 or 1
  uint32_t ifCode;               // 3, 5, 7, 8
  uint32_t ifFollowsBandwidth;   // SetBandwidth also writes the IF word of the IF table
  uint8_t reg3dHigh;             // bit 0: 0x66 instead of 0x06 for register 0x3D
  uint32_t defaultBandwidthMhz;  // 6, 7, 8; other: none
  uint8_t gpioIndex;             // demodulator GPIO (0..3) used around boot from its EEPROM
  uint8_t gpioLevel;
  uint8_t gpioA, gpioB, gpioC, gpioD;
  uint32_t resetPulse;  // the pulse runs only when this is exactly 1
  uint8_t resetPin;     // bridge GPIO pin of the chip's reset line
};
static_assert(sizeof(Tda10046Config) == 36);
static_assert(offsetof(Tda10046Config, reg3dHigh) == 12);
static_assert(offsetof(Tda10046Config, defaultBandwidthMhz) == 16);
static_assert(offsetof(Tda10046Config, gpioIndex) == 20);
static_assert(offsetof(Tda10046Config, resetPulse) == 28);
static_assert(offsetof(Tda10046Config, resetPin) == 32);

class CTda10046 : public CPoolObject {
 public:
  // The chip's registers, in this driver's terms.
  static constexpr uint8_t kAcquisitionControl = 0x01;  // copy; bits 0-2 automatic, 4 offset search
  static constexpr uint8_t kTpsGiven1 = 0x02, kTpsGiven2 = 0x03;
  static constexpr uint8_t kTpsFound1 = 0x04, kTpsFound2 = 0x05;
  static constexpr uint8_t kStatus = 0x06;  // bits 0-3 lock, bit 5 DSP running
  static constexpr uint8_t kLockBits = 0x0F, kDspRunning = 0x20;
  static constexpr uint8_t kConfig = 0x07;  // bit 0 standby, bit 1 tuner gate, bits 7-6 gate speed
  static constexpr uint8_t kStandbyBit = 0x01, kGateBit = 0x02, kHostDownload = 0x08;
  static constexpr uint8_t kAcquisitionReset = 0x0A;
  static constexpr uint8_t kSyncState = 0x10;
  static constexpr uint8_t kSyncDone = 9;
  static constexpr uint8_t kDspCommand = 0x11, kReadVersionCommand = 0x67, kDspAnswer = 0x14;
  static constexpr uint8_t kVberLow = 0x26, kVberMid = 0x25, kVberHigh = 0x24, kVberUnused = 0x23;
  static constexpr uint8_t kBandwidthFirst = 0x31;
  static constexpr uint8_t kOutputControl = 0x3B;  // bits 1-2, 3-4 pin groups; 6, 7 transport outputs
  static constexpr uint8_t kGpioA = 0x3C, kGpioB = 0x3D, kGpioC = 0x41, kGpioD = 0x42;
  static constexpr uint8_t kGpioLevel[4] = {0x0B, 0x0C, 0x3F, 0x40};
  static constexpr uint8_t kBootFromEeprom = 0x04;  // register 0x07 value that restarts from the EEPROM
  static constexpr uint8_t kAgcControl = 0x46;
  static constexpr uint8_t kIfWordHigh = 0x4D;
  static constexpr uint8_t kAgcIf = 0x52, kAgcRf = 0x55;
  static constexpr uint8_t kDownloadReset = 0x57, kDownloadPort = 0x58;

  static constexpr uint8_t kFirmwareVersion = 0x29;
  // Strength = this minus the AGC gain percentage: -20 (weakest) to 80.
  static constexpr int32_t kStrengthTop = 80;
  static constexpr uint32_t kDownloadChunk = 16;
  static constexpr uint32_t kDownloadFailures = 100;  // the 101st failure ends a download
  static constexpr uint32_t kBootPolls = 26;          // of 10 ms
  static constexpr uint32_t kSyncPolls = 1000;        // of 10 ms
  static constexpr uint32_t kQualityPolls = 100;      // of 30 ms
  static constexpr uint32_t kEepromBootPolls = 10;    // of 100 ms

  // The boot EEPROM behind the gate, and the form it holds: three header
  // bytes, then the DSP image.
  static constexpr uint8_t kBootEepromAddress = 0xA2;
  static constexpr uint32_t kBootEepromPage = 64;
  static constexpr uint8_t kBootEepromHeader[3] = {0xA0, 0x00, 0x03};

  CTda10046(const TunerDescriptor* descriptor, const Tda10046Config* config, II2cBus* bus, IGpio* gpio,
            COsServices* os, COsRegistry* registry, FirmwareStore* firmware);
  // A running DSP with "TDA10046_FLASH_EEPROM" set has its image written to
  // the boot EEPROM here (powered up first); the setting is then cleared and
  // "TDA10046_EEPROM_PRESENT" set.
  virtual ~CTda10046();
  CTda10046(const CTda10046&) = delete;
  CTda10046& operator=(const CTda10046&) = delete;

  virtual DrvStatus Initialize();
  virtual DrvStatus SetPower(uint32_t on);
  virtual DrvStatus SetParameters(const DvbtTuneRequest* request);
  virtual DrvStatus SetBandwidth(uint32_t mhz);
  virtual DrvStatus Acquire();
  virtual DrvStatus GetStatus(uint32_t which, int32_t* out);
  virtual DrvStatus GetDemodInfo(uint32_t id, uint32_t* out);
  virtual DrvStatus SetI2cGate(uint32_t open, uint32_t speedCode);
  virtual DrvStatus SetTransportOutput(uint32_t enable, uint32_t which);
  virtual DrvStatus SetPinGroup12(uint32_t enable);
  virtual DrvStatus SetPinGroup34(uint32_t enable);
  virtual DrvStatus SetModeBit4(uint32_t on);
  virtual DrvStatus SetAgcMode(uint32_t mode);
  virtual DrvStatus SetTunerAgcLimits(uint32_t minimum, uint32_t maximum);
  virtual DrvStatus ReadStatus(uint8_t* out);
  // Sets the configured demodulator GPIO pin (fields A-D) to `level`; 19 for
  // a GPIO index above 3.
  virtual DrvStatus SetDemodGpio(uint8_t level);
  // Boots the DSP from the EEPROM (the pin at the configured level while it
  // boots, inverted after); the status of the last pin write.
  virtual DrvStatus RestartFromEeprom(bool* running);
  // Writes the DSP image to the boot EEPROM and restarts from it: 0 or the
  // first failure; 40 without a GPIO interface.
  virtual DrvStatus FlashBootEeprom();
  // Writes consecutive registers from `first` (one I2C write).
  virtual DrvStatus WriteRegisters(uint8_t first, const uint8_t* data, uint32_t count);
  // Reads consecutive registers; register copies 0x04/0x05 take what is read.
  virtual DrvStatus ReadRegisters(uint8_t first, uint8_t* data, uint32_t count);

  uint32_t Bandwidth() const { return bandwidth_; }
  uint8_t DspVersion() const { return version_; }
  bool DspRunning() const { return dspRunning_ != 0; }
  uint8_t GateCount() const { return gateCount_; }
  uint8_t LockLevel() const { return lockLevel_; }
  bool EepromPresent() const { return eepromPresent_ != 0; }
  uint16_t IfWord() const { return ifWord_; }

 private:
  DrvStatus Write1(uint8_t reg, uint8_t value) { return WriteRegisters(reg, &value, 1); }
  DrvStatus Read1(uint8_t reg, uint8_t* value) { return ReadRegisters(reg, value, 1); }
  DrvStatus BootDsp();
  DrvStatus Download();
  DrvStatus ReadVersion();
  DrvStatus VberQualityNow(uint8_t* quality);
  DrvStatus StrengthPercent(uint8_t* percent);
  DrvStatus SetOutputBits(uint8_t mask, uint32_t enable);
  DrvStatus WriteBootEeprom(const uint8_t* image, uint32_t size);

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  COsRegistry* registry_;
  FirmwareStore* firmware_;
  COsDelay* delay_ = nullptr;
  uint8_t address_ = 0;
  uint32_t bandwidth_ = 8;
  Tda10046Config config_{};
  // Register copies.
  uint8_t r01_ = 0x07, r02_ = 0, r03_ = 0, r04_ = 0, r05_ = 0, r06_ = 0, r07_ = 0, r3b_ = 0, r3c_ = 0,
          r3d_ = 0, r41_ = 0, r42_ = 0, r46_ = 0;
  uint16_t ifWord_ = 0x0D55;
  uint8_t pll_[2] = {3, 0};
  uint32_t dspRunning_ = 0;
  uint32_t eepromPresent_ = 1;
  uint32_t flashEeprom_ = 0;
  uint32_t eepromAutoUpdate_ = 1;
  uint32_t zapMode_ = 0;
  uint8_t version_ = 0;
  uint8_t gateCount_ = 0;
  uint8_t lockLevel_ = 5;
};
