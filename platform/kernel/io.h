// I/O manager, memory manager and HAL parts of the kernel stand-in: device
// objects and IRPs, MDLs and user buffers, register mapping and access,
// interrupts, DMA adapters.
#pragma once

#include "platform/kernel/ex.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

#ifndef TVB_GUID_DEFINED
#define TVB_GUID_DEFINED
// A 16-byte identifier laid out as one 32-bit, two 16-bit and eight 8-bit fields. The
// TVB_GUID_DEFINED guard lets any other header that sets the same guard skip this definition, so
// the type is defined only once.
struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
// Holds the layout at exactly 4 + 2 + 2 + 8 = 16 bytes, with no padding between or after the
// fields.
static_assert(sizeof(GUID) == 16);
#endif
using LPCGUID = const GUID*;

// Declared ahead so the pointer aliases and callback types below can name them; FILE_OBJECT gets
// its fields in iomgr.h.
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct MDL;
struct FILE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PMDL = MDL*;
using PFILE_OBJECT = FILE_OBJECT*;

struct CM_RESOURCE_LIST;  // laid out by the resource-list code that fills it
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// Device and driver objects
// ---------------------------------------------------------------------------
inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
// Equals the highest major code, IRP_MJ_PNP, so DRIVER_OBJECT::MajorFunction has 0x1B + 1 = 28
// slots and any major code above 0x1B indexes past its end.
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Minor codes of IRP_MJ_PNP requests, read from IO_STACK_LOCATION::MinorFunction.
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
// Power IRPs.
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
// Minor codes reuse values across majors (IRP_MN_WAIT_WAKE and IRP_MN_START_DEVICE are both 0x00),
// so a minor code means something only together with the request's major code.
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;
inline constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
inline constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;

// Values of Parameters.ReadWriteConfig.WhichSpace, naming which space of the device a config read
// or write addresses.
inline constexpr ULONG PCI_WHICHSPACE_CONFIG = 0x0;
inline constexpr ULONG PCI_WHICHSPACE_ROM = 0x52696350;

// Per-driver data reached through DRIVER_OBJECT::DriverExtension; AddDevice, by its
// PDRIVER_ADD_DEVICE signature, receives the driver and a physical device object.
struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

// MajorFunction is a dispatch table indexed directly by the IRP_MJ_* code of a request, one
// PDRIVER_DISPATCH per code.
struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// One layer of a device stack. AttachedDevice points to the layer above and is null at the top,
// which is how IoGetAttachedDevice finds the top; DeviceExtension is the owning driver's
// per-device storage.
struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  ULONG DeviceType;
  CCHAR StackSize;
  PVOID DeviceObjectExtension;  // the stand-in's own record of the device
};

// Bits of DEVICE_OBJECT::Flags. With DO_BUFFERED_IO caller data arrives through
// IRP::AssociatedIrp.SystemBuffer, with DO_DIRECT_IO through IRP::MdlAddress.
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
// Values for DEVICE_OBJECT::DeviceType and for the deviceType argument of IoCreateDevice.
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr ULONG FILE_DEVICE_KS = 0x0000002F;

// Returns the outcome as the status and passes the new object back through device.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
// Puts source on top of the stack that target belongs to and returns the device it was attached
// to, which is where source's driver forwards its IRPs.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);

// ---------------------------------------------------------------------------
// IRPs
// ---------------------------------------------------------------------------
struct INTERFACE {
  // Size and Version describe what the provider filled in. Both callbacks take Context: a holder
  // calls InterfaceReference on receipt and InterfaceDereference when done.
  USHORT Size;
  USHORT Version;
  PVOID Context;
  void (*InterfaceReference)(PVOID context);
  void (*InterfaceDereference)(PVOID context);
};
using PINTERFACE = INTERFACE*;
// 2 + 2 bytes, 4 bytes of padding to align Context, then three 8-byte pointers: 8 + 24 = 32.
static_assert(sizeof(INTERFACE) == 32);

enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
};
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
// Which member is meaningful is given by the POWER_STATE_TYPE stored beside it in
// Parameters.Power.Type.
union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

// One per driver layer of an IRP. The Parameters member to read is chosen by MajorFunction (and,
// for PnP and power, by MinorFunction), since each member carries only the arguments of one kind
// of request.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PVOID SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG OutputBufferLength;
      // Forces the 64-bit layout checked below. The union starts at 8, after the four UCHARs,
      // because its pointers need 8-byte alignment. OutputBufferLength sits at 8,
      // InputBufferLength is pushed from 12 to 16, IoControlCode to 24, and Type3InputBuffer
      // follows at 32.
      alignas(8) ULONG InputBufferLength;
      alignas(8) ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      ULONG SystemContext;
      // Same scheme: SystemContext at 8, Type at 16, State at 24 as asserted below, ShutdownType
      // at 32.
      alignas(8) POWER_STATE_TYPE Type;
      alignas(8) POWER_STATE State;
      alignas(8) ULONG ShutdownType;
    } Power;
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      ULONG Length;
    } ReadWriteConfig;
    struct {
      LPCGUID InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  // The largest union members, Others and QueryInterface, take 32 bytes, so the union spans 8 to
  // 40 and the four pointers here end at 72, the size asserted below.
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
static_assert(sizeof(IO_STACK_LOCATION) == 72);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 32);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 24);

// Bits of IO_STACK_LOCATION::Control. The three SL_INVOKE_ON_* bits choose when a completion
// routine runs and match the invokeOn* arguments of IoSetCompletionRoutine.
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;

// A request with its result in IoStatus. Its data buffer is SystemBuffer or MdlAddress depending
// on the device's DO_* I/O flag, while UserBuffer is the caller's own address.
struct IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;  // StackCount + 1 when not yet sent
  BOOLEAN Cancel;
  PIO_STACK_LOCATION CurrentStackLocation;
  PVOID UserBuffer;
};

// Allocates an IRP with stackSize stack locations, normally the StackSize of the device it is sent
// to.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
// Skip hands the current location to the next driver unchanged and leaves this layer no completion
// routine. Copy duplicates it into the next location, so IoSetCompletionRoutine can then be called
// on the copy.
void IoSkipCurrentIrpStackLocation(PIRP irp);
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
// Stores routine and context in the next stack location, so it is called after that location is
// filled (or copied) and before IoCallDriver.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
// Sets SL_PENDING_RETURNED in the current location; a dispatch routine calls it before it returns
// STATUS_PENDING for the IRP.
void IoMarkIrpPending(PIRP irp);
// Moves to the next stack location, calls device's MajorFunction entry for it and returns that
// routine's status.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Runs the completion routines of the layers from the current one upward, as their SL_INVOKE_ON_*
// bits select. After this call the IRP may already be freed and must not be touched.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
inline constexpr CCHAR IO_NO_INCREMENT = 0;

// ---------------------------------------------------------------------------
// Device registry keys
// ---------------------------------------------------------------------------
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
// keyType is PLUGPLAY_REGKEY_DEVICE or PLUGPLAY_REGKEY_DRIVER; the opened key comes back through
// key and is closed with ZwClose.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG keyType, ACCESS_MASK access, PHANDLE key);

// ---------------------------------------------------------------------------
// MDLs and memory
// ---------------------------------------------------------------------------
inline constexpr SIZE_T PAGE_SIZE = 4096;
// 1 << 12 == PAGE_SIZE, so address >> PAGE_SHIFT is the page number and address & (PAGE_SIZE - 1)
// is the offset within the page.
inline constexpr ULONG PAGE_SHIFT = 12;
using PFN_NUMBER = ULONG_PTR;
using PPFN_NUMBER = PFN_NUMBER*;

// Describes a buffer by its page-aligned StartVa, the offset ByteOffset of its first byte within
// that page, and ByteCount. For example, 100 bytes at 0x12345FF0 give StartVa 0x12345000 and
// ByteOffset 0xFF0, and the buffer touches two pages.
struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  // followed by the page frame numbers
};
// Next 8, Size and MdlFlags 4, padding 4, three pointers 24, two ULONGs 8: 48 bytes, a multiple of
// 8, so the frame array right after the header is aligned.
static_assert(sizeof(MDL) == 48);

// Bits of MdlFlags recording where the described pages came from, whether they are locked and
// whether they are mapped.
inline constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
inline constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// The frame array begins right after the 48-byte header, at mdl + 1. It is valid only for an MDL
// allocated with room for one entry per page the buffer spans.
inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) {
  return reinterpret_cast<PPFN_NUMBER>(mdl + 1);
}
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) {
  // Address arithmetic, not pointer arithmetic: a caller's address in the
  // first page gives a null StartVa.
  return reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(mdl->StartVa) + mdl->ByteOffset);
}
inline ULONG MmGetMdlByteCount(PMDL mdl) {
  return mdl->ByteCount;
}
inline ULONG MmGetMdlByteOffset(PMDL mdl) {
  return mdl->ByteOffset;
}

// Creates an MDL sized for the pages the range spans. Its frame array is filled only by
// MmProbeAndLockPages or MmBuildMdlForNonPagedPool.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp);
void IoFreeMdl(PMDL mdl);
// Raises STATUS_ACCESS_VIOLATION (KernelException) for a user range that is
// not valid user memory.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
// Undoes MmProbeAndLockPages, once per successful lock, before the MDL is freed with IoFreeMdl.
void MmUnlockPages(PMDL mdl);
// Fills the frame array for memory that is never paged out, without any probe or lock.
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Returns an address for the MDL's locked pages; MmUnmapLockedPages with that address and the same
// MDL releases the mapping.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
// Returns a system address for the MDL's pages, mapping them if they are not yet mapped, or null
// on failure.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID address);

// ---------------------------------------------------------------------------
// Register space
// ---------------------------------------------------------------------------
// A mapping of a registered register window routes READ/WRITE_REGISTER_ULONG
// to the device model; the mapping itself is not addressable memory. A
// mapping of simulated RAM is the RAM. Register accesses to any other address
// are plain memory accesses.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
// Takes the address that MmMapIoSpace returned together with the same byte count.
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);

// ---------------------------------------------------------------------------
// Interrupts
// ---------------------------------------------------------------------------
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT interrupt, PVOID serviceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID synchronizeContext);
// LevelSensitive lines stay asserted until serviced; Latched lines signal once per edge.
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };

// The interrupt object comes back through interruptObject. serviceRoutine is later called with it
// and serviceContext, and its return value tells whether it handled the interrupt.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine,
                            PVOID serviceContext, PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql,
                            KIRQL synchronizeIrql, KINTERRUPT_MODE interruptMode, BOOLEAN shareVector,
                            KAFFINITY processorEnableMask, BOOLEAN floatingSave);
void IoDisconnectInterrupt(PKINTERRUPT interruptObject);
// Runs routine with context while holding the interrupt's lock at its synchronize IRQL, so routine
// cannot run at the same time as the service routine; returns routine's result.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
// Returns the previous IRQL, which KeReleaseInterruptSpinLock needs back to restore it.
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt);
void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql);

// ---------------------------------------------------------------------------
// DMA
// ---------------------------------------------------------------------------
enum INTERFACE_TYPE { Internal = 0, Isa = 1, PCIBus = 5 };
enum DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2 };
enum DMA_SPEED { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4 };

// Filled in by a driver to request a DMA adapter; Version selects which fields are read.
struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};
// One ULONG 4, eight BOOLEANs 8, seven 4-byte fields 28: 40 bytes.
static_assert(sizeof(DEVICE_DESCRIPTION) == 40);
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;
// Reached through adapter->DmaOperations. AllocateCommonBuffer returns the virtual address and
// writes the device-visible address to logicalAddress; FreeCommonBuffer needs the same length,
// both addresses and the same cacheEnabled back.
struct DMA_OPERATIONS {
  ULONG Size;
  void (*PutDmaAdapter)(PDMA_ADAPTER adapter);
  PVOID(*AllocateCommonBuffer)
  (PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN cacheEnabled);
  void (*FreeCommonBuffer)(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                           PVOID virtualAddress, BOOLEAN cacheEnabled);
};
struct DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  DMA_OPERATIONS* DmaOperations;
};
// Two USHORTs, 4 bytes of padding, one pointer: 16 bytes.
static_assert(sizeof(DMA_ADAPTER) == 16);

// The number of map registers the adapter grants comes back through numberOfMapRegisters; the
// adapter is released through its PutDmaAdapter operation.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT physicalDevice, DEVICE_DESCRIPTION* description,
                             PULONG numberOfMapRegisters);
