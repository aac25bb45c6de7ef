// More of the I/O manager: file objects, probing of caller buffers, device
// stacks and device interfaces. Interfaces live in the in-memory registry
// under the device-class key of their category, as on the platform, so
// user-mode code can read their values there too.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;   // the owning driver's object (kernel streaming: its object header)
  PVOID FsContext2;  // free for that driver
  FILE_OBJECT* RelatedFileObject;
  ACCESS_MASK DesiredAccess;
  ULONG Flags;
  UNICODE_STRING FileName;
};

// Raise STATUS_ACCESS_VIOLATION (KernelException) unless [address, address +
// length) is user memory (KernelAllocateUserBuffer), and
// STATUS_DATATYPE_MISALIGNMENT when address is not a multiple of alignment.
// A zero length passes without a check.
void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);
inline constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = static_cast<NTSTATUS>(0x80000002);

// The device at the top of the stack `device` belongs to.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------
// Device interfaces
// ---------------------------------------------------------------------------
inline constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x00000001;

// Registers (or finds) the interface of `category` with `referenceString`
// (none: no reference part) on a physical device object and hands back its
// symbolic link, "\??\<instance>#{category}\<reference>", in a string the
// caller frees with RtlFreeUnicodeString. PASSIVE_LEVEL only.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* category,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
// STATUS_OBJECT_NAME_EXISTS when enabling an enabled interface,
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown link.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
// The links of `category` (of one physical device object, or of all when
// null), active ones only unless flags has DEVICE_INTERFACE_INCLUDE_NONACTIVE:
// a list of zero-terminated strings ending with an empty one, in pool the
// caller frees with ExFreePool.
NTSTATUS IoGetDeviceInterfaces(const GUID* category, PDEVICE_OBJECT physicalDevice, ULONG flags,
                               PWSTR* symbolicLinkList);
// The interface's own key ("Device Parameters" below the interface).
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolicLinkName, ACCESS_MASK desiredAccess,
                                          PHANDLE deviceInterfaceKey);

// World side (no platform counterpart): the physical device object behind a
// registered link, or null. What opening the link by name resolves to.
PDEVICE_OBJECT KernelDeviceOfInterface(PCUNICODE_STRING symbolicLinkName);
