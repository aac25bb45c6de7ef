// The VBI and audio capture pins end to end on a simulated card: the bridge's
// DMA engine fills the VBI channel's slots with numbered lines one field at a
// time and the audio input's with counted stereo frames; the pins' buffers
// arrive in order with their fields, and the PCM count runs on unbroken. A
// buffer one of the analog pins cannot take holds up none behind it.
#include <gtest/gtest.h>

#include "driver/entry/testing/analog_capture_rig.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/analog_video_pin.h"
#include "driver/filters/testing/capture_formats.h"
#include "driver/filters/testing/video_pin_bed.h"
#include "sim/boards/board_images.h"
#include "sim/bridge/dma_sources.h"

using namespace analog_capture_rig;

namespace {

constexpr ULONG kVbiHeader = CVbiCapturePin::kStreamHeaderSize;

class VbiAudioOnCardTest : public AnalogCaptureTest {
 protected:
  void TearDown() override {
    vbi.reset();
    audio.reset();
    AnalogCaptureTest::TearDown();
  }
  const KS_DATARANGE_VIDEO_VBI& VbiRange(uint32_t i) {
    const KSPIN_DESCRIPTOR_EX& pin = KsFilter(*filter)->Descriptor->PinDescriptors[1];
    return *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pin.PinDescriptor.DataRanges[i]);
  }

  std::unique_ptr<KsPinHandle> vbi, audio;
};

TEST_F(VbiAudioOnCardTest, VbiAndAudioRunTogetherOnTheDmaEngine) {
  StartCard(sim::boards::ModuleBoard(41));
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  vbi = filter->CreatePin(1, capture_formats::VbiFormat(VbiRange(2)), &status);
  ASSERT_NE(vbi, nullptr) << std::hex << status;
  audio = filter->CreatePin(2, capture_formats::PcmFormat(), &status);
  ASSERT_NE(audio, nullptr) << std::hex << status;
  ASSERT_EQ(vbi->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(audio->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(vbi->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(audio->SetState(KSSTATE_RUN), STATUS_SUCCESS);

  const KS_VBIINFOHEADER& info = VbiRange(2).VBIInfoHeader;
  const uint32_t frameBytes = info.BufferSize;
  constexpr int kFrames = 8;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(vbi->Submit(vbi->NewFrame(frameBytes, 0, kVbiHeader)), STATUS_PENDING);
    ASSERT_EQ(audio->Submit(audio->NewFrame(CAudioCapturePin::kBufferBytes)), STATUS_PENDING);
  }
  ASSERT_TRUE(vbi->WaitCompleted(kFrames, 5000));
  ASSERT_TRUE(audio->WaitCompleted(kFrames, 5000));

  // VBI: every line of a buffer from one field, fields one after another,
  // the field flag and the picture number following them. (Which flag a
  // field gets depends on the port's field-order setting: here, with the
  // video window not programmed, the port's first field reads as field 2.)
  const uint32_t lines = frameBytes / info.StrideInBytes;
  int64_t lastPicture = -1;
  uint32_t lastFrame = 0, lastField = 0;
  for (int i = 0; i < kFrames; ++i) {
    KsFrame* f = vbi->TakeCompleted();
    ASSERT_EQ(f->status, STATUS_SUCCESS);
    ASSERT_EQ(f->header->DataUsed, frameBytes);
    auto* frameInfo = reinterpret_cast<KS_VBI_FRAME_INFO*>(f->header + 1);
    uint32_t frame = 0, field = 0, line = 0;
    ASSERT_TRUE(sim::DmaSources::ReadLine(f->data, info.SamplesPerLine, &frame, &field, &line)) << i;
    for (uint32_t l = 0; l < lines; ++l) {
      EXPECT_TRUE(sim::DmaSources::IsLine(f->data + l * info.StrideInBytes, info.SamplesPerLine, frame, field,
                                          line + l))
          << "buffer " << i << " line " << l;
    }
    // The slot the port starts on is never told its field.
    if (i > 0) {
      EXPECT_EQ(frameInfo->dwFrameFlags & 3, field == 0 ? KS_VBI_FLAG_FIELD2 : KS_VBI_FLAG_FIELD1) << i;
    }
    EXPECT_EQ(f->header->Duration, 200000);
    if (i == 0) {
      EXPECT_EQ(frameInfo->dwFrameFlags & KS_VBI_FLAG_VBIINFOHEADER_CHANGE, KS_VBI_FLAG_VBIINFOHEADER_CHANGE);
    } else {
      EXPECT_GT(frameInfo->PictureNumber, lastPicture);
      EXPECT_NE(field, lastField) << "fields interleave";
      EXPECT_GE(frame, lastFrame);
    }
    lastPicture = frameInfo->PictureNumber;
    lastFrame = frame;
    lastField = field;
  }

  // Audio: 1280 stereo frames per buffer, the count unbroken from one buffer
  // to the next, time running on.
  uint32_t expected = 0;
  int64_t lastTime = -1;
  for (int i = 0; i < kFrames; ++i) {
    KsFrame* f = audio->TakeCompleted();
    ASSERT_EQ(f->header->DataUsed, CAudioCapturePin::kBufferBytes);
    EXPECT_EQ(f->header->Duration, 266666);
    const uint32_t first = sim::DmaSources::AudioFrame(f->data);
    const uint32_t last = sim::DmaSources::AudioFrame(f->data + CAudioCapturePin::kBufferBytes - 4);
    EXPECT_EQ(last, first + 1279) << i;
    if (i > 0) {
      EXPECT_EQ(first, expected) << i;
    }
    expected = last + 1;
    EXPECT_GT(f->header->PresentationTime.Time, lastTime);
    lastTime = f->header->PresentationTime.Time;
  }

  ASSERT_EQ(vbi->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(audio->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Board().Card().Card().Dma().FaultCount(), 0u);
  EXPECT_FALSE(Board().Card().Card().Dma().Running(FrontEnd().vbiDmaChannel));
  EXPECT_FALSE(Board().Card().Card().Dma().Running(FrontEnd().audioDmaChannel));
}

// A buffer the channel could not fill whole (a frame short of the pin's
// frame size, or in more pieces than the page tables hold) goes back at once
// with no data and a failure status, and is counted; the buffers behind it
// are captured while the pin runs, not held up until Stop.
TEST_F(VbiAudioOnCardTest, ABufferAPinCannotTakeGoesBackEmptyAndHoldsUpNoneBehindIt) {
  StartCard(sim::boards::ModuleBoard(41));
  const KS_DATAFORMAT_VIDEOINFOHEADER videoFormat = video_bed::VideoFormat(720, 576);
  const std::span<const uint8_t> video = video_bed::Bytes(videoFormat);
  const std::vector<uint8_t> vbiFormat = capture_formats::VbiFormat(VbiRange(2));
  struct Case {
    const char* name;
    ULONG pinId;
    std::vector<uint8_t> format;
    ULONG frameBytes;
    ULONG header;
    ULONG maxMappings;
  } cases[] = {
      {"video",
       0,
       {video.begin(), video.end()},
       720 * 2 * 576,
       AnalogVideo::kFrameHeaderSize,
       AnalogVideo::kMaxMappings},
      {"vbi", 1, vbiFormat, VbiRange(2).VBIInfoHeader.BufferSize, kVbiHeader, CVbiCapturePin::kMaxMappings},
      {"audio", 2, capture_formats::PcmFormat(), CAudioCapturePin::kBufferBytes, sizeof(KSSTREAM_HEADER),
       CAudioCapturePin::kMaxMappings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<KsPinHandle> pin = filter->CreatePin(c.pinId, c.format, &status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    FrontEnd().channelChangeFrames = 1000;  // long after the last tune: every good picture has data
    // Page-aligned, so one mapping per page.
    KsFrame* shortFrame = pin->NewFrame(c.frameBytes - 4, 0, c.header);
    KsFrame* scattered = pin->NewFrame((c.maxMappings + 1) * video_bed::kPage, 0, c.header);
    ASSERT_EQ(pin->Submit(shortFrame), STATUS_PENDING);
    ASSERT_EQ(pin->Submit(scattered), STATUS_PENDING);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(pin->Submit(pin->NewFrame(c.frameBytes, 0, c.header)), STATUS_PENDING);
    ASSERT_TRUE(pin->WaitCompleted(5, 2000)) << "buffers held up behind the refused ones";
    size_t filled = 0;
    while (KsFrame* f = pin->TakeCompleted()) {
      if (f == shortFrame || f == scattered) {
        // Failed, so the client tells them from mute frames.
        EXPECT_EQ(f->status, f == shortFrame ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_BUFFER_SIZE);
        EXPECT_EQ(f->header->DataUsed, 0u);
      } else {
        EXPECT_EQ(f->status, STATUS_SUCCESS);
        if (f->header->DataUsed == c.frameBytes) ++filled;
      }
    }
    EXPECT_EQ(filled, 3u);
    auto* context = static_cast<CCapturePinBase*>(static_cast<PKSPIN>(pin->KernelObject())->Context);
    EXPECT_EQ(context->refusedCount, 2u);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  }
  EXPECT_EQ(Board().Card().Card().Dma().FaultCount(), 0u);
}

}  // namespace
