// Front ends of board types 135 ("3304" ATSC/QAM demodulator, optionally a
// separate FM receiver chip) and 138 (AF9013 DVB-T demodulator), both with a
// TDA18271 tuner and the decoder's analog IF front end. The board is rewired
// between the digital, analog TV and FM paths by up to eleven GPIO pins from
// the configuration bytes; the tuner stays awake while either side is in use.
#pragma once

#include <cstdint>

#include "driver/frontend/front_end_module.h"

class II2cBus;
class ITunerModule;
class CAnalogFrontEnd;
class CDemod3304;
class CAf9013Demod;
class FirmwareStore;
class COsDelay;

// A board pin: number and the level that makes it active. A pin of 255 is
// none; so is 127 where the board's byte uses it for none.
struct BoardPin {
  uint8_t pin = 255;
  uint8_t active = 0;
  bool unset127 = false;  // 127 means none too
  bool Configured() const { return pin != 255 && !(unset127 && pin == 127); }
  static BoardPin FromByte(uint8_t byte, bool unset127 = false) {
    return BoardPin{uint8_t(byte & 0x7F), uint8_t(byte >> 7), unset127};
  }
};

// What modules 135 and 138 share.
class CTda18271PinModule : public IFrontEndModule {
 public:
  ~CTda18271PinModule() override;

  uint8_t GetCaps() override { return caps_; }
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override;
  DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) override;

  bool Ready() const { return ready_ != 0; }
  ITunerModule* Tuner() const { return tuner_; }
  CAnalogFrontEnd* AnalogFrontEnd() const { return afe_; }
  int32_t LastKind() const { return lastKind_; }
  uint32_t RequestedKind() const { return requestedKind_; }
  uint8_t UsageFlags() const { return usage_; }
  uint8_t TunerVariant() const { return tunerVariant_; }

 protected:
  CTda18271PinModule(II2cBus* bus, IGpio* gpio, COsServices* os, CAudioDecoderAdapter* audio, uint8_t caps,
                     bool forwardsAtsc, bool forwardsDvbt);

  // Drives a pin active or inactive (nothing for a pin not configured).
  DrvStatus Pin(const BoardPin& pin, bool active);
  void Sleep(uint32_t ms);
  // Step 1 of every mode switch: a tuner in standby is woken and set up.
  void WakeTuner();
  // With both P16 and P17: both driven to 0, then 55 ms.
  void ResetPinPair();
  // Deletes the chips in the board's order: analog front end, demodulator,
  // delay object, tuner (the tuner first when it has a worker of its own).
  void DeleteChips();
  virtual void DeleteDemodulator() = 0;

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  CAudioDecoderAdapter* audio_;
  COsDelay* delay_ = nullptr;
  CAnalogFrontEnd* afe_ = nullptr;
  ITunerModule* tuner_ = nullptr;
  uint8_t tunerAddress_ = 0, secondAddress_ = 0, demodAddress_ = 0;
  int32_t lastKind_ = -1;
  uint32_t requestedKind_ = kFrontEndAnalogTv;
  uint32_t ready_ = 0;
  uint8_t caps_;
  uint8_t tunerVariant_ = 0;
  uint8_t restriction_ = 0;
  uint32_t fmLockLevel_ = 300'000;
  uint8_t usage_ = 0;  // bit 0 analog in use, bit 1 digital
  BoardPin p3_, p4_, p6_, p9_, p13_, p16_, p17_;

 private:
  bool forwardsAtsc_, forwardsDvbt_;
};

class CFrontEndModule135 : public CTda18271PinModule {
 public:
  static constexpr uint8_t kDefaultCaps = 0x21;
  static constexpr uint16_t kReg001 = 0x001, kReg126 = 0x126, kReg504 = 0x504, kReg50E = 0x50E;

  CFrontEndModule135(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os,
                     CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsRegistry* registry,
                     const tmRegAccessCInterface* decoderRegisters);
  ~CFrontEndModule135() override;

  DrvStatus Initialize() override;
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override;

  CDemod3304* Demodulator() const { return demod_; }
  bool HasFmReceiver() const { return noFmReceiver_ == 0; }
  uint8_t FmReceiverAddress() const { return fmAddress_; }
  uint8_t FmInputFlag() const { return fmInputFlag_; }
  uint32_t AtscModulation() const { return atscModulation_; }

 private:
  DrvStatus ResetSequence();
  DrvStatus Setup3304();
  DrvStatus SwitchMode(uint32_t kind);
  void DeleteDemodulator() override;

  CDemod3304* demod_ = nullptr;
  uint32_t atscModulation_ = 23;
  BoardPin p10_, p14_, p15_;
  uint8_t p10AtscLevel_ = 1;
  uint8_t noFmReceiver_ = 1;
  uint8_t fmEnablePin_ = 255, fmEnableLevel_ = 0, fmAddress_ = 0;
  uint8_t fmInputFlag_ = 1;
};

class CFrontEndModule138 : public CTda18271PinModule {
 public:
  static constexpr uint8_t kDefaultCaps = 0x22;
  static constexpr uint32_t kCrystalKhz = 20'480;
  static constexpr uint32_t kSettleMs = 50, kAcquireMs = 800;

  CFrontEndModule138(const TunerDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os,
                     CAudioDecoderAdapter* audio, CVideoDecoderAdapter* video, COsRegistry* registry,
                     const tmRegAccessCInterface* decoderRegisters);
  ~CFrontEndModule138() override;

  DrvStatus Initialize() override { return Status::Ok; }
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override;
  DrvStatus GetSignalStatistics(uint32_t* errorCount, uint32_t* bitCount, uint16_t* abortCount,
                                uint16_t* quality, uint16_t* strength) override;
  DrvStatus SetDemodIfFrequency(uint32_t hz) override;
  DrvStatus GetDemodIfFrequency(uint32_t* hz) override;
  DrvStatus SetTunerIfFrequency(uint32_t hz) override;
  DrvStatus GetTunerIfFrequency(uint32_t* hz) override;

  CAf9013Demod* Demodulator() const { return demod_; }
  uint32_t LastBandwidth() const { return lastBandwidth_; }
  // The bandwidth and IF of the last firmware set-up.
  uint32_t LoadedBandwidth() const { return loadedBandwidth_; }
  uint32_t LoadedIfHz() const { return loadedIfHz_; }

 private:
  // Does not record the kind reached: the caller does.
  DrvStatus SwitchMode(uint32_t kind, uint32_t bandwidth);
  DrvStatus AnalogTail();
  DrvStatus LoadFirmware(uint32_t bandwidth);
  void DeleteDemodulator() override;

  CAf9013Demod* demod_ = nullptr;
  FirmwareStore* firmware_ = nullptr;
  uint32_t lastBandwidth_ = 0, lastFrequency_ = 0;
  uint32_t loadedBandwidth_ = 0, loadedIfHz_ = 0;
};
