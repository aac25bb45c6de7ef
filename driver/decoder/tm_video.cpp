/*
 * Binds a decoder video function table to one record in a fixed array of per-instance records, and
 * drives the decoder core, front end, scaler and transport stream input behind it. Init claims a
 * free record and fills the table. Open gets register access, creates the settings mutex, loads
 * the per-input picture settings from the registry, opens the layers in order, selects input 0 and
 * runs the detection handler once. Close saves the current input's settings, gives the layer slots
 * back and clears the record. Every entry first goes through tmVideoEntry; register writes are
 * refused until the core is initialised, and the settings mutex guards currentInput, current and
 * the per-input values.
 */
#include "driver/decoder/tm_video.h"

#include <cstring>
#include <iterator>

#include "driver/decoder/hw_transp_stream_in_7136.h"
#include "driver/decoder/hw_video_in_7136.h"
#include "driver/decoder/tm_device.h"
#include "driver/decoder/tm_event.h"
#include "driver/decoder/tm_video_private.h"

// Module cell that every DebugPrint in this file passes.
const DebugModuleCell kVideoModule{"tmDecoderHalCst_Video"};

namespace {
// A record is free while its owner is null; its index in this array becomes the decoder instance
// number used for every layer call.
tmVideoRecord g_records[kDecoderInstances];

// Debug level of the warning LoadSettings prints when there is no registry; the other messages
// here use DBG_ERROR.
constexpr uint32_t kWarningLevel = 0x200;
// Second value of the scaler timing that OpenLayers writes when the scaler opens.
constexpr int32_t kLinePeriod50Hz = 64000;

// --- Picture settings --------------------------------------------------------------
struct SettingRow {
  // Registry value name that holds the current setting of an input.
  const char* name;
  // Registry value name that holds the input's default, which GetSettingRange reports.
  const char* defaultName;
  // Used when there is no registry, and in place of any registry value that fails InRange.
  int32_t builtIn;
  // Inclusive upper bound; the lower bound is always 0 (see InRange).
  int32_t maximum;
};
// In the order of tmVideoSetting.
constexpr SettingRow kSettingRows[kVideoSettingCount] = {
    {"Sharpness", "DefaultSharpness", 8, 15},      {"Hue", "DefaultHue", 128, 255},
    {"Brightness", "DefaultBrightness", 128, 255}, {"Contrast", "DefaultContrast", 58, 127},
    {"Saturation", "DefaultSaturation", 64, 127},
};
// Indexed by input number 0..4; inputs 5 and up have no subkey and use the fallback settings.
constexpr const char* kSettingsSubkeys[kVideoSettingsInputs] = {
    "VideoDecoder\\Tuner", "VideoDecoder\\CVBS_1", "VideoDecoder\\CVBS_2", "VideoDecoder\\SVideo_1",
    "VideoDecoder\\SVideo_2"};
// Key under which the AutoBlank value is read.
constexpr const char* kVideoDecoderKey = "VideoDecoder";

// GetSettingRange's settings 0..4 in tmVideoSetting terms, then 5 and 6.
constexpr tmVideoSetting kRangeSettings[] = {kBrightness, kSaturation, kContrast, kHue, kSharpness};

// --- Registers the HAL writes itself ---------------------------------------------
constexpr tmBitFieldDesc kBrightnessField = tmBitField(0x09C, 0, 8);
constexpr tmBitFieldDesc kContrastField = tmBitField(0x09D, 0, 8);
constexpr tmBitFieldDesc kSaturationField = tmBitField(0x0A0, 0, 8);
constexpr tmBitFieldDesc kHueField = tmBitField(0x0A1, 0, 8);
// Output-side copies of brightness, contrast and saturation: ProgramSetting writes the decoder
// field and then its output copy, and VideoBlank writes both sets.
constexpr tmBitFieldDesc kOutputBrightness = tmBitField(0x109, 0, 8);
constexpr tmBitFieldDesc kOutputContrast = tmBitField(0x10A, 0, 7);
constexpr tmBitFieldDesc kOutputSaturation = tmBitField(0x10B, 0, 7);
constexpr tmBitFieldDesc kAutoBlankField = tmBitField(0x59A, 1, 1);
// The line count is split over two registers; VideoGetLineInfo joins them as high << 6 | low.
constexpr tmBitFieldDesc kLineCountHigh = tmBitField(0x074, 0, 4);
constexpr tmBitFieldDesc kLineCountLow = tmBitField(0x075, 2, 6);
// Indexed by the selector (0 or 1) that the caller of VideoGetFieldInfo passes in.
constexpr tmBitFieldDesc kFieldInfo[2] = {tmBitField(0x07D, 5, 3), tmBitField(0x07D, 2, 3)};
// Indexed 0..3 by VideoAccessVbiField; any other index is refused with BadIndex.
constexpr tmBitFieldDesc kVbiFields[4] = {tmBitField(0x0CF, 2, 1), tmBitField(0x041, 7, 1),
                                          tmBitField(0x040, 7, 1), tmBitField(0x041, 5, 1)};
// Each offset goes to both entries of its array, through the scaler's register access rather than
// the decoder's.
constexpr tmBitFieldDesc kScalerOffsetFirst[2] = {tmBitField(0x1A2, 4, 2), tmBitField(0x1D2, 4, 2)};
constexpr tmBitFieldDesc kScalerOffsetSecond[2] = {tmBitField(0x1A2, 6, 2), tmBitField(0x1D2, 6, 2)};
// VideoClose writes 1 here before it disables front-end output 2.
constexpr tmBitFieldDesc kFrontEndOutput1Off = tmBitField(0x4D5, 0, 1);

// The kinds VideoBlank acts on: 32 whatever the input, 64 only while input 0 is current; every
// other kind returns Ok and touches nothing.
constexpr uint32_t kBlankAlways = 32, kBlankTunerOnly = 64;
// Path written while blanked; unblanking writes the record's inputPathCode back.
constexpr uint32_t kPathFallback = 1;  // the blanked picture's input path
// Field mode as the HAL asks for it: the window shifted by 40 pixels, a fixed
// increment.
constexpr int32_t kFieldModeOffset = 40, kFieldModeIncrement = 1200;

// Gives the record Init attached through privateData, or null for a null table; ownership is
// checked by tmVideoEntry and tmVideoOwnRecord, not here.
tmVideoRecord* Record(tmDecoderVideoCInterface* self) {
  return self ? static_cast<tmVideoRecord*>(self->privateData) : nullptr;
}

// The decoder instance is the record's slot index in g_records.
uint32_t Instance(const tmVideoRecord* r) {
  return uint32_t(r->decoderInstance);
}

// Holds the settings mutex for one scope; with no mutex (before Open creates it, or after Close
// destroys it) it locks nothing. Copying is deleted so the mutex is left exactly once.
class SettingsLock {
 public:
  explicit SettingsLock(tmVideoRecord* r) : mutex_(r->settingsMutex) {
    if (mutex_) tmosalMutexEnter(mutex_);
  }
  ~SettingsLock() {
    if (mutex_) tmosalMutexExit(mutex_);
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  tmOsalMutex* mutex_;
};

// The decoder core's slot keeps the register access of the last open of
// this instance, which may belong to a device since gone: the HAL reaches the
// core only once its own Open has initialised it.
tmErrorCode_t Field(tmVideoRecord* r, const tmBitFieldDesc& field, uint32_t value) {
  tmErrorCode_t result = tmVideoDecoderReady(r);
  if (result != TmStatus::Ok) return result;
  // The value is cut to its low 8 bits; the hue path depends on this wrap.
  return tmhwVideoDec7136_WriteField(Instance(r), &field, uint8_t(value));
}

void FillBuiltIn(tmVideoSettings* s) {
  // Both the value and the default of every setting get the built-in number.
  for (uint32_t i = 0; i < kVideoSettingCount; ++i) s->value[i] = s->defaults[i] = kSettingRows[i].builtIn;
}

bool InRange(tmVideoSetting setting, int64_t value) {
  // Taking int64 keeps a huge uint32 from turning negative; contrast 127 passes, 128 fails, as
  // does any value above 255 for hue.
  return value >= 0 && value <= kSettingRows[setting].maximum;
}

// Registry values outside their range are replaced by the built-in default
// (in memory only).
void LoadSettings(tmVideoRecord* r) {
  // Filled first in every case: it serves inputs 5 and up, and every input when there is no
  // registry.
  FillBuiltIn(&r->fallback);
  // VideoOpen sets interfaces before this call, so the pointer is not checked here.
  tmRegistryCInterface* registry = r->interfaces->Registry;
  if (!registry) {
    DebugPrint(&kVideoModule, kWarningLevel, "Warning: Could not load defaults");
    r->current = &r->fallback;
    return;
  }
  for (uint32_t input = 0; input < kVideoSettingsInputs; ++input) {
    const char* subkey = kSettingsSubkeys[input];
    tmVideoSettings& s = r->settings[input];
    for (uint32_t i = 0; i < kVideoSettingCount; ++i) {
      const SettingRow& row = kSettingRows[i];
      uint32_t value = uint32_t(row.builtIn);
      // When the default cannot be read it is written back, so the registry holds a default for
      // later loads.
      if (registry->ReadDword(registry, row.defaultName, &value, subkey, uint32_t(row.builtIn)) !=
          TmStatus::Ok)
        registry->WriteDword(registry, row.defaultName, value, subkey);
      // A default outside the range falls back to the built-in number, in memory only.
      s.defaults[i] = InRange(tmVideoSetting(i), value) ? int32_t(value) : row.builtIn;
    }
    for (uint32_t i = 0; i < kVideoSettingCount; ++i) {
      uint32_t value = uint32_t(s.defaults[i]);
      // The read's result is ignored: value starts at the input's default and is kept when the
      // read does not change it.
      registry->ReadDword(registry, kSettingRows[i].name, &value, subkey, uint32_t(s.defaults[i]));
      // An out-of-range value falls back to the built-in number, not to the registry default: with
      // DefaultBrightness 100 and Brightness 300, the value becomes 128.
      s.value[i] = InRange(tmVideoSetting(i), value) ? int32_t(value) : kSettingRows[i].builtIn;
    }
  }
  uint32_t autoBlank = 0;
  // Any nonzero AutoBlank turns auto blanking on when an input is selected; the fallback is 0.
  registry->ReadDword(registry, "AutoBlank", &autoBlank, kVideoDecoderKey, 0);
  r->autoBlank = autoBlank;
  // currentInput is 0 on a fresh record (Init clears it), so the first open points current at
  // input 0's settings.
  int32_t input = r->currentInput;
  r->current = input >= 0 && input < int32_t(kVideoSettingsInputs) ? &r->settings[input] : &r->fallback;
}

// Writes only the current values, not the defaults, of one input to its subkey; it returns
// silently with no registry, before the decoder core is initialised, or for inputs 5 and up.
void SaveSettings(tmVideoRecord* r, int32_t input) {
  tmRegistryCInterface* registry = r->interfaces ? r->interfaces->Registry : nullptr;
  if (!registry) return;
  if (!r->decoderInitialised) {
    DebugPrint(&kVideoModule, DBG_ERROR, "Warning: Decoder not opened");
    return;
  }
  if (input < 0 || input >= int32_t(kVideoSettingsInputs)) {
    DebugPrint(&kVideoModule, DBG_ERROR, "Warning: Unknown input");
    return;
  }
  tmVideoSettings values;
  {
    SettingsLock lock(r);
    values = r->settings[input];
  }
  for (uint32_t i = 0; i < kVideoSettingCount; ++i)
    registry->WriteDword(registry, kSettingRows[i].name, uint32_t(values.value[i]), kSettingsSubkeys[input]);
}

// Stores a value that reached the chip in the current record.
tmErrorCode_t Store(tmVideoRecord* r, tmVideoSetting setting, uint32_t value) {
  SettingsLock lock(r);
  // current is null before the first LoadSettings; this check runs under the lock that guards it.
  if (!r->current) return TmStatus::NullPointer;
  r->current->value[setting] = int32_t(value);
  return TmStatus::Ok;
}

// Writes the chip only, nothing is stored. For brightness, contrast and saturation the output copy
// is written only if the decoder field was accepted.
tmErrorCode_t ProgramSetting(tmVideoRecord* r, tmVideoSetting setting, uint32_t value) {
  tmErrorCode_t result = tmVideoDecoderReady(r);
  if (result != TmStatus::Ok) return result;
  switch (setting) {
    case kBrightness:
      result = Field(r, kBrightnessField, value);
      if (result == TmStatus::Ok) result = Field(r, kOutputBrightness, value);
      break;
    case kContrast:
      result = Field(r, kContrastField, value);
      if (result == TmStatus::Ok) result = Field(r, kOutputContrast, value);
      break;
    case kSaturation:
      result = Field(r, kSaturationField, value);
      if (result == TmStatus::Ok) result = Field(r, kOutputSaturation, value);
      break;
    case kHue:
      // Hue is kept as 0..255 around 128 and written as a signed offset: 128 becomes 0, 0 becomes
      // 0x80, 255 becomes 0x7F.
      result = Field(r, kHueField, uint8_t(value - 128));
      break;
    case kSharpness:
      result = tmhwVideoDec7136_SetSharpness(Instance(r), uint8_t(value));
      if (result == TmStatus::Ok)
        result = tmhwVideoDec7136_SetPeakingMode(Instance(r), uint8_t(value < 7 ? 7 : value > 9 ? 9 : value));
      break;
    default:
      return TmStatus::BadArgument;
  }
  return result;
}

// The range is checked before any register is touched, and the value is stored only after
// ProgramSetting succeeded, so the stored value is one the chip accepted.
tmErrorCode_t SetSetting(tmDecoderVideoCInterface* self, tmVideoSetting setting, uint32_t value) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (!r->current) return TmStatus::NullPointer;
  if (!InRange(setting, value)) return TmStatus::BadArgument;
  result = ProgramSetting(r, setting, value);
  if (result != TmStatus::Ok) return result;
  return Store(r, setting, value);
}

// Answers from the stored value of the current input, not from the chip.
tmErrorCode_t GetSetting(tmDecoderVideoCInterface* self, tmVideoSetting setting, int32_t* value) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (!value) return TmStatus::NullPointer;
  SettingsLock lock(r);
  if (!r->current) return TmStatus::NullPointer;
  *value = r->current->value[setting];
  return TmStatus::Ok;
}

tmErrorCode_t AutoBlank(tmVideoRecord* r, uint32_t on) {
  // Any nonzero on writes 1.
  return Field(r, kAutoBlankField, on ? 1 : 0);
}

// --- Entries ---------------------------------------------------------------------

tmErrorCode_t VideoClose(tmDecoderVideoCInterface* self);

// An open table is given back by Close, which its owner calls first. A
// table that never opened (or whose open failed) still holds its slot: give
// it back, so that failed starts do not use up the instances.
tmErrorCode_t VideoDeInit(tmDecoderVideoCInterface* self) {
  // A null, foreign or open record is left alone and still answers Ok.
  tmVideoRecord* r = tmVideoOwnRecord(self);
  if (!r || r->open) return TmStatus::Ok;
  if (r->settingsMutex) tmosalMutexDestroy(r->settingsMutex);
  *r = {};
  return TmStatus::Ok;
}

// Gives back what a failed open claimed (the front end of this decoder
// instance may have been left open by a failure after its open flag was set).
// The decoder core, once initialised, stays so: a retried open goes on from
// the front end.
void ReleaseLayers(tmVideoRecord* r) {
  // Each layer slot is cleared only if it can be found, so releasing a layer that never opened is
  // harmless.
  if (hwScaler7136_Instance* scaler = hwScaler7136_FindInstance(Instance(r))) scaler->inUse = 0;
  if (hwTranspStreamIn7136_Slot* ts = hwTranspStreamIn7136_FindInstance(Instance(r))) ts->inUse = 0;
  hwVideoIn7136_MarkClosed(Instance(r));
  r->frontEndOpen = 0;
}

// Opens, in order, the decoder core (once per record), the front end, the scaler, its timing and
// the transport stream input; the first failure returns at once and VideoOpen then calls
// ReleaseLayers.
tmErrorCode_t OpenLayers(tmVideoRecord* r) {
  // A device table that is not the decoder's own has no open decoder device.
  tmDecoderHalCst_DeviceInfo device{};
  // A failing query counts as a device that is not open.
  if (tmDecoderHalCst_DeviceGetInfo(r->interfaces->Device, &device) != TmStatus::Ok) device.open = 0;
  tmErrorCode_t result = TmStatus::Ok;
  if (!r->decoderInitialised) {
    if (!device.open) return TmStatus::NotInitialised;
    // Chip versions 1..4 are accepted; anything else stops before the core is touched.
    if (device.chipVersion < 1 || device.chipVersion > 4) return TmStatus::BadArgument;
    r->decoderInit = {r->configuration.chipVariant, uint32_t(device.chipVersion)};
    result = tmhwVideoDec7136_Init(Instance(r), r->access, &r->decoderInit);
    if (result != TmStatus::Ok) return result;
    r->decoderInitialised = 1;
  }

  // Checked again because a core initialised by an earlier open skips the block above.
  if (!device.open) return TmStatus::NotInitialised;
  const tmDecoderHalCst_VideoConfiguration& c = r->configuration;
  hwVideoIn7136_Setup setup{
      uint32_t(device.chipVersion), 0, 0, 0, 0, (c.frontEndA << 4) | c.frontEndB, 0, r->outputMask};
  uint32_t modes[kVideoInChannels];
  for (uint32_t i = 0; i < kVideoInChannels; ++i) modes[i] = c.inputModes[i];
  const hwVideoIn7136_OpenData data{&setup, modes};
  // This check runs after the core initialisation, so a bad instance still returns
  // PowerChangeFailed.
  if (Instance(r) >= kDecoderInstances) return TmStatus::PowerChangeFailed;
  result = hwVideoIn7136_Open(&r->frontEndInstance, r->decoderInstance, r->access, &data);
  if (result != TmStatus::Ok) return result;
  // Set right after the front end opens, so the power, input and output entries can refuse to use
  // a front end that is not open.
  r->frontEndOpen = 1;

  result = hwScaler7136_Open(Instance(r), r->access, &c.chipVariant);
  if (result != TmStatus::Ok) return result;
  r->scalerTiming = {0, kLinePeriod50Hz};
  result = hwScaler7136_SetTiming(Instance(r), &r->scalerTiming);
  if (result != TmStatus::Ok) return result;
  return hwTranspStreamIn7136_Open(Instance(r), r->access, c.transportSetup);
}

tmErrorCode_t VideoOpen(tmDecoderVideoCInterface* self, tmDecoderInterfaces* interfaces) {
  tmVideoRecord* r = Record(self);
  // Video, Device and Event are required; Registry is not, and without it the built-in settings
  // are used.
  if (!r || !interfaces || !interfaces->Video || !interfaces->Device || !interfaces->Event)
    return TmStatus::NullPointer;
  if (r->open) return TmStatus::AlreadyPending;
  // Only the table Init bound to this record may open it.
  if (r->owner != self) return TmStatus::BadArgument;
  tmDeviceCInterface* device = interfaces->Device;
  if (!device->GetRegAccess) return TmStatus::NullPointer;
  tmErrorCode_t result = device->GetRegAccess(device, &r->access);
  if (result != TmStatus::Ok) return result;
  // The mutex is created once and kept across failed opens; Close and DeInit destroy it.
  if (!r->settingsMutex) {
    result = tmosalMutexCreate(&r->settingsMutex);
    if (result != TmStatus::Ok) return result;
  }
  // Detection state and power state start fresh on each open, while the settings are reloaded from
  // the registry.
  r->detection = {};
  r->powerState = 0;
  r->interfaces = interfaces;
  LoadSettings(r);

  result = OpenLayers(r);
  if (result != TmStatus::Ok) {
    // Nothing of a failed open stays claimed: the slots of the layers are
    // free again for the next open.
    ReleaseLayers(r);
    return result;
  }
  // Detection is set up before open is set, and the initial input selection and handler call
  // follow, so the handler sees an opened record.
  tmVideoDetectionSetUp(r);
  r->open = 1;
  // Selecting input 0 saves the previous input's settings, applies input 0's values and raises the
  // input-changed event; its result is not checked.
  tmDecoderHalCst_VideoSetInput(self, 0);
  tmVideoDetectionHandler(kDecoderEventInputChanged, interfaces, uint8_t(kDecoderEventClass), nullptr);
  return TmStatus::Ok;
}

tmErrorCode_t VideoClose(tmDecoderVideoCInterface* self) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  // A table that is not open loses its mutex here and gets NotOpen.
  if (!r->open) {
    if (r->settingsMutex) tmosalMutexDestroy(r->settingsMutex);
    r->settingsMutex = nullptr;
    return TmStatus::NotOpen;
  }
  // Saved before decoderInitialised is cleared, because SaveSettings does nothing once it is 0.
  SaveSettings(r, tmVideoCurrentInput(r));
  r->decoderInitialised = 0;
  // Keeps the first missing slot as the result; the scaler's error wins over the transport
  // stream's, and both slots are still handled.
  tmErrorCode_t first = TmStatus::Ok;
  if (hwScaler7136_Instance* scaler = hwScaler7136_FindInstance(Instance(r)))
    scaler->inUse = 0;
  else
    first = ScalerStatus::NoInstance;
  if (hwTranspStreamIn7136_Slot* ts = hwTranspStreamIn7136_FindInstance(Instance(r)))
    ts->inUse = 0;
  else if (first == TmStatus::Ok)
    first = TranspStreamStatus::NoInstance;
  // The front end is shut only when this record opened it and the slot still reports itself open.
  if (r->frontEndOpen && hwVideoIn7136_IsOpen(r->frontEndInstance)) {
    tmDecoderHalBitField_Write(r->access, &kFrontEndOutput1Off, 1);
    hwVideoIn7136_DisableOutput(r->frontEndInstance, 2);
    // Closed whatever the writes did: a slot left open would refuse every
    // later open of this instance.
    hwVideoIn7136_MarkClosed(r->frontEndInstance);
  }
  r->frontEndOpen = 0;
  // Once this returns the detection handler never runs again: the record can
  // go.
  tmVideoDetectionTearDown(r);
  if (r->settingsMutex) tmosalMutexDestroy(r->settingsMutex);
  *r = {};  // frees the slot
  return first;
}

// The ten get and set entries below each pass their setting to GetSetting or SetSetting.
tmErrorCode_t VideoGetBrightness(tmDecoderVideoCInterface* self, int32_t* v) {
  return GetSetting(self, kBrightness, v);
}
tmErrorCode_t VideoSetBrightness(tmDecoderVideoCInterface* self, uint32_t v) {
  return SetSetting(self, kBrightness, v);
}
tmErrorCode_t VideoGetSaturation(tmDecoderVideoCInterface* self, int32_t* v) {
  return GetSetting(self, kSaturation, v);
}
tmErrorCode_t VideoSetSaturation(tmDecoderVideoCInterface* self, uint32_t v) {
  return SetSetting(self, kSaturation, v);
}
tmErrorCode_t VideoGetContrast(tmDecoderVideoCInterface* self, int32_t* v) {
  return GetSetting(self, kContrast, v);
}
tmErrorCode_t VideoSetContrast(tmDecoderVideoCInterface* self, uint32_t v) {
  return SetSetting(self, kContrast, v);
}
tmErrorCode_t VideoGetHue(tmDecoderVideoCInterface* self, int32_t* v) {
  return GetSetting(self, kHue, v);
}
tmErrorCode_t VideoSetHue(tmDecoderVideoCInterface* self, uint32_t v) {
  return SetSetting(self, kHue, v);
}
tmErrorCode_t VideoGetSharpness(tmDecoderVideoCInterface* self, int32_t* v) {
  return GetSetting(self, kSharpness, v);
}
tmErrorCode_t VideoSetSharpness(tmDecoderVideoCInterface* self, uint32_t v) {
  return SetSetting(self, kSharpness, v);
}

// The setting index follows kRangeSettings, not tmVideoSetting: 0 brightness, 1 saturation, 2
// contrast, 3 hue, 4 sharpness; setting 2, for example, gives 0..127 with the current input's
// contrast default. Settings 5 and 6 give 0..1023 and 0..1 with default 0.
tmErrorCode_t VideoGetSettingRange(tmDecoderVideoCInterface* self, uint32_t setting,
                                   tmDecoderHalCstRange* range) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (!range) return TmStatus::NullPointer;
  SettingsLock lock(r);
  if (!r->current) return TmStatus::NullPointer;
  uint32_t maximum, defaultValue;
  if (setting < std::size(kRangeSettings)) {
    tmVideoSetting s = kRangeSettings[setting];
    maximum = uint32_t(kSettingRows[s].maximum);
    defaultValue = uint32_t(r->current->defaults[s]);
  } else if (setting == 5) {
    maximum = 1023, defaultValue = 0;
  } else if (setting == 6) {
    maximum = 1, defaultValue = 0;
  } else {
    return TmStatus::BadArgument;
  }
  // Every range answered here has kind 1, starts at 0 and steps by 1.
  range->kind = 1;
  range->first = 0;
  range->second = maximum;
  range->stepOrCount = 1;
  range->defaultValue = defaultValue;
  return TmStatus::Ok;
}

tmErrorCode_t VideoGetStatus(tmDecoderVideoCInterface* self, int32_t* status) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  // The decoder core's answer to a null result, passed on.
  if (!status) return VideoDecStatus::NullPointer;
  // status is left unchanged, and the answer is still Ok, when the core is not initialised or the
  // field rate cannot be read.
  uint32_t sixty = 0;
  if (tmVideoDecoderReady(r) == TmStatus::Ok &&
      tmhwVideoDec7136_GetFieldRate(Instance(r), &sixty) == TmStatus::Ok)
    *status = int32_t(sixty);
  return TmStatus::Ok;
}

tmErrorCode_t VideoBlank(tmDecoderVideoCInterface* self, int32_t blank, uint32_t kind) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  int32_t input = tmVideoCurrentInput(r);
  // Ignored kinds and a tuner-only kind on inputs other than 0 return Ok without touching the
  // chip.
  if (kind != kBlankAlways && !(kind == kBlankTunerOnly && input == 0)) return TmStatus::Ok;
  if (tmVideoDecoderReady(r) != TmStatus::Ok) return TmStatus::Ok;
  // While blanking, b, c and s stay 0, so both the output copies and the decoder fields are
  // zeroed.
  uint32_t b = 0, c = 0, s = 0, path = kPathFallback;
  if (blank) {
    Field(r, kOutputBrightness, 0);
    Field(r, kOutputContrast, 0);
    Field(r, kOutputSaturation, 0);
  } else {
    {
      SettingsLock lock(r);
      // Without a current record the built-in numbers 128, 58 and 64 are written back.
      b = r->current ? uint32_t(r->current->value[kBrightness]) : 128;
      c = r->current ? uint32_t(r->current->value[kContrast]) : 58;
      s = r->current ? uint32_t(r->current->value[kSaturation]) : 64;
    }
    Field(r, kOutputBrightness, b);
    Field(r, kOutputContrast, c);
    Field(r, kOutputSaturation, s);
    path = uint32_t(r->inputPathCode);
  }
  // The write results in this entry are ignored; the entry returns Ok once it has run.
  tmhwVideoDec7136_SetInputPath(Instance(r), 2, path);
  Field(r, kBrightnessField, b);
  Field(r, kContrastField, c);
  Field(r, kSaturationField, s);
  return TmStatus::Ok;
}

tmErrorCode_t VideoGetLineInfo(tmDecoderVideoCInterface* self, uint32_t* info) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  // The core's readiness is checked before the null pointer.
  if (tmVideoDecoderReady(r) != TmStatus::Ok) return VideoDecStatus::BadInstance;
  if (!info) return VideoDecStatus::NullPointer;
  uint8_t high = 0, low = 0;
  result = tmhwVideoDec7136_ReadField(Instance(r), &kLineCountHigh, &high);
  if (result == TmStatus::Ok) result = tmhwVideoDec7136_ReadField(Instance(r), &kLineCountLow, &low);
  // High 3 and low 5 give 3 << 6 | 5 = 197.
  if (result == TmStatus::Ok) *info = uint32_t(high) << 6 | low;
  return result;
}

tmErrorCode_t VideoGetFieldInfo(tmDecoderVideoCInterface* self, int32_t* selectorInValueOut) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (!selectorInValueOut) return TmStatus::NullPointer;
  if (Instance(r) >= kDecoderInstances) return TmStatus::BadArgument;
  // The pointer carries the selector in and the field value out.
  int32_t selector = *selectorInValueOut;
  // A selector other than 0 or 1, or a core that is not initialised, leaves the value unchanged
  // and answers Ok.
  if ((selector != 0 && selector != 1) || tmVideoDecoderReady(r) != TmStatus::Ok) return TmStatus::Ok;
  uint8_t value = 0;
  if (tmhwVideoDec7136_ReadField(Instance(r), &kFieldInfo[selector], &value) == TmStatus::Ok)
    *selectorInValueOut = value;
  return TmStatus::Ok;
}

tmErrorCode_t VideoAccessVbiField(tmDecoderVideoCInterface* self, uint8_t write, uint32_t index,
                                  uint32_t* value) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (index >= std::size(kVbiFields)) return VideoDecStatus::BadIndex;
  if (!value) return VideoDecStatus::NullPointer;
  if (tmVideoDecoderReady(r) != TmStatus::Ok) return VideoDecStatus::BadInstance;
  // Written through Field, so the value is cut to 8 bits before the field takes its part.
  if (write) return Field(r, kVbiFields[index], *value);  // the field's bit of the value
  uint8_t read = 0;
  result = tmhwVideoDec7136_ReadField(Instance(r), &kVbiFields[index], &read);
  if (result == TmStatus::Ok) *value = read;
  return result;
}

tmErrorCode_t VideoSetScalerOffsets(tmDecoderVideoCInterface* self, uint32_t first, uint32_t second) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  // Needs the scaler slot, not the decoder core, so it works whenever the scaler of this instance
  // is open.
  hwScaler7136_Instance* scaler = hwScaler7136_FindInstance(Instance(r));
  if (!scaler) return ScalerStatus::NoInstance;
  // The offsets come as a client sent them in its property request: one
  // wider than the two-bit fields would be cut to its low bits and answered
  // as set.
  if (first > 3 || second > 3) return TmStatus::BadArgument;
  // All first offsets are written before any second one, and a failure leaves the writes before it
  // in place.
  for (const tmBitFieldDesc& field : kScalerOffsetFirst) {
    result = tmDecoderHalBitField_Write(scaler->access, &field, first);
    if (result != TmStatus::Ok) return result;
  }
  for (const tmBitFieldDesc& field : kScalerOffsetSecond) {
    result = tmDecoderHalBitField_Write(scaler->access, &field, second);
    if (result != TmStatus::Ok) return result;
  }
  return TmStatus::Ok;
}

tmErrorCode_t VideoAccessSetting(tmDecoderVideoCInterface* self, uint8_t write, uint32_t id,
                                 uint32_t* value) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (tmVideoDecoderReady(r) != TmStatus::Ok) return VideoDecStatus::BadInstance;
  // Passed to the decoder core unchanged once the core is initialised.
  return tmhwVideoDec7136_AccessSetting(Instance(r), write, id, value);
}

tmErrorCode_t VideoSetAutoBlank(tmDecoderVideoCInterface* self, uint32_t on) {
  // A null table is logged here and answered with NullPointer, the same code tmVideoEntry would
  // give.
  if (!self) {
    DebugPrint(&kVideoModule, DBG_ERROR, "Error: Null parameter");
    return TmStatus::NullPointer;
  }
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  return AutoBlank(r, on);
}

// A table that has not opened its front end holds front-end instance 0,
// which may be another decoder's: it answers as a front end not open.
tmErrorCode_t FrontEndPower(tmVideoRecord* r, uint32_t state) {
  if (!r->frontEndOpen) return TmStatus::NotInitialised;
  return hwVideoIn7136_SetPowerState(r->frontEndInstance, state);
}

// Front-end channel of each input.
int32_t ChannelOf(uint32_t input) {
  // Channels 0..8 match inputs 0..8; from input 9 on, channel 9 is skipped: input 9 is channel 10,
  // input 10 is channel 11.
  return input <= 8 ? int32_t(input) : int32_t(input) + 1;
}
}  // namespace

// --- Shared with the standard detection ----------------------------------------------

tmErrorCode_t tmVideoEntry(tmDecoderVideoCInterface* self, tmVideoRecord** out) {
  // On failure out is not written.
  tmVideoRecord* r = Record(self);
  if (!r) return TmStatus::NullPointer;
  // A table whose slot has been taken by another table after Close gets NotOpen.
  if (r->owner != self) return TmStatus::NotOpen;
  *out = r;
  return TmStatus::Ok;
}

tmErrorCode_t tmVideoDecoderReady(const tmVideoRecord* r) {
  // Gates every write to the decoder core; it turns 1 only in OpenLayers and back to 0 in Close.
  return r->decoderInitialised ? TmStatus::Ok : VideoDecStatus::BadInstance;
}

tmVideoRecord* tmVideoOwnRecord(tmDecoderVideoCInterface* self) {
  tmVideoRecord* r = Record(self);
  return r && r->owner == self ? r : nullptr;
}

// Reads under the settings lock, since tmDecoderHalCst_VideoSetInput changes currentInput under
// it.
int32_t tmVideoCurrentInput(tmVideoRecord* r) {
  SettingsLock lock(r);
  return r->currentInput;
}

void tmVideoRaise(tmVideoRecord* r, uint32_t eventId) {
  // No event is raised when the record has no interfaces or the event table has no handler.
  tmDecoderEventCInterface* events = r->interfaces ? r->interfaces->Event : nullptr;
  if (events && events->HandleEvent) events->HandleEvent(events, int32_t(eventId));
}

// --- Entries the factory adds ----------------------------------------------------------

tmErrorCode_t tmDecoderHalCst_VideoGetPowerState(tmDecoderVideoCInterface* self, int32_t* state) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (!state) return TmStatus::NullPointer;
  *state = r->powerState;
  return TmStatus::Ok;
}

// Going from 2 or 3 to 0 restores the scaler, the core registers, the transport stream and
// front-end power, in that order, stopping at the first failure with the state unchanged. Going
// from 1 to 0, or to 1 from anywhere, only changes the flag.
tmErrorCode_t tmDecoderHalCst_VideoSetPowerState(tmDecoderVideoCInterface* self, int32_t state) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  int32_t current = r->powerState;
  if (state == current) return TmStatus::Ok;
  switch (state) {
    case 0:
      if (current != 1) {
        result = hwScaler7136_Restore(Instance(r));
        if (result == TmStatus::Ok) result = tmhwVideoDec7136_RestoreRegisters(Instance(r));
        if (result == TmStatus::Ok) result = hwTranspStreamIn7136_Restore(Instance(r));
        if (result == TmStatus::Ok) result = FrontEndPower(r, 0);
        if (result != TmStatus::Ok) return result;
      }
      r->powerState = 0;
      if (r->hdSearchEnabled) tmVideoRaise(r, kDecoderEventInputChanged);
      return TmStatus::Ok;
    case 1:
      r->powerState = 1;
      return TmStatus::Ok;
    case 2:
    case 3:
      // For 2 and 3 the front end is powered first; the flag changes only if that succeeds.
      result = FrontEndPower(r, uint32_t(state));
      if (result != TmStatus::Ok) return result;
      r->powerState = state;
      // Registers are backed up only when leaving 0 or 1; a move between 2 and 3 takes no backup.
      // A failed backup puts the flag back, while the front end stays in the new power state.
      if (current == 0 || current == 1) {
        if (r->hdSearchEnabled) tmVideoRaise(r, kDecoderEventInputChanged);
        result = tmhwVideoDec7136_BackupRegisters(Instance(r));
        if (result != TmStatus::Ok) r->powerState = current;
      }
      return result;
    default:
      return TmStatus::NotSupported;
  }
}

tmErrorCode_t tmDecoderHalCst_VideoGetInput(tmDecoderVideoCInterface* self, int32_t* input) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (!input) return TmStatus::NullPointer;
  int32_t channel = -1;
  // A front end that is not open, or a channel that cannot be read, leaves input untouched and
  // answers Ok.
  if (!r->frontEndOpen || hwVideoIn7136_GetChannel(r->frontEndInstance, 1, &channel) != TmStatus::Ok)
    return TmStatus::Ok;
  // Undoes ChannelOf: channels 0..8 give inputs 0..8, 10 and 11 give 9 and 10; channel 9 and
  // anything above 11 leave input untouched.
  if (channel >= 0 && channel <= 8)
    *input = channel;
  else if (channel == 10 || channel == 11)
    *input = channel - 1;
  return TmStatus::Ok;
}

tmErrorCode_t tmDecoderHalCst_VideoSetInput(tmDecoderVideoCInterface* self, uint32_t input) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  if (input >= kVideoInputs) return TmStatus::NotSupported;
  if (!r->frontEndOpen) return TmStatus::NotInitialised;
  int32_t channel = ChannelOf(input);
  // The same channel goes to front-end ports 1 and 2; the second is skipped if the first fails.
  result = hwVideoIn7136_SelectChannel(r->frontEndInstance, 1, channel);
  if (result == TmStatus::Ok) result = hwVideoIn7136_SelectChannel(r->frontEndInstance, 2, channel);
  if (result != TmStatus::Ok) return result;

  int32_t path = -1;
  // Inputs 0..4 use path 0 and 5..6 path 1; 7..8 follow componentPath (0 gives 1, 1 gives 2, other
  // values leave the path as it was), and inputs 9 and up keep the previous path.
  if (input <= 4)
    path = 0;
  else if (input <= 6)
    path = 1;
  else if (input <= 8)
    path = r->configuration.componentPath == 0 ? 1 : r->configuration.componentPath == 1 ? 2 : -1;
  if (path >= 0) {
    result = tmhwVideoDec7136_SetInputPath(Instance(r), 3, uint32_t(path));
    if (result != TmStatus::Ok) return result;
    r->inputPathCode = path;
  }

  // Saves the settings of the input being left, since currentInput still names it here.
  SaveSettings(r, tmVideoCurrentInput(r));
  tmVideoSettings apply{};
  bool registry = r->interfaces && r->interfaces->Registry;
  {
    SettingsLock lock(r);
    r->currentInput = int32_t(input);
    if (registry) {
      // Inputs 5 and up switch to the fallback settings; without a registry current is not moved
      // and nothing is programmed.
      r->current = input < kVideoSettingsInputs ? &r->settings[input] : &r->fallback;
      apply = *r->current;
    }
  }
  if (registry) {
    // The new input's picture, as stored (each value was checked on its way in).
    const tmVideoSetting order[] = {kBrightness, kContrast, kHue, kSaturation, kSharpness};
    // The results of these writes are ignored.
    for (tmVideoSetting s : order) ProgramSetting(r, s, uint32_t(apply.value[s]));
    DebugPrint(&kVideoModule, DBG_ERROR, "Info: tmDecoderHalCst_SetVideoSettings AutoBlank=%d",
               int(r->autoBlank));
    AutoBlank(r, r->autoBlank);
  }
  // Raised whether or not a registry is present.
  tmVideoRaise(r, kDecoderEventInputChanged);
  return TmStatus::Ok;
}

tmErrorCode_t tmDecoderHalCst_VideoEnableOutput(tmDecoderVideoCInterface* self, uint8_t port,
                                                int32_t enable) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  // Port 2 is the transport stream; ports 0 and 1 are front-end outputs 1 and 2.
  if (port == 2) return hwTranspStreamIn7136_Enable(Instance(r), enable != 0);
  if (port > 2) return TmStatus::NotSupported;
  if (!r->frontEndOpen) return TmStatus::NotInitialised;
  // Only enable 1 enables; any other value disables.
  if (enable == 1) return hwVideoIn7136_EnableOutput(r->frontEndInstance, port + 1u);
  if (r->frontEndInstance >= kDecoderInstances) return TmStatus::PowerChangeFailed;
  if (!hwVideoIn7136_IsOpen(r->frontEndInstance)) return TmStatus::NotInitialised;
  return hwVideoIn7136_DisableOutput(r->frontEndInstance, port + 1u);
}

tmErrorCode_t tmDecoderHalCst_VideoSetOutputFormat(tmDecoderVideoCInterface* self, uint8_t port,
                                                   uint32_t kind, tmDecoderHalCstVideoOutputFormat* format) {
  tmVideoRecord* r = nullptr;
  tmErrorCode_t result = tmVideoEntry(self, &r);
  if (result != TmStatus::Ok) return result;
  switch (kind) {
    case 0:
    case 1:
      break;
    case 2:
      if (port != 2) return TmStatus::BadArgument;
      if (!format) return TmStatus::NullPointer;
      {
        uint32_t mode;
        // For kind 2 the first four bytes of the format are read as a mode: 0 or 1 become
        // transport mode 1 or 2, anything larger is refused.
        std::memcpy(&mode, format, sizeof mode);
        if (mode > 1) return TmStatus::NotSupported;
        return hwTranspStreamIn7136_SetMode(Instance(r), mode + 1);
      }
    case 3:
      // Kind 3 needs no port or format.
      hwVideoIn7136_SetFormatKind3(Instance(r));
      return TmStatus::Ok;
    default:
      return TmStatus::NotSupported;
  }
  if (port > 1) return TmStatus::BadArgument;
  if (!format) return TmStatus::NullPointer;
  if (!r->frontEndOpen) return TmStatus::NotInitialised;
  const tmDecoderHalCstVideoOutputFormat& f = *format;
  const hwScaler7136_Window window{f.x0, f.y0, f.x1, f.y1};
  const hwScaler7136_Window second{f.secondX0, f.secondY0, f.secondX1, f.secondY1};
  bool scaling = f.scalingOn == 1;
  // The steps run in order and the first refusal or failure ends them; what
  // went before it stays written.
  result = hwVideoIn7136_SetOutputMode(r->frontEndInstance, port + 1u, kind == 0 ? 2 : 0);
  if (result != TmStatus::Ok) return result;
  // Port 0 owns bit 1 of the output mask and port 1 bit 2; the bit changes in the record before
  // the scaler steps run, and the mask is written to the front end only if they succeed.
  uint32_t bit = 1u << port;
  if (scaling) {
    r->outputMask |= bit;
    result = hwScaler7136_SetInputWindow(Instance(r), &window);
    if (result == TmStatus::Ok)
      result = hwScaler7136_SetOutputSize(Instance(r), f.outputLines, f.outputPixels);
    if (result == TmStatus::Ok)
      result =
          hwScaler7136_SetFieldMode(Instance(r), f.fieldModeEnable, 0, kFieldModeOffset, kFieldModeIncrement);
    if (result == TmStatus::Ok)
      result = hwScaler7136_SetSecondWindow(Instance(r), f.secondWindowEnable, &second, f.secondOutputPixels);
    if (result == TmStatus::Ok && f.secondWindowEnable == 1)
      result = hwVideoIn7136_SelectOutputPort(Instance(r), port + 1u);
  } else {
    r->outputMask &= ~bit;
    hwScaler7136_Instance* scaler = hwScaler7136_FindInstance(Instance(r));
    // The line table's flag is 1 for a window at most 240 lines high: y0 0 and y1 240 give 1, y1
    // 288 gives 0.
    result = scaler ? hwScaler7136_FillLineTable(scaler->access, 17, f.y1 - f.y0 <= 240 ? 1 : 0)
                    : ScalerStatus::NoInstance;
  }
  if (result == TmStatus::Ok) result = hwVideoIn7136_SetOutputMask(r->frontEndInstance, r->outputMask);
  return result;
}

tmErrorCode_t tmDecoderHalCst_VideoDecoderInit(tmDecoderVideoCInterface* table, const void* configuration) {
  if (!table || !configuration) return TmStatus::NullPointer;
  uint32_t slot = 0;
  while (slot < kDecoderInstances && g_records[slot].owner) ++slot;
  if (slot == kDecoderInstances) return TmStatus::NoFreeInstance;
  tmVideoRecord& r = g_records[slot];
  r = {};
  // The configuration is copied as raw bytes of the record's configuration size, so the caller's
  // buffer must hold at least that many.
  std::memcpy(&r.configuration, configuration, sizeof r.configuration);
  r.owner = table;
  r.decoderInstance = int32_t(slot);
  r.open = 0;

  table->DeInit = VideoDeInit;
  table->Open = VideoOpen;
  table->Close = VideoClose;
  table->SetAutoStandard = tmVideoSetAutoStandard;
  table->GetStandard = tmVideoGetStandard;
  table->SetStandard = tmVideoSetStandard;
  table->GetBrightness = VideoGetBrightness;
  table->SetBrightness = VideoSetBrightness;
  table->GetSaturation = VideoGetSaturation;
  table->SetSaturation = VideoSetSaturation;
  table->GetContrast = VideoGetContrast;
  table->SetContrast = VideoSetContrast;
  table->GetHue = VideoGetHue;
  table->SetHue = VideoSetHue;
  table->GetSharpness = VideoGetSharpness;
  table->SetSharpness = VideoSetSharpness;
  table->GetSettingRange = VideoGetSettingRange;
  table->GetStatus = VideoGetStatus;
  table->Blank = VideoBlank;
  table->GetLineInfo = VideoGetLineInfo;
  table->GetFieldInfo = VideoGetFieldInfo;
  table->AccessVbiField = VideoAccessVbiField;
  table->SetScalerOffsets = VideoSetScalerOffsets;
  table->AccessSetting = VideoAccessSetting;
  table->SetAutoBlank = VideoSetAutoBlank;
  // privateData is what Record follows back to this slot.
  table->privateData = &r;
  return TmStatus::Ok;
}

// Counts every owned record, opened or not.
uint32_t tmDecoderHalCst_VideoInstancesInUse() {
  uint32_t count = 0;
  for (const tmVideoRecord& r : g_records)
    if (r.owner) ++count;
  return count;
}
