// The exports of an in-process server built on the base classes: DllMain,
// DllGetClassObject and DllCanUnloadNow, over the module's g_Templates.
#include <atomic>

#include "platform/dshow/combase.h"
#include "platform/dshow/dllsetup.h"

namespace {

// The net LockServer count. DllCanUnloadNow answers S_OK only while it is zero.
std::atomic<LONG> g_serverLocks{0};

// Each factory is bound to one template. It starts with one reference, which DllGetClassObject
// hands to the caller.
class CClassFactory final : public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate* templ) : template_(templ) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return GetInterface(this, object);
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    // The destructor is private, so the last Release is the only way a factory is destroyed.
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // An aggregated object hands out its inner unknown only.
    if (outer != nullptr && riid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown* created = template_->CreateInstance(outer, &hr);
    // The template's function may answer null. If it reported no failure, out-of-memory is
    // answered.
    if (created == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      // The object was made but its maker reported a failure. No reference has been taken yet, so
      // it is deleted directly.
      delete created;
      return hr;
    }
    // A temporary reference keeps the object alive through the query. On success the count goes 1,
    // 2, then back to 1, which the caller holds. On failure it goes back to 0 and the object
    // deletes itself.
    created->NonDelegatingAddRef();
    hr = created->NonDelegatingQueryInterface(riid, object);
    created->NonDelegatingRelease();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    // TRUE adds one lock and FALSE takes one away.
    g_serverLocks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  ~CClassFactory() = default;
  const CFactoryTemplate* template_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_hInst = instance;
    // On process attach, each template's init routine is called with TRUE and its class id. Other
    // reasons do nothing.
    for (int i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].m_lpfnInit != nullptr) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
  }
  return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    if (g_Templates[i].IsClassID(clsid)) {
      // A new factory is made for each request and is handed out with the reference it was made
      // with.
      auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
      if (factory == nullptr) return E_OUTOFMEMORY;
      *object = static_cast<IClassFactory*>(factory);
      return S_OK;
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow() {
  // Factories are not CBaseObjects, so only live objects and server locks keep the module loaded.
  return CBaseObject::ObjectsActive() == 0 && g_serverLocks == 0 ? S_OK : S_FALSE;
}

}  // extern "C"
