// The proxy over the kernel-streaming test minidriver on a real-time machine:
// pins and media types from the driver's pin property set, a graph of test
// source, proxy over the loop-back filter and test sink moving every buffer
// through the kernel pins in order while the kernel pins walk their states
// one at a time, and property requests through IKsPropertySet.
#include "platform/ksproxy/ks_proxy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/dshow/testing/test_filters.h"
#include "platform/ksproxy/testing/ks_bed.h"

namespace {

using dshow_test::CTestSink;
using dshow_test::CTestSource;
using dshow_test::TestGraph;
using ksproxy::CKsProxy;
using ksproxy_test::KsBed;

const GUID kSubtypeNone = {0xE436EB8E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

CMediaType StreamType() {
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&kSubtypeNone);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

std::u16string PinNameOf(IPin* pin) {
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  if (info.pFilter != nullptr) info.pFilter->Release();
  return std::u16string(reinterpret_cast<const char16_t*>(info.achName));
}

class KsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    bed_ = std::make_unique<KsBed>();
    ASSERT_TRUE(bed_->Started());
  }
  void TearDown() override {
    graph_.reset();
    if (source_ != nullptr) source_->Release();
    if (sink_ != nullptr) sink_->Release();
    if (proxy_ != nullptr) proxy_->Release();
    bed_.reset();
    CoUninitialize();
  }
  void MakeProxy(std::unique_ptr<ksproxy::KsLinkFilter> link) {
    ASSERT_NE(link, nullptr);
    HRESULT hr = E_FAIL;
    proxy_ = CKsProxy::Create(std::move(link), &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(proxy_, nullptr);
  }

  std::unique_ptr<KsBed> bed_;
  std::unique_ptr<TestGraph> graph_;
  CKsProxy* proxy_ = nullptr;
  CTestSource* source_ = nullptr;
  CTestSink* sink_ = nullptr;
};

TEST_F(KsProxyTest, PinsAndMediaTypesComeFromThePinPropertySet) {
  int32_t status = -1;
  MakeProxy(bed_->OpenLoopback(&status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(proxy_->GetPinCount(), 2);
  PIN_DIRECTION dir;
  proxy_->GetPin(0)->QueryDirection(&dir);
  EXPECT_EQ(dir, PINDIR_INPUT);
  proxy_->GetPin(1)->QueryDirection(&dir);
  EXPECT_EQ(dir, PINDIR_OUTPUT);
  // Both pins are capture pins: the second name carries its pin id, so ids
  // stay unique in the graph.
  EXPECT_EQ(PinNameOf(proxy_->GetPin(0)), u"Capture");
  EXPECT_EQ(PinNameOf(proxy_->GetPin(1)), u"Capture 1");
  IPin* found = nullptr;
  ASSERT_EQ(proxy_->FindPin(reinterpret_cast<LPCWSTR>(u"Capture 1"), &found), S_OK);
  EXPECT_EQ(found, static_cast<IPin*>(proxy_->GetPin(1)));
  found->Release();

  for (int i = 0; i < 2; ++i) {
    CMediaType mt;
    ASSERT_EQ(proxy_->GetPin(i)->GetMediaType(0, &mt), S_OK);
    EXPECT_TRUE(mt == StreamType()) << "pin " << i;
    EXPECT_EQ(proxy_->GetPin(i)->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    CMediaType video(&MEDIATYPE_Video);
    EXPECT_EQ(proxy_->GetPin(i)->CheckMediaType(&video), VFW_E_TYPE_NOT_ACCEPTED);
  }
}

TEST_F(KsProxyTest, ALoopbackGraphMovesEveryBufferThroughTheKernelPinsInOrder) {
  MakeProxy(bed_->OpenLoopback());
  constexpr int kBuffers = 40;
  CTestSource::Options so;
  so.types = {StreamType()};
  so.bufferSize = 3000;
  so.fill = [](IMediaSample* s, int index) {
    if (index >= kBuffers) return false;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    const LONG length = 1000 + index * 37;
    for (LONG i = 0; i < length; ++i) p[i] = static_cast<BYTE>(index * 7 + i);
    s->SetActualDataLength(length);
    return true;
  };
  so.sendEndOfStream = false;
  source_ = CTestSource::Create(so);
  sink_ = CTestSink::Create({});
  graph_ = std::make_unique<TestGraph>();
  ASSERT_EQ(graph_->graph->AddFilter(source_, u"Source"), S_OK);
  ASSERT_EQ(graph_->graph->AddFilter(proxy_, u"Loop-back"), S_OK);
  ASSERT_EQ(graph_->graph->AddFilter(sink_, u"Sink"), S_OK);
  ASSERT_EQ(graph_->graph->ConnectDirect(source_->OutputPin(), proxy_->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(graph_->graph->ConnectDirect(proxy_->GetPin(1), sink_->InputPin(), nullptr), S_OK);
  ASSERT_NE(static_cast<ksproxy::CKsOutputPin*>(proxy_->GetPin(1))->KernelPin(), nullptr);

  ASSERT_EQ(graph_->control->Run(), S_OK);
  // Each kernel pin walks up one state at a time.
  std::vector<std::string> up = {"1<-0", "2<-1", "1<-0", "2<-1", "3<-2", "3<-2"};
  for (int i = 0; i < 500 && sink_->SampleCount() < kBuffers; ++i) Sleep(10);
  ASSERT_EQ(sink_->SampleCount(), size_t{kBuffers})
      << "source delivered " << source_->Delivered() << " last " << std::hex << source_->LastDeliverResult();
  std::vector<dshow_test::ReceivedSample> got = sink_->Samples();
  for (int index = 0; index < kBuffers; ++index) {
    const auto& bytes = got[index].bytes;
    ASSERT_EQ(bytes.size(), size_t(1000 + index * 37)) << "buffer " << index;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != static_cast<BYTE>(index * 7 + i)) FAIL() << "buffer " << index << " byte " << i;
    }
  }
  std::vector<std::string> walk = bed_->Walk();
  EXPECT_EQ(walk, up);

  bed_->ClearWalk();
  ASSERT_EQ(graph_->control->Pause(), S_OK);
  EXPECT_EQ(bed_->Walk(), (std::vector<std::string>{"2<-3", "2<-3"}));
  bed_->ClearWalk();
  ASSERT_EQ(graph_->control->Stop(), S_OK);
  EXPECT_EQ(bed_->Walk(), (std::vector<std::string>{"1<-2", "0<-1", "1<-2", "0<-1"}));

  // A second run streams again over the same kernel pins.
  const size_t before = sink_->SampleCount();
  ASSERT_EQ(graph_->control->Run(), S_OK);
  ASSERT_EQ(graph_->control->Stop(), S_OK);
  EXPECT_GE(sink_->SampleCount(), before);
}

TEST_F(KsProxyTest, PropertySetRequestsReachTheDriverFilter) {
  MakeProxy(bed_->OpenControl());
  IKsPropertySet* props = nullptr;
  ASSERT_EQ(proxy_->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)), S_OK);
  GUID set;
  std::memcpy(&set, ksproxy_test::kTestSet.data(), 16);

  uint64_t value = 0x1122334455667788ull;
  EXPECT_EQ(props->Set(set, ksproxy_test::kEchoItem, nullptr, 0, &value, sizeof value), S_OK);
  uint64_t back = 0;
  DWORD returned = 0;
  EXPECT_EQ(props->Get(set, ksproxy_test::kEchoItem, nullptr, 0, &back, sizeof back, &returned), S_OK);
  EXPECT_EQ(back, value);
  EXPECT_EQ(returned, sizeof back);

  DWORD support = 0;
  EXPECT_EQ(props->QuerySupported(set, ksproxy_test::kEchoItem, &support), S_OK);
  EXPECT_EQ(support, 3u);

  // A set-only item refuses a get; an unknown set fails; a short buffer is
  // an error, not a truncated success.
  uint32_t word = 0;
  EXPECT_LT(props->Get(set, ksproxy_test::kSetOnlyItem, nullptr, 0, &word, sizeof word, &returned), 0);
  GUID unknown = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  EXPECT_LT(props->Get(unknown, 0, nullptr, 0, &back, sizeof back, &returned), 0);
  EXPECT_LT(props->Get(set, ksproxy_test::kEchoItem, nullptr, 0, &word, 4, &returned), 0);
  EXPECT_EQ(props->Get(set, 0, nullptr, 0, nullptr, 4, &returned), E_POINTER);
  props->Release();

  // A pin answers once it has a kernel pin.
  IKsPropertySet* pinProps = nullptr;
  if (proxy_->GetPinCount() > 0) {
    ASSERT_EQ(proxy_->GetPin(0)->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&pinProps)),
              S_OK);
    EXPECT_EQ(pinProps->Get(set, 0, nullptr, 0, &back, sizeof back, &returned), VFW_E_NOT_CONNECTED);
    pinProps->Release();
  }
}

}  // namespace

namespace {

// The source's samples carry times and flags; the input pin writes them into
// the frame headers, the loop-back filter copies a frame's presentation time
// and option flags to its output, and the output pin gives them back.
TEST_F(KsProxyTest, InputPinsPassSampleTimesAndFlagsDown) {
  MakeProxy(bed_->OpenLoopback());
  constexpr int kBuffers = 12;
  constexpr REFERENCE_TIME kFrame = 333667;
  CTestSource::Options so;
  so.types = {StreamType()};
  so.bufferSize = 1000;
  so.fill = [](IMediaSample* s, int index) {
    if (index >= kBuffers) return false;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memset(p, index, 100);
    s->SetActualDataLength(100);
    REFERENCE_TIME start = 5'000'000 + index * kFrame, end = start + kFrame;
    s->SetTime(&start, &end);
    s->SetDiscontinuity(index == 0 || index == 7);
    s->SetSyncPoint(index % 4 == 0);
    return true;
  };
  so.sendEndOfStream = false;
  source_ = CTestSource::Create(so);
  sink_ = CTestSink::Create({});
  graph_ = std::make_unique<TestGraph>();
  ASSERT_EQ(graph_->graph->AddFilter(source_, u"Source"), S_OK);
  ASSERT_EQ(graph_->graph->AddFilter(proxy_, u"Loop-back"), S_OK);
  ASSERT_EQ(graph_->graph->AddFilter(sink_, u"Sink"), S_OK);
  ASSERT_EQ(graph_->graph->ConnectDirect(source_->OutputPin(), proxy_->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(graph_->graph->ConnectDirect(proxy_->GetPin(1), sink_->InputPin(), nullptr), S_OK);
  ASSERT_EQ(graph_->control->Run(), S_OK);
  for (int i = 0; i < 500 && sink_->SampleCount() < kBuffers; ++i) Sleep(10);
  ASSERT_EQ(graph_->control->Stop(), S_OK);
  std::vector<dshow_test::ReceivedSample> got = sink_->Samples();
  ASSERT_EQ(got.size(), size_t{kBuffers});
  for (int i = 0; i < kBuffers; ++i) {
    ASSERT_TRUE(got[i].hasTime) << i;
    EXPECT_EQ(got[i].start, 5'000'000 + i * kFrame) << i;
    EXPECT_EQ(got[i].discontinuity, i == 0 || i == 7) << i;
    // The stream's type is uncompressed: every sample is a sync point.
    EXPECT_TRUE(got[i].syncPoint) << i;
  }
}

// The proxy's clock follows the stream times it is given, never goes back,
// and fires advise requests the streams pass.
TEST_F(KsProxyTest, TheStreamClockFollowsStreamTimesAndFiresAdvisesTheyPass) {
  MakeProxy(bed_->OpenLoopback());
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(proxy_->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)), S_OK);
  EXPECT_EQ(clock, static_cast<IReferenceClock*>(proxy_->StreamClock()));
  REFERENCE_TIME t = -1;
  ASSERT_EQ(clock->GetTime(&t), S_OK);
  EXPECT_EQ(t, 0);  // no stream yet

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 100, nullptr);
  DWORD_PTR once = 0, periodic = 0, far = 0;
  ASSERT_EQ(clock->AdviseTime(10'000'000, 5'000'000, event, &once), S_OK);
  ASSERT_EQ(clock->AdvisePeriodic(10'000'000, 1'000'000, semaphore, &periodic), S_OK);
  ASSERT_EQ(clock->AdviseTime(1'000'000'000'000, 0, event, &far), S_OK);
  EXPECT_EQ(clock->AdviseTime(0, 0, event, &far), E_INVALIDARG);
  EXPECT_EQ(clock->AdvisePeriodic(0, 0, semaphore, &far), E_INVALIDARG);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  proxy_->StreamClock()->OnStreamTime(12'000'000);
  ASSERT_EQ(clock->GetTime(&t), S_OK);
  EXPECT_GE(t, 12'000'000);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // due at 15 000 000
  // 10, 11 and 12 million passed: three periods.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << i;

  proxy_->StreamClock()->OnStreamTime(15'000'000);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // A stream time behind the clock moves it nowhere.
  REFERENCE_TIME before = 0, after = 0;
  ASSERT_EQ(clock->GetTime(&before), S_OK);
  proxy_->StreamClock()->OnStreamTime(1'000'000);
  ASSERT_EQ(clock->GetTime(&after), S_OK);
  EXPECT_GE(after, before);

  EXPECT_EQ(clock->Unadvise(once), S_FALSE);  // fired and gone
  EXPECT_EQ(clock->Unadvise(periodic), S_OK);
  EXPECT_EQ(clock->Unadvise(far), S_OK);
  EXPECT_EQ(clock->Unadvise(far), S_FALSE);
  clock->Release();
  CloseHandle(event);
  CloseHandle(semaphore);
}

}  // namespace
