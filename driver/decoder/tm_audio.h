// The SAA7136 audio HAL: tmDecoderAudioCInterface, through which the driver
// core drives TV sound and the analog audio inputs. It opens and powers the
// audio core, keeps every user setting so that a power-up can replay it,
// and routes sources to outputs from the board's 28-byte audio
// configuration. Register work goes through tmhwAudio7136.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/decoder_interfaces.h"

// The board's audio configuration, byte by byte.
namespace tmAudioConfig {
inline constexpr uint32_t kBytes = 28;
inline constexpr uint32_t kSelector6 = 0;   // 0, 1, 2: selectors of sources 6, 7, 8
inline constexpr uint32_t kSourceMask = 3;  // outputs of sources 1-5 and 9
inline constexpr uint32_t kInput1Mask = 5;  // outputs used with decoder input 1
inline constexpr uint32_t kInput2Mask = 6;  // outputs used with decoder input 2
inline constexpr uint32_t kTvInput = 7;     // decoder input of TV sound (1 or 2)
inline constexpr uint32_t kSelectorInputA = 8;
inline constexpr uint32_t kSelectorInputB = 9;
inline constexpr uint32_t kAdcModeBase = 9;  // + source 1..5
inline constexpr uint32_t kFmPath = 14;      // also the ADC mode of source 5
inline constexpr uint32_t kOutput1Source = 15;
inline constexpr uint32_t kOutput2Source = 16;
inline constexpr uint32_t kOutput6Source = 17;
inline constexpr uint32_t kOutput3Source = 18;
inline constexpr uint32_t kOutput45Source = 19;
inline constexpr uint32_t kChipVariant = 20;  // u32
}  // namespace tmAudioConfig

// The driver setting "FMPath" that keeps the board's FM path.
inline constexpr uint32_t kAudioKeepFmPath = 255;

// Codes of the audio HAL beyond the common ones.
namespace tmAudioStatus {
inline constexpr tmErrorCode_t BadConfiguration = 80;  // or a source outside 0..9
inline constexpr tmErrorCode_t NotApplied = 102;       // accepted, not for the current source
}  // namespace tmAudioStatus

// Fills `table`: takes the first free instance (19 when all 15 are taken),
// copies the component's configuration (byte 14 replaced by fmPath unless
// that is 255). 0; 40 null argument; the allocation's code.
tmErrorCode_t tmDecoderHalCst_AudioInit(tmDecoderAudioCInterface* table, const ComponentDescriptor* component,
                                        uint32_t fmPath);
// Audio instances alive (made and not yet de-initialised), for leak checks.
uint32_t tmDecoderHalCst_AudioInstances();
