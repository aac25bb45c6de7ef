// Pieces the crossbar, tuner, TV-audio and BDA tuner filters share: the
// filter context of a request, the first medium of a pin as the factory made
// it, and the change-state read of the BDA change-sync method set.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/core/ks_framework.h"
#include "platform/ks/ks.h"

// The context of the IRP's filter, or none.
CFilterContextBase* FilterContextOf(PIRP irp);

// The first medium of pin `pin` of the filter's own descriptor (the one the
// factory made unique); false when the filter has no such pin or medium.
bool FirstMediumOf(PKSFILTER filter, uint32_t pin, KSPIN_MEDIUM* out);

// KSMETHOD_BDA_GET_CHANGE_STATE: the change state as a u32 in the output. An
// empty output answers 0x80000005 with 4 bytes needed, 1 to 3 bytes
// 0xC0000023; a failing BdaGetChangeState its own status.
NTSTATUS ReadBdaChangeState(PIRP irp, PVOID data);

// A request structure read from the captured request (the dispatcher made
// sure it is at least the item's minimum long).
template <class T>
T ReadRequest(const void* request) {
  T value;
  std::memcpy(static_cast<void*>(&value), request, sizeof value);
  return value;
}
