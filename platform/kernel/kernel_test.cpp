/*
 * Tests the simulated kernel that driver code builds against: one simulated CPU with virtual time
 * and a seeded scheduler, IRQL with DPCs and timers, verifier reports, registry and file calls,
 * and device hooks for configuration space, mapped registers, interrupts, DMA and user buffers.
 * Each TEST_F gets a fresh machine from the KernelTest fixture, and the test body itself runs as a
 * kernel thread on it. Some tests call TearDown and SetUp themselves to build a second machine
 * within one test. Threads started with StartThread must be finished with Join, and verifier
 * reports are checked with ExpectErrors or TakeErrors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/world.h"

namespace {

// Packs the four characters low byte first, which is why the pool reports print it as 'Test'; kTag
// + 1 bumps only the low byte, so the bad-free report shows 'Uest'.
constexpr ULONG kTag = 'T' | ('e' << 8) | ('s' << 16) | (ULONG('t') << 24);

// Negative values mean a relative interval in 100 ns units, so 250 ms becomes -2,500,000.
LARGE_INTEGER RelativeMs(int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

// Starts a system thread and keeps its object so the test can wait for it.
PKTHREAD StartThread(PKSTART_ROUTINE routine, PVOID context) {
  // The handle is closed right after the object is referenced, so the returned pointer carries the
  // only reference the caller owns and Join must release it.
  HANDLE handle;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  return static_cast<PKTHREAD>(object);
}

// The wait completes once the thread routine has returned; call Join exactly once per StartThread,
// because it drops the reference StartThread took.
void Join(PKTHREAD thread) {
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
}

// ---------------------------------------------------------------------------
// The simulated CPU and virtual time
// ---------------------------------------------------------------------------
using SchedulerTest = KernelTest;

// Creating a thread and setting an event do not switch threads; the new thread runs only when this
// one blocks in Join.
TEST_F(SchedulerTest, ThreadsRunOnlyAtBlockingPointsAndEventsWakeThem) {
  struct Shared {
    KEVENT go;
    int steps = 0;
  } shared;
  KeInitializeEvent(&shared.go, NotificationEvent, FALSE);
  PKTHREAD t = StartThread(
      [](PVOID p) {
        auto* s = static_cast<Shared*>(p);
        KeWaitForSingleObject(&s->go, Executive, KernelMode, FALSE, nullptr);
        ++s->steps;
      },
      &shared);
  // The new thread has not run: this thread has not blocked yet.
  EXPECT_EQ(shared.steps, 0);
  // The event is signalled, but the waiter stays parked until this thread reaches a blocking
  // point.
  KeSetEvent(&shared.go, 0, FALSE);
  EXPECT_EQ(shared.steps, 0);
  Join(t);
  EXPECT_EQ(shared.steps, 1);
}

// 18000 delays of 100 ms add up to 1,800,000 ms, which is 30 minutes or 1.8e12 ns of virtual time,
// all done without real waiting.
TEST_F(SchedulerTest, ThirtyVirtualMinutesPassInstantly) {
  PKTHREAD t = StartThread(
      [](PVOID) {
        for (int i = 0; i < 18000; ++i) {
          LARGE_INTEGER step = RelativeMs(100);
          KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
      },
      nullptr);
  Join(t);
  // No real waiting happens; bench/kernel measures the wall time it takes.
  EXPECT_EQ(World().Now(), 30ull * 60 * 1000000000);
}

// Now() counts nanoseconds, so a 250 ms timeout leaves the clock at 250,000,000.
TEST_F(SchedulerTest, WaitTimesOutAtTheVirtualDeadline) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = RelativeMs(250);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(World().Now(), 250'000'000u);
  // A zero timeout only polls: the unsignalled event gives STATUS_TIMEOUT at once.
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

// A synchronization event resets itself as it releases a waiter, so each KeSetEvent frees exactly
// one of the two threads.
TEST_F(SchedulerTest, SynchronizationEventReleasesOneWaiterAtATime) {
  struct Shared {
    KEVENT gate;
    int woken = 0;
  } shared;
  KeInitializeEvent(&shared.gate, SynchronizationEvent, FALSE);
  auto body = [](PVOID p) {
    auto* s = static_cast<Shared*>(p);
    KeWaitForSingleObject(&s->gate, Executive, KernelMode, FALSE, nullptr);
    ++s->woken;
  };
  PKTHREAD a = StartThread(body, &shared);
  PKTHREAD b = StartThread(body, &shared);
  // The 1 ms delay lets both threads reach their wait before the gate is first set.
  LARGE_INTEGER step = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &step);
  KeSetEvent(&shared.gate, 0, FALSE);
  // After this delay one thread has run, and the state read below shows the event has already
  // reset to 0.
  KeDelayExecutionThread(KernelMode, FALSE, &step);
  EXPECT_EQ(shared.woken, 1);
  EXPECT_EQ(KeReadStateEvent(&shared.gate), 0);
  KeSetEvent(&shared.gate, 0, FALSE);
  Join(a);
  Join(b);
  EXPECT_EQ(shared.woken, 2);
}

// Two threads bump a counter with yields between; the interleaving is the
// seeded scheduler's choice, so one seed always gives one trace.
class SeededScheduleTest : public KernelTest {
 protected:
  // Hands the fixture the member below, so a test can change the seed and rebuild the machine with
  // TearDown and SetUp.
  KernelWorldOptions WorldOptions() const override { return world_options_; }
  // Seed 7 with tracing on; the trace is compared across two machines in the test below.
  KernelWorldOptions world_options_ = [] {
    KernelWorldOptions o;
    o.seed = 7;
    o.trace = true;
    return o;
  }();
};

// Each thread appends its id 20 times, with a zero delay after each append as a yield point, so
// the result holds 40 ids in scheduling order. Both threads are joined before returning, which
// keeps the stack-held Shared and Args alive for as long as they are used.
std::vector<int> RunRace() {
  struct Shared {
    std::vector<int> order;
  } shared;
  struct Args {
    Shared* s;
    int id;
  } a{&shared, 1}, b{&shared, 2};
  // A captureless lambda converts to the plain routine pointer that PsCreateSystemThread takes.
  auto routine = [](PVOID p) {
    auto* args = static_cast<Args*>(p);
    for (int i = 0; i < 20; ++i) {
      args->s->order.push_back(args->id);
      LARGE_INTEGER zero;
      zero.QuadPart = 0;
      KeDelayExecutionThread(KernelMode, FALSE, &zero);
    }
  };
  PKTHREAD ta = StartThread(routine, &a);
  PKTHREAD tb = StartThread(routine, &b);
  Join(ta);
  Join(tb);
  return shared.order;
}

// Runs the race twice on machines with the same seed and checks that both the id order and the
// scheduler trace match, then rebuilds with other seeds.
TEST_F(SeededScheduleTest, SameSeedGivesTheSameInterleavingAndTrace) {
  std::vector<int> first = RunRace();
  std::vector<std::string> firstTrace = World().Trace();
  // A second machine with the same seed, in the same test.
  TearDown();
  SetUp();
  std::vector<int> second = RunRace();
  EXPECT_EQ(first, second);
  EXPECT_EQ(firstTrace, World().Trace());
  EXPECT_EQ(first.size(), 40u);
  // The interleaving is not simply one thread after the other.
  EXPECT_NE(std::vector<int>(first.begin(), first.begin() + 20), std::vector<int>(20, first[0]));
  // Other seeds give other schedules.
  int differing = 0;
  // Four seeds from 100 to 103 are tried, and at least one must give an order different from seed
  // 7.
  for (uint64_t seed = 100; seed < 104; ++seed) {
    TearDown();
    world_options_.seed = seed;
    SetUp();
    differing += RunRace() != first;
  }
  EXPECT_GT(differing, 0);
}

// Each thread takes one mutex, and whichever arrives second sets bothHold; then each waits for the
// mutex the other holds, forming a cycle. The machine detects it, fails the waiting test thread
// with STATUS_POSSIBLE_DEADLOCK, and writes one report naming both waits and both holders.
TEST_F(SchedulerTest, LockOrderDeadlockIsReportedWithBothWaitReasons) {
  struct Shared {
    KMUTEX first;
    KMUTEX second;
    KEVENT bothHold;
    int holders = 0;
  } shared;
  KeInitializeMutex(&shared.first, 0);
  KeInitializeMutex(&shared.second, 0);
  KeInitializeEvent(&shared.bothHold, NotificationEvent, FALSE);
  PKTHREAD a = StartThread(
      [](PVOID p) {
        auto* s = static_cast<Shared*>(p);
        KeWaitForSingleObject(&s->first, Executive, KernelMode, FALSE, nullptr);
        // Counting holders makes sure both mutexes are held before either thread asks for the
        // other one, so the cycle forms on every schedule.
        if (++s->holders == 2) KeSetEvent(&s->bothHold, 0, FALSE);
        KeWaitForSingleObject(&s->bothHold, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&s->second, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&s->second, FALSE);
        KeReleaseMutex(&s->first, FALSE);
      },
      &shared);
  PKTHREAD b = StartThread(
      [](PVOID p) {
        auto* s = static_cast<Shared*>(p);
        KeWaitForSingleObject(&s->second, Executive, KernelMode, FALSE, nullptr);
        if (++s->holders == 2) KeSetEvent(&s->bothHold, 0, FALSE);
        KeWaitForSingleObject(&s->bothHold, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&s->first, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&s->first, FALSE);
        KeReleaseMutex(&s->second, FALSE);
      },
      &shared);
  // This thread's wait comes back with the deadlock instead of hanging.
  EXPECT_EQ(KeWaitForSingleObject(a, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
  // TakeErrors returns the reports so they can be inspected here one by one.
  std::vector<std::string> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  const std::string& report = errors[0];
  EXPECT_NE(report.find("deadlock"), std::string::npos) << report;
  EXPECT_NE(report.find("thread 'thread 2' waits (KeWaitForSingleObject, Executive) for mutex"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("held by 'thread 3'"), std::string::npos) << report;
  EXPECT_NE(report.find("thread 'thread 3' waits (KeWaitForSingleObject, Executive) for mutex"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("held by 'thread 2'"), std::string::npos) << report;
  // The deadlocked threads can never finish, so they are abandoned instead of joined, and only the
  // object references are released.
  World().AbandonThreads();
  ObDereferenceObject(a);
  ObDereferenceObject(b);
}

// A real std::thread joins the machine through KernelHostThreadScope and gets the CPU only when
// the thread holding it blocks.
TEST_F(SchedulerTest, HostThreadAttachesAndTakesItsTurn) {
  struct Shared {
    KEVENT done;
    bool ran = false;
  } shared;
  KeInitializeEvent(&shared.done, NotificationEvent, FALSE);
  std::thread host([&] {
    KernelHostThreadScope scope("second host");
    shared.ran = true;
    KeSetEvent(&shared.done, 0, FALSE);
  });
  // The second host thread waits for the CPU until this one blocks.
  while (World().HostThreadsWaitingForCpu() == 0) std::this_thread::yield();
  // Blocking here hands the CPU to the host thread, which sets the event and wakes this thread.
  EXPECT_EQ(KeWaitForSingleObject(&shared.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(shared.ran);
  // It must give the CPU back before it can end.
  LARGE_INTEGER step = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &step);
  host.join();
}

// ---------------------------------------------------------------------------
// IRQL, spin locks, DPCs, timers
// ---------------------------------------------------------------------------
using DispatchTest = KernelTest;

// A DPC queued at DISPATCH_LEVEL does not run right away; lowering IRQL drains the queue, and the
// routine sees DISPATCH_LEVEL.
TEST_F(DispatchTest, DpcRunsAtDispatchWhenIrqlDrops) {
  struct Shared {
    // 0xFF marks that the routine has not run yet.
    KIRQL seen = 0xFF;
    int runs = 0;
  } shared;
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID p, PVOID, PVOID) {
        auto* s = static_cast<Shared*>(p);
        s->seen = KeGetCurrentIrql();
        ++s->runs;
      },
      &shared);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  // A DPC already in the queue is not queued a second time, so it runs only once below.
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // already queued
  EXPECT_EQ(shared.runs, 0);
  KeLowerIrql(old);
  EXPECT_EQ(shared.runs, 1);
  EXPECT_EQ(shared.seen, DISPATCH_LEVEL);
}

// Due 10 ms from now and every 20 ms after; within a 75 ms delay the DPC fires at 10, 30, 50 and
// 70 ms, recorded in nanoseconds.
TEST_F(DispatchTest, PeriodicTimerFiresOnVirtualScheduleUntilCancelled) {
  struct Shared {
    std::vector<uint64_t> times;
  } shared;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID p, PVOID, PVOID) { static_cast<Shared*>(p)->times.push_back(HwNow()); }, &shared);
  // FALSE means the timer was not already queued before this call.
  EXPECT_FALSE(KeSetTimerEx(&timer, RelativeMs(10), 20, &dpc));
  LARGE_INTEGER wait = RelativeMs(75);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(shared.times, (std::vector<uint64_t>{10'000'000, 30'000'000, 50'000'000, 70'000'000}));
  // A notification timer stays signalled once it has fired.
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // The periodic timer is still queued, so the first cancel returns TRUE and the second finds
  // nothing to cancel.
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
}

// A stall busy-waits: it moves virtual time by 50 µs, which is 50,000 ns, but is no blocking
// point, so the new thread does not run until Join.
TEST_F(DispatchTest, StallMovesTimeWithoutLettingOthersRun) {
  int ran = 0;
  PKTHREAD t = StartThread([](PVOID p) { ++*static_cast<int*>(p); }, &ran);
  KeStallExecutionProcessor(50);
  EXPECT_EQ(World().Now(), 50'000u);
  EXPECT_EQ(ran, 0);
  Join(t);
  EXPECT_EQ(ran, 1);
}

// Ticks are 15.625 ms, or 156,250 units of 100 ns, so 1010 ms holds 64 whole ticks; 64 × 156,250
// gives 10,000,000, exactly one second, while the interrupt time keeps the full 1010 ms as
// 10,100,000.
TEST_F(DispatchTest, TickCountAndIncrementGiveTimeSinceBoot) {
  LARGE_INTEGER wait = RelativeMs(1010);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart * KeQueryTimeIncrement(), 10'000'000);  // whole ticks of 15.625 ms
  EXPECT_EQ(KeQueryInterruptTime(), 10'100'000u);
}

// ---------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------
using VerifierTest = KernelTest;

// At DISPATCH_LEVEL an unbounded wait is refused and reported, while a zero-timeout poll is
// allowed and succeeds because the event starts signalled. The registry and handle calls are
// refused there too, each with its own report.
TEST_F(VerifierTest, ReportsWaitsAndPagedCallsAtDispatchLevel) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_NE(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  HANDLE key;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  EXPECT_NE(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
  EXPECT_NE(ZwClose(reinterpret_cast<HANDLE>(4)), STATUS_SUCCESS);
  KeLowerIrql(old);
  ExpectErrors({"wait at IRQL 2", "ZwOpenKey above PASSIVE_LEVEL", "ZwClose above PASSIVE_LEVEL"});
}

// The first acquire and release pair is correct use and must add no report.
TEST_F(VerifierTest, ReportsSpinLockHeldAcrossBlockingPoint) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  // Holding a lock at PASSIVE through the lock's AtDpcLevel form and then
  // delaying is the mistake the verifier catches.
  KeAcquireSpinLockAtDpcLevel(&lock);
  LARGE_INTEGER wait = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  KeReleaseSpinLockFromDpcLevel(&lock);
  ExpectErrors({"below DISPATCH_LEVEL", "spin lock held across a blocking point"});
}

// Leftovers lists pool blocks still allocated, with their tags. Freeing with the wrong tag is
// reported but still releases the block, which is why the second free reports "not a pool block".
TEST_F(VerifierTest, PoolTracksTagsAndReportsBadFrees) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(World().Leftovers().poolBlocks, 1u);
  EXPECT_NE(World().Leftovers().detail.find("'Test'"), std::string::npos);
  ExFreePoolWithTag(p, kTag + 1);
  ExFreePoolWithTag(p, kTag);
  ExpectErrors({"tagged 'Test' freed with tag 'Uest'", "not a pool block"});
  KIRQL old;
  // No pool allocation is allowed at IRQL 13; it returns null and is reported.
  KeRaiseIrql(CLOCK_LEVEL, &old);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kTag), nullptr);
  KeLowerIrql(old);
  ExpectErrors({"pool allocation at IRQL 13"});
}

// A timer that lives in pool memory is queued, cancelled and queued again, then freed while still
// queued.
TEST_F(VerifierTest, FreeingAQueuedTimerIsReported) {
  auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag));
  KeInitializeTimer(timer);
  KeSetTimer(timer, RelativeMs(5), nullptr);
  EXPECT_EQ(World().Leftovers().timers, 1u);
  KeCancelTimer(timer);
  KeSetTimer(timer, RelativeMs(5), nullptr);
  ExFreePoolWithTag(timer, kTag);
  ExpectErrors({"while the timer"});
  // The machine drops the dead timer instead of firing into freed memory.
  EXPECT_EQ(World().Leftovers().timers, 0u);
  // The delay passes the 5 ms due time, showing that nothing fires from the freed timer.
  LARGE_INTEGER wait = RelativeMs(10);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// Reinitialising a queued timer or DPC is reported, and in both cases the object leaves its queue,
// as the zero leftover counts show.
TEST_F(VerifierTest, ReinitialisingAQueuedTimerOrDpcIsReported) {
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
  // The DPC is attached to the timer, so the timer reinitialised on the next line is queued when
  // it happens.
  KeSetTimer(&timer, RelativeMs(5), &dpc);
  KeInitializeTimer(&timer);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // Raising IRQL first keeps the DPC queued, so the reinitialisation below finds it there.
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
  KeLowerIrql(old);
  ExpectErrors({"KeInitializeTimer on a queued timer", "KeInitializeDpc on a queued DPC"});
  EXPECT_EQ(World().Leftovers().timers, 0u);
  EXPECT_EQ(World().Leftovers().dpcs, 0u);
}

// FailNth counts operations of one kind and fails only the nth one; here the second allocation
// fails and the third succeeds again.
TEST_F(VerifierTest, FaultInjectionFailsTheNthOperationOnce) {
  World().FailNth(KernelFault::Pool, 2);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  // b is null, so only a and c are freed.
  ExFreePoolWithTag(a, kTag);
  ExFreePoolWithTag(c, kTag);
  // A count of 1 fails the very next IRP allocation, and the same holds for the thread creation
  // below.
  World().FailNth(KernelFault::Irp, 1);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  World().FailNth(KernelFault::Thread, 1);
  HANDLE h;
  EXPECT_EQ(PsCreateSystemThread(
                &h, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
}

// ---------------------------------------------------------------------------
// Registry and files
// ---------------------------------------------------------------------------
using RegistryTest = KernelTest;

// Creates or opens a key with case-insensitive lookup, returning null on any failure so tests can
// compare against nullptr.
HANDLE OpenKey(const char16_t* path, bool create) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS s =
      create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
             : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
  return NT_SUCCESS(s) ? key : nullptr;
}

TEST_F(RegistryTest, KeysAndTypedValuesRoundTripThroughZwCalls) {
  // ZwCreateKey does not build missing parent keys, so a path under the absent Nowhere key fails.
  EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\Software\\Nowhere\\Deeper", true), nullptr);  // parent missing
  HANDLE key = OpenKey(u"\\Registry\\Machine\\Software\\Vendor", true);
  ASSERT_NE(key, nullptr);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Speed");
  ULONG value = 400;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4), STATUS_SUCCESS);
  UCHAR buffer[16];
  ULONG result = 0;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  // The partial-information header has 12 bytes of fields before Data, so a 4-byte DWORD needs 16;
  // an 8-byte buffer fails and reports 16 as the size needed.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 8, &result),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 16u);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 16, &result), STATUS_SUCCESS);
  EXPECT_EQ(info->Type, REG_DWORD);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 400u);
  UNICODE_STRING upper;
  RtlInitUnicodeString(&upper, u"SPEED");
  // Value names match regardless of case, so SPEED finds the value stored as Speed.
  EXPECT_EQ(ZwQueryValueKey(key, &upper, KeyValuePartialInformation, buffer, 16, &result), STATUS_SUCCESS);
  ZwClose(key);
  // The machine's own lookup finds the key and value through all-lowercase names.
  auto stored = World().GetRegistryValue("\\registry\\machine\\software\\vendor", "speed");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, REG_DWORD);
}

// With TYPECHECK, a REG_SZ value aimed at a DWORD target is refused and count is left as it was. A
// DIRECT query without TYPECHECK is refused outright and reported.
TEST_F(RegistryTest, DirectQueriesCheckTypesAndRefuseUncheckedEntries) {
  World().SetRegistryString("\\Registry\\Machine\\Software\\Vendor", "Name", "tuner");
  World().SetRegistryDword("\\Registry\\Machine\\Software\\Vendor", "Count", 3);
  ULONG count = 0;
  // The second zeroed entry ends the table.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = const_cast<PWSTR>(u"Name");
  table[0].EntryContext = &count;
  // The expected type sits in the top bits of DefaultType, above
  // RTL_QUERY_REGISTRY_TYPECHECK_SHIFT.
  table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Vendor", table,
                                   nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(count, 0u);
  table[0].Name = const_cast<PWSTR>(u"Count");
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Vendor", table,
                                   nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Vendor", table,
                                   nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  ExpectErrors({"without RTL_QUERY_REGISTRY_TYPECHECK"});
  // A relative root and an optional missing key.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_USER, u"Software\\App", u"Mode", REG_DWORD, &count, 4),
            STATUS_SUCCESS);
  // The RTL_REGISTRY_USER root puts the relative path under \Registry\User\CurrentUser.
  EXPECT_TRUE(World().GetRegistryValue("\\Registry\\User\\CurrentUser\\Software\\App", "Mode").has_value());
  // RTL_REGISTRY_OPTIONAL turns a missing key into success instead of an error.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
                                   u"\\Registry\\Machine\\None", table, nullptr, nullptr),
            STATUS_SUCCESS);
}

// The registry is saved to a file, the machine is rebuilt empty, and loading the file brings back
// the values with their types.
TEST_F(RegistryTest, SavesAndLoadsForHostPrograms) {
  World().SetRegistryString("\\Registry\\Machine\\Software\\Vendor", "Friendly Name", "7160 Main");
  World().SetRegistryValue("\\Registry\\Machine\\Software\\Vendor\\Sub", "Empty", REG_BINARY, {});
  std::string path = ::testing::TempDir() + "/kernel_registry.txt";
  ASSERT_TRUE(World().SaveRegistry(path));
  TearDown();
  SetUp();
  EXPECT_FALSE(World().RegistryKeyExists("\\Registry\\Machine\\Software\\Vendor"));
  ASSERT_TRUE(World().LoadRegistry(path));
  auto v = World().GetRegistryValue("\\Registry\\Machine\\Software\\Vendor", "friendly name");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, REG_SZ);
  // "7160 Main" is 9 characters; stored as UTF-16 with its terminating null it takes (9 + 1) × 2 =
  // 20 bytes.
  EXPECT_EQ(v->data.size(), 20u);
  // A REG_BINARY value with no data still survives the round trip through the file, as does its
  // subkey.
  EXPECT_TRUE(World().GetRegistryValue("\\Registry\\Machine\\Software\\Vendor\\Sub", "Empty").has_value());
}

using FileTest = KernelTest;

// FILE_OPEN on a file that does not exist fails, while FILE_SUPERSEDE creates it. A write-only
// handle refuses reads, and reads past the end come back short or as end of file.
TEST_F(FileTest, CreateWriteReadAndQuerySize) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\SystemRoot\\image.bin");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE file;
  EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                         FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(ZwCreateFile(&file, GENERIC_WRITE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                         FILE_SUPERSEDE, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  UCHAR data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, data, 10, nullptr, nullptr), STATUS_SUCCESS);
  UCHAR back[16];
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, back, 4, nullptr, nullptr),
            STATUS_ACCESS_DENIED);
  ZwClose(file);
  ASSERT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                         FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION info;
  EXPECT_EQ(ZwQueryInformationFile(file, &io, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile.QuadPart, 10);
  LARGE_INTEGER offset;
  offset.QuadPart = 6;
  // Reading 16 bytes from offset 6 of a 10-byte file returns only bytes 6 to 9, starting with the
  // value 7.
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, back, 16, &offset, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 4u);  // short read: the caller must look
  EXPECT_EQ(back[0], 7);
  offset.QuadPart = 10;
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, back, 1, &offset, nullptr), STATUS_END_OF_FILE);
  ZwClose(file);
  // File names are looked up regardless of case.
  EXPECT_EQ(World().GetFile("\\systemroot\\IMAGE.bin")->size(), 10u);
}

// ---------------------------------------------------------------------------
// Devices: configuration space, registers, interrupts, DMA, user buffers
// ---------------------------------------------------------------------------
struct FakeConfigSpace : IHwConfigSpace {
  // A 256-byte configuration space with every byte starting at zero.
  uint8_t bytes[256] = {};
  // Copies at most up to the end of the space and returns the byte count. An offset of 254 with
  // length 4 gives 2, which the bus treats as a short transfer.
  uint32_t ConfigRead(uint32_t offset, void* buffer, uint32_t length) override {
    uint32_t n = offset >= 256 ? 0 : std::min<uint32_t>(length, 256 - offset);
    std::memcpy(buffer, bytes + offset, n);
    return n;
  }
  uint32_t ConfigWrite(uint32_t offset, const void* buffer, uint32_t length) override {
    uint32_t n = offset >= 256 ? 0 : std::min<uint32_t>(length, 256 - offset);
    std::memcpy(bytes + offset, buffer, n);
    return n;
  }
};

struct FakeRegisters : IHwMmioDevice {
  // Sixteen 32-bit registers cover the 0x40-byte range the tests map, and each byte offset indexes
  // the register offset / 4.
  uint32_t regs[16] = {};
  // Only reads are logged, so a test can see which offsets the driver side fetched.
  std::vector<uint64_t> reads;
  HwInterruptLine* line = nullptr;
  uint32_t MmioRead32(uint64_t offset) override {
    reads.push_back(offset);
    return regs[offset / 4];
  }
  void MmioWrite32(uint64_t offset, uint32_t value) override {
    regs[offset / 4] = value;
    // Writing offset 0x8, the third register, drops the interrupt line; the ISR below relies on
    // this to clear a level interrupt.
    if (offset == 0x8 && line != nullptr) HwDeassertInterrupt(line);  // interrupt clear register
  }
};

using DeviceTest = KernelTest;

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the
// sender, who reads its status and frees it.
NTSTATUS Completion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(DeviceTest, ConfigurationIrpsReachTheRegisteredSpace) {
  FakeConfigSpace config;
  // Stored little endian, the two bytes read back as the 16-bit vendor value 0x1131.
  config.bytes[0] = 0x31;
  config.bytes[1] = 0x11;
  HwPciFunction* function = HwRegisterPciFunction(&config);
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(function);
  auto send = [&](UCHAR minor, ULONG offset, void* buffer, ULONG length) {
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Status is preset to STATUS_NOT_SUPPORTED so a request the bus ignores can be told apart from
    // one it served.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    next->Parameters.ReadWriteConfig = {PCI_WHICHSPACE_CONFIG, buffer, offset, length};
    IoSetCompletionRoutine(irp, Completion, &done, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
    // The wait returns only after Completion has signalled, so the IRP is finished before its
    // status is read.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  };
  USHORT vendor = 0;
  EXPECT_EQ(send(IRP_MN_READ_CONFIG, 0, &vendor, 2), STATUS_SUCCESS);
  EXPECT_EQ(vendor, 0x1131);
  UCHAR pm = 3;
  EXPECT_EQ(send(IRP_MN_WRITE_CONFIG, 0x78, &pm, 1), STATUS_SUCCESS);
  EXPECT_EQ(config.bytes[0x78], 3);
  ULONG past = 0;
  // Four bytes at offset 254 cross the end of the 256-byte space, so the request fails.
  EXPECT_EQ(send(IRP_MN_READ_CONFIG, 254, &past, 4), STATUS_UNSUCCESSFUL);  // short
  // Requests the bus does not serve keep the status they were sent with.
  EXPECT_EQ(send(IRP_MN_QUERY_INTERFACE, 0, &vendor, 2), STATUS_NOT_SUPPORTED);
  HwUnregisterPciFunction(function);
  // Once the function is unregistered, the PDO answers configuration requests with
  // STATUS_NO_SUCH_DEVICE.
  EXPECT_EQ(send(IRP_MN_READ_CONFIG, 0, &vendor, 2), STATUS_NO_SUCH_DEVICE);
}

TEST_F(DeviceTest, MappedRegistersRouteToTheDeviceModel) {
  FakeRegisters device;
  device.regs[1] = 0xCAFE;
  HwMmioRange* range = HwRegisterMmio(0xFE000000, 0x40, &device);
  ASSERT_NE(range, nullptr);
  // The second range starts at 0xFE000020, inside the first one, which runs to 0xFE00003F, so it
  // is refused.
  EXPECT_EQ(HwRegisterMmio(0xFE000020, 0x40, &device), nullptr);  // overlap
  PHYSICAL_ADDRESS base;
  base.QuadPart = 0xFE000000;
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(base, 0x40, MmNonCached));
  ASSERT_NE(regs, nullptr);
  // regs + 1 is byte offset 4, which reaches the model's regs[1].
  EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0xCAFEu);
  WRITE_REGISTER_ULONG(regs + 3, 0x1234);
  EXPECT_EQ(device.regs[3], 0x1234u);
  // The register write above does not count as a read, so only offset 4 is logged.
  EXPECT_EQ(device.reads, std::vector<uint64_t>{4});
  HwUnregisterMmio(range);
  EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0xFFFFFFFFu);  // the card left the bus
  MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x40);
  base.QuadPart = 0xFD000000;
  // An address with no registered range cannot be mapped.
  EXPECT_EQ(MmMapIoSpace(base, 0x40, MmNonCached), nullptr);
}

struct IsrState {
  FakeRegisters* device;
  volatile ULONG* regs;
  KDPC dpc;
  std::vector<std::string> order;
  KIRQL isrIrql = 0;
  // When false, the ISR claims the interrupt without writing the clear register.
  bool clear = true;
};

// A zero in register 0 means the device has nothing pending, so the ISR declines. Otherwise it
// clears the line through offset 8, unless told not to, and queues the DPC, which runs after the
// ISR.
BOOLEAN Isr(PKINTERRUPT, PVOID context) {
  auto* s = static_cast<IsrState*>(context);
  s->isrIrql = KeGetCurrentIrql();
  if (READ_REGISTER_ULONG(s->regs) == 0) return FALSE;
  s->order.push_back("isr");
  if (s->clear) WRITE_REGISTER_ULONG(s->regs + 2, 1);
  KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
  return TRUE;
}

TEST_F(DeviceTest, LevelInterruptFromAHardwareEventRunsIsrThenDpc) {
  FakeRegisters device;
  device.line = HwCreateInterruptLine(HwInterruptMode::Level);
  HwMmioRange* range = HwRegisterMmio(0xFE000000, 0x40, &device);
  PHYSICAL_ADDRESS base;
  base.QuadPart = 0xFE000000;
  IsrState state;
  state.device = &device;
  state.regs = static_cast<volatile ULONG*>(MmMapIoSpace(base, 0x40, MmNonCached));
  KeInitializeDpc(
      &state.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { static_cast<IsrState*>(p)->order.push_back("dpc"); },
      &state);
  PKINTERRUPT interrupt = nullptr;
  // The IRQL given here, 6, is the level the ISR later sees.
  ASSERT_EQ(IoConnectInterrupt(&interrupt, Isr, &state, nullptr, HwInterruptVector(device.line), 6, 6,
                               LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  // The card raises its line 2 ms from now.
  HwScheduleAfter(2'000'000, [&] {
    device.regs[0] = 1;
    HwAssertInterrupt(device.line);
  });
  LARGE_INTEGER wait = RelativeMs(5);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(state.order, (std::vector<std::string>{"isr", "dpc"}));
  EXPECT_EQ(state.isrIrql, 6);
  // KeSynchronizeExecution keeps the ISR out while its routine runs.
  struct Sync {
    FakeRegisters* device;
    HwInterruptLine* line;
    IsrState* state;
    size_t seen;
  } sync{&device, device.line, &state, 0};
  // The routine asserts the line while holding the interrupt's lock and stalls, yet the ISR cannot
  // run until the routine returns. seen records 2 entries, and the ISR and DPC add theirs after
  // release, giving 4.
  KeSynchronizeExecution(
      interrupt,
      [](PVOID p) -> BOOLEAN {
        auto* s = static_cast<Sync*>(p);
        HwAssertInterrupt(s->line);
        KeStallExecutionProcessor(1);
        s->seen = s->state->order.size();
        return TRUE;
      },
      &sync);
  EXPECT_EQ(sync.seen, 2u);
  EXPECT_EQ(state.order.size(), 4u);  // delivered when the lock was released
  // An ISR that claims the interrupt without clearing it is reported.
  state.clear = false;
  // With clear off, the level line stays asserted after the ISR returns TRUE, and the stall lets
  // the machine notice and report it.
  HwAssertInterrupt(device.line);
  KeStallExecutionProcessor(1);
  ExpectErrors({"left the line asserted"});
  IoDisconnectInterrupt(interrupt);
  HwDestroyInterruptLine(device.line);
  HwUnregisterMmio(range);
  MmUnmapIoSpace(const_cast<ULONG*>(state.regs), 0x40);
}

// A pulse on an edge line is delivered once; the second stall proves it is not delivered again.
TEST_F(DeviceTest, EdgeInterruptIsDeliveredOnce) {
  HwInterruptLine* line = HwCreateInterruptLine(HwInterruptMode::Edge);
  int calls = 0;
  PKINTERRUPT interrupt = nullptr;
  ASSERT_EQ(IoConnectInterrupt(
                &interrupt, [](PKINTERRUPT, PVOID p) -> BOOLEAN { return ++*static_cast<int*>(p), TRUE; },
                &calls, nullptr, HwInterruptVector(line), 5, 5, Latched, FALSE, 1, FALSE),
            STATUS_SUCCESS);
  HwPulseInterrupt(line);
  KeStallExecutionProcessor(1);
  KeStallExecutionProcessor(1);
  EXPECT_EQ(calls, 1);
  IoDisconnectInterrupt(interrupt);
  HwDestroyInterruptLine(line);
}

// With Dma32BitAddresses the common buffer's logical address lies below 4 GB and is page aligned.
// HwResolvePhysical turns a bus address into host memory, and what is written there shows up
// through the driver's pointer.
TEST_F(DeviceTest, DmaCommonBufferIsSimulatedPhysicalMemoryBelow4GB) {
  FakeConfigSpace config;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config));
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 4096;
  ULONG mapRegisters = 0;
  PDMA_ADAPTER adapter = IoGetDmaAdapter(pdo, &d, &mapRegisters);
  ASSERT_NE(adapter, nullptr);
  PHYSICAL_ADDRESS logical;
  auto* va =
      static_cast<uint8_t*>(adapter->DmaOperations->AllocateCommonBuffer(adapter, 8192, &logical, FALSE));
  ASSERT_NE(va, nullptr);
  EXPECT_LT(static_cast<uint64_t>(logical.QuadPart), 0x100000000ull);
  EXPECT_EQ(logical.QuadPart % 4096, 0);
  // What a bus master writes at the logical address lands in the buffer.
  static_cast<uint8_t*>(HwResolvePhysical(static_cast<uint64_t>(logical.QuadPart) + 100, 4))[0] = 0x5A;
  EXPECT_EQ(va[100], 0x5A);
  // 8190 plus 4096 runs past the end of the 8192-byte buffer, so the range does not resolve.
  EXPECT_EQ(HwResolvePhysical(static_cast<uint64_t>(logical.QuadPart) + 8190, 4096), nullptr);
  adapter->DmaOperations->FreeCommonBuffer(adapter, 8192, logical, va, FALSE);
  adapter->DmaOperations->PutDmaAdapter(adapter);
}

TEST_F(DeviceTest, UserBuffersProbeLockAndMapToASystemAddress) {
  // User buffers are placed below 4 GB.
  auto* user = static_cast<uint8_t*>(KernelAllocateUserBuffer(6000));
  ASSERT_NE(user, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(user), 0x100000000ull);
  // An MDL for 5000 bytes starting 100 bytes into the buffer.
  PMDL mdl = IoAllocateMdl(user + 100, 5000, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
  auto* system = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ASSERT_NE(system, nullptr);
  EXPECT_NE(system, user + 100);
  system[0] = 0x77;
  EXPECT_EQ(user[100], 0x77);  // one memory, two views
  // In this model the physical address of the system view has the same value as the user address
  // it maps.
  EXPECT_EQ(MmGetPhysicalAddress(system).QuadPart,
            static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(user + 100)));
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);

  // Memory that is not user memory, and an injected fault, raise.
  uint8_t stack[64];
  // Round 0 probes stack memory, which is not user memory, and round 1 probes real user memory
  // with an injected fault; both must raise STATUS_ACCESS_VIOLATION as a KernelException.
  for (int round = 0; round < 2; ++round) {
    PMDL bad = IoAllocateMdl(round == 0 ? stack : user, 64, FALSE, FALSE, nullptr);
    if (round == 1) World().FailNth(KernelFault::Probe, 1);
    NTSTATUS raised = STATUS_SUCCESS;
    try {
      MmProbeAndLockPages(bad, UserMode, IoReadAccess);
    } catch (const KernelException& e) {
      raised = e.status;
    }
    EXPECT_EQ(raised, STATUS_ACCESS_VIOLATION);
    IoFreeMdl(bad);
  }
  KernelFreeUserBuffer(user);
}

class RealTimeTest : public KernelTest {
 protected:
  // Real-time mode paces virtual time against the wall clock instead of jumping straight to the
  // next event.
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions o;
    o.realTime = true;
    return o;
  }
};

TEST_F(RealTimeTest, VirtualTimeFollowsTheWallClock) {
  auto start = std::chrono::steady_clock::now();
  LARGE_INTEGER wait = RelativeMs(30);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  // Allows 1 ms of tolerance on the 30 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  EXPECT_GE(World().Now(), 30'000'000u);
}

// No fixture and no attached creator: the test thread attaches only long enough to schedule an
// event 20 ms ahead, then leaves. The event must still fire while no thread is in the kernel; the
// loop waits up to 5 s of real time, and at least 15 ms must have passed.
TEST(RealTimePacing, HardwareEventsFireWhileNoThreadIsInTheKernel) {
  KernelWorldOptions options;
  options.realTime = true;
  options.attachCreator = false;
  KernelWorld world(options);
  std::atomic<bool> fired{false};
  {
    KernelHostThreadScope scope("setup");
    HwScheduleAfter(20'000'000, [&] { fired = true; });
  }
  auto start = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(fired);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
