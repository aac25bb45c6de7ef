// Executive core of the kernel stand-in: IRQL, spin locks, dispatcher objects
// (events, mutexes, timers, threads), waits, DPCs, system threads, time.
//
// One simulated CPU: kernel threads are real threads but only the one holding
// the CPU runs; it gives the CPU up only at a blocking point (a wait, a delay,
// thread exit). Spin locks therefore never spin.
#pragma once

#include "platform/kernel/nt_types.h"

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---------------------------------------------------------------------------
// Spin locks (0 free; otherwise the holder)
// ---------------------------------------------------------------------------
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
inline void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  *oldIrql = KeAcquireSpinLockRaiseToDpc(lock);
}
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---------------------------------------------------------------------------
// Dispatcher objects
// ---------------------------------------------------------------------------
enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Signalling;
  UCHAR Size;
  UCHAR Inserted;  // timers: queued
  LONG SignalState;
  LIST_ENTRY WaitListHead;  // unused: waiters are found by the scheduler
};
static_assert(sizeof(DISPATCHER_HEADER) == 24);

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON {
  Executive = 0,
  FreePage = 1,
  PageIn = 2,
  PoolAllocation = 3,
  DelayExecution = 4,
  Suspended = 5,
  UserRequest = 6,
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
static_assert(sizeof(KEVENT) == 24);

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

struct KMUTEX {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
};
using PKMUTEX = KMUTEX*;
static_assert(sizeof(KMUTEX) == 56);

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PKEVENT event);
void KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PKMUTEX mutex);

// Waits: only below DISPATCH_LEVEL (a zero time-out may be given at
// DISPATCH_LEVEL). Time-outs: negative relative, positive absolute, in 100 ns.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
// Storage for waits on more than THREAD_WAIT_OBJECTS objects; the stand-in
// keeps its own wait records and only checks that one was supplied.
struct KWAIT_BLOCK {
  UCHAR Opaque[48];
};
static_assert(sizeof(KWAIT_BLOCK) == 48);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  KWAIT_BLOCK* waitBlockArray);
inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;
inline constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---------------------------------------------------------------------------
// DPCs
// ---------------------------------------------------------------------------
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                    PVOID systemArgument2);
struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
};
static_assert(sizeof(KDPC) == 64);

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
// Runs every queued DPC before returning; PASSIVE_LEVEL only.
void KeFlushQueuedDpcs();

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------
struct KTIMER {
  DISPATCHER_HEADER Header;
  LARGE_INTEGER DueTime;  // absolute interrupt time, 100 ns
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  ULONG Processor;
  ULONG Period;  // ms
};
using PKTIMER = KTIMER*;
static_assert(sizeof(KTIMER) == 64);

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// TRUE when the timer was already queued (it is then re-queued).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
ULONGLONG KeQueryInterruptTime();  // 100 ns since boot
void KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KeQueryTimeIncrement();  // one clock tick, 100 ns
void KeQuerySystemTime(PLARGE_INTEGER time);
// Busy-waits: virtual time moves on, no other thread runs.
void KeStallExecutionProcessor(ULONG microseconds);

// ---------------------------------------------------------------------------
// Threads and objects
// ---------------------------------------------------------------------------
using PKSTART_ROUTINE = void (*)(PVOID context);
struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};

PKTHREAD KeGetCurrentThread();
inline PETHREAD PsGetCurrentThread() {
  return KeGetCurrentThread();
}
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, CLIENT_ID* clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Does not return when called on a system thread; fails on any other thread.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* PsThreadType;
struct OBJECT_HANDLE_INFORMATION;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION* info);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);
