/*
 * Wraps kernel primitives in small pool-allocated objects: relative delays and busy-waits, a
 * DPC-driven timer, a spin lock that remembers the level it raised from, a notification event, a
 * whole-file reader, a tracker of system threads, and a factory that creates them all. Relative
 * times go through RelativeMs, which turns milliseconds into the kernel's negative 100 ns form.
 * Many calls check the current IRQL first and return a status instead of calling a routine that
 * needs a lower level. The timer and thread objects hold kernel objects (a queued DPC, referenced
 * thread objects) that the destructors let go of in a set order before the memory goes.
 */
#include "driver/os/os_services.h"

#include <cstring>

#include "driver/os/debug_print.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

// Negative values are relative times to the kernel, in 100 ns units, so 1 ms is 10000 units and
// Sleep(4000) passes -40,000,000; the cast before the multiply keeps 500000 ms (-5,000,000,000)
// exact.
LARGE_INTEGER RelativeMs(uint32_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // 64-bit: no overflow for any ms
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// COsDelay
// ---------------------------------------------------------------------------
DrvStatus COsDelay::Sleep(uint32_t ms) {
  // The range is checked before the level, so a bad length reports BadArgument even at a raised
  // level; the blocking delay runs only at or below APC_LEVEL.
  if (ms < 1 || ms > 4000) return Status::BadArgument;
  if (KeGetCurrentIrql() > APC_LEVEL) return Status::IrqlTooHigh;
  LARGE_INTEGER interval = RelativeMs(ms);
  // A non-alertable kernel-mode wait; any result other than STATUS_SUCCESS becomes DelayFailed.
  return KeDelayExecutionThread(KernelMode, FALSE, &interval) == STATUS_SUCCESS ? Status::Ok
                                                                                : Status::DelayFailed;
}

void COsDelay::Stall(uint32_t us) {
  // Values outside 1..50 return at once without spinning, which bounds the busy-wait to 50 us.
  if (us >= 1 && us <= 50) KeStallExecutionProcessor(us);
}

// ---------------------------------------------------------------------------
// COsTimer
// ---------------------------------------------------------------------------
// The DPC and timer are initialised once: re-initialising a queued timer on a
// later Start would corrupt the kernel's timer queue.
COsTimer::COsTimer() : timeIncrement_(KeQueryTimeIncrement()) {
  // The DPC's context is this object, which DpcRoutine casts back; each arming Start links this
  // DPC to the timer.
  KeInitializeDpc(&dpc_, &COsTimer::DpcRoutine, this);
  KeInitializeTimerEx(&timer_, NotificationTimer);
}

COsTimer::~COsTimer() {
  // Cancelling first stops any new expiry from queueing the DPC, then a DPC already queued but not
  // yet started is taken off the queue.
  KeCancelTimer(&timer_);
  KeRemoveQueueDpc(&dpc_);
  // A DPC already running elsewhere must finish before the memory goes.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
  armed_ = 0;
}

void COsTimer::DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<COsTimer*>(context);
  // callback_ is the one stored by the most recent arming Start, which stores it before the timer
  // is set.
  if (self->callback_ != nullptr) self->callback_->OnTimer();
}

uint32_t COsTimer::Start(uint32_t ms, uint32_t periodic, IOsTimerCallback* callback) {
  if (callback == nullptr) return 0;
  // Cancelling runs at any level and also dequeues a DPC the timer already queued, so no late
  // callback follows; it answers 0 whether or not the timer was running.
  if (ms == 0) {
    KeCancelTimer(&timer_);
    KeRemoveQueueDpc(&dpc_);
    return 0;
  }
  // A refusal leaves any earlier arming and its callback in place.
  if (ms > 20000 || KeGetCurrentIrql() != PASSIVE_LEVEL) return 0;
  callback_ = callback;
  // The due time is relative and the period is in milliseconds, so Start(100, 1, cb) fires at 100,
  // 200, 300 ms. Re-arming a queued timer moves its due time instead of adding a timer, and
  // KeSetTimerEx's TRUE for that case becomes 0.
  BOOLEAN wasQueued = KeSetTimerEx(&timer_, RelativeMs(ms), periodic ? static_cast<LONG>(ms) : 0, &dpc_);
  return wasQueued ? 0 : 1;
}

void COsTimer::GetTickTime(uint64_t* out) {
  if (out == nullptr) return;
  LARGE_INTEGER ticks;
  // timeIncrement_, read once at construction, is the length of one tick in 100 ns units: 64 ticks
  // of 156250 give 10,000,000.
  KeQueryTickCount(&ticks);
  *out = static_cast<uint64_t>(ticks.QuadPart) * timeIncrement_;
}

// ---------------------------------------------------------------------------
// COsSpinLock
// ---------------------------------------------------------------------------
COsSpinLock::COsSpinLock() {
  KeInitializeSpinLock(&lock_);
}

void COsSpinLock::Acquire() {
  // The lock is for PASSIVE_LEVEL and DISPATCH_LEVEL callers; above those
  // the level cannot be raised to DISPATCH_LEVEL, and nothing is done.
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) return;
  // savedIrql_ is written only once the lock is held, so no other acquirer can overwrite it before
  // the matching Release; taken at DISPATCH_LEVEL, the saved level is DISPATCH_LEVEL.
  savedIrql_ = KeAcquireSpinLockRaiseToDpc(&lock_);
  held_ = 1;
}

void COsSpinLock::Release() {
  // Only the holder releases, at the DISPATCH_LEVEL its Acquire raised to. A
  // Release with nothing held would free the lock under another holder and
  // drop the level to one nobody saved.
  if (KeGetCurrentIrql() != DISPATCH_LEVEL || !held_) return;
  // Cleared before the lock is let go: afterwards another processor may take the lock and set
  // held_ again, and this write must not undo that.
  held_ = 0;
  KeReleaseSpinLock(&lock_, savedIrql_);
}

// ---------------------------------------------------------------------------
// COsEvent
// ---------------------------------------------------------------------------
COsEvent::COsEvent() {
  // A notification event stays signalled for every waiter until Clear.
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
}

COsEvent::~COsEvent() {
  KeResetEvent(&event_);
}

DrvStatus COsEvent::Set(uint32_t wait) {
  // A non-zero wait passes TRUE as KeSetEvent's Wait argument, meaning the caller follows with a
  // wait call; the previous state is ignored, so the result is always Ok.
  KeSetEvent(&event_, 0, wait ? TRUE : FALSE);
  return Status::Ok;
}

DrvStatus COsEvent::Clear() {
  KeClearEvent(&event_);
  return Status::Ok;
}

DrvStatus COsEvent::ReadState(uint32_t* out) {
  if (out == nullptr) return Status::BadArgument;
  *out = KeReadStateEvent(&event_) != 0 ? 1 : 0;
  return Status::Ok;
}

DrvStatus COsEvent::Wait(uint32_t ms) {
  LARGE_INTEGER timeout = RelativeMs(ms);
  // ms = 0 passes no timeout, an unbounded wait, leaving the computed interval unused; the wait is
  // alertable, so an alert ends it early and is reported like a time-out.
  NTSTATUS s = KeWaitForSingleObject(&event_, Executive, KernelMode, TRUE, ms == 0 ? nullptr : &timeout);
  if (s == STATUS_SUCCESS) return Status::Ok;
  if (s == STATUS_ALERTED || s == STATUS_TIMEOUT) return Status::Timeout;
  return Status::BadArgument;
}

// ---------------------------------------------------------------------------
// COsFileReader
// ---------------------------------------------------------------------------
DrvStatus COsFileReader::Open(const char* path, HANDLE* file) {
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, path);
  UNICODE_STRING name;
  // TRUE makes the conversion allocate name's buffer, freed after the open; a failed conversion
  // allocates nothing and its status passes through cast to DrvStatus.
  NTSTATUS s = RtlAnsiStringToUnicodeString(&name, &ansi, TRUE);
  if (!NT_SUCCESS(s)) return static_cast<DrvStatus>(s);
  OBJECT_ATTRIBUTES attributes;
  // OBJ_CASE_INSENSITIVE lets \SystemRoot\FW.BIN open fw.bin; OBJ_KERNEL_HANDLE keeps the handle
  // out of the calling process's handle table.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  // FILE_OPEN fails on a missing file instead of creating one; synchronous I/O makes later reads
  // complete before they return.
  s = ZwCreateFile(file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                   FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Freed on both outcomes, whether or not the open succeeded.
  RtlFreeUnicodeString(&name);
  return NT_SUCCESS(s) ? Status::Ok : static_cast<DrvStatus>(s);
}

DrvStatus COsFileReader::ReadWholeFile(const char* path, void* buffer, uint32_t length) {
  if (buffer == nullptr || length < 1 || length > 500000 || KeGetCurrentIrql() != PASSIVE_LEVEL) {
    return Status::BadArgument;
  }
  // A null path is an empty name: the open answers for it.
  HANDLE file = nullptr;
  if (DrvStatus opened = Open(path, &file); opened != Status::Ok) return opened;
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER start;
  start.QuadPart = 0;
  // One read from offset 0, and the handle is closed before the result is judged. For a 100-byte
  // file, length 60 reads 60 and succeeds, while length 101 reads 100 and fails below.
  NTSTATUS s = ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, length, &start, nullptr);
  ZwClose(file);
  // An empty file fails the read itself (STATUS_END_OF_FILE).
  if (!NT_SUCCESS(s)) return static_cast<DrvStatus>(s);
  // A file shorter than asked leaves the buffer's tail unread: no success.
  if (io.Information != length) return Status::BufferTooSmall;
  return Status::Ok;
}

DrvStatus COsFileReader::QueryFileSize(const char* path, uint32_t* size) {
  if (path == nullptr || size == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::BadArgument;
  HANDLE file = nullptr;
  if (DrvStatus opened = Open(path, &file); opened != Status::Ok) return opened;
  IO_STATUS_BLOCK io{};
  FILE_STANDARD_INFORMATION info{};
  // EndOfFile in FileStandardInformation is the byte length; as in ReadWholeFile, the handle is
  // closed before the status is checked.
  NTSTATUS s = ZwQueryInformationFile(file, &io, &info, sizeof info, FileStandardInformation);
  ZwClose(file);
  if (!NT_SUCCESS(s)) return static_cast<DrvStatus>(s);
  // Clamped to 32 bits: a negative length gives 0, more than 0xFFFFFFFF gives 0xFFFFFFFF, and
  // 24602 stays 24602.
  int64_t length = info.EndOfFile.QuadPart;
  *size = length < 0 ? 0 : length > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// COsThread
// ---------------------------------------------------------------------------
COsThread::~COsThread() {
  // Waiting blocks, which is allowed only at PASSIVE_LEVEL; above it the references are still
  // dropped, but without waiting, and the count is logged.
  const bool canWait = KeGetCurrentIrql() == PASSIVE_LEVEL;
  if (!canWait && threadCount_ != 0) {
    DebugPrint(&kModule, DBG_ERROR, "Error: thread object deleted above PASSIVE_LEVEL with %u thread(s)",
               threadCount_);
  }
  for (uint32_t i = 0; i < threadCount_; ++i) {
    // A thread object is signalled when its thread ends, so this unbounded wait returns only after
    // the routine has finished with this object.
    if (canWait) KeWaitForSingleObject(threads_[i], Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(threads_[i]);
  }
  PoolFree(threads_);
}

void COsThread::ForgetEndedThreads() {
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < threadCount_; ++i) {
    // A zero timeout polls: success means the thread ended and its reference is dropped, while
    // live entries slide down in order, so [ended, running, ended] becomes [running] with
    // threadCount_ 1.
    if (KeWaitForSingleObject(threads_[i], Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS) {
      ObDereferenceObject(threads_[i]);
    } else {
      threads_[kept++] = threads_[i];
    }
  }
  threadCount_ = kept;
}

DrvStatus COsThread::Start(PKSTART_ROUTINE routine, void* context) {
  if (routine == nullptr || context == nullptr) return Status::BadArgument;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::IrqlTooHigh;
  // Pruning first means the array grows only with threads still alive.
  ForgetEndedThreads();
  if (threadCount_ == threadCapacity_) {
    // Capacity doubles from 2 (2, 4, 8); if the allocation fails, the old array stays and no
    // thread is created.
    uint32_t capacity = threadCapacity_ == 0 ? 2 : threadCapacity_ * 2;
    auto* grown = static_cast<PKTHREAD*>(PoolAlloc(capacity * sizeof(PKTHREAD)));
    if (grown == nullptr) return Status::SystemFailure;
    if (threadCount_ != 0) std::memcpy(grown, threads_, threadCount_ * sizeof(PKTHREAD));
    PoolFree(threads_);
    threads_ = grown;
    threadCapacity_ = capacity;
  }
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(
          PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context))) {
    return Status::SystemFailure;
  }
  PVOID object = nullptr;
  // The reference keeps the thread object alive after the handle closes, for the waits in
  // ForgetEndedThreads and the destructor, which need SYNCHRONIZE access.
  if (NT_SUCCESS(
          ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr))) {
    threads_[threadCount_++] = static_cast<PKTHREAD>(object);
  }
  ZwClose(handle);
  // count_ counts threads started and not yet ended through Exit, apart from threadCount_, which
  // counts the references held.
  ++count_;
  return Status::Ok;
}

DrvStatus COsThread::Exit() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::IrqlTooHigh;
  if (count_ == 0) return Status::Ok;
  // The count drops first because PsTerminateSystemThread does not return when it ends the thread;
  // if it returns, the count is restored and the failure reported.
  --count_;
  PsTerminateSystemThread(STATUS_SUCCESS);
  ++count_;
  return Status::SystemFailure;
}

// ---------------------------------------------------------------------------
// COsServices
// ---------------------------------------------------------------------------
COsServices::COsServices(PDEVICE_OBJECT physicalDevice, PDMA_ADAPTER adapter, IDmaPagePool* pagePool)
    : physicalDevice_(physicalDevice), adapter_(adapter), pagePool_(pagePool) {}

COsServices::~COsServices() {
  // The services own the page pool given at construction; the objects they create belong to their
  // callers.
  delete pagePool_;
}

COsDelay* COsServices::CreateDelay() {
  // A failing pool allocation makes this and each factory below return null instead of an object.
  return new COsDelay();
}

COsFileReader* COsServices::CreateFileReader() {
  return new COsFileReader();
}

COsTimer* COsServices::CreateTimer() {
  return new COsTimer();
}

COsSpinLock* COsServices::CreateSpinLock() {
  return new COsSpinLock();
}

COsThread* COsServices::CreateThread() {
  return new COsThread();
}

COsEvent* COsServices::CreateEvent() {
  return new COsEvent();
}

CDmaPage* COsServices::GetDmaPage() {
  return pagePool_ != nullptr ? pagePool_->GetPage() : nullptr;
}

COsRegistry* COsServices::CreateRegistry(PDEVICE_OBJECT device) {
  // A null device falls back to the physical device object given at construction.
  return new COsRegistry(device != nullptr ? device : physicalDevice_);
}
