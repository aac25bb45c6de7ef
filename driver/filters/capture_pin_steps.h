// Steps the streaming pins of the capture filters share beyond the base
// class: the answer to a frame the channel cannot fill whole, and the gate
// between Process and the stream's teardown.
//
// The gate: a pin takes buffers only while its `accepting` reads 1 under
// the pin lock, and Process submits under that lock. Stop first clears it
// (no buffer follows), then stops, drains and releases the stream outside
// the lock, at PASSIVE_LEVEL, where stopping can wait for a completion
// still running on another processor, and only then forgets the stream,
// again under the lock.
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"

// Why a frame at the leading edge cannot be filled whole.
namespace Unfillable {
// Shorter than one of the pin's frames: the channel would write past it.
inline constexpr NTSTATUS Short = STATUS_BUFFER_TOO_SMALL;
// In more pieces than the pin's page tables describe.
inline constexpr NTSTATUS Scattered = STATUS_INVALID_BUFFER_SIZE;
}  // namespace Unfillable

// The frame goes back at once with no data, as the base's refusal sends it,
// and completes with `why`: a client tells it from a mute frame (success
// with no data) and does not hand the same buffer in again and again.
inline NTSTATUS RefuseUnfillable(CCapturePinBase* self, PKSSTREAM_POINTER leading, PKSSTREAM_POINTER clone,
                                 NTSTATUS why) {
  if (leading != nullptr) KsStreamPointerSetStatusCode(leading, why);
  return self->RefuseLeading(leading, clone);
}

// The pin takes buffers: a stream that Stop has not begun to take down.
// Read under the pin lock, which Stop holds to say it no longer does.
template <typename Pin>
bool TakesBuffers(Pin* self) {
  if (self->lock == nullptr) return false;
  self->lock->Acquire();
  const bool takes = self->accepting != 0 && self->stream != nullptr;
  self->lock->Release();
  return takes;
}

// Says, under the pin lock, whether the pin takes buffers: once it says no,
// no Process submits another, since Process submits under the same lock.
template <typename Pin>
void SetAccepting(Pin* self, uint32_t accepting) {
  if (self->lock != nullptr) self->lock->Acquire();
  self->accepting = accepting;
  if (self->lock != nullptr) self->lock->Release();
}

// Forgets the pin's stream under its lock and hands it back; the caller
// closes it.
template <typename Pin>
CDmaStream* DetachStream(Pin* self) {
  if (self->lock != nullptr) self->lock->Acquire();
  CDmaStream* s = self->stream;
  self->stream = nullptr;
  self->accepting = 0;
  if (self->lock != nullptr) self->lock->Release();
  return s;
}
