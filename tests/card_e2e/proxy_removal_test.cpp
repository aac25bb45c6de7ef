// The proxy streams the analog capture filter's video from a live card into
// a graph when the card leaves the bus: the graph hears EC_DEVICE_LOST (the
// proxy as its first value) and EC_ERRORABORT, the proxy's streaming thread
// ends, the graph stops, and the machine is left with nothing of the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dshow/testing/test_filters.h"
#include "platform/ksproxy/ks_proxy.h"
#include "tools/cardhost/card_host.h"

namespace {

using dshow_test::CTestSink;
using dshow_test::TestGraph;

// The proxy's first output pin that connects to `sink`.
bool ConnectVideo(TestGraph& g, ksproxy::CKsProxy* proxy, CTestSink* sink) {
  for (int i = 0; i < proxy->GetPinCount(); ++i) {
    IPin* pin = proxy->GetPin(i);
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    if (dir != PINDIR_OUTPUT) continue;
    if (SUCCEEDED(g.graph->ConnectDirect(pin, sink->InputPin(), nullptr))) return true;
  }
  return false;
}

template <typename Done>
bool WaitFor(Done done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ProxyCardRemoval, TheGraphHearsOfTheLostDeviceAndStops) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  // Paced to the wall clock: the removal comes while the graph streams.
  cardhost::CardHost host;
  ASSERT_TRUE(host.Start()) << host.Error();
  {
    int32_t status = 0;
    auto link = host.Open(cardhost::CardFilter::AnalogCapture, &status);
    ASSERT_NE(link, nullptr) << std::hex << status;
    HRESULT hr = E_FAIL;
    ksproxy::CKsProxy* proxy = ksproxy::CKsProxy::Create(std::move(link), &hr);
    ASSERT_NE(proxy, nullptr) << std::hex << hr;
    CTestSink::Options sinkOptions;
    sinkOptions.accept = [](const CMediaType& mt) { return mt.subtype == MEDIASUBTYPE_YUY2; };
    sinkOptions.keepBytes = false;
    CTestSink* sink = CTestSink::Create(sinkOptions);
    TestGraph g;
    ASSERT_EQ(g.graph->AddFilter(proxy, u"capture"), S_OK);
    ASSERT_EQ(g.graph->AddFilter(sink, u"sink"), S_OK);
    ASSERT_TRUE(ConnectVideo(g, proxy, sink));
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return sink->SampleCount() >= 5; }, 60000)) << sink->SampleCount();

    ASSERT_EQ(host.SurpriseRemove(), 0);
    std::vector<LONG> codes;
    LONG_PTR lostFilter = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      if (g.events->GetEvent(&code, &p1, &p2, 100) != S_OK) continue;
      codes.push_back(code);
      if (code == EC_DEVICE_LOST) {
        lostFilter = p1;
        EXPECT_EQ(p2, 0);
      }
      if (code == EC_ERRORABORT) {
        EXPECT_EQ(HRESULT(p1), HRESULT_FROM_WIN32(1617));  // the device was removed
        break;
      }
    }
    // The lost device first, then the stream's end.
    const auto lost = std::find(codes.begin(), codes.end(), EC_DEVICE_LOST);
    ASSERT_NE(lost, codes.end());
    ASSERT_EQ(codes.back(), EC_ERRORABORT);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EC_DEVICE_LOST), 1);
    EXPECT_EQ(lostFilter,
              reinterpret_cast<LONG_PTR>(static_cast<IUnknown*>(static_cast<IBaseFilter*>(proxy))));
    LONG completion = 0;
    EXPECT_EQ(g.events->WaitForCompletion(1000, &completion), S_OK);
    EXPECT_EQ(completion, EC_ERRORABORT);
    const size_t delivered = sink->SampleCount();
    EXPECT_EQ(g.control->Stop(), S_OK);
    EXPECT_EQ(sink->SampleCount(), delivered);
    g.graph->RemoveFilter(proxy);
    g.graph->RemoveFilter(sink);
    proxy->Release();
    sink->Release();
  }
  EXPECT_TRUE(host.Stop());
  for (const std::string& p : host.Problems()) ADD_FAILURE() << p;
  CoUninitialize();
}

}  // namespace
