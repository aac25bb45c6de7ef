// The video HAL's instance record, shared by its entries and its standard
// detection.
#pragma once

#include <cstdint>

#include "driver/decoder/hw_scaler_7136.h"
#include "driver/decoder/hw_video_dec_7136.h"
#include "driver/decoder/tm_video.h"
#include "driver/decoder/tmosal.h"
#include "driver/os/debug_print.h"

extern const DebugModuleCell kVideoModule;

// Picture settings of one input: the values, then their defaults.
enum tmVideoSetting : uint32_t { kSharpness, kHue, kBrightness, kContrast, kSaturation, kVideoSettingCount };
struct tmVideoSettings {
  int32_t value[kVideoSettingCount];
  int32_t defaults[kVideoSettingCount];
};
static_assert(sizeof(tmVideoSettings) == 40);

enum tmVideoDetectState : int32_t {
  StdDetState_Idle = 0,
  StdDetState_Search_SDTV = 1,
  StdDetState_Search_HD0 = 2,
  StdDetState_Search_1080I = 3,
  StdDetState_Search_720P = 4,
  StdDetState_SDTV_Locked = 5,
  StdDetState_HDTV_Locked = 6,
};

// The four events the detection listens to, in subscription order.
inline constexpr uint32_t kDetectionEvents[] = {kDecoderEventSdLockChanged, kDecoderEventHdReadyForCapture,
                                                kDecoderEventInputChanged, kDecoderEventSearchTimer};
inline constexpr uint32_t kDetectionEventCount = 4;

struct tmVideoDetection {
  int32_t state;
  int32_t searchMode;  // 0, 1: no search; 2: SD and HD0; other: every HD mode
  tmosalTimer* timer;
  tmOsalMutex* mutex;
  tmDecoderEventSubscription* handles[kDetectionEventCount];
  uint32_t pllState;  // the last lock state read (a failed read keeps it)
  uint32_t failures;  // counted, never returned
};

struct tmVideoRecord {
  tmDecoderVideoCInterface* owner;  // null: the slot is free
  tmDecoderHalCst_VideoConfiguration configuration;
  tmRegAccessCInterface* access;
  tmDecoderInterfaces* interfaces;
  int32_t decoderInstance;
  int32_t decoderInitialised;
  int32_t frontEndOpen;
  uint32_t frontEndInstance;
  int32_t open;
  int32_t hdSearchEnabled;
  tmOsalMutex* settingsMutex;  // current input and the settings records
  int32_t currentInput;
  int32_t inputPathCode;
  uint32_t outputMask;
  hwScaler7136_Timing scalerTiming;
  tmhwVideoDec7136_InitRecord decoderInit;
  tmVideoSettings settings[kVideoSettingsInputs];
  tmVideoSettings fallback;
  tmVideoSettings* current;
  int32_t powerState;
  uint32_t autoBlank;
  tmVideoDetection detection;
};

// The record behind `self` when `self` still owns its slot (a closed table
// may point at a slot another decoder now uses), else null.
tmVideoRecord* tmVideoOwnRecord(tmDecoderVideoCInterface* self);
// An entry's record: 40 for a missing table or record, 15 for a table whose
// slot it no longer owns.
tmErrorCode_t tmVideoEntry(tmDecoderVideoCInterface* self, tmVideoRecord** out);
// 0x88155005 unless this record initialised its decoder (the decoder core's
// slots outlive a close).
tmErrorCode_t tmVideoDecoderReady(const tmVideoRecord* r);

// Standard detection (tm_video_std_det.cpp).
tmErrorCode_t tmVideoGetStandard(tmDecoderVideoCInterface* self, int32_t* standard);
tmErrorCode_t tmVideoSetStandard(tmDecoderVideoCInterface* self, uint32_t standard);
tmErrorCode_t tmVideoSetAutoStandard(tmDecoderVideoCInterface* self, uint32_t kind);
// Open's set-up (failures counted, not returned) and Close's teardown, after
// which the handler never runs again.
void tmVideoDetectionSetUp(tmVideoRecord* r);
void tmVideoDetectionTearDown(tmVideoRecord* r);
// The handler, as the event HAL calls it (user: the tmDecoderInterfaces).
void tmVideoDetectionHandler(uint32_t eventId, void* user, uint8_t eventClass,
                             tmDecoderEventSubscription* subscription);
// Raises a decoder event through the interfaces' event table.
void tmVideoRaise(tmVideoRecord* r, uint32_t eventId);
// The current input, read under the settings mutex.
int32_t tmVideoCurrentInput(tmVideoRecord* r);
