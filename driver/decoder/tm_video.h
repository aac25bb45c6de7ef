// The video HAL: the SAA7136 video decoder's function table
// (tmDecoderVideoCInterface). It composes the decoder core, the analog front
// end, the transport-stream input and the scaler, keeps picture settings per
// input (in the registry when the driver has one for the decoder), and runs
// the video standard detection.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/decoder_interfaces.h"

// The video decoder component's configuration data (44 bytes).
struct tmDecoderHalCst_VideoConfiguration {
  uint32_t hdSearchInputs78;  // HD search mode of inputs 7 and 8
  uint32_t hdSearchInputs56;  // HD search mode of inputs 5 and 6
  uint32_t frontEndA;         // front-end output control (a << 4) | b
  uint32_t frontEndB;
  uint8_t transportSetup[8];
  uint32_t componentPath;  // inputs 7 and 8: 0 path 1, 1 path 2
  uint32_t chipVariant;    // 0x6000 or 32110
  uint8_t inputModes[9];   // front-end input-mode code per channel 0..8
  uint8_t unused[3];
};
static_assert(sizeof(tmDecoderHalCst_VideoConfiguration) == 44);

inline constexpr uint32_t kVideoInputs = 11;         // 0..10
inline constexpr uint32_t kVideoSettingsInputs = 5;  // inputs with a registry record

// Fills `table` (allocated by the caller) in the first free instance slot:
// 0; 40 null table or configuration; 10 every slot taken. The factory adds
// the power, input and output entries below.
tmErrorCode_t tmDecoderHalCst_VideoDecoderInit(tmDecoderVideoCInterface* table, const void* configuration);

tmErrorCode_t tmDecoderHalCst_VideoGetPowerState(tmDecoderVideoCInterface* self, int32_t* state);
tmErrorCode_t tmDecoderHalCst_VideoSetPowerState(tmDecoderVideoCInterface* self, int32_t state);
tmErrorCode_t tmDecoderHalCst_VideoGetInput(tmDecoderVideoCInterface* self, int32_t* input);
tmErrorCode_t tmDecoderHalCst_VideoSetInput(tmDecoderVideoCInterface* self, uint32_t input);
tmErrorCode_t tmDecoderHalCst_VideoEnableOutput(tmDecoderVideoCInterface* self, uint8_t port, int32_t enable);
tmErrorCode_t tmDecoderHalCst_VideoSetOutputFormat(tmDecoderVideoCInterface* self, uint8_t port,
                                                   uint32_t kind, tmDecoderHalCstVideoOutputFormat* format);

// Instance slots in use, for leak checks.
uint32_t tmDecoderHalCst_VideoInstancesInUse();
