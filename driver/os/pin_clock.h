// What a DMA stream calls on the pin it serves: the sink it wakes when
// buffers completed, and the pin's view of its reference clock.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"
#include "driver/os/status.h"

// Called by a CDmaStream at DISPATCH_LEVEL after buffers completed; the pin
// then fetches them until none is left. Each streaming pin implements it as
// a second base.
class INotifySink {
 public:
  virtual ~INotifySink() = default;
  virtual void Notify() = 0;
};

// The reference clock a pin was given, as its CPinClock reads it: the
// kernel-streaming layer wraps the pin's clock interface in one, tests use a
// clock over virtual time. Deleting it releases the clock.
class IReferenceTimeSource {
 public:
  virtual ~IReferenceTimeSource() = default;
  // Current time in 100 ns units. Callable at DISPATCH_LEVEL and below.
  virtual int64_t GetTime() = 0;
};

// A pin's view of its reference clock. State 0 usable, 9 made without a
// pin, 12 the pin has no reference clock, 17 destroyed.
class CPinClock : public CPoolObject {
 public:
  static constexpr DrvStatus kNoPin = 9;
  static constexpr DrvStatus kNoReferenceClock = 12;

  // `pin` says only whether there is one; `source` (may be null) becomes the
  // clock's own and is released with it.
  CPinClock(const void* pin, IReferenceTimeSource* source);
  virtual ~CPinClock();
  CPinClock(const CPinClock&) = delete;
  CPinClock& operator=(const CPinClock&) = delete;

  // 17 unless usable, 9 for a null out; else the reference clock's current
  // time (100 ns units). DISPATCH_LEVEL and below.
  virtual DrvStatus GetTime(int64_t* out);

  DrvStatus State() const { return state_; }

 private:
  DrvStatus state_;
  IReferenceTimeSource* source_;
};
