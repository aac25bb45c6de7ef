// A graph on a live card through the kernel-streaming proxy, as a media
// application builds it: the TV tuner's proxy tunes channel E5 (Germany,
// antenna) through IAMTVTuner, the real front end locks on the station
// there, and the analog capture filter's proxy streams PAL frames into a
// sink; once the picture has settled every frame shows that station's
// number. The
// machine runs paced to the wall clock; nothing here measures time.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "driver/entry/testing/proxy_live_bed.h"
#include "platform/dshow/testing/test_filters.h"
#include "platform/ksproxy/ks_proxy.h"
#include "sim/sources/station_picture.h"

namespace {

using dshow_test::CTestSink;
using dshow_test::TestGraph;
using ksproxy::CKsProxy;

const GUID kYuy2 = MEDIASUBTYPE_YUY2;

CKsProxy* Wrap(std::unique_ptr<ksproxy::KsLinkFilter> link) {
  if (link == nullptr) return nullptr;
  HRESULT hr = E_FAIL;
  CKsProxy* proxy = CKsProxy::Create(std::move(link), &hr);
  EXPECT_EQ(hr, S_OK);
  return proxy;
}

TEST(KsProxyLiveCardTest, AChannelTunedThroughTheProxyShowsItsStationInTheCapturedFrames) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  auto bed = std::make_unique<proxy_live::ProxyLiveBed>();
  ASSERT_TRUE(bed->Start());
  const uint32_t e5 = bed->StationNumber("E5");
  ASSERT_NE(e5, 0u);

  CKsProxy* tunerProxy = Wrap(bed->OpenTvTuner());
  ASSERT_NE(tunerProxy, nullptr);
  IAMTVTuner* tuner = nullptr;
  ASSERT_EQ(tunerProxy->QueryInterface(IID_IAMTVTuner, reinterpret_cast<void**>(&tuner)), S_OK);
  EXPECT_EQ(tuner->put_Mode(AMTUNER_MODE_TV), S_OK);
  ASSERT_EQ(tuner->put_CountryCode(49), S_OK);
  ASSERT_EQ(tuner->put_InputType(0, TunerInputAntenna), S_OK);
  ASSERT_EQ(tuner->put_Channel(5, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
  ASSERT_TRUE(bed->WaitLocked("E5", 3000));
  LONG frequency = 0;
  ASSERT_EQ(tuner->get_VideoFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 175'250'000);

  CKsProxy* capture = Wrap(bed->OpenAnalogCapture());
  ASSERT_NE(capture, nullptr);
  // The video pin with PAL frames of 720 x 576.
  CBasePin* videoPin = nullptr;
  CMediaType type;
  for (int i = 0; i < capture->GetPinCount() && videoPin == nullptr; ++i) {
    CBasePin* pin = capture->GetPin(i);
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    CMediaType mt;
    for (int t = 0; dir == PINDIR_OUTPUT && pin->GetMediaType(t, &mt) == S_OK; ++t) {
      if (mt.subtype == kYuy2 && mt.formattype == FORMAT_VideoInfo) {
        videoPin = pin;
        type = mt;
        break;
      }
    }
  }
  ASSERT_NE(videoPin, nullptr);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type.Format());
  vih->bmiHeader.biWidth = 720;
  vih->bmiHeader.biHeight = 576;
  vih->bmiHeader.biSizeImage = 720 * 576 * 2;
  vih->AvgTimePerFrame = 400000;
  vih->rcSource = vih->rcTarget = RECT{0, 0, 720, 576};
  type.SetSampleSize(vih->bmiHeader.biSizeImage);

  // Each frame's number (none when it shows none) and start, read as it
  // arrives.
  struct Seen {
    std::optional<uint32_t> number;
    REFERENCE_TIME start = 0;
    bool discontinuity = false;
    LONG bytes = 0;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  CTestSink::Options o;
  o.keepBytes = false;
  o.onSample = [&](IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    Seen s;
    s.bytes = sample->GetActualDataLength();
    if (s.bytes == 720 * 576 * 2) s.number = sim::StationPicture::ReadNumber(data, 720, 576, 1440);
    REFERENCE_TIME end = 0;
    sample->GetTime(&s.start, &end);
    s.discontinuity = sample->IsDiscontinuity() == S_OK;
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(s);
  };
  // Shown: five frames of the station once it appears (the front end may
  // take a while to settle again when the capture filter powers it).
  auto settled = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].number == e5) return seen.size() - i >= 5;
    }
    return false;
  };
  CTestSink* sink = CTestSink::Create(o);
  {
    TestGraph graph;
    ASSERT_EQ(graph.graph->AddFilter(tunerProxy, u"TV Tuner"), S_OK);
    ASSERT_EQ(graph.graph->AddFilter(capture, u"Capture"), S_OK);
    ASSERT_EQ(graph.graph->AddFilter(sink, u"Sink"), S_OK);
    ASSERT_EQ(graph.graph->ConnectDirect(videoPin, sink->InputPin(), &type), S_OK);
    ASSERT_EQ(graph.control->Run(), S_OK);
    for (int i = 0; i < 3000 && !settled(); ++i) Sleep(50);
    ASSERT_EQ(graph.control->Stop(), S_OK);
  }
  ASSERT_TRUE(settled()) << seen.size() << " frames, none settled on station " << e5;
  size_t first = 0;
  while (seen[first].number != e5) ++first;
  // Once the station shows, every frame is whole and shows it.
  for (size_t i = first; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].bytes, 720 * 576 * 2) << i;
    EXPECT_EQ(seen[i].number, e5) << "frame " << i;
  }
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].start, seen[i - 1].start) << i;
  EXPECT_TRUE(seen[0].discontinuity);

  tuner->Release();
  sink->Release();
  capture->Release();
  tunerProxy->Release();
  for (const std::string& p : bed->Shutdown()) ADD_FAILURE() << p;
  bed.reset();
  CoUninitialize();
}

}  // namespace
