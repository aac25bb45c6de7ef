// The small graph with the base classes: connection with media-type
// negotiation and allocator decision, state changes, end of stream, flush,
// enumeration, the upstream-interface search and reconnection.
#include <gtest/gtest.h>

#include "platform/dshow/streams.h"
#include "platform/dshow/testing/test_filters.h"

// A negative HRESULT is a failure code, so any error passes, not one particular value.
#define EXPECT_FAILED(x) EXPECT_LT((x), 0)

namespace {

using dshow_test::CTestSink;
using dshow_test::CTestSource;
using dshow_test::TestGraph;

// The three subtypes differ only in their first field. Each stands for one outcome: taken, taken
// by the transform only, or refused by everyone.
const GUID kSubtypeA = {0x11111111, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kSubtypeB = {0x22222222, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kSubtypeRefused = {0x33333333, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
// {5D3D8D41-8C2E-4A43-9D7A-2B1F0E6C4A11}
const IID IID_ITestMarker = {0x5D3D8D41, 0x8C2E, 0x4A43, {0x9D, 0x7A, 0x2B, 0x1F, 0x0E, 0x6C, 0x4A, 0x11}};

CMediaType StreamType(const GUID& subtype) {
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

// Adds one to every byte; takes A and B, refuses the third subtype; answers
// a marker interface for the upstream search.
class CIncrement : public CTransformFilter {
 public:
  // The null outer unknown makes the filter non-aggregated.
  CIncrement() : CTransformFilter("increment", nullptr, GUID_NULL) {}
  // Answers the marker with the filter's own IBaseFilter pointer, so UpstreamSearch can compare
  // the result with transform_.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override {
    if (riid == IID_ITestMarker) return GetInterface(static_cast<IBaseFilter*>(this), object);
    return CTransformFilter::NonDelegatingQueryInterface(riid, object);
  }
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream && (mt->subtype == kSubtypeA || mt->subtype == kSubtypeB)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The output must keep the input's subtype, which is why a B input can never feed the A-only
  // sink.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return in->subtype == out->subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Asks for 3 buffers of 256 bytes. The first test reads these values back from the sink's
  // allocator after connection.
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = 3;
    request->cbBuffer = 256;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(request, &actual);
  }
  // Offers only one output type, the one the input connected with, so the output pin must connect
  // after the input.
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  // Each input byte is copied plus one, wrapping at 255, and the length is kept. A sample holding
  // 73 arrives at the sink as 74.
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    const LONG n = in->GetActualDataLength();
    for (LONG i = 0; i < n; ++i) dst[i] = static_cast<BYTE>(src[i] + 1);
    out->SetActualDataLength(n);
    return S_OK;
  }
  // Counted so the tests can check that each run starts and stops streaming exactly once.
  HRESULT StartStreaming() override {
    ++starts;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    ++stops;
    return S_OK;
  }
  int starts = 0, stops = 0;
};

class GraphTest : public ::testing::Test {
 protected:
  // The source offers the refused subtype first, then A, then B. The transform takes A or B, and
  // the sink takes only A. Negotiation must therefore pass over the first offer and end on A.
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    graph_ = std::make_unique<TestGraph>();
    ASSERT_NE(graph_->graph, nullptr);
    CTestSource::Options so;
    so.types = {StreamType(kSubtypeRefused), StreamType(kSubtypeA), StreamType(kSubtypeB)};
    so.bufferSize = 64;
    // Returning false once index reaches buffers_ ends the stream. Sample 2, for example, holds
    // bytes 20 to 29 with times 2000 to 3000. Tests set buffers_ to 0 for a source that delivers
    // nothing.
    so.fill = [this](IMediaSample* s, int index) {
      if (index >= buffers_) return false;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      for (int i = 0; i < 10; ++i) p[i] = static_cast<BYTE>(index * 10 + i);
      s->SetActualDataLength(10);
      REFERENCE_TIME t = index * 1000, e = t + 1000;
      s->SetTime(&t, &e);
      return true;
    };
    source_ = CTestSource::Create(so);
    transform_ = new CIncrement;
    // The fixture holds its own reference to the transform, released in TearDown, just as it does
    // for the other filters.
    transform_->NonDelegatingAddRef();
    CTestSink::Options ko;
    ko.accept = [](const CMediaType& mt) { return mt.subtype == kSubtypeA; };
    sink_ = CTestSink::Create(ko);
    ASSERT_EQ(graph_->graph->AddFilter(source_, u"Source"), S_OK);
    ASSERT_EQ(graph_->graph->AddFilter(transform_, u"Increment"), S_OK);
    ASSERT_EQ(graph_->graph->AddFilter(sink_, u"Sink"), S_OK);
  }
  // The graph is released first, while the filters are still alive, and only then are the
  // fixture's references dropped.
  void TearDown() override {
    graph_.reset();
    source_->Release();
    transform_->Release();
    sink_->Release();
    CoUninitialize();
  }
  // The input is connected first, because the transform's output type comes from its input.
  void ConnectAll() {
    ASSERT_EQ(graph_->graph->ConnectDirect(source_->OutputPin(), transform_->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph_->graph->ConnectDirect(transform_->GetPin(1), sink_->InputPin(), nullptr), S_OK);
  }
  std::unique_ptr<TestGraph> graph_;
  CTestSource* source_;
  CIncrement* transform_;
  CTestSink* sink_;
  int buffers_ = 20;
};

// The first call names the pins in the wrong order, so it is refused before any pin is asked.
TEST_F(GraphTest, ConnectionNegotiatesTheTypeAndDecidesTheAllocator) {
  // Wrong order and direction are refused before the pins are asked.
  EXPECT_EQ(graph_->graph->ConnectDirect(transform_->GetPin(0), source_->OutputPin(), nullptr),
            VFW_E_INVALID_DIRECTION);
  const CMediaType refused = StreamType(kSubtypeRefused);
  // The transform refuses this explicit type, so its input must stay unconnected.
  EXPECT_FAILED(graph_->graph->ConnectDirect(source_->OutputPin(), transform_->GetPin(0), &refused));
  EXPECT_FALSE(static_cast<CBasePin*>(transform_->GetPin(0))->IsConnected());
  // The output cannot connect before the input.
  EXPECT_FAILED(graph_->graph->ConnectDirect(transform_->GetPin(1), sink_->InputPin(), nullptr));
  // Negotiation skips the refused type and takes the first acceptable one.
  ConnectAll();
  EXPECT_TRUE(sink_->ConnectionType().subtype == kSubtypeA);
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(source_->OutputPin()->ConnectionMediaType(&mt), S_OK);
  EXPECT_TRUE(mt.subtype == kSubtypeA);
  FreeMediaType(mt);
  // The transform's output sized the sink's allocator.
  IMemInputPin* memInput = nullptr;
  ASSERT_EQ(sink_->InputPin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memInput)), S_OK);
  IMemAllocator* allocator = nullptr;
  ASSERT_EQ(memInput->GetAllocator(&allocator), S_OK);
  ALLOCATOR_PROPERTIES props{};
  allocator->GetProperties(&props);
  EXPECT_EQ(props.cBuffers, 3);
  EXPECT_EQ(props.cbBuffer, 256);
  allocator->Release();
  memInput->Release();
  // A second Connect on a connected output is refused, even to the same pin.
  EXPECT_EQ(source_->OutputPin()->Connect(transform_->GetPin(0), nullptr), VFW_E_ALREADY_CONNECTED);
}

// Two full runs of 20 buffers each should reach the sink as 40 samples. The counters grow by one
// per run, which shows that Stop and Run restart streaming cleanly.
TEST_F(GraphTest, PauseRunStopRunDeliversEveryBufferAndEndOfStream) {
  ConnectAll();
  LONG code = 0;
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(graph_->control->Pause(), S_OK);
    ASSERT_EQ(graph_->control->Run(), S_OK);
    OAFilterState state;
    graph_->control->GetState(0, &state);
    EXPECT_EQ(state, State_Running);
    // The wait is 120000 ms, long enough for all 20 buffers and the end of stream to pass through.
    ASSERT_EQ(graph_->events->WaitForCompletion(120000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    ASSERT_EQ(graph_->control->Stop(), S_OK);
    EXPECT_EQ(transform_->starts, run);
    EXPECT_EQ(transform_->stops, run);
    EXPECT_EQ(sink_->EndOfStreams(), run);
  }
  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 40u);
  for (size_t k = 0; k < samples.size(); ++k) {
    // Run two repeats the first, so sample 27 is source index 7. Its byte 3 is 7 * 10 + 3 + 1 =
    // 74, and it starts at time 7000.
    const int index = static_cast<int>(k % 20);
    ASSERT_EQ(samples[k].bytes.size(), 10u);
    EXPECT_EQ(samples[k].bytes[3], static_cast<BYTE>(index * 10 + 3 + 1));
    EXPECT_TRUE(samples[k].hasTime);
    EXPECT_EQ(samples[k].start, index * 1000);
  }
}

// Samples are pushed by hand into the transform's input while the source stays idle. A flush makes
// Receive answer S_FALSE and reaches the sink once. After EndFlush samples pass again, and after
// Stop they are refused.
TEST_F(GraphTest, StoppedFiltersRefuseSamplesAndFlushReachesDownstream) {
  ConnectAll();
  IMemInputPin* memInput = nullptr;
  ASSERT_EQ(transform_->GetPin(0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memInput)),
            S_OK);
  IMemAllocator* allocator = nullptr;
  ASSERT_EQ(memInput->GetAllocator(&allocator), S_OK);
  buffers_ = 0;  // the source delivers nothing by itself
  ASSERT_EQ(graph_->control->Pause(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  s->SetActualDataLength(1);
  EXPECT_EQ(memInput->Receive(s), S_OK);
  EXPECT_EQ(transform_->GetPin(0)->BeginFlush(), S_OK);
  EXPECT_EQ(memInput->Receive(s), S_FALSE);
  EXPECT_EQ(sink_->Flushes(), 1);
  EXPECT_EQ(transform_->GetPin(0)->EndFlush(), S_OK);
  EXPECT_EQ(memInput->Receive(s), S_OK);
  graph_->control->Stop();
  EXPECT_EQ(memInput->Receive(s), VFW_E_WRONG_STATE);
  s->Release();
  allocator->Release();
  memInput->Release();
  // Only the two Receive calls that answered S_OK produced output.
  EXPECT_EQ(sink_->SampleCount(), 2u);
}

// Enumeration lists filters newest first. FindFilterByName and QueryFilterInfo each return
// references that must be released.
TEST_F(GraphTest, FiltersAreEnumeratedAndFoundByName) {
  IEnumFilters* e = nullptr;
  ASSERT_EQ(graph_->graph->EnumFilters(&e), S_OK);
  std::vector<IBaseFilter*> seen;
  IBaseFilter* f = nullptr;
  while (e->Next(1, &f, nullptr) == S_OK) seen.push_back(f);
  e->Release();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], static_cast<IBaseFilter*>(sink_));  // newest first
  EXPECT_EQ(seen[2], static_cast<IBaseFilter*>(source_));
  for (auto* x : seen) x->Release();
  ASSERT_EQ(graph_->graph->FindFilterByName(u"Increment", &f), S_OK);
  EXPECT_EQ(f, static_cast<IBaseFilter*>(transform_));
  FILTER_INFO info{};
  f->QueryFilterInfo(&info);
  EXPECT_EQ(std::u16string(info.achName), u"Increment");
  EXPECT_NE(info.pGraph, nullptr);
  info.pGraph->Release();
  f->Release();
  EXPECT_EQ(graph_->graph->FindFilterByName(u"Nothing", &f), VFW_E_NOT_FOUND);
  // A second filter under a taken name gets another one.
  CTestSink* other = CTestSink::Create({});
  // AddFilter still succeeds, signalled by a success code other than S_OK, and the filter is then
  // removed so TearDown sees only the fixture's three filters.
  EXPECT_EQ(graph_->graph->AddFilter(other, u"Sink"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(graph_->graph->RemoveFilter(other), S_OK);
  other->Release();
}

// The marker is exposed only by the transform filter, so the search flags decide the result. The
// transform's output pin is the first output pin upstream of the sink.
TEST_F(GraphTest, UpstreamSearchFindsFilterAndPinInterfaces) {
  ConnectAll();
  IAMGraphStreams* streams = nullptr;
  ASSERT_EQ(graph_->graph->QueryInterface(IID_IAMGraphStreams, reinterpret_cast<void**>(&streams)), S_OK);
  IUnknown* found = nullptr;
  ASSERT_EQ(streams->FindUpstreamInterface(sink_->InputPin(), IID_ITestMarker,
                                           reinterpret_cast<void**>(&found), AM_INTF_SEARCH_FILTER),
            S_OK);
  EXPECT_EQ(found, static_cast<IUnknown*>(static_cast<IBaseFilter*>(transform_)));
  found->Release();
  // Only pins asked for: the filter's interface is not looked at.
  EXPECT_EQ(streams->FindUpstreamInterface(sink_->InputPin(), IID_ITestMarker,
                                           reinterpret_cast<void**>(&found), AM_INTF_SEARCH_OUTPUT_PIN),
            E_NOINTERFACE);
  // The search goes on past the transform to the source's output pin.
  IMemInputPin* none = nullptr;
  // Starting at the transform's input, the only upstream output pin is the source's, and it lacks
  // IMemInputPin.
  EXPECT_EQ(streams->FindUpstreamInterface(transform_->GetPin(0), IID_IMemInputPin,
                                           reinterpret_cast<void**>(&none), AM_INTF_SEARCH_OUTPUT_PIN),
            E_NOINTERFACE);
  IPin* pin = nullptr;
  ASSERT_EQ(streams->FindUpstreamInterface(sink_->InputPin(), IID_IPin, reinterpret_cast<void**>(&pin),
                                           AM_INTF_SEARCH_OUTPUT_PIN),
            S_OK);
  EXPECT_EQ(pin, transform_->GetPin(1));
  pin->Release();
  streams->Release();
}

// Reconnect succeeds while stopped, and a refused ReconnectEx leaves the old connection in place.
// While paused, both Reconnect and Disconnect are refused. Removing the transform disconnects both
// neighbours and leaves it outside the graph.
TEST_F(GraphTest, ReconnectWhileStoppedOnlyAndRemoveDisconnects) {
  ConnectAll();
  EXPECT_EQ(graph_->graph->Reconnect(transform_->GetPin(1)), S_OK);
  EXPECT_TRUE(static_cast<CBasePin*>(transform_->GetPin(1))->IsConnected());
  const CMediaType b = StreamType(kSubtypeB);
  // The sink refuses B: the old connection comes back.
  EXPECT_FAILED(graph_->graph->ReconnectEx(transform_->GetPin(1), &b));
  EXPECT_TRUE(static_cast<CBasePin*>(transform_->GetPin(1))->IsConnected());
  buffers_ = 0;
  ASSERT_EQ(graph_->control->Pause(), S_OK);
  EXPECT_EQ(graph_->graph->Reconnect(transform_->GetPin(0)), VFW_E_NOT_STOPPED);
  EXPECT_EQ(source_->OutputPin()->Disconnect(), VFW_E_NOT_STOPPED);
  graph_->control->Stop();
  EXPECT_EQ(graph_->graph->RemoveFilter(transform_), S_OK);
  EXPECT_FALSE(static_cast<CBasePin*>(source_->OutputPin())->IsConnected());
  EXPECT_FALSE(static_cast<CBasePin*>(sink_->InputPin())->IsConnected());
  EXPECT_EQ(graph_->graph->ConnectDirect(source_->OutputPin(), transform_->GetPin(0), nullptr),
            VFW_E_NOT_IN_GRAPH);
}

}  // namespace
