// Front end of board type 41: TDA10046 DVB-T demodulator, TDA8275A tuner and
// the decoder's analog IF front end, with the board's antenna-switch pins
// from the tuner descriptor's configuration bytes. One chip lock serialises
// the front end's chip operations between the module's callers and the
// tuner's tuning thread.
#pragma once

#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/frontend/tda10046.h"
#include "driver/frontend/tda8275a.h"

class II2cBus;
class CAnalogFrontEnd;
class CChipLock;
class FirmwareStore;

class CFrontEndModule41 : public IFrontEndModule {
 public:
  static constexpr uint8_t kDefaultCaps = 0x22;  // DVB-T and analog TV
  static constexpr uint8_t kNoPin = 255;
  static constexpr uint32_t kDefaultFmLockLevel = 300'000;
  static constexpr uint32_t kNonAmericanMask = 0xFFEFF9FC;
  static constexpr uint32_t kAmericanStandards = 0x00100603;

  // `bus` is the I2C port's bus face. Never fails as such: a module whose
  // construction stopped half-way answers 17.
  CFrontEndModule41(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os,
                    CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsRegistry* registry,
                    const tmRegAccessCInterface* decoderRegisters);
  // The tuner (whose tuning thread may still use the other two chips) goes
  // first, then the analog front end and the demodulator.
  ~CFrontEndModule41() override;

  uint8_t GetCaps() override { return caps_; }
  DrvStatus Initialize() override;
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                         int32_t* out) override;
  DrvStatus RestoreDefaultIf(uint32_t kind) override;
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override;
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override;
  DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) override;
  DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) override;

  bool Ready() const { return ready_ != 0; }
  CTda10046* Demodulator() const { return tda10046_; }
  CTda8275a* Tuner() const { return tda8275a_; }
  CAnalogFrontEnd* AnalogFrontEnd() const { return afe_; }
  const Tda10046Config& DemodulatorConfig() const { return demodConfig_; }
  const Tda8275aConfig& TunerConfig() const { return tunerConfig_; }
  uint8_t SwitchPin() const { return switchPin_; }
  uint8_t SecondPin() const { return secondPinInUse_ ? secondPin_ : kNoPin; }
  uint8_t Restriction() const { return restriction_; }
  uint32_t DefaultBandwidth() const { return defaultBandwidth_; }
  uint8_t TunerVariant() const { return tunerVariant_; }
  int32_t LastKind() const { return lastKind_; }

 private:
  void SetSwitchPins(uint32_t kind);
  uint8_t LevelOf(uint32_t kind) const;

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  CAudioDecoderAdapter* audio_;
  CTda10046* tda10046_ = nullptr;
  CTda8275a* tda8275a_ = nullptr;
  CAnalogFrontEnd* afe_ = nullptr;
  FirmwareStore* firmware_ = nullptr;
  CChipLock* lock_ = nullptr;
  Tda10046Config demodConfig_{};
  Tda8275aConfig tunerConfig_{};
  int32_t lastKind_ = 0;
  uint8_t caps_ = kDefaultCaps;
  uint8_t switchPin_ = kNoPin;
  uint8_t idleLevel_ = 1;
  uint32_t perModeSwitching_ = 0;
  uint32_t ignoreGpioSwitch_ = 0;
  uint32_t secondPinInUse_ = 0;
  uint8_t secondPin_ = kNoPin;
  uint8_t restriction_ = 0;  // 1 no American standards, 2 American only
  uint8_t lnaBits_ = 0;
  uint32_t defaultBandwidth_ = 0;
  uint32_t fmLockLevel_ = kDefaultFmLockLevel;
  uint8_t tunerVariant_ = 0;
  uint8_t levelFm_ = 0, levelTv_ = 1, levelDvbt_ = 1;
  int32_t lastRequester_ = 0;
  uint32_t ready_ = 0;
};
