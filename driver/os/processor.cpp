#include "driver/os/processor.h"

#include "platform/kernel/kernel.h"

bool AtPassiveLevel() {
  return KeGetCurrentIrql() == PASSIVE_LEVEL;
}

uint64_t QueryInterruptTime() {
  return KeQueryInterruptTime();
}

void FlushQueuedDeferredCalls() {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
}
