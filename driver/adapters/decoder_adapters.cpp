/*
 * Wraps a video and an audio decoder function table in adapter classes that check the adapter's
 * state and the caller's arguments, translate numbering where the two sides differ, and forward
 * each call with the table as its first argument. An adapter is Ok only when built with a non-null
 * table, and each call but SetAutoBlank returns that stored status before touching the table.
 * Range records from either table pass through ConvertDecoderRange, which also filters their
 * kinds. The only state kept besides the table is the video adapter's last successful blank value,
 * which GetSetting reads back.
 */
#include "driver/adapters/decoder_adapters.h"

#include <cstring>

// Only kinds 1, 2 and 4 are accepted; any other kind returns NotSupported and leaves the caller's
// record untouched. Every field but current is copied, and current is set to all ones instead.
DrvStatus ConvertDecoderRange(const tmDecoderHalCstRange& from, DecoderRangeRecord* to) {
  if (from.kind != 1 && from.kind != 2 && from.kind != 4) return Status::NotSupported;
  to->kind = from.kind;
  to->first = from.first;
  to->second = from.second;
  to->stepOrCount = from.stepOrCount;
  to->current = 0xFFFFFFFFu;
  to->defaultValue = from.defaultValue;
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Video
// ---------------------------------------------------------------------------
CVideoDecoderAdapter::CVideoDecoderAdapter(tmDecoderVideoCInterface* table)
    : status_(table != nullptr ? Status::Ok : Status::NotInitialised), table_(table) {}

// Clearing both members makes any later call through this object fail the status check instead of
// reaching the table.
CVideoDecoderAdapter::~CVideoDecoderAdapter() {
  table_ = nullptr;
  status_ = Status::NotInitialised;
}

DrvStatus CVideoDecoderAdapter::SetOutputMode(uint32_t mode) {
  if (status_ != Status::Ok) return status_;
  // Only modes 0 to 3 reach SetAutoStandard; 4 and above return BadArgument.
  if (mode > 3) return Status::BadArgument;
  return table_->SetAutoStandard(table_, mode);
}

DrvStatus CVideoDecoderAdapter::GetStandard(uint32_t* standard) {
  if (status_ != Status::Ok) return status_;
  if (standard == nullptr) return Status::NullPointer;
  int32_t value = 0;
  // A failed read returns the table's status and leaves the caller's word untouched.
  if (DrvStatus s = table_->GetStandard(table_, &value); s != Status::Ok) return s;
  // The driver's 10 and 11 are the decoder's 11 and 10.
  if (value >= 1 && value <= 9) {
    *standard = uint32_t(value);
  } else if (value == 10) {
    *standard = 11;
  } else if (value == 11) {
    *standard = 10;
  } else {
    *standard = 0;
  }
  return Status::Ok;
}

DrvStatus CVideoDecoderAdapter::SetStandard(uint32_t standard) {
  if (status_ != Status::Ok) return status_;
  // Accepts 0 to 9 except 7 and forwards the value unchanged; the 10 and 11 that GetStandard can
  // report are rejected here, so no swap is needed on this path.
  if (standard > 9 || standard == 7) return Status::BadArgument;
  return table_->SetStandard(table_, standard);
}

DrvStatus CVideoDecoderAdapter::GetStatus(uint32_t* status, uint32_t, uint32_t) {
  if (status_ != Status::Ok) return status_;
  if (status == nullptr) return Status::NullPointer;
  // The caller's unsigned word is written directly by the table as a signed value; the two
  // trailing arguments are ignored.
  return table_->GetStatus(table_, reinterpret_cast<int32_t*>(status));
}

DrvStatus CVideoDecoderAdapter::GetInput(uint32_t* input) {
  if (status_ != Status::Ok) return status_;
  if (input == nullptr) return Status::NullPointer;
  int32_t value = 0;
  if (DrvStatus s = table_->GetInput(table_, &value); s != Status::Ok) return s;
  // A table value outside 0 to 10 returns BadArgument without writing the caller's word.
  if (value < 0 || value > 10) return Status::BadArgument;
  *input = uint32_t(value);
  return Status::Ok;
}

DrvStatus CVideoDecoderAdapter::SetInput(uint32_t input) {
  if (status_ != Status::Ok) return status_;
  if (input > 10) return Status::BadArgument;
  return table_->SetInput(table_, input);
}

DrvStatus CVideoDecoderAdapter::EnableOutput(uint32_t port, uint32_t enable, uint32_t) {
  if (status_ != Status::Ok) return status_;
  // The port is truncated to 8 bits and enable is passed as signed; the third argument is ignored.
  return table_->EnableOutput(table_, uint8_t(port), int32_t(enable));
}

DrvStatus CVideoDecoderAdapter::SetOutputFormat(uint32_t port, uint32_t kind,
                                                const VideoOutputFormat* format) {
  if (status_ != Status::Ok) return status_;
  if (format == nullptr) return Status::NullPointer;
  // Only kinds 0 and 1 are forwarded; the table receives a zero-initialised copy, so any of its
  // fields not assigned below stay zero.
  if (kind > 1) return Status::NotSupported;
  tmDecoderHalCstVideoOutputFormat copy{};
  copy.x0 = format->x0;
  copy.y0 = format->y0;
  copy.x1 = format->x1;
  copy.y1 = format->y1;
  copy.outputLines = format->outputLines;
  copy.outputPixels = format->outputPixels;
  copy.fieldModeEnable = format->fieldModeEnable;
  copy.secondWindowEnable = format->secondWindowEnable;
  copy.scalingOn = format->scalingOn;
  copy.secondX0 = format->secondX0;
  copy.secondY0 = format->secondY0;
  copy.secondX1 = format->secondX1;
  copy.secondY1 = format->secondY1;
  copy.secondOutputPixels = format->secondOutputPixels;
  return table_->SetOutputFormat(table_, uint8_t(port), kind, &copy);
}

DrvStatus CVideoDecoderAdapter::Blank(uint32_t value, uint32_t kind) {
  if (status_ != Status::Ok) return status_;
  if (kind != 32 && kind != 64) return Status::NotSupported;
  DrvStatus s = table_->Blank(table_, int32_t(value), kind);
  // lastBlank_ changes only when the table succeeds, so GetSetting with kVideoLastBlank reports
  // the last accepted value.
  if (s == Status::Ok) lastBlank_ = value;
  return s;
}

DrvStatus CVideoDecoderAdapter::SetAutoBlank(uint32_t on, uint32_t, uint32_t) {
  // Passed through without looking at the adapter's state, but never
  // through a table it no longer has.
  if (table_ == nullptr) return Status::NotInitialised;
  return table_->SetAutoBlank(table_, on);
}

DrvStatus CVideoDecoderAdapter::GetSettingRange(uint32_t setting, DecoderRangeRecord* range) {
  if (status_ != Status::Ok) return status_;
  // The setting is checked before the pointer, so setting 7 with a null range returns
  // NotSupported, not NullPointer.
  if (setting > 6) return Status::NotSupported;
  if (range == nullptr) return Status::NullPointer;
  tmDecoderHalCstRange record{};
  if (DrvStatus s = table_->GetSettingRange(table_, setting, &record); s != Status::Ok) return s;
  // A successful table call can still fail here when the table's record has a kind other than 1, 2
  // or 4.
  return ConvertDecoderRange(record, range);
}

DrvStatus CVideoDecoderAdapter::GetSetting(uint32_t what, uint32_t* out) {
  if (status_ != Status::Ok) return status_;
  // With this bound, the default case is reached only by selectors up to kVideoFieldInfo that the
  // switch does not name.
  if (what > kVideoFieldInfo) return Status::NotSupported;
  if (out == nullptr) return Status::NullPointer;
  // The signed getters write through this view of the caller's word; line info takes the unsigned
  // pointer as is.
  auto* value = reinterpret_cast<int32_t*>(out);
  switch (what) {
    case kVideoBrightness:
      return table_->GetBrightness(table_, value);
    case kVideoSaturation:
      return table_->GetSaturation(table_, value);
    case kVideoContrast:
      return table_->GetContrast(table_, value);
    case kVideoHue:
      return table_->GetHue(table_, value);
    case kVideoSharpness:
      return table_->GetSharpness(table_, value);
    case kVideoLineInfo:
      return table_->GetLineInfo(table_, out);
    case kVideoLastBlank:
      *out = lastBlank_;
      return Status::Ok;
    default:
      return table_->GetFieldInfo(table_, value);  // the caller's word carries the selector in
  }
}

DrvStatus CVideoDecoderAdapter::SetSetting(uint32_t what, uint32_t value) {
  if (status_ != Status::Ok) return status_;
  // Only the five picture controls are settable; line info, last blank and field info fall to
  // NotSupported, and value is passed without a range check.
  switch (what) {
    case kVideoBrightness:
      return table_->SetBrightness(table_, value);
    case kVideoSaturation:
      return table_->SetSaturation(table_, value);
    case kVideoContrast:
      return table_->SetContrast(table_, value);
    case kVideoHue:
      return table_->SetHue(table_, value);
    case kVideoSharpness:
      return table_->SetSharpness(table_, value);
    default:
      return Status::NotSupported;
  }
}

DrvStatus CVideoDecoderAdapter::ReadVbiField(uint32_t selector, uint32_t* out) {
  if (status_ != Status::Ok) return status_;
  // Only selector 0 is served, as a read (write flag 0) of index 0 through AccessVbiField.
  if (selector != 0) return Status::NotSupported;
  if (out == nullptr) return Status::NullPointer;
  return table_->AccessVbiField(table_, 0, 0, out);
}

DrvStatus CVideoDecoderAdapter::AccessVbiField(uint32_t write, uint32_t index, uint32_t* data) {
  if (status_ != Status::Ok) return status_;
  if (data == nullptr) return Status::NullPointer;
  // The write flag is truncated to 8 bits; index and data go to the table unchanged.
  return table_->AccessVbiField(table_, uint8_t(write), index, data);
}

DrvStatus CVideoDecoderAdapter::SetScalerOffsets(uint32_t value, uint32_t) {
  if (status_ != Status::Ok) return status_;
  // The first value is used for both offsets and the second argument is ignored.
  return table_->SetScalerOffsets(table_, value, value);
}

DrvStatus CVideoDecoderAdapter::GetRegisterBlock(uint32_t write, uint32_t id, uint32_t* value) {
  if (status_ != Status::Ok) return status_;
  // The write flag is truncated to 8 bits; id and value go straight to AccessSetting.
  return table_->AccessSetting(table_, uint8_t(write), id, value);
}

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------
namespace {

// Decoder standard (1..16) to the driver's: index = decoder value.
constexpr uint32_t kAudioStandardFromDecoder[17] = {16, 13, 14, 15, 0, 1, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

CAudioDecoderAdapter::CAudioDecoderAdapter(tmDecoderAudioCInterface* table)
    : status_(table != nullptr ? Status::Ok : Status::NotInitialised), table_(table) {}

CAudioDecoderAdapter::~CAudioDecoderAdapter() {
  table_ = nullptr;
  status_ = Status::NotInitialised;
}

DrvStatus CAudioDecoderAdapter::SetMode(uint32_t flags) {
  if (status_ != Status::Ok) return status_;
  // Only the low five bits are forwarded, so flags 0x25 reach the table as 0x05.
  return table_->SetMode(table_, flags & 0x1F);
}

DrvStatus CAudioDecoderAdapter::GetStandard(uint32_t* standard) {
  if (status_ != Status::Ok) return status_;
  if (standard == nullptr) return Status::NullPointer;
  uint32_t value = 0;
  if (DrvStatus s = table_->GetStandard(table_, &value); s != Status::Ok) return s;
  *standard = value >= 1 && value <= 16 ? kAudioStandardFromDecoder[value] : 16;
  return Status::Ok;
}

DrvStatus CAudioDecoderAdapter::SetStandard(uint32_t standard) {
  if (status_ != Status::Ok) return status_;
  // 16 is sent as 13, 0 to 12 pass unchanged, and 13 to 15 or above 16 return BadArgument.
  if (standard == 16)
    standard = 13;
  else if (standard > 12)
    return Status::BadArgument;
  return table_->SetStandard(table_, standard);
}

DrvStatus CAudioDecoderAdapter::Restart(uint32_t, uint32_t, uint32_t) {
  if (status_ != Status::Ok) return status_;
  // All three arguments are ignored; a restart is a single Retrigger call.
  return table_->Retrigger(table_);
}

DrvStatus CAudioDecoderAdapter::SetLevel(uint32_t kind, uint32_t value) {
  if (status_ != Status::Ok) return status_;
  // Kinds 0 to 6 are forwarded with the value unchanged.
  if (kind > 6) return Status::BadArgument;
  return table_->SetOutput(table_, kind, value);
}

DrvStatus CAudioDecoderAdapter::GetSource(uint32_t* source) {
  if (status_ != Status::Ok) return status_;
  if (source == nullptr) return Status::NullPointer;
  uint32_t value = 0;
  if (DrvStatus s = table_->GetSource(table_, &value); s != Status::Ok) return s;
  // A source above 9 returns NotSupported and leaves the caller's word untouched.
  if (value > 9) return Status::NotSupported;
  *source = value;
  return Status::Ok;
}

DrvStatus CAudioDecoderAdapter::SetSource(uint32_t source) {
  if (status_ != Status::Ok) return status_;
  if (source > 9) return Status::NotSupported;
  return table_->SetSource(table_, source);
}

DrvStatus CAudioDecoderAdapter::SetMute(uint32_t value, uint32_t kind) {
  if (status_ != Status::Ok) return status_;
  if (kind != 32 && kind != 64) return Status::NotSupported;
  return table_->SetMute(table_, int32_t(value), kind);
}

DrvStatus CAudioDecoderAdapter::GetCapabilities(uint32_t kind, uint32_t, DecoderRangeRecord* range) {
  if (status_ != Status::Ok) return status_;
  uint32_t setting;
  // Caller kinds 0 to 4 map to the same setting, 5 to 10, 6 to 5 and 8 to 9; 7 and anything above
  // 8 return NotSupported, checked before the range pointer.
  switch (kind) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      setting = kind;
      break;
    case 5:
      setting = 10;
      break;
    case 6:
      setting = 5;
      break;
    case 8:
      setting = 9;
      break;
    default:
      return Status::NotSupported;
  }
  if (range == nullptr) return Status::NullPointer;
  tmDecoderHalCstRange record{};
  if (DrvStatus s = table_->GetCapabilities(table_, setting, &record); s != Status::Ok) return s;
  // As with video, the table's record must have kind 1, 2 or 4 to reach the caller.
  return ConvertDecoderRange(record, range);
}

DrvStatus CAudioDecoderAdapter::GetValue(uint32_t what, uint32_t channelMask, int32_t* out) {
  if (status_ != Status::Ok) return status_;
  // The default case therefore covers kAudioTreble and any selector below it that the switch does
  // not name.
  if (what > kAudioTreble) return Status::NotSupported;
  if (out == nullptr) return Status::NullPointer;
  switch (what) {
    case kAudioVolume:
      // Only the volume getter takes the channel mask.
      return table_->GetVolume(table_, channelMask, out);
    case kAudioMute:
      return table_->GetMute(table_, out);
    case kAudioBass:
      return table_->GetBass(table_, out);
    default:
      return table_->GetTreble(table_, out);
  }
}

DrvStatus CAudioDecoderAdapter::SetValue(uint32_t what, uint32_t a, uint32_t b) {
  if (status_ != Status::Ok) return status_;
  // Volume takes both words; the other setters use only b, and mute has no case here, so it is set
  // through SetMute.
  switch (what) {
    case kAudioVolume:
      return table_->SetVolume(table_, int32_t(a), int32_t(b));
    case kAudioBass:
      return table_->SetBass(table_, int32_t(b));
    case kAudioTreble:
      return table_->SetTreble(table_, int32_t(b));
    case kAudioOutputFormat:
      return table_->SetFormat(table_, b);
    case kAudioSampleRateSelection:
      return table_->SelectSampleRate(table_, b);
    case kAudioSampleRateTiming:
      return table_->SetSampleRate(table_, b);
    case kAudioClock:
      return table_->SetClock(table_, b);
    default:
      return Status::NotSupported;
  }
}

DrvStatus CAudioDecoderAdapter::GetStatus(uint32_t kind, int32_t* out) {
  if (status_ != Status::Ok) return status_;
  // Kinds 0 to 6 are forwarded; the kind is checked before the pointer.
  if (kind > 6) return Status::NotSupported;
  if (out == nullptr) return Status::NullPointer;
  return table_->GetStatus(table_, kind, out);
}

DrvStatus CAudioDecoderAdapter::SetPath(uint32_t radio, uint32_t, uint32_t) {
  if (status_ != Status::Ok) return status_;
  // Only the first argument reaches the table.
  return table_->SetPath(table_, radio);
}

DrvStatus CAudioDecoderAdapter::GetPath(uint32_t* radio) {
  if (status_ != Status::Ok) return status_;
  return table_->GetPath(table_, radio);
}

DrvStatus CAudioDecoderAdapter::SetVirtualMode(uint32_t type, uint32_t kind, uint32_t) {
  if (status_ != Status::Ok) return status_;
  return table_->SetVirtualMode(table_, type, kind);
}

DrvStatus CAudioDecoderAdapter::GetVirtualMode(uint32_t* type, uint32_t* kind) {
  if (status_ != Status::Ok) return status_;
  return table_->GetVirtualMode(table_, type, kind);
}

DrvStatus CAudioDecoderAdapter::SetAgc(uint32_t value, uint32_t, uint32_t) {
  if (status_ != Status::Ok) return status_;
  return table_->SetAgc(table_, value);
}

DrvStatus CAudioDecoderAdapter::GetAgc(uint32_t* value, uint32_t* reserved, uint32_t* count) {
  if (status_ != Status::Ok) return status_;
  return table_->GetAgc(table_, value, reserved, count);
}

DrvStatus CAudioDecoderAdapter::SetBass(uint32_t value, uint32_t, uint32_t) {
  if (status_ != Status::Ok) return status_;
  return table_->SetBass(table_, int32_t(value));
}

DrvStatus CAudioDecoderAdapter::GetBass(int32_t* value, int32_t* minimum, int32_t* maximum) {
  if (status_ != Status::Ok) return status_;
  // The bounds -16 and 15 are fixed here, not read from the table, and are written even when
  // GetBass then fails.
  if (minimum != nullptr) *minimum = -16;
  if (maximum != nullptr) *maximum = 15;
  return table_->GetBass(table_, value);
}

DrvStatus CAudioDecoderAdapter::SetTreble(uint32_t value, uint32_t, uint32_t) {
  if (status_ != Status::Ok) return status_;
  return table_->SetTreble(table_, int32_t(value));
}

DrvStatus CAudioDecoderAdapter::GetTreble(int32_t* value, int32_t* minimum, int32_t* maximum) {
  if (status_ != Status::Ok) return status_;
  // Same fixed -16 to 15 bounds as GetBass, written before the table is asked.
  if (minimum != nullptr) *minimum = -16;
  if (maximum != nullptr) *maximum = 15;
  return table_->GetTreble(table_, value);
}
