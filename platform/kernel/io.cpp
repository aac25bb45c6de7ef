// Device objects, IRPs and the simulated PCI bus's physical device objects.
#include <cstdio>
#include <cstring>

#include "platform/kernel/world_internal.h"

using namespace ki;

struct HwPciFunction {
  IHwConfigSpace* config;
  PDEVICE_OBJECT pdo;
  // Set by HwUnregisterPciFunction; the PDO and this record stay allocated until
  // ReleaseAllDevices.
  bool removed;
};

namespace ki {

// The stand-in's own record of a device object.
struct DeviceNode {
  HwPciFunction* function;  // null for driver-made devices
  // Taken from w.nextDeviceIndex; DriverKeyPathFor formats it into the device's registry key.
  uint32_t index;
};

}  // namespace ki

namespace {

// Each tag packs four characters, the first in the lowest byte.
constexpr ULONG kIrpTag = 'I' | ('r' << 8) | ('p' << 16) | (ULONG(' ') << 24);
constexpr ULONG kDeviceTag = 'D' | ('e' << 8) | ('v' << 16) | (ULONG('O') << 24);

NTSTATUS PciDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  // Only PDOs made by HwRegisterPciFunction carry PciDriver, and their extension is a DeviceNode.
  auto* node = static_cast<DeviceNode*>(device->DeviceObjectExtension);
  HwPciFunction* function = node->function;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status already in the IRP, so a minor function handled by no branch below
  // completes with the status the sender set.
  NTSTATUS status = irp->IoStatus.Status;
  if (stack->MinorFunction == IRP_MN_READ_CONFIG || stack->MinorFunction == IRP_MN_WRITE_CONFIG) {
    auto& p = stack->Parameters.ReadWriteConfig;
    // Zeroed first, so each failure reports zero bytes.
    irp->IoStatus.Information = 0;
    if (function == nullptr || function->removed) {
      status = STATUS_NO_SUCH_DEVICE;
    } else if (p.WhichSpace != PCI_WHICHSPACE_CONFIG || p.Buffer == nullptr || p.Length == 0) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      World& w = W();
      // inDevice counts calls into the device model.
      ++w.inDevice;
      uint32_t done = stack->MinorFunction == IRP_MN_READ_CONFIG
                          ? function->config->ConfigRead(p.Offset, p.Buffer, p.Length)
                          : function->config->ConfigWrite(p.Offset, p.Buffer, p.Length);
      --w.inDevice;
      irp->IoStatus.Information = done;
      // A partial transfer fails but still reports its count. Example: Length 4 and done 2 give
      // Information 2 and STATUS_UNSUCCESSFUL.
      status = done == p.Length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
  }
  switch (stack->MinorFunction) {
    // The bus driver's part of the state changes the function driver above
    // forwards: nothing to do for a simulated function, so they succeed.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  // The PDO is the bottom of its stack, so the IRP is completed here rather than passed on.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PciDispatchPower(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    status = STATUS_SUCCESS;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

DRIVER_OBJECT* PciDriver() {
  // Built once; every PDO shares this object, and IsPhysicalDevice recognises PDOs by its address.
  static DRIVER_OBJECT driver = [] {
    DRIVER_OBJECT d{};
    d.MajorFunction[IRP_MJ_PNP] = &PciDispatchPnp;
    d.MajorFunction[IRP_MJ_POWER] = &PciDispatchPower;
    return d;
  }();
  return &driver;
}

}  // namespace

// ---------------------------------------------------------------------------
// Simulated PCI functions
// ---------------------------------------------------------------------------
HwPciFunction* HwRegisterPciFunction(IHwConfigSpace* config) {
  World& w = W();
  if (config == nullptr) return nullptr;
  auto* function = new HwPciFunction{config, nullptr, false};
  auto* pdo = new DEVICE_OBJECT{};
  pdo->Type = 3;
  pdo->Size = sizeof(DEVICE_OBJECT);
  pdo->DriverObject = PciDriver();
  // A stack size of 1 gives a driver that attaches above it a size of 2, through
  // IoAttachDeviceToDeviceStack.
  pdo->StackSize = 1;
  pdo->DeviceType = FILE_DEVICE_UNKNOWN;
  pdo->DeviceObjectExtension = new DeviceNode{function, w.nextDeviceIndex++};
  function->pdo = pdo;
  w.pciFunctions.push_back(function);
  return function;
}

void HwUnregisterPciFunction(HwPciFunction* function) {
  // The physical device object stays valid for drivers that still hold it;
  // its configuration requests fail from now on.
  if (function != nullptr) function->removed = true;
}

PDEVICE_OBJECT KernelWorld::PhysicalDeviceObject(HwPciFunction* function) {
  return function == nullptr ? nullptr : function->pdo;
}

std::u16string ki::DriverKeyPathFor(PDEVICE_OBJECT pdo) {
  auto* node = static_cast<DeviceNode*>(pdo->DeviceObjectExtension);
  char index[16];
  // Four digits, zero-padded: index 7 gives "0007". Larger indexes take more digits, and 16 bytes
  // hold any 32-bit value.
  std::snprintf(index, sizeof index, "%04u", node->index);
  return Widen(std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                           "{4d36e96c-e325-11ce-bfc1-08002be10318}\\") +
               index);
}

bool ki::IsPhysicalDevice(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DriverObject != PciDriver()) return false;
  // Driver-made devices have no DeviceNode, so the driver check must come first.
  return static_cast<DeviceNode*>(device->DeviceObjectExtension)->function != nullptr;
}

void ki::ReleaseAllDevices() {
  World& w = W();
  for (HwPciFunction* function : w.pciFunctions) {
    // The node is reached through the PDO, so it is freed before the PDO.
    delete static_cast<DeviceNode*>(function->pdo->DeviceObjectExtension);
    delete function->pdo;
    delete function;
  }
  w.pciFunctions.clear();
}

// ---------------------------------------------------------------------------
// Device objects
// ---------------------------------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING, ULONG deviceType,
                        ULONG characteristics, BOOLEAN, PDEVICE_OBJECT* device) {
  Enter();
  if (driver == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
  if (TakeFault(KernelFault::Pool)) return STATUS_INSUFFICIENT_RESOURCES;
  // A single allocation: the extension follows the object directly, at d + 1.
  auto* d = static_cast<DEVICE_OBJECT*>(InternalAlloc(sizeof(DEVICE_OBJECT) + extensionSize, kDeviceTag));
  d->Type = 3;
  d->Size = sizeof(DEVICE_OBJECT);
  d->DriverObject = driver;
  d->DeviceType = deviceType;
  d->Characteristics = characteristics;
  d->StackSize = 1;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->DeviceExtension = extensionSize ? reinterpret_cast<char*>(d + 1) : nullptr;
  // Pushed onto the front of the driver's device list.
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  Enter();
  PDRIVER_OBJECT driver = device->DriverObject;
  // Walks the links by address, so unlinking the head needs no special case; a device not on the
  // list leaves it unchanged.
  for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
    if (*link == device) {
      *link = device->NextDevice;
      break;
    }
  }
  // Reported, but the device is unlinked and freed anyway.
  if (device->AttachedDevice != nullptr) Error("IoDeleteDevice of a device with a device attached above it");
  InternalFree(device);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  Enter();
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  top->AttachedDevice = source;
  // Example: a top device with StackSize 1 gives source 2, one location for each level.
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT target) {
  Enter();
  // Clears only the link; stack sizes stay as they were.
  target->AttachedDevice = nullptr;
}

// ---------------------------------------------------------------------------
// IRPs
// ---------------------------------------------------------------------------
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  Enter();
  if (Self()->irql > DISPATCH_LEVEL) {
    Error("IoAllocateIrp at IRQL " + std::to_string(Self()->irql));
    return nullptr;
  }
  // A stack size below 1 or an injected fault returns null without an error.
  if (stackSize < 1 || TakeFault(KernelFault::Irp)) return nullptr;
  // The stack locations follow the IRP in the same block.
  SIZE_T size = sizeof(IRP) + SIZE_T(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<IRP*>(InternalAlloc(size, kIrpTag));
  irp->Type = 6;
  irp->Size = static_cast<USHORT>(size);
  irp->StackCount = stackSize;
  // Both start one past the last location. Example: stackSize 2 gives CurrentLocation 3 with the
  // pointer just past the array; the first IoCallDriver moves them to 2 and to the array's last
  // entry.
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  return irp;
}

void IoFreeIrp(PIRP irp) {
  Enter();
  InternalFree(irp);
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  // The location below the current one: the slot IoCallDriver moves to before dispatching to the
  // next lower driver.
  return irp->CurrentStackLocation - 1;
}

void IoSkipCurrentIrpStackLocation(PIRP irp) {
  ++irp->CurrentLocation;
  // Moving up one level means IoCallDriver's decrement hands the lower driver this same location.
  ++irp->CurrentStackLocation;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Copies only the fields before CompletionRoutine, so this level's completion routine and
  // context are not carried down; Control is cleared of pending and invoke flags.
  std::memcpy(next, irp->CurrentStackLocation, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(PIRP irp) {
  // Marks the current location; IoCompleteRequest copies the flag into PendingReturned as it
  // unwinds past it.
  irp->CurrentStackLocation->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  Enter();
  if (device == nullptr || irp == nullptr) return STATUS_INVALID_PARAMETER;
  // CurrentLocation 1 means the array's first entry is current, and no location is left below it.
  if (irp->CurrentLocation <= 1) {
    Error("IoCallDriver with no stack location left in the IRP");
    return STATUS_INVALID_PARAMETER;
  }
  --irp->CurrentLocation;
  --irp->CurrentStackLocation;
  PIO_STACK_LOCATION stack = irp->CurrentStackLocation;
  stack->DeviceObject = device;
  // The major function comes from the location the caller filled through
  // IoGetNextIrpStackLocation, which is now current.
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
  if (dispatch == nullptr) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(device, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR) {
  Enter();
  if (irp->IoStatus.Status == STATUS_PENDING) Error("IoCompleteRequest with STATUS_PENDING");
  // Unwinds from the current location to the top; each step reads that location's Control before
  // moving up.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = irp->CurrentStackLocation;
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    ++irp->CurrentLocation;
    ++irp->CurrentStackLocation;
    NTSTATUS s = irp->IoStatus.Status;
    bool invoke =
        stack->CompletionRoutine != nullptr && ((NT_SUCCESS(s) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                                                (!NT_SUCCESS(s) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                                                (irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The device one level up, or null once unwinding passes the top location.
      PDEVICE_OBJECT upper =
          irp->CurrentLocation <= irp->StackCount ? irp->CurrentStackLocation->DeviceObject : nullptr;
      // STATUS_MORE_PROCESSING_REQUIRED stops the unwind; the routine's owner keeps the IRP from
      // here.
      if (stack->CompletionRoutine(upper, irp, stack->Context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    }
  }
  // Reached only when the loop passes the top with no routine keeping the IRP; the IRP is not
  // freed here.
  Error("IRP completed past its originator: no completion routine kept it");
}
