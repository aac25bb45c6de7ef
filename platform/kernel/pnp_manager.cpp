/*
 * Simulates the Plug and Play manager for a single driver. LoadDriver fills a heap-held driver
 * object and calls the entry routine. AddDevice asks the driver to attach to a PCI function's
 * physical device object and records the device by index. The start, stop, remove,
 * surprise-removal, power and query-interface calls each go through Send. Send builds an IRP for
 * the top of the device's stack, waits for it to complete and returns the IRP's final status. Only
 * one manager may exist at a time, and the destructor removes every device still added and unloads
 * the driver.
 */
#include "platform/kernel/pnp_manager.h"

#include <cstring>

#include "platform/kernel/world_internal.h"

using namespace ki;

// Per-device record. `added` is true from a successful AddDevice until a remove is sent, and
// `started` is true only between a successful start and the next stop or remove. Records are kept
// after removal, so a device's index never changes.
struct PnpManager::Device {
  PDEVICE_OBJECT pdo = nullptr;
  PnpDeviceResources resources;
  bool added = false;
  bool started = false;
};

namespace {

// Set by the constructor and cleared by the destructor. A second live manager aborts the process
// instead of sharing the driver state.
bool g_managerExists = false;

// The manager's own IRP: not a driver allocation, so never the one a fault
// injection meant.
PIRP AllocateManagerIrp(CCHAR stackSize) {
  // The driver's IRP fault countdown is zeroed only for this one allocation and then restored. A
  // FailNth(KernelFault::Irp, 1) armed before a manager request therefore still fails the driver's
  // own first IoAllocateIrp, not this one.
  uint32_t& countdown = W().faults[static_cast<size_t>(KernelFault::Irp)];
  const uint32_t saved = countdown;
  countdown = 0;
  PIRP irp = IoAllocateIrp(stackSize, FALSE);
  countdown = saved;
  return irp;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with Send,
  // which reads its status and frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A resource list of one full descriptor with the BAR and the interrupt.
std::vector<uint64_t> ResourceList(const PnpDeviceResources& r) {
  // CM_RESOURCE_LIST already holds one partial descriptor, so one more is added for the second.
  // The storage is uint64_t words for 8-byte alignment, rounded up: 41 bytes would take 6 words.
  // Words are zeroed, so unset fields read as 0.
  const size_t bytes = sizeof(CM_RESOURCE_LIST) + sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  std::vector<uint64_t> storage((bytes + 7) / 8, 0);
  auto* list = reinterpret_cast<CM_RESOURCE_LIST*>(storage.data());
  list->Count = 1;
  CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
  full.InterfaceType = PCIBus;
  full.BusNumber = 0;
  full.PartialResourceList.Version = 1;
  full.PartialResourceList.Revision = 1;
  full.PartialResourceList.Count = 2;
  CM_PARTIAL_RESOURCE_DESCRIPTOR* partial = full.PartialResourceList.PartialDescriptors;
  partial[0].Type = CmResourceTypeMemory;
  partial[0].ShareDisposition = CmResourceShareDeviceExclusive;
  partial[0].Flags = CM_RESOURCE_MEMORY_READ_WRITE;
  partial[0].u.Memory.Start.QuadPart = static_cast<LONGLONG>(r.barPhysical);
  partial[0].u.Memory.Length = r.barLength;
  partial[1].Type = CmResourceTypeInterrupt;
  // With the default resources the interrupt is shared; only sharedInterrupt = false makes it
  // device-exclusive.
  partial[1].ShareDisposition = r.sharedInterrupt ? CmResourceShareShared : CmResourceShareDeviceExclusive;
  partial[1].Flags = r.interruptFlags;
  partial[1].u.Interrupt.Level = r.level;
  partial[1].u.Interrupt.Vector = r.vector;
  partial[1].u.Interrupt.Affinity = r.affinity;
  return storage;
}

}  // namespace

PnpManager::PnpManager(const std::string& serviceName) : serviceName_(serviceName) {
  if (g_managerExists) {
    std::fprintf(stderr, "kernel stand-in: a PnpManager already exists\n");
    std::abort();
  }
  g_managerExists = true;
  // The driver object and extension live on the heap, so their addresses stay fixed for the
  // manager's lifetime. They point at each other, as the driver expects.
  driver_ = std::make_unique<DRIVER_OBJECT>();
  extension_ = std::make_unique<DRIVER_EXTENSION>();
  driver_->Type = 4;
  driver_->Size = sizeof(DRIVER_OBJECT);
  driver_->DriverExtension = extension_.get();
  extension_->DriverObject = driver_.get();
  registryPath_ = Widen(ServiceKey());
}

PnpManager::~PnpManager() {
  // Every still-added device gets an IRP_MN_REMOVE_DEVICE before DriverUnload. The driver's code
  // must still be loaded to handle those IRPs.
  for (int i = 0; i < DeviceCount(); ++i) {
    if (devices_[size_t(i)]->added) RemoveDevice(i);
  }
  // Bus addresses are dropped for all recorded devices, removed ones included.
  for (auto& d : devices_) W().deviceAddresses.erase(d->pdo);
  if (loaded_ && driver_->DriverUnload != nullptr) driver_->DriverUnload(driver_.get());
  // The driver's code is gone now: a thread of its still there (or a work
  // item it queued) would run or wake in it.
  if (loaded_) ReportLiveSystemThreads("driver '" + serviceName_ + "' unloaded");
  g_managerExists = false;
}

std::string PnpManager::ServiceKey() const {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName_;
}

NTSTATUS PnpManager::LoadDriver(DriverEntryRoutine entry) {
  Enter();
  // A second load is refused. loaded_ is set only on success, so after a failed entry this check
  // still passes but AddDevice refuses every device.
  if (entry == nullptr || loaded_) return STATUS_INVALID_PARAMETER;
  // Creates the service key before the entry runs, so the driver can open it during DriverEntry.
  FindKey(registryPath_, true);
  // Kept in a member because DriverName.Buffer points into it. Lengths are in bytes (two per
  // UTF-16 unit) and carry no terminator.
  driverName_ = u"\\Driver\\" + Widen(serviceName_);
  driver_->DriverName.Buffer = driverName_.data();
  driver_->DriverName.Length = static_cast<USHORT>(driverName_.size() * 2);
  driver_->DriverName.MaximumLength = driver_->DriverName.Length;
  extension_->ServiceKeyName.Buffer = nullptr;
  UNICODE_STRING path;
  // `path` points into registryPath_, which outlives the call. The driver receives the full
  // service key path.
  path.Buffer = registryPath_.data();
  path.Length = static_cast<USHORT>(registryPath_.size() * 2);
  path.MaximumLength = path.Length;
  Trace("PnP: loads driver '" + serviceName_ + "'");
  NTSTATUS status = entry(driver_.get(), &path);
  loaded_ = NT_SUCCESS(status);
  return status;
}

PDRIVER_OBJECT PnpManager::Driver() {
  return driver_.get();
}

PnpManager::Device* PnpManager::At(int device) const {
  // Out-of-range indices, including -1 from a failed AddDevice, give nullptr, and every caller
  // treats that as no such device.
  if (device < 0 || device >= static_cast<int>(devices_.size())) return nullptr;
  return devices_[size_t(device)].get();
}

int PnpManager::AddDevice(HwPciFunction* function, const PnpDeviceResources& resources, NTSTATUS* status) {
  Enter();
  NTSTATUS ignored;
  // The caller may pass no status pointer; the result then goes to a local.
  if (status == nullptr) status = &ignored;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(function);
  if (!loaded_ || pdo == nullptr || extension_->AddDevice == nullptr) {
    *status = STATUS_INVALID_DEVICE_REQUEST;
    return -1;
  }
  // The address is recorded before the driver's AddDevice runs, so any DevicePropertyAddress query
  // on this PDO sees it from then on.
  W().deviceAddresses[pdo] = resources.address;
  Trace("PnP: AddDevice");
  *status = extension_->AddDevice(driver_.get(), pdo);
  // A failed AddDevice leaves no record, so the returned index counts only successful adds: the
  // first is 0, the next 1.
  if (!NT_SUCCESS(*status)) return -1;
  auto device = std::make_unique<Device>();
  device->pdo = pdo;
  device->resources = resources;
  device->added = true;
  devices_.push_back(std::move(device));
  return static_cast<int>(devices_.size()) - 1;
}

NTSTATUS PnpManager::Send(Device* device, UCHAR major, UCHAR minor,
                          const std::function<void(PIO_STACK_LOCATION)>& fill, NTSTATUS initialStatus) {
  // IRPs go to the top of the attached stack, not to the PDO, so the function driver sees each one
  // first. The IRP gets that device's StackSize locations.
  PDEVICE_OBJECT top = IoGetAttachedDevice(device->pdo);
  PIRP irp = AllocateManagerIrp(top->StackSize);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The preset status is what the caller gets back if every driver in the stack only passes the
  // IRP down. For QueryInterface it defaults to STATUS_NOT_SUPPORTED.
  irp->IoStatus.Status = initialStatus;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = IO_STACK_LOCATION{};
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (fill) fill(next);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The routine runs on success, error and cancel alike, so the event is always signalled once the
  // IRP completes.
  IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
  // The wait happens only when the stack returned STATUS_PENDING. Otherwise SignalDone has already
  // run and the status is final. `done` is on this stack frame, which the wait keeps alive until
  // it is signalled.
  if (IoCallDriver(top, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS PnpManager::StartDevice(int index) {
  Enter();
  Device* device = At(index);
  if (device == nullptr || !device->added) return STATUS_NO_SUCH_DEVICE;
  // Raw and translated lists are identical, but kept as separate buffers. Both vectors must live
  // until Send returns because the stack location points into them.
  std::vector<uint64_t> raw = ResourceList(device->resources);
  std::vector<uint64_t> translated = ResourceList(device->resources);
  Trace("PnP: start device " + std::to_string(index));
  NTSTATUS status = Send(device, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
    s->Parameters.StartDevice.AllocatedResources = reinterpret_cast<CM_RESOURCE_LIST*>(raw.data());
    s->Parameters.StartDevice.AllocatedResourcesTranslated =
        reinterpret_cast<CM_RESOURCE_LIST*>(translated.data());
  });
  if (NT_SUCCESS(status)) {
    device->started = true;
    return status;
  }
  // A failed start is followed by a remove, which clears `added`. The start's status is returned,
  // not the remove's.
  RemoveDevice(index);
  return status;
}

NTSTATUS PnpManager::StopDevice(int index) {
  Enter();
  Device* device = At(index);
  if (device == nullptr || !device->added) return STATUS_NO_SUCH_DEVICE;
  Trace("PnP: stop device " + std::to_string(index));
  // `started` is cleared whatever the stop's result. The device stays added and can be started
  // again.
  device->started = false;
  return Send(device, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, {});
}

NTSTATUS PnpManager::RemoveDevice(int index) {
  Enter();
  Device* device = At(index);
  if (device == nullptr || !device->added) return STATUS_NO_SUCH_DEVICE;
  Trace("PnP: remove device " + std::to_string(index));
  // Both flags are cleared before the IRP goes down, so later calls on this index get
  // STATUS_NO_SUCH_DEVICE even if the remove fails.
  device->started = false;
  device->added = false;
  return Send(device, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {});
}

NTSTATUS PnpManager::SurpriseRemoveDevice(int index, const std::function<void()>& leaveBus) {
  Enter();
  Device* device = At(index);
  if (device == nullptr || !device->added) return STATUS_NO_SUCH_DEVICE;
  // The card leaves the bus before the IRP is sent. The flags are left as they are, so the device
  // still counts as added until RemoveDevice or the destructor.
  if (leaveBus) leaveBus();
  Trace("PnP: surprise removal of device " + std::to_string(index));
  return Send(device, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, {});
}

NTSTATUS PnpManager::SetDevicePower(int index, DEVICE_POWER_STATE state) {
  Enter();
  Device* device = At(index);
  if (device == nullptr || !device->added) return STATUS_NO_SUCH_DEVICE;
  // DEVICE_POWER_STATE numbers D0 as 1, so subtracting one prints PowerDeviceD3 (4) as "D3".
  Trace("PnP: device " + std::to_string(index) + " to D" + std::to_string(int(state) - 1));
  return Send(device, IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIO_STACK_LOCATION s) {
    s->Parameters.Power.Type = DevicePowerState;
    s->Parameters.Power.State.DeviceState = state;
  });
}

NTSTATUS PnpManager::QueryInterface(int index, const GUID& type, USHORT size, USHORT version,
                                    PINTERFACE iface, NTSTATUS initialStatus) {
  Enter();
  Device* device = At(index);
  if (device == nullptr || !device->added) return STATUS_NO_SUCH_DEVICE;
  return Send(
      device, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE,
      [&](PIO_STACK_LOCATION s) {
        // Points at the caller's GUID. This is valid because Send is synchronous.
        s->Parameters.QueryInterface.InterfaceType = &type;
        s->Parameters.QueryInterface.Size = size;
        s->Parameters.QueryInterface.Version = version;
        s->Parameters.QueryInterface.Interface = iface;
      },
      initialStatus);
}

PDEVICE_OBJECT PnpManager::Pdo(int index) const {
  // Still answers for a removed device, unlike Top.
  Device* device = At(index);
  return device != nullptr ? device->pdo : nullptr;
}

PDEVICE_OBJECT PnpManager::Top(int index) const {
  Device* device = At(index);
  if (device == nullptr || !device->added) return nullptr;
  Enter();
  return IoGetAttachedDevice(device->pdo);
}

bool PnpManager::IsAdded(int index) const {
  Device* device = At(index);
  return device != nullptr && device->added;
}

bool PnpManager::IsStarted(int index) const {
  Device* device = At(index);
  return device != nullptr && device->started;
}

std::string PnpManager::DriverKey(int index) const {
  Device* device = At(index);
  // Gives an empty string for an index with no record.
  return device != nullptr ? Narrow(DriverKeyPathFor(device->pdo)) : std::string();
}
