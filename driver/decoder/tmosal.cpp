#include "driver/decoder/tmosal.h"

#include "driver/os/debug_print.h"
#include "driver/os/pool.h"

namespace {
const DebugModuleCell kMutexModule{"tmOsalMutex"};
const DebugModuleCell kTimerModule{"tmosalTimer"};
const DebugModuleCell kTaskModule{"tmOsalTask"};

constexpr uint32_t kMinimumOneShotMs = 50;
constexpr uint32_t kMaximumSeconds = 2;
constexpr uint32_t kMaximumSleepMs = 4000;
constexpr ULONG kRaisedSleepUs = 10;

// This runs as the timer's DPC at DISPATCH_LEVEL; with no callback set it does nothing.
void TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* timer = static_cast<tmosalTimer*>(context);
  if (timer->setup.callback) timer->setup.callback(timer->setup.user);
}
}  // namespace

// --- Mutex ---------------------------------------------------------------------

tmErrorCode_t tmosalMutexCreate(tmOsalMutex** out) {
  tmErrorCode_t result = tmosalMemGet(reinterpret_cast<void**>(out), sizeof(tmOsalMutex));
  if (result != TmStatus::Ok) {
    DebugPrint(&kMutexModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return result;
  }
  KeInitializeSpinLock(&(*out)->lock);
  return TmStatus::Ok;
}

tmErrorCode_t tmosalMutexDestroy(tmOsalMutex* mutex) {
  if (!mutex) {
    DebugPrint(&kMutexModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  PoolFree(mutex);
  return TmStatus::Ok;
}

tmErrorCode_t tmosalMutexEnter(tmOsalMutex* mutex) {
  if (!mutex) {
    DebugPrint(&kMutexModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  // A spin lock cannot be acquired above DISPATCH_LEVEL.
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    DebugPrint(&kMutexModule, DBG_ERROR, "Error: IRQ level too high");
    return TmStatus::WrongIrql;
  }
  KIRQL previous;
  KeAcquireSpinLock(&mutex->lock, &previous);
  // The previous IRQL is kept in the mutex because Exit receives only the mutex; it is written
  // only while the lock is held.
  mutex->savedIrql = previous;
  return TmStatus::Ok;
}

tmErrorCode_t tmosalMutexExit(tmOsalMutex* mutex) {
  if (!mutex) {
    DebugPrint(&kMutexModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  // Exit is refused at any IRQL other than DISPATCH_LEVEL, the level Enter leaves the holder at.
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) return TmStatus::WrongIrql;
  KeReleaseSpinLock(&mutex->lock, mutex->savedIrql);
  return TmStatus::Ok;
}

// --- Timer ---------------------------------------------------------------------

tmErrorCode_t tmosalTimerCreate(tmosalTimer** out) {
  tmErrorCode_t result = tmosalMemGet(reinterpret_cast<void**>(out), sizeof(tmosalTimer));
  if (result != TmStatus::Ok) DebugPrint(&kTimerModule, DBG_ERROR, "Error: tmosalMemGet failed");
  return result;
}

tmErrorCode_t tmosalTimerSetup(tmosalTimer* timer, const tmosalTimerSetupData* setup) {
  if (!timer || !setup) {
    DebugPrint(&kTimerModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  // A first expiry below 50 ms is accepted only when seconds are also given, and more than 2
  // seconds is refused. A period must be zero or equal the first expiry; for example, 1 s + 0 ms
  // with period 1 s + 0 ms passes.
  if (setup->firstExpiryMs < kMinimumOneShotMs && setup->firstExpirySeconds == 0)
    return TmStatus::BadArgument;
  if (setup->firstExpirySeconds > kMaximumSeconds) return TmStatus::BadArgument;
  if ((setup->periodMs != 0 || setup->periodSeconds != 0) &&
      (setup->periodMs != setup->firstExpiryMs || setup->periodSeconds != setup->firstExpirySeconds))
    return TmStatus::BadArgument;
  // The setup is stored even when the IRQL check below refuses the call, but the kernel objects
  // are then left as they were.
  timer->setup = *setup;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return TmStatus::WrongIrql;
  if (timer->ready) {
    // Set up again: the kernel objects are re-initialised below, and a timer
    // or DPC still queued would be torn out of the kernel's queues.
    KeCancelTimer(&timer->timer);
    KeRemoveQueueDpc(&timer->dpc);
  }
  KeInitializeDpc(&timer->dpc, TimerDpc, timer);
  KeInitializeTimer(&timer->timer);
  timer->ready = 1;
  return TmStatus::Ok;
}

tmErrorCode_t tmosalTimerStart(tmosalTimer* timer) {
  if (!timer) {
    DebugPrint(&kTimerModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  // A timer never set up has no DPC to queue.
  if (!timer->ready) return TmStatus::NotInitialised;
  const tmosalTimerSetupData& s = timer->setup;
  // The due time is relative, so it is negative and in 100 ns units. For example, 1 s + 500 ms is
  // 1500 ms, giving -15,000,000. Because Setup forces the period to equal the first expiry, that
  // same millisecond count serves as the period, clamped to the LONG range.
  uint64_t expiryMs = uint64_t(s.firstExpirySeconds) * 1000 + s.firstExpiryMs;
  LARGE_INTEGER due;
  due.QuadPart = -int64_t(expiryMs) * 10000;
  LONG period = 0;
  if (s.periodMs != 0 || s.periodSeconds != 0) period = expiryMs > 0x7FFFFFFF ? 0x7FFFFFFF : LONG(expiryMs);
  BOOLEAN wasPending = KeSetTimerEx(&timer->timer, due, period, &timer->dpc);
  // A timer that was still pending is re-armed with the new due time; the status only reports that
  // it had been pending.
  return wasPending ? TmStatus::AlreadyPending : TmStatus::Ok;
}

tmErrorCode_t tmosalTimerStop(tmosalTimer* timer) {
  if (!timer) {
    DebugPrint(&kTimerModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  // A timer never set up has no kernel timer to cancel; this still returns Ok.
  if (timer->ready) KeCancelTimer(&timer->timer);
  return TmStatus::Ok;
}

tmErrorCode_t tmosalTimerDestroy(tmosalTimer* timer) {
  if (!timer) {
    DebugPrint(&kTimerModule, DBG_ERROR, "Error: Bad parameter");
    return TmStatus::BadArgument;
  }
  if (timer->ready) {
    KeCancelTimer(&timer->timer);
    KeRemoveQueueDpc(&timer->dpc);
    // A callback already running must finish before the memory goes.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
  }
  PoolFree(timer);
  return TmStatus::Ok;
}

// --- Sleep ---------------------------------------------------------------------

tmErrorCode_t tmosalTaskSleep(uint32_t ms) {
  // Accepted durations are 1..4000 ms.
  if (ms == 0 || ms > kMaximumSleepMs) {
    DebugPrint(&kTaskModule, DBG_ERROR, "Error: tmosalTaskSleep Parameter out of range (%d)", int(ms));
    return TmStatus::BadArgument;
  }
  if (KeGetCurrentIrql() <= APC_LEVEL) {
    LARGE_INTEGER interval;
    interval.QuadPart = -int64_t(ms) * 10000;
    // Any failed delay is reported as WrongIrql.
    if (!NT_SUCCESS(KeDelayExecutionThread(KernelMode, FALSE, &interval))) {
      DebugPrint(&kTaskModule, DBG_ERROR, "Error: Delay execution thread failed");
      return TmStatus::WrongIrql;
    }
    return TmStatus::Ok;
  }
  // Above APC_LEVEL the thread cannot wait, so it stalls for 10 µs whatever ms asked for.
  KeStallExecutionProcessor(kRaisedSleepUs);
  return TmStatus::Ok;
}
