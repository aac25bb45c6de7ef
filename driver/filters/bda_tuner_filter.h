// The BDA network-tuner filters of a digital front end (ATSC, ATSC digital
// cable, DVB-T, DVB-C, DVB-S): each keeps what the network provider sets in
// a tuning state and hands it to the front end's module as one tune request
// when the change set is checked; signal statistics and (DVB-T) the
// demodulator's actual parameters come from the module on every get. The
// transport stream leaves through the capture filter tied to the output
// pin's medium; these filters move no data.
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "driver/frontend/front_end_module.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/ks.h"

inline constexpr uint32_t kBdaNotSet = 0xFFFFFFFF;

// ATSC and ATSC digital cable.
class AtscTuningState : public CDeviceBoundObject {
 public:
  uint32_t frequencyMultiplier = 1;
  uint32_t frequency = 471250000;  // Hz
  uint32_t modulation = 23;        // 8VSB; only 3, 11 and 23 are stored
  uint32_t changesPending = 0;
};

class DvbtTuningState : public CDeviceBoundObject {
 public:
  DvbtTuneRequest request = {kBdaNotSet, 1000,       kBdaNotSet, kBdaNotSet, kBdaNotSet, kBdaNotSet,
                             kBdaNotSet, kBdaNotSet, kBdaNotSet, kBdaNotSet, kBdaNotSet};
  uint32_t changesPending = 0;
};

class DvbcTuningState : public CDeviceBoundObject {
 public:
  uint32_t frequencyMultiplier = 1000;
  DvbcTuneRequest request = {471250000, 0, 0, 0, 0, 0, 0, 0};
  uint32_t changesPending = 0;
};

class DvbsTuningState : public CDeviceBoundObject {
 public:
  DvbsTuneRequest request = {11540000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
  uint32_t changesPending = 0;
};

// The context of every BDA tuner filter; its settings record is the tuning
// state.
class CBdaTunerFilter : public CFilterContextBase {};

// The filter descriptors and BDA templates the tuner factories register.
extern const KSFILTER_DESCRIPTOR kAtscTunerFilterDescriptor;
extern const KSFILTER_DESCRIPTOR kAtscDcTunerFilterDescriptor;
extern const KSFILTER_DESCRIPTOR kDvbtTunerFilterDescriptor;
extern const KSFILTER_DESCRIPTOR kDvbcTunerFilterDescriptor;
extern const KSFILTER_DESCRIPTOR kDvbsTunerFilterDescriptor;
extern const BDA_FILTER_TEMPLATE kAtscTunerTemplate;
extern const BDA_FILTER_TEMPLATE kAtscDcTunerTemplate;
extern const BDA_FILTER_TEMPLATE kDvbtTunerTemplate;
extern const BDA_FILTER_TEMPLATE kDvbcTunerTemplate;
extern const BDA_FILTER_TEMPLATE kDvbsTunerTemplate;
