// The decoder layer's own OS layer: a mutex that is a spin lock, a timer whose
// callback runs as a DPC, and a sleep, built directly on the kernel's
// primitives. Allocation is tmosalMemGet.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/decoder_interfaces.h"  // tmosalMemGet
#include "platform/kernel/kernel.h"

// Not recursive: code holding it runs at DISPATCH_LEVEL.
struct tmOsalMutex {
  KSPIN_LOCK lock;
  KIRQL savedIrql;  // level before the last tmosalMutexEnter
};

tmErrorCode_t tmosalMutexCreate(tmOsalMutex** out);
tmErrorCode_t tmosalMutexDestroy(tmOsalMutex* mutex);
// 62 above DISPATCH_LEVEL.
tmErrorCode_t tmosalMutexEnter(tmOsalMutex* mutex);
// 62 unless at DISPATCH_LEVEL (the lock then stays held).
tmErrorCode_t tmosalMutexExit(tmOsalMutex* mutex);

// A timer is periodic when either period field is non-zero; its period then
// equals its first expiry.
struct tmosalTimerSetupData {
  void (*callback)(void* user);
  void* user;
  uint32_t firstExpiryMs;
  uint32_t firstExpirySeconds;
  uint32_t periodMs;
  uint32_t periodSeconds;
};

struct tmosalTimer {
  KDPC dpc;
  KTIMER timer;
  tmosalTimerSetupData setup;
  uint32_t ready;  // DPC and timer objects initialised
};

tmErrorCode_t tmosalTimerCreate(tmosalTimer** out);
// 9 for bad times; 62 when not at PASSIVE_LEVEL, where the times are taken
// all the same and a started timer stays armed. At PASSIVE_LEVEL a started
// timer is stopped before its kernel objects are set up again.
tmErrorCode_t tmosalTimerSetup(tmosalTimer* timer, const tmosalTimerSetupData* setup);
// 13 when the timer was still pending (it is re-armed all the same). A
// periodic timer repeats at its expiry, at most every 0x7FFFFFFF ms (the
// longest period the kernel takes).
tmErrorCode_t tmosalTimerStart(tmosalTimer* timer);
// A callback already queued still runs.
tmErrorCode_t tmosalTimerStop(tmosalTimer* timer);
// Cancels the timer and drops a queued callback; at PASSIVE_LEVEL also waits
// for one already running. Frees the timer.
tmErrorCode_t tmosalTimerDestroy(tmosalTimer* timer);

// 1..4000 ms. At or below APC_LEVEL the thread waits; at DISPATCH_LEVEL or
// above it busy-waits 10 us whatever the request.
tmErrorCode_t tmosalTaskSleep(uint32_t ms);
