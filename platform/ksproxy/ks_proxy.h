// The kernel-streaming proxy: a graph filter wrapping one driver filter.
// Its pins are the driver's pin types (one graph pin each), their media types
// come from the pins' data ranges, a connection creates the kernel pin with
// the agreed format, the graph's state changes walk the kernel pins through
// stop, acquire, pause and run, and each output pin's thread moves the frames
// the kernel fills into media samples. Property requests reach the driver
// through IKsPropertySet on the filter and on each pin.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dshow/streams.h"
#include "platform/ksproxy/ks_link.h"

namespace ksproxy {

// {17CCA71B-ECD7-11D0-B908-00A0C9223196}
inline constexpr GUID CLSID_Proxy = {
    0x17CCA71B, 0xECD7, 0x11D0, {0xB9, 0x08, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// The HRESULT a property or state request's NTSTATUS makes.
HRESULT HresultFromStatus(int32_t status);
// A media type from a pin's format and back.
CMediaType MediaTypeFromFormat(const KsFormat& format);
KsFormat FormatFromMediaType(const AM_MEDIA_TYPE& mt);

class CKsProxy;

// IKsPropertySet over a kernel object (filter or pin).
class CKsPropertyForward {
 public:
  HRESULT SetProperty(KsLinkObject* object, REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize,
                      LPVOID data, DWORD dataSize);
  HRESULT GetProperty(KsLinkObject* object, REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize,
                      LPVOID data, DWORD dataSize, DWORD* returned);
  HRESULT Supported(KsLinkObject* object, REFGUID set, DWORD id, DWORD* support);
};

class CKsOutputPin final : public CBaseOutputPin, public IKsPropertySet {
 public:
  CKsOutputPin(CKsProxy* filter, const KsPinType& type, HRESULT* phr);
  ~CKsOutputPin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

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
  CKsProxy* proxy_;
  KsPinType type_;
  std::unique_ptr<KsLinkPin> kernel_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> delivered_{0};
  LONG bufferSize_ = 0;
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
  // Running to paused takes every kernel pin from run to pause.
  HRESULT Pause() override;

  KsLinkFilter* Link() const { return link_.get(); }
  CCritSec* StateLock() { return &lock_; }

 private:
  CKsProxy(std::unique_ptr<KsLinkFilter> link, HRESULT* phr);
  ~CKsProxy() override;

  CCritSec lock_;
  std::unique_ptr<KsLinkFilter> link_;
  std::vector<CBasePin*> pins_;
};

// Walks a kernel pin one state at a time from where it is to `target`.
int32_t WalkKernelPin(KsLinkPin* pin, KsState target);

}  // namespace ksproxy
