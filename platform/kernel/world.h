// Control of the kernel stand-in from outside the kernel: creating the
// simulated machine, attaching host threads, the verifier (errors, leftovers,
// fault injection), the schedule trace, and the in-memory registry and files.
// Nothing here has a Windows counterpart; driver code never includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/io.h"

// The schedule seed of a machine whose maker names none: TVB_KERNEL_SEED
// when it is set (a test sweep runs every program that builds a machine
// under many), else 1. A value that is not a number ends the program with a
// message.
uint64_t KernelScheduleSeed();

// The processors of a machine whose maker names none: TVB_KERNEL_CPUS when
// it is set (1 or 2, written as a whole decimal number), else 1. Anything
// else ends the program with a message.
int KernelProcessorCount();

struct KernelWorldOptions {
  // Seeds the choice among runnable threads, so a concurrency test can be run
  // under many schedules and any one of them repeated.
  uint64_t seed = KernelScheduleSeed();
  // 1: one simulated CPU, handed over only at blocking points. 2: the
  // scheduler also interleaves threads where two processors meet (spin-lock
  // acquire and release, an IRQL drop, an interlocked operation, a
  // stream-pointer or pin-list call of the kernel-streaming stand-in) and runs deferred calls on a second
  // processor, each choice drawn from the seed (see SwitchPoint in
  // world.cpp).
  int processors = KernelProcessorCount();
  // Host programs: virtual time is paced to the wall clock (scaled by
  // realTimeScale) instead of jumping to the next deadline.
  bool realTime = false;
  double realTimeScale = 1.0;
  // Keeps a readable trace of scheduling decisions, timers, DPCs, ISRs and
  // hardware events (Trace()).
  bool trace = false;
  // The constructing thread holds the CPU until destruction (tests). Host
  // programs turn this off and enter the kernel through
  // KernelHostThreadScope; in real-time mode a clock thread then keeps timers
  // and hardware events going while no thread is inside the kernel.
  bool attachCreator = true;
};

// Operations that accept fault injection.
enum class KernelFault {
  Pool,      // ExAllocatePoolWithTag, IoAllocateMdl, DMA common buffers
  Irp,       // IoAllocateIrp
  Thread,    // PsCreateSystemThread
  Timer,     // KeSetTimer/KeSetTimerEx: the timer is not queued
  Registry,  // Zw*Key, RtlQueryRegistryValues, RtlWriteRegistryValue
  File,      // ZwCreateFile, ZwReadFile, ZwWriteFile, ZwQueryInformationFile
  Probe,     // MmProbeAndLockPages raises STATUS_ACCESS_VIOLATION
  Count
};

struct KernelLeftovers {
  size_t poolBlocks = 0;
  size_t threads = 0;
  size_t timers = 0;
  size_t dpcs = 0;
  size_t handles = 0;
  size_t lockedMdls = 0;
  size_t dmaAdapters = 0;
  std::string detail;  // one line per leftover
  bool Empty() const {
    return poolBlocks + threads + timers + dpcs + handles + lockedMdls + dmaAdapters == 0;
  }
};

// The simulated machine. Exactly one exists at a time; the constructing thread
// is attached to it (holds the simulated CPU) until destruction.
class KernelWorld {
 public:
  explicit KernelWorld(const KernelWorldOptions& options = {});
  ~KernelWorld();
  KernelWorld(const KernelWorld&) = delete;
  KernelWorld& operator=(const KernelWorld&) = delete;

  // Fails the n-th next operation of that kind (n = 1: the very next one).
  void FailNth(KernelFault kind, uint32_t n);
  // What is left of an armed countdown: 0 once the fault was given (or none
  // was armed), so a sweep knows it went past the last operation.
  uint32_t PendingFault(KernelFault kind) const;
  void ClearFaults();

  // Verifier errors reported since the last call (deadlocks, waits at
  // DISPATCH_LEVEL, spin locks held across blocking points, bad frees ...).
  std::vector<std::string> TakeErrors();
  KernelLeftovers Leftovers() const;

  // Ends every system thread that has not ended, unwinding it from its
  // blocking point (used after a deliberate deadlock).
  void AbandonThreads();

  // Host threads queued for the CPU (attaching); lets a test know another host
  // thread is ready before it blocks.
  size_t HostThreadsWaitingForCpu() const;

  std::vector<std::string> Trace() const;
  HwTime Now() const;
  // Over every world of this process so far: the scheduling steps where more
  // than one thread was ready (the seed chose), the host threads that found
  // the CPU taken when they came (their timing decides the order), and the
  // draws of NoteSeededDraw. A run with none goes the same way under every
  // seed.
  static uint64_t ScheduleChoicesInProcess();
  // Called by code that draws randomness of its own from the schedule seed
  // (a test's seeded inputs): its run, too, differs from seed to seed.
  static void NoteSeededDraw();

  // A physical device object for a PCI function registered through
  // HwRegisterPciFunction (its driver key lives under the media class key).
  static PDEVICE_OBJECT PhysicalDeviceObject(HwPciFunction* function);

  // In-memory registry. Paths are full kernel paths ("\Registry\Machine\...").
  void SetRegistryValue(const std::string& keyPath, const std::string& name, ULONG type,
                        const std::vector<uint8_t>& data);
  void SetRegistryDword(const std::string& keyPath, const std::string& name, uint32_t value);
  void SetRegistryString(const std::string& keyPath, const std::string& name, const std::string& value);
  struct RegistryValue {
    ULONG type;
    std::vector<uint8_t> data;
  };
  std::optional<RegistryValue> GetRegistryValue(const std::string& keyPath, const std::string& name) const;
  bool RegistryKeyExists(const std::string& keyPath) const;
  bool SaveRegistry(const std::string& hostPath) const;
  bool LoadRegistry(const std::string& hostPath);

  // In-memory files, by kernel path ("\SystemRoot\x.bin").
  void PutFile(const std::string& kernelPath, const std::vector<uint8_t>& contents);
  std::optional<std::vector<uint8_t>> GetFile(const std::string& kernelPath) const;
  // Another writer cuts the file to `size` bytes just before its next read
  // (a file that shrinks between a size query and the read that follows).
  void ShrinkFileBeforeNextRead(const std::string& kernelPath, size_t size);
  bool LoadFileFromHost(const std::string& kernelPath, const std::string& hostPath);
  bool SaveFileToHost(const std::string& kernelPath, const std::string& hostPath) const;
};

// Lets a thread that is not a kernel thread call the kernel: it waits for the
// simulated CPU on construction and gives it up on destruction. In virtual
// time a host thread waiting inside keeps the clock going; one made with
// `drivesClock` false does not (a watcher staying inside: while it is the
// only host thread waiting the machine idles, and its wait ends when other
// host threads' waits bring time to its deadline).
class KernelHostThreadScope {
 public:
  explicit KernelHostThreadScope(const char* name = "host", bool drivesClock = true);
  ~KernelHostThreadScope();
  KernelHostThreadScope(const KernelHostThreadScope&) = delete;
  KernelHostThreadScope& operator=(const KernelHostThreadScope&) = delete;
};

// User-mode memory below 4 GB (what 32-bit buffer addresses in requests point
// to). Only such memory passes MmProbeAndLockPages for UserMode.
void* KernelAllocateUserBuffer(size_t length);
void KernelFreeUserBuffer(void* buffer);
