/*
 * Creates and frees the analog capture filter's per-filter context, answers its property and event
 * sets, and publishes the dispatch and automation tables the descriptors point at. A create builds
 * a CAnalogCaptureFilter holding video settings, per-set contexts, an encoder worker and an event
 * context. Each handler first calls Resolve, which accepts only a live context of this dispatch
 * and finds its card and front end. Handlers mostly take decoder usage and forward to the front
 * end's decoder adapters and tables, tuner module, GPIO object or bus layer. Event subscriptions
 * are counted under a spin lock and dropped at PASSIVE_LEVEL once none is left.
 */
#include "driver/filters/analog_capture_filter.h"

#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/bridge/bridge_device.h"
#include "driver/device/board_eeprom.h"
#include "driver/device/driver_state.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/analog_capture_handlers.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/encoder_worker.h"
#include "driver/frontend/front_end_module.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/register_access.h"
#include "platform/kernel/process.h"
#include "platform/ks/ksmedia.h"

namespace {

// Every failure the handlers report is one of these four. Most paths answer kUnsuccessful; the
// register and GPIO sets use kNoResources for a missing front end, buffer or handle.
constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;
constexpr NTSTATUS kDenied = STATUS_ACCESS_DENIED;
constexpr NTSTATUS kBadValue = STATUS_INVALID_PARAMETER;

// Usage codes handed to the card's usage calls: one at filter creation, one before decoder calls,
// one before direct device access.
constexpr uint32_t kUsageCreate = 0x81;
constexpr uint32_t kUsageDecoder = 1;
constexpr uint32_t kUsageDeviceAccess = 0x181;

// Value names read under the Decoder key by ReadDecoderDword.
constexpr char kDecoderKey[] = "Decoder";
constexpr char kPreferredVideoStandard[] = "Preferred Video Standard";
constexpr char kPreferredVbiStandard[] = "Preferred VBI Standard";

// The decoder set's fixed answers.
constexpr uint32_t kDecoderCapsLockIndication = 4;
// DecoderCapsGet writes these, next to the supported standards, as fixed answers.
constexpr uint32_t kDecoderSettlingMs = 150;
constexpr uint32_t kDecoderHSyncPerVSync = 6;

// Tuner type codes whose module reports the lock when the decoder knows no
// standard, and the type whose kind id 51 reports.
constexpr uint32_t kLockFromModuleTypes[] = {20, 30, 33, 34, 41};
// A front end with this tuner type code answers 1 to TUNER_KIND.
constexpr uint32_t kTunerKindType = 135;
// The status kind passed with both module status reads. kModuleAfcOffset is the id ComputeStatus
// reads for the country-31 check.
constexpr uint32_t kModuleStatusKind = 32;
constexpr uint32_t kModuleAfcOffset = 16;
constexpr uint32_t kAfcCheckedCountry = 31;

// Device-access limits.
constexpr uint32_t kMaxSubAddressLength = 4;
// Caps a register transfer's data window. The sub-address is limited to the four bytes
// RegisterTransfer copies into its local array.
constexpr uint32_t kMaxTransferLength = 64 * 1024;
// The configuration-space ranges a write may not touch, as half-open intervals: the command
// register [0x04, 0x06) and the base address registers [0x10, 0x28).
constexpr uint32_t kPciCommandOffset = 0x04;
constexpr uint32_t kPciCommandEnd = 0x06;
constexpr uint32_t kPciBar0Offset = 0x10;
constexpr uint32_t kPciBarsEnd = 0x28;
// The handle kind passed to CreateBusLayer for a register transfer.
constexpr uint32_t kI2cHandleKind = 1;
constexpr uint32_t kMaxGpioPinByte = 0xFF;

// The highest level of the decoder-level set.
constexpr uint32_t kMaxDecoderLevel = 7;

// The members sizes the procamp support answers name.
constexpr ULONG kSteppingMembersSize = 32;
// Members sizes of the basic-support and default-value answers of ProcAmpSupport.
constexpr ULONG kDefaultMembersSize = 20;

// The detected-standard probe of the SECAM countries.
constexpr uint32_t kDetectTries = 2;
// DetectedStandard tries at most this many times, waiting this long after each try that sees no
// known audio standard.
constexpr uint32_t kDetectRetryMs = 50;

// The decoder event the CaptureExtension event reports.
constexpr uint32_t kDecoderEventCaptureExtension = 6;

// These helpers use memcpy, so a field at any byte offset of a caller's buffer is read or written
// in host order with no alignment needed.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
void Put16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}

// Only an administrator (or the kernel) may reach the card's chips,
// configuration space and GPIO lines directly.
bool CallerIsAdministrator(PIRP irp) {
  // A kernel-mode request passes; one from user mode needs the load-driver privilege.
  if (irp->RequestorMode == KernelMode) return true;
  return SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode) != FALSE;
}

// Everything a handler works with, filled by Resolve. `request` and `data` are byte views, read
// and written at offsets past the 24-byte property header (24, 28, 32 and on).
struct Call {
  PKSFILTER filter = nullptr;
  CAnalogCaptureFilter* context = nullptr;
  CCaptureDevice* card = nullptr;
  FrontEndRecord* frontEnd = nullptr;
  const uint8_t* request = nullptr;
  uint8_t* data = nullptr;
  uint32_t id = 0;
};

// The filter, its context, card and front end of a request; 0xC0000001 when
// one is missing (`missing` for the front end where a set answers otherwise).
NTSTATUS Resolve(PIRP irp, PKSIDENTIFIER request, PVOID data, Call* c, NTSTATUS missing = kUnsuccessful) {
  // All three pointers are needed; a null one fails before the filter is looked up.
  if (irp == nullptr || request == nullptr || data == nullptr) return kUnsuccessful;
  c->filter = KsGetFilterFromIrp(irp);
  c->context = AnalogCaptureFilterOf(c->filter);
  // Null when the filter is not of this dispatch, has no context, or was closed.
  if (c->context == nullptr) return kUnsuccessful;
  c->card = c->context->GetDevice(c->filter);
  c->frontEnd = c->context->GetFrontEnd(c->filter);
  c->request = reinterpret_cast<const uint8_t*>(request);
  c->data = static_cast<uint8_t*>(data);
  c->id = request->Id;
  // The Call is fully filled before this check, but every caller returns on a non-success. The
  // register and GPIO sets pass kNoResources here.
  if (c->card == nullptr || c->frontEnd == nullptr) return missing;
  return STATUS_SUCCESS;
}

// Takes decoder usage for the request's caller, before the decoder is touched.
void TakeUsage(PIRP irp) {
  AcquireUsageForIrp(irp, kUsageDecoder);
}

// The caller's output buffer length, which ProcAmpSupport sizes its answer by.
ULONG OutputLength(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// ---------------------------------------------------------------------------
// Standard state
// ---------------------------------------------------------------------------
uint32_t ReadDecoderDword(CCaptureDevice* card, const char* name) {
  // Every failure (no card, no registry, no value) answers 0, so callers read 0 as not set.
  uint32_t value = 0;
  if (card == nullptr || card->registry == nullptr) return 0;
  if (card->registry->ReadDword(name, &value, kDecoderKey, 0) != Status::Ok) return 0;
  return value;
}

bool TunerTypeCode(CCaptureDevice* card, FrontEndRecord* fe, uint32_t* typeCode) {
  // False without a readable board EEPROM, or when it has no tuner descriptor for this front end's
  // index.
  if (card->boardEeprom == nullptr || card->boardEeprom->Status() != Status::Ok) return false;
  TunerDescriptor d{};
  if (card->boardEeprom->BuildTunerDescriptor(&d, static_cast<uint8_t>(fe->index)) != Status::Ok)
    return false;
  *typeCode = d.typeCode;
  return true;
}

struct DecoderStatus {
  uint32_t lines = 0;
  uint32_t locked = 0;
  uint32_t chromaLock = 0;
};

// The status of the decoder's signal; updates currentStandard.
NTSTATUS ComputeStatus(PIRP irp, const Call& c, DecoderStatus* out) {
  // Usage is taken first, even when the settings or the video adapter turn out to be missing.
  TakeUsage(irp);
  AnalogVideoSettings* s = c.context->Settings();
  CVideoDecoderAdapter* video = c.frontEnd->videoAdapter;
  if (s == nullptr || video == nullptr) return kUnsuccessful;
  uint32_t code = 0;
  if (video->GetStandard(&code) != Status::Ok) return kUnsuccessful;
  // A decoder code found in the status table gives lines and locks, and sets the current standard
  // when its row says so.
  if (const DecoderStatusRow* row = FindDecoderStatus(code)) {
    if (row->setsStandard) s->currentStandard = row->standard;
    *out = {row->lines, row->locked, row->chromaLock};
  } else {
    uint32_t type = 0;
    uint32_t input = 0;
    const bool known = TunerTypeCode(c.card, c.frontEnd, &type);
    if (video->GetInput(&input) != Status::Ok) return kUnsuccessful;
    bool fromModule = false;
    // The module is asked only on input 0 and for a tuner type in kLockFromModuleTypes. For
    // example, type 41 on input 0 asks the module, while type 41 on another input falls back to
    // the preferred standard.
    if (known && input == 0) {
      for (uint32_t t : kLockFromModuleTypes) fromModule = fromModule || t == type;
    }
    if (fromModule) {
      // Its tuner module knows whether a station is there.
      int32_t v = 0;
      if (c.frontEnd->module == nullptr ||
          c.frontEnd->module->GetStatus(kSignalStrength, kModuleStatusKind, &v) != Status::Ok) {
        return kUnsuccessful;
      }
      *out = {0, uint32_t(v), uint32_t(v)};
    } else {
      // Falls back to the preferred standard and its lines as DecoderStandardGet last stored them,
      // with preferredValid as both locks.
      s->currentStandard = s->preferredStandard;
      *out = {s->preferredLines, s->preferredValid, s->preferredValid};
    }
  }
  // For country 31 a lock is kept only while the module reports no AFC offset. A nonzero offset
  // clears all three fields, a failed read keeps them, and a missing module fails the call.
  if (c.frontEnd->countryCode == kAfcCheckedCountry && out->locked != 0) {
    if (c.frontEnd->module == nullptr) return kUnsuccessful;
    int32_t offset = 0;
    if (c.frontEnd->module->GetStatus(kModuleAfcOffset, kModuleStatusKind, &offset) == Status::Ok &&
        offset != 0) {
      *out = {};
    }
  }
  return STATUS_SUCCESS;
}

// Puts the template's range first in the driver-wide VBI range list of this
// filter's variant: every filter of every card sees it.
NTSTATUS ApplyVbiTemplateToFilter(PKSFILTER filter, VbiTemplateKind kind) {
  return SwitchVbiTemplate(filter->Descriptor, kind);
}

// ---------------------------------------------------------------------------
// Device access helpers
// ---------------------------------------------------------------------------
// A caller's buffer named by a 32-bit address and a length, locked for the
// request.
class CCallerBuffer {
 public:
  ~CCallerBuffer() { locked_.Unlock(); }
  // A zero length succeeds with `data` left null; a nonzero length needs a nonzero address.
  NTSTATUS Take(uint32_t address, uint32_t length) {
    if (length == 0) return STATUS_SUCCESS;
    if (address == 0) return kNoResources;
    // The 32-bit address is sign-extended to a pointer: 0x7FFF0000 stays as it is, while
    // 0x80000000 becomes 0xFFFFFFFF80000000 on a 64-bit system.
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

// The accessor takes a four-byte sub-address: the offset in the first byte, the rest zero.
DrvStatus PciConfigRead(CCaptureDevice* card, uint32_t offset, uint8_t* buffer, uint32_t length) {
  if (card->pciConfig == nullptr) return Status::NotInitialised;
  const uint8_t sub[4] = {uint8_t(offset), 0, 0, 0};
  return card->pciConfig->Read(sub, 4, buffer, length);
}
DrvStatus PciConfigWrite(CCaptureDevice* card, uint32_t offset, const uint8_t* buffer, uint32_t length) {
  if (card->pciConfig == nullptr) return Status::NotInitialised;
  const uint8_t sub[4] = {uint8_t(offset), 0, 0, 0};
  return card->pciConfig->Write(sub, 4, buffer, length);
}

// Saves the command byte, BAR0 and the bridge's GREG register. `saved` is set only when all three
// reads succeed, so a failed save leaves an earlier one in place.
NTSTATUS SavePciState(const Call& c) {
  CaptureExtensionContext* x = c.context->extensionContext;
  uint8_t command = 0;
  uint8_t bar0[4] = {};
  uint32_t greg = 0;
  if (PciConfigRead(c.card, kPciCommandOffset, &command, 1) != Status::Ok ||
      PciConfigRead(c.card, kPciBar0Offset, bar0, 4) != Status::Ok || c.card->bridge == nullptr ||
      c.card->bridge->ReadGregRegister(&greg) != Status::Ok) {
    return kUnsuccessful;
  }
  x->savedCommand = command;
  x->savedBar0 = Le32(bar0);
  x->savedGreg = greg;
  x->saved = 1;
  return STATUS_SUCCESS;
}

NTSTATUS RestorePciState(const Call& c) {
  CaptureExtensionContext* x = c.context->extensionContext;
  // Without a save there is nothing to put back: zeros over the command byte
  // and BAR0 would cut the card off the bus.
  if (x->saved == 0) return kUnsuccessful;
  uint8_t bar0[4];
  Put32(bar0, x->savedBar0);
  // Writes back the command byte, then BAR0, then GREG; the first failure stops the rest.
  if (PciConfigWrite(c.card, kPciCommandOffset, &x->savedCommand, 1) != Status::Ok ||
      PciConfigWrite(c.card, kPciBar0Offset, bar0, 4) != Status::Ok || c.card->bridge == nullptr ||
      c.card->bridge->WriteGregRegister(x->savedGreg) != Status::Ok) {
    return kUnsuccessful;
  }
  return STATUS_SUCCESS;
}

// Id 52: a window of configuration space read into, or written from, the
// caller's buffer; how far it may reach is the configuration accessor's to
// check. Writes never reach the command register or the BARs: the platform
// assigned the card's resources, and the driver's mapping depends on them.
NTSTATUS PciConfigAccess(const Call& c, const uint8_t* fields, bool write) {
  // The offset is one byte of the request (0..255); the buffer address and length follow at 28 and
  // 32.
  const uint32_t offset = fields[24];
  const uint32_t address = Le32(fields + 28);
  const uint32_t length = Le32(fields + 32);
  if (write) {
    // Computed in 64 bits so offset plus length cannot wrap. For example, offset 0x03 with length
    // 2 ends at 0x05 and overlaps the command register, while offset 0x06 with length 10 ends at
    // 0x10 and touches no BAR.
    const uint64_t end = uint64_t(offset) + length;
    auto overlaps = [&](uint32_t from, uint32_t to) { return offset < to && end > from; };
    if (overlaps(kPciCommandOffset, kPciCommandEnd) || overlaps(kPciBar0Offset, kPciBarsEnd))
      return kBadValue;
  }
  // An empty window locks nothing and the accessor refuses the empty
  // transfer.
  CCallerBuffer buffer;
  if (NTSTATUS s = buffer.Take(address, length); s != STATUS_SUCCESS) return s;
  const DrvStatus r = write ? PciConfigWrite(c.card, offset, buffer.data, length)
                            : PciConfigRead(c.card, offset, buffer.data, length);
  return r == Status::Ok ? STATUS_SUCCESS : kUnsuccessful;
}

// Id 15.
uint32_t DetectedStandard(const Call& c) {
  // Starts from the card's last analog standard. The probe runs only for SECAM-DK countries with
  // both adapters present, and only when VBI field 0 reads 0.
  uint32_t answer = c.card->lastAnalogStandard;
  CVideoDecoderAdapter* video = c.frontEnd->videoAdapter;
  CAudioDecoderAdapter* audio = c.frontEnd->audioAdapter;
  if (c.card->secamDkCountry == 0 || video == nullptr || audio == nullptr) return answer;
  uint32_t field = 1;
  if (video->ReadVbiField(0, &field) != Status::Ok || field != 0) return answer;
  for (uint32_t attempt = 0; attempt < kDetectTries; ++attempt) {
    uint32_t audioStandard = 0;
    uint32_t code = 0;
    audio->GetStandard(&audioStandard);
    video->GetStandard(&code);
    // Audio standards 0, 1 or 13 form the first class; 2 to 5 or 14 form the second. A video code
    // of 1 or 2 picks 0x10 or 0x20 by class, and 5 or 7 picks 0x1000 or 0x2000. A recognised audio
    // standard ends the probe even when the video code matches neither, keeping the last analog
    // standard.
    const bool first = audioStandard <= 1 || audioStandard == 13;
    const bool second = (audioStandard >= 2 && audioStandard <= 5) || audioStandard == 14;
    if (first || second) {
      if (code == 1 || code == 2) answer = first ? 0x10 : 0x20;
      if (code == 5 || code == 7) answer = first ? 0x1000 : 0x2000;
      break;
    }
    // Waits before retrying, also after the final try. Without card services it retries at once.
    COsDelay* delay = c.card->services != nullptr ? c.card->services->CreateDelay() : nullptr;
    if (delay != nullptr) {
      delay->Sleep(kDetectRetryMs);
      delete delay;
    }
  }
  return answer;
}

// Id 9: the status kinds a selector reads, in order.
struct AudioStatusSelector {
  uint32_t selector;
  uint32_t count;
  uint32_t kinds[3];
};
// The selectors the handler accepts. For example, selector 7 reads kinds 0, 1 and 2 in that order,
// and 19 reads kind 2 alone; any other selector is refused.
constexpr AudioStatusSelector kAudioStatusSelectors[] = {
    {3, 1, {5}}, {7, 3, {0, 1, 2}}, {18, 2, {1, 2}}, {19, 1, {2}}, {11, 1, {6}}, {20, 1, {3}},
};

// Maps the driver's status to the NT one: anything but Ok becomes kUnsuccessful.
NTSTATUS Ok(DrvStatus s) {
  return s == Status::Ok ? STATUS_SUCCESS : kUnsuccessful;
}

// ---------------------------------------------------------------------------
// Event context
// ---------------------------------------------------------------------------
void OnCaptureExtensionEvent(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
  // The decoder's callback. It raises the filter's CaptureExtension event for the enabled entries
  // and ignores the event's own arguments.
  auto* context = static_cast<CaptureEventContext*>(user);
  if (context != nullptr && context->filter != nullptr) {
    KsGenerateEvents(context->filter, &KSEVENTSETID_CaptureExtension, 0, 0, nullptr, nullptr, nullptr);
  }
}

// Drops the subscription without taking the lock. Only the destructor uses it, after the cleanup
// has gone idle.
void Unsubscribe(CaptureEventContext* context) {
  if (context->subscription != nullptr && context->events != nullptr) {
    context->events->Unsubscribe(context->events, context->subscription);
  }
  context->subscription = nullptr;
  context->events = nullptr;
}

// PASSIVE_LEVEL, after the last disable: drops the subscription unless an
// enable has counted itself in again.
void DropIdleSubscription(void* context) {
  auto* events = static_cast<CaptureEventContext*>(context);
  // The decision and the clearing of the fields both happen under the lock, so a concurrent enable
  // sees no subscription and makes its own. Unsubscribe runs after the lock is released.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&events->lock);
  tmDecoderEventSubscription* idle = events->entries == 0 ? events->subscription : nullptr;
  tmDecoderEventCInterface* table = events->events;
  if (idle != nullptr) {
    events->subscription = nullptr;
    events->events = nullptr;
  }
  KeReleaseSpinLock(&events->lock, old);
  if (idle != nullptr && table != nullptr) table->Unsubscribe(table, idle);
}

// Reinitialising the link leaves the entry pointing at itself, so a later removal of it touches no
// other entry.
void Unlink(PKSEVENT_ENTRY entry) {
  RemoveEntryList(&entry->ListEntry);
  InitializeListHead(&entry->ListEntry);
}

}  // namespace

// ---------------------------------------------------------------------------
// The filter context
// ---------------------------------------------------------------------------
CAnalogCaptureFilter::~CAnalogCaptureFilter() {
  // Waits for a queued DropIdleSubscription first, so it cannot run on the event context after
  // that context is freed. Only then does it drop any subscription still left.
  if (eventContext != nullptr) {
    eventContext->cleanup.WaitIdle();
    Unsubscribe(eventContext);
  }
  delete eventContext;
  eventContext = nullptr;
  // Each member is deleted and nulled. A context whose Initialize stopped part-way is freed the
  // same way, since deleting a null pointer does nothing.
  delete encoderWorker;
  encoderWorker = nullptr;
  delete procAmpContext;
  delete spareContext;
  delete registersContext;
  delete gpioPinContext;
  delete gpioMaskedContext;
  delete gpioControlContext;
  delete extensionContext;
  procAmpContext = spareContext = registersContext = nullptr;
  gpioPinContext = gpioMaskedContext = gpioControlContext = nullptr;
  extensionContext = nullptr;
}

CEncoderWorker* CAnalogCaptureFilter::GetEncoderWorker() {
  return encoderWorker;
}

// Sets up the context for a new filter. On any failure AnalogCaptureFilterCreate deletes it, and
// the destructor frees whatever was made.
NTSTATUS CAnalogCaptureFilter::Initialize(PKSFILTER filter, PIRP) {
  ksFilter = filter;
  // The mce variant is fixed per filter at creation, whereas DecoderStandardSet reads the global
  // again.
  mceVariant = g_mceVariant;
  // `hd` is set when the descriptor's reference GUID is the HD one.
  hd = filter->Descriptor != nullptr && filter->Descriptor->ReferenceGuid != nullptr &&
               std::memcmp(filter->Descriptor->ReferenceGuid, &kRefAnalogCaptureHd, 14) == 0
           ? 1
           : 0;
  // Creation usage is taken before anything is built; a refusal fails the create.
  if (AcquireUsage(kUsageCreate, filter) != Status::Ok) return kUnsuccessful;
  device = GetDevice(filter);

  auto* videoSettings = new AnalogVideoSettings();
  settings = videoSettings;
  procAmpContext = new CDeviceBoundObject();
  spareContext = new CDeviceBoundObject();
  registersContext = new CDeviceBoundObject();
  gpioPinContext = new CDeviceBoundObject();
  gpioMaskedContext = new CDeviceBoundObject();
  gpioControlContext = new CDeviceBoundObject();
  encoderWorker = new CEncoderWorker();
  extensionContext = new CaptureExtensionContext();
  eventContext = new CaptureEventContext();
  // Any null allocation fails the create; the caller reports it as kUnsuccessful.
  if (videoSettings == nullptr || procAmpContext == nullptr || spareContext == nullptr ||
      registersContext == nullptr || gpioPinContext == nullptr || gpioMaskedContext == nullptr ||
      gpioControlContext == nullptr || encoderWorker == nullptr || extensionContext == nullptr ||
      eventContext == nullptr) {
    return kNoResources;
  }
  eventContext->filter = filter;
  // DropIdleSubscription runs through this cleanup object, which is tied to the card's functional
  // device (null without a card).
  eventContext->cleanup.Attach(device != nullptr ? device->functionalDevice : nullptr, &DropIdleSubscription,
                               eventContext);
  // The encoder worker must start for the filter to open.
  if (encoderWorker->Start(filter) != STATUS_SUCCESS) return kUnsuccessful;

  // The VBI ranges follow the standard an application chose, else the
  // preferred one. A failure leaves the ranges as they are.
  uint32_t standard = videoSettings->selectedStandard;
  // When no standard is selected, the registry's preferred VBI standard picks the creation
  // template; that value is 0 when unset.
  if (standard == 0) standard = ReadDecoderDword(device, kPreferredVbiStandard);
  ApplyVbiTemplateToFilter(filter, VbiTemplateAtCreation(standard, mceVariant != 0));
  return STATUS_SUCCESS;
}

CAnalogCaptureFilter* AnalogCaptureFilterOf(PKSFILTER filter) {
  // A filter counts as analog capture only with a context, a descriptor using this file's
  // dispatch, and no closed marker.
  if (filter == nullptr || filter->Context == nullptr) return nullptr;
  if (filter->Descriptor == nullptr || filter->Descriptor->Dispatch != &kAnalogCaptureFilterDispatch) {
    return nullptr;
  }
  auto* context = static_cast<CAnalogCaptureFilter*>(filter->Context);
  return context->closedMarker == CFilterContextBase::kClosed ? nullptr : context;
}

CAnalogCaptureFilter* AnalogCaptureFilterOfPin(PKSPIN pin) {
  return pin != nullptr ? AnalogCaptureFilterOf(KsPinGetParentFilter(pin)) : nullptr;
}

AnalogVideoSettings* AnalogVideoSettingsOfPin(PKSPIN pin) {
  CAnalogCaptureFilter* filter = AnalogCaptureFilterOfPin(pin);
  return filter != nullptr ? filter->Settings() : nullptr;
}

// The context is attached to the filter only after Initialize succeeds; any failure frees it and
// answers kUnsuccessful.
NTSTATUS AnalogCaptureFilterCreate(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr) return kUnsuccessful;
  auto* context = new CAnalogCaptureFilter();
  if (context == nullptr) return kNoResources;
  if (context->Initialize(filter, irp) != STATUS_SUCCESS) {
    delete context;
    return kUnsuccessful;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

// Deleting the context runs the destructor, which waits out event cleanup and drops any
// subscription.
NTSTATUS AnalogCaptureFilterClose(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr || filter->Context == nullptr) return kUnsuccessful;
  delete static_cast<CAnalogCaptureFilter*>(filter->Context);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// PROPSETID_VIDCAP_VIDEOPROCAMP
// ---------------------------------------------------------------------------
namespace {
using GetEntry = uint32_t (*)(tmDecoderVideoCInterface*, int32_t*);
using SetEntry = uint32_t (*)(tmDecoderVideoCInterface*, uint32_t);
// Maps property ids 0 to 4 to the brightness, contrast, hue, saturation and sharpness entries of
// the decoder's video table; other ids give false. An entry may still be null, which each caller
// checks for its own direction.
bool ProcAmpEntries(tmDecoderVideoCInterface* t, uint32_t id, GetEntry* get, SetEntry* set) {
  switch (id) {
    case 0:
      *get = t->GetBrightness, *set = t->SetBrightness;
      return true;
    case 1:
      *get = t->GetContrast, *set = t->SetContrast;
      return true;
    case 2:
      *get = t->GetHue, *set = t->SetHue;
      return true;
    case 3:
      *get = t->GetSaturation, *set = t->SetSaturation;
      return true;
    case 4:
      *get = t->GetSharpness, *set = t->SetSharpness;
      return true;
    default:
      return false;
  }
}
}  // namespace

NTSTATUS ProcAmpGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  // Procamp is served by the decoder's video C table, not by the video adapter.
  tmDecoderVideoCInterface* table = c.frontEnd->decoder.Video;
  GetEntry get = nullptr;
  SetEntry set = nullptr;
  if (c.context->procAmpContext == nullptr || table == nullptr || !ProcAmpEntries(table, c.id, &get, &set) ||
      get == nullptr) {
    return kUnsuccessful;
  }
  TakeUsage(irp);
  int32_t value = 0;
  // A nonzero return from the table entry is a failure.
  if (get(table, &value) != 0) return kUnsuccessful;
  // Answers the value at 24 and, at 32, the manual flag: these settings are never reported as
  // automatic.
  Put32(c.data + 24, uint32_t(value));
  Put32(c.data + 32, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
  return STATUS_SUCCESS;
}

NTSTATUS ProcAmpSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  tmDecoderVideoCInterface* table = c.frontEnd->decoder.Video;
  GetEntry get = nullptr;
  SetEntry set = nullptr;
  if (c.context->procAmpContext == nullptr || table == nullptr || !ProcAmpEntries(table, c.id, &get, &set) ||
      set == nullptr || c.context->HasFrontEndPower(irp) == 0) {
    return kUnsuccessful;
  }
  TakeUsage(irp);
  return set(table, Le32(c.data + 24)) == 0 ? STATUS_SUCCESS : kUnsuccessful;
}

// Answers basic support or default values from the decoder's setting range. It finds the filter
// itself rather than through Resolve, and accepts only ranges of kind 1.
NTSTATUS ProcAmpSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (irp == nullptr || request == nullptr) return kUnsuccessful;
  const int32_t index = ProcAmpSettingIndex(request->Id);
  if (!(request->Set == PROPSETID_VIDCAP_VIDEOPROCAMP) || index < 0) return kUnsuccessful;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  CAnalogCaptureFilter* context = AnalogCaptureFilterOf(filter);
  FrontEndRecord* fe = context != nullptr ? context->GetFrontEnd(filter) : nullptr;
  tmDecoderVideoCInterface* table = fe != nullptr ? fe->decoder.Video : nullptr;
  if (table == nullptr || table->GetSettingRange == nullptr) return kUnsuccessful;
  tmDecoderHalCstRange range{};
  if (table->GetSettingRange(table, uint32_t(index), &range) != 0 || range.kind != 1) return kUnsuccessful;
  const bool basic = (request->Flags & KSPROPERTY_TYPE_BASICSUPPORT) != 0;
  const bool defaults = (request->Flags & KSPROPERTY_TYPE_DEFAULTVALUES) != 0;
  if (!basic && !defaults) return kUnsuccessful;
  const ULONG length = OutputLength(irp);
  // A buffer too small for the description alone is refused; larger ones get as much as fits.
  if (length < sizeof(KSPROPERTY_DESCRIPTION) || data == nullptr) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(data);
  KSPROPERTY_DESCRIPTION d;
  std::memcpy(&d, out, sizeof d);  // Reserved stays as the caller gave it
  d.AccessFlags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_DEFAULTVALUES;
  d.PropTypeSet = {KSPROPTYPESETID_General, VT_UI4, 0};
  d.MembersListCount = 1;
  KSPROPERTY_MEMBERSHEADER members{};
  ULONG answered = sizeof d;
  // Basic support answers description, members header and a stepping range. With room for all
  // three, Information is the full size; with room for the header only, the header is written but
  // Information stays at the description.
  if (basic) {
    d.DescriptionSize = sizeof d + sizeof members + sizeof(KSPROPERTY_STEPPING_LONG);
    if (length >= sizeof d + sizeof members + sizeof(KSPROPERTY_STEPPING_LONG)) {
      members = {KSPROPERTY_MEMBER_RANGES, kSteppingMembersSize, 1, 0};
      // The step comes from the range's stepOrCount, and the bounds from its first and second
      // values.
      KSPROPERTY_STEPPING_LONG stepping{range.stepOrCount, 0, {LONG(range.first), LONG(range.second)}};
      std::memcpy(out + sizeof d, &members, sizeof members);
      std::memcpy(out + sizeof d + sizeof members, &stepping, sizeof stepping);
      answered = d.DescriptionSize;
    } else if (length >= sizeof d + sizeof members) {
      members = {KSPROPERTY_MEMBER_RANGES, kSteppingMembersSize, 1, 0};
      std::memcpy(out + sizeof d, &members, sizeof members);
    }
  } else {
    // Default values answer description, header and one LONG. The default is written, and the full
    // size reported, only with at least eight bytes after the header.
    d.DescriptionSize = sizeof d + sizeof members + sizeof(LONG);
    if (length >= sizeof d + sizeof members) {
      members = {KSPROPERTY_MEMBER_RANGES, kDefaultMembersSize, 1, 0};
      std::memcpy(out + sizeof d, &members, sizeof members);
    }
    if (length >= sizeof d + sizeof members + 8) {
      Put32(out + sizeof d + sizeof members, range.defaultValue);
      answered = d.DescriptionSize;
    }
  }
  // The description is written last, so its DescriptionSize tells the caller the full size even
  // when less was written.
  std::memcpy(out, &d, sizeof d);
  irp->IoStatus.Information = answered;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// PROPSETID_VIDCAP_VIDEODECODER
// ---------------------------------------------------------------------------
NTSTATUS DecoderCapsGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  Put32(c.data + 24, AnalogStandard::Supported);
  Put32(c.data + 28, kDecoderCapsLockIndication);
  Put32(c.data + 32, kDecoderSettlingMs);
  Put32(c.data + 36, kDecoderHSyncPerVSync);
  return STATUS_SUCCESS;
}

NTSTATUS DecoderStandardGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  AnalogVideoSettings* s = c.context->Settings();
  if (s == nullptr) return kUnsuccessful;
  // The preferred standard is read from the registry again on every get, so a registry change
  // shows at the next query.
  s->preferredStandard = ReadDecoderDword(c.card, kPreferredVideoStandard);
  s->preferredLines = LinesOfPreferredStandard(s->preferredStandard);
  s->preferredValid = s->preferredLines != 0 ? 1 : 0;
  DecoderStatus status;
  ComputeStatus(irp, c, &status);
  // ComputeStatus ran for its side effect on currentStandard; its result is not checked. The
  // answer is the current standard when nothing is selected or the preferred one is valid, else
  // the selected one. For example, with a selection made and preferredLines 0, the selection is
  // answered.
  const uint32_t answer =
      s->selectedStandard == 0 || s->preferredValid == 1 ? s->currentStandard : s->selectedStandard;
  Put32(c.data + 24, answer);
  return STATUS_SUCCESS;
}

NTSTATUS DecoderStandardSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  AnalogVideoSettings* s = c.context->Settings();
  if (s == nullptr || c.context->HasFrontEndPower(irp) == 0) return kUnsuccessful;
  // Stored as given, 0 dropping the application's choice: each reader (the
  // video and VBI intersections, the VBI ranges, the encoder's video system)
  // takes its line system from the bits by its own rule.
  const uint32_t standard = Le32(c.data + 24);
  s->currentStandard = s->selectedStandard = standard;
  // The front end keeps the same standard, next to the filter's settings.
  c.frontEnd->analogStandard = standard;
  // Only a card in Media Center mode follows the standard with its VBI
  // ranges, in the variant the driver runs in now; the answer of the switch
  // does not change the set's.
  if (c.card->mce != 0) {
    ApplyVbiTemplateToFilter(c.filter, VbiTemplateOnStandardSet(standard, g_mceVariant != 0));
  }
  return STATUS_SUCCESS;
}

NTSTATUS DecoderStatusGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  if (c.context->Settings() == nullptr) return kUnsuccessful;
  DecoderStatus status;
  if (NTSTATUS s = ComputeStatus(irp, c, &status); s != STATUS_SUCCESS) return s;
  Put32(c.data + 24, status.lines);
  Put32(c.data + 28, status.locked);
  // STATUS2 adds chroma lock at 32, which is why its item asks for 40 bytes of data against 32 for
  // STATUS.
  if (c.id == KSPROPERTY_VIDEODECODER_STATUS2) Put32(c.data + 32, status.chromaLock);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// KSPROPSETID_CaptureExtension
// ---------------------------------------------------------------------------
NTSTATUS CaptureExtensionGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  if (c.context->extensionContext == nullptr) return kUnsuccessful;
  CAudioDecoderAdapter* audio = c.frontEnd->audioAdapter;
  CVideoDecoderAdapter* video = c.frontEnd->videoAdapter;
  IFrontEndModule* module = c.frontEnd->module;
  uint8_t* d = c.data;
  switch (c.id) {
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_STATUS: {
      // The selector is the request's first field. A selector not in kAudioStatusSelectors, or a
      // missing audio adapter, fails before usage is taken.
      const uint32_t selector = Le32(c.request + 24);
      const AudioStatusSelector* chosen = nullptr;
      for (const AudioStatusSelector& s : kAudioStatusSelectors) {
        if (s.selector == selector) chosen = &s;
      }
      if (chosen == nullptr || audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      for (uint32_t i = 0; i < chosen->count; ++i) {
        int32_t value = 0;
        if (audio->GetStatus(chosen->kinds[i], &value) != Status::Ok) return kUnsuccessful;
        Put32(d + 28, uint32_t(value));
      }
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VIRTUAL_MODE: {
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      uint32_t type = 0, kind = 0;
      // Only the type is answered; the kind is read and dropped.
      if (audio->GetVirtualMode(&type, &kind) != Status::Ok) return kUnsuccessful;
      Put32(d + 24, type);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_AGC: {
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      uint32_t value = 0, reserved = 0, count = 0;
      if (audio->GetAgc(&value, &reserved, &count) != Status::Ok) return kUnsuccessful;
      Put32(d + 24, value);
      Put32(d + 28, reserved);
      Put32(d + 32, count);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_BASS:
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_TREBLE: {
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      int32_t value = 0, minimum = 0, maximum = 0;
      const DrvStatus r = c.id == KSPROPERTY_CAPTURE_EXTENSION_AUDIO_BASS
                              ? audio->GetBass(&value, &minimum, &maximum)
                              : audio->GetTreble(&value, &minimum, &maximum);
      if (r != Status::Ok) return kUnsuccessful;
      Put32(d + 24, uint32_t(value));
      // The answered bounds are the fixed -16 and 15.
      Put32(d + 28, uint32_t(-16));
      Put32(d + 32, 15);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_DETECTED_STANDARD:
      // Asks no usage; the probe may sleep between its tries.
      Put32(d + 24, DetectedStandard(c));
      return STATUS_SUCCESS;
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VOLUME: {
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      int32_t value = 0;
      if (audio->GetValue(kAudioVolume, 1, &value) != Status::Ok) return kUnsuccessful;
      Put32(d + 24, uint32_t(value));
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_DECODER_LEVEL: {
      if (video == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      uint32_t level = 0;
      // The level is register block (0, 3). The answer adds a minimum of 0 and a maximum of
      // kMaxDecoderLevel.
      if (video->GetRegisterBlock(0, 3, &level) != Status::Ok) return kUnsuccessful;
      Put32(d + 28, level);
      Put32(d + 32, 0);
      Put32(d + 36, kMaxDecoderLevel);
      Put32(d + 40, 3);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_SIGNAL_STATISTICS: {
      if (module == nullptr) return kUnsuccessful;
      uint32_t errors = 0, bits = 0;
      uint16_t aborts = 0, quality = 0, strength = 0;
      // Its status is not checked, so any field it leaves untouched is answered as 0.
      module->GetSignalStatistics(&errors, &bits, &aborts, &quality, &strength);
      Put32(d + 24, errors);
      Put32(d + 28, bits);
      Put16(d + 32, aborts);
      Put16(d + 34, quality);
      Put32(d + 36, strength);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_DEMOD_IF:
    case KSPROPERTY_CAPTURE_EXTENSION_TUNER_IF: {
      if (module == nullptr) return kUnsuccessful;
      uint32_t hz = 0;
      if (c.id == KSPROPERTY_CAPTURE_EXTENSION_DEMOD_IF) {
        module->GetDemodIfFrequency(&hz);
      } else {
        module->GetTunerIfFrequency(&hz);
      }
      Put32(d + 24, hz);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_PRESENT:
      Put32(d + 24, 1);
      return STATUS_SUCCESS;
    case KSPROPERTY_CAPTURE_EXTENSION_TUNER_KIND: {
      // Only index 0 is accepted. The answer at 28 is 1 for tuner type 135, and 0xFFFFFFFF for any
      // other or unknown type.
      if (Le32(c.request + 24) != 0) return kUnsuccessful;
      uint32_t type = 0;
      Put32(d + 28, TunerTypeCode(c.card, c.frontEnd, &type) && type == kTunerKindType ? 1 : 0xFFFFFFFFu);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_PCI_CONFIG:
      // The window is described in the request's own fields and read into the caller's buffer.
      if (!CallerIsAdministrator(irp)) return kDenied;
      return PciConfigAccess(c, c.request, false);
    default:
      return kUnsuccessful;
  }
}

NTSTATUS CaptureExtensionSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c); s != STATUS_SUCCESS) return s;
  if (c.context->extensionContext == nullptr) return kUnsuccessful;
  CAudioDecoderAdapter* audio = c.frontEnd->audioAdapter;
  CVideoDecoderAdapter* video = c.frontEnd->videoAdapter;
  IFrontEndModule* module = c.frontEnd->module;
  // The first field after the property header, which is the value for most of the sets below.
  const uint32_t p24 = Le32(c.request + 24);
  switch (c.id) {
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VIRTUAL_MODE:
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      return Ok(audio->SetVirtualMode(p24, 1, 0));
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_AGC:
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      return Ok(audio->SetAgc(p24, 0, 0));
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_BASS:
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      return Ok(audio->SetBass(p24, 0, 0));
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_TREBLE:
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      return Ok(audio->SetTreble(p24, 0, 0));
    case KSPROPERTY_CAPTURE_EXTENSION_SAVE_PCI_STATE: {
      if (!CallerIsAdministrator(irp)) return kDenied;
      const uint8_t action = c.request[24];
      // Action 0 saves and 1 restores; any other byte succeeds doing nothing.
      if (action == 0) return SavePciState(c);
      if (action == 1) return RestorePciState(c);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VOLUME:
      if (audio == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      return Ok(audio->SetValue(kAudioVolume, 0x80000000u, p24));
    case KSPROPERTY_CAPTURE_EXTENSION_DECODER_LEVEL: {
      if (video == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      // The enable goes first; a level out of range then refuses the rest.
      uint32_t enable = p24 != 0 ? 1 : 0;
      if (video->GetRegisterBlock(1, 0, &enable) != Status::Ok) return kUnsuccessful;
      const uint32_t level = Le32(c.request + 28);
      if (level > kMaxDecoderLevel) return kUnsuccessful;
      // Selectors 1 to 4 each get the same level. A failure stops at that selector, leaving the
      // earlier ones written.
      for (uint32_t selector = 1; selector <= 4; ++selector) {
        uint32_t value = level;
        if (video->GetRegisterBlock(1, selector, &value) != Status::Ok) return kUnsuccessful;
      }
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_DECODER_FLAG: {
      if (video == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      // Flag indexes 0 to 2 select VBI fields 1 to 3, and the value is reduced to 0 or 1.
      if (p24 > 2) return kUnsuccessful;
      uint32_t value = Le32(c.request + 28) != 0 ? 1 : 0;
      return Ok(video->AccessVbiField(1, p24 + 1, &value));
    }
    case KSPROPERTY_CAPTURE_EXTENSION_SCALER_OFFSETS:
      if (video == nullptr) return kUnsuccessful;
      TakeUsage(irp);
      return Ok(video->SetScalerOffsets(p24, 0));
    case KSPROPERTY_CAPTURE_EXTENSION_DEMOD_IF:
      if (module == nullptr) return kUnsuccessful;
      // The frequency comes from the data buffer here, not from the request, and the module's
      // status is not checked.
      module->SetDemodIfFrequency(Le32(c.data + 24));
      return STATUS_SUCCESS;
    case KSPROPERTY_CAPTURE_EXTENSION_TUNER_IF:
      if (module == nullptr) return kUnsuccessful;
      module->SetTunerIfFrequency(Le32(c.data + 24));
      return STATUS_SUCCESS;
    case KSPROPERTY_CAPTURE_EXTENSION_PCI_CONFIG:
      if (!CallerIsAdministrator(irp)) return kDenied;
      // The write window comes from the data buffer, whose fields sit at the same offsets as in
      // the request.
      return PciConfigAccess(c, c.data, true);
    case KSPROPERTY_CAPTURE_EXTENSION_POWER_SAVING: {
      const uint32_t mode = Le32(c.data + 24);
      // Mode 0 first asks device-access usage on every front end; any mode is then stored in
      // powerSaveMode[0].
      if (mode == 0) RequestUsageOnAllFrontEnds(c.card, kUsageDeviceAccess);
      c.card->powerSaveMode[0] = mode;
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CAPTURE_EXTENSION_POWER_OVERRIDE:
      if (c.card->processorPower == nullptr) return kUnsuccessful;
      return Ok(SaveAndOverrideProcessorPower(c.card->processorPower));
    case KSPROPERTY_CAPTURE_EXTENSION_POWER_RESTORE:
      if (c.card->processorPower == nullptr) return kUnsuccessful;
      return Ok(RestoreProcessorPower(c.card->processorPower));
    default:
      return kUnsuccessful;
  }
}

// ---------------------------------------------------------------------------
// KSPROPSETID_CaptureRegisters
// ---------------------------------------------------------------------------
namespace {
// Reads or writes a chip's registers over the bus. The request holds the chip address byte at 24,
// the sub-address pointer and length at 28 and 32, and the data pointer and length at 36 and 40.
// The length caps are checked before anything is locked, and a chip handle is made per call and
// deleted afterwards.
NTSTATUS RegisterTransfer(PIRP irp, PKSIDENTIFIER request, PVOID data, bool write) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c, kNoResources); s != STATUS_SUCCESS) return s;
  if (!CallerIsAdministrator(irp)) return kDenied;
  if (c.context->registersContext == nullptr) return kUnsuccessful;
  if (c.frontEnd == nullptr || c.frontEnd->bridge == nullptr || c.card == nullptr) return kNoResources;
  const uint8_t address = c.request[24];
  const uint32_t subAddress = Le32(c.request + 28);
  const uint32_t subLength = Le32(c.request + 32);
  const uint32_t dataAddress = Le32(c.request + 36);
  const uint32_t dataLength = Le32(c.request + 40);
  if (subLength > kMaxSubAddressLength || dataLength > kMaxTransferLength) return kBadValue;

  // The bus of the chip at that address: the front end's own unless a board
  // component answers to it, preferring one on the front end's bus.
  uint32_t bus = c.frontEnd->index;
  // Scans the board components for one whose first part starts with the address. For example, with
  // the front end on bus 0, a match on bus 1 followed by one on bus 0 ends at 0; a match only on
  // bus 1 uses 1; no match keeps 0.
  if (c.card->boardEeprom != nullptr) {
    for (uint32_t i = 0; i < c.card->boardEeprom->ComponentCount(); ++i) {
      const ComponentDescriptor& d = c.card->boardEeprom->Component(i).descriptor;
      if (d.part1Length == 0 || d.part1Data == nullptr || d.part1Data[0] != address) continue;
      bus = d.bus;
      if (bus == c.frontEnd->index) break;
    }
  }
  // Device-access usage is asked on every front end before the caller's buffers are locked.
  RequestUsageOnAllFrontEnds(c.card, kUsageDeviceAccess);
  CCallerBuffer sub, buffer;
  if (NTSTATUS s = sub.Take(subAddress, subLength); s != STATUS_SUCCESS) return s;
  if (NTSTATUS s = buffer.Take(dataAddress, dataLength); s != STATUS_SUCCESS) return s;
  IRegisterDevice* handle = nullptr;
  if (c.frontEnd->bridge->CreateBusLayer(bus, &address, kI2cHandleKind, &handle, nullptr) != Status::Ok ||
      handle == nullptr) {
    // A handle made alongside a failing status is freed too.
    delete handle;
    return kNoResources;
  }
  // The sub-address is copied into a local array so the bus layer gets driver memory; a zero
  // length passes null.
  uint8_t subBytes[kMaxSubAddressLength] = {};
  if (subLength != 0) std::memcpy(subBytes, sub.data, subLength);
  const uint8_t* subPointer = subLength != 0 ? subBytes : nullptr;
  const DrvStatus r = write ? handle->Write(subPointer, subLength, buffer.data, buffer.length)
                            : handle->Read(subPointer, subLength, buffer.data, buffer.length);
  delete handle;
  return r == Status::Ok ? STATUS_SUCCESS : kUnsuccessful;
}
}  // namespace

NTSTATUS CaptureRegistersGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return RegisterTransfer(irp, request, data, false);
}
NTSTATUS CaptureRegistersSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return RegisterTransfer(irp, request, data, true);
}

// ---------------------------------------------------------------------------
// GPIO sets
// ---------------------------------------------------------------------------
namespace {
enum class GpioSet { Pin, Masked, Control };

// Serves the three GPIO sets. The caller must be an administrator, each set needs its own context,
// and decoder usage is asked on every front end before the front end's GPIO object is used. p24 is
// the pin number or the mask.
NTSTATUS GpioAccess(PIRP irp, PKSIDENTIFIER request, PVOID data, GpioSet set, bool write) {
  Call c;
  if (NTSTATUS s = Resolve(irp, request, data, &c, kNoResources); s != STATUS_SUCCESS) return s;
  if (!CallerIsAdministrator(irp)) return kDenied;
  CDeviceBoundObject* handlerContext = set == GpioSet::Pin      ? c.context->gpioPinContext
                                       : set == GpioSet::Masked ? c.context->gpioMaskedContext
                                                                : c.context->gpioControlContext;
  if (handlerContext == nullptr) return kUnsuccessful;
  const uint32_t p24 = Le32(c.request + 24);
  RequestUsageOnAllFrontEnds(c.card, kUsageDecoder);
  IGpio* gpio = c.frontEnd != nullptr ? c.frontEnd->gpio : nullptr;
  if (gpio == nullptr) return kNoResources;
  // The GPIO object refuses a pin it does not have, but takes the pin as a
  // byte: a larger number would wrap onto one of its pins.
  if (set == GpioSet::Pin && p24 > kMaxGpioPinByte) return kUnsuccessful;
  DrvStatus r;
  switch (set) {
    case GpioSet::Pin:
      // A pin is read into, or written from, the first byte of the data.
      r = write ? gpio->WritePin(uint8_t(p24), c.data[0]) : gpio->ReadPin(uint8_t(p24), c.data);
      break;
    case GpioSet::Masked:
      if (write) {
        // For the masked sets the mask comes from the request and the value from the data.
        r = gpio->WriteOutputsMasked(p24, Le32(c.data));
      } else {
        uint32_t value = 0;
        r = gpio->ReadInputsMasked(p24, &value);
        if (r == Status::Ok) Put32(c.data, value);
      }
      break;
    default:
      if (write) {
        r = gpio->WriteControlMasked(p24, Le32(c.data));
      } else {
        uint32_t value = 0;
        // The control read takes no mask.
        r = gpio->ReadControl(&value);
        if (r == Status::Ok) Put32(c.data, value);
      }
      break;
  }
  return r == Status::Ok ? STATUS_SUCCESS : kUnsuccessful;
}
}  // namespace

NTSTATUS GpioPinGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioAccess(irp, request, data, GpioSet::Pin, false);
}
NTSTATUS GpioPinSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioAccess(irp, request, data, GpioSet::Pin, true);
}
NTSTATUS GpioMaskedGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioAccess(irp, request, data, GpioSet::Masked, false);
}
NTSTATUS GpioMaskedSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioAccess(irp, request, data, GpioSet::Masked, true);
}
NTSTATUS GpioControlGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioAccess(irp, request, data, GpioSet::Control, false);
}
NTSTATUS GpioControlSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GpioAccess(irp, request, data, GpioSet::Control, true);
}

// ---------------------------------------------------------------------------
// KSEVENTSETID_CaptureExtension
// ---------------------------------------------------------------------------
NTSTATUS CaptureEventAdd(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry) {
  // Enabling an entry counts it, subscribes to the decoder's capture-extension event if no
  // subscription exists, then has the kernel-streaming library record the entry. Adds on one
  // filter are serialised by the filter's control mutex.
  if (irp == nullptr || eventData == nullptr || entry == nullptr) return kUnsuccessful;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  CAnalogCaptureFilter* context = AnalogCaptureFilterOf(filter);
  CaptureEventContext* events = context != nullptr ? context->eventContext : nullptr;
  FrontEndRecord* fe = context != nullptr ? context->GetFrontEnd(filter) : nullptr;
  if (events == nullptr || fe == nullptr) return kUnsuccessful;
  KsFilterAcquireControl(filter);
  // Counted in before it looks: a disable emptying the count meanwhile
  // leaves the subscription to this enable.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&events->lock);
  ++events->entries;
  const bool subscribed = events->subscription != nullptr;
  KeReleaseSpinLock(&events->lock, old);
  NTSTATUS status = STATUS_SUCCESS;
  // Subscribe is called with the spin lock released, and its result is stored under the lock.
  if (!subscribed) {
    tmDecoderEventCInterface* table = fe->decoder.Event;
    tmDecoderEventSubscription* subscription = nullptr;
    if (table == nullptr || table->Subscribe == nullptr ||
        table->Subscribe(table, &subscription, kDecoderEventCaptureExtension, &OnCaptureExtensionEvent,
                         events) != 0) {
      status = kUnsuccessful;
    } else {
      old = KeAcquireSpinLockRaiseToDpc(&events->lock);
      events->subscription = subscription;
      events->events = table;
      KeReleaseSpinLock(&events->lock, old);
    }
  }
  if (status == STATUS_SUCCESS && KsDefaultAddEventHandler(irp, eventData, entry) != STATUS_SUCCESS) {
    status = kUnsuccessful;
  }
  // On failure the count is taken back, and DropIdleSubscription drops a subscription that no
  // entry counts, including one this call made.
  if (status != STATUS_SUCCESS) {
    old = KeAcquireSpinLockRaiseToDpc(&events->lock);
    --events->entries;
    KeReleaseSpinLock(&events->lock, old);
    DropIdleSubscription(events);
  }
  KsFilterReleaseControl(filter);
  return status;
}

// Called holding the filter's event-list spin lock, at DISPATCH_LEVEL: the
// entry leaves that list here and nothing waits; the last one leaves the
// subscription to be dropped at PASSIVE_LEVEL.
void CaptureEventRemove(PFILE_OBJECT file, PKSEVENT_ENTRY entry) {
  if (entry == nullptr) return;
  Unlink(entry);
  auto* filter = file != nullptr ? static_cast<PKSFILTER>(KsGetObjectFromFileObject(file)) : nullptr;
  CAnalogCaptureFilter* context = AnalogCaptureFilterOf(filter);
  CaptureEventContext* events = context != nullptr ? context->eventContext : nullptr;
  if (events == nullptr) return;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&events->lock);
  // A count already at 0 stays 0; only the step from 1 to 0 counts as the last.
  const bool last = events->entries != 0 && --events->entries == 0;
  KeReleaseSpinLock(&events->lock, old);
  // The drop is queued to the cleanup object, which runs DropIdleSubscription later; an enable
  // before then keeps the subscription.
  if (last) events->cleanup.Request();
}

// ---------------------------------------------------------------------------
// Automation
// ---------------------------------------------------------------------------
namespace {

// All five procamp items share handlers, with 24 bytes of property and 40 of data; the support
// handler answers ranges and defaults.
constexpr KSPROPERTY_ITEM ProcAmpItem(ULONG id) {
  return {.PropertyId = id,
          .GetPropertyHandler = ProcAmpGet,
          .MinProperty = 24,
          .MinData = 40,
          .SetPropertyHandler = ProcAmpSet,
          .SupportHandler = ProcAmpSupport};
}
// Ids 0 to 4, matching ProcAmpEntries.
const KSPROPERTY_ITEM kProcAmpItems[] = {ProcAmpItem(0), ProcAmpItem(1), ProcAmpItem(2), ProcAmpItem(3),
                                         ProcAmpItem(4)};

// MinData follows the fields each handler writes: 40 for caps, 32 for standard and status, 40 for
// STATUS2.
const KSPROPERTY_ITEM kDecoderItems[] = {
    {.PropertyId = KSPROPERTY_VIDEODECODER_CAPS,
     .GetPropertyHandler = DecoderCapsGet,
     .MinProperty = 24,
     .MinData = 40},
    {.PropertyId = KSPROPERTY_VIDEODECODER_STANDARD,
     .GetPropertyHandler = DecoderStandardGet,
     .MinProperty = 24,
     .MinData = 32,
     .SetPropertyHandler = DecoderStandardSet},
    {.PropertyId = KSPROPERTY_VIDEODECODER_STATUS,
     .GetPropertyHandler = DecoderStatusGet,
     .MinProperty = 24,
     .MinData = 32},
    {.PropertyId = KSPROPERTY_VIDEODECODER_STATUS2,
     .GetPropertyHandler = DecoderStatusGet,
     .MinProperty = 24,
     .MinData = 40},
};

// One size serves as both minimum property and minimum data length. A get or set flag of false
// leaves that direction without a handler, so only the directions enabled here reach the switch
// cases of CaptureExtensionGet and CaptureExtensionSet.
constexpr KSPROPERTY_ITEM ExtensionItem(ULONG id, bool get, bool set, ULONG size) {
  return {.PropertyId = id,
          .GetPropertyHandler = get ? CaptureExtensionGet : nullptr,
          .MinProperty = size,
          .MinData = size,
          .SetPropertyHandler = set ? CaptureExtensionSet : nullptr};
}
const KSPROPERTY_ITEM kExtensionItems[] = {
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_AUDIO_STATUS, true, false, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VIRTUAL_MODE, true, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_AUDIO_AGC, true, true, 40),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_AUDIO_BASS, true, true, 40),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_AUDIO_TREBLE, true, true, 40),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_DETECTED_STANDARD, true, false, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_SAVE_PCI_STATE, false, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_AUDIO_VOLUME, true, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_DECODER_LEVEL, true, true, 48),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_DECODER_FLAG, false, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_SCALER_OFFSETS, false, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_SIGNAL_STATISTICS, true, false, 40),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_DEMOD_IF, true, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_TUNER_IF, true, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_PRESENT, true, false, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_TUNER_KIND, true, false, 40),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_PCI_CONFIG, true, true, 40),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_POWER_SAVING, false, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_POWER_OVERRIDE, false, true, 32),
    ExtensionItem(KSPROPERTY_CAPTURE_EXTENSION_POWER_RESTORE, false, true, 32),
};

// The property carries the transfer's fields up to offset 44, hence 48 bytes.
const KSPROPERTY_ITEM kRegisterItems[] = {{.PropertyId = 0,
                                           .GetPropertyHandler = CaptureRegistersGet,
                                           .MinProperty = 48,
                                           .MinData = 8,
                                           .SetPropertyHandler = CaptureRegistersSet}};
// The pin number sits at 24 in a 32-byte property, with one byte of data.
const KSPROPERTY_ITEM kGpioPinItems[] = {{.PropertyId = 0,
                                          .GetPropertyHandler = GpioPinGet,
                                          .MinProperty = 32,
                                          .MinData = 1,
                                          .SetPropertyHandler = GpioPinSet}};
const KSPROPERTY_ITEM kGpioMaskedItems[] = {{.PropertyId = 0,
                                             .GetPropertyHandler = GpioMaskedGet,
                                             .MinProperty = 32,
                                             .MinData = 4,
                                             .SetPropertyHandler = GpioMaskedSet}};
const KSPROPERTY_ITEM kGpioControlItems[] = {{.PropertyId = 0,
                                              .GetPropertyHandler = GpioControlGet,
                                              .MinProperty = 32,
                                              .MinData = 4,
                                              .SetPropertyHandler = GpioControlSet}};

// Order matters: the HD table counts only the first two entries (procamp and decoder), while the
// main table counts all eight.
const KSPROPERTY_SET kPropertySets[] = {
    {.Set = &PROPSETID_VIDCAP_VIDEOPROCAMP, .PropertiesCount = 5, .PropertyItem = kProcAmpItems},
    {.Set = &PROPSETID_VIDCAP_VIDEODECODER, .PropertiesCount = 4, .PropertyItem = kDecoderItems},
    {.Set = &KSPROPSETID_CaptureRegisters, .PropertiesCount = 1, .PropertyItem = kRegisterItems},
    {.Set = &KSPROPSETID_CaptureGpioPin, .PropertiesCount = 1, .PropertyItem = kGpioPinItems},
    {.Set = &KSPROPSETID_CaptureGpioMasked, .PropertiesCount = 1, .PropertyItem = kGpioMaskedItems},
    {.Set = &KSPROPSETID_CaptureGpioControl, .PropertiesCount = 1, .PropertyItem = kGpioControlItems},
    {.Set = &KSPROPSETID_CaptureExtension,
     .PropertiesCount = sizeof(kExtensionItems) / sizeof(kExtensionItems[0]),
     .PropertyItem = kExtensionItems},
    // Names the power plug-in for the proxy to load.
    {.Set = &CLSID_KsPowerPlugin, .PropertiesCount = 0, .PropertyItem = nullptr},
};

// One event; its adds and removes go through the counted subscription above.
const KSEVENT_ITEM kEventItems[] = {
    {.EventId = 0, .DataInput = 32, .AddHandler = CaptureEventAdd, .RemoveHandler = CaptureEventRemove},
};
const KSEVENT_SET kEventSets[] = {
    {.Set = &KSEVENTSETID_CaptureExtension, .EventsCount = 1, .EventItem = kEventItems},
};

}  // namespace

// AnalogCaptureFilterOf compares a descriptor's dispatch with the address of this object.
const KSFILTER_DISPATCH kAnalogCaptureFilterDispatch = {.Create = AnalogCaptureFilterCreate,
                                                        .Close = AnalogCaptureFilterClose};
// PropertySetsCount must equal the eight entries of kPropertySets.
const KSAUTOMATION_TABLE kAnalogCaptureAutomation = {.PropertySetsCount = 8,
                                                     .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                                     .PropertySets = kPropertySets,
                                                     .EventSetsCount = 1,
                                                     .EventItemSize = sizeof(KSEVENT_ITEM),
                                                     .EventSets = kEventSets};
// The HD filter answers only the procamp and decoder sets, yet shares the event set.
const KSAUTOMATION_TABLE kAnalogCaptureHdAutomation = {.PropertySetsCount = 2,
                                                       .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                                       .PropertySets = kPropertySets,
                                                       .EventSetsCount = 1,
                                                       .EventItemSize = sizeof(KSEVENT_ITEM),
                                                       .EventSets = kEventSets};
