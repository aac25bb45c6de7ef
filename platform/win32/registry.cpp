// Registry functions over the process's one store. An open key remembers its
// path, not the tree node, so a key deleted by another holder leaves the
// handle answering ERROR_KEY_DELETED-like failures instead of dangling.
#include <memory>

#include "platform/kernel/registry_store.h"
#include "platform/win32/host.h"
#include "platform/win32/win_registry.h"

namespace {

constexpr LSTATUS kKeyDeleted = 1018;  // ERROR_KEY_DELETED

using StoreLock = std::lock_guard<std::recursive_mutex>;

// Every non-predefined HKEY is a pointer to one of these, made by NewKey and deleted by
// RegCloseKey. It holds the full store path and the access requested when the handle was created
// or opened.
struct OpenKey {
  std::u16string path;
  REGSAM access;
};

// Only the four predefined handles map to a path. The empty result for every other handle is what
// IsPredefined tests.
std::u16string RootPath(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return u"\\Registry\\Machine\\Software\\Classes";
  if (key == HKEY_CURRENT_USER) return u"\\Registry\\User\\CurrentUser";
  if (key == HKEY_LOCAL_MACHINE) return u"\\Registry\\Machine";
  if (key == HKEY_USERS) return u"\\Registry\\User";
  return {};
}

bool IsPredefined(HKEY key) {
  return !RootPath(key).empty();
}

// The path of an open or predefined key; false for a bad handle.
bool PathOf(HKEY key, std::u16string* path, REGSAM* access) {
  if (key == nullptr) return false;
  if (IsPredefined(key)) {
    *path = RootPath(key);
    *access = KEY_ALL_ACCESS;
    return true;
  }
  // Any other non-null handle is taken to be an OpenKey pointer, so it must come from NewKey and
  // not yet be closed.
  auto* open = reinterpret_cast<OpenKey*>(key);
  *path = open->path;
  *access = open->access;
  return true;
}

// Copies UTF-16 units up to the terminator. A null pointer gives an empty string, and Join then
// treats that as the key itself.
std::u16string Wide(LPCWSTR s) {
  std::u16string out;
  if (s != nullptr)
    while (*s) out.push_back(*s++);
  return out;
}

std::u16string FromAnsi(LPCSTR s) {
  return s == nullptr ? std::u16string() : Win32Widen(s);
}

// Leading backslashes on the subkey are dropped. For example, path \Registry\Machine with sub
// \Software gives \Registry\Machine\Software, while a sub made only of backslashes returns path
// unchanged.
std::u16string Join(const std::u16string& path, const std::u16string& sub) {
  if (sub.empty()) return path;
  std::u16string trimmed = sub;
  while (!trimmed.empty() && trimmed.front() == u'\\') trimmed.erase(0, 1);
  return trimmed.empty() ? path : path + u"\\" + trimmed;
}

HKEY NewKey(const std::u16string& path, REGSAM access) {
  return reinterpret_cast<HKEY>(new OpenKey{path, access});
}

// The access check runs before any lookup. Find's second argument, the one RegCreateKeyExW uses to
// create nodes, is true only for predefined roots. So a root always resolves, while an open key
// whose node has gone reports kKeyDeleted. Callers hold the store lock.
LSTATUS Resolve(HKEY key, REGSAM need, registry_store::Key** node) {
  std::u16string path;
  REGSAM access;
  if (!PathOf(key, &path, &access)) return ERROR_INVALID_HANDLE;
  if ((access & need) != need) return ERROR_ACCESS_DENIED;
  *node = registry_store::Find(path, IsPredefined(key));
  return *node == nullptr ? kKeyDeleted : ERROR_SUCCESS;
}

// Any valid handle may delete, since the access it holds is not checked. A tree delete with an
// empty subkey empties the key but leaves it in place. A plain delete refuses a key with subkeys,
// and a node without a parent is never removed. Removal uses the lowercased name, the same key the
// subkey table is indexed by.
LSTATUS DeleteKey(HKEY key, const std::u16string& sub, bool tree) {
  std::u16string path;
  REGSAM access;
  if (!PathOf(key, &path, &access)) return ERROR_INVALID_HANDLE;
  StoreLock lock(registry_store::Mutex());
  registry_store::Key* node = registry_store::Find(Join(path, sub), false);
  if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  if (tree && sub.empty()) {
    node->subkeys.clear();
    node->values.clear();
    return ERROR_SUCCESS;
  }
  if (!tree && !node->subkeys.empty()) return ERROR_ACCESS_DENIED;
  if (node->parent == nullptr) return ERROR_ACCESS_DENIED;
  node->parent->subkeys.erase(registry_store::Lower(node->name));
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string path;
  REGSAM parentAccess;
  if (!PathOf(key, &path, &parentAccess)) return ERROR_INVALID_HANDLE;
  const std::u16string full = Join(path, Wide(subKey));
  StoreLock lock(registry_store::Mutex());
  // The parent must still exist, or the call fails with kKeyDeleted. Predefined roots are created
  // here if they are missing.
  if (registry_store::Find(path, IsPredefined(key)) == nullptr) return kKeyDeleted;
  const bool existed = registry_store::Find(full, false) != nullptr;
  // KEY_CREATE_SUB_KEY on the parent is needed only when the key is new. Opening an existing key
  // this way needs no parent right.
  if (!existed && !(parentAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  registry_store::Find(full, true);
  *result = NewKey(full, access);
  if (disposition != nullptr) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES attributes, PHKEY result, LPDWORD disposition) {
  // The converted string is held in a local so that its buffer outlives the wide call.
  const std::u16string wide = FromAnsi(subKey);
  return RegCreateKeyExW(key, wide.c_str(), reserved, nullptr, options, access, attributes, result,
                         disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string path;
  REGSAM parentAccess;
  if (!PathOf(key, &path, &parentAccess)) return ERROR_INVALID_HANDLE;
  const std::u16string full = Join(path, Wide(subKey));
  StoreLock lock(registry_store::Mutex());
  // A missing key reports ERROR_FILE_NOT_FOUND even when the parent itself has been deleted, and
  // the parent's access is not checked.
  if (registry_store::Find(full, false) == nullptr) return ERROR_FILE_NOT_FOUND;
  *result = NewKey(full, access);
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  const std::u16string wide = FromAnsi(subKey);
  return RegOpenKeyExW(key, wide.c_str(), options, access, result);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  // Predefined handles are not heap objects, so closing them succeeds and frees nothing.
  if (IsPredefined(key)) return ERROR_SUCCESS;
  delete reinterpret_cast<OpenKey*>(key);
  return ERROR_SUCCESS;
}

// A null buffer with size 0 stores an empty value. The value is indexed by its lowercased name but
// keeps the caller's spelling, and it replaces any value of that name.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  StoreLock lock(registry_store::Mutex());
  registry_store::Key* node;
  if (LSTATUS status = Resolve(key, KEY_SET_VALUE, &node); status != ERROR_SUCCESS) return status;
  registry_store::Value value;
  value.name = Wide(name);
  value.type = type;
  if (size != 0) value.data.assign(data, data + size);
  node->values[registry_store::Lower(value.name)] = std::move(value);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  const std::u16string wideName = FromAnsi(name);
  // The text is cut at its first NUL, then widened, and stored with one wide terminator. For
  // example, ANSI "ab" passed with size 3 widens to u"ab" and is stored as (2+1)*2 = 6 bytes.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && data != nullptr) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (const size_t end = text.find('\0'); end != std::string::npos) text.resize(end);
    const std::u16string wide = Win32Widen(text);
    return RegSetValueExW(key, wideName.c_str(), reserved, type, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)));
  }
  return RegSetValueExW(key, wideName.c_str(), reserved, type, data, size);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  StoreLock lock(registry_store::Mutex());
  registry_store::Key* node;
  if (LSTATUS status = Resolve(key, KEY_QUERY_VALUE, &node); status != ERROR_SUCCESS) return status;
  auto it = node->values.find(registry_store::Lower(Wide(name)));
  if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
  const auto& value = it->second;
  if (type != nullptr) *type = value.type;
  // need is the stored byte count, so a string's size includes whatever terminator was stored.
  const DWORD need = static_cast<DWORD>(value.data.size());
  // With no size pointer, only the type is reported.
  if (size == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *size = need;
    return ERROR_SUCCESS;
  }
  // When the buffer is too small, the needed size is written back with ERROR_MORE_DATA so the
  // caller can retry with a larger one.
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need != 0) std::memcpy(data, value.data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  const std::u16string wideName = FromAnsi(name);
  DWORD valueType = 0;
  DWORD bytes = 0;
  // The value is read in two steps, size then bytes. The caller's size therefore describes the
  // converted data, not the stored data.
  LSTATUS status = RegQueryValueExW(key, wideName.c_str(), reserved, &valueType, nullptr, &bytes);
  if (status != ERROR_SUCCESS) return status;
  std::vector<BYTE> raw(bytes);
  status = RegQueryValueExW(key, wideName.c_str(), reserved, &valueType, raw.data(), &bytes);
  if (status != ERROR_SUCCESS) return status;
  if (type != nullptr) *type = valueType;
  std::vector<BYTE> out = raw;
  if (valueType == REG_SZ || valueType == REG_EXPAND_SZ) {
    // The UTF-16 text is cut at its first NUL and narrowed, with one NUL added back. For example,
    // stored u"ab" plus terminator (6 bytes) is reported as "ab" plus NUL, 3 bytes.
    std::u16string wide(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2);
    if (const size_t end = wide.find(u'\0'); end != std::u16string::npos) wide.resize(end);
    const std::string text = Win32Narrow(wide);
    out.assign(text.begin(), text.end());
    out.push_back(0);
  }
  if (size == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *size = static_cast<DWORD>(out.size());
    return ERROR_SUCCESS;
  }
  if (*size < out.size()) {
    *size = static_cast<DWORD>(out.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, out.data(), out.size());
  *size = static_cast<DWORD>(out.size());
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  StoreLock lock(registry_store::Mutex());
  registry_store::Key* node;
  if (LSTATUS status = Resolve(key, KEY_SET_VALUE, &node); status != ERROR_SUCCESS) return status;
  return node->values.erase(registry_store::Lower(Wide(name))) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  const std::u16string wide = FromAnsi(name);
  return RegDeleteValueW(key, wide.c_str());
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  // An empty or null subkey is refused here, because for DeleteKey an empty subkey means the
  // handle's own key.
  if (subKey == nullptr || *subKey == 0) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, Wide(subKey), false);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (subKey == nullptr || *subKey == 0) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, FromAnsi(subKey), false);
}

// A null or empty subkey empties the handle's own key rather than removing it.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  return DeleteKey(key, Wide(subKey), true);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR, LPDWORD,
                      void*) {
  if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
  StoreLock lock(registry_store::Mutex());
  registry_store::Key* node;
  if (LSTATUS status = Resolve(key, KEY_ENUMERATE_SUB_KEYS, &node); status != ERROR_SUCCESS) return status;
  // An index past the last subkey returns ERROR_NO_MORE_ITEMS, which ends the usual enumeration
  // loop. Order follows the subkey container, walked from the start on each call.
  if (index >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = node->subkeys.begin();
  std::advance(it, index);
  const std::u16string& text = it->second->name;
  // *nameChars counts characters and must leave room for the terminator. For example, "Run" needs
  // at least 4, and 3 is written back on success. On ERROR_MORE_DATA, *nameChars is left
  // unchanged.
  if (*nameChars <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *nameChars = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Open handles hold only paths, so after a reset or load they resolve against whatever the store
// then contains.
void Win32ResetRegistry() {
  registry_store::Reset();
}

bool Win32SaveRegistry(const std::string& hostPath) {
  return registry_store::Save(hostPath);
}

bool Win32LoadRegistry(const std::string& hostPath) {
  return registry_store::Load(hostPath);
}
