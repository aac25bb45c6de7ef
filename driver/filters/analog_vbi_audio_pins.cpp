/*
 * Runs the analog card's VBI and audio capture pins from format negotiation through streaming,
 * plus a relay that passes tuner changes from the analog video input pin to its sibling pins. The
 * intersect and set-format handlers pick a format and give each pin a private allocator framing
 * whose exact buffer size later becomes the pin's frame size. Acquire opens and configures a DMA
 * stream on the front end's channel and Run starts it. While the pin accepts, Process clones and
 * maps each leading-edge frame and submits it under the pin lock, and Notify fills in the headers
 * of completed buffers and hands them back to KS. Pause and Stop stop the stream outside the lock
 * and return its unfilled buffers empty; Stop also gives back the power usage, spare page, stream
 * and clock that Acquire took.
 */
#include "driver/filters/analog_vbi_audio_pins.h"

#include <algorithm>
#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_stream.h"
#include "driver/device/driver_state.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/capture_pin_steps.h"
#include "platform/ks/ks_guids.h"

// Set elsewhere to the video pin's flag setter; while it is null, the relay gives video pins no
// Tune flag.
VideoPinFlagsHook g_videoPinSetPendingFlags = nullptr;

namespace {

// Usage a streaming pin holds from Acquire to Stop: the decoder and the
// analog module.
constexpr uint32_t kStreamingUsage = 0x81;
// Usage a property or format request takes before touching hardware.
constexpr uint32_t kRequestUsage = 1;

// Bits of the front end's decoder-output state.
constexpr uint8_t kVideoOutputRunning = 0x01;
constexpr uint8_t kVbiOutputRunning = 0x02;

// Capture flags the video pin leaves in the front end's word.
constexpr uint32_t kCaptureHalfHeight = 0x07;  // 1, 2 and 4 all set: one field
constexpr uint32_t kCaptureDoubleLines = 0x10;

constexpr uint32_t kVbiBitsPerSample = 8;
constexpr uint32_t kAudioBitsPerSample = 16;
constexpr uint32_t kAudioBytesPerFrame = 4;  // the channel's word: two 16-bit samples
constexpr uint32_t kAudioWordsPerLine = 2;

constexpr ULONG kFramingFlags = 0x80000002;  // preferences only, system memory
// Frame counts the allocator framing asks for: the default tables start with them, and
// SetDataFormat writes them again into the pin's private copy.
constexpr uint32_t kVbiFrames = 30;
constexpr uint32_t kAudioFrames = 20;

// A single framing item whose frame size may be anything up to maxBytes. On a pin whose
// SetDataFormat never narrowed it, FramingMinimum reads its minimum of 0, and Acquire then fails.
constexpr KS_FRAMING_ITEM MakeFramingItem(uint32_t frames, uint32_t maxBytes) {
  KS_FRAMING_ITEM item{};
  item.MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  item.Flags = kFramingFlags;
  item.Frames = frames;
  item.PhysicalRange = {0, maxBytes, 0};
  item.FramingRange.Range = {0, maxBytes, 0};
  return item;
}

constexpr KSALLOCATOR_FRAMING_EX MakeFraming(uint32_t frames, uint32_t maxBytes) {
  KSALLOCATOR_FRAMING_EX framing{};
  framing.CountItems = 1;
  framing.FramingItem[0] = MakeFramingItem(frames, maxBytes);
  return framing;
}

// Private copies of the pin's descriptor and framing (they outlive no pin),
// the framing set to `frames` frames of exactly `bytes` bytes.
NTSTATUS SetPrivateFraming(PKSPIN pin, uint32_t frames, const uint32_t* bytes) {
  if (pin->Descriptor == nullptr || pin->Descriptor->AllocatorFraming == nullptr) return STATUS_UNSUCCESSFUL;
  // KsEdit gives the pin its own copy of the descriptor first, because the framing pointer that
  // the next edit replaces lives inside it; the shared constant tables stay untouched for other
  // pins.
  if (!NT_SUCCESS(KsEdit(pin, &pin->Descriptor, kPoolTagAlloc))) return STATUS_UNSUCCESSFUL;
  auto* descriptor = const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor);
  // Now the framing itself is copied, so the frame count and sizes written below belong to this
  // pin only.
  if (!NT_SUCCESS(KsEdit(pin, &descriptor->AllocatorFraming, kPoolTagAlloc))) return STATUS_UNSUCCESSFUL;
  auto* framing = const_cast<KSALLOCATOR_FRAMING_EX*>(descriptor->AllocatorFraming);
  KS_FRAMING_ITEM& item = framing->FramingItem[0];
  item.Frames = frames;
  // A null bytes changes only the frame count and keeps the table's range of 0 up to its maximum;
  // audio's first call relies on this before its format is checked.
  if (bytes != nullptr) {
    // Minimum and maximum both equal bytes, so FramingMinimum later returns exactly this size.
    item.PhysicalRange = {*bytes, *bytes, 0};
    item.FramingRange.Range = {*bytes, *bytes, 0};
  }
  return STATUS_SUCCESS;
}

// Returns item 0's minimum frame size, which SetPrivateFraming set to the exact buffer size; it
// returns 0 when there is no framing or no item.
uint32_t FramingMinimum(PKSPIN pin) {
  const KSALLOCATOR_FRAMING_EX* framing =
      pin->Descriptor != nullptr ? pin->Descriptor->AllocatorFraming : nullptr;
  return framing != nullptr && framing->CountItems != 0
             ? framing->FramingItem[0].FramingRange.Range.MinFrameSize
             : 0;
}

// A completed or handed-back buffer's clone goes back to KS with nothing in
// it.
void CompleteEmpty(PKSSTREAM_POINTER clone) {
  if (clone == nullptr) return;
  PKSSTREAM_HEADER header = clone->StreamHeader;
  // Data, duration and flags are zeroed and the time scale is set to 1/1, so nothing the header
  // carried before is reported with the empty frame.
  if (header != nullptr) {
    header->DataUsed = 0;
    header->Duration = 0;
    header->OptionsFlags = 0;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
  }
  KsStreamPointerDelete(clone);
}

// Clones the leading edge, maps it and hands it to the stream: the shared
// Process of the VBI and audio pins. A frame smaller than the pin's frame
// size, or of more mappings than `maxMappings`, goes back empty with a
// failure status: the channel writes a whole frame.
template <typename Pin, typename SetMark>
NTSTATUS SubmitLeadingEdge(Pin* self, uint32_t maxMappings, SetMark&& setMark) {
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(self->pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (leading == nullptr) return STATUS_UNSUCCESSFUL;
  // A frame shorter than frameSize can never be filled whole, and neither can any frame while
  // frameSize is still 0 before Acquire has set it.
  if (leading->StreamHeader == nullptr || leading->Offset == nullptr ||
      leading->StreamHeader->FrameExtent < self->frameSize || self->frameSize == 0) {
    return RefuseUnfillable(self, leading, nullptr, Unfillable::Short);
  }
  PKSSTREAM_POINTER clone = nullptr;
  // The clone keeps hold of the frame after the leading edge advances; the frame stays out of KS's
  // hands until the clone is deleted.
  if (!NT_SUCCESS(KsStreamPointerClone(leading, nullptr, 0, &clone)) || clone == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The clone offset's Remaining counts the frame's mappings; a frame with more than maxMappings
  // cannot be described to the channel.
  if (clone->Offset->Remaining > maxMappings)
    return RefuseUnfillable(self, leading, clone, Unfillable::Scattered);
  DmaBufferDescriptor d{};
  if (self->MapStreamPointer(&d, clone) != Status::Ok) {
    KsStreamPointerDelete(clone);
    return STATUS_UNSUCCESSFUL;
  }
  // Through setMark the VBI pin points the descriptor at the header's frame-flags word; audio's
  // setMark does nothing.
  setMark(&d, clone);
  // The stream is read again here: Stop may have begun since Process
  // looked, and it takes the stream down only after it has said so under
  // this lock, so a buffer is either in the stream before Stop drains it or
  // never handed in.
  DrvStatus submitted = Status::WrongStreamState;
  self->lock->Acquire();
  if (self->accepting != 0 && self->stream != nullptr) {
    // A stream that Pause or Stop stopped takes no more buffers.
    const uint32_t state = self->stream->GetState();
    if (state != CDmaStream::Stopped && state != CDmaStream::Released)
      submitted = self->stream->SubmitBuffer(&d);
  }
  self->lock->Release();
  // A gone device takes its own path through FailLeadingDeviceGone, which is handed the leading
  // edge, the clone and the descriptor.
  if (submitted == Status::DeviceGone) return self->FailLeadingDeviceGone(leading, clone, &d);
  // On any other refusal, the mapped descriptor goes through CompleteBuffer with 0 and the clone
  // is deleted. The leading edge is not advanced, so the next Process meets the same frame again.
  if (submitted != Status::Ok) {
    self->CompleteBuffer(&d, 0);
    KsStreamPointerDelete(clone);
    return STATUS_UNSUCCESSFUL;
  }
  // The leading edge moves on to the next frame only after the stream holds this buffer.
  KsStreamPointerAdvance(leading);
  return STATUS_SUCCESS;
}

}  // namespace

// Duration of one 16-bit PCM buffer in 100-nanosecond units. Example: 19200 bytes at 2 channels
// and 48000 Hz is 192000 bytes per second, so 19200 × 10000000 / 192000 = 1000000, or 100 ms. A
// zero channel count or rate gives 0, which Acquire treats as failure.
int64_t PcmBufferDuration(uint32_t frameBytes, uint32_t channels, uint32_t samplesPerSecond) {
  const uint64_t bytesPerSecond = uint64_t(channels) * samplesPerSecond * (kAudioBitsPerSample / 8);
  if (bytesPerSecond == 0) return 0;
  return static_cast<int64_t>(uint64_t(frameBytes) * 10000000ull / bytesPerSecond);
}

// The index is the value written to the audio adapter's sample-rate selection. Any rate other than
// 32000, 44100 or 48000 gives -1, which SetDataFormat answers with STATUS_NO_MATCH.
int32_t AudioRateIndex(uint32_t samplesPerSecond) {
  switch (samplesPerSecond) {
    case 32000:
      return 0;
    case 44100:
      return 1;
    case 48000:
      return 2;
    default:
      return -1;
  }
}

// ===========================================================================
// CVbiCapturePin
// ===========================================================================
CVbiCapturePin::CVbiCapturePin()
    : CCapturePinBase(PinKind::Vbi), vbiFirstLine(g_mceVariant ? 6 : 7), vbiLines(g_mceVariant ? 18 : 17) {}

// Stop normally frees the spare page; the destructor covers a pin that never stopped.
CVbiCapturePin::~CVbiCapturePin() {
  delete sparePage_;
  sparePage_ = nullptr;
}

// Create runs first. A pin that cannot find its filter, or the filter's settings, fails creation,
// and CreatePin then deletes it.
NTSTATUS CVbiCapturePin::Initialize(PKSPIN ksPin, PIRP irp) {
  NTSTATUS status = Create(ksPin, irp);
  if (!NT_SUCCESS(status)) return status;
  // Headers carry room past KSSTREAM_HEADER. Process and Notify touch the KS_VBI_FRAME_INFO after
  // the header only when its Size reaches kStreamHeaderSize.
  ksPin->StreamHeaderSize = kStreamHeaderSize;
  filterContext = AnalogCaptureFilterOfPin(ksPin);
  settings = filterContext != nullptr ? filterContext->Settings() : nullptr;
  if (filterContext == nullptr || settings == nullptr) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS CVbiCapturePin::Close(PIRP) {
  // A pin whose walk down failed never stopped: its stream goes back to the
  // bridge here, or it would outlive the pin (and the card's interrupt).
  if (stream != nullptr) Stop();
  // The lock is freed only after Stop has run; PostTunerChange returns early once it is null.
  delete lock;
  lock = nullptr;
  return STATUS_SUCCESS;
}

void CVbiCapturePin::PostTunerChange(const KS_TVTUNER_CHANGE_INFO& info) {
  // Notify reads the record at DISPATCH_LEVEL: never half of it.
  if (lock == nullptr) return;
  lock->Acquire();
  // Only the latest change is kept: a second post before Notify overwrites the first, and Notify
  // delivers whichever record it finds with the next completed frame.
  tunerChangeInfo = info;
  tunerChangePending = 1;
  lock->Release();
}

// Copies the VBI info header that follows KSDATAFORMAT in the connection format, rewrites its line
// range and standard from the decoder's field rate, and programs the decoder's two-window output.
NTSTATUS CVbiCapturePin::ConfigureDecoderOutput() {
  const KSDATAFORMAT* format = pin->ConnectionFormat;
  // Only a format of exactly kFormatSize is read, so the header copy stays inside it.
  if (format == nullptr || format->FormatSize != kFormatSize) return STATUS_UNSUCCESSFUL;
  std::memcpy(&vbiInfo, reinterpret_cast<const uint8_t*>(format) + sizeof(KSDATAFORMAT), sizeof vbiInfo);
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (fe == nullptr || fe->videoAdapter == nullptr) return STATUS_UNSUCCESSFUL;
  uint32_t fieldRate = 0;
  if (fe->videoAdapter->GetStandard(&standardCode) != Status::Ok ||
      fe->videoAdapter->GetStatus(&fieldRate, 0, 0) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }
  // A field rate of 0 is taken as 50 Hz (625 lines); any other value is taken as 60 Hz.
  const bool fifty = fieldRate == 0;
  uint32_t activeLines, firstActive, vbiFirst;
  if (fifty) {
    vbiInfo.StartLine = vbiFirstLine;
    // An EndLine of 23 in the negotiated header is kept; any other value becomes 22.
    vbiInfo.EndLine = vbiInfo.EndLine == 23 ? 23 : 22;
    vbiInfo.VideoStandard = AnalogStandard::PalB;
    lineCount = vbiLines;
    formatFlags = kFlags50Hz;
    activeLines = 288;
    firstActive = 22;
    vbiFirst = vbiFirstLine - 2;
  } else {
    vbiInfo.StartLine = 10;
    vbiInfo.EndLine = 21;
    vbiInfo.VideoStandard = AnalogStandard::NtscM;
    lineCount = 12;
    formatFlags = kFlags60Hz;
    activeLines = 240;
    firstActive = 17;
    vbiFirst = 5;
  }
  uint32_t height = 240, width = 720;
  const uint32_t captureFlags = fe->captureFlags != nullptr ? *fe->captureFlags : 0;
  // Without the video pin's width, height and flags, the output stays at 720 by 240.
  if (fe->captureWidth != 0 && fe->captureHeight != 0 && captureFlags != 0) {
    width = fe->captureWidth;
    // The video pin's target height, which a top-down target gives as a
    // negative number: the decoder is asked for that many lines.
    const auto target = static_cast<int32_t>(fe->captureHeight);
    // A height of -480 becomes 480, and with all three half-height bits set it halves to 240.
    // kCaptureDoubleLines doubles the active source window instead (288 to 576, or 240 to 480),
    // not the output.
    height = target < 0 ? 0u - uint32_t(target) : uint32_t(target);
    if ((captureFlags & kCaptureHalfHeight) == kCaptureHalfHeight) height /= 2;
    if (captureFlags & kCaptureDoubleLines) activeLines *= 2;
  }
  // The first window is the active picture, scaled to the video pin's size; the second window
  // carries the VBI lines at 1440 output pixels per line.
  VideoOutputFormat window{};
  window.x0 = 0;
  window.y0 = int32_t(firstActive);
  window.x1 = 720;
  window.y1 = int32_t(firstActive + activeLines);
  window.outputLines = uint16_t(height);
  window.outputPixels = uint16_t(width);
  window.fieldModeEnable = 0;
  window.secondWindowEnable = 1;
  window.scalingOn = 1;
  window.secondX0 = 0;
  window.secondY0 = int32_t(vbiFirst);
  window.secondX1 = 720;
  window.secondY1 = int32_t(firstActive - 1);
  window.secondOutputPixels = 1440;
  if (fe->videoAdapter->SetOutputFormat(fe->vbiOutput, fe->vbiParameter, &window) != Status::Ok ||
      fe->videoAdapter->EnableOutput(fe->vbiOutput, 1, 0) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }
  // Stop reads this pair of bits to decide whether the decoder's VBI output may be disabled.
  fe->decoderOutputState |= kVbiOutputRunning;
  return STATUS_SUCCESS;
}

// Lines the channel writes per frame: lineCount, capped by how many strides fit in frameSize. With
// stride 1600 and frameSize 24000, 15 lines fit, so a 60 Hz lineCount of 12 wins. A zero stride
// gives 0, which Acquire rejects.
uint32_t CVbiCapturePin::LinesInFrame() const {
  const uint32_t stride = vbiInfo.StrideInBytes;
  if (stride == 0) return 0;
  return std::min(lineCount, frameSize / stride);
}

void CVbiCapturePin::FillStreamFormat() {
  DmaChannelFormat& c = format.channel;
  // Only the low 16 bits of word 0 are replaced with the sample size; its upper bits are kept.
  // Words 1 to 3 carry samples per line, lines per frame and stride.
  c.words[0] = (c.words[0] & ~0xFFFFu) | kVbiBitsPerSample;
  c.words[1] = vbiInfo.SamplesPerLine;
  c.words[2] = LinesInFrame();
  c.words[3] = vbiInfo.StrideInBytes;
  c.words[4] = 0;
  c.streamType = DmaStreamType::Vbi;
}

NTSTATUS CVbiCapturePin::Acquire() {
  const NTSTATUS status = AcquireSteps();
  // KS leaves a pin whose first Acquire failed in Stop, and never stops it.
  if (!NT_SUCCESS(status) && pin->DeviceState == KSSTATE_STOP) Stop();
  return status;
}

// Steps run in this order: clock, decoder output, stream, the channel format (built once per
// stream), power usage, stream configuration, and last the start of accepting buffers. Process
// therefore never submits to a stream that is not configured. A failure in a later step leaves the
// earlier steps in place for a retry or for Stop.
NTSTATUS CVbiCapturePin::AcquireSteps() {
  if (clock == nullptr) clock = CreatePinClock(pin);
  if (clock == nullptr) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  CCaptureDevice* card = GetDevice(pin);
  if (fe == nullptr || card == nullptr || pin->ConnectionFormat == nullptr) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(ConfigureDecoderOutput())) return STATUS_UNSUCCESSFUL;
  // A stream left open by an earlier, partly failed Acquire is reused.
  if (stream == nullptr) {
    if (fe->bridge == nullptr || fe->bridge->OpenDmaStream(fe->vbiDmaChannel, &stream) != Status::Ok) {
      stream = nullptr;
      return STATUS_UNSUCCESSFUL;
    }
  }
  // format.sparePage also marks that the format is built. Stop clears it, so the next Acquire
  // rebuilds the format with the frame size in force at that time.
  if (format.sparePage == nullptr) {
    // frameSize is the exact size SetDataFormat gave the framing; a pin that never had a format
    // set gets 0 here and fails.
    frameSize = FramingMinimum(pin);
    if (frameSize == 0) return STATUS_UNSUCCESSFUL;
    sparePage_ = services->GetDmaPage();
    if (sparePage_ == nullptr || BuildSparePageTable(sparePage_, dummyPage, frameSize) != Status::Ok) {
      delete sparePage_;
      sparePage_ = nullptr;
      return STATUS_UNSUCCESSFUL;
    }
    // Zeroing format first leaves at 0 every channel field FillStreamFormat does not set, the
    // flags among them; Run sets the real flags.
    format = {};
    FillStreamFormat();
    format.channel.flags = 0;
    format.sparePage = sparePage_;
    format.clock = clock;
    format.interruptSync = card->interruptSync;
    format.sink = this;
    format.maxBuffers = kMaxBuffers;
  }
  if (format.channel.words[2] == 0) return STATUS_UNSUCCESSFUL;  // not one line fits a frame
  // usageHeld stops a repeated Acquire from counting the usage twice, and usagePower_ records
  // which power object Stop must release it on.
  if (!usageHeld && fe->power != nullptr) {
    fe->power->AcquireCounted(kStreamingUsage);
    usagePower_ = fe->power;
    usageHeld = 1;
  }
  if (stream->Configure(&format) != Status::Ok) return STATUS_UNSUCCESSFUL;
  // The first completed frame then carries the VBI info header and a discontinuity.
  vbiInfoChanged = 1;
  sequence = 0;
  // Only from here on does Process hand buffers to the stream.
  SetAccepting(this, 1);
  return STATUS_SUCCESS;
}

// Run works out the decoder output and line counts again from the decoder's current field rate,
// and the pushed format now carries formatFlags, which Acquire left at 0.
NTSTATUS CVbiCapturePin::Run(uint32_t inTransitionFlag) {
  // A pin without a stream has nothing to start and reports success.
  if (stream == nullptr) return STATUS_SUCCESS;
  if (!NT_SUCCESS(ConfigureDecoderOutput())) return STATUS_UNSUCCESSFUL;
  FillStreamFormat();
  format.channel.flags = formatFlags;
  stream->UpdateFormat(&format);
  stream->Start(inTransitionFlag);
  return STATUS_SUCCESS;
}

// Drains every completed buffer and gives its clone back empty. It runs after the stream has
// stopped, so buffers the stream never filled do not stay with the pin.
void CVbiCapturePin::ReturnCompletedEmpty() {
  DmaBufferDescriptor d{};
  while (stream->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) continue;
    CompleteBuffer(&d, 0);
    CompleteEmpty(static_cast<PKSSTREAM_POINTER>(d.streamPointer));
  }
}

NTSTATUS CVbiCapturePin::Pause(uint32_t) {
  if (stream == nullptr) return STATUS_SUCCESS;
  // Every Pause resets the stream; it is stopped only on a transition while the pin's recorded
  // state is RUN.
  stream->Reset();
  if (inTransition && pin->DeviceState == KSSTATE_RUN) {
    // Not under the pin lock: stopping waits for the stream's deferred
    // calls, which only PASSIVE_LEVEL can.
    stream->Stop();
    ReturnCompletedEmpty();
  }
  return STATUS_SUCCESS;
}

void CVbiCapturePin::CloseStream() {
  // DetachStream takes the stream off the pin, and the bridge then closes it.
  CDmaStream* closing = DetachStream(this);
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (closing != nullptr && fe != nullptr && fe->bridge != nullptr) fe->bridge->CloseDmaStream(closing);
}

// Each step checks how far Acquire got, so Stop also undoes a partial Acquire.
NTSTATUS CVbiCapturePin::Stop() {
  if (usageHeld) {
    if (usagePower_ != nullptr) usagePower_->ReleaseCounted(kStreamingUsage);
    usagePower_ = nullptr;
    usageHeld = 0;
  }
  if (stream != nullptr) {
    // Process hands in nothing more; then the stream stops at PASSIVE_LEVEL,
    // outside the lock, so that stopping can wait for a completion still
    // running on another processor before the stream goes.
    SetAccepting(this, 0);
    stream->Stop();
    ReturnCompletedEmpty();
    stream->Release();
  }
  // The spare page and the format mark are cleared together, so the next Acquire rebuilds the
  // format.
  delete sparePage_;
  sparePage_ = nullptr;
  format.sparePage = nullptr;
  lastDropCount = 0;
  // The stream and the clock go whatever the decoder answers: a failed
  // disable must not leave the channel open for ever.
  NTSTATUS result = STATUS_SUCCESS;
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (fe != nullptr) {
    // The VBI output is disabled only while the video output is not running; the VBI bit is
    // cleared either way.
    if ((fe->decoderOutputState & kVideoOutputRunning) == 0) {
      if (fe->videoAdapter == nullptr || fe->videoAdapter->EnableOutput(fe->vbiOutput, 0, 0) != Status::Ok) {
        result = STATUS_UNSUCCESSFUL;
      }
    }
    fe->decoderOutputState &= uint8_t(~kVbiOutputRunning);
  }
  CloseStream();
  delete clock;
  clock = nullptr;
  return result;
}

// After TakesBuffers, the VBI pin's mark word is the frame-flags field of the KS_VBI_FRAME_INFO
// behind the header, and it is set only when the header is large enough to hold that record.
NTSTATUS CVbiCapturePin::Process() {
  if (!TakesBuffers(this)) return STATUS_SUCCESS;
  return SubmitLeadingEdge(this, kMaxMappings, [](DmaBufferDescriptor* d, PKSSTREAM_POINTER clone) {
    if (clone->StreamHeader->Size >= kStreamHeaderSize) {
      auto* info = reinterpret_cast<KS_VBI_FRAME_INFO*>(clone->StreamHeader + 1);
      // Notify reads bit 0 of this word back as the field of the completed frame.
      d->markWord = reinterpret_cast<uint32_t*>(&info->dwFrameFlags);
    }
  });
}

// Each completed buffer gets its header filled and its clone deleted. KS is then asked to run
// Process again, so a free frame is submitted in its place.
void CVbiCapturePin::Notify() {
  if (stream == nullptr) return;
  DmaBufferDescriptor d{};
  while (stream->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) {
      KsPinAttemptProcessing(pin, TRUE);
      continue;
    }
    CompleteBuffer(&d, 1);
    auto* clone = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
    if (clone == nullptr) continue;
    PKSSTREAM_HEADER header = clone->StreamHeader;
    // DataUsed is the negotiated buffer size, capped at what the frame can hold.
    header->DataUsed = std::min<ULONG>(vbiInfo.BufferSize, header->FrameExtent);
    uint32_t options = 0;
    // Duration follows the standard's 625-line or 525-line mask.
    if (vbiInfo.VideoStandard & AnalogStandard::Lines625Mask) {
      header->Duration = kDuration50Hz;
    } else if (vbiInfo.VideoStandard & AnalogStandard::Lines525Mask) {
      header->Duration = kDuration60Hz;
    }
    options |= KSSTREAM_HEADER_OPTIONSF_DURATIONVALID | KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    header->PresentationTime.Time = d.timeStamp;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    // Only a rise in the drop count marks a discontinuity. Stop resets lastDropCount, so a new run
    // counts from 0.
    if (d.droppedCount > lastDropCount) options |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    lastDropCount = d.droppedCount;
    if (header->Size >= kStreamHeaderSize) {
      auto* info = reinterpret_cast<KS_VBI_FRAME_INFO*>(header + 1);
      const uint32_t mark = info->dwFrameFlags;
      info->ExtendedHeaderSize = sizeof(KS_VBI_FRAME_INFO);
      info->DropCount = d.droppedCount;
      info->PictureNumber = d.completedCount;
      // Bit 0 of the channel's mark selects field 2, and the word is then rewritten with KS flags.
      info->dwFrameFlags = (mark & 1) ? KS_VBI_FLAG_FIELD2 : KS_VBI_FLAG_FIELD1;
      info->dwSamplingFrequency = vbiInfo.SamplingFrequency;
      // The tuner record is copied under the lock, so a concurrent PostTunerChange cannot leave
      // half of it.
      lock->Acquire();
      if (tunerChangePending) {
        tunerChangePending = 0;
        info->dwFrameFlags |= KS_VBI_FLAG_TVTUNER_CHANGE;
        info->TvTunerChangeInfo = tunerChangeInfo;
      }
      lock->Release();
      if (vbiInfoChanged == 1) {
        vbiInfoChanged = 0;
        info->dwFrameFlags |= KS_VBI_FLAG_VBIINFOHEADER_CHANGE;
        info->VBIInfoHeader = vbiInfo;
        options |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
      }
    }
    header->OptionsFlags = options;
    KsStreamPointerDelete(clone);
    KsPinAttemptProcessing(pin, TRUE);
  }
}

// ===========================================================================
// CAudioCapturePin
// ===========================================================================
CAudioCapturePin::~CAudioCapturePin() {
  // Stop normally frees the spare page; the destructor covers a pin that never stopped.
  delete sparePage_;
  sparePage_ = nullptr;
}

// formatBytes stays 0 until Acquire copies a connection format.
NTSTATUS CAudioCapturePin::Initialize(PKSPIN ksPin, PIRP irp) {
  NTSTATUS status = Create(ksPin, irp);
  if (!NT_SUCCESS(status)) return status;
  formatBytes = 0;
  filterContext = AnalogCaptureFilterOfPin(ksPin);
  return filterContext != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Besides Stop, the audio pin frees its clock and dummyPage here.
NTSTATUS CAudioCapturePin::Close(PIRP) {
  if (stream != nullptr) Stop();
  delete lock;
  lock = nullptr;
  delete clock;
  clock = nullptr;
  delete dummyPage;
  dummyPage = nullptr;
  return STATUS_SUCCESS;
}

// Replaces any flags not yet delivered. Notify swaps them for 0 and ORs them into one completed
// buffer's OptionsFlags, so each post reaches at most one header.
void CAudioCapturePin::SetPendingFlags(uint32_t flags) {
  InterlockedExchange(&pendingFlags, static_cast<LONG>(flags));
}

NTSTATUS CAudioCapturePin::Acquire() {
  const NTSTATUS status = AcquireSteps();
  // KS leaves a pin whose first Acquire failed in Stop, and never stops it.
  if (!NT_SUCCESS(status) && pin->DeviceState == KSSTATE_STOP) Stop();
  return status;
}

NTSTATUS CAudioCapturePin::AcquireSteps() {
  // Until Run clears this marker, a pin counts as paused, and Pause reads it.
  pausedMarker = kPaused;
  if (clock == nullptr) clock = CreatePinClock(pin);
  if (clock == nullptr) return STATUS_UNSUCCESSFUL;
  const KSDATAFORMAT* connection = pin->ConnectionFormat;
  // The connection format must be at least kFormatSize bytes. Only its first kFormatSize bytes are
  // kept, while formatBytes records its full size.
  if (connection == nullptr || connection->FormatSize < kFormatSize) return STATUS_UNSUCCESSFUL;
  std::memcpy(waveFormat, connection, kFormatSize);
  formatBytes = connection->FormatSize;
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  CCaptureDevice* card = GetDevice(pin);
  if (fe == nullptr || card == nullptr) return STATUS_UNSUCCESSFUL;
  if (stream == nullptr) {
    if (fe->bridge == nullptr || fe->bridge->OpenDmaStream(fe->audioDmaChannel, &stream) != Status::Ok) {
      stream = nullptr;
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (format.sparePage == nullptr) {
    frameSize = FramingMinimum(pin);
    // frameSize must hold at least one 4-byte word of two 16-bit samples.
    if (frameSize < kAudioBytesPerFrame) return STATUS_UNSUCCESSFUL;
    sparePage_ = services->GetDmaPage();
    if (sparePage_ == nullptr || BuildSparePageTable(sparePage_, dummyPage, frameSize) != Status::Ok) {
      delete sparePage_;
      sparePage_ = nullptr;
      return STATUS_UNSUCCESSFUL;
    }
    format = {};
    DmaChannelFormat& c = format.channel;
    c.words[0] = kAudioBitsPerSample;
    c.words[1] = kAudioWordsPerLine;
    // Each line is one 4-byte word: a 19200-byte frame is 4800 lines.
    c.words[2] = frameSize / kAudioBytesPerFrame;
    c.words[3] = kAudioBytesPerFrame;
    c.flags = 0;
    c.streamType = DmaStreamType::Audio;
    format.sparePage = sparePage_;
    format.clock = clock;
    format.interruptSync = card->interruptSync;
    format.sink = this;
    format.maxBuffers = kMaxBuffers;
  }
  // The duration is worked out on every Acquire. A result of 0, from no channels or no rate,
  // fails.
  bufferDuration = PcmBufferDuration(frameSize, Wave()->nChannels, Wave()->nSamplesPerSec);
  if (bufferDuration == 0) return STATUS_UNSUCCESSFUL;
  if (!usageHeld && fe->power != nullptr) {
    fe->power->AcquireCounted(kStreamingUsage);
    usagePower_ = fe->power;
    usageHeld = 1;
  }
  if (stream->Configure(&format) != Status::Ok) return STATUS_UNSUCCESSFUL;
  sequence = 0;
  SetAccepting(this, 1);
  return STATUS_SUCCESS;
}

// Unlike VBI, Run pushes the format unchanged, and a failed Start fails Run.
NTSTATUS CAudioCapturePin::Run(uint32_t inTransitionFlag) {
  if (stream == nullptr) return STATUS_SUCCESS;
  stream->UpdateFormat(&format);
  if (stream->Start(inTransitionFlag) != Status::Ok) return STATUS_UNSUCCESSFUL;
  // Running from PAUSE queues a Restart flag for the next completed buffer; a pausedMarker of 0
  // then marks that the pin has run.
  if (pin->DeviceState == KSSTATE_PAUSE) SetPendingFlags(CaptureStreamFlags::Restart);
  pausedMarker = 0;
  return STATUS_SUCCESS;
}

void CAudioCapturePin::ReturnCompletedEmpty() {
  DmaBufferDescriptor d{};
  while (stream->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) continue;
    CompleteBuffer(&d, 0);
    CompleteEmpty(static_cast<PKSSTREAM_POINTER>(d.streamPointer));
  }
}

NTSTATUS CAudioCapturePin::Pause(uint32_t) {
  if (stream == nullptr) return STATUS_SUCCESS;
  stream->Reset();
  // The stream is stopped when the pin has run since the last Acquire or Pause (marker 0) or its
  // state is RUN; a pin paused straight from Acquire is only reset.
  if (inTransition && (pausedMarker == 0 || pin->DeviceState == KSSTATE_RUN)) {
    // Not under the pin lock, as for VBI.
    stream->Stop();
    ReturnCompletedEmpty();
  }
  // The marker returns to kPaused, so a second Pause with no Run in between stops nothing.
  if (pausedMarker == 0) pausedMarker = kPaused;
  return STATUS_SUCCESS;
}

NTSTATUS CAudioCapturePin::Stop() {
  if (usageHeld) {
    if (usagePower_ != nullptr) usagePower_->ReleaseCounted(kStreamingUsage);
    usagePower_ = nullptr;
    usageHeld = 0;
  }
  // Without a stream, only the usage is released; Close frees the clock and the destructor the
  // spare page.
  if (stream == nullptr) return STATUS_SUCCESS;
  // As for VBI: no more buffers, then the stream stops outside the lock.
  SetAccepting(this, 0);
  stream->Stop();
  ReturnCompletedEmpty();
  stream->Release();
  delete sparePage_;
  sparePage_ = nullptr;
  format.sparePage = nullptr;
  CDmaStream* closing = DetachStream(this);
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  DrvStatus closed = Status::NotFound;
  if (fe != nullptr && fe->bridge != nullptr) closed = fe->bridge->CloseDmaStream(closing);
  delete clock;
  clock = nullptr;
  // Drop counters are reset only when the bridge reports the stream closed; otherwise Notify keeps
  // comparing against the old counts.
  if (closed == Status::Ok) {
    lastDropCount = 0;
    dropPlusDelivered = 0;
  }
  return STATUS_SUCCESS;
}

// With no leading edge, Process asks KS to call it again and reports failure. Otherwise
// SubmitLeadingEdge takes the leading edge afresh and submits it with no mark word.
NTSTATUS CAudioCapturePin::Process() {
  if (!TakesBuffers(this)) return STATUS_SUCCESS;
  if (KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED) == nullptr) {
    KsPinAttemptProcessing(pin, TRUE);
    return STATUS_UNSUCCESSFUL;
  }
  return SubmitLeadingEdge(this, kMaxMappings, [](DmaBufferDescriptor*, PKSSTREAM_POINTER) {});
}

void CAudioCapturePin::Notify() {
  if (stream == nullptr) return;
  DmaBufferDescriptor d{};
  while (stream->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) {
      KsPinAttemptProcessing(pin, TRUE);
      continue;
    }
    CompleteBuffer(&d, 1);
    auto* clone = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
    if (clone == nullptr) continue;
    PKSSTREAM_HEADER header = clone->StreamHeader;
    // Every completed buffer reports frameSize bytes, capped at the frame's extent.
    header->DataUsed = std::min<ULONG>(frameSize, header->FrameExtent);
    header->Duration = bufferDuration;
    uint32_t options = KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    // A time stamp of 0 is passed on without TIMEVALID.
    if (d.timeStamp != 0) options |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    header->PresentationTime.Time = d.timeStamp;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    // Here any change in the drop count, not only a rise, marks a discontinuity.
    if (d.droppedCount != lastDropCount) options |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    lastDropCount = d.droppedCount;
    dropPlusDelivered = d.droppedCount + d.completedCount;
    // Pending Restart or Tune flags are read and cleared in one step, so a flag posted while this
    // runs lands in this header or a later one, never in both.
    options |= static_cast<uint32_t>(InterlockedExchange(&pendingFlags, 0));
    header->OptionsFlags = options;
    KsStreamPointerDelete(clone);
    KsPinAttemptProcessing(pin, TRUE);
  }
}

// ===========================================================================
// Formats
// ===========================================================================
namespace {

bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The four words after a video or VBI range's KSDATAFORMAT and its stream
// configuration caps.
bool SameVbiRangeBody(const KS_DATARANGE_VIDEO_VBI& a, const KS_DATARANGE_VIDEO_VBI& b) {
  return a.bFixedSizeSamples == b.bFixedSizeSamples && a.bTemporalCompression == b.bTemporalCompression &&
         a.StreamDescriptionFlags == b.StreamDescriptionFlags &&
         a.MemoryAllocationFlags == b.MemoryAllocationFlags &&
         std::memcmp(&a.ConfigCaps, &b.ConfigCaps, sizeof a.ConfigCaps) == 0;
}

// Size rules of an intersection answer of `size` bytes.
NTSTATUS CheckAnswerBuffer(ULONG size, ULONG bufferSize, PVOID data, PULONG dataSize) {
  *dataSize = size;
  // dataSize is set first, so a caller probing with a zero-size buffer learns the size it needs
  // along with STATUS_BUFFER_OVERFLOW.
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  // A non-zero size with no buffer is an error, and a buffer smaller than the answer gets
  // STATUS_BUFFER_TOO_SMALL.
  if (data == nullptr) return STATUS_UNSUCCESSFUL;
  if (bufferSize < size) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
}

}  // namespace

// Answers a VBI format of kFormatSize bytes: the descriptor range's KSDATAFORMAT, followed by its
// VBI info header with the line range and standard rewritten from the filter's selected standard.
NTSTATUS VbiCaptureIntersect(PVOID context, PIRP, PKSP_PIN, PKSDATARANGE callerRange,
                             PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
  auto* filter = static_cast<PKSFILTER>(context);
  if (filter == nullptr || callerRange == nullptr || descriptorRange == nullptr || dataSize == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  CAnalogCaptureFilter* filterContext = AnalogCaptureFilterOf(filter);
  CDeviceBoundObject lookup;
  FrontEndRecord* fe = lookup.GetFrontEnd(filter);
  if (filterContext == nullptr || fe == nullptr) return STATUS_UNSUCCESSFUL;
  // The decoder is asked for its standard once the front end is powered for
  // it; a front end that cannot be powered answers nothing.
  if (filterContext->AcquireUsage(kRequestUsage, filter) != Status::Ok) return STATUS_UNSUCCESSFUL;
  uint32_t code = 0;
  if (fe->videoAdapter == nullptr || fe->videoAdapter->GetStandard(&code) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }

  // Buffer sizes are checked before the ranges are compared, so a size query is answered even for
  // a range that would not match.
  NTSTATUS status = CheckAnswerBuffer(CVbiCapturePin::kFormatSize, bufferSize, data, dataSize);
  if (status != STATUS_SUCCESS) return status;
  if (!SameGuid(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_VBI) ||
      !SameGuid(callerRange->MajorFormat, KSDATAFORMAT_TYPE_VBI) ||
      !SameGuid(callerRange->SubFormat, KSDATAFORMAT_SUBTYPE_RAW8) ||
      callerRange->FormatSize < sizeof(KS_DATARANGE_VIDEO_VBI) ||
      descriptorRange->FormatSize < sizeof(KS_DATARANGE_VIDEO_VBI)) {
    return STATUS_NO_MATCH;
  }
  // A standard set replaces the first range whole and never writes one in
  // place: this one stays as it is while it is read.
  const auto& own = *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(descriptorRange);
  const auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(callerRange);
  // Beyond the GUIDs and sizes, the caller's range must equal this one in its flags and stream
  // configuration caps.
  if (!SameVbiRangeBody(*caller, own)) return STATUS_NO_MATCH;

  KS_VBIINFOHEADER info = own.VBIInfoHeader;
  const uint32_t selected =
      filterContext->Settings() != nullptr ? filterContext->Settings()->selectedStandard : 0;
  if (selected != 0) {
    if (selected & AnalogStandard::Lines625Mask) {
      // The driver-wide variant as it is now: another card's start may have
      // changed it since this filter was made.
      info.StartLine = g_mceVariant ? 6 : 7;
      info.EndLine = 23;
      info.VideoStandard = AnalogStandard::PalB;
    } else {
      info.StartLine = 10;
      info.EndLine = 21;
      info.VideoStandard = AnalogStandard::NtscM;
    }
  } else if (code < 1 || code > 7) {
    uint32_t fieldRate = 0;
    if (fe->videoAdapter->GetStatus(&fieldRate, 0, 0) != Status::Ok) return STATUS_UNSUCCESSFUL;
  }
  KSDATAFORMAT head = own.DataRange;
  // FormatSize is set to the whole answer: the head plus the header.
  head.FormatSize = CVbiCapturePin::kFormatSize;
  auto* out = static_cast<uint8_t*>(data);
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + sizeof head, &info, sizeof info);
  return STATUS_SUCCESS;
}

// Accepted only in STOP. The connection's VBI header must equal the header of one of the pin's VBI
// ranges; the pin's framing is then set to 30 frames of exactly that header's BufferSize, which
// Acquire reads back as frameSize.
NTSTATUS VbiCaptureSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                 const KSATTRIBUTE_LIST*) {
  if (pin == nullptr) return STATUS_UNSUCCESSFUL;
  if (pin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  const KSDATAFORMAT* format = pin->ConnectionFormat;
  if (format == nullptr || range == nullptr || format->FormatSize != CVbiCapturePin::kFormatSize ||
      range->FormatSize < sizeof(KS_DATARANGE_VIDEO_VBI)) {
    return STATUS_UNSUCCESSFUL;
  }
  KS_VBIINFOHEADER info;
  std::memcpy(&info, reinterpret_cast<const uint8_t*>(format) + sizeof(KSDATAFORMAT), sizeof info);
  // The range handed in is the first whose GUIDs match; the header may be
  // any of the pin's three ranges'.
  auto sameHeader = [&info](const KSDATARANGE* r) {
    return r != nullptr && r->FormatSize >= sizeof(KS_DATARANGE_VIDEO_VBI) &&
           std::memcmp(&info, &reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(r)->VBIInfoHeader,
                       sizeof info) == 0;
  };
  bool matched = sameHeader(range);
  const KSPIN_DESCRIPTOR& descriptor = pin->Descriptor->PinDescriptor;
  // The loop runs only when the range handed in did not match, and it looks only at ranges with
  // the VBI specifier.
  for (ULONG i = 0; !matched && descriptor.DataRanges != nullptr && i < descriptor.DataRangesCount; ++i) {
    const KSDATARANGE* other = descriptor.DataRanges[i];
    matched = other != nullptr && SameGuid(other->Specifier, KSDATAFORMAT_SPECIFIER_VBI) && sameHeader(other);
  }
  if (!matched) return STATUS_NO_MATCH;
  const uint32_t bytes = info.BufferSize;
  return SetPrivateFraming(pin, kVbiFrames, &bytes);
}

// With a WAVEFORMATEX caller range, the answer takes the smaller of each maximum. Example: a
// caller allowing 2 channels, 48000 Hz and 16 bits against this range gives 2, 48000 and 16, a
// block align of 16 × 2 / 8 = 4, and 192000 bytes per second.
NTSTATUS AudioCaptureIntersect(PVOID context, PIRP, PKSP_PIN, PKSDATARANGE callerRange,
                               PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
  auto* filter = static_cast<PKSFILTER>(context);
  if (filter == nullptr || callerRange == nullptr || descriptorRange == nullptr || dataSize == nullptr ||
      descriptorRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_UNSUCCESSFUL;
  }
  *dataSize = 0;
  const auto* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(descriptorRange);
  uint32_t channels, rate, bits;
  if (SameGuid(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
      callerRange->FormatSize == sizeof(KSDATARANGE_AUDIO)) {
    const auto* caller = reinterpret_cast<const KSDATARANGE_AUDIO*>(callerRange);
    // The caller's maxima may not fall below this range's, and its minimum rate and bits may not
    // exceed this range's maximum.
    if (caller->MaximumChannels < own->MaximumChannels ||
        caller->MaximumSampleFrequency < own->MaximumSampleFrequency ||
        caller->MinimumSampleFrequency > own->MaximumSampleFrequency ||
        caller->MaximumBitsPerSample < own->MaximumBitsPerSample ||
        caller->MinimumBitsPerSample > own->MaximumBitsPerSample) {
      return STATUS_NO_MATCH;
    }
    channels = std::min(caller->MaximumChannels, own->MaximumChannels);
    rate = std::min(caller->MaximumSampleFrequency, own->MaximumSampleFrequency);
    bits = std::min(caller->MaximumBitsPerSample, own->MaximumBitsPerSample);
  } else if (SameGuid(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_NONE)) {
    channels = own->MaximumChannels;
    rate = own->MaximumSampleFrequency;
    bits = own->MaximumBitsPerSample;
  } else {
    return STATUS_NO_MATCH;
  }
  CAnalogCaptureFilter* filterContext = AnalogCaptureFilterOf(filter);
  if (filterContext == nullptr) return STATUS_UNSUCCESSFUL;
  filterContext->AcquireUsage(kRequestUsage, filter);
  CDeviceBoundObject lookup;
  if (lookup.GetFrontEnd(filter) == nullptr) return STATUS_UNSUCCESSFUL;

  NTSTATUS status = CheckAnswerBuffer(CAudioCapturePin::kFormatSize, bufferSize, data, dataSize);
  if (status != STATUS_SUCCESS) return status;
  KSDATAFORMAT head = own->DataRange;
  head.FormatSize = CAudioCapturePin::kFormatSize;
  WAVEFORMATEX wave{};
  // Tag 1 is PCM; the head's SampleSize below is set to the block align.
  wave.wFormatTag = 1;
  wave.nChannels = WORD(channels);
  wave.nSamplesPerSec = rate;
  wave.wBitsPerSample = WORD(bits);
  wave.nBlockAlign = WORD(bits * channels / 8);
  wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
  wave.cbSize = 0;
  head.SampleSize = wave.nBlockAlign;
  auto* out = static_cast<uint8_t*>(data);
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + sizeof head, &wave, sizeof wave);
  return STATUS_SUCCESS;
}

// Sets the frame count, then checks the wave format: 16 bits, one or two channels, at a rate
// AudioRateIndex knows. It then programs the audio adapter's rate and fixes each frame at
// kBufferBytes.
NTSTATUS AudioCaptureSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                   const KSATTRIBUTE_LIST*) {
  if (pin == nullptr) return STATUS_UNSUCCESSFUL;
  if (pin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  // The frame count is written before any check, so even a rejected format leaves the pin with its
  // private framing of kAudioFrames frames.
  if (!NT_SUCCESS(SetPrivateFraming(pin, kAudioFrames, nullptr))) return STATUS_UNSUCCESSFUL;
  if (range == nullptr || range->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_UNSUCCESSFUL;
  PKSFILTER filter = KsPinGetParentFilter(pin);
  CAnalogCaptureFilter* filterContext = AnalogCaptureFilterOf(filter);
  if (filterContext != nullptr) filterContext->AcquireUsage(kRequestUsage, filter);
  CDeviceBoundObject lookup;
  FrontEndRecord* fe = lookup.GetFrontEndFromPin(pin);
  if (fe == nullptr || fe->audioAdapter == nullptr) return STATUS_UNSUCCESSFUL;
  const KSDATAFORMAT* format = pin->ConnectionFormat;
  if (format == nullptr || format->FormatSize < CAudioCapturePin::kFormatSize ||
      !SameGuid(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
    return STATUS_NO_MATCH;
  }
  WAVEFORMATEX wave;
  std::memcpy(&wave, reinterpret_cast<const uint8_t*>(format) + sizeof(KSDATAFORMAT), sizeof wave);
  // The channel delivers 16-bit samples; the buffer time divides by the
  // channel count.
  const int32_t rateIndex = AudioRateIndex(wave.nSamplesPerSec);
  if (rateIndex < 0 || wave.nChannels < 1 || wave.nChannels > 2 ||
      wave.wBitsPerSample != kAudioBitsPerSample) {
    return STATUS_NO_MATCH;
  }
  // A rate the adapter refuses counts as no match.
  if (fe->audioAdapter->SetValue(kAudioSampleRateSelection, 0, uint32_t(rateIndex)) != Status::Ok) {
    return STATUS_NO_MATCH;
  }
  const uint32_t bytes = CAudioCapturePin::kBufferBytes;
  return SetPrivateFraming(pin, kAudioFrames, &bytes);
}

// ===========================================================================
// Dispatch
// ===========================================================================
namespace {

// Context is stored as a CCapturePinBase pointer, the type the relay casts it back to. A failed
// Initialize deletes the object and clears Context, so KS never holds a half-made pin.
template <class Pin>
NTSTATUS CreatePin(PKSPIN pin, PIRP irp) {
  if (pin == nullptr || irp == nullptr) return STATUS_UNSUCCESSFUL;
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

}  // namespace

// The VBI and audio pins share their close, process and state handlers, which reach each pin
// through Context; only creation and format-setting differ.
const KSPIN_DISPATCH kVbiCapturePinDispatch = {.Create = &CreatePin<CVbiCapturePin>,
                                               .Close = &PinDispatchClose,
                                               .Process = &PinDispatchProcess,
                                               .SetDataFormat = &VbiCaptureSetDataFormat,
                                               .SetDeviceState = &PinDispatchSetDeviceState};
const KSPIN_DISPATCH kAudioCapturePinDispatch = {.Create = &CreatePin<CAudioCapturePin>,
                                                 .Close = &PinDispatchClose,
                                                 .Process = &PinDispatchProcess,
                                                 .SetDataFormat = &AudioCaptureSetDataFormat,
                                                 .SetDeviceState = &PinDispatchSetDeviceState};
// The analog video input pin's only handler is Process, which relays tuner changes.
const KSPIN_DISPATCH kAnalogVideoInPinDispatch = {.Process = &AnalogVideoInProcess};

// The advertised range: up to two channels of 16-bit PCM at 48000 Hz only, although SetDataFormat
// itself also accepts 32000 and 44100.
const KSDATARANGE_AUDIO kAudioCaptureRange = {.DataRange = {.FormatSize = sizeof(KSDATARANGE_AUDIO),
                                                            .MajorFormat = KSDATAFORMAT_TYPE_AUDIO,
                                                            .SubFormat = KSDATAFORMAT_SUBTYPE_PCM,
                                                            .Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                              .MaximumChannels = 2,
                                              .MinimumBitsPerSample = 16,
                                              .MaximumBitsPerSample = 16,
                                              .MinimumSampleFrequency = 48000,
                                              .MaximumSampleFrequency = 48000};
const PKSDATARANGE kAudioCaptureRanges[1] = {
    const_cast<PKSDATARANGE>(reinterpret_cast<const KSDATARANGE*>(&kAudioCaptureRange))};

// Default framing tables; SetDataFormat narrows their minimum frame size of 0 on each pin's
// private copy.
const KSALLOCATOR_FRAMING_EX kAudioCaptureFraming = MakeFraming(kAudioFrames, 230400);

const KSALLOCATOR_FRAMING_EX kVbiCaptureFramingMce = MakeFraming(kVbiFrames, 24480);
const KSALLOCATOR_FRAMING_EX kVbiCaptureFramingStandard = MakeFraming(kVbiFrames, 23040);

// ===========================================================================
// The tuner-change relay
// ===========================================================================
NTSTATUS AnalogVideoInProcess(PKSPIN pin) {
  // Reads one KS_TVTUNER_CHANGE_INFO per frame. Every change goes to the filter's VBI pin, and an
  // end-of-tune change also posts a Tune flag to the video and audio capture pins.
  PKSSTREAM_POINTER leading =
      pin != nullptr ? KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED) : nullptr;
  if (leading == nullptr) return STATUS_UNSUCCESSFUL;
  PKSSTREAM_HEADER header = leading->StreamHeader;
  // A frame of the wrong size or without data is skipped by advancing past it.
  if (header == nullptr || header->FrameExtent != sizeof(KS_TVTUNER_CHANGE_INFO) || header->Data == nullptr) {
    KsStreamPointerAdvance(leading);
    return STATUS_UNSUCCESSFUL;
  }
  // The child-pin walk needs the filter's control mutex.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_SUCCESS;
  // From here the call runs at PASSIVE_LEVEL; a call at raised IRQL returned above and left the
  // frame unadvanced at the leading edge.
  KS_TVTUNER_CHANGE_INFO info;
  std::memcpy(&info, header->Data, sizeof info);
  const bool endOfTune = (info.dwFlags & KS_TVTUNER_CHANGE_END_TUNE) != 0;

  PKSFILTER filter = KsPinGetParentFilter(pin);
  const KSFILTER_DESCRIPTOR* descriptor = filter != nullptr ? filter->Descriptor : nullptr;
  CVbiCapturePin* vbi = nullptr;
  if (descriptor != nullptr && descriptor->PinDescriptors != nullptr) {
    // PinDescriptorSize is the stride between descriptors; 0 falls back to the size of
    // KSPIN_DESCRIPTOR_EX.
    const ULONG stride = descriptor->PinDescriptorSize != 0 ? descriptor->PinDescriptorSize
                                                            : ULONG(sizeof(KSPIN_DESCRIPTOR_EX));
    KsFilterAcquireControl(filter);
    // Ids run from the last down to 0, and only the first instance of each pin type is looked at.
    for (ULONG id = descriptor->PinDescriptorsCount; id-- > 0;) {
      const auto* type = reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
          reinterpret_cast<const uint8_t*>(descriptor->PinDescriptors) + size_t(id) * stride);
      const GUID* name = type->PinDescriptor.Name;
      PKSPIN instance = KsFilterGetFirstChildPin(filter, id);
      if (name == nullptr || instance == nullptr || instance->Context == nullptr) continue;
      auto* context = static_cast<CCapturePinBase*>(instance->Context);
      // Pins are matched by both name GUID and the context's kind, so a context is cast only to
      // the class its kind names.
      if (SameGuid(*name, PINNAME_VIDEO_VBI) && context->kind == PinKind::Vbi) {
        vbi = static_cast<CVbiCapturePin*>(context);
      } else if (!endOfTune) {
        continue;
      } else if (SameGuid(*name, PINNAME_VIDEO_CAPTURE) && context->kind == PinKind::Video) {
        if (g_videoPinSetPendingFlags != nullptr)
          g_videoPinSetPendingFlags(context, CaptureStreamFlags::Tune);
      } else if (SameGuid(*name, kPinAudioCapture5) && context->kind == PinKind::Audio) {
        static_cast<CAudioCapturePin*>(context)->SetPendingFlags(CaptureStreamFlags::Tune);
      }
    }
    // The VBI pin cannot close while the control mutex is held.
    if (vbi != nullptr) vbi->PostTunerChange(info);
    KsFilterReleaseControl(filter);
  }
  // Every call that reaches this point advances past the frame, whether or not a VBI pin was
  // found.
  const NTSTATUS advanced = KsStreamPointerAdvance(leading);
  // An advance failure is reported only when a VBI pin was found and the failure is not
  // STATUS_DEVICE_NOT_READY; otherwise the relay reports success.
  if (vbi != nullptr && !NT_SUCCESS(advanced) && advanced != STATUS_DEVICE_NOT_READY) return advanced;
  return STATUS_SUCCESS;
}
