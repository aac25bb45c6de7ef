#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"
#include "platform/kernel/world_internal.h"

namespace {

using namespace kernel_test;

// ---------------------------------------------------------------------------
// The simulated CPU and virtual time
// ---------------------------------------------------------------------------
using SchedulerTest = KernelTest;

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
  KeSetEvent(&shared.go, 0, FALSE);
  EXPECT_EQ(shared.steps, 0);
  Join(t);
  EXPECT_EQ(shared.steps, 1);
}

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

// A host program watches the clock from its own thread while the kernel
// runs (the recorder's progress and time hold do); under ThreadSanitizer
// this is the check that the reading needs no simulated CPU.
TEST_F(SchedulerTest, TheClockIsReadFromOutsideTheKernelWhileItMoves) {
  std::atomic<bool> done{false};
  std::atomic<bool> backwards{false};
  std::thread watcher([&] {
    HwTime last = 0;
    while (!done) {
      const HwTime now = World().Now();
      if (now < last) backwards = true;
      last = now;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    LARGE_INTEGER step = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  }
  done = true;
  watcher.join();
  EXPECT_FALSE(backwards);
  EXPECT_EQ(World().Now(), 2000ull * 1000000);
}

TEST_F(SchedulerTest, WaitTimesOutAtTheVirtualDeadline) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = RelativeMs(250);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(World().Now(), 250'000'000u);
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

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
  LARGE_INTEGER step = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &step);
  KeSetEvent(&shared.gate, 0, FALSE);
  KeDelayExecutionThread(KernelMode, FALSE, &step);
  EXPECT_EQ(shared.woken, 1);
  EXPECT_EQ(KeReadStateEvent(&shared.gate), 0);
  KeSetEvent(&shared.gate, 0, FALSE);
  Join(a);
  Join(b);
  EXPECT_EQ(shared.woken, 2);
}

TEST_F(SchedulerTest, WaitForMultipleObjectsAnyAndAll) {
  KEVENT events[2];
  KeInitializeEvent(&events[0], NotificationEvent, FALSE);
  KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);
  PVOID objects[2] = {&events[0], &events[1]};
  KeSetEvent(&events[1], 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_WAIT_1);
  EXPECT_EQ(KeReadStateEvent(&events[1]), 0);  // a synchronization event is consumed
  LARGE_INTEGER timeout = RelativeMs(10);
  KeSetEvent(&events[0], 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
            STATUS_TIMEOUT);
  KeSetEvent(&events[1], 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
            STATUS_WAIT_0);
  PVOID many[4] = {&events[0], &events[0], &events[0], &events[0]};
  EXPECT_EQ(KeWaitForMultipleObjects(4, many, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);  // more than three objects need wait blocks
  ExpectErrors({"no wait blocks"});
  KWAIT_BLOCK blocks[4];
  EXPECT_EQ(KeWaitForMultipleObjects(4, many, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
            STATUS_WAIT_0);
}

// Two threads bump a counter with yields between; the interleaving is the
// seeded scheduler's choice, so one seed always gives one trace.
class SeededScheduleTest : public KernelTest {
 protected:
  KernelWorldOptions WorldOptions() const override { return world_options_; }
  KernelWorldOptions world_options_ = [] {
    KernelWorldOptions o;
    o.seed = 7;
    o.trace = true;
    return o;
  }();
};

std::vector<int> RunRace() {
  struct Shared {
    std::vector<int> order;
  } shared;
  struct Args {
    Shared* s;
    int id;
  } a{&shared, 1}, b{&shared, 2};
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
  for (uint64_t seed = 100; seed < 104; ++seed) {
    TearDown();
    world_options_.seed = seed;
    SetUp();
    differing += RunRace() != first;
  }
  EXPECT_GT(differing, 0);
}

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
  World().AbandonThreads();
  ObDereferenceObject(a);
  ObDereferenceObject(b);
}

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
  EXPECT_EQ(KeWaitForSingleObject(&shared.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(shared.ran);
  // It must give the CPU back before it can end.
  LARGE_INTEGER step = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &step);
  host.join();
}

class RealTimeTest : public KernelTest {
 protected:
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
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  EXPECT_GE(World().Now(), 30'000'000u);
}

TEST(RealTimePacing, HardwareEventsFireWhileNoThreadIsInTheKernel) {
  KernelWorldOptions options;
  options.realTime = true;
  options.attachCreator = false;
  KernelWorld world(options);
  std::atomic<bool> fired{false};
  // The delay runs from the scheduling call: take the wall clock before it, or
  // a slow scope exit under load makes a punctual event look early.
  auto start = std::chrono::steady_clock::now();
  {
    KernelHostThreadScope scope("setup");
    HwScheduleAfter(20'000'000, [&] { fired = true; });
  }
  while (!fired && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(fired);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

// A hardware event that arms the next one keeps the device's own clock: the
// next falls due a period after the last one fell due, however late that one
// ran (in real time the pacer brings the clock up only every few ms; bus time
// moves it on in virtual time). From the wall clock every period stretched.
struct PeriodicEvent {
  static constexpr HwTime kPeriod = 1'000'000;
  std::atomic<bool> stop{false};
  std::vector<HwTime> due;  // the first's due time, then every firing's
  HwTime first = 0;
  std::atomic<int> fired{0};
  void Arm() {
    HwScheduleAfter(kPeriod, [this] {
      due.push_back(HwNow());
      ++fired;
      if (!stop) Arm();
    });
  }
};

TEST_F(SchedulerTest, APeriodicHardwareEventKeepsItsPeriodWhenBusTimeMovesTheClockPast) {
  PeriodicEvent e;
  const HwTime start = HwNow();
  e.Arm();
  HwChargeBusTime(3'500'000);  // a long transfer: the first falls due inside it
  LARGE_INTEGER wait = RelativeMs(10);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  e.stop = true;
  // Due at 1, 2, ..., 13 ms after the start: the three that fell due during
  // the transfer ran at its end, the others on time.
  EXPECT_EQ(e.fired, 13);
  ASSERT_GE(e.due.size(), 4u);
  EXPECT_EQ(e.due[3], start + 4 * PeriodicEvent::kPeriod);
  EXPECT_EQ(e.due.back(), start + 13 * PeriodicEvent::kPeriod);
  wait = RelativeMs(2);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

TEST(RealTimePacing, APeriodicHardwareEventKeepsItsPeriodOnTheVirtualClock) {
  KernelWorldOptions options;
  options.realTime = true;
  options.attachCreator = false;
  KernelWorld world(options);
  PeriodicEvent e;
  HwTime start = 0;
  {
    KernelHostThreadScope scope("setup");
    start = HwNow();
    e.Arm();
  }
  const auto wallStart = std::chrono::steady_clock::now();
  while (e.fired < 60 && std::chrono::steady_clock::now() - wallStart < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    KernelHostThreadScope scope("stop");
    e.stop = true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  KernelHostThreadScope scope("check");
  ASSERT_GE(e.due.size(), 60u);
  // The real-time clock starts where the host scope found it or later.
  const HwTime first = e.due[0];
  EXPECT_GE(first, start + PeriodicEvent::kPeriod);
  for (size_t k = 1; k < e.due.size(); ++k)
    ASSERT_EQ(e.due[k] - e.due[k - 1], PeriodicEvent::kPeriod) << "firing " << k;
}

// A host program in virtual time: leaving the kernel comes back at once even
// while hardware events keep coming and a system thread waits with no
// deadline, and the clock stands still until a host thread waits inside.
TEST(HostProgramTime, LeavingTheKernelLeavesVirtualTimeWhereItIs) {
  KernelWorldOptions options;
  options.attachCreator = false;
  KernelWorld world(options);
  struct Shared {
    KEVENT stop;
    std::atomic<bool> ticking{true};
    std::atomic<int> ticks{0};
    std::function<void()> tick;
  } shared;
  shared.tick = [&shared] {
    ++shared.ticks;
    if (shared.ticking) HwScheduleAfter(1'000'000, shared.tick);
  };
  PKTHREAD waiter = nullptr;
  {
    KernelHostThreadScope scope("setup");
    KeInitializeEvent(&shared.stop, NotificationEvent, FALSE);
    waiter = StartThread(
        [](PVOID p) {
          KeWaitForSingleObject(&static_cast<Shared*>(p)->stop, Executive, KernelMode, FALSE, nullptr);
        },
        &shared);
    HwScheduleAfter(1'000'000, shared.tick);
    LARGE_INTEGER step = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  }
  const HwTime left = world.Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(world.Now(), left);
  const int ticks = shared.ticks;
  {
    KernelHostThreadScope scope("wait");
    LARGE_INTEGER wait = RelativeMs(10);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_GE(world.Now(), left + 10'000'000);
    EXPECT_GE(shared.ticks - ticks, 9);
    shared.ticking = false;
    KeSetEvent(&shared.stop, 0, FALSE);
    Join(waiter);
  }
  EXPECT_TRUE(world.TakeErrors().empty());
}

// The same for a system thread that blocks while no host thread waits (a
// poller the last host call made ready): the clock stays where it is, not
// run on by however much wall time passes before a host thread comes back.
TEST(HostProgramTime, ASystemThreadBlockingWhileNoHostThreadWaitsLeavesVirtualTimeWhereItIs) {
  KernelWorldOptions options;
  options.attachCreator = false;
  KernelWorld world(options);
  struct Shared {
    KEVENT go;
    std::atomic<bool> quit{false};
    std::atomic<int> polls{0};
  } shared;
  PKTHREAD poller = nullptr;
  {
    KernelHostThreadScope scope("setup");
    KeInitializeEvent(&shared.go, NotificationEvent, FALSE);
    poller = StartThread(
        [](PVOID p) {
          auto* s = static_cast<Shared*>(p);
          KeWaitForSingleObject(&s->go, Executive, KernelMode, FALSE, nullptr);
          while (!s->quit) {
            LARGE_INTEGER step = RelativeMs(1);
            KeDelayExecutionThread(KernelMode, FALSE, &step);
            ++s->polls;
          }
        },
        &shared);
    // The poller is ready as this thread leaves: it gets the CPU, then waits.
    KeSetEvent(&shared.go, 0, FALSE);
  }
  const HwTime left = world.Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(world.Now(), left);
  EXPECT_EQ(shared.polls.load(), 0);
  {
    KernelHostThreadScope scope("wait");
    LARGE_INTEGER wait = RelativeMs(10);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(world.Now(), left + 10'000'000);
    EXPECT_GE(shared.polls.load(), 9);
    shared.quit = true;
    Join(poller);
  }
  EXPECT_TRUE(world.TakeErrors().empty());
}

// A host program enters the kernel for every client call, from several
// threads: the records of host threads that left do not pile up (each
// scheduling step walks them all; a recording of minutes used to crawl).
TEST(HostProgramTime, HostThreadsThatLeftTheKernelAreForgotten) {
  KernelWorldOptions options;
  options.attachCreator = false;
  KernelWorld world(options);
  const auto records = [] {
    std::lock_guard<std::mutex> lk(ki::W().m);
    return ki::W().threads.size();
  };
  for (int i = 0; i < 1000; ++i) {
    KernelHostThreadScope scope("call");
  }
  std::thread other([] {
    for (int i = 0; i < 1000; ++i) {
      KernelHostThreadScope scope("other call");
    }
  });
  for (int i = 0; i < 1000; ++i) {
    KernelHostThreadScope scope("call");
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KeDelayExecutionThread(KernelMode, FALSE, &zero);
  }
  other.join();
  EXPECT_LE(records(), 3u);
  EXPECT_TRUE(world.TakeErrors().empty());
}

// A watcher inside the kernel (drivesClock false) keeps no clock going: with
// no other host thread waiting the machine idles, however near its
// deadline; once one waits, time runs and the watcher wakes at each of its
// deadlines on the way.
TEST(HostProgramTime, AWatcherThatDoesNotDriveTheClockWakesOnlyAsTimeRuns) {
  KernelWorldOptions options;
  options.attachCreator = false;
  KernelWorld world(options);
  std::atomic<int> wakes{0};
  std::atomic<bool> quit{false};
  std::atomic<bool> inside{false};
  std::thread watcher([&] {
    KernelHostThreadScope scope("watcher", false);
    inside = true;
    while (!quit) {
      LARGE_INTEGER step = RelativeMs(5);
      KeDelayExecutionThread(KernelMode, FALSE, &step);
      ++wakes;
    }
  });
  while (!inside) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(world.Now(), 0u);
  EXPECT_EQ(wakes.load(), 0);
  {
    KernelHostThreadScope scope("waiter");
    LARGE_INTEGER wait = RelativeMs(100);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_GE(world.Now(), 100'000'000u);
    quit = true;
  }
  EXPECT_GE(wakes.load(), 19);
  const HwTime left = world.Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(world.Now(), left);
  {
    // The watcher's last wait ends once time runs for someone again.
    KernelHostThreadScope scope("waiter");
    LARGE_INTEGER wait = RelativeMs(10);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  watcher.join();
  EXPECT_TRUE(world.TakeErrors().empty());
}

}  // namespace
