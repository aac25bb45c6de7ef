// Waits, events, semaphores, mutexes, threads and critical sections of the
// user-mode stand-in, on real threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

// Closes every added handle when a table row ends, so each row starts with fresh objects.
struct Handles {
  std::vector<HANDLE> h;
  ~Handles() {
    for (HANDLE x : h) CloseHandle(x);
  }
  HANDLE Add(HANDLE x) {
    h.push_back(x);
    return x;
  }
};

// One row: the objects' states before a wait, the wait, and what it answers
// and leaves behind.
struct WaitCase {
  const char* what;
  std::vector<int> kinds;   // 0 auto event, 1 manual event, 2 semaphore (count 2)
  std::vector<int> signal;  // signalled at the start (events set, semaphore released once)
  bool waitAll;
  DWORD expected;
  std::vector<int> stillSignalled;  // per object after the wait
};

TEST(Win32WaitTest, WaitTable) {
  // All rows wait 20 ms. In "only the winner is taken", index 0 wins and its auto event is
  // cleared, while the manual event at 1 stays set and the auto event at 2 is untouched. In
  // "wait-all takes all", the auto event is cleared, the manual one stays set, and the semaphore
  // drops from 1 to 0.
  const std::vector<WaitCase> cases = {
      {"nothing signalled times out", {0, 1, 2}, {0, 0, 0}, false, WAIT_TIMEOUT, {0, 0, 0}},
      {"lowest signalled index wins", {0, 0, 0}, {0, 1, 1}, false, WAIT_OBJECT_0 + 1, {0, 0, 1}},
      {"only the winner is taken", {0, 1, 0}, {1, 1, 1}, false, WAIT_OBJECT_0, {0, 1, 1}},
      {"manual event stays set", {1}, {1}, false, WAIT_OBJECT_0, {1}},
      {"semaphore gives one count", {2}, {1}, false, WAIT_OBJECT_0, {0}},
      {"wait-all needs all", {0, 0}, {1, 0}, true, WAIT_TIMEOUT, {1, 0}},
      {"wait-all takes all", {0, 1, 2}, {1, 1, 1}, true, WAIT_OBJECT_0, {0, 1, 0}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.what);
    Handles hs;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      if (c.kinds[i] == 2) {
        // Count 0 and maximum 2, so one release gives count 1, and a single wait drains it.
        HANDLE s = hs.Add(CreateSemaphoreW(nullptr, 0, 2, nullptr));
        if (c.signal[i]) {
          ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
        }
      } else {
        HANDLE e = hs.Add(CreateEventW(nullptr, c.kinds[i] == 1, FALSE, nullptr));
        if (c.signal[i]) {
          ASSERT_TRUE(SetEvent(e));
        }
      }
    }
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(hs.h.size()), hs.h.data(), c.waitAll, 20),
              c.expected);
    // Probes with a zero wait, which itself consumes auto events and semaphore counts, so it is
    // the last thing done with a row's objects.
    for (size_t i = 0; i < hs.h.size(); ++i)
      EXPECT_EQ(WaitForSingleObject(hs.h[i], 0) == WAIT_OBJECT_0 ? 1 : 0, c.stillSignalled[i])
          << "object " << i;
  }
}

TEST(Win32WaitTest, TimeOutsAreWallTime) {
  // Zero checks the immediate path; the 2000 ms upper slack allows for slow, sanitized runs.
  for (DWORD ms : {0u, 30u, 120u}) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e, ms), WAIT_TIMEOUT);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(took, static_cast<long>(ms));
    EXPECT_LT(took, static_cast<long>(ms) + 2000);
    CloseHandle(e);
  }
}

TEST(Win32WaitTest, BadArgumentsFail) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE twice[2] = {e, e};
  SetLastError(0);
  // The same handle twice is refused in a wait-all, and a count of 0 is refused in any wait.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
  // A value far above any handle issued in this test, so the lookup fails with
  // ERROR_INVALID_HANDLE.
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0));
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(e);
  // The first close removed the entry, so the second finds nothing.
  EXPECT_FALSE(CloseHandle(e));
}

TEST(Win32WaitTest, SignalFromAnotherThreadWakesTheWaiter) {
  HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::thread setter([&] {
    // The delay lets the main thread block first, so the wake must come through the waiter list
    // rather than the first check.
    Sleep(20);
    SetEvent(events[2]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 5000), WAIT_OBJECT_0 + 2);
  setter.join();
  for (HANDLE e : events) CloseHandle(e);
}

TEST(Win32WaitTest, SemaphoreCountsAndLimits) {
  HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
  LONG previous = -1;
  // Count 1 plus 2 reaches the maximum 3, so a further release of 1 is refused. Three waits then
  // drain it, and a fourth times out.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // An initial count above the maximum gives a null handle.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  CloseHandle(s);
}

TEST(Win32WaitTest, ManyThreadsShareASemaphore) {
  // A bounded queue's two semaphores: producers never exceed the capacity.
  HANDLE freeSlots = CreateSemaphoreW(nullptr, 4, 4, nullptr);
  HANDLE filled = CreateSemaphoreW(nullptr, 0, 4, nullptr);
  // inQueue counts items between a producer's take of freeSlots and the consumer's release of it.
  // most records the peak with a compare-exchange that retries only while its larger value is not
  // yet stored.
  std::atomic<int> inQueue{0}, most{0}, consumed{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      // 4 producers × 250 items = 1000, matched by the consumer's 1000 takes.
      for (int i = 0; i < 250; ++i) {
        // An ASSERT inside a lambda returns only from the lambda, ending that thread's loop.
        ASSERT_EQ(WaitForSingleObject(freeSlots, INFINITE), WAIT_OBJECT_0);
        const int now = ++inQueue;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ReleaseSemaphore(filled, 1, nullptr);
      }
    });
  }
  std::thread consumer([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(WaitForSingleObject(filled, INFINITE), WAIT_OBJECT_0);
      --inQueue;
      ++consumed;
      ReleaseSemaphore(freeSlots, 1, nullptr);
    }
  });
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(consumed.load(), 1000);
  EXPECT_LE(most.load(), 4);
  CloseHandle(freeSlots);
  CloseHandle(filled);
}

TEST(Win32WaitTest, MutexIsRecursiveOwnedAndAbandoned) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  // Created owned with recursion 1, this wait makes it 2. Two releases are needed below, and a
  // third fails.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion by the owner
  std::atomic<DWORD> other{0};
  // Another thread finds the mutex owned, so its zero wait times out.
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  std::thread([&] { other = ReleaseMutex(m) ? 1 : GetLastError(); }).join();
  EXPECT_EQ(other.load(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  // A thread that ends holding the mutex abandons it to the next waiter.
  std::thread([&] { WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(Win32WaitTest, NamedObjectsAreShared) {
  // The prefix is just part of the key in a single flat name table.
  HANDLE a = CreateSemaphoreW(nullptr, 1, 1, u"Global\\InstancesSemaphore");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateSemaphoreW(nullptr, 1, 1, u"Global\\InstancesSemaphore");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);  // one object behind both handles
  // The name belongs to a semaphore, so creating an event with it fails.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\InstancesSemaphore"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE c = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\InstancesSemaphore");
  EXPECT_NE(c, nullptr);
  for (HANDLE h : {a, b, c}) CloseHandle(h);
  // Closing all three handles drops the last reference and the name with it, so opening fails.
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\InstancesSemaphore"), nullptr);
}

DWORD ReturnParameter(LPVOID parameter) {
  // The short sleep keeps the thread running while the caller starts waiting; the parameter comes
  // back as the exit code.
  Sleep(10);
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

TEST(Win32ThreadTest, ThreadHandleSignalsWhenTheThreadEnds) {
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(uintptr_t{42}), 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {e, t};
  // The manual event is never set, so only the thread's end can satisfy the wait, at index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  CloseHandle(t);
  CloseHandle(e);
}

TEST(Win32ThreadTest, SuspendedThreadRunsAfterResume) {
  std::atomic<bool> ran{false};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        static_cast<std::atomic<bool>*>(p)->store(true);
        return 0;
      },
      &ran, CREATE_SUSPENDED, nullptr);
  // While suspended the thread has not run its start routine, so the short wait times out and ran
  // stays false.
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  EXPECT_FALSE(ran.load());
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  ResumeThread(t);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  CloseHandle(t);
}

TEST(Win32ThreadTest, PriorityIsRecordedAndAffinityApplied) {
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread blocks on gate until the end, so its host tid stays valid for the affinity calls.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE); },
      gate, 0, nullptr);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_IDLE));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_IDLE);
  EXPECT_FALSE(SetThreadPriority(t, 7));
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_NE(process, 0u);
  EXPECT_EQ(process & ~system, 0u);
  // Isolates the lowest set bit: for process 0b1100, ~process + 1 is its two's complement, and the
  // and gives 0b0100.
  const DWORD_PTR lowest = process & (~process + 1);
  // A new host thread inherits its creator's affinity, so the first call returns the full process
  // mask. The second returns lowest, and a zero mask fails with 0.
  EXPECT_EQ(SetThreadAffinityMask(t, lowest), process);
  EXPECT_EQ(SetThreadAffinityMask(t, process), lowest);
  EXPECT_EQ(SetThreadAffinityMask(t, 0), 0u);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(gate);
}

TEST(Win32SyncTest, CriticalSectionExcludesAndRecurses) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long counter = 0;
  std::vector<std::thread> threads;
  // 4 threads × 2000 nested enter pairs give 8000 only if entries exclude each other and nesting
  // does not deadlock.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> other{TRUE};
  // The main thread still holds the section, so another thread's try fails.
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other.load());
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(Win32SyncTest, InterlockedOperations) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  // Compare-exchange stores only when the current value equals the comparand. 9 is not 8, so
  // nothing changes; then 9 matches and v becomes 1. Both calls return the prior 9.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  // Returns the old value 1 and leaves v at 5.
  EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
  int x = 0;
  PVOID volatile p = nullptr;
  EXPECT_EQ(InterlockedExchangePointer(&p, &x), nullptr);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &x), &x);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
