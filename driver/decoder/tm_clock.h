// The SAA7136's clock unit: per decoder chip it keeps the register image of
// the clock-generator blocks, loads it into the chip and switches the clocks
// (control bytes 0x518-0x51B) for the power states. Its only user is the
// decoder device. Every write goes through the chip's plain register access.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

inline constexpr uint32_t kClockVariant6000 = 0x6000;
inline constexpr uint32_t kClockVariant32110 = 32110;
inline constexpr uint32_t kClockImageBytes = 38;
inline constexpr uint16_t kClockControl = 0x518;  // four bytes 0x518-0x51B

// The image in its blocks' order: 0x400, 0x585, 0x080, 0x7A8, 0x7AE, 0x7B4, 0x7BA.
struct tmCstClockSetup {
  uint8_t image[kClockImageBytes];
};

enum tmCstClockState : uint32_t {
  tmCstClockFree = 0,
  tmCstClockInitialised = 195,
  tmCstClockOpened = 90,
  tmCstClockLoaded = 165,
  tmCstClockSetUp = 150,
  tmCstClockClosed = 60,
};

struct tmCstClockInstance {
  tmCstClockSetup setup;
  uint32_t instance;
  uint32_t variant;
  tmRegAccessCInterface* access;
  uint32_t powerMode;
  uint32_t state;
  uint8_t shadow[4];  // last values written to 0x518-0x51B
  uint32_t chipVersion;
};
using tmCstClockHandle = tmCstClockInstance*;

enum tmCstClockCommand : uint32_t {
  tmCstClockReload = 1,
  tmCstClockAllOn = 2,
  tmCstClockKeepMain = 3,
  tmCstClockNothing = 4,
  tmCstClockEnable = 5,
  tmCstClockDisable = 6,
  tmCstClockSetBit7 = 7,
  tmCstClockClearBit7 = 8,
  tmCstClockLoadBlock = 9,
};

// Record of commands 5, 6 (kind) and 9 (kind and bytes).
struct tmCstClockCommandData {
  uint32_t kind;
  const uint8_t* bytes;
};

tmErrorCode_t tmCstClock_Init(uint32_t instance, tmRegAccessCInterface* access, uint32_t variant,
                              uint32_t chipVersion);
tmErrorCode_t tmCstClock_OpenM(tmCstClockHandle* out, uint32_t instance);
// Loads the image that matches the instance's variant and chip version (1 is
// version A) and hands out the setup record to apply.
tmErrorCode_t tmCstClock_GetInstanceSetup(tmCstClockHandle handle, tmCstClockSetup** out);
tmErrorCode_t tmCstClock_InstanceSetup(tmCstClockHandle handle, tmCstClockSetup* setup);
tmErrorCode_t tmCstClock_Close(tmCstClockHandle handle);
tmErrorCode_t tmCstClock_SetPowerMode(tmCstClockHandle handle, uint32_t value, uint32_t mode, uint32_t flag);
tmErrorCode_t tmCstClock_Command(tmCstClockHandle handle, uint32_t command,
                                 const tmCstClockCommandData* data);

// The image for a variant, and whether the chip is version A; null for an
// unknown variant.
const uint8_t* tmCstClock_Image(uint32_t variant, bool versionA);
// Read-only view of an instance (tests and the device).
const tmCstClockInstance* tmCstClock_Instance(uint32_t instance);
