// Interlocked operations and the plain accessors of variables they share,
// with the kernel's names and contracts: what driver code uses for a field
// two processors (or a thread and an ISR) touch without a lock.
//
// Every interlocked operation is atomic and a full barrier. With two
// simulated processors it is also a point where they meet: the seeded
// scheduler may hand the CPU to another thread just before the operation
// (another processor got there first) and just after it (another processor
// acts on what it wrote before this one goes on), so a check-then-act race
// between two processors shows under some seed and replays. Nothing switches
// where the stand-in never switches (an ISR, an interrupt lock, its own
// delivery of events, a host thread outside the kernel).
//
// The accessors are single loads and stores without a data race: the NoFence
// forms order nothing, ReadAcquire/WriteRelease pair up. They are not switch
// points.
#pragma once

#include "platform/kernel/nt_types.h"

using LONG64 = int64_t;

// C linkage, as the kernel exports them: the user-mode stand-in has inline
// forms of some of these names (no switch points), and a program that links
// both stand-ins (a card under the user-mode proxy) keeps the two apart.
extern "C" {

// Each returns the value the variable holds after the operation.
LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);
LONG64 InterlockedIncrement64(LONG64 volatile* addend);

// Each returns the value the variable held before the operation.
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value);
LONG InterlockedOr(LONG volatile* destination, LONG value);
LONG InterlockedAnd(LONG volatile* destination, LONG value);
// Stores `exchange` only when the variable holds `comparand`.
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand);

LONG ReadNoFence(LONG const volatile* source);
LONG ReadAcquire(LONG const volatile* source);
void WriteNoFence(LONG volatile* destination, LONG value);
void WriteRelease(LONG volatile* destination, LONG value);
LONG64 ReadNoFence64(LONG64 const volatile* source);
void WriteNoFence64(LONG64 volatile* destination, LONG64 value);
PVOID ReadPointerNoFence(PVOID const volatile* source);
PVOID ReadPointerAcquire(PVOID const volatile* source);
void WritePointerNoFence(PVOID volatile* destination, PVOID value);
void WritePointerRelease(PVOID volatile* destination, PVOID value);

}  // extern "C"
