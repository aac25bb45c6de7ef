// What the crossbar, tuner and TV-audio filters ask of the power layer:
// front-end usage (the arbiter powers the parts a filter is about to touch)
// and the running-pin bookkeeping of a crossbar route.
#pragma once

#include <cstdint>

#include "driver/core/ks_framework.h"

// Usage for a filter context: 0xC0000001 when the context is closed, has no
// filter, or its front end or power record cannot be found; else the
// arbiter's answer.
NTSTATUS AcquireFilterUsage(CFilterContextBase* context, uint32_t flags, PKSFILTER filter);
// The same on the context of the IRP's filter: 40 without an IRP, 12 when it
// has no filter, 0 when the filter has no context.
NTSTATUS AcquireFilterUsageForIrp(PIRP irp, uint32_t flags);

// Running-pin kind of a crossbar route to the tuner's video input.
inline constexpr uint32_t kTunerRoutePinKind = 9;
// The bookkeeping step of a video route for the calling process: adding
// when the route is the tuner's video input, removing otherwise.
void TrackTunerRoute(FrontEndRecord* frontEnd, PVOID process, uint32_t removing);
