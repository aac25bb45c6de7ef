// The descriptor each filter kind's factory maker is given, one row per
// kind: the filter's own descriptor (dispatch, automation, pins, categories,
// reference GUID) and, for the BDA tuners, its BDA template. Device start and
// the makers pick a row by kind; the tests walk every row. Two filters are
// not here: the crossbar, whose pins come from the front end's input table
// (the crossbar factory maker hands the model the filter's template), and
// the card's one Main Device, whose descriptor device start hands to its
// maker.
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
