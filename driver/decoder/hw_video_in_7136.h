// The SAA7136's analog video front end: which analog channel feeds the
// decoder, the analog settings (levels, channel modes) that belong to each
// channel's input-mode code, the routing and switching of the two video
// outputs, and power. Per instance 0..14 through the chip's register access;
// no lock (the video HAL serialises).
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

namespace VideoInStatus {
inline constexpr tmErrorCode_t BadInstance = 6;
inline constexpr tmErrorCode_t AlreadyOpen = 7;
inline constexpr tmErrorCode_t BadArgument = 9;
inline constexpr tmErrorCode_t NotOpen = 17;
inline constexpr tmErrorCode_t Unsupported = 19;  // output or channel
}  // namespace VideoInStatus

inline constexpr uint32_t kVideoInChannels = 9;  // analog channels with an input-mode code
inline constexpr int32_t kVideoInHighestChannel = 11;

// Given at open; its output channels and modes are kept up to date in the
// instance's current copy and replayed at power state 0.
struct hwVideoIn7136_Setup {
  uint32_t portSelectorKind;  // 1: the port fields of 0x4D2, else those of 0x4FC
  uint32_t output1Channel;
  uint32_t output2Channel;
  uint32_t output1Mode;  // 0..2
  uint32_t output2Mode;
  uint32_t outputControl;   // register 0x4D6 whole
  uint32_t clampSelection;  // 0 or 1
  uint32_t outputMask;      // bit 0 output 1, bit 1 output 2: routed through the port selector
};
static_assert(sizeof(hwVideoIn7136_Setup) == 32);

struct hwVideoIn7136_OpenData {
  const hwVideoIn7136_Setup* setup;
  const uint32_t* inputModes;  // nine codes, one per channel 0..8; null: the defaults
};

// 0; 6 negative instance; 7 already open; 9 instance above 14, no access or
// no setup; a register code. A clamp selection other than 0 and 1 gives 9
// after the defaults, the clamp reset and the disables are written, with the
// front end left open (as after any failure of the setup's own writes).
tmErrorCode_t hwVideoIn7136_Open(uint32_t* resultInstance, int32_t instance, tmRegAccessCInterface* access,
                                 const hwVideoIn7136_OpenData* data);
// Output 1 or 2, channel 0..11 (9: the current input mode, 10 and 11 the
// external ports). Channels 0..8 select their input mode first, for any
// output; another output then gives 19 and is remembered nowhere.
tmErrorCode_t hwVideoIn7136_SelectChannel(uint32_t instance, uint32_t output, int32_t channel);
// Mode 0 sets the output's mode bit, 2 clears it, any other leaves it; the
// mode field takes the mode's low two bits, and the mode is remembered.
tmErrorCode_t hwVideoIn7136_SetOutputMode(uint32_t instance, uint32_t output, uint32_t mode);
tmErrorCode_t hwVideoIn7136_SetOutputMask(uint32_t instance, uint32_t mask);
// 19 for an output other than 1 and 2 before anything is written: only
// those two have a remembered channel to route again.
tmErrorCode_t hwVideoIn7136_EnableOutput(uint32_t instance, uint32_t output);
// No open check; 9 for an instance above 14 or one never opened (no register
// access to write through).
tmErrorCode_t hwVideoIn7136_DisableOutput(uint32_t instance, uint32_t output);
tmErrorCode_t hwVideoIn7136_SelectOutputPort(uint32_t instance, uint32_t output);
// Any state is taken and answers 0 once open: 0 replays everything, 1
// programs output 2's input mode in its power-down form, others write nothing.
tmErrorCode_t hwVideoIn7136_SetPowerState(uint32_t instance, uint32_t state);
tmErrorCode_t hwVideoIn7136_SetFormatKind3(uint32_t instance);

// For the video HAL: the channel last given to an output (17 when the
// instance is not open), whether an instance is open, and closing it (the
// HAL disables the outputs first).
tmErrorCode_t hwVideoIn7136_GetChannel(uint32_t instance, uint32_t output, int32_t* channel);
bool hwVideoIn7136_IsOpen(uint32_t instance);
void hwVideoIn7136_MarkClosed(uint32_t instance);
