// The transform filter and its pins.
#include "platform/dshow/transfrm.h"

// ---------------------------------------------------------------------------
// CTransformInputPin
// ---------------------------------------------------------------------------
CTransformInputPin::CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr,
                                       LPCWSTR name)
    : CBaseInputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

HRESULT CTransformInputPin::QueryId(LPWSTR* id) {
  if (id == nullptr) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(3 * sizeof(WCHAR)));
  if (*id == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*id, u"In", 3 * sizeof(WCHAR));
  return S_OK;
}

HRESULT CTransformInputPin::CheckConnect(IPin* pin) {
  // The filter's hook runs first, and its failure skips the base check.
  const HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pin);
}

HRESULT CTransformInputPin::BreakConnect() {
  // The filter hears of the break first; its result is ignored.
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* receivePin) {
  const HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mt) {
  // The filter must answer exactly S_OK; S_FALSE rejects the type too.
  const HRESULT hr = m_pTransformFilter->CheckInputType(mt);
  if (hr != S_OK) return hr;
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  // When the output is already connected, the new input type must also transform into the output's
  // current type.
  if (out != nullptr && out->IsConnected())
    return m_pTransformFilter->CheckTransform(mt, &out->CurrentMediaType());
  return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt) {
  const HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  // The filter sees the type only after the base pin has stored it.
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

HRESULT CTransformInputPin::Receive(IMediaSample* sample) {
  // m_csReceive serialises delivery with Stop, which takes it after making the input inactive. The
  // base Receive fills SampleProps, which the filter's Receive reads.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr == S_OK) hr = m_pTransformFilter->Receive(sample);
  return hr;
}

HRESULT CTransformInputPin::EndOfStream() {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  // End of stream is forwarded only while the pin is streaming.
  HRESULT hr = CheckStreaming();
  if (hr == S_OK) hr = m_pTransformFilter->EndOfStream();
  return hr;
}

HRESULT CTransformInputPin::BeginFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  // Both sides must be connected, or VFW_E_NOT_CONNECTED is returned. The input enters flushing
  // before downstream is told.
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  const HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

HRESULT CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  // The order reverses BeginFlush: downstream ends its flush before the input leaves flushing.
  const HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

HRESULT CTransformInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_pTransformFilter->NewSegment(start, stop, rate);
}

// ---------------------------------------------------------------------------
// CTransformOutputPin
// ---------------------------------------------------------------------------
CTransformOutputPin::CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr,
                                         LPCWSTR name)
    : CBaseOutputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

HRESULT CTransformOutputPin::QueryId(LPWSTR* id) {
  if (id == nullptr) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(4 * sizeof(WCHAR)));
  if (*id == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*id, u"Out", 4 * sizeof(WCHAR));
  return S_OK;
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pin) {
  // The output connects only after the input, since its types come from the input's type.
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  const HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* receivePin) {
  const HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  return m_pTransformFilter->DecideBufferSize(allocator, request);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mt) {
  // With no connected input there is no type to transform from, so every type fails with
  // E_INVALIDARG.
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&m_pTransformFilter->m_pInput->CurrentMediaType(), mt);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* mt) {
  const HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, mt);
}

HRESULT CTransformOutputPin::GetMediaType(int position, CMediaType* mt) {
  // No types are offered until the input is connected.
  if (m_pTransformFilter->m_pInput->IsConnected()) return m_pTransformFilter->GetMediaType(position, mt);
  return VFW_S_NO_MORE_ITEMS;
}

// ---------------------------------------------------------------------------
// CTransformFilter
// ---------------------------------------------------------------------------
CTransformFilter::CTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

int CTransformFilter::GetPinCount() {
  return 2;
}

CBasePin* CTransformFilter::GetPin(int index) {
  // Both pins are made on the first call. If the output fails, the input is deleted so both exist
  // or neither, and the next call retries.
  if (m_pInput == nullptr) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin("Transform input pin", this, &hr, u"XForm In");
    if (m_pInput == nullptr || FAILED(hr)) return nullptr;
    m_pOutput = new (std::nothrow) CTransformOutputPin("Transform output pin", this, &hr, u"XForm Out");
    if (m_pOutput == nullptr || FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  if (index == 0) return m_pInput;
  if (index == 1) return m_pOutput;
  return nullptr;
}

HRESULT CTransformFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (pin == nullptr) return E_POINTER;
  // Only the ids from QueryId match; any other id, null included, gives VFW_E_NOT_FOUND. A pin
  // that could not be made gives E_OUTOFMEMORY.
  if (id != nullptr && lstrcmpW(id, u"In") == 0) {
    *pin = GetPin(0);
  } else if (id != nullptr && lstrcmpW(id, u"Out") == 0) {
    *pin = GetPin(1);
  } else {
    *pin = nullptr;
    return VFW_E_NOT_FOUND;
  }
  if (*pin == nullptr) return E_OUTOFMEMORY;
  (*pin)->AddRef();
  return S_OK;
}

HRESULT CTransformFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  // The pins are made together, so a non-null input implies a non-null output. Unconnected, only
  // the state changes.
  if (m_pInput == nullptr || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return S_OK;
  }
  // The input is made inactive first, so new samples are refused. Taking m_csReceive then waits
  // for a Receive in progress before the output stops and StopStreaming runs. The state changes
  // only if StopStreaming succeeds.
  m_pInput->Inactive();
  CAutoLock receive(&m_csReceive);
  m_pOutput->Inactive();
  const HRESULT hr = StopStreaming();
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
  }
  return hr;
}

HRESULT CTransformFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) {
  } else if (m_pInput == nullptr || !m_pInput->IsConnected()) {
    // Without a connected input no data will come, so end of stream goes downstream, once until
    // the next Stop.
    if (m_pOutput != nullptr && !m_bEOSDelivered) {
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    // StartStreaming runs only when leaving Stopped, under m_csReceive so no sample is in flight.
    if (m_State == State_Stopped) {
      CAutoLock receive(&m_csReceive);
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  }
  // Both flags are cleared on every path, failed ones included.
  m_bSampleSkipped = FALSE;
  m_bQualityChanged = FALSE;
  return hr;
}

HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) {
  // Filters that keep this Receive must override it.
  return E_UNEXPECTED;
}

HRESULT CTransformFilter::StartStreaming() {
  return S_OK;
}

HRESULT CTransformFilter::StopStreaming() {
  return S_OK;
}

HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin*) {
  return S_OK;
}

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION) {
  return S_OK;
}

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin*) {
  return S_OK;
}

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType*) {
  return S_OK;
}

HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* sample, IMediaSample** out) {
  const AM_SAMPLE2_PROPERTIES& props = m_pInput->SampleProps();
  // A skipped previous sample asks the allocator with AM_GBF_PREVFRAMESKIPPED and marks the new
  // sample a discontinuity.
  const DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
  IMediaSample* outSample = nullptr;
  // Times are passed only when their flags mark them valid.
  HRESULT hr = m_pOutput->GetDeliveryBuffer(
      &outSample,
      (props.dwSampleFlags & AM_SAMPLE_TIMEVALID) ? const_cast<REFERENCE_TIME*>(&props.tStart) : nullptr,
      (props.dwSampleFlags & AM_SAMPLE_STOPVALID) ? const_cast<REFERENCE_TIME*>(&props.tStop) : nullptr,
      flags);
  if (FAILED(hr)) return hr;
  if (props.dwSampleFlags & AM_SAMPLE_TIMEVALID) {
    REFERENCE_TIME start = props.tStart, stop = props.tStop;
    // The stop time is set only when it is valid too.
    outSample->SetTime(&start, (props.dwSampleFlags & AM_SAMPLE_STOPVALID) ? &stop : nullptr);
  }
  outSample->SetSyncPoint((props.dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0);
  outSample->SetDiscontinuity((props.dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 || m_bSampleSkipped);
  outSample->SetPreroll((props.dwSampleFlags & AM_SAMPLE_PREROLL) != 0);
  LONGLONG mediaStart, mediaEnd;
  // The media time is copied only when the input answers S_OK.
  if (sample->GetMediaTime(&mediaStart, &mediaEnd) == S_OK) outSample->SetMediaTime(&mediaStart, &mediaEnd);
  *out = outSample;
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* sample) {
  const AM_SAMPLE2_PROPERTIES& props = m_pInput->SampleProps();
  // Samples of other stream ids pass through untransformed.
  if (props.dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(sample);
  IMediaSample* out = nullptr;
  HRESULT hr = InitializeOutputSample(sample, &out);
  if (FAILED(hr)) return hr;
  hr = Transform(sample, out);
  // On failure the output sample is released and the error returned.
  if (FAILED(hr)) {
    out->Release();
    return hr;
  }
  // S_OK delivers. Any other success, S_FALSE for one, drops the sample, marks the next one a
  // discontinuity, and returns S_OK so upstream keeps sending.
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(out);
    m_bSampleSkipped = FALSE;
  } else {
    m_bSampleSkipped = TRUE;
    hr = S_OK;
  }
  out->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() {
  // Each of these forwards downstream, and answers S_OK when there is no output pin.
  return m_pOutput != nullptr ? m_pOutput->DeliverEndOfStream() : S_OK;
}

HRESULT CTransformFilter::BeginFlush() {
  return m_pOutput != nullptr ? m_pOutput->DeliverBeginFlush() : S_OK;
}

HRESULT CTransformFilter::EndFlush() {
  return m_pOutput != nullptr ? m_pOutput->DeliverEndFlush() : S_OK;
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return m_pOutput != nullptr ? m_pOutput->DeliverNewSegment(start, stop, rate) : S_OK;
}
