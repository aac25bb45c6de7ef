#include "driver/os/pin_clock.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/os/processor.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

struct CountingSource : IReferenceTimeSource {
  explicit CountingSource(int* released) : released(released) {}
  ~CountingSource() override { ++*released; }
  int64_t GetTime() override { return time; }
  int* released;
  int64_t time = 1234;
};

class PinClockTest : public KernelTest {};

TEST_F(PinClockTest, StateSaysWhatIsMissing) {
  int released = 0;
  int pin = 0;
  CPinClock noPin(nullptr, new CountingSource(&released));
  CPinClock noClock(&pin, nullptr);
  int64_t t = -1;
  EXPECT_EQ(noPin.State(), CPinClock::kNoPin);
  EXPECT_EQ(noClock.State(), CPinClock::kNoReferenceClock);
  EXPECT_EQ(noPin.GetTime(&t), Status::NotInitialised);
  EXPECT_EQ(noClock.GetTime(&t), Status::NotInitialised);
  EXPECT_EQ(t, -1);
}

TEST_F(PinClockTest, ReadsTheReferenceClockAndReleasesItWithItself) {
  int released = 0;
  int pin = 0;
  auto* source = new CountingSource(&released);
  auto* clock = new CPinClock(&pin, source);
  ASSERT_EQ(clock->State(), Status::Ok);
  int64_t t = 0;
  EXPECT_EQ(clock->GetTime(nullptr), Status::BadArgument);
  ASSERT_EQ(clock->GetTime(&t), Status::Ok);
  EXPECT_EQ(t, 1234);
  source->time = 99;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(clock->GetTime(&t), Status::Ok);
  KeLowerIrql(old);
  EXPECT_EQ(t, 99);
  delete clock;
  EXPECT_EQ(released, 1);
}

// A deferred call may still run what the caller is about to free: the flush
// is only possible at PASSIVE_LEVEL, and asked for above it is a fault the
// verifier reports (a skipped flush would go unseen on one processor).
TEST_F(PinClockTest, AFlushOfDeferredCallsAbovePassiveLevelIsReported) {
  FlushQueuedDeferredCalls();
  EXPECT_TRUE(TakeErrors().empty());
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  FlushQueuedDeferredCalls();
  KeLowerIrql(old);
  ExpectErrors({"KeFlushQueuedDpcs above PASSIVE_LEVEL"});
}

// Slot order the stream relies on: deleting destructor, then the one
// operation (this ABI: a member pointer carries 1 + the slot's byte offset).
template <class F>
size_t Slot(F f) {
  uintptr_t word;
  std::memcpy(&word, &f, sizeof word);
  return (word - 1) / sizeof(void*);
}

TEST(PinClockSlots, DestructorThenTheOperation) {
  EXPECT_EQ(Slot(&INotifySink::Notify), 2u);
  EXPECT_EQ(Slot(&CPinClock::GetTime), 2u);
  EXPECT_EQ(Slot(&IReferenceTimeSource::GetTime), 2u);
}

TEST_F(PinClockTest, InterruptTimeFollowsVirtualTimeAtAnyLevel) {
  EXPECT_TRUE(AtPassiveLevel());
  uint64_t before = QueryInterruptTime();
  LARGE_INTEGER wait;
  wait.QuadPart = -50 * 10000;  // 50 ms
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  KIRQL old;
  KeRaiseIrql(HIGH_LEVEL, &old);
  EXPECT_FALSE(AtPassiveLevel());
  uint64_t after = QueryInterruptTime();
  KeLowerIrql(old);
  EXPECT_GE(after - before, 50u * 10000);
  EXPECT_LT(after - before, 60u * 10000);
}

}  // namespace
