// The COM run time of the stand-in (objbase.h, oaidl.h, errorinfo.h).
#include "platform/com/com.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/com/com_host.h"
#include "platform/win32/windows.h"

namespace {

// Per-thread init count; CoInitializeEx answers S_OK only when it rises from 0, and
// CoGetClassObject refuses to run while it is 0.
thread_local int t_comInits = 0;

// The factory pointer carries a reference taken by CoRegisterClassObject and released by
// CoRevokeClassObject.
struct Registration {
  CLSID clsid;
  IUnknown* factory;
};

// The lock and the map are allocated once and never deleted, so they stay usable even from code
// that runs while static objects are being destroyed at exit.
std::mutex& ClassLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<DWORD, Registration>& Classes() {
  static auto* classes = new std::map<DWORD, Registration>;
  return *classes;
}

// Cookies start at 1 and rise under ClassLock, so each registration gets its own key in Classes.
DWORD g_nextCookie = 1;
// Live task-allocator blocks: raised by CoTaskMemAlloc, lowered by CoTaskMemFree, left alone by a
// realloc of an existing block.
std::atomic<size_t> g_taskBlocks{0};

// Reads HKCR\CLSID\{clsid}\InprocServer32's default value.
bool ServerPath(REFCLSID clsid, std::u16string* path) {
  // 40 characters leave room for the 39 that StringFromGUID2 requires, terminator included.
  WCHAR text[40];
  StringFromGUID2(clsid, text, 40);
  const std::u16string key = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  HKEY hkey;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first query only learns the type and byte size; a string type of at least 2 bytes, one
  // character, is required before reading.
  bool ok = RegQueryValueExW(hkey, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 2;
  if (ok) {
    // size is in bytes, so 10 bytes give 5 characters; anything from the first null on is trimmed
    // below.
    std::u16string value(size / 2, u'\0');
    ok = RegQueryValueExW(hkey, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
         ERROR_SUCCESS;
    if (const size_t end = value.find(u'\0'); end != std::u16string::npos) value.resize(end);
    *path = value;
    ok = ok && !value.empty();
  }
  RegCloseKey(hkey);
  return ok;
}

// Returns -1 for anything that is not a hex digit of either case, which CLSIDFromString treats as
// malformed text.
int HexValue(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------
// Error information
// ---------------------------------------------------------------------------
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  // IUnknown answers with the IErrorInfo base, so the object's identity pointer stays the same
  // whichever interface it is asked through.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *object = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_ICreateErrorInfo) {
      *object = static_cast<ICreateErrorInfo*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // The destructor is private, so the last Release is the only way the object is destroyed.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetGUID(GUID* guid) override { return guid ? (*guid = guid_, S_OK) : E_POINTER; }
  HRESULT GetSource(BSTR* text) override { return Copy(source_, text); }
  HRESULT GetDescription(BSTR* text) override { return Copy(description_, text); }
  HRESULT GetHelpFile(BSTR* text) override { return Copy(helpFile_, text); }
  HRESULT GetHelpContext(DWORD* context) override {
    return context ? (*context = helpContext_, S_OK) : E_POINTER;
  }
  HRESULT SetGUID(REFGUID guid) override { return guid_ = guid, S_OK; }
  HRESULT SetSource(LPOLESTR text) override { return Set(&source_, text); }
  HRESULT SetDescription(LPOLESTR text) override { return Set(&description_, text); }
  HRESULT SetHelpFile(LPOLESTR text) override { return Set(&helpFile_, text); }
  HRESULT SetHelpContext(DWORD context) override { return helpContext_ = context, S_OK; }

 private:
  ~ErrorInfo() = default;
  // Each call makes a new BSTR the caller must free with SysFreeString; an empty field gives an
  // empty, non-null string.
  static HRESULT Copy(const std::u16string& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // A null text leaves the field empty instead of failing.
  static HRESULT Set(std::u16string* field, LPOLESTR text) {
    field->clear();
    if (text != nullptr)
      while (*text) field->push_back(*text++);
    return S_OK;
  }
  // Starts at 1: the reference handed out by CreateErrorInfo.
  std::atomic<ULONG> refs_{1};
  GUID guid_ = GUID_NULL;
  std::u16string source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// The thread's error object: released when the thread ends (a thread that
// set one and never read it back would leak it otherwise).
struct ThreadErrorInfo {
  IErrorInfo* info = nullptr;
  ThreadErrorInfo() = default;
  ThreadErrorInfo(const ThreadErrorInfo&) = delete;
  ThreadErrorInfo& operator=(const ThreadErrorInfo&) = delete;
  // Runs when the thread exits, giving up the reference SetErrorInfo took.
  ~ThreadErrorInfo() {
    if (info != nullptr) info->Release();
  }
};
thread_local ThreadErrorInfo t_errorInfo;

}  // namespace

// ---------------------------------------------------------------------------
// Apartments and class objects
// ---------------------------------------------------------------------------
HRESULT CoInitialize(LPVOID reserved) {
  // CoInitializeEx ignores the threading flag, so both entry points only raise the same per-thread
  // count.
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID, DWORD) {
  // The first call on a thread answers S_OK and later ones S_FALSE; the test sees S_OK, then
  // S_FALSE.
  return t_comInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Extra calls stop at 0, so an unbalanced CoUninitialize does no harm.
  if (t_comInits > 0) --t_comInits;
}

// The context and flags are ignored; the map keeps the reference taken here until the cookie is
// revoked.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD, DWORD, LPDWORD cookie) {
  if (factory == nullptr || cookie == nullptr) return E_INVALIDARG;
  factory->AddRef();
  std::lock_guard<std::mutex> lock(ClassLock());
  *cookie = g_nextCookie++;
  Classes()[*cookie] = Registration{clsid, factory};
  return S_OK;
}

// The factory is released only after the lock is dropped, so a Release that calls back into these
// functions cannot block on the non-recursive mutex.
HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    auto it = Classes().find(cookie);
    if (it == Classes().end()) return E_INVALIDARG;
    factory = it->second.factory;
    Classes().erase(it);
  }
  factory->Release();
  return S_OK;
}

// Class objects registered in the process are tried first; the registry and the server library are
// consulted only when none matches.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (t_comInits == 0) return CO_E_NOTINITIALIZED;
  IUnknown* registered = nullptr;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    // If one CLSID is registered twice, the entry with the lowest cookie wins; the AddRef inside
    // the lock keeps it alive against a concurrent revoke.
    for (auto& [cookie, r] : Classes()) {
      if (r.clsid == clsid) {
        registered = r.factory;
        registered->AddRef();
        break;
      }
    }
  }
  if (registered != nullptr) {
    const HRESULT hr = registered->QueryInterface(riid, object);
    registered->Release();
    return hr;
  }
  // Only in-process servers can come from the registry; without that context bit the class counts
  // as not registered.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::u16string path;
  if (!ServerPath(clsid, &path)) return REGDB_E_CLASSNOTREG;
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) return CO_E_DLLNOTFOUND;
  auto entry = reinterpret_cast<LPFNGETCLASSOBJECT>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  if (entry == nullptr) return CO_E_ERRORINDLL;
  // The server's own result, including its failure codes, is passed back unchanged.
  return entry(clsid, riid, object);
}

// An outer unknown is accepted only together with IID_IUnknown; any other interface with an outer
// gives CLASS_E_NOAGGREGATION before a factory is looked up.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr =
      CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, object);
  factory->Release();
  return hr;
}

// A load failure is turned into an HRESULT from the thread's last Win32 error.
HRESULT ComRegisterServer(LPCWSTR path, bool unregister) {
  HMODULE module = LoadLibraryW(path);
  if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  auto entry = reinterpret_cast<LPFNREGISTERSERVER>(reinterpret_cast<void*>(
      GetProcAddress(module, unregister ? "DllUnregisterServer" : "DllRegisterServer")));
  if (entry == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return entry();
}

// ---------------------------------------------------------------------------
// Task allocator
// ---------------------------------------------------------------------------
LPVOID CoTaskMemAlloc(SIZE_T bytes) {
  // A zero-byte request still gets a 1-byte block, so success is always a non-null pointer and is
  // counted.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) ++g_taskBlocks;
  return block;
}

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
  if (block == nullptr) return CoTaskMemAlloc(bytes);
  // Resizing an existing block does not change the outstanding count.
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

// Null is ignored and not subtracted, matching CoTaskMemAlloc, which counts only non-null blocks.
void CoTaskMemFree(LPVOID block) {
  if (block == nullptr) return;
  --g_taskBlocks;
  std::free(block);
}

size_t ComTaskMemOutstanding() {
  return g_taskBlocks.load();
}

// ---------------------------------------------------------------------------
// GUID text
// ---------------------------------------------------------------------------
int StringFromGUID2(REFGUID guid, LPOLESTR text, int max) {
  // The text needs 38 characters plus the terminator; the return value counts the terminator, so
  // success is 39.
  if (text == nullptr || max < 39) return 0;
  static const char* digits = "0123456789ABCDEF";
  int at = 0;
  // Writes the most significant nibble first, in upper case, so 0xF884 with 4 nibbles becomes
  // "F884".
  auto put = [&](uint64_t value, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) text[at++] = static_cast<OLECHAR>(digits[(value >> (4 * i)) & 15]);
  };
  text[at++] = u'{';
  put(guid.Data1, 8);
  text[at++] = u'-';
  put(guid.Data2, 4);
  text[at++] = u'-';
  put(guid.Data3, 4);
  text[at++] = u'-';
  // The first two Data4 bytes form the 4-digit group; the other six follow in the 12-digit group.
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  text[at++] = u'-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  text[at++] = u'}';
  text[at++] = 0;
  return at;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  // {8-4-4-4-12}
  static const int groups[] = {8, 4, 4, 4, 12};
  if (text[0] != u'{') return CO_E_CLASSSTRING;
  int at = 1;
  uint64_t values[5] = {};
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < groups[g]; ++i) {
      const int v = HexValue(text[at]);
      if (v < 0) return CO_E_CLASSSTRING;
      // Each group is built most significant digit first, in either case; a 12-digit group fills
      // 48 bits.
      values[g] = (values[g] << 4) | static_cast<uint64_t>(v);
      ++at;
    }
    const OLECHAR expected = g < 4 ? u'-' : u'}';
    // Every group must be followed by its separator, '-' for the first four and '}' for the last.
    if (text[at++] != expected) return CO_E_CLASSSTRING;
  }
  // Text after the closing brace is rejected.
  if (text[at] != 0) return CO_E_CLASSSTRING;
  clsid->Data1 = static_cast<ULONG>(values[0]);
  clsid->Data2 = static_cast<USHORT>(values[1]);
  clsid->Data3 = static_cast<USHORT>(values[2]);
  // The 16-bit fourth group splits into a high then a low byte; in the fifth, byte i takes bits
  // 8*(5-i), so byte 2 gets bits 40 to 47.
  clsid->Data4[0] = static_cast<UCHAR>(values[3] >> 8);
  clsid->Data4[1] = static_cast<UCHAR>(values[3]);
  for (int i = 0; i < 6; ++i) clsid->Data4[2 + i] = static_cast<UCHAR>(values[4] >> (8 * (5 - i)));
  return NOERROR;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  // Any parse failure collapses to E_INVALIDARG.
  return CLSIDFromString(text, iid) == NOERROR ? S_OK : E_INVALIDARG;
}

// ---------------------------------------------------------------------------
// BSTR and VARIANT
// ---------------------------------------------------------------------------
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  // Block layout: a 4-byte byte length, the characters, then a null character not counted in the
  // length.
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + (size_t{chars} + 1) * sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  // Stored in bytes, so 38 characters give 76 and SysStringLen divides back to 38.
  const uint32_t bytes = chars * sizeof(OLECHAR);
  std::memcpy(block, &bytes, sizeof(bytes));
  auto* out = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
  // With null text only the terminator is written; the characters are left as allocated.
  if (text != nullptr) std::memcpy(out, text, bytes);
  out[chars] = 0;
  return out;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  UINT n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  // The pointer points past the length prefix, so the block starts 4 bytes earlier.
  if (text != nullptr) std::free(reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t));
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t), sizeof(bytes));
  return bytes;
}

UINT SysStringLen(BSTR text) {
  return SysStringByteLen(text) / sizeof(OLECHAR);
}

void VariantInit(VARIANTARG* v) {
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  // Only BSTR and interface variants own anything; every other type is just reset.
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (v->punkVal != nullptr) v->punkVal->Release();
      break;
    default:
      break;
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* target, const VARIANTARG* source) {
  if (target == nullptr || source == nullptr) return E_INVALIDARG;
  // Copying onto itself returns early, since clearing the target first would free the value about
  // to be copied.
  if (target == source) return S_OK;
  VariantClear(target);
  *target = *source;
  if (source->vt == VT_BSTR) {
    // Copies by stored length, so embedded nulls survive; a null source BSTR gives an empty,
    // non-null string.
    target->bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    if (source->bstrVal != nullptr && target->bstrVal == nullptr) {
      VariantInit(target);
      return E_OUTOFMEMORY;
    }
  } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
    source->punkVal->AddRef();
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Error information
// ---------------------------------------------------------------------------
HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = new (std::nothrow) ErrorInfo;
  return *info != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  // The new object is AddRef'd before the old one is released, so setting the object already held
  // cannot free it.
  if (info != nullptr) info->AddRef();
  if (t_errorInfo.info != nullptr) t_errorInfo.info->Release();
  t_errorInfo.info = info;
  return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) {
  if (reserved != 0 || info == nullptr) return E_INVALIDARG;
  *info = t_errorInfo.info;
  t_errorInfo.info = nullptr;
  return *info != nullptr ? S_OK : S_FALSE;
}
