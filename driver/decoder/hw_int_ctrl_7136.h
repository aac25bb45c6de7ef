// The SAA7136's two-level interrupt controller: fourteen first-level sources
// (enable 0x500, status 0x502), four of which are groups with second-level
// enable and status registers of their own. Sources are claimed by name,
// given a handler and enabled or disabled; a group's first-level handler
// (installed by the controller) runs the handlers of its pending
// second-level sources. Status bits are cleared by writing 1 to them.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/decoder/tmosal.h"
#include "driver/os/device_access.h"

inline constexpr uint16_t kIntFirstLevelEnable = 0x500;  // 16 bits, two bytes
inline constexpr uint16_t kIntFirstLevelStatus = 0x502;
inline constexpr uint32_t kIntFirstLevelSources = 14;
inline constexpr uint32_t kIntGroups = 4;
inline constexpr uint32_t kIntSecondLevelSources = 16;

using hwIntCtrl7136Handler = void (*)(void* user);

// What a client hands over for one source.
struct hwIntCtrl7136HandlerRecord {
  hwIntCtrl7136Handler handler;
  void* user;
  uint32_t enable;
};

struct hwIntCtrl7136;

// A claimed source: the controller and the source code (first-level bit b:
// b | 0x1000; second-level bit k of group g: g | k << 8 | 0x2000).
struct hwIntCtrl7136Source {
  hwIntCtrl7136* controller;
  uint32_t code;
};

enum hwIntCtrl7136ItemState : uint32_t { kIntItemFree = 0, kIntItemClaimed = 1, kIntItemHandled = 2 };

struct hwIntCtrl7136Item {
  uint32_t state;
  hwIntCtrl7136Handler handler;
  void* user;
  hwIntCtrl7136Source source;
};

struct hwIntCtrl7136 {
  tmRegAccessCInterface* access;
  hwIntCtrl7136Item firstLevel[kIntFirstLevelSources];
  hwIntCtrl7136Item secondLevel[kIntGroups][kIntSecondLevelSources];
  uint32_t groupMask[kIntGroups];  // enabled second-level sources per group
  uint32_t firstLevelMask;         // enabled first-level sources
  uint32_t hardwareInitialised;
  tmOsalMutex* mutex;
};

// 0; 7 null out; 9 null access; 12 no memory; 0x60010819 the mutex.
tmErrorCode_t hwIntCtrl7136_Create(hwIntCtrl7136** out, tmRegAccessCInterface* access);
tmErrorCode_t hwIntCtrl7136_Destroy(hwIntCtrl7136* controller);
// Returns a controller to the state Create leaves it in: every source free,
// nothing enabled, and the next configuration initialises the hardware
// again. Nothing is written. 0; 7 null.
tmErrorCode_t hwIntCtrl7136_Reset(hwIntCtrl7136* controller);
// 0; 0x60010807 already claimed; 0x60010809 no such name.
tmErrorCode_t hwIntCtrl7136_FindSource(const char* name, hwIntCtrl7136* controller,
                                       hwIntCtrl7136Source** out);
// Sets the handler and enables the source (record's enable non-zero) or
// disables it. 0; 0x60010009 bad record; 0x60010807 bad handle; 0x60010819
// register or lock failure.
tmErrorCode_t hwIntCtrl7136_Configure(hwIntCtrl7136Source* source, const hwIntCtrl7136HandlerRecord* record);
// 0; 7 null; 0x60010808 not claimed; 0x60010819 register failure.
tmErrorCode_t hwIntCtrl7136_Release(hwIntCtrl7136Source* source);
// Clears the source's status bit when it is set. 0 (a register failure
// included: the bit stays pending and is seen again); 40 null.
tmErrorCode_t hwIntCtrl7136_Acknowledge(hwIntCtrl7136Source* source);
// Services the chip: reads the first-level status and runs the handler of
// every pending source that has one, bits 0 to 13 in order. False when the
// status could not be read.
bool hwIntCtrl7136_Dispatch(hwIntCtrl7136* controller);
