// The VBI and audio capture pins and the tuner-change relay on a card whose
// streams are real CDmaStreams over fake DMA channels: formats and
// intersections, buffers with their headers, field flags and time, stops
// that always close their channel, and tune reports reaching the right pins.
#include <gtest/gtest.h>

#include "driver/filters/analog_capture_descriptors.h"
#include "driver/filters/capture_pin_steps.h"
#include "driver/filters/testing/hooked_services.h"
#include "driver/filters/testing/vbi_audio_pin_rig.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/testing/ks_test.h"

using namespace vbi_audio_rig;

namespace {

constexpr ULONG kVbiHeader = CVbiCapturePin::kStreamHeaderSize;

// Lets the pins' processing threads run: one millisecond of the test's time.
void LetOthersRun() {
  KernelAttachScope attach("test");
  LARGE_INTEGER wait;
  wait.QuadPart = -10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// The VBI header of an intersection's answer, behind its format.
KS_VBIINFOHEADER VbiHeaderIn(const uint8_t* out) {
  KS_VBIINFOHEADER info;
  std::memcpy(&info, out + sizeof(KSDATAFORMAT), sizeof info);
  return info;
}

KS_VBI_FRAME_INFO* VbiInfoOf(KsFrame* frame) {
  return reinterpret_cast<KS_VBI_FRAME_INFO*>(frame->header + 1);
}

class VbiAudioPinTest : public KsTest {
 protected:
  void TearDown() override {
    vbi_.reset();
    audio_.reset();
    input_.reset();
    video_.reset();
    rig_.reset();
    KsTest::TearDown();
  }

  void Make(bool sevenPinNames = false, bool mce = true) { rig_ = std::make_unique<Rig>(sevenPinNames, mce); }

  std::unique_ptr<KsPinHandle> CreateVbi(uint32_t range = 2, NTSTATUS* status = nullptr) {
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    auto pin = rig_->filter->CreatePin(1, VbiFormat(rig_->VbiRange(range)), &s);
    if (status != nullptr) *status = s;
    return pin;
  }
  std::unique_ptr<KsPinHandle> CreateAudio(uint32_t channels, uint32_t rate, uint32_t bits,
                                           NTSTATUS* status = nullptr) {
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    auto pin = rig_->filter->CreatePin(2, PcmFormat(channels, rate, bits), &s);
    if (status != nullptr) *status = s;
    return pin;
  }
  // The VBI intersection of the first range with itself, into `out`.
  NTSTATUS IntersectFirstRange(uint8_t* out, ULONG capacity, ULONG* size) {
    KS_DATARANGE_VIDEO_VBI caller = rig_->VbiRange(0);
    return VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange,
                               const_cast<PKSDATARANGE>(&rig_->VbiRange(0).DataRange), capacity, out, size);
  }
  CVbiCapturePin* VbiContext() {
    return static_cast<CVbiCapturePin*>(
        static_cast<CCapturePinBase*>(static_cast<PKSPIN>(vbi_->KernelObject())->Context));
  }
  CAudioCapturePin* AudioContext() {
    return static_cast<CAudioCapturePin*>(
        static_cast<CCapturePinBase*>(static_cast<PKSPIN>(audio_->KernelObject())->Context));
  }
  void QueueVbiFrames(int count, ULONG extent = 28800) {
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(vbi_->Submit(vbi_->NewFrame(extent, 0, kVbiHeader)), STATUS_PENDING);
  }
  void QueueAudioFrames(int count, ULONG extent = CAudioCapturePin::kBufferBytes) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(audio_->Submit(audio_->NewFrame(extent)), STATUS_PENDING);
  }
  // Sends one tuner-change record through the analog video input pin.
  NTSTATUS Tune(uint32_t flags, ULONG extent = sizeof(KS_TVTUNER_CHANGE_INFO)) {
    if (input_ == nullptr) {
      KSDATAFORMAT analog = kAnalogVideo;
      std::vector<uint8_t> format(sizeof analog);
      std::memcpy(format.data(), &analog, sizeof analog);
      NTSTATUS s = STATUS_UNSUCCESSFUL;
      input_ = rig_->filter->CreatePin(3, format, &s);
      if (input_ == nullptr) return s;
      if (NTSTATUS r = input_->SetState(KSSTATE_RUN); r != STATUS_SUCCESS) return r;
    }
    KsFrame* frame = input_->NewFrame(extent);
    KS_TVTUNER_CHANGE_INFO info{flags, 31, 0x10, 7};
    std::memcpy(frame->data, &info, std::min<size_t>(extent, sizeof info));
    input_->Submit(frame, extent);
    EXPECT_TRUE(input_->WaitCompleted(1, 1000));
    KsFrame* done = input_->TakeCompleted();
    return done != nullptr ? done->status : STATUS_UNSUCCESSFUL;
  }

  std::unique_ptr<Rig> rig_;
  std::unique_ptr<KsPinHandle> vbi_, audio_, input_, video_;
};

// ---------------------------------------------------------------------------
// VBI intersection and format
// ---------------------------------------------------------------------------
TEST_F(VbiAudioPinTest, VbiIntersectionFollowsTheSelectedStandard) {
  Make();
  struct Case {
    uint32_t selected;
    uint32_t start, end, standard;
  };
  // The answer follows the application's standard when one is set, else it
  // is the range's own (the filter's creation gave the first range the
  // 625-line Media Center template).
  const KS_VBIINFOHEADER& own = rig_->VbiRange(0).VBIInfoHeader;
  EXPECT_EQ(own.StartLine, 6u);
  for (const Case& c : {Case{0x10, 6, 23, 0x10}, Case{0x1, 10, 21, 0x1}, Case{0x40000, 6, 23, 0x10},
                        Case{0, own.StartLine, own.EndLine, own.VideoStandard}}) {
    SCOPED_TRACE(c.selected);
    rig_->Context()->Settings()->selectedStandard = c.selected;
    uint8_t out[128] = {};
    ULONG size = 0;
    ASSERT_EQ(IntersectFirstRange(out, sizeof out, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 112u);
    KSDATAFORMAT head;
    std::memcpy(&head, out, sizeof head);
    const KS_VBIINFOHEADER info = VbiHeaderIn(out);
    EXPECT_EQ(head.FormatSize, 112u);
    EXPECT_EQ(head.Specifier, KSDATAFORMAT_SPECIFIER_VBI);
    EXPECT_EQ(info.StartLine, c.start);
    EXPECT_EQ(info.EndLine, c.end);
    EXPECT_EQ(info.VideoStandard, c.standard);
    EXPECT_EQ(info.SamplesPerLine, 1440u);
    EXPECT_EQ(info.StrideInBytes, 1600u);
  }
}

TEST_F(VbiAudioPinTest, VbiIntersectionWithoutMediaCenterStartsAtLineSeven) {
  Make(false, /*mce=*/false);
  rig_->Context()->Settings()->selectedStandard = 0x10;
  uint8_t out[112] = {};
  ULONG size = 0;
  ASSERT_EQ(IntersectFirstRange(out, sizeof out, &size), STATUS_SUCCESS);
  const KS_VBIINFOHEADER info = VbiHeaderIn(out);
  EXPECT_EQ(info.StartLine, 7u);
  EXPECT_EQ(info.EndLine, 23u);
}

// The Media Center variant is the driver's as it is at the request: another
// card's start may have changed it since this filter was made.
TEST_F(VbiAudioPinTest, VbiIntersectionTakesTheVariantTheDriverRunsInNow) {
  Make();  // made in the Media Center variant
  rig_->Context()->Settings()->selectedStandard = 0x10;
  for (uint32_t variant : {0u, 1u}) {
    SCOPED_TRACE(variant);
    g_mceVariant = variant;
    uint8_t out[112] = {};
    ULONG size = 0;
    ASSERT_EQ(IntersectFirstRange(out, sizeof out, &size), STATUS_SUCCESS);
    const KS_VBIINFOHEADER info = VbiHeaderIn(out);
    EXPECT_EQ(info.StartLine, variant ? 6u : 7u);
    EXPECT_EQ(info.EndLine, 23u);
  }
}

TEST_F(VbiAudioPinTest, VbiIntersectionRefusals) {
  Make();
  auto own = const_cast<PKSDATARANGE>(&rig_->VbiRange(1).DataRange);
  KS_DATARANGE_VIDEO_VBI caller = rig_->VbiRange(1);
  uint8_t out[112] = {};
  ULONG size = 0;
  EXPECT_EQ(
      VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange, own, 0, nullptr, &size),
      STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 112u);
  EXPECT_EQ(VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange, own, 111, out, &size),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(
      VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange, own, 112, nullptr, &size),
      STATUS_UNSUCCESSFUL);
  // Caps that differ from the range's, a short range, another subtype.
  KS_DATARANGE_VIDEO_VBI other = caller;
  other.ConfigCaps.VideoStandard ^= 1;
  EXPECT_EQ(VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &other.DataRange, own, 112, out, &size),
            STATUS_NO_MATCH);
  other = caller;
  other.DataRange.FormatSize = 200;
  EXPECT_EQ(VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &other.DataRange, own, 112, out, &size),
            STATUS_NO_MATCH);
  other = caller;
  other.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_NONE;
  EXPECT_EQ(VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &other.DataRange, own, 112, out, &size),
            STATUS_NO_MATCH);
  // No standard set and a decoder code outside 1..7: the field rate must be
  // readable.
  rig_->video.standardCode = 9;
  rig_->video.statusResult = 19;
  EXPECT_EQ(VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange, own, 112, out, &size),
            STATUS_UNSUCCESSFUL);
  rig_->video.statusResult = Status::Ok;
  EXPECT_EQ(VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange, own, 112, out, &size),
            STATUS_SUCCESS);
  // A front end that cannot be powered for the decoder answers nothing.
  CFrontEndPower* power = rig_->FrontEnd().power;
  ASSERT_NE(power, nullptr);
  const DrvStatus kept = power->status;
  power->status = Status::NotInitialised;
  EXPECT_EQ(VbiCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange, own, 112, out, &size),
            STATUS_UNSUCCESSFUL);
  power->status = kept;
}

TEST_F(VbiAudioPinTest, VbiFormatMustBeTheRangesHeaderAndSetsTheFraming) {
  Make();
  NTSTATUS status = STATUS_SUCCESS;
  // A header that is not the range's.
  std::vector<uint8_t> format = VbiFormat(rig_->VbiRange(2));
  reinterpret_cast<KS_VBIINFOHEADER*>(format.data() + sizeof(KSDATAFORMAT))->StartLine = 5;
  EXPECT_EQ(rig_->filter->CreatePin(1, format, &status), nullptr);
  EXPECT_EQ(status, STATUS_NO_MATCH);
  // Each of the three ranges connects with its own header: kernel streaming
  // hands in the first range whose GUIDs match, whichever header it holds.
  for (uint32_t r = 0; r < 3; ++r) {
    std::unique_ptr<KsPinHandle> each = CreateVbi(r, &status);
    EXPECT_NE(each, nullptr) << "range " << r << ": " << std::hex << status;
  }

  vbi_ = CreateVbi(2, &status);
  ASSERT_NE(vbi_, nullptr) << std::hex << status;
  auto* ks = static_cast<PKSPIN>(vbi_->KernelObject());
  EXPECT_EQ(ks->StreamHeaderSize, 144u);
  // The pin's own framing: 30 frames of exactly the buffer size; the
  // descriptor's is untouched.
  const KS_FRAMING_ITEM& item = ks->Descriptor->AllocatorFraming->FramingItem[0];
  EXPECT_EQ(item.Frames, 30u);
  EXPECT_EQ(item.FramingRange.Range.MinFrameSize, 28800u);
  EXPECT_EQ(item.FramingRange.Range.MaxFrameSize, 28800u);
  EXPECT_NE(ks->Descriptor->AllocatorFraming, &kVbiCaptureFramingMce);
  EXPECT_EQ(kVbiCaptureFramingMce.FramingItem[0].FramingRange.Range.MaxFrameSize, 24480u);
  // Not outside Stop.
  ASSERT_EQ(vbi_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(vbi_->SetDataFormat(VbiFormat(rig_->VbiRange(2))), STATUS_INVALID_DEVICE_STATE);
}

// ---------------------------------------------------------------------------
// VBI streaming
// ---------------------------------------------------------------------------
TEST_F(VbiAudioPinTest, VbiBuffersAt50HzCarryFieldsInfoHeaderAndTime) {
  Make();
  vbi_ = CreateVbi(2);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_EQ(vbi_->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueVbiFrames(4);

  FakeDmaChannel& channel = rig_->bridge->Vbi();
  EXPECT_EQ(channel.format.words[0] & 0xFFFF, 8u);
  EXPECT_EQ(channel.format.words[1], 1440u);
  EXPECT_EQ(channel.format.words[2], 18u);
  EXPECT_EQ(channel.format.words[3], 1600u);
  EXPECT_EQ(channel.format.flags, 64u);
  EXPECT_EQ(channel.format.streamType, DmaStreamType::Vbi);
  EXPECT_EQ(channel.starts, 1);
  // The decoder's VBI window at 50 Hz with the video pin idle.
  ASSERT_FALSE(rig_->video.outputs.empty());
  const OutputCall& out = rig_->video.outputs.back();
  EXPECT_EQ(out.port, 1u);
  EXPECT_EQ(out.window.y0, 22);
  EXPECT_EQ(out.window.y1, 22 + 288);
  EXPECT_EQ(out.window.outputLines, 240);
  EXPECT_EQ(out.window.outputPixels, 720);
  EXPECT_EQ(out.window.secondY0, 4);
  EXPECT_EQ(out.window.secondY1, 21);
  EXPECT_EQ(out.window.secondOutputPixels, 1440);
  EXPECT_EQ(rig_->FrontEnd().decoderOutputState & 2, 2);

  rig_->Complete(kVbiChannel, 1, 0);
  rig_->Complete(kVbiChannel, 1, 1);
  ASSERT_TRUE(vbi_->WaitCompleted(2, 1000));
  KsFrame* first = vbi_->TakeCompleted();
  KsFrame* second = vbi_->TakeCompleted();
  ASSERT_EQ(first->status, STATUS_SUCCESS);
  EXPECT_EQ(first->header->DataUsed, 28800u);
  EXPECT_EQ(first->header->Duration, 200000);
  EXPECT_EQ(first->header->OptionsFlags, 0x114u);  // the first after Acquire: discontinuity
  EXPECT_NE(first->header->PresentationTime.Time, 0);
  EXPECT_EQ(first->data[0], 1);
  EXPECT_EQ(first->data[28799], 1);
  KS_VBI_FRAME_INFO* a = VbiInfoOf(first);
  EXPECT_EQ(a->ExtendedHeaderSize, 88u);
  EXPECT_EQ(a->dwFrameFlags, KS_VBI_FLAG_VBIINFOHEADER_CHANGE | KS_VBI_FLAG_FIELD1);
  EXPECT_EQ(a->VBIInfoHeader.StartLine, 6u);
  EXPECT_EQ(a->VBIInfoHeader.EndLine, 23u);
  EXPECT_EQ(a->VBIInfoHeader.VideoStandard, 0x10u);
  EXPECT_EQ(a->dwSamplingFrequency, 27000000u);
  EXPECT_EQ(a->PictureNumber, 0);
  KS_VBI_FRAME_INFO* b = VbiInfoOf(second);
  EXPECT_EQ(second->header->OptionsFlags, 0x110u);
  EXPECT_EQ(b->dwFrameFlags, KS_VBI_FLAG_FIELD2);
  EXPECT_EQ(b->PictureNumber, 1);
  EXPECT_EQ(second->data[0], 2);
  EXPECT_GT(second->header->PresentationTime.Time, 0);

  ASSERT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  // The two frames still queued came back empty.
  ASSERT_TRUE(vbi_->WaitCompleted(2, 1000));
  EXPECT_EQ(vbi_->TakeCompleted()->header->DataUsed, 0u);
  EXPECT_EQ(rig_->bridge->closes, 1);
  EXPECT_EQ(rig_->bridge->Open(kVbiChannel), nullptr);
  EXPECT_EQ(rig_->FrontEnd().decoderOutputState & 2, 0);
  EXPECT_EQ(rig_->video.enables.back(), (std::pair<uint32_t, uint32_t>{1, 0}));
}

TEST_F(VbiAudioPinTest, VbiAt60HzDeliversTwelveLines) {
  Make();
  rig_->video.fieldRate = 1;
  rig_->video.standardCode = 4;
  vbi_ = CreateVbi(0);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueVbiFrames(3);
  FakeDmaChannel& channel = rig_->bridge->Vbi();
  EXPECT_EQ(channel.format.words[2], 12u);
  EXPECT_EQ(channel.format.flags, 128u);
  const OutputCall& out = rig_->video.outputs.back();
  EXPECT_EQ(out.window.y0, 17);
  EXPECT_EQ(out.window.y1, 17 + 240);
  EXPECT_EQ(out.window.secondY0, 5);
  rig_->Complete(kVbiChannel, 1);
  ASSERT_TRUE(vbi_->WaitCompleted(1, 1000));
  KsFrame* frame = vbi_->TakeCompleted();
  EXPECT_EQ(frame->header->Duration, 166833);
  EXPECT_EQ(VbiInfoOf(frame)->VBIInfoHeader.StartLine, 10u);
  EXPECT_EQ(VbiInfoOf(frame)->VBIInfoHeader.EndLine, 21u);
  EXPECT_EQ(VbiInfoOf(frame)->VBIInfoHeader.VideoStandard, 0x1u);
  // The channel wrote 12 lines of 1600 bytes.
  EXPECT_EQ(frame->data[12 * 1600 - 1], 1);
  EXPECT_EQ(frame->data[12 * 1600], 0);
}

// Two fields finish before the one deferred call that follows: both come
// back with their lines, none waits for a later interrupt.
TEST_F(VbiAudioPinTest, VbiFieldsFinishedBeforeOneDeferredCallAllComeBack) {
  Make();
  vbi_ = CreateVbi(2);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueVbiFrames(4);
  rig_->Complete(kVbiChannel, 2);
  ASSERT_TRUE(vbi_->WaitCompleted(2, 1000));
  for (int i = 0; i < 2; ++i) {
    KsFrame* frame = vbi_->TakeCompleted();
    EXPECT_EQ(frame->status, STATUS_SUCCESS);
    EXPECT_EQ(frame->header->DataUsed, 28800u);
    EXPECT_EQ(VbiInfoOf(frame)->PictureNumber, i);
  }
  ASSERT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(VbiAudioPinTest, VbiWindowFollowsTheVideoPinsCapture) {
  Make();
  rig_->FrontEnd().captureWidth = 720;
  rig_->FrontEnd().captureHeight = 576;
  rig_->captureFlags = 0x17;  // one field, lines doubled
  vbi_ = CreateVbi(2);
  ASSERT_EQ(vbi_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  const OutputCall& out = rig_->video.outputs.back();
  EXPECT_EQ(out.window.outputLines, 288);
  EXPECT_EQ(out.window.outputPixels, 720);
  EXPECT_EQ(out.window.y1, 22 + 576);
  ASSERT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);

  // A top-down target: as many lines as an upright one.
  rig_->FrontEnd().captureHeight = uint32_t(-576);
  ASSERT_EQ(vbi_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(rig_->video.outputs.back().window.outputLines, 288);
}

TEST_F(VbiAudioPinTest, VbiLinesNeverOverrunTheFrame) {
  // Without Media Center the second 625-line range holds 16 lines (25600
  // bytes) while a 50 Hz field brings 17: the channel writes what fits.
  Make(false, /*mce=*/false);
  vbi_ = CreateVbi(1);
  ASSERT_NE(vbi_, nullptr);
  EXPECT_EQ(rig_->VbiRange(1).VBIInfoHeader.BufferSize, 25600u);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  const DmaChannelFormat& f = rig_->bridge->Vbi().format;
  EXPECT_EQ(f.words[2], 16u);
  EXPECT_LE(f.words[2] * f.words[3], 25600u);
}

TEST_F(VbiAudioPinTest, FramesSmallerThanTheFrameSizeAreRefused) {
  Make();
  vbi_ = CreateVbi(2);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueVbiFrames(1, 28799);
  // Nothing reached the channel: every slot holds the spare.
  for (const DmaBufferDescriptor& d : rig_->bridge->Vbi().slots) EXPECT_EQ(d.firstPage, nullptr);
  EXPECT_EQ(rig_->bridge->Open(kVbiChannel)->QueuedCount() + rig_->bridge->Open(kVbiChannel)->RingCount(),
            0u);
  // It came back at once, empty and failed: a client tells it from a mute
  // frame, and does not hand it in again for ever.
  ASSERT_TRUE(vbi_->WaitCompleted(1, 1000));
  KsFrame* back = vbi_->TakeCompleted();
  EXPECT_EQ(back->header->DataUsed, 0u);
  EXPECT_EQ(back->status, Unfillable::Short);
  ASSERT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Stopping a stream unregisters its interrupt handler and waits for the
// deferred calls still running it, so the pin may free it after; the wait
// can only happen at PASSIVE_LEVEL, so neither pin stops its stream under
// its spin lock, on the way to Stop nor to Pause.
TEST_F(VbiAudioPinTest, StreamsStopWhereTheirDeferredCallsCanBeWaitedFor) {
  Make();
  vbi_ = CreateVbi(2);
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_NE(audio_, nullptr);
  for (KsPinHandle* pin : {vbi_.get(), audio_.get()}) {
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    QueueVbiFrames(pin == vbi_.get() ? 3 : 0);
    if (pin == audio_.get()) QueueAudioFrames(3);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  }
  EXPECT_GE(rig_->bridge->Dispatcher().unregistered, 4);
  EXPECT_EQ(rig_->bridge->Dispatcher().skippedFlushes, 0);
}

// Another processor stops the pin while its Process maps a frame: Process
// looks at the stream again under the pin lock and hands the frame to no
// stream that is being taken down or is gone.
TEST_F(VbiAudioPinTest, AStopDuringProcessLeavesTheFrameOutOfTheClosedStream) {
  Make();
  vbi_ = CreateVbi(2);
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_NE(audio_, nullptr);
  struct Case {
    KsPinHandle* pin;
    CCapturePinBase* context;
    ULONG extent, header;
  };
  for (const Case& c :
       {Case{vbi_.get(), VbiContext(), 28800, kVbiHeader},
        Case{audio_.get(), AudioContext(), CAudioCapturePin::kBufferBytes, sizeof(KSSTREAM_HEADER)}}) {
    SCOPED_TRACE(c.extent);
    ASSERT_EQ(c.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const int closes = rig_->bridge->closes;
    HookedServices hooked(c.context->services);
    COsServices* own = c.context->services;
    c.context->services = &hooked;
    hooked.onNextPage = [&] { EXPECT_EQ(c.context->Stop(), STATUS_SUCCESS); };
    KsFrame* frame = c.pin->NewFrame(c.extent, 0, c.header);
    ASSERT_EQ(c.pin->Submit(frame), STATUS_PENDING);
    for (int i = 0; i < 100 && hooked.stepsRun == 0; ++i) LetOthersRun();
    LetOthersRun();
    c.context->services = own;
    EXPECT_EQ(hooked.stepsRun, 1);
    EXPECT_EQ(rig_->bridge->closes, closes + 1);
    EXPECT_EQ(c.context->stream, nullptr);
    EXPECT_EQ(frame->status, STATUS_PENDING);  // still the client's, for the next run
    ASSERT_EQ(c.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  }
  EXPECT_EQ(rig_->bridge->Dispatcher().skippedFlushes, 0);
}

TEST_F(VbiAudioPinTest, VbiStopClosesTheChannelWhenTheDecoderRefusesToDisable) {
  Make();
  vbi_ = CreateVbi(2);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueVbiFrames(3);
  rig_->video.disableResult = 19;
  // The failure is reported, but the channel and the clock are gone.
  EXPECT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig_->bridge->Open(kVbiChannel), nullptr);
  EXPECT_EQ(rig_->bridge->closes, 1);
  EXPECT_EQ(VbiContext()->clock, nullptr);
  EXPECT_EQ(VbiContext()->usageHeld, 0u);
  // Once the decoder answers the pin stops, and the channel opens again.
  rig_->video.disableResult = Status::Ok;
  EXPECT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_NE(rig_->bridge->Open(kVbiChannel), nullptr);
  EXPECT_EQ(rig_->bridge->opens, 2);
  ASSERT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(VbiAudioPinTest, VbiStopKeepsTheOutputWhileVideoRuns) {
  Make();
  vbi_ = CreateVbi(2);
  ASSERT_EQ(vbi_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  rig_->FrontEnd().decoderOutputState |= 1;
  const size_t enables = rig_->video.enables.size();
  ASSERT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(rig_->video.enables.size(), enables);
  EXPECT_EQ(rig_->FrontEnd().decoderOutputState, 1);
}

TEST_F(VbiAudioPinTest, AFailedFirstAcquireLeavesNothingOpen) {
  Make();
  vbi_ = CreateVbi(2);
  ASSERT_NE(vbi_, nullptr);
  rig_->bridge->Vbi().types_ = DmaStreamType::Audio;  // Configure refuses a VBI format
  EXPECT_EQ(vbi_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig_->bridge->Open(kVbiChannel), nullptr);
  EXPECT_EQ(VbiContext()->usageHeld, 0u);
  rig_->bridge->Audio().types_ = DmaStreamType::Vbi;
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_NE(audio_, nullptr);
  EXPECT_EQ(audio_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig_->bridge->Open(kAudioChannel), nullptr);
  EXPECT_EQ(rig_->bridge->closes, 2);
  rig_->bridge->openFails = true;
  EXPECT_EQ(audio_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
}

// A pin whose way down is refused half-way (its Acquire from Pause fails)
// is closed still holding its stream: the close gives the channel back.
TEST_F(VbiAudioPinTest, APinClosedWithoutStoppingGivesItsChannelBack) {
  Make();
  vbi_ = CreateVbi(2);
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_NE(vbi_, nullptr);
  ASSERT_NE(audio_, nullptr);
  ASSERT_EQ(vbi_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(audio_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  // Configure refuses each channel's format from now on.
  rig_->bridge->Vbi().types_ = DmaStreamType::Audio;
  rig_->bridge->Audio().types_ = DmaStreamType::Vbi;
  EXPECT_EQ(vbi_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(audio_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  ASSERT_NE(rig_->bridge->Open(kVbiChannel), nullptr);
  ASSERT_NE(rig_->bridge->Open(kAudioChannel), nullptr);
  vbi_.reset();
  audio_.reset();
  // Kernel streaming reports each pin that refused to stop before its close.
  EXPECT_EQ(World().TakeErrors().size(), 2u);
  EXPECT_EQ(rig_->bridge->Open(kVbiChannel), nullptr);
  EXPECT_EQ(rig_->bridge->Open(kAudioChannel), nullptr);
  EXPECT_EQ(rig_->bridge->closes, 2);
}

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------
TEST_F(VbiAudioPinTest, AudioFormatsTakeOnlyWhatTheChannelDelivers) {
  Make();
  struct Case {
    uint32_t channels, rate, bits;
    NTSTATUS status;
    int32_t rateIndex;
    int64_t duration;
  };
  for (const Case& c :
       {Case{2, 48000, 16, STATUS_SUCCESS, 2, 266666}, Case{2, 44100, 16, STATUS_SUCCESS, 1, 290249},
        Case{2, 32000, 16, STATUS_SUCCESS, 0, 400000}, Case{1, 48000, 16, STATUS_SUCCESS, 2, 533333},
        Case{2, 22050, 16, STATUS_NO_MATCH, -1, 0}, Case{0, 48000, 16, STATUS_NO_MATCH, -1, 0},
        Case{3, 48000, 16, STATUS_NO_MATCH, -1, 0}, Case{2, 48000, 8, STATUS_NO_MATCH, -1, 0},
        Case{2, 48000, 24, STATUS_NO_MATCH, -1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " x " << c.rate << " x " << c.bits);
    rig_->audio.rateIndex = -1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    audio_ = CreateAudio(c.channels, c.rate, c.bits, &status);
    EXPECT_EQ(status, c.status);
    // A refused rate leaves the decoder's as it was.
    EXPECT_EQ(rig_->audio.rateIndex, c.rateIndex);
    if (audio_ == nullptr) continue;
    ASSERT_EQ(audio_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(AudioContext()->bufferDuration, c.duration);
    EXPECT_EQ(AudioContext()->frameSize, 5120u);
    const DmaChannelFormat& f = rig_->bridge->Audio().format;
    EXPECT_EQ(f.words[0], 16u);
    EXPECT_EQ(f.words[1], 2u);
    EXPECT_EQ(f.words[2], 1280u);
    EXPECT_EQ(f.words[3], 4u);
    EXPECT_EQ(f.streamType, DmaStreamType::Audio);
    ASSERT_EQ(audio_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    audio_.reset();
  }
  // The pin's framing: 20 frames of exactly 5120 bytes.
  audio_ = CreateAudio(2, 48000, 16);
  const KS_FRAMING_ITEM& item =
      static_cast<PKSPIN>(audio_->KernelObject())->Descriptor->AllocatorFraming->FramingItem[0];
  EXPECT_EQ(item.Frames, 20u);
  EXPECT_EQ(item.FramingRange.Range.MinFrameSize, 5120u);
  EXPECT_EQ(item.PhysicalRange.MaxFrameSize, 5120u);
  ASSERT_EQ(audio_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(audio_->SetDataFormat(PcmFormat(2, 44100, 16)), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(VbiAudioPinTest, AudioIntersection) {
  Make();
  auto own = const_cast<PKSDATARANGE>(reinterpret_cast<const KSDATARANGE*>(&kAudioCaptureRange));
  uint8_t out[82] = {};
  ULONG size = 0;
  KSDATARANGE_AUDIO caller = kAudioCaptureRange;
  caller.MaximumChannels = 6;
  caller.MinimumSampleFrequency = 8000;
  caller.MaximumSampleFrequency = 96000;
  caller.MinimumBitsPerSample = 8;
  caller.MaximumBitsPerSample = 32;
  ASSERT_EQ(AudioCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &caller.DataRange, own, 82, out, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(size, 82u);
  KSDATAFORMAT head;
  WAVEFORMATEX wave;
  std::memcpy(&head, out, sizeof head);
  std::memcpy(&wave, out + sizeof head, sizeof wave);
  EXPECT_EQ(head.FormatSize, 82u);
  EXPECT_EQ(head.SampleSize, 4u);
  EXPECT_EQ(wave.wFormatTag, 1);
  EXPECT_EQ(wave.nChannels, 2);
  EXPECT_EQ(wave.nSamplesPerSec, 48000u);
  EXPECT_EQ(wave.wBitsPerSample, 16);
  EXPECT_EQ(wave.nBlockAlign, 4);
  EXPECT_EQ(wave.nAvgBytesPerSec, 192000u);

  // Ranges that leave nothing in common, and one of another specifier.
  for (auto edit : {+[](KSDATARANGE_AUDIO& r) { r.MaximumSampleFrequency = 44100; },
                    +[](KSDATARANGE_AUDIO& r) { r.MinimumSampleFrequency = 48001; },
                    +[](KSDATARANGE_AUDIO& r) { r.MaximumChannels = 1; },
                    +[](KSDATARANGE_AUDIO& r) { r.MaximumBitsPerSample = 8; },
                    +[](KSDATARANGE_AUDIO& r) { r.MinimumBitsPerSample = 24; },
                    +[](KSDATARANGE_AUDIO& r) { r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VBI; },
                    +[](KSDATARANGE_AUDIO& r) { r.DataRange.FormatSize = 80; }}) {
    KSDATARANGE_AUDIO bad = kAudioCaptureRange;
    edit(bad);
    EXPECT_EQ(AudioCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &bad.DataRange, own, 82, out, &size),
              STATUS_NO_MATCH);
    EXPECT_EQ(size, 0u);
  }
  // The null specifier gets the range's maxima; the size rules.
  KSDATARANGE plain = kAudioCaptureRange.DataRange;
  plain.FormatSize = sizeof plain;
  plain.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  EXPECT_EQ(AudioCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &plain, own, 0, nullptr, &size),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 82u);
  EXPECT_EQ(AudioCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &plain, own, 81, out, &size),
            STATUS_BUFFER_TOO_SMALL);
  std::memset(out, 0, sizeof out);
  ASSERT_EQ(AudioCaptureIntersect(rig_->KsFilter(), nullptr, nullptr, &plain, own, 82, out, &size),
            STATUS_SUCCESS);
  std::memcpy(&wave, out + sizeof head, sizeof wave);
  EXPECT_EQ(wave.nAvgBytesPerSec, 192000u);
}

TEST_F(VbiAudioPinTest, AudioBuffersCarryDurationTimeAndDiscontinuities) {
  Make();
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_NE(audio_, nullptr);
  ASSERT_EQ(audio_->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(audio_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueAudioFrames(3);
  EXPECT_EQ(AudioContext()->pausedMarker, 0u);
  rig_->Complete(kAudioChannel, 2);
  ASSERT_TRUE(audio_->WaitCompleted(2, 1000));
  KsFrame* first = audio_->TakeCompleted();
  KsFrame* second = audio_->TakeCompleted();
  EXPECT_EQ(first->header->DataUsed, 5120u);
  EXPECT_EQ(first->header->Duration, 266666);
  // Pause -> Run: discontinuity, type changed, time discontinuity, once.
  EXPECT_EQ(first->header->OptionsFlags, 0x4Cu | 0x110u);
  EXPECT_EQ(second->header->OptionsFlags, 0x110u);
  EXPECT_EQ(first->data[5119], 1);
  EXPECT_EQ(second->data[0], 2);
  // The third frame is in the ring; the next slot holds the spare: one
  // dropped slot, then the third buffer says so.
  rig_->Complete(kAudioChannel, 1);
  ASSERT_TRUE(audio_->WaitCompleted(1, 1000));
  EXPECT_EQ(audio_->TakeCompleted()->header->OptionsFlags, 0x110u);
  rig_->Complete(kAudioChannel, 1);
  QueueAudioFrames(1);
  rig_->Complete(kAudioChannel, 5);
  ASSERT_TRUE(audio_->WaitCompleted(1, 1000));
  EXPECT_EQ(audio_->TakeCompleted()->header->OptionsFlags, 0x114u);
  EXPECT_GT(AudioContext()->dropPlusDelivered, 4u);
  ASSERT_EQ(audio_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(AudioContext()->lastDropCount, 0u);
  EXPECT_EQ(rig_->bridge->Open(kAudioChannel), nullptr);
}

TEST_F(VbiAudioPinTest, AudioWithoutAClockHasNoTime) {
  Make();
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_EQ(audio_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueAudioFrames(3);
  rig_->Complete(kAudioChannel, 1);
  ASSERT_TRUE(audio_->WaitCompleted(1, 1000));
  EXPECT_EQ(audio_->TakeCompleted()->header->OptionsFlags & 0x10, 0u);
  // Run -> Pause returns the queued frames empty; Pause -> Run flags again.
  ASSERT_EQ(audio_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_TRUE(audio_->WaitCompleted(2, 1000));
  EXPECT_EQ(audio_->TakeCompleted()->header->DataUsed, 0u);
  EXPECT_EQ(AudioContext()->pausedMarker, CAudioCapturePin::kPaused);
  audio_->TakeCompleted();
  ASSERT_EQ(audio_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueAudioFrames(3);
  rig_->Complete(kAudioChannel, 1);
  ASSERT_TRUE(audio_->WaitCompleted(1, 1000));
  EXPECT_EQ(audio_->TakeCompleted()->header->OptionsFlags, 0x14Cu);
}

// ---------------------------------------------------------------------------
// The tuner-change relay
// ---------------------------------------------------------------------------
TEST_F(VbiAudioPinTest, ABeginTuneReachesOnlyTheVbiPin) {
  Make();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  video_ = rig_->filter->CreatePin(0, VideoFormat(), &status);
  ASSERT_NE(video_, nullptr) << std::hex << status;
  vbi_ = CreateVbi(2);
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_EQ(vbi_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueVbiFrames(4);
  ASSERT_EQ(audio_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  QueueAudioFrames(3);
  rig_->Complete(kVbiChannel, 1);
  ASSERT_TRUE(vbi_->WaitCompleted(1, 1000));
  vbi_->TakeCompleted();
  rig_->Complete(kAudioChannel, 1);
  ASSERT_TRUE(audio_->WaitCompleted(1, 1000));
  audio_->TakeCompleted();

  ASSERT_EQ(Tune(KS_TVTUNER_CHANGE_BEGIN_TUNE), STATUS_SUCCESS);
  CVideoCapturePin* videoPin = VideoCapturePinOf(static_cast<PKSPIN>(video_->KernelObject()));
  ASSERT_NE(videoPin, nullptr);
  EXPECT_EQ(ReadNoFence(&videoPin->pendingFlags), 0);
  EXPECT_EQ(ReadNoFence(&AudioContext()->pendingFlags), 0);
  rig_->Complete(kVbiChannel, 1);
  ASSERT_TRUE(vbi_->WaitCompleted(1, 1000));
  KsFrame* frame = vbi_->TakeCompleted();
  KS_VBI_FRAME_INFO* info = VbiInfoOf(frame);
  EXPECT_EQ(info->dwFrameFlags & KS_VBI_FLAG_TVTUNER_CHANGE, KS_VBI_FLAG_TVTUNER_CHANGE);
  EXPECT_EQ(info->TvTunerChangeInfo.dwFlags, 1u);
  EXPECT_EQ(info->TvTunerChangeInfo.dwCountryCode, 31u);
  EXPECT_EQ(info->TvTunerChangeInfo.dwChannel, 7u);
  // Reported once.
  rig_->Complete(kVbiChannel, 1);
  ASSERT_TRUE(vbi_->WaitCompleted(1, 1000));
  EXPECT_EQ(VbiInfoOf(vbi_->TakeCompleted())->dwFrameFlags & KS_VBI_FLAG_TVTUNER_CHANGE, 0u);

  // The end of the tune also reaches the video and audio pins.
  ASSERT_EQ(Tune(KS_TVTUNER_CHANGE_END_TUNE), STATUS_SUCCESS);
  EXPECT_EQ(ReadNoFence(&videoPin->pendingFlags), 0x44);
  rig_->Complete(kAudioChannel, 1);
  ASSERT_TRUE(audio_->WaitCompleted(1, 1000));
  EXPECT_EQ(audio_->TakeCompleted()->header->OptionsFlags & 0x44, 0x44u);
  ASSERT_EQ(vbi_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(audio_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// The end of a tune marks the next audio buffer with its own flags, in
// place of the start's that still wait.
TEST_F(VbiAudioPinTest, AnEndTuneReplacesTheStartFlagsStillWaiting) {
  Make();
  vbi_ = CreateVbi(2);
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_NE(audio_, nullptr);
  ASSERT_EQ(audio_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(ReadNoFence(&AudioContext()->pendingFlags), 0x4C);
  QueueAudioFrames(3);
  ASSERT_EQ(Tune(KS_TVTUNER_CHANGE_END_TUNE), STATUS_SUCCESS);
  rig_->Complete(kAudioChannel, 1);
  ASSERT_TRUE(audio_->WaitCompleted(1, 1000));
  EXPECT_EQ(audio_->TakeCompleted()->header->OptionsFlags, 0x100u | 0x44u);
  ASSERT_EQ(audio_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(VbiAudioPinTest, SevenPinNamesGiveOnlyTheVbiPinTheTune) {
  Make(/*sevenPinNames=*/true);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  video_ = rig_->filter->CreatePin(0, VideoFormat(), &status);
  ASSERT_NE(video_, nullptr);
  vbi_ = CreateVbi(2);
  audio_ = CreateAudio(2, 48000, 16);
  ASSERT_EQ(Tune(KS_TVTUNER_CHANGE_END_TUNE), STATUS_SUCCESS);
  CVideoCapturePin* videoPin = VideoCapturePinOf(static_cast<PKSPIN>(video_->KernelObject()));
  ASSERT_NE(videoPin, nullptr);
  EXPECT_EQ(ReadNoFence(&videoPin->pendingFlags), 0);
  EXPECT_EQ(ReadNoFence(&AudioContext()->pendingFlags), 0);
  EXPECT_EQ(VbiContext()->tunerChangePending, 1);
  EXPECT_EQ(VbiContext()->tunerChangeInfo.dwFlags, 2u);
}

TEST_F(VbiAudioPinTest, TheRelayRefusesRecordsOfAnotherSize) {
  Make();
  vbi_ = CreateVbi(2);
  EXPECT_EQ(Tune(KS_TVTUNER_CHANGE_END_TUNE, 12), STATUS_SUCCESS);  // the frame completes
  EXPECT_EQ(VbiContext()->tunerChangePending, 0);
  EXPECT_EQ(Tune(KS_TVTUNER_CHANGE_END_TUNE, 20), STATUS_SUCCESS);
  EXPECT_EQ(VbiContext()->tunerChangePending, 0);
  // Without a VBI pin the record is consumed all the same.
  vbi_.reset();
  EXPECT_EQ(Tune(KS_TVTUNER_CHANGE_END_TUNE), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The filter's descriptors
// ---------------------------------------------------------------------------
TEST(AnalogCaptureDescriptorPins, VbiAudioAndInputPinsAreHookedIn) {
  for (bool encoder : {false, true}) {
    for (bool mce : {false, true}) {
      const KSFILTER_DESCRIPTOR* d = AnalogCaptureDescriptorFor(encoder, mce);
      const KSPIN_DESCRIPTOR_EX& vbi = d->PinDescriptors[1];
      const KSPIN_DESCRIPTOR_EX& audio = d->PinDescriptors[2];
      const KSPIN_DESCRIPTOR_EX& input = d->PinDescriptors[encoder ? 5 : 3];
      EXPECT_EQ(vbi.Dispatch, &kVbiCapturePinDispatch);
      EXPECT_EQ(vbi.IntersectHandler, &VbiCaptureIntersect);
      EXPECT_EQ(vbi.AllocatorFraming, mce ? &kVbiCaptureFramingMce : &kVbiCaptureFramingStandard);
      EXPECT_EQ(vbi.AllocatorFraming->FramingItem[0].FramingRange.Range.MaxFrameSize, mce ? 24480u : 23040u);
      EXPECT_EQ(audio.Dispatch, &kAudioCapturePinDispatch);
      EXPECT_EQ(audio.IntersectHandler, &AudioCaptureIntersect);
      EXPECT_EQ(audio.PinDescriptor.DataRangesCount, 1u);
      EXPECT_EQ(audio.AllocatorFraming->FramingItem[0].Frames, 20u);
      EXPECT_EQ(audio.AllocatorFraming->FramingItem[0].FramingRange.Range.MaxFrameSize, 230400u);
      EXPECT_EQ(input.Dispatch, &kAnalogVideoInPinDispatch);
      EXPECT_EQ(input.Dispatch->Process, &AnalogVideoInProcess);
    }
  }
}

TEST(PcmBufferDuration, ByRateAndChannels) {
  EXPECT_EQ(PcmBufferDuration(5120, 2, 48000), 266666);
  EXPECT_EQ(PcmBufferDuration(5120, 2, 44100), 290249);
  EXPECT_EQ(PcmBufferDuration(5120, 2, 32000), 400000);
  EXPECT_EQ(PcmBufferDuration(5120, 0, 48000), 0);
  EXPECT_EQ(PcmBufferDuration(5120, 2, 0), 0);
  EXPECT_EQ(AudioRateIndex(22050), -1);
}

}  // namespace
