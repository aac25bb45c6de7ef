// Media samples and the memory allocator.
#include <cstdlib>

#include "platform/dshow/amfilter.h"

// ---------------------------------------------------------------------------
// CMediaSample
// ---------------------------------------------------------------------------
CMediaSample::CMediaSample(const char*, CBaseAllocator* allocator, HRESULT*, BYTE* buffer, LONG length)
    : m_pBuffer(buffer), m_cbBuffer(length), m_pAllocator(allocator) {}

// Frees a media type still attached when the sample itself is destroyed. On the normal path
// Release has already dropped it.
CMediaSample::~CMediaSample() {
  if (m_pMediaType != nullptr) DeleteMediaType(m_pMediaType);
}

// Every accepted id returns the same IMediaSample2 pointer.
HRESULT CMediaSample::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2)
    return GetInterface(static_cast<IMediaSample2*>(this), object);
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

// A count of zero does not delete the sample. The sample goes back to its allocator's free list,
// and GetBuffer later sets its count to 1 again.
ULONG CMediaSample::Release() {
  const LONG left = InterlockedDecrement(&m_cRef);
  if (left == 0) {
    // Back to the allocator, clean for its next user.
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_bMediaTimeValid = false;
    m_dwStreamId = AM_STREAM_MEDIA;
    if (m_pMediaType != nullptr) {
      DeleteMediaType(m_pMediaType);
      m_pMediaType = nullptr;
    }
    // Runs after the reset, so the next holder never sees flags, times or a type left from this
    // one.
    m_pAllocator->ReleaseBuffer(this);
  }
  return static_cast<ULONG>(left);
}

// Sets the data length to the full new buffer.
HRESULT CMediaSample::SetPointer(BYTE* buffer, LONG length) {
  if (length < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = buffer;
  m_cbBuffer = length;
  m_lActual = length;
  return S_OK;
}

HRESULT CMediaSample::GetPointer(BYTE** buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = m_pBuffer;
  return S_OK;
}

LONG CMediaSample::GetSize() {
  return m_cbBuffer;
}

HRESULT CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (start == nullptr || end == nullptr) return E_POINTER;
  if (!(m_dwFlags & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = m_Start;
  // With no stop time, the end is reported as start + 1. For example, start 240000 reads back an
  // end of 240001.
  if (!(m_dwFlags & AM_SAMPLE_STOPVALID)) {
    *end = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *end = m_End;
  return S_OK;
}

// A null start clears both times; a null end keeps the start but drops the stop time.
HRESULT CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (start == nullptr) {
    m_dwFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    return S_OK;
  }
  m_Start = *start;
  m_dwFlags |= AM_SAMPLE_TIMEVALID;
  if (end != nullptr) {
    m_End = *end;
    m_dwFlags |= AM_SAMPLE_STOPVALID;
  } else {
    m_dwFlags &= ~AM_SAMPLE_STOPVALID;
  }
  return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() {
  return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetSyncPoint(BOOL syncPoint) {
  m_dwFlags = syncPoint ? (m_dwFlags | AM_SAMPLE_SPLICEPOINT) : (m_dwFlags & ~AM_SAMPLE_SPLICEPOINT);
  return S_OK;
}

HRESULT CMediaSample::IsPreroll() {
  return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetPreroll(BOOL preroll) {
  m_dwFlags = preroll ? (m_dwFlags | AM_SAMPLE_PREROLL) : (m_dwFlags & ~AM_SAMPLE_PREROLL);
  return S_OK;
}

LONG CMediaSample::GetActualDataLength() {
  return m_lActual;
}

// The length must lie within 0..GetSize(); for a 4608-byte buffer, 4609 is refused.
HRESULT CMediaSample::SetActualDataLength(LONG length) {
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** mt) {
  if (mt == nullptr) return E_POINTER;
  // A stored type without the TYPECHANGED flag, or the flag without a stored type, both count as
  // no type change.
  if (!(m_dwFlags & AM_SAMPLE_TYPECHANGED) || m_pMediaType == nullptr) {
    *mt = nullptr;
    return S_FALSE;
  }
  *mt = CreateMediaType(m_pMediaType);
  return *mt != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Any earlier type is freed first. Passing null, or failing to copy, leaves the sample with no
// type and the flag cleared.
HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* mt) {
  if (m_pMediaType != nullptr) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
  }
  if (mt == nullptr) {
    m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
    return S_OK;
  }
  m_pMediaType = CreateMediaType(mt);
  if (m_pMediaType == nullptr) {
    m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= AM_SAMPLE_TYPECHANGED;
  return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() {
  return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetDiscontinuity(BOOL discontinuity) {
  m_dwFlags =
      discontinuity ? (m_dwFlags | AM_SAMPLE_DATADISCONTINUITY) : (m_dwFlags & ~AM_SAMPLE_DATADISCONTINUITY);
  return S_OK;
}

// m_MediaEnd holds the length rather than the end, so the end is rebuilt here. For example, start
// 100 and end 250 are stored as 100 and 150.
HRESULT CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (start == nullptr || end == nullptr) return E_POINTER;
  if (!m_bMediaTimeValid) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = m_MediaStart;
  *end = m_MediaStart + m_MediaEnd;
  return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (start == nullptr) {
    m_bMediaTimeValid = false;
    return S_OK;
  }
  // A start without an end is refused; an end before its start is refused as well.
  if (end == nullptr) return E_POINTER;
  if (*end < *start) return VFW_E_START_TIME_AFTER_END;
  m_MediaStart = *start;
  m_MediaEnd = static_cast<LONG>(*end - *start);
  m_bMediaTimeValid = true;
  return S_OK;
}

// Copies at most the caller's size, so a shorter caller structure receives only its leading
// fields. cbData reports how many bytes were written.
HRESULT CMediaSample::GetProperties(DWORD size, BYTE* properties) {
  if (properties == nullptr) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  p.cbData = size < sizeof(p) ? size : sizeof(p);
  p.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
  p.dwSampleFlags = m_dwFlags;
  p.lActual = m_lActual;
  p.tStart = m_Start;
  p.tStop = m_End;
  p.dwStreamId = m_dwStreamId;
  // The type pointer is lent, not copied, and only while the TYPECHANGED flag is set.
  p.pMediaType = (m_dwFlags & AM_SAMPLE_TYPECHANGED) ? m_pMediaType : nullptr;
  p.pbBuffer = m_pBuffer;
  p.cbBuffer = m_cbBuffer;
  std::memcpy(properties, &p, p.cbData);
  return S_OK;
}

HRESULT CMediaSample::SetProperties(DWORD size, const BYTE* properties) {
  if (properties == nullptr) return E_POINTER;
  AM_SAMPLE2_PROPERTIES p{};
  // A short input leaves the remaining fields zero.
  std::memcpy(&p, properties, size < sizeof(p) ? size : sizeof(p));
  // The buffer cannot be swapped through properties: it must be null or the sample's own buffer.
  if (p.pbBuffer != nullptr && p.pbBuffer != m_pBuffer) return E_INVALIDARG;
  if (p.lActual > m_cbBuffer || p.lActual < 0) return VFW_E_BUFFER_OVERFLOW;
  m_dwTypeSpecificFlags = p.dwTypeSpecificFlags;
  // TYPECHANGED is only set through SetMediaType below, so the flag and the stored type stay in
  // step.
  m_dwFlags = p.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED;
  m_lActual = p.lActual;
  m_Start = p.tStart;
  m_End = p.tStop;
  m_dwStreamId = p.dwStreamId;
  if (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED) return SetMediaType(p.pMediaType);
  return S_OK;
}

// ---------------------------------------------------------------------------
// CBaseAllocator
// ---------------------------------------------------------------------------
CBaseAllocator::CBaseAllocator(const char* name, IUnknown* outer, HRESULT* phr) : CUnknown(name, outer) {
  // The semaphore starts at zero. Waiters in GetBuffer block on it, and ReleaseBuffer or Decommit
  // releases one count per waiter.
  m_hSem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (m_hSem == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
}

CBaseAllocator::~CBaseAllocator() {
  if (m_hSem != nullptr) CloseHandle(m_hSem);
}

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(riid, object);
}

// The base accepts the request unchanged. It refuses while committed or while any buffer is still
// out.
HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != static_cast<LONG>(m_lFree.size())) return VFW_E_BUFFERS_OUTSTANDING;
  *actual = *request;
  m_lSize = request->cbBuffer;
  m_lCount = request->cBuffers;
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* properties) {
  if (properties == nullptr) return E_POINTER;
  CAutoLock lock(&m_cs);
  properties->cbBuffer = m_lSize;
  properties->cBuffers = m_lCount;
  properties->cbAlign = m_lAlignment;
  properties->cbPrefix = m_lPrefix;
  return S_OK;
}

// Needs a positive count, size and alignment before committing.
HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
  // Buffers still out: the memory stays until they are back.
  if (m_lFree.size() != static_cast<size_t>(m_lAllocated)) return E_FAIL;
  return S_OK;
}

// Committing twice succeeds and changes nothing.
HRESULT CBaseAllocator::Commit() {
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return S_OK;
  // Commit during a deferred decommit takes the allocator back into use, and its memory is still
  // in place.
  if (m_bDecommitInProgress) {
    m_bDecommitInProgress = FALSE;
    m_bCommitted = TRUE;
    return S_OK;
  }
  const HRESULT hr = Alloc();
  if (FAILED(hr)) return hr;
  m_bCommitted = TRUE;
  return S_OK;
}

// Decommit takes effect at once for GetBuffer. The memory goes back only when every buffer is
// home, either now or in the ReleaseBuffer that returns the last one.
HRESULT CBaseAllocator::Decommit() {
  CAutoLock lock(&m_cs);
  if (!m_bCommitted) return S_OK;
  m_bCommitted = FALSE;
  if (static_cast<LONG>(m_lFree.size()) < m_lAllocated) {
    m_bDecommitInProgress = TRUE;
  } else {
    Free();
  }
  // Every waiter wakes and finds the allocator decommitted.
  if (m_lWaiting != 0) {
    ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
    m_lWaiting = 0;
  }
  return S_OK;
}

// Free samples are handed out last-in first-out. The lock is dropped before waiting, so
// ReleaseBuffer can take it to return a buffer.
HRESULT CBaseAllocator::GetBuffer(IMediaSample** buffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = nullptr;
  CMediaSample* sample = nullptr;
  for (;;) {
    {
      CAutoLock lock(&m_cs);
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (!m_lFree.empty()) {
        sample = m_lFree.back();
        m_lFree.pop_back();
        break;
      }
      // With AM_GBF_NOWAIT, an empty free list fails at once instead of blocking.
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      ++m_lWaiting;
    }
    // After waking, the loop checks again: the buffer may have gone to another waiter, or the
    // allocator may have been decommitted, which returns VFW_E_NOT_COMMITTED.
    WaitForSingleObject(m_hSem, INFINITE);
  }
  // Set directly because a sample on the free list has a count of zero.
  sample->m_cRef = 1;
  *buffer = sample;
  // The allocator lives while its buffers are out.
  AddRef();
  return S_OK;
}

// Called from CMediaSample::Release when a count reaches zero.
HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* buffer) {
  if (buffer == nullptr) return E_POINTER;
  {
    CAutoLock lock(&m_cs);
    m_lFree.push_back(static_cast<CMediaSample*>(buffer));
    // Wakes every waiter; they compete for the lock, and those that find the list empty again wait
    // once more.
    if (m_lWaiting != 0) {
      ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
      m_lWaiting = 0;
    }
    // The last buffer home completes a deferred decommit.
    if (m_bDecommitInProgress && static_cast<LONG>(m_lFree.size()) == m_lAllocated) {
      Free();
      m_bDecommitInProgress = FALSE;
    }
  }
  // Done outside the lock: this may drop the final reference and destroy the allocator, lock
  // included.
  Release();
  return S_OK;
}

// Buffers handed out and not yet returned.
LONG CBaseAllocator::Outstanding() {
  CAutoLock lock(&m_cs);
  return m_lAllocated - static_cast<LONG>(m_lFree.size());
}

LONG CBaseAllocator::Waiting() {
  CAutoLock lock(&m_cs);
  return m_lWaiting;
}

// ---------------------------------------------------------------------------
// CMemAllocator
// ---------------------------------------------------------------------------
CMemAllocator::CMemAllocator(const char* name, IUnknown* outer, HRESULT* phr)
    : CBaseAllocator(name, outer, phr) {}

// Decommit alone only calls the no-op Free, so ReallyFree is needed to release the samples and
// memory.
CMemAllocator::~CMemAllocator() {
  Decommit();
  ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* allocator = new (std::nothrow) CMemAllocator("memory allocator", outer, phr);
  if (allocator == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return allocator;
}

// Both the size checks and the state checks come before any change, so a refused request leaves
// the earlier settings in place.
HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  // Alignment a power of two; each buffer (with its prefix) a whole number of alignments.
  if (request->cbAlign <= 0 || (request->cbAlign & (request->cbAlign - 1)) != 0) return VFW_E_BADALIGN;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
  CAutoLock lock(&m_cs);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != static_cast<LONG>(m_lFree.size())) return VFW_E_BUFFERS_OUTSTANDING;
  // Rounds buffer plus prefix up to whole alignments. For example, 100 bytes, prefix 4 and
  // alignment 16 give (104 + 15) / 16 * 16 = 112, so 108 is granted; with prefix 0 the same
  // request grants 112.
  const int64_t whole = (static_cast<int64_t>(request->cbBuffer) + request->cbPrefix + request->cbAlign - 1) /
                        request->cbAlign * request->cbAlign;
  // Both one buffer and all buffers together must fit in a LONG; the 64-bit arithmetic lets the
  // check itself avoid overflow.
  if (whole > 0x7FFFFFFF || whole * request->cBuffers > 0x7FFFFFFFLL) return E_OUTOFMEMORY;
  ALLOCATOR_PROPERTIES granted = *request;
  granted.cbBuffer = static_cast<LONG>(whole - request->cbPrefix);
  m_lSize = granted.cbBuffer;
  m_lCount = granted.cBuffers;
  m_lAlignment = granted.cbAlign;
  m_lPrefix = granted.cbPrefix;
  m_bChanged = TRUE;
  *actual = granted;
  return S_OK;
}

HRESULT CMemAllocator::Alloc() {
  CAutoLock lock(&m_cs);
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  // Memory from an earlier commit is reused unless SetProperties changed the settings since.
  if (m_pBuffer != nullptr && !m_bChanged) return S_OK;
  ReallyFree();
  const size_t stride = static_cast<size_t>(m_lSize) + static_cast<size_t>(m_lPrefix);
  const size_t bytes = stride * static_cast<size_t>(m_lCount);
  // At least 16-byte alignment. The size is rounded up to a multiple of it, as aligned_alloc
  // requires, plus one extra unit.
  const size_t align = static_cast<size_t>(m_lAlignment < 16 ? 16 : m_lAlignment);
  m_pBuffer = static_cast<BYTE*>(std::aligned_alloc(align, (bytes + align - 1) / align * align + align));
  if (m_pBuffer == nullptr) return E_OUTOFMEMORY;
  for (LONG i = 0; i < m_lCount; ++i) {
    // Each stride is a whole number of alignments, so every region starts aligned, and the data
    // begins after its prefix.
    BYTE* at = m_pBuffer + stride * static_cast<size_t>(i) + static_cast<size_t>(m_lPrefix);
    auto* sample = new (std::nothrow) CMediaSample("sample", this, &hr, at, m_lSize);
    if (sample == nullptr) {
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    m_lFree.push_back(sample);
    ++m_lAllocated;
  }
  m_bChanged = FALSE;
  return S_OK;
}

void CMemAllocator::Free() {
  // Memory is kept for the next Commit; ReallyFree gives it back.
}

// Frees only samples on the free list; m_lAllocated returns to zero so that the next Alloc builds
// a fresh set.
void CMemAllocator::ReallyFree() {
  for (CMediaSample* sample : m_lFree) delete sample;
  m_lFree.clear();
  m_lAllocated = 0;
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}
