/*
 * Bridges a kernel-streaming filter, reached through a KsLinkFilter, into a DirectShow filter.
 * CKsProxy builds one output or input pin per kernel pin type, forwards IKsPropertySet calls to
 * the kernel filter or pin, and adds control faces and registered plug-ins for the property sets
 * the filter lists. Each pin creates its kernel pin at connect time with the negotiated format,
 * and Active, Run and Inactive walk that kernel pin's state one step at a time. Output pins run a
 * streaming thread that reads kernel frames into delivery buffers and feeds their stamps to
 * CKsStreamClock, which the filter offers as its reference clock. Kernel statuses become HRESULTs
 * through HresultFromStatus.
 */
#include "platform/ksproxy/ks_proxy.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

namespace ksproxy {

namespace {

// Kernel-streaming GUIDs and DirectShow's are the same values (a KS format
// specifier is a format type), so they cross as bytes.
GUID ToGuid(const Guid16& g) {
  // The 16 bytes are copied in memory order, so the GUID fields keep the machine's byte order;
  // ToGuid16 is the exact inverse.
  GUID out;
  std::memcpy(&out, g.data(), 16);
  return out;
}
Guid16 ToGuid16(const GUID& g) {
  Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}

// Flag values passed as the Property call's flags argument. ReadPropertySets uses set support to
// fetch the filter's list of 16-byte set GUIDs, and Supported uses basic support to fetch an
// item's access word.
constexpr uint32_t kPropertySetSupport = 0x00000100;
constexpr uint32_t kPropertyGet = 0x00000001;
constexpr uint32_t kPropertySet = 0x00000002;
constexpr uint32_t kPropertyBasicSupport = 0x00000200;
// Bits reported through Supported's *support, translated from the kernel's get and set access
// bits.
constexpr DWORD kSupportGet = 1;
constexpr DWORD kSupportSet = 2;
// Zero bytes sent after the property header on the third and fourth support tries.
constexpr size_t kSupportRequestRoom = 232;  // a 256-byte request
// Data size asked for on the second and fourth support tries.
constexpr uint32_t kDescriptionSize = 40;    // KSPROPERTY_DESCRIPTION

// Read frames queued on an output pin, and how long a stop may wait for the
// streaming thread's read to come back.
constexpr uint32_t kReadFrames = 4;
// Upper clamp on the frame count the kernel's framing asks for; kReadFrames is both the default
// and the lower clamp.
constexpr uint32_t kMostReadFrames = 16;
// KSPROPSETID_Connection's KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX: a
// KSALLOCATOR_FRAMING_EX with one item (its frame count and its framing
// range's minimum size).
const Guid16 kSetConnection = {0x20, 0xC9, 0x58, 0x1D, 0x9B, 0xAC, 0xCF, 0x11,
                               0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
// The item id, the answer size DecideBufferSize requires before trusting the answer, and the byte
// offsets inside that answer of the frame count and the minimum frame size.
constexpr uint32_t kConnectionFramingEx = 6;
constexpr uint32_t kFramingExSize = 112;
constexpr size_t kFramingFramesAt = 68;
constexpr size_t kFramingMinimumAt = 92;
// Each Read waits at most this long, so the streaming thread rechecks stopping_ at least this
// often; kWriteWaitMs bounds how long Receive may block in WriteFrame.
constexpr uint32_t kReadWaitMs = 50;
constexpr uint32_t kWriteWaitMs = 2000;

std::u16string PinName(const KsPinType& type) {
  return type.name;
}

// Steady-clock time in 100 ns units, the REFERENCE_TIME unit, so one second is 10,000,000 ticks.
// Only differences between two readings are used.
int64_t WallTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// StringFromGUID2 writes the braced GUID text, 38 characters plus the terminator, into the
// 40-character buffer. RegisterMediaInterface and LoadPlugIns both build their key here, so they
// name the same key.
std::u16string MediaInterfaceKey(REFGUID set) {
  WCHAR text[40] = {};
  StringFromGUID2(set, text, 40);
  return std::u16string(kMediaInterfacesKey) + u"\\" + reinterpret_cast<const char16_t*>(text);
}

// Only the three GUIDs are compared; the format block and the sample size are ignored. Input pins
// accept on this test alone.
bool Matches(const AM_MEDIA_TYPE& mt, const KsFormat& f) {
  return mt.majortype == ToGuid(f.major) && mt.subtype == ToGuid(f.sub) &&
         mt.formattype == ToGuid(f.specifier);
}

// The same stream: types and format block (sample-size fields aside).
bool SameFormat(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  // cbFormat is compared first so memcmp reads the same length from both blocks; when it is 0,
  // neither pointer is read.
  return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
         a.cbFormat == b.cbFormat &&
         (a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

}  // namespace

// The GUIDs must match first. A format with audio limits also needs a format block that starts
// with a PCM WAVEFORMATEX inside those limits and consistent with itself: for 2 channels of 16
// bits at 48000 Hz, nBlockAlign must be 2*16/8 = 4 and nAvgBytesPerSec must be 48000*4 = 192000.
// The header is copied out with memcpy, so pbFormat need not be aligned.
bool FormatAccepts(const KsFormat& format, const AM_MEDIA_TYPE& mt) {
  if (!Matches(mt, format)) return false;
  if (!format.audio.has_value()) return true;
  // A block too short for the header is rejected before anything is copied from it.
  if (mt.pbFormat == nullptr || mt.cbFormat < sizeof(WAVEFORMATEX)) return false;
  WAVEFORMATEX w;
  std::memcpy(&w, mt.pbFormat, sizeof w);
  const KsFormat::AudioLimits& a = *format.audio;
  return w.wFormatTag == WAVE_FORMAT_PCM && w.nChannels >= 1 && w.nChannels <= a.maxChannels &&
         w.wBitsPerSample >= a.minBits && w.wBitsPerSample <= a.maxBits && w.nSamplesPerSec >= a.minRate &&
         w.nSamplesPerSec <= a.maxRate && w.nBlockAlign == w.nChannels * w.wBitsPerSample / 8 &&
         w.nAvgBytesPerSec == w.nSamplesPerSec * w.nBlockAlign;
}

// Known statuses map one to one. Any other status falls back on its sign: a non-negative status,
// whether success or informational, gives S_OK, and a negative one gives E_FAIL. For example,
// 0x40000000 gives S_OK and 0xC0000001 gives E_FAIL.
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
    case 0xC0000225u:  // not found: no such item
      return E_PROP_ID_UNSUPPORTED;
    case 0xC0000230u:  // no such property set
      return E_PROP_SET_UNSUPPORTED;
    case 0xC0000010u:  // invalid device request
      return HRESULT_FROM_WIN32(1);
    case 0xC000000Du:  // invalid parameter
      return E_INVALIDARG;
    case 0xC0000022u:
      return E_ACCESSDENIED;
    case 0xC00000BBu:  // not supported
      return E_NOTIMPL;
    case 0xC00002B6u:  // device removed
      return HRESULT_FROM_WIN32(1617);
    default:
      return status >= 0 ? S_OK : E_FAIL;
  }
}

// Writes or removes the key that LoadPlugIns reads. Removal deletes the whole tree and treats a
// missing key as success. A null iid creates the key with no IID value, and LoadPlugIns then uses
// the set GUID itself as the interface id.
HRESULT RegisterMediaInterface(REFGUID set, const IID* iid, bool remove) {
  const std::u16string key = MediaInterfaceKey(set);
  if (remove) {
    const LSTATUS s = RegDeleteTreeW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(key.c_str()));
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(s);
  }
  HKEY h = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(key.c_str()), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr);
  if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
  // The IID goes in as 16 raw bytes of REG_BINARY; LoadPlugIns accepts the value only when both
  // its type and its size match exactly.
  if (iid != nullptr) {
    s = RegSetValueExW(h, reinterpret_cast<LPCWSTR>(u"IID"), 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(iid), sizeof(IID));
  }
  // The key is closed on both paths; s holds the result of the create, or of the value write when
  // there was one.
  RegCloseKey(h);
  return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(s);
}

// ---------------------------------------------------------------------------
// Stream clock
// ---------------------------------------------------------------------------
CKsStreamClock::~CKsStreamClock() = default;

// Until the first stream stamp the clock reads 0. After that it reads the last stamp plus the wall
// ticks elapsed since it arrived. The reading is clamped so it never goes backwards: with last_ at
// 500 and a computed 480, it returns 500. The caller must hold mutex_.
REFERENCE_TIME CKsStreamClock::NowLocked() {
  REFERENCE_TIME now = started_ ? stream_ + (WallTicks() - wallAtStream_) : 0;
  if (now < last_) now = last_;
  last_ = now;
  return now;
}

// A one-shot advise signals its event once and is removed. A periodic advise releases its
// semaphore once for every period that has elapsed and stays until Unadvise. For example, due 100,
// period 40 and now 190 give three releases (at 100, 140 and 180), and due becomes 220.
void CKsStreamClock::FireLocked(REFERENCE_TIME now) {
  for (auto it = advises_.begin(); it != advises_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    if (it->period == 0) {
      SetEvent(it->handle);
      it = advises_.erase(it);
      continue;
    }
    while (it->due <= now) {
      ReleaseSemaphore(it->handle, 1, nullptr);
      it->due += it->period;
    }
    ++it;
  }
}

// Due advises are checked only inside the calls on this clock (GetTime, the two Advise calls and
// OnStreamTime), so reading the time also fires them.
HRESULT CKsStreamClock::GetTime(REFERENCE_TIME* time) {
  if (time == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *time = NowLocked();
  FireLocked(*time);
  return S_OK;
}

HRESULT CKsStreamClock::AdviseTime(REFERENCE_TIME base, REFERENCE_TIME offset, HANDLE event,
                                   DWORD_PTR* cookie) {
  if (cookie == nullptr) return E_POINTER;
  // A one-shot falls due at base+offset, which must be positive. One that is already due fires
  // before this call returns.
  if (event == nullptr || base + offset <= 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  *cookie = nextCookie_++;
  advises_.push_back({*cookie, base + offset, 0, event});
  FireLocked(NowLocked());
  return S_OK;
}

HRESULT CKsStreamClock::AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HANDLE semaphore,
                                       DWORD_PTR* cookie) {
  if (cookie == nullptr) return E_POINTER;
  // Unlike a one-shot, a periodic advise may start at 0; the period must be positive, or the
  // firing loop would never end.
  if (semaphore == nullptr || start < 0 || period <= 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  *cookie = nextCookie_++;
  advises_.push_back({*cookie, start, period, semaphore});
  FireLocked(NowLocked());
  return S_OK;
}

// S_FALSE for an unknown cookie, including a one-shot that has already fired and been erased.
HRESULT CKsStreamClock::Unadvise(DWORD_PTR cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it =
      std::find_if(advises_.begin(), advises_.end(), [&](const Advise& a) { return a.cookie == cookie; });
  if (it == advises_.end()) return S_FALSE;
  advises_.erase(it);
  return S_OK;
}

// The first stamp starts the clock. After that, only a stamp ahead of the current reading rebases
// it, so time never rewinds: with the clock at 1000, a stamp of 1200 rebases it to 1200 from now,
// and a stamp of 900 changes nothing.
void CKsStreamClock::OnStreamTime(REFERENCE_TIME time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ || time > NowLocked()) {
    stream_ = time;
    wallAtStream_ = WallTicks();
    started_ = true;
  }
  FireLocked(NowLocked());
}

// A sample size is set only when the format is fixed-size with a nonzero size; otherwise the type
// is marked variable-size. An empty block leaves the type without a format.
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

// lSampleSize is copied whatever the fixed-size flag says, and a null or empty format block leaves
// block empty.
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

// Moves the pin one KsState value at a time toward the target, up or down, so a walk from Stop to
// Run passes every value in between. A null pin, meaning an unconnected one, counts as success.
// The first failing step ends the walk, and the pin stays in the last state it reached.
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
  // A null object means the pin's kernel pin does not exist yet, because it is made only at
  // connect. A null pointer is allowed only when its size is 0.
  if (object == nullptr) return VFW_E_NOT_CONNECTED;
  if ((instance == nullptr && instanceSize != 0) || (data == nullptr && dataSize != 0)) return E_POINTER;
  auto* in = static_cast<const uint8_t*>(instance);
  auto* d = static_cast<const uint8_t*>(data);
  // The caller's data goes down both as the size to return and as the input bytes.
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
  // The copy is limited by the answer's bytes, the caller's buffer and the reported length: with
  // information 8 and dataSize 4, 4 bytes are copied and *returned is 8. *returned is written even
  // when the status is negative.
  if (a.status >= 0 && data != nullptr) {
    std::memcpy(data, a.bytes.data(),
                std::min<size_t>({a.bytes.size(), size_t{dataSize}, size_t{a.information}}));
  }
  return HresultFromStatus(a.status);
}

HRESULT CKsPropertyForward::Supported(KsLinkObject* object, REFGUID set, DWORD id, DWORD* support) {
  if (object == nullptr) return VFW_E_NOT_CONNECTED;
  // The access flags alone first; an item whose request carries fields after
  // the header takes the support request at its own length, and one that
  // answers with its whole description wants room for it: asked again so.
  const std::vector<uint8_t> room(kSupportRequestRoom, 0);
  const struct {
    std::span<const uint8_t> extra;
    uint32_t data;
  } tries[] = {
      {{}, sizeof(uint32_t)}, {{}, kDescriptionSize}, {room, sizeof(uint32_t)}, {room, kDescriptionSize}};
  // Each try that answers buffer-too-small (0xC0000023) leads to the next; the first other answer
  // ends the loop. If all four answer too small, that status is returned as an error.
  KsAnswer a;
  for (const auto& t : tries) {
    a = object->Property(ToGuid16(set), id, kPropertyBasicSupport, t.extra, t.data, {});
    if (static_cast<uint32_t>(a.status) != 0xC0000023u) break;
  }
  if (a.status < 0) return HresultFromStatus(a.status);
  // When the answer carries no access word, both get and set are assumed.
  uint32_t access = kPropertyGet | kPropertySet;
  if (a.information >= sizeof access && a.bytes.size() >= sizeof access)
    std::memcpy(&access, a.bytes.data(), 4);
  // A null support pointer is allowed and turns the call into a bare probe that still returns
  // S_OK.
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

// Stopping and joining here covers a pin destroyed while its streaming thread still runs.
CKsOutputPin::~CKsOutputPin() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

HRESULT CKsOutputPin::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), object);
  // IAMStreamConfig is offered only when Configurable finds a format with one of the listed
  // specifiers.
  if (riid == IID_IAMStreamConfig && Configurable())
    return GetInterface(static_cast<IAMStreamConfig*>(this), object);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, object);
}

// True when any kernel format carries a wave or video-info format block, the kinds a stream-config
// caller works with.
bool CKsOutputPin::Configurable() const {
  return std::any_of(type_.formats.begin(), type_.formats.end(), [](const KsFormat& f) {
    const GUID specifier = ToGuid(f.specifier);
    return specifier == FORMAT_WaveFormatEx || specifier == FORMAT_VideoInfo ||
           specifier == FORMAT_VideoInfo2;
  });
}

// Uses FormatAccepts, which is stricter than the GUID-only test the input pin applies.
bool CKsOutputPin::Accepts(const AM_MEDIA_TYPE& mt) const {
  return std::any_of(type_.formats.begin(), type_.formats.end(),
                     [&](const KsFormat& f) { return FormatAccepts(f, mt); });
}

// Precedence is the connected type, then the type chosen through SetFormat, then the first kernel
// format. The returned type is allocated by CreateMediaType and belongs to the caller.
HRESULT CKsOutputPin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (mt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  CMediaType current;
  if (IsConnected()) {
    current = m_mt;
  } else if (chosen_.has_value()) {
    current = *chosen_;
  } else if (!type_.formats.empty()) {
    current = MediaTypeFromFormat(type_.formats[0]);
  } else {
    *mt = nullptr;
    return VFW_E_NOT_CONNECTED;
  }
  *mt = CreateMediaType(&current);
  return *mt != nullptr ? S_OK : E_OUTOFMEMORY;
}

// When the pin is unconnected, or the new type equals the current one, the type is only stored in
// chosen_, which then becomes the only type GetMediaType offers. A different type on a connected
// pin needs a stopped filter and the downstream pin's acceptance, and then a reconnect done
// outside the lock.
HRESULT CKsOutputPin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return E_POINTER;
  const CMediaType wanted(*mt);
  std::optional<CMediaType> before;
  {
    CAutoLock lock(m_pLock);
    if (!Accepts(wanted)) return VFW_E_INVALIDMEDIATYPE;
    if (!IsConnected() || SameFormat(wanted, m_mt)) {
      chosen_ = wanted;
      return S_OK;
    }
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (GetConnected()->QueryAccept(&wanted) != S_OK) return VFW_E_INVALIDMEDIATYPE;
    // The previous choice is saved so a failed reconnect can restore it. The new one is set first
    // so GetMediaType offers it while the reconnect runs.
    before = chosen_;
    chosen_ = wanted;
  }
  // The graph takes its own lock and then the filters': asked without the
  // filter's lock held.
  const HRESULT hr = proxy_->ReconnectPin(this, &wanted);
  if (FAILED(hr)) {
    CAutoLock lock(m_pLock);
    chosen_ = before;
  }
  return hr;
}
HRESULT CKsOutputPin::Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data,
                          DWORD size) {
  // Forwards to the kernel pin, which is null before connect, so these calls return
  // VFW_E_NOT_CONNECTED until then.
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
  return Accepts(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CKsOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  CAutoLock lock(m_pLock);
  // Once a type has been chosen, position 0 is that type and nothing else is listed.
  if (chosen_.has_value()) {
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = *chosen_;
    return S_OK;
  }
  if (static_cast<size_t>(position) >= type_.formats.size()) return VFW_S_NO_MORE_ITEMS;
  *mt = MediaTypeFromFormat(type_.formats[position]);
  return S_OK;
}

// The size comes from the connected type's fixed sample size. Failing that, it comes from a
// matching kernel format's sampleSize, where the last match wins because the loop never breaks.
// The kernel's framing can raise it and sets the frame count, clamped to 4..16. For example, size
// 4, framing minimum 3840 and framing frames 32 give 3840-byte buffers and 16 frames.
HRESULT CKsOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  LONG size = m_mt.bFixedSizeSamples ? static_cast<LONG>(m_mt.lSampleSize) : 0;
  if (size == 0) {
    for (const KsFormat& f : type_.formats) {
      if (Matches(m_mt, f)) size = static_cast<LONG>(f.sampleSize);
    }
  }
  // The kernel pin's framing says what a frame must hold at least (a PCM
  // sample is 4 bytes, the pin's buffer thousands) and how many it wants.
  frames_ = kReadFrames;
  if (kernel_ != nullptr) {
    KsAnswer framing =
        kernel_->Property(kSetConnection, kConnectionFramingEx, kPropertyGet, {}, kFramingExSize, {});
    if (framing.status >= 0 && framing.bytes.size() >= kFramingExSize &&
        framing.information >= kFramingExSize) {
      uint32_t count = 0, frames = 0, minimum = 0;
      std::memcpy(&count, framing.bytes.data(), 4);
      std::memcpy(&frames, framing.bytes.data() + kFramingFramesAt, 4);
      std::memcpy(&minimum, framing.bytes.data() + kFramingMinimumAt, 4);
      // A count of 0 means the answer holds no framing item, so the defaults stand.
      if (count != 0) {
        if (static_cast<LONG>(minimum) > size) size = static_cast<LONG>(minimum);
        frames_ = std::clamp<uint32_t>(frames, kReadFrames, kMostReadFrames);
      }
    }
  }
  // With no size from any source, 65536-byte buffers are used.
  if (size == 0) size = 64 * 1024;
  request->cBuffers = std::max<LONG>(request->cBuffers, static_cast<LONG>(frames_));
  request->cbBuffer = std::max(request->cbBuffer, size);
  if (request->cbAlign == 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // A smaller buffer than the frame size is refused, because the kernel reads are queued at
  // bufferSize_.
  if (actual.cbBuffer < size) return E_FAIL;
  // Active passes this size to QueueReads, and each Read is bounded by the sample's own size.
  bufferSize_ = actual.cbBuffer;
  return S_OK;
}

// The kernel pin is created with the negotiated m_mt. If the base connect then fails, the kernel
// pin is dropped so none outlives a failed connection.
HRESULT CKsOutputPin::CompleteConnect(IPin* receivePin) {
  int32_t status = kStatusSuccess;
  kernel_ = proxy_->Link()->CreatePin(type_.id, FormatFromMediaType(m_mt), &status);
  // A null pin with a success status still fails, with E_FAIL.
  if (kernel_ == nullptr) return FAILED(HresultFromStatus(status)) ? HresultFromStatus(status) : E_FAIL;
  // Kernel pins stamp their frames by a master clock: the kernel's, which
  // stands for the graph's (the proxy's own clock reads the stamps back).
  kernel_->AssignClock(true);
  HRESULT hr = CBaseOutputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) kernel_.reset();
  return hr;
}

HRESULT CKsOutputPin::BreakConnect() {
  // The kernel pin is released before the base class breaks the connection, so property calls turn
  // into VFW_E_NOT_CONNECTED.
  kernel_.reset();
  return CBaseOutputPin::BreakConnect();
}

// The base class commits the allocator first. Then the kernel pin walks to Pause, frames_ reads of
// bufferSize_ bytes are queued, and the streaming thread starts. On any failure the kernel pin is
// walked back to Stop and the base is made inactive again, so the pin stays fully stopped.
HRESULT CKsOutputPin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  int32_t s = WalkKernelPin(kernel_.get(), KsState::Pause);
  if (s >= 0) s = kernel_->QueueReads(frames_, static_cast<uint32_t>(bufferSize_));
  if (s < 0) {
    WalkKernelPin(kernel_.get(), KsState::Stop);
    CBaseOutputPin::Inactive();
    return HresultFromStatus(s);
  }
  // stopping_ is cleared before the thread starts, or the thread's loop would exit at once.
  stopping_ = false;
  delivered_ = 0;
  thread_ = std::thread([this] { Stream(); });
  return S_OK;
}

HRESULT CKsOutputPin::Run(REFERENCE_TIME start) {
  // The kernel pin reaches Run before the base pin runs; a failed walk leaves the base pin paused.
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
  // The join comes after both the kernel stop, which cancels a pending Read, and the decommit,
  // which fails a pending GetDeliveryBuffer, so the thread cannot stay blocked. A kernel error
  // takes precedence over the base result.
  if (thread_.joinable()) thread_.join();
  return s < 0 ? HresultFromStatus(s) : hr;
}

// Each pass takes a delivery buffer, reads one kernel frame into it and delivers it. The loop ends
// on stop, on a buffer failure, on a read error, at end of stream or when downstream refuses a
// sample.
void CKsOutputPin::Stream() {
  // The first sample after a start says the stream begins anew; so does the
  // next one after a frame the kernel gave back empty.
  bool discontinuity = true;
  while (!stopping_) {
    IMediaSample* sample = nullptr;
    if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) break;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    KsFrameInfo info;
    int32_t s = kStatusTimeout;
    while (!stopping_) {
      s = kernel_->Read(data, static_cast<uint32_t>(sample->GetSize()), &info, kReadWaitMs);
      // Timeouts and cancellations are retried. A cancellation caused by a stop ends the loop
      // through stopping_.
      if (s != kStatusTimeout && s != kStatusCancelled) break;
    }
    // A read error outside a stop is reported to the graph as EC_ERRORABORT, preceded by a
    // device-lost event when the device has gone. During a stop the sample is simply released.
    if (stopping_ || s < 0) {
      sample->Release();
      if (!stopping_) {
        if (s == kStatusDeviceRemoved) proxy_->DeviceLost();
        proxy_->NotifyEvent(EC_ERRORABORT, HresultFromStatus(s), 0);
      }
      break;
    }
    const bool more = DeliverFrame(sample, info, &discontinuity);
    sample->Release();
    if (!more) break;
  }
}

// Returns whether streaming should continue. *discontinuity carries the gap flag across frames.
bool CKsOutputPin::DeliverFrame(IMediaSample* sample, const KsFrameInfo& info, bool* discontinuity) {
  if (info.dataUsed == 0 && !info.endOfStream) {
    // Nothing captured (the kernel's first frame after a start, or one it
    // blanked): not delivered, the next one marks the gap.
    *discontinuity = true;
    return true;
  }
  sample->SetActualDataLength(static_cast<LONG>(info.dataUsed));
  if (info.timeValid) {
    REFERENCE_TIME start = info.start;
    // A missing duration makes the end equal the start. For example, start 1,000,000 with duration
    // 333,333 gives end 1,333,333, and that end is what the stream clock is fed; the clock only
    // ever moves forward.
    REFERENCE_TIME end = info.durationValid ? start + info.duration : start;
    sample->SetTime(&start, &end);
    proxy_->StreamClock()->OnStreamTime(end);
  } else {
    sample->SetTime(nullptr, nullptr);
  }
  sample->SetDiscontinuity(info.discontinuity || *discontinuity);
  // Every frame of a type without temporal compression is a sync point.
  sample->SetSyncPoint(info.splicePoint || !m_mt.bTemporalCompression);
  sample->SetPreroll(info.preroll);
  // Field and key-frame flags of the video header (the same values as the
  // sample's type-specific flags).
  const uint32_t flags = info.hasFrameInfo ? info.frameFlags : info.typeSpecificFlags;
  // Samples without IMediaSample2 get no type-specific flags.
  IMediaSample2* sample2 = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
    AM_SAMPLE2_PROPERTIES props{};
    if (SUCCEEDED(sample2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
      props.dwTypeSpecificFlags = flags;
      sample2->SetProperties(sizeof props, reinterpret_cast<const BYTE*>(&props));
    }
    sample2->Release();
  }
  HRESULT hr = S_OK;
  // An end-of-stream frame with no data is not delivered; only the end-of-stream notice goes down.
  if (info.dataUsed != 0) {
    hr = Deliver(sample);
    ++delivered_;
    *discontinuity = false;
  }
  if (info.endOfStream) {
    // End of stream ends the thread whatever the delivery result was.
    DeliverEndOfStream();
    return false;
  }
  return hr == S_OK;  // downstream stopped or failed otherwise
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

// Only the GUIDs are checked here; the audio limits that the output pin applies are not.
HRESULT CKsInputPin::CheckMediaType(const CMediaType* mt) {
  for (const KsFormat& f : type_.formats) {
    if (Matches(*mt, f)) return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

// Lists the kernel formats in order; input pins have no chosen type.
HRESULT CKsInputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (static_cast<size_t>(position) >= type_.formats.size()) return VFW_S_NO_MORE_ITEMS;
  *mt = MediaTypeFromFormat(type_.formats[position]);
  return S_OK;
}

HRESULT CKsInputPin::CompleteConnect(IPin* receivePin) {
  int32_t status = kStatusSuccess;
  // Same creation as on the output pin, with the connected type as the kernel pin's format.
  kernel_ = proxy_->Link()->CreatePin(type_.id, FormatFromMediaType(m_mt), &status);
  if (kernel_ == nullptr) return FAILED(HresultFromStatus(status)) ? HresultFromStatus(status) : E_FAIL;
  // Kernel pins stamp their frames by a master clock: the kernel's, which
  // stands for the graph's (the proxy's own clock reads the stamps back).
  kernel_->AssignClock(true);
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CKsInputPin::BreakConnect() {
  kernel_.reset();
  return CBaseInputPin::BreakConnect();
}

// The kernel pin walks to Pause after the base class activates. If the walk fails, the pin is
// walked back to Stop and the mapped error is returned; a success status maps to S_OK.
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
  // The kernel pin is stopped before the base pin; a kernel error takes precedence over the base
  // result.
  const int32_t s = WalkKernelPin(kernel_.get(), KsState::Stop);
  HRESULT hr = CBaseInputPin::Inactive();
  return s < 0 ? HresultFromStatus(s) : hr;
}

// The base class checks first that the pin may take the sample. Then the sample's data, times and
// flags are written to the kernel pin, which may block for up to kWriteWaitMs. A timeout comes
// back as VFW_E_TIMEOUT.
HRESULT CKsInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG length = sample->GetActualDataLength();
  // A null buffer or a negative length is refused before anything reaches the kernel.
  if (data == nullptr || length < 0) return E_POINTER;
  // The sample's times and flags go down with it.
  KsFrameInfo info;
  REFERENCE_TIME start = 0, end = 0;
  const HRESULT times = sample->GetTime(&start, &end);
  if (SUCCEEDED(times)) {
    info.timeValid = true;
    info.start = start;
    // Only S_OK means both times are valid. Another success code gives a start without a duration,
    // while start 0 and end 400000 give a duration of 400000.
    if (times == S_OK && end >= start) {
      info.durationValid = true;
      info.duration = end - start;
    }
  }
  info.discontinuity = sample->IsDiscontinuity() == S_OK;
  info.splicePoint = sample->IsSyncPoint() == S_OK;
  info.preroll = sample->IsPreroll() == S_OK;
  IMediaSample2* sample2 = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
    AM_SAMPLE2_PROPERTIES props{};
    if (SUCCEEDED(sample2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
      info.typeSpecificFlags = props.dwTypeSpecificFlags;
    }
    sample2->Release();
  }
  const int32_t s = kernel_->WriteFrame({data, static_cast<size_t>(length)}, info, kWriteWaitMs);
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
  if (proxy != nullptr) {
    proxy->NonDelegatingAddRef();
    // Plug-ins are made once the proxy holds its reference: they may query
    // it while they are made.
    proxy->LoadPlugIns();
  }
  if (phr != nullptr) *phr = hr;
  return proxy;
}

CKsProxy::CKsProxy(std::unique_ptr<KsLinkFilter> link, HRESULT* phr)
    : CBaseFilter("ks proxy", nullptr, &lock_, CLSID_Proxy, phr), link_(std::move(link)), clock_(GetOwner()) {
  // Pins follow the order of PinTypes, so GetPin's index is the pin type's index. Property sets
  // are read after the pins are built, and the faces after the sets.
  for (const KsPinType& type : link_->PinTypes()) {
    HRESULT hr = S_OK;
    CBasePin* pin = type.output ? static_cast<CBasePin*>(new CKsOutputPin(this, type, &hr))
                                : static_cast<CBasePin*>(new CKsInputPin(this, type, &hr));
    pins_.push_back(pin);
    // A failing pin writes its result to *phr, and later successes do not clear it. The pin stays
    // in pins_ and is freed by the destructor.
    if (FAILED(hr) && phr != nullptr) *phr = hr;
  }
  ReadPropertySets();
  MakeFaces();
}

CKsProxy::~CKsProxy() {
  // Plug-ins go first: they hold the proxy's interfaces only while called.
  for (PlugIn& p : plugins_) p.inner->Release();
  plugins_.clear();
  // Pins are held as raw pointers and owned by the filter.
  for (CBasePin* pin : pins_) delete pin;
}

// The first call, with no data room, is used only for the size it reports in information, which
// must be a nonzero multiple of 16. The count is then limited by both the bytes returned and the
// length reported: information 48 gives 3 sets. Any failure leaves sets_ empty, so no faces or
// plug-ins follow.
void CKsProxy::ReadPropertySets() {
  // The size first, then the list of set GUIDs.
  KsAnswer size = link_->Property(Guid16{}, 0, kPropertySetSupport, {}, 0, {});
  if (size.information == 0 || size.information % 16 != 0) return;
  KsAnswer list = link_->Property(Guid16{}, 0, kPropertySetSupport, {}, size.information, {});
  if (list.status < 0) return;
  const size_t count = std::min<size_t>(list.bytes.size(), list.information) / 16;
  for (size_t i = 0; i < count; ++i) {
    Guid16 g;
    std::memcpy(g.data(), list.bytes.data() + 16 * i, 16);
    sets_.push_back(g);
  }
}

// A linear search of the sets read at construction.
bool CKsProxy::HasPropertySet(const Guid16& set) const {
  return std::find(sets_.begin(), sets_.end(), set) != sets_.end();
}

// Each face is made only when the filter lists its set. Faces are aggregated under the filter's
// owner and talk to the filter's link object, not to a pin.
void CKsProxy::MakeFaces() {
  IUnknown* owner = GetOwner();
  KsLinkObject* object = link_.get();
  if (HasPropertySet(kSetTuner)) tuner_ = std::make_unique<CKsTvTuner>(owner, object);
  if (HasPropertySet(kSetCrossbar)) crossbar_ = std::make_unique<CKsCrossbar>(owner, object);
  if (HasPropertySet(kSetTvAudio)) tvAudio_ = std::make_unique<CKsTvAudio>(owner, object);
  if (HasPropertySet(kSetVideoDecoder)) decoder_ = std::make_unique<CKsVideoDecoder>(owner, object);
  if (HasPropertySet(kSetProcAmp)) procAmp_ = std::make_unique<CKsProcAmp>(owner, object);
}

// For each listed set that has a registry key, the set GUID serves as the class id. The interface
// id comes from the key's IID value, or is the set GUID itself when that value is missing. The
// class is created aggregated under the filter's owner, and its inner IUnknown is kept for
// NonDelegatingQueryInterface to forward that interface id to.
void CKsProxy::LoadPlugIns() {
  for (const Guid16& set : sets_) {
    const GUID clsid = ToGuid(set);
    const std::u16string key = MediaInterfaceKey(clsid);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(key.c_str()), 0, KEY_READ, &h) !=
        ERROR_SUCCESS) {
      continue;
    }
    IID iid = clsid;
    IID named{};
    DWORD type = 0, bytes = sizeof named;
    if (RegQueryValueExW(h, reinterpret_cast<LPCWSTR>(u"IID"), nullptr, &type,
                         reinterpret_cast<BYTE*>(&named), &bytes) == ERROR_SUCCESS &&
        type == REG_BINARY && bytes == sizeof named) {
      iid = named;
    }
    RegCloseKey(h);
    IUnknown* inner = nullptr;
    // A class that cannot be made leaves the proxy without it, as a missing
    // handler would.
    if (SUCCEEDED(CoCreateInstance(clsid, GetOwner(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner))) &&
        inner != nullptr) {
      plugins_.push_back({clsid, iid, inner});
    }
  }
}

// Calls every plug-in that offers IDistributorNotify, even after one of them fails, and returns
// the first failure.
template <typename Call>
HRESULT CKsProxy::NotifyPlugIns(Call call) {
  HRESULT result = S_OK;
  for (PlugIn& p : plugins_) {
    IDistributorNotify* notify = nullptr;
    if (FAILED(p.inner->QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify))) ||
        notify == nullptr) {
      continue;
    }
    const HRESULT hr = call(notify);
    notify->Release();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// The order of checks is: the property set, then the faces, then the clock, then the plug-ins,
// then the base class. A face whose set is missing falls through to the plug-ins. The clock is
// offered only when some pin is an output pin, because only output pins feed it stamps.
HRESULT CKsProxy::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), object);
  if (riid == IID_IAMTVTuner || riid == IID_IAMTuner) {
    if (tuner_ != nullptr) return GetInterface(static_cast<IAMTVTuner*>(tuner_.get()), object);
  } else if (riid == IID_IAMCrossbar) {
    if (crossbar_ != nullptr) return GetInterface(static_cast<IAMCrossbar*>(crossbar_.get()), object);
  } else if (riid == IID_IAMTVAudio) {
    if (tvAudio_ != nullptr) return GetInterface(static_cast<IAMTVAudio*>(tvAudio_.get()), object);
  } else if (riid == IID_IAMAnalogVideoDecoder) {
    if (decoder_ != nullptr) return GetInterface(static_cast<IAMAnalogVideoDecoder*>(decoder_.get()), object);
  } else if (riid == IID_IAMVideoProcAmp) {
    if (procAmp_ != nullptr) return GetInterface(static_cast<IAMVideoProcAmp*>(procAmp_.get()), object);
  } else if (riid == IID_IReferenceClock) {
    const bool outputs = std::any_of(link_->PinTypes().begin(), link_->PinTypes().end(),
                                     [](const KsPinType& t) { return t.output; });
    if (outputs) return GetInterface(static_cast<IReferenceClock*>(&clock_), object);
  }
  for (PlugIn& p : plugins_) {
    // The interface comes from the aggregated plug-in's inner object.
    if (riid == p.iid) return p.inner->QueryInterface(riid, object);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, object);
}
HRESULT CKsProxy::Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size) {
  // Filter-level property calls go to the kernel filter, not to a pin.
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
  // An out-of-range index gives null.
  return index >= 0 && static_cast<size_t>(index) < pins_.size() ? pins_[index] : nullptr;
}

// Leaving Run, every kernel pin is walked down to Pause first, and the first failure aborts before
// the base class pauses. From Stop, the base Pause activates the pins, which walk their kernel
// pins themselves. Plug-ins are told only after success, and their results are ignored.
HRESULT CKsProxy::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Running) {
    for (CBasePin* pin : pins_) {
      KsLinkPin* kernel = nullptr;
      // A pin is one kind or the other, so at most one cast succeeds; any other pin leaves kernel
      // null and the walk is a no-op.
      if (auto* out = dynamic_cast<CKsOutputPin*>(pin)) kernel = out->KernelPin();
      if (auto* in = dynamic_cast<CKsInputPin*>(pin)) kernel = in->KernelPin();
      const int32_t s = WalkKernelPin(kernel, KsState::Pause);
      if (s < 0) return HresultFromStatus(s);
    }
  }
  const HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  NotifyPlugIns([](IDistributorNotify* n) { return n->Pause(); });
  return hr;
}

HRESULT CKsProxy::Stop() {
  CAutoLock lock(m_pLock);
  // The base Stop makes the pins inactive, which stops each kernel pin and joins the streaming
  // threads.
  const HRESULT hr = CBaseFilter::Stop();
  // A plug-in's refusal does not hold the graph: the pins have stopped.
  NotifyPlugIns([](IDistributorNotify* n) { return n->Stop(); });
  return hr;
}

HRESULT CKsProxy::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  // The base Run reaches each pin's Run, which walks that pin's kernel pin to Run.
  const HRESULT hr = CBaseFilter::Run(start);
  if (FAILED(hr)) return hr;
  NotifyPlugIns([start](IDistributorNotify* n) { return n->Run(start); });
  return hr;
}

HRESULT CKsProxy::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(m_pLock);
  const HRESULT hr = CBaseFilter::SetSyncSource(clock);
  if (FAILED(hr)) return hr;
  // The kernel pins keep stamping by the kernel's clock whatever the graph
  // chose (a graph without a clock still wants times on captured frames).
  for (CBasePin* pin : pins_) {
    KsLinkPin* kernel = nullptr;
    if (auto* out = dynamic_cast<CKsOutputPin*>(pin)) kernel = out->KernelPin();
    if (auto* in = dynamic_cast<CKsInputPin*>(pin)) kernel = in->KernelPin();
    if (kernel != nullptr) kernel->AssignClock(true);
  }
  NotifyPlugIns([clock](IDistributorNotify* n) { return n->SetSyncSource(clock); });
  return hr;
}

// The exchange lets only the first call raise EC_DEVICE_LOST, even when several streaming threads
// report the loss. The event's first parameter is the filter's IUnknown.
void CKsProxy::DeviceLost() {
  if (deviceLost_.exchange(true)) return;
  NotifyEvent(EC_DEVICE_LOST,
              reinterpret_cast<LONG_PTR>(static_cast<IUnknown*>(static_cast<IBaseFilter*>(this))), 0);
}

HRESULT CKsProxy::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  const HRESULT hr = CBaseFilter::JoinFilterGraph(graph, name);
  // Plug-ins are told of the graph change only after a successful join.
  if (SUCCEEDED(hr)) NotifyPlugIns([](IDistributorNotify* n) { return n->NotifyGraphChange(); });
  return hr;
}

}  // namespace ksproxy
