/*
 * Connects the decoder's remote-control receiver to the Main Device filter's RemoteKeys property
 * and event. StartReceiving arms the receiver with the driver-wide protocol and OnRemoteEvent as
 * its callback. Each received key is stored as lastKey under the object's lock, pushed into the
 * card's key ring, and raises the enabled event when g_irReceiverMark is 1. RemoteKeyGet later
 * pops the ring entry into a record sized by lastKey's protocol. Add, remove and the key callback
 * share each object's spin lock around eventEntry and eventEnabled.
 */
#include "driver/filters/remote_control.h"

#include <cstring>
#include <initializer_list>
#include <iterator>

#include "driver/device/driver_state.h"
#include "driver/device/remote_key_ring.h"
#include "driver/filters/main_device_filter.h"
#include "driver/os/kernel_helpers.h"

// Shared by every card: the settings property reads and writes it, StartReceiving takes its
// protocol, and TranslateRemoteCode flips its toggle on each recognised type.
RemoteControlSettings g_remoteSettings;

namespace {

constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;
constexpr uint32_t kKeyRecordBase = 24;
constexpr uint32_t kKeyRecordMax = 32;

// Assembles the value byte by byte, so the result is little-endian whatever the host's byte order
// or the pointer's alignment.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One row of a code-to-key-number table; TranslateRemoteCode searches the table linearly for the
// first matching code.
struct KeyNumber {
  uint8_t code;
  uint8_t number;
};
// Key numbers as reported with the toggle set; 1 marks a listed code that
// has no key.
constexpr KeyNumber kType2[] = {
    {0, 200},  {1, 1},    {2, 1},    {3, 248},  {4, 227},  {5, 230},  {6, 231},  {7, 232},
    {9, 233},  {10, 234}, {11, 235}, {13, 236}, {14, 237}, {15, 238}, {17, 239}, {18, 214},
    {20, 225}, {24, 207}, {25, 206}, {26, 208}, {27, 205}, {28, 210}, {29, 209}, {30, 224},
    {31, 223}, {41, 203}, {42, 213}, {44, 216}, {47, 228}, {50, 217}, {51, 242}, {53, 201},
    {54, 215}, {55, 220}, {57, 204}, {61, 202}, {62, 219}, {63, 218},
};
constexpr KeyNumber kType3[] = {{0, 212}, {1, 211}, {2, 222}, {3, 221}};

// Null when the IRP has no filter or the filter has no context; the callers treat that as failure,
// except RemoteSettingsSet, which then only updates the settings.
CMainDeviceFilter* ContextOfIrp(PIRP irp) {
  PKSFILTER filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  return filter != nullptr ? static_cast<CMainDeviceFilter*>(filter->Context) : nullptr;
}

}  // namespace

// RC5 (256) gives 28 bytes, 257 to 259 give 32 bytes, and every other protocol, NEC (261)
// included, gives 24 bytes.
uint32_t RemoteKeyRecordSize(uint16_t protocol) {
  if (protocol == kProtocolRc5) return 28;
  if (protocol >= 257 && protocol <= 259) return 32;
  return kKeyRecordBase;
}

void TranslateRemoteCode(uint32_t* out, uint32_t code, uint32_t type) {
  if (out == nullptr) return;
  *out = 0;
  // A type outside 2 and 3 is retried with type and code each shifted down a byte, so type 0x200
  // with code 0x900 becomes type 2, code 9.
  if (type != 2 && type != 3) {
    type >>= 8;
    code >>= 8;
    if (type != 2 && type != 3) return;
  }
  // The toggle flips only once a type is accepted. For code 9 of type 2 (number 233), the first
  // call sees toggle 0 and writes 133, and the next call sees 1 and writes 233.
  const uint32_t old = g_remoteSettings.toggle;
  g_remoteSettings.toggle = old == 0 ? 1 : 0;
  const KeyNumber* table = type == 2 ? kType2 : kType3;
  const size_t count = type == 2 ? std::size(kType2) : std::size(kType3);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].code != code) continue;
    const uint32_t n = table[i].number;
    *out = n == 1 ? 1 : (old != 0 ? n : n - 100);
    return;
  }
  *out = 1;
}

// ---------------------------------------------------------------------------
// CRemoteControl
// ---------------------------------------------------------------------------
CRemoteControl::CRemoteControl(CCaptureDevice* owner, FrontEndRecord* fe, tmDecoderRcCInterface* table)
    : card(owner), rcTable(table) {
  // The card is stored both here and in card; StoreKey and RemoteKeyGet use card for the key ring.
  device = owner;
  frontEnd = fe;
  KeInitializeSpinLock(&lock);
}

CRemoteControl::~CRemoteControl() {
  // Clearing eventEnabled afterwards leaves no enabled event on the object; eventEntry is left to
  // the caller, which clears it before delete.
  StopReceiving();
  eventEnabled = 0;
}

NTSTATUS CRemoteControl::StartReceiving() {
  // A second start fails without touching the receiver, so re-arming with new settings needs
  // StopReceiving first, as RemoteSettingsSet does.
  if (receiving != 0) return kUnsuccessful;
  tmDecoderHalCstRC_SetupData setup{};
  setup.protocol = g_remoteSettings.protocol;
  setup.receiveCallback = &CRemoteControl::OnRemoteEvent;
  setup.receiveContext = this;
  setup.receiveEnable = 1;
  setup.transmitCallback = &CRemoteControl::OnRemoteEvent;
  setup.transmitContext = this;
  setup.transmitMode = 0;
  // A receiver that failed to arm reports no keys; nothing else depends on it.
  if (rcTable != nullptr && rcTable->Setup != nullptr) rcTable->Setup(rcTable, &setup);
  receiving = 1;
  return STATUS_SUCCESS;
}

void CRemoteControl::StopReceiving() {
  if (receiving == 0) return;
  if (rcTable != nullptr && rcTable->Stop != nullptr) rcTable->Stop(rcTable);
  receiving = 0;
}

void CRemoteControl::OnRemoteEvent(uint32_t code, tmDecoderHalCstRC_KeyData* key, void* context) {
  if (context == nullptr || key == nullptr) return;
  static_cast<CRemoteControl*>(context)->StoreKey(key, code);
}

NTSTATUS CRemoteControl::StoreKey(const tmDecoderHalCstRC_KeyData* key, uint32_t code) {
  // Only key-received callbacks store a key; transmit-done callbacks arrive here too and are
  // turned away.
  if (code != kKeyReceived || key == nullptr) return kUnsuccessful;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  lastKey = *key;
  KeReleaseSpinLock(&lock, old);
  // The ring push happens outside the lock; only lastKey and the event entry are read or written
  // under it.
  if (card != nullptr && card->keyRing != nullptr) card->keyRing->Push({key->command, key->address, 1});
  // The entry is read under the lock remove takes, so it cannot go meanwhile.
  old = KeAcquireSpinLockRaiseToDpc(&lock);
  if (eventEntry != nullptr && g_irReceiverMark == 1) KsGenerateEvent(eventEntry);
  KeReleaseSpinLock(&lock, old);
  return STATUS_SUCCESS;
}

CRemoteControl* GetRemoteControl(CCaptureDevice* card, uint32_t index) {
  if (card == nullptr || card->irEnable != 1 || index >= card->remoteControls.Count()) return nullptr;
  return card->remoteControls[index];
}

DrvStatus CreateRemoteControl(CCaptureDevice* card, FrontEndRecord* frontEnd) {
  if (card == nullptr || frontEnd == nullptr) return Status::BadArgument;
  // No object is made when IR is disabled or the decoder has no remote-control table, and that
  // still counts as success.
  if (card->irEnable != 1 || frontEnd->decoder.Rc == nullptr) return Status::Ok;
  auto* rc = new CRemoteControl(card, frontEnd, frontEnd->decoder.Rc);
  if (rc == nullptr) return Status::NoMemory;
  // On a failed append the new object is deleted before it starts receiving, so the decoder never
  // holds a callback to it.
  if (card->remoteControls.Append(rc) != Status::Ok) {
    delete rc;
    return Status::NoMemory;
  }
  if (card->keyRing != nullptr) card->keyRing->Reset();
  rc->StartReceiving();
  return Status::Ok;
}

void SuspendRemoteControls(CCaptureDevice* card) {
  if (card == nullptr) return;
  for (CRemoteControl* rc : card->remoteControls) rc->StopReceiving();
}

void ResumeRemoteControls(CCaptureDevice* card) {
  if (card == nullptr) return;
  for (CRemoteControl* rc : card->remoteControls) rc->StartReceiving();
}

void DestroyRemoteControls(CCaptureDevice* card) {
  if (card == nullptr) return;
  // Clear follows the deletes so the card keeps no pointers to freed objects.
  for (CRemoteControl* rc : card->remoteControls) delete rc;
  card->remoteControls.Clear();
}

// ---------------------------------------------------------------------------
// Property and event handlers
// ---------------------------------------------------------------------------
NTSTATUS RemoteKeyGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (irp == nullptr || request == nullptr || data == nullptr) return kUnsuccessful;
  CMainDeviceFilter* context = ContextOfIrp(irp);
  if (context == nullptr) return kUnsuccessful;
  const auto* r = reinterpret_cast<const uint8_t*>(request);
  // The fields follow the 24-byte KSIDENTIFIER: byte 24 selects the object, 28 holds the buffer
  // length and 32 holds the caller's address.
  CRemoteControl* rc = GetRemoteControl(context->device, r[24]);
  if (rc == nullptr || rc->eventEnabled != 1) return kUnsuccessful;
  const uint32_t length = Le32(r + 28);
  const uint32_t address = Le32(r + 32);
  if (length == 0) return kNoResources;
  // The caller's buffer as the caller states it; the record goes into its
  // start.
  CLockedUserBuffer buffer;
  // The 32-bit address is sign-extended to pointer width before it is locked.
  void* user = reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<int32_t>(address)));
  auto* out = static_cast<uint8_t*>(buffer.Lock(user, length));
  if (out == nullptr) return kNoResources;
  tmDecoderHalCstRC_KeyData key{};
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&rc->lock);
  key = rc->lastKey;
  KeReleaseSpinLock(&rc->lock, old);
  const uint32_t size = RemoteKeyRecordSize(key.protocol);
  // The needed size is written back before the length check, so a too-small buffer fails with
  // kNoResources but still reports how many bytes to supply.
  std::memcpy(data, &size, sizeof size);
  if (length < size) return kNoResources;
  // Protocol and the other fields come from lastKey, but address and command come from the oldest
  // ring entry; with no ring they are zeroed.
  RemoteKeyEntry entry = rc->card->keyRing != nullptr ? rc->card->keyRing->Pop() : RemoteKeyEntry{};
  key.address = entry.address;
  key.command = entry.command;
  // The 32-byte zeroed record leaves padding beyond the key data as zeros for the larger record
  // sizes.
  uint8_t record[kKeyRecordMax] = {};
  std::memcpy(record, &key, sizeof key);
  std::memcpy(out, record, size);
  buffer.Unlock();
  return STATUS_SUCCESS;
}

NTSTATUS RemoteSettingsGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (irp == nullptr || request == nullptr || data == nullptr) return kUnsuccessful;
  auto* d = static_cast<uint8_t*>(data);
  // The data buffer mirrors the request layout: protocol in bytes 24 and 25, remote index at 26,
  // mark at 27.
  std::memcpy(d + 24, &g_remoteSettings.protocol, 2);
  d[26] = g_remoteSettings.remoteIndex;
  d[27] = g_irReceiverMark;
  return STATUS_SUCCESS;
}

NTSTATUS RemoteSettingsSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (irp == nullptr || request == nullptr || data == nullptr) return kUnsuccessful;
  const auto* r = reinterpret_cast<const uint8_t*>(request);
  const uint16_t protocol = uint16_t(r[24] | r[25] << 8);
  const uint8_t mark = r[27];
  // A protocol the receiver cannot take would leave it unarmed behind a
  // success, and every later arming (resume, start) would use it again.
  if (protocol != 0 && !RemoteProtocolValid(protocol)) return STATUS_INVALID_PARAMETER;
  g_remoteSettings.remoteIndex = r[26];
  if (protocol != 0) g_remoteSettings.protocol = protocol;
  if (mark != 0) g_irReceiverMark = mark;
  CMainDeviceFilter* context = ContextOfIrp(irp);
  CCaptureDevice* card = context != nullptr ? context->device : nullptr;
  if (card == nullptr) return STATUS_SUCCESS;
  card->remoteControlProtocol = g_remoteSettings.protocol;
  // Only object 0 is re-armed with the new protocol; the ring reset discards keys decoded under
  // the old one.
  CRemoteControl* rc = GetRemoteControl(card, 0);
  if (rc != nullptr) {
    rc->StopReceiving();
    if (card->keyRing != nullptr) card->keyRing->Reset();
    rc->StartReceiving();
  }
  return STATUS_SUCCESS;
}

NTSTATUS RemoteKeyEventAdd(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry) {
  if (irp == nullptr || eventData == nullptr || entry == nullptr) return kUnsuccessful;
  CMainDeviceFilter* context = ContextOfIrp(irp);
  if (context == nullptr) return kUnsuccessful;
  CRemoteControl* rc = GetRemoteControl(context->device, g_remoteSettings.remoteIndex);
  if (rc == nullptr) return kUnsuccessful;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&rc->lock);
  // Each object takes one enabled entry; a second add fails until the first is removed.
  const bool taken = rc->eventEnabled != 0;
  KeReleaseSpinLock(&rc->lock, old);
  if (taken) return kUnsuccessful;
  if (KsDefaultAddEventHandler(irp, eventData, entry) != STATUS_SUCCESS) return kUnsuccessful;
  old = KeAcquireSpinLockRaiseToDpc(&rc->lock);
  rc->eventEntry = entry;
  rc->eventEnabled = 1;
  KeReleaseSpinLock(&rc->lock, old);
  return STATUS_SUCCESS;
}

void RemoteKeyEventRemove(PFILE_OBJECT file, PKSEVENT_ENTRY entry) {
  if (entry == nullptr) return;
  CRemoteControl* owner = nullptr;
  auto* filter = file != nullptr ? static_cast<PKSFILTER>(KsGetObjectFromFileObject(file)) : nullptr;
  auto* context = filter != nullptr ? static_cast<CMainDeviceFilter*>(filter->Context) : nullptr;
  CCaptureDevice* card = context != nullptr ? context->device : nullptr;
  // The object holding this entry, whichever index the add used.
  for (uint32_t i = 0; card != nullptr && i < card->remoteControls.Count(); ++i) {
    if (card->remoteControls[i]->eventEntry == entry) owner = card->remoteControls[i];
  }
  // An entry no object records is still unlinked and relinked to itself, so removing it again
  // leaves the list unchanged.
  if (owner == nullptr) {
    RemoveEntryList(&entry->ListEntry);
    InitializeListHead(&entry->ListEntry);
    return;
  }
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&owner->lock);
  RemoveEntryList(&entry->ListEntry);
  InitializeListHead(&entry->ListEntry);
  owner->eventEntry = nullptr;
  owner->eventEnabled = 0;
  KeReleaseSpinLock(&owner->lock, old);
}
