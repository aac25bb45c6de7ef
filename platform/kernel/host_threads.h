// Host threads that carry the kernel's system threads (private to the kernel
// stand-in).
//
// A system thread of the simulated machine lives as long as the driver wants
// it; the host thread under it is taken from a pool of the process and goes
// back there when the system thread has ended. Drivers start threads for
// every pin and every work item, so a long run (a fuzz target, a recording)
// would otherwise make and end host threads by the hundred thousand. Besides
// the cost, that recycles the host's thread ids: once they wrap, a leak
// checker that finds threads by id can take a live thread for one that ended
// and skip its stack, and report what only that stack holds as leaked.
#pragma once

#include <cstddef>
#include <memory>

namespace ki {

class HostThread {
 public:
  HostThread() = default;
  // Runs body(argument) on an idle host thread of the pool, or on a new one
  // when none is idle.
  HostThread(void (*body)(void*), void* argument);
  HostThread(HostThread&&) noexcept = default;
  HostThread& operator=(HostThread&&) noexcept = default;
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;
  // Joins: the body must have been let to end.
  ~HostThread();

  bool joinable() const { return run_ != nullptr; }
  // Waits until the body has returned; its host thread is idle again then.
  void join();

  struct Run;

 private:
  std::shared_ptr<Run> run_;
};

// Host threads the pool has made in this process.
size_t HostThreadsMade();

}  // namespace ki
