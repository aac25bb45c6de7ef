// The SAA7136's video decoder core: per decoder instance the chip's register
// access and a few remembered values, and register-level operations that the
// video HAL composes into standards, inputs, picture settings, blanking and
// power, and that the standard detection drives. No lock: the callers
// serialise the calls of one instance.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_bit_field.h"
#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

namespace VideoDecStatus {
inline constexpr tmErrorCode_t BadInstance = 0x88155005;  // above 14 or never initialised
inline constexpr tmErrorCode_t BadIndex = 0x88155008;     // (video HAL: VBI field index)
inline constexpr tmErrorCode_t BadArgument = 0x88155009;
inline constexpr tmErrorCode_t NullPointer = 0x88155028;
}  // namespace VideoDecStatus

inline constexpr uint32_t kVideoChipVariant6000 = 0x6000;
inline constexpr uint32_t kVideoChipVariant32110 = 32110;
inline constexpr uint32_t kVideoDecSavedRegisters = 37;

struct tmhwVideoDec7136_InitRecord {
  uint32_t chipVariant;  // 0x6000 or 32110
  uint32_t chipVersion;  // 1..4; only the low byte counts
};

// 0 none (or not usable), 1 locked without a colour standard, 2..9 the colour
// standards of SetColorStd's table.
struct tmhwVideoDec7136_ColorStd {
  uint32_t fieldRate60;  // 1: 60 Hz fields
  uint32_t colorStd;
};

enum tmhwVideoDec7136_DetectMode : uint32_t {
  tmhwVideoDec7136_DetectSd = 0,
  tmhwVideoDec7136_DetectHd0 = 1,
  tmhwVideoDec7136_DetectHd1080i = 2,
  tmhwVideoDec7136_DetectHd720p = 3,
};

// Fills the instance's slot and programs the start-up registers.
tmErrorCode_t tmhwVideoDec7136_Init(uint32_t instance, tmRegAccessCInterface* access,
                                    const tmhwVideoDec7136_InitRecord* record);
tmErrorCode_t tmhwVideoDec7136_WriteField(uint32_t instance, const tmBitFieldDesc* field, uint8_t value);
tmErrorCode_t tmhwVideoDec7136_ReadField(uint32_t instance, const tmBitFieldDesc* field, uint8_t* value);
tmErrorCode_t tmhwVideoDec7136_GetDetectMode(uint32_t instance, uint32_t* mode);
tmErrorCode_t tmhwVideoDec7136_SetDetectMode(uint32_t instance, uint32_t mode);
// 0..3; 2 and 3 count as locked.
tmErrorCode_t tmhwVideoDec7136_GetPLLState(uint32_t instance, uint32_t* state);
// 1 for 60 Hz; in SD mode also retunes two timing fields to the rate.
tmErrorCode_t tmhwVideoDec7136_GetFieldRate(uint32_t instance, uint32_t* sixtyHz);
tmErrorCode_t tmhwVideoDec7136_GetColorStd(uint32_t instance, tmhwVideoDec7136_ColorStd* out);
tmErrorCode_t tmhwVideoDec7136_SetColorStd(uint32_t instance, const tmhwVideoDec7136_ColorStd* standard);
// HD format code 0..6 (1 and 2: the SD field rates).
tmErrorCode_t tmhwVideoDec7136_GetHdStd(uint32_t instance, uint32_t* code);
tmErrorCode_t tmhwVideoDec7136_SetSharpness(uint32_t instance, uint8_t value);
tmErrorCode_t tmhwVideoDec7136_SetPeakingMode(uint32_t instance, uint8_t mode);
tmErrorCode_t tmhwVideoDec7136_SetFilterMode(uint32_t instance, uint32_t mode);
// Selector bit 0: the first input-path field; bit 1: the second (not on a
// version A chip).
tmErrorCode_t tmhwVideoDec7136_SetInputPath(uint32_t instance, uint32_t selector, uint32_t value);
tmErrorCode_t tmhwVideoDec7136_AccessSetting(uint32_t instance, uint8_t write, uint32_t id, uint32_t* value);
tmErrorCode_t tmhwVideoDec7136_BackupRegisters(uint32_t instance);
tmErrorCode_t tmhwVideoDec7136_RestoreRegisters(uint32_t instance);

// The version flag of an initialised instance (1: a version A chip), 0
// otherwise.
uint32_t tmhwVideoDec7136_VersionFlag(uint32_t instance);
// The remembered sharpness (8 after initialisation).
uint8_t tmhwVideoDec7136_Sharpness(uint32_t instance);
