// The analog crossbar filter: chooses which physical input of a front end
// feeds the A/V decoder. Its pins come from the front end's crossbar model;
// routing the video output selects the decoder's video input, routing the
// audio output its audio source (unmuted), and makes the TV-audio monitor
// decide again.
#pragma once

#include <cstdint>

#include "driver/device/crossbar_model.h"
#include "driver/filters/ks_framework.h"

// The crossbar filter's state (the settings record of its filter context).
class CCrossbarFilter : public CDeviceBoundObject {
 public:
  CCrossbarFilter(uint32_t frontEndIndex, CCrossbarModel* model);

  // KSPROPERTY_CROSSBAR_* as the handlers run them, on the filter context
  // that holds this state. `process` is the caller's.
  NTSTATUS Caps(ULONG* inputs, ULONG* outputs) const;
  NTSTATUS PinInfo(PKSFILTER filter, ULONG direction, ULONG index, ULONG* pinType, ULONG* related,
                   KSPIN_MEDIUM* medium) const;
  NTSTATUS CanRoute(ULONG input, ULONG output, ULONG* canRoute) const;
  NTSTATUS RouteGet(CFilterContextBase* context, PKSFILTER filter, ULONG output, ULONG* input,
                    ULONG* canRoute);
  NTSTATUS RouteSet(CFilterContextBase* context, PKSFILTER filter, ULONG input, ULONG output, PVOID process,
                    ULONG* canRoute);

  uint32_t frontEndIndex;
  DrvStatus status;
  CCrossbarModel* model;  // the front end's
  uint32_t inputCount;
  uint32_t outputCount;
  uint32_t videoOutputIndex = CCrossbarModel::kVideoOutput;
  uint32_t audioOutputIndex = CCrossbarModel::kAudioOutput;
  FrontEndRecord* record = nullptr;  // cached by the route set
};

// The crossbar filter's descriptor template (dispatch, automation table,
// reference GUID and category); the front end's crossbar model adds the pins
// and connections.
const KSFILTER_DESCRIPTOR& CrossbarFilterTemplate();
NTSTATUS CrossbarFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS CrossbarFilterClose(PKSFILTER filter, PIRP irp);
