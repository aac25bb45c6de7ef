// The SAA7136's scaler: acquisition window, output size, horizontal prescaling
// with its FIR filter, the scaling increments, a second (line-table) window
// and the scaler clock (27, 54 or 75 MHz). Every value written is kept so
// that a restore after power-up can replay it. No close: the video HAL frees
// a slot by clearing its in-use word. No lock (the video HAL serialises).
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

namespace ScalerStatus {
inline constexpr tmErrorCode_t NoInstance = 0x881B1005;
inline constexpr tmErrorCode_t BadArgument = 0x881B1009;
inline constexpr tmErrorCode_t NoFreeSlot = 0x881B100A;
inline constexpr tmErrorCode_t BadVariant = 0x881B1013;
inline constexpr tmErrorCode_t RegisterFailed = 0x881B1018;
inline constexpr tmErrorCode_t BadClock = 0x881B1038;
}  // namespace ScalerStatus

inline constexpr int32_t kScalerClock27 = 27000000, kScalerClock54 = 54000000, kScalerClock75 = 75000000;
inline constexpr uint32_t kScalerFirRows = 5, kScalerFirEntries = 11;
extern const uint16_t kScalerFirTable[kScalerFirRows][kScalerFirEntries];  // first byte high

// {first pixel, first line, end pixel, end line}
struct hwScaler7136_Window {
  int32_t x0, y0, x1, y1;
  bool operator==(const hwScaler7136_Window&) const = default;
};

// A: 0 lets the layer choose the clock from the window and sizes, otherwise
// the clock stays at 27 MHz. B: the line period in ns, reference of the
// 54/75 MHz clock divider (none for 0).
struct hwScaler7136_Timing {
  int32_t a;
  int32_t b;
};

struct hwScaler7136_Instance {
  int32_t instance;
  int32_t inUse;
  hwScaler7136_Window window;
  int32_t outputLines;
  int32_t outputPixels;
  hwScaler7136_Window second;
  int32_t secondPixels;
  int32_t secondEnabled;
  int32_t timingA;
  int32_t clock;  // Hz; 0 never set
  int32_t timingB;
  uint8_t control;        // image of 0x180: bit 5 second window on, bit 6 the apply toggle
  uint8_t fieldModeByte;  // last value written to 0x18A
  int32_t fieldOffset;
  int32_t fieldIncrement;
  uint8_t reg201;                  // last value written to 0x201
  uint8_t reg1A4, reg1A5, reg1A6;  // 0x80, 0x40, 0x40: leave unchanged
  uint8_t reg201Low;               // 0: leave unchanged
  int32_t firRow;                  // 0..4
  uint8_t prescale;                // last value written to 0x1A0
  int32_t restoring;
  uint32_t variant;
  tmRegAccessCInterface* access;
};

// A free slot is looked for before the variant is checked: with none free,
// any variant gives 0x881B100A.
tmErrorCode_t hwScaler7136_Open(uint32_t instance, tmRegAccessCInterface* access, const uint32_t* variant);
hwScaler7136_Instance* hwScaler7136_FindInstance(uint32_t instance);
// Writes the clock every time, 27 MHz; the next window or size change picks
// the clock the sizes call for again.
tmErrorCode_t hwScaler7136_SetTiming(uint32_t instance, const hwScaler7136_Timing* timing);
tmErrorCode_t hwScaler7136_SetInputWindow(uint32_t instance, const hwScaler7136_Window* window);
// 0x881B1009 for pixels of 0 or fewer before any write, and for 0 lines after
// the clock is set.
tmErrorCode_t hwScaler7136_SetOutputSize(uint32_t instance, int32_t lines, int32_t pixels);
tmErrorCode_t hwScaler7136_SetFieldMode(uint32_t instance, uint32_t enable, uint32_t modeBit, int32_t offset,
                                        int32_t increment);
// Fills the line table for the window first; the window's checks (enable 1)
// come after it.
tmErrorCode_t hwScaler7136_SetSecondWindow(uint32_t instance, uint32_t enable,
                                           const hwScaler7136_Window* window, int32_t pixels);
// Fill value in the first 23 bytes (mode 0), 18 (mode 1) or all 24 (other
// modes), 0xFF after them.
tmErrorCode_t hwScaler7136_FillLineTable(tmRegAccessCInterface* access, uint8_t fill, uint32_t mode);
tmErrorCode_t hwScaler7136_Restore(uint32_t instance);

// The 54/75 MHz clock divider for line period `b` (0 for b = 0).
uint32_t hwScaler7136_ClockDivider(int32_t b);
