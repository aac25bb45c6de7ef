// The simulated CPU: hand-off between kernel threads, virtual time, deadlock
// reports, system threads and host-thread attachment.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/kernel/routine_names.h"
#include "platform/kernel/world_ext.h"
#include "platform/kernel/world_internal.h"

namespace ki {

World* g_world = nullptr;
namespace {
thread_local ThreadRec* t_self = nullptr;
std::atomic<uint64_t> g_choicesInProcess{0};

// A thread waiting this long with nothing becoming runnable is reported as
// stuck, so a forgotten periodic timer cannot spin virtual time forever.
constexpr uint64_t kStuckHorizonNs = 24ull * 3600 * 1000000000ull;
}  // namespace

World& W() {
  if (g_world == nullptr) {
    std::fprintf(stderr, "kernel stand-in: kernel call without a KernelWorld\n");
    std::abort();
  }
  return *g_world;
}

ThreadRec* Self() {
  return t_self;
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

void Trace(const std::string& text) {
  World& w = W();
  if (!w.options.trace) return;
  std::ostringstream line;
  line << "t=" << w.now << "ns";
  if (t_self != nullptr) line << " [" << t_self->name << "]";
  line << " " << text;
  w.trace.push_back(line.str());
}

void Error(const std::string& text) {
  World& w = W();
  w.errors.push_back(text);
  Trace("ERROR " + text);
}

bool TakeFault(KernelFault kind) {
  uint32_t& countdown = W().faults[static_cast<size_t>(kind)];
  if (countdown == 0) return false;
  return --countdown == 0;
}

void SetIrql(KIRQL irql) {
  t_self->irql = irql;
}

void Enter() {
  World& w = W();
  if (t_self == nullptr || w.current != t_self) {
    std::fprintf(stderr, "kernel stand-in: kernel call from a thread that does not hold the simulated CPU\n");
    std::abort();
  }
  Checkpoint();
}

void Checkpoint() {
  World& w = W();
  if (w.inCheckpoint || w.inDevice > 0) return;
  w.inCheckpoint = true;
  RunDueEvents();
  ExpireTimers();
  ExpireWaits();
  w.inCheckpoint = false;
  DeliverInterrupts();
  DrainDpcs();
}

void RunDueEvents() {
  World& w = W();
  while (!w.events.empty() && w.events.begin()->first.first <= w.now) {
    auto node = w.events.extract(w.events.begin());
    w.eventTimes.erase(node.key().second);
    Trace("hardware event " + std::to_string(node.key().second));
    const bool outerFiring = w.firingEvent;
    const uint64_t outerDue = w.firingDue;
    w.firingEvent = true;
    w.firingDue = node.key().first;
    ++w.inDevice;
    node.mapped()();
    --w.inDevice;
    w.firingEvent = outerFiring;
    w.firingDue = outerDue;
  }
}

// ---------------------------------------------------------------------------
// Waiting and waking
// ---------------------------------------------------------------------------
namespace {

bool Signalled(DISPATCHER_HEADER* h, ThreadRec* r) {
  if (h->Type == MutantObject) {
    return h->SignalState > 0 || reinterpret_cast<KMUTEX*>(h)->OwnerThread == r->object;
  }
  return h->SignalState > 0;
}

void Consume(DISPATCHER_HEADER* h, ThreadRec* r) {
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      h->SignalState = 0;
      break;
    case MutantObject: {
      auto* mutex = reinterpret_cast<KMUTEX*>(h);
      h->SignalState -= 1;
      if (mutex->OwnerThread != r->object) r->ownedMutexes.push_back(mutex);
      mutex->OwnerThread = r->object;
      break;
    }
    default:
      break;
  }
}

bool TrySatisfy(ThreadRec* r, NTSTATUS* result) {
  if (r->waitObjects.empty()) return false;
  if (r->waitType == WaitAny) {
    for (size_t i = 0; i < r->waitObjects.size(); ++i) {
      if (Signalled(r->waitObjects[i], r)) {
        Consume(r->waitObjects[i], r);
        *result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        return true;
      }
    }
    return false;
  }
  for (auto* h : r->waitObjects) {
    if (!Signalled(h, r)) return false;
  }
  for (auto* h : r->waitObjects) Consume(h, r);
  *result = STATUS_WAIT_0;
  return true;
}

std::string DescribeObject(DISPATCHER_HEADER* h) {
  World& w = W();
  switch (h->Type) {
    case EventNotificationObject:
      return "notification event " + Hex(reinterpret_cast<uintptr_t>(h));
    case EventSynchronizationObject:
      return "synchronization event " + Hex(reinterpret_cast<uintptr_t>(h));
    case TimerNotificationObject:
    case TimerSynchronizationObject:
      return "timer " + Hex(reinterpret_cast<uintptr_t>(h));
    case ThreadObject: {
      auto* t = reinterpret_cast<KTHREAD*>(h);
      return "end of thread '" + (t->rec ? t->rec->name : std::string("?")) + "'";
    }
    case MutantObject: {
      auto* m = reinterpret_cast<KMUTEX*>(h);
      std::string owner = "nobody";
      for (auto& t : w.threads) {
        if (t->object != nullptr && t->object == m->OwnerThread) owner = "'" + t->name + "'";
      }
      return "mutex " + Hex(reinterpret_cast<uintptr_t>(h)) + " held by " + owner;
    }
    default:
      return "object " + Hex(reinterpret_cast<uintptr_t>(h));
  }
}

// "waits (KeWaitForSingleObject, Executive) for notification event 0x..."
std::string WaitText(ThreadRec* t) {
  std::string text = "waits (" + t->waitReason + ")";
  if (t->spinWait != nullptr) text += " for spin lock " + Hex(reinterpret_cast<uintptr_t>(t->spinWait));
  for (size_t i = 0; i < t->waitObjects.size(); ++i) {
    text +=
        (i == 0 ? " for " : (t->waitType == WaitAll ? " and " : " or ")) + DescribeObject(t->waitObjects[i]);
  }
  if (t->hasDeadline) text += " until t=" + std::to_string(t->deadline) + "ns";
  return text;
}

std::string DescribeWait(ThreadRec* t) {
  return "thread '" + t->name + "' " + WaitText(t);
}

// A thread that keeps a processor while another runs: preempted at
// DISPATCH_LEVEL or above (nothing takes that processor from it), or
// spinning for a spin lock. Only the two-processor mode preempts.
bool HoldsProcessor(const ThreadRec* t) {
  return (t->state == ThreadState::Ready && t->irql >= DISPATCH_LEVEL) ||
         (t->state == ThreadState::Waiting && t->spinWait != nullptr);
}

bool Eligible(const World& w, const ThreadRec* t) {
  if (t->state != ThreadState::Ready) return false;
  if (w.exclusiveHost == nullptr || t->system || t == w.exclusiveHost) return true;
  // A host thread preempted at DISPATCH_LEVEL holds its processor whatever
  // the program keeps out.
  return w.options.processors > 1 && t->irql >= DISPATCH_LEVEL;
}

ThreadRec* PickReady(World& w) {
  // A thread the program keeps out while a host holds the CPU alone is not
  // ready for this pick.
  auto eligible = [&w](const ThreadRec* t) { return Eligible(w, t); };
  size_t ready = 0;
  for (auto& t : w.threads) ready += eligible(t.get());
  if (ready == 0) return nullptr;
  size_t pick = 0;
  if (ready > 1) {
    ++w.scheduleChoices;
    g_choicesInProcess.fetch_add(1, std::memory_order_relaxed);
    pick = w.rng() % ready;
  }
  for (auto& t : w.threads) {
    if (!eligible(t.get()) || pick-- != 0) continue;
    if (ready > 1) w.scheduleDigest = (w.scheduleDigest ^ (uint64_t(t->id) << 8 ^ ready)) * 0x100000001b3ull;
    return t.get();
  }
  return nullptr;
}

bool NextDeadline(World& w, uint64_t* due) {
  bool any = false;
  uint64_t best = UINT64_MAX;
  if (!w.timers.empty()) best = std::min(best, w.timers.begin()->first.first), any = true;
  if (!w.events.empty()) best = std::min(best, w.events.begin()->first.first), any = true;
  for (auto& t : w.threads) {
    if (t->state == ThreadState::Waiting && t->hasDeadline) best = std::min(best, t->deadline), any = true;
  }
  *due = std::max<uint64_t>(best, w.now);
  return any;
}

void ReportStuck(World& w, const char* why) {
  std::string report = std::string("deadlock: ") + why;
  for (auto& t : w.threads) {
    if (t->state == ThreadState::Waiting) report += "\n  " + DescribeWait(t.get());
  }
  Error(report);
  // The host threads (a test's own thread) get their wait back with a failure
  // they can see; system threads stay where they are until abandoned.
  for (auto& t : w.threads) {
    if (t->state == ThreadState::Waiting && !t->system) {
      t->waitResult = STATUS_POSSIBLE_DEADLOCK;
      t->state = ThreadState::Ready;
    }
  }
}

}  // namespace

std::string DescribeSystemThread(ThreadRec* t) {
  std::string text = "system thread '" + t->name + "' (start routine " +
                     RoutineName(reinterpret_cast<const void*>(t->routine)) + ")";
  if (t->state == ThreadState::Waiting) return text + " still " + WaitText(t);
  return text + " still running";
}

void ReportLiveSystemThreads(const std::string& when) {
  World& w = W();
  std::vector<std::string> live;
  {
    std::lock_guard<std::mutex> lk(w.m);
    for (auto& t : w.threads) {
      if (t->system && !t->processor && t->state != ThreadState::Terminated)
        live.push_back(DescribeSystemThread(t.get()));
    }
  }
  for (const std::string& text : live) Error(when + " with " + text);
}

void WakeWaiters() {
  World& w = W();
  std::vector<ThreadRec*> waiting;
  {
    std::lock_guard<std::mutex> lk(w.m);
    for (auto& t : w.threads) {
      if (t->state == ThreadState::Waiting && !t->waitObjects.empty()) waiting.push_back(t.get());
    }
  }
  std::sort(waiting.begin(), waiting.end(),
            [](ThreadRec* a, ThreadRec* b) { return a->waitSeq < b->waitSeq; });
  for (ThreadRec* t : waiting) {
    NTSTATUS result;
    if (TrySatisfy(t, &result)) {
      std::lock_guard<std::mutex> lk(w.m);
      t->waitResult = result;
      t->state = ThreadState::Ready;
    }
  }
}

void ExpireWaits() {
  World& w = W();
  std::lock_guard<std::mutex> lk(w.m);
  for (auto& t : w.threads) {
    if (t->state == ThreadState::Waiting && t->hasDeadline && t->deadline <= w.now) {
      t->waitResult = t->waitObjects.empty() ? STATUS_SUCCESS : STATUS_TIMEOUT;
      t->state = ThreadState::Ready;
    }
  }
}

void AdvanceTo(uint64_t when) {
  World& w = W();
  if (when > w.now) {
    w.now = when;
    Trace("clock advances");
  }
  Checkpoint();
}

void WaitForCpu(ThreadRec* self) {
  World& w = W();
  for (;;) {
    self->turn.Take();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.current == self) return;
  }
}

void SwitchAway(ThreadRec* self) {
  World& w = W();
  std::unique_lock<std::mutex> lk(w.m);
  const uint64_t start = w.now;
  ThreadRec* handTo = nullptr;
  for (;;) {
    ThreadRec* next = PickReady(w);
    if (next != nullptr) {
      // Written while this thread still owns the CPU: once `next` is marked
      // running it may run and trace concurrently.
      if (next != self && w.options.trace) Trace("switch to '" + next->name + "'");
      next->state = ThreadState::Running;
      w.current = next;
      if (next != self) handTo = next;
      break;
    }
    bool anyWaiting = false;
    bool hostWaiting = false;
    for (auto& t : w.threads) {
      if (t->state == ThreadState::Waiting) {
        anyWaiting = true;
        if (!t->system && t->drivesClock) hostWaiting = true;
      }
    }
    uint64_t due;
    // Queued DPCs run first: here with one processor, on the second
    // processor's thread (picked above) with two.
    if (anyWaiting && !w.dpcQueue.empty() && w.options.processors < 2) {
      lk.unlock();
      AdvanceTo(w.now);
      lk.lock();
      continue;
    }
    // A host thread leaving the kernel keeps the clock going only for a host
    // thread waiting inside (virtual time). Otherwise the machine idles: in
    // real time the pacer keeps the clock, in virtual time it stands still
    // until a host thread waits - else the leaving thread would run the clock
    // for as long as hardware events keep coming and nothing wakes.
    if (self->state == ThreadState::Detached && (w.options.realTime || !hostWaiting)) {
      w.current = nullptr;
      break;
    }
    // So does every thread that blocks or ends in virtual time while no
    // host thread that drives the clock waits: a system thread (the card's
    // workers, a poller) or a watcher. Running the clock for them would run
    // it for as long as the wall clock lets pass before a host thread comes
    // back, and a seeded run would depend on it. The machine idles; a thread
    // waiting is woken when time comes to its deadline again.
    if (!w.options.realTime && !hostWaiting) {
      w.current = nullptr;
      break;
    }
    if (anyWaiting && NextDeadline(w, &due)) {
      if (hostWaiting && !w.options.realTime && due - start > kStuckHorizonNs) {
        lk.unlock();
        ReportStuck(w, "no thread became runnable in 24 hours of virtual time");
        lk.lock();
        continue;
      }
      if (w.options.realTime) {
        auto offset = std::chrono::nanoseconds(
            static_cast<int64_t>(static_cast<double>(due - w.wallStartVirtual) / w.options.realTimeScale));
        auto target = w.wallStart + offset;
        bool woken = w.idleCv.wait_until(lk, target, [&] {
          for (auto& t : w.threads) {
            if (t->state == ThreadState::Ready) return true;
          }
          return false;
        });
        if (woken) continue;
      }
      lk.unlock();
      AdvanceTo(due);
      lk.lock();
      continue;
    }
    // In real time a host thread outside the kernel may still set what the
    // waiters wait for; only a virtual-time machine knows nobody will.
    if (hostWaiting && !w.options.realTime) {
      lk.unlock();
      ReportStuck(w, "nothing can run and nothing is due");
      lk.lock();
      continue;
    }
    w.current = nullptr;  // idle until a host thread attaches
    break;
  }
  // A thread leaving for good may be forgotten as soon as the lock is given
  // up: decide before, touch nothing of it after.
  const bool leaving = self->state == ThreadState::Terminated || self->state == ThreadState::Detached;
  const bool kept = w.current == self;
  lk.unlock();
  if (handTo != nullptr) handTo->turn.Give();
  if (!leaving && !kept) WaitForCpu(self);
}

// ---------------------------------------------------------------------------
// The second processor
//
// With one processor a thread gives the CPU up only at a blocking point, so
// code between two blocking points runs as if atomic and races that need two
// processors never show. With two (KernelWorldOptions::processors,
// TVB_KERNEL_CPUS=2) the running thread may also lose the CPU at the points
// where two processors meet: a spin lock's acquire and release, an IRQL drop,
// a DPC queued, either side of an interlocked operation (interlocked.h), a
// stream-pointer or pin-list call of the kernel-streaming stand-in. Still
// one thread runs at a time: a switch stands for the other processor running
// while this one is between two such points, and whether a switch happens,
// and to which thread, is drawn from the schedule seed, so a failing run
// replays. Code between switch points still runs as a whole (the
// interleavings found are a subset of a real machine's, never more).
//
// What the real machine forbids stays forbidden. A thread at DISPATCH_LEVEL
// or above keeps its processor while preempted (HoldsProcessor), and so does
// one spinning for a spin lock; a switch is taken only when what then holds a
// processor fits on two (the thread switched to runs on one). So a thread
// preempted inside a spin lock leaves one processor to everything else; a
// thread that then wants that lock spins: it is counted (KernelSchedule::
// spins), marked waiting for the lock, and the CPU goes straight back to the
// holder (SpinOn), as the other processor would spin until it released.
// Interrupt locks and ISRs are never split: nothing switches above
// DISPATCH_LEVEL.
//
// Deferred calls: the second processor is a kernel thread of its own
// ("processor 1") that takes DPCs from the one queue while the thread holding
// the CPU is at DISPATCH_LEVEL or above (so cannot run them) and a switch
// point hands it the CPU; a DPC it runs can itself be preempted at a switch
// point inside, while its owner runs on. DPCs still run on the current
// processor whenever its IRQL drops, as with one, so none waits longer than
// it would there; those that fall due while every thread waits (the clock
// moving on) run on the second processor's thread. KeFlushQueuedDpcs also
// waits for DPCs running anywhere.
//
// A switch point is a switch only where it is a whole call of a thread
// running for itself: never inside the stand-in's own delivery of hardware
// events, timers and ISRs, nor in a thread that blocked and moves the clock
// on for the machine.
// ---------------------------------------------------------------------------
bool TwoProcessors() {
  return g_world != nullptr && g_world->options.processors > 1;
}

namespace {
// Of every (seeded) switch point with somewhere to go, the share that
// switches is candidates / (candidates + kStayWeight).
constexpr uint64_t kStayWeight = 3;

void NoteChoice(World& w, uint64_t taken, uint64_t among) {
  ++w.scheduleChoices;
  g_choicesInProcess.fetch_add(1, std::memory_order_relaxed);
  w.scheduleDigest = (w.scheduleDigest ^ (taken << 8 ^ among)) * 0x100000001b3ull;
}

// Under the scheduler's lock: `self` stops where it is (ready, or waiting
// for what it spins on) and `next` runs.
void HandOver(World& w, std::unique_lock<std::mutex>& lk, ThreadRec* self, ThreadRec* next) {
  if (w.options.trace) Trace("switch to '" + next->name + "'");
  next->state = ThreadState::Running;
  w.current = next;
  lk.unlock();
  next->turn.Give();
  WaitForCpu(self);
}
}  // namespace

void SwitchPoint() {
  World& w = W();
  ThreadRec* self = t_self;
  if (w.options.processors < 2 || self == nullptr || w.current != self) return;
  // Inside the stand-in's own delivery of events, timers and interrupts, in
  // an ISR or an interrupt lock, unwinding, or not running for itself (a
  // thread that blocked moves the clock on for the machine): no switch.
  if (self->state != ThreadState::Running || w.inCheckpoint || w.inDevice > 0 || w.deliveringInterrupts ||
      self->irql > DISPATCH_LEVEL || self->unwinding)
    return;
  std::unique_lock<std::mutex> lk(w.m);
  size_t holders = self->irql >= DISPATCH_LEVEL ? 1 : 0;
  for (auto& t : w.threads) holders += t.get() != self && HoldsProcessor(t.get());
  // `next` runs on a processor of its own or on the one it holds; the rest
  // hold at most one between them.
  auto fits = [&](const ThreadRec* next) {
    return next != self && Eligible(w, next) && holders - (HoldsProcessor(next) ? 1 : 0) <= 1;
  };
  size_t candidates = 0;
  for (auto& t : w.threads) candidates += fits(t.get());
  if (candidates == 0) return;
  uint64_t pick = w.rng() % (candidates + kStayWeight);
  if (pick >= candidates) {
    NoteChoice(w, self->id, candidates);
    return;
  }
  for (auto& t : w.threads) {
    if (!fits(t.get()) || pick-- != 0) continue;
    NoteChoice(w, t->id, candidates);
    self->state = ThreadState::Ready;
    HandOver(w, lk, self, t.get());
    return;
  }
}

void InterlockedSwitchPoint() {
  // The thread's own record first: a host thread outside the kernel must not
  // read the machine pointer another thread may be changing.
  if (t_self == nullptr || g_world == nullptr) return;
  SwitchPoint();
}

void SpinOn(ThreadRec* self, ThreadRec* holder) {
  World& w = W();
  std::unique_lock<std::mutex> lk(w.m);
  ++w.spins;
  self->state = ThreadState::Waiting;
  HandOver(w, lk, self, holder);
}

namespace {
// The second processor's thread: DPCs while there are any, else idle until
// one is queued (NoteDpcQueue).
void ProcessorMain(PVOID) {
  World& w = W();
  ThreadRec* self = t_self;
  while (!self->abort) {
    if (w.dpcQueue.empty()) {
      {
        std::lock_guard<std::mutex> lk(w.m);
        self->state = ThreadState::Idle;
      }
      SwitchAway(self);
      continue;
    }
    KDPC* dpc = w.dpcQueue.front();
    w.dpcQueue.erase(w.dpcQueue.begin());
    dpc->DpcData = nullptr;
    RunDpc(dpc);
    SwitchPoint();  // back from DISPATCH_LEVEL
  }
}
}  // namespace

void NoteDpcQueue() {
  World& w = W();
  ThreadRec* p = w.otherProcessor;
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lk(w.m);
  if (p->state == ThreadState::Idle && !w.dpcQueue.empty()) {
    p->state = ThreadState::Ready;
  } else if (p->state == ThreadState::Ready && p->irql == PASSIVE_LEVEL && w.dpcQueue.empty()) {
    // Between two DPCs, and this processor ran the rest: nothing to switch
    // to it for.
    p->state = ThreadState::Idle;
  }
}

void WaitForDpcsElsewhere() {
  World& w = W();
  ThreadRec* self = t_self;
  while (w.options.processors > 1 && (!w.runningDpcs.empty() || !w.dpcQueue.empty())) {
    {
      std::lock_guard<std::mutex> lk(w.m);
      self->state = ThreadState::Ready;
    }
    SwitchAway(self);
    DrainDpcs();
  }
}

NTSTATUS WaitCommon(std::vector<DISPATCHER_HEADER*> objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                    const std::string& reason) {
  Enter();
  World& w = W();
  ThreadRec* self = t_self;
  const bool poll = timeout != nullptr && timeout->QuadPart == 0;
  if (self->irql > DISPATCH_LEVEL || (self->irql == DISPATCH_LEVEL && !poll)) {
    Error("wait at IRQL " + std::to_string(self->irql) + " (" + reason + ")");
    return STATUS_UNSUCCESSFUL;
  }
  if (self->unwinding) return STATUS_UNSUCCESSFUL;
  if (self->spinLocksHeld > 0 && !poll) Error("spin lock held across a blocking point (" + reason + ")");

  self->waitObjects = std::move(objects);
  self->waitType = type;
  NTSTATUS result;
  if (TrySatisfy(self, &result)) {
    self->waitObjects.clear();
    return result;
  }
  if (poll) {
    self->waitObjects.clear();
    return STATUS_TIMEOUT;
  }
  self->hasDeadline = timeout != nullptr;
  if (timeout != nullptr) {
    if (timeout->QuadPart < 0) {
      self->deadline = RelativeBase() + static_cast<uint64_t>(-(timeout->QuadPart)) * 100;
    } else {
      const int64_t ahead = timeout->QuadPart - (kBootSystemTime + static_cast<int64_t>(w.now / 100));
      self->deadline = w.now + (ahead > 0 ? static_cast<uint64_t>(ahead) * 100 : 0);
    }
  }
  self->waitSeq = ++w.waitSeq;
  self->waitReason = reason;
  {
    std::lock_guard<std::mutex> lk(w.m);
    self->state = ThreadState::Waiting;
  }
  SwitchAway(self);
  self->waitObjects.clear();
  self->hasDeadline = false;
  if (self->abort && !self->unwinding) {
    self->unwinding = true;
    throw ThreadAbort{};
  }
  return self->waitResult;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
void DereferenceThread(KTHREAD* thread) {
  if (--thread->references == 0) {
    if (thread->rec != nullptr && thread->rec->object == thread) thread->rec->object = nullptr;
    delete thread;
  }
}

namespace {

KTHREAD* NewThreadObject(ThreadRec* rec, LONG references) {
  auto* object = new KTHREAD{};
  object->Header.Type = ThreadObject;
  object->Header.SignalState = 0;
  object->rec = rec;
  object->references = references;
  return object;
}

void ThreadEntry(void* argument) {
  auto* rec = static_cast<ThreadRec*>(argument);
  t_self = rec;
  WaitForCpu(rec);
  if (!rec->abort) {
    try {
      rec->routine(rec->context);
    } catch (const ThreadExit&) {
    } catch (const ThreadAbort&) {
    }
  }
  OnThreadTerminated(rec);
  t_self = nullptr;
}

void ReapTerminated(World& w) {
  std::vector<std::unique_ptr<ThreadRec>> done;
  {
    std::lock_guard<std::mutex> lk(w.m);
    for (auto it = w.threads.begin(); it != w.threads.end();) {
      ThreadRec* t = it->get();
      bool finished = (t->state == ThreadState::Terminated || t->state == ThreadState::Detached) &&
                      t != w.current && t != t_self;
      if (finished) {
        done.push_back(std::move(*it));
        it = w.threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (t->thread.joinable()) t->thread.join();
    if (t->object != nullptr) t->object->rec = nullptr;
  }
}

void StartOtherProcessor(World& w) {
  auto owned = std::make_unique<ThreadRec>();
  ThreadRec* rec = owned.get();
  rec->system = true;
  rec->processor = true;
  rec->routine = &ProcessorMain;
  rec->state = ThreadState::Idle;
  rec->object = NewThreadObject(rec, 1);
  {
    std::lock_guard<std::mutex> lk(w.m);
    // Out of the drivers' numbering: their threads keep the names ("thread
    // 3") they have on one processor.
    rec->id = 0xFFFFFF;
    rec->name = "processor 1";
    w.threads.push_back(std::move(owned));
  }
  w.otherProcessor = rec;
  rec->thread = HostThread(&ThreadEntry, rec);
}

// Ends the second processor's thread once it is idle (a DPC it is running
// runs to its end), or unwinds it from a spin it cannot end (the holder was
// abandoned).
void StopOtherProcessor(World& w) {
  ThreadRec* p = w.otherProcessor;
  if (p == nullptr || t_self == nullptr || w.current != t_self) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(w.m);
      if (p->state == ThreadState::Terminated) break;
      if (p->state == ThreadState::Idle || p->state == ThreadState::Waiting) {
        p->abort = true;
        p->state = ThreadState::Ready;
      }
      t_self->state = ThreadState::Ready;
    }
    SwitchAway(t_self);
  }
  w.otherProcessor = nullptr;
}

}  // namespace

void OnThreadTerminated(ThreadRec* rec) {
  World& w = W();
  if (rec->irql != PASSIVE_LEVEL) {
    Error("thread '" + rec->name + "' ended at IRQL " + std::to_string(rec->irql));
    rec->irql = PASSIVE_LEVEL;
  }
  if (rec->spinLocksHeld > 0) Error("thread '" + rec->name + "' ended holding a spin lock");
  // Mutexes it still owns are abandoned to their next waiter.
  for (KMUTEX* m : rec->ownedMutexes) {
    if (!rec->abort)
      Error("thread '" + rec->name + "' ended owning mutex " + Hex(reinterpret_cast<uintptr_t>(m)));
    m->OwnerThread = nullptr;
    m->Abandoned = TRUE;
    m->Header.SignalState = 1;
  }
  rec->ownedMutexes.clear();
  if (rec->object != nullptr) rec->object->Header.SignalState = 1;
  {
    std::lock_guard<std::mutex> lk(w.m);
    rec->state = ThreadState::Terminated;
  }
  Trace("thread '" + rec->name + "' ends");
  WakeWaiters();
  if (rec->object != nullptr) DereferenceThread(rec->object);
  SwitchAway(rec);
}

namespace {

ThreadRec* Attach(const char* name, bool drivesClock = true) {
  World& w = W();
  auto owned = std::make_unique<ThreadRec>();
  ThreadRec* rec = owned.get();
  rec->name = name;
  rec->system = false;
  rec->drivesClock = drivesClock;
  rec->object = NewThreadObject(rec, 1);
  std::unique_lock<std::mutex> lk(w.m);
  rec->id = w.nextThreadId++;
  w.threads.push_back(std::move(owned));
  t_self = rec;
  if (w.current == nullptr) {
    rec->state = ThreadState::Running;
    w.current = rec;
    return rec;
  }
  rec->state = ThreadState::Ready;
  g_choicesInProcess.fetch_add(1, std::memory_order_relaxed);
  w.idleCv.notify_all();
  lk.unlock();
  WaitForCpu(rec);
  return rec;
}

void Detach() {
  World& w = W();
  ThreadRec* self = t_self;
  Enter();
  if (self->irql != PASSIVE_LEVEL) Error("host thread left the kernel at IRQL " + std::to_string(self->irql));
  if (self->spinLocksHeld > 0) Error("host thread left the kernel holding a spin lock");
  self->irql = PASSIVE_LEVEL;
  if (self->object != nullptr) {
    self->object->Header.SignalState = 1;
    DereferenceThread(self->object);
  }
  {
    std::lock_guard<std::mutex> lk(w.m);
    // Host threads that left before are forgotten here, by the CPU's owner:
    // a host program enters the kernel for every client call, and a list
    // growing with each one made every scheduling step slower (a recording
    // of minutes ended up crawling). Their threads no longer touch them.
    if (w.exclusiveHost == self) w.exclusiveHost = nullptr;
    std::erase_if(w.threads, [&](const std::unique_ptr<ThreadRec>& t) {
      if (t.get() == self || t->system || t->state != ThreadState::Detached) return false;
      if (t->object != nullptr) t->object->rec = nullptr;
      return true;
    });
    self->state = ThreadState::Detached;
  }
  WakeWaiters();
  SwitchAway(self);
  t_self = nullptr;
}

uint64_t WallVirtualNow(World& w) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - w.wallStart);
  return w.wallStartVirtual +
         static_cast<uint64_t>(static_cast<double>(elapsed.count()) * w.options.realTimeScale);
}

// True when a thread other than the caller is ready for the CPU.
bool OthersReady(World& w) {
  std::lock_guard<std::mutex> lk(w.m);
  for (auto& t : w.threads) {
    if (t.get() != t_self && t->state == ThreadState::Ready) return true;
  }
  return false;
}

// Real-time mode: every few milliseconds takes the CPU like a host thread and
// brings virtual time up to the wall clock, firing what fell due on the way.
void PacerMain() {
  World& w = W();
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(w.m);
      if (w.pacerCv.wait_for(lk, std::chrono::milliseconds(2), [&] { return w.pacerStop; })) break;
    }
    Attach("clock");
    const uint64_t target = WallVirtualNow(w);
    // What fell due up to the wall clock fires in order, each at its own
    // time; the bound keeps a callback that re-arms itself at once from
    // holding the clock here.
    uint64_t due;
    // The deadline scan reads the thread list, which host threads attaching
    // meanwhile change under the scheduler's lock.
    auto nextDue = [&] {
      std::lock_guard<std::mutex> lk(w.m);
      return NextDeadline(w, &due);
    };
    // The threads a step made ready run at its instant, before the clock
    // moves on: the clock thread leaves them the CPU, and the catch-up goes
    // on as they wait (a waiting thread brings the clock up to the wall
    // clock too) or at its next round. Holding the CPU through every step
    // starved them whenever the machine is slower than the wall clock (a
    // sanitizer's build): the card's events kept firing and a program never
    // got to read what they brought.
    bool caughtUp = true;
    for (int round = 0; round < 10000 && nextDue() && due <= target; ++round) {
      AdvanceTo(due);
      if (OthersReady(w)) {
        caughtUp = false;
        break;
      }
    }
    if (caughtUp && target > w.now) w.now = target;
    Detach();
  }
  std::lock_guard<std::mutex> lk(w.m);
  w.pacerDone = true;
}

}  // namespace

uint64_t RelativeBase() {
  World& w = W();
  if (!w.options.realTime) return w.now;
  return std::max<uint64_t>(w.now, WallVirtualNow(w));
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
HANDLE NewHandle(HandleEntry entry) {
  World& w = W();
  uintptr_t value = w.nextHandle;
  w.nextHandle += 4;
  w.handles.emplace(value, std::move(entry));
  return reinterpret_cast<HANDLE>(value);
}

HandleEntry* FindHandle(HANDLE handle) {
  World& w = W();
  auto it = w.handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == w.handles.end() ? nullptr : &it->second;
}

}  // namespace ki

using namespace ki;

// ---------------------------------------------------------------------------
// Kernel services implemented here
// ---------------------------------------------------------------------------
PKTHREAD KeGetCurrentThread() {
  Enter();
  return Self()->object;
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, CLIENT_ID* clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
  Enter();
  World& w = W();
  if (Self()->irql != PASSIVE_LEVEL) {
    Error("PsCreateSystemThread at IRQL " + std::to_string(Self()->irql));
    return STATUS_INVALID_PARAMETER;
  }
  if (threadHandle == nullptr || startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  if (TakeFault(KernelFault::Thread)) return STATUS_INSUFFICIENT_RESOURCES;
  ReapTerminated(w);

  auto owned = std::make_unique<ThreadRec>();
  ThreadRec* rec = owned.get();
  rec->system = true;
  rec->routine = startRoutine;
  rec->context = startContext;
  rec->state = ThreadState::Ready;
  rec->object = NewThreadObject(rec, 2);  // the running thread and the handle
  {
    std::lock_guard<std::mutex> lk(w.m);
    rec->id = w.nextThreadId++;
    rec->name = "thread " + std::to_string(rec->id);
    w.threads.push_back(std::move(owned));
  }
  rec->thread = HostThread(&ThreadEntry, rec);
  HandleEntry entry{};
  entry.kind = HandleKind::Thread;
  entry.thread = rec->object;
  *threadHandle = NewHandle(entry);
  if (clientId != nullptr) {
    clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(rec->id) * 4);
  }
  Trace("creates '" + rec->name + "'");
  return STATUS_SUCCESS;
}

void ki::StartKernelThread(const std::string& name, PKSTART_ROUTINE routine, PVOID context) {
  World& w = W();
  ReapTerminated(w);
  auto owned = std::make_unique<ThreadRec>();
  ThreadRec* rec = owned.get();
  rec->system = true;
  rec->routine = routine;
  rec->context = context;
  rec->state = ThreadState::Ready;
  rec->object = NewThreadObject(rec, 1);  // the running thread's only
  {
    std::lock_guard<std::mutex> lk(w.m);
    rec->id = w.nextThreadId++;
    rec->name = name + " " + std::to_string(rec->id);
    w.threads.push_back(std::move(owned));
  }
  rec->thread = HostThread(&ThreadEntry, rec);
  Trace("creates '" + rec->name + "'");
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  Enter();
  ThreadRec* self = Self();
  if (!self->system) return STATUS_INVALID_PARAMETER;
  if (self->irql != PASSIVE_LEVEL) Error("PsTerminateSystemThread at IRQL " + std::to_string(self->irql));
  throw ThreadExit{exitStatus};
}

KPRIORITY KeSetPriorityThread(PKTHREAD, KPRIORITY priority) {
  Enter();
  return priority;  // one CPU, no preemption: priorities change nothing
}

namespace {
OBJECT_TYPE* g_threadType = nullptr;
}
POBJECT_TYPE* PsThreadType = &g_threadType;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* object,
                                   OBJECT_HANDLE_INFORMATION*) {
  Enter();
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr || object == nullptr) return STATUS_INVALID_HANDLE;
  if (entry->kind != HandleKind::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
  ++entry->thread->references;
  *object = entry->thread;
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
  Enter();
  ++static_cast<KTHREAD*>(object)->references;
}

void ObDereferenceObject(PVOID object) {
  Enter();
  DereferenceThread(static_cast<KTHREAD*>(object));
}

NTSTATUS ZwClose(HANDLE handle) {
  Enter();
  World& w = W();
  if (Self()->irql != PASSIVE_LEVEL) {
    Error("ZwClose above PASSIVE_LEVEL (IRQL " + std::to_string(Self()->irql) + ")");
    return STATUS_UNSUCCESSFUL;
  }
  auto it = w.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == w.handles.end()) {
    Error("ZwClose of an unknown handle " + Hex(reinterpret_cast<uintptr_t>(handle)));
    return STATUS_INVALID_HANDLE;
  }
  if (it->second.kind == HandleKind::Thread) DereferenceThread(it->second.thread);
  w.handles.erase(it);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// KernelWorld
// ---------------------------------------------------------------------------
uint64_t KernelScheduleSeed() {
  const char* text = std::getenv("TVB_KERNEL_SEED");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  errno = 0;
  // Whole decimal numbers only, as every other setting ("010" is ten).
  const unsigned long long seed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || *text < '0' || *text > '9') {
    std::fprintf(stderr,
                 "kernel stand-in: TVB_KERNEL_SEED=%s is not a schedule seed (a whole decimal number)\n",
                 text);
    std::exit(2);
  }
  return seed;
}

int KernelProcessorCount() {
  const char* text = std::getenv("TVB_KERNEL_CPUS");
  if (text == nullptr || *text == '\0') return 1;
  bool digits = true;
  for (const char* c = text; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
  const unsigned long count = digits ? std::strtoul(text, nullptr, 10) : 0;
  if (count == 1 || count == 2) return static_cast<int>(count);
  std::fprintf(stderr, "kernel stand-in: TVB_KERNEL_CPUS=%s is not a processor count (1 or 2)\n", text);
  std::exit(2);
}

void KernelSwitchPoint() {
  SwitchPoint();
}

size_t KernelHostThreadsMade() {
  return HostThreadsMade();
}

KernelSchedule KernelCurrentSchedule() {
  World& w = W();
  std::lock_guard<std::mutex> lk(w.m);
  return {w.options.seed, w.scheduleChoices, w.scheduleDigest, w.spins};
}

KernelWorld::KernelWorld(const KernelWorldOptions& options) {
  if (g_world != nullptr) {
    std::fprintf(stderr, "kernel stand-in: a KernelWorld already exists\n");
    std::abort();
  }
  g_world = new World();
  World& w = *g_world;
  w.options = options;
  w.rng.seed(options.seed);
  w.wallStart = std::chrono::steady_clock::now();
  if (options.processors != 1 && options.processors != 2) {
    std::fprintf(stderr, "kernel stand-in: a machine has 1 or 2 processors, not %d\n", options.processors);
    std::abort();
  }
  InitRegistry();
  if (options.attachCreator) Attach("host");
  if (options.processors > 1) StartOtherProcessor(w);
  if (options.realTime) w.pacer = std::thread(PacerMain);
}

KernelWorld::~KernelWorld() {
  World& w = W();
  if (t_self == nullptr) Attach("teardown");
  if (w.pacer.joinable()) {
    {
      std::lock_guard<std::mutex> lk(w.m);
      w.pacerStop = true;
    }
    w.pacerCv.notify_all();
    // The clock may be queued for the CPU: give it turns until it has gone.
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(w.m);
        if (w.pacerDone) break;
        t_self->state = ThreadState::Ready;
      }
      SwitchAway(t_self);
      std::this_thread::yield();
    }
    w.pacer.join();
  }
  // A thread still there now outlives the driver and everything it used; it
  // is unwound from its blocking point. Nobody can take the report from a
  // world that is going, so what was not taken goes to standard error.
  ReportLiveSystemThreads("the world ended");
  StopOtherProcessor(w);
  // Whether a program's schedule depends on its seed at all: a machine that
  // never chose among runnable threads runs the same under every seed.
  if (std::getenv("TVB_KERNEL_SCHEDULE_REPORT") != nullptr) {
    std::lock_guard<std::mutex> lk(w.m);
    std::fprintf(stderr, "kernel schedule: seed %llu, %llu choices among runnable threads",
                 static_cast<unsigned long long>(w.options.seed),
                 static_cast<unsigned long long>(w.scheduleChoices));
    if (w.options.processors > 1)
      std::fprintf(stderr, " on two processors, %llu spins", static_cast<unsigned long long>(w.spins));
    std::fprintf(stderr, "\n");
  }
  for (const std::string& error : w.errors) std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
  w.errors.clear();
  AbandonThreads();
  // Whatever is left is reported by Leftovers(); here it is only released.
  w.timers.clear();
  w.timerKeys.clear();
  w.dpcQueue.clear();
  w.events.clear();
  w.eventTimes.clear();
  if (t_self != nullptr && w.current == t_self) Detach();
  std::vector<std::unique_ptr<ThreadRec>> threads;
  {
    std::lock_guard<std::mutex> lk(w.m);
    threads.swap(w.threads);
  }
  for (auto& t : threads) {
    if (t->thread.joinable()) t->thread.join();
  }
  for (auto& [value, entry] : w.handles) {
    if (entry.kind == HandleKind::Thread && --entry.thread->references == 0) delete entry.thread;
  }
  for (auto& t : threads) {
    if (t->object != nullptr && t->object->rec == t.get()) t->object->rec = nullptr;
  }
  w.handles.clear();
  ReleaseAllInterrupts();
  ReleaseAllDevices();
  ReleaseAllMemory();
  for (auto& [block, info] : w.pool) std::free(block);
  w.pool.clear();
  delete g_world;
  g_world = nullptr;
}

void KernelWorld::FailNth(KernelFault kind, uint32_t n) {
  W().faults[static_cast<size_t>(kind)] = n;
}

uint32_t KernelWorld::PendingFault(KernelFault kind) const {
  return W().faults[static_cast<size_t>(kind)];
}

void KernelWorld::ClearFaults() {
  W().faults.fill(0);
}

std::vector<std::string> KernelWorld::TakeErrors() {
  std::vector<std::string> errors;
  errors.swap(W().errors);
  return errors;
}

KernelLeftovers KernelWorld::Leftovers() const {
  World& w = W();
  KernelLeftovers out;
  std::ostringstream detail;
  for (auto& [block, info] : w.pool) {
    ++out.poolBlocks;
    char tag[5] = {char(info.tag & 0xFF), char((info.tag >> 8) & 0xFF), char((info.tag >> 16) & 0xFF),
                   char(info.tag >> 24), 0};
    detail << "pool block " << Hex(reinterpret_cast<uintptr_t>(block)) << " of " << info.size
           << " bytes tagged '" << tag << "' (allocation #" << info.seq << ")\n";
  }
  {
    // Host threads attach (the real-time clock thread among them) under the
    // scheduler's lock without holding the CPU: holding the CPU does not
    // keep the thread list still.
    std::lock_guard<std::mutex> lk(w.m);
    for (auto& t : w.threads) {
      if (t->system && !t->processor && t->state != ThreadState::Terminated) {
        ++out.threads;
        detail << DescribeSystemThread(t.get()) << "\n";
      }
    }
  }
  for (auto& [key, timer] : w.timers) {
    ++out.timers;
    detail << "timer " << Hex(reinterpret_cast<uintptr_t>(timer)) << " still queued, due at t=" << key.first
           << "ns\n";
  }
  for (KDPC* dpc : w.dpcQueue) {
    ++out.dpcs;
    detail << "DPC " << Hex(reinterpret_cast<uintptr_t>(dpc)) << " still queued\n";
  }
  for (auto& [value, entry] : w.handles) {
    ++out.handles;
    detail << "handle " << Hex(value) << " still open";
    if (!entry.name.empty()) detail << " (" << entry.name << ")";
    detail << "\n";
  }
  out.lockedMdls = w.lockedMdls;
  if (w.lockedMdls) detail << w.lockedMdls << " MDL(s) still locked\n";
  out.dmaAdapters = w.dmaAdapters;
  if (w.dmaAdapters) detail << w.dmaAdapters << " DMA adapter(s) not put back\n";
  out.detail = detail.str();
  return out;
}

void KernelWorld::AbandonThreads() {
  World& w = W();
  ThreadRec* self = t_self;
  if (self == nullptr || w.current != self) return;
  auto live = [&] {
    std::lock_guard<std::mutex> lk(w.m);
    bool any = false;
    for (auto& t : w.threads) {
      if (!t->system || t->processor || t->state == ThreadState::Terminated) continue;
      any = true;
      t->abort = true;
      if (t->state == ThreadState::Waiting) {
        t->waitResult = STATUS_UNSUCCESSFUL;
        t->state = ThreadState::Ready;
      }
    }
    return any;
  };
  while (live()) {
    {
      std::lock_guard<std::mutex> lk(w.m);
      self->state = ThreadState::Ready;
    }
    SwitchAway(self);
  }
  ReapTerminated(w);
}

std::vector<std::string> KernelWorld::Trace() const {
  return W().trace;
}

size_t KernelWorld::HostThreadsWaitingForCpu() const {
  World& w = W();
  std::lock_guard<std::mutex> lk(w.m);
  size_t n = 0;
  for (auto& t : w.threads) n += !t->system && t->state == ThreadState::Ready;
  return n;
}

HwTime KernelWorld::Now() const {
  return W().now;
}

uint64_t KernelWorld::ScheduleChoicesInProcess() {
  return g_choicesInProcess.load(std::memory_order_relaxed);
}

void KernelWorld::NoteSeededDraw() {
  g_choicesInProcess.fetch_add(1, std::memory_order_relaxed);
}

KernelHostThreadScope::KernelHostThreadScope(const char* name, bool drivesClock) {
  Attach(name, drivesClock);
}

KernelHostThreadScope::~KernelHostThreadScope() {
  Detach();
}

// ---------------------------------------------------------------------------
// Clock hooks
// ---------------------------------------------------------------------------
HwTime HwNow() {
  return W().now;
}

namespace {
HwEventId ScheduleEvent(HwTime when, std::function<void()> callback) {
  World& w = W();
  HwEventId id = w.nextEventId++;
  w.events.emplace(std::make_pair(when, id), std::move(callback));
  w.eventTimes.emplace(id, when);
  return id;
}
}  // namespace

HwEventId HwScheduleAt(HwTime when, std::function<void()> callback) {
  return ScheduleEvent(std::max<uint64_t>(when, W().now), std::move(callback));
}

HwEventId HwScheduleAfter(HwTime delay, std::function<void()> callback) {
  // A hardware event that arms the next one runs off the device's own clock:
  // the delay counts from when it fell due, and one that falls due in the
  // past (the clock moved on meanwhile) runs at once with its own time kept.
  // From the wall clock (real time) or from a clock that bus time moved on,
  // a periodic event would stretch every period by how late it ran (48 kHz
  // audio slots 1-2 ms long in real time).
  World& w = W();
  if (w.firingEvent) return ScheduleEvent(w.firingDue + delay, std::move(callback));
  return HwScheduleAt(RelativeBase() + delay, std::move(callback));
}

bool HwCancelEvent(HwEventId id) {
  World& w = W();
  auto it = w.eventTimes.find(id);
  if (it == w.eventTimes.end()) return false;
  w.events.erase(std::make_pair(it->second, id));
  w.eventTimes.erase(it);
  return true;
}

void HwChargeBusTime(HwTime duration) {
  W().now += duration;
}
