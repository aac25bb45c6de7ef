// Basic types, status values and string records of the kernel stand-in.
// Written for this project with the kernel's names and x64 sizes; layouts that
// cross a boundary are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using WCHAR = char16_t;
using CCHAR = char;
using CSHORT = int16_t;
using PVOID = void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PCHAR = CHAR*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;
using PULONG_PTR = ULONG_PTR*;
using PSIZE_T = SIZE_T*;
using NTSTATUS = int32_t;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KAFFINITY = ULONG_PTR;

// BOOLEAN is one byte, so TRUE and FALSE are byte values; any nonzero byte is also true to a plain
// test.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// On little-endian x64, LowPart overlays the low 32 bits of QuadPart and HighPart, signed, the
// high 32; physical addresses use QuadPart.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

// Both lengths count bytes, so 5 characters give Length 10; on x64, padding puts Buffer at offset
// 8, giving 16 bytes.
struct UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Same layout as UNICODE_STRING with one-byte characters, so byte counts equal character counts.
struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;
using STRING = ANSI_STRING;
using PCSZ = const char*;

// A list link embedded in a record: Flink is the next entry and Blink the previous one.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Status and Pointer share the first 8 bytes, so only one holds a value at a time; Information
// carries a count or other result beside it.
struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// Offsets on x64: Length 0, padded to 8, RootDirectory 8, ObjectName 16, Attributes 24, padded,
// SecurityDescriptor 32, SecurityQualityOfService 40, 48 bytes in all.
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Flags combined with OR into the Attributes field.
inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

// Fills every field, sets Length to the structure's size and SecurityQualityOfService to null;
// only the name pointer is stored, so the string must outlive the attributes' use.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = root;
  p->Attributes = attributes;
  p->ObjectName = name;
  p->SecurityDescriptor = security;
  p->SecurityQualityOfService = nullptr;
}

// These sizes match the x64 layouts, so a wrong field type or order fails the build.
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(sizeof(ANSI_STRING) == 16);
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

// Status values (the published numbers).
inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// STATUS_WAIT_0 has the same value as STATUS_SUCCESS. Codes with the top bit set are cast so they
// become negative NTSTATUS values.
inline constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
inline constexpr NTSTATUS STATUS_WAIT_1 = 0x00000001;
inline constexpr NTSTATUS STATUS_ABANDONED_WAIT_0 = 0x00000080;
inline constexpr NTSTATUS STATUS_USER_APC = 0x000000C0;
inline constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043);
inline constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = static_cast<NTSTATUS>(0xC0000046);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
inline constexpr NTSTATUS STATUS_FILE_INVALID = static_cast<NTSTATUS>(0xC0000098);
inline constexpr NTSTATUS STATUS_POSSIBLE_DEADLOCK = static_cast<NTSTATUS>(0xC0000194);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);

// Success means nonnegative. 0 and informational codes such as STATUS_PENDING (0x103) pass.
// STATUS_BUFFER_OVERFLOW (0x80000005) and the 0xC0000000 errors, negative once cast, fail.
constexpr bool NT_SUCCESS(NTSTATUS s) {
  return s >= 0;
}

// Interrupt request levels of x64.
inline constexpr KIRQL PASSIVE_LEVEL = 0;
// LOW_LEVEL and PASSIVE_LEVEL share 0, and HIGH_LEVEL equals PROFILE_LEVEL at 15. Levels are
// compared numerically, as in the checks against DISPATCH_LEVEL and APC_LEVEL.
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL CLOCK_LEVEL = 13;
inline constexpr KIRQL PROFILE_LEVEL = 15;
inline constexpr KIRQL HIGH_LEVEL = 15;

// The underlying CCHAR makes the mode one byte.
enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

// NonPagedPoolNx is 512, not the next value after PagedPool.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
