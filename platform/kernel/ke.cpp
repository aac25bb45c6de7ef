// IRQL, spin locks, events, mutexes, waits, DPCs, timers and time.
#include <algorithm>
#include <string>

#include "platform/kernel/world_internal.h"

using namespace ki;

namespace {

// One clock tick in 100 ns units, which KeQueryTickCount divides by. After 1,010 ms the interrupt
// time is 10,100,000, which gives 64 whole ticks, and 64 × 156250 = 10,000,000.
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms

// Names the wait reason in the description passed to WaitCommon. Any reason not listed here reads
// "other".
const char* ReasonName(KWAIT_REASON reason) {
  switch (reason) {
    case Executive:
      return "Executive";
    case DelayExecution:
      return "DelayExecution";
    case UserRequest:
      return "UserRequest";
    case Suspended:
      return "Suspended";
    default:
      return "other";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
KIRQL KeGetCurrentIrql() {
  Enter();
  // Each ThreadRec keeps its own IRQL, so this is the calling thread's level only.
  return Self()->irql;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  Enter();
  ThreadRec* self = Self();
  // Error does not stop the call, so a lower level is still stored after being reported.
  if (newIrql < self->irql) Error("KeRaiseIrql to a lower IRQL");
  *oldIrql = self->irql;
  self->irql = newIrql;
}

// Goes through KeRaiseIrql, so a caller already above DISPATCH_LEVEL is reported as lowering.
KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeLowerIrql(KIRQL newIrql) {
  Enter();
  ThreadRec* self = Self();
  if (newIrql > self->irql) Error("KeLowerIrql to a higher IRQL");
  self->irql = newIrql;
  // SwitchPoint lets the other processor run in two-processor mode. Checkpoint then delivers DPCs
  // queued while the level was high; the DPC test sees its routine run inside this call.
  SwitchPoint();
  Checkpoint();
}

// ---------------------------------------------------------------------------
// Spin locks. One CPU and no preemption: a lock is free whenever its holder
// has not blocked, so contention means a holder blocked, which is reported.
// Two processors: a holder preempted inside its lock is no fault; the thread
// that wants the lock spins, and the CPU goes back to the holder.
// ---------------------------------------------------------------------------
namespace {

// The thread holding a spin lock (its value) and what it does now.
ThreadRec* Holder(KSPIN_LOCK value, ThreadState* state) {
  // Matches the lock value against each thread's own value form under the world mutex, and reports
  // that thread's state. It returns null when no thread matches, or when the holder is Waiting but
  // not on a spin lock, which means it blocked. A holder that waits on another spin lock is
  // returned with state Waiting.
  World& w = W();
  std::lock_guard<std::mutex> lk(w.m);
  for (auto& t : w.threads) {
    // Same value form that TakeSpinLock stores in a held lock.
    if ((reinterpret_cast<KSPIN_LOCK>(t.get()) | 1) != value) continue;
    *state = t->state;
    return t->state == ThreadState::Waiting && t->spinWait == nullptr ? nullptr : t.get();
  }
  return nullptr;
}

// Same-thread reacquisition is reported and returns without counting the lock. Only in
// two-processor mode, and only while the holder is Ready (preempted), does the thread spin and
// hand the CPU to the holder. Any other case leaves the loop and parks the thread until
// DropSpinLock wakes it. A requested abort is thrown once; the unwinding flag stops a second
// throw.
void TakeSpinLock(PKSPIN_LOCK lock) {
  ThreadRec* self = Self();
  const KSPIN_LOCK mine = reinterpret_cast<KSPIN_LOCK>(self) | 1;
  if (*lock == mine) {
    Error("spin lock " + Hex(reinterpret_cast<uintptr_t>(lock)) + " acquired twice by the same thread");
    return;
  }
  bool deadlock = false;
  while (*lock != 0 && TwoProcessors()) {
    ThreadState state = ThreadState::Terminated;
    ThreadRec* holder = Holder(*lock, &state);
    // A missing holder, a blocked holder or a spinning holder all end spinning; only the last is a
    // deadlock.
    if (holder == nullptr || state != ThreadState::Ready) {
      // Spinning itself, for a lock this thread holds: both processors would
      // spin for ever.
      deadlock = holder != nullptr && state == ThreadState::Waiting;
      if (deadlock)
        Error("spin lock " + Hex(reinterpret_cast<uintptr_t>(lock)) + " is held by thread '" + holder->name +
              "', which spins for spin lock " + Hex(reinterpret_cast<uintptr_t>(holder->spinWait)) +
              ": a deadlock of two processors");
      break;
    }
    self->spinWait = lock;
    self->waitReason = "spin lock";
    self->waitSeq = ++W().waitSeq;
    Trace("spins on " + Hex(reinterpret_cast<uintptr_t>(lock)) + " held by '" + holder->name + "'");
    SpinOn(self, holder);
    self->spinWait = nullptr;
    // Checked after each spin so an aborted thread leaves the wait at once instead of going back
    // to the lock.
    if (self->abort && !self->unwinding) {
      self->unwinding = true;
      throw ThreadAbort{};
    }
  }
  // Reached on one processor whenever the lock is still held, or after the loop gave up. The
  // deadlock case was already reported above, so it is not reported twice.
  if (*lock != 0) {
    if (!deadlock)
      Error("spin lock " + Hex(reinterpret_cast<uintptr_t>(lock)) + " is held by a thread that blocked");
    World& w = W();
    // Loops because DropSpinLock readies every parked thread, and another one may take the lock
    // first.
    while (*lock != 0) {
      self->spinWait = lock;
      self->waitReason = "spin lock";
      self->waitSeq = ++w.waitSeq;
      {
        std::lock_guard<std::mutex> lk(w.m);
        // State changes are made under the world mutex because Holder and DropSpinLock read states
        // under it.
        self->state = ThreadState::Waiting;
      }
      SwitchAway(self);
      self->spinWait = nullptr;
      if (self->abort && !self->unwinding) {
        self->unwinding = true;
        throw ThreadAbort{};
      }
    }
  }
  *lock = mine;
  // RunDpc checks that this count is back to zero when a DPC returns.
  ++self->spinLocksHeld;
}

// A thread that does not hold the lock is reported and the lock is left untouched. Otherwise the
// lock is cleared and every thread parked on this lock is made Ready; each rechecks the lock in
// TakeSpinLock.
void DropSpinLock(PKSPIN_LOCK lock) {
  ThreadRec* self = Self();
  const KSPIN_LOCK mine = reinterpret_cast<KSPIN_LOCK>(self) | 1;
  if (*lock != mine) {
    Error("spin lock " + Hex(reinterpret_cast<uintptr_t>(lock)) +
          " released by a thread that does not hold it");
    return;
  }
  *lock = 0;
  --self->spinLocksHeld;
  World& w = W();
  std::lock_guard<std::mutex> lk(w.m);
  for (auto& t : w.threads) {
    if (t->state == ThreadState::Waiting && t->spinWait == lock) t->state = ThreadState::Ready;
  }
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  *lock = 0;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  Enter();
  ThreadRec* self = Self();
  KIRQL old = self->irql;
  // Above DISPATCH_LEVEL is reported; the max below keeps the level from being lowered in that
  // case.
  if (old > DISPATCH_LEVEL) Error("KeAcquireSpinLock at IRQL " + std::to_string(old));
  // Switching before the lock is taken lets the other processor run, never while this thread holds
  // it.
  SwitchPoint();
  self->irql = std::max<KIRQL>(old, DISPATCH_LEVEL);
  TakeSpinLock(lock);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  Enter();
  // The lock is dropped before the level is lowered. Checkpoint can then run DPCs queued while it
  // was held, with the lock already free.
  DropSpinLock(lock);
  Self()->irql = newIrql;
  SwitchPoint();
  Checkpoint();
}

// Leaves the IRQL as it is; the caller must already be at DISPATCH_LEVEL or above.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  Enter();
  if (Self()->irql < DISPATCH_LEVEL) Error("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  SwitchPoint();
  TakeSpinLock(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  Enter();
  // The IRQL is unchanged, so no Checkpoint follows, unlike KeReleaseSpinLock.
  DropSpinLock(lock);
  SwitchPoint();
}

// ---------------------------------------------------------------------------
// Events and mutexes
// ---------------------------------------------------------------------------
void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  *event = KEVENT{};
  event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  event->Header.SignalState = state ? 1 : 0;
}

// Priority increment and wait flag are ignored. WakeWaiters runs after the state is set so waiting
// threads see it signalled.
LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
  Enter();
  if (Self()->irql > DISPATCH_LEVEL) Error("KeSetEvent above DISPATCH_LEVEL");
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  WakeWaiters();
  return previous;
}

// No wake is needed, since clearing a signal cannot satisfy a wait.
LONG KeResetEvent(PKEVENT event) {
  Enter();
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PKEVENT event) {
  Enter();
  event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PKEVENT event) {
  Enter();
  return event->Header.SignalState;
}

void KeInitializeMutex(PKMUTEX mutex, ULONG) {
  *mutex = KMUTEX{};
  // SignalState 1 means free; the level argument is ignored.
  mutex->Header.Type = MutantObject;
  mutex->Header.SignalState = 1;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
  Enter();
  ThreadRec* self = Self();
  if (mutex->OwnerThread != self->object) {
    Error("KeReleaseMutex of a mutex the thread does not own");
    // A non-owner gets the current state back and the mutex is left unchanged.
    return mutex->Header.SignalState;
  }
  LONG previous = mutex->Header.SignalState;
  // Each release raises SignalState by one, and only reaching 1 frees the mutex. From -1, one
  // release leaves 0 with the owner kept; a second release frees it and wakes waiters.
  if (++mutex->Header.SignalState == 1) {
    mutex->OwnerThread = nullptr;
    auto& owned = self->ownedMutexes;
    owned.erase(std::remove(owned.begin(), owned.end(), mutex), owned.end());
    WakeWaiters();
  }
  return previous;
}

LONG KeReadStateMutex(PKMUTEX mutex) {
  Enter();
  return mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
  // The object must start with a DISPATCHER_HEADER. Mode and alertable are ignored, and a single
  // object is a one-element WaitAny.
  return WaitCommon({static_cast<DISPATCHER_HEADER*>(object)}, WaitAny, timeout,
                    std::string("KeWaitForSingleObject, ") + ReasonName(reason));
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout,
                                  KWAIT_BLOCK* waitBlockArray) {
  // A count of 0, more than 64, or more than 3 without a wait block array gives
  // STATUS_INVALID_PARAMETER before any wait begins.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS ||
      (count > THREAD_WAIT_OBJECTS && waitBlockArray == nullptr)) {
    Enter();
    Error("KeWaitForMultipleObjects with " + std::to_string(count) + " objects and no wait blocks");
    return STATUS_INVALID_PARAMETER;
  }
  std::vector<DISPATCHER_HEADER*> headers;
  for (ULONG i = 0; i < count; ++i) headers.push_back(static_cast<DISPATCHER_HEADER*>(objects[i]));
  return WaitCommon(std::move(headers), waitType, timeout,
                    std::string("KeWaitForMultipleObjects, ") + ReasonName(reason));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  if (interval == nullptr) {
    Enter();
    return STATUS_INVALID_PARAMETER;
  }
  // The thread is marked Ready rather than Waiting, so SwitchAway can come straight back to it
  // when no other thread is ready.
  if (interval->QuadPart == 0) {
    // A zero delay gives other ready threads a turn.
    Enter();
    ThreadRec* self = Self();
    if (self->irql > APC_LEVEL) {
      Error("KeDelayExecutionThread at IRQL " + std::to_string(self->irql));
      return STATUS_UNSUCCESSFUL;
    }
    World& w = W();
    {
      std::lock_guard<std::mutex> lk(w.m);
      self->state = ThreadState::Ready;
    }
    SwitchAway(self);
    return STATUS_SUCCESS;
  }
  Enter();
  if (Self()->irql > APC_LEVEL) {
    Error("KeDelayExecutionThread at IRQL " + std::to_string(Self()->irql));
    return STATUS_UNSUCCESSFUL;
  }
  // With no objects, only the interval can end this wait.
  return WaitCommon({}, WaitAny, interval, "KeDelayExecutionThread");
}

// ---------------------------------------------------------------------------
// DPCs
// ---------------------------------------------------------------------------
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  auto& queue = W().dpcQueue;
  // Zeroing a queued DPC would clear DpcData and let KeInsertQueueDpc push a second copy, so it is
  // first taken off the queue.
  if (std::find(queue.begin(), queue.end(), dpc) != queue.end()) {
    Error("KeInitializeDpc on a queued DPC");
    queue.erase(std::remove(queue.begin(), queue.end(), dpc), queue.end());
    NoteDpcQueue();
  }
  *dpc = KDPC{};
  dpc->Type = 19;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

void ki::InsertQueueDpc(KDPC* dpc, PVOID a1, PVOID a2) {
  dpc->SystemArgument1 = a1;
  dpc->SystemArgument2 = a2;
  // The DPC's own address serves as the non-null "queued" marker. DPCs are appended, so they run
  // in insertion order.
  dpc->DpcData = dpc;
  W().dpcQueue.push_back(dpc);
  NoteDpcQueue();
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  Enter();
  // An already queued DPC keeps its earlier system arguments; the new ones are dropped.
  if (dpc->DpcData != nullptr) return FALSE;
  InsertQueueDpc(dpc, systemArgument1, systemArgument2);
  // Two processors: the other may take it now.
  SwitchPoint();
  // Delivered at once when the caller is below DISPATCH_LEVEL.
  Checkpoint();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
  Enter();
  // DrainDpcs clears DpcData before running a DPC, so a DPC that is running reports FALSE here.
  if (dpc->DpcData == nullptr) return FALSE;
  auto& queue = W().dpcQueue;
  queue.erase(std::remove(queue.begin(), queue.end(), dpc), queue.end());
  dpc->DpcData = nullptr;
  NoteDpcQueue();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  Enter();
  if (Self()->irql != PASSIVE_LEVEL) Error("KeFlushQueuedDpcs above PASSIVE_LEVEL");
  // DrainDpcs does nothing at or above DISPATCH_LEVEL, so after the error above nothing is
  // flushed.
  DrainDpcs();
  if (Self()->irql == PASSIVE_LEVEL) WaitForDpcsElsewhere();
}

// Runs the routine at DISPATCH_LEVEL and restores the caller's level afterwards, even after
// reporting a routine that changed the level or kept a spin lock. In two-processor mode the DPC
// sits in runningDpcs for the length of the call.
void ki::RunDpc(KDPC* dpc) {
  World& w = W();
  ThreadRec* self = Self();
  KIRQL old = self->irql;
  self->irql = DISPATCH_LEVEL;
  Trace("DPC " + Hex(reinterpret_cast<uintptr_t>(dpc)));
  const bool two = w.options.processors > 1;
  if (two) w.runningDpcs.push_back(dpc);
  dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
  if (two) w.runningDpcs.erase(std::find(w.runningDpcs.begin(), w.runningDpcs.end(), dpc));
  if (self->irql != DISPATCH_LEVEL) Error("DPC returned at IRQL " + std::to_string(self->irql));
  if (self->spinLocksHeld > 0) Error("DPC returned holding a spin lock");
  self->irql = old;
}

void ki::DrainDpcs() {
  World& w = W();
  ThreadRec* self = Self();
  // Each processor drains its own; with one, the world's flag.
  bool& draining = w.options.processors > 1 ? self->drainingDpcs : w.drainingDpcs;
  // The flag stops a nested drain from running DPCs out of order while one is in progress.
  if (draining || self->irql >= DISPATCH_LEVEL) return;
  if (w.dpcQueue.empty()) return;
  // Two processors: a thread that blocked and moves the clock on for the
  // machine leaves the DPCs that fall due to the second processor, where
  // they can be preempted and spin like any thread.
  if (w.options.processors > 1 && self->state != ThreadState::Running) {
    NoteDpcQueue();
    return;
  }
  draining = true;
  while (!w.dpcQueue.empty()) {
    KDPC* dpc = w.dpcQueue.front();
    // Taken off the queue and unmarked before it runs, so the routine may queue itself again; the
    // loop also runs DPCs queued by earlier ones.
    w.dpcQueue.erase(w.dpcQueue.begin());
    dpc->DpcData = nullptr;
    RunDpc(dpc);
  }
  draining = false;
  NoteDpcQueue();
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------
namespace {

// timers is ordered by (due ns, sequence); timerKeys maps each timer to its key, so removal needs
// no scan. Removing a timer that is not queued does nothing.
void Unqueue(PKTIMER timer) {
  World& w = W();
  auto it = w.timerKeys.find(timer);
  if (it == w.timerKeys.end()) return;
  w.timers.erase(it->second);
  w.timerKeys.erase(it);
  timer->Header.Inserted = 0;
}

void Queue(PKTIMER timer, uint64_t due) {
  World& w = W();
  // The sequence breaks ties, so timers due in the same nanosecond expire in the order they were
  // set.
  auto key = std::make_pair(due, ++w.timerSeq);
  w.timers.emplace(key, timer);
  w.timerKeys.emplace(timer, key);
  timer->Header.Inserted = 1;
  // The due time is in ns and DueTime is in 100 ns units: 10,000,000 ns stores 100,000.
  timer->DueTime.QuadPart = static_cast<LONGLONG>(due / 100);
}

}  // namespace

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  if (W().timerKeys.count(timer) != 0) {
    // Re-initialising a queued timer would corrupt the timer queue.
    Error("KeInitializeTimer on a queued timer");
    Unqueue(timer);
  }
  *timer = KTIMER{};
  // Notification and synchronization map to different header types; everything else is zeroed.
  timer->Header.Type = type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
}

void KeInitializeTimer(PKTIMER timer) {
  KeInitializeTimerEx(timer, NotificationTimer);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  Enter();
  World& w = W();
  // The timer is unqueued first, so setting it again replaces its old due time.
  BOOLEAN wasQueued = w.timerKeys.count(timer) != 0 ? TRUE : FALSE;
  Unqueue(timer);
  // An injected Timer fault leaves the timer unqueued but returns what a successful set would.
  if (TakeFault(KernelFault::Timer)) return wasQueued;
  uint64_t due;
  if (dueTime.QuadPart < 0) {
    // A relative time of -100,000 (10 ms) gives a due time 10,000,000 ns past RelativeBase().
    due = RelativeBase() + static_cast<uint64_t>(-dueTime.QuadPart) * 100;
  } else {
    int64_t ahead = dueTime.QuadPart - (kBootSystemTime + static_cast<int64_t>(w.now / 100));
    // An absolute time already past is due now and fires at the next expiry check.
    due = w.now + (ahead > 0 ? static_cast<uint64_t>(ahead) * 100 : 0);
  }
  timer->Header.SignalState = 0;
  timer->Dpc = dpc;
  // A period of zero or less makes a one-shot timer.
  timer->Period = periodMs > 0 ? static_cast<ULONG>(periodMs) : 0;
  Queue(timer, due);
  Trace("timer " + Hex(reinterpret_cast<uintptr_t>(timer)) + " set for t=" + std::to_string(due) + "ns");
  return wasQueued;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  Enter();
  // Cancelling clears neither SignalState nor a DPC the timer already queued.
  BOOLEAN wasQueued = W().timerKeys.count(timer) != 0 ? TRUE : FALSE;
  Unqueue(timer);
  return wasQueued;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  Enter();
  // SignalState stays 1 after expiry until KeSetTimerEx clears it.
  return timer->Header.SignalState > 0 ? TRUE : FALSE;
}

void ki::ExpireTimers() {
  World& w = W();
  // Loops while the earliest timer is due. A periodic timer whose next time is also past fires
  // again in the same call.
  while (!w.timers.empty() && w.timers.begin()->first.first <= w.now) {
    auto [key, timer] = *w.timers.begin();
    w.timers.erase(w.timers.begin());
    w.timerKeys.erase(timer);
    timer->Header.Inserted = 0;
    Trace("timer " + Hex(reinterpret_cast<uintptr_t>(timer)) + " expires");
    // Requeued from its scheduled due time, not from now, so periods do not drift. A 10 ms start
    // with a 20 ms period expires at 10, 30, 50 and 70 ms.
    if (timer->Period != 0) Queue(timer, key.first + uint64_t(timer->Period) * 1000000);
    timer->Header.SignalState = 1;
    WakeWaiters();
    // The DPC is skipped if it is still queued from an earlier expiry.
    if (timer->Dpc != nullptr && timer->Dpc->DpcData == nullptr) {
      LARGE_INTEGER at;
      // The DPC receives the system time of the due moment, split into low and high halves.
      at.QuadPart = kBootSystemTime + static_cast<LONGLONG>(key.first / 100);
      InsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(at.u.LowPart)),
                     reinterpret_cast<PVOID>(static_cast<intptr_t>(at.u.HighPart)));
    }
  }
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
ULONGLONG KeQueryInterruptTime() {
  Enter();
  // w.now counts ns; the division gives 100 ns units.
  return W().now / 100;
}

void KeQueryTickCount(PLARGE_INTEGER ticks) {
  Enter();
  // Whole ticks only. 1,010 ms gives 10,100,000 / 156250 = 64.
  ticks->QuadPart = static_cast<LONGLONG>(W().now / 100 / kTimeIncrement);
}

ULONG KeQueryTimeIncrement() {
  Enter();
  return kTimeIncrement;
}

void KeQuerySystemTime(PLARGE_INTEGER time) {
  Enter();
  time->QuadPart = kBootSystemTime + static_cast<LONGLONG>(W().now / 100);
}

void KeStallExecutionProcessor(ULONG microseconds) {
  Enter();
  // Time moves on without SwitchAway, so no other thread runs during the stall.
  W().now += uint64_t(microseconds) * 1000;
  Checkpoint();
}
