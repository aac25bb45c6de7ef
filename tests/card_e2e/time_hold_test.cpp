// As fast as possible, a consumer that stalls for seconds now and then (a
// machine under heavy load, a slow encoder) loses nothing: the card host
// holds virtual time while the proxy's kernel frames wait unread, however
// long the stall, and lets it run on once the consumer reads again.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow/testing/test_filters.h"
#include "platform/ksproxy/ks_proxy.h"
#include "tools/cardhost/card_host.h"

namespace {

using dshow_test::CTestSink;
using dshow_test::TestGraph;

// The proxy's first free output pin that connects to `sink`.
ksproxy::CKsOutputPin* Connect(TestGraph& g, ksproxy::CKsProxy* proxy, CTestSink* sink) {
  for (int i = 0; i < proxy->GetPinCount(); ++i) {
    CBasePin* pin = proxy->GetPin(i);
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    if (dir != PINDIR_OUTPUT || pin->IsConnected()) continue;
    if (SUCCEEDED(g.graph->ConnectDirect(pin, sink->InputPin(), nullptr)))
      return dynamic_cast<ksproxy::CKsOutputPin*>(pin);
  }
  return nullptr;
}

TEST(CardTimeHold, AConsumerStallingForSecondsLosesNoPicture) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  cardhost::CardHostOptions options;
  options.realTime = false;
  cardhost::CardHost host(options);
  ASSERT_TRUE(host.Start()) << host.Error();
  constexpr size_t kPictures = 45;
  // Longer than any wall-clock patience a hold could have.
  constexpr auto kStall = std::chrono::milliseconds(2500);
  std::mutex lock;
  std::vector<REFERENCE_TIME> starts;
  {
    auto link = host.Open(cardhost::CardFilter::AnalogCapture);
    ASSERT_NE(link, nullptr);
    HRESULT hr = E_FAIL;
    ksproxy::CKsProxy* proxy = ksproxy::CKsProxy::Create(std::move(link), &hr);
    ASSERT_NE(proxy, nullptr) << std::hex << hr;
    CTestSink::Options sinkOptions;
    sinkOptions.accept = [](const CMediaType& mt) { return mt.subtype == MEDIASUBTYPE_YUY2; };
    sinkOptions.keepBytes = false;
    sinkOptions.onSample = [&](IMediaSample* s) {
      REFERENCE_TIME a = 0, b = 0;
      size_t n = 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (s->GetTime(&a, &b) == S_OK) starts.push_back(a);
        n = starts.size();
      }
      // Two stalls while the card streams.
      if (n == 10 || n == 25) std::this_thread::sleep_for(kStall);
    };
    CTestSink* sink = CTestSink::Create(sinkOptions);
    // The audio streams on meanwhile, its reader waiting in the kernel: the
    // clock runs for it while the video's consumer stalls.
    CTestSink::Options audioOptions;
    audioOptions.accept = [](const CMediaType& mt) { return mt.majortype == MEDIATYPE_Audio; };
    audioOptions.keepBytes = false;
    CTestSink* audioSink = CTestSink::Create(audioOptions);
    TestGraph g;
    ASSERT_EQ(g.graph->AddFilter(proxy, u"capture"), S_OK);
    ASSERT_EQ(g.graph->AddFilter(sink, u"sink"), S_OK);
    ASSERT_EQ(g.graph->AddFilter(audioSink, u"audio sink"), S_OK);
    ksproxy::CKsOutputPin* video = Connect(g, proxy, sink);
    ASSERT_NE(video, nullptr);
    ksproxy::CKsOutputPin* audio = Connect(g, proxy, audioSink);
    ASSERT_NE(audio, nullptr);
    host.SetTimeHold([video, audio] {
      for (const ksproxy::CKsOutputPin* pin : {video, audio}) {
        const ksproxy::KsLinkPin* kernel = pin->KernelPin();
        if (kernel != nullptr && kernel->FramesWaiting() >= 2) return true;
      }
      return false;
    });
    ASSERT_EQ(g.control->Run(), S_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sink->SampleCount() < kPictures && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto held = host.TimeHoldStats();
    host.SetTimeHold(nullptr);
    EXPECT_EQ(g.control->Stop(), S_OK);
    g.graph->RemoveFilter(proxy);
    g.graph->RemoveFilter(sink);
    g.graph->RemoveFilter(audioSink);
    proxy->Release();
    sink->Release();
    audioSink->Release();
    EXPECT_GE(held.longestWallSeconds, 2.0) << "virtual time did not wait for the stalled consumer";
  }
  EXPECT_TRUE(host.Stop());
  for (const std::string& p : host.Problems()) ADD_FAILURE() << p;
  CoUninitialize();

  // Every picture the card captured, one picture time apart.
  ASSERT_GE(starts.size(), kPictures);
  const REFERENCE_TIME picture = starts[1] - starts[0];
  ASSERT_GT(picture, 300'000);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_NEAR(starts[i] - starts[i - 1], picture, 2) << "between pictures " << i - 1 << " and " << i;
}

}  // namespace
