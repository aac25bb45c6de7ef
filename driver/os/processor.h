// What the bridge layer asks of the processor it runs on: its interrupt
// request level, the interrupt-time clock, and the wait for deferred
// procedure calls that may still be running.
#pragma once

#include <cstdint>

// True at PASSIVE_LEVEL (where waiting and growing common buffers are allowed).
bool AtPassiveLevel();

// Time since boot in 100 ns units; readable at any level, device interrupt
// level included (unlike a pin's reference clock).
uint64_t QueryInterruptTime();

// Returns once every deferred procedure call queued so far, on any
// processor, has run to its end. PASSIVE_LEVEL only: asked for above it,
// nothing is waited for and the kernel's verifier reports the call.
void FlushQueuedDeferredCalls();
