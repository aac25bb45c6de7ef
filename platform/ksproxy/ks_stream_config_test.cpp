// IAMStreamConfig on the proxy's output pins, over a driver filter of the
// test's own (one PCM pin whose range takes 1 or 2 channels of 8 or 16 bits
// at 48000 Hz, one stream pin): what GetFormat gives unconnected and
// connected, formats outside the range refused, a format chosen before the
// connection offered alone, a connected pin connected again with a new
// format through the graph (the old connection back when the driver or the
// peer refuses, and the format chosen before kept), and no change while the
// graph is not stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/dshow/testing/test_filters.h"
#include "platform/ksproxy/ks_proxy.h"

namespace {

using ksproxy::CKsOutputPin;
using ksproxy::CKsProxy;
using ksproxy::Guid16;
using ksproxy::KsAnswer;
using ksproxy::KsFormat;
using ksproxy::KsFrameInfo;
using ksproxy::KsLinkPin;
using ksproxy::KsPinType;
using ksproxy::KsState;

Guid16 ToGuid16(const GUID& g) {
  Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}

WAVEFORMATEX Pcm(WORD channels, WORD bits, DWORD rate) {
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = channels;
  w.wBitsPerSample = bits;
  w.nSamplesPerSec = rate;
  // For 2 channels of 16 bits this gives 4 bytes per frame, and at 48000 Hz 192000 bytes per
  // second.
  w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  return w;
}

CMediaType PcmType(const WAVEFORMATEX& w) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  // The format block is the bare structure, with no extra bytes after it.
  mt.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  return mt;
}

// Gives an all-zero structure when the type carries no format or one too short, so a comparison
// then fails instead of reading past the block.
WAVEFORMATEX WaveOf(const AM_MEDIA_TYPE& mt) {
  WAVEFORMATEX w{};
  if (mt.pbFormat != nullptr && mt.cbFormat >= sizeof w) std::memcpy(&w, mt.pbFormat, sizeof w);
  return w;
}

// What the fake driver saw.
struct Driver {
  // Guards the fields below, because the proxy creates pins through CreatePin while the test reads
  // them.
  std::mutex lock;
  std::vector<WAVEFORMATEX> created;  // the formats pins were made with
  bool refuse = false;                // the next pin creation fails
};

// A kernel pin that only remembers its state; reads wait out their timeout and report a timeout,
// so a running stream delivers nothing.
class FakePin final : public KsLinkPin {
 public:
  KsAnswer Property(const Guid16&, uint32_t, uint32_t, std::span<const uint8_t>, uint32_t,
                    std::span<const uint8_t>) override {
    return KsAnswer{};  // status -1: nothing answered
  }
  int32_t SetState(KsState state) override {
    state_ = state;
    return 0;
  }
  KsState State() const override { return state_; }
  int32_t QueueReads(uint32_t, uint32_t) override { return 0; }
  int32_t Read(uint8_t*, uint32_t, KsFrameInfo*, uint32_t timeoutMs) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return ksproxy::kStatusTimeout;
  }
  int32_t Write(std::span<const uint8_t>, uint32_t) override { return 0; }

 private:
  KsState state_ = KsState::Stop;
};

// Lists pin type 0 as PCM audio with the range from 1 or 2 channels and 8 or 16 bits, always at
// 48000 Hz, and pin type 1 as a stream with no format. It records each format a pin is created
// with.
class FakeFilter final : public ksproxy::KsLinkFilter {
 public:
  explicit FakeFilter(Driver* driver) : driver_(driver) {
    KsPinType audio;
    audio.id = 0;
    audio.output = true;
    audio.name = u"Audio";
    KsFormat f;
    f.major = ToGuid16(MEDIATYPE_Audio);
    f.sub = ToGuid16(MEDIASUBTYPE_PCM);
    f.specifier = ToGuid16(FORMAT_WaveFormatEx);
    f.fixedSize = true;
    // The range's own format block is its widest member, which GetFormat and GetMediaType return
    // when nothing else has been chosen.
    const WAVEFORMATEX widest = Pcm(2, 16, 48000);
    f.block.assign(reinterpret_cast<const uint8_t*>(&widest),
                   reinterpret_cast<const uint8_t*>(&widest) + sizeof widest);
    f.audio = KsFormat::AudioLimits{2, 8, 16, 48000, 48000};
    audio.formats.push_back(f);
    KsPinType stream;
    stream.id = 1;
    stream.output = true;
    stream.name = u"Stream";
    KsFormat s;
    s.major = ToGuid16(MEDIATYPE_Stream);
    s.specifier = ToGuid16(FORMAT_None);
    stream.formats.push_back(s);
    types_ = {audio, stream};
  }
  KsAnswer Property(const Guid16&, uint32_t, uint32_t, std::span<const uint8_t>, uint32_t,
                    std::span<const uint8_t>) override {
    return KsAnswer{};
  }
  const std::vector<KsPinType>& PinTypes() const override { return types_; }
  // The refusal covers one creation only: it clears the flag, so the next attempt, including one
  // that restores the old connection, succeeds.
  std::unique_ptr<KsLinkPin> CreatePin(uint32_t, const KsFormat& format, int32_t* status) override {
    std::lock_guard<std::mutex> guard(driver_->lock);
    if (driver_->refuse) {
      driver_->refuse = false;
      *status = static_cast<int32_t>(0xC0000001);
      return nullptr;
    }
    WAVEFORMATEX w{};
    // Records a zeroed structure when the format block is shorter than the structure.
    if (format.block.size() >= sizeof w) std::memcpy(&w, format.block.data(), sizeof w);
    driver_->created.push_back(w);
    *status = 0;
    return std::make_unique<FakePin>();
  }

 private:
  Driver* driver_;
  std::vector<KsPinType> types_;
};

class KsStreamConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    HRESULT hr = E_FAIL;
    // The proxy owns the fake filter, and the filter only points at driver_, which outlives it as
    // a fixture member.
    proxy_ = CKsProxy::Create(std::make_unique<FakeFilter>(&driver_), &hr);
    ASSERT_EQ(hr, S_OK);
    // config_ is taken from output pin 0, the audio pin, and every helper below works on that pin.
    ASSERT_EQ(proxy_->GetPin(0)->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config_)),
              S_OK);
    dshow_test::CTestSink::Options so;
    // The peer takes no 8-bit sound.
    so.accept = [](const CMediaType& mt) {
      return mt.majortype == MEDIATYPE_Audio && WaveOf(mt).wBitsPerSample != 8;
    };
    sink_ = dshow_test::CTestSink::Create(so);
    graph_ = std::make_unique<dshow_test::TestGraph>();
    ASSERT_EQ(graph_->graph->AddFilter(proxy_, u"Capture"), S_OK);
    ASSERT_EQ(graph_->graph->AddFilter(sink_, u"Sink"), S_OK);
  }
  // The interface is released before the graph goes and the filters after it, with COM shut down
  // last.
  void TearDown() override {
    if (config_ != nullptr) config_->Release();
    graph_.reset();
    if (sink_ != nullptr) sink_->Release();
    if (proxy_ != nullptr) proxy_->Release();
    CoUninitialize();
  }
  // Returns zeros when GetFormat gives no type, so the comparison fails and the expectation above
  // records why.
  WAVEFORMATEX Format() {
    AM_MEDIA_TYPE* mt = nullptr;
    EXPECT_EQ(config_->GetFormat(&mt), S_OK);
    if (mt == nullptr) return {};
    const WAVEFORMATEX w = WaveOf(*mt);
    DeleteMediaType(mt);
    return w;
  }
  HRESULT Set(const WAVEFORMATEX& w) {
    CMediaType mt = PcmType(w);
    return config_->SetFormat(&mt);
  }
  // Zeros when no pin has been created yet.
  WAVEFORMATEX LastCreated() {
    std::lock_guard<std::mutex> guard(driver_.lock);
    return driver_.created.empty() ? WAVEFORMATEX{} : driver_.created.back();
  }
  // Connects through the graph, so any later reconnection also goes through the graph.
  HRESULT Connect() { return graph_->graph->ConnectDirect(proxy_->GetPin(0), sink_->InputPin(), nullptr); }

  Driver driver_;
  CKsProxy* proxy_ = nullptr;
  IAMStreamConfig* config_ = nullptr;
  dshow_test::CTestSink* sink_ = nullptr;
  std::unique_ptr<dshow_test::TestGraph> graph_;
};

// Compares the raw bytes, so every field, including cbSize, must match.
bool SameWave(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The stream pin has no audio or video format, so it has no IAMStreamConfig; capability listing is
// not implemented, and null arguments are refused.
TEST_F(KsStreamConfigTest, OnlyPinsWithAudioOrVideoFormatsAnswer) {
  void* object = nullptr;
  EXPECT_EQ(proxy_->GetPin(1)->QueryInterface(IID_IAMStreamConfig, &object), E_NOINTERFACE);
  int count = 0, size = 0;
  EXPECT_EQ(config_->GetNumberOfCapabilities(&count, &size), E_NOTIMPL);
  EXPECT_EQ(config_->GetFormat(nullptr), E_POINTER);
  EXPECT_EQ(config_->SetFormat(nullptr), E_POINTER);
}

TEST_F(KsStreamConfigTest, FormatsOutsideTheRangeAreRefusedAndChangeNothing) {
  EXPECT_TRUE(SameWave(Format(), Pcm(2, 16, 48000)));  // unconnected: the range's widest
  struct Case {
    const char* name;
    WAVEFORMATEX w;
  } cases[] = {
      {"44100 Hz", Pcm(2, 16, 44100)}, {"32000 Hz", Pcm(2, 16, 32000)},   {"3 channels", Pcm(3, 16, 48000)},
      {"24 bits", Pcm(2, 24, 48000)},  {"0 channels", Pcm(0, 16, 48000)},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(c.w), VFW_E_INVALIDMEDIATYPE);
  }
  // 2 channels of 16 bits need 4 bytes per frame, so an alignment of 2 is refused even though the
  // rest lies in the range.
  WAVEFORMATEX badAlign = Pcm(2, 16, 48000);
  badAlign.nBlockAlign = 2;
  EXPECT_EQ(Set(badAlign), VFW_E_INVALIDMEDIATYPE);
  CMediaType video(&MEDIATYPE_Video);
  EXPECT_EQ(config_->SetFormat(&video), VFW_E_INVALIDMEDIATYPE);
  // After all the refusals, the pin still reports and offers the range's widest format.
  EXPECT_TRUE(SameWave(Format(), Pcm(2, 16, 48000)));
  CMediaType offered;
  ASSERT_EQ(proxy_->GetPin(0)->GetMediaType(0, &offered), S_OK);
  EXPECT_TRUE(SameWave(WaveOf(offered), Pcm(2, 16, 48000)));
}

TEST_F(KsStreamConfigTest, AFormatChosenBeforeTheConnectionIsTheOneOfferedAndConnected) {
  ASSERT_EQ(Set(Pcm(1, 16, 48000)), S_OK);
  EXPECT_TRUE(SameWave(Format(), Pcm(1, 16, 48000)));
  CMediaType offered;
  ASSERT_EQ(proxy_->GetPin(0)->GetMediaType(0, &offered), S_OK);
  EXPECT_TRUE(SameWave(WaveOf(offered), Pcm(1, 16, 48000)));
  // Once a format is chosen it is the only type offered: index 1 is past the end.
  EXPECT_EQ(proxy_->GetPin(0)->GetMediaType(1, &offered), VFW_S_NO_MORE_ITEMS);
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_TRUE(SameWave(LastCreated(), Pcm(1, 16, 48000)));
  EXPECT_TRUE(SameWave(WaveOf(sink_->ConnectionType()), Pcm(1, 16, 48000)));
  EXPECT_TRUE(SameWave(Format(), Pcm(1, 16, 48000)));
}

TEST_F(KsStreamConfigTest, AConnectedPinIsConnectedAgainWithTheNewFormat) {
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_TRUE(SameWave(Format(), Pcm(2, 16, 48000)));
  // The same format again: nothing to do.
  const size_t pins = driver_.created.size();
  EXPECT_EQ(Set(Pcm(2, 16, 48000)), S_OK);
  EXPECT_EQ(driver_.created.size(), pins);
  // Mono: the kernel pin and the peer's connection both change.
  ASSERT_EQ(Set(Pcm(1, 16, 48000)), S_OK);
  EXPECT_TRUE(SameWave(LastCreated(), Pcm(1, 16, 48000)));
  EXPECT_TRUE(SameWave(WaveOf(sink_->ConnectionType()), Pcm(1, 16, 48000)));
  EXPECT_TRUE(SameWave(Format(), Pcm(1, 16, 48000)));
  // The driver refuses the next pin: the mono connection comes back.
  driver_.refuse = true;
  EXPECT_TRUE(FAILED(Set(Pcm(2, 16, 48000))));
  EXPECT_TRUE(SameWave(Format(), Pcm(1, 16, 48000)));
  EXPECT_TRUE(SameWave(WaveOf(sink_->ConnectionType()), Pcm(1, 16, 48000)));
  IPin* peer = nullptr;
  // The pin is still connected to the same sink after the failed change.
  ASSERT_EQ(proxy_->GetPin(0)->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer, sink_->InputPin());
  peer->Release();
  // A format of the range the peer refuses: asked first, nothing changes.
  const size_t before = driver_.created.size();
  // The peer is asked before anything is torn down, so no kernel pin is created and the mono
  // connection stays.
  EXPECT_EQ(Set(Pcm(2, 8, 48000)), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(driver_.created.size(), before);
  EXPECT_TRUE(SameWave(Format(), Pcm(1, 16, 48000)));
}

TEST_F(KsStreamConfigTest, AFailedReconnectionKeepsTheFormatChosenBefore) {
  // Mono chosen, then connected; stereo asked for while connected, and the
  // driver refuses the new pin. Once disconnected, the pin offers what was
  // chosen before, not the format that failed.
  ASSERT_EQ(Set(Pcm(1, 16, 48000)), S_OK);
  ASSERT_EQ(Connect(), S_OK);
  driver_.refuse = true;
  EXPECT_TRUE(FAILED(Set(Pcm(2, 16, 48000))));
  // Both ends are disconnected so that the next Connect starts from an unconnected pin.
  ASSERT_EQ(graph_->graph->Disconnect(proxy_->GetPin(0)), S_OK);
  ASSERT_EQ(graph_->graph->Disconnect(sink_->InputPin()), S_OK);
  EXPECT_TRUE(SameWave(Format(), Pcm(1, 16, 48000)));
  CMediaType offered;
  ASSERT_EQ(proxy_->GetPin(0)->GetMediaType(0, &offered), S_OK);
  EXPECT_TRUE(SameWave(WaveOf(offered), Pcm(1, 16, 48000)));
  ASSERT_EQ(Connect(), S_OK);
  // The new kernel pin is made with the format chosen before, not the stereo format that failed.
  EXPECT_TRUE(SameWave(LastCreated(), Pcm(1, 16, 48000)));
}

TEST_F(KsStreamConfigTest, NoChangeWhileTheGraphIsNotStopped) {
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(graph_->control->Pause(), S_OK);
  // While paused a change is refused, and the format stays as it was.
  EXPECT_EQ(Set(Pcm(1, 16, 48000)), VFW_E_NOT_STOPPED);
  EXPECT_TRUE(SameWave(Format(), Pcm(2, 16, 48000)));
  // The format it has is no change.
  EXPECT_EQ(Set(Pcm(2, 16, 48000)), S_OK);
  // Once stopped, the same change that was refused goes through.
  EXPECT_EQ(graph_->control->Stop(), S_OK);
  EXPECT_EQ(Set(Pcm(1, 16, 48000)), S_OK);
  EXPECT_TRUE(SameWave(Format(), Pcm(1, 16, 48000)));
}

}  // namespace
