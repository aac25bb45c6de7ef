// DirectShow's interfaces and records as the system uses them, in the
// published slot order: filters and pins, media types, samples and
// allocators, the graph, the filter mapper, and the graph-service and device
// interfaces the filters look for (stream configuration, tuner, crossbar,
// property sets, state notifications).
#pragma once

#include "platform/com/oaidl.h"
#include "platform/dshow/uuids.h"
#include "platform/dshow/vfw_errors.h"

// Forward declarations let the interfaces below name each other before they are defined.
struct IBaseFilter;
struct IFilterGraph;
struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IReferenceClock;
struct IMoniker;
struct IEnumMoniker;
struct IBindCtx;

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
// GetState writes one of these; stopped, paused and running are 0, 1 and 2.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
// Pin and filter names are fixed WCHAR arrays of this length inside PIN_INFO and FILTER_INFO.
inline constexpr int MAX_PIN_NAME = 128;
inline constexpr int MAX_FILTER_NAME = 128;

// The GUIDs and scalars copy freely, but pbFormat (cbFormat bytes) and pUnk are owned. The helpers
// in mtype.cpp free the block only when cbFormat is nonzero and Release pUnk only when it is
// non-null.
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};
// majortype and subtype take 32 bytes, and the BOOLs and lSampleSize bring it to 44. formattype
// ends at 60, pUnk aligns to 64, cbFormat sits at 72 with 4 bytes of padding, and pbFormat at 80
// ends at 88.
static_assert(sizeof(AM_MEDIA_TYPE) == 88);

// IMemAllocator::SetProperties takes one as the request and fills another with the result; four
// LONGs, 16 bytes.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);

struct PIN_INFO {
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};
// An 8-byte pointer, a 4-byte direction and 256 bytes of name come to 268, padded to 272.
static_assert(sizeof(PIN_INFO) == 272);

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;
};
// 256 bytes of name, then the graph pointer at offset 256.
static_assert(sizeof(FILTER_INFO) == 264);

struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
};
// Four 4-byte fields fill 16 bytes, tStart and tStop sit at 16 and 24, and dwStreamId at 32 is
// padded to 40. pMediaType and pbBuffer sit at 40 and 48, and cbBuffer at 56 is padded to 64.
static_assert(sizeof(AM_SAMPLE2_PROPERTIES) == 64);

// Single-bit sample flags that combine with OR.
inline constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
inline constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
inline constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
inline constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
inline constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
inline constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
inline constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
inline constexpr DWORD AM_STREAM_MEDIA = 0;
inline constexpr DWORD AM_STREAM_CONTROL = 1;
inline constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
inline constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
inline constexpr DWORD AM_GBF_NOWAIT = 4;

// Each interface is an abstract struct whose virtual functions, in declaration order, follow
// IUnknown's slots in the vtable. Reordering or inserting a method shifts every later slot for
// code built against the published layout.
struct IPersist : public IUnknown {
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  // Protected non-virtual destructors stop callers deleting through an interface pointer; lifetime
  // goes through Release.
  ~IPersist() = default;
};

// Deriving from IPersist puts GetClassID right after IUnknown's slots, with Stop next.
struct IMediaFilter : public IPersist {
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Run(REFERENCE_TIME start) = 0;
  virtual HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;

 protected:
  ~IMediaFilter() = default;
};

struct IBaseFilter : public IMediaFilter {
  virtual HRESULT EnumPins(IEnumPins** pins) = 0;
  virtual HRESULT FindPin(LPCWSTR id, IPin** pin) = 0;
  virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
  virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* vendorInfo) = 0;

 protected:
  ~IBaseFilter() = default;
};

struct IPin : public IUnknown {
  // The media type is a pointer so a caller can pass none and leave the choice to the pins.
  virtual HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pin) = 0;
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* dir) = 0;
  virtual HRESULT QueryId(LPWSTR* id) = 0;
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** types) = 0;
  virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;

 protected:
  ~IPin() = default;
};

struct IEnumPins : public IUnknown {
  // Next writes up to count entries into the caller's array and reports how many through fetched.
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** copy) = 0;

 protected:
  ~IEnumPins() = default;
};

struct IEnumMediaTypes : public IUnknown {
  // Each type comes from the task allocator (DeleteMediaType frees it).
  virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** copy) = 0;

 protected:
  ~IEnumMediaTypes() = default;
};

struct IEnumFilters : public IUnknown {
  virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFilters** copy) = 0;

 protected:
  ~IEnumFilters() = default;
};

struct IFilterGraph : public IUnknown {
  virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** filters) = 0;
  virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
  // Connects exactly the two pins given; the graph picks no intermediate filters.
  virtual HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Reconnect(IPin* pin) = 0;
  virtual HRESULT Disconnect(IPin* pin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;

 protected:
  ~IFilterGraph() = default;
};

// Extends IFilterGraph, so Connect takes the slot after SetDefaultSyncSource.
struct IGraphBuilder : public IFilterGraph {
  virtual HRESULT Connect(IPin* output, IPin* input) = 0;
  virtual HRESULT Render(IPin* output) = 0;
  virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) = 0;
  virtual HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter** filter) = 0;
  virtual HRESULT SetLogFile(DWORD_PTR file) = 0;
  virtual HRESULT Abort() = 0;
  virtual HRESULT ShouldOperationContinue() = 0;

 protected:
  ~IGraphBuilder() = default;
};

// Adds three slots after IGraphBuilder's seven.
struct IFilterGraph2 : public IGraphBuilder {
  virtual HRESULT AddSourceFilterForMoniker(IMoniker* moniker, IBindCtx* context, LPCWSTR name,
                                            IBaseFilter** filter) = 0;
  virtual HRESULT ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT RenderEx(IPin* output, DWORD flags, DWORD* context) = 0;

 protected:
  ~IFilterGraph2() = default;
};

struct IMediaSample : public IUnknown {
  virtual HRESULT GetPointer(BYTE** buffer) = 0;
  // GetSize and GetActualDataLength return the value itself, not an HRESULT.
  virtual LONG GetSize() = 0;
  virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  virtual HRESULT IsSyncPoint() = 0;
  virtual HRESULT SetSyncPoint(BOOL syncPoint) = 0;
  virtual HRESULT IsPreroll() = 0;
  virtual HRESULT SetPreroll(BOOL preroll) = 0;
  virtual LONG GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(LONG length) = 0;
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE** mt) = 0;
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
  virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
  virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;

 protected:
  ~IMediaSample() = default;
};

struct IMediaSample2 : public IMediaSample {
  // Properties travel as raw bytes with an explicit byte size.
  virtual HRESULT GetProperties(DWORD size, BYTE* properties) = 0;
  virtual HRESULT SetProperties(DWORD size, const BYTE* properties) = 0;

 protected:
  ~IMediaSample2() = default;
};

struct IMemAllocator : public IUnknown {
  // request is what the caller asks for; actual receives what the allocator settled on.
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* properties) = 0;
  virtual HRESULT Commit() = 0;
  virtual HRESULT Decommit() = 0;
  virtual HRESULT GetBuffer(IMediaSample** buffer, REFERENCE_TIME* start, REFERENCE_TIME* end,
                            DWORD flags) = 0;
  virtual HRESULT ReleaseBuffer(IMediaSample* buffer) = 0;

 protected:
  ~IMemAllocator() = default;
};

struct IMemInputPin : public IUnknown {
  virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
  virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) = 0;
  virtual HRESULT Receive(IMediaSample* sample) = 0;
  // processed reports how many of the count samples were taken.
  virtual HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
  virtual HRESULT ReceiveCanBlock() = 0;

 protected:
  ~IMemInputPin() = default;
};

struct IMediaEventSink : public IUnknown {
  // An event code with two pointer-sized parameters.
  virtual HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;

 protected:
  ~IMediaEventSink() = default;
};

// Declared for the filters' SetSyncSource; the graph here runs without a clock.
struct IReferenceClock : public IUnknown {
  virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
  virtual HRESULT AdviseTime(REFERENCE_TIME base, REFERENCE_TIME offset, HANDLE event, DWORD_PTR* cookie) = 0;
  virtual HRESULT AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HANDLE semaphore,
                                 DWORD_PTR* cookie) = 0;
  virtual HRESULT Unadvise(DWORD_PTR cookie) = 0;

 protected:
  ~IReferenceClock() = default;
};

// Bits that combine with OR to choose where FindUpstreamInterface searches.
inline constexpr DWORD AM_INTF_SEARCH_INPUT_PIN = 0x1;
inline constexpr DWORD AM_INTF_SEARCH_OUTPUT_PIN = 0x2;
inline constexpr DWORD AM_INTF_SEARCH_FILTER = 0x4;

struct IAMGraphStreams : public IUnknown {
  virtual HRESULT FindUpstreamInterface(IPin* pin, REFIID riid, void** object, DWORD flags) = 0;
  virtual HRESULT SyncUsingStreamOffset(BOOL use) = 0;
  virtual HRESULT SetMaxGraphLatency(REFERENCE_TIME latency) = 0;

 protected:
  ~IAMGraphStreams() = default;
};

// Registration records of the filter mapper.
struct REGPINTYPES {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};
// Two pointers, 16 bytes; the GUIDs are not embedded, so they must stay valid through the
// registration call.
static_assert(sizeof(REGPINTYPES) == 16);
struct REGFILTERPINS {
  LPCWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  LPCWSTR strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
};
// strName at 0 and the four BOOLs bring it to 24, then the two pointers to 40. nMediaTypes at 40
// is padded to 48, and lpMediaType sits at 48.
static_assert(sizeof(REGFILTERPINS) == 56);
struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};
// A 16-byte CLSID plus two DWORDs, with no padding.
static_assert(sizeof(REGPINMEDIUM) == 24);
struct REGFILTERPINS2 {
  DWORD dwFlags;
  UINT cInstances;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
  UINT nMediums;
  const REGPINMEDIUM* lpMedium;
  const CLSID* clsPinCategory;
};
// dwFlags, cInstances and nMediaTypes fill 12 bytes, padded to 16 for lpMediaType. nMediums at 24
// is padded to 32, and the two remaining pointers end at 48.
static_assert(sizeof(REGFILTERPINS2) == 48);
struct REGFILTER2 {
  DWORD dwVersion;  // 1: rgPins, 2: rgPins2
  DWORD dwMerit;
  // Both variants put a count at offset 8 and a pointer at 16, so only dwVersion tells which array
  // type the pointer holds.
  union {
    struct {
      ULONG cPins;
      const REGFILTERPINS* rgPins;
    };
    struct {
      ULONG cPins2;
      const REGFILTERPINS2* rgPins2;
    };
  };
};
static_assert(sizeof(REGFILTER2) == 24);
// Pin flag bits. The filter mapper test registers a version-1 pin with only bOutput set and reads
// it back as REG_PINFLAG_B_OUTPUT alone.
inline constexpr DWORD REG_PINFLAG_B_ZERO = 0x1;
inline constexpr DWORD REG_PINFLAG_B_RENDERER = 0x2;
inline constexpr DWORD REG_PINFLAG_B_MANY = 0x4;
inline constexpr DWORD REG_PINFLAG_B_OUTPUT = 0x8;
// MERIT_NORMAL equals the 0x600000 the filter mapper test registers with.
inline constexpr DWORD MERIT_NORMAL = 0x600000;
inline constexpr DWORD MERIT_DO_NOT_USE = 0x200000;

struct IFilterMapper2 : public IUnknown {
  virtual HRESULT CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) = 0;
  virtual HRESULT UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) = 0;
  virtual HRESULT RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID* category,
                                 LPCOLESTR instance, const REGFILTER2* data) = 0;
  // Input and output each take a needed flag, a type count with its GUID list, a medium and a
  // category; this order is part of the slot signature.
  virtual HRESULT EnumMatchingFilters(IEnumMoniker** result, DWORD flags, BOOL exactMatch, DWORD merit,
                                      BOOL inputNeeded, DWORD inputTypes, const GUID* inputTypeList,
                                      const REGPINMEDIUM* inputMedium, const CLSID* inputCategory,
                                      BOOL render, BOOL outputNeeded, DWORD outputTypes,
                                      const GUID* outputTypeList, const REGPINMEDIUM* outputMedium,
                                      const CLSID* outputCategory) = 0;

 protected:
  ~IFilterMapper2() = default;
};

// Graph control and events (dual interfaces; their IDispatch face answers
// E_NOTIMPL here).
using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
// Its own methods follow IDispatch's slots.
struct IMediaControl : public IDispatch {
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetState(LONG milliseconds, OAFilterState* state) = 0;
  virtual HRESULT RenderFile(BSTR file) = 0;
  virtual HRESULT AddSourceFilter(BSTR file, IDispatch** filter) = 0;
  virtual HRESULT get_FilterCollection(IDispatch** collection) = 0;
  virtual HRESULT get_RegFilterCollection(IDispatch** collection) = 0;
  virtual HRESULT StopWhenReady() = 0;

 protected:
  ~IMediaControl() = default;
};

struct IMediaEvent : public IDispatch {
  virtual HRESULT GetEventHandle(OAEVENT* event) = 0;
  virtual HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG milliseconds) = 0;
  // code receives the event code that ended the wait.
  virtual HRESULT WaitForCompletion(LONG milliseconds, LONG* code) = 0;
  virtual HRESULT CancelDefaultHandling(LONG code) = 0;
  virtual HRESULT RestoreDefaultHandling(LONG code) = 0;
  virtual HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;

 protected:
  ~IMediaEvent() = default;
};

// Device-side interfaces the filters look for on other filters.
struct IAMStreamConfig : public IUnknown {
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** mt) = 0;
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
  // caps is an untyped byte buffer; its size comes from the size GetNumberOfCapabilities reports.
  virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;

 protected:
  ~IAMStreamConfig() = default;
};

// Mode bits, combined into the mask GetAvailableModes returns; DEFAULT is 0, not a bit.
enum AMTunerModeType {
  AMTUNER_MODE_DEFAULT = 0,
  AMTUNER_MODE_TV = 0x1,
  AMTUNER_MODE_FM_RADIO = 0x2,
  AMTUNER_MODE_AM_RADIO = 0x4,
  AMTUNER_MODE_DSS = 0x8
};
enum TunerInputType { TunerInputCable = 0, TunerInputAntenna = 1 };
// Negative values for put_Channel's sub-channel arguments.
enum AMTunerSubChannel { AMTUNER_SUBCHAN_NO_TUNE = -2, AMTUNER_SUBCHAN_DEFAULT = -1 };
enum AMTunerSignalStrength {
  // -1 means strength cannot be reported at all, which differs from 0, no signal.
  AMTUNER_HASNOSIGNALSTRENGTH = -1,
  AMTUNER_NOSIGNAL = 0,
  AMTUNER_SIGNALPRESENT = 1
};
enum AMTunerEventType { AMTUNER_EVENT_CHANGED = 0x1 };

struct IAMTunerNotification : public IUnknown {
  virtual HRESULT OnEvent(AMTunerEventType event) = 0;

 protected:
  ~IAMTunerNotification() = default;
};

struct IAMTuner : public IUnknown {
  virtual HRESULT put_Channel(LONG channel, LONG videoSubChannel, LONG audioSubChannel) = 0;
  virtual HRESULT get_Channel(LONG* channel, LONG* videoSubChannel, LONG* audioSubChannel) = 0;
  virtual HRESULT ChannelMinMax(LONG* minimum, LONG* maximum) = 0;
  virtual HRESULT put_CountryCode(LONG code) = 0;
  virtual HRESULT get_CountryCode(LONG* code) = 0;
  virtual HRESULT put_TuningSpace(LONG space) = 0;
  virtual HRESULT get_TuningSpace(LONG* space) = 0;
  virtual HRESULT Logon(HANDLE user) = 0;
  virtual HRESULT Logout() = 0;
  virtual HRESULT SignalPresent(LONG* strength) = 0;
  virtual HRESULT put_Mode(AMTunerModeType mode) = 0;
  virtual HRESULT get_Mode(AMTunerModeType* mode) = 0;
  virtual HRESULT GetAvailableModes(LONG* modes) = 0;
  virtual HRESULT RegisterNotificationCallBack(IAMTunerNotification* notify, LONG events) = 0;
  virtual HRESULT UnRegisterNotificationCallBack(IAMTunerNotification* notify) = 0;

 protected:
  ~IAMTuner() = default;
};

// Its slots follow IAMTuner's fifteen.
struct IAMTVTuner : public IAMTuner {
  virtual HRESULT get_AvailableTVFormats(LONG* standards) = 0;
  virtual HRESULT get_TVFormat(LONG* standard) = 0;
  virtual HRESULT AutoTune(LONG channel, LONG* foundSignal) = 0;
  virtual HRESULT StoreAutoTune() = 0;
  virtual HRESULT get_NumInputConnections(LONG* count) = 0;
  virtual HRESULT put_InputType(LONG index, TunerInputType type) = 0;
  virtual HRESULT get_InputType(LONG index, TunerInputType* type) = 0;
  virtual HRESULT put_ConnectInput(LONG index) = 0;
  virtual HRESULT get_ConnectInput(LONG* index) = 0;
  virtual HRESULT get_VideoFrequency(LONG* frequency) = 0;
  virtual HRESULT get_AudioFrequency(LONG* frequency) = 0;

 protected:
  ~IAMTVTuner() = default;
};

struct IAMCrossbar : public IUnknown {
  // Pins are addressed by index, and Route and CanRoute take the output first.
  virtual HRESULT get_PinCounts(LONG* outputs, LONG* inputs) = 0;
  virtual HRESULT CanRoute(LONG output, LONG input) = 0;
  virtual HRESULT Route(LONG output, LONG input) = 0;
  virtual HRESULT get_IsRoutedTo(LONG output, LONG* input) = 0;
  virtual HRESULT get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) = 0;

 protected:
  ~IAMCrossbar() = default;
};

// TV audio modes: a mode bit, or a preset (the mode's bit shifted up by
// eight) that the hardware keeps whatever the broadcast carries.
enum TVAudioMode {
  AMTVAUDIO_MODE_MONO = 0x0001,
  AMTVAUDIO_MODE_STEREO = 0x0002,
  AMTVAUDIO_MODE_LANG_A = 0x0010,
  AMTVAUDIO_MODE_LANG_B = 0x0020,
  AMTVAUDIO_MODE_LANG_C = 0x0040,
  // For example, MODE_STEREO 0x0002 shifted by eight gives PRESET_STEREO 0x0200, and LANG_A 0x0010
  // gives 0x1000; mono has no preset.
  AMTVAUDIO_PRESET_STEREO = 0x0200,
  AMTVAUDIO_PRESET_LANG_A = 0x1000,
  AMTVAUDIO_PRESET_LANG_B = 0x2000,
  AMTVAUDIO_PRESET_LANG_C = 0x4000
};
enum AMTVAudioEventType { AMTVAUDIO_EVENT_CHANGED = 0x1 };

struct IAMTVAudio : public IUnknown {
  // Both write a mask of TVAudioMode bits into a LONG.
  virtual HRESULT GetHardwareSupportedTVAudioModes(LONG* modes) = 0;
  virtual HRESULT GetAvailableTVAudioModes(LONG* modes) = 0;
  virtual HRESULT get_TVAudioMode(LONG* mode) = 0;
  virtual HRESULT put_TVAudioMode(LONG mode) = 0;
  virtual HRESULT RegisterNotificationCallBack(IAMTunerNotification* notify, LONG events) = 0;
  virtual HRESULT UnRegisterNotificationCallBack(IAMTunerNotification* notify) = 0;

 protected:
  ~IAMTVAudio() = default;
};

// Standards are AnalogVideoStandard bits (platform/dshow/tv_standards.h).
struct IAMAnalogVideoDecoder : public IUnknown {
  virtual HRESULT get_AvailableTVFormats(LONG* standards) = 0;
  virtual HRESULT put_TVFormat(LONG standard) = 0;
  virtual HRESULT get_TVFormat(LONG* standard) = 0;
  virtual HRESULT get_HorizontalLocked(LONG* locked) = 0;
  virtual HRESULT put_VCRHorizontalLocking(LONG vcrLocking) = 0;
  virtual HRESULT get_VCRHorizontalLocking(LONG* vcrLocking) = 0;
  virtual HRESULT get_NumberOfLines(LONG* lines) = 0;
  virtual HRESULT put_OutputEnable(LONG enable) = 0;
  virtual HRESULT get_OutputEnable(LONG* enable) = 0;

 protected:
  ~IAMAnalogVideoDecoder() = default;
};

// Passed as the LONG property argument of GetRange, Set and Get.
enum VideoProcAmpProperty {
  VideoProcAmp_Brightness = 0,
  VideoProcAmp_Contrast = 1,
  VideoProcAmp_Hue = 2,
  VideoProcAmp_Saturation = 3,
  VideoProcAmp_Sharpness = 4,
  VideoProcAmp_Gamma = 5,
  VideoProcAmp_ColorEnable = 6,
  VideoProcAmp_WhiteBalance = 7,
  VideoProcAmp_BacklightCompensation = 8,
  VideoProcAmp_Gain = 9
};
// Auto and manual are separate bits, so a range's capsFlags can report both.
enum VideoProcAmpFlags { VideoProcAmp_Flags_Auto = 0x0001, VideoProcAmp_Flags_Manual = 0x0002 };

struct IAMVideoProcAmp : public IUnknown {
  virtual HRESULT GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* steppingDelta,
                           LONG* defaultValue, LONG* capsFlags) = 0;
  virtual HRESULT Set(LONG property, LONG value, LONG flags) = 0;
  virtual HRESULT Get(LONG property, LONG* value, LONG* flags) = 0;

 protected:
  ~IAMVideoProcAmp() = default;
};

struct IKsPropertySet : public IUnknown {
  // A property is named by its set GUID and id; instance data and property data are separate
  // caller buffers, each with its byte size.
  virtual HRESULT Set(REFGUID set, DWORD id, LPVOID instanceData, DWORD instanceSize, LPVOID propertyData,
                      DWORD propertySize) = 0;
  virtual HRESULT Get(REFGUID set, DWORD id, LPVOID instanceData, DWORD instanceSize, LPVOID propertyData,
                      DWORD propertySize, DWORD* returned) = 0;
  virtual HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) = 0;

 protected:
  ~IKsPropertySet() = default;
};

// Repeats IMediaFilter's state and clock calls and adds NotifyGraphChange.
struct IDistributorNotify : public IUnknown {
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Run(REFERENCE_TIME start) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  virtual HRESULT NotifyGraphChange() = 0;

 protected:
  ~IDistributorNotify() = default;
};
