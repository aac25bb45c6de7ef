// The audio HAL's table, its lifecycle, power and the settings entries; the
// routing and TV sound-mode entries are in tm_audio_routing.cpp.
#include <cstring>
#include <iterator>

#include "driver/decoder/tm_audio_instance.h"
#include "driver/decoder/tm_device.h"
#include "driver/decoder/tmosal.h"
#include "driver/os/pool.h"

namespace F = tmhwAudio7136Fields;
namespace C = tmAudioConfig;

const DebugModuleCell tmAudio::kModule{"gDecoderHalCstAudio"};

namespace {
using tmAudio::kModule;
constexpr uint32_t kTraceLevel = 0x8000;

// One table per chip instance: AudioInit takes the first null slot and its index becomes the
// instance number passed to the hardware layer; DeInit clears the slot again.
tmDecoderAudioCInterface* g_tables[kDecoderInstances];

constexpr uint32_t kStereoMode = 2;  // the TV sound mode at creation
// SetMute kinds: 32 writes whatever the source, 64 only while source 0 is selected; any other kind
// is answered Ok and ignored.
constexpr uint32_t kMuteAlways = 32, kMuteTunerOnly = 64;
constexpr int32_t kToneMin = -16, kToneMax = 15;
constexpr uint32_t kBalanceMax = 5;
// Levels 0..31 are accepted; 32 or more is refused.
constexpr uint32_t kLevelLimit = 32;
constexpr uint32_t kAgcMax = 7;
constexpr uint32_t kDefaultDecoderLevel = 6, kDefaultNicamAgc = 5;

// SetStandard: the chip's forced standard codes for 0..12.
constexpr uint32_t kForcedCode[13] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18};

// SetClock: the clock divider of each code. Code 3 names a clock above the
// divider's 24 bits, which the hardware layer refuses.
constexpr uint32_t kClockDividers[5] = {6144000, 7509333, 8192000, 22579200, 14609067};
// SetSampleRate: the step of the rate field per unit, by rate index.
constexpr uint32_t kSampleRateStep[3] = {55, 40, 37};
// The rate code SetSampleRate writes before it adjusts the rate field.
constexpr uint32_t kSampleRateFineCode = 5;

// GetStatus kinds.
enum StatusKind : uint32_t {
  kStatusFlag7,
  kStatusMeasureA,
  kStatusMeasureB,
  kStatusMeasureC,
  kStatusModes,
  kStatusFlag3,
  kStatusFlag11,
};
// Status field numbers passed to the hardware layer; GetStandard reads field 0, GetStatus the
// others.
constexpr uint32_t kFieldStandard = 0, kFieldFlag3 = 3, kFieldFlag7 = 7, kFieldFlag11 = 11,
                   kFieldMeasureA = 18, kFieldMeasureB = 19, kFieldMeasureC = 20;

// GetCapabilities.
enum Setting : uint32_t {
  kSettingVolume = 0,
  kSettingBass = 2,
  kSettingTreble = 3,
  kSettingList6 = 6,
  kSettingList7 = 7,
  kSettingBalance = 8,
  kSettingModes = 10,
};
// Range kinds: 1 is first..second with a step, 2 is a list whose pointer is split across first and
// second with a count, 4 is a single value in first.
constexpr uint32_t kRangeKind = 1, kListKind = 2, kValueKind = 4;
constexpr uint32_t kAvailableModes = 115;  // mono, stereo, languages A, B, C
// A static array, so the pointer GetCapabilities hands out stays valid after the call.
const uint32_t kListValues[4] = {0, 1, 2, 3};

// Treats the low bits of value as a two's-complement number; value must fit in bits and bits must
// be 1..32. For 18 bits, 0x3FFFF gives (0x3FFFF ^ 0x20000) - 0x20000 = -1, and 0x1FFFF stays
// 0x1FFFF.
int32_t SignExtend(uint32_t value, uint32_t bits) {
  uint32_t sign = 1u << (bits - 1);
  return int32_t((value ^ sign) - sign);
}

tmErrorCode_t Write(tmAudioInstance* a, const tmBitFieldDesc& field, uint32_t value) {
  return tmDecoderHalBitField_Write(a->access, &field, value);
}

// The check comes before any write, so the chip is untouched for 32 or more.
tmErrorCode_t SetLevel(tmAudioInstance* a, const tmBitFieldDesc& field, uint32_t value) {
  if (value >= kLevelLimit) return TmStatus::BadArgument;
  return Write(a, field, value);
}

// Statuses are ignored: a refused or failing level does not stop the rest being written.
void ApplyLevels(tmAudioInstance* a) {
  SetLevel(a, F::DecoderLevel, a->decoderLevel);
  SetLevel(a, F::MonoLevel, a->monoLevel);
  SetLevel(a, F::NicamLevel, a->nicamLevel);
  SetLevel(a, F::SapLevel, a->sapLevel);
}

// Without a registry every cached setting takes its default and nothing is written here. With one,
// each level is written as soon as it is read.
void LoadDefaults(tmAudioInstance* a) {
  tmRegistryCInterface* registry = a->interfaces->Registry;
  if (!registry) {
    a->decoderLevel = kDefaultDecoderLevel;
    a->monoLevel = a->nicamLevel = a->sapLevel = a->adcLevel = 0;
    a->volumeTuner = a->volumeExt1 = a->volumeExt2 = 0;
    a->nicamFixedAgc = kDefaultNicamAgc;
    return;
  }
  // value starts at the fallback, which is also passed as ReadDword's default; ReadDword's status
  // is ignored.
  auto read = [&](const char* name, uint32_t fallback) {
    uint32_t value = fallback;
    registry->ReadDword(registry, name, &value, "AudioDecoder", fallback);
    return value;
  };
  a->decoderLevel = read("DefaultDecoderLevel", kDefaultDecoderLevel);
  SetLevel(a, F::DecoderLevel, a->decoderLevel);
  a->monoLevel = read("DefaultMonoLevel", 0);
  SetLevel(a, F::MonoLevel, a->monoLevel);
  a->nicamLevel = read("DefaultNicamLevel", 0);
  SetLevel(a, F::NicamLevel, a->nicamLevel);
  a->sapLevel = read("DefaultSAPLevel", 0);
  SetLevel(a, F::SapLevel, a->sapLevel);
  a->adcLevel = read("DefaultADCLevel", 0);
  // The ADC level is not part of ApplyLevels, so this is the only place it is written, and only
  // when below 32.
  if (a->adcLevel < kLevelLimit) Write(a, F::AdcLevel, a->adcLevel);
  // Stored as signed, so a dword of 0xFFFFFFFF becomes -1.
  a->volumeTuner = int32_t(read("VolumeTuner", 0));
  DebugPrint(&kModule, kTraceLevel, "Halvik test: tuner=%x ", uint32_t(a->volumeTuner));
  a->volumeExt1 = int32_t(read("VolumeExt1", 0));
  a->volumeExt2 = int32_t(read("VolumeExt2", 0));
  a->nicamFixedAgc = read("NicamFixedAGC", kDefaultNicamAgc);
}

// --- Entries -----------------------------------------------------------------

uint32_t GetPowerState(tmDecoderAudioCInterface* self, int32_t* state);
uint32_t SetPowerState(tmDecoderAudioCInterface* self, int32_t state);

// Closes the hardware instance and drops the standard subscription, which is reached through
// interfaces, so interfaces is cleared only after it. access and table stay, for a later
// SetPowerState(0).
uint32_t Close(tmDecoderAudioCInterface* self) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  tmhwAudio7136_Close(a->instance);
  if (a->standardEvent) {
    tmDecoderEventCInterface* events = a->interfaces->Event;
    if (events && events->Unsubscribe) events->Unsubscribe(events, a->standardEvent);
    a->standardEvent = nullptr;
  }
  a->open = 0;
  a->interfaces = nullptr;
  return TmStatus::Ok;
}

uint32_t DeInit(tmDecoderAudioCInterface* self) {
  tmAudioInstance* a = tmAudio::Instance(self);
  if (!a) return TmStatus::NullPointer;
  // Its owner closes an open instance first (Close lets go of its event).
  g_tables[a->instance] = nullptr;
  self->privateData = nullptr;
  PoolFree(a);
  return TmStatus::Ok;
}

uint32_t Open(tmDecoderAudioCInterface* self, tmDecoderInterfaces* interfaces) {
  tmAudioInstance* a = tmAudio::Instance(self);
  if (!a || !interfaces) return TmStatus::NullPointer;
  // A second Open is refused without touching the chip.
  if (a->open) return TmStatus::AlreadyPending;
  tmDeviceCInterface* device = interfaces->Device;
  // A record without a device table names no chip to open.
  if (!device || !device->GetRegAccess) return TmStatus::NotInitialised;
  tmRegAccessCInterface* access = nullptr;
  if (tmErrorCode_t r = device->GetRegAccess(device, &access); r != TmStatus::Ok) return r;
  // Kept before the device check, so an Open that fails later still leaves the access for a
  // power-up.
  a->access = access;
  // Only the decoder's own device, once open, knows the chip it found.
  tmDecoderHalCst_DeviceInfo info{};
  if (tmDecoderHalCst_DeviceGetInfo(device, &info) != TmStatus::Ok || !info.open)
    return TmStatus::NotInitialised;

  uint32_t variant = 0;
  // Read byte by byte, since config holds bytes at no particular alignment.
  std::memcpy(&variant, &a->config[C::kChipVariant], sizeof variant);
  // Variant 32110 takes its own init table, every other variant the other one.
  a->table = variant == 32110 ? tmhwAudio7136_InitTable32110 : tmhwAudio7136_InitTableOther;
  // a->table is this instance's copy, so setting the version leaves the shared init tables
  // unchanged.
  a->table.chipVersion = uint8_t(info.chipVersion);
  if (tmErrorCode_t r = tmhwAudio7136_Init(a->instance, access, &a->table, 0); r != TmStatus::Ok) return r;

  uint32_t type = 0;
  // The read's status is ignored; type stays 0 if nothing is read.
  tmDecoderHalBitField_Read(access, &F::VirtualType, &type);
  // A type above 3 is only logged and leaves virtualType as it was.
  if (type <= 3)
    a->virtualType = type;
  else
    DebugPrint(&kModule, kTraceLevel, "tmhwAudio7136_GetVirtualMode() returned unsupported mode.\n");
  uint32_t flag = 0;
  a->virtualKind = 0;
  // The first of flags 0, 1, 2 found set gives kind 1, 2 or 3, and none set leaves kind 0. A
  // failing read of flag 0 or 1 moves on to the next flag. A failing read of flag 2 fails Open.
  if (tmhwAudio7136_GetVirtualFlag(a->instance, 0, &flag) == TmStatus::Ok && flag) {
    a->virtualKind = 1;
  } else if (tmhwAudio7136_GetVirtualFlag(a->instance, 1, &flag) == TmStatus::Ok && flag) {
    a->virtualKind = 2;
  } else {
    tmErrorCode_t r = tmhwAudio7136_GetVirtualFlag(a->instance, 2, &flag);
    if (r != TmStatus::Ok) {
      // The hardware was initialised above, so it is closed again before failing; open stays 0.
      tmhwAudio7136_Close(a->instance);
      return r;
    }
    if (flag) a->virtualKind = 3;
  }

  // open is set before LoadDefaults, which writes through access directly; with a registry the
  // four levels are then written a second time by ApplyLevels.
  a->open = 1;
  a->interfaces = interfaces;
  LoadDefaults(a);
  ApplyLevels(a);
  return TmStatus::Ok;
}

uint32_t SetMode(tmDecoderAudioCInterface* self, uint32_t flags) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // Zero flags are refused before the chip is touched.
  if (flags == 0) return TmStatus::NotSupported;
  // On a chip older than version D, flags exactly 4 takes DSP mode 0 and NICAM AGC 7; every other
  // case takes DSP mode 1.
  if (a->table.chipVersion < tmhwAudio7136VersionD && flags == 4) {
    if (tmErrorCode_t r = tmhwAudio7136_SetDspMode(a->instance, 0); r != TmStatus::Ok) return r;
    if (tmErrorCode_t r = tmhwAudio7136_SetNicamAgc(a->instance, 7); r != TmStatus::Ok) return r;
  } else {
    if (tmErrorCode_t r = tmhwAudio7136_SetDspMode(a->instance, 1); r != TmStatus::Ok) return r;
  }
  // Remembered before the standard is written: a power-up asks for this
  // search again even when the write fails now.
  a->modeKind = 0;
  a->modeFlags = flags;
  // Only the low five flag bits go to the automatic search; flags 0x24 asks for 4.
  return tmhwAudio7136_SetStandard(a->instance, tmhwAudio7136StandardAutomatic, flags & 0x1F);
}

uint32_t GetStandard(tmDecoderAudioCInterface* self, uint32_t* standard) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!standard) return TmStatus::NullPointer;
  uint32_t code = 0;
  if (tmErrorCode_t r = tmhwAudio7136_GetStatusField(a->instance, kFieldStandard, &code); r != TmStatus::Ok)
    return r;
  *standard = code >= 1 && code <= 14 ? code : code == 17 ? 15 : code == 18 ? 16 : 0;
  return TmStatus::Ok;
}

uint32_t SetStandard(tmDecoderAudioCInterface* self, uint32_t standard) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // Standards 0..12 index kForcedCode; 11 forces code 17.
  if (standard >= std::size(kForcedCode)) return TmStatus::NotSupported;
  tmErrorCode_t r =
      tmhwAudio7136_SetStandard(a->instance, tmhwAudio7136StandardForced, kForcedCode[standard]);
  if (r != TmStatus::Ok) return r;
  // modeKind 1 makes a power-up replay this forced standard instead of the mode flags; unlike
  // SetMode, it is remembered only when the write succeeded.
  a->modeKind = 1;
  a->standard = standard;
  return TmStatus::Ok;
}

uint32_t GetVolume(tmDecoderAudioCInterface* self, uint32_t channelMask, int32_t* volume) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!volume) return TmStatus::NullPointer;
  // Bit 0 wins, so a mask of 3 reads the left volume.
  if (channelMask & 1)
    *volume = a->volumeLeft;
  else if (channelMask & 2)
    *volume = a->volumeRight;
  else
    return TmStatus::NotSupported;
  return TmStatus::Ok;
}

uint32_t GetMute(tmDecoderAudioCInterface* self, int32_t* mute) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!mute) return TmStatus::NullPointer;
  *mute = a->mute;
  return TmStatus::Ok;
}

uint32_t SetMute(tmDecoderAudioCInterface* self, int32_t on, uint32_t kind) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // Other kinds, and 64 while a non-tuner source is selected, return Ok without writing and leave
  // the cached mute as it was.
  if (kind != kMuteAlways && !(kind == kMuteTunerOnly && a->source == 0)) return TmStatus::Ok;
  // Bits are written in turn; a failure returns at once with earlier bits written and the cached
  // mute unchanged.
  for (const tmBitFieldDesc& bit : F::Mute)
    if (tmErrorCode_t r = Write(a, bit, on ? 1 : 0); r != TmStatus::Ok) return r;
  a->mute = on;
  return TmStatus::Ok;
}

uint32_t SetTone(tmDecoderAudioCInterface* self, const tmBitFieldDesc& field, int32_t value, int32_t* store) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // -16..15 is written as a five-bit two's complement: -1 becomes 0x1F, -16 becomes 0x10. The
  // cache is set only after the write succeeds.
  if (value < kToneMin || value > kToneMax) return tmhwAudio7136Status::OutOfRange;
  if (tmErrorCode_t r = Write(a, field, uint32_t(value) & 0x1F); r != TmStatus::Ok) return r;
  *store = value;
  return TmStatus::Ok;
}

uint32_t GetBass(tmDecoderAudioCInterface* self, int32_t* value) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!value) return TmStatus::NullPointer;
  *value = a->bass;
  return TmStatus::Ok;
}

uint32_t SetBass(tmDecoderAudioCInterface* self, int32_t value) {
  tmAudioInstance* a = tmAudio::Instance(self);
  // a may be null; SetTone's CheckOpen then returns NullPointer before the null store is used.
  return SetTone(self, F::Bass, value, a ? &a->bass : nullptr);
}

uint32_t GetTreble(tmDecoderAudioCInterface* self, int32_t* value) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!value) return TmStatus::NullPointer;
  *value = a->treble;
  return TmStatus::Ok;
}

uint32_t SetTreble(tmDecoderAudioCInterface* self, int32_t value) {
  tmAudioInstance* a = tmAudio::Instance(self);
  return SetTone(self, F::Treble, value, a ? &a->treble : nullptr);
}

uint32_t GetFormat(tmDecoderAudioCInterface* self, uint32_t* format) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!format) return TmStatus::NullPointer;
  *format = a->tvSoundMode;
  return TmStatus::Ok;
}

uint32_t GetVirtualMode(tmDecoderAudioCInterface* self, uint32_t* type, uint32_t* kind) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // Either pointer may be null to skip that value.
  if (type) *type = a->virtualType;
  if (kind) *kind = a->virtualKind;
  return TmStatus::Ok;
}

uint32_t SetVirtualMode(tmDecoderAudioCInterface* self, uint32_t type, uint32_t kind) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // Types 0..3 are accepted; type 3 needs kind 1..3, and for other types kind is forced to 0.
  if (type > 3 || (type == 3 && (kind < 1 || kind > 3))) return TmStatus::NotSupported;
  if (type != 3) kind = 0;
  // Writes stop at the first failure, leaving earlier flags written and the cached type and kind
  // unchanged.
  tmErrorCode_t r = tmhwAudio7136_SetVirtualFlag(a->instance, 0, type == 3);
  if (r == TmStatus::Ok) r = tmhwAudio7136_SetVirtualFlag(a->instance, 1, kind == 2);
  if (r == TmStatus::Ok) r = tmhwAudio7136_SetVirtualFlag(a->instance, 2, kind == 3);
  if (r == TmStatus::Ok) r = Write(a, F::VirtualType, type);
  if (r != TmStatus::Ok) return r;
  a->virtualType = type;
  a->virtualKind = kind;
  return TmStatus::Ok;
}

uint32_t GetBalance(tmDecoderAudioCInterface* self, uint32_t* balance) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!balance) return TmStatus::NullPointer;
  *balance = a->balance;
  return TmStatus::Ok;
}

uint32_t SetBalance(tmDecoderAudioCInterface* self, uint32_t balance) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // Out of range gives the hardware layer's OutOfRange with no write.
  if (balance > kBalanceMax) return tmhwAudio7136Status::OutOfRange;
  if (tmErrorCode_t r = Write(a, F::Balance, balance); r != TmStatus::Ok) return r;
  a->balance = balance;
  return TmStatus::Ok;
}

uint32_t GetCapabilities(tmDecoderAudioCInterface* self, uint32_t setting, tmDecoderHalCstRange* range) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!range) return TmStatus::NullPointer;
  // Every range entry has step 1 and default 0; a negative minimum is stored as its bit pattern,
  // -83 as 0xFFFFFFAD.
  auto setRange = [&](int32_t minimum, int32_t maximum) {
    range->kind = kRangeKind;
    range->first = uint32_t(minimum);
    range->second = uint32_t(maximum);
    range->stepOrCount = 1;
    range->defaultValue = 0;
  };
  switch (setting) {
    case kSettingVolume:
      setRange(-83, 24);
      break;
    case kSettingBass:
    case kSettingTreble:
      setRange(kToneMin, kToneMax);
      break;
    case kSettingBalance:
      setRange(0, kBalanceMax);
      break;
    case kSettingList6:
    case kSettingList7: {
      range->kind = kListKind;
      // The address is split into its low and high 32 bits across first and second, with 4 entries
      // as the count; on a 32-bit build second is 0.
      uintptr_t list = reinterpret_cast<uintptr_t>(kListValues);
      range->first = uint32_t(list);
      range->second = uint32_t(uint64_t(list) >> 32);
      range->stepOrCount = 4;
      range->defaultValue = 0;
      break;
    }
    case kSettingModes:
      range->kind = kValueKind;
      range->first = kAvailableModes;
      range->second = 0;
      range->stepOrCount = 0;
      range->defaultValue = 1;
      break;
    default:
      return TmStatus::BadArgument;
  }
  return TmStatus::Ok;
}

uint32_t GetSource(tmDecoderAudioCInterface* self, uint32_t* source) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!source) return TmStatus::NullPointer;
  *source = a->source;
  return TmStatus::Ok;
}

uint32_t GetStatus(tmDecoderAudioCInterface* self, uint32_t kind, int32_t* result) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!result) return TmStatus::NullPointer;
  *result = 0;
  uint32_t value = 0, field = 0;
  switch (kind) {
    case kStatusModes:
      // The modes come from tmAudio::AvailableModes and skip the status field read below.
      return tmAudio::AvailableModes(a, result);
    case kStatusFlag7:
      field = kFieldFlag7;
      break;
    case kStatusMeasureA:
      field = kFieldMeasureA;
      break;
    case kStatusMeasureB:
      field = kFieldMeasureB;
      break;
    case kStatusMeasureC:
      field = kFieldMeasureC;
      break;
    case kStatusFlag3:
      field = kFieldFlag3;
      break;
    case kStatusFlag11:
      field = kFieldFlag11;
      break;
    default:
      return TmStatus::NotSupported;
  }
  if (tmErrorCode_t r = tmhwAudio7136_GetStatusField(a->instance, field, &value); r != TmStatus::Ok) return r;
  *result = kind == kStatusMeasureA   ? SignExtend(value, 18)
            : kind == kStatusMeasureB ? SignExtend(value, 24)
                                      : int32_t(value);
  return TmStatus::Ok;
}

uint32_t SetClock(tmDecoderAudioCInterface* self, uint32_t clock) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  tmErrorCode_t result = clock < std::size(kClockDividers)
                             ? tmhwAudio7136_SetClockDivider(a->instance, kClockDividers[clock])
                             : tmErrorCode_t(TmStatus::NotSupported);
  // The decoder path goes off whatever the code: the caller selects the
  // source again afterwards.
  tmErrorCode_t path = Write(a, F::DecoderPath, 0);
  // The divider's failure outranks the path write's, so the path's status shows only when the
  // divider was set.
  return result != TmStatus::Ok ? result : path;
}

uint32_t SetSampleRate(tmDecoderAudioCInterface* self, uint32_t value) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // The stored index is checked, not the value; an index of 3 or more is refused before any write.
  if (a->sampleRateIndex >= std::size(kSampleRateStep)) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Unsupported sample rate");
    return TmStatus::NotSupported;
  }
  // The code is switched to 5 first, then the rate field is read, adjusted and written back; with
  // rate 1000, index 1 and value 2 it becomes 1080.
  if (tmErrorCode_t r = Write(a, F::SampleRateCode, kSampleRateFineCode); r != TmStatus::Ok) return r;
  uint32_t rate = 0;
  if (tmErrorCode_t r = tmDecoderHalBitField_Read(a->access, &F::SampleRate, &rate); r != TmStatus::Ok)
    return r;
  // A 32-bit sum (a step count of 2^32 - n lowers the rate by n steps); the
  // field takes its low 22 bits.
  return Write(a, F::SampleRate, rate + value * kSampleRateStep[a->sampleRateIndex]);
}

uint32_t SelectSampleRate(tmDecoderAudioCInterface* self, uint32_t rate) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // Only codes 0..2 are written here; code 5 is written only by SetSampleRate.
  if (rate > 2) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Unsupported sample rate");
    return TmStatus::NotSupported;
  }
  return Write(a, F::SampleRateCode, rate);
}

uint32_t Retrigger(tmDecoderAudioCInterface* self) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  return tmhwAudio7136_Retrigger(a->instance);
}

uint32_t SetAgc(tmDecoderAudioCInterface* self, uint32_t value) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  // The value comes as a client sent it in its property request: one wider
  // than the three-bit field would be cut to its low bits and answered as
  // set.
  if (value > kAgcMax) return tmhwAudio7136Status::OutOfRange;
  // Not cached; GetAgc reads the value back from the chip.
  return Write(a, F::Agc, value);
}

uint32_t GetAgc(tmDecoderAudioCInterface* self, uint32_t* value, uint32_t* reserved, uint32_t* count) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmAudio::CheckOpen(self, &a); r != TmStatus::Ok) return r;
  if (!value) return tmhwAudio7136Status::NullPointer;
  if (tmErrorCode_t r = tmDecoderHalBitField_Read(a->access, &F::Agc, value); r != TmStatus::Ok) return r;
  if (reserved) *reserved = 0;
  // reserved and count are optional; count is always 5.
  if (count) *count = 5;
  return TmStatus::Ok;
}

// --- Power ---------------------------------------------------------------------

// What a power-up replays, in this order; the answer is the mode's result
// (it takes the place of the balance's), the others are ignored.
tmErrorCode_t Replay(tmDecoderAudioCInterface* self, tmAudioInstance* a) {
  // Replay order: levels, volumes, mute, tone, virtual mode, balance, the mode or standard, TV
  // sound mode, the six outputs, and the source last.
  ApplyLevels(a);
  // The hardware layer is called directly rather than tmAudio::SetVolume, so the source's group
  // volume is not overwritten.
  tmhwAudio7136_SetVolume(a->instance, 0, a->volumeLeft);
  tmhwAudio7136_SetVolume(a->instance, 1, a->volumeRight);
  // Kind 32 writes the mute whatever source is selected.
  SetMute(self, a->mute, kMuteAlways);
  SetBass(self, a->bass);
  SetTreble(self, a->treble);
  SetVirtualMode(self, a->virtualType, a->virtualKind);
  SetBalance(self, a->balance);
  // Mode flags never set are 0, which SetMode refuses (19).
  tmErrorCode_t kept = a->modeKind == 0 ? SetMode(self, a->modeFlags) : SetStandard(self, a->standard);
  tmAudio::SetFormat(self, a->tvSoundMode);
  // Outputs are numbered 1..6 and stored at index output - 1.
  for (uint32_t output = 1; output <= 6; ++output)
    tmAudio::SetOutput(self, output, a->outputEnable[output - 1]);
  tmAudio::SetSource(self, a->source);
  return kept;
}

uint32_t GetPowerState(tmDecoderAudioCInterface* self, int32_t* state) {
  tmAudioInstance* a = tmAudio::Instance(self);
  if (!a || !state) return TmStatus::NullPointer;
  *state = a->powerState;
  return TmStatus::Ok;
}

uint32_t SetPowerState(tmDecoderAudioCInterface* self, int32_t state) {
  tmAudioInstance* a = tmAudio::Instance(self);
  if (!a) return TmStatus::NullPointer;
  // States 1 and 2 only record the state, and 3 also checks the instance number; none of them
  // writes to the chip. 0 initialises and replays, and any other state is refused.
  switch (state) {
    case 1:
    case 2:
      a->powerState = state;
      return TmStatus::Ok;
    case 3:
      if (a->instance >= kDecoderInstances) return tmhwAudio7136Status::BadInstance;
      a->powerState = state;
      return TmStatus::Ok;
    case 0:
      break;
    default:
      return TmStatus::NotSupported;
  }
  // Initialisation rewrites the standard, the decoder path and the ADC path,
  // so whatever the state before, the user's settings are replayed. A closed
  // instance is initialised through the access of its last open (one never
  // opened has none, which the core refuses with 0x881F3028), and the
  // entries of its replay answer that it is not open.
  if (tmErrorCode_t r = tmhwAudio7136_Init(a->instance, a->access, &a->table, 0); r != TmStatus::Ok) return r;
  tmErrorCode_t kept = Replay(self, a);
  // Set only once Init succeeded, even when the replay's answer is a failure.
  a->powerState = 0;
  return kept;
}

}  // namespace

// --- Shared with the routing half ---------------------------------------------

tmAudioInstance* tmAudio::Instance(tmDecoderAudioCInterface* table) {
  return table ? static_cast<tmAudioInstance*>(table->privateData) : nullptr;
}

// Used by every entry except Open, DeInit and the power pair: a null table or data gives
// NullPointer, a closed instance NotOpen, and *out is written only on Ok.
tmErrorCode_t tmAudio::CheckOpen(tmDecoderAudioCInterface* table, tmAudioInstance** out) {
  tmAudioInstance* a = Instance(table);
  if (!a) return TmStatus::NullPointer;
  if (!a->open) return TmStatus::NotOpen;
  *out = a;
  return TmStatus::Ok;
}

// Sources 0 and 5 share the tuner volume, 1 and 3 the first external one, 2 and 4 the second;
// other sources have none.
int32_t* tmAudio::GroupVolume(tmAudioInstance* a, uint32_t source) {
  switch (source) {
    case 0:
    case 5:
      return &a->volumeTuner;
    case 1:
    case 3:
      return &a->volumeExt1;
    case 2:
    case 4:
      return &a->volumeExt2;
    default:
      return nullptr;
  }
}

// A negative mask means both channels. A mask with neither bit answers NotApplied. With both, the
// left's failure is kept; the right's status is returned only if the left succeeded.
uint32_t tmAudio::SetVolume(tmDecoderAudioCInterface* self, int32_t channelMask, int32_t volume) {
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = CheckOpen(self, &a); r != TmStatus::Ok) return r;
  tmErrorCode_t result = tmAudioStatus::NotApplied;
  if (channelMask < 0 || (channelMask & 1)) {
    result = tmhwAudio7136_SetVolume(a->instance, 0, volume);
    if (result == TmStatus::Ok) a->volumeLeft = volume;
  }
  if (channelMask < 0 || (channelMask & 2)) {
    tmErrorCode_t right = tmhwAudio7136_SetVolume(a->instance, 1, volume);
    if (right == TmStatus::Ok) a->volumeRight = volume;
    if (result == TmStatus::Ok || result == tmAudioStatus::NotApplied) result = right;
  }
  // The selected source's group volume takes the requested value whether or not the writes
  // succeeded, even when nothing was applied.
  if (int32_t* group = GroupVolume(a, a->source)) *group = volume;
  return result;
}

// --- Creation ------------------------------------------------------------------

tmErrorCode_t tmDecoderHalCst_AudioInit(tmDecoderAudioCInterface* table, const ComponentDescriptor* component,
                                        uint32_t fmPath) {
  if (!table || !component) return TmStatus::NullPointer;
  uint32_t slot = 0;
  while (slot < kDecoderInstances && g_tables[slot]) ++slot;
  if (slot == kDecoderInstances) return TmStatus::NotSupported;
  tmAudioInstance* a = nullptr;
  if (tmErrorCode_t r = tmosalMemGet(reinterpret_cast<void**>(&a), sizeof *a); r != TmStatus::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: tmosalMemGet failed");
    return r;
  }
  // Zeroed first, so any entry not assigned below stays null.
  std::memset(table, 0, sizeof *table);
  table->DeInit = DeInit;
  table->Open = Open;
  table->Close = Close;
  table->GetPowerState = GetPowerState;
  table->SetPowerState = SetPowerState;
  table->SetMode = SetMode;
  table->GetStandard = GetStandard;
  table->SetStandard = SetStandard;
  table->GetVolume = GetVolume;
  table->SetVolume = tmAudio::SetVolume;
  table->GetMute = GetMute;
  table->SetMute = SetMute;
  table->GetBass = GetBass;
  table->SetBass = SetBass;
  table->GetTreble = GetTreble;
  table->SetTreble = SetTreble;
  table->GetFormat = GetFormat;
  table->SetFormat = tmAudio::SetFormat;
  table->GetVirtualMode = GetVirtualMode;
  table->SetVirtualMode = SetVirtualMode;
  table->GetBalance = GetBalance;
  table->SetBalance = SetBalance;
  table->GetCapabilities = GetCapabilities;
  table->GetSource = GetSource;
  table->SetSource = tmAudio::SetSource;
  table->SetOutput = tmAudio::SetOutput;
  table->GetStatus = GetStatus;
  table->SetClock = SetClock;
  table->SetSampleRate = SetSampleRate;
  table->SelectSampleRate = SelectSampleRate;
  table->Retrigger = Retrigger;
  table->SetPath = tmAudio::SetPath;
  table->GetPath = tmAudio::GetPath;
  table->SetAgc = SetAgc;
  table->GetAgc = GetAgc;
  table->privateData = a;

  // The configuration as far as the board gives it.
  uint32_t length =
      component->size > kComponentDescriptorBaseSize ? component->size - kComponentDescriptorBaseSize : 0;
  if (component->extraData)
    std::memcpy(a->config, component->extraData, length < C::kBytes ? length : C::kBytes);
  // fmPath overrides the board's byte unless it is kAudioKeepFmPath.
  if (fmPath != kAudioKeepFmPath) a->config[C::kFmPath] = uint8_t(fmPath);
  a->instance = uint8_t(slot);
  a->tvSoundMode = kStereoMode;
  // The slot is claimed last, so a failed allocation leaves it free.
  g_tables[slot] = table;
  return TmStatus::Ok;
}

// Counts occupied slots, that is, tables made and not yet given to DeInit.
uint32_t tmDecoderHalCst_AudioInstances() {
  uint32_t count = 0;
  for (tmDecoderAudioCInterface* t : g_tables) count += t ? 1 : 0;
  return count;
}
