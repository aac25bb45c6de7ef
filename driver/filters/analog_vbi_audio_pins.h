// The analog capture filter's raw-VBI and PCM capture pins, and the analog
// video input pin's tuner-change relay. Both capture pins stream through a
// CDmaStream on their front end's channel (VBI or audio input) and complete
// one KS frame per DMA buffer.
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"
#include "platform/ks/ksmedia.h"

class CAnalogCaptureFilter;
class AnalogVideoSettings;

// KSSTREAM_HEADER option flags the pins add.
namespace CaptureStreamFlags {
// After a tune: data and time discontinuity.
inline constexpr uint32_t Tune = 0x44;
// After Stop -> Acquire or Pause -> Run: also the type changed.
inline constexpr uint32_t Restart = 0x4C;
}  // namespace CaptureStreamFlags

static_assert(sizeof(KSDATAFORMAT) + sizeof(KS_VBIINFOHEADER) + 4 == 112);

// ---------------------------------------------------------------------------
// Raw VBI
// ---------------------------------------------------------------------------
class CVbiCapturePin : public CCapturePinBase, public INotifySink {
 public:
  static constexpr uint32_t kStreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_VBI_FRAME_INFO);
  static constexpr uint32_t kMaxMappings = 512;
  static constexpr uint32_t kMaxBuffers = 30;
  // The connection format: KSDATAFORMAT and KS_VBIINFOHEADER, padded to 8.
  static constexpr uint32_t kFormatSize = 112;
  // Stream format flags by field rate.
  static constexpr uint32_t kFlags50Hz = 64;
  static constexpr uint32_t kFlags60Hz = 128;
  static constexpr int64_t kDuration50Hz = 200000;
  static constexpr int64_t kDuration60Hz = 166833;

  CVbiCapturePin();
  ~CVbiCapturePin() override;

  NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Acquire() override;
  NTSTATUS Run(uint32_t inTransitionFlag) override;
  NTSTATUS Pause(uint32_t inTransitionFlag) override;
  NTSTATUS Stop() override;
  NTSTATUS Process() override;
  void Notify() override;

  // The relay's record for the next buffer (PASSIVE_LEVEL).
  void PostTunerChange(const KS_TVTUNER_CHANGE_INFO& info);

  CAnalogCaptureFilter* filterContext = nullptr;
  AnalogVideoSettings* settings = nullptr;
  KS_VBIINFOHEADER vbiInfo = {};
  uint32_t vbiFirstLine;
  uint32_t vbiLines;
  uint8_t tunerChangePending = 0;
  KS_TVTUNER_CHANGE_INFO tunerChangeInfo = {};
  uint32_t vbiInfoChanged = 0;
  uint32_t lastDropCount = 0;
  uint32_t standardCode = 0;
  // 1 from a configured stream until Stop takes it down; Process hands the
  // stream buffers only while it reads 1 under the pin lock.
  uint32_t accepting = 0;
  // Lines per buffer the decoder output configuration chose, before the
  // frame's own size bounds it.
  uint32_t lineCount = 0;
  uint32_t formatFlags = 0;

 private:
  NTSTATUS AcquireSteps();
  NTSTATUS ConfigureDecoderOutput();
  // Lines the channel writes: the configured count, no more than a frame of
  // frameSize bytes holds.
  uint32_t LinesInFrame() const;
  void FillStreamFormat();
  void ReturnCompletedEmpty();
  void CloseStream();
  CDmaPage* sparePage_ = nullptr;
  CFrontEndPower* usagePower_ = nullptr;
};

// ---------------------------------------------------------------------------
// PCM audio
// ---------------------------------------------------------------------------
class CAudioCapturePin : public CCapturePinBase, public INotifySink {
 public:
  static constexpr uint32_t kMaxMappings = 512;
  static constexpr uint32_t kMaxBuffers = 20;
  static constexpr uint32_t kFormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);  // 82
  static constexpr uint32_t kBufferBytes = 5120;
  static constexpr uint32_t kPaused = 17;

  CAudioCapturePin() : CCapturePinBase(PinKind::Audio) {}
  ~CAudioCapturePin() override;

  NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Acquire() override;
  NTSTATUS Run(uint32_t inTransitionFlag) override;
  NTSTATUS Pause(uint32_t inTransitionFlag) override;
  NTSTATUS Stop() override;
  NTSTATUS Process() override;
  void Notify() override;

  // Option flags for the next buffer, in place of any still waiting, from
  // any level (the relay, Run).
  void SetPendingFlags(uint32_t flags);

  CAnalogCaptureFilter* filterContext = nullptr;
  uint8_t waveFormat[kFormatSize] = {};
  uint32_t formatBytes = 0;
  int64_t bufferDuration = 0;
  LONG volatile pendingFlags = 0;
  uint32_t pausedMarker = 0;
  uint32_t lastDropCount = 0;
  uint32_t dropPlusDelivered = 0;
  // As the VBI pin's.
  uint32_t accepting = 0;

  const WAVEFORMATEX* Wave() const {
    return reinterpret_cast<const WAVEFORMATEX*>(waveFormat + sizeof(KSDATAFORMAT));
  }

 private:
  NTSTATUS AcquireSteps();
  void ReturnCompletedEmpty();
  void CloseStream();
  CDmaPage* sparePage_ = nullptr;
  CFrontEndPower* usagePower_ = nullptr;
};

// 100-ns units of one buffer of `frameBytes` bytes of 16-bit PCM; 0 when
// the format cannot be played (no channels or no rate).
int64_t PcmBufferDuration(uint32_t frameBytes, uint32_t channels, uint32_t samplesPerSecond);
// Sample-rate selection index of the audio decoder for a PCM rate: 0 for
// 32000, 1 for 44100, 2 for 48000; -1 for any other rate.
int32_t AudioRateIndex(uint32_t samplesPerSecond);

// ---------------------------------------------------------------------------
// What the filter's descriptor takes
// ---------------------------------------------------------------------------
// Pin dispatch tables.
extern const KSPIN_DISPATCH kVbiCapturePinDispatch;
extern const KSPIN_DISPATCH kAudioCapturePinDispatch;
// The analog video input pin: Process only (the tuner-change relay).
extern const KSPIN_DISPATCH kAnalogVideoInPinDispatch;

// Intersection handlers (the pin descriptors' IntersectHandler).
NTSTATUS VbiCaptureIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                             PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);
NTSTATUS AudioCaptureIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                               PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);

// SetDataFormat dispatches (also in the tables above).
NTSTATUS VbiCaptureSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                                 const KSDATARANGE* range, const KSATTRIBUTE_LIST* attributeRange);
NTSTATUS AudioCaptureSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                                   const KSDATARANGE* range, const KSATTRIBUTE_LIST* attributeRange);

// The audio pin's one range: PCM, at most 2 channels, 16 bits, 48000 Hz.
extern const KSDATARANGE_AUDIO kAudioCaptureRange;
extern const PKSDATARANGE kAudioCaptureRanges[1];

// Descriptor framing: VBI 30 frames of up to 24480 bytes (Media Center) or
// 23040; audio 20 frames of up to 230400.
extern const KSALLOCATOR_FRAMING_EX kVbiCaptureFramingMce;
extern const KSALLOCATOR_FRAMING_EX kVbiCaptureFramingStandard;
extern const KSALLOCATOR_FRAMING_EX kAudioCaptureFraming;

// How the relay sets the video capture pin's option flags for the next
// buffer; the video pin sets it. Unset, the video pin gets none.
using VideoPinFlagsHook = void (*)(CCapturePinBase* videoPin, uint32_t flags);
extern VideoPinFlagsHook g_videoPinSetPendingFlags;

// The analog video input pin's Process: the tuner-change relay.
NTSTATUS AnalogVideoInProcess(PKSPIN pin);
