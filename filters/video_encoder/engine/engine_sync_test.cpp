/*
 * Checks the counting limits and reset behaviour of the synchronisation primitives. A helper
 * thread is used where a blocking wait has to be ended by another call.
 */
#include "filters/video_encoder/engine/engine_sync.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// The semaphore starts at 1 of 3, so Release(2) fills it to 3. Three TryWait calls drain it, and
// the fourth TryWait and the timed wait find zero.
TEST(EngineSyncTest, SemaphoreCountsUpToItsMaximum) {
  MSemaphore semaphore(1, 3);
  EXPECT_TRUE(semaphore.Release(2));
  EXPECT_FALSE(semaphore.Release(1));  // would pass the maximum: unchanged
  EXPECT_FALSE(semaphore.Release(0));
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.WaitFor(milliseconds(1)));
}

TEST(EngineSyncTest, SemaphoreAtTheLargestMaximumRefusesOverflow) {
  // This tests the Release bound at the int32 limit: a full count leaves no room. After one
  // TryWait there is room for exactly one.
  MSemaphore semaphore(0x7FFFFFFF, 0x7FFFFFFF);
  EXPECT_FALSE(semaphore.Release(1));
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.Release(1));
}

TEST(EngineSyncTest, SemaphoreReleaseWakesAWaiter) {
  MSemaphore semaphore(0, 1);
  // Whether the waiter blocks before or after Release, it takes the single count, so the TryWait
  // afterwards fails.
  std::thread waiter([&] { semaphore.Wait(); });
  EXPECT_TRUE(semaphore.Release());
  waiter.join();
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(EngineSyncTest, AutoResetEventLetsOneWaitThrough) {
  MEvent event(false, true);
  // The event starts set, so this poll succeeds and clears it, and the next poll fails.
  EXPECT_TRUE(event.WaitFor(milliseconds(0)));
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.WaitFor(milliseconds(0)));
  std::thread waiter([&] { event.Wait(); });
  // Set may run before the waiter blocks. The flag stays set until the waiter consumes it, so the
  // join cannot hang.
  event.Set();
  waiter.join();
  EXPECT_FALSE(event.IsSet());
}

TEST(EngineSyncTest, ManualResetEventStaysSet) {
  MEvent event(true, false);
  event.Set();
  // With manual reset, Wait leaves the event set, so polls keep succeeding until Reset.
  event.Wait();
  EXPECT_TRUE(event.WaitFor(milliseconds(0)));
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.WaitFor(milliseconds(0)));
}

TEST(EngineSyncTest, CriticalSectionIsRecursive) {
  MCriticalSection section;
  // A non-recursive mutex would deadlock on this second lock from the same thread.
  MAutoLock outer(section);
  MAutoLock inner(section);
  SUCCEED();
}

}  // namespace
