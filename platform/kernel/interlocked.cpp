// Interlocked operations: std::atomic_ref over the caller's variable (always
// sequentially consistent), with a switch point on either side.
#include "platform/kernel/interlocked.h"

#include <atomic>
#include <type_traits>

#include "platform/kernel/world_internal.h"

namespace {

// The variables are declared volatile as the kernel's callers declare them;
// every access goes through an atomic_ref, so none is a plain one.
template <typename T>
std::atomic_ref<T> Atomic(T volatile* variable) {
  return std::atomic_ref<T>(*const_cast<T*>(variable));
}

template <typename T>
std::atomic_ref<T> Atomic(T const volatile* variable) {
  return std::atomic_ref<T>(*const_cast<T*>(variable));
}

// old + delta with the wrap-around the atomic operation itself has (signed
// overflow would be undefined).
template <typename T>
T Plus(T old, int delta) {
  using Unsigned = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<Unsigned>(old) + static_cast<Unsigned>(delta));
}

// Runs `operation` between two points where processors meet.
template <typename Operation>
auto Interlocked(Operation operation) {
  ki::InterlockedSwitchPoint();
  auto result = operation();
  ki::InterlockedSwitchPoint();
  return result;
}

}  // namespace

extern "C" {

LONG InterlockedIncrement(LONG volatile* addend) {
  return Interlocked([&] { return Plus(Atomic(addend).fetch_add(1), 1); });
}

LONG InterlockedDecrement(LONG volatile* addend) {
  return Interlocked([&] { return Plus(Atomic(addend).fetch_sub(1), -1); });
}

LONG64 InterlockedIncrement64(LONG64 volatile* addend) {
  return Interlocked([&] { return Plus(Atomic(addend).fetch_add(1), 1); });
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return Interlocked([&] { return Atomic(target).exchange(value); });
}

LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return Interlocked([&] { return Atomic(addend).fetch_add(value); });
}

LONG InterlockedOr(LONG volatile* destination, LONG value) {
  return Interlocked([&] { return Atomic(destination).fetch_or(value); });
}

LONG InterlockedAnd(LONG volatile* destination, LONG value) {
  return Interlocked([&] { return Atomic(destination).fetch_and(value); });
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  return Interlocked([&] {
    Atomic(destination).compare_exchange_strong(comparand, exchange);
    return comparand;  // what it held: left as it was when equal, else updated
  });
}

PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return Interlocked([&] { return Atomic(target).exchange(value); });
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
  return Interlocked([&] {
    Atomic(destination).compare_exchange_strong(comparand, exchange);
    return comparand;
  });
}

LONG ReadNoFence(LONG const volatile* source) {
  return Atomic(source).load(std::memory_order_relaxed);
}

// The acquire and release forms are sequentially consistent here, stronger
// than they promise, so a field read or written with them orders as a plain
// std::atomic access does (stores and loads of different fields included).
LONG ReadAcquire(LONG const volatile* source) {
  return Atomic(source).load();
}

void WriteNoFence(LONG volatile* destination, LONG value) {
  Atomic(destination).store(value, std::memory_order_relaxed);
}

void WriteRelease(LONG volatile* destination, LONG value) {
  Atomic(destination).store(value);
}

LONG64 ReadNoFence64(LONG64 const volatile* source) {
  return Atomic(source).load(std::memory_order_relaxed);
}

void WriteNoFence64(LONG64 volatile* destination, LONG64 value) {
  Atomic(destination).store(value, std::memory_order_relaxed);
}

PVOID ReadPointerNoFence(PVOID const volatile* source) {
  return Atomic(source).load(std::memory_order_relaxed);
}

PVOID ReadPointerAcquire(PVOID const volatile* source) {
  return Atomic(source).load();
}

void WritePointerNoFence(PVOID volatile* destination, PVOID value) {
  Atomic(destination).store(value, std::memory_order_relaxed);
}

void WritePointerRelease(PVOID volatile* destination, PVOID value) {
  Atomic(destination).store(value);
}

}  // extern "C"
