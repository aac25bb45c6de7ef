// Kernel streaming: driver initialisation, devices with their Plug and Play
// and power dispatch, object bags, filter factories and their device
// interfaces, and the world-side switches.
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/ks/ks_internal.h"

using namespace ksi;

namespace ksi {

namespace {

// Switches read by ContiguousMappings and DeviceFunctionsAvailable. They start at the same values
// KsResetOptions restores.
bool g_contiguous = false;
bool g_deviceFunctions = true;

// Driver object -> its device descriptor. Rewritten by every
// KsInitializeDriver, so a driver object made at the same address later
// never sees an older descriptor.
std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*>& Drivers() {
  // A function-local static, so the map is built on first use.
  static std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*> drivers;
  return drivers;
}

// Formats a GUID as braced upper-case hex text, 38 characters plus the terminator, which fits in
// 40. Each ASCII character is then widened to char16_t.
std::u16string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  std::u16string out;
  for (const char* p = text; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// Lower-cases ASCII letters only. Other characters pass through unchanged.
std::u16string Lower(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return s;
}

}  // namespace

// One set of live-object counters for the whole program, returned by reference so callers change
// them in place.
Counters& Live() {
  static Counters counters;
  return counters;
}

bool ContiguousMappings() {
  return g_contiguous;
}

bool DeviceFunctionsAvailable() {
  return g_deviceFunctions;
}

// Linear search by address. It answers whether the pointer was added and has not been removed.
bool Bag::Holds(PVOID item) const {
  for (const Item& i : items) {
    if (i.item == item) return true;
  }
  return false;
}

void Bag::FreeAll() {
  // Last added first, as items made later may refer to earlier ones.
  while (!items.empty()) {
    // The item is copied before it is popped, so the free routine runs on a value no longer in the
    // bag.
    Item item = items.back();
    items.pop_back();
    if (item.free != nullptr) {
      item.free(item.item);
    } else {
      // Items added without a free routine go back to the pool.
      ExFreePool(item.item);
    }
  }
}

EventList::EventList() {
  // The event list starts empty with its own spin lock.
  InitializeListHead(&head);
  KeInitializeSpinLock(&lock);
}

// ---------------------------------------------------------------------------
// Outer unknown and device functions
// ---------------------------------------------------------------------------
struct Device::Functions final : IKsDeviceFunctions {
  explicit Functions(Device* d) : device(d) {}
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  // The device description and map-register arguments are ignored. Only the adapter, the byte
  // limit and the stride are passed on, and STATUS_SUCCESS is returned even when the registration
  // is refused.
  NTSTATUS RegisterAdapterObjectEx(PDMA_ADAPTER adapterObject, DEVICE_DESCRIPTION*, ULONG,
                                   ULONG maxMappingsByteCount, ULONG mappingTableStride) override {
    KsDeviceRegisterAdapterObject(&device->shell.object, adapterObject, maxMappingsByteCount,
                                  mappingTableStride);
    return STATUS_SUCCESS;
  }
  Device* device;
  ULONG references = 0;
};

// The device's outer unknown. It hands out itself or the device functions object, and its lifetime
// is tied to the device like the functions object's.
struct Device::OuterUnknown final : IUnknown {
  explicit OuterUnknown(Device* d) : device(d) {}
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (iid == GUID_NULL) {  // IID_IUnknown's place: the object itself
      AddRef();
      *object = static_cast<IUnknown*>(this);
      return STATUS_SUCCESS;
    }
    // The device functions interface is offered only while the world-side switch allows it.
    // Otherwise the query fails as if the interface did not exist.
    if (iid == IID_IKsDeviceFunctions && DeviceFunctionsAvailable()) {
      device->functions->AddRef();
      *object = static_cast<IKsDeviceFunctions*>(device->functions);
      return STATUS_SUCCESS;
    }
    return STATUS_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  Device* device;
  ULONG references = 0;
  static constexpr NTSTATUS STATUS_NOINTERFACE = static_cast<NTSTATUS>(0xC00002B9);
};

// Delegates to the outer unknown, so a query made through either object gets the same answer.
NTSTATUS Device::Functions::QueryInterface(REFIID iid, PVOID* object) {
  return device->outer->QueryInterface(iid, object);
}

// A device object counts as ours only if its driver's create dispatch is this library's. The
// extension holds just a Device pointer, which is null after removal, so later requests get null.
Device* DeviceOf(PDEVICE_OBJECT fdo) {
  if (fdo == nullptr || fdo->DeviceExtension == nullptr || fdo->DriverObject == nullptr) return nullptr;
  if (fdo->DriverObject->MajorFunction[IRP_MJ_CREATE] != &DispatchCreate) return nullptr;  // not ours
  return *static_cast<Device**>(fdo->DeviceExtension);
}

// Both sides are compared lower-cased, and the first factory in creation order wins. So when two
// factories share a reference, the earlier one is found.
Factory* FindFactory(Device* device, const std::u16string& reference) {
  const std::u16string wanted = Lower(reference);
  for (Factory* f : device->factories) {
    if (Lower(f->reference) == wanted) return f;
  }
  return nullptr;
}

// Does nothing when the state is unchanged, which lets start, stop and surprise removal call it
// freely. Each registered interface link is switched, and the statuses are not checked.
void SetFactoryState(Factory* factory, bool active) {
  if (factory->active == active) return;
  for (UNICODE_STRING& link : factory->links) IoSetDeviceInterfaceState(&link, active ? TRUE : FALSE);
  factory->active = active;
}

}  // namespace ksi

namespace {

void DestroyFactory(Factory* factory) {
  // Filters still open are reported and then destroyed. The loop runs over a copy, so it does not
  // depend on factory->filters staying the same while DestroyFilter runs.
  if (!factory->filters.empty()) {
    KernelReportError("kernel streaming: filter factory destroyed with " +
                      std::to_string(factory->filters.size()) + " filter(s) still open");
    for (Filter* filter : std::vector<Filter*>(factory->filters)) DestroyFilter(filter);
  }
  // Interfaces are disabled while their link strings still exist, and only then are the strings
  // freed.
  SetFactoryState(factory, false);
  for (UNICODE_STRING& link : factory->links) RtlFreeUnicodeString(&link);
  factory->links.clear();
  factory->bag.FreeAll();
  --Live().factories;
  PoolDelete(factory, kTagFactory);
}

void DestroyDevice(Device* device) {
  // Factories go first because they refer back to the device. Then come the device's bag, the two
  // interface objects and the device itself.
  for (Factory* factory : device->factories) DestroyFactory(factory);
  device->factories.clear();
  device->bag.FreeAll();
  delete device->outer;
  delete device->functions;
  --Live().devices;
  PoolDelete(device, kTagDevice);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with this driver after the lower driver
// finishes, so the caller can still work on it and must complete it.
NTSTATUS SignalLower(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down the stack and waits for it to come back.
NTSTATUS ForwardAndWait(Device* device, PIRP irp) {
  PDEVICE_OBJECT next = device->shell.object.NextDeviceObject;
  // With no lower device, the status already in the IRP is the result.
  if (next == nullptr) return irp->IoStatus.Status;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, &SignalLower, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(next, irp);
  // The wait is needed only if the lower driver pended the IRP. Otherwise the returned status is
  // already final.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

const KSDEVICE_DISPATCH* DispatchOf(Device* device) {
  const KSDEVICE_DESCRIPTOR* d = device->shell.object.Descriptor;
  return d != nullptr ? d->Dispatch : nullptr;
}

// Does nothing unless the device is started, so a stop followed by a remove calls the driver's
// Stop only once. Interfaces are disabled before the driver's Stop runs.
void StopDevice(Device* device, PIRP irp) {
  KSDEVICE& ks = device->shell.object;
  if (!ks.Started) return;
  for (Factory* factory : device->factories) SetFactoryState(factory, false);
  if (const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
      dispatch != nullptr && dispatch->Stop != nullptr) {
    dispatch->Stop(&ks, irp);
  }
  ks.Started = FALSE;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceOf(fdo);
  if (device == nullptr) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  KSDEVICE& ks = device->shell.object;
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The resource lists are read before forwarding and handed to the driver's Start. The lower
      // drivers start first, and a failure there ends the request without calling Start.
      PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
      PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
      NTSTATUS status = ForwardAndWait(device, irp);
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      status = STATUS_SUCCESS;
      if (dispatch != nullptr && dispatch->Start != nullptr)
        status = dispatch->Start(&ks, irp, translated, raw);
      // After a successful Start the device is marked working in D0 and every factory's interfaces
      // are enabled. Then PostStart runs, and its status becomes the request's status without
      // undoing the start.
      if (NT_SUCCESS(status)) {
        ks.Started = TRUE;
        ks.DevicePowerState = PowerDeviceD0;
        ks.SystemPowerState = PowerSystemWorking;
        for (Factory* factory : device->factories) SetFactoryState(factory, true);
        if (dispatch != nullptr && dispatch->PostStart != nullptr) status = dispatch->PostStart(&ks);
      }
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      PFNKSDEVICEIRP query = nullptr;
      if (dispatch != nullptr) {
        query =
            stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? dispatch->QueryStop : dispatch->QueryRemove;
      }
      // The driver may veto a query stop or query remove. A veto completes the request at once
      // without passing it down.
      NTSTATUS status = query != nullptr ? query(&ks, irp) : STATUS_SUCCESS;
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      return Complete(irp, ForwardAndWait(device, irp));
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
      // Cancels go down first, and the driver's callback runs afterwards. The lower status is
      // returned whatever the callback does.
      NTSTATUS status = ForwardAndWait(device, irp);
      PFNKSDEVICEIRPVOID cancel = nullptr;
      if (dispatch != nullptr) {
        cancel =
            stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ? dispatch->CancelStop : dispatch->CancelRemove;
      }
      if (cancel != nullptr) cancel(&ks, irp);
      return Complete(irp, status);
    }
    case IRP_MN_STOP_DEVICE:
      StopDevice(device, irp);
      return Complete(irp, ForwardAndWait(device, irp));
    case IRP_MN_SURPRISE_REMOVAL:
      // Interfaces are disabled, but Started is left set, so the later remove still reaches the
      // driver's Stop.
      for (Factory* factory : device->factories) SetFactoryState(factory, false);
      if (dispatch != nullptr && dispatch->SurpriseRemoval != nullptr) dispatch->SurpriseRemoval(&ks, irp);
      return Complete(irp, ForwardAndWait(device, irp));
    // The order is stop, the driver's Remove, then forwarding down. Only after that is the device
    // freed. The lower device is saved before DestroyDevice frees the KSDEVICE that holds it.
    // Clearing the extension makes DeviceOf return null for anything arriving afterwards.
    case IRP_MN_REMOVE_DEVICE: {
      StopDevice(device, irp);
      if (dispatch != nullptr && dispatch->Remove != nullptr) dispatch->Remove(&ks, irp);
      NTSTATUS status = ForwardAndWait(device, irp);
      device->removed = true;
      PDEVICE_OBJECT lower = ks.NextDeviceObject;
      DestroyDevice(device);
      *static_cast<Device**>(fdo->DeviceExtension) = nullptr;
      if (lower != nullptr) IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_INTERFACE:
      if (dispatch != nullptr && dispatch->QueryInterface != nullptr) {
        // The driver's answer is left in the IRP before forwarding. With no lower device,
        // ForwardAndWait returns that same status.
        irp->IoStatus.Status = dispatch->QueryInterface(&ks, irp);
      }
      return Complete(irp, ForwardAndWait(device, irp));
    default:
      return Complete(irp, ForwardAndWait(device, irp));
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceOf(fdo);
  if (device == nullptr) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  KSDEVICE& ks = device->shell.object;
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // For a device power change, the driver sees the new and the old state before the KSDEVICE
  // records the new one. A system power change is only recorded.
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    if (stack->Parameters.Power.Type == DevicePowerState) {
      DEVICE_POWER_STATE to = stack->Parameters.Power.State.DeviceState;
      DEVICE_POWER_STATE from = ks.DevicePowerState;
      if (dispatch != nullptr && dispatch->SetPower != nullptr) dispatch->SetPower(&ks, irp, to, from);
      ks.DevicePowerState = to;
    } else {
      ks.SystemPowerState = stack->Parameters.Power.State.SystemState;
    }
  } else if (stack->MinorFunction == IRP_MN_QUERY_POWER && stack->Parameters.Power.Type == DevicePowerState &&
             dispatch != nullptr && dispatch->QueryPower != nullptr) {
    // A device power query can be vetoed by the driver, which completes it here. The system state
    // is passed as both of its system-state arguments, with PowerActionNone.
    NTSTATUS status =
        dispatch->QueryPower(&ks, irp, stack->Parameters.Power.State.DeviceState, ks.DevicePowerState,
                             ks.SystemPowerState, ks.SystemPowerState, PowerActionNone);
    if (!NT_SUCCESS(status)) return Complete(irp, status);
  }
  // Every power request the driver does not veto is passed down and completed after the lower
  // driver returns.
  return Complete(irp, ForwardAndWait(device, irp));
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver and device
// ---------------------------------------------------------------------------
NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING,
                            const KSDEVICE_DESCRIPTOR* descriptor) {
  // The descriptor may be null. KsAddDevice then creates a device with no factories and no Add
  // callback.
  if (driverObject == nullptr || driverObject->DriverExtension == nullptr) return STATUS_INVALID_PARAMETER;
  Drivers()[driverObject] = descriptor;
  driverObject->DriverExtension->AddDevice = &KsAddDevice;
  driverObject->MajorFunction[IRP_MJ_CREATE] = &DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = &DispatchClose;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
  driverObject->MajorFunction[IRP_MJ_POWER] = &DispatchPower;
  return STATUS_SUCCESS;
}

NTSTATUS KsAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  auto known = Drivers().find(driverObject);
  if (known == Drivers().end() || physicalDeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  const KSDEVICE_DESCRIPTOR* descriptor = known->second;
  PDEVICE_OBJECT fdo = nullptr;
  // The extension is sized to hold only a Device pointer, which DeviceOf reads back.
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(Device*), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  Device* device = PoolNew<Device>(kTagDevice);
  if (device == nullptr) {
    IoDeleteDevice(fdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ++Live().devices;
  device->outer = new Device::OuterUnknown(device);
  device->functions = new Device::Functions(device);
  device->shell.header = {kMagic, KsObjectTypeDevice, device};
  KSDEVICE& ks = device->shell.object;
  ks.Descriptor = descriptor;
  ks.Bag = &device->bag;
  ks.FunctionalDeviceObject = fdo;
  ks.PhysicalDeviceObject = physicalDeviceObject;
  // A new device starts in D3 until IRP_MN_START_DEVICE moves it to D0.
  ks.DevicePowerState = PowerDeviceD3;
  ks.SystemPowerState = PowerSystemWorking;
  *static_cast<Device**>(fdo->DeviceExtension) = device;
  ks.NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, physicalDeviceObject);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;

  // Reverses everything done so far in the same order as IRP_MN_REMOVE_DEVICE. This includes any
  // factories already made, which DestroyDevice frees.
  auto undo = [&](NTSTATUS failure) {
    PDEVICE_OBJECT lower = ks.NextDeviceObject;
    DestroyDevice(device);
    *static_cast<Device**>(fdo->DeviceExtension) = nullptr;
    if (lower != nullptr) IoDetachDevice(lower);
    IoDeleteDevice(fdo);
    return failure;
  };
  if (descriptor != nullptr) {
    // One factory per filter descriptor, all made before the driver's Add callback runs. The first
    // failure undoes the whole device.
    for (ULONG i = 0; i < descriptor->FilterDescriptorsCount; ++i) {
      status = KsCreateFilterFactory(fdo, descriptor->FilterDescriptors[i], nullptr, nullptr, 0, nullptr,
                                     nullptr, nullptr);
      if (!NT_SUCCESS(status)) return undo(status);
    }
    if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Add != nullptr) {
      status = descriptor->Dispatch->Add(&ks);
      if (!NT_SUCCESS(status)) return undo(status);
    }
  }
  return STATUS_SUCCESS;
}

// Walks up from a device, factory, filter or pin to the device that owns it. It returns null for
// null, for a header without kMagic, and for any other object type.
PKSDEVICE KsGetDevice(PVOID object) {
  if (object == nullptr) return nullptr;
  const ObjectHeader* header = HeaderOf(object);
  if (header->magic != kMagic) return nullptr;
  switch (header->type) {
    case KsObjectTypeDevice:
      return &static_cast<Device*>(header->owner)->shell.object;
    case KsObjectTypeFilterFactory:
      return &static_cast<Factory*>(header->owner)->device->shell.object;
    case KsObjectTypeFilter:
      return &static_cast<Filter*>(header->owner)->factory->device->shell.object;
    case KsObjectTypePin:
      return &static_cast<Pin*>(header->owner)->filter->factory->device->shell.object;
    default:
      return nullptr;
  }
}

PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT functionalDeviceObject) {
  Device* device = DeviceOf(functionalDeviceObject);
  return device == nullptr ? nullptr : &device->shell.object;
}

PKSDEVICE KsFilterGetDevice(PKSFILTER filter) {
  return KsGetDevice(filter);
}

PKSDEVICE KsPinGetDevice(PKSPIN pin) {
  return KsGetDevice(pin);
}

PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter) {
  // Null unless the filter's header marks it as a filter.
  Filter* f = OwnerOf<Filter>(filter, KsObjectTypeFilter);
  return f == nullptr ? nullptr : &f->factory->shell.object;
}

PKSDEVICE KsFilterFactoryGetParentDevice(PKSFILTERFACTORY factory) {
  return KsGetDevice(factory);
}

PUNKNOWN KsDeviceGetOuterUnknown(PKSDEVICE device) {
  Device* d = OwnerOf<Device>(device, KsObjectTypeDevice);
  return d == nullptr ? nullptr : d->outer;
}

void KsDeviceRegisterAdapterObject(PKSDEVICE device, PDMA_ADAPTER adapter, ULONG maxMappingsByteCount,
                                   ULONG mappingTableStride) {
  Device* d = OwnerOf<Device>(device, KsObjectTypeDevice);
  if (d == nullptr) return;
  // The stride check applies only when an adapter is given. A null adapter clears the registration
  // and stores the two numbers as passed.
  if (adapter != nullptr && mappingTableStride < sizeof(KSMAPPING)) {
    KernelReportError("KsDeviceRegisterAdapterObject with a mapping-table stride below sizeof(KSMAPPING)");
    return;
  }
  d->adapter = adapter;
  d->maxMappingBytes = maxMappingsByteCount;
  d->mappingStride = mappingTableStride;
}

// ---------------------------------------------------------------------------
// Object bags
// ---------------------------------------------------------------------------
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG bag, PVOID item, PFNKSFREE free) {
  // Items are appended without any duplicate check, so one pointer can be in a bag more than once.
  if (bag == nullptr || item == nullptr) return STATUS_INVALID_PARAMETER;
  static_cast<Bag*>(bag)->items.push_back({item, free});
  return STATUS_SUCCESS;
}

// Removes only the first entry for the item and returns 1, or returns 0 if the item was not found.
// With free set, it uses the item's free routine or the pool.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG bag, PVOID item, BOOLEAN free) {
  if (bag == nullptr) return 0;
  auto& items = static_cast<Bag*>(bag)->items;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->item != item) continue;
    Bag::Item removed = *it;
    items.erase(it);
    if (free) {
      if (removed.free != nullptr) {
        removed.free(removed.item);
      } else {
        ExFreePool(removed.item);
      }
    }
    return 1;
  }
  return 0;
}

NTSTATUS KsEditItem(KSOBJECT_BAG bag, PVOID* pointer, ULONG newSize, ULONG oldSize, ULONG tag) {
  if (bag == nullptr || pointer == nullptr) return STATUS_INVALID_PARAMETER;
  auto* b = static_cast<Bag*>(bag);
  PVOID old = *pointer;
  // An item the bag already holds is kept when it does not need to grow. Otherwise a zeroed buffer
  // of newSize replaces it, the first min(oldSize, newSize) bytes are copied, and the new buffer
  // joins the bag with no free routine. For example, an owned 16-byte item edited to 32 bytes
  // becomes a 32-byte copy, zero past byte 16, and the old item is freed.
  const bool owned = old != nullptr && b->Holds(old);
  if (owned && newSize <= oldSize) return STATUS_SUCCESS;
  // A size of 0 still allocates one byte, so a successful edit never stores a null pointer.
  PVOID copy = ExAllocatePoolWithTag(NonPagedPool, newSize == 0 ? 1 : newSize, tag);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(copy, 0, newSize);
  if (old != nullptr) std::memcpy(copy, old, oldSize < newSize ? oldSize : newSize);
  b->items.push_back({copy, nullptr});
  // An old item that is not in the bag is left to its owner and is not freed.
  if (owned) KsRemoveItemFromObjectBag(bag, old, TRUE);
  *pointer = copy;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Filter factories
// ---------------------------------------------------------------------------
NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT deviceObject, const KSFILTER_DESCRIPTOR* descriptor,
                               PWSTR refString, PVOID, ULONG, PFNKSFILTERFACTORYPOWER,
                               PFNKSFILTERFACTORYPOWER, PKSFILTERFACTORY* filterFactory) {
  Device* device = DeviceOf(deviceObject);
  if (device == nullptr || descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  // Interface registration below is done only at PASSIVE_LEVEL.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    KernelReportError("KsCreateFilterFactory above PASSIVE_LEVEL");
    return STATUS_UNSUCCESSFUL;
  }
  std::u16string reference;
  // An explicit reference string wins, then the descriptor's reference GUID in braced text form.
  // With neither, the factory is refused.
  if (refString != nullptr) {
    for (PWSTR p = refString; *p != 0; ++p) reference.push_back(*p);
  } else if (descriptor->ReferenceGuid != nullptr) {
    reference = GuidText(*descriptor->ReferenceGuid);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // A second factory of the same reference (a device started again makes
  // its factories again) shares the interfaces; opening a link reaches the
  // first.
  Factory* factory = PoolNew<Factory>(kTagFactory);
  if (factory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ++Live().factories;
  factory->shell.header = {kMagic, KsObjectTypeFilterFactory, factory};
  factory->shell.object.FilterDescriptor = descriptor;
  factory->shell.object.Bag = &factory->bag;
  factory->device = device;
  factory->reference = reference;
  // The UNICODE_STRING points into the factory's own reference buffer, with Length in bytes, that
  // is two per character.
  UNICODE_STRING ref;
  ref.Buffer = factory->reference.data();
  ref.Length = static_cast<USHORT>(factory->reference.size() * 2);
  ref.MaximumLength = ref.Length;
  NTSTATUS status = STATUS_SUCCESS;
  // One device interface per filter category. The loop stops at the first failure, and then the
  // links gathered so far are freed along with the factory.
  for (ULONG i = 0; i < descriptor->CategoriesCount && NT_SUCCESS(status); ++i) {
    UNICODE_STRING link{};
    status = IoRegisterDeviceInterface(device->shell.object.PhysicalDeviceObject, &descriptor->Categories[i],
                                       &ref, &link);
    if (NT_SUCCESS(status)) factory->links.push_back(link);
  }
  if (!NT_SUCCESS(status)) {
    for (UNICODE_STRING& link : factory->links) RtlFreeUnicodeString(&link);
    --Live().factories;
    PoolDelete(factory, kTagFactory);
    return status;
  }
  device->factories.push_back(factory);
  // A factory created after the device has started is enabled at once. Otherwise the start request
  // enables it.
  if (device->shell.object.Started) SetFactoryState(factory, true);
  if (filterFactory != nullptr) *filterFactory = &factory->shell.object;
  return STATUS_SUCCESS;
}

NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY factory, const KSFILTER_DESCRIPTOR* descriptor) {
  Factory* f = OwnerOf<Factory>(factory, KsObjectTypeFilterFactory);
  if (f == nullptr) return STATUS_INVALID_PARAMETER;
  // A null descriptor means the factory's own descriptor.
  if (descriptor == nullptr) descriptor = factory->FilterDescriptor;
  // Our own compact form: version, pin count, then per pin its data flow,
  // medium count and mediums.
  std::vector<uint8_t> data;
  auto put = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
  };
  ULONG version = 2;
  put(&version, 4);
  put(&descriptor->PinDescriptorsCount, 4);
  // Each pin adds 8 bytes plus its mediums. For two pins with one 24-byte medium each, the data is
  // 4 + 4 + 2 * (4 + 4 + 24) = 72 bytes.
  for (ULONG i = 0; i < descriptor->PinDescriptorsCount; ++i) {
    const KSPIN_DESCRIPTOR_EX* pin = PinDescriptor(descriptor, i);
    ULONG flow = pin->PinDescriptor.DataFlow;
    put(&flow, 4);
    put(&pin->PinDescriptor.MediumsCount, 4);
    for (ULONG m = 0; m < pin->PinDescriptor.MediumsCount; ++m)
      put(&pin->PinDescriptor.Mediums[m], sizeof(KSPIN_MEDIUM));
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"FilterData");
  // The same value is written under every interface link of the factory. The first failure to open
  // or write ends the call with that status, and each opened key is closed first.
  for (UNICODE_STRING& link : f->links) {
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    status = ZwSetValueKey(key, &name, 0, REG_BINARY, data.data(), static_cast<ULONG>(data.size()));
    ZwClose(key);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY factory, BOOLEAN newState) {
  Factory* f = OwnerOf<Factory>(factory, KsObjectTypeFilterFactory);
  if (f == nullptr) return STATUS_INVALID_PARAMETER;
  SetFactoryState(f, newState != FALSE);
  return STATUS_SUCCESS;
}

PUNICODE_STRING KsFilterFactoryGetSymbolicLink(PKSFILTERFACTORY factory) {
  Factory* f = OwnerOf<Factory>(factory, KsObjectTypeFilterFactory);
  // Returns the first link, or null when the factory has no categories and so no interfaces.
  if (f == nullptr || f->links.empty()) return nullptr;
  return &f->links.front();
}

// ---------------------------------------------------------------------------
// World side
// ---------------------------------------------------------------------------
void KsSetContiguousMappings(bool contiguous) {
  g_contiguous = contiguous;
}

void KsSetDeviceFunctionsAvailable(bool available) {
  g_deviceFunctions = available;
}

// Restores the same defaults the switches start with.
void KsResetOptions() {
  g_contiguous = false;
  g_deviceFunctions = true;
}

// A copy of the counters at the time of the call. Later changes are not reflected in it.
KsLiveObjects KsLiveObjectCount() {
  const Counters& c = Live();
  KsLiveObjects out;
  out.devices = c.devices;
  out.factories = c.factories;
  out.filters = c.filters;
  out.pins = c.pins;
  out.frames = c.frames;
  out.streamPointers = c.pointers;
  out.events = c.events;
  out.clocks = c.clocks;
  return out;
}

// One line of text listing every counter, for messages such as reports of objects left alive.
std::string KsLiveObjects::Describe() const {
  std::ostringstream text;
  text << devices << " device(s), " << factories << " factory(ies), " << filters << " filter(s), " << pins
       << " pin(s), " << frames << " frame(s), " << streamPointers << " stream pointer clone(s), " << events
       << " enabled event(s), " << clocks << " clock(s)";
  return text.str();
}
