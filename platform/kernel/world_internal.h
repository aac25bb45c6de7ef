// Private state of the kernel stand-in, shared by its source files.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/host_threads.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/world.h"

namespace ki {

// 2026-01-01 00:00 UTC in 100 ns units since 1601: the simulated boot.
inline constexpr int64_t kBootSystemTime = 134116992000000000LL;

// Tag of the strings the RTL services allocate for their callers.
inline constexpr ULONG kStringTag = 'S' | ('t' << 8) | ('r' << 16) | (ULONG('g') << 24);

// Idle: the second processor's thread with no deferred call to run (not a
// wait: it keeps no clock going and is in no deadlock report).
enum class ThreadState { Ready, Running, Waiting, Terminated, Detached, Idle };

struct ThreadRec;

}  // namespace ki

struct KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the thread has ended
  ki::ThreadRec* rec;
  LONG references;
};

struct KINTERRUPT;
struct HwInterruptLine;
struct HwMmioRange;
struct HwPciFunction;

namespace ki {

// Thrown from a blocking point to unwind an abandoned thread, and from
// PsTerminateSystemThread; caught only by the thread trampoline.
struct ThreadAbort {};
struct ThreadExit {
  NTSTATUS status;
};

struct ThreadRec {
  uint32_t id = 0;
  std::string name;
  bool system = false;  // made by PsCreateSystemThread
  ThreadState state = ThreadState::Ready;
  KIRQL irql = PASSIVE_LEVEL;
  // Given once each time another thread hands this one the CPU. A lock and
  // a condition of its own, not a condition on the scheduler's lock: the
  // thread woken does not then queue for the lock its waker still holds (two
  // more system calls and a context switch on every hand-off).
  struct Turn {
    std::mutex m;
    std::condition_variable cv;
    uint32_t given = 0;
    // Notifies before the lock goes: the thread given the CPU cannot see its
    // turn until then, and once it has it may run on, end and have this
    // record freed, so the giver must touch nothing here after the unlock.
    void Give() {
      std::lock_guard<std::mutex> lk(m);
      ++given;
      cv.notify_one();
    }
    void Take() {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return given > 0; });
      --given;
    }
  } turn;

  // Current wait.
  std::vector<DISPATCHER_HEADER*> waitObjects;
  WAIT_TYPE waitType = WaitAny;
  bool hasDeadline = false;
  uint64_t deadline = 0;  // ns
  uint64_t waitSeq = 0;
  NTSTATUS waitResult = STATUS_SUCCESS;
  std::string waitReason;
  PKSPIN_LOCK spinWait = nullptr;

  int spinLocksHeld = 0;
  std::vector<KMUTEX*> ownedMutexes;
  bool abort = false;
  bool unwinding = false;

  KTHREAD* object = nullptr;
  PKSTART_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  HostThread thread;
  // A host thread whose waits do not keep virtual time going (a watcher
  // that only looks at the machine now and then).
  bool drivesClock = true;
  // The second processor's thread (two-processor mode): runs deferred calls
  // queued while the thread holding the CPU is at DISPATCH_LEVEL or above.
  // A kernel thread, but not one a driver made: no leftover, never abandoned.
  bool processor = false;
  // Two processors: this thread is running queued DPCs (each processor
  // drains its own; one CPU keeps one flag for the world).
  bool drainingDpcs = false;
};

struct PoolBlock {
  SIZE_T size;
  ULONG tag;
  POOL_TYPE type;
  uint64_t seq;
};

enum class HandleKind { Thread, Key, File };
using RegKey = registry_store::Key;
using RegValue = registry_store::Value;
struct FileNode;
struct HandleEntry {
  HandleKind kind;
  KTHREAD* thread = nullptr;
  RegKey* key = nullptr;
  std::shared_ptr<FileNode> file;
  ACCESS_MASK access = 0;
  uint64_t position = 0;
  std::string name;
};

struct FileNode {
  std::vector<uint8_t> data;
  std::optional<size_t> shrinkBeforeNextRead;
};

struct PhysBlock {
  uint64_t length;
  bool user;
  int memfd;           // user blocks: backing for system mappings
  bool arena = false;  // a piece of one of the world's low mappings
  uint64_t file = 0;   // user blocks: the memory file's inode
};
struct Alias {  // a system mapping of user pages
  uint64_t length;
  uint64_t userAddress;
};
struct IoMapping {
  uint64_t length;
  uint64_t physical;
};
// A scattered bus view of user pages that is not locked now: its page
// mappings are kept for the next lock of the same pages, but its bus
// addresses are out of the physical map, so nothing reaches them.
struct IdleUserView {
  uint64_t file;    // the user buffer's memory file (its inode)
  uint64_t offset;  // of the first page in it
  uint8_t* region;  // reserved span holding the page mappings
  size_t regionLength;
  std::vector<uint64_t> pages;  // bus address of each page
};

struct World {
  KernelWorldOptions options;
  std::mutex m;  // hand-off of the CPU and thread states
  std::condition_variable idleCv;
  ThreadRec* current = nullptr;
  // A host thread that keeps the other host threads out (they stay ready
  // for the CPU and are not picked) while it is attached.
  ThreadRec* exclusiveHost = nullptr;
  std::vector<std::unique_ptr<ThreadRec>> threads;
  uint32_t nextThreadId = 1;
  std::mt19937_64 rng;
  // Choices among runnable threads, and a digest of them (KernelSchedule).
  uint64_t scheduleChoices = 0;
  uint64_t scheduleDigest = 0;
  uint64_t waitSeq = 0;

  // ns. Written only by the thread holding the CPU; atomic because
  // KernelWorld::Now() reads it from outside the kernel (a host program
  // watching the clock while the card runs).
  std::atomic<uint64_t> now{0};
  std::chrono::steady_clock::time_point wallStart;
  uint64_t wallStartVirtual = 0;
  // Real-time mode's clock thread.
  std::thread pacer;
  std::condition_variable pacerCv;
  bool pacerStop = false;
  bool pacerDone = false;

  // Timers by (due ns, sequence).
  std::map<std::pair<uint64_t, uint64_t>, KTIMER*> timers;
  std::unordered_map<KTIMER*, std::pair<uint64_t, uint64_t>> timerKeys;
  uint64_t timerSeq = 0;
  std::vector<KDPC*> dpcQueue;
  bool drainingDpcs = false;
  // Two processors: the second processor's thread, the DPCs whose routines
  // are running (on any thread, maybe preempted inside), and the times a
  // thread found a spin lock held by a preempted thread and spun.
  ThreadRec* otherProcessor = nullptr;
  std::vector<KDPC*> runningDpcs;
  uint64_t spins = 0;

  // Hardware events by (due ns, id).
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> events;
  std::unordered_map<uint64_t, uint64_t> eventTimes;
  uint64_t nextEventId = 1;
  // While a hardware event's callback runs: the time it fell due.
  bool firingEvent = false;
  uint64_t firingDue = 0;
  int inDevice = 0;
  bool inCheckpoint = false;

  std::unordered_map<void*, PoolBlock> pool;
  uint64_t poolSeq = 0;

  std::map<uintptr_t, HandleEntry> handles;
  uintptr_t nextHandle = 4;

  std::vector<std::string> errors;
  std::array<uint32_t, static_cast<size_t>(KernelFault::Count)> faults{};
  std::vector<std::string> trace;

  // Interrupts.
  std::map<uint32_t, HwInterruptLine*> lines;
  uint32_t nextVector = 0x50;
  bool deliveringInterrupts = false;

  // Memory.
  std::map<uint64_t, HwMmioRange*> mmio;     // by physical base
  std::map<uint64_t, PhysBlock> phys;        // by bus address (= host address)
  std::map<uint64_t, Alias> aliases;         // by system address
  std::map<uint64_t, IoMapping> ioMappings;  // by reserved host address
  std::deque<IdleUserView> idleUserViews;    // most recently unlocked first
  // Simulated RAM for the driver's own allocations: large low mappings cut
  // into blocks, and the free pieces of them by start. A piece is clean
  // (never handed out, or zeroed since) or dirty (freed, not yet zeroed).
  struct LowPiece {
    uint64_t length;
    bool clean;
  };
  std::vector<std::pair<uint64_t, uint64_t>> lowChunks;  // (start, length)
  std::map<uint64_t, LowPiece> lowFree;                  // by start
  size_t lockedMdls = 0;
  size_t dmaAdapters = 0;

  std::vector<HwPciFunction*> pciFunctions;
  uint32_t nextDeviceIndex = 0;

  // Files (the registry is the process's one store, registry_store.h).
  std::map<std::string, std::shared_ptr<FileNode>> files;  // by lower-case path

  // Plug and Play: work items waiting for the worker (which runs while any
  // wait), and the bus addresses of physical device objects.
  std::vector<IO_WORKITEM*> workQueue;
  bool workerRunning = false;
  std::unordered_map<PDEVICE_OBJECT, ULONG> deviceAddresses;
};

extern World* g_world;

World& W();
ThreadRec* Self();

// Verifier and tracing.
void Error(const std::string& text);
void Trace(const std::string& text);
bool TakeFault(KernelFault kind);
std::string Hex(uint64_t value);

// Entry of every stand-in call: the caller must hold the CPU; delivers due
// hardware events, expired timers, interrupts and DPCs the caller's IRQL lets
// through.
void Enter();
void Checkpoint();
// IRQL change without checkpoint (for internal raise/restore pairs).
void SetIrql(KIRQL irql);

// Scheduler.
void SwitchAway(ThreadRec* self);
// A point where two processors meet (spin-lock acquire and release, an IRQL
// drop, a stream-pointer or pin-list call): with two processors the seeded
// scheduler may hand the CPU to another ready thread here, the second
// processor's among them when DPCs wait. Nothing with one.
void SwitchPoint();
// An interlocked operation's switch point: SwitchPoint for a thread of the
// running machine, nothing on a host thread outside the kernel or with no
// machine at all (driver code run by a plain unit test).
void InterlockedSwitchPoint();
bool TwoProcessors();
// Gives the CPU straight to `holder`, a preempted thread holding a spin lock
// `self` now spins for (self is marked waiting for it).
void SpinOn(ThreadRec* self, ThreadRec* holder);
// Two processors: after a change of the DPC queue, wakes the second
// processor's thread for what waits there, or lets it idle.
void NoteDpcQueue();
// Two processors: KeFlushQueuedDpcs's wait for the DPCs queued or running
// anywhere (the caller at PASSIVE_LEVEL has drained what it could).
void WaitForDpcsElsewhere();
// Runs one DPC at DISPATCH_LEVEL on the calling thread, with the checks of
// how it returns.
void RunDpc(KDPC* dpc);
// Blocks until another thread has handed `self` the CPU.
void WaitForCpu(ThreadRec* self);
void WakeWaiters();
NTSTATUS WaitCommon(std::vector<DISPATCHER_HEADER*> objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                    const std::string& reason);
void InsertQueueDpc(KDPC* dpc, PVOID a1, PVOID a2);
void DrainDpcs();
void DeliverInterrupts();
void RunDueEvents();
void ExpireTimers();
void ExpireWaits();
void AdvanceTo(uint64_t when);
// Where a relative time-out starts: the virtual clock, or in real time the
// wall clock when the pacer has not caught up yet (a thread holding the CPU
// keeps it from doing so).
uint64_t RelativeBase();
void OnThreadTerminated(ThreadRec* rec);
// "system thread 'thread 5' (start routine Foo(void*)) still waits (...)
// for ..." or "... still running".
std::string DescribeSystemThread(ThreadRec* t);
// A verifier error for every system thread that has not ended: "<when> with
// <description>" (a driver unloaded, the world ended).
void ReportLiveSystemThreads(const std::string& when);
// A system thread of the kernel itself (the work-item worker): made at any
// IRQL, never refused by fault injection, counted as a system thread until it
// ends.
void StartKernelThread(const std::string& name, PKSTART_ROUTINE routine, PVOID context);

// Pool used by the stand-in itself (tracked, tag visible in leak reports).
void* InternalAlloc(SIZE_T size, ULONG tag);
void InternalFree(void* block);
bool FreeingActiveObjects(void* block, SIZE_T size);

// Handles and objects.
HANDLE NewHandle(HandleEntry entry);
HandleEntry* FindHandle(HANDLE handle);
void DereferenceThread(KTHREAD* thread);

// Memory.
PhysBlock* FindPhysBlock(uint64_t address, uint64_t length, uint64_t* base);
void ReleaseAllMemory();
// Unmaps the kept views of a user buffer's pages (its memory file's inode),
// or all of them (0).
void DropIdleUserViews(uint64_t file);
void ReleaseAllInterrupts();
void ReleaseAllDevices();

// Registry and files.
void InitRegistry();
std::u16string Lower(std::u16string s);
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);
std::u16string FromUnicodeString(PCUNICODE_STRING s);
RegKey* FindKey(const std::u16string& path, bool create);
std::u16string KeyPath(const RegKey* key);
std::u16string DriverKeyPathFor(PDEVICE_OBJECT pdo);
bool IsPhysicalDevice(PDEVICE_OBJECT device);

}  // namespace ki
