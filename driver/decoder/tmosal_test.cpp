/*
 * Exercises the decoder OS layer on the kernel fixture's virtual time: the spin-lock mutex at each
 * starting level, timer setup checks, one-shot and periodic expiry, restarting and re-setting a
 * pending timer, stop against destroy with a DPC already queued, and the sleep range. The fixture
 * turns interrupt time into milliseconds and builds timers whose callback counts its calls and
 * stamps the time of the last one. Each test can therefore check both how often and exactly when a
 * callback ran. Every raise of the level is lowered again before the test sleeps.
 */
#include "driver/decoder/tmosal.h"

#include <gtest/gtest.h>

#include "platform/kernel/testing/kernel_test.h"

namespace {

class TmOsalTest : public KernelTest {
 protected:
  // Interrupt time counts 100 ns units, so 12,500,000 units divide down to 1250 ms.
  static uint64_t NowMs() { return KeQueryInterruptTime() / 10000; }
  static void Sleep(uint32_t ms) {
    LARGE_INTEGER t;
    // A negative value makes the wait relative to now: 300 ms becomes -3,000,000 units.
    t.QuadPart = -int64_t(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  }
  // Shared with the timer through its user pointer; lastMs is the virtual time of the latest call.
  struct Calls {
    int count = 0;
    uint64_t lastMs = 0;
  };
  static void Count(void* user) {
    auto* calls = static_cast<Calls*>(user);
    ++calls->count;
    calls->lastMs = NowMs();
  }
  // A periodic timer copies its expiry into the period fields, the only period setup accepts.
  // EXPECT rather than ASSERT, since the helper returns a value.
  tmosalTimer* MakeTimer(Calls* calls, uint32_t ms, uint32_t s = 0, bool periodic = false) {
    tmosalTimer* timer = nullptr;
    EXPECT_EQ(tmosalTimerCreate(&timer), 0u);
    tmosalTimerSetupData setup{Count, calls, ms, s, periodic ? ms : 0, periodic ? s : 0};
    EXPECT_EQ(tmosalTimerSetup(timer, &setup), 0u);
    return timer;
  }
};

TEST_F(TmOsalTest, MutexRaisesToDispatchAndRestoresTheCallersLevel) {
  tmOsalMutex* mutex = nullptr;
  ASSERT_EQ(tmosalMutexCreate(&mutex), 0u);
  // Each start level is DISPATCH_LEVEL inside the mutex and comes back after Exit, so Enter saves
  // the caller's level rather than assuming PASSIVE_LEVEL.
  for (KIRQL start : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
    KIRQL old;
    KeRaiseIrql(start, &old);
    ASSERT_EQ(tmosalMutexEnter(mutex), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    ASSERT_EQ(tmosalMutexExit(mutex), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), start);
    KeLowerIrql(old);
  }
  // Exit outside the mutex's level is refused; above DISPATCH_LEVEL, so is Enter.
  EXPECT_EQ(tmosalMutexExit(mutex), 62u);
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  EXPECT_EQ(tmosalMutexEnter(mutex), 62u);
  KeLowerIrql(old);
  // Null handles answer 9; Create with nowhere to store the handle answers 40.
  EXPECT_EQ(tmosalMutexEnter(nullptr), 9u);
  EXPECT_EQ(tmosalMutexExit(nullptr), 9u);
  EXPECT_EQ(tmosalMutexDestroy(nullptr), 9u);
  EXPECT_EQ(tmosalMutexCreate(nullptr), 40u);
  EXPECT_EQ(tmosalMutexDestroy(mutex), 0u);
}

TEST_F(TmOsalTest, MutexCreationFailsWithTheAllocationCode) {
  // The first pool allocation fails; the out pointer is preset to non-null to show that Create
  // clears it on failure.
  World().FailNth(KernelFault::Pool, 1);
  tmOsalMutex* mutex = reinterpret_cast<tmOsalMutex*>(1);
  EXPECT_EQ(tmosalMutexCreate(&mutex), 12u);
  EXPECT_EQ(mutex, nullptr);
}

TEST_F(TmOsalTest, TimerSetupChecksTheTimes) {
  tmosalTimer* timer = nullptr;
  ASSERT_EQ(tmosalTimerCreate(&timer), 0u);
  struct Case {
    uint32_t ms, s, periodMs, periodS, result;
  };
  // 49 ms is refused and 50 ms taken; three seconds with no milliseconds is refused, one second
  // taken; the period must equal the expiry, so 200 ms against 100 ms, or a second added on either
  // side, answers 9.
  for (const Case& c :
       {Case{49, 0, 0, 0, 9}, Case{50, 0, 0, 0, 0}, Case{999, 2, 0, 0, 0}, Case{0, 3, 0, 0, 9},
        Case{0, 1, 0, 0, 0}, Case{100000, 0, 0, 0, 0}, Case{100, 0, 100, 0, 0}, Case{100, 0, 200, 0, 9},
        Case{100, 1, 100, 0, 9}, Case{100, 0, 0, 1, 9}}) {
    tmosalTimerSetupData setup{Count, nullptr, c.ms, c.s, c.periodMs, c.periodS};
    EXPECT_EQ(tmosalTimerSetup(timer, &setup), c.result) << c.ms << " ms " << c.s << " s";
  }
  tmosalTimerSetupData setup{Count, nullptr, 100, 0, 0, 0};
  EXPECT_EQ(tmosalTimerSetup(nullptr, &setup), 9u);
  EXPECT_EQ(tmosalTimerSetup(timer, nullptr), 9u);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Valid times at DISPATCH_LEVEL still answer 62.
  EXPECT_EQ(tmosalTimerSetup(timer, &setup), 62u);
  KeLowerIrql(old);
  EXPECT_EQ(tmosalTimerDestroy(timer), 0u);
  // The timer is already destroyed, so only the null checks are reached.
  EXPECT_EQ(tmosalTimerStart(nullptr), 9u);
  EXPECT_EQ(tmosalTimerStop(nullptr), 9u);
  EXPECT_EQ(tmosalTimerDestroy(nullptr), 9u);
}

TEST_F(TmOsalTest, OneShotAndPeriodicTimersCallBackOnVirtualTime) {
  Calls once, periodic;
  // a fires once at 250 ms plus 1 s, 1250 ms after start; b fires every 100 ms, ten times by 1050
  // ms.
  tmosalTimer* a = MakeTimer(&once, 250, 1);
  tmosalTimer* b = MakeTimer(&periodic, 100, 0, true);
  uint64_t start = NowMs();
  ASSERT_EQ(tmosalTimerStart(a), 0u);
  ASSERT_EQ(tmosalTimerStart(b), 0u);
  // Halfway between two periods: at a period's own instant the sleeper and the
  // timer's DPC would be a tie, which two processors may take either way.
  Sleep(1050);
  EXPECT_EQ(once.count, 0);
  EXPECT_EQ(periodic.count, 10);
  Sleep(500);
  EXPECT_EQ(once.count, 1);
  // The one-shot lands exactly on its expiry in virtual time.
  EXPECT_EQ(once.lastMs - start, 1250u);
  EXPECT_EQ(tmosalTimerStop(b), 0u);
  // Once stopped, the periodic timer adds no call over a further second.
  int stopped = periodic.count;
  Sleep(1000);
  EXPECT_EQ(periodic.count, stopped);
  tmosalTimerDestroy(a);
  tmosalTimerDestroy(b);
}

TEST_F(TmOsalTest, StartingAPendingTimerAnswers13AndRestartsTheFullExpiry) {
  Calls calls;
  tmosalTimer* timer = MakeTimer(&calls, 300);
  uint64_t start = NowMs();
  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  Sleep(200);
  // Re-arming at 200 ms restarts the 300 ms count, so the only call comes at 500 ms, not 300.
  EXPECT_EQ(tmosalTimerStart(timer), 13u);
  Sleep(1000);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.lastMs - start, 500u);
  tmosalTimerDestroy(timer);
}

TEST_F(TmOsalTest, StopLeavesAQueuedCallbackToRunButDestroyDropsIt) {
  Calls calls;
  tmosalTimer* timer = MakeTimer(&calls, 50);
  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeStallExecutionProcessor(60000);  // expires; its DPC waits for the level to drop
  // Stop cancels the timer but not the queued DPC, which runs as soon as the level drops, giving
  // the one call.
  EXPECT_EQ(tmosalTimerStop(timer), 0u);
  KeLowerIrql(old);
  EXPECT_EQ(calls.count, 1);

  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeStallExecutionProcessor(60000);
  EXPECT_EQ(tmosalTimerDestroy(timer), 0u);  // the queued DPC must not run on freed memory
  KeLowerIrql(old);
  // Had the dropped DPC run, the count would be 2 after this wait.
  Sleep(100);
  EXPECT_EQ(calls.count, 1);
}

TEST_F(TmOsalTest, StartWithoutSetupIsRefused) {
  tmosalTimer* timer = nullptr;
  ASSERT_EQ(tmosalTimerCreate(&timer), 0u);
  // A created timer that was never set up answers 17.
  EXPECT_EQ(tmosalTimerStart(timer), 17u);
  tmosalTimerDestroy(timer);
}

TEST_F(TmOsalTest, SetupAgainOnAPendingTimerTakesTheNewTimes) {
  Calls calls;
  tmosalTimer* timer = MakeTimer(&calls, 100);
  uint64_t start = NowMs();
  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  tmosalTimerSetupData setup{Count, &calls, 400, 0, 0, 0};
  // At PASSIVE_LEVEL the new setup stops the pending timer, so its old 100 ms expiry passes
  // without a call.
  ASSERT_EQ(tmosalTimerSetup(timer, &setup), 0u);
  Sleep(300);
  EXPECT_EQ(calls.count, 0);
  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  Sleep(500);
  EXPECT_EQ(calls.count, 1);
  // Restarted at 300 ms with 400 ms, it fires at 700 ms.
  EXPECT_EQ(calls.lastMs - start, 700u);
  tmosalTimerDestroy(timer);
}

// At a raised level a new setup is only copied (62): a started timer stays
// armed for its old expiry and then calls the new callback; started again,
// it takes the new times.
TEST_F(TmOsalTest, SetupAtARaisedLevelLeavesAStartedTimerArmed) {
  Calls first, second;
  tmosalTimer* timer = MakeTimer(&first, 100);
  uint64_t start = NowMs();
  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  tmosalTimerSetupData setup{Count, &second, 400, 0, 0, 0};
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(tmosalTimerSetup(timer, &setup), 62u);
  KeLowerIrql(old);
  Sleep(300);
  EXPECT_EQ(first.count, 0);
  EXPECT_EQ(second.count, 1);
  // The old 100 ms expiry ran the new callback: second counted, first did not.
  EXPECT_EQ(second.lastMs - start, 100u);
  start = NowMs();
  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  Sleep(500);
  EXPECT_EQ(second.count, 2);
  EXPECT_EQ(second.lastMs - start, 400u);
  tmosalTimerDestroy(timer);
}

// The kernel takes a period of at most 0x7FFFFFFF ms; a periodic timer whose
// expiry is longer still fires again, at that period.
TEST_F(TmOsalTest, APeriodicTimerLongerThanTheKernelsPeriodStaysPeriodic) {
  Calls calls;
  // 0x80000000 ms is one past the kernel's longest period: the first expiry keeps it, the repeat
  // is clamped.
  tmosalTimer* timer = MakeTimer(&calls, 0x80000000u, 0, true);
  uint64_t start = NowMs();
  ASSERT_EQ(tmosalTimerStart(timer), 0u);
  // In steps of 20 hours: a longer wait with nothing else to run is taken
  // for a deadlock.
  auto sleepLong = [](uint64_t ms) {
    for (constexpr uint64_t kStep = 20ull * 3600 * 1000; ms != 0;) {
      uint64_t step = ms < kStep ? ms : kStep;
      Sleep(uint32_t(step));
      ms -= step;
    }
  };
  sleepLong(0x80000000u + 10);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.lastMs - start, 0x80000000u);
  sleepLong(0x7FFFFFFFu);
  EXPECT_EQ(calls.count, 2);
  // The second call comes 0x7FFFFFFF ms after the first, not 0x80000000.
  EXPECT_EQ(calls.lastMs - start, 0x80000000u + 0x7FFFFFFFu);
  tmosalTimerStop(timer);
  tmosalTimerDestroy(timer);
}

TEST_F(TmOsalTest, SleepRangeAndLevels) {
  // 0 and 4001 fall outside 1..4000.
  EXPECT_EQ(tmosalTaskSleep(0), 9u);
  EXPECT_EQ(tmosalTaskSleep(4001), 9u);
  uint64_t start = KeQueryInterruptTime();
  EXPECT_EQ(tmosalTaskSleep(4000), 0u);
  // 4000 ms is 40,000,000 units of 100 ns.
  EXPECT_EQ(KeQueryInterruptTime() - start, 40000000u);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  start = KeQueryInterruptTime();
  EXPECT_EQ(tmosalTaskSleep(1000), 0u);  // shrinks to the 10 us busy wait
  // 10 us is 100 units, whatever the 1000 ms asked.
  EXPECT_EQ(KeQueryInterruptTime() - start, 100u);
  KeLowerIrql(old);
}

}  // namespace
