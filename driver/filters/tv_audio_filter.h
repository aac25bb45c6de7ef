// The TV audio filter: the TV sound modes (mono, stereo, languages) of one
// front end, through its TV-audio monitor. Its open filters keep the
// monitor's timer running; its pins only carry the mediums that tie the
// tuner's sound output to the crossbar's tuner audio input.
#pragma once

#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"

// The filter's settings record: marks a context the monitor counts.
class CTvAudioFilter : public CDeviceBoundObject {};

// The filter descriptor the TV audio factory registers.
extern const KSFILTER_DESCRIPTOR kTvAudioFilterDescriptor;
