// Small helpers shared by the kernel stand-in's own tests.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"

namespace kernel_test {

inline constexpr ULONG kTag = 'T' | ('e' << 8) | ('s' << 16) | (ULONG('t') << 24);

inline LARGE_INTEGER RelativeMs(int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

// Starts a system thread and keeps its object so the test can wait for it.
inline PKTHREAD StartThread(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  return static_cast<PKTHREAD>(object);
}

inline void Join(PKTHREAD thread) {
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
}

}  // namespace kernel_test
