// Kernel streaming: pins (creation against the descriptor's limits and
// ranges, format changes, the state walk, close), the processing worker and
// gate, and the reference clock.
#include <cstring>

#include "platform/ks/ks_internal.h"

using namespace ksi;

namespace ksi {

// Steps PinDescriptorSize bytes per entry, or sizeof(KSPIN_DESCRIPTOR_EX) when that size is 0, so
// descriptors larger than the struct still index correctly; with a size of 160, id 2 starts 320
// bytes in. Returns null for a null descriptor or an id at or past the count.
const KSPIN_DESCRIPTOR_EX* PinDescriptor(const KSFILTER_DESCRIPTOR* descriptor, ULONG id) {
  if (descriptor == nullptr || id >= descriptor->PinDescriptorsCount) return nullptr;
  ULONG stride =
      descriptor->PinDescriptorSize != 0 ? descriptor->PinDescriptorSize : ULONG(sizeof(KSPIN_DESCRIPTOR_EX));
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
      reinterpret_cast<const UCHAR*>(descriptor->PinDescriptors) + size_t(id) * stride);
}

// GUID_NULL on either side acts as a wildcard; otherwise the two GUIDs must be equal.
bool GuidMatches(const GUID& range, const GUID& format) {
  return range == GUID_NULL || format == GUID_NULL || range == format;
}

// Returns the first range in descriptor order whose major, sub and specifier GUIDs all pass
// GuidMatches, skipping null entries, or null if none does. Only the three GUIDs are compared, not
// sizes or format details.
const KSDATARANGE* MatchingRange(const KSPIN_DESCRIPTOR_EX* descriptor, const KSDATAFORMAT* format) {
  const KSPIN_DESCRIPTOR& pin = descriptor->PinDescriptor;
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    const KSDATARANGE* range = pin.DataRanges[i];
    if (range == nullptr) continue;
    if (GuidMatches(range->MajorFormat, format->MajorFormat) &&
        GuidMatches(range->SubFormat, format->SubFormat) &&
        GuidMatches(range->Specifier, format->Specifier)) {
      return range;
    }
  }
  return nullptr;
}

}  // namespace ksi

namespace {

// ---------------------------------------------------------------------------
// Reference clock over virtual time
// ---------------------------------------------------------------------------
struct VirtualClock final : IKsReferenceClock {
  // Every time query returns the interrupt time. The clock starts with one reference held by the
  // pin; each KsPinGetReferenceClockInterface call adds one, and the last Release frees it and
  // lowers the live clock counter.
  explicit VirtualClock(Pin* p) : pin(p) {}
  NTSTATUS QueryInterface(REFIID, PVOID* object) override {
    if (object != nullptr) *object = nullptr;
    return STATUS_NOT_SUPPORTED;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override {
    ULONG left = --references;
    if (left == 0) {
      --Live().clocks;
      PoolDelete(this, kTagClock);
    }
    return left;
  }
  LONGLONG Now() {
    // A read above DISPATCH_LEVEL is reported as an error, but the time is still returned.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
      KernelReportError("reference clock read at IRQL " + std::to_string(KeGetCurrentIrql()) +
                        " (above DISPATCH_LEVEL)");
    }
    return static_cast<LONGLONG>(KeQueryInterruptTime());
  }
  LONGLONG GetTime() override { return Now(); }
  LONGLONG GetPhysicalTime() override { return Now(); }
  LONGLONG GetCorrelatedTime(LONGLONG* systemTime) override {
    LONGLONG t = Now();
    if (systemTime != nullptr) *systemTime = t;
    return t;
  }
  LONGLONG GetCorrelatedPhysicalTime(LONGLONG* systemTime) override { return GetCorrelatedTime(systemTime); }
  NTSTATUS GetResolution(LONGLONG* resolution) override {
    if (resolution == nullptr) return STATUS_INVALID_PARAMETER;
    *resolution = 1;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetState(KSSTATE* state) override {
    if (state == nullptr) return STATUS_INVALID_PARAMETER;
    *state = pin != nullptr ? pin->shell.object.DeviceState : KSSTATE_STOP;
    return STATUS_SUCCESS;
  }
  Pin* pin;  // cleared when the pin lets the clock go
  ULONG references = 1;
};

// ---------------------------------------------------------------------------
// Processing worker
// ---------------------------------------------------------------------------
bool CanProcess(Pin* pin) {
  // Process may run only when the descriptor has a Process handler, the gate count is positive,
  // and the state is RUN, or PAUSE without KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY. After that, the
  // leading pointer must hold a frame, unless the pin sets the flag saying frames aren't needed.
  const KSPIN& ks = pin->shell.object;
  const KSPIN_DESCRIPTOR_EX* d = ks.Descriptor;
  if (d->Dispatch == nullptr || d->Dispatch->Process == nullptr) return false;
  if (pin->gate.Count <= 0) return false;
  if (ks.DeviceState != KSSTATE_RUN) {
    if (ks.DeviceState != KSSTATE_PAUSE || (d->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY)) return false;
  }
  if (d->Flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING) return true;
  return pin->leading->frame != nullptr;
}

// The processing mutex is held across the whole loop. requested is cleared before each call, and
// the loop stops on exit, when CanProcess fails, when Process fails, or when a call leaves the
// advance count unchanged, so a Process that consumes nothing cannot spin forever.
void RunProcessing(Pin* pin) {
  KsPinAcquireProcessingMutex(&pin->shell.object);
  while (!pin->exitWorker) {
    pin->requested = false;
    if (!CanProcess(pin)) break;
    uint64_t before = pin->advances;
    NTSTATUS status = pin->shell.object.Descriptor->Dispatch->Process(&pin->shell.object);
    if (status != STATUS_SUCCESS || pin->advances == before) break;
  }
  KsPinReleaseProcessingMutex(&pin->shell.object);
}

// wake is a synchronization event, so each wait consumes one signal. exitWorker is checked after
// waking so that StopWorker's signal ends the thread instead of starting another round.
void WorkerMain(PVOID context) {
  auto* pin = static_cast<Pin*>(context);
  for (;;) {
    KeWaitForSingleObject(&pin->wake, Executive, KernelMode, FALSE, nullptr);
    if (pin->exitWorker) break;
    RunProcessing(pin);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The handle is closed once the thread object is referenced. worker is set only on full success,
// and KsPinAttemptProcessing ignores any pin without a worker.
NTSTATUS StartWorker(Pin* pin) {
  HANDLE handle = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &WorkerMain, pin);
  if (!NT_SUCCESS(status)) return status;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) return status;
  pin->worker = static_cast<PKTHREAD>(object);
  return STATUS_SUCCESS;
}

// The exit flag is set before the signal so the woken worker sees it. The wait then lasts until
// the thread has terminated, and only after that is the thread reference dropped.
void StopWorker(Pin* pin) {
  if (pin->worker == nullptr) return;
  pin->exitWorker = true;
  KeSetEvent(&pin->wake, 0, FALSE);
  KeWaitForSingleObject(pin->worker, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(pin->worker);
  pin->worker = nullptr;
}

// The worker is stopped and the clock released before the bag is freed and the pin deleted, so
// Process cannot run against a freed format or pin. The pin leaves its filter's instance list and
// count here, which is the reverse of CreatePin's registration.
void DestroyPin(Pin* pin) {
  Filter* filter = pin->filter;
  auto& instances = filter->pins[pin->shell.object.Id];
  for (auto it = instances.begin(); it != instances.end(); ++it) {
    if (*it == pin) {
      instances.erase(it);
      --filter->pinCount;
      break;
    }
  }
  StopWorker(pin);
  ReleaseClock(pin);
  pin->bag.FreeAll();
  PoolDelete(pin->leading, kTagPointer);
  --Live().pins;
  PoolDelete(pin, kTagPin);
}

bool MediumAccepted(const KSPIN_DESCRIPTOR& pin, const KSPIN_MEDIUM& medium) {
  // A connection is accepted when the pin lists no mediums or asks for the standard set; otherwise
  // some listed medium must match both set and id, and flags are not compared.
  if (pin.MediumsCount == 0 || medium.Set == KSMEDIUMSETID_Standard) return true;
  for (ULONG i = 0; i < pin.MediumsCount; ++i) {
    if (pin.Mediums[i].Set == medium.Set && pin.Mediums[i].Id == medium.Id) return true;
  }
  return false;
}

// When no IRP is given, Close still receives one: a stack-local close IRP with a single stack
// location whose file object's FsContext points at this pin's header. It lives only for the length
// of the call.
void CallClose(Pin* pin, PIRP irp) {
  const KSPIN_DISPATCH* dispatch = pin->shell.object.Descriptor->Dispatch;
  if (dispatch == nullptr || dispatch->Close == nullptr) return;
  IRP late{};
  IO_STACK_LOCATION location{};
  FILE_OBJECT file{};
  if (irp == nullptr) {
    file.FsContext = &pin->shell.header;
    location.MajorFunction = IRP_MJ_CLOSE;
    location.FileObject = &file;
    late.Type = 6;
    late.StackCount = 1;
    late.CurrentLocation = 1;
    late.CurrentStackLocation = &location;
    irp = &late;
  }
  dispatch->Close(&pin->shell.object, irp);
}

}  // namespace

namespace ksi {

// Parses the file name, checks the pin id, medium, range and instance limit, then allocates and
// registers the pin and starts its worker. The driver's SetDataFormat and Create run last, and any
// failure from those steps is undone through DestroyPin while the control mutex is still held.
NTSTATUS CreatePin(Filter* filter, PIRP irp, PFILE_OBJECT file) {
  // Name: KSSTRING_Pin, a backslash, then the connection and the format.
  constexpr size_t kPrefix = (sizeof(KSSTRING_Pin) / sizeof(WCHAR) - 1 + 1) * sizeof(WCHAR);
  const UNICODE_STRING& name = file->FileName;
  size_t length = name.Length;
  const auto* bytes = reinterpret_cast<const UCHAR*>(name.Buffer);
  if (bytes == nullptr || length < kPrefix + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
    return STATUS_INVALID_PARAMETER;
  }
  size_t skip = 0;
  // An optional leading backslash is skipped, and the length is checked again with it counted.
  if (name.Buffer[0] == u'\\') skip = sizeof(WCHAR);
  if (length < skip + kPrefix + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) ||
      std::memcmp(bytes + skip, KSSTRING_Pin, kPrefix - sizeof(WCHAR)) != 0 ||
      name.Buffer[skip / sizeof(WCHAR) + kPrefix / sizeof(WCHAR) - 1] != u'\\') {
    return STATUS_INVALID_PARAMETER;
  }
  bytes += skip + kPrefix;
  length -= skip + kPrefix;
  KSPIN_CONNECT connect;
  std::memcpy(&connect, bytes, sizeof connect);
  KSDATAFORMAT head;
  std::memcpy(&head, bytes + sizeof connect, sizeof head);
  // FormatSize must cover at least the KSDATAFORMAT header and fit in the bytes after the connect
  // structure; the subtraction cannot wrap because the length check above already guarantees a
  // connect plus a header.
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > length - sizeof connect) {
    return STATUS_INVALID_PARAMETER;
  }
  const KSFILTER_DESCRIPTOR* descriptor = filter->shell.object.Descriptor;
  const KSPIN_DESCRIPTOR_EX* pinDescriptor = PinDescriptor(descriptor, connect.PinId);
  if (pinDescriptor == nullptr) return STATUS_INVALID_PARAMETER;
  if (!MediumAccepted(pinDescriptor->PinDescriptor, connect.Medium)) return STATUS_NO_MATCH;
  const KSDATARANGE* range = MatchingRange(pinDescriptor, &head);
  if (range == nullptr) return STATUS_NO_MATCH;

  KsFilterAcquireControl(&filter->shell.object);
  // The instance limit is checked and the pin added under the same control mutex, so two
  // concurrent creates cannot both pass at the limit.
  if (filter->pins[connect.PinId].size() >= pinDescriptor->InstancesPossible) {
    KsFilterReleaseControl(&filter->shell.object);
    return STATUS_TOO_MANY_OPENED_FILES;
  }
  Pin* pin = PoolNew<Pin>(kTagPin);
  // The leading pointer is allocated only if the pin was; on any failure all three are freed, and
  // PoolDelete accepts null.
  StreamPointer* leading = pin != nullptr ? PoolNew<StreamPointer>(kTagPointer) : nullptr;
  auto* format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, head.FormatSize, kTagFormat));
  if (pin == nullptr || leading == nullptr || format == nullptr) {
    if (format != nullptr) ExFreePoolWithTag(format, kTagFormat);
    PoolDelete(leading, kTagPointer);
    PoolDelete(pin, kTagPin);
    KsFilterReleaseControl(&filter->shell.object);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ++Live().pins;
  std::memcpy(format, bytes + sizeof connect, head.FormatSize);
  // The format copy is stored with a null free function, so it is released with the rest of the
  // bag.
  pin->bag.items.push_back({format, nullptr});
  pin->shell.header = {kMagic, KsObjectTypePin, pin};
  leading->shell.header = {kMagic, kStreamPointerType, leading};
  leading->pin = pin;
  leading->leading = true;
  leading->shell.object.Pin = &pin->shell.object;
  pin->leading = leading;
  KSPIN& ks = pin->shell.object;
  ks.Descriptor = pinDescriptor;
  ks.Bag = &pin->bag;
  ks.Id = connect.PinId;
  // A pin that can be either side is created as a sink.
  ks.Communication = pinDescriptor->PinDescriptor.Communication == KSPIN_COMMUNICATION_BOTH
                         ? KSPIN_COMMUNICATION_SINK
                         : pinDescriptor->PinDescriptor.Communication;
  ks.ConnectionIsExternal = TRUE;
  ks.ConnectionInterface = connect.Interface;
  ks.ConnectionMedium = connect.Medium;
  ks.ConnectionPriority = connect.Priority;
  ks.ConnectionFormat = format;
  ks.DataFlow = pinDescriptor->PinDescriptor.DataFlow;
  ks.DeviceState = KSSTATE_STOP;
  ks.ClientState = KSSTATE_STOP;
  ks.ResetState = KSRESET_END;
  pin->filter = filter;
  pin->file = file;
  // A count of 1 leaves the gate open, which CanProcess requires to be positive.
  pin->gate.Count = 1;
  KeInitializeMutex(&pin->processing, 0);
  KeInitializeSpinLock(&pin->queueLock);
  KeInitializeEvent(&pin->wake, SynchronizationEvent, FALSE);
  filter->pins[connect.PinId].push_back(pin);
  ++filter->pinCount;
  // FsContext points at the header, which names the object's type and owner, so later requests on
  // this file find the pin.
  file->FsContext = &pin->shell.header;

  NTSTATUS status = StartWorker(pin);
  const KSPIN_DISPATCH* dispatch = pinDescriptor->Dispatch;
  if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->SetDataFormat != nullptr) {
    // The first format call passes no old format and the range the connection format matched.
    status = dispatch->SetDataFormat(&ks, nullptr, nullptr, range, nullptr);
  }
  if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->Create != nullptr)
    status = dispatch->Create(&ks, irp);
  if (!NT_SUCCESS(status)) {
    file->FsContext = nullptr;
    DestroyPin(pin);
  }
  KsFilterReleaseControl(&filter->shell.object);
  return status;
}

// States change one step at a time in enum order; STOP to RUN calls SetDeviceState for ACQUIRE,
// then PAUSE, then RUN. ClientState is set to the target first and reset to the state reached if a
// step fails. Entering STOP flushes frames, and each upward step into PAUSE or RUN asks for
// asynchronous processing.
NTSTATUS ChangeState(Pin* pin, KSSTATE target) {
  KSPIN& ks = pin->shell.object;
  if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  ks.ClientState = target;
  const KSPIN_DISPATCH* dispatch = ks.Descriptor->Dispatch;
  while (ks.DeviceState != target) {
    KSSTATE from = ks.DeviceState;
    KSSTATE to = static_cast<KSSTATE>(from < target ? from + 1 : from - 1);
    NTSTATUS status = STATUS_SUCCESS;
    if (dispatch != nullptr && dispatch->SetDeviceState != nullptr)
      status = dispatch->SetDeviceState(&ks, to, from);
    if (!NT_SUCCESS(status)) {
      ks.ClientState = ks.DeviceState;
      return status;
    }
    ks.DeviceState = to;
    if (to == KSSTATE_STOP) FlushFrames(pin);
    if (to > from && (to == KSSTATE_PAUSE || to == KSSTATE_RUN)) KsPinAttemptProcessing(&ks, TRUE);
  }
  return STATUS_SUCCESS;
}

// The size must cover the header and equal the format's own FormatSize, and fixed-format pins
// refuse any change. The copy becomes ConnectionFormat before SetDataFormat, with the old one
// passed alongside; on failure the old format is restored and the copy freed, and on success the
// old one is freed from the bag.
NTSTATUS SetPinFormat(Pin* pin, const KSDATAFORMAT* format, ULONG size) {
  KSPIN& ks = pin->shell.object;
  if (size < sizeof(KSDATAFORMAT) || format->FormatSize != size) return STATUS_INVALID_PARAMETER;
  if (ks.Descriptor->Flags & KSPIN_FLAG_FIXED_FORMAT) return STATUS_INVALID_DEVICE_REQUEST;
  const KSDATARANGE* range = MatchingRange(ks.Descriptor, format);
  if (range == nullptr) return STATUS_NO_MATCH;
  auto* copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, size, kTagFormat));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, format, size);
  pin->bag.items.push_back({copy, nullptr});
  PKSDATAFORMAT old = ks.ConnectionFormat;
  ks.ConnectionFormat = copy;
  NTSTATUS status = STATUS_SUCCESS;
  const KSPIN_DISPATCH* dispatch = ks.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->SetDataFormat != nullptr) {
    status = dispatch->SetDataFormat(&ks, old, nullptr, range, nullptr);
  }
  if (!NT_SUCCESS(status)) {
    ks.ConnectionFormat = old;
    KsRemoveItemFromObjectBag(&pin->bag, copy, TRUE);
    return status;
  }
  KsRemoveItemFromObjectBag(&pin->bag, old, TRUE);
  return STATUS_SUCCESS;
}

// Runs under the filter's control mutex. A pin that refuses to stop is reported and forced to
// STOP. The worker is stopped before events are purged and frames flushed, so Process cannot run
// against them; the filter hears of the close only after the mutex is released.
void ClosePin(Pin* pin, PIRP irp) {
  Filter* filter = pin->filter;
  KsFilterAcquireControl(&filter->shell.object);
  if (pin->shell.object.DeviceState != KSSTATE_STOP) {
    NTSTATUS status = ChangeState(pin, KSSTATE_STOP);
    if (!NT_SUCCESS(status)) {
      KernelReportError("kernel streaming: a pin closed in state " +
                        std::to_string(pin->shell.object.DeviceState) + " refused to stop");
      pin->shell.object.DeviceState = KSSTATE_STOP;
    }
  }
  StopWorker(pin);
  PurgeEvents(&pin->events, nullptr);
  FlushFrames(pin);
  CallClose(pin, irp);
  if (!pin->clones.empty()) {
    KernelReportError("kernel streaming: pin closed holding " + std::to_string(pin->clones.size()) +
                      " stream pointer clone(s)");
    while (!pin->clones.empty()) KsStreamPointerDelete(&pin->clones.back()->shell.object);
  }
  if (pin->file != nullptr) pin->file->FsContext = nullptr;
  DestroyPin(pin);
  KsFilterReleaseControl(&filter->shell.object);
  FilterPinGone(filter);
}

// Assigning creates the clock only once, and a later assign keeps the existing one. A failed
// allocation leaves the pin without a clock and reports nothing.
void SetClock(Pin* pin, bool assign) {
  if (!assign) {
    ReleaseClock(pin);
    return;
  }
  if (pin->clock != nullptr) return;
  auto* clock = PoolNew<VirtualClock>(kTagClock, pin);
  if (clock == nullptr) return;
  ++Live().clocks;
  pin->clock = clock;
}

// Only the pin's reference is dropped here; clients still holding the clock keep it alive, with
// its pin cleared.
void ReleaseClock(Pin* pin) {
  if (pin->clock == nullptr) return;
  auto* clock = static_cast<VirtualClock*>(pin->clock);
  pin->clock = nullptr;
  clock->pin = nullptr;
  clock->Release();
}

}  // namespace ksi

// Returns null for anything OwnerOf doesn't recognise as a pin by its header's magic and type.
PKSGATE KsPinGetAndGate(PKSPIN pin) {
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  return p == nullptr ? nullptr : &p->gate;
}

void KsPinAttemptProcessing(PKSPIN pin, BOOLEAN asynchronous) {
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  // This does nothing for a pin without a worker, as during CreatePin before StartWorker succeeds.
  if (p == nullptr || p->worker == nullptr) return;
  p->requested = true;
  // A synchronous attempt at PASSIVE_LEVEL processes in the caller's thread,
  // unless that thread is already inside this pin's Process; anything else
  // goes to the pin's worker.
  if (!asynchronous && KeGetCurrentIrql() == PASSIVE_LEVEL &&
      p->processing.OwnerThread != KeGetCurrentThread()) {
    RunProcessing(p);
    return;
  }
  // Signals before the worker runs merge into one wake, which is enough because RunProcessing
  // keeps calling Process for as long as it can make progress.
  KeSetEvent(&p->wake, 0, FALSE);
}

// The caller receives its own reference and must Release it. The output is nulled first, and
// STATUS_UNSUCCESSFUL means no clock is assigned.
NTSTATUS KsPinGetReferenceClockInterface(PKSPIN pin, PIKSREFERENCECLOCK* interface) {
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  if (p == nullptr || interface == nullptr) return STATUS_INVALID_PARAMETER;
  *interface = nullptr;
  if (p->clock == nullptr) return STATUS_UNSUCCESSFUL;
  p->clock->AddRef();
  *interface = p->clock;
  return STATUS_SUCCESS;
}
