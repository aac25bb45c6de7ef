// Front end of board type 134: DVB-T only, an AF9013 demodulator driven at
// register level and the silicon tuner CSiliconTuner134. The chips are reset
// and started at construction (firmware, bandwidth 8 MHz) and again at every
// return to D0 after a DVB-T tune, which is then repeated.
#pragma once

#include <cstdint>

#include "driver/frontend/chip_register_io.h"
#include "driver/frontend/front_end_module.h"
#include "driver/frontend/silicon_tuner134.h"

class II2cBus;
class COsDelay;
class FirmwareStore;

class CFrontEndModule134 : public IFrontEndModule {
 public:
  static constexpr uint8_t kCaps = kFrontEndDvbt;
  static constexpr uint8_t kEepromAddress = 0xA0;
  // GPIO: pin 0 and the tuner's reset, pin 3 with the EEPROM fitted, else 2.
  static constexpr uint8_t kPowerPin = 0;
  static constexpr uint8_t kResetPinWithEeprom = 3, kResetPinWithout = 2;
  static constexpr uint32_t kResetLowMs = 20, kResetSettleMs = 60, kPowerSettleMs = 10;
  static constexpr uint32_t kFirmwareSettleMs = 100;
  static constexpr uint32_t kCrystalKhz = 20'480;
  static constexpr uint32_t kIfKhz = 4'570;
  // The tuner in front leaves the spectrum upright.
  static constexpr uint32_t kInversion = 0;
  static constexpr uint16_t kRestartRegister = 0xFFFF;
  static constexpr uint32_t kLockPolls = 10, kLockPollMs = 60;
  static constexpr uint32_t kNarrowBelowHz = 300'000'000;  // 7 MHz below, 8 from here on
  static constexpr uint32_t kModeCapsValue = 15;
  static constexpr DrvStatus kTransferFailed = 0xFFFFFFFF;

  // `bus` is the I2C port's bus face. A failed allocation leaves the module
  // unusable (17 from its chip operations).
  CFrontEndModule134(const TunerDescriptor* descriptor, II2cBus* bus, COsServices* os, IGpio* gpio,
                     COsRegistry* registry);
  ~CFrontEndModule134() override;

  uint8_t GetCaps() override { return kCaps; }
  DrvStatus Initialize() override { return Status::Ok; }
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override;
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override;
  DrvStatus GetDemodInfo(uint32_t, void*, uint32_t) override { return Status::Ok; }

  bool EepromPresent() const { return eepromPresent_ != 0; }
  uint32_t LastFrequency() const { return lastFrequency_; }
  uint32_t LastBandwidth() const { return lastBandwidth_; }
  int32_t TunedKind() const { return int32_t(tunedKind_); }
  // The chip start's answer at construction.
  DrvStatus StartStatus() const { return startStatus_; }
  const DvbtTuneRequest& LastRequest() const { return lastRequest_; }
  CSiliconTuner134* Tuner() const { return tuner_; }
  CChipRegisterIo* Demodulator() const { return demod_; }

 private:
  bool ProbeEeprom();
  void ResetChips();
  DrvStatus StartChips(uint32_t bandwidthMhz);
  // Steps 1-4 of a DVB-T tune on `request` (its bandwidth made 6, 7 or 8).
  DrvStatus TuneDvbt(DvbtTuneRequest& request);
  void WaitForLock();

  II2cBus* bus_;
  IGpio* gpio_;
  COsDelay* delay_ = nullptr;
  COsServices* os_;
  CChipRegisterIo* demod_ = nullptr;
  CSiliconTuner134* tuner_ = nullptr;
  FirmwareStore* firmware_ = nullptr;
  uint8_t tunerAddress_ = 0;
  uint8_t demodAddress_ = 0;
  uint8_t eepromPresent_ = 0;
  uint32_t lastFrequency_ = 0;
  uint32_t lastBandwidth_ = 8;
  uint32_t tunedKind_ = 0xFFFFFFFF;
  DrvStatus startStatus_ = Status::NotInitialised;
  DvbtTuneRequest lastRequest_{};
};
