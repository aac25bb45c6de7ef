// Test filters of the DirectShow stand-in.
#include "platform/dshow/testing/test_filters.h"

#include "platform/dshow/filter_graph.h"

namespace dshow_test {

// ---------------------------------------------------------------------------
// Source
// ---------------------------------------------------------------------------
class CTestSourcePin final : public CBaseOutputPin, public CAMThread {
 public:
  CTestSourcePin(CTestSource* filter, HRESULT* phr)
      : CBaseOutputPin("test source pin", filter, &filter->lock_, phr, u"Output"), source_(filter) {
    // The semaphore starts at zero, so a paced worker takes no buffer until Allow releases it.
    // Each unit released lets one more buffer through.
    pace_ = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    // Manual reset, so WaitDone keeps answering true after the stream has ended, until the next
    // Active clears it.
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~CTestSourcePin() override {
    CloseHandle(pace_);
    CloseHandle(done_);
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    const HRESULT hr = CBaseOutputPin::NonDelegatingQueryInterface(riid, object);
    // Interfaces the base pin does not answer are asked of the test's extension. Without an
    // extension, the base's failure code is returned unchanged.
    if (SUCCEEDED(hr) || source_->options_.pinExtension == nullptr) return hr;
    return source_->options_.pinExtension->QueryInterface(riid, object);
  }
  HRESULT CheckMediaType(const CMediaType* mt) override {
    // Only major type and subtype are compared; the format block is ignored. An empty types list
    // makes every type fail with S_FALSE.
    for (const CMediaType& t : source_->options_.types)
      if (t.majortype == mt->majortype && t.subtype == mt->subtype) return S_OK;
    return S_FALSE;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    // With two types, positions 0 and 1 yield them and position 2 gives VFW_S_NO_MORE_ITEMS.
    if (position >= static_cast<int>(source_->options_.types.size())) return VFW_S_NO_MORE_ITEMS;
    *mt = source_->options_.types[static_cast<size_t>(position)];
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    // The count and size asked by the peer are overwritten by the options; an alignment of 0 is
    // raised to 1.
    request->cBuffers = source_->options_.buffers;
    request->cbBuffer = source_->options_.bufferSize;
    if (request->cbAlign == 0) request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    // Only a smaller buffer fails: asking 4096 and getting 2048 gives E_FAIL, while fewer buffers
    // than asked are accepted.
    return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
  }
  HRESULT Active() override {
    const HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    // Cleared before the thread starts, so WaitDone waits for this run's end and not the previous
    // one.
    ResetEvent(done_);
    if (!Create()) return E_FAIL;
    // CallWorker blocks until ThreadProc answers kStart, so Active returns only once the worker's
    // loop is running.
    return CallWorker(kStart) == 0 ? S_OK : E_FAIL;
  }
  HRESULT Inactive() override {
    // Decommitting first wakes a worker waiting for a buffer.
    const HRESULT hr = CBaseOutputPin::Inactive();
    if (ThreadExists()) {
      ReleaseSemaphore(pace_, 1, nullptr);
      // CallWorker returns after the worker has answered kExit, and Close then joins it, so no
      // worker runs once Inactive returns.
      CallWorker(kExit);
      Close();
    }
    return hr;
  }
  void Allow(int count) { ReleaseSemaphore(pace_, count, nullptr); }
  HANDLE Done() const { return done_; }
  // Written by the worker and read by the test thread, so both stats are read and written only
  // under statsLock.
  int delivered = 0;
  HRESULT lastResult = S_OK;
  std::mutex statsLock;

 protected:
  DWORD ThreadProc() override {
    // The first request must be kStart; anything else ends the thread with 1 before it answers.
    if (GetRequest() != kStart) return 1;
    Reply(0);
    int index = 0;
    bool producing = true;
    for (;;) {
      DWORD request;
      // Polls without blocking, so requests are answered between buffers while producing.
      if (CheckRequest(&request)) {
        Reply(0);
        if (request == kExit) return 0;
      }
      // After the stream ended or no buffer could be had, the worker only blocks on requests until
      // kExit.
      if (!producing) {
        request = GetRequest();
        Reply(0);
        if (request == kExit) return 0;
        continue;
      }
      if (source_->options_.paced) {
        HANDLE waits[2] = {GetRequestHandle(), pace_};
        // The request handle is first in the array, so when both are signalled the request wins. A
        // request other than kExit is answered and the wait repeats.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
          Reply(0);
          if (GetRequestParam() == kExit) return 0;
          continue;
        }
      }
      IMediaSample* sample = nullptr;
      // Fails once Inactive has decommitted the allocator; production then stops without setting
      // done_.
      if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
        producing = false;
        continue;
      }
      // index starts at 0 each run and also advances for the last, false-returning call.
      const bool more = source_->options_.fill(sample, index++);
      HRESULT hr = S_OK;
      // The sample for which fill() answers false is released without being delivered, and
      // lastResult records S_OK for it.
      if (more) hr = Deliver(sample);
      sample->Release();
      {
        std::lock_guard<std::mutex> lock(statsLock);
        if (more) ++delivered;
        lastResult = hr;
      }
      if (!more) {
        if (source_->options_.sendEndOfStream) DeliverEndOfStream();
        SetEvent(done_);
        producing = false;
      }
    }
  }

 private:
  static constexpr DWORD kStart = 1;
  static constexpr DWORD kExit = 2;
  CTestSource* source_;
  HANDLE pace_;
  HANDLE done_;
};

CTestSource::CTestSource(const Options& options)
    : CBaseFilter("test source", nullptr, &lock_, GUID_NULL), options_(options) {
  HRESULT hr = S_OK;
  pin_ = new CTestSourcePin(this, &hr);
}

CTestSource::~CTestSource() {
  delete pin_;
}

// The filter starts with one reference, held by the caller.
CTestSource* CTestSource::Create(const Options& options) {
  auto* source = new CTestSource(options);
  source->NonDelegatingAddRef();
  return source;
}

CBasePin* CTestSource::GetPin(int index) {
  return index == 0 ? pin_ : nullptr;
}

IPin* CTestSource::OutputPin() {
  return pin_;
}

void CTestSource::Allow(int count) {
  pin_->Allow(count);
}

bool CTestSource::WaitDone(DWORD milliseconds) {
  return WaitForSingleObject(pin_->Done(), milliseconds) == WAIT_OBJECT_0;
}

int CTestSource::Delivered() {
  std::lock_guard<std::mutex> lock(pin_->statsLock);
  return pin_->delivered;
}

HRESULT CTestSource::LastDeliverResult() {
  std::lock_guard<std::mutex> lock(pin_->statsLock);
  return pin_->lastResult;
}

// ---------------------------------------------------------------------------
// Sink
// ---------------------------------------------------------------------------
class CTestSinkPin final : public CBaseInputPin {
 public:
  CTestSinkPin(CTestSink* filter, HRESULT* phr)
      : CBaseInputPin("test sink pin", filter, &filter->lock_, phr, u"Input"), sink_(filter) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    if (!sink_->options_.accept) return S_OK;
    return sink_->options_.accept(*mt) ? S_OK : S_FALSE;
  }
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override {
    // cBuffers 0 means no requirements; E_NOTIMPL leaves the choice to the output pin.
    if (sink_->options_.requirements.cBuffers == 0) return E_NOTIMPL;
    *properties = sink_->options_.requirements;
    return S_OK;
  }
  HRESULT Receive(IMediaSample* sample) override {
    const HRESULT hr = CBaseInputPin::Receive(sample);
    // The base check fills in the sample state; any answer other than S_OK, S_FALSE included, is
    // passed back without recording.
    if (hr != S_OK) return hr;
    if (sink_->options_.onSample) sink_->options_.onSample(sample);
    ReceivedSample r;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // Copies GetActualDataLength bytes, only when keepBytes is set.
    if (sink_->options_.keepBytes) r.bytes.assign(data, data + sample->GetActualDataLength());
    r.hasTime = SUCCEEDED(sample->GetTime(&r.start, &r.stop));
    r.syncPoint = sample->IsSyncPoint() == S_OK;
    r.discontinuity = sample->IsDiscontinuity() == S_OK;
    std::lock_guard<std::mutex> lock(sink_->recordLock_);
    ++sink_->count_;
    // count_ counts every sample, but samples_ keeps only those with bytes or a time; with
    // keepBytes off, untimed samples are only counted.
    if (sink_->options_.keepBytes || r.hasTime) sink_->samples_.push_back(std::move(r));
    return S_OK;
  }
  HRESULT EndOfStream() override {
    {
      std::lock_guard<std::mutex> lock(sink_->recordLock_);
      ++sink_->endOfStreams_;
    }
    // The filter lock makes the state check and the pending flag consistent with Run and Stop,
    // which take the same lock.
    CAutoLock lock(&sink_->lock_);
    // Running: complete now. Otherwise Run sends EC_COMPLETE later, once.
    if (sink_->m_State == State_Running) {
      sink_->NotifyEvent(EC_COMPLETE, S_OK, 0);
    } else {
      sink_->endOfStreamPending_ = true;
    }
    return S_OK;
  }
  HRESULT BeginFlush() override {
    {
      std::lock_guard<std::mutex> lock(sink_->recordLock_);
      ++sink_->flushes_;
    }
    return CBaseInputPin::BeginFlush();
  }

 private:
  CTestSink* sink_;
};

CTestSink::CTestSink(const Options& options)
    : CBaseFilter("test sink", nullptr, &lock_, GUID_NULL), options_(options) {
  HRESULT hr = S_OK;
  pin_ = new CTestSinkPin(this, &hr);
}

CTestSink::~CTestSink() {
  delete pin_;
}

CTestSink* CTestSink::Create(const Options& options) {
  auto* sink = new CTestSink(options);
  sink->NonDelegatingAddRef();
  return sink;
}

CBasePin* CTestSink::GetPin(int index) {
  return index == 0 ? pin_ : nullptr;
}

IPin* CTestSink::InputPin() {
  return pin_;
}

HRESULT CTestSink::Run(REFERENCE_TIME start) {
  CAutoLock lock(&lock_);
  const HRESULT hr = CBaseFilter::Run(start);
  // Only a successful Run sends the pending EC_COMPLETE, and clears the flag so it is sent once.
  if (SUCCEEDED(hr) && endOfStreamPending_) {
    endOfStreamPending_ = false;
    NotifyEvent(EC_COMPLETE, S_OK, 0);
  }
  return hr;
}

HRESULT CTestSink::Stop() {
  CAutoLock lock(&lock_);
  // Dropped on stop so a later Run does not complete for a stream that belonged to the previous
  // run.
  endOfStreamPending_ = false;
  return CBaseFilter::Stop();
}

HRESULT CTestSink::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  const HRESULT hr = CBaseFilter::NonDelegatingQueryInterface(riid, object);
  if (SUCCEEDED(hr) || options_.filterExtension == nullptr) return hr;
  return options_.filterExtension->QueryInterface(riid, object);
}

std::vector<ReceivedSample> CTestSink::Samples() {
  std::lock_guard<std::mutex> lock(recordLock_);
  // Returns a copy, so the caller can read it while samples keep arriving.
  return samples_;
}

size_t CTestSink::SampleCount() {
  std::lock_guard<std::mutex> lock(recordLock_);
  return count_;
}

int CTestSink::EndOfStreams() {
  std::lock_guard<std::mutex> lock(recordLock_);
  return endOfStreams_;
}

int CTestSink::Flushes() {
  std::lock_guard<std::mutex> lock(recordLock_);
  return flushes_;
}

CMediaType CTestSink::ConnectionType() {
  CAutoLock lock(&lock_);
  return pin_->CurrentMediaType();
}

// ---------------------------------------------------------------------------
// Page site and graph
// ---------------------------------------------------------------------------
HRESULT CPageSiteRecorder::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Only IUnknown and IPropertyPageSite are answered, each with an added reference.
  if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
    *object = this;
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

TestGraph::TestGraph() {
  // System classes are registered before CoCreateInstance. If creation fails, graph and both faces
  // stay null.
  DShowRegisterSystemClasses();
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2,
                   reinterpret_cast<void**>(&graph));
  if (graph != nullptr) {
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  }
}

TestGraph::~TestGraph() {
  // Stopped before release so the filters' workers end first; then the faces go before the graph.
  if (control != nullptr) control->Stop();
  SafeRelease(&events);
  SafeRelease(&control);
  SafeRelease(&graph);
}

}  // namespace dshow_test
