// More world-side controls of the kernel stand-in (no platform
// counterparts): entering the kernel on demand, the user-mode processes
// callers act for, and verifier reports raised by the other stand-ins built
// on this one (kernel streaming).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel/process.h"
#include "platform/kernel/world.h"

// True when the calling thread holds the simulated CPU.
bool KernelThreadAttached();

// Holds the simulated CPU for its life, attaching the calling thread only
// when it is not attached already: what a host program's call into the
// kernel (a client request) does.
class KernelAttachScope {
 public:
  explicit KernelAttachScope(const char* name = "host");
  ~KernelAttachScope();
  KernelAttachScope(const KernelAttachScope&) = delete;
  KernelAttachScope& operator=(const KernelAttachScope&) = delete;

 private:
  bool attached_ = false;
  alignas(KernelHostThreadScope) unsigned char storage_[sizeof(KernelHostThreadScope)];
};

// The calling host thread, which must hold the CPU, keeps every other host
// thread out of the kernel until it calls this with false or leaves it:
// they wait for the CPU (ready, counted by HostThreadsWaitingForCpu) and are
// not picked, while system threads run as ever whenever it waits. A host
// program uses it to do its own start-up without other program threads
// coming in between at moments the wall clock decides.
void KernelExcludeOtherHosts(bool exclude);

// A user-mode process. Lives as long as the object; safe to make before or
// after the KernelWorld.
class KernelProcess {
 public:
  KernelProcess(const char* name, bool administrator);
  ~KernelProcess();
  KernelProcess(const KernelProcess&) = delete;
  KernelProcess& operator=(const KernelProcess&) = delete;

  PEPROCESS Process() const { return process_; }
  bool Administrator() const;

 private:
  PEPROCESS process_;
};

// The calling thread acts for `process`, from user mode, until the scope
// ends (scopes nest).
class KernelProcessScope {
 public:
  explicit KernelProcessScope(const KernelProcess& process);
  ~KernelProcessScope();
  KernelProcessScope(const KernelProcessScope&) = delete;
  KernelProcessScope& operator=(const KernelProcessScope&) = delete;

 private:
  PEPROCESS previous_;
};

// The System process (kernel-mode callers).
PEPROCESS KernelSystemProcess();

// Reports a verifier error as the kernel's own checks do (the calling thread
// must hold the CPU), and adds a line to the schedule trace.
void KernelReportError(const std::string& text);
void KernelTraceLine(const std::string& text);

// A point where two processors meet, for the stand-ins built on this one
// (kernel streaming: stream-pointer and pin-list calls). With two processors
// the seeded scheduler may give the CPU to another thread here; with one it
// does nothing.
void KernelSwitchPoint();

// The running machine's schedule: the seed it took and its scheduler's
// choices among two or more runnable threads so far, with a digest of which
// thread each choice took (the same digest: the same schedule). Safe from any
// thread while the machine exists.
struct KernelSchedule {
  uint64_t seed = 0;
  uint64_t choices = 0;
  uint64_t digest = 0;
  // Two processors: the times a thread found a spin lock held by a thread
  // preempted inside it and spun until that one released it.
  uint64_t spins = 0;
};
KernelSchedule KernelCurrentSchedule();

// Host threads made in this process to carry system threads. A system
// thread's host thread goes back to a pool when it ends and carries the next
// one, so this stays at the most system threads ever alive at once however
// many a long run starts (host thread ids are not recycled).
size_t KernelHostThreadsMade();
