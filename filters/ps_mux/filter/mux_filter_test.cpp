// The multiplexer filter, made through CoCreateInstance from its registered
// library: identities and registration, media types, settings and their
// limits, the encoder-API forwarding, and streams in graphs with fake
// encoders upstream (both, one, radio, one stream falling silent, a blocked
// downstream).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "filters/common/mce_sync.h"
#include "filters/ps_mux/filter/mux_filter.h"
#include "filters/ps_mux/filter/testing/mux_graph.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"
#include "platform/win32/win_registry.h"

namespace {

using mux_filter_test::MuxGraph;
using psmux_test::ParsedPack;

// Runs `call` on a thread of its own and waits for it far longer than it can
// take. Should it not have returned by then, it waits for something the test
// holds: `unblock` is called until it returns, so that the test ends, and the
// answer is false.
bool MuxCallReturns(const std::function<void()>& call, const std::function<void()>& unblock) {
  std::mutex lock;
  std::condition_variable done;
  bool returned = false;
  std::thread caller([&] {
    call();
    std::lock_guard<std::mutex> guard(lock);
    returned = true;
    done.notify_all();
  });
  bool inTime = true;
  {
    std::unique_lock<std::mutex> guard(lock);
    if (!done.wait_for(guard, std::chrono::seconds(30), [&] { return returned; })) {
      inTime = false;
      while (!returned) {
        guard.unlock();
        unblock();
        guard.lock();
        done.wait_for(guard, std::chrono::milliseconds(100), [&] { return returned; });
      }
    }
  }
  caller.join();
  return inTime;
}

// A lock of the filter held by the test's thread until let go (at the latest
// when the holder goes).
class HeldMuxLock {
 public:
  explicit HeldMuxLock(CCritSec* lock) : lock_(lock) { lock_->Lock(); }
  ~HeldMuxLock() { LetGo(); }
  HeldMuxLock(const HeldMuxLock&) = delete;
  HeldMuxLock& operator=(const HeldMuxLock&) = delete;
  void LetGo() {
    if (lock_ == nullptr) return;
    lock_->Unlock();
    lock_ = nullptr;
  }

 private:
  CCritSec* lock_;
};

class MuxFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    ASSERT_EQ(ComRegisterServer(Win32Widen(PSMUXER_PATH).c_str()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorMuxFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&mux_)),
              S_OK);
    ASSERT_EQ(mux_->QueryInterface(IID_IQuorMux, reinterpret_cast<void**>(&settings_)), S_OK);
  }
  void TearDown() override {
    SafeRelease(&settings_);
    SafeRelease(&mux_);
    CoUninitialize();
    Win32ResetRegistry();
  }
  ps_mux::CQuorMuxFilter* Filter() { return static_cast<ps_mux::CQuorMuxFilter*>(mux_); }
  LONG Get(LONG type) {
    LONG v = -1;
    EXPECT_EQ(settings_->GetParam(type, &v), S_OK);
    return v;
  }
  HRESULT Set(LONG type, LONG v) { return settings_->SetParam(type, &v); }

  IBaseFilter* mux_ = nullptr;
  IQuorMux* settings_ = nullptr;
};

TEST_F(MuxFilterTest, InterfacesPinsAndPages) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(mux_->QueryInterface(IID_ICodecAPI, &p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(mux_->QueryInterface(IID_IEncoderAPI, &p), E_FAIL);
  // Nowhere to write "no interface" to.
  EXPECT_EQ(mux_->QueryInterface(IID_ICodecAPI, nullptr), E_POINTER);
  EXPECT_EQ(mux_->QueryInterface(IID_IEncoderAPI, nullptr), E_POINTER);
  for (const IID* iid : {&IID_IVideoEncoder, &IID_IQuorMceSyncControl, &IID_ISpecifyPropertyPages,
                         &IID_IQuorMux, &IID_IMediaFilter}) {
    IUnknown* u = nullptr;
    ASSERT_EQ(mux_->QueryInterface(*iid, reinterpret_cast<void**>(&u)), S_OK);
    u->Release();
  }
  EXPECT_EQ(Filter()->GetPinCount(), 3);
  const char16_t* names[] = {u"VideoIn", u"AudioIn", u"MuxOut"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::u16string(Filter()->GetPin(i)->Name()), names[i]);
  EXPECT_EQ(Filter()->GetPin(3), nullptr);
  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(mux_->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)), S_OK);
  CAUUID list{};
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  EXPECT_EQ(list.pElems[0], CLSID_QuorMuxProperty);
  CoTaskMemFree(list.pElems);
  pages->Release();
  // Timing calls without an engine.
  IQuorMceSyncControl* sync = nullptr;
  ASSERT_EQ(mux_->QueryInterface(IID_IQuorMceSyncControl, reinterpret_cast<void**>(&sync)), S_OK);
  LONG answer[2] = {};
  EXPECT_EQ(sync->SetStreamInfo(1, 2997, 6'000'000), S_FALSE);
  EXPECT_EQ(sync->AddTimeStamp(1, 1, 0, 1), S_FALSE);
  EXPECT_EQ(sync->QuerySync(2, answer), S_FALSE);
  sync->Release();
}

TEST_F(MuxFilterTest, RegistrationListsTheFilterAsAMultiplexerWithItsCapabilitiesMark) {
  const std::u16string instance =
      u"CLSID\\{236C9559-ADCE-4736-BF72-BAB34E392196}\\Instance\\Quorvel MCE MPEG-2 Multiplexer";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (instance + u"\\Capabilities").c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD value = 0, size = sizeof(value), type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"{BB4FAA02-596C-4129-8FB3-74E75421FA02}", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
  RegCloseKey(key);
  // Both registrations, the base classes' (merit 0x200000) and the
  // multiplexer category's (0x600000), list the same three pins.
  const std::u16string legacy =
      u"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{9D0B3CAB-36F3-4EDB-A2F4-ACB7C94CF9A6}";
  const std::vector<std::pair<std::u16string, std::vector<std::pair<GUID, GUID>>>> pins = {
      {u"VideoIn",
       {{MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO}, {MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload}}},
      {u"AudioIn",
       {{MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO}, {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload}}},
      {u"MuxOut",
       {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM}, {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System}}},
  };
  for (const auto& [path, merit] : {std::make_pair(instance, 0x600000u), std::make_pair(legacy, 0x200000u)}) {
    SCOPED_TRACE(Win32Narrow(path));
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    std::vector<BYTE> data(4096);
    size = static_cast<DWORD>(data.size());
    ASSERT_EQ(RegQueryValueExW(key, u"FilterData", nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    data.resize(size);
    DShowFilterRecord record;
    ASSERT_TRUE(DShowParseFilterData(data, &record));
    EXPECT_EQ(record.merit, merit);
    ASSERT_EQ(record.pins.size(), pins.size());
    for (size_t i = 0; i < pins.size(); ++i) {
      EXPECT_EQ(record.pins[i].name, pins[i].first);
      EXPECT_EQ(record.pins[i].types, pins[i].second);
      EXPECT_EQ((record.pins[i].flags & REG_PINFLAG_B_OUTPUT) != 0, i == 2);
    }
  }

  ASSERT_EQ(ComRegisterServer(Win32Widen(PSMUXER_PATH).c_str(), true), S_OK);
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, instance.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
}

TEST_F(MuxFilterTest, MediaTypesOfTheInputsAndThePairsOnTheOutput) {
  using mux_filter_test::AudioType;
  using mux_filter_test::StreamType;
  using mux_filter_test::VideoType;
  CBasePin* video = Filter()->GetPin(0);
  CBasePin* audio = Filter()->GetPin(1);
  CBasePin* out = Filter()->GetPin(2);
  struct Case {
    CBasePin* pin;
    CMediaType type;
    HRESULT expected;
  };
  const Case cases[] = {
      {video, VideoType(MEDIASUBTYPE_MPEG2_VIDEO), S_OK},
      {video, VideoType(MEDIASUBTYPE_MPEG1Payload), S_OK},
      {video, VideoType(MEDIASUBTYPE_YUY2), S_FALSE},
      {video, AudioType(MEDIASUBTYPE_MPEG1Payload), S_FALSE},
      {audio, AudioType(MEDIASUBTYPE_MPEG1Payload), S_OK},
      {audio, AudioType(MEDIASUBTYPE_MPEG2_AUDIO), S_OK},
      {audio, AudioType(MEDIASUBTYPE_DOLBY_AC3), S_OK},
      {audio, AudioType(MEDIASUBTYPE_PCM), S_FALSE},
      {audio, VideoType(MEDIASUBTYPE_MPEG2_VIDEO), S_FALSE},
      // VideoIn unconnected: the output takes either.
      {out, StreamType(MEDIASUBTYPE_MPEG2_PROGRAM), S_OK},
      {out, StreamType(MEDIASUBTYPE_MPEG1System), S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pin->CheckMediaType(&c.type), c.expected);
  // No type to look at is refused, not read.
  for (CBasePin* pin : {video, audio, out}) EXPECT_EQ(pin->CheckMediaType(nullptr), E_POINTER);
  CMediaType mt;
  ASSERT_EQ(out->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_PROGRAM);
  ASSERT_EQ(out->GetMediaType(1, &mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG1System);
  EXPECT_EQ(out->GetMediaType(2, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(out->GetMediaType(-1, &mt), VFW_S_NO_MORE_ITEMS);

  // With MPEG-2 video connected, only a program stream goes out.
  MuxGraph::Options o;
  o.audio = false;
  MuxGraph g(mux_, o);
  ASSERT_EQ(g.graph.graph->ConnectDirect(g.video->OutputPin(), g.videoIn, nullptr), S_OK);
  const CMediaType program = StreamType(MEDIASUBTYPE_MPEG2_PROGRAM);
  const CMediaType system = StreamType(MEDIASUBTYPE_MPEG1System);
  EXPECT_EQ(out->CheckMediaType(&program), S_OK);
  EXPECT_EQ(out->CheckMediaType(&system), S_FALSE);
}

TEST_F(MuxFilterTest, SettingsAreTakenOnlyWhileStoppedAndAnyPackSizeIsKept) {
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 2048);
  // Sizes the engine cannot write are kept all the same (it writes 2048).
  for (LONG size : {0, -1, 1000, 2047, 8193, 65536, 4096}) {
    EXPECT_EQ(Set(MUXPARAM_PACK_SIZE, size), S_OK) << size;
    EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), size);
  }
  EXPECT_EQ(Set(MUXPARAM_PADDING, 1), S_OK);
  EXPECT_EQ(Get(MUXPARAM_PADDING), 1);
  EXPECT_EQ(Set(MUXPARAM_STREAMS, 2), S_OK);
  EXPECT_EQ(Get(MUXPARAM_STREAMS), 2);
  LONG untouched = 77;
  EXPECT_EQ(settings_->GetParam(MUXPARAM_FORMAT, &untouched), S_OK);
  EXPECT_EQ(untouched, 77);
  EXPECT_EQ(Set(MUXPARAM_STATE, 2), S_OK);

  MuxGraph g(mux_, {});
  ASSERT_EQ(g.Connect(), S_OK);
  // The output's buffers follow the pack size: 0x100000 bytes of them.
  IMemAllocator* allocator = static_cast<CBaseOutputPin*>(Filter()->GetPin(2))->Allocator();
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(allocator->GetProperties(&props), S_OK);
  EXPECT_EQ(props.cbBuffer, 4096);
  EXPECT_EQ(props.cBuffers, 256);
  // Stopped, the allocator follows the size (not the count); never below
  // the 2048 bytes the engine writes.
  for (LONG size : {8192, 0, 100, 8193, 8192}) {
    EXPECT_EQ(Set(MUXPARAM_PACK_SIZE, size), S_OK);
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cbBuffer, ps_mux::CQuorMuxFilter::EnginePackSize(size)) << size;
    EXPECT_EQ(props.cBuffers, 256);
  }

  g.options.pictures = g.options.audioFrames = 0;
  ASSERT_EQ(g.graph.control->Pause(), S_OK);
  EXPECT_EQ(Set(MUXPARAM_PACK_SIZE, 4096), S_FALSE);
  EXPECT_EQ(Set(MUXPARAM_STREAMS, 1), S_FALSE);
  EXPECT_EQ(settings_->SetParam(MUXPARAM_PACK_SIZE, nullptr), S_FALSE);
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 8192);
  // Every start chooses from what is connected.
  EXPECT_EQ(Get(MUXPARAM_STREAMS), 3);
  EXPECT_EQ(Filter()->EngineStreamMode(), 3);
  // The engine's waiting stream is bounded by the pool really negotiated.
  EXPECT_EQ(Filter()->EngineLoneQueueLimit(), static_cast<size_t>(props.cBuffers / 2));
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_FALSE(Filter()->HasEngine());
  EXPECT_EQ(Set(MUXPARAM_STREAMS, 2), S_OK);
}

TEST_F(MuxFilterTest, APackSizeTheEngineCannotWriteRecordsIn2048BytePacks) {
  ASSERT_EQ(Set(MUXPARAM_PACK_SIZE, 0), S_OK);
  MuxGraph::Options o;
  o.pictures = 30;
  o.audioFrames = 40;
  MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(g.graph.events->WaitForCompletion(20000, &code), S_OK);
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 0);
  const auto samples = g.sink->Samples();
  ASSERT_FALSE(samples.empty());
  for (const auto& sample : samples) EXPECT_LE(sample.bytes.size(), 2048u);
  EXPECT_EQ(samples.front().bytes.size(), 2048u);
}

// Null value pointers: refused where a value is read or written, and no
// matter where none is.
TEST_F(MuxFilterTest, SettingsWithoutAValuePointer) {
  struct Case {
    LONG type;
    HRESULT expected;
  };
  const Case cases[] = {
      {MUXPARAM_PACK_SIZE, E_POINTER}, {MUXPARAM_PADDING, E_POINTER}, {MUXPARAM_STREAMS, E_POINTER},
      {MUXPARAM_FORMAT, S_OK},         {MUXPARAM_STATE, S_OK},        {99, S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_->SetParam(c.type, nullptr), c.expected) << c.type;
    EXPECT_EQ(settings_->GetParam(c.type, nullptr), c.expected) << c.type;
  }
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 2048);
}

// A downstream allocator that cannot hold the packs, or cannot commit.
class MuxCappedOutputTest : public MuxFilterTest {
 protected:
  void SetUp() override {
    MuxFilterTest::SetUp();
    MuxGraph::Options o;
    o.audio = false;
    o.pictures = 0;
    graph_ = std::make_unique<MuxGraph>(mux_, o);
    sink_ = mux_filter_test::CCappedSink::Create(4096);
    ASSERT_EQ(graph_->graph.graph->AddFilter(sink_, u"Capped sink"), S_OK);
    ASSERT_EQ(graph_->graph.graph->ConnectDirect(graph_->video->OutputPin(), graph_->videoIn, nullptr), S_OK);
    ASSERT_EQ(graph_->graph.graph->ConnectDirect(graph_->muxOut, sink_->InputPin(), nullptr), S_OK);
  }
  void TearDown() override {
    graph_->graph.control->Stop();
    graph_->graph.graph->RemoveFilter(sink_);
    sink_->Release();
    graph_.reset();
    MuxFilterTest::TearDown();
  }
  ALLOCATOR_PROPERTIES Props() {
    ALLOCATOR_PROPERTIES props{};
    EXPECT_EQ(sink_->Allocator()->GetProperties(&props), S_OK);
    return props;
  }
  std::unique_ptr<MuxGraph> graph_;
  mux_filter_test::CCappedSink* sink_ = nullptr;
};

TEST_F(MuxCappedOutputTest, APackSizeWhoseBuffersTheAllocatorCannotGrantIsRefusedAndItsBuffersStay) {
  EXPECT_EQ(Props().cbBuffer, 2048);
  EXPECT_EQ(Props().cBuffers, 512);
  EXPECT_EQ(Set(MUXPARAM_PACK_SIZE, 8192), S_FALSE);
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 2048);
  EXPECT_EQ(Props().cbBuffer, 2048);
  EXPECT_EQ(Props().cBuffers, 512);
  EXPECT_EQ(Set(MUXPARAM_PACK_SIZE, 4096), S_OK);
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 4096);
  EXPECT_EQ(Props().cbBuffer, 4096);
}

// Paused through the graph, as a graph does it: the filter looks for the
// graph's tuner at Pause, under the graph's lock.
TEST_F(MuxCappedOutputTest, APauseThatFailsLeavesNoEngine) {
  sink_->Allocator()->failCommit = true;
  EXPECT_EQ(graph_->graph.control->Pause(), E_OUTOFMEMORY);
  FILTER_STATE state = State_Running;
  ASSERT_EQ(mux_->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  EXPECT_FALSE(Filter()->HasEngine());
  // Stopped as it is, it takes settings and has no clock to answer with.
  EXPECT_EQ(Set(MUXPARAM_PADDING, 1), S_OK);
  IQuorMceSyncControl* sync = nullptr;
  ASSERT_EQ(mux_->QueryInterface(IID_IQuorMceSyncControl, reinterpret_cast<void**>(&sync)), S_OK);
  EXPECT_EQ(sync->SetStreamInfo(MCESYNC_VIDEO, 2997, 6'000'000), S_FALSE);
  sync->Release();
  sink_->Allocator()->failCommit = false;
  ASSERT_EQ(graph_->graph.control->Pause(), S_OK);
  EXPECT_TRUE(Filter()->HasEngine());
  ASSERT_EQ(graph_->graph.control->Stop(), S_OK);
}

TEST_F(MuxFilterTest, FlushingAPinWithoutConnectionsIsRefused) {
  IPin* videoIn = nullptr;
  ASSERT_EQ(mux_->FindPin(u"VideoIn", &videoIn), S_OK);
  EXPECT_EQ(videoIn->BeginFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(videoIn->EndFlush(), VFW_E_NOT_CONNECTED);
  videoIn->Release();
}

TEST_F(MuxFilterTest, AnInputsEndOfStreamWhileStoppedGoesStraightDownstream) {
  MuxGraph g(mux_, {});
  ASSERT_EQ(g.Connect(), S_OK);
  EXPECT_EQ(g.videoIn->EndOfStream(), S_OK);
  EXPECT_EQ(g.sink->EndOfStreams(), 1);
  EXPECT_EQ(g.audioIn->EndOfStream(), S_OK);
  EXPECT_EQ(g.sink->EndOfStreams(), 2);
}

// The type check of a sample that carries a new type runs under the streaming
// lock; it must not wait for the filter lock, which Stop holds while it
// waits for the streaming lock.
TEST_F(MuxFilterTest, ASamplesNewTypeIsCheckedWithoutTheFilterLock) {
  MuxGraph::Options o;
  o.audio = false;
  o.pictures = 0;
  MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Pause(), S_OK);
  HRESULT made = S_OK;
  auto* allocator = new CMemAllocator("typed samples", nullptr, &made);
  allocator->AddRef();
  ALLOCATOR_PROPERTIES props{1, 4096, 1, 0}, actual{};
  ASSERT_EQ(allocator->SetProperties(&props, &actual), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  IMediaSample* sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  CMediaType type = mux_filter_test::VideoType(MEDIASUBTYPE_MPEG1Payload);
  ASSERT_EQ(sample->SetMediaType(&type), S_OK);
  sample->SetActualDataLength(16);
  IMemInputPin* input = nullptr;
  ASSERT_EQ(g.videoIn->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
  HRESULT received = E_FAIL;
  {
    HeldMuxLock held(Filter()->FilterLock());
    EXPECT_TRUE(MuxCallReturns([&] { received = input->Receive(sample); }, [&] { held.LetGo(); }))
        << "the sample's type check waits for the filter lock";
  }
  EXPECT_EQ(received, S_OK);
  input->Release();
  sample->Release();
  allocator->Decommit();
  allocator->Release();
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
}

// The end of a flush does not wait for the streaming lock, which the other
// input may hold while it waits for an output buffer.
TEST_F(MuxFilterTest, AnInputsFlushEndsWithoutTheStreamingLock) {
  MuxGraph::Options o;
  o.pictures = o.audioFrames = 0;
  MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Pause(), S_OK);
  HRESULT begun = E_FAIL, ended = E_FAIL;
  {
    HeldMuxLock held(Filter()->StreamingLock());
    EXPECT_TRUE(MuxCallReturns(
        [&] {
          begun = g.videoIn->BeginFlush();
          ended = g.videoIn->EndFlush();
        },
        [&] { held.LetGo(); }))
        << "the end of the flush waits for the streaming lock";
  }
  EXPECT_EQ(begun, S_OK);
  EXPECT_EQ(ended, S_OK);
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
}

TEST_F(MuxFilterTest, OnlyMuxOutConnectedEndsTheStreamAtPauseOnceAndAgainAtRun) {
  MuxGraph::Options o;
  o.video = o.audio = false;
  MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Pause(), S_OK);
  EXPECT_EQ(g.sink->EndOfStreams(), 1);
  ASSERT_EQ(mux_->Pause(), S_OK);
  EXPECT_EQ(g.sink->EndOfStreams(), 1);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  EXPECT_EQ(g.sink->EndOfStreams(), 2);
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_FALSE(Filter()->HasEngine());
}

// ---- The encoder API, forwarded to the video encoder upstream ----------------
class MuxEncoderApiTest : public MuxFilterTest {
 protected:
  void SetUp() override {
    MuxFilterTest::SetUp();
    ASSERT_EQ(mux_->QueryInterface(IID_IVideoEncoder, reinterpret_cast<void**>(&api_)), S_OK);
  }
  void TearDown() override {
    SafeRelease(&api_);
    MuxFilterTest::TearDown();
  }
  HRESULT SetU4(const GUID& g, ULONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return api_->SetValue(&g, &v);
  }
  IVideoEncoder* api_ = nullptr;
};

TEST_F(MuxEncoderApiTest, WithoutTheEncodersSettingsInterfaceValuesFail) {
  // A VideoIn connection to a filter without it succeeds.
  MuxGraph::Options o;
  o.audio = false;
  MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  EXPECT_FALSE(Filter()->HasUpstreamSettings());
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(api_->GetValue(&ENCAPIPARAM_BITRATE, &v), E_FAIL);
  EXPECT_EQ(SetU4(ENCAPIPARAM_BITRATE, 5'000'000), E_FAIL);
  // Ranges and defaults need no encoder.
  VARIANT lo, hi, step;
  ASSERT_EQ(api_->GetParameterRange(&ENCAPIPARAM_PEAK_BITRATE, &lo, &hi, &step), S_OK);
  EXPECT_EQ(lo.vt, VT_UI4);
  EXPECT_EQ(lo.ulVal, 3'000'000u);
  EXPECT_EQ(hi.ulVal, 9'000'000u);
  EXPECT_EQ(step.ulVal, 1000u);
  ASSERT_EQ(api_->GetDefaultValue(&ENCAPIPARAM_BITRATE, &v), S_OK);
  EXPECT_EQ(v.ulVal, 6'000'000u);
  EXPECT_EQ(api_->IsSupported(&ENCAPIPARAM_BITRATE_MODE), S_OK);
  EXPECT_EQ(api_->IsSupported(&GUID_NULL), E_NOTIMPL);
  EXPECT_EQ(api_->IsAvailable(&GUID_NULL), S_FALSE);
  EXPECT_EQ(api_->GetParameterRange(&GUID_NULL, &lo, &hi, &step), E_FAIL);
  VARIANT* values = nullptr;
  ULONG count = 0;
  ASSERT_EQ(api_->GetParameterValues(&AVEncCommonFormatConstraint, &values, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(values[0].vt, VT_BSTR);
  EXPECT_EQ(std::u16string(values[0].bstrVal), u"{CC9598C4-E7FE-451D-B1CA-761BC840B7F3}");
  EXPECT_EQ(std::u16string(values[1].bstrVal), u"{95035BF7-9D90-40FF-AD5C-5CF8CF71CA1D}");
  VariantClear(&values[0]);
  VariantClear(&values[1]);
  CoTaskMemFree(values);
  EXPECT_EQ(api_->GetParameterValues(&ENCAPIPARAM_BITRATE, &values, &count), E_FAIL);
  // Nowhere to write to, or no parameter named.
  EXPECT_EQ(api_->GetParameterRange(&ENCAPIPARAM_BITRATE, nullptr, &hi, &step), E_FAIL);
  EXPECT_EQ(api_->GetParameterRange(&ENCAPIPARAM_BITRATE, &lo, nullptr, &step), E_FAIL);
  EXPECT_EQ(api_->GetParameterRange(&ENCAPIPARAM_BITRATE, &lo, &hi, nullptr), E_FAIL);
  EXPECT_EQ(api_->GetParameterValues(&AVEncCommonFormatConstraint, nullptr, &count), E_FAIL);
  EXPECT_EQ(api_->GetParameterValues(&AVEncCommonFormatConstraint, &values, nullptr), E_FAIL);
  EXPECT_EQ(api_->GetParameterValues(nullptr, &values, &count), E_FAIL);
  EXPECT_EQ(api_->GetDefaultValue(&ENCAPIPARAM_BITRATE, nullptr), E_FAIL);
  EXPECT_EQ(api_->GetDefaultValue(nullptr, &v), E_FAIL);
  EXPECT_EQ(api_->IsSupported(nullptr), E_NOTIMPL);
  EXPECT_EQ(api_->IsAvailable(nullptr), S_FALSE);
}

TEST_F(MuxEncoderApiTest, ConnectionConfiguresTheEncoderAndValuesGoThroughWithinTheirRanges) {
  mux_filter_test::FakeEncoderSettings encoder;
  auto* upstream = mux_filter_test::CInterfaceFilter::Create(IID_IQuorVideoEncoderProp3, &encoder, true);
  dshow_test::TestGraph graph;
  ASSERT_EQ(graph.graph->AddFilter(upstream, u"Encoder"), S_OK);
  ASSERT_EQ(graph.graph->AddFilter(mux_, kQuorMuxFilterName), S_OK);
  IPin* videoIn = nullptr;
  ASSERT_EQ(mux_->FindPin(u"VideoIn", &videoIn), S_OK);
  ASSERT_EQ(graph.graph->ConnectDirect(upstream->OutputPin(), videoIn, nullptr), S_OK);
  ASSERT_TRUE(Filter()->HasUpstreamSettings());
  // Variable bit rate, 6500 k peak, 6000 k average, the rest as read.
  EXPECT_EQ(encoder.constant, 0);
  EXPECT_EQ(encoder.maxBitRate, 6500);
  EXPECT_EQ(encoder.params[2], 6000);
  EXPECT_EQ(encoder.params[3], 15);

  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(api_->GetValue(&ENCAPIPARAM_BITRATE, &v), S_OK);
  EXPECT_EQ(v.ulVal, 6'000'000u);
  ASSERT_EQ(api_->GetValue(&ENCAPIPARAM_PEAK_BITRATE, &v), S_OK);
  EXPECT_EQ(v.ulVal, 6'500'000u);
  struct Case {
    const GUID* api;
    ULONG value;
    HRESULT expected;
  };
  const Case cases[] = {
      {&ENCAPIPARAM_BITRATE, 2'499'999, E_FAIL},      {&ENCAPIPARAM_BITRATE, 7'500'001, E_FAIL},
      {&ENCAPIPARAM_BITRATE, 2'500'000, S_OK},        {&ENCAPIPARAM_PEAK_BITRATE, 9'000'001, E_FAIL},
      {&ENCAPIPARAM_PEAK_BITRATE, 2'999'999, E_FAIL}, {&ENCAPIPARAM_PEAK_BITRATE, 9'000'000, S_OK},
      {&ENCAPIPARAM_BITRATE_MODE, 3, E_FAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(SetU4(*c.api, c.value), c.expected) << c.value;
  EXPECT_EQ(encoder.params[2], 2500);
  EXPECT_EQ(encoder.maxBitRate, 9000);
  // Mode 0 is constant bit rate; 1 and 2 variable; GetValue answers the mode set.
  for (ULONG mode : {0u, 1u, 2u, 0u}) {
    ASSERT_EQ(SetU4(ENCAPIPARAM_BITRATE_MODE, mode), S_OK);
    EXPECT_EQ(encoder.constant, mode == 0 ? 1 : 0);
    const int asked = encoder.constantCalls;
    ASSERT_EQ(api_->GetValue(&ENCAPIPARAM_BITRATE_MODE, &v), S_OK);
    EXPECT_EQ(v.ulVal, mode);
    EXPECT_EQ(encoder.constantCalls, asked + 1);  // asked, though the stored mode is answered
  }
  // Integer variants carry a value of their own width, whatever bytes of the
  // variant lie beyond it; a value beyond 32 bits is not taken for its low
  // bits. Other variants carry none.
  struct VariantCase {
    const GUID* api;
    VARTYPE vt;
    ULONGLONG bits;  // the whole 8 bytes of the variant's value
    HRESULT expected;
    LONG bitRateK;  // the encoder's bit rate afterwards
  };
  const VariantCase variants[] = {
      {&ENCAPIPARAM_BITRATE, VT_I4, 5'000'000, S_OK, 5000},
      {&ENCAPIPARAM_BITRATE, VT_INT, 5'100'000, S_OK, 5100},
      {&ENCAPIPARAM_BITRATE, VT_UINT, 5'200'000, S_OK, 5200},
      {&ENCAPIPARAM_BITRATE, VT_I8, 5'300'000, S_OK, 5300},
      {&ENCAPIPARAM_BITRATE, VT_UI8, 5'400'000, S_OK, 5400},
      {&ENCAPIPARAM_BITRATE, VT_I8, 0x1'0000'0000ull + 5'500'000, E_FAIL, 5400},
      {&ENCAPIPARAM_BITRATE, VT_UI8, 0x8000'0000'0000'0000ull + 5'500'000, E_FAIL, 5400},
      {&ENCAPIPARAM_BITRATE, VT_UI2, 0x004C'03E8, E_FAIL, 5400},  // 1000, not 4,981,736
      {&ENCAPIPARAM_BITRATE_MODE, VT_UI1, 0xFFFF'FF00, S_OK, 5400},
      {&ENCAPIPARAM_BITRATE_MODE, VT_I8, 0x1'0000'0001ull, E_FAIL, 5400},
      {&ENCAPIPARAM_BITRATE_MODE, VT_I4, 0xFFFF'FFFF, E_FAIL, 5400},  // -1
      {&ENCAPIPARAM_BITRATE, VT_R8, 0, E_INVALIDARG, 5400},
      {&ENCAPIPARAM_BITRATE, VT_BOOL, 0xFFFF, E_INVALIDARG, 5400},
      {&ENCAPIPARAM_BITRATE, VT_EMPTY, 5'600'000, E_INVALIDARG, 5400},
  };
  for (const VariantCase& c : variants) {
    VARIANT var;
    VariantInit(&var);
    var.vt = c.vt;
    var.ullVal = c.bits;
    if (c.vt == VT_R8) var.dblVal = 5'600'000.0;
    EXPECT_EQ(api_->SetValue(c.api, &var), c.expected) << c.vt << " " << c.bits;
    EXPECT_EQ(encoder.params[2], c.bitRateK) << c.vt << " " << c.bits;
  }
  EXPECT_EQ(encoder.constant, 1);  // the VT_UI1 mode 0
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"5000000");
  EXPECT_EQ(api_->SetValue(&ENCAPIPARAM_BITRATE, &text), E_INVALIDARG);
  VariantClear(&text);
  EXPECT_EQ(api_->SetValue(&ENCAPIPARAM_BITRATE, nullptr), E_FAIL);
  EXPECT_EQ(api_->GetValue(&ENCAPIPARAM_BITRATE, nullptr), E_FAIL);

  // Disconnecting lets go of the encoder.
  ASSERT_EQ(graph.graph->Disconnect(videoIn), S_OK);
  ASSERT_EQ(graph.graph->Disconnect(upstream->OutputPin()), S_OK);
  EXPECT_FALSE(Filter()->HasUpstreamSettings());
  EXPECT_EQ(encoder.refs, 1);
  videoIn->Release();
  graph.graph->RemoveFilter(upstream);
  graph.graph->RemoveFilter(mux_);
  upstream->Release();
}

// ---- Streams ------------------------------------------------------------------
struct Counts {
  int videoPictures = 0;  // PES packets of video that carry a time stamp
  int audioFrames = 0;
  bool scrMonotonic = true;
  bool allValid = true;
};

Counts Count(const std::vector<ParsedPack>& packs) {
  Counts c;
  int64_t lastScr = -1;
  for (const ParsedPack& p : packs) {
    if (!p.valid) c.allValid = false;
    if (p.scr < lastScr) c.scrMonotonic = false;
    lastScr = p.scr;
    if (p.streamId == 0xE0 && p.ptsDtsFlags != 0) ++c.videoPictures;
    if (p.streamId == 0xC0) ++c.audioFrames;
  }
  return c;
}

TEST_F(MuxFilterTest, BothStreamsAreWrittenWholeAndEndOfStreamFollowsTheLastInput) {
  MuxGraph g(mux_, {});
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(g.graph.events->WaitForCompletion(20000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_EQ(g.sink->EndOfStreams(), 1);
  const Counts c = Count(g.Packs());
  EXPECT_TRUE(c.allValid);
  EXPECT_TRUE(c.scrMonotonic);
  // Nothing lost at the end: every picture and frame is in the stream.
  EXPECT_EQ(c.videoPictures, 150);
  EXPECT_GT(g.AudioFramesDelivered(), 180);  // five seconds, less what came before the first picture
  EXPECT_EQ(c.audioFrames, g.AudioFramesDelivered());

  // A second run on a new engine.
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  ASSERT_EQ(g.graph.events->WaitForCompletion(20000, &code), S_OK);
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
  EXPECT_EQ(g.sink->EndOfStreams(), 2);
  EXPECT_EQ(Count(g.Packs()).videoPictures, 300);
}

// The stream that comes is the connected one: with the other left waiting
// for, the video would be held for ever, or the audio discarded until a
// picture that never comes.
TEST_F(MuxFilterTest, WithOneInputUnconnectedTheOtherGoesOutAlone) {
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "AudioIn unconnected" : "VideoIn unconnected");
    MuxGraph::Options o;
    o.video = video;
    o.audio = !video;
    MuxGraph g(mux_, o);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_EQ(g.graph.control->Run(), S_OK);
    EXPECT_EQ(Filter()->EngineStreamMode(), video ? 2 : 1);
    EXPECT_EQ(Get(MUXPARAM_STREAMS), video ? 2 : 1);
    LONG code = 0;
    ASSERT_EQ(g.graph.events->WaitForCompletion(20000, &code), S_OK);
    ASSERT_EQ(g.graph.control->Stop(), S_OK);
    const Counts c = Count(g.Packs());
    EXPECT_EQ(c.videoPictures, video ? 150 : 0);
    if (video) {
      EXPECT_EQ(c.audioFrames, 0);
    } else {
      EXPECT_GT(c.audioFrames, 240);
    }
    EXPECT_EQ(c.audioFrames, g.AudioFramesDelivered());
    EXPECT_TRUE(c.scrMonotonic);
  }
}

TEST_F(MuxFilterTest, RadioTunerMakesAnAudioOnlyStreamAndVideoIsDropped) {
  for (AMTunerModeType mode : {AMTUNER_MODE_FM_RADIO, AMTUNER_MODE_AM_RADIO}) {
    MuxGraph::Options o;
    o.tuner = true;
    o.tunerMode = mode;
    MuxGraph g(mux_, o);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_EQ(Set(MUXPARAM_STREAMS, 2), S_OK);
    ASSERT_EQ(g.graph.control->Run(), S_OK);
    EXPECT_EQ(Get(MUXPARAM_STREAMS), 1);
    LONG code = 0;
    ASSERT_EQ(g.graph.events->WaitForCompletion(20000, &code), S_OK);
    ASSERT_EQ(g.graph.control->Stop(), S_OK);
    const Counts c = Count(g.Packs());
    EXPECT_EQ(c.videoPictures, 0);
    EXPECT_GT(c.audioFrames, 240);
    EXPECT_EQ(c.audioFrames, g.AudioFramesDelivered());
    EXPECT_EQ(g.sink->EndOfStreams(), 1);
  }
}

TEST_F(MuxFilterTest, AudioFallingSilentAfterTwoSecondsDoesNotHoldVideo) {
  MuxGraph::Options o;
  o.pictures = 300;           // ten seconds
  o.audioFrames = 2000 / 24;  // two seconds, and no end of stream
  o.audioEndOfStream = false;
  MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  ASSERT_TRUE(g.video->WaitDone(20000));
  // The video's end of stream alone does not end the recording, but its
  // pictures went out while audio was silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g.sink->EndOfStreams(), 0);
  const Counts c = Count(g.Packs());
  EXPECT_GT(c.videoPictures, 300 - 75);  // all but the last two seconds or half a pool
  EXPECT_TRUE(c.scrMonotonic);
  // Nor does the stop wait for the silent input to end.
  HRESULT stopped = E_FAIL;
  EXPECT_TRUE(MuxCallReturns([&] { stopped = g.graph.control->Stop(); }, [&] { g.audioIn->EndOfStream(); }))
      << "the stop waits for the silent audio";
  EXPECT_EQ(stopped, S_OK);
}

TEST_F(MuxFilterTest, StopReturnsWhileDownstreamHoldsEveryBuffer) {
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "both inputs" : "AudioIn unconnected");
    MuxGraph::Options o;
    o.audio = audio;
    o.pictures = 600;
    o.audioFrames = 1000;
    o.pictureBytes = 30000;
    o.holdSamples = true;
    MuxGraph g(mux_, o);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_EQ(g.graph.control->Run(), S_OK);
    // The sink keeps the buffers it gets; the filter then waits for one
    // (the count stands still; however slow the machine, within a minute).
    size_t seen = 0;
    for (int i = 0; i < 1200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const size_t now = g.sink->SampleCount();
      if (now > 100 && now == seen) break;
      seen = now;
    }
    ASSERT_GT(g.sink->SampleCount(), 100u);
    ASSERT_LE(g.sink->SampleCount(), 512u);
    // The multiplexer stops first here, while the sink still runs: its own
    // decommit must wake the delivery that waits for a buffer (else only the
    // sink letting its buffers go ends the wait).
    HRESULT stopped = E_FAIL;
    EXPECT_TRUE(MuxCallReturns([&] { stopped = mux_->Stop(); }, [&] { g.ReleaseHeld(); }))
        << "the stop waits for a buffer downstream holds";
    EXPECT_EQ(stopped, S_OK);
    ASSERT_EQ(g.graph.control->Stop(), S_OK);
    g.ReleaseHeld();
  }
}

}  // namespace
