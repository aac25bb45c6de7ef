#include "driver/os/processor.h"

#include "platform/kernel/kernel.h"

bool AtPassiveLevel() {
  return KeGetCurrentIrql() == PASSIVE_LEVEL;
}

uint64_t QueryInterruptTime() {
  return KeQueryInterruptTime();
}

// Asked for above PASSIVE_LEVEL the flush cannot be done, and a caller that
// then frees what a deferred call may still be using is wrong on two
// processors: the kernel is asked all the same, so its verifier reports it.
void FlushQueuedDeferredCalls() {
  KeFlushQueuedDpcs();
}
