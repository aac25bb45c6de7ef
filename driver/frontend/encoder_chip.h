// A hardware MPEG encoder chip behind the A/V decoder, driven by the encoder
// filters and pins through one interface. Variant 0 is a single-channel
// encoder on I2C commands; variant 5 a two-channel encoder behind a mailbox.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/os/board_description.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class II2cBus;
class IGpio;
class COsServices;

enum EncoderState : uint32_t {
  kEncoderStopped1 = 1,
  kEncoderStopped2 = 2,
  kEncoderIdle = 8,  // powered and idle
  kEncoderStopped16 = 16,
  kEncoderEncoding = 32,
  kEncoderStopped64 = 64,
  kEncoderTransition = 128,  // also left in place when starting failed
};

enum EncoderParameterId : uint32_t {
  kEncoderParamStreamFormats = 1,  // flags: 1 PS, 2 TS, 4 audio ES, 8 video ES
  kEncoderParamFixed2 = 2,
  kEncoderParamFixed3 = 3,
  kEncoderParamBitRateMode = 50,  // flags: 1 constant, 2 variable, 4 peak-limited
  kEncoderParamVideoBitRate = 51,
  kEncoderParamPeakVideoBitRate = 52,
  kEncoderParamPictureSize = 53,
  kEncoderParamPrefilter = 56,
  kEncoderParamVariant5 = 57,
  kEncoderParamAudioBitRate = 103,  // list
  kEncoderParamGopLength = 150,
  kEncoderParamSwitch151 = 151,
  kEncoderParamAnchorDistance = 152,
};

// Parameter kinds.
inline constexpr uint32_t kParameterRange = 1;
inline constexpr uint32_t kParameterList = 2;
inline constexpr uint32_t kParameterFlags = 4;

// Filled by GetParameterInfo (size 32). A list is read in two calls: first
// with a null array and count 0 (answered with the count), then with the
// caller's array and that count.
struct EncoderParameterInfo {
  uint32_t kind;
  uint32_t reserved;  // left untouched
  union {
    struct {
      uint32_t minimum;
      uint32_t maximum;
    } range;
    uint32_t* list;
    uint32_t flags;
  } first;
  uint32_t stepOrCount;
  uint32_t current;
  uint32_t defaultValue;
};
static_assert(sizeof(EncoderParameterInfo) == 32);
static_assert(offsetof(EncoderParameterInfo, first) == 8);
static_assert(offsetof(EncoderParameterInfo, stepOrCount) == 16);

struct EncoderBufferRecord {
  uint32_t validBytes;
  uint32_t resultBytes;  // written by the encoder object
  uint8_t* data;
  uint32_t discontinuityCount;
};
static_assert(sizeof(EncoderBufferRecord) == 24);

class IEncoderChip : public CPoolObject {
 public:
  virtual ~IEncoderChip() = default;
  virtual DrvStatus GetVersion(uint32_t* major, uint32_t* version) = 0;
  virtual DrvStatus GetState(uint32_t* state) = 0;
  virtual DrvStatus SetState(uint32_t state) = 0;
  virtual DrvStatus GetPowerState(uint32_t* state) = 0;
  virtual DrvStatus SetPowerState(uint32_t state) = 0;
  virtual DrvStatus Query(void* capability) = 0;
  virtual DrvStatus GetParameterInfo(uint32_t unused, uint32_t id, uint32_t size,
                                     EncoderParameterInfo* out) = 0;
  virtual DrvStatus GetParameter(uint32_t id, uint32_t size, uint32_t* out) = 0;
  virtual DrvStatus SetParameter(uint32_t id, uint32_t size, const uint32_t* in) = 0;
  virtual DrvStatus SetInputParameters(uint32_t a, uint32_t b) = 0;
  // An analog or FM tune has completed (a FrontEndKind).
  virtual DrvStatus NotifyTunerLocked(uint32_t kind) = 0;
  // A KS analog video standard bit (callers pass 1 or 16).
  virtual DrvStatus SetVideoSystem(uint32_t standard) = 0;
  virtual DrvStatus GetStatusWord(uint16_t* out) = 0;
  virtual DrvStatus ProcessBuffer(EncoderBufferRecord* buffer) = 0;
};

// Type code 0 or 5 makes the chip object; any other code, no memory or a
// chip that does not answer gives null. The first and fifth arguments are
// not read.
IEncoderChip* CreateEncoderChip(void* unused1, const EncoderDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                void* unused5, COsServices* os);
