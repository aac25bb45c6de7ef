// Test harness of the multiplexer filter.
#include "filters/ps_mux/filter/testing/mux_graph.h"

#include "filters/common/mce_sync.h"

#include <chrono>

namespace mux_filter_test {

CMediaType VideoType(const GUID& subtype) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  return mt;
}

// A media type carrying only a major type and subtype, with no format block; VideoType and
// StreamType build theirs the same way.
CMediaType AudioType(const GUID& subtype) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  return mt;
}

CMediaType StreamType(const GUID& subtype) {
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&subtype);
  return mt;
}

// ---------------------------------------------------------------------------
HRESULT FakeEncoderSettings::QueryInterface(REFIID riid, void** object) {
  // Every accepted id gets the same IQuorVideoEncoderProp3 pointer. AddRef and Release only move
  // the count and never free, so the object's lifetime belongs to whoever declared it.
  if (riid == IID_IQuorVideoEncoderProp3 || riid == IID_IQuorVideoEncoderProp2 ||
      riid == IID_IQuorVideoEncoderProp || riid == IID_IUnknown) {
    *object = static_cast<IQuorVideoEncoderProp3*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeEncoderSettings::SetEncodeParams(LONG* a, LONG* b, LONG* c, LONG* d, LONG* e, LONG* f, LONG* g,
                                             LONG* h) {
  // The eight pointers are gathered in argument order, so params[i] follows the i-th argument
  // (params[2] is the bit rate in k). Every pointer must be non-null.
  LONG* in[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) params[i] = *in[i];
  return S_OK;
}

HRESULT FakeEncoderSettings::GetEncodeParams(LONG* a, LONG* b, LONG* c, LONG* d, LONG* e, LONG* f, LONG* g,
                                             LONG* h) {
  LONG* out[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) *out[i] = params[i];
  return S_OK;
}

HRESULT FakeEncoderSettings::GetMaxBitRate(LONG* value) {
  *value = maxBitRate;
  return S_OK;
}

HRESULT FakeEncoderSettings::SetMaxBitRate(LONG value) {
  maxBitRate = value;
  return S_OK;
}

HRESULT FakeEncoderSettings::GetConstantBitRate(LONG* value) {
  // Reads are counted so a test can check whether the mode was ever queried.
  ++constantCalls;
  *value = constant;
  return S_OK;
}

HRESULT FakeEncoderSettings::SetConstantBitRate(LONG value) {
  constant = value;
  return S_OK;
}

// ---------------------------------------------------------------------------
namespace {

// An output pin offering MPEG-2 video, for connection tests only.
class CVideoOutputPin final : public CBaseOutputPin {
 public:
  CVideoOutputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin("fake encoder output", filter, lock, phr, u"Output") {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    // Only the MPEG-2 video subtype is accepted; S_FALSE refuses any other.
    return mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    *mt = VideoType(MEDIASUBTYPE_MPEG2_VIDEO);
    return S_OK;
  }
  // Asks for two 4096-byte buffers; what the allocator actually grants is not checked beyond the
  // returned HRESULT.
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = 2;
    request->cbBuffer = 4096;
    request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(request, &actual);
  }
};

}  // namespace

CInterfaceFilter* CInterfaceFilter::Create(REFIID riid, IUnknown* object, bool withOutput) {
  // The constructor is private; the filter comes back holding one reference for the caller.
  auto* f = new CInterfaceFilter(riid, object, withOutput);
  f->AddRef();
  return f;
}

CInterfaceFilter::CInterfaceFilter(REFIID riid, IUnknown* object, bool withOutput)
    : CBaseFilter("interface filter", nullptr, &lock_, GUID_NULL), iid_(riid), object_(object) {
  HRESULT hr = S_OK;
  // The pin exists only with withOutput; without it, GetPinCount reports 0 and GetPin always gives
  // null.
  if (withOutput) pin_ = new CVideoOutputPin(this, &lock_, &hr);
}

CInterfaceFilter::~CInterfaceFilter() {
  delete pin_;
}

int CInterfaceFilter::GetPinCount() {
  return pin_ != nullptr ? 1 : 0;
}

CBasePin* CInterfaceFilter::GetPin(int index) {
  return index == 0 ? pin_ : nullptr;
}

IPin* CInterfaceFilter::OutputPin() {
  return pin_;
}

HRESULT CInterfaceFilter::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Only the one interface id given at creation goes to the wrapped object; any other id falls
  // through to the base filter, so the filter's own interfaces keep answering.
  if (riid == iid_ && object_ != nullptr) return object_->QueryInterface(riid, object);
  return CBaseFilter::NonDelegatingQueryInterface(riid, object);
}

HRESULT FakeTuner::QueryInterface(REFIID riid, void** object) {
  // No AddRef is taken, since this tuner's counts are constants; MuxGraph owns it as a member.
  if (riid == IID_IAMTVTuner || riid == IID_IUnknown) {
    *object = static_cast<IAMTVTuner*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// ---------------------------------------------------------------------------
namespace {
HRESULT allocatorMade = S_OK;  // a memory allocator's construction does not fail
}  // namespace

CCappedAllocator::CCappedAllocator() : CMemAllocator("capped allocator", nullptr, &allocatorMade) {}

HRESULT CCappedAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr) return E_POINTER;
  ALLOCATOR_PROPERTIES granted = *request;
  // A cap of 2048 turns a request for 8192-byte buffers into 2048-byte ones; a cap of 0 lets any
  // size through. Buffer count and alignment pass unchanged.
  if (cap > 0 && granted.cbBuffer > cap) granted.cbBuffer = cap;
  return CMemAllocator::SetProperties(&granted, actual);
}

HRESULT CCappedAllocator::Commit() {
  // Tests set failCommit to make the downstream allocator fail at commit.
  return failCommit ? E_OUTOFMEMORY : CMemAllocator::Commit();
}

namespace {

class CCappedSinkPin final : public CBaseInputPin {
 public:
  CCappedSinkPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, CCappedAllocator* allocator)
      : CBaseInputPin("capped sink input", filter, lock, phr, u"In"), allocator_(allocator) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  // The sink's own capped allocator is handed out with a fresh reference, so the multiplexer's
  // output pin is offered the capped buffers.
  HRESULT GetAllocator(IMemAllocator** allocator) override {
    if (allocator == nullptr) return E_POINTER;
    *allocator = allocator_;
    allocator_->AddRef();
    return S_OK;
  }

 private:
  CCappedAllocator* allocator_;
};

}  // namespace

CCappedSink* CCappedSink::Create(LONG cap) {
  auto* sink = new CCappedSink(cap);
  sink->AddRef();
  return sink;
}

CCappedSink::CCappedSink(LONG cap) : CBaseFilter("capped sink", nullptr, &lock_, GUID_NULL) {
  // The sink keeps one reference; the pin holds only a raw pointer, so the destructor deletes the
  // pin before releasing it.
  allocator_ = new CCappedAllocator();
  allocator_->AddRef();
  allocator_->cap = cap;
  HRESULT hr = S_OK;
  pin_ = new CCappedSinkPin(this, &lock_, &hr, allocator_);
}

CCappedSink::~CCappedSink() {
  delete pin_;
  allocator_->Release();
}

CBasePin* CCappedSink::GetPin(int index) {
  return index == 0 ? pin_ : nullptr;
}

IPin* CCappedSink::InputPin() {
  return pin_;
}

// ---------------------------------------------------------------------------
MuxGraph::MuxGraph(IBaseFilter* muxFilter, const Options& o) : options(o), mux(muxFilter) {
  mux->AddRef();
  // sync is used by both fill callbacks to report timing, so it must be set before the graph runs.
  mux->QueryInterface(IID_IQuorMceSyncControl, reinterpret_cast<void**>(&sync));
  // One second in 100-ns REFERENCE_TIME units, added to every reported time.
  constexpr REFERENCE_TIME kFirst = 10'000'000;
  if (o.video) {
    dshow_test::CTestSource::Options so;
    so.types = {VideoType(MEDIASUBTYPE_MPEG2_VIDEO)};
    so.bufferSize = static_cast<LONG>(o.pictureBytes);
    so.buffers = 4;
    so.sendEndOfStream = o.videoEndOfStream;
    so.fill = [this](IMediaSample* sample, int index) {
      if (index >= options.pictures) {
        Ended(0);
        return false;
      }
      // 333667 units is one 29.97 Hz frame (33.3667 ms); picture 3 paces at 1'001'001.
      if (!Pace(0, index * REFERENCE_TIME{333667})) {  // the other stream is held up: stop here
        Ended(0);
        return false;
      }
      // The stream info goes in with the first picture, before that picture's time stamp.
      if (index == 0) sync->SetStreamInfo(MCESYNC_VIDEO, 2997, 6'000'000);
      const int k = index % 15;
      const int type = k == 0 ? 1 : 2;
      // One picture per report; picture 3 is reported at 10'000'000 + 1'001'001 = 11'001'001.
      sync->AddTimeStamp(MCESYNC_VIDEO, 1, kFirst + index * REFERENCE_TIME{333667}, type);
      const auto picture = psmux_test::MakePicture(type, k, options.pictureBytes, k == 0);
      BYTE* p = nullptr;
      sample->GetPointer(&p);
      std::memcpy(p, picture.data(), picture.size());
      sample->SetActualDataLength(static_cast<LONG>(picture.size()));
      return true;
    };
    video = dshow_test::CTestSource::Create(so);
    graph.graph->AddFilter(video, u"Video");
  }
  if (o.audio) {
    dshow_test::CTestSource::Options so;
    so.types = {AudioType(MEDIASUBTYPE_MPEG1Payload)};
    so.bufferSize = 576;
    so.buffers = 4;
    so.sendEndOfStream = o.audioEndOfStream;
    so.fill = [this](IMediaSample* sample, int index) {
      if (index == 0) sync->SetStreamInfo(MCESYNC_AUDIO, 48000, 192'000);
      // As the audio encoder does: every 1152 samples of PCM are announced
      // (and dropped while refused); frames go out as the clock grants them.
      while (granted == 0) {
        if (pcmIndex >= options.audioFrames) {
          Ended(1);
          return false;
        }
        // 1152 samples at 48 kHz last 24 ms, i.e. 240000 units; PCM buffer 5 starts at 1'200'000.
        const REFERENCE_TIME t = pcmIndex * REFERENCE_TIME{240000};
        if (!Pace(1, t)) {
          Ended(1);
          return false;
        }
        ++pcmIndex;
        // A refused report means this PCM is dropped: the loop moves to the next buffer without
        // asking the clock for frames.
        if (sync->AddTimeStamp(MCESYNC_AUDIO, 1152, kFirst + t, 0) != S_OK) continue;
        LONG answer[2] = {};
        // answer[0] is the number of frames the clock lets the encoder produce; the loop ends once
        // at least one is granted.
        if (sync->QuerySync(MCESYNC_AUDIO, answer) == S_OK) granted += answer[0];
      }
      // Each delivered sample uses up one granted frame.
      --granted;
      {
        std::lock_guard<std::mutex> guard(paceLock);
        // Counted under paceLock because AudioFramesDelivered reads it from the test thread.
        ++audioDelivered;
      }
      const auto frame = psmux_test::MakeAudioFrame(2, 576);
      BYTE* p = nullptr;
      sample->GetPointer(&p);
      std::memcpy(p, frame.data(), frame.size());
      sample->SetActualDataLength(static_cast<LONG>(frame.size()));
      return true;
    };
    audio = dshow_test::CTestSource::Create(so);
    graph.graph->AddFilter(audio, u"Audio");
  }
  if (o.tuner) {
    tuner.mode = o.tunerMode;
    tunerFilter = CInterfaceFilter::Create(IID_IAMTVTuner, &tuner);
    graph.graph->AddFilter(tunerFilter, u"Tuner");
  }
  dshow_test::CTestSink::Options ko;
  ko.accept = [](const CMediaType& mt) { return mt.majortype == MEDIATYPE_Stream; };
  ko.onSample = [this](IMediaSample* s) {
    // Held samples keep the multiplexer's output buffers taken until ReleaseHeld.
    if (!options.holdSamples) return;
    std::lock_guard<std::mutex> guard(heldLock);
    s->AddRef();
    held.push_back(s);
  };
  sink = dshow_test::CTestSink::Create(ko);
  graph.graph->AddFilter(mux, kQuorMuxFilterName);
  graph.graph->AddFilter(sink, u"Sink");
  mux->FindPin(u"VideoIn", &videoIn);
  mux->FindPin(u"AudioIn", &audioIn);
  mux->FindPin(u"MuxOut", &muxOut);
}

// Video and audio are joined first, skipping any source not built; the first failure is returned
// and nothing after it is tried.
HRESULT MuxGraph::Connect() {
  HRESULT hr = S_OK;
  if (video != nullptr && FAILED(hr = graph.graph->ConnectDirect(video->OutputPin(), videoIn, nullptr)))
    return hr;
  if (audio != nullptr && FAILED(hr = graph.graph->ConnectDirect(audio->OutputPin(), audioIn, nullptr)))
    return hr;
  return graph.graph->ConnectDirect(muxOut, sink->InputPin(), nullptr);
}

bool MuxGraph::Pace(int stream, REFERENCE_TIME time) {
  // The stream's own time is published and the other woken before this stream waits.
  std::unique_lock<std::mutex> lock(paceLock);
  paceTime[stream] = time;
  paceChanged.notify_all();
  const int other = 1 - stream;
  return paceChanged.wait_for(lock, std::chrono::seconds(3), [&] {
    // The wait ends when the other stream has ended, when this time is within 2'000'000 units (200
    // ms) of the other's, or when the other stream is not in the graph. Video at 2'400'000 with
    // audio at 300'000 waits.
    return paceEnded[other] || time <= paceTime[other] + 2'000'000 || (other == 0 && !options.video) ||
           (other == 1 && !options.audio);
  });
}

void MuxGraph::Ended(int stream) {
  std::lock_guard<std::mutex> lock(paceLock);
  // Marks the stream ended so a waiting Pace on the other stream lets go.
  paceEnded[stream] = true;
  paceChanged.notify_all();
}

int MuxGraph::AudioFramesDelivered() {
  std::lock_guard<std::mutex> lock(paceLock);
  return audioDelivered;
}

void MuxGraph::ReleaseHeld() {
  std::lock_guard<std::mutex> guard(heldLock);
  for (IMediaSample* s : held) s->Release();
  held.clear();
}

std::vector<psmux_test::ParsedPack> MuxGraph::Packs() {
  std::vector<psmux_test::ParsedPack> packs;
  // One pack is parsed from each sample the sink received, in arrival order.
  for (const auto& s : sink->Samples()) packs.push_back(psmux_test::ParsePack(s.bytes));
  return packs;
}

MuxGraph::~MuxGraph() {
  // The graph stops first so no fill callback runs while pins and filters go away.
  graph.control->Stop();
  // Held samples are released before the multiplexer is, so its buffers return to their allocator
  // first.
  ReleaseHeld();
  SafeRelease(&videoIn);
  SafeRelease(&audioIn);
  SafeRelease(&muxOut);
  SafeRelease(&sync);
  // The multiplexer comes last, after every filter joined to it.
  for (IBaseFilter* f : std::initializer_list<IBaseFilter*>{video, audio, tunerFilter, sink, mux}) {
    if (f != nullptr) {
      graph.graph->RemoveFilter(f);
      f->Release();
    }
  }
}

}  // namespace mux_filter_test
