// Filters, pins and their enumerators.
#include "platform/dshow/amfilter.h"

namespace {

// A null name stays null; any other name gets a heap copy that the owner frees with delete[].
WCHAR* CopyName(LPCWSTR name) {
  if (name == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(lstrlenW(name));
  auto* copy = new WCHAR[n + 1];
  std::memcpy(copy, name, (n + 1) * sizeof(WCHAR));
  return copy;
}

// Truncates to max - 1 characters and always writes a terminator; a null source yields an empty
// string. max must be at least 1.
void CopyBounded(WCHAR* target, LPCWSTR source, size_t max) {
  size_t i = 0;
  for (; source != nullptr && i + 1 < max && source[i]; ++i) target[i] = source[i];
  target[i] = 0;
}

// A null on either side never matches, so a pin with no name cannot be found.
bool SameName(LPCWSTR a, LPCWSTR b) {
  return a != nullptr && b != nullptr && lstrcmpW(a, b) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CBaseFilter
// ---------------------------------------------------------------------------
CBaseFilter::CBaseFilter(const char* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid, HRESULT*)
    : CUnknown(name, outer), m_clsid(clsid), m_pLock(lock) {}

// Releases the clock reference that SetSyncSource took. The graph and event sink are held without
// references, so they are not released here.
CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock != nullptr) m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    return GetInterface(static_cast<IBaseFilter*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(riid, object);
}

HRESULT CBaseFilter::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = m_clsid;
  return S_OK;
}

HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
  if (state == nullptr) return E_POINTER;
  *state = m_State;
  return S_OK;
}

// AddRef before Release lets the same clock be set again safely; null clears it.
HRESULT CBaseFilter::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(m_pLock);
  if (clock != nullptr) clock->AddRef();
  if (m_pClock != nullptr) m_pClock->Release();
  m_pClock = clock;
  return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** clock) {
  if (clock == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  *clock = m_pClock;
  if (m_pClock != nullptr) m_pClock->AddRef();
  return S_OK;
}

// Every connected pin is made inactive even after a failure, and the first failure is returned.
// The state becomes Stopped regardless.
HRESULT CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = S_OK;
  if (m_State != State_Stopped) {
    for (int i = 0; i < GetPinCount(); ++i) {
      CBasePin* pin = GetPin(i);
      if (pin != nullptr && pin->IsConnected()) {
        const HRESULT hr = pin->Inactive();
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      }
    }
  }
  m_State = State_Stopped;
  return result;
}

// Pins are activated only when leaving Stopped, so Running to Paused touches no pin. The first pin
// failure returns at once and leaves the state unchanged.
HRESULT CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    for (int i = 0; i < GetPinCount(); ++i) {
      CBasePin* pin = GetPin(i);
      if (pin != nullptr && pin->IsConnected()) {
        const HRESULT hr = pin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

// From Stopped, the filter passes through Pause first so that pins are activated before Run.
// m_tStart is recorded even if that fails.
HRESULT CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  m_tStart = start;
  if (m_State == State_Stopped) {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    for (int i = 0; i < GetPinCount(); ++i) {
      CBasePin* pin = GetPin(i);
      if (pin != nullptr && pin->IsConnected()) {
        const HRESULT hr = pin->Run(start);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** pins) {
  if (pins == nullptr) return E_POINTER;
  *pins = new (std::nothrow) CEnumPins(this);
  return *pins != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The reference added on the found pin goes to the filter, because pin counts delegate to it.
HRESULT CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (pin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  for (int i = 0; i < GetPinCount(); ++i) {
    CBasePin* p = GetPin(i);
    if (p != nullptr && SameName(p->Name(), id)) {
      *pin = p;
      p->AddRef();
      return S_OK;
    }
  }
  *pin = nullptr;
  return VFW_E_NOT_FOUND;
}

// The caller receives a graph reference and must release it.
HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (info == nullptr) return E_POINTER;
  CopyBounded(info->achName, m_pName, MAX_FILTER_NAME);
  info->pGraph = m_pGraph;
  if (m_pGraph != nullptr) m_pGraph->AddRef();
  return S_OK;
}

// A null graph clears both the graph and the sink.
HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  m_pGraph = graph;
  m_pSink = nullptr;
  if (graph != nullptr) {
    // Kept without a reference, like the graph itself.
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&m_pSink))))
      m_pSink->Release();
  }
  delete[] m_pName;
  m_pName = CopyName(name);
  return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR*) {
  return E_NOTIMPL;
}

// For EC_COMPLETE, the second parameter is replaced by this filter's IBaseFilter pointer.
HRESULT CBaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
  IMediaEventSink* sink = m_pSink;
  if (sink == nullptr) return E_NOTIMPL;
  if (code == EC_COMPLETE) param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(code, param1, param2);
}

// ReconnectEx is preferred because it passes the media type; otherwise Reconnect is used, which
// takes no type.
HRESULT CBaseFilter::ReconnectPin(IPin* pin, const AM_MEDIA_TYPE* mt) {
  if (m_pGraph == nullptr) return E_NOINTERFACE;
  IFilterGraph2* graph2 = nullptr;
  if (SUCCEEDED(m_pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&graph2)))) {
    const HRESULT hr = graph2->ReconnectEx(pin, mt);
    graph2->Release();
    return hr;
  }
  return m_pGraph->Reconnect(pin);
}

// ---------------------------------------------------------------------------
// CBasePin
// ---------------------------------------------------------------------------
CBasePin::CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT*, LPCWSTR name,
                   PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr), m_pName(CopyName(name)), m_dir(dir), m_pLock(lock), m_pFilter(filter) {}

CBasePin::~CBasePin() {
  delete[] m_pName;
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(riid, object);
}

// Pins have no count of their own; each reference to a pin keeps its filter alive.
ULONG CBasePin::NonDelegatingAddRef() {
  return m_pFilter->AddRef();
}

ULONG CBasePin::NonDelegatingRelease() {
  return m_pFilter->Release();
}

// A null or partial type becomes a pattern for AgreeMediaType to match candidates against.
HRESULT CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
  if (receivePin == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  const CMediaType partial = mt != nullptr ? CMediaType(*mt) : CMediaType();
  return AgreeMediaType(receivePin, &partial);
}

// Order: check the peer, check the type (which must be exactly S_OK), record the peer, store the
// type, let the peer accept, then CompleteConnect. Each failure undoes the steps before it; a
// CompleteConnect failure also disconnects the peer.
HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* mt) {
  HRESULT hr = CheckConnect(receivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(mt);
  if (hr == S_OK) {
    m_Connected = receivePin;
    m_Connected->AddRef();
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
      hr = receivePin->ReceiveConnection(this, mt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(receivePin);
        if (SUCCEEDED(hr)) return hr;
        receivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (m_Connected != nullptr) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

// The first error that is neither a plain rejection nor E_FAIL is kept. When every candidate is
// only rejected, the result is VFW_E_NO_ACCEPTABLE_TYPES.
HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const CMediaType* partial, IEnumMediaTypes* types) {
  HRESULT first = VFW_E_NO_ACCEPTABLE_TYPES;
  types->Reset();
  for (;;) {
    AM_MEDIA_TYPE* candidate = nullptr;
    ULONG fetched = 0;
    if (types->Next(1, &candidate, &fetched) != S_OK || fetched != 1) break;
    CMediaType mt(*candidate);
    DeleteMediaType(candidate);
    if (partial != nullptr && !mt.MatchesPartial(partial)) continue;
    const HRESULT hr = AttemptConnection(receivePin, &mt);
    if (SUCCEEDED(hr)) return hr;
    if (first == VFW_E_NO_ACCEPTABLE_TYPES && hr != VFW_E_TYPE_NOT_ACCEPTED && hr != E_FAIL) first = hr;
  }
  return first;
}

HRESULT CBasePin::AgreeMediaType(IPin* receivePin, const CMediaType* mt) {
  // A fully specified type gets a single attempt and no enumeration.
  if (mt != nullptr && !mt->IsPartiallySpecified()) return AttemptConnection(receivePin, mt);
  HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int round = 0; round < 2; ++round) {
    IEnumMediaTypes* types = nullptr;
    // With m_bTryMyTypesFirst false, round 0 uses the receiving pin's types and round 1 this
    // pin's; setting it swaps the order.
    const bool theirs = (round == 0) != m_bTryMyTypesFirst;
    const HRESULT got = theirs ? receivePin->EnumMediaTypes(&types) : EnumMediaTypes(&types);
    if (SUCCEEDED(got) && types != nullptr) {
      const HRESULT hr = TryMediaTypes(receivePin, mt, types);
      types->Release();
      if (SUCCEEDED(hr)) return hr;
      // A specific error from the later round replaces one from the earlier round.
      if (hr != VFW_E_NO_ACCEPTABLE_TYPES) result = hr;
    }
  }
  return result;
}

// The receiving side of AttemptConnection: it runs the same checks but does not call back into the
// connector.
HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (connector == nullptr || mt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  const CMediaType type(*mt);
  hr = CheckMediaType(&type);
  // Only exactly S_OK accepts; the error mapping matches AttemptConnection.
  if (hr != S_OK) {
    BreakConnect();
    return SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = connector;
  m_Connected->AddRef();
  hr = SetMediaType(&type);
  if (SUCCEEDED(hr)) hr = CompleteConnect(connector);
  if (SUCCEEDED(hr)) return S_OK;
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// S_FALSE when not connected. If BreakConnect fails, the connection is kept.
HRESULT CBasePin::DisconnectInternal() {
  if (m_Connected == nullptr) return S_FALSE;
  const HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pin) {
  if (pin == nullptr) return E_POINTER;
  *pin = m_Connected;
  if (*pin == nullptr) return VFW_E_NOT_CONNECTED;
  (*pin)->AddRef();
  return S_OK;
}

// When not connected, the caller's structure is zeroed, so it never holds stale pointers.
HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected == nullptr) {
    std::memset(mt, 0, sizeof(*mt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &m_mt);
}

// The caller receives a filter reference and must release it.
HRESULT CBasePin::QueryPinInfo(PIN_INFO* info) {
  if (info == nullptr) return E_POINTER;
  info->pFilter = m_pFilter;
  m_pFilter->AddRef();
  info->dir = m_dir;
  CopyBounded(info->achName, m_pName, MAX_PIN_NAME);
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir) {
  if (dir == nullptr) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

// The caller frees the id with CoTaskMemFree; a pin with no name gives an empty id.
HRESULT CBasePin::QueryId(LPWSTR* id) {
  if (id == nullptr) return E_POINTER;
  const size_t n = static_cast<size_t>(lstrlenW(m_pName));
  *id = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (*id == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*id, m_pName != nullptr ? m_pName : u"", (n + 1) * sizeof(WCHAR));
  return S_OK;
}

// Failures become S_FALSE, while success codes from CheckMediaType pass through unchanged.
HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return E_POINTER;
  const CMediaType type(*mt);
  const HRESULT hr = CheckMediaType(&type);
  return FAILED(hr) ? S_FALSE : hr;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
  if (types == nullptr) return E_POINTER;
  *types = new (std::nothrow) CEnumMediaTypes(this);
  return *types != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) {
  return E_NOTIMPL;
}

HRESULT CBasePin::EndOfStream() {
  return S_OK;
}

HRESULT CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* mt) {
  return m_mt.Set(*mt);
}

// Connecting two pins of the same direction is refused.
HRESULT CBasePin::CheckConnect(IPin* pin) {
  PIN_DIRECTION dir;
  const HRESULT hr = pin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() {
  return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin*) {
  return S_OK;
}

// The base offers no types, so its enumerator is empty and connection relies on the peer's types.
HRESULT CBasePin::GetMediaType(int, CMediaType*) {
  return E_UNEXPECTED;
}

LONG CBasePin::GetMediaTypeVersion() {
  return 1;
}

HRESULT CBasePin::Active() {
  return S_OK;
}

HRESULT CBasePin::Inactive() {
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME) {
  return S_OK;
}

// ---------------------------------------------------------------------------
// Enumerators
// ---------------------------------------------------------------------------
CEnumPins::CEnumPins(CBaseFilter* filter, const CEnumPins* copy) : filter_(filter) {
  filter_->AddRef();
  version_ = filter_->GetPinVersion();
  if (copy != nullptr) {
    pins_ = copy->pins_;
    position_ = copy->position_;
  } else {
    for (int i = 0; i < filter_->GetPinCount(); ++i)
      if (CBasePin* p = filter_->GetPin(i)) pins_.push_back(p);
  }
}

CEnumPins::~CEnumPins() {
  filter_->Release();
}

HRESULT CEnumPins::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumPins) return GetInterface(this, object);
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CEnumPins::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&refs_));
}

ULONG CEnumPins::Release() {
  const LONG left = InterlockedDecrement(&refs_);
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

// fetched may be null only when count is at most 1. Each pin returned carries a reference, and a
// pin list changed since the snapshot gives VFW_E_ENUM_OUT_OF_SYNC.
HRESULT CEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
  if (pins == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
  if (version_ != filter_->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  for (; n < count && position_ < pins_.size(); ++n) {
    pins[n] = pins_[position_++];
    pins[n]->AddRef();
  }
  if (fetched != nullptr) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

// Skipping past the end moves nothing and returns S_FALSE.
HRESULT CEnumPins::Skip(ULONG count) {
  if (position_ + count > pins_.size()) return S_FALSE;
  position_ += count;
  return S_OK;
}

// Reset is the way to recover from VFW_E_ENUM_OUT_OF_SYNC: it takes a new snapshot and version.
HRESULT CEnumPins::Reset() {
  version_ = filter_->GetPinVersion();
  pins_.clear();
  for (int i = 0; i < filter_->GetPinCount(); ++i)
    if (CBasePin* p = filter_->GetPin(i)) pins_.push_back(p);
  position_ = 0;
  return S_OK;
}

HRESULT CEnumPins::Clone(IEnumPins** copy) {
  if (copy == nullptr) return E_POINTER;
  *copy = new (std::nothrow) CEnumPins(filter_, this);
  return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Keeps no list; it asks the pin by position each time.
CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, const CEnumMediaTypes* copy) : pin_(pin) {
  pin_->AddRef();
  version_ = pin_->GetMediaTypeVersion();
  if (copy != nullptr) position_ = copy->position_;
}

CEnumMediaTypes::~CEnumMediaTypes() {
  pin_->Release();
}

HRESULT CEnumMediaTypes::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) return GetInterface(this, object);
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CEnumMediaTypes::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&refs_));
}

ULONG CEnumMediaTypes::Release() {
  const LONG left = InterlockedDecrement(&refs_);
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

// Stops at the first position the pin does not fill, or when a copy fails; the caller deletes each
// type returned.
HRESULT CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (types == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
  if (version_ != pin_->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  while (n < count) {
    CMediaType mt;
    if (pin_->GetMediaType(position_, &mt) != S_OK) break;
    ++position_;
    types[n] = CreateMediaType(&mt);
    if (types[n] == nullptr) break;
    ++n;
  }
  if (fetched != nullptr) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

// The position moves even past the end. For example, with three types, Skip(3) from 0 probes index
// 2 and returns S_OK, while Skip(4) probes index 3 and returns S_FALSE, leaving the position at 4.
HRESULT CEnumMediaTypes::Skip(ULONG count) {
  position_ += static_cast<int>(count);
  CMediaType mt;
  return pin_->GetMediaType(position_ - 1, &mt) == S_OK ? S_OK : S_FALSE;
}

HRESULT CEnumMediaTypes::Reset() {
  position_ = 0;
  version_ = pin_->GetMediaTypeVersion();
  return S_OK;
}

HRESULT CEnumMediaTypes::Clone(IEnumMediaTypes** copy) {
  if (copy == nullptr) return E_POINTER;
  *copy = new (std::nothrow) CEnumMediaTypes(pin_, this);
  return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// CBaseOutputPin
// ---------------------------------------------------------------------------
CBaseOutputPin::CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                               LPCWSTR name)
    : CBasePin(objectName, filter, lock, phr, name, PINDIR_OUTPUT) {}

// The allocator is chosen only once the peer has accepted the connection.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  // The IMemInputPin reference is kept until BreakConnect, and Deliver sends samples through it.
  hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  return FAILED(hr) ? VFW_E_NO_TRANSPORT : S_OK;
}

// If Decommit fails, the method returns early and both references are kept.
HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator != nullptr) {
    const HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin != nullptr) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
  HRESULT hr = S_OK;
  auto* created = new (std::nothrow) CMemAllocator("memory allocator", nullptr, &hr);
  if (created == nullptr) return E_OUTOFMEMORY;
  return created->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(allocator));
}

// The input pin's allocator is tried first and a new CMemAllocator second. A zero alignment
// becomes 1 because CMemAllocator::SetProperties refuses 0. GetAllocatorRequirements may fail, as
// the base input pin does, which leaves the requirements zeroed.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
  if (pin == nullptr) return VFW_E_NOT_CONNECTED;
  *allocator = nullptr;
  ALLOCATOR_PROPERTIES props{};
  pin->GetAllocatorRequirements(&props);
  if (props.cbAlign == 0) props.cbAlign = 1;
  HRESULT hr = pin->GetAllocator(allocator);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*allocator, &props);
    if (SUCCEEDED(hr)) {
      hr = pin->NotifyAllocator(*allocator, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  // The first allocator is released before the fallback, so only the one the peer accepted stays
  // in m_pAllocator.
  if (*allocator != nullptr) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  hr = InitAllocator(allocator);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*allocator, &props);
    if (SUCCEEDED(hr)) {
      hr = pin->NotifyAllocator(*allocator, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*allocator != nullptr) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                          DWORD flags) {
  if (sample == nullptr) return E_POINTER;
  *sample = nullptr;
  if (m_pAllocator == nullptr) return E_NOINTERFACE;
  return m_pAllocator->GetBuffer(sample, start, end, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
  if (m_pInputPin == nullptr) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(start, stop, rate);
}

// Streaming needs the allocator committed; without one, the pin reports VFW_E_NO_ALLOCATOR.
HRESULT CBaseOutputPin::Active() {
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = false;
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// These calls are meant for input pins; an output pin refuses them.
HRESULT CBaseOutputPin::EndOfStream() {
  return E_UNEXPECTED;
}

HRESULT CBaseOutputPin::BeginFlush() {
  return E_UNEXPECTED;
}

HRESULT CBaseOutputPin::EndFlush() {
  return E_UNEXPECTED;
}

// ---------------------------------------------------------------------------
// CBaseInputPin
// ---------------------------------------------------------------------------
CBaseInputPin::CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                             LPCWSTR name)
    : CBasePin(objectName, filter, lock, phr, name, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator != nullptr) m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), object);
  return CBasePin::NonDelegatingQueryInterface(riid, object);
}

// Created on first request. The pin keeps one reference and the caller gets another.
HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (allocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_pAllocator == nullptr) {
    HRESULT hr = S_OK;
    auto* created = new (std::nothrow) CMemAllocator("input allocator", nullptr, &hr);
    if (created == nullptr) return E_OUTOFMEMORY;
    hr = created->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
    if (FAILED(hr)) return hr;
  }
  *allocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  if (allocator == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  // AddRef before Release keeps the allocator alive when the same one is notified again.
  allocator->AddRef();
  if (m_pAllocator != nullptr) m_pAllocator->Release();
  m_pAllocator = allocator;
  m_bReadOnly = readOnly;
  return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) {
  return E_NOTIMPL;
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator != nullptr) {
    const HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// Checked in this order: connection, state, flushing, then any earlier runtime error. Flushing
// yields S_FALSE, so samples are dropped without an error.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // Without IMediaSample2, the properties are rebuilt from the IMediaSample getters, so both paths
  // fill m_SampleProps for subclasses.
  IMediaSample2* sample2 = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
    hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
    sample2->Release();
    if (FAILED(hr)) return hr;
  } else {
    m_SampleProps = AM_SAMPLE2_PROPERTIES{};
    m_SampleProps.cbData = sizeof(m_SampleProps);
    m_SampleProps.dwSampleFlags = (sample->IsSyncPoint() == S_OK ? AM_SAMPLE_SPLICEPOINT : 0) |
                                  (sample->IsDiscontinuity() == S_OK ? AM_SAMPLE_DATADISCONTINUITY : 0);
    if (sample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop) >= 0)
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
    AM_MEDIA_TYPE* mt = nullptr;
    if (sample->GetMediaType(&mt) == S_OK) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
      DeleteMediaType(mt);
    }
    sample->GetPointer(&m_SampleProps.pbBuffer);
    m_SampleProps.lActual = sample->GetActualDataLength();
    m_SampleProps.cbBuffer = sample->GetSize();
  }
  // Without a type change there is nothing more to check.
  if (!(m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED)) return S_OK;
  AM_MEDIA_TYPE* mt = nullptr;
  sample->GetMediaType(&mt);
  HRESULT check = VFW_E_INVALIDMEDIATYPE;
  if (mt != nullptr) {
    const CMediaType type(*mt);
    check = CheckMediaType(&type);
    DeleteMediaType(mt);
  }
  // A rejected type ends the stream and reports an abort. Later Receive calls get
  // VFW_E_RUNTIME_ERROR until EndFlush or Inactive clear the flag.
  if (check == S_OK) return S_OK;
  m_bRunTimeError = true;
  EndOfStream();
  m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
  return VFW_E_INVALIDMEDIATYPE;
}

// Stops at the first result other than S_OK, S_FALSE included; processed counts the samples
// accepted before it.
HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (samples == nullptr || processed == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  *processed = 0;
  while (count-- > 0) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

HRESULT CBaseInputPin::ReceiveCanBlock() {
  return S_OK;
}

HRESULT CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  // The end of a flush also clears an earlier runtime error, so streaming can resume.
  m_bFlushing = FALSE;
  m_bRunTimeError = false;
  return S_OK;
}

// A stopped pin is no longer flushing. The allocator is decommitted, which wakes any GetBuffer
// waiters.
HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = FALSE;
  return m_pAllocator->Decommit();
}
