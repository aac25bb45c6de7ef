// Kernel streaming: create, close and device-control requests, filters, and
// the lookups from IRPs and file objects to objects.
#include <cstring>

#include "platform/ks/ks_internal.h"

using namespace ksi;

namespace ksi {

// Routes create, close and device-control IRPs for kernel streaming filters and pins, and maps
// file objects and IRPs back to those objects. Each open file's FsContext points at an
// ObjectHeader whose magic and type are checked before its owner is used as a Filter or Pin;
// clearing FsContext makes a handle name nothing. A create with no related file makes a filter
// from the factory named by the file name, and one related to a filter's file makes a pin. A
// filter's close waits while pins remain and finishes through FilterPinGone when the last one
// goes. Driver callbacks run under the filter's control mutex, which pins share with their parent.
void CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

Filter* FilterOfFile(PFILE_OBJECT file) {
  // A null file or one without context yields null, as does a header whose magic or type doesn't
  // match, so a pin's file is never read as a filter.
  if (file == nullptr || file->FsContext == nullptr) return nullptr;
  auto* header = static_cast<const ObjectHeader*>(file->FsContext);
  if (header->magic != kMagic || header->type != KsObjectTypeFilter) return nullptr;
  return static_cast<Filter*>(header->owner);
}

Pin* PinOfFile(PFILE_OBJECT file) {
  if (file == nullptr || file->FsContext == nullptr) return nullptr;
  auto* header = static_cast<const ObjectHeader*>(file->FsContext);
  if (header->magic != kMagic || header->type != KsObjectTypePin) return nullptr;
  return static_cast<Pin*>(header->owner);
}

void DestroyFilter(Filter* filter) {
  // Any pin still open is reported and closed; each list is walked through a copy so the loop
  // stays valid if closing a pin changes the filter's lists.
  for (auto& instances : filter->pins) {
    for (Pin* pin : std::vector<Pin*>(instances)) {
      KernelReportError("kernel streaming: filter destroyed with a pin still open");
      ClosePin(pin);
    }
  }
  PurgeEvents(&filter->events, nullptr);
  if (filter->file != nullptr) filter->file->FsContext = nullptr;  // its handle now names nothing
  // Frees what the filter's bag holds; CreateFilter pointed the object's Bag at it.
  filter->bag.FreeAll();
  // Unlinks the filter so its factory's list never holds freed memory; only the first match is
  // removed.
  auto& list = filter->factory->filters;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == filter) {
      list.erase(it);
      break;
    }
  }
  --Live().filters;
  PoolDelete(filter, kTagFilter);
}

}  // namespace ksi

namespace {

NTSTATUS CreateFilter(Factory* factory, PIRP irp, PFILE_OBJECT file) {
  Filter* filter = PoolNew<Filter>(kTagFilter);
  if (filter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Counted as soon as it exists, so DestroyFilter's decrement balances on every path, including a
  // refused driver Create.
  ++Live().filters;
  filter->shell.header = {kMagic, KsObjectTypeFilter, filter};
  const KSFILTER_DESCRIPTOR* descriptor = factory->shell.object.FilterDescriptor;
  filter->shell.object.Descriptor = descriptor;
  filter->shell.object.Bag = &filter->bag;
  filter->factory = factory;
  filter->file = file;
  KeInitializeMutex(&filter->control, 0);
  KeInitializeMutex(&filter->processing, 0);
  // One pin-instance list per pin descriptor, indexed by pin id; the child-pin calls bound pinId
  // by this size.
  filter->pins.resize(descriptor->PinDescriptorsCount);
  factory->filters.push_back(filter);
  // Set before the driver's Create runs, so lookups from this file object or IRP already find the
  // filter inside that callback.
  file->FsContext = &filter->shell.header;

  NTSTATUS status = STATUS_SUCCESS;
  if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Create != nullptr) {
    KsFilterAcquireControl(&filter->shell.object);
    status = descriptor->Dispatch->Create(&filter->shell.object, irp);
    KsFilterReleaseControl(&filter->shell.object);
  }
  // On a failed Create the file's context is cleared, then DestroyFilter unlinks, uncounts and
  // frees the filter; the failure status goes back to DispatchCreate.
  if (!NT_SUCCESS(status)) {
    file->FsContext = nullptr;
    DestroyFilter(filter);
  }
  return status;
}

void FinishFilterClose(Filter* filter, PIRP irp) {
  const KSFILTER_DESCRIPTOR* descriptor = filter->shell.object.Descriptor;
  if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Close != nullptr) {
    // A close put off until the last pin went has lost its IRP: the driver
    // gets one of its own naming the filter, as the I/O manager would send
    // when the last reference to the filter's file went.
    IRP late{};
    // late, location and file live on this stack frame and are valid only during the Close call
    // below.
    IO_STACK_LOCATION location{};
    FILE_OBJECT file{};
    // An IRP from DispatchClose is passed through as is; only the deferred path builds a
    // one-location close IRP whose file's FsContext names this filter, so KsGetFilterFromIrp works
    // on it.
    if (irp == nullptr) {
      file.FsContext = &filter->shell.header;
      location.MajorFunction = IRP_MJ_CLOSE;
      location.FileObject = &file;
      late.Type = 6;
      late.StackCount = 1;
      late.CurrentLocation = 1;
      late.CurrentStackLocation = &location;
      irp = &late;
    }
    // Close runs under the control mutex like Create; its return value is ignored and the filter
    // is destroyed regardless.
    KsFilterAcquireControl(&filter->shell.object);
    descriptor->Dispatch->Close(&filter->shell.object, irp);
    KsFilterReleaseControl(&filter->shell.object);
  }
  DestroyFilter(filter);
}

std::u16string NameOf(PFILE_OBJECT file) {
  std::u16string name;
  // FileName.Length counts bytes, so halving gives UTF-16 units: "\abc" has Length 8, giving 4
  // units, and dropping the backslash leaves "abc" for FindFactory.
  if (file->FileName.Buffer != nullptr) name.assign(file->FileName.Buffer, file->FileName.Length / 2);
  if (!name.empty() && name[0] == u'\\') name.erase(0, 1);
  return name;
}

}  // namespace

namespace ksi {

// The filter's close finishes when its last pin has gone.
void FilterPinGone(Filter* filter) {
  // closing is set only by DispatchClose when pins remain, so a pin going while the filter's
  // handle is open does nothing here; the null IRP makes FinishFilterClose build its own.
  if (filter->closing && filter->pinCount == 0) FinishFilterClose(filter, nullptr);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceOf(fdo);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  NTSTATUS status;
  // Checks run in order: a missing device or file is a bad parameter, a stopped device refuses any
  // create, then the related file decides between a filter and a pin.
  if (device == nullptr || file == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else if (!device->shell.object.Started) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (file->RelatedFileObject == nullptr) {
    // No related file: the file name picks a factory, and an unknown name gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    Factory* factory = FindFactory(device, NameOf(file));
    status = factory == nullptr ? STATUS_OBJECT_NAME_NOT_FOUND : CreateFilter(factory, irp, file);
  } else if (Filter* parent = FilterOfFile(file->RelatedFileObject)) {
    // A pin needs a parent filter's file, and a filter whose handle has closed while pins remain
    // refuses new pins; a related file that is a pin's or unrecognised falls to the last branch.
    status = parent->closing ? STATUS_INVALID_DEVICE_STATE : CreatePin(parent, irp, file);
  } else {
    status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // Every path completes the IRP here with Information 0, including CreateFilter's failures.
  CompleteIrp(irp, status, 0);
  return status;
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Pins are tried before filters, and ClosePin is given the IRP.
  if (Pin* pin = PinOfFile(file)) {
    ClosePin(pin, irp);
  } else if (Filter* filter = FilterOfFile(file)) {
    // Events are purged with this file, and filter->file is cleared so that a later DestroyFilter
    // does not write to this file object.
    PurgeEvents(&filter->events, file);
    filter->file = nullptr;
    // With pins open the filter stays alive and only marks closing; the last pin's departure
    // finishes the close.
    if (filter->pinCount > 0) {
      filter->closing = true;
    } else {
      FinishFilterClose(filter, irp);
    }
  }
  // Cleared on every path, even for an unrecognised file, and the close always reports success.
  if (file != nullptr) file->FsContext = nullptr;
  CompleteIrp(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Filter* filter = FilterOfFile(stack->FileObject);
  Pin* pin = PinOfFile(stack->FileObject);
  if (filter == nullptr && pin == nullptr) {
    CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The driver's own automation table, if any, is placed ahead of the built-in one in the list
  // handed to the handlers.
  Tables tables{};
  // Set only for filters, which pass their descriptor to the handlers; pin requests pass null.
  const KSFILTER_DESCRIPTOR* nodes = nullptr;
  PVOID object;
  EventList* events;
  if (filter != nullptr) {
    if (filter->shell.object.Descriptor->AutomationTable != nullptr) {
      tables.tables[tables.count++] = filter->shell.object.Descriptor->AutomationTable;
    }
    tables.tables[tables.count++] = FilterBuiltIns();
    nodes = filter->shell.object.Descriptor;
    object = &filter->shell.object;
    events = &filter->events;
  } else {
    if (pin->shell.object.Descriptor->AutomationTable != nullptr) {
      tables.tables[tables.count++] = pin->shell.object.Descriptor->AutomationTable;
    }
    tables.tables[tables.count++] = PinBuiltIns();
    object = &pin->shell.object;
    events = &pin->events;
  }
  NTSTATUS status;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
      status = HandleProperty(irp, tables, nodes);
      break;
    case IOCTL_KS_METHOD:
      status = HandleMethod(irp, tables, nodes);
      break;
    case IOCTL_KS_ENABLE_EVENT:
      status = HandleEnableEvent(irp, tables, nodes, object, events);
      break;
    case IOCTL_KS_DISABLE_EVENT:
      status = HandleDisableEvent(irp, events);
      break;
    case IOCTL_KS_READ_STREAM:
    case IOCTL_KS_WRITE_STREAM:
      if (pin == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
      }
      status = QueueStream(pin, irp);
      // STATUS_PENDING means the pin queued the IRP, so it returns without completing it here.
      if (status == STATUS_PENDING) return status;
      irp->IoStatus.Information = 0;
      break;
    case IOCTL_KS_RESET_STATE: {
      status = STATUS_INVALID_DEVICE_REQUEST;
      if (pin == nullptr) break;
      status = STATUS_INVALID_PARAMETER;
      // Type3InputBuffer is the caller's raw pointer; a user-mode buffer is probed and the value
      // copied once inside try, so a bad address turns into the exception's status.
      auto* value = static_cast<KSRESET*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
      if (value == nullptr || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSRESET)) break;
      KSRESET reset;
      try {
        if (irp->RequestorMode == UserMode) ProbeForRead(value, sizeof(KSRESET), 1);
        reset = *value;
      } catch (const KernelException& e) {
        status = e.status;
        break;
      }
      // Values other than KSRESET_BEGIN and KSRESET_END leave status at STATUS_INVALID_PARAMETER.
      if (reset != KSRESET_BEGIN && reset != KSRESET_END) break;
      // Under the filter's control mutex the new state is stored, and on BEGIN FlushFrames runs
      // before the driver's Reset callback.
      KsPinAcquireControl(&pin->shell.object);
      pin->shell.object.ResetState = reset;
      if (reset == KSRESET_BEGIN) FlushFrames(pin);
      const KSPIN_DISPATCH* dispatch = pin->shell.object.Descriptor->Dispatch;
      if (dispatch != nullptr && dispatch->Reset != nullptr) dispatch->Reset(&pin->shell.object);
      KsPinReleaseControl(&pin->shell.object);
      irp->IoStatus.Information = 0;
      status = STATUS_SUCCESS;
      break;
    }
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      irp->IoStatus.Information = 0;
      break;
  }
  // Unlike CompleteIrp, Information is not overwritten here; it stays as the cases above or their
  // handlers set it.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace ksi

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------
PVOID KsGetObjectFromFileObject(PFILE_OBJECT fileObject) {
  // Tries filter, then pin; a file of neither kind, or null, gives null.
  if (Filter* filter = FilterOfFile(fileObject)) return &filter->shell.object;
  if (Pin* pin = PinOfFile(fileObject)) return &pin->shell.object;
  return nullptr;
}

KSOBJECTTYPE KsGetObjectTypeFromFileObject(PFILE_OBJECT fileObject) {
  return PinOfFile(fileObject) != nullptr ? KsObjectTypePin : KsObjectTypeFilter;
}

PKSFILTER KsGetFilterFromIrp(PIRP irp) {
  if (irp == nullptr) return nullptr;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (Filter* filter = FilterOfFile(file)) return &filter->shell.object;
  // An IRP on a pin's file yields the pin's parent filter.
  if (Pin* pin = PinOfFile(file)) return &pin->filter->shell.object;
  return nullptr;
}

PKSPIN KsGetPinFromIrp(PIRP irp) {
  if (irp == nullptr) return nullptr;
  Pin* pin = PinOfFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
  return pin == nullptr ? nullptr : &pin->shell.object;
}

PKSFILTER KsPinGetParentFilter(PKSPIN pin) {
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  return p == nullptr ? nullptr : &p->filter->shell.object;
}

// ---------------------------------------------------------------------------
// Mutexes and child pins
// ---------------------------------------------------------------------------
void KsFilterAcquireControl(PKSFILTER filter) {
  // A null or unrecognised filter makes these mutex calls do nothing.
  Filter* f = OwnerOf<Filter>(filter, KsObjectTypeFilter);
  if (f != nullptr) KeWaitForSingleObject(&f->control, Executive, KernelMode, FALSE, nullptr);
}

void KsFilterReleaseControl(PKSFILTER filter) {
  Filter* f = OwnerOf<Filter>(filter, KsObjectTypeFilter);
  if (f != nullptr) KeReleaseMutex(&f->control, FALSE);
}

void KsPinAcquireControl(PKSPIN pin) {
  // Pins have no control mutex of their own: taking a pin's control takes its parent filter's, so
  // pin and filter callbacks serialize on one mutex.
  KsFilterAcquireControl(KsPinGetParentFilter(pin));
}

void KsPinReleaseControl(PKSPIN pin) {
  KsFilterReleaseControl(KsPinGetParentFilter(pin));
}

void KsFilterAcquireProcessingMutex(PKSFILTER filter) {
  Filter* f = OwnerOf<Filter>(filter, KsObjectTypeFilter);
  if (f != nullptr) KeWaitForSingleObject(&f->processing, Executive, KernelMode, FALSE, nullptr);
}

void KsFilterReleaseProcessingMutex(PKSFILTER filter) {
  Filter* f = OwnerOf<Filter>(filter, KsObjectTypeFilter);
  if (f != nullptr) KeReleaseMutex(&f->processing, FALSE);
}

void KsPinAcquireProcessingMutex(PKSPIN pin) {
  // Processing mutexes, unlike control, are separate per filter and per pin.
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  if (p != nullptr) KeWaitForSingleObject(&p->processing, Executive, KernelMode, FALSE, nullptr);
}

void KsPinReleaseProcessingMutex(PKSPIN pin) {
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  if (p != nullptr) KeReleaseMutex(&p->processing, FALSE);
}

namespace {

bool HoldsControl(Filter* f, const char* what) {
  // Ownership is judged from the mutex's owner thread; a missing hold is reported, but callers
  // ignore the result and still return their answer.
  if (f->control.OwnerThread != KeGetCurrentThread()) {
    KernelReportError(std::string(what) + " without the filter's control mutex");
    return false;
  }
  return true;
}

}  // namespace

ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pinId) {
  KernelSwitchPoint();  // a pin-list call: where two processors meet
  Filter* f = OwnerOf<Filter>(filter, KsObjectTypeFilter);
  // An unknown filter, or a pinId at or beyond the pin descriptor count, gives 0 before any
  // ownership check.
  if (f == nullptr || pinId >= f->pins.size()) return 0;
  HoldsControl(f, "KsFilterGetChildPinCount");
  return static_cast<ULONG>(f->pins[pinId].size());
}

PKSPIN KsFilterGetFirstChildPin(PKSFILTER filter, ULONG pinId) {
  KernelSwitchPoint();  // a pin-list call: where two processors meet
  Filter* f = OwnerOf<Filter>(filter, KsObjectTypeFilter);
  if (f == nullptr || pinId >= f->pins.size()) return nullptr;
  HoldsControl(f, "KsFilterGetFirstChildPin");
  // An empty instance list gives null.
  return f->pins[pinId].empty() ? nullptr : &f->pins[pinId].front()->shell.object;
}

PKSPIN KsPinGetNextSiblingPin(PKSPIN pin) {
  KernelSwitchPoint();  // a pin-list call: where two processors meet
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  if (p == nullptr) return nullptr;
  HoldsControl(p->filter, "KsPinGetNextSiblingPin");
  // pin->Id indexes the parent's lists, and the search stops one short of the end, so the last pin
  // or one absent from the list yields null: with siblings [a, b, c], b gives c and c gives null.
  auto& siblings = p->filter->pins[pin->Id];
  for (size_t i = 0; i + 1 < siblings.size(); ++i) {
    if (siblings[i] == p) return &siblings[i + 1]->shell.object;
  }
  return nullptr;
}
