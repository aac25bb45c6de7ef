#include "driver/filters/main_device_filter.h"

#include <cstring>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/bridge_spi.h"
#include "driver/device/board_bringup.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/remote_control.h"
#include "driver/os/kernel_helpers.h"
#include "platform/kernel/process.h"

namespace {

constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;
constexpr NTSTATUS kDenied = STATUS_ACCESS_DENIED;
constexpr NTSTATUS kBadValue = STATUS_INVALID_PARAMETER;
constexpr uint32_t kUsageDeviceAccess = 0x181;
constexpr uint32_t kUsageGpio = 1;
constexpr uint16_t kFallbackTypeCode = 0x7162;
constexpr uint8_t kPciCommandRegister = 0x04;
constexpr uint8_t kPciCommandEnd = 0x06;
constexpr uint8_t kPciBarsStart = 0x10;
constexpr uint8_t kPciBarsEnd = 0x28;
constexpr uint32_t kSpiBus = 2;
constexpr uint32_t kI2cHandleKind = 1;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
const uint8_t* Bytes(const void* p) {
  return static_cast<const uint8_t*>(p);
}

// The device-access transfers move bytes to and from the card's chips, its
// registers and configuration space, and the GPIO requests and events drive
// its pins and interrupt set-up: only an administrator (or the kernel) may
// use them. The two counts touch nothing and are open to every caller.
bool CallerIsAdministrator(PIRP irp) {
  if (irp->RequestorMode == KernelMode) return true;
  return SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode) != FALSE;
}

// A caller's buffer named by a {u32 address, u32 length} reference, locked
// for the request and unlocked when this goes.
class CReferencedBuffer {
 public:
  ~CReferencedBuffer() { locked_.Unlock(); }
  // A zero reference fails; a length above `limit` is a bad value; length 0
  // with an address hands on no buffer at all (never the raw address).
  NTSTATUS Take(const uint8_t* reference, uint32_t limit) {
    const uint32_t address = Le32(reference);
    const uint32_t length = Le32(reference + 4);
    if (address == 0 && length == 0) return kNoResources;
    if (length > limit) return kBadValue;
    if (length == 0) return STATUS_SUCCESS;
    // A 32-bit caller's address, sign-extended as the platform does.
    void* user = reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<int32_t>(address)));
    data = static_cast<uint8_t*>(locked_.Lock(user, length));
    if (data == nullptr) return kNoResources;
    this->length = length;
    return STATUS_SUCCESS;
  }
  uint8_t* data = nullptr;
  uint32_t length = 0;

 private:
  CLockedUserBuffer locked_;
};

// One byte written into the caller's answer buffer at a 32-bit address.
NTSTATUS WriteAnswerByte(uint32_t address, uint8_t value) {
  uint8_t reference[8] = {};
  std::memcpy(reference, &address, 4);
  reference[4] = 1;
  CReferencedBuffer answer;
  if (address == 0) return kNoResources;
  if (NTSTATUS s = answer.Take(reference, 1); s != STATUS_SUCCESS) return s;
  answer.data[0] = value;
  return STATUS_SUCCESS;
}

struct Call {
  PKSFILTER filter = nullptr;
  CMainDeviceFilter* context = nullptr;
  const uint8_t* request = nullptr;
};

// The set a request belongs to, by the context member that serves it.
enum class Member { None, Registers, Serial, Notify, I2c };

// The filter and its context for a property request, and the context's
// member for the request's set; 0xC0000001 when any is missing.
NTSTATUS Resolve(PIRP irp, PKSIDENTIFIER request, PVOID data, Call* call, Member member = Member::None) {
  if (irp == nullptr || request == nullptr || data == nullptr) return kUnsuccessful;
  call->filter = KsGetFilterFromIrp(irp);
  if (call->filter == nullptr || call->filter->Context == nullptr) return kUnsuccessful;
  call->context = static_cast<CMainDeviceFilter*>(call->filter->Context);
  call->request = Bytes(request);
  const CMainDeviceFilter* f = call->context;
  const bool present = member == Member::None ||
                       (member == Member::Registers && f->registersContext != nullptr) ||
                       (member == Member::Serial && f->serialContext != nullptr) ||
                       (member == Member::Notify && f->notifyRecord != nullptr) ||
                       (member == Member::I2c && f->i2cContext != nullptr);
  return present ? STATUS_SUCCESS : kUnsuccessful;
}

struct Selector {
  uint32_t mask;
  uint16_t typeCode;
  uint8_t ordinal;
};
Selector SelectorOf(const uint8_t* request) {
  return {Le32(request + 24), Le16(request + 28), request[30]};
}

uint32_t CountMatches(CCaptureDevice* card, uint32_t mask, uint16_t typeCode) {
  uint8_t count = 0;
  if (GetTmDeviceCount(card, &count) != Status::Ok) return 0;
  uint32_t n = 0;
  for (uint8_t j = 0; j < count; ++j) {
    ComponentDescriptor d{};
    if (GetTmDeviceDescriptor(card, j, &d) != Status::Ok) break;
    if ((d.type & mask) != 0 && d.typeCode == typeCode) ++n;
  }
  return n;
}

// The configuration-space entry names a register by its sub-address. The
// command register and the BARs belong to the platform, which assigned the
// card's resources and whose mapping the driver runs on: no caller writes
// them. How far a transfer reaches is the accessors' to check (the BAR
// accessor stays inside the mapped BAR, the bus driver inside configuration
// space).
NTSTATUS CheckRegisterRange(CCaptureDevice* card, tmDeviceCInterface* tm, const uint8_t* sub,
                            uint32_t subLength, uint32_t length, bool write) {
  if (!write || tm != card->pciConfigTmDevice) return STATUS_SUCCESS;
  uint64_t offset = 0;
  for (uint32_t i = subLength; i-- > 0;) offset = offset << 8 | sub[i];
  const uint64_t end = offset + length;
  auto overlaps = [&](uint64_t from, uint64_t to) { return offset < to && end > from; };
  if (overlaps(kPciCommandRegister, kPciCommandEnd) || overlaps(kPciBarsStart, kPciBarsEnd)) return kBadValue;
  return STATUS_SUCCESS;
}

NTSTATUS TmRegisterTransfer(PIRP irp, PKSIDENTIFIER request, PVOID data, bool write) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c, Member::Registers); s != STATUS_SUCCESS) return s;
  if (!CallerIsAdministrator(irp)) return kDenied;
  CCaptureDevice* card = c.context->device;
  if (card == nullptr) return kNoResources;
  RequestUsageOnAllFrontEnds(card, kUsageDeviceAccess);
  const Selector sel = SelectorOf(c.request);
  tmDeviceCInterface* tm = nullptr;
  if (FindTmDevice(card, sel.mask, sel.typeCode, sel.ordinal, &tm) != Status::Ok) return kNoResources;
  CReferencedBuffer sub, buffer;
  if (NTSTATUS s = sub.Take(c.request + 32, kMaxSubAddressLength); s != STATUS_SUCCESS) return s;
  if (NTSTATUS s = buffer.Take(write ? Bytes(data) : c.request + 40, kMaxTransferLength);
      s != STATUS_SUCCESS) {
    return s;
  }
  if (NTSTATUS s = CheckRegisterRange(card, tm, sub.data, sub.length, buffer.length, write);
      s != STATUS_SUCCESS) {
    return s;
  }
  tmRegAccessCInterface* access = nullptr;
  if (tm->GetRegAccess == nullptr || tm->GetRegAccess(tm, &access) != 0 || access == nullptr)
    return kNoResources;
  const uint32_t result = write ? access->SetReg(access, sub.data, sub.length, buffer.data, buffer.length)
                                : access->GetReg(access, sub.data, sub.length, buffer.data, buffer.length);
  return result != 0 ? kUnsuccessful : STATUS_SUCCESS;
}

NTSTATUS SerialTransfer(PIRP irp, PKSIDENTIFIER request, PVOID data, bool write) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c, Member::Serial); s != STATUS_SUCCESS) return s;
  if (!CallerIsAdministrator(irp)) return kDenied;
  CCaptureDevice* card = c.context->device;
  if (card == nullptr) return kNoResources;
  RequestUsageOnAllFrontEnds(card, kUsageDeviceAccess);
  const Selector sel = SelectorOf(c.request);
  tmDeviceCInterface* tm = nullptr;
  uint32_t index = 0;
  if (FindTmDevice(card, sel.mask, sel.typeCode, sel.ordinal, &tm, &index) != Status::Ok) return kNoResources;
  ITmDevice* device = nullptr;
  IRegisterDevice* handle = nullptr;
  // A refused lookup is a failed request: the lookups' own small statuses
  // would read as success to the caller.
  if (tmDeviceCWrapper_GetDevice(tm, &device) != 0 || device == nullptr) return kUnsuccessful;
  if (device->GetRegisterAccess(&handle) != Status::Ok || handle == nullptr) return kUnsuccessful;
  // Only the bridge's serial bus makes serial device handles.
  if (card->tmDevices[index].descriptor.bus != kSpiBus || card->bridge == nullptr) return kUnsuccessful;
  auto* spi = static_cast<CSpiDevice*>(handle);
  CReferencedBuffer command, sub, buffer;
  if (NTSTATUS s = command.Take(c.request + 32, kMaxTransferLength); s != STATUS_SUCCESS) return s;
  if (NTSTATUS s = sub.Take(c.request + 40, kMaxSubAddressLength); s != STATUS_SUCCESS) return s;
  const uint8_t* reference = write ? Bytes(data) : c.request + 48;
  if (!write && (Le32(reference) == 0 || Le32(reference + 4) == 0)) return kNoResources;
  if (NTSTATUS s = buffer.Take(reference, kMaxTransferLength); s != STATUS_SUCCESS) return s;
  if (spi->Status() != Status::Ok) return kUnsuccessful;
  const SpiDeviceRecord& record = spi->Record();
  const uint32_t commandLength = write ? record.config[7] : record.config[6];
  if (commandLength == 0) return kUnsuccessful;
  // The master sends as many command bytes as the device is configured for:
  // the caller must have given them all.
  if (command.length < commandLength) return kBadValue;
  CBridgeSpiMaster* master = spi->Master();
  if (master == nullptr) return kUnsuccessful;
  const DrvStatus r = write ? master->Write(&record, command.data, commandLength, sub.data, sub.length,
                                            buffer.data, buffer.length)
                            : master->Read(&record, command.data, commandLength, sub.data, sub.length,
                                           buffer.data, buffer.length);
  return r != Status::Ok ? kUnsuccessful : STATUS_SUCCESS;
}

enum class GpioOp { ReadControl, WriteControl, ReadPin, WritePin, ReadInputs, WriteOutputs };

NTSTATUS GpioRequest(PIRP irp, PKSIDENTIFIER request, PVOID data, GpioOp op) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c, Member::Notify); s != STATUS_SUCCESS) return s;
  if (!CallerIsAdministrator(irp)) return kDenied;
  CCaptureDevice* card = c.context->device;
  if (card == nullptr) return kUnsuccessful;
  const uint8_t pin = c.request[31];
  RequestUsageOnAllFrontEnds(card, kUsageGpio);
  const Selector sel = SelectorOf(c.request);
  tmDeviceCInterface* tm = nullptr;
  // With no entry of that type code, the bridge's own GPIO answers for it.
  const DrvStatus found = FindTmDevice(card, sel.mask, sel.typeCode, sel.ordinal, &tm);
  if (found == Status::BadArgument && sel.typeCode == kFallbackTypeCode) tm = card->bridgeTmDevice;
  if (tm == nullptr) return kNoResources;
  ITmDevice* device = nullptr;
  IGpio* gpio = nullptr;
  if (tmDeviceCWrapper_GetDevice(tm, &device) != 0 || device == nullptr) return kNoResources;
  if (device->CreateGpioLayer(&gpio) != Status::Ok || gpio == nullptr) return kNoResources;
  const uint32_t mask = Le32(c.request + 32);
  uint32_t word = 0;
  std::memcpy(&word, data, op == GpioOp::ReadPin || op == GpioOp::WritePin ? 1 : 4);
  DrvStatus r = Status::Ok;
  switch (op) {
    case GpioOp::ReadControl:
      r = gpio->ReadControl(&word);
      break;
    case GpioOp::WriteControl:
      r = gpio->WriteControlMasked(mask, word);
      break;
    case GpioOp::ReadPin: {
      uint8_t level = 0;
      r = gpio->ReadPin(pin, &level);
      word = level;
      break;
    }
    case GpioOp::WritePin:
      r = gpio->WritePin(pin, uint8_t(word));
      break;
    case GpioOp::ReadInputs:
      r = gpio->ReadInputsMasked(mask, &word);
      break;
    case GpioOp::WriteOutputs:
      r = gpio->WriteOutputsMasked(mask, word);
      break;
  }
  device->DestroyGpioLayer(gpio);
  if (r != Status::Ok) return kUnsuccessful;
  if (op == GpioOp::ReadControl || op == GpioOp::ReadInputs) std::memcpy(data, &word, 4);
  if (op == GpioOp::ReadPin) *static_cast<uint8_t*>(data) = uint8_t(word);
  return STATUS_SUCCESS;
}

NTSTATUS I2cTransfer(PIRP irp, PKSIDENTIFIER request, PVOID data, bool write) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c, Member::I2c); s != STATUS_SUCCESS) return s;
  if (!CallerIsAdministrator(irp)) return kDenied;
  FrontEndRecord* frontEnd = c.context->frontEnd;
  if (frontEnd == nullptr || frontEnd->bridge == nullptr) return kNoResources;
  const uint8_t bus = c.request[24];
  const uint8_t address = c.request[25];
  // The handle reads with the address plus one: an odd address would send
  // the read phase as a write to the next chip. (The other buses make no
  // handle from one address byte: the bridge refuses them.)
  if (bus < kI2cBusCount && (address & 1) != 0) return kBadValue;
  CReferencedBuffer sub, buffer;
  if (NTSTATUS s = sub.Take(c.request + 28, kMaxSubAddressLength); s != STATUS_SUCCESS) return s;
  if (NTSTATUS s = buffer.Take(write ? Bytes(data) : c.request + 36, kMaxTransferLength);
      s != STATUS_SUCCESS) {
    return s;
  }
  CCaptureDevice* card = c.context->device;
  if (card == nullptr) return kNoResources;
  RequestUsageOnAllFrontEnds(card, kUsageDeviceAccess);
  IRegisterDevice* handle = nullptr;
  if (frontEnd->bridge->CreateBusLayer(bus, &address, kI2cHandleKind, &handle, nullptr) != Status::Ok ||
      handle == nullptr) {
    delete handle;
    return kNoResources;
  }
  // The handle sends its sub-address most significant byte first: reversed,
  // the bytes go on the bus in the order the caller gave them.
  uint8_t reversed[kMaxSubAddressLength] = {};
  for (uint32_t i = 0; i < sub.length; ++i) reversed[i] = sub.data[sub.length - 1 - i];
  const uint8_t* subAddress = sub.length != 0 ? reversed : nullptr;
  const DrvStatus r = write ? handle->Write(subAddress, sub.length, buffer.data, buffer.length)
                            : handle->Read(subAddress, sub.length, buffer.data, buffer.length);
  delete handle;
  return r != Status::Ok ? kUnsuccessful : STATUS_SUCCESS;
}

// Takes the entry out of the KS object's event list.
void Unlink(PKSEVENT_ENTRY entry) {
  RemoveEntryList(&entry->ListEntry);
  InitializeListHead(&entry->ListEntry);
}

// The notify records of open filters. A notifier leaves its record only
// under this lock, so a teardown and a close never both delete it.
LIST_ENTRY g_notifyRecords = {&g_notifyRecords, &g_notifyRecords};
KSPIN_LOCK g_notifyRecordsLock = 0;

void LinkNotifyRecord(CDeviceNotifyRecord* record) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
  if (IsListEmpty(&record->link.entry)) InsertTailList(&g_notifyRecords, &record->link.entry);
  KeReleaseSpinLock(&g_notifyRecordsLock, old);
}

void UnlinkNotifyRecord(CDeviceNotifyRecord* record) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
  RemoveEntryList(&record->link.entry);
  InitializeListHead(&record->link.entry);
  KeReleaseSpinLock(&g_notifyRecordsLock, old);
}

// Slot n's notifier, now the caller's (null when there is none).
CGpioEventNotifier* TakeNotifier(CDeviceNotifyRecord* record, uint32_t n) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
  CGpioEventNotifier* notifier = record->notifiers[n];
  record->notifiers[n] = nullptr;
  KeReleaseSpinLock(&g_notifyRecordsLock, old);
  return notifier;
}

// False when the card's teardown has taken the record's notifiers: the
// dispatcher it would register with is going.
bool PutNotifier(CDeviceNotifyRecord* record, uint32_t n, CGpioEventNotifier* notifier) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
  const bool put = !record->detached;
  if (put) record->notifiers[n] = notifier;
  KeReleaseSpinLock(&g_notifyRecordsLock, old);
  return put;
}

// Holds a notify record's change mutex for one scope, counted where a card's
// teardown sees it.
class CRecordChanges {
 public:
  explicit CRecordChanges(CDeviceNotifyRecord* record) : record_(record) {
    KeWaitForSingleObject(&record_->changes, Executive, KernelMode, FALSE, nullptr);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
    ++record_->changing;
    KeReleaseSpinLock(&g_notifyRecordsLock, old);
  }
  ~CRecordChanges() {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
    --record_->changing;
    KeReleaseSpinLock(&g_notifyRecordsLock, old);
    KeReleaseMutex(&record_->changes, FALSE);
  }
  CRecordChanges(const CRecordChanges&) = delete;
  CRecordChanges& operator=(const CRecordChanges&) = delete;

 private:
  CDeviceNotifyRecord* record_;
};

// Slot n's notifier off its slot and into the record's chain of retired ones;
// false when the slot had none. Any IRQL up to DISPATCH_LEVEL.
bool RetireNotifier(CDeviceNotifyRecord* record, uint32_t n) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
  CGpioEventNotifier* notifier = record->notifiers[n];
  record->notifiers[n] = nullptr;
  if (notifier != nullptr) {
    notifier->nextRetired = record->retired;
    record->retired = notifier;
  }
  KeReleaseSpinLock(&g_notifyRecordsLock, old);
  return notifier != nullptr;
}

// PASSIVE_LEVEL: deletes the retired notifiers (each unregisters its handler
// and waits for the dispatcher's deferred calls).
void DeleteRetired(CDeviceNotifyRecord* record) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
  CGpioEventNotifier* chain = record->retired;
  record->retired = nullptr;
  KeReleaseSpinLock(&g_notifyRecordsLock, old);
  while (chain != nullptr) {
    CGpioEventNotifier* next = chain->nextRetired;
    delete chain;
    chain = next;
  }
}

// The record's work at PASSIVE_LEVEL after a disable took a notifier off.
void CleanUpRecord(void* context) {
  auto* record = static_cast<CDeviceNotifyRecord*>(context);
  CRecordChanges changing(record);
  DeleteRetired(record);
}

// Takes `entry` out of a slot's list (its lock held); false when not there.
bool RemoveFromSlot(CPoolArray<PKSEVENT_ENTRY>& list, PKSEVENT_ENTRY entry) {
  for (uint32_t i = 0; i < list.Count(); ++i) {
    if (list[i] != entry) continue;
    for (uint32_t j = i + 1; j < list.Count(); ++j) list[j - 1] = list[j];
    list.RemoveLast();
    return true;
  }
  return false;
}

CMainDeviceFilter* ContextOfFile(PFILE_OBJECT file) {
  if (file == nullptr) return nullptr;
  auto* filter = static_cast<PKSFILTER>(KsGetObjectFromFileObject(file));
  if (filter == nullptr || KsGetObjectTypeFromFileObject(file) != KsObjectTypeFilter) return nullptr;
  return static_cast<CMainDeviceFilter*>(filter->Context);
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------
CGpioEventNotifier::~CGpioEventNotifier() {
  status = 17;
  if (gpio != kUnregistered && dispatcher != nullptr) dispatcher->UnregisterHandler(this);
  gpio = kUnregistered;
}

DrvStatus CGpioEventNotifier::OnDeferred() {
  if (filter != nullptr) {
    KsGenerateEvents(filter, &KSEVENTSETID_DeviceNotify, gpio, 0, nullptr, nullptr, nullptr);
  }
  return 0;
}

CDeviceNotifyRecord::~CDeviceNotifyRecord() {
  cleanup.WaitIdle();
  {
    // Still listed while its notifiers unregister: a teardown of the card
    // meanwhile waits for them before the dispatcher goes.
    CRecordChanges changing(this);
    DeleteRetired(this);
    // The notifiers go first: once unregistered nothing raises their events.
    for (uint32_t n = 0; n < kGpioSlots; ++n) delete TakeNotifier(this, n);
  }
  UnlinkNotifyRecord(this);
  for (uint32_t n = 0; n < kGpioSlots; ++n) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    for (PKSEVENT_ENTRY entry : entryLists[n]) Unlink(entry);
    KeReleaseSpinLock(&lock, old);
    entryLists[n].Free();
  }
}

CMainDeviceFilter::~CMainDeviceFilter() {
  delete registersContext;
  delete serialContext;
  delete notifyRecord;
  delete i2cContext;
  registersContext = serialContext = i2cContext = nullptr;
  notifyRecord = nullptr;
  device = nullptr;
  frontEnd = nullptr;
}

NTSTATUS CMainDeviceFilter::Initialize(PKSFILTER filter) {
  if (registersContext == nullptr) registersContext = new CDeviceBoundObject();
  if (serialContext == nullptr) serialContext = new CDeviceBoundObject();
  if (i2cContext == nullptr) i2cContext = new CDeviceBoundObject();
  if (notifyRecord == nullptr) notifyRecord = new CDeviceNotifyRecord();
  if (registersContext == nullptr || serialContext == nullptr || i2cContext == nullptr ||
      notifyRecord == nullptr) {
    return kNoResources;
  }
  device = GetDevice(filter);
  frontEnd = GetFrontEnd(filter);
  if (device == nullptr) return kUnsuccessful;
  notifyRecord->device = device;
  notifyRecord->frontEnd = frontEnd;
  notifyRecord->cleanup.Attach(device->functionalDevice, &CleanUpRecord, notifyRecord);
  LinkNotifyRecord(notifyRecord);
  RequestUsageOnAllFrontEnds(device, kUsageDeviceAccess);
  return STATUS_SUCCESS;
}

NTSTATUS MainDeviceFilterCreate(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr) return kUnsuccessful;
  auto* context = new CMainDeviceFilter();
  if (context == nullptr) return kNoResources;
  if (context->Initialize(filter) != STATUS_SUCCESS) {
    delete context;
    return kUnsuccessful;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

NTSTATUS MainDeviceFilterClose(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr || filter->Context == nullptr) return kUnsuccessful;
  auto* context = static_cast<CMainDeviceFilter*>(filter->Context);
  filter->Context = nullptr;
  delete context;
  return STATUS_SUCCESS;
}

DrvStatus FindTmDevice(CCaptureDevice* card, uint32_t mask, uint16_t typeCode, uint8_t ordinal,
                       tmDeviceCInterface** out, uint32_t* index) {
  if (card == nullptr || out == nullptr) return Status::BadArgument;
  *out = nullptr;
  uint8_t count = 0;
  if (GetTmDeviceCount(card, &count) != Status::Ok) return Status::BadArgument;
  uint32_t seen = 0;
  for (uint8_t j = 0; j < count; ++j) {
    ComponentDescriptor d{};
    if (GetTmDeviceDescriptor(card, j, &d) != Status::Ok) break;
    if ((d.type & mask) == 0 || d.typeCode != typeCode) continue;
    if (++seen != ordinal) continue;
    if (GetTmDevice(card, j, out) != Status::Ok || *out == nullptr) return Status::NotInitialised;
    if (index != nullptr) *index = j;
    return Status::Ok;
  }
  return Status::BadArgument;
}

// ---------------------------------------------------------------------------
// Property handlers
// ---------------------------------------------------------------------------
NTSTATUS CountTmDevices(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c, Member::Registers); s != STATUS_SUCCESS) return s;
  CCaptureDevice* card = c.context->device;
  if (card == nullptr) return kNoResources;
  const Selector sel = SelectorOf(c.request);
  uint32_t n = CountMatches(card, sel.mask, sel.typeCode);
  if (n == 0 && sel.typeCode == kFallbackTypeCode) {
    // The request keeps the type code the count was made for.
    auto* bytes = reinterpret_cast<uint8_t*>(request);
    bytes[28] = 1;
    bytes[29] = 0;
    n = CountMatches(card, sel.mask, 1);
  }
  return WriteAnswerByte(Le32(c.request + 32), uint8_t(n));
}

NTSTATUS ReadTmDeviceRegister(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return TmRegisterTransfer(irp, request, data, false);
}
NTSTATUS WriteTmDeviceRegister(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return TmRegisterTransfer(irp, request, data, true);
}
NTSTATUS ReadSerialDevice(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return SerialTransfer(irp, request, data, false);
}
NTSTATUS WriteSerialDevice(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return SerialTransfer(irp, request, data, true);
}
NTSTATUS ReadGpioControl(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioRequest(irp, request, data, GpioOp::ReadControl);
}
NTSTATUS WriteGpioControl(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioRequest(irp, request, data, GpioOp::WriteControl);
}
NTSTATUS ReadGpioPin(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioRequest(irp, request, data, GpioOp::ReadPin);
}
NTSTATUS WriteGpioPin(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioRequest(irp, request, data, GpioOp::WritePin);
}
NTSTATUS ReadGpioInputs(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioRequest(irp, request, data, GpioOp::ReadInputs);
}
NTSTATUS WriteGpioOutputs(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioRequest(irp, request, data, GpioOp::WriteOutputs);
}

NTSTATUS GetI2cBusCount(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  if (c.context->i2cContext == nullptr) return STATUS_SUCCESS;
  return WriteAnswerByte(Le32(c.request + 24), uint8_t(kI2cBusCount));
}

NTSTATUS ReadI2cDevice(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return I2cTransfer(irp, request, data, false);
}
NTSTATUS WriteI2cDevice(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return I2cTransfer(irp, request, data, true);
}

// ---------------------------------------------------------------------------
// GPIO interrupt events
// ---------------------------------------------------------------------------
NTSTATUS DeviceNotifyAdd(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry) {
  if (irp == nullptr || eventData == nullptr || entry == nullptr || entry->EventItem == nullptr) {
    return kUnsuccessful;
  }
  if (!CallerIsAdministrator(irp)) return kDenied;
  const uint8_t* d = Bytes(eventData);
  const uint8_t n = d[32];
  const uint32_t mode = Le32(d + 36);
  // Only the published ids, each for its own GPIO number.
  if (n >= kGpioNotifyCount || n != entry->EventItem->EventId) return kUnsuccessful;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || filter->Context == nullptr) return kUnsuccessful;
  auto* context = static_cast<CMainDeviceFilter*>(filter->Context);
  CDeviceNotifyRecord* record = context->notifyRecord;
  CCaptureDevice* card = context->device;
  if (record == nullptr || card == nullptr || card->bridge == nullptr) return kUnsuccessful;
  CMsiDispatcher* dispatcher = nullptr;
  if (card->bridge->GetMsiDispatcher(&dispatcher) != Status::Ok || dispatcher == nullptr)
    return kUnsuccessful;

  CRecordChanges changing(record);
  // What disables took off goes first: a handler of this GPIO still
  // registered would keep the interrupt to itself.
  DeleteRetired(record);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&record->lock);
  ++record->adding[n];
  KeReleaseSpinLock(&record->lock, old);
  bool ok = true;
  if (record->notifiers[n] == nullptr) {
    IGpio* gpio = nullptr;
    uint32_t control = 0;
    ok = card->bridge->CreateGpioLayer(&gpio) == Status::Ok && gpio != nullptr;
    if (ok) {
      ok = gpio->ReadControl(&control) == Status::Ok && (control & (1u << n)) != 0;
      card->bridge->DestroyGpioLayer(gpio);
    }
    auto* made = ok ? new CGpioEventNotifier(filter, dispatcher) : nullptr;
    ok = made != nullptr && PutNotifier(record, n, made);
    if (!ok) delete made;
  }
  CGpioEventNotifier* notifier = record->notifiers[n];
  if (ok && notifier->gpio == CGpioEventNotifier::kUnregistered) {
    if (dispatcher->RegisterHandler(CMsiDispatcher::kFirstGpioVector + n, mode, notifier) == Status::Ok) {
      notifier->gpio = n;
      notifier->mode = mode;
    } else {
      ok = false;
    }
  } else if (ok && notifier->mode != mode) {
    ok = false;
  }
  // Listed before it is linked: the event may fire as soon as it is.
  if (ok) {
    old = KeAcquireSpinLockRaiseToDpc(&record->lock);
    ok = record->entryLists[n].Append(entry) == Status::Ok;
    KeReleaseSpinLock(&record->lock, old);
  }
  if (ok && KsDefaultAddEventHandler(irp, eventData, entry) != STATUS_SUCCESS) {
    ok = false;
    old = KeAcquireSpinLockRaiseToDpc(&record->lock);
    RemoveFromSlot(record->entryLists[n], entry);
    KeReleaseSpinLock(&record->lock, old);
  }
  old = KeAcquireSpinLockRaiseToDpc(&record->lock);
  --record->adding[n];
  const bool unused = record->entryLists[n].Empty() && record->adding[n] == 0;
  KeReleaseSpinLock(&record->lock, old);
  if (unused && RetireNotifier(record, n)) DeleteRetired(record);
  return ok ? STATUS_SUCCESS : kUnsuccessful;
}

// Called holding the filter's event-list spin lock, at DISPATCH_LEVEL: the
// entry leaves that list and its slot here, and nothing waits. A notifier
// left without entries or enables under way is retired, to be deleted at
// PASSIVE_LEVEL.
void DeviceNotifyRemove(PFILE_OBJECT file, PKSEVENT_ENTRY entry) {
  if (entry == nullptr) return;
  Unlink(entry);
  CMainDeviceFilter* context = ContextOfFile(file);
  CDeviceNotifyRecord* record = context != nullptr ? context->notifyRecord : nullptr;
  const uint32_t n = entry->EventItem != nullptr ? entry->EventItem->EventId : kGpioSlots;
  if (record == nullptr || n >= kGpioSlots) return;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&record->lock);
  const bool retired = RemoveFromSlot(record->entryLists[n], entry) && record->entryLists[n].Empty() &&
                       record->adding[n] == 0 && RetireNotifier(record, n);
  KeReleaseSpinLock(&record->lock, old);
  if (retired) record->cleanup.Request();
}

void DetachDeviceNotifiers(CCaptureDevice* card) {
  if (card == nullptr) return;
  for (;;) {
    // One at a time: unregistering waits for the dispatcher, never under
    // the list's spin lock. A record whose enable, clean-up or close is
    // under way keeps its notifiers until that ends (it may be making one,
    // or deleting one it took off): the dispatcher must outlive both.
    CGpioEventNotifier* taken = nullptr;
    bool busy = false;
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_notifyRecordsLock);
    for (PLIST_ENTRY e = g_notifyRecords.Flink; e != &g_notifyRecords && taken == nullptr; e = e->Flink) {
      CDeviceNotifyRecord* record = CONTAINING_RECORD(e, CDeviceNotifyRecord::Link, entry)->record;
      if (record->device != card) continue;
      record->detached = true;
      if (record->changing != 0) {
        busy = true;
        continue;
      }
      for (uint32_t n = 0; n < kGpioSlots && taken == nullptr; ++n) {
        taken = record->notifiers[n];
        record->notifiers[n] = nullptr;
      }
      if (taken == nullptr && record->retired != nullptr) {
        taken = record->retired;
        record->retired = taken->nextRetired;
      }
    }
    KeReleaseSpinLock(&g_notifyRecordsLock, old);
    if (taken != nullptr) {
      delete taken;
    } else if (busy) {
      LARGE_INTEGER pause;
      pause.QuadPart = -10000;  // 1 ms
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    } else {
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptor
// ---------------------------------------------------------------------------
namespace {

const KSPROPERTY_ITEM kRegisterItems[] = {
    {.PropertyId = 0, .GetPropertyHandler = CountTmDevices, .MinProperty = 40, .MinData = 1},
    {.PropertyId = 1,
     .GetPropertyHandler = ReadTmDeviceRegister,
     .MinProperty = 48,
     .MinData = 8,
     .SetPropertyHandler = WriteTmDeviceRegister},
};
const KSPROPERTY_ITEM kRemoteItems[] = {
    {.PropertyId = 0, .GetPropertyHandler = RemoteKeyGet, .MinProperty = 40, .MinData = 4},
    {.PropertyId = 1,
     .GetPropertyHandler = RemoteSettingsGet,
     .MinProperty = 32,
     .MinData = 32,
     .SetPropertyHandler = RemoteSettingsSet},
};
const KSPROPERTY_ITEM kSerialItems[] = {
    {.PropertyId = 0,
     .GetPropertyHandler = ReadSerialDevice,
     .MinProperty = 56,
     .MinData = 8,
     .SetPropertyHandler = WriteSerialDevice},
};
const KSPROPERTY_ITEM kControlItems[] = {
    {.PropertyId = 0,
     .GetPropertyHandler = ReadGpioControl,
     .MinProperty = 40,
     .MinData = 4,
     .SetPropertyHandler = WriteGpioControl},
    {.PropertyId = 1,
     .GetPropertyHandler = ReadGpioPin,
     .MinProperty = 32,
     .MinData = 1,
     .SetPropertyHandler = WriteGpioPin},
    {.PropertyId = 2,
     .GetPropertyHandler = ReadGpioInputs,
     .MinProperty = 40,
     .MinData = 4,
     .SetPropertyHandler = WriteGpioOutputs},
};
const KSPROPERTY_ITEM kI2cItems[] = {
    {.PropertyId = 0, .GetPropertyHandler = GetI2cBusCount, .MinProperty = 32, .MinData = 1},
    {.PropertyId = 1,
     .GetPropertyHandler = ReadI2cDevice,
     .MinProperty = 48,
     .MinData = 8,
     .SetPropertyHandler = WriteI2cDevice},
};
const KSPROPERTY_SET kPropertySets[] = {
    {.Set = &KSPROPSETID_DeviceRegisters, .PropertiesCount = 2, .PropertyItem = kRegisterItems},
    {.Set = &KSPROPSETID_RemoteKeys, .PropertiesCount = 2, .PropertyItem = kRemoteItems},
    {.Set = &KSPROPSETID_DeviceSerial, .PropertiesCount = 1, .PropertyItem = kSerialItems},
    {.Set = &KSPROPSETID_DeviceControl, .PropertiesCount = 3, .PropertyItem = kControlItems},
    {.Set = &KSPROPSETID_DeviceBusI2c, .PropertiesCount = 2, .PropertyItem = kI2cItems},
};

const KSEVENT_ITEM kRemoteEventItems[] = {
    {.EventId = 0, .DataInput = 32, .AddHandler = RemoteKeyEventAdd, .RemoveHandler = RemoteKeyEventRemove},
};
constexpr KSEVENT_ITEM NotifyItem(ULONG id) {
  return {.EventId = id, .DataInput = 40, .AddHandler = DeviceNotifyAdd, .RemoveHandler = DeviceNotifyRemove};
}
const KSEVENT_ITEM kNotifyItems[kGpioNotifyCount] = {
    NotifyItem(0),  NotifyItem(1),  NotifyItem(2),  NotifyItem(3),  NotifyItem(4),
    NotifyItem(5),  NotifyItem(6),  NotifyItem(7),  NotifyItem(8),  NotifyItem(9),
    NotifyItem(10), NotifyItem(11), NotifyItem(12), NotifyItem(13), NotifyItem(14),
};
const KSEVENT_SET kEventSets[] = {
    {.Set = &KSEVENTSETID_RemoteKeys, .EventsCount = 1, .EventItem = kRemoteEventItems},
    {.Set = &KSEVENTSETID_DeviceNotify, .EventsCount = kGpioNotifyCount, .EventItem = kNotifyItems},
};

const KSAUTOMATION_TABLE kAutomation = {.PropertySetsCount = 5,
                                        .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                        .PropertySets = kPropertySets,
                                        .EventSetsCount = 2,
                                        .EventItemSize = sizeof(KSEVENT_ITEM),
                                        .EventSets = kEventSets};
const KSFILTER_DISPATCH kDispatch = {.Create = MainDeviceFilterCreate, .Close = MainDeviceFilterClose};
const GUID kCategories[] = {KSCATEGORY_MainDevice};

}  // namespace

const KSFILTER_DESCRIPTOR kMainDeviceFilterDescriptor = {.Dispatch = &kDispatch,
                                                         .AutomationTable = &kAutomation,
                                                         .Version = KSFILTER_DESCRIPTOR_VERSION,
                                                         .ReferenceGuid = &kRefMainDevice,
                                                         .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                                         .CategoriesCount = 1,
                                                         .Categories = kCategories};
