// A stand-in for the kernel-streaming proxy's aggregating object as the power
// plug-in meets it: the outer unknown that makes the plug-in aggregated and
// holds its inner unknown, finds the plug-in's notify face through its own
// QueryInterface, and (when it offers one) carries IKsPropertySet, recording
// every Set with what the power log held at that moment and answering a
// chosen result. The test owns it; its reference count is observable.
#pragma once

#include <atomic>
#include <vector>

#include "platform/dshow/streams.h"

class FakeKsProxy final : public IKsPropertySet {
 public:
  struct SetCall {
    GUID set;
    DWORD id;
    std::vector<BYTE> instance;
    std::vector<BYTE> data;
    size_t powerCallsBefore;  // entries of the power log when the Set came
  };

  explicit FakeKsProxy(bool offersPropertySet);
  ~FakeKsProxy();
  FakeKsProxy(const FakeKsProxy&) = delete;
  FakeKsProxy& operator=(const FakeKsProxy&) = delete;

  // Makes the plug-in aggregated into this object through CoCreateInstance.
  HRESULT LoadPlugin(REFCLSID clsid);
  // Gives the plug-in's inner unknown back (its last reference).
  void UnloadPlugin();
  IUnknown* Inner() const { return inner_; }

  // A graph state change as the proxy forwards it: the notify face found
  // through this object, called and released.
  HRESULT Run(REFERENCE_TIME start);
  HRESULT Pause();
  HRESULT Stop();

  LONG References() const { return refs_.load(); }
  const std::vector<SetCall>& Sets() const { return sets_; }
  const std::vector<IID>& Queries() const { return queries_; }
  void SetResult(HRESULT hr) { setResult_ = hr; }
  // From now on a query for IKsPropertySet gives no interface and answers hr
  // (even a success code, as a broken proxy might).
  void RefusePropertySet(HRESULT hr) {
    refusePropertySet_ = true;
    refusal_ = hr;
  }

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Set(REFGUID set, DWORD id, LPVOID instanceData, DWORD instanceSize, LPVOID propertyData,
              DWORD propertySize) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instanceData, DWORD instanceSize, LPVOID propertyData,
              DWORD propertySize, DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

 private:
  template <typename Call>
  HRESULT Notify(Call call);

  const bool offersPropertySet_;
  std::atomic<LONG> refs_{1};
  IUnknown* inner_ = nullptr;
  HRESULT setResult_ = S_OK;
  bool refusePropertySet_ = false;
  HRESULT refusal_ = S_OK;
  std::vector<SetCall> sets_;
  std::vector<IID> queries_;
};
