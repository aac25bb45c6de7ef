// Value mappings of the encoder parameter sets and the fixed capability
// record.
#include <cstring>
#include <iterator>

#include "driver/device/ks_ids.h"
#include "driver/filters/encoder_param_sets.h"

namespace {

// Bit-rate mode value by chip flag index (flags 1, 2, 4).
constexpr uint32_t kModeFlags[3] = {1, 2, 4};

// Widths and heights shared by both picture-size mappings and the capability record's video
// blocks.
constexpr uint32_t kWidthSmall = 352;
constexpr uint32_t kWidthMedium = 480;
constexpr uint32_t kWidthFull = 720;
constexpr uint32_t kHeight525 = 480;
constexpr uint32_t kHeight625 = 576;
constexpr uint32_t kHalfHeight525 = 240;
constexpr uint32_t kHalfHeight625 = 288;

// One row per served set; a parameter of 0 means the set touches no chip parameter.
// FindEncoderParamSet returns the first row whose GUID matches.
constexpr EncoderParamSetInfo kSetInfo[] = {
    {&ENCAPIPARAM_BITRATE, kEncoderParamVideoBitRate, EncoderParamSide::Video},
    {&ENCAPIPARAM_PEAK_BITRATE, kEncoderParamPeakVideoBitRate, EncoderParamSide::Video},
    {&ENCAPIPARAM_BITRATE_MODE, kEncoderParamBitRateMode, EncoderParamSide::Video},
    {&CODECAPI_AUDIO_ENCODER, 0, EncoderParamSide::Audio},
    {&CODECAPI_VIDEO_ENCODER, 0, EncoderParamSide::Video},
    {&CODECAPI_SETALLDEFAULTS, 0, EncoderParamSide::None},
    {&CODECAPI_ALLSETTINGS, 0, EncoderParamSide::None},
    {&CODECAPI_CURRENTCHANGELIST, 0, EncoderParamSide::None},
    {&KSPROPSETID_EncoderPictureSize, kEncoderParamPictureSize, EncoderParamSide::Video},
    {&KSPROPSETID_EncoderAudioBitRate, kEncoderParamAudioBitRate, EncoderParamSide::Audio},
    {&KSPROPSETID_EncoderPrefilter, kEncoderParamPrefilter, EncoderParamSide::Video},
    {&KSPROPSETID_EncoderSwitch, kEncoderParamSwitch151, EncoderParamSide::Video},
    {&KSPROPSETID_EncoderAnchorDistance, kEncoderParamAnchorDistance, EncoderParamSide::Video},
    {&KSPROPSETID_EncoderGopLength, kEncoderParamGopLength, EncoderParamSide::Video},
    {&KSPROPSETID_EncoderCapabilities, 0, EncoderParamSide::None},
};

void PutU32(uint8_t* out, uint32_t offset, uint32_t value) {
  // memcpy writes the word in host byte order at any offset, aligned or not.
  std::memcpy(out + offset, &value, sizeof value);
}

struct RecordWord {
  uint32_t offset;
  uint32_t value;
};

// Offsets of the record; every byte not listed is zero. Values whose
// meaning the record does not name are kept as they are.
constexpr uint32_t kVideoBlockCountOffset = 48;
constexpr uint32_t kVideoBlock625Offset = 56;
// The 525-line block follows the 625-line one directly, at 56 + 520 = 576.
constexpr uint32_t kVideoBlock525Offset = kVideoBlock625Offset + kEncoderCapabilityBlockSize;
// These words are written after the record is zeroed. Every offset lies outside both video blocks,
// which span bytes 56 to 1096, so the block writes never overwrite them.
constexpr RecordWord kRecordWords[] = {
    {4, 1},         {8, 8},    {kVideoBlockCountOffset, 2},
    {5256, 1},      {5260, 0}, {5264, 2},
    {5284, 1},      {5288, 0}, {5292, 48000},  // audio sample rate, Hz
    {5332, 1},      {5336, 0}, {5340, 0},
    {5344, 2},      {5348, 2}, {5352, 0},
    {5356, 384000},  // audio bit rates, bit/s
    {5360, 256000},
};

struct VideoBlock {
  uint32_t videoSystem;  // as given to the chip's SetVideoSystem
  uint32_t framesPerSecond;
  uint32_t word112;
  uint32_t height;
  uint32_t halfHeight;
};
// The 625-line block has 25 frames per second and heights 576 and 288; the 525-line block has 30
// frames and heights 480 and 240.
constexpr VideoBlock kBlock625 = {16, 25, 4, kHeight625, kHalfHeight625};
constexpr VideoBlock kBlock525 = {1, 30, 1, kHeight525, kHalfHeight525};

void WriteVideoBlock(uint8_t* block, const VideoBlock& v) {
  // Offsets are relative to the block start, and the last word ends at byte 152 of the 520-byte
  // block. Bytes not listed keep whatever the caller left, so the block must be cleared first.
  const RecordWord words[] = {
      {0, 1},
      {20, v.videoSystem},
      {24, 1'500'000},  // video bit rate: minimum, maximum, step, default
      {28, 15'000'000},
      {32, 100'000},
      {36, 6'000'000},
      {40, 1},
      {44, 19},
      {48, 14},
      {52, 1},
      {56, 1},
      {60, 3},
      {64, 1},
      {68, 0},
      {72, v.framesPerSecond},
      {112, v.word112},
      {116, 0},
      {120, kWidthFull},  // picture sizes: width, height
      {124, v.height},
      {128, kWidthMedium},
      {132, v.height},
      {136, kWidthSmall},
      {140, v.height},
      {144, kWidthSmall},
      {148, v.halfHeight},
  };
  for (const RecordWord& w : words) PutU32(block, w.offset, w.value);
}

}  // namespace

// GUIDs compare by value. The pointer returned points into the static table and stays valid; an
// unknown set gives none.
const EncoderParamSetInfo* FindEncoderParamSet(const GUID& set) {
  for (const EncoderParamSetInfo& info : kSetInfo) {
    if (*info.set == set) return &info;
  }
  return nullptr;
}

// The mode is the flag's index in kModeFlags; for example, flag 4 gives mode 2. Only a single
// listed flag matches, so 3 or 0 return false and leave *mode unchanged.
bool BitRateModeFromChip(uint32_t chipFlag, uint32_t* mode) {
  for (uint32_t i = 0; i < std::size(kModeFlags); ++i) {
    if (kModeFlags[i] == chipFlag) {
      *mode = i;
      return true;
    }
  }
  return false;
}

uint32_t ChipFlagOfBitRateMode(uint32_t mode) {
  // This is the inverse of BitRateModeFromChip; any mode past 2 gives 0, which that lookup never
  // accepts.
  return mode < std::size(kModeFlags) ? kModeFlags[mode] : 0;
}

bool Is525LineStandard(uint32_t decoderStandard) {
  return decoderStandard == 2 || decoderStandard == 4 || decoderStandard == 7;
}

bool PictureSizeOfChipFlag(uint32_t chipFlag, bool lines525, EncoderPictureSize* size) {
  const uint32_t full = lines525 ? kHeight525 : kHeight625;
  const uint32_t half = lines525 ? kHalfHeight525 : kHalfHeight625;
  switch (chipFlag) {
    case 1:
      *size = {kWidthSmall, half};
      return true;
    case 2:
      *size = {kWidthMedium, full};
      return true;
    case 4:
      *size = {kWidthSmall, full};
      return true;
    case 8:
      *size = {kWidthFull, full};
      return true;
    default:
      return false;
  }
}

uint32_t ChipFlagOfPictureSize(EncoderPictureSize size) {
  // Either system's height is accepted, so {480, 576} and {480, 480} both give 2. Half height goes
  // only with width 352, so {720, 240} gives 0.
  const bool full = size.height == kHeight525 || size.height == kHeight625;
  const bool half = size.height == kHalfHeight525 || size.height == kHalfHeight625;
  if (size.width == kWidthSmall && half) return 1;
  if (size.width == kWidthMedium && full) return 2;
  if (size.width == kWidthSmall && full) return 4;
  if (size.width == kWidthFull && full) return 8;
  return 0;
}

bool ValidateEncoderValue(const EncoderParameterInfo& info, uint32_t value) {
  switch (info.kind) {
    case kParameterRange: {
      const uint32_t minimum = info.first.range.minimum;
      const uint32_t maximum = info.first.range.maximum;
      // The bounds pass before the step test, so a range with step 0 accepts just its two bounds.
      if (value == minimum || value == maximum) return true;
      // The chips store what they are given without a look at their own
      // bounds, so a value past them is refused here.
      if (value < minimum || value > maximum) return false;
      // The bounds test above keeps value - minimum from wrapping. For example, 6,000,000 is
      // 4,500,000 above 1,500,000, which is 45 steps of 100,000, so it passes, while 6,000,001
      // does not.
      return info.stepOrCount != 0 && (value - minimum) % info.stepOrCount == 0;
    }
    case kParameterList:
      if (info.first.list == nullptr) return false;
      // Here stepOrCount is the list's length, so a count of 0 refuses every value.
      for (uint32_t i = 0; i < info.stepOrCount; ++i) {
        if (info.first.list[i] == value) return true;
      }
      return false;
    case kParameterFlags:
      // One shared bit is enough: with flags 6, value 3 passes through bit 2, while 0 never
      // passes.
      return (value & info.first.flags) != 0;
    default:
      return false;
  }
}

void WriteEncoderCapabilityRecord(uint8_t* out) {
  // out must hold kEncoderCapabilityRecordSize bytes. It is zeroed first so every byte the words
  // and blocks skip reads 0; then the fixed words and the two blocks are written into disjoint
  // places.
  std::memset(out, 0, kEncoderCapabilityRecordSize);
  for (const RecordWord& w : kRecordWords) PutU32(out, w.offset, w.value);
  WriteVideoBlock(out + kVideoBlock625Offset, kBlock625);
  WriteVideoBlock(out + kVideoBlock525Offset, kBlock525);
}
