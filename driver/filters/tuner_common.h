// Pieces the crossbar, tuner, TV-audio and BDA tuner filters share: the
// filter context of a request, the first medium of a pin as the factory made
// it, the medium-only pins, and the change-state read of the BDA change-sync
// method set.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"

// The context of the IRP's filter, or none.
CFilterContextBase* FilterContextOf(PIRP irp);

// The first medium of pin `pin` of the filter's own descriptor (the one the
// factory made unique); false when the filter has no such pin or medium.
bool FirstMediumOf(PKSFILTER filter, uint32_t pin, KSPIN_MEDIUM* out);

// KSMETHOD_BDA_GET_CHANGE_STATE: the change state as a u32 in the output. No
// output answers 0xC0000001; a failing BdaGetChangeState its own status;
// then an output of 1 to 3 bytes 0xC0000023.
NTSTATUS ReadBdaChangeState(PIRP irp, PVOID data);

// Pins that carry only a medium tying filters together: no data, no
// standard transport, one instance that must exist.
inline constexpr ULONG kMediumOnlyPinFlags = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                                             KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
                                             KSPIN_FLAG_FIXED_FORMAT;
constexpr KSPIN_DESCRIPTOR_EX MediumOnlyPin(KSPIN_DATAFLOW flow, const KSPIN_MEDIUM* medium,
                                            const GUID* category = nullptr) {
  return KSPIN_DESCRIPTOR_EX{.PinDescriptor = {.MediumsCount = 1,
                                               .Mediums = medium,
                                               .DataFlow = flow,
                                               .Communication = KSPIN_COMMUNICATION_NONE,
                                               .Category = category},
                             .Flags = kMediumOnlyPinFlags,
                             .InstancesPossible = 1,
                             .InstancesNecessary = 1};
}

// A request structure read from the captured request (the dispatcher made
// sure it is at least the item's minimum long).
template <class T>
T ReadRequest(const void* request) {
  T value;
  std::memcpy(static_cast<void*>(&value), request, sizeof value);
  return value;
}
