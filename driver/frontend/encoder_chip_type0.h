// Encoder variant 0: a single-channel MPEG-2 audio/video encoder chip on I2C,
// driven by one-byte commands and short register writes and watched by a
// 250 ms timer that restarts it when it stalls.
//
// The watchdog runs in the timer's DPC and talks to the chip there; every
// other chip sequence runs at PASSIVE_LEVEL. The timer alone keeps a tick
// out of a state change: a stop deletes it (which waits for a tick that is
// running) before it touches the chip, a start replaces it before the
// configuration and arms the new one only once the chip encodes. Parameter,
// status and power calls made while encoding run beside the ticks, each bus
// transfer whole under the bus's own lock, and every tick is counted, so the
// watchdog's thresholds keep their time.
#pragma once

#include <cstdint>

#include "driver/frontend/encoder_chip.h"
#include "driver/os/os_services.h"

class CEncoderChipType0 : public IEncoderChip, public IOsTimerCallback {
 public:
  // Command and register bytes of the chip.
  static constexpr uint8_t kCmdReset = 0x00;
  static constexpr uint8_t kCmdStart = 0x02;
  static constexpr uint8_t kCmdStop = 0x07;
  static constexpr uint8_t kRegChipState = 0x10;
  static constexpr uint8_t kRegStatus = 0x12;
  static constexpr uint8_t kRegVersion = 0x13;
  static constexpr uint8_t kCmdPrefilterMode = 0x50;
  static constexpr uint8_t kCmdPrefilterTaps = 0x51;
  static constexpr uint8_t kCmdHorizontalFilter = 0x53;
  static constexpr uint8_t kCmdHorizontalTapCount = 0x55;
  static constexpr uint8_t kCmdHorizontalTaps = 0x54;
  static constexpr uint8_t kCmdNoiseStep = 0x77;
  static constexpr uint8_t kCmdMatrices = 0x79;
  static constexpr uint8_t kCmdStreamTable = 0xC2;
  static constexpr uint8_t kCmdPower = 0xD0;
  static constexpr uint8_t kCmdMemoryWrite = 0xE0;
  static constexpr uint8_t kCmdMemoryRead = 0xE1;
  static constexpr uint8_t kPowerOn = 0x81;
  static constexpr uint8_t kPowerOff = 0x88;
  // Status word bits.
  static constexpr uint16_t kStatusStall = 0x0010;
  static constexpr uint16_t kStatusDone = 0x0200;
  static constexpr uint16_t kStatusRejected = 0x0400;
  static constexpr uint16_t kStatusOverflow = 0x0800;
  static constexpr uint16_t kStatusError = 0x8000;
  // Chip state as the driver names it (the chip's byte mapped).
  static constexpr uint32_t kChipIdle = 256;
  static constexpr uint32_t kChipEncoding = 32;
  // Board pins of the chip's power switches.
  static constexpr uint8_t kPowerPinA = 17;
  static constexpr uint8_t kPowerPinB = 23;
  // Budgets.
  static constexpr uint32_t kWritesPerCommand = 5;
  static constexpr uint32_t kCommandPollMs = 50;
  static constexpr uint32_t kCommandPolls = 102;  // about 5.1 s
  static constexpr uint32_t kProbeAttempts = 5;
  static constexpr uint32_t kWatchdogMs = 250;
  static constexpr uint32_t kTableCheckAfterMs = 15000;
  static constexpr uint32_t kRestartAfterLockMs = 2000;
  static constexpr uint32_t kErrorCountAfterMs = 1000;
  // The largest value a two-byte rate field carries.
  static constexpr uint32_t kRateFieldMax = 0xFFFF;

  // The quantiser matrices of command 0x79 and the three stream tables of
  // command 0xC2 (table number, then the start of a transport packet).
  static const uint8_t kMatrices[128];
  struct StreamTable {
    uint8_t number;
    uint8_t length;
    const uint8_t* bytes;
  };
  static const StreamTable kStreamTables[3];

  CEncoderChipType0(const EncoderDescriptor* descriptor, II2cBus* bus, IGpio* gpio, COsServices* os);
  ~CEncoderChipType0() override;

  bool Initialised() const { return initialised_ != 0; }

  DrvStatus GetVersion(uint32_t* major, uint32_t* version) override;
  DrvStatus GetState(uint32_t* state) override;
  DrvStatus SetState(uint32_t state) override;
  DrvStatus GetPowerState(uint32_t* state) override;
  DrvStatus SetPowerState(uint32_t state) override;
  DrvStatus Query(void* capability) override;
  DrvStatus GetParameterInfo(uint32_t unused, uint32_t id, uint32_t size, EncoderParameterInfo* out) override;
  DrvStatus GetParameter(uint32_t id, uint32_t size, uint32_t* out) override;
  DrvStatus SetParameter(uint32_t id, uint32_t size, const uint32_t* in) override;
  DrvStatus SetInputParameters(uint32_t a, uint32_t b) override;
  DrvStatus NotifyTunerLocked(uint32_t kind) override;
  DrvStatus SetVideoSystem(uint32_t standard) override;
  DrvStatus GetStatusWord(uint16_t* out) override;
  DrvStatus ProcessBuffer(EncoderBufferRecord* buffer) override;

  // The watchdog.
  void OnTimer() override;

  // What the derivation settled on (kbit/s for the rates).
  struct Derived {
    uint32_t totalRate;
    uint32_t maxVideoRate;
    uint32_t avgVideoRate;
    uint8_t gopLength;       // N
    uint8_t anchorDistance;  // M
    uint8_t value77;         // V
    uint8_t value82;         // Q1
    uint8_t value83;         // Q2
    uint32_t systemGroup;
    uint32_t pictureSize;
    uint32_t prefilterLevel;
  };
  const Derived& Settings() const { return derived_; }
  uint32_t BitRateMode() const { return bitRateMode_; }
  uint32_t Version() const { return version_; }
  uint32_t NoiseLevel() const { return noiseLevel_; }
  uint32_t NoiseState() const { return noiseState_; }

 private:
  DrvStatus Write(const uint8_t* bytes, uint32_t length);
  DrvStatus ReadStatus(uint16_t* out);
  DrvStatus ReadChipState(uint32_t* out);
  DrvStatus ReadVersion();
  DrvStatus SendCommand(uint8_t command, bool wait);
  DrvStatus Power(bool on);
  DrvStatus Sleep(uint32_t ms);
  void Derive();
  void SetDefaults();
  void DeleteTimer();
  DrvStatus Configure();
  // One configuration write followed by a status read.
  DrvStatus Step(const uint8_t* bytes, uint32_t length, DrvStatus writeFailure = Status::SystemFailure);
  DrvStatus Patch();
  DrvStatus CheckStreamTables();
  void AdaptPrefilter();
  void SetHorizontalFilter(uint32_t level);
  void SetStrongFilter(uint32_t level);

  II2cBus* bus_;
  IGpio* gpio_;
  COsServices* os_;
  uint8_t address_;
  uint32_t configByte0_ = 1;
  uint32_t gpioControl_ = 1;
  uint32_t initialised_ = 0;
  uint32_t version_ = 0;
  uint32_t state_ = kEncoderStopped1;
  uint32_t lastCommand_ = 6;
  uint32_t powerState_ = 0;
  uint32_t streamFormat_ = 1;
  uint32_t videoSystem_ = 16;
  uint32_t tunerKind_ = 32;
  uint32_t inputA_ = 2, inputB_ = 2;
  uint32_t restartRequest_ = 0;
  uint32_t bitRateMode_ = 2;
  uint32_t videoBitRate_ = 7'000'000;
  uint32_t peakBitRate_ = 10'000'000;
  uint32_t pictureSizeRequest_ = 16;
  uint32_t prefilterRequest_ = 3;
  uint32_t audioBitRate_ = 384'000;
  uint32_t gopLengthOverride_ = 0;
  uint32_t switch151_ = 0;
  uint32_t anchorDistanceOverride_ = 0;
  Derived derived_{};
  COsTimer* timer_ = nullptr;
  uint32_t errorCount_ = 0;
  uint32_t tickCount_ = 0;
  uint32_t tableCheckArmed_ = 0;
  uint32_t restartPending_ = 0;
  uint32_t noiseLevel_ = 0;
  uint32_t horizontalFilterStrength_ = 0;
  uint32_t noiseState_ = 0;
  uint32_t strongFilterStrength_ = 0;
  uint32_t lastNoiseStep_ = 0;
};
