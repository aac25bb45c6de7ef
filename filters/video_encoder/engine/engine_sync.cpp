/*
 * Implements the semaphore and the event with one mutex and one condition variable each. Every
 * state change happens under the mutex. Waiters wait on a predicate, so spurious wakeups and lost
 * races simply wait again. Release and Set notify after the lock is dropped.
 */
#include "filters/video_encoder/engine/engine_sync.h"

MSemaphore::MSemaphore(std::int32_t initialCount, std::int32_t maximumCount)
    : count_(initialCount), maximum_(maximumCount) {}

bool MSemaphore::Release(std::int32_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Comparing against maximum_ - count_ keeps the check itself from overflowing. With count_ 1
    // and maximum 3, Release(2) passes (2 <= 2), and a later Release(1) fails (1 > 0). Zero and
    // negative counts are refused.
    if (count <= 0 || count > maximum_ - count_) return false;
    count_ += count;
  }
  // One unit can satisfy only one waiter. A larger count may satisfy several, so all are woken,
  // and the surplus waiters go back to waiting through the predicate.
  if (count == 1) {
    available_.notify_one();
  } else {
    available_.notify_all();
  }
  return true;
}

void MSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  available_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool MSemaphore::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!available_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

MEvent::MEvent(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {}

void MEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  signalled_.notify_all();
}

void MEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

void MEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  signalled_.wait(lock, [this] { return set_; });
  // An auto-reset event is consumed by the first woken waiter to reacquire the mutex. The others
  // woken by notify_all find it clear and keep waiting.
  if (!manualReset_) set_ = false;
}

bool MEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The timed wait returns false only when the timeout passed with the event still clear, so a
  // zero timeout acts as a poll.
  if (!signalled_.wait_for(lock, timeout, [this] { return set_; })) return false;
  if (!manualReset_) set_ = false;
  return true;
}

bool MEvent::IsSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}
