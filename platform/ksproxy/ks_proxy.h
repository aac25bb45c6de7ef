// The kernel-streaming proxy: a graph filter wrapping one driver filter.
// Its pins are the driver's pin types (one graph pin each), their media types
// come from the pins' data ranges, a connection creates the kernel pin with
// the agreed format, the graph's state changes walk the kernel pins through
// stop, acquire, pause and run, and each output pin's thread moves the frames
// the kernel fills into media samples; input pins write samples down with
// their times and flags. Property requests reach the driver through
// IKsPropertySet on the filter and on each pin; the TV interfaces (ks_tv.h)
// appear for the property sets the driver filter has. For every property set
// of the filter with a registered media interface (RegisterMediaInterface)
// the proxy makes that class aggregated into itself and tells it every state
// change and clock through IDistributorNotify. The proxy offers a reference
// clock from its output pins' stream times; its kernel pins always have the
// kernel's master clock, standing for the graph's.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dshow/streams.h"
#include "platform/ksproxy/ks_link.h"
#include "platform/ksproxy/ks_tv.h"

namespace ksproxy {

// Where the installation names the classes the proxy loads per property set:
// HKEY_LOCAL_MACHINE\<kMediaInterfacesKey>\{set}, an optional binary value
// "IID" naming the interface the class adds to the proxy (else the set's
// GUID).
inline constexpr const char16_t* kMediaInterfacesKey = u"SYSTEM\\CurrentControlSet\\Control\\MediaInterfaces";
// Writes (or with `remove`, deletes) the media-interface key of `set`, as a
// driver's installation does.
HRESULT RegisterMediaInterface(REFGUID set, const IID* iid, bool remove = false);

// {17CCA71B-ECD7-11D0-B908-00A0C9223196}
inline constexpr GUID CLSID_Proxy = {
    0x17CCA71B, 0xECD7, 0x11D0, {0xB9, 0x08, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// The HRESULT a property or state request's NTSTATUS makes.
HRESULT HresultFromStatus(int32_t status);
// A media type from a pin's format and back.
CMediaType MediaTypeFromFormat(const KsFormat& format);
KsFormat FormatFromMediaType(const AM_MEDIA_TYPE& mt);

class CKsProxy;

// A reference clock from stream times: the newest end time an output pin
// delivered, carried forward by the wall clock since then, never going back.
// Advise requests fire as the clock passes them (checked when a sample
// arrives and when the time is read).
class CKsStreamClock final : public IReferenceClock {
 public:
  explicit CKsStreamClock(IUnknown* owner) : owner_(owner) {}
  ~CKsStreamClock();
  HRESULT QueryInterface(REFIID riid, void** object) override { return owner_->QueryInterface(riid, object); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  HRESULT GetTime(REFERENCE_TIME* time) override;
  HRESULT AdviseTime(REFERENCE_TIME base, REFERENCE_TIME offset, HANDLE event, DWORD_PTR* cookie) override;
  HRESULT AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HANDLE semaphore,
                         DWORD_PTR* cookie) override;
  HRESULT Unadvise(DWORD_PTR cookie) override;

  // A stream reached `time` (100 ns).
  void OnStreamTime(REFERENCE_TIME time);

 private:
  REFERENCE_TIME NowLocked();
  void FireLocked(REFERENCE_TIME now);
  struct Advise {
    DWORD_PTR cookie;
    REFERENCE_TIME due;
    REFERENCE_TIME period;  // 0: once
    HANDLE handle;
  };
  IUnknown* owner_;
  std::mutex mutex_;
  bool started_ = false;
  REFERENCE_TIME stream_ = 0;
  REFERENCE_TIME last_ = 0;
  int64_t wallAtStream_ = 0;  // steady clock, 100 ns
  DWORD_PTR nextCookie_ = 1;
  std::vector<Advise> advises_;
};

// IKsPropertySet over a kernel object (filter or pin).
class CKsPropertyForward {
 public:
  HRESULT SetProperty(KsLinkObject* object, REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize,
                      LPVOID data, DWORD dataSize);
  HRESULT GetProperty(KsLinkObject* object, REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize,
                      LPVOID data, DWORD dataSize, DWORD* returned);
  HRESULT Supported(KsLinkObject* object, REFGUID set, DWORD id, DWORD* support);
};

// Whether a media type is one of a pin format's: the same major type,
// subtype and format type, and for an audio range a PCM format within its
// limits.
bool FormatAccepts(const KsFormat& format, const AM_MEDIA_TYPE& mt);

// An output pin. A pin with audio or video formats also answers
// IAMStreamConfig: GetFormat gives the connection's type, else the one
// SetFormat chose, else the first; SetFormat takes a type of the pin's
// ranges: unconnected, the pin offers only that type from then on;
// connected and stopped, the connection is made again with it through the
// graph (the old one comes back when that fails); not stopped,
// VFW_E_NOT_STOPPED. The capabilities list is not offered.
class CKsOutputPin final : public CBaseOutputPin, public IKsPropertySet, public IAMStreamConfig {
 public:
  CKsOutputPin(CKsProxy* filter, const KsPinType& type, HRESULT* phr);
  ~CKsOutputPin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  // IAMStreamConfig
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int*, int*) override { return E_NOTIMPL; }
  HRESULT GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Run(REFERENCE_TIME start) override;

  KsLinkPin* KernelPin() const { return kernel_.get(); }
  uint32_t PinId() const { return type_.id; }
  // Samples delivered since the pin last went active.
  uint64_t Delivered() const { return delivered_; }

 private:
  void Stream();
  // Delivers one filled frame; false when streaming ends.
  bool DeliverFrame(IMediaSample* sample, const KsFrameInfo& info, bool* discontinuity);
  bool Configurable() const;
  bool Accepts(const AM_MEDIA_TYPE& mt) const;
  CKsProxy* proxy_;
  KsPinType type_;
  // The type SetFormat chose (under the filter's lock); empty: none.
  std::optional<CMediaType> chosen_;
  std::unique_ptr<KsLinkPin> kernel_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> delivered_{0};
  LONG bufferSize_ = 0;
  uint32_t frames_ = 0;  // read frames kept queued
  CKsPropertyForward forward_;
};

class CKsInputPin final : public CBaseInputPin, public IKsPropertySet {
 public:
  CKsInputPin(CKsProxy* filter, const KsPinType& type, HRESULT* phr);
  ~CKsInputPin() override;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return GetOwner()->QueryInterface(riid, object);
  }
  ULONG AddRef() override { return GetOwner()->AddRef(); }
  ULONG Release() override { return GetOwner()->Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT Receive(IMediaSample* sample) override;

  KsLinkPin* KernelPin() const { return kernel_.get(); }

 private:
  CKsProxy* proxy_;
  KsPinType type_;
  std::unique_ptr<KsLinkPin> kernel_;
  CKsPropertyForward forward_;
};

class CKsProxy final : public CBaseFilter, public IKsPropertySet {
 public:
  // With one reference for the caller; null with *phr set when the link is
  // missing.
  static CKsProxy* Create(std::unique_ptr<KsLinkFilter> link, HRESULT* phr);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  int GetPinCount() override;
  CBasePin* GetPin(int index) override;
  // Running to paused takes every kernel pin from run to pause. Each state
  // change and clock goes on to the plug-ins.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;

  KsLinkFilter* Link() const { return link_.get(); }
  CCritSec* StateLock() { return &lock_; }
  CKsStreamClock* StreamClock() { return &clock_; }
  // Whether the graph gave the filter a clock.
  bool HasGraphClock() const { return m_pClock != nullptr; }
  // The driver filter's property sets, as it listed them.
  const std::vector<Guid16>& PropertySets() const { return sets_; }
  bool HasPropertySet(const Guid16& set) const;
  // The classes loaded by property set.
  size_t PlugInCount() const { return plugins_.size(); }
  // The driver's device is gone: the graph hears EC_DEVICE_LOST once, whichever
  // pin learned it first.
  void DeviceLost();

 private:
  CKsProxy(std::unique_ptr<KsLinkFilter> link, HRESULT* phr);
  ~CKsProxy() override;
  void ReadPropertySets();
  void MakeFaces();
  void LoadPlugIns();
  // Calls `call` on the IDistributorNotify of every plug-in that has one;
  // the first failure is answered.
  template <typename Call>
  HRESULT NotifyPlugIns(Call call);

  struct PlugIn {
    GUID set;
    IID iid;
    IUnknown* inner;
  };

  CCritSec lock_;
  std::unique_ptr<KsLinkFilter> link_;
  std::vector<CBasePin*> pins_;
  std::vector<Guid16> sets_;
  std::vector<PlugIn> plugins_;
  CKsStreamClock clock_;
  std::unique_ptr<CKsTvTuner> tuner_;
  std::unique_ptr<CKsCrossbar> crossbar_;
  std::unique_ptr<CKsTvAudio> tvAudio_;
  std::unique_ptr<CKsVideoDecoder> decoder_;
  std::unique_ptr<CKsProcAmp> procAmp_;
  std::atomic<bool> deviceLost_{false};
};

// Walks a kernel pin one state at a time from where it is to `target`.
int32_t WalkKernelPin(KsLinkPin* pin, KsState target);

}  // namespace ksproxy
