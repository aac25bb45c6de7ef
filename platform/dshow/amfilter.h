// The filter, pin, enumerator, sample and allocator base classes.
#pragma once

#include <atomic>
#include <vector>

#include "platform/dshow/combase.h"
#include "platform/dshow/mtype.h"
#include "platform/dshow/wxutil.h"

// Declared ahead of CBaseFilter because the filter names it as a friend and returns it from GetPin
// before its own definition further down.
class CBasePin;

// Derived filters supply their pins through GetPinCount and GetPin. The pins read m_State through
// their m_pFilter pointer, so there is one state per filter and none per pin.
class CBaseFilter : public CUnknown, public IBaseFilter {
  friend class CBasePin;

 public:
  // phr defaults to nullptr, so a caller may leave it out. The lock and the class id are kept in
  // m_pLock and m_clsid.
  CBaseFilter(const char* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid, HRESULT* phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  // IPersist
  HRESULT GetClassID(CLSID* clsid) override;
  // IMediaFilter
  HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;
  // Stop deactivates the connected pins, Pause activates them from Stopped,
  // Run pauses first when stopped and runs the connected pins.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  // IBaseFilter
  HRESULT EnumPins(IEnumPins** pins) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* info) override;
  // The graph is kept without a reference (it holds the filter).
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT QueryVendorInfo(LPWSTR* vendorInfo) override;

  // Pin indexes run from 0 to GetPinCount() - 1. EnumPins and FindPin use this pair to reach the
  // pins.
  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int index) = 0;
  // Sends an event to the graph (EC_COMPLETE names this filter).
  HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
  // Asks the graph to reconnect a pin (with mt, or by negotiation).
  HRESULT ReconnectPin(IPin* pin, const AM_MEDIA_TYPE* mt);
  IFilterGraph* GetFilterGraph() const { return m_pGraph; }
  // Paused and Running both count as active, so IsActive is exactly the negation of IsStopped.
  BOOL IsStopped() const { return m_State == State_Stopped; }
  BOOL IsActive() const { return m_State != State_Stopped; }
  LONG GetPinVersion() const { return m_PinVersion; }
  // The increment is interlocked, so a pin change made on one thread is seen whole by an
  // enumerator comparing versions on another.
  void IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

 protected:
  // Read by streaming threads while the graph changes it.
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;
  // The start time last passed to Run; it stays 0 until then.
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec* m_pLock;
  WCHAR* m_pName = nullptr;
  IFilterGraph* m_pGraph = nullptr;
  IMediaEventSink* m_pSink = nullptr;
  // Starts at 1 and only grows through IncrementPinVersion.
  LONG m_PinVersion = 1;
};

// Derived pins must supply CheckMediaType; the other connection hooks are virtual with defaults. A
// pin has no state of its own and asks its filter through m_pFilter.
class CBasePin : public CUnknown, public IPin {
 public:
  CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  // A pin's references are its filter's.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // IPin
  HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* dir) override;
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** types) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT EndOfStream() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // The pin's own decisions.
  virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
  // Stores the agreed type; CurrentMediaType reads it back from m_mt.
  virtual HRESULT SetMediaType(const CMediaType* mt);
  virtual HRESULT CheckConnect(IPin* pin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin* receivePin);
  // S_OK with a type at that position, VFW_S_NO_MORE_ITEMS past the end.
  virtual HRESULT GetMediaType(int position, CMediaType* mt);
  virtual LONG GetMediaTypeVersion();
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME start);

  // A pin counts as connected exactly while m_Connected is non-null.
  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }
  // Reads the filter's atomic state, so it can be called from a streaming thread.
  BOOL IsStopped() const { return m_pFilter->m_State == State_Stopped; }
  // Returns a reference to m_mt, which stays valid only while the pin lives and the type is not
  // replaced.
  const CMediaType& CurrentMediaType() const { return m_mt; }
  LPWSTR Name() const { return m_pName; }
  HRESULT DisconnectInternal();
  // The start, stop and rate below default to 0, the largest REFERENCE_TIME and 1.0.
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }

 protected:
  // These three take the peer pin and an optional partial type; TryMediaTypes also takes an
  // enumerator of candidate types to work through.
  HRESULT AgreeMediaType(IPin* receivePin, const CMediaType* mt);
  HRESULT TryMediaTypes(IPin* receivePin, const CMediaType* mt, IEnumMediaTypes* types);
  HRESULT AttemptConnection(IPin* receivePin, const CMediaType* mt);

  WCHAR* m_pName;
  IPin* m_Connected = nullptr;
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  // Atomic because streaming threads read it (CheckStreaming fails after a run-time error) while
  // other threads set it.
  std::atomic<bool> m_bRunTimeError{false};
  // Both policy flags default to false; derived pins opt in.
  bool m_bCanReconnectWhenActive = false;
  bool m_bTryMyTypesFirst = false;
  CBaseFilter* m_pFilter;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  // 0x7FFFFFFFFFFFFFFF is the largest signed 64-bit value, so by default the segment has no end.
  REFERENCE_TIME m_tStop = 0x7FFFFFFFFFFFFFFFLL;
  double m_dRate = 1.0;
};

// Counts its own references in refs_ instead of going through CUnknown. It starts at 1, so a new
// enumerator is already held once by whoever created it.
class CEnumPins final : public IEnumPins {
 public:
  // A non-null copy gives Clone its starting point.
  explicit CEnumPins(CBaseFilter* filter, const CEnumPins* copy = nullptr);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumPins** copy) override;

 private:
  // Private, so the object can only delete itself, through Release.
  ~CEnumPins();
  CBaseFilter* filter_;
  std::vector<IPin*> pins_;
  // Index into pins_; size_t to match the vector.
  size_t position_ = 0;
  // A LONG, the same type GetPinVersion returns.
  LONG version_;
  volatile LONG refs_ = 1;
};

// Built the same way as CEnumPins, with a count that starts at 1 and a private destructor. It
// walks the pin's GetMediaType positions instead of a vector.
class CEnumMediaTypes final : public IEnumMediaTypes {
 public:
  explicit CEnumMediaTypes(CBasePin* pin, const CEnumMediaTypes* copy = nullptr);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumMediaTypes** copy) override;

 private:
  ~CEnumMediaTypes();
  CBasePin* pin_;
  // An int, to match the position argument of CBasePin::GetMediaType.
  int position_ = 0;
  // A LONG, the same type CBasePin::GetMediaTypeVersion returns.
  LONG version_;
  volatile LONG refs_ = 1;
};

class CBaseAllocator;

// A buffer of an allocator: goes back to it when its last reference goes.
class CMediaSample : public IMediaSample2 {
 public:
  // buffer and length default to null and 0; SetPointer can attach memory later.
  CMediaSample(const char* name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr,
               LONG length = 0);
  virtual ~CMediaSample();
  // Copying is deleted: a sample has one allocator and one reference count, and a copy would
  // return twice.
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetPointer(BYTE** buffer) override;
  LONG GetSize() override;
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  HRESULT IsSyncPoint() override;
  HRESULT SetSyncPoint(BOOL syncPoint) override;
  HRESULT IsPreroll() override;
  HRESULT SetPreroll(BOOL preroll) override;
  LONG GetActualDataLength() override;
  HRESULT SetActualDataLength(LONG length) override;
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override;
  HRESULT SetMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT IsDiscontinuity() override;
  HRESULT SetDiscontinuity(BOOL discontinuity) override;
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;
  HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override;
  HRESULT GetProperties(DWORD size, BYTE* properties) override;
  HRESULT SetProperties(DWORD size, const BYTE* properties) override;
  HRESULT SetPointer(BYTE* buffer, LONG length);

 protected:
  // The allocators reach the protected fields directly to reset and hand out samples.
  friend class CBaseAllocator;
  friend class CMemAllocator;
  DWORD m_dwFlags = 0;
  DWORD m_dwTypeSpecificFlags = 0;
  BYTE* m_pBuffer;
  LONG m_lActual = 0;
  LONG m_cbBuffer;
  CBaseAllocator* m_pAllocator;
  CMediaSample* m_pNext = nullptr;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONG m_MediaEnd = 0;
  bool m_bMediaTimeValid = false;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  // Every sample starts as a media sample, AM_STREAM_MEDIA.
  DWORD m_dwStreamId = AM_STREAM_MEDIA;
  // Starts at 0, unlike the enumerators' 1, so a sample sitting on the free list is held by no
  // one.
  volatile LONG m_cRef = 0;
};

// Free list, commit state and the wait for a free buffer. GetBuffer blocks
// until a buffer comes back (or fails at once with AM_GBF_NOWAIT); Decommit
// wakes every waiter, which then fails with VFW_E_NOT_COMMITTED, and frees
// the memory once the last outstanding buffer is back.
class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  // Derived allocators provide Free; Alloc has a default that they may override.
  CBaseAllocator(const char* name, IUnknown* outer, HRESULT* phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* properties) override;
  HRESULT Commit() override;
  HRESULT Decommit() override;
  HRESULT GetBuffer(IMediaSample** buffer, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) override;
  HRESULT ReleaseBuffer(IMediaSample* buffer) override;

  LONG Outstanding();
  LONG Waiting();

 protected:
  virtual HRESULT Alloc();
  virtual void Free() = 0;

  // The allocator's own lock, separate from any filter or pin lock, guarding the free list and the
  // counters.
  CCritSec m_cs;
  std::vector<CMediaSample*> m_lFree;  // free buffers (a stack)
  HANDLE m_hSem;
  // Counts threads blocked in GetBuffer; Waiting reports it.
  LONG m_lWaiting = 0;
  LONG m_lCount = 0;
  LONG m_lAllocated = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  // m_bCommitted, m_bDecommitInProgress and m_bChanged start false, so a new allocator is neither
  // committed nor marked changed.
  BOOL m_bChanged = FALSE;
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;
};

// Buffers in one block of memory, kept until the properties change or the
// allocator goes.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(const char* name, IUnknown* outer, HRESULT* phr);
  ~CMemAllocator() override;
  // Shaped like a class-factory creator: an optional outer unknown for aggregation, with the
  // result code written through phr.
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;

 protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();
  // The single block that holds every buffer; it starts null.
  BYTE* m_pBuffer = nullptr;
};

// Keeps the allocator it settled on in m_pAllocator and the peer's IMemInputPin in m_pInputPin.
// Derived pins must say how large the buffers are through DecideBufferSize.
class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name);

  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  // Asks the input pin for its allocator, else makes a CMemAllocator; sizes it.
  virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
  // Fills request with the buffer count and sizes the pin needs before the allocator's
  // SetProperties is called.
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
  virtual HRESULT InitAllocator(IMemAllocator** allocator);
  // start, end and flags are the same arguments IMemAllocator::GetBuffer takes.
  virtual HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                    DWORD flags);
  // Sends a filled sample to the connected input pin.
  virtual HRESULT Deliver(IMediaSample* sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
  HRESULT Active() override;
  HRESULT Inactive() override;
  // An output pin receives none of these.
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  IMemAllocator* Allocator() const { return m_pAllocator; }

 protected:
  // Both start null and are only meaningful while the pin is connected.
  IMemAllocator* m_pAllocator = nullptr;
  IMemInputPin* m_pInputPin = nullptr;
};

// Derives from both CBasePin and IMemInputPin, so it declares IUnknown again to settle the two
// inheritance paths into one.
class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  // IMemInputPin
  HRESULT GetAllocator(IMemAllocator** allocator) override;
  // readOnly says whether the upstream pin will change samples after sending them; IsReadOnly
  // reports it from m_bReadOnly.
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override;
  // Checks the streaming state and a changed media type; answers S_OK when
  // the sample may be processed.
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  HRESULT ReceiveCanBlock() override;

  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT BreakConnect() override;
  HRESULT Inactive() override;
  // S_OK while samples may flow; S_FALSE while flushing; an error when
  // stopped (VFW_E_WRONG_STATE) or after a run-time error.
  virtual HRESULT CheckStreaming();
  BOOL IsReadOnly() const { return m_bReadOnly; }
  BOOL IsFlushing() const { return m_bFlushing; }
  // Returns a reference into m_SampleProps, which later calls may overwrite.
  const AM_SAMPLE2_PROPERTIES& SampleProps() const { return m_SampleProps; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;
  BOOL m_bReadOnly = FALSE;
  // Atomic because Receive on the streaming thread checks it while BeginFlush and EndFlush change
  // it.
  std::atomic<BOOL> m_bFlushing{FALSE};
  // Zero-initialised until a sample fills it.
  AM_SAMPLE2_PROPERTIES m_SampleProps{};
};
