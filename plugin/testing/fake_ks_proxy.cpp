// The proxy stand-in of the power plug-in's tests.
#include "plugin/testing/fake_ks_proxy.h"

#include "platform/win32/host.h"

// The flag decides whether QueryInterface hands the proxy out for IID_IKsPropertySet.
FakeKsProxy::FakeKsProxy(bool offersPropertySet) : offersPropertySet_(offersPropertySet) {}

// Gives back the proxy's reference to the plug-in.
FakeKsProxy::~FakeKsProxy() {
  UnloadPlugin();
}

HRESULT FakeKsProxy::LoadPlugin(REFCLSID clsid) {
  // Any loaded plug-in is released first, so inner_ holds at most one; the aggregated creation
  // answers its inner unknown.
  UnloadPlugin();
  return CoCreateInstance(clsid, this, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&inner_));
}

void FakeKsProxy::UnloadPlugin() {
  SafeRelease(&inner_);
}

template <typename Call>
HRESULT FakeKsProxy::Notify(Call call) {
  IDistributorNotify* notify = nullptr;
  const HRESULT hr = QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify));
  if (FAILED(hr)) return hr;
  const HRESULT result = call(notify);
  notify->Release();
  return result;
}

HRESULT FakeKsProxy::Run(REFERENCE_TIME start) {
  return Notify([start](IDistributorNotify* n) { return n->Run(start); });
}

HRESULT FakeKsProxy::Pause() {
  return Notify([](IDistributorNotify* n) { return n->Pause(); });
}

HRESULT FakeKsProxy::Stop() {
  return Notify([](IDistributorNotify* n) { return n->Stop(); });
}

HRESULT FakeKsProxy::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Every query is recorded, refused ones too; the refusal is checked first, so it overrides the
  // offered property set.
  queries_.push_back(riid);
  if (riid == IID_IKsPropertySet && refusePropertySet_) return refusal_;
  if (riid == IID_IUnknown || (riid == IID_IKsPropertySet && offersPropertySet_))
    return GetInterface(this, object);
  // What the proxy does not implement itself, its plug-ins may.
  if (inner_ != nullptr) return inner_->QueryInterface(riid, object);
  return E_NOINTERFACE;
}

ULONG FakeKsProxy::AddRef() {
  // Only a count that tests read: Release never deletes the fake.
  return static_cast<ULONG>(++refs_);
}

ULONG FakeKsProxy::Release() {
  return static_cast<ULONG>(--refs_);
}

HRESULT FakeKsProxy::Set(REFGUID set, DWORD id, LPVOID instanceData, DWORD instanceSize, LPVOID propertyData,
                         DWORD propertySize) {
  // Notes how many power calls came before this Set, so tests can order it against the
  // reapplications.
  SetCall call{set, id, {}, {}, Win32PowerCalls().size()};
  if (instanceData != nullptr) {
    const auto* bytes = static_cast<const BYTE*>(instanceData);
    call.instance.assign(bytes, bytes + instanceSize);
  }
  if (propertyData != nullptr) {
    const auto* bytes = static_cast<const BYTE*>(propertyData);
    call.data.assign(bytes, bytes + propertySize);
  }
  sets_.push_back(std::move(call));
  // Answers setResult_ for every Set, whatever was recorded.
  return setResult_;
}

HRESULT FakeKsProxy::Get(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD*) {
  return E_NOTIMPL;
}

HRESULT FakeKsProxy::QuerySupported(REFGUID, DWORD, DWORD*) {
  return E_NOTIMPL;
}
