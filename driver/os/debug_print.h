// The driver's debug trace. The driver keeps no log of its own: messages are
// formatted (so a bad format argument shows in every build) and dropped
// unless a host program or test has installed a sink to see them.
#pragma once

#include <cstdint>

// One per source module; the name prefixes nothing but lets a sink tell
// modules apart.
struct DebugModuleCell {
  const char* name;
};

inline constexpr uint32_t DBG_ERROR = 0x100;
inline constexpr uint32_t DBG_WARNING = 0x200;
inline constexpr uint32_t DBG_INFO = 0x400;

inline constexpr unsigned kDebugPrintBufferChars = 255;

// Returns the length of the formatted (and possibly cut) text; 0 without a
// format.
int DebugPrint(const DebugModuleCell* module, uint32_t levelMask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Number of DebugPrint calls since start (or since the last reset).
uint64_t DebugPrintCallCount();

// Observation seam for hosts and tests. The sink is called with the cut,
// zero-terminated text of each message whose level has a bit in `levelFilter`.
using DebugPrintSink = void (*)(void* context, const char* module, uint32_t levelMask, const char* text);
void SetDebugPrintSink(DebugPrintSink sink, void* context, uint32_t levelFilter = 0xFFFFFFFFu);
void ResetDebugPrintCallCount();
