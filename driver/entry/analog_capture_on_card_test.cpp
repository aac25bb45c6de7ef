// The analog capture filter's video, VBI and audio capture pins together on a
// simulated card: the driver started by the PnP manager, the filter opened by
// a client, and the card's DMA engine filling video channel 0, VBI channel 2
// and audio input 10 with numbered content. Also the restart the decoder asks
// for (decoder event 1) while the pins run: the filter's worker pauses and
// runs them again and capture goes on in order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/entry/testing/analog_capture_rig.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/analog_video_pin.h"
#include "driver/filters/encoder_worker.h"
#include "driver/filters/testing/capture_formats.h"
#include "driver/filters/testing/video_pin_bed.h"
#include "sim/boards/board_images.h"
#include "sim/bridge/dma_sources.h"

using namespace analog_capture_rig;

namespace {

using sim::DmaSources;

constexpr uint32_t kWidth = 720, kHeight = 576;
constexpr uint32_t kStride = kWidth * 2;
constexpr uint32_t kFrame = kStride * kHeight;
constexpr ULONG kVideoHeader = AnalogVideo::kFrameHeaderSize;
constexpr ULONG kVbiHeader = CVbiCapturePin::kStreamHeaderSize;
constexpr int kQueued = 8;  // buffers each pin keeps queued

// What one completed buffer said, read before it is queued again.
struct VideoBuffer {
  bool empty = false;
  bool whole = false;  // every line of one frame, both fields interleaved
  uint32_t frame = 0;  // the card's frame number
  int64_t time = 0;
  int64_t picture = 0;
  uint32_t options = 0;
};
struct VbiBuffer {
  bool whole = false;  // every line from one field, in order
  uint32_t frame = 0, field = 0, line = 0;
  int64_t time = 0;
  uint32_t flags = 0;
};
struct AudioBuffer {
  bool whole = false;  // the counter runs on through the buffer
  uint32_t first = 0, last = 0;
  int64_t time = 0;
  uint32_t options = 0;
};

// The frame number a buffer holds when its lines interleave one frame's two
// fields in order; false when a line is misplaced or torn.
bool OneFrame(const uint8_t* data, uint32_t* frame) {
  uint32_t f0 = 0, field0 = 0, line0 = 0;
  if (!DmaSources::ReadLine(data, kStride, &f0, &field0, &line0) || line0 != 0) return false;
  for (uint32_t l = 0; l < kHeight; ++l) {
    const uint32_t field = (field0 + l) % 2;
    if (!DmaSources::IsLine(data + l * kStride, kStride, f0, field, l / 2)) return false;
  }
  *frame = f0;
  return true;
}

class AnalogCaptureOnCardTest : public AnalogCaptureTest {
 protected:
  void TearDown() override {
    video.reset();
    vbi.reset();
    audio.reset();
    AnalogCaptureTest::TearDown();
  }

  // A ModuleBoard(41) card whose video pin delivers every picture from the
  // first on (one empty frame after each Run, no early mute).
  void StartQuietCard() {
    rig = std::make_unique<Rig>(World());
    ASSERT_EQ(rig->loadStatus, STATUS_SUCCESS);
    c = rig->Add({sim::boards::ModuleBoard(41)});
    const std::string settings = rig->Pnp().DriverKey(rig->cards[c].pnp) + "\\AnlgVideoCap";
    World().SetRegistryDword(settings, "MuteVideoInChannelChange", 0);
    World().SetRegistryDword(settings, "EarlyMuteNumber", 0);
    World().SetRegistryDword(settings, "EarlyCheckWindow", 0);
    ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
    Open(c);
  }

  const KS_DATARANGE_VIDEO_VBI& VbiRange(uint32_t i) {
    const KSPIN_DESCRIPTOR_EX& pin = KsFilter(*filter)->Descriptor->PinDescriptors[1];
    return *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pin.PinDescriptor.DataRanges[i]);
  }

  // Creates the pins asked for (VBI from range 2: 625 lines), gives each the
  // graph's clock and runs them with their buffers queued.
  void RunPins(bool withVideo, bool withVbi, bool withAudio) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (withVideo) {
      const KS_DATAFORMAT_VIDEOINFOHEADER format = video_bed::VideoFormat(kWidth, kHeight);
      video = filter->CreatePin(0, video_bed::Bytes(format), &status);
      ASSERT_NE(video, nullptr) << std::hex << status;
    }
    if (withVbi) {
      vbi = filter->CreatePin(1, capture_formats::VbiFormat(VbiRange(2)), &status);
      ASSERT_NE(vbi, nullptr) << std::hex << status;
      vbiInfo = VbiRange(2).VBIInfoHeader;
    }
    if (withAudio) {
      audio = filter->CreatePin(2, capture_formats::PcmFormat(), &status);
      ASSERT_NE(audio, nullptr) << std::hex << status;
    }
    for (KsPinHandle* p : Pins()) ASSERT_EQ(p->AssignClock(), STATUS_SUCCESS);
    for (KsPinHandle* p : Pins()) ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < kQueued; ++i) {
      if (video) {
        ASSERT_EQ(video->Submit(video->NewFrame(kFrame, 0, kVideoHeader)), STATUS_PENDING);
      }
      if (vbi) {
        ASSERT_EQ(vbi->Submit(vbi->NewFrame(vbiInfo.BufferSize, 0, kVbiHeader)), STATUS_PENDING);
      }
      if (audio) {
        ASSERT_EQ(audio->Submit(audio->NewFrame(CAudioCapturePin::kBufferBytes)), STATUS_PENDING);
      }
    }
  }
  std::vector<KsPinHandle*> Pins() {
    std::vector<KsPinHandle*> pins;
    for (auto* p : {video.get(), vbi.get(), audio.get()})
      if (p != nullptr) pins.push_back(p);
    return pins;
  }

  // Lets the card run `ms` of virtual time in steps, reading every completed
  // buffer and queueing it again.
  void Capture(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 10) {
      RunFor(10);
      Drain();
    }
  }
  void Drain() {
    if (video) {
      while (KsFrame* f = video->TakeCompleted()) {
        ASSERT_EQ(f->status, STATUS_SUCCESS);
        VideoBuffer b;
        b.empty = f->header->DataUsed == 0;
        b.options = f->header->OptionsFlags;
        b.picture = video_bed::FrameInfo(f).PictureNumber;
        if (!b.empty) {
          EXPECT_EQ(f->header->DataUsed, kFrame);
          EXPECT_EQ(f->header->Duration, 400000);
          b.whole = OneFrame(f->data, &b.frame);
          b.time = f->header->PresentationTime.Time;
        }
        videoSeen.push_back(b);
        ASSERT_EQ(video->Submit(f), STATUS_PENDING);
      }
    }
    if (vbi) {
      while (KsFrame* f = vbi->TakeCompleted()) {
        ASSERT_EQ(f->status, STATUS_SUCCESS);
        ASSERT_EQ(f->header->DataUsed, vbiInfo.BufferSize);
        EXPECT_EQ(f->header->Duration, 200000);
        VbiBuffer b;
        const uint32_t lines = vbiInfo.BufferSize / vbiInfo.StrideInBytes;
        b.whole = DmaSources::ReadLine(f->data, vbiInfo.SamplesPerLine, &b.frame, &b.field, &b.line);
        for (uint32_t l = 0; b.whole && l < lines; ++l) {
          b.whole = DmaSources::IsLine(f->data + l * vbiInfo.StrideInBytes, vbiInfo.SamplesPerLine, b.frame,
                                       b.field, b.line + l);
        }
        b.time = f->header->PresentationTime.Time;
        b.flags = reinterpret_cast<KS_VBI_FRAME_INFO*>(f->header + 1)->dwFrameFlags;
        vbiSeen.push_back(b);
        ASSERT_EQ(vbi->Submit(f), STATUS_PENDING);
      }
    }
    if (audio) {
      while (KsFrame* f = audio->TakeCompleted()) {
        ASSERT_EQ(f->status, STATUS_SUCCESS);
        ASSERT_EQ(f->header->DataUsed, CAudioCapturePin::kBufferBytes);
        EXPECT_EQ(f->header->Duration, 266666);
        AudioBuffer b;
        b.first = DmaSources::AudioFrame(f->data);
        b.last = DmaSources::AudioFrame(f->data + CAudioCapturePin::kBufferBytes - 4);
        b.whole = true;
        for (uint32_t k = 1; b.whole && k < CAudioCapturePin::kBufferBytes / 4; ++k) {
          b.whole = DmaSources::AudioFrame(f->data + 4 * k) == b.first + k;
        }
        b.time = f->header->PresentationTime.Time;
        b.options = f->header->OptionsFlags;
        audioSeen.push_back(b);
        ASSERT_EQ(audio->Submit(f), STATUS_PENDING);
      }
    }
  }

  // Stops every pin; each gets all its buffers back, the card's channels
  // stand still and nothing was written outside a buffer.
  void StopAll() {
    for (KsPinHandle* p : Pins()) ASSERT_EQ(p->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    for (KsPinHandle* p : Pins()) EXPECT_EQ(TakeAll(p).size(), size_t(kQueued));
    sim::DmaEngine& dma = Board().Card().Card().Dma();
    EXPECT_EQ(dma.FaultCount(), 0u);
    EXPECT_FALSE(dma.Running(FrontEnd().videoDmaChannel));
    EXPECT_FALSE(dma.Running(FrontEnd().vbiDmaChannel));
    EXPECT_FALSE(dma.Running(FrontEnd().audioDmaChannel));
  }

  // Every buffer the pin has given back, not queued again.
  static std::vector<KsFrame*> TakeAll(KsPinHandle* p) {
    std::vector<KsFrame*> frames;
    while (KsFrame* f = p->TakeCompleted()) frames.push_back(f);
    return frames;
  }

  CEncoderWorker* Worker() { return Context(*filter)->GetEncoderWorker(); }
  // Raises decoder event 1 as the decoder's interrupt worker would and waits
  // for the worker's pass.
  bool RestartByDecoder() {
    const uint32_t before = Worker()->restarts;
    fake_decoder::Raise(1);
    for (int t = 0; t < 2000 && Worker()->restarts == before; t += 5) RunFor(5);
    return Worker()->restarts == before + 1;
  }

  std::unique_ptr<KsPinHandle> video, vbi, audio;
  KS_VBIINFOHEADER vbiInfo{};
  std::vector<VideoBuffer> videoSeen;
  std::vector<VbiBuffer> vbiSeen;
  std::vector<AudioBuffer> audioSeen;
};

// Pictures: whole frames, their card numbers one apart, one frame time apart.
void ExpectVideoInOrder(const std::vector<VideoBuffer>& seen, size_t from, size_t to, const char* what) {
  for (size_t i = from + 1; i < to; ++i) {
    const VideoBuffer &a = seen[i - 1], &b = seen[i];
    ASSERT_FALSE(b.empty) << what << " buffer " << i;
    EXPECT_TRUE(b.whole) << what << " buffer " << i;
    EXPECT_EQ(b.frame, a.frame + 1) << what << " buffer " << i;
    EXPECT_EQ(b.picture, a.picture + 1) << what << " buffer " << i;
    EXPECT_NEAR(double(b.time - a.time), 400000.0, 20000.0) << what << " buffer " << i;
  }
}

TEST_F(AnalogCaptureOnCardTest, VideoVbiAndAudioRunTogetherInOrderAtTheirRates) {
  StartQuietCard();
  RunPins(true, true, true);
  Capture(2000);

  // Video: the one empty frame of Run carries the start flags; then 25
  // whole pictures a second in order, fields interleaved.
  ASSERT_GE(videoSeen.size(), 45u);
  EXPECT_TRUE(videoSeen[0].empty);
  EXPECT_EQ(videoSeen[0].options & AnalogVideo::kStartFlags, AnalogVideo::kStartFlags);
  ExpectVideoInOrder(videoSeen, 1, videoSeen.size(), "video");
  for (size_t i = 1; i < videoSeen.size(); ++i) {
    EXPECT_EQ(videoSeen[i].options & AnalogVideo::kStartFlags, 0u) << "video buffer " << i;
  }

  // VBI: one buffer a field, fields alternating, every line in place, the
  // field numbers running on without a gap; with the video window programmed
  // the field flag names the port's field.
  ASSERT_GE(vbiSeen.size(), 95u);
  for (size_t i = 1; i < vbiSeen.size(); ++i) {
    const VbiBuffer &a = vbiSeen[i - 1], &b = vbiSeen[i];
    EXPECT_TRUE(b.whole) << "vbi buffer " << i;
    EXPECT_EQ(b.frame * 2 + b.field, a.frame * 2 + a.field + 1) << "vbi buffer " << i;
    EXPECT_EQ(b.line, a.line) << "vbi buffer " << i;
    EXPECT_EQ(b.flags & 3, b.field == 0 ? KS_VBI_FLAG_FIELD1 : KS_VBI_FLAG_FIELD2) << "vbi buffer " << i;
    EXPECT_NEAR(double(b.time - a.time), 200000.0, 20000.0) << "vbi buffer " << i;
  }

  // Audio: 1280 frames a buffer, the counter unbroken across all of them,
  // 26.7 ms apart.
  ASSERT_GE(audioSeen.size(), 70u);
  for (size_t i = 0; i < audioSeen.size(); ++i) {
    EXPECT_TRUE(audioSeen[i].whole) << "audio buffer " << i;
    if (i == 0) continue;
    EXPECT_EQ(audioSeen[i].first, audioSeen[i - 1].last + 1) << "audio buffer " << i;
    EXPECT_NEAR(double(audioSeen[i].time - audioSeen[i - 1].time), 266666.0, 20000.0) << "audio buffer " << i;
  }

  // One clock: over the run the three streams cover the same time. Two VBI
  // fields per picture, 48000 PCM frames a second of pictures.
  const double videoSpan = double(videoSeen.back().time - videoSeen[1].time);
  const double vbiSpan = double(vbiSeen.back().time - vbiSeen.front().time);
  const double audioSpan = double(audioSeen.back().time - audioSeen.front().time);
  EXPECT_NEAR(videoSpan, 400000.0 * double(videoSeen.size() - 2), 1.0);
  EXPECT_NEAR(vbiSpan, 200000.0 * double(vbiSeen.size() - 1), 1.0);
  EXPECT_NEAR(audioSpan, 266666.67 * double(audioSeen.size() - 1), 400000.0);
  EXPECT_NEAR(double(videoSeen.back().time), double(vbiSeen.back().time), 400000.0);
  EXPECT_NEAR(double(videoSeen.back().time), double(audioSeen.back().time), 400000.0);

  StopAll();
  // The decoder's outputs follow: both disabled once the last of video and
  // VBI stopped.
  EXPECT_EQ(
      FrontEnd().decoderOutputState & (AnalogVideo::kVideoOutputRunning | AnalogVideo::kVbiOutputRunning), 0);
  EXPECT_EQ(Worker()->PinCount(), 0u);
}

TEST_F(AnalogCaptureOnCardTest, DecoderRestartPausesAndRunsTheRunningPinsAgain) {
  StartQuietCard();
  RunPins(true, true, true);
  Capture(600);
  ASSERT_EQ(Worker()->PinCount(), 3u);
  const size_t videoBefore = videoSeen.size(), vbiBefore = vbiSeen.size(), audioBefore = audioSeen.size();
  ASSERT_GE(videoBefore, 10u);

  ASSERT_TRUE(RestartByDecoder());
  Capture(600);
  ASSERT_TRUE(RestartByDecoder());
  Capture(600);

  // Video: the restart's Run gives its one empty frame again; every picture
  // is whole and later than the one before, and the picture numbers go on
  // one by one (the empty frame has its number too).
  size_t empty = 0;
  const VideoBuffer* a = nullptr;
  for (size_t i = 1; i < videoSeen.size(); ++i) {
    const VideoBuffer& b = videoSeen[i];
    EXPECT_EQ(b.picture, videoSeen[i - 1].picture + 1) << "video buffer " << i;
    if (b.empty) {
      ++empty;
      continue;
    }
    EXPECT_TRUE(b.whole) << "video buffer " << i;
    if (a != nullptr) {
      EXPECT_GT(b.frame, a->frame) << "video buffer " << i;
      EXPECT_GT(b.time, a->time) << "video buffer " << i;
    }
    a = &b;
  }
  EXPECT_EQ(empty, 2u) << "one empty frame per restart";
  ASSERT_GE(videoSeen.size(), videoBefore + 20);

  // VBI and audio: whole buffers, later fields and later PCM frames; the
  // restart loses at most the slot the channel was writing.
  for (size_t i = 1; i < vbiSeen.size(); ++i) {
    EXPECT_TRUE(vbiSeen[i].whole) << "vbi buffer " << i;
    EXPECT_GT(vbiSeen[i].frame * 2 + vbiSeen[i].field, vbiSeen[i - 1].frame * 2 + vbiSeen[i - 1].field) << i;
    EXPECT_GT(vbiSeen[i].time, vbiSeen[i - 1].time) << i;
  }
  ASSERT_GE(vbiSeen.size(), vbiBefore + 40);
  for (size_t i = 1; i < audioSeen.size(); ++i) {
    EXPECT_TRUE(audioSeen[i].whole) << "audio buffer " << i;
    EXPECT_GT(audioSeen[i].first, audioSeen[i - 1].last) << "audio buffer " << i;
    EXPECT_GT(audioSeen[i].time, audioSeen[i - 1].time) << "audio buffer " << i;
  }
  ASSERT_GE(audioSeen.size(), audioBefore + 30);

  // Stop still works, the worker lets go of the pins and of decoder event 1.
  StopAll();
  EXPECT_EQ(Worker()->PinCount(), 0u);
  for (const fake_decoder::Subscriber& s : fake_decoder::Fake().subscribers) EXPECT_NE(s.id, 1u);
  EXPECT_EQ(Worker()->restarts, 2u);
}

TEST_F(AnalogCaptureOnCardTest, RestartOfTheVideoPinAloneThenStopAndRunAgain) {
  StartQuietCard();
  RunPins(true, false, false);
  Capture(400);
  ASSERT_TRUE(RestartByDecoder());
  Capture(400);
  const size_t first = videoSeen.size();
  ASSERT_GE(first, 15u);

  ASSERT_EQ(video->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  const std::vector<KsFrame*> idle = TakeAll(video.get());
  EXPECT_EQ(idle.size(), size_t(kQueued));
  EXPECT_EQ(Worker()->PinCount(), 0u);
  // A restart with no pin registered does nothing.
  const uint32_t passes = Worker()->restarts;
  fake_decoder::Raise(1);
  RunFor(100);
  EXPECT_EQ(Worker()->restarts, passes);

  // The channel opens again: a new run starts from Stop's flags.
  videoSeen.clear();
  ASSERT_EQ(video->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (KsFrame* f : idle) ASSERT_EQ(video->Submit(f), STATUS_PENDING);
  Capture(400);
  ASSERT_GE(videoSeen.size(), 5u);
  EXPECT_TRUE(videoSeen[0].empty);
  EXPECT_EQ(videoSeen[0].options & AnalogVideo::kStartFlags, AnalogVideo::kStartFlags);
  ExpectVideoInOrder(videoSeen, 1, videoSeen.size(), "second run");
  StopAll();
}

}  // namespace
