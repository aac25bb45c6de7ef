// Synchronisation seam of the encoding engine: a critical section, a
// counting semaphore and an event with the behaviour of their Win32
// namesakes, built on the standard library. The engine uses nothing else to
// block, so a platform build can swap this file's implementation for the
// Win32 stand-in without touching engine code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Recursive, like a Win32 critical section.
class MCriticalSection {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class MAutoLock {
 public:
  explicit MAutoLock(MCriticalSection& section) : section_(section) { section_.Lock(); }
  ~MAutoLock() { section_.Unlock(); }
  MAutoLock(const MAutoLock&) = delete;
  MAutoLock& operator=(const MAutoLock&) = delete;

 private:
  MCriticalSection& section_;
};

// Counting semaphore with a maximum count.
class MSemaphore {
 public:
  MSemaphore(std::int32_t initialCount, std::int32_t maximumCount);

  // Adds count (> 0) unless that would pass the maximum; false then, and the
  // count is unchanged (as ReleaseSemaphore).
  bool Release(std::int32_t count = 1);
  // Waits until the count is positive, then takes one.
  void Wait();
  // As Wait, giving up after timeout; true when a count was taken.
  bool WaitFor(std::chrono::milliseconds timeout);
  bool TryWait() { return WaitFor(std::chrono::milliseconds(0)); }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::int32_t count_;
  const std::int32_t maximum_;
};

// Manual-reset or auto-reset event.
class MEvent {
 public:
  MEvent(bool manualReset, bool initiallySet);

  void Set();
  void Reset();
  void Wait();
  bool WaitFor(std::chrono::milliseconds timeout);
  bool IsSet();

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  const bool manualReset_;
  bool set_;
};
