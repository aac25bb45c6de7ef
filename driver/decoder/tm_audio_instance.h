// The audio HAL's instance record and the entries its two files share: the
// settings half (tm_audio.cpp) and the routing and sound-mode half
// (tm_audio_routing.cpp). Not for other modules.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_audio.h"
#include "driver/decoder/tmhw_audio_7136.h"
#include "driver/os/debug_print.h"

struct tmAudioInstance {
  tmDecoderInterfaces* interfaces;
  uint8_t config[tmAudioConfig::kBytes];
  uint32_t open;
  uint8_t instance;  // also the tmhwAudio7136 instance
  int32_t volumeLeft, volumeRight;
  int32_t mute;
  int32_t bass, treble;
  uint32_t virtualType, virtualKind;
  uint32_t balance;
  int32_t powerState;
  uint32_t modeKind;  // 0 SetMode, 1 SetStandard
  uint32_t modeFlags;
  uint32_t standard;
  uint32_t tvSoundMode;  // kernel-streaming TV-audio mode: 1, 2, 16, 32, 64
  uint32_t source;
  uint32_t outputEnable[6];
  tmRegAccessCInterface* access;
  tmhwAudio7136InitTable table;
  tmDecoderEventSubscription* standardEvent;  // decoder event 2
  uint32_t sampleRateIndex;
  uint32_t decoderLevel, monoLevel, nicamLevel, sapLevel, adcLevel;
  int32_t volumeTuner, volumeExt1, volumeExt2;
  uint32_t radio;
  uint32_t nicamFixedAgc;
};

namespace tmAudio {

extern const DebugModuleCell kModule;

// The instance of a table, or null.
tmAudioInstance* Instance(tmDecoderAudioCInterface* table);
// 0 when the table is usable (40 null, 15 not open).
tmErrorCode_t CheckOpen(tmDecoderAudioCInterface* table, tmAudioInstance** out);
// The volume of the source group of `source` (null for sources without one).
int32_t* GroupVolume(tmAudioInstance* a, uint32_t source);

// Entries of the routing half.
uint32_t SetSource(tmDecoderAudioCInterface* self, uint32_t source);
uint32_t SetOutput(tmDecoderAudioCInterface* self, uint32_t output, uint32_t on);
uint32_t SetFormat(tmDecoderAudioCInterface* self, uint32_t mode);
uint32_t SetPath(tmDecoderAudioCInterface* self, uint32_t radio);
uint32_t GetPath(tmDecoderAudioCInterface* self, uint32_t* radio);
// GetStatus kind 4: the TV sound modes available now.
tmErrorCode_t AvailableModes(tmAudioInstance* a, int32_t* modes);
// Entry of the settings half the routing uses.
uint32_t SetVolume(tmDecoderAudioCInterface* self, int32_t channelMask, int32_t volume);

}  // namespace tmAudio
