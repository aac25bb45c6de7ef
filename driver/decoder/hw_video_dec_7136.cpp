/*
 * Drives the decoder core through one slot per instance, indexed directly by instance number. Each
 * slot holds the register access, the last accepted sharpness, a version flag and a 37-byte
 * register backup. Public calls get the slot through Live, which accepts any slot with a non-null
 * access, and then read or write named bit fields through the decoder HAL's bit-field helpers.
 * Detection results build on each other: DetectMode chooses SD or HD, PllState reads that mode's
 * status, and the colour-standard and HD-format queries answer only when the state is locked.
 * Sharpness is re-applied after a standard or filter change, because its peaking code depends on
 * both.
 */
#include "driver/decoder/hw_video_dec_7136.h"

#include <iterator>

#include "driver/decoder/tm_device.h"
#include "driver/os/debug_print.h"

namespace {
const DebugModuleCell g_module{"tmhwVideoDec7136"};
constexpr uint32_t kHwTrace = 0x8000;

// Init zeroes the whole slot. saved holds the kSavedRuns blocks back to back, in table order.
struct Slot {
  tmRegAccessCInterface* access;  // null: never initialised
  uint8_t sharpness;
  uint32_t versionFlag;  // 1: version A chip
  uint8_t saved[kVideoDecSavedRegisters];
};
Slot g_slots[kDecoderInstances];

// --- The decoder core's fields ---------------------------------------------------
constexpr tmBitFieldDesc kStandardVariant = tmBitField(0x090, 6, 2);
constexpr tmBitFieldDesc kChromaControl = tmBitField(0x090, 0, 4);
constexpr tmBitFieldDesc kAutoStandard = tmBitField(0x091, 7, 1);
constexpr tmBitFieldDesc kForce60Hz = tmBitField(0x091, 6, 1);
constexpr tmBitFieldDesc kFilterModeBit = tmBitField(0x098, 7, 1);
constexpr tmBitFieldDesc kLumaBypass = tmBitField(0x098, 6, 1);
constexpr tmBitFieldDesc kChromaGroupC = tmBitField(0x098, 4, 1);
constexpr tmBitFieldDesc kPeaking = tmBitField(0x098, 0, 4);
constexpr tmBitFieldDesc kLumaDelay = tmBitField(0x099, 0, 8);
constexpr tmBitFieldDesc kBrightness = tmBitField(0x09C, 0, 8);
constexpr tmBitFieldDesc kContrast = tmBitField(0x09D, 0, 8);
constexpr tmBitFieldDesc kSaturation = tmBitField(0x0A0, 0, 8);
constexpr tmBitFieldDesc kHue = tmBitField(0x0A1, 0, 8);
constexpr tmBitFieldDesc kColourStandard = tmBitField(0x0A2, 4, 3);  // ACSTD forced
constexpr tmBitFieldDesc kColourGroupB = tmBitField(0x0A2, 3, 1);
constexpr tmBitFieldDesc kChromaBandwidth = tmBitField(0x0A4, 0, 3);
constexpr tmBitFieldDesc kChromaTrap = tmBitField(0x0A4, 3, 1);
constexpr tmBitFieldDesc kChromaComb = tmBitField(0x0A9, 7, 1);
constexpr tmBitFieldDesc kLumaComb = tmBitField(0x0A9, 6, 1);
constexpr tmBitFieldDesc kStandardSource = tmBitField(0x0B0, 0, 2);  // 0 forced, 1 automatic
constexpr tmBitFieldDesc kVerticalNoise = tmBitField(0x0B1, 4, 4);
constexpr tmBitFieldDesc kDetectStandard = tmBitField(0x0CE, 0, 8);  // FIDT << 5 | ACSTD << 2 | DCSTD
constexpr tmBitFieldDesc kSdStatus = tmBitField(0x0CF, 0, 3);
constexpr tmBitFieldDesc kHdEnableA = tmBitField(0x0E6, 7, 1);
constexpr tmBitFieldDesc kHdEnableB = tmBitField(0x0E6, 5, 1);
constexpr tmBitFieldDesc kSdDetectOn = tmBitField(0x0E6, 2, 1);
constexpr tmBitFieldDesc kHdDetect = tmBitField(0x0E7, 0, 1);
constexpr tmBitFieldDesc kHdMode = tmBitField(0x0E7, 4, 2);
constexpr tmBitFieldDesc kHdInterlaced = tmBitField(0x0E7, 1, 1);
constexpr tmBitFieldDesc kHdFormat = tmBitField(0x0EB, 3, 3);
constexpr tmBitFieldDesc kHdStatus = tmBitField(0x0EC, 0, 8);
constexpr tmBitFieldDesc kHsyncStart = tmBitField(0x056, 0, 4);
constexpr tmBitFieldDesc kHsyncStop = tmBitField(0x057, 4, 4);
constexpr tmBitFieldDesc kOutputFormat = tmBitField(0x101, 0, 3);
constexpr tmBitFieldDesc kOutputRange = tmBitField(0x102, 0, 6);
constexpr tmBitFieldDesc kOutputClip = tmBitField(0x102, 6, 2);
constexpr tmBitFieldDesc kOutputDither = tmBitField(0x103, 5, 1);
constexpr tmBitFieldDesc kInputPathFirst = tmBitField(0x104, 0, 3);
constexpr tmBitFieldDesc kInputPathSecond = tmBitField(0x104, 4, 3);
constexpr tmBitFieldDesc kPeakingBand = tmBitField(0x105, 4, 2);
constexpr tmBitFieldDesc kPeakingOn = tmBitField(0x105, 3, 1);
constexpr tmBitFieldDesc kOutputBrightness = tmBitField(0x109, 0, 8);
constexpr tmBitFieldDesc kOutputContrast = tmBitField(0x10A, 0, 7);
constexpr tmBitFieldDesc kOutputSaturation = tmBitField(0x10B, 0, 7);

// Status bits.
constexpr uint32_t kSdLockedColour = 0x01, kSdNoLock = 0x02, kSdStorage = 0x04;
constexpr uint32_t kHdReady = 0x01, kHdSixtyHz = 0x20, kHdAltLock = 0x40;
constexpr uint32_t kFidt = 0x20;
// Sharpness lowers its peaking by 4 when the forced ACSTD field equals 5, or when the detected
// DCSTD bits equal 3.
constexpr uint32_t kTrapAcstd = 5, kTrapDcstd = 3;  // colour fields at which sharpness is retuned

// Locked states.
constexpr uint32_t kPllNoLockStorageSet = 0, kPllNoLock = 1, kPllLockedNoColour = 2, kPllLocked = 3;
// Only states 2 and 3 count as locked. In states 0 and 1, GetColorStd and GetHdStd return zeros.
bool Locked(uint32_t state) {
  return state == kPllLockedNoColour || state == kPllLocked;
}

// The registers kept over a power-down, in the order saved.
struct Run {
  uint16_t first;
  uint8_t count;
};
// The counts add up to 14+5+2+1+11+4 = 37. MoveSaved advances through saved by these counts, so
// the sum must stay equal to kVideoDecSavedRegisters.
constexpr Run kSavedRuns[] = {{0x090, 14}, {0x0A0, 5}, {0x0A8, 2}, {0x0B0, 1}, {0x0E0, 11}, {0x101, 4}};

// Settings by id: one field, or (id 3) two fields as one value.
struct Setting {
  uint32_t id;
  tmBitFieldDesc field;
};
// Id 3 is one value spread over two registers. Bit 0 goes to 0x043 bit 7 and bits 2:1 go to
// kSplitHigh, so a value of 5 writes 1 and then 2.
constexpr uint32_t kSplitSettingId = 3;
constexpr Setting kSettings[] = {
    {0, tmBitField(0x041, 4, 1)},
    {1, tmBitField(0x042, 5, 3)},
    {2, tmBitField(0x042, 2, 3)},
    {kSplitSettingId, tmBitField(0x043, 7, 1)},  // value bit 0; bits 2:1 in kSplitHigh
    {4, tmBitField(0x043, 4, 3)},
    {10, tmBitField(0x04D, 2, 1, 1, tmBitFieldWriteOnly)},
    {11, tmBitField(0x0A3, 7, 1)},
};
constexpr tmBitFieldDesc kSplitHigh = tmBitField(0x042, 0, 2);

// Colour standards that can be forced: ACSTD and group per field rate.
enum ColourGroup : uint8_t { kGroupNone, kGroupA, kGroupB, kGroupC };
struct ForcedStandard {
  uint8_t acstd50, group50, acstd60, group60;
};
// Indexed by colour-standard code 0..9.
constexpr ForcedStandard kForced[10] = {
    {0, kGroupNone, 0, kGroupNone}, {0, kGroupNone, 0, kGroupNone},  // 0, 1: not forceable
    {0, kGroupA, 1, kGroupA},       {1, kGroupB, 2, kGroupB},        // 2, 3
    {2, kGroupA, 0, kGroupNone},    {3, kGroupB, 0, kGroupNone},     // 4, 5
    {5, kGroupC, 0, kGroupNone},    {0, kGroupNone, 0, kGroupB},     // 6, 7
    {0, kGroupNone, 4, kGroupB},    {0, kGroupNone, 3, kGroupA},     // 8, 9
};
// Detected ACSTD to colour-standard code (0: not usable).
constexpr uint8_t kDetected60[8] = {7, 2, 3, 9, 7, 0, 0, 0};
// GetColorStd indexes these tables with the 3-bit ACSTD, so eight entries cover every value. For
// example, 50 Hz with ACSTD 1 gives code 3, and 60 Hz with ACSTD 3 gives code 9.
constexpr uint8_t kDetected50[8] = {2, 3, 4, 5, 0, 6, 0, 0};

// Returns null for an instance out of range or for a slot whose access is still null.
Slot* Live(uint32_t instance) {
  if (instance >= kDecoderInstances || !g_slots[instance].access) return nullptr;
  return &g_slots[instance];
}

tmErrorCode_t Set(Slot* s, const tmBitFieldDesc& field, uint32_t value) {
  return tmDecoderHalBitField_Write(s->access, &field, value);
}
tmErrorCode_t Get(Slot* s, const tmBitFieldDesc& field, uint32_t* value) {
  return tmDecoderHalBitField_Read(s->access, &field, value);
}

// When the HD detect bit is 0, the mode is SD. Otherwise HD mode field 0 gives Hd0, 1 gives 1080i,
// and any other value gives 720p.
tmErrorCode_t DetectMode(Slot* s, uint32_t* mode) {
  uint32_t hd = 0, hdMode = 0;
  tmErrorCode_t result = Get(s, kHdDetect, &hd);
  if (result != TmStatus::Ok) return result;
  if (!hd) {
    *mode = tmhwVideoDec7136_DetectSd;
    return TmStatus::Ok;
  }
  result = Get(s, kHdMode, &hdMode);
  if (result != TmStatus::Ok) return result;
  *mode = hdMode == 0   ? tmhwVideoDec7136_DetectHd0
          : hdMode == 1 ? tmhwVideoDec7136_DetectHd1080i
                        : tmhwVideoDec7136_DetectHd720p;
  return TmStatus::Ok;
}

tmErrorCode_t PllState(Slot* s, uint32_t* state) {
  uint32_t mode = 0, status = 0;
  tmErrorCode_t result = DetectMode(s, &mode);
  if (result != TmStatus::Ok) return result;
  if (mode == tmhwVideoDec7136_DetectSd) {
    result = Get(s, kSdStatus, &status);
    if (result != TmStatus::Ok) return result;
    // The colour-locked bit wins. Without it, the no-lock bit gives state 1, or state 0 when the
    // storage bit is also set; status 0x06 therefore gives 0. With neither bit set, the state is
    // 2.
    if (status & kSdLockedColour)
      *state = kPllLocked;
    else if (status & kSdNoLock)
      *state = (status & kSdStorage) ? kPllNoLockStorageSet : kPllNoLock;
    else
      *state = kPllLockedNoColour;
  } else {
    // In HD, the ready bit gives state 2, otherwise the alternate-lock bit gives 1, otherwise 0.
    // HD never reports state 3.
    result = Get(s, kHdStatus, &status);
    if (result != TmStatus::Ok) return result;
    *state = (status & kHdReady) ? kPllLockedNoColour : (status & kHdAltLock) ? 1 : 0;
  }
  DebugPrint(&g_module, DBG_ERROR, "tmhwVideoDec7136_GetPLLState: 0x%02X", *state);
  return TmStatus::Ok;
}

// Maps the effective sharpness 0..15 to a peaking code: 0 gives 15, 7 gives 8, 8 gives 0, 9 gives
// 7 and 15 gives 1.
uint32_t PeakingCode(uint32_t effective) {
  if (effective == 8) return 0;
  return effective < 8 ? 15 - effective : 16 - effective;
}

// Works only when the filter mode bit is clear; it then checks the forced or detected colour
// standard. In the trap case the value drops by 4, with a floor of 0: 10 becomes 6 (code 9) and 2
// becomes 0 (code 15). The requested value, not the effective one, is stored, so each
// re-application recomputes from the caller's setting.
tmErrorCode_t Sharpness(Slot* s, uint8_t value) {
  if (value > 15) return VideoDecStatus::BadArgument;
  uint32_t filter = 0, source = 0, field = 0;
  tmErrorCode_t result = Get(s, kFilterModeBit, &filter);
  if (result != TmStatus::Ok) return result;
  uint32_t effective = value;
  if (!filter) {
    // A source of 0 reads the forced ACSTD field. Any other source, including the 2 that Init
    // writes, reads the detected DCSTD bits instead.
    result = Get(s, kStandardSource, &source);
    bool trap = false;
    if (result == TmStatus::Ok && source == 0) {
      result = Get(s, kColourStandard, &field);
      trap = field == kTrapAcstd;
    } else if (result == TmStatus::Ok) {
      result = Get(s, kDetectStandard, &field);
      trap = (field & 3) == kTrapDcstd;
    }
    if (result != TmStatus::Ok) return result;
    if (trap) effective = value < 4 ? 0 : value - 4u;
  }
  result = Set(s, kPeaking, PeakingCode(effective));
  if (result != TmStatus::Ok) return result;
  s->sharpness = value;
  return TmStatus::Ok;
}

// Any mode from 7 to 9 is accepted, and all three write the same two fields.
tmErrorCode_t PeakingMode(Slot* s, uint8_t mode) {
  if (mode < 7 || mode > 9) return VideoDecStatus::BadArgument;
  tmErrorCode_t result = Set(s, kPeakingBand, 1);
  if (result == TmStatus::Ok) result = Set(s, kPeakingOn, 1);
  return result;
}

// Raw block transfer of count bytes. The subaddress is sent low byte first, so 0x0E0 goes out as
// 0xE0, 0x00.
tmErrorCode_t Block(Slot* s, uint16_t reg, uint8_t* data, uint32_t count, bool write) {
  if (!data) return VideoDecStatus::NullPointer;
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return write ? s->access->SetReg(s->access, sub, 2, data, count)
               : s->access->GetReg(s->access, sub, 2, data, count);
}

// With write false, the chip's registers are copied into saved (a backup); with true, saved is
// written back. The loop stops at the first failing run, and the runs after it are left untouched.
tmErrorCode_t MoveSaved(uint32_t instance, bool write) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  uint8_t* at = s->saved;
  for (const Run& run : kSavedRuns) {
    tmErrorCode_t result = Block(s, run.first, at, run.count, write);
    if (result != TmStatus::Ok) return result;
    at += run.count;
  }
  return TmStatus::Ok;
}
}  // namespace

// Rejects an instance out of range, a null argument, or a version whose low byte is 0. Version 1
// sets the version flag and any other version clears it.
tmErrorCode_t tmhwVideoDec7136_Init(uint32_t instance, tmRegAccessCInterface* access,
                                    const tmhwVideoDec7136_InitRecord* record) {
  if (instance >= kDecoderInstances) return VideoDecStatus::BadInstance;
  if (!access || !record) return VideoDecStatus::NullPointer;
  uint8_t version = uint8_t(record->chipVersion);
  if (version == 0) return VideoDecStatus::BadArgument;
  Slot* s = &g_slots[instance];
  *s = {};
  s->versionFlag = version == 1 ? 1 : 0;
  // Once access is stored, Live accepts this instance, even if the variant check below returns
  // BadArgument.
  s->access = access;
  s->sharpness = 8;
  if (record->chipVariant != kVideoChipVariant6000 && record->chipVariant != kVideoChipVariant32110)
    return VideoDecStatus::BadArgument;

  struct Step {
    const tmBitFieldDesc* field;  // null: a step of its own below
    uint32_t value;
  };
  // Steps run in table order and stop at the first failure, leaving the earlier writes in place. A
  // null field marks a special step: value 0 runs Sharpness(8) and value 1 runs PeakingMode(8).
  // The sharpness step comes after the standard source is set to 2, so it reads the detected
  // standard.
  const Step steps[] = {
      {&kStandardVariant, record->chipVariant == kVideoChipVariant32110 ? 1u : 0u},
      {&kAutoStandard, 1},
      {&kStandardSource, 2},
      {&kBrightness, 0x80},
      {&kContrast, 0x3A},
      {nullptr, 0},  // sharpness 8
      {&kSaturation, 0x40},
      {&kHue, 0x00},
      {&kHdEnableA, 1},
      {&kHdEnableB, 1},
      {&kChromaControl, 0xB},
      {&kLumaBypass, 0},
      {&kOutputFormat, 5},
      {&kOutputRange, 1},
      {&kOutputClip, 3},
      {&kOutputDither, 1},
      {&kOutputBrightness, 0x80},
      {&kOutputContrast, 0x40},
      {nullptr, 1},  // peaking band 8
      {&kOutputSaturation, 0x40},
      {&kLumaDelay, 0x01},
      {&kVerticalNoise, 0xB},
  };
  for (const Step& step : steps) {
    tmErrorCode_t result;
    if (step.field)
      result = Set(s, *step.field, step.value);
    else
      result = step.value == 0 ? Sharpness(s, 8) : PeakingMode(s, 8);
    if (result != TmStatus::Ok) return result;
  }
  return TmStatus::Ok;
}

// The value is narrowed to 8 bits by the parameter type. The descriptor comes from the caller and
// is passed to the HAL as it is.
tmErrorCode_t tmhwVideoDec7136_WriteField(uint32_t instance, const tmBitFieldDesc* field, uint8_t value) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!field) return VideoDecStatus::NullPointer;
  return Set(s, *field, value);
}

// The read value is narrowed to 8 bits, and *value is left unchanged when the read fails.
tmErrorCode_t tmhwVideoDec7136_ReadField(uint32_t instance, const tmBitFieldDesc* field, uint8_t* value) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!field || !value) return VideoDecStatus::NullPointer;
  uint32_t read = 0;
  tmErrorCode_t result = Get(s, *field, &read);
  if (result == TmStatus::Ok) *value = uint8_t(read);
  return result;
}

tmErrorCode_t tmhwVideoDec7136_GetDetectMode(uint32_t instance, uint32_t* mode) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!mode) return VideoDecStatus::NullPointer;
  return DetectMode(s, mode);
}

tmErrorCode_t tmhwVideoDec7136_SetDetectMode(uint32_t instance, uint32_t mode) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  tmErrorCode_t result;
  // SD mode clears HD detection first and then turns SD detection on. Both writes are attempted
  // only while the earlier one succeeds.
  if (mode == tmhwVideoDec7136_DetectSd) {
    result = Set(s, kHdDetect, 0);
    if (result == TmStatus::Ok) result = Set(s, kSdDetectOn, 1);
    return result;
  }
  // The chip leaves SD detection before the HD mode is known to be valid.
  result = Set(s, kHdDetect, 1);
  if (result == TmStatus::Ok) result = Set(s, kSdDetectOn, 0);
  if (result != TmStatus::Ok) return result;
  uint32_t hdMode, interlaced;
  // Hd0 writes 0 to both the mode and the interlace field. 1080i and 720p both write 1 to the
  // interlace field and differ only in the mode.
  switch (mode) {
    case tmhwVideoDec7136_DetectHd0:
      hdMode = 0, interlaced = 0;
      break;
    case tmhwVideoDec7136_DetectHd1080i:
      hdMode = 1, interlaced = 1;
      break;
    case tmhwVideoDec7136_DetectHd720p:
      hdMode = 2, interlaced = 1;
      break;
    default:
      return VideoDecStatus::BadArgument;
  }
  result = Set(s, kHdMode, hdMode);
  if (result == TmStatus::Ok) result = Set(s, kHdInterlaced, interlaced);
  return result;
}

tmErrorCode_t tmhwVideoDec7136_GetPLLState(uint32_t instance, uint32_t* state) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!state) return VideoDecStatus::NullPointer;
  return PllState(s, state);
}

tmErrorCode_t tmhwVideoDec7136_GetFieldRate(uint32_t instance, uint32_t* sixtyHz) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!sixtyHz) return VideoDecStatus::NullPointer;
  uint32_t mode = 0, value = 0;
  tmErrorCode_t result = DetectMode(s, &mode);
  if (result != TmStatus::Ok) return result;
  // In HD, the answer comes from the 60 Hz bit of the HD status.
  if (mode != tmhwVideoDec7136_DetectSd) {
    result = Get(s, kHdStatus, &value);
    if (result == TmStatus::Ok) *sixtyHz = (value & kHdSixtyHz) ? 1 : 0;
    return result;
  }
  result = Get(s, kDetectStandard, &value);
  if (result != TmStatus::Ok) return result;
  *sixtyHz = (value & kFidt) ? 1 : 0;
  // Horizontal sync window of the detected rate; best effort.
  Set(s, kHsyncStart, *sixtyHz ? 12 : 14);
  Set(s, kHsyncStop, *sixtyHz ? 8 : 4);
  return TmStatus::Ok;
}

tmErrorCode_t tmhwVideoDec7136_GetColorStd(uint32_t instance, tmhwVideoDec7136_ColorStd* out) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!out) return VideoDecStatus::NullPointer;
  uint32_t state = 0, standard = 0;
  tmErrorCode_t result = PllState(s, &state);
  if (result != TmStatus::Ok) return result;
  if (!Locked(state)) {
    *out = {0, 0};
    return TmStatus::Ok;
  }
  result = Get(s, kDetectStandard, &standard);
  if (result != TmStatus::Ok) return result;
  // For example, the byte 0x2D gives FIDT 1, ACSTD (0x2D >> 2) & 7 = 3 and DCSTD 0x2D & 3 = 1,
  // which leads to kDetected60[3] = 9.
  uint32_t sixty = (standard & kFidt) ? 1 : 0, dcstd = standard & 3, acstd = (standard >> 2) & 7;
  out->fieldRate60 = sixty;
  DebugPrint(&g_module, kHwTrace, "tmhwVideoDec7136_GetColorStd: FIDT:%s, DCSTD=%X, ACSTD=%X",
             sixty ? "60MHz" : "50MHz", dcstd, acstd);
  // No colour standard is detected, or the PLL is locked without colour, so the code is 1. HD
  // inputs with the ready bit always land here, because they report state 2.
  if (dcstd == 0 || state == kPllLockedNoColour)
    out->colorStd = 1;
  else
    out->colorStd = sixty ? kDetected60[acstd] : kDetected50[acstd];
  return TmStatus::Ok;
}

tmErrorCode_t tmhwVideoDec7136_SetColorStd(uint32_t instance, const tmhwVideoDec7136_ColorStd* standard) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!standard) return VideoDecStatus::NullPointer;
  // The field rate is forced before the code is looked up in its column: a
  // code the column has no entry for leaves the new rate and answers
  // 0x88155009.
  bool sixty = standard->fieldRate60 != 0;
  uint32_t filter = 0;
  tmErrorCode_t result = Get(s, kFilterModeBit, &filter);
  if (result == TmStatus::Ok) result = Set(s, kForce60Hz, sixty ? 1 : 0);
  if (result != TmStatus::Ok) return result;
  // The code picks a row and the field rate picks its column. For example, code 4 at 60 Hz has no
  // group and returns BadArgument, while at 50 Hz it gives ACSTD 2 in group A.
  if (standard->colorStd >= std::size(kForced)) return VideoDecStatus::BadArgument;
  const ForcedStandard& f = kForced[standard->colorStd];
  uint32_t acstd = sixty ? f.acstd60 : f.acstd50, group = sixty ? f.group60 : f.group50;
  if (group == kGroupNone) return VideoDecStatus::BadArgument;

  result = Set(s, kColourStandard, acstd);
  // Group B sets its own bit. Group C sets chroma bandwidth 0, its chroma bit and comb 0; groups A
  // and B set bandwidth 6 and comb 1. Sharpness is then re-applied, because the forced ACSTD may
  // now be the trap value.
  if (result == TmStatus::Ok) result = Set(s, kColourGroupB, group == kGroupB ? 1 : 0);
  if (result == TmStatus::Ok) result = Set(s, kChromaBandwidth, group == kGroupC ? 0 : 6);
  if (result == TmStatus::Ok) result = Set(s, kChromaGroupC, group == kGroupC ? 1 : 0);
  if (result == TmStatus::Ok) result = Set(s, kChromaComb, group == kGroupC ? 0 : 1);
  if (result == TmStatus::Ok) result = Sharpness(s, s->sharpness);
  if (result != TmStatus::Ok) return result;
  // The chroma trap is on only when the filter bit, read before any change, was set and the group
  // is not C.
  return Set(s, kChromaTrap, (filter && group != kGroupC) ? 1 : 0);
}

tmErrorCode_t tmhwVideoDec7136_GetHdStd(uint32_t instance, uint32_t* code) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!code) return VideoDecStatus::NullPointer;
  uint32_t state = 0, mode = 0, value = 0;
  tmErrorCode_t result = PllState(s, &state);
  if (result != TmStatus::Ok) return result;
  if (!Locked(state)) {
    *code = 0;
    return TmStatus::Ok;
  }
  result = DetectMode(s, &mode);
  if (result != TmStatus::Ok) return result;
  // A locked SD input returns 1 for 60 Hz fields and 2 for 50 Hz.
  if (mode == tmhwVideoDec7136_DetectSd) {
    result = Get(s, kDetectStandard, &value);
    if (result == TmStatus::Ok) *code = (value & kFidt) ? 1 : 2;
    return result;
  }
  result = Get(s, kHdFormat, &value);
  if (result != TmStatus::Ok) return result;
  // HD format values 3 to 6 map to codes 3, 5, 4 and 6, so 4 and 5 swap. Any other value gives 0.
  switch (value) {
    case 3:
      *code = 3;
      break;
    case 4:
      *code = 5;
      break;
    case 5:
      *code = 4;
      break;
    case 6:
      *code = 6;
      break;
    default:
      *code = 0;
      break;
  }
  return TmStatus::Ok;
}

tmErrorCode_t tmhwVideoDec7136_SetSharpness(uint32_t instance, uint8_t value) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  return Sharpness(s, value);
}

tmErrorCode_t tmhwVideoDec7136_SetPeakingMode(uint32_t instance, uint8_t mode) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  return PeakingMode(s, mode);
}

tmErrorCode_t tmhwVideoDec7136_SetFilterMode(uint32_t instance, uint32_t mode) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  // The filter bit is written before the standard source is read. With source 1 the call ends
  // there, leaving the comb, trap and sharpness fields unchanged.
  if (mode > 1) return VideoDecStatus::BadArgument;
  uint32_t source = 0, field = 0;
  tmErrorCode_t result = Set(s, kFilterModeBit, mode);
  if (result == TmStatus::Ok) result = Get(s, kStandardSource, &source);
  if (result != TmStatus::Ok) return result;
  if (source == 1) return TmStatus::Ok;  // automatic standard: the chip chooses its filters
  // The luma comb is the inverse of the mode: mode 0 turns it on and mode 1 turns it off.
  result = Set(s, kLumaComb, 1 - mode);
  if (result != TmStatus::Ok) return result;
  bool trap;
  if (source == 0) {
    result = Get(s, kColourStandard, &field);
    // The trap is on only in mode 1, and only when the standard is not the one Sharpness treats as
    // a trap.
    trap = mode == 1 && field != kTrapAcstd;
  } else {
    result = Get(s, kDetectStandard, &field);
    trap = mode == 1 && (field & 3) != kTrapDcstd;
  }
  if (result != TmStatus::Ok) return result;
  Set(s, kChromaTrap, trap ? 1 : 0);  // best effort
  // Sharpness is re-applied because its peaking code depends on the filter bit just written.
  return Sharpness(s, s->sharpness);
}

tmErrorCode_t tmhwVideoDec7136_SetInputPath(uint32_t instance, uint32_t selector, uint32_t value) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  tmErrorCode_t result = TmStatus::Ok;
  // Failures are combined with OR, so either failing write makes the result nonzero. On a version
  // A chip, selector bit 1 is ignored, and a selector of 0 writes nothing and returns Ok.
  if (!s->versionFlag && (selector & 2)) result |= Set(s, kInputPathSecond, value);
  if (selector & 1) result |= Set(s, kInputPathFirst, value);
  return result;
}

tmErrorCode_t tmhwVideoDec7136_AccessSetting(uint32_t instance, uint8_t write, uint32_t id, uint32_t* value) {
  Slot* s = Live(instance);
  if (!s) return VideoDecStatus::BadInstance;
  if (!value) return VideoDecStatus::NullPointer;
  const Setting* setting = nullptr;
  // Ids are compared one by one. An id missing from the table, such as 5 to 9, returns
  // BadArgument.
  for (const Setting& candidate : kSettings)
    if (candidate.id == id) setting = &candidate;
  if (!setting) return VideoDecStatus::BadArgument;
  bool split = id == kSplitSettingId;
  if (write) {
    // The field takes the value's low bits, as every field write does.
    if (!split) return Set(s, setting->field, *value);
    tmErrorCode_t result = Set(s, setting->field, *value & 1);
    if (result == TmStatus::Ok) result = Set(s, kSplitHigh, *value >> 1);
    return result;
  }
  uint32_t low = 0, high = 0;
  tmErrorCode_t result = Get(s, setting->field, &low);
  if (result == TmStatus::Ok && split) result = Get(s, kSplitHigh, &high);
  // For id 3, the two fields are put back together: a high part of 2 and a low bit of 1 give 5.
  // *value is left unchanged when a read fails.
  if (result == TmStatus::Ok) *value = split ? (high << 1 | low) : low;
  return result;
}

tmErrorCode_t tmhwVideoDec7136_BackupRegisters(uint32_t instance) {
  // Copies the kSavedRuns registers into the slot.
  return MoveSaved(instance, false);
}

tmErrorCode_t tmhwVideoDec7136_RestoreRegisters(uint32_t instance) {
  // Writes the copy back to the chip in the same run order. Without an earlier backup it writes
  // the zeros left by Init.
  return MoveSaved(instance, true);
}

// An instance that is not live also returns 0, the same as a non-A chip.
uint32_t tmhwVideoDec7136_VersionFlag(uint32_t instance) {
  Slot* s = Live(instance);
  return s ? s->versionFlag : 0;
}

// An instance that is not live returns 0, which is also a valid sharpness.
uint8_t tmhwVideoDec7136_Sharpness(uint32_t instance) {
  Slot* s = Live(instance);
  return s ? s->sharpness : 0;
}
