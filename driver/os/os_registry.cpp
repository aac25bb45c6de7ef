/*
 * Reads and writes registry values for a device, either under the device's driver key or at a path
 * the caller supplies. The driver-key forms open the key through OpenSubkey, which creates any
 * missing subkey components, and they close the handle it returns before they return. The absolute
 * forms instead hand wide paths to the RTL registry services. ToWide widens names and paths byte
 * by byte into stack buffers of kMaxName characters, and CopyAsAnsi or the RTL conversion narrows
 * stored text back. Every operation refuses to run above PASSIVE_LEVEL.
 */
#include <cstring>

#include "driver/os/os_services.h"

namespace {

// The limit is in characters and includes the terminator, so a text of 259 characters fits and one
// of 260 is refused.
constexpr uint32_t kMaxName = 260;

// An ANSI name or path as a counted wide string in the caller's buffer;
// false when it is too long.
bool ToWide(const char* text, WCHAR (&wide)[kMaxName], UNICODE_STRING* out) {
  size_t n = std::strlen(text);
  if (n >= kMaxName) return false;
  // Each byte is zero-extended to one WCHAR, with no code-page conversion. The <= also copies the
  // terminator.
  for (size_t i = 0; i <= n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  out->Buffer = wide;
  // Lengths are in bytes: "Path0", at 5 characters, gets Length 10 and MaximumLength 12.
  out->Length = static_cast<USHORT>(n * 2);
  out->MaximumLength = static_cast<USHORT>((n + 1) * 2);
  return true;
}

// The same where only the zero-terminated wide text is needed (the RTL
// registry services take paths and names that way).
bool ToWide(const char* text, WCHAR (&wide)[kMaxName]) {
  UNICODE_STRING unused;
  return ToWide(text, wide, &unused);
}

// Converts stored UTF-16 data to ANSI in `buffer` of `size` bytes, stopping
// at the first terminator and always terminating.
void CopyAsAnsi(const UCHAR* data, ULONG bytes, char* buffer, uint32_t size) {
  uint32_t out = 0;
  // Bytes are read as little-endian pairs and an odd trailing byte is ignored. The out + 1 < size
  // bound keeps room for the terminator. For 'H',0,'i',0,'!' the result is "Hi".
  for (ULONG i = 0; i + 1 < bytes && out + 1 < size; i += 2) {
    WCHAR c = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    buffer[out++] = c <= 0xFF ? static_cast<char>(c) : '?';
  }
  buffer[out] = '\0';
}

// Where a query routine puts a value of one type that fits the caller's
// buffer. Unlike a direct entry, the routine is told the value's type and
// exact length: a direct entry gets a value of up to four bytes stored
// straight into it, with no length, and a longer one behind a length taken
// from the caller's buffer.
struct ValueTarget {
  // The registry type the value must have; any other type makes Store return
  // STATUS_OBJECT_TYPE_MISMATCH.
  ULONG type;
  void* buffer;
  uint32_t size;
  bool exact;  // the value must fill the buffer (a DWORD)
  // The number of bytes the last successful Store copied, which ReadBinary reports to its caller.
  uint32_t length;

  static NTSTATUS Store(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entryContext) {
    auto* target = static_cast<ValueTarget*>(entryContext);
    if (type != target->type) return STATUS_OBJECT_TYPE_MISMATCH;
    // Both checks run before the copy, so a refused value leaves the caller's buffer untouched.
    // With exact set, a 2-byte or 8-byte DWORD is refused as well as an oversized one.
    if (length > target->size || (target->exact && length != target->size)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(target->buffer, data, length);
    target->length = length;
    return STATUS_SUCCESS;
  }
};

// A nonzero value resolves paths under the current user's key; zero takes the path as absolute.
ULONG RtlRoot(uint32_t userRelative) {
  return userRelative ? RTL_REGISTRY_USER : RTL_REGISTRY_ABSOLUTE;
}

}  // namespace

COsRegistry::COsRegistry(PDEVICE_OBJECT device) : device_(device) {}

// Opens the device's driver software key, then walks subkey one backslash-separated component at a
// time, creating or opening each with ZwCreateKey. The caller owns the returned handle and must
// ZwClose it. A null or empty subkey gives back the driver key itself.
NTSTATUS COsRegistry::OpenSubkey(const char* subkey, HANDLE* key) {
  HANDLE current = nullptr;
  NTSTATUS s = IoOpenDeviceRegistryKey(device_, PLUGPLAY_REGKEY_DRIVER,
                                       KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &current);
  if (!NT_SUCCESS(s)) return STATUS_UNSUCCESSFUL;
  if (subkey == nullptr || subkey[0] == '\0') {
    *key = current;
    return STATUS_SUCCESS;
  }
  size_t length = std::strlen(subkey);
  if (length >= kMaxName) {
    ZwClose(current);
    return STATUS_UNSUCCESSFUL;
  }
  // The walk writes terminators into the text, so it runs on a pool copy rather than on the
  // caller's string.
  auto* copy = static_cast<char*>(PoolAlloc(length + 1));
  if (copy == nullptr) {
    ZwClose(current);
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(copy, subkey, length + 1);
  char* component = copy;
  while (component != nullptr) {
    char* next = std::strchr(component, '\\');
    if (next != nullptr) *next++ = '\0';
    // Empty components, which come from leading, trailing or doubled backslashes, are skipped.
    if (component[0] != '\0') {
      WCHAR wide[kMaxName];
      UNICODE_STRING name;
      // Each component is shorter than the whole subkey, which was checked against kMaxName above,
      // so the conversion fits.
      ToWide(component, wide, &name);
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, current,
                                 nullptr);
      HANDLE child = nullptr;
      ULONG disposition;
      s = ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
      // The parent is closed whether or not the child opened, so at most one handle is held at any
      // point.
      ZwClose(current);
      if (!NT_SUCCESS(s)) {
        PoolFree(copy);
        return STATUS_UNSUCCESSFUL;
      }
      current = child;
    }
    component = next;
  }
  PoolFree(copy);
  *key = current;
  return STATUS_SUCCESS;
}

DrvStatus COsRegistry::ReadDword(const char* name, uint32_t* out, const char* subkey, uint32_t defaultValue) {
  if (name == nullptr || out == nullptr || device_ == nullptr) return Status::NullPointer;
  *out = defaultValue;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::SystemFailure;
  WCHAR wide[kMaxName];
  UNICODE_STRING valueName;
  if (!ToWide(name, wide, &valueName)) return Status::SystemFailure;
  HANDLE key;
  if (!NT_SUCCESS(OpenSubkey(subkey, &key))) return Status::SystemFailure;
  // The buffer has room for exactly four data bytes. A longer value makes the query fail, and a
  // shorter one passes the query but fails the length test; both keep the default.
  alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG result = 0;
  NTSTATUS s = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &result);
  bool found = NT_SUCCESS(s) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG);
  if (found) std::memcpy(out, info->Data, sizeof(ULONG));
  // A failed close turns even a found value into SystemFailure, although *out already holds that
  // value.
  if (!NT_SUCCESS(ZwClose(key))) return Status::SystemFailure;
  return found ? Status::Ok : Status::SystemFailure;
}

DrvStatus COsRegistry::ReadString(const char* name, char* buffer, uint32_t size, const char* subkey,
                                  const char* defaultValue) {
  if (name == nullptr || buffer == nullptr || device_ == nullptr) return Status::NullPointer;
  // The default is copied first, so later failures leave it in place. A default that does not fit
  // returns BufferTooSmall before the registry is touched.
  if (defaultValue != nullptr) {
    size_t n = std::strlen(defaultValue);
    if (size < n + 1) return Status::BufferTooSmall;
    std::memcpy(buffer, defaultValue, n + 1);
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::SystemFailure;
  WCHAR wide[kMaxName];
  UNICODE_STRING valueName;
  if (!ToWide(name, wide, &valueName)) return Status::SystemFailure;
  HANDLE key;
  if (!NT_SUCCESS(OpenSubkey(subkey, &key))) return Status::SystemFailure;
  DrvStatus status = Status::SystemFailure;
  ULONG needed = 0;
  // This first query has no buffer and only learns the needed size; a too-small status with a
  // nonzero size means the value exists.
  NTSTATUS s = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
  if ((s == STATUS_BUFFER_TOO_SMALL || s == STATUS_BUFFER_OVERFLOW) && needed != 0) {
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(PoolAlloc(needed));
    if (info != nullptr) {
      ULONG result = 0;
      s = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &result);
      // The buffer must hold every stored byte plus one: "7160" stored with its terminator is 10
      // bytes and needs size 11. The value's type is not checked.
      if (NT_SUCCESS(s) && size >= info->DataLength + 1) {
        CopyAsAnsi(info->Data, info->DataLength, buffer, size);
        status = Status::Ok;
      }
      PoolFree(info);
    }
  }
  if (!NT_SUCCESS(ZwClose(key))) return Status::SystemFailure;
  return status;
}

DrvStatus COsRegistry::ReadBinary(uint32_t size, uint32_t* outLength, void* buffer, const char* path,
                                  const char* name, uint32_t relativeTo) {
  if (path == nullptr || name == nullptr || buffer == nullptr || outLength == nullptr)
    return Status::NullPointer;
  // A size with bit 31 set is refused outright.
  if ((size & 0x80000000u) != 0 || KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::SystemFailure;
  WCHAR widePath[kMaxName];
  WCHAR wideName[kMaxName];
  if (!ToWide(path, widePath) || !ToWide(name, wideName)) return Status::SystemFailure;
  ValueTarget target{REG_BINARY, buffer, size, false, 0};
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].QueryRoutine = &ValueTarget::Store;
  // With REQUIRED, a missing value fails instead of succeeding with nothing stored.
  table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
  table[0].Name = wideName;
  table[0].EntryContext = &target;
  if (!NT_SUCCESS(RtlQueryRegistryValues(relativeTo, widePath, table, nullptr, nullptr)))
    return Status::SystemFailure;
  *outLength = target.length;
  return Status::Ok;
}

DrvStatus COsRegistry::ReadAbsoluteDword(const char* name, const char* path, uint32_t* out,
                                         uint32_t userRelative) {
  if (name == nullptr || path == nullptr || out == nullptr) return Status::NullPointer;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::SystemFailure;
  WCHAR widePath[kMaxName];
  WCHAR wideName[kMaxName];
  if (!ToWide(path, widePath) || !ToWide(name, wideName)) return Status::SystemFailure;
  // Only a REG_DWORD of four bytes: anything else would be written over `out`
  // (a string as a counted string, a longer value behind a length).
  ValueTarget target{REG_DWORD, out, sizeof *out, true, 0};
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].QueryRoutine = &ValueTarget::Store;
  table[0].Name = wideName;
  table[0].EntryContext = &target;
  // No REQUIRED flag is set, so a missing value lets the query succeed without calling Store. The
  // call returns Ok and *out keeps what the caller put there.
  return NT_SUCCESS(RtlQueryRegistryValues(RtlRoot(userRelative), widePath, table, nullptr, nullptr))
             ? Status::Ok
             : Status::SystemFailure;
}

DrvStatus COsRegistry::ReadAbsoluteString(uint32_t size, char* buffer, const char* path, const char* name,
                                          uint32_t userRelative) {
  if (path == nullptr || name == nullptr || buffer == nullptr) return Status::NullPointer;
  // A size of at least 2 leaves room for one character and the terminator.
  if (size < 2 || size > kMaxName || KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::SystemFailure;
  WCHAR widePath[kMaxName];
  WCHAR wideName[kMaxName];
  if (!ToWide(path, widePath) || !ToWide(name, wideName)) return Status::SystemFailure;
  WCHAR text[kMaxName];
  UNICODE_STRING value;
  value.Buffer = text;
  value.Length = 0;
  value.MaximumLength = sizeof text;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // The type check, with REG_SZ as the expected type, makes a value of any other type fail instead
  // of being written into the counted string.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = wideName;
  table[0].EntryContext = &value;
  table[0].DefaultType = REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  // Without REQUIRED, a missing value leaves value empty and the call succeeds, so the answer is
  // an empty string.
  if (!NT_SUCCESS(RtlQueryRegistryValues(RtlRoot(userRelative), widePath, table, nullptr, nullptr))) {
    return Status::SystemFailure;
  }
  ANSI_STRING ansi;
  ansi.Buffer = buffer;
  ansi.Length = 0;
  ansi.MaximumLength = static_cast<USHORT>(size);
  // At most `size` characters with the terminator: a longer value is cut to
  // what fits, and the cut text is the answer.
  NTSTATUS s = RtlUnicodeStringToAnsiString(&ansi, &value, FALSE);
  return NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW ? Status::Ok : Status::SystemFailure;
}

DrvStatus COsRegistry::WriteDword(const char* name, uint32_t value, const char* subkey) {
  // A null name, a missing device and a high IRQL all give SystemFailure here, not NullPointer.
  if (name == nullptr || device_ == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL)
    return Status::SystemFailure;
  WCHAR wide[kMaxName];
  UNICODE_STRING valueName;
  if (!ToWide(name, wide, &valueName)) return Status::SystemFailure;
  HANDLE key;
  if (!NT_SUCCESS(OpenSubkey(subkey, &key))) return Status::SystemFailure;
  NTSTATUS s = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
  if (!NT_SUCCESS(ZwClose(key))) return Status::SystemFailure;
  return NT_SUCCESS(s) ? Status::Ok : Status::SystemFailure;
}

DrvStatus COsRegistry::WriteString(const char* name, const char* string, const char* subkey) {
  if (name == nullptr || string == nullptr || device_ == nullptr || KeGetCurrentIrql() != PASSIVE_LEVEL) {
    return Status::SystemFailure;
  }
  WCHAR wide[kMaxName];
  UNICODE_STRING valueName;
  if (!ToWide(name, wide, &valueName)) return Status::SystemFailure;
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, string);
  UNICODE_STRING data;
  // TRUE makes the conversion allocate data.Buffer, which is freed below on every path after this
  // point.
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&data, &ansi, TRUE))) return Status::SystemFailure;
  HANDLE key;
  NTSTATUS s = OpenSubkey(subkey, &key);
  if (NT_SUCCESS(s)) {
    // The stored length adds one WCHAR to the text, so the value keeps its terminator: "7160 Main
    // Device" is stored as 34 bytes.
    s = ZwSetValueKey(key, &valueName, 0, REG_SZ, data.Buffer, data.Length + sizeof(WCHAR));
    if (!NT_SUCCESS(ZwClose(key))) s = STATUS_UNSUCCESSFUL;
  }
  RtlFreeUnicodeString(&data);
  return NT_SUCCESS(s) ? Status::Ok : Status::SystemFailure;
}

DrvStatus COsRegistry::WriteAbsolute(uint32_t size, const void* data, const char* path, const char* name,
                                     uint32_t relativeTo) {
  if (path == nullptr || name == nullptr || data == nullptr) return Status::NullPointer;
  // Sizes outside 2 to kMaxName bytes are refused. The data is written as REG_BINARY under the
  // given RTL root.
  if (size < 2 || size > kMaxName || KeGetCurrentIrql() != PASSIVE_LEVEL) return Status::SystemFailure;
  WCHAR widePath[kMaxName];
  WCHAR wideName[kMaxName];
  if (!ToWide(path, widePath) || !ToWide(name, wideName)) return Status::SystemFailure;
  return NT_SUCCESS(
             RtlWriteRegistryValue(relativeTo, widePath, wideName, REG_BINARY, const_cast<void*>(data), size))
             ? Status::Ok
             : Status::SystemFailure;
}
