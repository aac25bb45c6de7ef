// One tuner front end (RF input, tuner, demodulator, analog IF path) behind
// one interface: the driver core creates a module per front end at board
// bring-up and calls it from its tuner filters, capture pins and power paths.
// The module owns its chip drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/os/board_description.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class CI2cPort;
class IGpio;
class COsServices;
class COsRegistry;
class CAudioDecoderAdapter;
class CVideoDecoderAdapter;

// The kind of a tune or query; also the bits of FrontEndCaps (which has
// 0x40, digital cable, besides).
enum FrontEndKind : uint32_t {
  kFrontEndAtsc = 1,  // 8VSB and North-American QAM
  kFrontEndDvbt = 2,
  kFrontEndDvbc = 4,
  kFrontEndDvbs = 8,
  kFrontEndFm = 16,
  kFrontEndAnalogTv = 32,
};

// The "which" of GetStatus; each answered as one i32.
enum SignalQuery : uint32_t {
  kSignalPresent = 1,
  kSignalStrength = 2,
  kSignalLocked = 4,
  kSignalQuality = 8,           // percent
  kSignalFrequencyOffset = 16,  // AFC
  kSignalFmAudioMode = 32,
  kSignalAnalogLock = 64,        // 2 locked, 0 not
  kSignalSearchFrequency = 128,  // Hz, found by the last analog search
  kSignalAnalogLockAfterTune = 512,
};

// Kinds 32 and 16.
struct AnalogTuneRequest {
  uint32_t frequencyHz;
  uint32_t countryCode;
  uint32_t analogStandard;  // one KS_AnalogVideoStandard bit
  uint32_t flags;           // 0 for a plain tune
};
static_assert(sizeof(AnalogTuneRequest) == 16);

struct AnalogSearchRequest {
  uint32_t startHz;
  uint32_t endHz;
  uint32_t countryCode;
  uint32_t analogStandard;
  uint32_t tunerWord;  // read by the TDA8275A only
};
static_assert(sizeof(AnalogSearchRequest) == 20);

// Kind 1.
struct AtscTuneRequest {
  uint32_t frequencyHz;
  uint32_t modulation;  // BDA: 23 8VSB, 3 64-QAM, 11 256-QAM
};
static_assert(sizeof(AtscTuneRequest) == 8);

// Kind 2.
struct DvbtTuneRequest {
  uint32_t frequency;
  uint32_t frequencyMultiplier;
  uint32_t bandwidth;   // 6, 7 or 8 MHz, or a value that times the multiplier gives Hz
  uint32_t modulation;  // BDA: 1 16-QAM, 3 64-QAM, 20 QPSK, else automatic
  uint32_t innerFecType;
  uint32_t innerFecRate;  // the high-priority code rate
  uint32_t outerFecType;
  uint32_t outerFecRate;  // the low-priority code rate
  uint32_t spectralInversion;
  uint32_t guardInterval;     // BDA 1..4
  uint32_t transmissionMode;  // BDA 1 2k, 2 8k
};
static_assert(sizeof(DvbtTuneRequest) == 44);

// Kind 4.
struct DvbcTuneRequest {
  uint32_t frequencyHz;
  uint32_t modulation;
  uint32_t innerFecType;
  uint32_t innerFecRate;
  uint32_t outerFecType;
  uint32_t outerFecRate;
  uint32_t symbolRate;
  uint32_t spectralInversion;
};
static_assert(sizeof(DvbcTuneRequest) == 32);

// Kind 8.
struct DvbsTuneRequest {
  uint32_t frequencyKhz;  // up to 2,150,000 an L-band IF, else an RF
  uint32_t frequencyMultiplier;
  uint32_t polarisation;  // 1 selects the LNB voltage-select output
  uint32_t bandwidth;
  // DiSEqC and tone word: top nibble 0xE a DiSEqC command; 1 continuous tone
  // in bit 0; 2 burst type in bits 1-0.
  uint32_t rangeWord;
  uint32_t transponder;
  uint32_t modulation;
  uint32_t innerFecType;
  uint32_t innerFecRate;
  uint32_t outerFecType;
  uint32_t outerFecRate;
  uint32_t symbolRateKsps;  // read as a u16 from the low half
  uint32_t spectralInversion;
  uint32_t highBandOscillatorKhz;
  uint32_t lowBandOscillatorKhz;
  uint32_t lnbSwitchKhz;
  uint32_t diseqcEnable;
  uint32_t diseqcLnbSource;
  uint32_t diseqcUseToneBurst;
  uint32_t diseqcRepeatCount;
};
static_assert(sizeof(DvbsTuneRequest) == 80);

// KS tuner strategies of TunerModeCaps.
inline constexpr uint32_t kTunerStrategyPll = 1;
inline constexpr uint32_t kTunerStrategySignalStrength = 2;
inline constexpr uint32_t kTunerStrategyDriverTunes = 4;

// The caller passes size 28 and presets the strategy to 4.
struct TunerModeCaps {
  uint32_t minFrequencyHz;
  uint32_t maxFrequencyHz;
  uint32_t granularityHz;
  uint32_t settlingTimeMs;
  uint32_t analogStandards;  // KS_AnalogVideoStandard bits
  uint32_t unused;
  uint32_t strategy;
};
static_assert(sizeof(TunerModeCaps) == 28);

// GetDemodInfo ids.
enum DemodInfoId : uint32_t {
  kDemodInfoModulation = 5,
  kDemodInfoSpectralInversion = 6,
  kDemodInfoHighPriorityCodeRate = 7,
  kDemodInfoLowPriorityCodeRate = 8,
  kDemodInfoGuardInterval = 9,
  kDemodInfoTransmissionMode = 10,
  kDemodInfoAnalogInputs = 13,  // two u32: input count, current input
};

// SetProperty ids.
enum FrontEndPropertyId : uint32_t {
  kFrontEndPropertyTunerInput = 13,       // two u32, the second the input index
  kFrontEndPropertyTransportOutput = 14,  // u32 1 on, 0 off
  kFrontEndPropertyDiseqcMessage = 15,    // DiseqcMessage
};

// The DVB-S tuner filter's DiSEqC message (SetProperty 15, size 16).
struct DiseqcMessage {
  uint32_t repeatCount;
  uint8_t bytes[8];  // the first `length` carry the command
  uint8_t length;    // 0..8
  uint8_t reserved[3];
};
static_assert(sizeof(DiseqcMessage) == 16 && offsetof(DiseqcMessage, bytes) == 4 &&
              offsetof(DiseqcMessage, length) == 12);

// Requester of SetPowerState: -1 device power (state 0..3 = D0..D3), 1
// analog usage, 2 digital usage (state 0 in use, 3 released).
inline constexpr int32_t kPowerRequesterDevice = -1;
inline constexpr int32_t kPowerRequesterAnalog = 1;
inline constexpr int32_t kPowerRequesterDigital = 2;

class IFrontEndModule : public CPoolObject {
 public:
  virtual ~IFrontEndModule() = default;
  virtual uint8_t GetCaps() = 0;
  // Board GPIO defaults and chip start-up.
  virtual DrvStatus Initialize() = 0;
  virtual DrvStatus SetPowerState(uint32_t state, int32_t requester) = 0;
  virtual DrvStatus Tune(const void* request, uint32_t size, uint32_t kind) = 0;
  virtual DrvStatus SearchAnalog(const AnalogSearchRequest* request, uint32_t size, uint32_t kind,
                                 int32_t* out) {
    (void)request, (void)size, (void)kind, (void)out;
    return Status::NotSupported;
  }
  virtual DrvStatus RestoreDefaultIf(uint32_t kind) {
    (void)kind;
    return Status::NotSupported;
  }
  virtual DrvStatus GetStatus(uint32_t which, uint32_t kind, int32_t* out) = 0;
  virtual DrvStatus GetModeCaps(uint32_t kind, uint32_t size, TunerModeCaps* out) = 0;
  virtual DrvStatus GetDemodInfo(uint32_t id, void* out, uint32_t size) = 0;
  virtual DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) {
    (void)id, (void)data, (void)size;
    return Status::Ok;
  }
  virtual DrvStatus Reserved11() { return Status::Ok; }
  virtual DrvStatus GetSignalStatistics(uint32_t* errorCount, uint32_t* bitCount, uint16_t* abortCount,
                                        uint16_t* quality, uint16_t* strength) {
    if (errorCount != nullptr) *errorCount = 0;
    if (bitCount != nullptr) *bitCount = 0;
    if (abortCount != nullptr) *abortCount = 0;
    if (quality != nullptr) *quality = 0;
    if (strength != nullptr) *strength = 0;
    return Status::Ok;
  }
  virtual DrvStatus SetDemodIfFrequency(uint32_t hz) {
    (void)hz;
    return Status::Ok;
  }
  virtual DrvStatus GetDemodIfFrequency(uint32_t* hz) {
    if (hz != nullptr) *hz = 0;
    return Status::Ok;
  }
  virtual DrvStatus SetTunerIfFrequency(uint32_t hz) {
    (void)hz;
    return Status::Ok;
  }
  virtual DrvStatus GetTunerIfFrequency(uint32_t* hz) {
    if (hz != nullptr) *hz = 0;
    return Status::Ok;
  }
};

// Makes the module of the descriptor's type code (41, 48, 134..139); null for
// any other code or when no memory. The caller reads GetCaps at once and
// deletes the module through its destructor.
IFrontEndModule* CreateFrontEndModule(const TunerDescriptor* descriptor, CI2cPort* i2c, IGpio* gpio,
                                      COsServices* os, CAudioDecoderAdapter* audio,
                                      CVideoDecoderAdapter* video, COsRegistry* registry,
                                      const tmRegAccessCInterface* decoderRegisters);
