// Pool and raised exceptions of the kernel stand-in.
#pragma once

#include <cstring>

#include "platform/kernel/nt_types.h"

// Tagged pool. Every block is tracked with its tag; freeing with another tag,
// freeing twice and allocating above DISPATCH_LEVEL are verifier errors.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// A raised status (what __try/__except catches on the real platform). Probing
// services raise it; code guards them with try/catch on KernelException.
struct KernelException {
  NTSTATUS status;
};
[[noreturn]] void ExRaiseStatus(NTSTATUS status);

#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
