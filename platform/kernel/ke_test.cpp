/*
 * Runs the executive calls on a one-processor kernel fixture and checks their timing against the
 * virtual clock. The cases are DPC delivery when IRQL drops, a periodic timer with a DPC, a stall
 * that moves time without yielding, and tick counts after a delay.
 */
#include <gtest/gtest.h>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"

namespace {

using namespace kernel_test;

// ---------------------------------------------------------------------------
// IRQL, spin locks, DPCs, timers
// ---------------------------------------------------------------------------
using DispatchTest = OneProcessorKernelTest;

TEST_F(DispatchTest, DpcRunsAtDispatchWhenIrqlDrops) {
  struct Shared {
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
  // At DISPATCH_LEVEL the inserted DPC stays queued until KeLowerIrql delivers it.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // already queued
  EXPECT_EQ(shared.runs, 0);
  KeLowerIrql(old);
  EXPECT_EQ(shared.runs, 1);
  EXPECT_EQ(shared.seen, DISPATCH_LEVEL);
}

TEST_F(DispatchTest, PeriodicTimerFiresOnVirtualScheduleUntilCancelled) {
  struct Shared {
    std::vector<uint64_t> times;
  } shared;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID p, PVOID, PVOID) { static_cast<Shared*>(p)->times.push_back(HwNow()); }, &shared);
  EXPECT_FALSE(KeSetTimerEx(&timer, RelativeMs(10), 20, &dpc));
  LARGE_INTEGER wait = RelativeMs(75);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  // First expiry at 10 ms, then every 20 ms; 90 ms lies beyond the 75 ms delay.
  EXPECT_EQ(shared.times, (std::vector<uint64_t>{10'000'000, 30'000'000, 50'000'000, 70'000'000}));
  // A notification timer stays signalled after its last expiry.
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(DispatchTest, StallMovesTimeWithoutLettingOthersRun) {
  int ran = 0;
  // The new thread is ready, but the stall never gives up the CPU; only Join lets it run.
  PKTHREAD t = StartThread([](PVOID p) { ++*static_cast<int*>(p); }, &ran);
  KeStallExecutionProcessor(50);
  EXPECT_EQ(World().Now(), 50'000u);
  EXPECT_EQ(ran, 0);
  Join(t);
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatchTest, TickCountAndIncrementGiveTimeSinceBoot) {
  LARGE_INTEGER wait = RelativeMs(1010);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  // 1,010 ms is 10,100,000 units; 64 whole ticks times 156250 make 10,000,000.
  EXPECT_EQ(ticks.QuadPart * KeQueryTimeIncrement(), 10'000'000);  // whole ticks of 15.625 ms
  EXPECT_EQ(KeQueryInterruptTime(), 10'100'000u);
}

}  // namespace
