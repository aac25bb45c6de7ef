// Media types and CMediaType.
#include "platform/dshow/mtype.h"

#include "platform/com/objbase.h"

// Releases what the record owns but not the record itself. Afterwards cbFormat is 0 and both
// pointers are null, so a second call does nothing.
void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0) CoTaskMemFree(mt.pbFormat);
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// Only for records from the task allocator, such as those from CreateMediaType or
// IEnumMediaTypes::Next; null is ignored.
void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  *target = *source;
  if (source->cbFormat != 0) {
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    // On failure the target holds no block and no pUnk, so freeing it later releases nothing of
    // the source's.
    if (target->pbFormat == nullptr) {
      target->cbFormat = 0;
      target->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
  }
  if (target->pUnk != nullptr) target->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
  // The record comes from the task allocator so DeleteMediaType can free it; if the copy fails it
  // is freed here and null returned.
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (mt == nullptr) return nullptr;
  if (FAILED(CopyMediaType(mt, source))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

CMediaType::CMediaType() {
  InitMediaType();
}

CMediaType::CMediaType(const GUID* majorType) {
  InitMediaType();
  majortype = *majorType;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& source, HRESULT* phr) {
  InitMediaType();
  // Success leaves phr untouched, so a caller checking it must set it beforehand.
  const HRESULT hr = CopyMediaType(this, &source);
  if (phr != nullptr && FAILED(hr)) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& source, HRESULT* phr)
    : CMediaType(static_cast<const AM_MEDIA_TYPE&>(source), phr) {}

CMediaType::~CMediaType() {
  FreeMediaType(*this);
}

void CMediaType::InitMediaType() {
  // Zeroes only the AM_MEDIA_TYPE part and drops any block or pUnk without freeing them, so an
  // owning object must free first.
  std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
  lSampleSize = 1;
  bFixedSizeSamples = TRUE;
}

CMediaType& CMediaType::operator=(const CMediaType& source) {
  Set(source);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& source) {
  Set(source);
  return *this;
}

HRESULT CMediaType::Set(const CMediaType& source) {
  return Set(static_cast<const AM_MEDIA_TYPE&>(source));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& source) {
  // Without this check FreeMediaType would free the very block about to be copied.
  if (&source == this) return S_OK;
  FreeMediaType(*this);
  const HRESULT hr = CopyMediaType(this, &source);
  // A failed copy leaves the object initialised and owning nothing, rather than half-copied.
  if (FAILED(hr)) InitMediaType();
  return hr;
}

bool CMediaType::operator==(const CMediaType& other) const {
  // Only the three GUIDs and the format bytes take part; the sample-size fields and pUnk are
  // ignored.
  return majortype == other.majortype && subtype == other.subtype && formattype == other.formattype &&
         cbFormat == other.cbFormat &&
         (cbFormat == 0 || std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0);
}

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  // The same size reuses and zeroes the existing block. Any other size allocates first and frees
  // the old block only after that succeeds, so a failure leaves the old format in place.
  if (cbFormat == length && pbFormat != nullptr) {
    std::memset(pbFormat, 0, length);
    return pbFormat;
  }
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, length);
  if (cbFormat != 0) CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, length);
  if (cbFormat != 0) {
    // Copies the smaller length: growing 8 bytes to 12 keeps the 8 and leaves 4 zeroed, shrinking
    // 12 to 8 keeps the first 8.
    std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
  }
  pbFormat = block;
  cbFormat = length;
  return block;
}

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
  if (AllocFormatBuffer(length) == nullptr) return FALSE;
  std::memcpy(pbFormat, format, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  if (cbFormat != 0) CoTaskMemFree(pbFormat);
  cbFormat = 0;
  pbFormat = nullptr;
}

BOOL CMediaType::MatchesPartial(const CMediaType* partial) const {
  // GUID_NULL in the partial type skips that check; a set formattype also demands an equal format
  // length and equal bytes.
  if (partial->majortype != GUID_NULL && majortype != partial->majortype) return FALSE;
  if (partial->subtype != GUID_NULL && subtype != partial->subtype) return FALSE;
  if (partial->formattype != GUID_NULL) {
    if (formattype != partial->formattype || cbFormat != partial->cbFormat) return FALSE;
    if (cbFormat != 0 && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}
