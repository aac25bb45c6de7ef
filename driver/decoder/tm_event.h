// The decoder's event HAL: numbered decoder events (DecoderEventId) that
// other modules subscribe to, raised by the chip's interrupt controller
// (HandleEvent(0) services the chip) or by software (HandleEvent(id)).
//
// Subscriptions may come and go while events are delivered: a subscription
// is published only once it is complete, a callback never runs on a removed
// one, and once Unsubscribe has returned its callback does not run again
// (when Unsubscribe is called from inside a delivery on the same thread, the
// delivery under way may finish; its record is freed after it).
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/decoder_interfaces.h"

inline constexpr uint32_t kDecoderEventClass = 1;
inline constexpr int32_t kDecoderEventServiceChip = 0;
inline constexpr uint32_t kDecoderEventHighestId = 74;

// Fills `table` (allocated by the caller): 0; 7 null table; 12 no memory.
tmErrorCode_t tmDecoderHalCst_InterruptInit(tmDecoderEventCInterface* table, const void* configuration);
// Event tables alive (made and not yet de-initialised), for leak checks.
uint32_t tmDecoderHalCst_EventContexts();
