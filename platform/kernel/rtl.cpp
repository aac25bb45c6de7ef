// Counted strings.
#include <algorithm>

#include "platform/kernel/world_internal.h"

using namespace ki;

namespace {

// Counts WCHARs up to the terminator; the string must not be null.
size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  destination->Buffer = const_cast<PWSTR>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  // Length is given in bytes and capped at 0xFFFC, so Length + 2 for the terminator still fits in
  // a USHORT. For example, u"Speed" gives Length 10 and MaximumLength 12. A longer string is cut
  // short in Length only.
  size_t bytes = std::min<size_t>(WideLength(source) * 2, 0xFFFC);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + 2);
}

void RtlInitAnsiString(PANSI_STRING destination, PCSZ source) {
  destination->Buffer = const_cast<PCHAR>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  // The cap of 0xFFFE leaves room for the + 1 of the terminator within a USHORT.
  size_t bytes = std::min<size_t>(std::strlen(source), 0xFFFE);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + 1);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocateDestination) {
  Enter();
  // Each ANSI byte becomes one WCHAR of the same value, so Length 5 needs 10 bytes, and 12 bytes
  // are allocated to include the terminator.
  size_t bytes = size_t(source->Length) * 2;
  if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER;
  if (allocateDestination) {
    destination->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + 2, kStringTag));
    if (destination->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    destination->MaximumLength = static_cast<USHORT>(bytes + 2);
  } else if (destination->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < source->Length; ++i) {
    destination->Buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(source->Buffer[i]));
  }
  destination->Length = static_cast<USHORT>(bytes);
  if (destination->MaximumLength >= bytes + 2) destination->Buffer[source->Length] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocateDestination) {
  Enter();
  // chars counts UTF-16 units. The allocation adds one byte for the NUL, and any unit above 0xFF
  // becomes '?'.
  size_t chars = source->Length / 2;
  if (allocateDestination) {
    destination->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(NonPagedPool, chars + 1, kStringTag));
    if (destination->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    destination->MaximumLength = static_cast<USHORT>(chars + 1);
  }
  NTSTATUS status = STATUS_SUCCESS;
  size_t copy = chars;
  // To take everything plus a NUL, MaximumLength must be larger than chars. For example, chars 5
  // with MaximumLength 4 copies 3, sets Length to 3, writes the NUL at [3] and returns
  // STATUS_BUFFER_OVERFLOW.
  if (destination->MaximumLength <= chars) {
    // Like the kernel: fill what fits, terminated, and report the overflow.
    if (destination->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
    copy = destination->MaximumLength - 1u;
    status = STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < copy; ++i) {
    WCHAR c = source->Buffer[i];
    destination->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
  }
  destination->Length = static_cast<USHORT>(copy);
  if (copy < destination->MaximumLength) destination->Buffer[copy] = 0;
  return status;
}

// Meant for strings whose Buffer came from the allocating conversions above, which allocate under
// kStringTag. The string is cleared, so a second call frees nothing.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, kStringTag);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING string) {
  if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, kStringTag);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// Case folding turns ASCII letters to upper case only, so '_' (0x5F) sorts after 'a' once 'a'
// becomes 'A' (0x41). When the shared part is equal, the shorter string sorts first: "ab" against
// "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  size_t n = std::min(a->Length, b->Length) / 2;
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (caseInsensitive) {
      if (x >= 'a' && x <= 'z') x = static_cast<WCHAR>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<WCHAR>(y - 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a->Length == b->Length ? 0 : (a->Length < b->Length ? -1 : 1);
}
