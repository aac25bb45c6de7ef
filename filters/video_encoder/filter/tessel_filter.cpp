// The video encoder filter: media types, settings, the sample path and the
// engine's callbacks.
#include "filters/video_encoder/filter/tessel_filter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "filters/common/mce_sync.h"
#include "filters/video_encoder/engine/bit_writer.h"
#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/generic_stream.h"
#include "filters/video_encoder/kernels/cpu_info.h"

namespace {

// {C5702CD5-9B79-11D3-B654-00C04F79498E}: another name of the filter object.
constexpr IID kFilterSelfId = {0xC5702CD5, 0x9B79, 0x11D3, {0xB6, 0x54, 0x00, 0xC0, 0x4F, 0x79, 0x49, 0x8E}};

// Byte sizes of the format blocks that BuildOutputType allocates and zeroes for MPEG-2 and MPEG-1
// output types. The fixed info part is copied in first, and the sequence-header bytes are copied
// right after it inside the same block.
constexpr size_t kMpeg2InfoBytes = 392;
constexpr size_t kMpeg1InfoBytes = 360;
// Smallest output buffer DecideBufferSize will ask for, whatever the bit rate gives.
constexpr LONG kOutputBufferMinimum = 8000000;

// The bitmap header, frame time, source rectangle and aspect ratio of a
// video type, or false.
struct VideoFormat {
  BITMAPINFOHEADER bmi{};
  REFERENCE_TIME frameTime = 0;
  RECT source{};
  DWORD aspectX = 0, aspectY = 0;
  // Filled only from a VIDEOINFOHEADER2, as are the aspect fields above. A VIDEOINFOHEADER leaves
  // them at their initial values, and info2 tells the two cases apart.
  DWORD interlaceFlags = 0;
  bool info2 = false;
};

// The header is copied into a local struct, not read in place. It is accepted only when cbFormat
// covers the whole struct. Any other format type, or a null block, gives false and leaves f partly
// untouched, so callers pass a fresh VideoFormat.
bool ReadVideoFormat(const AM_MEDIA_TYPE* mt, VideoFormat* f) {
  if (mt->pbFormat == nullptr) return false;
  if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, mt->pbFormat, sizeof(vih));
    f->bmi = vih.bmiHeader;
    f->frameTime = vih.AvgTimePerFrame;
    f->source = vih.rcSource;
    f->info2 = false;
    return true;
  }
  if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    VIDEOINFOHEADER2 vih;
    std::memcpy(&vih, mt->pbFormat, sizeof(vih));
    f->bmi = vih.bmiHeader;
    f->frameTime = vih.AvgTimePerFrame;
    f->source = vih.rcSource;
    f->aspectX = vih.dwPictAspectRatioX;
    f->aspectY = vih.dwPictAspectRatioY;
    f->interlaceFlags = vih.dwInterlaceFlags;
    f->info2 = true;
    return true;
  }
  return false;
}

// A top-down bitmap has a negative biHeight. The picture height is its magnitude either way.
LONG AbsHeight(LONG h) {
  return h < 0 ? -h : h;
}

// A zero or inverted width or height counts as empty. Callers then fall back to the bitmap's own
// size.
bool RectEmpty(const RECT& r) {
  return r.right - r.left <= 0 || r.bottom - r.top <= 0;
}

// Nulls the pointer after releasing it, so a second call on the same variable does nothing.
void TakeAndRelease(IBaseFilter*& filter) {
  if (filter != nullptr) filter->Release();
  filter = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CTesselInputPin
// ---------------------------------------------------------------------------
CTesselInputPin::CTesselInputPin(CTesselFilter* filter, HRESULT* phr)
    : CTransformInputPin("Tessel input pin", filter, phr, u"Input") {}

// The caller owns the returned string and frees it with CoTaskMemFree. sizeof(kId) counts the
// terminator, so the copy ends in one.
HRESULT CTesselInputPin::QueryId(LPWSTR* id) {
  if (id == nullptr) return E_POINTER;
  static const WCHAR kId[] = u"In";
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(kId)));
  if (*id == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*id, kId, sizeof(kId));
  return S_OK;
}

// Records which subtypes the prospective peer enumerates, for CheckInputType and SettingsCheck to
// use. The flags are cleared first so a previous peer's offer does not linger. A failed
// enumeration leaves all three false. Planar422 sets both offersPlanar422_ and offersOther_.
HRESULT CTesselInputPin::CheckConnect(IPin* pin) {
  offersYV12_ = offersPlanar422_ = offersOther_ = false;
  IEnumMediaTypes* types = nullptr;
  if (pin != nullptr && SUCCEEDED(pin->EnumMediaTypes(&types)) && types != nullptr) {
    AM_MEDIA_TYPE* mt = nullptr;
    while (types->Next(1, &mt, nullptr) == S_OK && mt != nullptr) {
      if (mt->subtype == MEDIASUBTYPE_YV12) offersYV12_ = true;
      if (mt->subtype == MEDIASUBTYPE_Planar422) offersPlanar422_ = true;
      if (mt->subtype == MEDIASUBTYPE_Planar422 || mt->subtype == MEDIASUBTYPE_YUY2 ||
          mt->subtype == MEDIASUBTYPE_UYVY || mt->subtype == MEDIASUBTYPE_RGB24 ||
          mt->subtype == MEDIASUBTYPE_RGB32 || mt->subtype == MEDIASUBTYPE_ARGB32)
        offersOther_ = true;
      // Every type Next hands out belongs to the caller and is freed here, whether it matched or
      // not.
      DeleteMediaType(mt);
      mt = nullptr;
    }
    types->Release();
  }
  return CTransformInputPin::CheckConnect(pin);
}

namespace {

// Whether two interface pointers lead to one object.
bool SameObject(IUnknown* a, IUnknown* b) {
  // COM identity: two pointers are one object when their IUnknown pointers are equal. Equal raw
  // pointers short-cut the queries.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  IUnknown* ua = nullptr;
  IUnknown* ub = nullptr;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
  const bool same = ua != nullptr && ua == ub;
  if (ua != nullptr) ua->Release();
  if (ub != nullptr) ub->Release();
  return same;
}

}  // namespace

// A new connection from a different peer goes to the base class. The same upstream object
// reconnecting with another type while connected is handled here: it is allowed only when stopped,
// by disconnecting and connecting again.
HRESULT CTesselInputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (connector == nullptr || mt == nullptr) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected == nullptr || !SameObject(m_Connected, connector))
    return CTransformInputPin::ReceiveConnection(connector, mt);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  // Kept before DisconnectInternal clears m_mt, so the old type can be offered back if the new one
  // is refused.
  const CMediaType old = m_mt;
  HRESULT hr = DisconnectInternal();
  if (FAILED(hr)) return hr;
  hr = CTransformInputPin::ReceiveConnection(connector, mt);
  // Refused: the connection the peer still believes in comes back.
  if (FAILED(hr)) CTransformInputPin::ReceiveConnection(connector, &old);
  return hr;
}

// manyBuffers_ is true only for a readable allocator with more than 7 buffers, that is at least
// the 8 GetAllocatorRequirements asks for. MakeInputPool wraps upstream buffers only when it is
// true. A null allocator or failed query gives false.
void CTesselInputPin::NoteAllocator(IMemAllocator* allocator) {
  ALLOCATOR_PROPERTIES props{};
  manyBuffers_ = allocator != nullptr && SUCCEEDED(allocator->GetProperties(&props)) && props.cBuffers > 7;
}

HRESULT CTesselInputPin::GetAllocator(IMemAllocator** allocator) {
  const HRESULT hr = CTransformInputPin::GetAllocator(allocator);
  if (SUCCEEDED(hr) && allocator != nullptr) NoteAllocator(*allocator);
  return hr;
}

HRESULT CTesselInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  const HRESULT hr = CTransformInputPin::NotifyAllocator(allocator, readOnly);
  if (SUCCEEDED(hr)) NoteAllocator(allocator);
  return hr;
}

// Eight 16-byte-aligned buffers, each the sample size of the current input type.
HRESULT CTesselInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) {
  if (properties == nullptr) return E_POINTER;
  properties->cBuffers = 8;
  properties->cbAlign = 16;
  properties->cbPrefix = 0;
  properties->cbBuffer = static_cast<LONG>(m_mt.GetSampleSize());
  return S_OK;
}

// ---------------------------------------------------------------------------
// Object
// ---------------------------------------------------------------------------
CUnknown* CTesselFilter::CreateInstance(IUnknown* outer, HRESULT* phr) {
  // With nothrow new, a failed allocation is reported through phr. Otherwise phr keeps whatever
  // the constructor left in it.
  auto* filter = new (std::nothrow) CTesselFilter(outer, phr);
  if (filter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return filter;
}

CTesselFilter::CTesselFilter(IUnknown* outer, HRESULT*)
    : CTransformFilter("Quorvel MCE MPEG-2 Video Encoder", outer, CLSID_QuorVideoEncoder) {
  // Every filter chooses the kernels again; on the same processor no slot
  // changes under an encoder already running.
  GetCpuInfo().FillKernelTable();
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  // windowsClass_ is 2 for major version 6 and 1 for any other. It keeps its initial value if the
  // query fails. SetEncodeParams reads it for its fourth rate band.
  if (GetVersionExW(&version)) windowsClass_ = version.dwMajorVersion == 6 ? 2 : 1;
  // A named semaphore with one count at most. Fail and StopStreaming each give one count back.
  instances_ = CreateSemaphoreW(nullptr, 1, 1, u"Global\\InstancesSemaphore");
  live_.SetDefaults();
  // made_ and engine_ start as copies of the defaults in live_.
  made_ = live_;
  engine_ = live_;
}

CTesselFilter::~CTesselFilter() {
  // The engine and its threads go before the sync interface and the semaphore handle they may
  // still use.
  TearDownEncoder();
  if (sync_ != nullptr) sync_->Release();
  if (instances_ != nullptr) CloseHandle(instances_);
}

// Both pins are created on the first call. If the output pin fails, the input pin is deleted too,
// so either both exist or neither. Index 0 is the input and 1 the output.
CBasePin* CTesselFilter::GetPin(int index) {
  if (m_pInput == nullptr) {
    HRESULT hr = S_OK;
    input_ = new (std::nothrow) CTesselInputPin(this, &hr);
    if (input_ == nullptr || FAILED(hr)) {
      delete input_;
      input_ = nullptr;
      return nullptr;
    }
    m_pInput = input_;
    m_pOutput = new (std::nothrow) CTransformOutputPin("Tessel output pin", this, &hr, u"Output");
    if (m_pOutput == nullptr || FAILED(hr)) {
      delete m_pOutput;
      m_pOutput = nullptr;
      delete m_pInput;
      m_pInput = input_ = nullptr;
      return nullptr;
    }
  }
  if (index == 0) return m_pInput;
  if (index == 1) return m_pOutput;
  return nullptr;
}

HRESULT CTesselFilter::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // These two IIDs answer with the filter's own pointer, AddRef'd directly rather than through
  // GetInterface.
  if (riid == IID_TesselFilter || riid == kFilterSelfId) {
    AddRef();
    *object = this;
    return S_OK;
  }
  if (riid == IID_ISpecifyPropertyPages)
    return GetInterface(static_cast<ISpecifyPropertyPages*>(this), object);
  if (riid == IID_ISupportErrorInfo) return GetInterface(static_cast<ISupportErrorInfo*>(this), object);
  // All three property IIDs answer with the IQuorVideoEncoderProp3 pointer.
  if (riid == IID_IQuorVideoEncoderProp || riid == IID_IQuorVideoEncoderProp2 ||
      riid == IID_IQuorVideoEncoderProp3)
    return GetInterface(static_cast<IQuorVideoEncoderProp3*>(this), object);
  if (riid == IID_IEncoderAPI) return GetInterface(static_cast<IEncoderAPI*>(this), object);
  if (riid == IID_IMSVidEncoder || riid == IID_IMSVidDevice || riid == IID_IDispatch)
    return GetInterface(static_cast<IMSVidEncoder*>(this), object);
  // Refused here, before the base class is asked.
  if (riid == IID_IVideoEncoder || riid == IID_ICodecAPI) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  return CTransformFilter::NonDelegatingQueryInterface(riid, object);
}

// One property page. The caller frees pElems with CoTaskMemFree, and on failure cElems is reset so
// nothing is freed.
HRESULT CTesselFilter::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  pages->cElems = 1;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (pages->pElems == nullptr) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->pElems[0] = CLSID_QuorVideoEncoderProperty;
  return S_OK;
}

// No type information is offered for IDispatch.
HRESULT CTesselFilter::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CTesselFilter::get_VideoEncoderInterface(IUnknown** encoder) {
  if (encoder == nullptr) return E_POINTER;
  return GetInterface(static_cast<IEncoderAPI*>(this), reinterpret_cast<void**>(encoder));
}

// No audio encoder: S_FALSE with a null pointer, not an error code.
HRESULT CTesselFilter::get_AudioEncoderInterface(IUnknown** encoder) {
  if (encoder == nullptr) return E_POINTER;
  *encoder = nullptr;
  return S_FALSE;
}

// Records the text as the thread's error info, gives one count back to the instance semaphore, and
// returns hr unchanged. The start-up checks and BuildEncoder use it for every failure.
HRESULT CTesselFilter::Fail(HRESULT hr, const char* text) {
  if (text != nullptr) SetError(text);
  if (instances_ != nullptr) ReleaseSemaphore(instances_, 1, nullptr);
  return hr;
}

// Widens each byte to one UTF-16 unit, which carries ASCII text correctly. The text must not be
// null, since strlen reads it.
void CTesselFilter::SetError(const char* text) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create != nullptr) {
    std::u16string wide(text, text + std::strlen(text));
    create->SetDescription(wide.data());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) &&
        info != nullptr) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
}

// ---------------------------------------------------------------------------
// Settings (IQuorVideoEncoderProp3)
// ---------------------------------------------------------------------------
MEncoderParameters CTesselFilter::LiveParameters() {
  CAutoLock lock(&settingsLock_);
  return live_;
}

HRESULT CTesselFilter::GetPictureSize(LONG* width, LONG* height) {
  if (width == nullptr || height == nullptr) return E_POINTER;
  CAutoLock lock(&settingsLock_);
  *width = live_.horizontal_size;
  *height = live_.vertical_size;
  return S_OK;
}

// The second argument is ignored. Rates arrive in units of 1024 bits per second. Example: bitRateK
// 4000 gives r = 4096000, which falls in the second band, so bit_rate is 3072000 and max_bit_rate
// 4096000. The requested value is also kept apart so GetEncodeParams can return what was asked
// for.
HRESULT CTesselFilter::SetEncodeParams(LONG* mpeg1, LONG*, LONG* bitRateK, LONG* gopN, LONG* gopM,
                                       LONG* frameRateIndex, LONG* aspectIndex, LONG* videoFormat) {
  if (mpeg1 == nullptr || bitRateK == nullptr || gopN == nullptr || gopM == nullptr ||
      frameRateIndex == nullptr || aspectIndex == nullptr || videoFormat == nullptr)
    return E_POINTER;
  // The rate table has eight entries: an index outside it changes nothing.
  if (*frameRateIndex < 0 || *frameRateIndex > 7) return E_INVALIDARG;
  CAutoLock lock(&settingsLock_);
  live_.mpeg1 = static_cast<uint32_t>(*mpeg1);
  const uint32_t r = static_cast<uint32_t>(*bitRateK) << 10;
  live_.requested_bit_rate = r;
  requestedBitRate_ = r;
  if (r <= 3070975) {
    live_.bit_rate = 2560000;
    live_.max_bit_rate = 3072000;
  } else if (r <= 4606976) {
    live_.bit_rate = 3072000;
    live_.max_bit_rate = 4096000;
  } else if (r <= 6142976) {
    live_.bit_rate = 4608000;
    live_.max_bit_rate = 6144000;
  } else if (r <= 7678976) {
    // The fourth band's target depends on windowsClass_, set in the constructor.
    live_.bit_rate = windowsClass_ == 2 ? 6656000 : 6144000;
    live_.max_bit_rate = 8192000;
  } else {
    live_.bit_rate = 6656000;
    live_.max_bit_rate = 8192000;
  }
  live_.N = *gopN;
  live_.M = *gopM;
  // The codes are 1-based, so an index of 0..7 becomes code 1..8, and the range check above keeps
  // the table read inside it.
  live_.frame_rate_code = *frameRateIndex + 1;
  live_.frame_rate_x1001 = kFrameRateTable[*frameRateIndex + 1].rate_x1001;
  live_.aspect_ratio_information = *aspectIndex + 1;
  live_.video_format = *videoFormat;
  return S_OK;
}

// Reverses SetEncodeParams. Indices are codes minus 1, and the rate is the requested one shifted
// back (4096000 >> 10 = 4000), not the band's bit_rate. sequenceHeaderPerGop is always reported as
// 1.
HRESULT CTesselFilter::GetEncodeParams(LONG* mpeg1, LONG* sequenceHeaderPerGop, LONG* bitRateK, LONG* gopN,
                                       LONG* gopM, LONG* frameRateIndex, LONG* aspectIndex,
                                       LONG* videoFormat) {
  if (mpeg1 == nullptr || sequenceHeaderPerGop == nullptr || bitRateK == nullptr || gopN == nullptr ||
      gopM == nullptr || frameRateIndex == nullptr || aspectIndex == nullptr || videoFormat == nullptr)
    return E_POINTER;
  CAutoLock lock(&settingsLock_);
  *mpeg1 = static_cast<LONG>(live_.mpeg1);
  *sequenceHeaderPerGop = 1;
  *bitRateK = static_cast<LONG>(requestedBitRate_ >> 10);
  *gopN = live_.N;
  *gopM = live_.M;
  *frameRateIndex = live_.frame_rate_code - 1;
  *aspectIndex = live_.aspect_ratio_information - 1;
  *videoFormat = live_.video_format;
  return S_OK;
}

HRESULT CTesselFilter::GetReservedValue(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = 0;
  return S_OK;
}

// Only the low 32 bits of the running sum fit the result.
HRESULT CTesselFilter::GetForcedIntraCount(LONG* value) {
  if (value == nullptr) return E_POINTER;
  CAutoLock lock(&settingsLock_);
  *value = static_cast<LONG>(forcedIntraSum_ & 0xFFFFFFFF);
  return S_OK;
}

// Option 0 (not set) answers S_FALSE and leaves value untouched. Option 1 gives 1 and option 2
// gives 0.
HRESULT CTesselFilter::GetTopFieldFirst(LONG* value) {
  if (value == nullptr) return E_POINTER;
  CAutoLock lock(&settingsLock_);
  if (live_.top_field_option == 0) return S_FALSE;
  *value = live_.top_field_option == 1 ? 1 : 0;
  return S_OK;
}

HRESULT CTesselFilter::SetTopFieldFirst(LONG* value) {
  if (value == nullptr) return E_POINTER;
  CAutoLock lock(&settingsLock_);
  // Anything but 1 stores 2, so a set never returns the option to 0.
  live_.top_field_option = *value == 1 ? 1 : 2;
  return S_OK;
}

HRESULT CTesselFilter::GetProgressive(LONG* value) {
  if (value == nullptr) return E_POINTER;
  CAutoLock lock(&settingsLock_);
  *value = static_cast<LONG>(live_.progressive);
  return S_OK;
}

HRESULT CTesselFilter::SetProgressive(LONG value) {
  CAutoLock lock(&settingsLock_);
  // Only 1 means progressive; any other value clears it.
  live_.progressive = value == 1 ? 1 : 0;
  return S_OK;
}

// Kept in storedMaxBitRate_, apart from live_.max_bit_rate, which SetEncodeParams derives from its
// bands. The value is shifted to and from units of 1024.
HRESULT CTesselFilter::GetMaxBitRate(LONG* value) {
  if (value == nullptr) return E_POINTER;
  CAutoLock lock(&settingsLock_);
  *value = static_cast<LONG>(storedMaxBitRate_ >> 10);
  return S_OK;
}

HRESULT CTesselFilter::SetMaxBitRate(LONG value) {
  CAutoLock lock(&settingsLock_);
  storedMaxBitRate_ = static_cast<uint32_t>(value) << 10;
  return S_OK;
}

HRESULT CTesselFilter::GetConstantBitRate(LONG* value) {
  if (value == nullptr) return E_POINTER;
  CAutoLock lock(&settingsLock_);
  *value = live_.rate_control_mode == 4 ? 1 : 0;
  return S_OK;
}

HRESULT CTesselFilter::SetConstantBitRate(LONG value) {
  CAutoLock lock(&settingsLock_);
  live_.rate_control_mode = value != 0 ? 4 : 6;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Media types
// ---------------------------------------------------------------------------
HRESULT CTesselFilter::CheckInputType(const CMediaType* mtIn) {
  // Checks run in order: a readable format, video major type, no one-field-per-sample interlacing,
  // positive width and nonzero height. Subtypes follow. When the peer offers YV12 outside 4:2:2
  // mode, every other subtype is refused so the connection settles on YV12. Planar422 in 4:2:2
  // mode works the same way. I420 is thus accepted only when neither rule fires.
  if (mtIn == nullptr) return E_POINTER;
  VideoFormat f;
  if (!ReadVideoFormat(mtIn, &f)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mtIn->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (f.info2 && (f.interlaceFlags & AMINTERLACE_1FieldPerSample)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (f.bmi.biWidth <= 0 || f.bmi.biHeight == 0) return VFW_E_TYPE_NOT_ACCEPTED;
  const GUID& s = mtIn->subtype;
  const WORD bits = f.bmi.biBitCount;
  const bool mode422 = chroma422Mode_;
  if (s == MEDIASUBTYPE_YV12 && bits == 12 && !mode422) return S_OK;
  if (input_ != nullptr && input_->OffersYV12() && !mode422) return VFW_E_TYPE_NOT_ACCEPTED;
  if (s == MEDIASUBTYPE_Planar422 && bits == 16 && mode422) return S_OK;
  if (input_ != nullptr && input_->OffersPlanar422() && mode422) return VFW_E_TYPE_NOT_ACCEPTED;
  if (s == MEDIASUBTYPE_YUY2 && bits == 16) return S_OK;
  // UYVY needs a width that is a multiple of 16 and a height that is a multiple of 16
  // (progressive) or 32 (interlaced). Its source rectangle must be empty or the whole picture.
  // Example: 720x480 interlaced passes, since 480 % 32 == 0, but 720x486 is refused.
  if (s == MEDIASUBTYPE_UYVY && bits == 16) {
    const LONG h = AbsHeight(f.bmi.biHeight);
    const LONG heightUnit = LiveParameters().progressive ? 16 : 32;
    if (f.bmi.biWidth % 16 != 0 || h % heightUnit != 0) return VFW_E_TYPE_NOT_ACCEPTED;
    if (!RectEmpty(f.source) &&
        (f.source.right - f.source.left != f.bmi.biWidth || f.source.bottom - f.source.top != h))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  if (s == MEDIASUBTYPE_I420 && bits == 12) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

// Records the input geometry for the sample path and the output type. SetMediaType on the input
// pin during a format change in Receive also lands here.
HRESULT CTesselFilter::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  // Only the type a connection is made with is recorded, never a probed one.
  if (dir != PINDIR_INPUT) return S_OK;
  VideoFormat f;
  if (!ReadVideoFormat(mt, &f)) return S_OK;
  inputSubtype_ = mt->subtype;
  inputHeader_ = f.bmi;
  inputWidth_ = f.bmi.biWidth;
  inputHeight_ = AbsHeight(f.bmi.biHeight);
  // Two bytes a pixel rounded up to a multiple of 4. Example: width 719 gives (11504 + 31) / 8 =
  // 1441, masked to 1440, while width 720 gives 1440 exactly.
  inputStride_ = ((inputWidth_ * 16 + 31) / 8) & ~3;
  inputFrameTime_ = f.frameTime;
  // Only a VIDEOINFOHEADER2 carries a picture aspect ratio. Otherwise both are 0 and pass as 0
  // into the MPEG-2 output header.
  aspectX_ = f.info2 ? f.aspectX : 0;
  aspectY_ = f.info2 ? f.aspectY : 0;
  return S_OK;
}

// The coded size comes from the source rectangle when it is set, else from the bitmap.
// GetMediaType later overwrites it with the bitmap size.
HRESULT CTesselFilter::CompleteConnect(PIN_DIRECTION dir, IPin*) {
  if (dir != PINDIR_INPUT) return S_OK;
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
  VideoFormat f;
  if (!ReadVideoFormat(&m_pInput->CurrentMediaType(), &f)) return E_UNEXPECTED;
  CAutoLock lock(&settingsLock_);
  if (RectEmpty(f.source)) {
    live_.horizontal_size = f.bmi.biWidth;
    live_.vertical_size = AbsHeight(f.bmi.biHeight);
  } else {
    live_.horizontal_size = f.source.right - f.source.left;
    live_.vertical_size = AbsHeight(f.source.bottom - f.source.top);
  }
  return S_OK;
}

// With the input unconnected, anything passes. Otherwise the output must be an MPEG-2 or MPEG-1
// payload subtype with one of the two MPEG format types; the pairing of subtype and format type is
// not checked.
HRESULT CTesselFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  if (mtIn == nullptr || mtOut == nullptr) return E_POINTER;
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return S_OK;
  if (CheckInputType(mtIn) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mtOut->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mtOut->subtype != MEDIASUBTYPE_MPEG2_VIDEO && mtOut->subtype != MEDIASUBTYPE_MPEG1Payload)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (mtOut->formattype != FORMAT_MPEG2Video && mtOut->formattype != FORMAT_MPEGVideo)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// The standard of the first filter in the graph exposing IAMTVTuner. It is 0 when no such filter
// exists or the query fails, which PrepareLiveParameters treats as no tuner.
LONG CTesselFilter::ReadTunerStandard() {
  IAMTVTuner* tuner = nullptr;
  IBaseFilter* filter = FindFilterWith(IID_IAMTVTuner, reinterpret_cast<void**>(&tuner));
  LONG standard = 0;
  if (tuner != nullptr) {
    if (FAILED(tuner->get_TVFormat(&standard))) standard = 0;
    tuner->Release();
  }
  TakeAndRelease(filter);
  return standard;
}

// On a match, returns the filter and the interface both AddRef'd, and the caller releases both.
// Each filter that does not match is released in the loop, so a search that finds nothing returns
// null with *object null.
IBaseFilter* CTesselFilter::FindFilterWith(REFIID riid, void** object) {
  *object = nullptr;
  if (m_pGraph == nullptr) return nullptr;
  IEnumFilters* filters = nullptr;
  if (FAILED(m_pGraph->EnumFilters(&filters)) || filters == nullptr) return nullptr;
  IBaseFilter* filter = nullptr;
  while (filters->Next(1, &filter, nullptr) == S_OK && filter != nullptr) {
    if (SUCCEEDED(filter->QueryInterface(riid, object)) && *object != nullptr) break;
    *object = nullptr;
    TakeAndRelease(filter);
  }
  filters->Release();
  return filter;
}

// Only the first crossbar output of video-decoder type is considered. The input routed to it
// decides: composite or S-Video counts as external, and anything else, or no route, does not. When
// external, Receive skips noise reduction.
bool CTesselFilter::ProbeExternalInput() {
  IAMCrossbar* crossbar = nullptr;
  IBaseFilter* filter = FindFilterWith(IID_IAMCrossbar, reinterpret_cast<void**>(&crossbar));
  bool external = false;
  if (crossbar != nullptr) {
    LONG outputs = 0, inputs = 0;
    if (SUCCEEDED(crossbar->get_PinCounts(&outputs, &inputs))) {
      for (LONG o = 0; o < outputs; ++o) {
        LONG related = 0, type = 0;
        if (FAILED(crossbar->get_CrossbarPinInfo(FALSE, o, &related, &type)) ||
            type != PhysConn_Video_VideoDecoder)
          continue;
        LONG routed = -1, inputType = 0;
        if (SUCCEEDED(crossbar->get_IsRoutedTo(o, &routed)) && routed >= 0 &&
            SUCCEEDED(crossbar->get_CrossbarPinInfo(TRUE, routed, &related, &inputType)))
          external = inputType == PhysConn_Video_Composite || inputType == PhysConn_Video_SVideo;
        break;
      }
    }
    crossbar->Release();
  }
  TakeAndRelease(filter);
  return external;
}

// Runs under the settings lock from BuildEncoder. The returned picture time becomes frameTime_.
// Example: a time of 166834 gives code 4 and is normalised to 333667. A time of 416666 gives code
// 2 and is kept. A time out of range becomes 0 and so gives code 3 with 400000. Only
// 417083..417188 gives code 1.
REFERENCE_TIME CTesselFilter::PrepareLiveParameters(LONG standard) {
  MEncoderParameters& p = live_;
  // The frame rate: from the input's picture time, then the tuner's standard.
  REFERENCE_TIME t = inputFrameTime_;
  if (t > 10000000 || t < 0 || t > 0xFFFFFFFFLL) t = 0;
  int code;
  if (t == 333666 || t == 333667 || t == 166833 || t == 166834) {
    code = 4;
    t = 333667;
  } else if (t == 400000 || t == 200000) {
    code = 3;
    t = 400000;
  } else if (t == 416666 || t == 416667) {
    code = 2;
  } else if (t < 417083 || t > 417188) {
    code = 3;
    t = 400000;
  } else {
    code = 1;
  }
  // The tuner's standard overrides; no tuner (0) means 29.97 Hz. A value the
  // table does not name (a combination of standards among them) leaves the
  // rate of the picture time.
  static constexpr LONG kPalSecam[] = {
      AnalogVideo_PAL_B,   AnalogVideo_PAL_D,    AnalogVideo_PAL_G,   AnalogVideo_PAL_H,
      AnalogVideo_PAL_I,   AnalogVideo_PAL_M,    AnalogVideo_PAL_N,   AnalogVideo_PAL_60,
      AnalogVideo_SECAM_B, AnalogVideo_SECAM_D,  AnalogVideo_SECAM_G, AnalogVideo_SECAM_H,
      AnalogVideo_SECAM_K, AnalogVideo_SECAM_K1, AnalogVideo_SECAM_L, AnalogVideo_SECAM_L1};
  const bool palSecam =
      std::find(std::begin(kPalSecam), std::end(kPalSecam), standard) != std::end(kPalSecam);
  if (standard == 0) {
    p.video_format = 5;
    code = 4;
    t = 333667;
  } else if (standard == AnalogVideo_NTSC_M || standard == AnalogVideo_NTSC_M_J ||
             standard == AnalogVideo_NTSC_433) {
    p.video_format = 2;
    code = 4;
    t = 333667;
  } else if (palSecam) {
    p.video_format = 1;
    code = 3;
    t = 400000;
  } else if (standard == AnalogVideo_PAL_N_COMBO) {
    p.video_format = 5;
    code = 3;
    t = 400000;
  }
  p.SetFrameRateCode(code);
  // For MPEG-1, the pel aspect ratio follows from the aspect index: 1 maps to 1, 2 to 12, 3 and 4
  // to 6, and anything else to 4.
  if (p.mpeg1) {
    const int a = p.aspect_ratio_information;
    p.pel_aspect_ratio = a == 1 ? 1 : a == 2 ? 12 : (a == 3 || a == 4) ? 6 : 4;
  }
  // Reached with video_format 0 only when neither the tuner branch nor an earlier setting chose
  // one. Code 3 gives 1, codes 4 and 5 give 2, and any other code gives 5.
  if (p.video_format == 0) p.video_format = code == 3 ? 1 : (code == 4 || code == 5) ? 2 : 5;
  p.Validate();
  return t;
}

// Works on a copy, so the stream writer cannot change the caller's parameters. MPEG-1 gets only
// the sequence header. The writer is byte-aligned before its count is read, and only the stored
// bytes of the 256-byte buffer are returned.
std::vector<BYTE> CTesselFilter::HeaderBytes(const MEncoderParameters& params) {
  MEncoderParameters p = params;
  std::vector<uint8_t> buffer(256);
  MBitWriter writer;
  writer.Reset(buffer.data(), buffer.size());
  MGenericStream stream(&writer, &p);
  stream.WriteSequenceHeader();
  if (!p.mpeg1) {
    stream.WriteSequenceExtension();
    stream.WriteSequenceDisplayExtension();
  }
  writer.Align();
  return std::vector<BYTE>(buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(writer.BytesStored()));
}

std::vector<BYTE> CTesselFilter::SequenceHeaderBytes() {
  return HeaderBytes(LiveParameters());
}

// Exactly one output type, at position 0. As a side effect, the live size (plain, coded and
// display) becomes the input bitmap's size, replacing any source-rectangle size CompleteConnect
// set.
HRESULT CTesselFilter::GetMediaType(int position, CMediaType* mt) {
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  // The picture size is the input's; the rest of the header is the live
  // settings as they stand (the start derives and checks them).
  MEncoderParameters p;
  {
    CAutoLock lock(&settingsLock_);
    live_.horizontal_size = live_.coded_width = live_.display_horizontal_size = inputWidth_;
    live_.vertical_size = live_.coded_height = live_.display_vertical_size = inputHeight_;
    p = live_;
  }
  return BuildOutputType(p, mt);
}

// The fixed part is copied only up to the sequence-header field, so the header bytes land right
// after it and the rest of the block stays zero. AvgTimePerFrame is the input's own picture time,
// not the one PrepareLiveParameters derives. The bit rate is cut to 32 bits.
HRESULT CTesselFilter::BuildOutputType(const MEncoderParameters& p, CMediaType* mt) {
  const std::vector<BYTE> header = HeaderBytes(p);
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetVariableSize();
  mt->SetTemporalCompression(TRUE);
  const DWORD bitRate = static_cast<DWORD>(p.bit_rate & 0xFFFFFFFF);
  if (p.mpeg1) {
    mt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    mt->SetFormatType(&FORMAT_MPEGVideo);
    BYTE* block = mt->AllocFormatBuffer(kMpeg1InfoBytes);
    if (block == nullptr) return E_OUTOFMEMORY;
    std::memset(block, 0, kMpeg1InfoBytes);
    MPEG1VIDEOINFO info{};
    info.hdr.dwBitRate = bitRate;
    info.hdr.AvgTimePerFrame = inputFrameTime_;
    info.hdr.bmiHeader.biSize = 40;
    info.hdr.bmiHeader.biWidth = p.horizontal_size;
    info.hdr.bmiHeader.biHeight = p.vertical_size;
    info.hdr.bmiHeader.biPlanes = 1;
    info.cbSequenceHeader = static_cast<DWORD>(header.size());
    std::memcpy(block, &info, offsetof(MPEG1VIDEOINFO, bSequenceHeader));
    std::memcpy(block + offsetof(MPEG1VIDEOINFO, bSequenceHeader), header.data(), header.size());
    return S_OK;
  }
  mt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt->SetFormatType(&FORMAT_MPEG2Video);
  BYTE* block = mt->AllocFormatBuffer(kMpeg2InfoBytes);
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memset(block, 0, kMpeg2InfoBytes);
  MPEG2VIDEOINFO info{};
  info.hdr.dwBitRate = bitRate;
  info.hdr.AvgTimePerFrame = inputFrameTime_;
  info.hdr.dwPictAspectRatioX = aspectX_;
  info.hdr.dwPictAspectRatioY = aspectY_;
  info.hdr.bmiHeader.biSize = 40;
  info.hdr.bmiHeader.biWidth = p.horizontal_size;
  info.hdr.bmiHeader.biHeight = p.vertical_size;
  info.hdr.bmiHeader.biPlanes = 1;
  info.hdr.bmiHeader.biBitCount = 8;
  info.cbSequenceHeader = static_cast<DWORD>(header.size());
  info.dwProfile = 2;
  info.dwLevel = 2;
  std::memcpy(block, &info, offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
  std::memcpy(block + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), header.data(), header.size());
  return S_OK;
}

HRESULT CTesselFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return E_UNEXPECTED;
  const MEncoderParameters& made = made_;
  // Mean bytes a picture from made_. Example: bit_rate 6144000 and frame_rate_x1001 30000 give
  // 6144000 * 4004 / 30000 / 8 = 102502, and 4x that is 410008, so the 8,000,000 floor decides.
  const int64_t meanPicture =
      made.frame_rate_x1001 == 0 ? 0 : static_cast<int64_t>(made.bit_rate) * 4004 / made.frame_rate_x1001 / 8;
  // A single byte-aligned buffer. An allocator that grants less than the size asked for fails the
  // connection.
  request->cBuffers = 1;
  request->cbAlign = 1;
  request->cbBuffer = static_cast<LONG>(
      std::max<int64_t>(kOutputBufferMinimum, std::min<int64_t>(4 * meanPicture, 0x7FFFFFFF)));
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < request->cbBuffer) return E_FAIL;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------
bool CTesselFilter::ReadNoiseReductionSetting() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorvel\\VE", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return true;
  WCHAR value[8] = {};
  // One character short of the buffer, so the value read always stays zero-terminated.
  DWORD size = sizeof(value) - sizeof(WCHAR);
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  // Longer than the buffer: read all the same, and not "1".
  if (status == ERROR_MORE_DATA) return false;
  if (status != ERROR_SUCCESS) return true;
  return type == REG_SZ && value[0] == u'1' && value[1] == 0;
}

bool CTesselFilter::IsPacked422() const {
  return inputSubtype_ == MEDIASUBTYPE_YUY2 || inputSubtype_ == MEDIASUBTYPE_UYVY;
}

// chroma422Mode_ is set before any reconnect, because CheckInputType reads it while the peer
// proposes types again. YV12 input in 4:2:2 mode reconnects only if the peer offered another
// subtype. Non-YV12 input outside 4:2:2 mode reconnects when the peer offers YV12. Each failure
// goes through Fail.
HRESULT CTesselFilter::SettingsCheck() {
  const MEncoderParameters& made = made_;
  chroma422Mode_ = made.chroma_format == 2;
  if (m_pInput->IsConnected()) {
    const bool yv12 = inputSubtype_ == MEDIASUBTYPE_YV12;
    bool reconnect = false;
    if (yv12 && chroma422Mode_) {
      if (!input_->OffersOther())
        return Fail(E_FAIL, "input media subtype do not compatible with 4:2:2 chroma format\r");
      reconnect = true;
    } else if (!yv12 && !chroma422Mode_ && input_->OffersYV12()) {
      reconnect = true;
    }
    if (reconnect && FAILED(ReconnectPin(m_pInput, nullptr)))
      return Fail(E_FAIL, "input media subtype do not compatible with 4:2:2 chroma format\r");
  }
  if (made.profile == 5 && made.M != 1)
    return Fail(E_FAIL, "Simple Profile does not allow B pictures (required for padding)\r");
  return S_OK;
}

HRESULT CTesselFilter::StartStreaming() {
  // The reducer is sized to the input picture. Its work buffer exists only for packed 4:2:2 input;
  // an empty buffer fails Receive's size check and so turns reduction off.
  noiseReducer_ = std::make_unique<CNoiseReducer>(inputWidth_, inputHeight_);
  noiseWork_.assign(IsPacked422() ? static_cast<size_t>(noiseReducer_->FrameBytes()) : 0, 0);
  noiseReductionOn_ = ReadNoiseReductionSetting();
  // Each run's first sample is the first: a type it carries is no change of
  // length from the last run's samples, whatever size those had.
  firstSample_ = true;
  // Receive compares each sample's length with the one before. Zero here means the run has no
  // earlier length.
  previousLength_ = currentLength_ = 0;
  {
    CAutoLock lock(&engineLock_);
    // Clears the hold a previous Stop or flush set, so the pool built next stays committed.
    inputHeld_ = false;
  }
  {
    // Pictures of at most 288 lines are coded progressive: the settings say
    // so from now on.
    CAutoLock lock(&settingsLock_);
    if (!live_.mpeg1 && live_.vertical_size <= 288) live_.progressive = live_.progressive_sequence = 1;
  }
  HRESULT hr = SettingsCheck();
  if (FAILED(hr)) return hr;
  // The graph calls Pause with its own lock held: the graph may be asked here.
  hr = BuildEncoder(true);
  if (FAILED(hr)) return hr;
  if (m_pOutput->IsConnected()) {
    PIN_INFO info{};
    if (SUCCEEDED(m_pOutput->GetConnected()->QueryPinInfo(&info)) && info.pFilter != nullptr) {
      IQuorMceSyncControl* sync = nullptr;
      if (SUCCEEDED(info.pFilter->QueryInterface(IID_IQuorMceSyncControl, reinterpret_cast<void**>(&sync)))) {
        if (sync_ != nullptr) sync_->Release();
        sync_ = sync;
      }
      info.pFilter->Release();
    }
  }
  // The rate table is indexed by frame-rate code, with 2500 for a code outside 1..8. The bit rate
  // goes in K times 1000: 6144000 >> 10 = 6000, so 6000000.
  if (sync_ != nullptr) {
    static constexpr LONG kRates[9] = {2500, 2397, 2400, 2500, 2997, 3000, 5000, 5994, 6000};
    const int code = engine_.frame_rate_code;
    const LONG rate = code >= 1 && code <= 8 ? kRates[code] : 2500;
    sync_->SetStreamInfo(MCESYNC_VIDEO, rate, static_cast<LONG>((engine_.bit_rate >> 10) * 1000));
  }
  // Probed once a run, after the engine exists. Receive reads it for every sample.
  externalInput_ = ProbeExternalInput();
  return S_OK;
}

// These three accessors take the engine lock because a format change inside Receive may be
// swapping the pool.
std::optional<MTesselFrameAllocator::Layout> CTesselFilter::InputLayout() {
  CAutoLock lock(&engineLock_);
  if (!allocator_) return std::nullopt;
  return allocator_->GetLayout();
}

bool CTesselFilter::InputPoolCommitted() {
  CAutoLock lock(&engineLock_);
  return allocator_ && allocator_->IsCommitted();
}

int32_t CTesselFilter::InputPictureWaiters() {
  CAutoLock lock(&engineLock_);
  return allocator_ ? allocator_->WaitingGetterCount() : 0;
}

// Upstream buffers are wrapped without a copy only with enough of them and a bitmap exactly the
// coded size. Packed 4:2:2 layouts have no wrapped variant. Any other subtype and chroma pairing
// gives no pool, which BuildEncoder reports as E_UNEXPECTED.
std::unique_ptr<MTesselFrameAllocator> CTesselFilter::MakeInputPool(int32_t count) {
  using Layout = MTesselFrameAllocator::Layout;
  // The bitmap's own height: a top-down bitmap (negative) is copied.
  const bool wrap = input_->ManyBuffers() && inputHeader_.biWidth == engine_.coded_width &&
                    inputHeader_.biHeight == engine_.coded_height;
  const GUID& s = inputSubtype_;
  Layout layout;
  if ((s == MEDIASUBTYPE_YV12 || s == MEDIASUBTYPE_I420) && engine_.chroma_format == 1) {
    const bool yv12 = s == MEDIASUBTYPE_YV12;
    layout = wrap ? (yv12 ? Layout::kYV12 : Layout::kI420) : (yv12 ? Layout::kYV12Copy : Layout::kI420Copy);
  } else if (s == MEDIASUBTYPE_Planar422 && engine_.chroma_format == 2) {
    layout = wrap ? Layout::kYV16 : Layout::kYV16Copy;
  } else if ((s == MEDIASUBTYPE_YUY2 || s == MEDIASUBTYPE_UYVY) && engine_.chroma_format != 3) {
    layout = s == MEDIASUBTYPE_YUY2 ? Layout::kYUY2 : Layout::kUYVY;
  } else if (s == MEDIASUBTYPE_RGB24 || s == MEDIASUBTYPE_RGB32 || s == MEDIASUBTYPE_ARGB32) {
    // Never connected (the input check takes no RGB), but a pool for it
    // exists all the same.
    return std::make_unique<MRGBFrameAllocator>(count, &engine_, inputHeader_, s);
  } else {
    return nullptr;
  }
  return std::make_unique<MTesselFrameAllocator>(count, &engine_, layout, inputHeader_);
}

void CTesselFilter::SetInputPool(std::unique_ptr<MTesselFrameAllocator> pool) {
  CAutoLock lock(&engineLock_);
  allocator_ = std::move(pool);
  // A stop or flush that came while the engine was rebuilt holds the new
  // pictures back as it did the old ones.
  if (allocator_ && inputHeld_) allocator_->Decommit();
}

// Leaves allocator_ null, so Receive sees no pool while the engine is torn down.
std::unique_ptr<MTesselFrameAllocator> CTesselFilter::TakeInputPool() {
  CAutoLock lock(&engineLock_);
  return std::move(allocator_);
}

// The tuner is asked only at the start of a run; a rebuild in Receive reuses the standard read
// then. The settings lock covers only the derivation, and the pipeline codes from engine_. Every
// failure path drops both pipeline and pool before Fail. The pool is committed before the pipeline
// starts.
HRESULT CTesselFilter::BuildEncoder(bool askTuner) {
  if (askTuner) tunerStandard_ = ReadTunerStandard();
  std::unique_ptr<MTesselFrameAllocator> pool;
  try {
    {
      // The settings answer what the build derives; the engine codes from
      // a copy of them.
      CAutoLock lock(&settingsLock_);
      frameTime_ = PrepareLiveParameters(tunerStandard_);
      engine_ = live_;
    }
    pipeline_ = CreatePipeline(&engine_, this);
    pool = MakeInputPool(pipeline_->GetInputPoolSize());
    if (!pool) {
      pipeline_.reset();
      return Fail(E_UNEXPECTED, nullptr);
    }
    if (MFailed(pool->Commit()) || FAILED(pipeline_->Start())) {
      pipeline_.reset();
      pool.reset();
      return Fail(E_OUTOFMEMORY, nullptr);
    }
  } catch (const MMpegEncoderException& e) {
    pipeline_.reset();
    pool.reset();
    return Fail(E_FAIL, e.Message());
  } catch (const std::bad_alloc&) {
    pipeline_.reset();
    pool.reset();
    return Fail(E_OUTOFMEMORY, nullptr);
  }
  MTesselFrameAllocator* const pictures = pool.get();
  SetInputPool(std::move(pool));
  // The compensation fills its copies like FillFrame, but without repeat-first-field and without
  // reading field order from sample flags.
  compensate_ = std::make_unique<CIntelligentCompensate>(
      pipeline_.get(), pictures, engine_,
      [this](MTesselFrame* frame, IMediaSample* sample, REFERENCE_TIME start) {
        frame->startTime = start;
        frame->hasTime = 1;
        frame->progressiveFrame = engine_.progressive;
        frame->repeatFirstField = 0;
        if (engine_.top_field_option != 0) frame->topFieldFirst = engine_.top_field_option == 1 ? 1 : 0;
        return SUCCEEDED(frame->LoadSample(sample));
      });
  compensationEnded_ = false;
  compensationSamples_ = 0;
  if (!compensationEnabled_ || FAILED(compensate_->Start())) {
    compensate_.reset();  // the filter goes on without it
  } else {
    // Code 3 gets a period of 1200000 and every other code 1001001.
    compensate_->SetPeriod(engine_.frame_rate_code == 3 ? 1200000 : 1001001);
  }
  return S_OK;
}

void CTesselFilter::TearDownEncoder() {
  // The compensation thread submits to the pipeline and takes from the
  // allocator: it goes first.
  if (compensate_) compensate_->Stop();
  compensate_.reset();
  std::unique_ptr<MTesselFrameAllocator> pool = TakeInputPool();
  // Decommitting wakes any Receive waiting for a picture before the pipeline stops.
  if (pool) pool->Decommit();
  // The pipeline gives back every picture it holds before the pool goes.
  if (pipeline_) pipeline_->Stop();
  pipeline_.reset();
  pool.reset();
}

HRESULT CTesselFilter::Stop() {
  // A Receive waiting for a free picture holds the receive lock the base
  // Stop takes: wake it first. The pool is reached under the engine lock: a
  // format change inside Receive may be replacing it.
  {
    CAutoLock lock(&engineLock_);
    // Makes a pool installed by a rebuild still in progress be decommitted too, through
    // SetInputPool.
    inputHeld_ = true;
    if (allocator_) allocator_->Decommit();
  }
  return CTransformFilter::Stop();
}

// Undoes StartStreaming: reducer, engine and sync interface go, and one count goes back to the
// instance semaphore.
HRESULT CTesselFilter::StopStreaming() {
  noiseReducer_.reset();
  noiseWork_.clear();
  noiseWork_.shrink_to_fit();
  TearDownEncoder();
  if (sync_ != nullptr) {
    sync_->Release();
    sync_ = nullptr;
  }
  if (instances_ != nullptr) ReleaseSemaphore(instances_, 1, nullptr);
  return S_OK;
}

// Codes 4 and 5 repeat the first field when the sample says so or the engine reports a time gap,
// and such a frame is marked progressive. With option 0, FIELD1FIRST means top field first only
// for video_format 1; for any other format the flag's absence means it.
void CTesselFilter::FillFrame(MTesselFrame* frame, IMediaSample*, REFERENCE_TIME start, REFERENCE_TIME stop) {
  const DWORD flags = m_pInput->SampleProps().dwTypeSpecificFlags;
  frame->startTime = start;
  frame->hasTime = 1;
  frame->progressiveFrame = engine_.progressive;
  const int code = engine_.frame_rate_code;
  if ((code == 4 || code == 5) &&
      ((flags & AM_VIDEO_FLAG_REPEAT_FIELD) != 0 || engine_.IsTimestampGap(start, stop) == 1)) {
    frame->repeatFirstField = 1;
    frame->progressiveFrame = 1;
  } else {
    frame->repeatFirstField = 0;
  }
  switch (engine_.top_field_option) {
    case 0: {
      const bool field1First = (flags & AM_VIDEO_FLAG_FIELD1FIRST) != 0;
      frame->topFieldFirst = (engine_.video_format == 1 ? field1First : !field1First) ? 1 : 0;
      break;
    }
    case 1:
      frame->topFieldFirst = 1;
      break;
    default:
      frame->topFieldFirst = 0;
      break;
  }
}

// Example: samples of 691200, 691200 and 345600 bytes. The first has no earlier length and passes
// without reduction. The second matches and may be noise-reduced. The third, if it carries a new
// type, is refused. Zero-length samples are dropped after their length is recorded.
HRESULT CTesselFilter::Receive(IMediaSample* sample) {
  const LONG length = sample->GetActualDataLength();
  if (firstSample_) {
    firstSample_ = false;
    currentLength_ = length;
  } else {
    previousLength_ = currentLength_;
    currentLength_ = length;
  }
  if (length <= 0) return S_OK;
  AM_MEDIA_TYPE* newType = nullptr;
  sample->GetMediaType(&newType);
  if (length == previousLength_) {
    // The reducer works on whole packed 4:2:2 pictures of its own size, and
    // what it wrote goes back: 2 x width x height bytes, the input's stride
    // x height (the engine takes even widths only).
    if (noiseReductionOn_ && !externalInput_ && IsPacked422() && noiseReducer_ &&
        static_cast<int64_t>(noiseWork_.size()) == noiseReducer_->FrameBytes() &&
        length >= noiseReducer_->FrameBytes()) {
      BYTE* data = nullptr;
      if (SUCCEEDED(sample->GetPointer(&data)) && data != nullptr) {
        noiseReducer_->Process(data, noiseWork_.data(), CNoiseReducer::kMode, 50, 50,
                               CNoiseReducer::kAdaptive);
        std::memcpy(data, noiseWork_.data(), noiseWork_.size());
      }
    }
  } else if (newType != nullptr && previousLength_ != 0) {
    // A new type with a new length is refused; the filter's first sample
    // (no length before it) is no change of length.
    DeleteMediaType(newType);
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Samples outside the media stream are passed downstream uncoded.
  if (m_pInput->SampleProps().dwStreamId != AM_STREAM_MEDIA) {
    if (newType != nullptr) DeleteMediaType(newType);
    return m_pOutput->Deliver(sample);
  }
  if (!pipeline_ || !allocator_ || pipeline_->IsStopped()) {
    if (newType != nullptr) DeleteMediaType(newType);
    NotifyEvent(EC_ERRORABORT, E_UNEXPECTED, 0);
    return E_UNEXPECTED;
  }
  if (newType != nullptr) {
    CMediaType changed(*newType);
    DeleteMediaType(newType);
    if (CheckInputType(&changed) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    const GUID oldSubtype = inputSubtype_;
    const LONG oldWidth = inputWidth_, oldHeight = inputHeight_;
    const REFERENCE_TIME oldTime = inputFrameTime_;
    const DWORD oldX = aspectX_, oldY = aspectY_;
    // Through the filter's SetMediaType, this updates the input fields compared just below.
    m_pInput->SetMediaType(&changed);
    VideoFormat f;
    ReadVideoFormat(&changed, &f);
    const bool rect = !RectEmpty(f.source);
    const LONG pictureWidth = rect ? f.source.right - f.source.left : f.bmi.biWidth;
    const LONG pictureHeight = AbsHeight(rect ? f.source.bottom - f.source.top : f.bmi.biHeight);
    const MEncoderParameters live = LiveParameters();
    // Any change of subtype, size, picture time, aspect or coded size rebuilds the engine. An
    // identical type leaves the running engine as it is.
    if (oldSubtype != inputSubtype_ || oldWidth != inputWidth_ || oldHeight != inputHeight_ ||
        oldTime != inputFrameTime_ || oldX != aspectX_ || oldY != aspectY_ ||
        pictureWidth != live.horizontal_size || pictureHeight != live.vertical_size) {
      // The old engine codes what it holds, then a new one is built (the
      // compensation thread stops with the old one and starts with the new;
      // it stops first, so nothing is submitted after the drain).
      if (compensate_) compensate_->Stop();
      pipeline_->EndOfStream();
      TearDownEncoder();
      {
        // The new engine codes the samples' pictures: the settings answer
        // their size, as after a connection.
        CAutoLock lock(&settingsLock_);
        live_.horizontal_size = live_.coded_width = live_.display_horizontal_size = inputWidth_;
        live_.vertical_size = live_.coded_height = live_.display_vertical_size = inputHeight_;
      }
      // The tuner is not asked again here: the pin lock held in Receive is not the graph's.
      const HRESULT hr = BuildEncoder(false);
      if (FAILED(hr)) {
        NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
    }
  }
  // The picture is taken once the engine that codes it exists.
  MTesselFrame* frame = allocator_->GetTesselFrame();
  if (frame == nullptr) return S_OK;  // decommitted: a flush or stop is under way
  // Everything read from the sample lies within it.
  if (length < frame->RequiredBytes()) {
    frame->Release();
    SetError("input sample is shorter than its picture\r");
    return VFW_E_SAMPLE_REJECTED;
  }
  // The times are read before the compensation hears of the sample: from
  // then on it may copy the sample, and each copy stamps it with the copy's
  // time.
  REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  if (compensate_) {
    compensate_->SampleArrived(sample, start);
    ++compensationSamples_;
  }
  // When the build left no picture time, the first coded sample's own duration stands in.
  if (frameTime_ == 0) frameTime_ = stop - start;
  FillFrame(frame, sample, start, stop);
  const HRESULT loaded = frame->LoadSample(sample);
  if (FAILED(loaded)) {
    frame->Release();
    return loaded;
  }
  // The force-intra flag is never set here: the running sum stays 0.
  pipeline_->SubmitFrame(frame, sample);
  return S_OK;
}

HRESULT CTesselFilter::EndOfStream() {
  // Nothing follows the end of the stream: no copies of its last picture
  // after the sequence end either. A flush starts the stream again, and the
  // compensation with it.
  if (compensate_) {
    compensate_->Stop();
    compensationEnded_ = true;
  }
  // The pipeline codes what it holds before the end of stream goes downstream.
  if (pipeline_) pipeline_->EndOfStream();
  return CTransformFilter::EndOfStream();
}

HRESULT CTesselFilter::BeginFlush() {
  // Takes no receive lock (a Receive waiting for a picture holds it); the
  // engine lock keeps a format change from replacing the pool meanwhile.
  {
    CAutoLock lock(&engineLock_);
    inputHeld_ = true;
    if (allocator_) allocator_->Decommit();
  }
  return CTransformFilter::BeginFlush();
}

// Runs under the receive lock, so no Receive overlaps the flush and recommit. Compensation
// restarts only when EndOfStream stopped it.
HRESULT CTesselFilter::EndFlush() {
  CAutoLock lock(&m_csReceive);
  if (pipeline_) pipeline_->Flush();
  {
    CAutoLock engine(&engineLock_);
    inputHeld_ = false;
    if (allocator_) allocator_->Commit();
  }
  if (compensate_ && compensationEnded_) {
    compensationEnded_ = false;
    if (FAILED(compensate_->Start())) compensate_.reset();  // the filter goes on without it
  }
  return CTransformFilter::EndFlush();
}

// ---------------------------------------------------------------------------
// MEncoderNotify
// ---------------------------------------------------------------------------
std::uint8_t* CTesselFilter::GetOutputBuffer(std::int32_t* capacity) {
  // The output lock stays held after a successful return until DeliverOutput releases it. Each
  // non-null buffer must therefore be followed by exactly one DeliverOutput, and a failure here
  // releases the lock itself.
  outputLock_.Lock();
  IMediaSample* sample = nullptr;
  if (FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || sample == nullptr) {
    outputLock_.Unlock();
    return nullptr;
  }
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || data == nullptr) {
    sample->Release();
    outputLock_.Unlock();
    return nullptr;
  }
  AM_MEDIA_TYPE* mt = nullptr;
  // A type attached to the delivery sample becomes the output pin's type before the engine writes
  // into it.
  if (sample->GetMediaType(&mt) == S_OK && mt != nullptr) {
    const CMediaType type(*mt);
    m_pOutput->SetMediaType(&type);
    DeleteMediaType(mt);
  }
  outputSample_ = sample;
  *capacity = sample->GetSize();
  return data;
}

// Uses the sample GetOutputBuffer kept. Without one, it only releases the lock. Each picture's
// sample is a sync point stamped start to start + 1. The result of Deliver is not passed on, and
// S_OK is returned.
MHResult CTesselFilter::DeliverOutput(MFrame* picture, std::int32_t byteCount) {
  IMediaSample* sample = outputSample_;
  outputSample_ = nullptr;
  if (sample == nullptr) {
    outputLock_.Unlock();
    return E_UNEXPECTED;
  }
  if (picture != nullptr) {
    REFERENCE_TIME start = picture->startTime;
    REFERENCE_TIME stop = start + 1;
    sample->SetSyncPoint(TRUE);
    sample->SetTime(&start, &stop);
  }
  sample->SetActualDataLength(byteCount);
  if (sync_ != nullptr && picture != nullptr) {
    sync_->AddTimeStamp(MCESYNC_VIDEO, 1, picture->startTime, picture->pictureType);
    LONG answer[2] = {0, 0};
    // The answer to QuerySync is not read.
    sync_->QuerySync(MCESYNC_VIDEO, answer);
  }
  m_pOutput->Deliver(sample);
  sample->Release();
  outputLock_.Unlock();
  return S_OK;
}

// Engine errors are only counted; coding goes on.
MHResult CTesselFilter::NotifyError(MHResult) {
  ++errors_;
  return S_OK;
}
