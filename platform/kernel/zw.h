// Registry, files and run-time string helpers of the kernel stand-in. The
// registry and the file system are in memory; host programs load and save
// them through world.h.
#pragma once

#include "platform/kernel/nt_types.h"

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// RtlInitAnsiString points the counted string at source without copying it, so source must outlive
// destination.
void RtlInitAnsiString(PANSI_STRING destination, PCSZ source);
// ANSI here is Windows-1252's Latin-1 part; characters beyond it become '?'.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocateDestination);
// With allocateDestination TRUE the conversion allocates the destination buffer, which then
// belongs to the caller and goes back through RtlFreeAnsiString; with FALSE it writes into the
// buffer the caller set in destination, bounded by its MaximumLength.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocateDestination);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlFreeAnsiString(PANSI_STRING string);
// Returns a negative value, zero or a positive value as a sorts before, equals or sorts after b,
// in the manner of strcmp.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
inline constexpr ULONG REG_NONE = 0;
// The type codes are the NT values: REG_SZ and REG_EXPAND_SZ hold UTF-16 text with its terminating
// null counted in the data length, REG_DWORD holds four bytes and REG_QWORD eight.
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
// The composite masks contain the single rights above: KEY_READ 0x20019 includes 0x1 and 0x8
// (query and enumerate), KEY_WRITE 0x20006 includes 0x2 and 0x4 (set and create sub key), and
// KEY_ALL_ACCESS 0xF003F includes all four.
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x20006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
inline constexpr ULONG REG_OPTION_VOLATILE = 1;
// ZwCreateKey reports one of these two through its disposition pointer, telling whether the key
// was made or already existed.
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  // Only the partial class has a result struct here; client code asks for it to read a value's
  // type and raw bytes.
  KeyValuePartialInformation = 2,
};
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  // Data is a variable-length tail: DataLength bytes start at offset 12, so a buffer must hold 12
  // + DataLength bytes, which is 16 for a REG_DWORD.
  UCHAR Data[1];
};
// Three ULONGs take 12 bytes and the one-byte Data array makes 13, padded to 16 by the structure's
// four-byte alignment.
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                     PUNICODE_STRING className, ULONG createOptions, PULONG disposition);
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// length is the byte size of information; resultLength receives the number of bytes the chosen
// class needs.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID information, ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName);

inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
inline constexpr ULONG RTL_REGISTRY_SERVICES = 1;
inline constexpr ULONG RTL_REGISTRY_CONTROL = 2;
inline constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;
inline constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;
inline constexpr ULONG RTL_REGISTRY_USER = 5;
// These two high flag bits are ORed with one of the bases above: with RTL_REGISTRY_HANDLE the path
// argument is an open key handle rather than a string, and RTL_REGISTRY_OPTIONAL lets the call
// succeed when the key is absent.
inline constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
inline constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                 ULONG valueLength, PVOID context, PVOID entryContext);
// Callers pass an array of these, read in order up to an entry whose QueryRoutine and Name are
// both null; context goes to every QueryRoutine call, while EntryContext belongs to its own entry.
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;
// On a 64-bit build: pointer 8, Flags 4 plus 4 padding, Name 8, EntryContext 8, DefaultType 4 plus
// 4, DefaultData 8, DefaultLength 4 plus 4, which sums to 56.
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56);

inline constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
inline constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
inline constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
inline constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
// A TYPECHECK entry carries the expected type in the top byte of DefaultType: REG_DWORD << 24 is
// 0x04000000, leaving the low bits for the default value's own type.
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

// Direct entries follow the kernel's rules: strings into a UNICODE_STRING,
// values of up to four bytes straight into EntryContext, larger values into a
// buffer whose first LONG gives its size (negative: data only; positive:
// length, type, then data). A direct entry without TYPECHECK is refused as a
// verifier error: the data could land in a buffer of another shape.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                PVOID context, PVOID environment);
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                               PVOID valueData, ULONG valueLength);

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
// The generic rights sit in the top bits and each stands for a set of specific rights, such as
// those for reading or for writing data.
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;

inline constexpr ULONG FILE_SHARE_READ = 0x1;
inline constexpr ULONG FILE_SHARE_WRITE = 0x2;
inline constexpr ULONG FILE_SHARE_DELETE = 0x4;
inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;

// On an existing file SUPERSEDE replaces it, OPEN and OPEN_IF open it, CREATE fails, and OVERWRITE
// and OVERWRITE_IF truncate it; on an absent file OPEN and OVERWRITE fail while the others create
// it.
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;

inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x10;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;
inline constexpr ULONG FILE_RANDOM_ACCESS = 0x800;

// ZwCreateFile leaves one of these in the IO_STATUS_BLOCK's Information to say which disposition
// took effect.
inline constexpr ULONG_PTR FILE_SUPERSEDED = 0;
inline constexpr ULONG_PTR FILE_OPENED = 1;
inline constexpr ULONG_PTR FILE_CREATED = 2;
inline constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

enum FILE_INFORMATION_CLASS { FileStandardInformation = 5 };
struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  // EndOfFile is the file's length in bytes; AllocationSize is the storage set aside for it.
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
// Two 8-byte LARGE_INTEGERs, a ULONG and two BOOLEANs take 22 bytes, padded to 24 by the
// eight-byte alignment.
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

using PIO_APC_ROUTINE = void (*)(PVOID apcContext, PIO_STATUS_BLOCK ioStatus, ULONG reserved);

// Synchronous I/O only. Paths are kernel paths (e.g. "\SystemRoot\name.bin"),
// compared without case.
NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength);
// byteOffset gives the file position of the transfer, and ioStatus->Information receives the
// number of bytes moved.
NTSTATUS ZwReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                    PULONG key);
NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                     PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                     PULONG key);
// FileStandardInformation is the one class the enum defines, so information must hold
// sizeof(FILE_STANDARD_INFORMATION), 24 bytes.
NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS infoClass);
