// The SAA7136's transport-stream input port: eight setup bytes, a
// serial/parallel mode bit and an enable bit, per instance 0..14 through the
// chip's register access. There is no close: the video HAL frees a slot by
// clearing its in-use word. No lock (the video HAL serialises).
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

namespace TranspStreamStatus {
inline constexpr tmErrorCode_t NoInstance = 0x88161005;  // no such instance, or above 14
inline constexpr tmErrorCode_t BadArgument = 0x88161009;
inline constexpr tmErrorCode_t NoFreeSlot = 0x8816100A;
inline constexpr tmErrorCode_t RegisterFailed = 0x88161018;
}  // namespace TranspStreamStatus

inline constexpr uint32_t kTranspStreamSetupBytes = 8;

struct hwTranspStreamIn7136_Slot {
  uint32_t instance;
  uint32_t inUse;
  uint8_t setup[kTranspStreamSetupBytes];
  tmRegAccessCInterface* access;
  uint32_t mode;  // 0 never set, 1 or 2
  uint32_t enable;
};
static_assert(sizeof(hwTranspStreamIn7136_Slot) == 32);

// Takes the first free slot (a second open of an instance takes another) and
// writes the setup.
tmErrorCode_t hwTranspStreamIn7136_Open(uint32_t instance, tmRegAccessCInterface* access,
                                        const uint8_t* setup);
// The first slot in use with that instance number, or null.
hwTranspStreamIn7136_Slot* hwTranspStreamIn7136_FindInstance(uint32_t instance);
// Mode 1 clears the mode bit, 2 sets it.
tmErrorCode_t hwTranspStreamIn7136_SetMode(uint32_t instance, uint32_t mode);
tmErrorCode_t hwTranspStreamIn7136_Enable(uint32_t instance, uint32_t enable);
// After power-up: the setup bytes, the mode (when set) and the enable flag.
tmErrorCode_t hwTranspStreamIn7136_Restore(uint32_t instance);
