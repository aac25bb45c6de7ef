// Front end of board type 48: TDA18271 tuner, TDA10048 DVB-T demodulator and
// the decoder's analog IF front end. Power-up programs the tuner on a short
// system thread of its own; every other operation first waits for that
// thread to end, and gives up with 21 (touching no chip) when it does not
// end in time.
#pragma once

#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/frontend/tda10048.h"
#include "platform/kernel/interlocked.h"

class II2cBus;
class ITunerModule;
class CAnalogFrontEnd;
class FirmwareStore;
class COsDelay;
class COsThread;

class CFrontEndModule48 : public IFrontEndModule {
 public:
  static constexpr uint8_t kDefaultCaps = 0x22;
  static constexpr uint8_t kNoPin = 255;
  static constexpr uint32_t kPowerUpPollMs = 10;
  static constexpr uint32_t kPowerUpPolls = 500;
  static constexpr uint8_t kTda10048OutputControl = 0x44;
  static constexpr uint8_t kTransportOff = 0x40;  // bit 6 set: transport output off
  static constexpr uint32_t kNonAmericanMask = 0xFFEFF9FC;
  static constexpr uint32_t kAmericanStandards = 0x00100603;

  CFrontEndModule48(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os,
                    CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsRegistry* registry,
                    const tmRegAccessCInterface* decoderRegisters);
  // Waits for a running power-up to end, then deletes the tuner first (its
  // fine-tuning worker drives the other chips until it stops), then the
  // analog front end, the demodulator, the firmware store and the delay
  // object.
  ~CFrontEndModule48() override;

  uint8_t GetCaps() override { return caps_; }
  DrvStatus Initialize() override;
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                         int32_t* out) override;
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override;
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override;
  DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) override;
  DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) override;

  bool Ready() const { return ready_ != 0; }
  ITunerModule* Tuner() const { return tuner_; }
  CTda10048Demod* Demodulator() const { return tda10048_; }
  CAnalogFrontEnd* AnalogFrontEnd() const { return afe_; }
  const Tda10048Config& DemodulatorConfig() const { return demodConfig_; }
  uint8_t SwitchPin() const { return switchPin_; }
  uint8_t Restriction() const { return restriction_; }
  uint32_t DefaultBandwidth() const { return defaultBandwidth_; }
  int32_t LastKind() const { return lastKind_; }
  bool PowerUpPending() const { return ReadAcquire(&pending_) != 0; }
  DrvStatus PowerUpResult() const { return static_cast<DrvStatus>(ReadAcquire(&result_)); }
  uint32_t PowerUpThreadsStarted() const { return threadsStarted_; }

 private:
  // 0 once no power-up runs; 21 when it still runs after the bound.
  DrvStatus WaitPowerUp();
  void SwitchFor(uint32_t kind);
  uint8_t LevelOf(uint32_t kind) const;
  static void PowerUpMain(void* context);

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  CAudioDecoderAdapter* audio_;
  COsDelay* delay_ = nullptr;
  COsThread* thread_ = nullptr;
  LONG volatile pending_ = 0;
  LONG volatile result_ = 0;  // a DrvStatus
  int32_t powerRequester_ = -1;
  uint32_t threadsStarted_ = 0;
  FirmwareStore* firmware_ = nullptr;
  CTda10048Demod* tda10048_ = nullptr;
  CAnalogFrontEnd* afe_ = nullptr;
  ITunerModule* tuner_ = nullptr;
  Tda10048Config demodConfig_{};
  int32_t lastKind_ = -1;
  uint8_t caps_ = kDefaultCaps;
  uint8_t switchPin_ = kNoPin;
  uint32_t perModeSwitching_ = 0;
  uint8_t restriction_ = 0;
  uint32_t defaultBandwidth_ = 0;
  uint32_t fmLockLevel_ = 300'000;
  uint32_t powered_ = 0;
  uint8_t levelFm_ = 0, levelTv_ = 1, levelDvbt_ = 1;
  uint32_t ready_ = 0;
};
