// A small in-process server for the COM stand-in's tests: one class with one
// interface, aggregatable, registered under HKEY_CLASSES_ROOT by its
// DllRegisterServer with the path its DllMain was given.
#include <atomic>
#include <string>

#include "platform/com/com.h"
#include "platform/com/testing/test_server.h"
#include "platform/win32/windows.h"

namespace {

// Set once by DllMain on process attach; DllRegisterServer needs it to find this library's own
// path.
HMODULE g_module = nullptr;
// Live Counter objects. Together with g_locks it decides DllCanUnloadNow, which answers S_OK only
// when both are zero.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};

// The second, non-delegating face. An aggregated object keeps its own count here, apart from the
// outer object's count.
struct INondelegating {
  virtual HRESULT NdQueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG NdAddRef() = 0;
  virtual ULONG NdRelease() = 0;

 protected:
  ~INondelegating() = default;
};

// Without an outer object, outer_ points at inner_, so the delegating methods land on this
// object's own count.
class Counter final : public ITestCounter, public INondelegating {
 public:
  // inner_ is declared before outer_, so it is built before outer_ takes its address.
  explicit Counter(IUnknown* outer) : inner_(this), outer_(outer != nullptr ? outer : &inner_) {
    ++g_objects;
  }
  // Delegating face.
  HRESULT QueryInterface(REFIID riid, void** object) override { return outer_->QueryInterface(riid, object); }
  ULONG AddRef() override { return outer_->AddRef(); }
  ULONG Release() override { return outer_->Release(); }
  HRESULT Increment(LONG* value) override {
    *value = ++count_;
    return S_OK;
  }
  // Non-delegating face.
  HRESULT NdQueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Only the inner unknown is handed out for IID_IUnknown, which is the pointer an aggregating
    // object must hold.
    if (riid == IID_IUnknown) {
      *object = &inner_;
      NdAddRef();
      return S_OK;
    }
    if (riid == IID_ITestCounter) {
      *object = static_cast<ITestCounter*>(this);
      // Goes through the delegating AddRef, so when aggregated the outer object's count rises, as
      // it must for any interface other than IUnknown.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG NdAddRef() override { return ++refs_; }
  // When the count reaches zero, the object leaves g_objects and deletes itself.
  ULONG NdRelease() override {
    const ULONG left = --refs_;
    if (left == 0) {
      --g_objects;
      delete this;
    }
    return left;
  }

 private:
  ~Counter() = default;
  // The inner unknown: forwards to the non-delegating methods.
  struct Inner final : IUnknown {
    explicit Inner(Counter* self) : self_(self) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
      return self_->NdQueryInterface(riid, object);
    }
    ULONG AddRef() override { return self_->NdAddRef(); }
    ULONG Release() override { return self_->NdRelease(); }
    Counter* self_;
  } inner_;
  IUnknown* outer_;
  // Starts at zero; CreateInstance raises it before the first query.
  std::atomic<ULONG> refs_{0};
  LONG count_ = 0;
};

// A single static factory. It is never deleted, so its counts are fixed values.
class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    // An aggregated object may only be created for IID_IUnknown.
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* counter = new Counter(outer);
    auto* inner = static_cast<INondelegating*>(counter);
    // The temporary reference keeps a failed query from deleting the object too early. For
    // ITestCounter without an outer object, refs goes 1, then 2, then 1; after E_NOINTERFACE it
    // goes 1, then 0, and the object is deleted.
    inner->NdAddRef();
    const HRESULT hr = inner->NdQueryInterface(riid, object);
    inner->NdRelease();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    g_locks += lock ? 1 : -1;
    return S_OK;
  }
};

Factory g_factory;

std::u16string KeyName() {
  // GUID text takes 39 characters with the terminator, so 40 leaves room.
  WCHAR text[40];
  StringFromGUID2(CLSID_TestCounter, text, 40);
  return u"CLSID\\" + std::u16string(text);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                 LPVOID* object) {
  if (clsid != CLSID_TestCounter) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
  // A result of MAX_PATH means the path was truncated, so nothing is registered.
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  HKEY key;
  const std::u16string name = KeyName() + u"\\InprocServer32";
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  // The byte count includes the terminator: n characters plus one, two bytes each.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), (n + 1) * sizeof(WCHAR));
  // Ten bytes: the four characters of "Both" plus the terminator, two bytes each.
  RegSetValueExW(key, u"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Both"), 10);
  RegCloseKey(key);
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  const std::u16string name = KeyName();
  // Removes the whole CLSID key, InprocServer32 included. Any failure is reported as S_FALSE.
  return RegDeleteTreeW(HKEY_CLASSES_ROOT, name.c_str()) == ERROR_SUCCESS ? S_OK : S_FALSE;
}

}  // extern "C"
