#include "platform/ksproxy/ks_proxy.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ksproxy {

namespace {

// Kernel-streaming GUIDs and DirectShow's are the same values (a KS format
// specifier is a format type), so they cross as bytes.
GUID ToGuid(const Guid16& g) {
  GUID out;
  std::memcpy(&out, g.data(), 16);
  return out;
}
Guid16 ToGuid16(const GUID& g) {
  Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}

constexpr uint32_t kPropertyGet = 0x00000001;
constexpr uint32_t kPropertySet = 0x00000002;
constexpr uint32_t kPropertyBasicSupport = 0x00000200;
constexpr DWORD kSupportGet = 1;
constexpr DWORD kSupportSet = 2;
constexpr size_t kSupportRequestRoom = 232;  // a 256-byte request

// Read frames queued on an output pin, and how long a stop may wait for the
// streaming thread's read to come back.
constexpr uint32_t kReadFrames = 4;
constexpr uint32_t kReadWaitMs = 50;
constexpr uint32_t kWriteWaitMs = 2000;

std::u16string PinName(const KsPinType& type) {
  return type.name;
}

bool Matches(const CMediaType& mt, const KsFormat& f) {
  return mt.majortype == ToGuid(f.major) && mt.subtype == ToGuid(f.sub) &&
         mt.formattype == ToGuid(f.specifier);
}

}  // namespace

HRESULT HresultFromStatus(int32_t status) {
  switch (static_cast<uint32_t>(status)) {
    case 0x00000000u:
      return S_OK;
    case 0x00000102u:  // timeout
      return VFW_E_TIMEOUT;
    case 0x80000005u:  // buffer overflow
      return HRESULT_FROM_WIN32(234);
    case 0xC0000023u:  // buffer too small
      return HRESULT_FROM_WIN32(122);
    case 0xC0000225u:  // not found: no such set or item
      return HRESULT_FROM_WIN32(1168);
    case 0xC0000010u:  // invalid device request
      return HRESULT_FROM_WIN32(1);
    case 0xC000000Du:  // invalid parameter
      return E_INVALIDARG;
    case 0xC0000022u:
      return E_ACCESSDENIED;
    case 0xC00000BBu:  // not supported
      return E_NOTIMPL;
    default:
      return status >= 0 ? S_OK : E_FAIL;
  }
}

CMediaType MediaTypeFromFormat(const KsFormat& format) {
  CMediaType mt;
  const GUID major = ToGuid(format.major), sub = ToGuid(format.sub), specifier = ToGuid(format.specifier);
  mt.SetType(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&specifier);
  if (format.fixedSize && format.sampleSize != 0) {
    mt.SetSampleSize(format.sampleSize);
  } else {
    mt.SetVariableSize();
  }
  mt.SetTemporalCompression(format.temporalCompression);
  if (!format.block.empty()) mt.SetFormat(format.block.data(), static_cast<ULONG>(format.block.size()));
  return mt;
}

KsFormat FormatFromMediaType(const AM_MEDIA_TYPE& mt) {
  KsFormat f;
  f.major = ToGuid16(mt.majortype);
  f.sub = ToGuid16(mt.subtype);
  f.specifier = ToGuid16(mt.formattype);
  f.sampleSize = mt.lSampleSize;
  f.fixedSize = mt.bFixedSizeSamples != 0;
  f.temporalCompression = mt.bTemporalCompression != 0;
  if (mt.pbFormat != nullptr && mt.cbFormat != 0) f.block.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
  return f;
}

int32_t WalkKernelPin(KsLinkPin* pin, KsState target) {
  if (pin == nullptr) return kStatusSuccess;
  while (pin->State() != target) {
    const auto now = static_cast<uint32_t>(pin->State());
    const auto next = static_cast<KsState>(now < static_cast<uint32_t>(target) ? now + 1 : now - 1);
    const int32_t s = pin->SetState(next);
    if (s < 0) return s;
  }
  return kStatusSuccess;
}

// ---------------------------------------------------------------------------
// IKsPropertySet forwarding
// ---------------------------------------------------------------------------
HRESULT CKsPropertyForward::SetProperty(KsLinkObject* object, REFGUID set, DWORD id, LPVOID instance,
                                        DWORD instanceSize, LPVOID data, DWORD dataSize) {
  if (object == nullptr) return VFW_E_NOT_CONNECTED;
  if ((instance == nullptr && instanceSize != 0) || (data == nullptr && dataSize != 0)) return E_POINTER;
  auto* in = static_cast<const uint8_t*>(instance);
  auto* d = static_cast<const uint8_t*>(data);
  KsAnswer a = object->Property(ToGuid16(set), id, kPropertySet, {in, instanceSize}, dataSize, {d, dataSize});
  return HresultFromStatus(a.status);
}

HRESULT CKsPropertyForward::GetProperty(KsLinkObject* object, REFGUID set, DWORD id, LPVOID instance,
                                        DWORD instanceSize, LPVOID data, DWORD dataSize, DWORD* returned) {
  if (object == nullptr) return VFW_E_NOT_CONNECTED;
  if ((instance == nullptr && instanceSize != 0) || (data == nullptr && dataSize != 0) ||
      returned == nullptr) {
    return E_POINTER;
  }
  auto* in = static_cast<const uint8_t*>(instance);
  auto* d = static_cast<const uint8_t*>(data);
  // The caller's buffer goes down as it is: a property whose data carries
  // input (a tuner's mode, a crossbar's pin index) reads it there.
  KsAnswer a = object->Property(ToGuid16(set), id, kPropertyGet, {in, instanceSize}, dataSize, {d, dataSize});
  *returned = a.information;
  if (a.status >= 0 && data != nullptr) {
    std::memcpy(data, a.bytes.data(),
                std::min<size_t>({a.bytes.size(), size_t{dataSize}, size_t{a.information}}));
  }
  return HresultFromStatus(a.status);
}

HRESULT CKsPropertyForward::Supported(KsLinkObject* object, REFGUID set, DWORD id, DWORD* support) {
  if (object == nullptr) return VFW_E_NOT_CONNECTED;
  KsAnswer a = object->Property(ToGuid16(set), id, kPropertyBasicSupport, {}, sizeof(uint32_t), {});
  if (static_cast<uint32_t>(a.status) == 0xC0000023u) {
    // An item whose request carries fields after the header takes the
    // support request at its own length: asked again with room for them.
    const std::vector<uint8_t> room(kSupportRequestRoom, 0);
    a = object->Property(ToGuid16(set), id, kPropertyBasicSupport, room, sizeof(uint32_t), {});
  }
  if (a.status < 0) return HresultFromStatus(a.status);
  uint32_t access = kPropertyGet | kPropertySet;
  if (a.information >= sizeof access && a.bytes.size() >= sizeof access)
    std::memcpy(&access, a.bytes.data(), 4);
  if (support != nullptr) {
    *support = ((access & kPropertyGet) ? kSupportGet : 0) | ((access & kPropertySet) ? kSupportSet : 0);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Output pin
// ---------------------------------------------------------------------------
CKsOutputPin::CKsOutputPin(CKsProxy* filter, const KsPinType& type, HRESULT* phr)
    : CBaseOutputPin("ks output pin", filter, filter->StateLock(), phr,
                     reinterpret_cast<LPCWSTR>(PinName(type).c_str())),
      proxy_(filter),
      type_(type) {}

CKsOutputPin::~CKsOutputPin() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

HRESULT CKsOutputPin::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), object);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, object);
}
HRESULT CKsOutputPin::Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                          DWORD size) {
  return forward_.SetProperty(kernel_.get(), set, id, instance, instanceSize, data, size);
}
HRESULT CKsOutputPin::Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
                          DWORD* returned) {
  return forward_.GetProperty(kernel_.get(), set, id, instance, instanceSize, data, size, returned);
}
HRESULT CKsOutputPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  return forward_.Supported(kernel_.get(), set, id, support);
}

HRESULT CKsOutputPin::CheckMediaType(const CMediaType* mt) {
  for (const KsFormat& f : type_.formats) {
    if (Matches(*mt, f)) return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CKsOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (static_cast<size_t>(position) >= type_.formats.size()) return VFW_S_NO_MORE_ITEMS;
  *mt = MediaTypeFromFormat(type_.formats[position]);
  return S_OK;
}

HRESULT CKsOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  LONG size = m_mt.bFixedSizeSamples ? static_cast<LONG>(m_mt.lSampleSize) : 0;
  if (size == 0) {
    for (const KsFormat& f : type_.formats) {
      if (Matches(m_mt, f)) size = static_cast<LONG>(f.sampleSize);
    }
  }
  if (size == 0) size = 64 * 1024;
  request->cBuffers = std::max<LONG>(request->cBuffers, kReadFrames);
  request->cbBuffer = std::max(request->cbBuffer, size);
  if (request->cbAlign == 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < size) return E_FAIL;
  bufferSize_ = actual.cbBuffer;
  return S_OK;
}

HRESULT CKsOutputPin::CompleteConnect(IPin* receivePin) {
  int32_t status = kStatusSuccess;
  kernel_ = proxy_->Link()->CreatePin(type_.id, FormatFromMediaType(m_mt), &status);
  if (kernel_ == nullptr) return FAILED(HresultFromStatus(status)) ? HresultFromStatus(status) : E_FAIL;
  HRESULT hr = CBaseOutputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) kernel_.reset();
  return hr;
}

HRESULT CKsOutputPin::BreakConnect() {
  kernel_.reset();
  return CBaseOutputPin::BreakConnect();
}

HRESULT CKsOutputPin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  int32_t s = WalkKernelPin(kernel_.get(), KsState::Pause);
  if (s >= 0) s = kernel_->QueueReads(kReadFrames, static_cast<uint32_t>(bufferSize_));
  if (s < 0) {
    WalkKernelPin(kernel_.get(), KsState::Stop);
    CBaseOutputPin::Inactive();
    return HresultFromStatus(s);
  }
  stopping_ = false;
  delivered_ = 0;
  thread_ = std::thread([this] { Stream(); });
  return S_OK;
}

HRESULT CKsOutputPin::Run(REFERENCE_TIME start) {
  const int32_t s = WalkKernelPin(kernel_.get(), KsState::Run);
  if (s < 0) return HresultFromStatus(s);
  return CBaseOutputPin::Run(start);
}

HRESULT CKsOutputPin::Inactive() {
  stopping_ = true;
  // The stop gives every queued frame back cancelled; the decommit wakes a
  // thread waiting for a free sample.
  const int32_t s = WalkKernelPin(kernel_.get(), KsState::Stop);
  HRESULT hr = CBaseOutputPin::Inactive();
  if (thread_.joinable()) thread_.join();
  return s < 0 ? HresultFromStatus(s) : hr;
}

void CKsOutputPin::Stream() {
  while (!stopping_) {
    IMediaSample* sample = nullptr;
    if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) break;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    KsFrameInfo info;
    int32_t s = kStatusTimeout;
    while (!stopping_) {
      s = kernel_->Read(data, static_cast<uint32_t>(sample->GetSize()), &info, kReadWaitMs);
      if (s != kStatusTimeout && s != kStatusCancelled) break;
    }
    if (stopping_ || s < 0) {
      sample->Release();
      if (!stopping_) proxy_->NotifyEvent(EC_ERRORABORT, HresultFromStatus(s), 0);
      break;
    }
    sample->SetActualDataLength(static_cast<LONG>(info.dataUsed));
    if (info.timeValid) {
      REFERENCE_TIME start = info.start;
      REFERENCE_TIME end = info.durationValid ? start + info.duration : start;
      sample->SetTime(&start, &end);
    }
    sample->SetDiscontinuity(info.discontinuity);
    sample->SetSyncPoint(info.splicePoint);
    sample->SetPreroll(info.preroll);
    if (info.hasFrameInfo) {
      // Field and key-frame flags of the video header (the same values as the
      // sample's type-specific flags).
      IMediaSample2* sample2 = nullptr;
      if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
        AM_SAMPLE2_PROPERTIES props{};
        if (SUCCEEDED(sample2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
          props.dwTypeSpecificFlags = info.frameFlags;
          sample2->SetProperties(sizeof props, reinterpret_cast<const BYTE*>(&props));
        }
        sample2->Release();
      }
    }
    HRESULT hr = S_OK;
    if (info.dataUsed != 0 || !info.endOfStream) {
      hr = Deliver(sample);
      ++delivered_;
    }
    sample->Release();
    if (info.endOfStream) {
      DeliverEndOfStream();
      break;
    }
    if (hr != S_OK) break;  // downstream stopped or failed
  }
}

// ---------------------------------------------------------------------------
// Input pin
// ---------------------------------------------------------------------------
CKsInputPin::CKsInputPin(CKsProxy* filter, const KsPinType& type, HRESULT* phr)
    : CBaseInputPin("ks input pin", filter, filter->StateLock(), phr,
                    reinterpret_cast<LPCWSTR>(PinName(type).c_str())),
      proxy_(filter),
      type_(type) {}

CKsInputPin::~CKsInputPin() = default;

HRESULT CKsInputPin::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), object);
  return CBaseInputPin::NonDelegatingQueryInterface(riid, object);
}
HRESULT CKsInputPin::Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                         DWORD size) {
  return forward_.SetProperty(kernel_.get(), set, id, instance, instanceSize, data, size);
}
HRESULT CKsInputPin::Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
                         DWORD* returned) {
  return forward_.GetProperty(kernel_.get(), set, id, instance, instanceSize, data, size, returned);
}
HRESULT CKsInputPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  return forward_.Supported(kernel_.get(), set, id, support);
}

HRESULT CKsInputPin::CheckMediaType(const CMediaType* mt) {
  for (const KsFormat& f : type_.formats) {
    if (Matches(*mt, f)) return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CKsInputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (static_cast<size_t>(position) >= type_.formats.size()) return VFW_S_NO_MORE_ITEMS;
  *mt = MediaTypeFromFormat(type_.formats[position]);
  return S_OK;
}

HRESULT CKsInputPin::CompleteConnect(IPin* receivePin) {
  int32_t status = kStatusSuccess;
  kernel_ = proxy_->Link()->CreatePin(type_.id, FormatFromMediaType(m_mt), &status);
  if (kernel_ == nullptr) return FAILED(HresultFromStatus(status)) ? HresultFromStatus(status) : E_FAIL;
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CKsInputPin::BreakConnect() {
  kernel_.reset();
  return CBaseInputPin::BreakConnect();
}

HRESULT CKsInputPin::Active() {
  HRESULT hr = CBaseInputPin::Active();
  if (FAILED(hr)) return hr;
  const int32_t s = WalkKernelPin(kernel_.get(), KsState::Pause);
  if (s < 0) WalkKernelPin(kernel_.get(), KsState::Stop);
  return HresultFromStatus(s);
}

HRESULT CKsInputPin::Run(REFERENCE_TIME start) {
  const int32_t s = WalkKernelPin(kernel_.get(), KsState::Run);
  if (s < 0) return HresultFromStatus(s);
  return CBaseInputPin::Run(start);
}

HRESULT CKsInputPin::Inactive() {
  const int32_t s = WalkKernelPin(kernel_.get(), KsState::Stop);
  HRESULT hr = CBaseInputPin::Inactive();
  return s < 0 ? HresultFromStatus(s) : hr;
}

HRESULT CKsInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG length = sample->GetActualDataLength();
  if (data == nullptr || length < 0) return E_POINTER;
  const int32_t s = kernel_->Write({data, static_cast<size_t>(length)}, kWriteWaitMs);
  return HresultFromStatus(s);
}

// ---------------------------------------------------------------------------
// Filter
// ---------------------------------------------------------------------------
CKsProxy* CKsProxy::Create(std::unique_ptr<KsLinkFilter> link, HRESULT* phr) {
  HRESULT hr = S_OK;
  if (link == nullptr) {
    if (phr != nullptr) *phr = E_POINTER;
    return nullptr;
  }
  auto* proxy = new (std::nothrow) CKsProxy(std::move(link), &hr);
  if (proxy == nullptr) hr = E_OUTOFMEMORY;
  if (proxy != nullptr && FAILED(hr)) {
    delete proxy;
    proxy = nullptr;
  }
  if (proxy != nullptr) proxy->NonDelegatingAddRef();
  if (phr != nullptr) *phr = hr;
  return proxy;
}

CKsProxy::CKsProxy(std::unique_ptr<KsLinkFilter> link, HRESULT* phr)
    : CBaseFilter("ks proxy", nullptr, &lock_, CLSID_Proxy, phr), link_(std::move(link)) {
  for (const KsPinType& type : link_->PinTypes()) {
    HRESULT hr = S_OK;
    CBasePin* pin = type.output ? static_cast<CBasePin*>(new CKsOutputPin(this, type, &hr))
                                : static_cast<CBasePin*>(new CKsInputPin(this, type, &hr));
    pins_.push_back(pin);
    if (FAILED(hr) && phr != nullptr) *phr = hr;
  }
}

CKsProxy::~CKsProxy() {
  for (CBasePin* pin : pins_) delete pin;
}

HRESULT CKsProxy::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), object);
  return CBaseFilter::NonDelegatingQueryInterface(riid, object);
}
HRESULT CKsProxy::Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size) {
  return CKsPropertyForward().SetProperty(link_.get(), set, id, instance, instanceSize, data, size);
}
HRESULT CKsProxy::Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
                      DWORD* returned) {
  return CKsPropertyForward().GetProperty(link_.get(), set, id, instance, instanceSize, data, size, returned);
}
HRESULT CKsProxy::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  return CKsPropertyForward().Supported(link_.get(), set, id, support);
}

int CKsProxy::GetPinCount() {
  return static_cast<int>(pins_.size());
}

CBasePin* CKsProxy::GetPin(int index) {
  return index >= 0 && static_cast<size_t>(index) < pins_.size() ? pins_[index] : nullptr;
}

HRESULT CKsProxy::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Running) {
    for (CBasePin* pin : pins_) {
      KsLinkPin* kernel = nullptr;
      if (auto* out = dynamic_cast<CKsOutputPin*>(pin)) kernel = out->KernelPin();
      if (auto* in = dynamic_cast<CKsInputPin*>(pin)) kernel = in->KernelPin();
      const int32_t s = WalkKernelPin(kernel, KsState::Pause);
      if (s < 0) return HresultFromStatus(s);
    }
  }
  return CBaseFilter::Pause();
}

}  // namespace ksproxy
