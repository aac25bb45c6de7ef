#include "driver/os/debug_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<uint64_t> g_calls{0};
std::atomic<DebugPrintSink> g_sink{nullptr};
std::atomic<void*> g_sinkContext{nullptr};
std::atomic<uint32_t> g_sinkFilter{0xFFFFFFFFu};
}  // namespace

int DebugPrint(const DebugModuleCell* module, uint32_t levelMask, const char* format, ...) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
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

  DebugPrintSink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && (levelMask & g_sinkFilter.load(std::memory_order_relaxed)) != 0) {
    sink(g_sinkContext.load(std::memory_order_relaxed), module ? module->name : "", levelMask, text);
  }
  return length;
}

uint64_t DebugPrintCallCount() {
  return g_calls.load(std::memory_order_relaxed);
}

void ResetDebugPrintCallCount() {
  g_calls.store(0, std::memory_order_relaxed);
}

void SetDebugPrintSink(DebugPrintSink sink, void* context, uint32_t levelFilter) {
  g_sinkContext.store(context, std::memory_order_relaxed);
  g_sinkFilter.store(levelFilter, std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}
