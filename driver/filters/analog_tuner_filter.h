// The analog TV tuner filter: tunes TV and FM through the front end's
// module, probes the US cable offsets, reports signal and AFC, selects the
// tuner input and programs the audio decoder's sound standard for the video
// standard. Its two pins only carry the mediums that tie it to the crossbar
// and the TV audio filter.
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"

// One tuner filter's tuning values.
class AnalogTunerState : public CDeviceBoundObject {
 public:
  static constexpr uint32_t kModeTv = 1;
  static constexpr uint32_t kModeFm = 2;

  uint32_t frequency = 0;  // Hz; the mode's minimum after the first mode-caps get
  uint32_t tuningFlags = 1;
  uint32_t channel = 0;
  uint32_t standard = 0;  // one KS_AnalogVideoStandard bit
  uint32_t modesSupported = kModeTv;
  uint32_t mode = kModeTv;
  uint32_t strategy = 1;  // the module's (1, 2 or 4), else 0
  uint32_t input = 0;
  uint32_t frequencyChanged = 0;  // until the AFC first reads 0
  uint32_t modePending = 0;       // a mode set found no power record
  // Settings.
  uint32_t audioStdDetectionEx = 0;
  uint32_t enableHrc = 0;
  uint8_t forceFm = 0;        // 1 adds FM radio, 2 removes it
  int32_t settlingTime = -1;  // -1: the module's
};

class CAnalogTunerFilter : public CFilterContextBase {
 public:
  ~CAnalogTunerFilter() override;
  AnalogTunerState* state = nullptr;  // owned
};

// The filter descriptor the analog tuner factory registers.
extern const KSFILTER_DESCRIPTOR kAnalogTunerFilterDescriptor;

// Search mask and FM standard code of the audio decoder for a video
// standard (bits of KS_AnalogVideoStandard).
struct AudioStandardStep {
  uint32_t searchMask;
  uint32_t fmCode;
};
AudioStandardStep AudioStandardFor(uint32_t standard);
