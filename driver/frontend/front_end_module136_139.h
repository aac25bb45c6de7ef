// Front ends of board types 136 and 139: a TDA18271 tuner, a DVB-T
// demodulator of the board's own (CDemodulator136, CDemodulator139) and the
// decoder's analog IF front end. A path-switch pin moves the board between
// the digital and the analog/FM paths and the demodulator is reset on every
// switch. Board 136 may carry a separate FM receiver chip and has a 1500 ms
// watchdog that lowers the tuner's IF level while the demodulator's level
// reading stays at 63 or more; board 139 powers its tuner through a pin and
// tunes DVB-T through the tuner's cable path.
#pragma once

#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/os/os_services.h"
#include "platform/kernel/interlocked.h"

class II2cBus;
class ITunerModule;
class CAnalogFrontEnd;
class CDvbtDemodulatorBase;
class CDemodulator136;
class CDemodulator139;

class CTda18271PathModule : public IFrontEndModule {
 public:
  static constexpr uint8_t kNoPin = 127;
  static constexpr uint32_t kStepMs = 55;

  ~CTda18271PathModule() override;

  uint8_t GetCaps() override { return caps_; }
  // The analog sequence.
  DrvStatus Initialize() override;
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override;
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override;
  DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) override;

  bool Ready() const { return ready_ != 0; }
  ITunerModule* Tuner() const { return tuner_; }
  int32_t LastKind() const { return lastKind_; }
  int32_t RequestedKind() const { return requestedKind_; }
  uint8_t UsageFlags() const { return usage_; }
  uint8_t PathPin() const { return p8_; }
  uint8_t ResetPin() const { return p6_; }

 protected:
  CTda18271PathModule(II2cBus* bus, IGpio* gpio, COsServices* os, CAudioDecoderAdapter* audio);
  // Configuration, demodulator, analog front end, pins, analog sequence and
  // tuner, in that order; `board` 9 or 11.
  void Construct(const TunerDescriptor* descriptor, COsRegistry* registry, CVideoDecoderAdapter* video,
                 const tmRegAccessCInterface* decoderRegisters, uint32_t board);
  virtual CDvbtDemodulatorBase* MakeDemodulator(const TunerDescriptor* descriptor, const uint8_t* pins,
                                                COsRegistry* registry) = 0;
  virtual void WakeTuner() = 0;
  virtual void SleepTuner() = 0;
  virtual void ResetDemodulator() = 0;
  // Steps 4 and 6 of the analog sequence.
  virtual void AnalogBandwidthStep() = 0;
  virtual void AnalogDemodulatorStep() = 0;
  virtual DrvStatus TuneDvbt(const DvbtTuneRequest& request, const void* raw, uint32_t size) = 0;
  virtual DrvStatus TuneFm(const void* request, uint32_t size);
  virtual DrvStatus FmStatus(uint32_t which, int32_t* out);
  virtual void BeforeDevicePowerDown() {}

  // Any pin number: the GPIO answers for one it does not have.
  void WritePin(uint8_t pin, uint8_t level);
  // The path switch P8: module 136 writes it whatever it is, 139 only when
  // configured.
  virtual void WritePathPin(uint8_t level) { WritePin(p8_, level); }
  void Sleep(uint32_t ms);
  // Steps 1 to 7 only when the last tuned kind is not analog TV; then it is.
  DrvStatus AnalogSequence();
  // Steps 1 to 7 of the analog sequence.
  void AnalogSteps();
  DrvStatus SwitchToDvbt();
  DrvStatus SwitchMode(uint32_t kind);

  // A tune or power change of the module is running (the watchdog stays
  // away); the watchdog's tick is running (operations wait for it).
  LONG volatile operations_ = 0;
  LONG volatile tickRunning_ = 0;
  class OperationScope {
   public:
    explicit OperationScope(CTda18271PathModule* m);
    ~OperationScope();

   private:
    CTda18271PathModule* m_;
  };

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  CAudioDecoderAdapter* audio_;
  COsDelay* delay_ = nullptr;
  CDvbtDemodulatorBase* demod_ = nullptr;
  ITunerModule* tuner_ = nullptr;
  CAnalogFrontEnd* afe_ = nullptr;
  uint8_t tunerAddress_ = 0, demodAddress_ = 0, secondAddress_ = 0;
  uint8_t caps_ = 0x20;
  uint32_t fmLockLevel_ = 300'000;
  uint32_t ready_ = 0;
  int32_t lastKind_ = -1, requestedKind_ = -1;
  uint8_t p3_ = kNoPin, p9_ = kNoPin, p9Level_ = 0, p8_ = 14, p6_ = 15, p4_ = kNoPin;
  uint8_t usage_ = 0;
  uint8_t fmInputFlag_ = 1;
  uint8_t extraOutputPin_ = 255;  // made an output with the others (255 none)
};

class CFrontEndModule136 : public IOsTimerCallback, public CTda18271PathModule {
 public:
  static constexpr uint32_t kWatchdogMs = 1500;
  static constexpr uint8_t kLevelRegister = 0x0A, kLockRegister = 0x06;
  static constexpr uint8_t kLevelLimit = 0x3F, kLockBits = 0x24;
  static constexpr uint8_t kTunerIfLevelRegister = 0x06, kIfLevelLow = 0x00, kIfLevelNormal = 0x10;

  CFrontEndModule136(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os,
                     CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsRegistry* registry,
                     const tmRegAccessCInterface* decoderRegisters);
  // The watchdog first.
  ~CFrontEndModule136() override;

  // Id 14: the watchdog on (1) or off.
  DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) override;
  void OnTimer() override;

  CDemodulator136* Demodulator() const;
  bool WatchdogRunning() const { return timer_ != nullptr; }
  uint32_t TimersMade() const { return timersMade_; }
  bool Recovering() const { return ReadAcquire(&recovery_) != 0; }
  bool HasFmReceiver() const { return noFmReceiver_ == 0; }
  // Runs one watchdog tick as the timer would.
  void Tick() { OnTimer(); }

 protected:
  CDvbtDemodulatorBase* MakeDemodulator(const TunerDescriptor* descriptor, const uint8_t* pins,
                                        COsRegistry* registry) override;
  void WakeTuner() override;
  void SleepTuner() override;
  void ResetDemodulator() override;
  void AnalogBandwidthStep() override;
  void AnalogDemodulatorStep() override;
  DrvStatus TuneDvbt(const DvbtTuneRequest& request, const void* raw, uint32_t size) override;
  DrvStatus TuneFm(const void* request, uint32_t size) override;
  DrvStatus FmStatus(uint32_t which, int32_t* out) override;
  void BeforeDevicePowerDown() override { StopWatchdog(); }

 private:
  void StopWatchdog();

  COsTimer* timer_ = nullptr;
  uint32_t timersMade_ = 0;
  LONG volatile recovery_ = 0;
  uint32_t awake_ = 0;
  uint8_t noFmReceiver_ = 1, fmEnablePin_ = 255, fmEnableLevel_ = 0, fmAddress_ = 0;
};

class CFrontEndModule139 : public CTda18271PathModule {
 public:
  static constexpr uint32_t kCableModulation = 20;

  CFrontEndModule139(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os,
                     CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsRegistry* registry,
                     const tmRegAccessCInterface* decoderRegisters);
  ~CFrontEndModule139() override;

  CDemodulator139* Demodulator() const;
  bool TunerPowered() const { return powered_ != 0; }

 protected:
  CDvbtDemodulatorBase* MakeDemodulator(const TunerDescriptor* descriptor, const uint8_t* pins,
                                        COsRegistry* registry) override;
  void WakeTuner() override;
  void SleepTuner() override;
  void ResetDemodulator() override;
  void AnalogBandwidthStep() override { Sleep(kStepMs); }
  void AnalogDemodulatorStep() override { Sleep(kStepMs); }
  void WritePathPin(uint8_t level) override {
    if (p8_ != kNoPin) WritePin(p8_, level);
  }
  DrvStatus TuneDvbt(const DvbtTuneRequest& request, const void* raw, uint32_t size) override;

 private:
  uint32_t powered_ = 0;
};
