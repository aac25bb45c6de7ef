// The filter descriptors the factory makers are given, one row per filter
// kind. Until a filter's own work brings its full descriptor (dispatch,
// automation, data ranges, framing), its row holds what the factories and
// the interface values depend on: categories, reference GUID, pins with
// their direction, names, flags and mediums, nodes and BDA templates.
#pragma once

#include <cstdint>

#include "platform/ks/bdasup.h"
#include "platform/ks/ks.h"

enum class FilterKind : uint32_t {
  AnalogCaptureEncoderMce,
  AnalogCaptureEncoder,
  AnalogCaptureMce,
  AnalogCapture,
  AnalogCaptureHd,
  AnalogTuner,
  TvAudio,
  AtscTuner,
  AtscDcTuner,
  DvbtTuner,
  DvbcTuner,
  DvbsTuner,
  DigitalCapture,
  MainDevice,
  EncoderAes,
  EncoderVes,
  EncoderPs,
  EncoderTs,
  Count
};

struct FilterTemplate {
  FilterKind kind;
  const KSFILTER_DESCRIPTOR* descriptor;
  const BDA_FILTER_TEMPLATE* bdaTemplate;  // BDA tuners only
};

const FilterTemplate& FilterTemplateOf(FilterKind kind);
