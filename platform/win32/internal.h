// Objects behind the stand-in's handles, shared by its sources (not for
// callers).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win_sync.h"

namespace win32_internal {

// Every waitable object's state is guarded by this one lock; a waiter sleeps
// on its own condition variable and every object it waits on knows it.
std::mutex& WaitLock();

struct Waiter {
  std::condition_variable cv;
};

struct Object : std::enable_shared_from_this<Object> {
  enum class Kind { kEvent, kSemaphore, kMutex, kThread, kProcess };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
  std::u16string name;
  std::vector<Waiter*> waiters;

  // Under WaitLock().
  virtual bool Signalled(DWORD threadId) const = 0;
  // Takes what the wait consumes; true when a mutex comes abandoned.
  virtual bool Acquire(DWORD threadId) {
    (void)threadId;
    return false;
  }
  void WakeWaiters() {
    for (Waiter* w : waiters) w->cv.notify_all();
  }
};

// Threads and processes: signalled once they have ended.
struct EndObject : Object {
  explicit EndObject(Kind k) : Object(k) {}
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  bool Signalled(DWORD) const override { return ended; }
};

HANDLE NewHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> Lookup(HANDLE handle);
// Marks an end object ended and wakes its waiters.
void End(EndObject* object, DWORD exitCode);

// LocalFree tells the power side, which logs the release of a scheme it
// answered.
void NoteLocalFree(const void* block);

}  // namespace win32_internal
