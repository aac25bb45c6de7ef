// The analog capture filter's fixed tables and the arithmetic its pins share:
// the four raw-VBI range templates, the decoder-status table, the recognised
// single standards, the video frame-rate rule of the format intersection and
// image sizes computed in 64 bits from a caller's header.
#pragma once

#include <climits>
#include <cstdint>

#include "platform/ks/ks.h"
#include "platform/ks/ksmedia.h"

namespace AnalogStandard {
// KS analog video standard bits.
inline constexpr uint32_t NtscM = 0x1;
inline constexpr uint32_t PalB = 0x10;
// Every standard the decoder can be set to (one bit of it).
inline constexpr uint32_t Supported = 0xFFFF7;
// The 525-line standards (NTSC M/M-J, PAL M, PAL 60 ...), and the 625-line
// ones.
inline constexpr uint32_t Lines525Mask = 0xA03;
inline constexpr uint32_t Lines625Mask = 0x1FF5F4;
}  // namespace AnalogStandard

// 525 or 625 for one recognised single standard, else 0 (0 and combinations
// included).
uint32_t LinesOfPreferredStandard(uint32_t standard);

// One raw-VBI range template: the caps and info header the VBI pin's first
// range takes on a switch.
struct VbiTemplate {
  KS_VIDEO_STREAM_CONFIG_CAPS caps;
  KS_VBIINFOHEADER info;
};

enum class VbiTemplateKind : uint32_t { Mce625, Mce525, Standard625, Standard525 };
const VbiTemplate& VbiTemplateOf(VbiTemplateKind kind);

// The template for a standard. At filter creation the 525-line one is taken
// when the standard has any 525-line bit (so 0 gives 625 lines); on a
// standard set the 625-line one when it has any 625-line bit (so 0 gives 525).
VbiTemplateKind VbiTemplateAtCreation(uint32_t standard, bool mce);
VbiTemplateKind VbiTemplateOnStandardSet(uint32_t standard, bool mce);

// The range a switch puts first: `current`'s head (its KSDATARANGE and the
// four words after it) with the template's caps and info header, one of a
// fixed table that no one writes; none when `current` has the head of
// neither driver-wide set.
const KS_DATARANGE_VIDEO_VBI* SwitchedVbiRange(const KSDATARANGE* current, VbiTemplateKind kind);

// The VBI pin's three driver-wide data ranges (a 525-line range, then two
// 625-line ones), the Media Center set or the standard one.
const KS_DATARANGE_VIDEO_VBI* VbiRangeSet(bool mce);
// The first pin of a descriptor whose category is PINNAME_VIDEO_VBI.
KSPIN_DESCRIPTOR_EX* FindVbiPin(const KSFILTER_DESCRIPTOR* descriptor);
// Puts the template's range first in the VBI pin's range list. The list is
// driver-wide: the change reaches every analog capture filter of every card
// made from a descriptor with the same set. 0xC0000001 above PASSIVE_LEVEL,
// without a VBI pin of three ranges, or when its first range is none the
// switch knows.
NTSTATUS SwitchVbiTemplate(const KSFILTER_DESCRIPTOR* descriptor, VbiTemplateKind kind);

// Decoder status by the video decoder's standard code (1..11). Codes the
// table does not hold (0 included) fall back to the preferred standard or
// the tuner module's lock.
struct DecoderStatusRow {
  uint32_t code;
  bool setsStandard;  // false: currentStandard stays
  uint32_t standard;
  uint32_t lines;
  uint32_t locked;
  uint32_t chromaLock;
};
const DecoderStatusRow* FindDecoderStatus(uint32_t code);

// Procamp property id (brightness .. sharpness) to the decoder's range
// setting index; -1 for other ids.
int32_t ProcAmpSettingIndex(uint32_t id);

// The frame-rate rule of the video format intersection.
namespace FrameTime {
inline constexpr int64_t Field60 = 166833;
inline constexpr int64_t Field50 = 200000;
inline constexpr int64_t Frame60 = 333667;
inline constexpr int64_t Frame50 = 400000;
}  // namespace FrameTime
struct FrameRateAnswer {
  bool accepted;      // false: the requested time is not one we deliver
  bool doubleHeight;  // a field rate was asked: two fields make the frame
  int64_t avgTimePerFrame;
  uint32_t framesPerSecond;  // 25 or 30: dwBitRate = image size x this
};
FrameRateAnswer ResolveFrameRate(int64_t requested, uint32_t selectedStandard);

// Bytes per line of a caller's header, ((bits x width + 31) >> 3) rounded
// down to 4, and the image of |height| lines; false when the header is
// unusable (width or bit count 0 or negative, height INT_MIN, an image of
// 4 GB or more).
bool VideoStride(uint32_t bitCount, int32_t width, uint32_t* stride);
bool VideoImageSize(uint32_t bitCount, int32_t width, int32_t height, uint32_t* size);

// The video intersection's answer on the caller's header (KS_VIDEOINFOHEADER
// or KS_VIDEOINFOHEADER2): both rectangles span biWidth x biHeight, a field
// rate doubles the height, the image size and the bit rate follow the frame
// rate the standard allows. 0xC0000272 for a frame time we do not deliver
// (the bit rate still set at 25 frames) or a header whose image size is
// unusable.
template <typename Header>
NTSTATUS ShapeIntersectedVideo(Header* h, uint32_t selectedStandard, uint32_t* sampleSize) {
  KS_BITMAPINFOHEADER& bmi = h->bmiHeader;
  if (bmi.biHeight == INT32_MIN) return STATUS_NO_MATCH;
  const FrameRateAnswer rate = ResolveFrameRate(h->AvgTimePerFrame, selectedStandard);
  if (rate.doubleHeight) {
    const int64_t doubled = int64_t(bmi.biHeight) * 2;
    if (doubled > INT32_MAX || doubled < -INT32_MAX) return STATUS_NO_MATCH;
    bmi.biHeight = static_cast<LONG>(doubled);
  }
  uint32_t size = 0;
  if (!VideoImageSize(bmi.biBitCount, bmi.biWidth, bmi.biHeight, &size)) return STATUS_NO_MATCH;
  h->rcSource.right = h->rcTarget.right = bmi.biWidth;
  h->rcSource.bottom = h->rcTarget.bottom = bmi.biHeight;
  bmi.biSizeImage = size;
  *sampleSize = size;
  const uint64_t bitRate = uint64_t(size) * rate.framesPerSecond;
  h->dwBitRate = bitRate > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(bitRate);
  if (!rate.accepted) return STATUS_NO_MATCH;
  h->AvgTimePerFrame = rate.avgTimePerFrame;
  return STATUS_SUCCESS;
}

// A set format's target size against the range: within the output bounds
// and on the granularity grid from the minimum (|bottom| for the height).
bool OutputSizeOnGrid(const KS_VIDEO_STREAM_CONFIG_CAPS& caps, int32_t right, int32_t bottom);
