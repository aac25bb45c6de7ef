// CStateMachineThread: a worker that runs a small state machine on its own
// system thread. It enters a state once, then ticks it; other threads ask for
// a change, which the worker applies between ticks under a light lock.
#pragma once

#include <cstdint>

#include "driver/os/os_services.h"
#include "platform/kernel/interlocked.h"

class CStateMachineThread : public CPoolObject {
 public:
  CStateMachineThread() = default;
  // Stops the thread (StopThread). A subclass must call StopThread in its own
  // destructor: the worker calls the subclass's operations until it stops.
  virtual ~CStateMachineThread();

  virtual uint32_t CanEnterState(uint32_t state, uint32_t argument) = 0;
  virtual void OnTick(uint32_t state) = 0;
  virtual void OnEnterState(uint32_t state) = 0;

  // The thread routine the subclass starts with COsThread::Start(worker).
  static void ThreadMain(void* worker);

  // 0 when already in `state` (nothing changes); 9 when CanEnterState
  // refuses; otherwise switches (the state is entered on the next turn).
  DrvStatus SwitchState(uint32_t state, uint32_t argument);
  // Takes the lock, trying for about 1000 ms (10 ms steps); 31 when it could
  // not. Unlock only after a successful TryLock.
  DrvStatus TryLock();
  void Unlock();
  // Sleeps through the delay object, then counts the countdown down (not
  // below 0).
  DrvStatus SleepCounted(uint32_t ms);
  // Asks the thread to stop and waits for it (100 ms steps, at most 18000).
  // A thread that does not stop keeps its thread and delay objects (they are
  // not deleted); later calls return at once.
  void StopThread();

  // For the subclass and for deferred switches made by other threads under
  // the lock.
  void QueueState(uint32_t state) {
    queuedState_ = state;
    switchQueued_ = 1;
  }
  uint32_t CurrentState() const { return currentState_; }
  int32_t TicksInState() const { return ticksInState_; }

 protected:
  uint32_t subclassWord_ = 0;
  int32_t ticksInState_ = 0;
  COsDelay* delay_ = nullptr;
  COsThread* thread_ = nullptr;
  volatile uint32_t running_ = 0;
  volatile uint32_t stop_ = 0;
  uint32_t currentState_ = 0;
  uint32_t stateArgument_ = 0;
  uint32_t queuedState_ = 0;
  LONG volatile lock_ = 0;
  uint32_t enterPending_ = 0;
  uint32_t switchQueued_ = 0;
  int32_t countdown_ = 0;
  int32_t tickCountdown_ = 0;

 private:
  bool abandoned_ = false;  // StopThread gave up on a thread that did not stop
};
