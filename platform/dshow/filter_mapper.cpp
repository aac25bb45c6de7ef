// The filter mapper (registration in the registry's DirectShow categories)
// and the registration of the platform's classes with COM.
#include <atomic>

#include "platform/com/com.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"
#include "platform/win32/windows.h"

namespace {

// Formats the GUID in the registry's braced form, 38 characters plus a terminator, which fits the
// 40-character buffer; the category and instance key names are built from this text.
std::u16string GuidText(REFGUID guid) {
  WCHAR text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

// Copies a null-terminated wide string one unit at a time. A null pointer gives an empty string,
// so an absent description or name is stored as an empty value.
std::u16string Wide(LPCWSTR s) {
  std::u16string out;
  if (s != nullptr)
    while (*s) out.push_back(*s++);
  return out;
}

// Appends the four bytes of the value in memory order. FilterData is therefore written in the
// host's byte order, and DShowParseFilterData reads it back the same way.
void PutDword(std::vector<BYTE>* out, DWORD v) {
  const auto* b = reinterpret_cast<const BYTE*>(&v);
  out->insert(out->end(), b, b + 4);
}

void PutGuid(std::vector<BYTE>* out, const GUID& g) {
  const auto* b = reinterpret_cast<const BYTE*>(&g);
  out->insert(out->end(), b, b + 16);
}

// Reads one DWORD at *at and moves the cursor past it. It returns false without moving the cursor
// if fewer than four bytes remain, which is how the parser rejects short records.
bool GetDword(const std::vector<BYTE>& data, size_t* at, DWORD* v) {
  if (*at + 4 > data.size()) return false;
  std::memcpy(v, data.data() + *at, 4);
  *at += 4;
  return true;
}

// The byte count includes the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
LSTATUS SetString(HKEY key, LPCWSTR name, const std::u16string& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// Writes filter registrations into the registry. Each filter gets its own key holding
// FriendlyName, CLSID and the binary FilterData record. Matching enumeration is not offered.
class CFilterMapper final : public IFilterMapper2 {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFilterMapper2) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 (see refs_), so the creator's own reference needs no extra AddRef.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Creates or opens the key CLSID\{ActiveMovieCategories}\Instance\{category} and stores the
  // description, the category's CLSID and the merit as a REG_DWORD. It returns S_OK once the key
  // opens, whatever the three writes return.
  HRESULT CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override {
    const std::u16string key =
        u"CLSID\\" + GuidText(CLSID_ActiveMovieCategories) + u"\\Instance\\" + GuidText(category);
    HKEY hkey;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey,
                        nullptr) != ERROR_SUCCESS)
      return E_FAIL;
    SetString(hkey, u"FriendlyName", Wide(description));
    SetString(hkey, u"CLSID", GuidText(category));
    RegSetValueExW(hkey, u"Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&merit), 4);
    RegCloseKey(hkey);
    return S_OK;
  }

  // Deletes the whole instance key, including FilterData, at the same path RegisterFilter uses. A
  // registry error comes back as its HRESULT_FROM_WIN32 form.
  HRESULT UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) override {
    const std::u16string key = InstanceKey(category, instance, filter);
    const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }

  // Only version 1 and version 2 REGFILTER2 records are accepted. No moniker is made, so a
  // caller's moniker pointer is set to null.
  HRESULT RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID* category,
                         LPCOLESTR instance, const REGFILTER2* data) override {
    if (data == nullptr || name == nullptr) return E_POINTER;
    if (data->dwVersion != 1 && data->dwVersion != 2) return E_INVALIDARG;
    if (moniker != nullptr) *moniker = nullptr;
    const std::u16string key = InstanceKey(category, instance, filter);
    HKEY hkey;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hkey,
                        nullptr) != ERROR_SUCCESS)
      return E_FAIL;
    // The record is built before any value is written. The three writes then stop at the first
    // failure, and the key is closed either way.
    const std::vector<BYTE> record = DShowBuildFilterData(*data);
    LSTATUS status = SetString(hkey, u"FriendlyName", Wide(name));
    if (status == ERROR_SUCCESS) status = SetString(hkey, u"CLSID", GuidText(filter));
    if (status == ERROR_SUCCESS)
      status = RegSetValueExW(hkey, u"FilterData", 0, REG_BINARY, record.data(),
                              static_cast<DWORD>(record.size()));
    RegCloseKey(hkey);
    return status == ERROR_SUCCESS ? S_OK : E_FAIL;
  }

  // Matching is not supported. The out pointer is cleared so callers never see a stale interface.
  HRESULT EnumMatchingFilters(IEnumMoniker** result, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*,
                              const REGPINMEDIUM*, const CLSID*, BOOL, BOOL, DWORD, const GUID*,
                              const REGPINMEDIUM*, const CLSID*) override {
    if (result != nullptr) *result = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Forms the instance key path. A null category means the legacy filter category. A null or empty
  // instance name falls back to the filter's CLSID text, so the same arguments to RegisterFilter
  // and UnregisterFilter reach the same key.
  static std::u16string InstanceKey(const CLSID* category, LPCOLESTR instance, REFCLSID filter) {
    const CLSID& cat = category != nullptr ? *category : CLSID_LegacyAmFilterCategory;
    const std::u16string leaf = instance != nullptr && *instance != 0 ? Wide(instance) : GuidText(filter);
    return u"CLSID\\" + GuidText(cat) + u"\\Instance\\" + leaf;
  }
  // Begins at one for the reference DShowCreateFilterMapper holds until its QueryInterface has
  // run.
  std::atomic<ULONG> refs_{1};
};

// Class objects of the platform's classes.
class CSystemFactory final : public IClassFactory {
 public:
  using Maker = HRESULT (*)(REFIID, void**);
  explicit CSystemFactory(Maker maker) : maker_(maker) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factories are function-local statics that live until the program ends, so reference counts
  // are not tracked and these return constants.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Aggregation is refused. Otherwise creation and the interface lookup are handed to the maker
  // function.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return maker_(riid, object);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  Maker maker_;
};

// Its constructor registers both class objects with COM for in-process use. REGCLS_MULTIPLEUSE
// lets one factory serve every request.
struct SystemClasses {
  SystemClasses() {
    static CSystemFactory graph(DShowCreateFilterGraph);
    static CSystemFactory mapper(DShowCreateFilterMapper);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_FilterGraph, &graph, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLSID_FilterMapper2, &mapper, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
};

// Registered when the library is loaded.
const SystemClasses g_systemClasses;

}  // namespace

// QueryInterface adds the caller's reference, and Release then drops the construction reference.
// On success the caller holds the only one; on failure the count falls to zero and the object is
// deleted.
HRESULT DShowCreateFilterMapper(REFIID riid, void** object) {
  auto* mapper = new (std::nothrow) CFilterMapper;
  if (mapper == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = mapper->QueryInterface(riid, object);
  mapper->Release();
  return hr;
}

// A call into this function needs the library loaded, and loading has run g_systemClasses's
// constructor. The body only names that object.
void DShowRegisterSystemClasses() {
  (void)&g_systemClasses;
}

// Writes the layout described in filter_graph.h. Version 1 pins have their four BOOLs folded into
// REG_PINFLAG bits and keep their name; version 2 pins keep dwFlags and cInstances but carry no
// name, so their name length is 0.
std::vector<BYTE> DShowBuildFilterData(const REGFILTER2& filter) {
  std::vector<BYTE> out;
  const ULONG count = filter.dwVersion == 1 ? filter.cPins : filter.cPins2;
  PutDword(&out, 2);
  PutDword(&out, filter.dwMerit);
  PutDword(&out, count);
  PutDword(&out, 0);
  for (ULONG i = 0; i < count; ++i) {
    DWORD flags = 0, instances = 0;
    UINT typeCount = 0;
    const REGPINTYPES* types = nullptr;
    std::u16string name;
    if (filter.dwVersion == 1) {
      const REGFILTERPINS& p = filter.rgPins[i];
      flags = (p.bZero ? REG_PINFLAG_B_ZERO : 0) | (p.bRendered ? REG_PINFLAG_B_RENDERER : 0) |
              (p.bMany ? REG_PINFLAG_B_MANY : 0) | (p.bOutput ? REG_PINFLAG_B_OUTPUT : 0);
      typeCount = p.nMediaTypes;
      types = p.lpMediaType;
      name = Wide(p.strName);
    } else {
      const REGFILTERPINS2& p = filter.rgPins2[i];
      flags = p.dwFlags;
      instances = p.cInstances;
      typeCount = p.nMediaTypes;
      types = p.lpMediaType;
    }
    PutDword(&out, flags);
    PutDword(&out, instances);
    PutDword(&out, typeCount);
    PutDword(&out, static_cast<DWORD>(name.size()));
    const auto* bytes = reinterpret_cast<const BYTE*>(name.data());
    out.insert(out.end(), bytes, bytes + name.size() * 2);
    while (out.size() % 4 != 0) out.push_back(0);
    for (UINT t = 0; t < typeCount; ++t) {
      // A null type pointer is written as GUID_NULL, so every type entry is exactly 32 bytes.
      PutGuid(&out, types[t].clsMajorType != nullptr ? *types[t].clsMajorType : GUID_NULL);
      PutGuid(&out, types[t].clsMinorType != nullptr ? *types[t].clsMinorType : GUID_NULL);
    }
  }
  return out;
}

// Reads a record written by DShowBuildFilterData. It accepts only version 2, and caps the pin
// count, name length and type count at 1024 each before any size arithmetic.
bool DShowParseFilterData(const std::vector<BYTE>& data, DShowFilterRecord* record) {
  size_t at = 0;
  DWORD version, count, reserved;
  if (!GetDword(data, &at, &version) || version != 2 || !GetDword(data, &at, &record->merit) ||
      !GetDword(data, &at, &count) || !GetDword(data, &at, &reserved) || count > 1024)
    return false;
  record->pins.clear();
  for (DWORD i = 0; i < count; ++i) {
    DShowFilterPin pin;
    DWORD typeCount, nameChars;
    if (!GetDword(data, &at, &pin.flags) || !GetDword(data, &at, &pin.instances) ||
        !GetDword(data, &at, &typeCount) || !GetDword(data, &at, &nameChars))
      return false;
    // nameChars is already capped, so nameChars * 2 cannot overflow before the bounds check.
    if (nameChars > 1024 || at + nameChars * 2 > data.size()) return false;
    pin.name.assign(reinterpret_cast<const char16_t*>(data.data() + at), nameChars);
    // Skips the name and its padding the same way the builder added it: 3 characters give (6 + 3)
    // / 4 * 4 = 8 bytes.
    at += (nameChars * 2 + 3) / 4 * 4;
    // All of this pin's type bytes are bounds-checked at once, so the copies below need no checks
    // of their own.
    if (typeCount > 1024 || at + typeCount * 32 > data.size()) return false;
    for (DWORD t = 0; t < typeCount; ++t) {
      GUID major, minor;
      std::memcpy(&major, data.data() + at, 16);
      std::memcpy(&minor, data.data() + at + 16, 16);
      at += 32;
      pin.types.push_back({major, minor});
    }
    record->pins.push_back(std::move(pin));
  }
  // Trailing bytes make the record invalid. The record must end exactly where the last pin does.
  return at == data.size();
}
