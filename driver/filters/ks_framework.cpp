/*
 * Shared pieces of the capture driver's kernel-streaming filters and pins. CDeviceBoundObject
 * resolves and caches a card and front-end record from a KS object, filter, pin or IRP;
 * CFilterContextBase counts power usage against the front end's power record; CCapturePinBase
 * holds a pin's lock, dummy DMA page and clock and turns a stream pointer's physical mappings into
 * one or two page tables for a frame, freeing them on completion or device loss. The pin dispatch
 * functions route KS close, process and state changes into the pin context, serialising state
 * changes per front end and calling the optional hooks in g_pinStateSteps.
 */
#include "driver/filters/ks_framework.h"

#include <cstring>

#include "driver/bridge/dma_page_pool.h"
#include "driver/device/front_end_power.h"

namespace {

// Status the usage calls return when no open context, filter, front end or power record can be
// reached.
constexpr uint32_t kFailed = 0xC0000001u;

}  // namespace

// Optional hooks the state dispatch calls; each one is tested for null first, so an empty table
// skips every worker and tracking step.
PinStateSteps g_pinStateSteps = {};

// ---------------------------------------------------------------------------
// CDeviceBoundObject and the lookups
// ---------------------------------------------------------------------------
CDeviceBoundObject::~CDeviceBoundObject() {
  // Only forgets the cached pointers; this object does not delete them.
  device = nullptr;
  frontEnd = nullptr;
}

// The first card found is cached and returned afterwards, even for another object; while no device
// or context is found the cache stays null and a later call tries again.
CCaptureDevice* CDeviceBoundObject::GetDevice(PVOID ksObject) {
  if (device != nullptr) return device;
  PKSDEVICE ks = ksObject != nullptr ? KsGetDevice(ksObject) : nullptr;
  if (ks != nullptr) device = static_cast<CCaptureDevice*>(ks->Context);
  return device;
}

CCaptureDevice* CDeviceBoundObject::GetDeviceFromIrp(PIRP irp) {
  if (device != nullptr) return device;
  PKSFILTER filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  return filter != nullptr ? GetDevice(filter) : nullptr;
}

// A null card yields null rather than a lookup.
FrontEndRecord* GetFrontEndRecord(CCaptureDevice* card, uint32_t index) {
  return card != nullptr ? card->frontEnds.At(index) : nullptr;
}

// The front-end index is the last byte of the filter descriptor's reference GUID, so Data4[7] = 2
// selects record 2. A missing descriptor or GUID returns null without caching anything.
FrontEndRecord* CDeviceBoundObject::GetFrontEnd(PKSFILTER filter) {
  if (frontEnd != nullptr) return frontEnd;
  if (filter == nullptr || filter->Descriptor == nullptr || filter->Descriptor->ReferenceGuid == nullptr) {
    return nullptr;
  }
  CCaptureDevice* card = GetDevice(filter);
  frontEnd = GetFrontEndRecord(card, filter->Descriptor->ReferenceGuid->Data4[7]);
  return frontEnd;
}

// Shares the same cache, resolving through the pin's parent filter; the IRP form below resolves
// through the IRP's filter.
FrontEndRecord* CDeviceBoundObject::GetFrontEndFromPin(PKSPIN pin) {
  if (frontEnd != nullptr) return frontEnd;
  return pin != nullptr ? GetFrontEnd(KsPinGetParentFilter(pin)) : nullptr;
}

FrontEndRecord* CDeviceBoundObject::GetFrontEndFromIrp(PIRP irp) {
  if (frontEnd != nullptr) return frontEnd;
  return irp != nullptr ? GetFrontEnd(KsGetFilterFromIrp(irp)) : nullptr;
}

// Returns 1 only when the IRP's front end resolves and has a power record, otherwise 0.
uint32_t CDeviceBoundObject::HasFrontEndPower(PIRP irp) {
  FrontEndRecord* record = GetFrontEndFromIrp(irp);
  return record != nullptr && record->power != nullptr ? 1 : 0;
}

// The filter's control mutex is held while the first child pin of pin type 0 is read so that the
// filter's pin list stays stable during the read; a filter without pin descriptors gives null.
PKSPIN CDeviceBoundObject::GetFirstOutputPin(PIRP irp) {
  PKSFILTER filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  if (filter == nullptr || filter->Descriptor == nullptr || filter->Descriptor->PinDescriptorsCount == 0) {
    return nullptr;
  }
  KsFilterAcquireControl(filter);
  PKSPIN pin = KsFilterGetFirstChildPin(filter, 0);
  KsFilterReleaseControl(filter);
  return pin;
}

// Null when the IRP has no filter or the filter has no context.
CDeviceBoundObject* GetFilterSettings(PIRP irp) {
  PKSFILTER filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  if (filter == nullptr || filter->Context == nullptr) return nullptr;
  return static_cast<CFilterContextBase*>(filter->Context)->settings;
}

// ---------------------------------------------------------------------------
// CFilterContextBase
// ---------------------------------------------------------------------------
CFilterContextBase::~CFilterContextBase() {
  // The context owns settings; closedMarker becomes kClosed so AcquireUsage and ReleaseUsage fail
  // after destruction starts.
  delete settings;
  settings = nullptr;
  device = nullptr;
  frontEnd = nullptr;
  closedMarker = kClosed;
}

// The base has no encoder worker, so the state dispatch skips the worker hooks for such filters.
CEncoderWorker* CFilterContextBase::GetEncoderWorker() {
  return nullptr;
}

// ---------------------------------------------------------------------------
// Filter contexts' usage
// ---------------------------------------------------------------------------
DrvStatus CFilterContextBase::AcquireUsage(uint32_t flags, PKSFILTER filter) {
  // The front end and its power record are resolved on the first call and kept, then usage is
  // requested with kPowerUp.
  if (closedMarker == kClosed || filter == nullptr) return kFailed;
  if (usageFrontEnd == nullptr) usageFrontEnd = GetFrontEnd(filter);
  if (usageFrontEnd == nullptr) return kFailed;
  if (power == nullptr) power = usageFrontEnd->power;
  if (power == nullptr) return kFailed;
  return power->Request(flags, kPowerUp, usageFrontEnd, 0);
}

// Fails until AcquireUsage has found a power record; otherwise the counted usage is released on
// that same record.
DrvStatus CFilterContextBase::ReleaseUsage(uint32_t flags) {
  if (closedMarker == kClosed || power == nullptr) return kFailed;
  return power->ReleaseCounted(flags);
}

// A missing IRP and a missing filter return different statuses, while a filter without context
// counts as success.
DrvStatus AcquireUsageForIrp(PIRP irp, uint32_t flags) {
  if (irp == nullptr) return Status::NullPointer;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr) return Status::NoMemory;
  auto* context = static_cast<CFilterContextBase*>(filter->Context);
  if (context == nullptr) return Status::Ok;
  return context->AcquireUsage(flags, filter);
}

// ---------------------------------------------------------------------------
// CCapturePinBase
// ---------------------------------------------------------------------------
CCapturePinBase::~CCapturePinBase() {
  // The pin context owns the lock, the dummy page and the clock.
  delete lock;
  lock = nullptr;
  delete dummyPage;
  dummyPage = nullptr;
  delete clock;
  clock = nullptr;
  stream = nullptr;
  services = nullptr;
  pin = nullptr;
}

// A context takes only one pin: a second Create fails. On a later failure whatever lock or page
// was already taken stays in the context for the destructor to free.
NTSTATUS CCapturePinBase::Create(PKSPIN ksPin, PIRP irp) {
  if (ksPin == nullptr || irp == nullptr || pin != nullptr) return STATUS_UNSUCCESSFUL;
  pin = ksPin;
  CCaptureDevice* card = GetDevice(ksPin);
  services = card != nullptr ? card->services : nullptr;
  if (services == nullptr) return STATUS_UNSUCCESSFUL;
  lock = services->CreateSpinLock();
  if (lock == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  dummyPage = services->GetDmaPage();
  if (dummyPage == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

namespace {

// Eight-byte page table entry: the page-aligned low 32 bits of the physical address, then the high
// 32 bits.
struct PageTableEntry {
  uint32_t low;
  uint32_t high;
};
static_assert(sizeof(PageTableEntry) == 8);

// 0x1_2345_6ABC becomes low 0x23456000 and high 1; the offset within the page is dropped.
PageTableEntry Entry(uint64_t physical) {
  return PageTableEntry{static_cast<uint32_t>(physical) & ~0xFFFu, static_cast<uint32_t>(physical >> 32)};
}

// False when there is no page or its address cannot be had.
bool PhysicalOf(CDmaPage* page, uint64_t* out) {
  DmaPhysicalAddress address{};
  if (page == nullptr || page->GetPhysicalAddress(&address) != Status::Ok) return false;
  *out = (uint64_t{address.high} << 32) | address.low;
  return true;
}

}  // namespace

// Points every entry of the spare table at the dummy page; bytes is only checked for being
// non-zero.
DrvStatus CCapturePinBase::BuildSparePageTable(CDmaPage* sparePage, CDmaPage* dummy, uint32_t bytes) {
  if (sparePage == nullptr || dummy == nullptr || bytes == 0) return Status::BadArgument;
  void* table = nullptr;
  uint64_t physical = 0;
  if (sparePage->GetVirtualAddress(&table) != Status::Ok || table == nullptr ||
      !PhysicalOf(dummy, &physical)) {
    return Status::NotInitialised;
  }
  auto* entries = static_cast<PageTableEntry*>(table);
  for (uint32_t i = 0; i < kPageTableCapacity; ++i) entries[i] = Entry(physical);
  return Status::Ok;
}

DrvStatus CCapturePinBase::MapStreamPointer(DmaBufferDescriptor* out, PKSSTREAM_POINTER streamPointer) {
  if (out == nullptr || streamPointer == nullptr || streamPointer->StreamHeader == nullptr ||
      streamPointer->Offset == nullptr) {
    return Status::BadArgument;
  }
  if (services == nullptr) return Status::NotInitialised;
  const PKSSTREAM_HEADER header = streamPointer->StreamHeader;
  // Pages spanned from the data's offset in its first page: offset 0xF00 and extent 0x1200 give
  // (0x2100 + 0xFFF) / 0x1000 = 3.
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(header->Data) & (kPageSize - 1));
  const uint64_t pages = (uint64_t{offset} + header->FrameExtent + kPageSize - 1) / kPageSize;
  // One entry per page, the dummy page after the last: two tables hold
  // 1023 pages. An empty frame maps to the dummy page alone.
  if (pages >= 2ull * kPageTableCapacity) return Status::BadArgument;

  DmaBufferDescriptor d = {};
  d.firstPage = services->GetDmaPage();
  // With 512 entries per table, up to 511 pages fit in one table next to the dummy entry; 512 or
  // more take a second table.
  if (pages + 1 > kPageTableCapacity) d.secondPage = services->GetDmaPage();
  // Frees both tables on every error path; on success they pass to the descriptor and
  // CompleteBuffer frees them.
  auto release = [&](DrvStatus status) {
    delete d.firstPage;
    delete d.secondPage;
    return status;
  };
  if (d.firstPage == nullptr || (pages + 1 > kPageTableCapacity && d.secondPage == nullptr)) {
    return release(Status::NoMemory);
  }
  void* firstTable = nullptr;
  void* secondTable = nullptr;
  if (d.firstPage->GetVirtualAddress(&firstTable) != Status::Ok || firstTable == nullptr ||
      (d.secondPage != nullptr &&
       (d.secondPage->GetVirtualAddress(&secondTable) != Status::Ok || secondTable == nullptr))) {
    return release(Status::NotInitialised);
  }
  PageTableEntry* tables[2] = {static_cast<PageTableEntry*>(firstTable),
                               static_cast<PageTableEntry*>(secondTable)};
  // Counts on across both tables: index 515 is entry 3 of the second table.
  auto slot = [&](uint32_t index) -> PageTableEntry& {
    return tables[index / kPageTableCapacity][index % kPageTableCapacity];
  };

  // Every 4 KB page each mapping touches, in order; a page two mappings
  // share gets one entry.
  uint32_t written = 0;
  // All ones never equals an aligned page, so the first page is always written.
  uint64_t lastPage = ~uint64_t(0);
  const KSSTREAM_POINTER_OFFSET* current = streamPointer->Offset;
  for (uint32_t k = 0; k < current->Remaining; ++k) {
    const KSMAPPING& mapping = current->Mappings[k];
    if (mapping.ByteCount == 0) continue;
    const uint64_t start = static_cast<uint64_t>(mapping.PhysicalAddress.QuadPart);
    const uint64_t end = start + mapping.ByteCount;
    for (uint64_t page = start & ~uint64_t(kPageSize - 1); page < end; page += kPageSize) {
      // Only a page equal to the one just written is skipped, so a page shared by two consecutive
      // mappings gets one entry.
      if (page == lastPage) continue;
      // More distinct pages than the extent allows fail the whole mapping instead of writing past
      // the tables.
      if (written >= pages) return release(Status::BadArgument);  // more than the buffer's pages
      slot(written++) = Entry(page);
      lastPage = page;
    }
  }
  // The dummy page after the last page, and in every entry left up to the
  // end of the last table taken (the page of the last entry when the dummy's
  // address cannot be had).
  uint64_t filler = 0;
  // Without the dummy's address the last written entry repeats; with nothing written there is no
  // filler and the mapping fails.
  if (!PhysicalOf(dummyPage, &filler)) {
    if (written == 0) return release(Status::NotInitialised);
    const PageTableEntry last = slot(written - 1);
    filler = (uint64_t{last.high} << 32) | last.low;
  }
  // Fills to the end of every table taken, not just up to the dummy entry.
  const uint32_t tableEnd = d.secondPage != nullptr ? 2 * kPageTableCapacity : kPageTableCapacity;
  for (uint32_t i = written; i < tableEnd; ++i) slot(i) = Entry(filler);

  // Each pin numbers its mapped buffers in order.
  d.sequence = sequence++;
  d.state = DmaBufferState::Armed;
  d.streamPointer = streamPointer;
  // Length covers the extent's pages plus the dummy entry at 8 bytes each: 3 pages give 32, even
  // when fewer entries were written.
  d.pageTableLength = static_cast<uint32_t>((pages + 1) * 8);
  d.firstPageOffset = offset;
  *out = d;
  return Status::Ok;
}

// Pointers are nulled after freeing, so a second call frees nothing more; the second argument is
// unused.
DrvStatus CCapturePinBase::CompleteBuffer(DmaBufferDescriptor* descriptor, uint32_t) {
  if (descriptor == nullptr) return Status::BadArgument;
  delete descriptor->extraPage;
  delete descriptor->secondPage;
  delete descriptor->firstPage;
  descriptor->extraPage = nullptr;
  descriptor->secondPage = nullptr;
  descriptor->firstPage = nullptr;
  return Status::Ok;
}

namespace {
// Marks the frame as carrying no data, with a 1/1 time ratio.
void EmptyHeader(PKSSTREAM_HEADER header) {
  if (header == nullptr) return;
  header->DataUsed = 0;
  header->Duration = 0;
  header->OptionsFlags = 0;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
}
}  // namespace

// Acts only on a DeviceGone descriptor: pages freed, and the frame emptied, given
// STATUS_DEVICE_REMOVED and its pointer deleted; true tells the caller the buffer is finished.
bool CCapturePinBase::CompleteIfDeviceGone(DmaBufferDescriptor* descriptor) {
  if (descriptor == nullptr || descriptor->state != DmaBufferState::DeviceGone) return false;
  CompleteBuffer(descriptor, 0);
  if (auto* pointer = static_cast<PKSSTREAM_POINTER>(descriptor->streamPointer); pointer != nullptr) {
    EmptyHeader(pointer->StreamHeader);
    KsStreamPointerSetStatusCode(pointer, STATUS_DEVICE_REMOVED);
    KsStreamPointerDelete(pointer);
  }
  return true;
}

// Drops the descriptor's pages and the clone, then empties the leading frame, marks it removed and
// advances past it.
NTSTATUS CCapturePinBase::FailLeadingDeviceGone(PKSSTREAM_POINTER leading, PKSSTREAM_POINTER clone,
                                                DmaBufferDescriptor* descriptor) {
  if (descriptor != nullptr) CompleteBuffer(descriptor, 0);
  if (clone != nullptr) KsStreamPointerDelete(clone);
  if (leading == nullptr) return STATUS_UNSUCCESSFUL;
  EmptyHeader(leading->StreamHeader);
  KsStreamPointerSetStatusCode(leading, STATUS_DEVICE_REMOVED);
  KsStreamPointerAdvance(leading);
  return STATUS_SUCCESS;
}

// Like the above but the leading frame keeps its status and is counted in refusedCount.
NTSTATUS CCapturePinBase::RefuseLeading(PKSSTREAM_POINTER leading, PKSSTREAM_POINTER clone) {
  if (clone != nullptr) KsStreamPointerDelete(clone);
  if (leading == nullptr) return STATUS_UNSUCCESSFUL;
  EmptyHeader(leading->StreamHeader);
  ++refusedCount;
  KsStreamPointerAdvance(leading);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Pin dispatch
// ---------------------------------------------------------------------------
NTSTATUS PinDispatchClose(PKSPIN pin, PIRP irp) {
  // Close runs before the context is deleted; Context is nulled so later process or state calls
  // see no context and fail.
  if (pin == nullptr || irp == nullptr || pin->Context == nullptr) return STATUS_UNSUCCESSFUL;
  auto* context = static_cast<CCapturePinBase*>(pin->Context);
  NTSTATUS status = context->Close(irp);
  delete context;
  pin->Context = nullptr;
  return status;
}

NTSTATUS PinDispatchProcess(PKSPIN pin) {
  if (pin == nullptr) return STATUS_UNSUCCESSFUL;
  // Outside Run and Pause processing does nothing and succeeds.
  if (pin->DeviceState != KSSTATE_RUN && pin->DeviceState != KSSTATE_PAUSE) return STATUS_SUCCESS;
  if (pin->Context == nullptr) return STATUS_UNSUCCESSFUL;
  return static_cast<CCapturePinBase*>(pin->Context)->Process();
}

// Takes stateChangeBusy by swapping 0 for 1; when it is busy it polls every kPollMs until the swap
// wins. If no delay can be made the lock is not held, and only a held lock is released by the
// destructor.
CFrontEndStateLock::CFrontEndStateLock(FrontEndRecord* frontEnd, COsServices* services)
    : frontEnd_(frontEnd) {
  if (frontEnd_ == nullptr) return;
  LONG volatile* busy = &frontEnd_->stateChangeBusy;
  if (InterlockedCompareExchange(busy, 1, 0) == 0) {
    held_ = true;
    return;
  }
  COsDelay* delay = services != nullptr ? services->CreateDelay() : nullptr;
  if (delay == nullptr) return;
  for (;;) {
    delay->Sleep(kPollMs);
    if (InterlockedCompareExchange(busy, 1, 0) == 0) break;
  }
  delete delay;
  held_ = true;
}

CFrontEndStateLock::~CFrontEndStateLock() {
  if (held_) InterlockedExchange(&frontEnd_->stateChangeBusy, 0);
}

NTSTATUS PinDispatchSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  if (pin == nullptr || pin->Context == nullptr) return STATUS_UNSUCCESSFUL;
  auto* context = static_cast<CCapturePinBase*>(pin->Context);
  PKSFILTER filter = KsPinGetParentFilter(pin);
  PKSDEVICE ksDevice = KsPinGetDevice(pin);
  if (filter == nullptr || ksDevice == nullptr || ksDevice->Context == nullptr) return STATUS_UNSUCCESSFUL;
  CCaptureDevice* card = context->GetDevice(pin);
  FrontEndRecord* frontEnd = context->GetFrontEnd(filter);
  // A pin whose front end is gone cannot run; it can still stop.
  if (frontEnd == nullptr) return to == KSSTATE_STOP ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (filter->Context == nullptr) return STATUS_UNSUCCESSFUL;
  CEncoderWorker* worker = static_cast<CFilterContextBase*>(filter->Context)->GetEncoderWorker();

  // Held across the whole switch and released on return, so state changes on one front end never
  // overlap.
  CFrontEndStateLock lock(frontEnd, card->services);
  if (!lock.Held()) return STATUS_UNSUCCESSFUL;
  PVOID caller = PsGetCurrentProcess();
  // inTransition and targetState are set only while the step runs.
  context->inTransition = 1;
  context->targetState = to;
  NTSTATUS status;
  switch (to) {
    case KSSTATE_STOP:
      // Leaving Acquire for Stop removes the pin from the worker before it stops.
      if (from == KSSTATE_ACQUIRE && worker != nullptr && g_pinStateSteps.workerRemovePin != nullptr) {
        g_pinStateSteps.workerRemovePin(worker, pin);
      }
      status = context->Stop();
      // trackPin gets 1 on the way to Stop and 0 on the way from Stop to Acquire.
      if (frontEnd->power != nullptr && g_pinStateSteps.trackPin != nullptr) {
        g_pinStateSteps.trackPin(frontEnd->power, caller, context->kind, 1);
      }
      break;
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) {
        // Acquire from Stop needs the front end's power record.
        if (frontEnd->power == nullptr) {
          status = STATUS_UNSUCCESSFUL;
          break;
        }
        if (g_pinStateSteps.trackPin != nullptr)
          g_pinStateSteps.trackPin(frontEnd->power, caller, context->kind, 0);
        if (worker != nullptr && g_pinStateSteps.workerAddPin != nullptr)
          g_pinStateSteps.workerAddPin(worker, pin);
      }
      status = context->Acquire();
      // A pin that stays in Stop is no longer the worker's to restart.
      if (from == KSSTATE_STOP && !NT_SUCCESS(status) && worker != nullptr &&
          g_pinStateSteps.workerRemovePin != nullptr) {
        g_pinStateSteps.workerRemovePin(worker, pin);
      }
      break;
    case KSSTATE_PAUSE:
      status = context->Pause(1);
      break;
    case KSSTATE_RUN:
      status = context->Run(1);
      break;
    default:
      status = STATUS_UNSUCCESSFUL;
      break;
  }
  context->inTransition = 0;
  // Once the card has left the bus the way down always succeeds: what a step
  // could not undo on the card went with it, and a pin that cannot stop can
  // never be closed cleanly.
  if (!NT_SUCCESS(status) && to < from && ReadAcquire(&card->surpriseRemoved) != 0) {
    status = STATUS_SUCCESS;
  }
  return status;
}

// ---------------------------------------------------------------------------
// The pin's clock
// ---------------------------------------------------------------------------
namespace {

// Adapts a KS reference clock to a time source, keeping one reference that the destructor
// releases.
class CKsClockTimeSource : public IReferenceTimeSource, public CPoolObject {
 public:
  explicit CKsClockTimeSource(PIKSREFERENCECLOCK clock) : clock_(clock) {}
  ~CKsClockTimeSource() override { clock_->Release(); }
  int64_t GetTime() override { return clock_->GetTime(); }

 private:
  PIKSREFERENCECLOCK clock_;
};

}  // namespace

// A pin without a reference clock interface still gets a CPinClock, with a null source.
CPinClock* CreatePinClock(PKSPIN pin) {
  IReferenceTimeSource* source = nullptr;
  PIKSREFERENCECLOCK clock = nullptr;
  if (pin != nullptr && NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock)) && clock != nullptr) {
    source = new CKsClockTimeSource(clock);
    if (source == nullptr) {
      clock->Release();
      return nullptr;
    }
  }
  auto* pinClock = new CPinClock(pin, source);
  if (pinClock == nullptr) delete source;
  return pinClock;
}
