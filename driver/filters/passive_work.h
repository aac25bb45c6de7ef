// Work an event handler cannot do where it is called: a remove handler runs
// holding the object's event-list spin lock (DISPATCH_LEVEL), and freeing a
// GPIO notifier or dropping a decoder subscription waits for deferred calls
// that may still be running. The handler asks for a run of the owner's
// routine at PASSIVE_LEVEL instead; requests made while one is queued join
// it, and the owner waits for the last run before it goes.
#pragma once

#include "platform/kernel/kernel.h"

class CPassiveWork {
 public:
  using Routine = void (*)(void* context);
  CPassiveWork();
  // Waits for a queued or running routine, then frees the work item.
  ~CPassiveWork();
  CPassiveWork(const CPassiveWork&) = delete;
  CPassiveWork& operator=(const CPassiveWork&) = delete;

  // PASSIVE_LEVEL. False without a work item (no memory, no device): then
  // Request does nothing and the owner does the work at its next chance.
  bool Attach(PDEVICE_OBJECT device, Routine routine, void* context);
  // DISPATCH_LEVEL or below: the routine runs once more at PASSIVE_LEVEL on a
  // system worker thread (once for every request made before that run
  // starts). False when it cannot be queued.
  bool Request();
  // PASSIVE_LEVEL: returns when no run is queued or running.
  void WaitIdle();

 private:
  static void Run(PDEVICE_OBJECT, PVOID self);

  KSPIN_LOCK lock_ = 0;
  bool queued_ = false;  // under lock_
  KEVENT idle_;          // signalled while nothing is queued or running
  PIO_WORKITEM item_ = nullptr;
  Routine routine_ = nullptr;
  void* context_ = nullptr;
};
