// The two-processor mode: switches where two processors meet, DPCs on the
// second processor, spins on a preempted holder's spin lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"
#include "platform/kernel/world_ext.h"

namespace two_processors_test {

using namespace kernel_test;

// Each test calls Restart with a seed and a processor count, so a seed fixes one run and lets it
// be compared with another.
class TwoProcessorsTest : public RestartableKernelTest {};

// Two threads bump a counter by reading it, dropping the IRQL (a point where
// processors meet) and writing it back: no blocking point in between.
struct Counter {
  LONG value = 0;
};

// Each pass reads, meets the other processor at the IRQL drop, then writes seen + 1; a write by
// the other thread in between is overwritten, so one increment is lost.
void BumpTwenty(PVOID context) {
  auto* counter = static_cast<Counter*>(context);
  for (int i = 0; i < 20; ++i) {
    const LONG seen = counter->value;
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeLowerIrql(old);
    counter->value = seen + 1;
  }
}

// Two bumpers share one counter; 40 means no update was lost, anything less counts lost ones.
LONG BumpRace() {
  Counter counter;
  PKTHREAD a = StartThread(BumpTwenty, &counter);
  PKTHREAD b = StartThread(BumpTwenty, &counter);
  Join(a);
  Join(b);
  return counter.value;
}

TEST_F(TwoProcessorsTest, AnUpdateLostBetweenSwitchPointsShowsUnderSomeSeedAndReplays) {
  // On one processor no seed from 1 to 20 may lose an update.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Restart(seed, 1);
    EXPECT_EQ(BumpRace(), 40) << "one processor, seed " << seed;
  }
  std::optional<uint64_t> losing;
  LONG lostTo = 0;
  KernelSchedule schedule;
  // Searches for the first seed whose two-processor run loses an update, keeping its total and
  // schedule.
  for (uint64_t seed = 1; seed <= 20 && !losing; ++seed) {
    Restart(seed, 2);
    const LONG value = BumpRace();
    EXPECT_LE(value, 40);
    if (value != 40) {
      losing = seed;
      lostTo = value;
      schedule = KernelCurrentSchedule();
    }
  }
  ASSERT_TRUE(losing) << "no seed of 20 interleaved the two threads";
  // Rerunning that seed must give the same lost total and the same choices and digest, so a bad
  // interleaving replays exactly.
  Restart(*losing, 2);
  EXPECT_EQ(BumpRace(), lostTo);
  EXPECT_EQ(KernelCurrentSchedule().choices, schedule.choices);
  EXPECT_EQ(KernelCurrentSchedule().digest, schedule.digest);
}

// A thread queues a DPC while it holds the spin lock the DPC takes too.
struct LockedQueue {
  KSPIN_LOCK lock;
  KSPIN_LOCK other;
  KDPC dpc;
  bool queuerInside = false;
  bool startedWhileQueuerInside = false;
  bool overlapped = false;
  int runs = 0;
};

// Marks whether it started while the queuer still held lock, then takes that lock; overlapped
// would mean the DPC got in while the queuer was inside.
void TakeTheQueuersLock(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<LockedQueue*>(context);
  if (s->queuerInside) s->startedWhileQueuerInside = true;
  KeAcquireSpinLockAtDpcLevel(&s->lock);
  if (s->queuerInside) s->overlapped = true;
  ++s->runs;
  KeReleaseSpinLockFromDpcLevel(&s->lock);
}

void QueueUnderTheLock(LockedQueue& s) {
  KeInitializeSpinLock(&s.lock);
  KeInitializeSpinLock(&s.other);
  KeInitializeDpc(&s.dpc, TakeTheQueuersLock, &s);
  // Holding lock raises to DISPATCH_LEVEL, so on one processor the DPC waits until release; the
  // three takes of other are points where the second processor can start it.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&s.lock);
  s.queuerInside = true;
  KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    KeAcquireSpinLockAtDpcLevel(&s.other);
    KeReleaseSpinLockFromDpcLevel(&s.other);
  }
  s.queuerInside = false;
  KeReleaseSpinLock(&s.lock, old);
}

TEST_F(TwoProcessorsTest, ADpcRunsOnTheOtherProcessorAndSpinsOnTheLockItsQueuerHolds) {
  for (int processors = 1; processors <= 2; ++processors) {
    int startedInside = 0;
    int spun = 0;
    for (uint64_t seed = 1; seed <= 30; ++seed) {
      Restart(seed, processors);
      LockedQueue s;
      QueueUnderTheLock(s);
      KeFlushQueuedDpcs();  // the other processor may still be inside it
      EXPECT_EQ(s.runs, 1) << "seed " << seed;
      EXPECT_FALSE(s.overlapped) << "seed " << seed;  // the lock still excludes
      startedInside += s.startedWhileQueuerInside;
      spun += KernelCurrentSchedule().spins != 0;
    }
    // One processor never starts the DPC early or spins; two processors must do both under at
    // least one of the 30 seeds.
    if (processors == 1) {
      EXPECT_EQ(startedInside, 0);
      EXPECT_EQ(spun, 0);
    } else {
      EXPECT_GT(startedInside, 0);
      EXPECT_GT(spun, 0);
    }
  }
}

// Three threads each take a lock of their own, then a shared one in and out:
// two processors hold at most two threads at DISPATCH_LEVEL at once.
struct ThreeLocks {
  KSPIN_LOCK own[3];
  KSPIN_LOCK shared;
  int inside = 0;
  int most = 0;
};

struct ThreeLocksArgs {
  ThreeLocks* s;
  int index;
};

// Each pass holds its own lock, counts itself inside and records the peak before, within and after
// shared, so most is the largest number of threads at DISPATCH_LEVEL at once.
void LockTenTimes(PVOID context) {
  auto* args = static_cast<ThreeLocksArgs*>(context);
  ThreeLocks* s = args->s;
  auto note = [s] { s->most = std::max(s->most, s->inside); };
  for (int i = 0; i < 10; ++i) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&s->own[args->index]);
    ++s->inside;
    note();
    KeAcquireSpinLockAtDpcLevel(&s->shared);
    note();
    KeReleaseSpinLockFromDpcLevel(&s->shared);
    note();
    --s->inside;
    KeReleaseSpinLock(&s->own[args->index], old);
  }
}

TEST_F(TwoProcessorsTest, NoMoreThreadsThanProcessorsAreEverInsideDispatchLevel) {
  int two = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Restart(seed, 2);
    ThreeLocks s;
    KeInitializeSpinLock(&s.shared);
    ThreeLocksArgs args[3];
    PKTHREAD threads[3];
    for (int i = 0; i < 3; ++i) {
      KeInitializeSpinLock(&s.own[i]);
      args[i] = {&s, i};
      threads[i] = StartThread(LockTenTimes, &args[i]);
    }
    for (PKTHREAD t : threads) Join(t);
    // Three threads at DISPATCH_LEVEL would need three processors; at least one seed must show
    // two.
    EXPECT_LE(s.most, 2) << "seed " << seed;
    two += s.most == 2;
  }
  EXPECT_GT(two, 0);
}

// Two threads take two spin locks in opposite orders: harmless on one
// processor, a deadlock of two under some seed, reported as such.
struct Opposite {
  KSPIN_LOCK first;
  KSPIN_LOCK second;
};

struct OppositeArgs {
  Opposite* s;
  bool reversed;
};

// forward takes first then second and backward the reverse; if each gets its first lock before the
// other's second, both spin forever.
void TakeBoth(PVOID context) {
  auto* args = static_cast<OppositeArgs*>(context);
  PKSPIN_LOCK one = args->reversed ? &args->s->second : &args->s->first;
  PKSPIN_LOCK two = args->reversed ? &args->s->first : &args->s->second;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(one);
  KeAcquireSpinLockAtDpcLevel(two);
  KeReleaseSpinLockFromDpcLevel(two);
  KeReleaseSpinLock(one, old);
}

TEST_F(TwoProcessorsTest, SpinLocksTakenInOppositeOrdersDeadlockTwoProcessorsUnderSomeSeed) {
  for (int processors = 1; processors <= 2; ++processors) {
    int deadlocks = 0;
    for (uint64_t seed = 1; seed <= 30; ++seed) {
      Restart(seed, processors);
      Opposite s;
      KeInitializeSpinLock(&s.first);
      KeInitializeSpinLock(&s.second);
      OppositeArgs forward{&s, false}, backward{&s, true};
      PKTHREAD a = StartThread(TakeBoth, &forward);
      PKTHREAD b = StartThread(TakeBoth, &backward);
      // Only a is waited on; the deadlock surfaces as this wait's status.
      const NTSTATUS waited = KeWaitForSingleObject(a, Executive, KernelMode, FALSE, nullptr);
      if (waited == STATUS_POSSIBLE_DEADLOCK) {
        ++deadlocks;
        // The spinning threads cannot finish, so they are abandoned instead of joined and b is not
        // waited on in this branch.
        World().AbandonThreads();
        ExpectErrors({"a deadlock of two processors", "deadlock: nothing can run", "ended at IRQL 2",
                      "ended holding a spin lock"});
      } else {
        EXPECT_EQ(waited, STATUS_SUCCESS) << "seed " << seed;
        EXPECT_EQ(KeWaitForSingleObject(b, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
      }
      // Both references are dropped in either branch.
      ObDereferenceObject(a);
      ObDereferenceObject(b);
    }
    if (processors == 1) {
      EXPECT_EQ(deadlocks, 0);
    } else {
      EXPECT_GT(deadlocks, 0);
    }
  }
}

// A DPC the second processor took is preempted inside; a flush waits for it.
struct Flushed {
  KSPIN_LOCK lock;
  KDPC dpc;
  bool started = false;
  bool finished = false;
};

// The three passes through the lock are points where the DPC can be preempted between started and
// finished.
void StepThroughTheLock(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<Flushed*>(context);
  s->started = true;
  for (int i = 0; i < 3; ++i) {
    KeAcquireSpinLockAtDpcLevel(&s->lock);
    KeReleaseSpinLockFromDpcLevel(&s->lock);
  }
  s->finished = true;
}

TEST_F(TwoProcessorsTest, AFlushWaitsForADpcRunningOnTheOtherProcessor) {
  int midway = 0;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    Restart(seed, 2);
    Flushed s;
    KeInitializeSpinLock(&s.lock);
    KeInitializeDpc(&s.dpc, StepThroughTheLock, &s);
    // Queuing at DISPATCH_LEVEL and then lowering lets the DPC start, possibly on the second
    // processor where it can be caught midway.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
    KeLowerIrql(old);
    midway += s.started && !s.finished;
    // The flush must not return while the DPC on the other processor is still inside.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(s.finished) << "seed " << seed;
  }
  EXPECT_GT(midway, 0);
}

// ---------------------------------------------------------------------------
// The setting
// ---------------------------------------------------------------------------
class CpusVariable {
 public:
  // Saves any existing TVB_KERNEL_CPUS, then sets it or, for null, removes it; the destructor puts
  // back the saved value or removes the variable.
  explicit CpusVariable(const char* value) {
    if (const char* old = std::getenv("TVB_KERNEL_CPUS")) saved_ = old;
    if (value != nullptr)
      setenv("TVB_KERNEL_CPUS", value, 1);
    else
      unsetenv("TVB_KERNEL_CPUS");
  }
  ~CpusVariable() {
    if (saved_)
      setenv("TVB_KERNEL_CPUS", saved_->c_str(), 1);
    else
      unsetenv("TVB_KERNEL_CPUS");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ProcessorCount, AMachineHasOneProcessorUnlessTheEnvironmentAsksForTwo) {
  {
    CpusVariable cpus(nullptr);
    // Unset, the default options give one processor; "2" gives two and "1" gives one.
    EXPECT_EQ(KernelWorldOptions{}.processors, 1);
  }
  {
    CpusVariable cpus("2");
    EXPECT_EQ(KernelWorldOptions{}.processors, 2);
  }
  {
    CpusVariable cpus("1");
    EXPECT_EQ(KernelWorldOptions{}.processors, 1);
  }
}

TEST(ProcessorCount, AnythingButOneOrTwoInDecimalEndsTheProgramSayingSo) {
  // The child only reads the environment and exits.
  for (const char* text : {"3", "0", "0x2", "2 ", "-1", "two"}) {
    CpusVariable cpus(text);
    // Each text exits the death-test child with code 2 and a message naming it: counts outside 1
    // and 2, a hex form, trailing space, a sign or a word.
    EXPECT_EXIT(KernelProcessorCount(), testing::ExitedWithCode(2),
                std::string("TVB_KERNEL_CPUS=") + text + " is not a processor count")
        << text;
  }
}

}  // namespace two_processors_test
