// Capture through the kernel-streaming proxy from a simulated card: the
// analog capture filter's video pin gives YUY2 frames and its audio pin PCM
// buffers to a test sink in a graph, with sample times rising one frame or
// buffer apart, the first sample marked as a discontinuity, the frames the
// card's DMA engine made in order, and a stop that ends both streams with
// nothing left behind; the audio pin's IAMStreamConfig within its range.
// The machine runs in real time so the graph's threads can enter it; nothing
// here measures time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "driver/entry/testing/proxy_card_bed.h"
#include "platform/dshow/testing/test_filters.h"
#include "platform/ksproxy/ks_proxy.h"
#include "sim/bridge/dma_sources.h"

namespace {

using dshow_test::CTestSink;
using dshow_test::ReceivedSample;
using dshow_test::TestGraph;
using ksproxy::CKsProxy;
using proxy_card::ProxyCardBed;

GUID ToGuid(const ksproxy::Guid16& g) {
  GUID out;
  std::memcpy(&out, g.data(), 16);
  return out;
}

class KsProxyStreamCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    bed_ = std::make_unique<ProxyCardBed>(true);
    ASSERT_TRUE(bed_->StartModuleCard(41));
    auto link = bed_->OpenAnalogCapture();
    ASSERT_NE(link, nullptr);
    HRESULT hr = E_FAIL;
    proxy_ = CKsProxy::Create(std::move(link), &hr);
    ASSERT_EQ(hr, S_OK);
    graph_ = std::make_unique<TestGraph>();
    ASSERT_EQ(graph_->graph->AddFilter(proxy_, u"Capture"), S_OK);
  }
  void TearDown() override {
    graph_.reset();
    for (CTestSink* s : sinks_) s->Release();
    if (proxy_ != nullptr) proxy_->Release();
    bed_.reset();
    CoUninitialize();
  }

  // The proxy's output pin offering `subtype`, and that type.
  // A media application's choice: NTSC frames of 720 x 480.
  static void Ntsc720(CMediaType* type) {
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->Format());
    vih->bmiHeader.biWidth = 720;
    vih->bmiHeader.biHeight = 480;
    vih->bmiHeader.biSizeImage = 720 * 480 * 2;
    vih->AvgTimePerFrame = 333667;
    vih->rcSource = vih->rcTarget = RECT{0, 0, 720, 480};
    type->SetSampleSize(vih->bmiHeader.biSizeImage);
  }

  CBasePin* PinOffering(const ksproxy::Guid16& subtype, CMediaType* type) {
    for (int i = 0; i < proxy_->GetPinCount(); ++i) {
      CBasePin* pin = proxy_->GetPin(i);
      PIN_DIRECTION dir;
      pin->QueryDirection(&dir);
      if (dir != PINDIR_OUTPUT) continue;
      CMediaType mt;
      for (int t = 0; pin->GetMediaType(t, &mt) == S_OK; ++t) {
        if (mt.subtype == ToGuid(subtype)) {
          if (mt.formattype == FORMAT_VideoInfo) Ntsc720(&mt);
          *type = mt;
          return pin;
        }
      }
    }
    return nullptr;
  }

  // A sink connected to the pin offering `subtype`, recording every
  // sample's type-specific flags.
  CTestSink* Connect(const ksproxy::Guid16& subtype, CMediaType* type, std::vector<DWORD>* flags) {
    CBasePin* pin = PinOffering(subtype, type);
    EXPECT_NE(pin, nullptr);
    if (pin == nullptr) return nullptr;
    CTestSink::Options o;
    o.onSample = [flags](IMediaSample* s) {
      IMediaSample2* s2 = nullptr;
      if (SUCCEEDED(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2)))) {
        AM_SAMPLE2_PROPERTIES p{};
        s2->GetProperties(sizeof p, reinterpret_cast<BYTE*>(&p));
        flags->push_back(p.dwTypeSpecificFlags);
        s2->Release();
      }
    };
    CTestSink* sink = CTestSink::Create(o);
    sinks_.push_back(sink);
    EXPECT_EQ(graph_->graph->AddFilter(sink, sinks_.size() == 1 ? u"Sink" : u"Sink 2"), S_OK);
    EXPECT_EQ(graph_->graph->ConnectDirect(pin, sink->InputPin(), type), S_OK);
    return sink;
  }

  static bool WaitFor(CTestSink* sink, size_t count) {
    for (int i = 0; i < 1000 && sink->SampleCount() < count; ++i) Sleep(10);
    return sink->SampleCount() >= count;
  }

  std::unique_ptr<ProxyCardBed> bed_;
  CKsProxy* proxy_ = nullptr;
  std::unique_ptr<TestGraph> graph_;
  std::vector<CTestSink*> sinks_;
};

// Times rising, each sample lasting `period` (100 ns; a tick either way for
// periods that do not divide evenly), the first marked as a discontinuity.
// How far apart the starts lie is the driver's stamping at completion, which
// on a machine paced to the wall clock carries its interrupt latency: the
// frames' own numbers show that none is missing, or that a later one marked
// as a discontinuity follows a loss (the card runs at its own pace; a host
// too loaded to give buffers back in time loses some, as with a real card).
void ExpectTimed(const std::vector<ReceivedSample>& samples, int64_t period, const char* what) {
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(samples[i].hasTime) << what << " " << i;
    EXPECT_LE(std::abs(samples[i].stop - samples[i].start - period), 1) << what << " " << i;
    if (i == 0) {
      EXPECT_TRUE(samples[i].discontinuity) << what;
    }
    if (i > 0) {
      EXPECT_GT(samples[i].start, samples[i - 1].start) << what << " " << i;
    }
  }
}

TEST_F(KsProxyStreamCardTest, VideoAndAudioStreamFromTheCaptureFiltersPins) {
  CMediaType video, audio;
  std::vector<DWORD> videoFlags, audioFlags;
  CTestSink* videoSink = Connect(proxy_card::kYuy2, &video, &videoFlags);
  CTestSink* audioSink = Connect(proxy_card::kPcm, &audio, &audioFlags);
  if (HasFailure()) return;
  ASSERT_EQ(video.FormatLength(), sizeof(VIDEOINFOHEADER));
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(video.Format());
  const uint32_t stride = uint32_t(vih->bmiHeader.biWidth) * 2;
  const uint32_t height = uint32_t(std::abs(vih->bmiHeader.biHeight));
  const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(audio.Format());
  EXPECT_EQ(wave->nChannels, 2);
  EXPECT_EQ(wave->wBitsPerSample, 16);
  EXPECT_EQ(wave->nSamplesPerSec, 48000u);

  ASSERT_EQ(graph_->control->Run(), S_OK);
  ASSERT_TRUE(WaitFor(videoSink, 12)) << videoSink->SampleCount();
  ASSERT_TRUE(WaitFor(audioSink, 12)) << audioSink->SampleCount();
  ASSERT_EQ(graph_->control->Stop(), S_OK);

  // Video: whole YUY2 frames of the DMA engine's numbered lines, one frame
  // after the other, fields interleaved.
  std::vector<ReceivedSample> frames = videoSink->Samples();
  // A frame lasts the card's standard's frame period (the decoder's standard,
  // not the format's rate, decides).
  ASSERT_FALSE(frames.empty());
  const int64_t framePeriod = frames[0].stop - frames[0].start;
  EXPECT_TRUE(framePeriod == 400000 || std::abs(framePeriod - 333667) <= 1) << framePeriod;
  ExpectTimed(frames, framePeriod, "video");
  uint32_t previous = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].bytes.size(), size_t(vih->bmiHeader.biSizeImage)) << i;
    EXPECT_TRUE(frames[i].syncPoint) << i;
    uint32_t frame = 0, field = 0, line = 0;
    ASSERT_TRUE(sim::DmaSources::ReadLine(frames[i].bytes.data(), stride, &frame, &field, &line)) << i;
    EXPECT_EQ(line, 0u) << i;
    const uint8_t* last = frames[i].bytes.data() + size_t(height - 1) * stride;
    EXPECT_TRUE(sim::DmaSources::IsLine(last, stride, frame, (field + height - 1) % 2, (height - 1) / 2))
        << i;
    if (i > 0 && frames[i].discontinuity) {
      EXPECT_GT(frame, previous + 1) << i;  // a marked gap really skips
    } else if (i > 0) {
      EXPECT_EQ(frame, previous + 1) << i;
    }
    previous = frame;
  }
  // The video pin's frames carry the interleaved-frame flags (no field).
  ASSERT_GE(videoFlags.size(), frames.size());
  for (DWORD f : videoFlags) EXPECT_EQ(f & 3u, 0u);

  // Audio: PCM buffers whose frame counter runs on unbroken.
  std::vector<ReceivedSample> buffers = audioSink->Samples();
  ASSERT_FALSE(buffers.empty());
  ExpectTimed(buffers, int64_t(buffers[0].bytes.size() / 4) * 10'000'000 / 48000, "audio");
  uint32_t next = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i].bytes;
    ASSERT_GT(b.size(), 0u);
    ASSERT_EQ(b.size() % 4, 0u);
    const uint32_t first = sim::DmaSources::AudioFrame(b.data());
    if (i > 0 && buffers[i].discontinuity) {
      // Whole buffers lost, never a part of one.
      EXPECT_GT(first, next) << i;
      EXPECT_EQ((first - next) % (b.size() / 4), 0u) << i;
    } else if (i > 0) {
      EXPECT_EQ(first, next) << i;
    }
    next = sim::DmaSources::AudioFrame(b.data() + b.size() - 4) + 1;
    ASSERT_EQ(b.size(), buffers[0].bytes.size()) << i;
  }

  // The proxy's clock read the streams' times.
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(proxy_->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)), S_OK);
  REFERENCE_TIME now = 0;
  ASSERT_EQ(clock->GetTime(&now), S_OK);
  EXPECT_GE(now, frames.back().stop);
  REFERENCE_TIME later = 0;
  ASSERT_EQ(clock->GetTime(&later), S_OK);
  EXPECT_GE(later, now);
  clock->Release();
}

TEST_F(KsProxyStreamCardTest, ASecondRunStartsWithADiscontinuityAgainAndStopsCleanly) {
  CMediaType video;
  std::vector<DWORD> flags;
  CTestSink* sink = Connect(proxy_card::kYuy2, &video, &flags);
  if (HasFailure()) return;
  ASSERT_EQ(graph_->control->Run(), S_OK);
  ASSERT_TRUE(WaitFor(sink, 3));
  ASSERT_EQ(graph_->control->Pause(), S_OK);
  ASSERT_EQ(graph_->control->Stop(), S_OK);
  const size_t first = sink->SampleCount();
  ASSERT_EQ(graph_->control->Run(), S_OK);
  ASSERT_TRUE(WaitFor(sink, first + 3));
  ASSERT_EQ(graph_->control->Stop(), S_OK);
  std::vector<ReceivedSample> samples = sink->Samples();
  EXPECT_TRUE(samples[first].discontinuity);
  EXPECT_GT(samples[first].start, samples[first - 1].start);
  for (size_t i = first + 1; i < samples.size(); ++i) EXPECT_FALSE(samples[i].discontinuity) << i;
  // A graph clock given to the proxy reaches its kernel pins; running with
  // it streams as well.
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(proxy_->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)), S_OK);
  ASSERT_EQ(proxy_->SetSyncSource(clock), S_OK);
  const size_t second = sink->SampleCount();
  ASSERT_EQ(graph_->control->Run(), S_OK);
  ASSERT_TRUE(WaitFor(sink, second + 3));
  ASSERT_EQ(graph_->control->Stop(), S_OK);
  ASSERT_EQ(proxy_->SetSyncSource(nullptr), S_OK);
  clock->Release();
}

TEST_F(KsProxyStreamCardTest, TheAudioPinAnswersItsStreamConfigWithinItsRange) {
  CMediaType offered;
  CBasePin* pin = PinOffering(proxy_card::kPcm, &offered);
  ASSERT_NE(pin, nullptr);
  IAMStreamConfig* config = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
  auto format = [&] {
    AM_MEDIA_TYPE* mt = nullptr;
    WAVEFORMATEX w{};
    if (SUCCEEDED(config->GetFormat(&mt)) && mt != nullptr) {
      if (mt->cbFormat >= sizeof w) std::memcpy(&w, mt->pbFormat, sizeof w);
      DeleteMediaType(mt);
    }
    return w;
  };
  auto set = [&](WORD channels, DWORD rate) {
    CMediaType mt = offered;
    auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.Format());
    w->nChannels = channels;
    w->nSamplesPerSec = rate;
    w->nBlockAlign = static_cast<WORD>(channels * 2);
    w->nAvgBytesPerSec = rate * w->nBlockAlign;
    return config->SetFormat(&mt);
  };
  // The pin's one format, and no other rate (what the audio encoder asks
  // when it is set to 44100 Hz).
  WAVEFORMATEX w = format();
  EXPECT_EQ(w.nChannels, 2);
  EXPECT_EQ(w.wBitsPerSample, 16);
  EXPECT_EQ(w.nSamplesPerSec, 48000u);
  EXPECT_EQ(set(2, 44100), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(set(2, 32000), VFW_E_INVALIDMEDIATYPE);
  std::vector<DWORD> flags;
  CMediaType connected;
  CTestSink* sink = Connect(proxy_card::kPcm, &connected, &flags);
  if (HasFailure()) {
    config->Release();
    return;
  }
  EXPECT_EQ(format().nSamplesPerSec, 48000u);
  // Connected and stopped: mono at 48000 Hz is in the range, so the driver
  // pin and the connection are made again with it, and it streams.
  ASSERT_EQ(set(1, 48000), S_OK);
  EXPECT_EQ(format().nChannels, 1);
  EXPECT_EQ(reinterpret_cast<const WAVEFORMATEX*>(sink->ConnectionType().Format())->nChannels, 1);
  ASSERT_EQ(graph_->control->Run(), S_OK);
  EXPECT_EQ(set(2, 48000), VFW_E_NOT_STOPPED);
  ASSERT_TRUE(WaitFor(sink, 3));
  ASSERT_EQ(graph_->control->Stop(), S_OK);
  for (const ReceivedSample& b : sink->Samples()) {
    ASSERT_TRUE(b.hasTime);
    EXPECT_EQ(b.stop - b.start, int64_t(b.bytes.size() / 2) * 10'000'000 / 48000);
  }
  ASSERT_EQ(set(2, 48000), S_OK);
  EXPECT_EQ(format().nChannels, 2);
  config->Release();
}

}  // namespace
