#include "driver/os/debug_print.h"

#include <cstdarg>
#include <cstdio>

#include "platform/kernel/interlocked.h"

namespace {
LONG64 volatile g_calls = 0;
PVOID volatile g_sink = nullptr;  // a DebugPrintSink
PVOID volatile g_sinkContext = nullptr;
LONG volatile g_sinkFilter = static_cast<LONG>(0xFFFFFFFFu);
}  // namespace

int DebugPrint(const DebugModuleCell* module, uint32_t levelMask, const char* format, ...) {
  InterlockedIncrement64(&g_calls);
  if (format == nullptr) return 0;

  // The formatted text is built even with no sink so that a bad format
  // argument shows up in every build, not only where someone is listening.
  char text[kDebugPrintBufferChars + 1];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) length = 0;
  if (length > int(kDebugPrintBufferChars)) length = int(kDebugPrintBufferChars);

  auto sink = reinterpret_cast<DebugPrintSink>(ReadPointerAcquire(&g_sink));
  if (sink != nullptr && (levelMask & static_cast<uint32_t>(ReadNoFence(&g_sinkFilter))) != 0) {
    sink(ReadPointerNoFence(&g_sinkContext), module ? module->name : "", levelMask, text);
  }
  return length;
}

uint64_t DebugPrintCallCount() {
  return static_cast<uint64_t>(ReadNoFence64(&g_calls));
}

void ResetDebugPrintCallCount() {
  WriteNoFence64(&g_calls, 0);
}

void SetDebugPrintSink(DebugPrintSink sink, void* context, uint32_t levelFilter) {
  WritePointerNoFence(&g_sinkContext, context);
  WriteNoFence(&g_sinkFilter, static_cast<LONG>(levelFilter));
  WritePointerRelease(&g_sink, reinterpret_cast<PVOID>(sink));
}
