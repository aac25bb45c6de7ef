// The analog capture filter's video output pins: the uncompressed YUY2
// capture pin (standard and HD variants), which streams frames through a DMA
// stream on the front end's video channel with time stamps, frame counters,
// early mute and channel-change mute, and the video port pin, which only
// points the decoder's encoder feed at the hardware encoder.
//
// What the filter descriptors take from here: the pins' dispatch tables,
// data ranges, allocator framing, intersection handler and the capture pin's
// property table.
#pragma once

#include <cstdint>

#include "driver/adapters/decoder_adapters.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"
#include "platform/ks/ksmedia.h"

// ---------------------------------------------------------------------------
// Named values
// ---------------------------------------------------------------------------
namespace AnalogVideo {
// KSSTREAM_HEADER followed by KS_FRAME_INFO.
inline constexpr uint32_t kFrameHeaderSize = 128;
inline constexpr uint32_t kFrameInfoSize = 72;
// Buffers of more mappings than two page tables hold are refused.
inline constexpr uint32_t kMaxMappings = 1024;
inline constexpr uint32_t kMaxBuffers = 25;
// What the video channel writes into a buffer's frame flags while it drops
// bad buffers, and what such a buffer is filled with.
inline constexpr uint32_t kBadBufferMark = 0xFFFFFFFF;
inline constexpr uint32_t kBadBufferFill = 0x800A800A;
inline constexpr uint32_t kYuy2 = 0x32595559;  // "YUY2"
inline constexpr uint32_t kYvu9 = 0x39555659;  // "YVU9"
// Option flags: splice point, time valid, duration valid on every buffer;
// discontinuity, type changed and time discontinuity on the first after a
// start.
inline constexpr uint32_t kBufferFlags = 0x111;
inline constexpr uint32_t kStartFlags = 0x4C;
inline constexpr uint32_t kDataDiscontinuity = 0x4;
// Settings under "AnlgVideoCap" and their defaults.
inline constexpr uint32_t kDefaultEarlyCheckWindow = 20;
inline constexpr uint32_t kDefaultEarlyMuteNumber = 5;
inline constexpr uint32_t kDefaultFillData = 0x80008000;
inline constexpr uint32_t kDefaultChannelChangeMute = 45;
// Capture flags of the format query.
inline constexpr uint32_t kFlags60Hz = 0x87;
inline constexpr uint32_t kFlags50Hz = 0x47;
inline constexpr uint32_t kFlagSingleField = 0x04;
inline constexpr uint32_t kFlagBothFields = 0x02;
inline constexpr uint32_t kFlagFrameLines = 0x10;
inline constexpr uint32_t kFlagWideFrame = 0x20;
// Decoder-output state bits of the front end.
inline constexpr uint8_t kVideoOutputRunning = 0x01;
inline constexpr uint8_t kVbiOutputRunning = 0x02;
// Usage bits a streaming pin counts on its front end.
inline constexpr uint32_t kStreamingUsage = 0x81;
// Internal results.
inline constexpr DrvStatus kDecoderRefused = 19;
inline constexpr DrvStatus kNoVideoAdapter = 80;
}  // namespace AnalogVideo

// ---------------------------------------------------------------------------
// Descriptor parts
// ---------------------------------------------------------------------------
extern const KSPIN_DISPATCH kVideoCapturePinDispatch;
extern const KSPIN_DISPATCH kVideoPortPinDispatch;
extern const KSAUTOMATION_TABLE kVideoCapturePinAutomation;
// One range for the standard variants, two for the HD variant.
extern const PKSDATARANGE kVideoCaptureRanges[1];
extern const PKSDATARANGE kVideoCaptureRangesHd[2];
// The video port pin's range: video, no subtype, no specifier.
extern const PKSDATARANGE kVideoPortRanges[1];
// 25 frames of up to 230400 bytes; a set format replaces it.
extern const KSALLOCATOR_FRAMING_EX kVideoCaptureFraming;
const KS_DATARANGE_VIDEO& VideoCaptureRange(bool hd, uint32_t index);

// Intersection handler of the video capture pins (PFNKSINTERSECTHANDLEREX).
NTSTATUS VideoCaptureIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                               PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);

// ---------------------------------------------------------------------------
// The arithmetic of the pins, apart from the kernel-streaming objects
// ---------------------------------------------------------------------------

// Steps 2-5 of the intersection: the caller's range against a descriptor
// range, the result written into `data` (FormatSize 152 or 176). Sizes first:
// 0x80000005 with a zero buffer size, 0xC0000001 without a buffer,
// 0xC0000023 for a short one; 0xC0000272 for any mismatch or a caller
// header whose image size cannot be stated (no bits or no width, a negative
// width, INT_MIN height, an image of 4 GB or more).
NTSTATUS IntersectVideoRange(const KSDATARANGE* caller, const KSDATARANGE* descriptor,
                             uint32_t selectedStandard, ULONG bufferSize, void* data, ULONG* dataSize);

// Steps 3-5 of a set format: checks the connection format's video header
// against the range and gives the image size the framing takes. A zero
// target takes biWidth x biHeight (written back into `format`). 0xC0000001
// for short formats or ranges; 0xC0000272 for another specifier, fewer than
// 16 bits a pixel, a target off the range's grid or outside biWidth x
// |biHeight|, or an image size below what the header needs.
NTSTATUS CheckVideoFormat(KSDATAFORMAT* format, const KSDATARANGE* range, uint32_t* imageSize);

// The capture format a connection header gives at the decoder's field rate.
struct VideoCaptureFormat {
  uint32_t captureFlags;
  int64_t frameTime;
  int32_t width;   // rcTarget.right
  int32_t height;  // rcTarget.bottom
  uint32_t formatCode;
  uint32_t stride;  // bytes per line
  uint32_t fourcc;
  uint32_t vbiLines;   // lines the channel skips before the picture
  uint32_t frameSize;  // |height| x stride
};
// Format query: `fifty` from the decoder's field-rate status; `vbiLines`
// is the pin's 50 Hz count. False for a header without a usable size.
bool QueryVideoCaptureFormat(const RECT& target, const KS_BITMAPINFOHEADER* bmi, bool fifty,
                             uint32_t vbiLines, VideoCaptureFormat* out);

// The decoder output window record of a capture output (video or VBI):
// first active line, active-line count (added to it for the last line),
// output size, the port flag and scaler switch, the VBI first line.
VideoOutputFormat DecoderWindow(uint32_t firstActiveLine, uint32_t activeLines, uint32_t outputHeight,
                                uint32_t outputWidth, uint32_t portFlag, uint32_t scalerSwitch,
                                uint32_t vbiFirstLine);
// The video capture pin's window for its format at 50 or 60 Hz.
VideoOutputFormat CaptureWindow(bool fifty, const VideoCaptureFormat& format, uint32_t vbiFirstLine);
// The video port pin's window for 625 or 525 lines.
VideoOutputFormat VideoPortWindow(bool lines625, uint32_t vbiFirstLine);
// 625 or 525 lines of the encoder feed: the application's standard when
// one was set, else the decoder's standard code, else its field rate.
bool VideoPortLines625(uint32_t selectedStandard, uint32_t standardCode, uint32_t fieldRateStatus);

// Zero 16-bit words in `bytes` bytes, and the 32-bit fill of bytes / 4 words.
uint32_t CountZeroWords(const void* data, uint32_t bytes);
void FillWords(void* data, uint32_t bytes, uint32_t value);

// ---------------------------------------------------------------------------
// Pins
// ---------------------------------------------------------------------------
class CVideoCapturePin : public CCapturePinBase, public INotifySink {
 public:
  CVideoCapturePin();
  ~CVideoCapturePin() override;

  NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Acquire() override;
  NTSTATUS Run(uint32_t inTransitionFlag) override;
  NTSTATUS Pause(uint32_t inTransitionFlag) override;
  NTSTATUS Stop() override;
  NTSTATUS Process() override;
  void Notify() override;

  // Flags for the next delivered buffer, in place of any still waiting
  // (the tuner relay sets them); Notify takes them.
  void SetPendingFlags(uint32_t flags);
  uint32_t TakePendingFlags();

  CAnalogCaptureFilter* filterContext = nullptr;
  AnalogVideoSettings* settings = nullptr;
  uint32_t formatSize = 0;
  union {
    KS_VIDEOINFOHEADER v1;
    KS_VIDEOINFOHEADER2 v2;
  } videoInfo = {};
  uint32_t fourcc = 0;
  LONG volatile pendingFlags = 0;
  uint32_t pictureLast = 0;
  uint32_t pictureBase = 0;
  uint32_t dropLast = 0;
  uint32_t dropBase = 0;
  uint32_t vbiFirstLine;
  uint32_t vbiLines;
  uint32_t frameCount = 0;
  uint32_t earlyCheckWindow = AnalogVideo::kDefaultEarlyCheckWindow;
  uint32_t earlyMuteNumber = AnalogVideo::kDefaultEarlyMuteNumber;
  uint32_t fillData = AnalogVideo::kDefaultFillData;
  uint32_t fillDataFromRegistry = 0;
  uint32_t forceMute = 0;
  uint32_t channelChangeMuteFrames = AnalogVideo::kDefaultChannelChangeMute;

  // Beyond the record: the last format query, the decoder's standard code,
  // and whether Process may hand buffers to the stream.
  VideoCaptureFormat current = {};
  uint32_t standardCode = 0;
  uint32_t accepting = 0;

 private:
  int64_t FrameTime() const;
  uint32_t ImageSize() const;
  // Format query and decoder output configuration; 0 or the failing step's
  // code.
  DrvStatus ConfigureDecoder(FrontEndRecord* frontEnd);
  void FillStreamFormat();
  // Every completed buffer handed back empty, the clones deleted.
  void ReturnCompletedEmpty();
  // Stops and releases the stream (and, given the card, closes it).
  void ReleaseStream(FrontEndRecord* frontEnd, CCaptureDevice* card);
  void CloseStream(FrontEndRecord* frontEnd, CCaptureDevice* card);
  void Deliver(DmaBufferDescriptor& descriptor, FrontEndRecord* frontEnd);
};

class CVideoPortPin : public CCapturePinBase {
 public:
  CVideoPortPin();
  NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Acquire() override;
  NTSTATUS Run(uint32_t inTransitionFlag) override;
  NTSTATUS Pause(uint32_t inTransitionFlag) override;
  NTSTATUS Stop() override;
  NTSTATUS Process() override;

  AnalogVideoSettings* settings = nullptr;
  uint32_t vbiFirstLine;

 private:
  NTSTATUS ConfigureEncoderFeed();
};

// The video capture pin of a KS pin, or none (the tuner relay marks its next
// buffer through it).
CVideoCapturePin* VideoCapturePinOf(PKSPIN pin);
