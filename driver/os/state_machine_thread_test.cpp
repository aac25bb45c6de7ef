#include "driver/os/state_machine_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000;  // ns

// A worker whose states are numbers; state 9 is refused. Each tick sleeps
// 10 ms (counted); a tick can be told to block on an event.
class TestWorker : public CStateMachineThread {
 public:
  explicit TestWorker(COsServices* services) {
    delay_ = services->CreateDelay();
    thread_ = services->CreateThread();
    running_ = 1;
    thread_->Start(&CStateMachineThread::ThreadMain, this);
  }
  ~TestWorker() override { StopThread(); }

  uint32_t CanEnterState(uint32_t state, uint32_t) override { return state != 9; }
  void OnTick(uint32_t state) override {
    ++ticks;
    if (blockOn != nullptr) blockOn->Wait(0);
    SleepCounted(10);
    (void)state;
  }
  void OnEnterState(uint32_t state) override { entered.push_back(state); }

  void SetCountdown(int32_t value) { countdown_ = value; }
  int32_t Countdown() const { return countdown_; }
  uint32_t LockWord() const { return static_cast<uint32_t>(ReadAcquire(&lock_)); }
  COsThread* Thread() const { return thread_; }
  COsDelay* Delay() const { return delay_; }

  std::vector<uint32_t> entered;
  int ticks = 0;
  COsEvent* blockOn = nullptr;
};

class StateMachineThreadTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    services_ = new COsServices(nullptr, nullptr);
  }
  void TearDown() override {
    delete services_;
    KernelTest::TearDown();
  }
  void SleepMs(uint32_t ms) {
    COsDelay delay;
    while (ms > 0) {
      uint32_t step = ms > 4000 ? 4000 : ms;
      delay.Sleep(step);
      ms -= step;
    }
  }
  COsServices* services_ = nullptr;
};

TEST_F(StateMachineThreadTest, SwitchesEnterNewStatesOnceAndRefusedStatesStay) {
  auto* worker = new TestWorker(services_);
  SleepMs(25);
  EXPECT_TRUE(worker->entered.empty());
  ASSERT_EQ(worker->TryLock(), Status::Ok);
  EXPECT_EQ(worker->SwitchState(0, 5), Status::Ok);  // already there: nothing changes
  EXPECT_EQ(worker->SwitchState(9, 5), Status::BadArgument);
  EXPECT_EQ(worker->CurrentState(), 0u);
  EXPECT_EQ(worker->SwitchState(3, 5), Status::Ok);
  worker->Unlock();
  SleepMs(25);
  EXPECT_EQ(worker->entered, std::vector<uint32_t>{3});
  EXPECT_GT(worker->TicksInState(), 0);
  // A deferred switch made under the lock is applied by the worker.
  ASSERT_EQ(worker->TryLock(), Status::Ok);
  worker->QueueState(4);
  worker->Unlock();
  SleepMs(25);
  EXPECT_EQ(worker->entered, (std::vector<uint32_t>{3, 4}));
  delete worker;
}

TEST_F(StateMachineThreadTest, WorkerKeepsTickingWhileAnotherThreadHoldsTheLockAndNeverReleasesIt) {
  auto* worker = new TestWorker(services_);
  ASSERT_EQ(worker->TryLock(), Status::Ok);
  int before = worker->ticks;
  SleepMs(2500);
  // Each turn waits a second for the lock, then goes on without it.
  EXPECT_GE(worker->ticks - before, 2);
  // The lock is still this thread's: the worker did not release what it never took.
  EXPECT_EQ(worker->LockWord(), 1u);
  EXPECT_EQ(worker->TryLock(), Status::Timeout);
  worker->Unlock();
  delete worker;
}

// A machine without a thread, to drive the counted sleep directly.
class CountdownOnly : public CStateMachineThread {
 public:
  explicit CountdownOnly(COsDelay* delay) { delay_ = delay; }
  uint32_t CanEnterState(uint32_t, uint32_t) override { return 1; }
  void OnTick(uint32_t) override {}
  void OnEnterState(uint32_t) override {}
  int32_t& Countdown() { return countdown_; }
};

TEST_F(StateMachineThreadTest, SleepCountedStopsTheCountdownAtZero) {
  CountdownOnly machine(services_->CreateDelay());
  struct Case {
    int32_t before;
    uint32_t ms;
    DrvStatus status;
    int32_t after;
  };
  for (const Case& c : {Case{20, 30, Status::Ok, 0}, Case{50, 30, Status::Ok, 20}, Case{0, 30, Status::Ok, 0},
                        Case{20, 0, Status::BadArgument, 20}, Case{20, 4001, Status::BadArgument, 20}}) {
    machine.Countdown() = c.before;
    uint64_t start = HwNow();
    EXPECT_EQ(machine.SleepCounted(c.ms), c.status) << c.before << " " << c.ms;
    EXPECT_EQ(machine.Countdown(), c.after) << c.before << " " << c.ms;
    EXPECT_EQ(HwNow() - start, c.status == Status::Ok ? c.ms * kNsPerMs : 0);
  }
}

// The lock is tried for 1000 ms in 10 ms steps: a holder that lets go within
// the budget hands it over at the next step; one that never does costs the
// caller exactly the budget, then 31.
TEST_F(StateMachineThreadTest, LockIsTriedForOneSecondInTenMillisecondSteps) {
  CountdownOnly machine(services_->CreateDelay());
  ASSERT_EQ(machine.TryLock(), Status::Ok);
  uint64_t start = HwNow();
  EXPECT_EQ(machine.TryLock(), Status::Timeout);
  EXPECT_EQ(HwNow() - start, 1000 * kNsPerMs);

  // Released by a timer 333 ms on: taken at the 340 ms step.
  struct Releaser : IOsTimerCallback {
    CountdownOnly* machine;
    void OnTimer() override { machine->Unlock(); }
  } releaser;
  releaser.machine = &machine;
  COsTimer* timer = services_->CreateTimer();
  ASSERT_EQ(timer->Start(333, 0, &releaser), 1u);
  start = HwNow();
  EXPECT_EQ(machine.TryLock(), Status::Ok);
  EXPECT_EQ(HwNow() - start, 340 * kNsPerMs);
  machine.Unlock();
  delete timer;
}

// StopThread is the destructor's body; it is called directly here so that the
// stuck thread keeps running on a live object once it is released.
void StopStuckWorker(COsServices* services, uint64_t* stopTook) {
  COsEvent release;
  auto* worker = new TestWorker(services);
  worker->blockOn = &release;
  COsDelay pause;
  pause.Sleep(15);  // now blocked inside OnTick
  COsThread* thread = worker->Thread();
  COsDelay* delay = worker->Delay();
  uint64_t start = HwNow();
  worker->StopThread();
  *stopTook = HwNow() - start;
  // Released, the thread sees the stop request and ends; its objects were
  // left to it and are freed now.
  release.Set(0);
  delete thread;  // waits for the thread to end
  delete delay;
  delete worker;  // stopping again returns at once
}

TEST_F(StateMachineThreadTest, StoppingAWorkerWhoseThreadDoesNotEndGivesUpAfterThirtyVirtualMinutes) {
  uint64_t stopTook = 0;
  StopStuckWorker(services_, &stopTook);
  EXPECT_EQ(stopTook, 18000 * 100 * kNsPerMs);  // 18000 waits of 100 ms, in virtual time only
}

TEST_F(StateMachineThreadTest, ThirtyMinuteStopGivesTheSameTraceEveryRun) {
  std::vector<std::string> traces[2];
  for (auto& trace : traces) {
    TearDown();
    KernelWorldOptions options;
    options.trace = true;
    auto* world = new KernelWorld(options);
    services_ = new COsServices(nullptr, nullptr);
    uint64_t stopTook = 0;
    StopStuckWorker(services_, &stopTook);
    delete services_;
    services_ = nullptr;
    trace = world->Trace();
    EXPECT_TRUE(world->TakeErrors().empty());
    EXPECT_TRUE(world->Leftovers().Empty()) << world->Leftovers().detail;
    delete world;
    SetUp();
  }
  EXPECT_GT(traces[0].size(), 18000u);  // at least one line per 100 ms wait
  EXPECT_EQ(traces[0], traces[1]);
}

}  // namespace
