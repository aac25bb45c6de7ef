// The in-memory registry: keys, typed values, the RTL query and write
// services, device keys, and loading and saving for host programs.
#include <cstring>

#include "platform/kernel/world_internal.h"

using namespace ki;

namespace {

// User-mode threads share the tree (registry_store.h).
using StoreLock = std::lock_guard<std::recursive_mutex>;

// Registry services run only at PASSIVE_LEVEL; at a higher IRQL this reports the call and its
// IRQL, and the caller returns STATUS_UNSUCCESSFUL.
bool PagedCallAllowed(const char* what) {
  if (Self()->irql != PASSIVE_LEVEL) {
    Error(std::string(what) + " above PASSIVE_LEVEL (IRQL " + std::to_string(Self()->irql) + ")");
    return false;
  }
  return true;
}

// Splits on backslashes and drops empty components, so doubled, leading and trailing separators
// vanish and a path of only backslashes gives an empty list.
std::vector<std::u16string> SplitPath(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Subkeys are keyed by lowered name, so lookup ignores case while the child keeps the spelling it
// was created with; the new child is owned by its parent's map.
RegKey* Child(RegKey* key, const std::u16string& name, bool create) {
  auto it = key->subkeys.find(Lower(name));
  if (it != key->subkeys.end()) return it->second.get();
  if (!create) return nullptr;
  auto child = std::make_unique<RegKey>();
  child->name = name;
  child->parent = key;
  RegKey* raw = child.get();
  key->subkeys.emplace(Lower(name), std::move(child));
  return raw;
}

std::u16string RootPath(ULONG relativeTo) {
  // Only the low 16 bits pick the root, so flag bits above them are ignored here; each prefix ends
  // in a backslash so the relative path joins with one separator.
  switch (relativeTo & 0xFFFF) {
    case RTL_REGISTRY_SERVICES:
      return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    case RTL_REGISTRY_CONTROL:
      return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT:
      return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP:
      return u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
    case RTL_REGISTRY_USER:
      return u"\\Registry\\User\\CurrentUser\\";
    default:
      return u"";
  }
}

// Copies up to the terminating zero; null gives an empty string.
std::u16string FromWide(PCWSTR s) {
  std::u16string out;
  if (s != nullptr) {
    while (*s != 0) out.push_back(*s++);
  }
  return out;
}

// The key an RTL service names; null when it does not exist (and create is
// false) or relativeTo is not a known root.
RegKey* RtlKey(ULONG relativeTo, PCWSTR path, bool create) {
  // With RTL_REGISTRY_HANDLE the path argument carries a key handle, looked up in the handle
  // table; a handle of another kind gives null.
  if (relativeTo & RTL_REGISTRY_HANDLE) {
    HandleEntry* entry = FindHandle(const_cast<WCHAR*>(path));
    return entry != nullptr && entry->kind == HandleKind::Key ? entry->key : nullptr;
  }
  ULONG root = relativeTo & 0xFFFF;
  // Roots above RTL_REGISTRY_USER give null rather than a lookup.
  if (root > RTL_REGISTRY_USER) return nullptr;
  return FindKey(RootPath(root) + FromWide(path), create);
}

// Every return leaves a status; created is written only when the final component is made, so
// callers start it at false.
RegKey* ResolveObject(POBJECT_ATTRIBUTES attributes, bool create, bool* created, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  if (attributes == nullptr || attributes->ObjectName == nullptr) {
    *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  RegKey* key = registry_store::Root();
  // A RootDirectory must be an open key handle, and creating beneath it needs KEY_CREATE_SUB_KEY
  // on that handle; without one the name must begin with a backslash.
  if (attributes->RootDirectory != nullptr) {
    HandleEntry* entry = FindHandle(attributes->RootDirectory);
    if (entry == nullptr || entry->kind != HandleKind::Key) {
      *status = STATUS_INVALID_HANDLE;
      return nullptr;
    }
    if (create && !(entry->access & KEY_CREATE_SUB_KEY)) {
      *status = STATUS_ACCESS_DENIED;
      return nullptr;
    }
    key = entry->key;
  } else if (attributes->ObjectName->Length == 0 || attributes->ObjectName->Buffer[0] != u'\\') {
    *status = STATUS_OBJECT_PATH_NOT_FOUND;
    return nullptr;
  }
  auto parts = SplitPath(FromUnicodeString(attributes->ObjectName));
  // A name made only of separators names nothing.
  if (parts.empty()) {
    *status = STATUS_OBJECT_NAME_INVALID;
    return nullptr;
  }
  // Only the last component is created; the path up to it must exist.
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    RegKey* next = Child(key, parts[i], false);
    if (next == nullptr && last && create) {
      next = Child(key, parts[i], true);
      *created = true;
    }
    if (next == nullptr) {
      *status = last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
      return nullptr;
    }
    key = next;
  }
  return key;
}

// Generic rights are widened into key rights, so later checks for KEY_QUERY_VALUE or KEY_SET_VALUE
// see them; the handle's name is the key's full path narrowed to bytes.
HandleEntry KeyHandle(RegKey* key, ACCESS_MASK access) {
  HandleEntry entry{};
  entry.kind = HandleKind::Key;
  entry.key = key;
  entry.access = access;
  if (access & GENERIC_READ) entry.access |= KEY_READ;
  if (access & GENERIC_WRITE) entry.access |= KEY_WRITE;
  if (access & GENERIC_ALL) entry.access |= KEY_ALL_ACCESS;
  entry.name = Narrow(KeyPath(key));
  return entry;
}

// Values are keyed by lowered name, so names differing only in case address one value.
RegValue* FindValue(RegKey* key, const std::u16string& name) {
  auto it = key->values.find(Lower(name));
  return it == key->values.end() ? nullptr : &it->second;
}

bool IsString(ULONG type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stores a value for a direct query entry with the kernel's rules.
NTSTATUS StoreDirect(RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const uint8_t* data, ULONG length) {
  // Strings go to the UNICODE_STRING in EntryContext with trailing zero characters trimmed: stored
  // "ab" plus a terminator, 6 bytes, gives 2 chars and Length 4.
  if (IsString(type)) {
    auto* target = static_cast<PUNICODE_STRING>(entry.EntryContext);
    ULONG chars = length / 2;
    const auto* text = reinterpret_cast<const WCHAR*>(data);
    while (chars > 0 && text[chars - 1] == 0) --chars;  // stored terminator(s)
    ULONG bytes = chars * 2;
    // With no buffer one is allocated with two spare bytes for a terminator; a caller's buffer
    // must hold the text and gets a terminator only if two bytes remain.
    if (target->Buffer == nullptr) {
      target->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + 2, kStringTag));
      if (target->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      target->MaximumLength = static_cast<USHORT>(bytes + 2);
    } else if (target->MaximumLength < bytes) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(target->Buffer, data, bytes);
    target->Length = static_cast<USHORT>(bytes);
    if (target->MaximumLength >= bytes + 2) target->Buffer[chars] = 0;
    return STATUS_SUCCESS;
  }
  // Data of four bytes or fewer is copied straight into EntryContext, so a REG_DWORD fills a
  // ULONG.
  if (length <= sizeof(ULONG)) {
    std::memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // Longer data reads the buffer's first LONG as its size: -16 means a raw buffer taking up to 16
  // bytes from its start, while 16 means a length and type header of 8 bytes followed by at most 8
  // data bytes.
  auto* buffer = static_cast<LONG*>(entry.EntryContext);
  LONG size = buffer[0];
  if (size < 0) {
    if (ULONG(-size) < length) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, length);
    return STATUS_SUCCESS;
  }
  if (ULONG(size) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  auto* words = reinterpret_cast<ULONG*>(buffer);
  words[0] = length;
  words[1] = type;
  std::memcpy(words + 2, data, length);
  return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
std::u16string ki::Lower(std::u16string s) {
  return registry_store::Lower(std::move(s));
}

// Each byte becomes the same code unit, which is exact only for Latin-1.
std::u16string ki::Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

std::string ki::Narrow(const std::u16string& s) {
  std::string out;
  // Any code unit above 0xFF becomes '?', so narrowing can lose characters.
  for (char16_t c : s) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

std::u16string ki::FromUnicodeString(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  // Length counts bytes, so it is halved to a count of char16_t; a null string or buffer gives an
  // empty result.
  return std::u16string(s->Buffer, s->Length / 2);
}

RegKey* ki::FindKey(const std::u16string& path, bool create) {
  return registry_store::Find(path, create);
}

std::u16string ki::KeyPath(const RegKey* key) {
  return registry_store::PathOf(key);
}

// A new simulated machine starts with a fresh registry, for user mode too.
void ki::InitRegistry() {
  // The store is reset before its lock is taken; then the five roots RootPath names are created so
  // RTL services relative to them find their top key.
  registry_store::Reset();
  StoreLock lock(registry_store::Mutex());
  for (const char16_t* path :
       {u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
        u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        u"\\Registry\\Machine\\Hardware\\DeviceMap", u"\\Registry\\User\\CurrentUser"}) {
    FindKey(path, true);
  }
}

// ---------------------------------------------------------------------------
// Zw services
// ---------------------------------------------------------------------------
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG, PUNICODE_STRING,
                     ULONG, PULONG disposition) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("ZwCreateKey")) return STATUS_UNSUCCESSFUL;
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  // An injected Registry fault fails the call with STATUS_INSUFFICIENT_RESOURCES before the tree
  // is touched; the other services check for it the same way.
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  bool created = false;
  NTSTATUS status;
  RegKey* k = ResolveObject(attributes, true, &created, &status);
  if (k == nullptr) return status;
  *key = NewHandle(KeyHandle(k, access));
  // The disposition tells a key this call created from one that already existed.
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("ZwOpenKey")) return STATUS_UNSUCCESSFUL;
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  bool created = false;
  NTSTATUS status;
  RegKey* k = ResolveObject(attributes, false, &created, &status);
  // With create false, a missing key returns ResolveObject's not-found or handle status.
  if (k == nullptr) return status;
  *key = NewHandle(KeyHandle(k, access));
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID information, ULONG length, PULONG resultLength) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("ZwQueryValueKey")) return STATUS_UNSUCCESSFUL;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  HandleEntry* entry = FindHandle(key);
  if (entry == nullptr || entry->kind != HandleKind::Key) return STATUS_INVALID_HANDLE;
  if (!(entry->access & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  if (infoClass != KeyValuePartialInformation) return STATUS_INVALID_INFO_CLASS;
  if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
  RegValue* value = FindValue(entry->key, FromUnicodeString(valueName));
  if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // need is the header up to Data plus the data: if that header is 12 bytes, a DWORD needs 16.
  // Once the value is found, resultLength always gets need.
  const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  const ULONG need = header + static_cast<ULONG>(value->data.size());
  *resultLength = need;
  // A buffer smaller than the header gets nothing written; one holding the header but not the data
  // gets type and length and STATUS_BUFFER_OVERFLOW, so the caller can size a retry.
  if (length < header || information == nullptr) return STATUS_BUFFER_TOO_SMALL;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(information);
  info->TitleIndex = 0;
  info->Type = value->type;
  info->DataLength = static_cast<ULONG>(value->data.size());
  if (length < need) return STATUS_BUFFER_OVERFLOW;
  if (!value->data.empty()) std::memcpy(info->Data, value->data.data(), value->data.size());
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("ZwSetValueKey")) return STATUS_UNSUCCESSFUL;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  HandleEntry* entry = FindHandle(key);
  if (entry == nullptr || entry->kind != HandleKind::Key) return STATUS_INVALID_HANDLE;
  if (!(entry->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  // Null data is accepted only with size zero, which stores an empty value.
  if (data == nullptr && dataSize != 0) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromUnicodeString(valueName);
  RegValue value;
  value.name = name;
  value.type = type;
  const auto* bytes = static_cast<const uint8_t*>(data);
  value.data.assign(bytes, bytes + dataSize);
  // Replaces any value of the same name in any case, and the stored name takes the new spelling.
  entry->key->values[Lower(name)] = std::move(value);
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("ZwDeleteValueKey")) return STATUS_UNSUCCESSFUL;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  HandleEntry* entry = FindHandle(key);
  if (entry == nullptr || entry->kind != HandleKind::Key) return STATUS_INVALID_HANDLE;
  if (!(entry->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  // erase returns how many it removed, zero when no such value existed.
  return entry->key->values.erase(Lower(FromUnicodeString(valueName))) ? STATUS_SUCCESS
                                                                       : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG keyType, ACCESS_MASK access, PHANDLE key) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("IoOpenDeviceRegistryKey")) return STATUS_UNSUCCESSFUL;
  // Only physical device objects have a driver key path.
  if (key == nullptr || !IsPhysicalDevice(device)) return STATUS_INVALID_PARAMETER;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string path = DriverKeyPathFor(device);
  // The device key is the Device Parameters subkey of the driver key; either key is created when
  // missing.
  if (keyType == PLUGPLAY_REGKEY_DEVICE) {
    path += u"\\Device Parameters";
  } else if (keyType != PLUGPLAY_REGKEY_DRIVER) {
    return STATUS_INVALID_PARAMETER;
  }
  *key = NewHandle(KeyHandle(FindKey(path, true), access));
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// RTL services
// ---------------------------------------------------------------------------
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                PVOID context, PVOID) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("RtlQueryRegistryValues")) return STATUS_UNSUCCESSFUL;
  if (queryTable == nullptr) return STATUS_INVALID_PARAMETER;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  // Looked up without creating; a missing top key counts as success when RTL_REGISTRY_OPTIONAL is
  // set, and then no entry runs.
  RegKey* top = RtlKey(relativeTo, path, false);
  if (top == nullptr) {
    return (relativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  RegKey* key = top;
  // The table ends at the first entry with neither routine nor name. key carries over between
  // entries: a SUBKEY entry moves it to a child of top until a TOPKEY entry or a missing optional
  // subkey resets it.
  for (RTL_QUERY_REGISTRY_TABLE* entry = queryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
       ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) key = top;
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      key = Child(top, FromWide(entry->Name), false);
      if (key == nullptr) {
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        key = top;
        continue;
      }
      // A SUBKEY entry without a routine only switches the key.
      if (entry->QueryRoutine == nullptr) continue;
    }
    const bool direct = (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    // Direct entries must ask for a type check; the expected type sits in DefaultType above
    // RTL_QUERY_REGISTRY_TYPECHECK_SHIFT and must equal the stored or default type exactly.
    if (direct && !(entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK)) {
      Error("RtlQueryRegistryValues direct entry without RTL_QUERY_REGISTRY_TYPECHECK");
      return STATUS_INVALID_PARAMETER;
    }
    if (direct && entry->EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
    RegValue* value = entry->Name != nullptr ? FindValue(key, FromWide(entry->Name)) : nullptr;
    ULONG type;
    const uint8_t* data;
    ULONG length;
    std::vector<uint8_t> defaultData;
    if (value != nullptr) {
      type = value->type;
      data = value->data.data();
      length = static_cast<ULONG>(value->data.size());
    } else {
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      // Only the low 24 bits of DefaultType name the default's type, leaving out the type-check
      // bits; REG_NONE or no default data skips the entry.
      type = entry->DefaultType & 0x00FFFFFF;
      if (type == REG_NONE || entry->DefaultData == nullptr) continue;
      length = entry->DefaultLength;
      // A zero length for a string default is measured with its terminator: "ab" gives (2 + 1) * 2
      // = 6 bytes.
      if (length == 0 && IsString(type))
        length = static_cast<ULONG>((FromWide(static_cast<PCWSTR>(entry->DefaultData)).size() + 1) * 2);
      const auto* bytes = static_cast<const uint8_t*>(entry->DefaultData);
      defaultData.assign(bytes, bytes + length);
      data = defaultData.data();
    }
    NTSTATUS status;
    if (direct) {
      ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
      if (type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
      status = StoreDirect(*entry, type, data, length);
    } else if (entry->QueryRoutine != nullptr) {
      std::u16string name = entry->Name != nullptr ? FromWide(entry->Name) : std::u16string();
      // The routine gets a copy with two zero bytes appended, so string data ends in a terminator
      // even if stored without one, while length still excludes them.
      std::vector<uint8_t> copy(data, data + length);
      copy.resize(copy.size() + 2, 0);
      status = entry->QueryRoutine(name.data(), type, copy.data(), length, context, entry->EntryContext);
    } else {
      status = STATUS_SUCCESS;
    }
    // The first failing entry ends the walk with its status.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                               PVOID valueData, ULONG valueLength) {
  Enter();
  StoreLock lock(registry_store::Mutex());
  if (!PagedCallAllowed("RtlWriteRegistryValue")) return STATUS_UNSUCCESSFUL;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  if (valueData == nullptr && valueLength != 0) return STATUS_INVALID_PARAMETER;
  // Unlike the query, a write creates the missing key path under the root.
  RegKey* key = RtlKey(relativeTo, path, true);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  RegValue value;
  value.name = FromWide(valueName);
  value.type = valueType;
  const auto* bytes = static_cast<const uint8_t*>(valueData);
  value.data.assign(bytes, bytes + valueLength);
  key->values[Lower(value.name)] = std::move(value);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Host side
// ---------------------------------------------------------------------------
void KernelWorld::SetRegistryValue(const std::string& keyPath, const std::string& name, ULONG type,
                                   const std::vector<uint8_t>& data) {
  // Host-side calls share the kernel services' lock but skip the IRQL, fault and access checks,
  // and create the key path as needed.
  StoreLock lock(registry_store::Mutex());
  RegKey* key = FindKey(Widen(keyPath), true);
  RegValue value;
  value.name = Widen(name);
  value.type = type;
  value.data = data;
  key->values[Lower(value.name)] = std::move(value);
}

void KernelWorld::SetRegistryDword(const std::string& keyPath, const std::string& name, uint32_t value) {
  std::vector<uint8_t> data(4);
  // The four bytes are copied in the host's byte order.
  std::memcpy(data.data(), &value, 4);
  SetRegistryValue(keyPath, name, REG_DWORD, data);
}

void KernelWorld::SetRegistryString(const std::string& keyPath, const std::string& name,
                                    const std::string& value) {
  std::vector<uint8_t> data;
  // Each character becomes two bytes, its code and a zero, then a two-byte terminator follows:
  // "ab" is stored as 6 bytes.
  for (unsigned char c : value) data.push_back(c), data.push_back(0);
  data.push_back(0);
  data.push_back(0);
  SetRegistryValue(keyPath, name, REG_SZ, data);
}

std::optional<KernelWorld::RegistryValue> KernelWorld::GetRegistryValue(const std::string& keyPath,
                                                                        const std::string& name) const {
  StoreLock lock(registry_store::Mutex());
  RegKey* key = FindKey(Widen(keyPath), false);
  if (key == nullptr) return std::nullopt;
  RegValue* value = FindValue(key, Widen(name));
  if (value == nullptr) return std::nullopt;
  // The returned value carries its own copy of the data, not a pointer into the tree.
  return RegistryValue{value->type, value->data};
}

bool KernelWorld::RegistryKeyExists(const std::string& keyPath) const {
  StoreLock lock(registry_store::Mutex());
  return FindKey(Widen(keyPath), false) != nullptr;
}

bool KernelWorld::SaveRegistry(const std::string& hostPath) const {
  return registry_store::Save(hostPath);
}

bool KernelWorld::LoadRegistry(const std::string& hostPath) {
  return registry_store::Load(hostPath);
}
