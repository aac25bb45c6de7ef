// Front end of board type 137: DVB-S only, a ZL10312/ZL10313 demodulator
// with the satellite zero-IF tuner behind its I2C repeater, and two board
// GPIO lines that switch the LNB supply. The demodulator driver advances
// only in the service cycles this module runs around each tune and DiSEqC
// command; the cycles are paced, so the lock wait spans a fixed time.
#pragma once

#include <cstdint>

#include "driver/frontend/front_end_module.h"
#include "driver/frontend/zl1031x.h"

class II2cBus;
class COsDelay;
class COsSpinLock;

class CFrontEndModule137 : public IFrontEndModule {
 public:
  static constexpr uint8_t kCaps = kFrontEndDvbs;
  static constexpr uint8_t kNoPin = 0x7F;
  static constexpr uint8_t kDefaultLnbEnablePin = 5;
  static constexpr uint8_t kDefaultLnbSelectPin = 6;
  static constexpr uint8_t kResetPin = 16;
  static constexpr uint32_t kResetSettleMs = 55;
  static constexpr uint8_t kBoardDevice = 0x80;  // answers 00 00, then 01 CC, at start-up
  static constexpr uint16_t kOptions = 24;
  static constexpr uint32_t kLBandTopKhz = 2'150'000;             // a request frequency up to this is an IF
  static constexpr uint32_t kInvertingOscillatorKhz = 9'000'000;  // below: a C-band LNB
  static constexpr uint32_t kHighBandKhz = 10'749'999;
  static constexpr uint32_t kLockWaitCycles = 101;  // a lock in the last does not count
  // A DiSEqC message the transmitter refuses is tried again: the first
  // attempt and 100 more, each running the driver's DiSEqC cycles first.
  static constexpr uint32_t kDiseqcAttempts = 101;
  static constexpr uint16_t kStartLnbWords[4] = {5150, 0, 0, 10};  // single oscillator, no switch
  static constexpr uint32_t kMinTuneMhz = 920, kTuneSpanMhz = 2180, kFallbackMhz = 950;
  static constexpr uint32_t kMinSymbolRate = 1000, kMaxSymbolRate = 45000;
  static constexpr uint8_t kStrengthRegister = 9;  // and 10
  // The level registers are read at the demodulator's usual address, the
  // one every board of this type gives it.
  static constexpr uint8_t kStrengthAddress = 0x1C;
  static constexpr int32_t kStrengthZero = 0x3400, kStrengthStep = 683;

  // `bus` is the I2C port's bus face.
  CFrontEndModule137(const TunerDescriptor* descriptor, II2cBus* bus, COsServices* os, IGpio* gpio);
  ~CFrontEndModule137() override;

  // 8, or 0 when construction stopped before the module was complete.
  uint8_t GetCaps() override { return caps_; }
  DrvStatus Initialize() override;
  DrvStatus SetPowerState(uint32_t state, int32_t requester) override;
  DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) override;
  DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) override;
  DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) override;
  DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) override;
  // SetProperty keeps the interface's default: every id, the DiSEqC
  // message's included, is accepted and nothing is done. DiSEqC reaches the
  // LNB through the range word of a tune request.

  bool Initialised() const { return initialised_ != 0; }
  int32_t TunedKind() const { return int32_t(tunedKind_); }
  int32_t RequestedKind() const { return int32_t(requestedKind_); }
  bool Locked() const { return locked_ != 0; }
  uint8_t LnbEnablePin() const { return lnbEnablePin_; }
  uint8_t LnbSelectPin() const { return lnbSelectPin_; }
  uint8_t DemodAddress() const { return demodAddress_; }
  const DvbsTuneRequest& LastRequest() const { return lastRequest_; }
  Zl1031xContext* Driver() const { return context_; }

  // What a DVB-S request becomes before the driver sees it (pure).
  struct TunePlan {
    uint32_t rfKhz;
    uint16_t lnbWords[4];  // MHz; word 3 the settle time in ms
    uint32_t tone;
    uint16_t frequencyMhz;
    uint16_t symbolRate;
    uint8_t tuneFlags;
  };
  static TunePlan Plan(const DvbsTuneRequest& request);
  // The driver configuration the module creates its ZL1031x driver with:
  // its register, repeater and notify callbacks over the instance's bus.
  static Zl1031xConfig DriverConfig(uint8_t demodAddress);
  // The signal strength a level reading gives: 0 (no signal) up to 141.
  static int32_t StrengthOf(uint32_t levelWord);

 private:
  void TuneDvbs(DvbsTuneRequest request);
  // Queues a DiSEqC message, retried while the transmitter refuses it, for
  // kDiseqcAttempts attempts at most.
  bool SendDiseqc(const uint8_t* bytes, uint32_t length);
  DrvStatus ReadStrength(int32_t* out);
  void WritePin(uint8_t pin, uint8_t level);

  II2cBus* bus_;
  IGpio* gpio_;
  COsDelay* delay_ = nullptr;
  COsSpinLock* spinLock_ = nullptr;
  COsServices* os_;
  uint8_t tunerAddress_ = 0;
  uint8_t demodAddress_ = 0;
  uint8_t caps_ = 0;
  uint32_t initialised_ = 0;
  uint32_t tunedKind_ = 0xFFFFFFFF;
  uint32_t requestedKind_ = 0xFFFFFFFF;
  uint8_t locked_ = 0;
  Zl1031xContext* context_ = nullptr;
  uint8_t lnbEnablePin_ = kDefaultLnbEnablePin;
  uint8_t lnbSelectPin_ = kDefaultLnbSelectPin;
  DvbsTuneRequest lastRequest_{};
};
