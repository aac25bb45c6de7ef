/*
 * Exercises the OS service objects with GoogleTest against a simulated kernel, whose clock HwNow
 * reads in nanoseconds from zero in each test and moves by exactly the time slept, stalled or
 * waited, so durations are compared with equality. World() plants files with PutFile, injects the
 * Nth failure of a kind with FailNth and reports live pool blocks and timers through Leftovers.
 * RestartableKernelTest reruns a case under different seeds on two processors to vary how they
 * interleave. Each group checks the range and level rules, the status each failure maps to, and
 * the teardown order of timers and threads.
 */
#include "driver/os/os_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

// HwNow counts nanoseconds, so kMs is one millisecond on that clock and a 50 us stall is 50'000.
constexpr uint64_t kMs = 1000000;  // ns

// Sleeps the test thread in the same relative 100 ns form the code under test uses, letting
// simulated time and timers advance.
void SleepMs(uint32_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -int64_t(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
using PoolTest = KernelTest;

TEST_F(PoolTest, AllocatesZeroFilledTaggedBlocksAndFreesThemCleanly) {
  // A zero-byte request yields null rather than an empty block.
  EXPECT_EQ(PoolAlloc(0), nullptr);
  auto* block = static_cast<uint8_t*>(PoolAlloc(64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0);
  EXPECT_NE(World().Leftovers().detail.find("'Duzi'"), std::string::npos);
  PoolFree(block);  // no tag-mismatch report at tear-down
  PoolFree(nullptr);
}

TEST_F(PoolTest, RefusesAboveDispatchLevel) {
  KIRQL old;
  KeRaiseIrql(CLOCK_LEVEL, &old);
  // Above DISPATCH_LEVEL the pool refuses, and PoolFree there does nothing, so exactly one block
  // stays counted until the free at passive level.
  EXPECT_EQ(PoolAlloc(16), nullptr);
  KeLowerIrql(old);
  void* block = PoolAlloc(16);
  KeRaiseIrql(CLOCK_LEVEL, &old);
  PoolFree(block);  // does nothing up here
  KeLowerIrql(old);
  EXPECT_EQ(World().Leftovers().poolBlocks, 1u);
  PoolFree(block);
}

TEST_F(PoolTest, NewYieldsNullWhenThePoolFails) {
  // Only the next pool allocation fails, and the pool-backed new turns it into null; the one after
  // succeeds.
  World().FailNth(KernelFault::Pool, 1);
  COsDelay* delay = new COsDelay();
  EXPECT_EQ(delay, nullptr);
  delay = new COsDelay();
  EXPECT_NE(delay, nullptr);
  delete delay;
}

TEST(CopyErrorCodeText, CopiesWhatFitsAndReportsTheLength) {
  struct Case {
    uint16_t length;
    const char* text;
    uint16_t result;
  };
  // Each case gives the buffer size: 12 holds the 11 characters plus terminator, 5 holds 4 plus
  // terminator, 1 only the terminator, and the reported length never counts the terminator.
  for (const Case& c :
       {Case{32, "Error Code:", 11}, Case{12, "Error Code:", 11}, Case{5, "Erro", 4}, Case{1, "", 0}}) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    uint16_t length = c.length;
    CopyErrorCodeText(nullptr, buffer, &length);
    EXPECT_STREQ(buffer, c.text) << c.length;
    EXPECT_EQ(length, c.result) << c.length;
  }
  char untouched[4] = {'a', 'b', 'c', 'd'};  // no terminator: must not be measured
  uint16_t zero = 0;
  // A zero size writes nothing, not even a terminator, and the length stays 0.
  CopyErrorCodeText(nullptr, untouched, &zero);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(untouched[0], 'a');
}

// ---------------------------------------------------------------------------
// COsDelay
// ---------------------------------------------------------------------------
using DelayTest = KernelTest;

TEST_F(DelayTest, SleepChecksItsRangeAndLevel) {
  COsDelay delay;
  struct Case {
    uint32_t ms;
    DrvStatus status;
    uint64_t slept;
  };
  // Both ends of 1..4000 are probed: a refused call takes no simulated time, an accepted one
  // exactly its milliseconds.
  for (const Case& c : {Case{0, Status::BadArgument, 0}, Case{4001, Status::BadArgument, 0},
                        Case{1, Status::Ok, 1 * kMs}, Case{4000, Status::Ok, 4000 * kMs}}) {
    uint64_t before = HwNow();
    EXPECT_EQ(delay.Sleep(c.ms), c.status) << c.ms;
    EXPECT_EQ(HwNow() - before, c.slept) << c.ms;
  }
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // At DISPATCH_LEVEL a valid length is still refused because the delay would block.
  EXPECT_EQ(delay.Sleep(10), Status::IrqlTooHigh);
  KeLowerIrql(old);
}

TEST_F(DelayTest, StallOnlyWithinOneToFiftyMicroseconds) {
  COsDelay delay;
  // 0, 51 and 1000 fall outside 1..50, so the clock must not move; 50 moves it exactly 50'000 ns.
  for (uint32_t us : {0u, 51u, 1000u}) {
    uint64_t before = HwNow();
    delay.Stall(us);
    EXPECT_EQ(HwNow(), before) << us;
  }
  uint64_t before = HwNow();
  delay.Stall(50);
  EXPECT_EQ(HwNow() - before, 50'000u);
}

// ---------------------------------------------------------------------------
// COsTimer
// ---------------------------------------------------------------------------
struct CountingCallback : IOsTimerCallback {
  std::vector<uint64_t> times;
  KIRQL irql = 0;
  // Records the simulated time and level of each call for the test thread to check.
  void OnTimer() override {
    times.push_back(HwNow());
    irql = KeGetCurrentIrql();
  }
};

using TimerTest = KernelTest;

TEST_F(TimerTest, StartRefusesOutOfRangeAndHighLevelCallers) {
  COsTimer timer;
  CountingCallback callback;
  // A null callback, 20001 ms and DISPATCH_LEVEL are each refused without queueing, so no timer is
  // counted; 20000 itself arms.
  EXPECT_EQ(timer.Start(100, 0, nullptr), 0u);
  EXPECT_EQ(timer.Start(20001, 0, &callback), 0u);
  EXPECT_EQ(World().Leftovers().timers, 0u);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(timer.Start(100, 0, &callback), 0u);
  KeLowerIrql(old);
  EXPECT_EQ(World().Leftovers().timers, 0u);
  EXPECT_EQ(timer.Start(20000, 0, &callback), 1u);
  // The cancel leaves no timer behind the test.
  timer.Start(0, 0, &callback);
}

TEST_F(TimerTest, PeriodicTimerCallsBackAtDispatchLevelAndRestartsWithoutReinitialising) {
  COsTimer timer;
  CountingCallback callback;
  // Trace: armed at 0 with a 100 ms period, it fires at 100; the restart at 150 moves the next
  // expiry to 250, the period gives 350, and the sleep ends at 360, before 450.
  EXPECT_EQ(timer.Start(100, 1, &callback), 1u);
  SleepMs(150);
  // A second start while queued re-queues the same timer: 0, and one timer.
  EXPECT_EQ(timer.Start(100, 1, &callback), 0u);
  EXPECT_EQ(World().Leftovers().timers, 1u);
  SleepMs(210);
  EXPECT_EQ(callback.times, (std::vector<uint64_t>{100 * kMs, 250 * kMs, 350 * kMs}));
  // The callback runs inside the timer's DPC, hence at DISPATCH_LEVEL.
  EXPECT_EQ(callback.irql, DISPATCH_LEVEL);
  EXPECT_EQ(timer.Start(0, 0, &callback), 0u);  // cancels
  // After the cancel, no further callback arrives in 500 ms.
  SleepMs(500);
  EXPECT_EQ(callback.times.size(), 3u);
}

TEST_F(TimerTest, DeletingATimerWhoseDpcIsQueuedKeepsTheDpcFromRunning) {
  CountingCallback callback;
  auto* timer = new COsTimer();
  ASSERT_EQ(timer->Start(10, 0, &callback), 1u);
  // The timer expires while this thread runs at DISPATCH_LEVEL: its DPC is
  // queued, not yet run, when the object goes.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // Stalling 20 ms at DISPATCH_LEVEL lets the 10 ms timer expire while its DPC cannot run; the
  // destructor dequeues it and skips the flush at this level.
  KeStallExecutionProcessor(20000);
  delete timer;
  KeLowerIrql(old);
  EXPECT_TRUE(callback.times.empty());
}

// With two processors the timer's DPC can be running on the other one when
// the owner deletes the timer: the delete waits for the callback to end
// before the object goes. Each seed interleaves the two differently.
using TimerOnTwoProcessorsTest = RestartableKernelTest;

struct SlowCallback : IOsTimerCallback {
  LONG volatile started = 0;
  LONG volatile steps = 0;
  LONG volatile finished = 0;
  void OnTimer() override {
    InterlockedExchange(&started, 1);
    for (int i = 0; i < 20; ++i) InterlockedIncrement(&steps);
    InterlockedExchange(&finished, 1);
  }
};

TEST_F(TimerOnTwoProcessorsTest, DeletingATimerWaitsForACallbackRunningElsewhere) {
  int caughtRunning = 0;
  // 24 seeds on two processors; caughtRunning counts schedules where the callback had started but
  // not finished when the delete began.
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    Restart(seed, 2);
    SlowCallback callback;
    auto* timer = new COsTimer();
    ASSERT_EQ(timer->Start(10, 0, &callback), 1u);
    SleepMs(10);  // wakes when the timer fires
    if (ReadAcquire(&callback.started) != 0 && ReadAcquire(&callback.finished) == 0) ++caughtRunning;
    delete timer;
    // Equal flags mean either the callback never started or the destructor let it finish first.
    EXPECT_EQ(ReadAcquire(&callback.started), ReadAcquire(&callback.finished)) << "seed " << seed;
    SleepMs(10);
  }
  EXPECT_GT(caughtRunning, 0);  // some schedule deleted it mid-callback
}

TEST_F(TimerTest, GetTickTimeIsTicksTimesIncrement) {
  COsTimer timer;
  // A null out is ignored.
  timer.GetTickTime(nullptr);
  // 1010 ms is 64.64 ticks of 15.625 ms; only the 64 completed ticks count, each 156250 units of
  // 100 ns.
  SleepMs(1010);
  uint64_t t = 0;
  timer.GetTickTime(&t);
  EXPECT_EQ(t, 10'000'000u);  // 64 whole ticks of 15.625 ms, in 100 ns
}

// ---------------------------------------------------------------------------
// COsSpinLock
// ---------------------------------------------------------------------------
using SpinLockTest = KernelTest;

TEST_F(SpinLockTest, AcquireRaisesAndReleaseRestores) {
  COsSpinLock lock;
  // From PASSIVE_LEVEL, Acquire raises to DISPATCH_LEVEL and Release restores the saved
  // PASSIVE_LEVEL.
  lock.Acquire();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  lock.Release();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  lock.Release();  // not held: nothing
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // Taken at DISPATCH_LEVEL, the saved level is DISPATCH_LEVEL, so Release leaves the level there.
  lock.Acquire();
  lock.Release();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old);
}

// The lock belongs to PASSIVE_LEVEL and DISPATCH_LEVEL callers: above them
// Acquire and Release leave the lock and the level alone.
TEST_F(SpinLockTest, AboveDispatchLevelAcquireAndReleaseDoNothing) {
  COsSpinLock lock;
  KIRQL old;
  KeRaiseIrql(6, &old);
  // Above DISPATCH_LEVEL, Acquire returns without touching the lock or the level.
  lock.Acquire();
  EXPECT_EQ(KeGetCurrentIrql(), 6);
  KeLowerIrql(old);
  SleepMs(1);  // no lock is held across this blocking point
  lock.Acquire();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // Raised further by its holder, the lock is not released up there.
  KeRaiseIrql(6, &old);
  // Release skips at any level but DISPATCH_LEVEL, so the lock stays held until its holder comes
  // back down.
  lock.Release();
  EXPECT_EQ(KeGetCurrentIrql(), 6);
  KeLowerIrql(old);
  // Back at DISPATCH_LEVEL, the same Release frees the lock and restores PASSIVE_LEVEL.
  lock.Release();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  SleepMs(1);
}

// A Release at DISPATCH_LEVEL with nothing held would free the lock under
// whoever holds it and drop the level to one nobody saved.
TEST_F(SpinLockTest, ReleaseWithNothingHeldLeavesTheLockAndTheLevel) {
  COsSpinLock lock;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // A fresh lock holds nothing, so the level stays DISPATCH_LEVEL.
  lock.Release();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old);
  lock.Acquire();
  lock.Release();
  old = KeRaiseIrqlToDpcLevel();
  lock.Release();  // released already
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old);
}

// ---------------------------------------------------------------------------
// COsEvent
// ---------------------------------------------------------------------------
using EventTest = KernelTest;

TEST_F(EventTest, SetClearAndReadState) {
  COsEvent event;
  // Seeded with 7 so that the write of 0 shows.
  uint32_t state = 7;
  EXPECT_EQ(event.ReadState(nullptr), Status::BadArgument);
  EXPECT_EQ(event.ReadState(&state), Status::Ok);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(event.Set(0), Status::Ok);
  event.ReadState(&state);
  EXPECT_EQ(state, 1u);
  // Wait(0) has no time-out but returns at once on a signalled event, and a notification event
  // stays signalled until Clear.
  EXPECT_EQ(event.Wait(0), Status::Ok);
  EXPECT_EQ(event.Clear(), Status::Ok);
  event.ReadState(&state);
  EXPECT_EQ(state, 0u);
}

TEST_F(EventTest, WaitTimesOutAfterItsTimeEvenBeyondThirtyTwoBits) {
  COsEvent event;
  // 214749 ms is 2,147,490,000 units of 100 ns, just past the signed 32-bit limit of
  // 2,147,483,647, and 500000 ms passes 32 bits altogether; both must still time out on the dot,
  // which takes RelativeMs's 64-bit product.
  for (uint32_t ms : {100u, 214749u, 500000u}) {
    uint64_t before = HwNow();
    EXPECT_EQ(event.Wait(ms), Status::Timeout) << ms;
    EXPECT_EQ(HwNow() - before, uint64_t(ms) * kMs) << ms;
  }
}

TEST_F(EventTest, WaitAtDispatchLevelFails) {
  COsEvent event;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(event.Wait(10), Status::BadArgument);
  KeLowerIrql(old);
  // The simulated kernel logs the DISPATCH_LEVEL wait as an error, which ExpectErrors requires.
  ExpectErrors({"wait at IRQL 2"});
}

TEST_F(EventTest, AnotherThreadWakesTheWaiter) {
  COsEvent event;
  COsThread thread;
  struct Ctx {
    COsEvent* event;
    COsThread* thread;
  } ctx{&event, &thread};
  // thread is declared after event, so it is destroyed first and waits for the routine, which sets
  // the event at 40 ms and then ends through Exit.
  ASSERT_EQ(thread.Start(
                [](void* p) {
                  auto* c = static_cast<Ctx*>(p);
                  SleepMs(40);
                  c->event->Set(0);
                  c->thread->Exit();
                },
                &ctx),
            Status::Ok);
  EXPECT_EQ(event.Wait(1000), Status::Ok);
  // The waiter wakes exactly when the event is set, not at its 1000 ms limit.
  EXPECT_EQ(HwNow(), 40 * kMs);
}

// ---------------------------------------------------------------------------
// COsThread
// ---------------------------------------------------------------------------
using ThreadTest = KernelTest;

TEST_F(ThreadTest, StartChecksArgumentsLevelAndKernelRefusal) {
  COsThread thread;
  int context = 0;
  PKSTART_ROUTINE routine = [](void*) {};
  EXPECT_EQ(thread.Start(nullptr, &context), Status::BadArgument);
  EXPECT_EQ(thread.Start(routine, nullptr), Status::BadArgument);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(thread.Start(routine, &context), Status::IrqlTooHigh);
  EXPECT_EQ(thread.Exit(), Status::IrqlTooHigh);
  KeLowerIrql(old);
  // The next thread creation fails, so Start reports SystemFailure and counts nothing, and Exit
  // with nothing counted returns Ok at once.
  World().FailNth(KernelFault::Thread, 1);
  EXPECT_EQ(thread.Start(routine, &context), Status::SystemFailure);
  EXPECT_EQ(thread.RunningCount(), 0u);
  EXPECT_EQ(thread.Exit(), Status::Ok);  // nothing counted
  // Exit on a thread that is not a system thread fails and keeps the count.
  ASSERT_EQ(thread.Start(
                [](void* p) {
                  SleepMs(5);
                  static_cast<COsThread*>(p)->Exit();
                },
                &thread),
            Status::Ok);
  EXPECT_EQ(thread.RunningCount(), 1u);
  EXPECT_EQ(thread.Exit(), Status::SystemFailure);
  EXPECT_EQ(thread.RunningCount(), 1u);
  // The started thread called Exit at 5 ms, bringing the count to 0 before this check at 10 ms.
  SleepMs(10);
  EXPECT_EQ(thread.RunningCount(), 0u);
}

TEST_F(ThreadTest, DeletingTheObjectWaitsForTheThreadsLastSteps) {
  struct Ctx {
    COsThread* thread;
    volatile uint32_t running = 1;
  };
  // Ctx is on the heap and outlives the thread object, so the routine can still reach c->thread
  // after the owner saw running = 0.
  auto* ctx = new Ctx();
  ctx->thread = new COsThread();
  ASSERT_EQ(ctx->thread->Start(
                [](void* p) {
                  auto* c = static_cast<Ctx*>(p);
                  c->running = 0;
                  // The owner sees running = 0 here and deletes the object;
                  // this thread still has to call Exit on it.
                  SleepMs(10);
                  c->thread->Exit();
                },
                ctx),
            Status::Ok);
  while (ctx->running) SleepMs(1);
  delete ctx->thread;            // waits for the thread to end
  EXPECT_EQ(HwNow(), 10 * kMs);  // not at 1 ms, when the owner saw running = 0
  delete ctx;
}

// ---------------------------------------------------------------------------
// COsFileReader
// ---------------------------------------------------------------------------
using FileReaderTest = KernelTest;

TEST_F(FileReaderTest, ReadsTheFileStartAndReportsEveryFailure) {
  // fw.bin holds 100 bytes of 0xAB and empty.bin none; the table walks each refusal and each
  // kernel status passed through.
  World().PutFile("\\SystemRoot\\fw.bin", std::vector<uint8_t>(100, 0xAB));
  World().PutFile("\\SystemRoot\\empty.bin", {});
  COsFileReader reader;
  uint8_t buffer[200];
  struct Case {
    const char* path;
    uint8_t* buffer;
    uint32_t length;
    DrvStatus status;
  };
  const Case cases[] = {
      {nullptr, buffer, 10, static_cast<DrvStatus>(STATUS_OBJECT_NAME_INVALID)},  // an empty name
      {"\\SystemRoot\\fw.bin", nullptr, 10, Status::BadArgument},
      {"\\SystemRoot\\fw.bin", buffer, 0, Status::BadArgument},
      {"\\SystemRoot\\fw.bin", buffer, 500001, Status::BadArgument},
      {"\\SystemRoot\\none.bin", buffer, 10, static_cast<DrvStatus>(STATUS_OBJECT_NAME_NOT_FOUND)},
      {"\\SystemRoot\\fw.bin", buffer, 100, Status::Ok},
      {"\\SystemRoot\\FW.BIN", buffer, 60, Status::Ok},
      {"\\SystemRoot\\fw.bin", buffer, 101, Status::BufferTooSmall},  // a short file is not a success
      {"\\SystemRoot\\empty.bin", buffer, 10, static_cast<DrvStatus>(STATUS_END_OF_FILE)},  // the read's own
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reader.ReadWholeFile(c.path, c.buffer, c.length), c.status) << (c.path ? c.path : "null");
  }
  // Index 99 is the file's last byte, written by the full-length reads.
  EXPECT_EQ(buffer[99], 0xAB);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // Above PASSIVE_LEVEL the reader refuses before any open.
  EXPECT_EQ(reader.ReadWholeFile("\\SystemRoot\\fw.bin", buffer, 10), Status::BadArgument);
  KeLowerIrql(old);
  World().FailNth(KernelFault::File, 2);  // the read
  // The read's kernel status comes back unchanged, cast to DrvStatus.
  EXPECT_EQ(reader.ReadWholeFile("\\SystemRoot\\fw.bin", buffer, 10),
            static_cast<DrvStatus>(STATUS_INSUFFICIENT_RESOURCES));
}

TEST_F(FileReaderTest, QueryFileSizeGivesTheLengthOrTheFailure) {
  // 24602 bytes fits in 32 bits, so the size comes back unclamped, though the query path differs
  // in case from the planted name.
  World().PutFile("\\SystemRoot\\fw.bin", std::vector<uint8_t>(24602, 1));
  COsFileReader reader;
  uint32_t size = 7;
  EXPECT_EQ(reader.QueryFileSize("\\SystemRoot\\FW.bin", &size), Status::Ok);
  EXPECT_EQ(size, 24602u);
  EXPECT_EQ(reader.QueryFileSize("\\SystemRoot\\none.bin", &size),
            static_cast<DrvStatus>(STATUS_OBJECT_NAME_NOT_FOUND));
  // A null path is refused here, while ReadWholeFile leaves it to the open to reject.
  EXPECT_EQ(reader.QueryFileSize(nullptr, &size), Status::BadArgument);
  EXPECT_EQ(reader.QueryFileSize("\\SystemRoot\\fw.bin", nullptr), Status::BadArgument);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(reader.QueryFileSize("\\SystemRoot\\fw.bin", &size), Status::BadArgument);
  KeLowerIrql(old);
  World().FailNth(KernelFault::File, 2);  // the query
  EXPECT_EQ(reader.QueryFileSize("\\SystemRoot\\fw.bin", &size),
            static_cast<DrvStatus>(STATUS_INSUFFICIENT_RESOURCES));
}

// ---------------------------------------------------------------------------
// COsServices
// ---------------------------------------------------------------------------
struct AcceptingConfigSpace : IHwConfigSpace {
  // Accepts every config access by reporting the full length, which is enough for the PCI function
  // to register and yield a physical device object.
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

struct FakePagePool : CPoolObject, IDmaPagePool {
  CDmaPage* page = reinterpret_cast<CDmaPage*>(0x1000);
  CDmaPage* GetPage() override { return page; }
};

using ServicesTest = KernelTest;

TEST_F(ServicesTest, MakesEveryObjectAndOwnsThePagePool) {
  AcceptingConfigSpace config;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config));
  // The services take ownership of the new page pool and delete it when they go out of scope.
  COsServices services(pdo, nullptr, new FakePagePool());
  // Each created object belongs to the caller and is deleted right away.
  delete services.CreateDelay();
  delete services.CreateFileReader();
  delete services.CreateTimer();
  delete services.CreateSpinLock();
  delete services.CreateThread();
  delete services.CreateEvent();
  EXPECT_EQ(services.GetDmaPage(), reinterpret_cast<CDmaPage*>(0x1000));
  COsRegistry* registry = services.CreateRegistry(nullptr);
  ASSERT_NE(registry, nullptr);
  // A null device binds the registry to pdo, so this write with no subkey lands under pdo's driver
  // key.
  EXPECT_EQ(registry->WriteDword("Probe", 1, nullptr), Status::Ok);
  delete registry;
  // Without a page pool, GetDmaPage returns null.
  EXPECT_EQ(COsServices(pdo, nullptr).GetDmaPage(), nullptr);
  // A failed pool allocation makes the factory return null instead of an object.
  World().FailNth(KernelFault::Pool, 1);
  EXPECT_EQ(services.CreateEvent(), nullptr);
}

}  // namespace
