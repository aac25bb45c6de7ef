// What the Plug and Play manager hands a function driver: the resource lists
// of a start request, the properties of its physical device object, and work
// items that run a routine at PASSIVE_LEVEL on a system worker thread.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// ---------------------------------------------------------------------------
// Resource lists (x64 layouts, packed to four bytes as on the platform)
// ---------------------------------------------------------------------------
inline constexpr UCHAR CmResourceTypeNull = 0;
inline constexpr UCHAR CmResourceTypePort = 1;
inline constexpr UCHAR CmResourceTypeInterrupt = 2;
inline constexpr UCHAR CmResourceTypeMemory = 3;
inline constexpr UCHAR CmResourceTypeDma = 4;

inline constexpr UCHAR CmResourceShareUndetermined = 0;
inline constexpr UCHAR CmResourceShareDeviceExclusive = 1;
inline constexpr UCHAR CmResourceShareDriverExclusive = 2;
inline constexpr UCHAR CmResourceShareShared = 3;

inline constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0x0000;
inline constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 0x0001;
inline constexpr USHORT CM_RESOURCE_INTERRUPT_MESSAGE = 0x0002;
inline constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0x0000;

#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      ULONG Level;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Data[3];
    } DevicePrivate;
  } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

struct CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};

struct CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
using PCM_FULL_RESOURCE_DESCRIPTOR = CM_FULL_RESOURCE_DESCRIPTOR*;

struct CM_RESOURCE_LIST {
  ULONG Count;
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
#pragma pack(pop)

static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20);
static_assert(sizeof(CM_PARTIAL_RESOURCE_LIST) == 28);
static_assert(sizeof(CM_FULL_RESOURCE_DESCRIPTOR) == 36);
static_assert(sizeof(CM_RESOURCE_LIST) == 40);

// ---------------------------------------------------------------------------
// Device properties
// ---------------------------------------------------------------------------
enum DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
};

// The simulated PCI bus answers DevicePropertyAddress ((device << 16) |
// function) and DevicePropertyBusNumber (0), each a ULONG, for the physical
// device objects of its functions; PASSIVE_LEVEL only.
// STATUS_BUFFER_TOO_SMALL with *resultLength set when the buffer is short,
// STATUS_INVALID_PARAMETER_2 for a property it does not keep.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                             PVOID buffer, PULONG resultLength);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0);

// ---------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT deviceObject, PVOID context);

// Null when no memory (pool fault injection reaches it). DISPATCH_LEVEL or
// below.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
// Freeing a queued item is a verifier error (the item is taken off the
// queue). The routine may free its own item.
void IoFreeWorkItem(PIO_WORKITEM item);
// Runs `routine` once at PASSIVE_LEVEL on a system worker thread, in queue
// order. Queueing an item that is already queued is a verifier error.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType,
                     PVOID context);
