// CAMThread's request/reply, its request handle in waits on several
// objects, and CAMEvent.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/dshow/streams.h"

namespace {

// A worker that serves commands and, after command 2, also a data event,
// as the video encoder's worker does (command first when both are set).
class Worker : public CAMThread {
 public:
  enum : DWORD { kInit = 0, kExit = 1, kRun = 2, kEcho = 7 };
  Worker() { data = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
  ~Worker() override {
    Close();
    CloseHandle(data);
  }
  HANDLE data;
  std::vector<int> log;  // worker thread only until joined
  std::atomic<int> dataServed{0};

 protected:
  DWORD ThreadProc() override {
    // Refuse everything until init.
    for (;;) {
      const DWORD c = GetRequest();
      if (c == kInit) {
        Reply(0);
        break;
      }
      Reply(static_cast<DWORD>(E_UNEXPECTED));
    }
    bool running = false;
    for (;;) {
      HANDLE waits[2] = {GetRequestHandle(), data};
      const DWORD r = WaitForMultipleObjects(running ? 2 : 1, waits, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) {
        const DWORD c = GetRequestParam();
        log.push_back(static_cast<int>(c));
        if (c == kExit) {
          Reply(0);
          return 0;
        }
        if (c == kRun) running = true;
        Reply(c == kEcho ? 77 : 0);
      } else if (r == WAIT_OBJECT_0 + 1) {
        ++dataServed;
      } else {
        return static_cast<DWORD>(E_UNEXPECTED);
      }
    }
  }
};

TEST(CAMThreadTest, RequestReplyTable) {
  Worker w;
  EXPECT_EQ(w.CallWorker(Worker::kInit), static_cast<DWORD>(E_FAIL));  // no thread yet
  ASSERT_TRUE(w.Create());
  EXPECT_FALSE(w.Create());  // one thread at a time
  struct Row {
    DWORD command, reply;
  } rows[] = {
      {Worker::kEcho, static_cast<DWORD>(E_UNEXPECTED)},  // before init
      {Worker::kInit, 0},
      {Worker::kEcho, 77},
      {Worker::kRun, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(w.CallWorker(r.command), r.reply) << r.command;
  // After run the worker also serves the data event; the request handle
  // stays usable beside it.
  for (int i = 0; i < 50; ++i) {
    SetEvent(w.data);
    if (i % 10 == 0) {
      EXPECT_EQ(w.CallWorker(Worker::kEcho), 77u);
    }
  }
  // With no request pending the worker takes the data event.
  SetEvent(w.data);
  for (int i = 0; i < 5000 && w.dataServed.load() == 0; ++i) Sleep(1);
  EXPECT_GE(w.dataServed.load(), 1);
  EXPECT_EQ(w.CallWorker(Worker::kExit), 0u);
  w.Close();
  EXPECT_FALSE(w.ThreadExists());
  EXPECT_EQ(w.log, (std::vector<int>{7, 2, 7, 7, 7, 7, 7, 1}));
  EXPECT_EQ(w.CallWorker(Worker::kEcho), static_cast<DWORD>(E_FAIL));
}

TEST(CAMThreadTest, ManyCallersAreServedOneAtATime) {
  Worker w;
  ASSERT_TRUE(w.Create());
  ASSERT_EQ(w.CallWorker(Worker::kInit), 0u);
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (w.CallWorker(Worker::kEcho) == 77) ++good;
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 400);
  w.CallWorker(Worker::kExit);
}

class CheckingWorker : public CAMThread {
 protected:
  DWORD ThreadProc() override {
    DWORD c = 0;
    for (;;) {
      if (CheckRequest(&c)) {
        Reply(c + 1);
        if (c == 0) return 0;
      } else {
        Sleep(1);
      }
    }
  }
};

TEST(CAMThreadTest, CheckRequestPollsWithoutBlocking) {
  CheckingWorker w;
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(w.CallWorker(41), 42u);
  EXPECT_EQ(w.CallWorker(0), 1u);
  w.Close();
}

TEST(CAMEventTest, AutoAndManualReset) {
  CAMEvent automatic;
  CAMEvent manual(TRUE);
  EXPECT_FALSE(automatic.Check());
  automatic.Set();
  EXPECT_TRUE(automatic.Check());
  EXPECT_FALSE(automatic.Check());
  manual.Set();
  EXPECT_TRUE(manual.Check());
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(10));
}

}  // namespace
