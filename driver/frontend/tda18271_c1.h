// The TDA18271 of revision C1 (identity below 4, or any revision when "Force
// C1 code" is set): the RF tracking filter is calibrated at every channel
// instead of once at power-up, there is no temperature correction, and the
// analog fine tuning runs inside the analog tune.
//
// Three seconds after each analog tune the video decoder's VBI register
// block is switched back off, from a one-shot timer's DPC (the decoder's
// register access works at DISPATCH_LEVEL). Each analog tune replaces the
// timer; the callback stays away while a tune runs, and a tune waits for a
// callback that is running.
#pragma once

#include <cstdint>

#include "driver/frontend/tda18271.h"
#include "driver/os/os_services.h"
#include "platform/kernel/interlocked.h"

class CTda18271C1Module : public IOsTimerCallback, public CTda18271Module {
 public:
  static constexpr uint32_t kAnalogTimerMs = 3000;
  static constexpr uint32_t kCallbackWaitSteps = 20;  // of 5 ms
  static constexpr uint32_t kFineTuneRounds = 10;
  static constexpr uint32_t kCalibrationLimitHz = 61'100'000;

  CTda18271C1Module(const TunerDescriptor* descriptor, const Tda18271Config* config, II2cBus* i2c,
                    IGpio* gpio, CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsServices* os,
                    COsRegistry* registry, uint8_t fmInputFlag);
  // Deletes the timer first.
  ~CTda18271C1Module() override;

  DrvStatus Initialize() override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;

  // The timer's DPC.
  void OnTimer() override;

  uint32_t ChannelWidth() const { return widthHz_; }
  bool AnalogTimerArmed() const { return timer_ != nullptr; }

 protected:
  uint32_t GateSleepMs() const override { return 0; }
  bool FirstProgrammingRule() const override { return false; }
  uint8_t MainPostDivider(uint8_t rowByte) const override {
    return uint8_t((image_[kMpd] & 0x80) | (rowByte & 0x7F));
  }
  const tda18271::PllMap& MainPllMap() const override { return tda18271::kC1MainPll; }
  const tda18271::PllMap& CalibrationPllMap() const override { return tda18271::kC1CalibrationPll; }

  DrvStatus DoInitialize() override;
  DrvStatus DoTuneAnalogTv(const AnalogTuneRequest* request) override;
  DrvStatus DoTuneFm(const AnalogTuneRequest* request) override;
  DrvStatus DoTuneDvbt(DvbtTuneRequest* request) override;
  DrvStatus DoTuneAtsc(const AtscTuneRequest* request) override;
  DrvStatus DoTuneDvbc(uint32_t frequencyHz, uint32_t modulation) override;
  DrvStatus DoSetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus DoGetAnalogStatus(uint32_t which, int32_t* out) override;
  DrvStatus ProgramChannel(uint32_t hz) override { return SetRfFrequency(hz); }
  DrvStatus SetStandard(int32_t code) override;
  // All 39 registers are read; 0x00-0x0F are kept.
  DrvStatus ReadLowRegisters() override;

 private:
  DrvStatus ImageRejectionCalibration();
  DrvStatus SetRfFrequency(uint32_t hz);
  DrvStatus FineTune(const AnalogTuneRequest& request);
  // Deletes the previous timer and starts a new one.
  void ArmAnalogTimer();

  uint32_t widthHz_ = 8'000'000;
  uint8_t variantBits_ = 0;  // EP4 bits 6-5
  COsTimer* timer_ = nullptr;
  LONG volatile analogInProgress_ = 0;
  LONG volatile callbackRunning_ = 0;
};
