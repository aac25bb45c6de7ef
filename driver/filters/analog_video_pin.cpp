/*
 * Describes the video capture and video port pins of an analog capture filter: the data ranges and
 * allocator framing they publish, how a client's range is intersected with them, how a format
 * being set is checked, and how a DMA channel is driven through kernel streaming state changes.
 * Acquire configures the decoder from the connection format, opens and configures the stream, and
 * sets accepting. Process then maps each client buffer and submits it under the pin lock, and
 * Notify hands completed buffers to Deliver, which fills headers, counters and mutes. Pause, Stop
 * and Close return what the stream holds, and SetDataFormat resizes the framing and replays state
 * steps on a running pin.
 */
#include "driver/filters/analog_video_pin.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_stream.h"
#include "driver/device/driver_state.h"
#include "driver/device/front_end_power.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/capture_pin_steps.h"
#include "driver/os/os_services.h"
#include "platform/ks/ks_guids.h"

using namespace AnalogVideo;

namespace {

// ---------------------------------------------------------------------------
// Data ranges and framing
// ---------------------------------------------------------------------------
constexpr uint32_t kRangeStandards = 0x40011;
// Frame count of the allocator framing item; SetDataFormat writes it back into each pin's edited
// copy.
constexpr uint32_t kDescriptorFrames = 25;
// Default frame size of the shared framing; SetDataFormat replaces it per pin with the checked
// format's image size.
constexpr uint32_t kDescriptorFrameSize = 230400;

// The values that differ between the published ranges; MakeVideoRange fills in everything else
// identically for each range.
struct RangeShape {
  uint32_t standards;
  SIZE input;
  SIZE minimum;
  SIZE maximum;
  int32_t defaultWidth;
  int32_t defaultHeight;
  uint32_t defaultImage;
  int32_t minBits;
  int32_t maxBits;
};

// Builds a YUY2 VIDEOINFO range whose cropping and output limits are both the shape's minimum and
// maximum, on a grid of one pixel, spanning both frame intervals, with a 16-bit default header.
constexpr KS_DATARANGE_VIDEO MakeVideoRange(const RangeShape& s) {
  KS_DATARANGE_VIDEO r{};
  // FormatSize is the full KS_DATARANGE_VIDEO, which IntersectVideoRange and CheckVideoFormat
  // require before reading caps or header.
  r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  r.DataRange.SampleSize = s.defaultImage;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  r.DataRange.SubFormat = MEDIASUBTYPE_YUY2;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  r.bFixedSizeSamples = 1;
  r.bTemporalCompression = 1;
  KS_VIDEO_STREAM_CONFIG_CAPS& c = r.ConfigCaps;
  c.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  c.VideoStandard = s.standards;
  c.InputSize = s.input;
  c.MinCroppingSize = s.minimum;
  c.MaxCroppingSize = s.maximum;
  c.CropGranularityX = 1;
  c.CropGranularityY = 1;
  c.CropAlignX = 1;
  c.CropAlignY = 1;
  c.MinOutputSize = s.minimum;
  c.MaxOutputSize = s.maximum;
  c.OutputGranularityX = 1;
  c.OutputGranularityY = 1;
  // The interval range runs from Frame60 to Frame50, so both field rates fall inside one range.
  c.MinFrameInterval = FrameTime::Frame60;
  c.MaxFrameInterval = FrameTime::Frame50;
  c.MinBitsPerSecond = s.minBits;
  c.MaxBitsPerSecond = s.maxBits;
  KS_VIDEOINFOHEADER& h = r.VideoInfoHeader;
  // The default header starts at the Frame60 interval; ConfigureDecoder later overwrites the
  // connection's interval with the rate the decoder reports.
  h.AvgTimePerFrame = FrameTime::Frame60;
  h.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  h.bmiHeader.biWidth = s.defaultWidth;
  h.bmiHeader.biHeight = s.defaultHeight;
  h.bmiHeader.biPlanes = 1;
  h.bmiHeader.biBitCount = 16;
  h.bmiHeader.biCompression = kYuy2;
  h.bmiHeader.biSizeImage = s.defaultImage;
  return r;
}

// The default picture is 768x480 although the maximum is 768x576; defaultImage is also the range's
// SampleSize.
constexpr RangeShape kStandardShape = {kRangeStandards, {768, 576}, {160, 120}, {768, 576}, 768, 480,
                                       737281,          36864000,   212336640};
constexpr RangeShape kHdShape = {kRangeStandards, {1920, 1080}, {720, 576}, {1920, 1080}, 1920, 1080,
                                 4147201,         69120000,     995328000};
// Same sizes and bit rates as the first HD shape, but with a standards mask of 0.
constexpr RangeShape kHdSecondShape = {0,    {1920, 1080}, {720, 576}, {1920, 1080}, 1920,
                                       1080, 4147201,      69120000,   995328000};

const KS_DATARANGE_VIDEO kStandardRange = MakeVideoRange(kStandardShape);
// Both HD ranges are listed in kVideoCaptureRangesHd and picked by index through
// VideoCaptureRange.
const KS_DATARANGE_VIDEO kHdRanges[2] = {MakeVideoRange(kHdShape), MakeVideoRange(kHdSecondShape)};
// Video port range: video major type with no subtype and no specifier.
const KSDATARANGE kVideoPortRange = {.FormatSize = sizeof(KSDATARANGE),
                                     .MajorFormat = KSDATAFORMAT_TYPE_VIDEO,
                                     .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                     .Specifier = KSDATAFORMAT_SPECIFIER_NONE};

// Minimum and maximum equal with zero stepping, so a framing range built from it allows exactly
// one frame size.
constexpr KS_FRAMING_RANGE FrameSizes(ULONG bytes) {
  return KS_FRAMING_RANGE{bytes, bytes, 0};
}

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
bool SameGuid(const GUID& a, const GUID& b) {
  // Byte comparison, so two GUIDs match only if all 16 bytes are equal.
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Reads a structure from a byte offset into a format buffer by copying it, so the offset needs no
// alignment for T.
template <typename T>
T Load(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Widened before negation so INT32_MIN maps to 2147483648 instead of overflowing; used for
// heights, which are negative for top-down bitmaps.
int64_t Magnitude(int32_t v) {
  return v < 0 ? -int64_t(v) : int64_t(v);
}

// The part of a range the intersection compares: the KSDATAFORMAT, the four
// u32 after it, and the stream configuration caps.
constexpr size_t kCompareHead = sizeof(KSDATARANGE) + 4 * sizeof(uint32_t);
// Offset of the caps in a video range; the static assert below ties it to the end of the compared
// prefix so the two comparisons cover one contiguous span.
constexpr size_t kCapsOffset = offsetof(KS_DATARANGE_VIDEO, ConfigCaps);
constexpr size_t kHeaderOffset = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader);
static_assert(kCompareHead == kCapsOffset);
// VIDEOINFO2 ranges keep their header at the same offset, so one offset reads either header kind
// from a caller range.
static_assert(offsetof(KS_DATARANGE_VIDEO2, VideoInfoHeader) == kHeaderOffset);

// A missing settings object reads as standard 0, which VideoPortLines625 treats as no selection.
uint32_t SelectedStandardOf(const AnalogVideoSettings* settings) {
  return settings != nullptr ? settings->selectedStandard : 0;
}

// The tuner relay's way to the next buffer's flags.
void SetVideoPinFlags(CCapturePinBase* pin, uint32_t flags) {
  // The kind check guards the downcast: a relay call for a VBI or other pin is ignored.
  if (pin != nullptr && pin->kind == PinKind::Video)
    static_cast<CVideoCapturePin*>(pin)->SetPendingFlags(flags);
}

// The frame info sits right after the stream header, and only headers at least kFrameHeaderSize
// long carry it; Initialize asks for headers of that size.
KS_FRAME_INFO* FrameInfoOf(PKSSTREAM_HEADER header) {
  if (header == nullptr || header->Size < kFrameHeaderSize) return nullptr;
  return reinterpret_cast<KS_FRAME_INFO*>(header + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor parts
// ---------------------------------------------------------------------------
const PKSDATARANGE kVideoCaptureRanges[1] = {
    const_cast<PKSDATARANGE>(&kStandardRange.DataRange),
};
// Two HD ranges, both built from the HD shapes above.
const PKSDATARANGE kVideoCaptureRangesHd[2] = {
    const_cast<PKSDATARANGE>(&kHdRanges[0].DataRange),
    const_cast<PKSDATARANGE>(&kHdRanges[1].DataRange),
};
const PKSDATARANGE kVideoPortRanges[1] = {const_cast<PKSDATARANGE>(&kVideoPortRange)};

// One framing item of kernel nonpaged memory, given as preferences only, with a fixed frame size;
// each pin edits its own copy in SetDataFormat.
const KSALLOCATOR_FRAMING_EX kVideoCaptureFraming = {
    .CountItems = 1,
    .PinFlags = 0,
    .OutputCompression = {1, 1, 0},
    .PinWeight = 0,
    .FramingItem = {{.MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED,
                     .Flags =
                         KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY,
                     .Frames = kDescriptorFrames,
                     .FileAlignment = 0,
                     .PhysicalRange = FrameSizes(kDescriptorFrameSize),
                     .FramingRange = {FrameSizes(kDescriptorFrameSize), 0, 0}}},
};

// Index 0 or 1 picks that HD range and any larger index falls back to the second, e.g. index 5
// yields kHdRanges[1]; the standard range ignores the index.
const KS_DATARANGE_VIDEO& VideoCaptureRange(bool hd, uint32_t index) {
  return hd ? kHdRanges[index < 2 ? index : 1] : kStandardRange;
}

// ---------------------------------------------------------------------------
// Intersection
// ---------------------------------------------------------------------------
NTSTATUS IntersectVideoRange(const KSDATARANGE* caller, const KSDATARANGE* descriptor,
                             uint32_t selectedStandard, ULONG bufferSize, void* data, ULONG* dataSize) {
  // A missing range or size pointer fails before anything is written to dataSize.
  if (caller == nullptr || descriptor == nullptr || dataSize == nullptr) return STATUS_UNSUCCESSFUL;
  ULONG resultSize = 0;
  bool second = false;
  // The caller's specifier picks the answer's size: VIDEOINFO requires the descriptor to be
  // exactly a KS_DATARANGE_VIDEO, VIDEOINFO2 requires the caller to be exactly a
  // KS_DATARANGE_VIDEO2.
  if (SameGuid(caller->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
    resultSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    if (descriptor->FormatSize != sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
  } else if (SameGuid(caller->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2)) {
    resultSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2);
    second = true;
    if (caller->FormatSize != sizeof(KS_DATARANGE_VIDEO2)) return STATUS_NO_MATCH;
  } else {
    *dataSize = 0;
    return STATUS_NO_MATCH;
  }
  *dataSize = resultSize;
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (data == nullptr) return STATUS_UNSUCCESSFUL;
  if (bufferSize < resultSize) return STATUS_BUFFER_TOO_SMALL;

  // The caller's range is read only as far as it reaches: a short one
  // cannot carry caps or a header.
  const ULONG callerNeeds = second ? ULONG(sizeof(KS_DATARANGE_VIDEO2)) : ULONG(sizeof(KS_DATARANGE_VIDEO));
  // Both ranges must reach past their headers before any byte beyond the KSDATARANGE is read.
  if (caller->FormatSize < callerNeeds || descriptor->FormatSize < sizeof(KS_DATARANGE_VIDEO)) {
    return STATUS_NO_MATCH;
  }
  const auto* callerBytes = reinterpret_cast<const uint8_t*>(caller);
  const auto* descriptorBytes = reinterpret_cast<const uint8_t*>(descriptor);
  // The prefix compared covers FormatSize, SampleSize, the three GUIDs and the four u32 after
  // them, and the caps must match as well, all byte for byte; any difference is no match.
  if (std::memcmp(callerBytes, descriptorBytes, kCompareHead) != 0 ||
      std::memcmp(callerBytes + kCapsOffset, descriptorBytes + kCapsOffset,
                  sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) != 0) {
    return STATUS_NO_MATCH;
  }

  // Zero-initialised so bytes that neither the copy nor the shaping writes go out as zero; both
  // members start with the same KSDATAFORMAT, so v1.DataFormat addresses the format of either.
  union {
    KS_DATAFORMAT_VIDEOINFOHEADER v1;
    KS_DATAFORMAT_VIDEOINFOHEADER2 v2;
  } result{};
  // Major type, subtype and specifier come from the descriptor; FormatSize and SampleSize are then
  // replaced.
  std::memcpy(&result.v1.DataFormat, descriptor, sizeof(KSDATAFORMAT));
  result.v1.DataFormat.FormatSize = resultSize;
  uint32_t sampleSize = 0;
  NTSTATUS status;
  if (second) {
    // The header is the caller's, reshaped by ShapeIntersectedVideo for the selected standard,
    // which also gives the sample size.
    result.v2.VideoInfoHeader2 = Load<KS_VIDEOINFOHEADER2>(callerBytes + kHeaderOffset);
    status = ShapeIntersectedVideo(&result.v2.VideoInfoHeader2, selectedStandard, &sampleSize);
  } else {
    result.v1.VideoInfoHeader = Load<KS_VIDEOINFOHEADER>(callerBytes + kHeaderOffset);
    status = ShapeIntersectedVideo(&result.v1.VideoInfoHeader, selectedStandard, &sampleSize);
  }
  result.v1.DataFormat.SampleSize = sampleSize;
  // The answer is copied out even when shaping failed, and shaping's status is what the caller
  // sees.
  std::memcpy(data, &result, resultSize);
  return status;
}

NTSTATUS VideoCaptureIntersect(PVOID context, PIRP irp, PKSP_PIN, PKSDATARANGE callerRange,
                               PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
  // The context passed in is the filter; its Context must hold the capture filter object.
  auto* filter = static_cast<PKSFILTER>(context);
  if (filter == nullptr || irp == nullptr || filter->Context == nullptr) return STATUS_UNSUCCESSFUL;
  CAnalogCaptureFilter* filterContext = AnalogCaptureFilterOf(filter);
  if (filterContext == nullptr) return STATUS_UNSUCCESSFUL;
  // The front end must exist, the usage must be granted and a video adapter must be present before
  // the decoder is asked anything.
  FrontEndRecord* frontEnd = filterContext->GetFrontEnd(filter);
  if (frontEnd == nullptr || filterContext->AcquireUsage(1, filter) != Status::Ok ||
      frontEnd->videoAdapter == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  uint32_t code = 0;
  // The decoder's standard must be readable for the intersection to go on; the selected standard
  // from the settings is what shapes the answer.
  if (frontEnd->videoAdapter->GetStandard(&code) != Status::Ok) return STATUS_UNSUCCESSFUL;
  return IntersectVideoRange(callerRange, descriptorRange, SelectedStandardOf(filterContext->Settings()),
                             bufferSize, data, dataSize);
}

// ---------------------------------------------------------------------------
// Set format checks
// ---------------------------------------------------------------------------
NTSTATUS CheckVideoFormat(KSDATAFORMAT* format, const KSDATARANGE* range, uint32_t* imageSize) {
  // Checks a format being set against the range it matched and gives back the image size that
  // SetDataFormat uses as the frame size.
  if (format == nullptr || range == nullptr || imageSize == nullptr) return STATUS_UNSUCCESSFUL;
  auto* bytes = reinterpret_cast<uint8_t*>(format);
  const auto* rangeBytes = reinterpret_cast<const uint8_t*>(range);
  size_t rectOffset, bmiOffset;
  // Each specifier has its own minimum sizes for format and range and its own offsets of rcTarget
  // and bmiHeader after the KSDATAFORMAT.
  if (SameGuid(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2)) {
    if (format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2) ||
        range->FormatSize < sizeof(KS_DATARANGE_VIDEO2)) {
      return STATUS_UNSUCCESSFUL;
    }
    rectOffset = sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER2, rcTarget);
    bmiOffset = sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER2, bmiHeader);
  } else if (SameGuid(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
    if (format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) ||
        range->FormatSize < sizeof(KS_DATARANGE_VIDEO)) {
      return STATUS_UNSUCCESSFUL;
    }
    rectOffset = sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, rcTarget);
    bmiOffset = sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader);
  } else {
    return STATUS_NO_MATCH;
  }
  // Caps come from the range, bitmap header and target from the format being set.
  const auto caps = Load<KS_VIDEO_STREAM_CONFIG_CAPS>(rangeBytes + kCapsOffset);
  const auto bmi = Load<KS_BITMAPINFOHEADER>(bytes + bmiOffset);
  auto target = Load<RECT>(bytes + rectOffset);
  // For VIDEOINFO only, an empty target takes the bitmap's size and is written back into the
  // format, e.g. a target of right 0 with a 720x480 bitmap becomes right 720, bottom 480.
  if (rectOffset == sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, rcTarget) &&
      (target.right == 0 || target.bottom == 0)) {
    target.right = bmi.biWidth;
    target.bottom = bmi.biHeight;
    std::memcpy(bytes + rectOffset, &target, sizeof target);
  }
  // The port writes rcTarget's lines of rcTarget.right YUY2 pixels, two
  // bytes each, into lines of the header's stride: a header of fewer bits a
  // pixel, or a target beyond its bitmap, would have it write past the frame.
  if (bmi.biBitCount < 16 || bmi.biHeight == INT32_MIN) return STATUS_NO_MATCH;
  // The target must lie on the output grid of the range's caps.
  if (!OutputSizeOnGrid(caps, target.right, target.bottom)) return STATUS_NO_MATCH;
  // Heights compare by magnitude because a top-down bitmap has a negative height, e.g. bottom 480
  // against biHeight -480 passes.
  if (int64_t(target.right) > int64_t(bmi.biWidth) || Magnitude(target.bottom) > Magnitude(bmi.biHeight)) {
    return STATUS_NO_MATCH;
  }
  uint32_t required = 0;
  // The header's image size must reach at least the size computed from depth, width and height; a
  // larger one is accepted and returned as is.
  if (!VideoImageSize(bmi.biBitCount, bmi.biWidth, bmi.biHeight, &required)) return STATUS_NO_MATCH;
  if (bmi.biSizeImage < required) return STATUS_NO_MATCH;
  *imageSize = bmi.biSizeImage;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Format query and decoder windows
// ---------------------------------------------------------------------------
bool QueryVideoCaptureFormat(const RECT& target, const KS_BITMAPINFOHEADER* bmi, bool fifty,
                             uint32_t vbiLines, VideoCaptureFormat* out) {
  // Turns a target and bitmap header into the capture geometry: size, stride, field flags, VBI
  // line count and frame size.
  if (bmi == nullptr || out == nullptr) return false;
  VideoCaptureFormat f{};
  // Flags start from the field rate's own set and are narrowed below by the number of lines.
  f.captureFlags = fifty ? kFlags50Hz : kFlags60Hz;
  f.frameTime = fifty ? FrameTime::Frame50 : FrameTime::Frame60;
  f.width = target.right;
  f.height = target.bottom;
  f.formatCode = bmi->biBitCount;
  f.fourcc = bmi->biCompression;
  // Width must be positive and height nonzero; INT32_MIN is refused because its magnitude is taken
  // below.
  if (f.width <= 0 || f.height == 0 || f.height == INT32_MIN) return false;
  // YVU9 stride follows the target width, e.g. 9 bits at width 320 gives 360 bytes; other formats
  // take the stride from the bitmap width.
  if (f.fourcc == kYvu9) {
    f.stride = static_cast<uint32_t>(uint64_t(bmi->biBitCount) * uint64_t(f.width) / 8);
  } else if (!VideoStride(bmi->biBitCount, bmi->biWidth, &f.stride)) {
    return false;
  }
  const int64_t lines = Magnitude(f.height);
  // A picture no taller than one field, at most 288 lines at 50 Hz or 240 at 60 Hz, switches from
  // both fields to a single field, e.g. 320x240 at 60 Hz.
  if ((f.frameTime == FrameTime::Frame50 && lines <= 288) ||
      (f.frameTime == FrameTime::Frame60 && lines <= 240)) {
    f.captureFlags = (f.captureFlags & ~kFlagBothFields) | kFlagSingleField;
  }
  // 1440x525 and 1280x720 become wide frames and lose the single-field flag.
  if ((lines == 525 && f.width == 1440) || (lines == 720 && f.width == 1280)) {
    f.captureFlags = (f.captureFlags & ~kFlagSingleField) | kFlagWideFrame;
  }
  // 1440x1050 and 1920x1080 take both the wide-frame and the single-field flags.
  if ((lines == 1050 && f.width == 1440) || (lines == 1080 && f.width == 1920)) {
    f.captureFlags |= kFlagWideFrame | kFlagSingleField;
  }
  // Wide frames carry no VBI lines; otherwise 50 Hz uses the pin's vbiLines and 60 Hz uses 12.
  f.vbiLines = (f.captureFlags & kFlagWideFrame) ? 0 : (fifty ? vbiLines : 12);
  // Computed in 64 bits, e.g. 480 lines at a 1440-byte stride give 691200; a zero stride or a size
  // beyond 32 bits fails.
  const uint64_t frame = uint64_t(lines) * f.stride;
  if (f.stride == 0 || frame > UINT32_MAX) return false;
  f.frameSize = static_cast<uint32_t>(frame);
  *out = f;
  return true;
}

// The first window runs over columns 0 to 720 from firstActiveLine for activeLines lines; the
// second covers from vbiFirstLine to the line before the active area, 1440 pixels wide.
VideoOutputFormat DecoderWindow(uint32_t firstActiveLine, uint32_t activeLines, uint32_t outputHeight,
                                uint32_t outputWidth, uint32_t portFlag, uint32_t scalerSwitch,
                                uint32_t vbiFirstLine) {
  VideoOutputFormat w{};
  w.x0 = 0;
  w.y0 = int32_t(firstActiveLine);
  w.x1 = 720;
  w.y1 = int32_t(firstActiveLine + activeLines);
  w.outputLines = uint16_t(outputHeight);
  w.outputPixels = uint16_t(outputWidth);
  w.fieldModeEnable = 0;
  w.secondWindowEnable = portFlag;
  w.scalingOn = scalerSwitch;
  w.secondX0 = 0;
  w.secondY0 = int32_t(vbiFirstLine);
  w.secondX1 = 720;
  // Signed arithmetic, so a first active line of 0 yields -1 rather than wrapping.
  w.secondY1 = int32_t(firstActiveLine) - 1;
  w.secondOutputPixels = 1440;
  w.reserved = 0;
  return w;
}

// At 50 Hz the active area starts at 22 and spans 288 lines, at 60 Hz it starts at 17 and spans
// 240; kFlagFrameLines doubles the span, e.g. 576.
VideoOutputFormat CaptureWindow(bool fifty, const VideoCaptureFormat& format, uint32_t vbiFirstLine) {
  const uint32_t first = fifty ? 22 : 17;
  uint32_t active = fifty ? 288 : 240;
  if (format.captureFlags & kFlagFrameLines) active *= 2;
  uint32_t height = static_cast<uint32_t>(Magnitude(format.height));
  // With the low three flag bits all set the decoder outputs half the height, e.g. 480 becomes
  // 240.
  if ((format.captureFlags & 7) == 7) height /= 2;
  return DecoderWindow(first, active, height, uint32_t(format.width), 1, 1, fifty ? vbiFirstLine - 2 : 5);
}

// The encoder feed gets an unscaled 720-pixel window with no second window, its output height
// equal to the active lines.
VideoOutputFormat VideoPortWindow(bool lines625, uint32_t vbiFirstLine) {
  const uint32_t first = lines625 ? 24 : 22;
  const uint32_t active = lines625 ? 288 : 240;
  return DecoderWindow(first, active, active, 720, 0, 0, lines625 ? vbiFirstLine : 10);
}

// A nonzero selected standard decides by its 625-line mask; with none, the decoder's standard code
// decides, and codes outside the lists fall back to a field rate status of 0.
bool VideoPortLines625(uint32_t selectedStandard, uint32_t standardCode, uint32_t fieldRateStatus) {
  if (selectedStandard != 0) return (selectedStandard & AnalogStandard::Lines625Mask) != 0;
  switch (standardCode) {
    case 1:
    case 3:
    case 5:
    case 6:
      return true;
    case 2:
    case 4:
    case 7:
      return false;
    default:
      return fieldRateStatus == 0;
  }
}

// Counts 16-bit words whose two bytes are both zero; a final odd byte is not counted, e.g. 5 bytes
// check two words.
uint32_t CountZeroWords(const void* data, uint32_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t zeros = 0;
  for (uint32_t i = 0; i + 1 < bytes; i += 2) zeros += (p[i] | p[i + 1]) == 0;
  return zeros;
}

// Writes the value in 4-byte steps and leaves a tail of fewer than 4 bytes untouched, e.g. 10
// bytes get 8 written.
void FillWords(void* data, uint32_t bytes, uint32_t value) {
  auto* p = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(p + i, &value, 4);
}

// ---------------------------------------------------------------------------
// Video capture pin
// ---------------------------------------------------------------------------
CVideoCapturePin::CVideoCapturePin()
    : CCapturePinBase(PinKind::Video), vbiFirstLine(g_mceVariant ? 6 : 7), vbiLines(g_mceVariant ? 18 : 17) {}

// Frees a spare page still held; ReleaseStream normally frees it and clears the pointer first.
CVideoCapturePin::~CVideoCapturePin() {
  delete format.sparePage;
  format.sparePage = nullptr;
}

// Atomic exchange, as the tuner relay can set flags while Deliver takes them.
void CVideoCapturePin::SetPendingFlags(uint32_t flags) {
  InterlockedExchange(&pendingFlags, static_cast<LONG>(flags));
}

// Returns and clears in one step, so each flag set reaches exactly one delivered buffer.
uint32_t CVideoCapturePin::TakePendingFlags() {
  return static_cast<uint32_t>(InterlockedExchange(&pendingFlags, 0));
}

// formatSize, set by ConfigureDecoder, picks the header kind; any other value reads the VIDEOINFO
// header.
int64_t CVideoCapturePin::FrameTime() const {
  return formatSize == sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2) ? videoInfo.v2.AvgTimePerFrame
                                                              : videoInfo.v1.AvgTimePerFrame;
}

uint32_t CVideoCapturePin::ImageSize() const {
  return formatSize == sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2) ? videoInfo.v2.bmiHeader.biSizeImage
                                                              : videoInfo.v1.bmiHeader.biSizeImage;
}

// Requests usage on the front ends, creates the base pin, then binds the filter, settings and
// registry tunables; failing filter or settings fails the creation.
NTSTATUS CVideoCapturePin::Initialize(PKSPIN ksPin, PIRP irp) {
  CCaptureDevice* card = ksPin != nullptr ? GetDevice(ksPin) : nullptr;
  if (card == nullptr) return STATUS_UNSUCCESSFUL;
  RequestUsageOnAllFrontEnds(card, 1);
  NTSTATUS status = Create(ksPin, irp);
  if (!NT_SUCCESS(status)) return status;
  formatSize = 0;
  // Stream headers are sized so FrameInfoOf finds a KS_FRAME_INFO after each.
  ksPin->StreamHeaderSize = kFrameHeaderSize;
  // Lets the tuner relay reach this pin's flags through SetVideoPinFlags.
  g_videoPinSetPendingFlags = &SetVideoPinFlags;
  filterContext = AnalogCaptureFilterOfPin(ksPin);
  settings = filterContext != nullptr ? filterContext->Settings() : nullptr;
  if (filterContext == nullptr || settings == nullptr) return STATUS_UNSUCCESSFUL;
  COsRegistry* registry = services->CreateRegistry(nullptr);
  if (registry != nullptr) {
    constexpr const char* kSubkey = "AnlgVideoCap";
    registry->ReadDword("EarlyCheckWindow", &earlyCheckWindow, kSubkey, kDefaultEarlyCheckWindow);
    registry->ReadDword("EarlyMuteNumber", &earlyMuteNumber, kSubkey, kDefaultEarlyMuteNumber);
    // fillDataFromRegistry records whether VideoFillData was read successfully, so
    // ConfigureDecoder keeps that value instead of the YUY2 default.
    fillDataFromRegistry =
        registry->ReadDword("VideoFillData", &fillData, kSubkey, kDefaultFillData) == Status::Ok ? 1 : 0;
    registry->ReadDword("ForceMute", &forceMute, kSubkey, 0);
    registry->ReadDword("MuteVideoInChannelChange", &channelChangeMuteFrames, kSubkey,
                        kDefaultChannelChangeMute);
    delete registry;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CVideoCapturePin::Close(PIRP) {
  // A pin whose Acquire failed half-way never stopped: its stream goes back
  // to the bridge here, or the channel would stay taken.
  if (stream != nullptr) {
    ReleaseStream(GetFrontEndFromPin(pin), GetDevice(pin));
    delete clock;
    clock = nullptr;
  }
  // A streaming usage still held from Acquire is given back here when Stop never ran.
  if (usageHeld) {
    if (filterContext != nullptr) filterContext->ReleaseUsage(kStreamingUsage);
    usageHeld = 0;
  }
  delete lock;
  lock = nullptr;
  delete dummyPage;
  dummyPage = nullptr;
  return STATUS_SUCCESS;
}

// Reads the decoder's standard and field rate, copies the connection format into the pin with the
// measured frame time, derives the capture format, publishes it on the front end and programs and
// enables the decoder output window.
DrvStatus CVideoCapturePin::ConfigureDecoder(FrontEndRecord* fe) {
  // The format query: the decoder's standard and field rate give the frame
  // time and the capture flags, which the VBI pin reads from the front end.
  if (fe->captureFlags == nullptr) fe->captureFlags = &fe->captureFlagsWord;
  *fe->captureFlags = 3;
  CVideoDecoderAdapter* adapter = fe->videoAdapter;
  if (adapter == nullptr) return kNoVideoAdapter;
  uint32_t fieldRate = 0;
  if (adapter->GetStandard(&standardCode) != Status::Ok ||
      adapter->GetStatus(&fieldRate, 0, 0) != Status::Ok) {
    return kDecoderRefused;
  }
  // A field rate status of 0 is taken as 50 Hz throughout this code.
  const bool fifty = fieldRate == 0;

  const KSDATAFORMAT* connection = pin->ConnectionFormat;
  if (connection == nullptr) return kDecoderRefused;
  const auto* bytes = reinterpret_cast<const uint8_t*>(connection);
  const KS_BITMAPINFOHEADER* bmi;
  RECT target;
  // VIDEOINFO2 is tried first; either way the pin keeps its own copy of the header with
  // AvgTimePerFrame replaced by the decoder's rate, so FrameTime reports what the decoder
  // measured.
  if (SameGuid(connection->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO2) &&
      connection->FormatSize >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2)) {
    formatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER2);
    std::memcpy(&videoInfo.v2, bytes + sizeof(KSDATAFORMAT), sizeof(KS_VIDEOINFOHEADER2));
    videoInfo.v2.AvgTimePerFrame = fifty ? FrameTime::Frame50 : FrameTime::Frame60;
    bmi = &videoInfo.v2.bmiHeader;
    target = videoInfo.v2.rcTarget;
  } else if (SameGuid(connection->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) &&
             connection->FormatSize >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
    formatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    std::memcpy(&videoInfo.v1, bytes + sizeof(KSDATAFORMAT), sizeof(KS_VIDEOINFOHEADER));
    videoInfo.v1.AvgTimePerFrame = fifty ? FrameTime::Frame50 : FrameTime::Frame60;
    bmi = &videoInfo.v1.bmiHeader;
    target = videoInfo.v1.rcTarget;
  } else {
    return kDecoderRefused;
  }
  if (!QueryVideoCaptureFormat(target, bmi, fifty, vbiLines, &current)) return kDecoderRefused;
  // Width, height and flags on the front end are what the VBI pin reads.
  fe->captureWidth = uint32_t(current.width);
  fe->captureHeight = uint32_t(current.height);
  fourcc = current.fourcc;
  // Without a registry fill value, YUY2 uses the default fill.
  if (!fillDataFromRegistry && fourcc == kYuy2) fillData = kDefaultFillData;
  *fe->captureFlags = current.captureFlags;

  // The decoder output configuration reads the standard and the field rate
  // again: its window and the lines the channel skips follow this read.
  if (adapter->GetStandard(&standardCode) != Status::Ok ||
      adapter->GetStatus(&fieldRate, 0, 0) != Status::Ok) {
    return kDecoderRefused;
  }
  const bool fiftyNow = fieldRate == 0;
  // VBI lines follow the second read of the field rate, the same one the window uses.
  current.vbiLines = (current.captureFlags & kFlagWideFrame) ? 0 : (fiftyNow ? vbiLines : 12);
  const VideoOutputFormat window = CaptureWindow(fiftyNow, current, vbiFirstLine);
  if (adapter->SetOutputFormat(fe->videoOutput, fe->videoParameter, &window) != Status::Ok ||
      adapter->EnableOutput(fe->videoOutput, 1, 0) != Status::Ok) {
    return kDecoderRefused;
  }
  // Marks the video output as running so Stop knows it must be disabled.
  fe->decoderOutputState |= kVideoOutputRunning;
  return Status::Ok;
}

// Copies the current capture format into the DMA channel's words, with the height as a magnitude,
// and caches the frame size that Process checks buffers against.
void CVideoCapturePin::FillStreamFormat() {
  DmaChannelFormat& c = format.channel;
  c.words[0] = current.formatCode & 0xFFFF;
  c.words[1] = uint32_t(current.width);
  c.words[2] = static_cast<uint32_t>(Magnitude(current.height));
  c.words[3] = current.stride;
  c.words[4] = current.vbiLines;
  c.words[5] = 0;
  c.flags = current.captureFlags;
  c.streamType = DmaStreamType::Video;
  frameSize = current.frameSize;
}

// Order matters: clock, decoder, stream, spare page and channel format, usage, stream
// configuration, then accepting; a stream, clock or spare page already present is reused.
NTSTATUS CVideoCapturePin::Acquire() {
  sequence = 0;
  if (clock == nullptr) {
    clock = CreatePinClock(pin);
    if (clock == nullptr) return STATUS_UNSUCCESSFUL;
  }
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  CCaptureDevice* card = GetDevice(pin);
  if (fe == nullptr || card == nullptr) return STATUS_UNSUCCESSFUL;
  if (ConfigureDecoder(fe) != Status::Ok) return STATUS_UNSUCCESSFUL;
  if (stream == nullptr) {
    CBridgeDevice* bridge = fe->bridge != nullptr ? fe->bridge : card->bridge;
    if (bridge == nullptr || bridge->OpenDmaStream(fe->videoDmaChannel, &stream) != Status::Ok) {
      stream = nullptr;
      return STATUS_UNSUCCESSFUL;
    }
  }
  // A null spare page marks a channel format not yet built for this stream; ReleaseStream clears
  // it so the next Acquire builds it again.
  if (format.sparePage == nullptr) {
    const KSALLOCATOR_FRAMING_EX* framing = pin->Descriptor->AllocatorFraming;
    // The minimum frame size is the image size SetDataFormat wrote into the pin's framing; without
    // it no spare page table can be sized.
    const uint32_t minimum = framing != nullptr ? framing->FramingItem[0].FramingRange.Range.MinFrameSize : 0;
    if (minimum == 0) return STATUS_UNSUCCESSFUL;
    CDmaPage* spare = services->GetDmaPage();
    // A spare page that failed to build is freed here, since the format does not own it yet.
    if (spare == nullptr || BuildSparePageTable(spare, dummyPage, minimum) != Status::Ok) {
      delete spare;
      return STATUS_UNSUCCESSFUL;
    }
    FillStreamFormat();
    format.sparePage = spare;
    format.clock = clock;
    format.interruptSync = card->interruptSync;
    format.sink = this;
    format.maxBuffers = kMaxBuffers;
  }
  // The streaming usage is taken once and only while the filter is not marked closed; Stop and
  // Close give it back.
  if (!usageHeld && filterContext != nullptr && filterContext->closedMarker == 0 && fe->power != nullptr) {
    fe->power->AcquireCounted(kStreamingUsage);
    usageHeld = 1;
  }
  if (stream->Configure(&format) != Status::Ok) return STATUS_UNSUCCESSFUL;
  lock->Acquire();
  accepting = 1;
  lock->Release();
  // A reacquire from a running or paused state clears the front end's capture fields; an Acquire
  // from Stop resets the count bases and queues the start flags for the first buffer.
  if (pin->DeviceState != KSSTATE_STOP) {
    fe->captureWidth = 0;
    fe->captureHeight = 0;
    *fe->captureFlags = 0;
  } else {
    pictureBase = 0;
    dropBase = 0;
    WriteRelease(&pendingFlags, static_cast<LONG>(kStartFlags));
  }
  return STATUS_SUCCESS;
}

// Resets the channel-change mute and the early frame count, reconfigures decoder and channel
// format, then starts the stream.
NTSTATUS CVideoCapturePin::Run(uint32_t inTransitionFlag) {
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (fe != nullptr) fe->channelChangeFrames = 0;
  frameCount = 0;
  // A pin without a stream has nothing to start and reports success.
  if (stream == nullptr) return STATUS_SUCCESS;
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  // A run again while running: after a format change the stream was
  // released and counts from 0, so the bases take the numbers so far. A
  // decoder restart only reset the stream, whose counts run on: adding them
  // to the bases as well would double every picture number.
  const bool countsRunOn = stream->CompletedCount() != 0 || stream->DroppedCount() != 0;
  if (pin->DeviceState == KSSTATE_RUN && !countsRunOn) {
    // Counts run from 0, so one past the last picture number is added, e.g. last 99 and base 0
    // give base 100 and the new stream's first picture is numbered 100.
    if (pictureLast != 0) ++pictureLast;
    pictureBase += pictureLast;
    dropBase += dropLast;
  }
  if (ConfigureDecoder(fe) != Status::Ok) return STATUS_UNSUCCESSFUL;
  FillStreamFormat();
  stream->UpdateFormat(&format);
  lock->Acquire();
  accepting = 1;
  lock->Release();
  // A start that fails leaves the pin in Run without data; the next Pause
  // or Stop cleans up.
  if (stream->Start(inTransitionFlag) != Status::Ok) return STATUS_SUCCESS;
  // Coming from Pause, the first buffer after the start carries the start flags.
  if (pin->DeviceState == KSSTATE_PAUSE) WriteRelease(&pendingFlags, static_cast<LONG>(kStartFlags));
  return STATUS_SUCCESS;
}

// Drains completed buffers and hands each back with no data, so nothing the stream held stays with
// it.
void CVideoCapturePin::ReturnCompletedEmpty() {
  DmaBufferDescriptor d;
  while (stream->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) continue;
    CompleteBuffer(&d, 0);
    auto* pointer = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
    if (pointer == nullptr) continue;
    if (PKSSTREAM_HEADER header = pointer->StreamHeader; header != nullptr) {
      header->DataUsed = 0;
      header->Duration = 0;
      header->OptionsFlags = 0;
      header->PresentationTime.Numerator = 1;
      header->PresentationTime.Denominator = 1;
    }
    KsStreamPointerDelete(pointer);
  }
}

// The stream is always reset; it is stopped and emptied only when a rerun or a transition flag
// comes while the pin is in Run.
NTSTATUS CVideoCapturePin::Pause(uint32_t inTransitionFlag) {
  if (stream == nullptr) return STATUS_SUCCESS;
  stream->Reset();
  if ((inTransition || inTransitionFlag) && pin->DeviceState == KSSTATE_RUN) {
    lock->Acquire();
    accepting = 0;
    lock->Release();
    stream->Stop();
    ReturnCompletedEmpty();
  }
  return STATUS_SUCCESS;
}

// With a null card the stream is released but not closed, which lets Stop disable the decoder
// output before the close.
void CVideoCapturePin::ReleaseStream(FrontEndRecord* fe, CCaptureDevice* card) {
  // Process hands nothing more to the stream; what it holds comes back.
  lock->Acquire();
  accepting = 0;
  lock->Release();
  stream->Stop();
  ReturnCompletedEmpty();
  stream->Release();
  delete format.sparePage;
  format.sparePage = nullptr;
  if (card != nullptr) CloseStream(fe, card);
}

void CVideoCapturePin::CloseStream(FrontEndRecord* fe, CCaptureDevice* card) {
  // Forgotten under the pin lock first, so a Process that looks again under
  // it finds no stream rather than one being closed.
  CDmaStream* closing = DetachStream(this);
  // The front end's own bridge is preferred, then the card's.
  CBridgeDevice* bridge =
      fe != nullptr && fe->bridge != nullptr ? fe->bridge : (card ? card->bridge : nullptr);
  if (bridge != nullptr) bridge->CloseDmaStream(closing);
}

// Releases the usage first, then the stream, commits the cable mode, disables the decoder output
// unless the VBI pin still uses it, and closes the stream and clock.
NTSTATUS CVideoCapturePin::Stop() {
  frameCount = 0;
  if (usageHeld) {
    if (filterContext != nullptr) filterContext->ReleaseUsage(kStreamingUsage);
    usageHeld = 0;
  }
  if (stream == nullptr) return STATUS_SUCCESS;
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  CCaptureDevice* card = GetDevice(pin);

  // The card is withheld so the channel is closed only after the decoder output is dealt with
  // below.
  ReleaseStream(fe, nullptr);
  if (fe != nullptr) {
    // A pending mode of 2 becomes the mode, anything else sets 1, and the result is persisted.
    fe->cableMode = fe->pendingCableMode == 2 ? 2 : 1;
    fe->pendingCableMode = 0;
    if (card != nullptr && card->registry != nullptr) {
      card->registry->WriteDword("CableMode_Default", fe->cableMode, "Parameters");
    }
  }

  // The decoder output is shared with the VBI pin; a refused disable is
  // reported, but the stream and the clock go all the same, so the channel
  // opens again on the next Acquire. It is reported as the VBI and encoder
  // pins report it, as a failure: the decoder's own 19 would read as success
  // to kernel streaming and hide an output left running.
  NTSTATUS status = STATUS_SUCCESS;
  if (fe != nullptr && !(fe->decoderOutputState & kVbiOutputRunning)) {
    if (fe->videoAdapter == nullptr || fe->videoAdapter->EnableOutput(fe->videoOutput, 0, 0) != Status::Ok) {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  // The running bit is cleared even when the disable was refused.
  if (fe != nullptr) fe->decoderOutputState &= uint8_t(~kVideoOutputRunning);

  CloseStream(fe, card);
  delete clock;
  clock = nullptr;
  format.clock = nullptr;
  return status;
}

NTSTATUS CVideoCapturePin::Process() {
  // Maps the leading buffer into a descriptor and submits a clone of it; the leading edge advances
  // only once the stream has taken the buffer.
  if (!TakesBuffers(this)) return STATUS_SUCCESS;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (leading == nullptr) return STATUS_UNSUCCESSFUL;
  PKSSTREAM_POINTER clone = nullptr;
  if (!NT_SUCCESS(KsStreamPointerClone(leading, nullptr, 0, &clone)) || clone == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The channel writes a whole frame: a buffer must hold one, and its pages
  // must fit two page tables.
  PKSSTREAM_HEADER header = clone->StreamHeader;
  if (header == nullptr || header->FrameExtent < frameSize) {
    return RefuseUnfillable(this, leading, clone, Unfillable::Short);
  }
  if (clone->Offset == nullptr || clone->Offset->Remaining > kMaxMappings) {
    return RefuseUnfillable(this, leading, clone, Unfillable::Scattered);
  }
  DmaBufferDescriptor d{};
  if (MapStreamPointer(&d, clone) != Status::Ok) {
    KsStreamPointerDelete(clone);
    return STATUS_UNSUCCESSFUL;
  }
  // The frame flags are zeroed and their address given to the stream, which is how Deliver can see
  // kBadBufferMark.
  if (KS_FRAME_INFO* info = FrameInfoOf(header); info != nullptr) {
    info->dwFrameFlags = 0;
    d.markWord = reinterpret_cast<uint32_t*>(&info->dwFrameFlags);
  }
  // Looked at again under the lock: Stop may have begun since the look
  // above, and it says so under this lock before it takes the stream down.
  DrvStatus submitted = Status::WrongStreamState;
  lock->Acquire();
  if (accepting && stream != nullptr) {
    const uint32_t state = stream->GetState();
    if (state != CDmaStream::Stopped && state != CDmaStream::Released) submitted = stream->SubmitBuffer(&d);
  }
  lock->Release();
  // A gone device goes its own way; any other refusal completes the descriptor and drops the
  // clone, leaving the leading edge where it was.
  if (submitted == Status::DeviceGone) return FailLeadingDeviceGone(leading, clone, &d);
  if (submitted != Status::Ok) {
    CompleteBuffer(&d, 0);
    KsStreamPointerDelete(clone);
    return STATUS_UNSUCCESSFUL;
  }
  KsStreamPointerAdvance(leading);
  return STATUS_SUCCESS;
}

// Completes one finished buffer: sizes and times its header, updates the counters, blanks bad or
// blank pictures, applies early and channel-change mutes, then releases the stream pointer.
void CVideoCapturePin::Deliver(DmaBufferDescriptor& d, FrontEndRecord* fe) {
  CompleteBuffer(&d, 1);
  auto* pointer = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
  if (pointer == nullptr) return;
  PKSSTREAM_HEADER header = pointer->StreamHeader;
  if (header == nullptr) {
    KsStreamPointerDelete(pointer);
    return;
  }
  // Nothing is reported or written past the buffer the client gave.
  const uint32_t used = ImageSize() < header->FrameExtent ? ImageSize() : header->FrameExtent;
  auto* data = static_cast<uint8_t*>(header->Data);
  header->DataUsed = used;
  header->Duration = FrameTime();
  header->OptionsFlags = kBufferFlags;
  header->PresentationTime.Time = d.timeStamp;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;

  if (KS_FRAME_INFO* info = FrameInfoOf(header); info != nullptr) {
    info->ExtendedHeaderSize = kFrameInfoSize;
    // Any rise in the dropped count since the previous buffer flags a discontinuity.
    if (d.droppedCount > dropLast) header->OptionsFlags |= kDataDiscontinuity;
    dropLast = d.droppedCount;
    pictureLast = d.completedCount;
    uint32_t blank = 0;
    const bool blanked = fe != nullptr && fe->videoAdapter != nullptr &&
                         fe->videoAdapter->GetSetting(kVideoLastBlank, &blank) == Status::Ok && blank != 0;
    // A buffer marked bad, or one the decoder reports as blank, is filled with kBadBufferFill.
    if ((info->dwFrameFlags == kBadBufferMark || blanked) && data != nullptr) {
      FillWords(data, used, kBadBufferFill);
    }
    info->dwFrameFlags = 0;
    // Numbers are the stream's counts plus the bases Run carried over.
    info->PictureNumber = int64_t(pictureBase) + pictureLast;
    info->DropCount = int64_t(dropBase) + dropLast;
  }
  header->OptionsFlags |= TakePendingFlags();

  // Early mute: a picture that is still mostly black (or any within the
  // first frames, or every one when forced) is replaced by the fill value.
  if (data != nullptr) {
    bool fill = false;
    if (frameCount < earlyCheckWindow) {
      // Within the check window a YUY2 picture is filled when zero words exceed a tenth of its
      // byte count, e.g. more than 69120 zero words in 691200 bytes.
      fill = fourcc == kYuy2 && CountZeroWords(data, used) > used / 10;
    }
    if (!fill && (frameCount < earlyMuteNumber || forceMute)) fill = true;
    if (fill) FillWords(data, used, fillData);
  }
  // frameCount stops at earlyCheckWindow, and Run resets it, so both early windows count from each
  // start.
  if (frameCount < earlyCheckWindow) ++frameCount;

  // Channel-change mute: empty frames after each tune.
  if (fe != nullptr && fe->channelChangeFrames <= channelChangeMuteFrames) {
    header->DataUsed = 0;
    ++fe->channelChangeFrames;
  }
  KsStreamPointerDelete(pointer);
}

void CVideoCapturePin::Notify() {
  if (stream == nullptr) return;
  FrontEndRecord* fe = frontEnd;
  bool delivered = false;
  // Every buffer that completed since the last call: one per call would
  // leave buffers behind whenever two complete between interrupts.
  for (;;) {
    // Loops until the stream is stopped or released or has no more completed buffers.
    const uint32_t state = stream->GetState();
    if (state == CDmaStream::Stopped || state == CDmaStream::Released) break;
    DmaBufferDescriptor d;
    if (stream->FetchCompleted(&d) != Status::Ok) break;
    if (!CompleteIfDeviceGone(&d)) Deliver(d, fe);
    delivered = true;
  }
  // Asks for processing once anything came back, so fresh buffers replace the ones delivered.
  if (delivered) KsPinAttemptProcessing(pin, TRUE);
}

// ---------------------------------------------------------------------------
// Video port pin
// ---------------------------------------------------------------------------
CVideoPortPin::CVideoPortPin() : CCapturePinBase(PinKind::VideoPort), vbiFirstLine(g_mceVariant ? 6 : 7) {}

NTSTATUS CVideoPortPin::Initialize(PKSPIN ksPin, PIRP irp) {
  if (ksPin == nullptr || irp == nullptr) return STATUS_UNSUCCESSFUL;
  pin = ksPin;
  settings = AnalogVideoSettingsOfPin(ksPin);
  return settings != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CVideoPortPin::Close(PIRP) {
  return STATUS_SUCCESS;
}

// Reads the decoder, records the selected standard on the front end and sets the encoder feed
// window; it neither enables nor disables that output.
NTSTATUS CVideoPortPin::ConfigureEncoderFeed() {
  if (pin == nullptr || settings == nullptr) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  CVideoDecoderAdapter* adapter = fe != nullptr ? fe->videoAdapter : nullptr;
  if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
  uint32_t code = 0, fieldRate = 0;
  if (adapter->GetStandard(&code) != Status::Ok || adapter->GetStatus(&fieldRate, 0, 0) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }
  const uint32_t selected = SelectedStandardOf(settings);
  fe->analogStandard = selected;
  const VideoOutputFormat window =
      VideoPortWindow(VideoPortLines625(selected, code, fieldRate), vbiFirstLine);
  if (adapter->SetOutputFormat(fe->encoderFeedOutput, fe->encoderParameter, &window) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Acquire and Run both reprogram the window, so a standard changed in between takes effect.
NTSTATUS CVideoPortPin::Acquire() {
  return ConfigureEncoderFeed();
}

NTSTATUS CVideoPortPin::Run(uint32_t) {
  return ConfigureEncoderFeed();
}

NTSTATUS CVideoPortPin::Pause(uint32_t) {
  return STATUS_SUCCESS;
}

// Reports only whether a front end and a video adapter exist; nothing is turned off here.
NTSTATUS CVideoPortPin::Stop() {
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (fe == nullptr) return NTSTATUS(kDecoderRefused);
  return fe->videoAdapter != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CVideoPortPin::Process() {
  return STATUS_SUCCESS;
}

// Returns the context only for a video capture pin, so callers never downcast a VBI or port pin.
CVideoCapturePin* VideoCapturePinOf(PKSPIN pin) {
  if (pin == nullptr || pin->Context == nullptr) return nullptr;
  auto* base = static_cast<CCapturePinBase*>(pin->Context);
  return base->kind == PinKind::Video ? static_cast<CVideoCapturePin*>(base) : nullptr;
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
namespace {

// The context is set on the pin before Initialize and removed together with the object when
// Initialize fails, so the pin never keeps a freed context.
template <typename Pin>
NTSTATUS CreatePin(PKSPIN pin, PIRP irp) {
  if (pin == nullptr) return STATUS_UNSUCCESSFUL;
  auto* context = new Pin();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  pin->Context = static_cast<CCapturePinBase*>(context);
  NTSTATUS status = context->Initialize(pin, irp);
  if (!NT_SUCCESS(status)) {
    delete context;
    pin->Context = nullptr;
  }
  return status;
}

// Re-runs the pin's operations so a running pin takes a new format.
NTSTATUS RerunWithNewFormat(PKSPIN pin, CVideoCapturePin* context) {
  // inTransition makes Pause stop the stream even though the pin's state still reads Run.
  context->inTransition = 1;
  NTSTATUS status = STATUS_SUCCESS;
  // Records the first failure; the && chains below then skip every later step.
  auto step = [&](NTSTATUS s) {
    if (NT_SUCCESS(status) && !NT_SUCCESS(s)) status = STATUS_UNSUCCESSFUL;
    return NT_SUCCESS(status);
  };
  switch (pin->DeviceState) {
    case KSSTATE_STOP:
      break;
    case KSSTATE_ACQUIRE:
      // From Acquire the steps end back in Acquire and Pause after a Stop, so the stream is
      // released and opened again with the new format.
      step(context->Acquire()) && step(context->Pause(1)) && step(context->Acquire()) &&
          step(context->Stop()) && step(context->Acquire()) && step(context->Pause(1));
      break;
    case KSSTATE_PAUSE:
      step(context->Acquire()) && step(context->Stop()) && step(context->Acquire()) &&
          step(context->Pause(1));
      break;
    case KSSTATE_RUN: {
      // In Run the gate input is held off so Process submits nothing while the stream is stopped,
      // released, reopened and restarted.
      PKSGATE gate = KsPinGetAndGate(pin);
      KsGateTurnInputOff(gate);
      step(context->Pause(1)) && step(context->Acquire()) && step(context->Stop()) &&
          step(context->Acquire()) && step(context->Pause(1)) && step(context->Run(1));
      KsGateTurnInputOn(gate);
      // Processing is retried once the gate is open, so waiting buffers go to the restarted
      // stream.
      KsPinAttemptProcessing(pin, TRUE);
      break;
    }
    default:
      status = STATUS_NO_MATCH;
      break;
  }
  context->inTransition = 0;
  return status;
}

// Checks the new format, sizes the pin's framing to its image size, and replays the state steps
// when the pin is not stopped.
NTSTATUS VideoCaptureSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                   const KSATTRIBUTE_LIST*) {
  if (pin == nullptr || pin->ConnectionFormat == nullptr) return STATUS_UNSUCCESSFUL;
  // The pin's own descriptor and framing, so the framing follows its format.
  if (!NT_SUCCESS(KsEdit(pin, &pin->Descriptor, kPoolTagAlloc))) return STATUS_UNSUCCESSFUL;
  auto* descriptor = const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor);
  if (descriptor->AllocatorFraming == nullptr) descriptor->AllocatorFraming = &kVideoCaptureFraming;
  if (!NT_SUCCESS(KsEdit(pin, &descriptor->AllocatorFraming, kPoolTagAlloc))) return STATUS_UNSUCCESSFUL;
  auto* framing = const_cast<KSALLOCATOR_FRAMING_EX*>(descriptor->AllocatorFraming);
  KS_FRAMING_ITEM& item = framing->FramingItem[0];
  // Frames and stepping are reset on each set; the sizes follow below only after the format
  // passes.
  item.Frames = kDescriptorFrames;
  item.PhysicalRange.Stepping = 0;
  item.FramingRange.Range.Stepping = 0;

  uint32_t imageSize = 0;
  NTSTATUS status = CheckVideoFormat(pin->ConnectionFormat, range, &imageSize);
  if (!NT_SUCCESS(status)) return status;
  // Minimum and maximum equal, so the allocator makes frames of exactly the image size, which
  // Acquire also reads for the spare page.
  item.PhysicalRange.MinFrameSize = item.PhysicalRange.MaxFrameSize = imageSize;
  item.FramingRange.Range.MinFrameSize = item.FramingRange.Range.MaxFrameSize = imageSize;

  auto* context = static_cast<CCapturePinBase*>(pin->Context);
  if (context == nullptr || pin->DeviceState == KSSTATE_STOP) return STATUS_SUCCESS;
  return RerunWithNewFormat(pin, static_cast<CVideoCapturePin*>(context));
}

// PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT.
struct DroppedFramesCurrent {
  // Layout of KSPROPERTY_DROPPEDFRAMES_CURRENT; the assert pins its size to 48 bytes.
  KSPROPERTY Property;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG AverageFrameSize;
};
static_assert(sizeof(DroppedFramesCurrent) == 48);

// Writes the picture number and drop count as Deliver computes them, and the cached frame size as
// the average; the property header in the buffer is left alone.
NTSTATUS DroppedFramesGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN pin = irp != nullptr ? KsGetPinFromIrp(irp) : nullptr;
  CVideoCapturePin* context = VideoCapturePinOf(pin);
  // Without a video capture pin or a buffer it succeeds without writing or setting Information.
  if (context == nullptr || data == nullptr) return STATUS_SUCCESS;
  auto* answer = static_cast<uint8_t*>(data);
  const LONGLONG pictures = LONGLONG(context->pictureBase) + context->pictureLast;
  const LONGLONG drops = LONGLONG(context->dropBase) + context->dropLast;
  const ULONG frame = context->frameSize;
  std::memcpy(answer + offsetof(DroppedFramesCurrent, PictureNumber), &pictures, sizeof pictures);
  std::memcpy(answer + offsetof(DroppedFramesCurrent, DropCount), &drops, sizeof drops);
  std::memcpy(answer + offsetof(DroppedFramesCurrent, AverageFrameSize), &frame, sizeof frame);
  irp->IoStatus.Information = sizeof(DroppedFramesCurrent);
  return STATUS_SUCCESS;
}

// MinData makes kernel streaming refuse buffers smaller than the full answer before the handler
// runs.
const KSPROPERTY_ITEM kDroppedFramesItems[] = {
    {.PropertyId = 0,
     .GetPropertyHandler = &DroppedFramesGet,
     .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(DroppedFramesCurrent)},
};
const KSPROPERTY_SET kVideoCapturePropertySets[] = {
    {.Set = &PROPSETID_VIDCAP_DROPPEDFRAMES, .PropertiesCount = 1, .PropertyItem = kDroppedFramesItems},
};

}  // namespace

const KSAUTOMATION_TABLE kVideoCapturePinAutomation = {
    .PropertySetsCount = 1,
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kVideoCapturePropertySets,
};

// Only the capture pin handles SetDataFormat; the port pin keeps whatever format it connected
// with.
const KSPIN_DISPATCH kVideoCapturePinDispatch = {
    .Create = &CreatePin<CVideoCapturePin>,
    .Close = &PinDispatchClose,
    .Process = &PinDispatchProcess,
    .SetDataFormat = &VideoCaptureSetDataFormat,
    .SetDeviceState = &PinDispatchSetDeviceState,
};

const KSPIN_DISPATCH kVideoPortPinDispatch = {
    .Create = &CreatePin<CVideoPortPin>,
    .Close = &PinDispatchClose,
    .Process = &PinDispatchProcess,
    .SetDeviceState = &PinDispatchSetDeviceState,
};
