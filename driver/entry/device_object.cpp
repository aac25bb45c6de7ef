/*
 * Connects the kernel-streaming device callbacks to one CCaptureDevice per card and runs that
 * card's life from Add to Remove. Add creates the card and claims a free slot in a shared instance
 * table. Start maps the hardware, reads the card's registry settings, and then works through each
 * front end in a fixed order. For each one it opens the decoder tables, sets the default crossbar
 * route and creates the filter factories the front end's capabilities call for. Stop and a failed
 * Start both release through ReleaseStart. SetPower, SurpriseRemoval and QueryInterface act on the
 * started card, and the interrupt routine hands its work to a DPC.
 */
#include "driver/entry/device_object.h"

#include <cstdio>
#include <cstring>

#include "driver/adapters/decoder_adapters.h"
#include "driver/adapters/decoder_irq_worker.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/device/crossbar_model.h"
#include "driver/device/front_end_power.h"
#include "driver/device/remote_key_ring.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/filters/encoder_worker.h"
#include "driver/filters/filter_descriptors.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/ks_framework.h"
#include "driver/filters/main_device_filter.h"
#include "driver/filters/remote_control.h"
#include "driver/frontend/aux_video_chip.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"
#include "driver/os/register_access.h"

namespace {

// The platform's generic failure status and its out-of-resources status; Start maps a
// remote-control Status::NoMemory to the second one.
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC000009A);
// Poll intervals for TakeCardFlag: the first is used by Stop to wait for queued power work, the
// second by SetPower for its two locks.
constexpr uint32_t kWorkQueuedPollMs = 50;
constexpr uint32_t kPowerBusyPollMs = 75;

// One pointer per live card. CreateCaptureDevice fills a slot by compare-exchange from
// kFirstInstanceSlot upward, and DestroyCaptureDevice empties it. Slots below kFirstInstanceSlot
// are never filled here.
PVOID volatile g_instances[kInstanceSlots] = {};  // CCaptureDevice*

const char* kParameters = "Parameters";
const char* kMediaCenterKey =
    "\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const char* kInternationalKey = "\\REGISTRY\\User\\S-1-5-19\\Control Panel\\International";

// A null device gives a null card, so every dispatch below treats a missing device the same way as
// a device whose context was already cleared.
CCaptureDevice* ContextOf(PKSDEVICE device) {
  return device != nullptr ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
}

// The value starts at the default and the read's status is ignored, so the caller gets the default
// unless ReadDword stores a value.
uint32_t ReadDwordOr(CCaptureDevice* card, const char* name, uint32_t defaultValue) {
  uint32_t value = defaultValue;
  card->registry->ReadDword(name, &value, kParameters, defaultValue);
  return value;
}

// Blocks until the card flag is taken, sleeping pollMs between tries through a COsDelay.
void PollFlag(LONG volatile* flag, uint32_t pollMs) {
  COsDelay delay;
  TakeCardFlag(flag, &delay, pollMs);
}

// --- dispatch ---------------------------------------------------------------
NTSTATUS DispatchAdd(PKSDEVICE device) {
  // The card is linked both ways, the KS device to it and it to the device objects. A card that
  // found no free instance slot still succeeds here with status NotInitialised, and its Start then
  // fails at the status check.
  if (device == nullptr) return kUnsuccessful;
  CCaptureDevice* card = CreateCaptureDevice();
  if (card == nullptr) return kUnsuccessful;
  card->functionalDevice = device->FunctionalDeviceObject;
  card->physicalDevice = device->PhysicalDeviceObject;
  card->ksDevice = device;
  device->Context = card;
  return STATUS_SUCCESS;
}

NTSTATUS DispatchStart(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw) {
  CCaptureDevice* card = ContextOf(device);
  if (card == nullptr || irp == nullptr || translated == nullptr || raw == nullptr) return kUnsuccessful;
  // A failed start is reported: the platform then removes the device, and
  // the start has already released what it made.
  return card->Start(irp, translated, raw);
}

// Does no work of its own; it only reports whether Add left a context.
NTSTATUS DispatchPostStart(PKSDEVICE device) {
  return ContextOf(device) != nullptr ? STATUS_SUCCESS : kUnsuccessful;
}

void DispatchStop(PKSDEVICE device, PIRP irp) {
  CCaptureDevice* card = ContextOf(device);
  // Both the card and the IRP are required; a stop without an IRP is ignored.
  if (card != nullptr && irp != nullptr) card->Stop();
}

void DispatchRemove(PKSDEVICE device, PIRP) {
  CCaptureDevice* card = ContextOf(device);
  if (card == nullptr) return;
  // Frees the card and clears the context, so any later dispatch on this device sees null and does
  // nothing.
  DestroyCaptureDevice(card);
  device->Context = nullptr;
}

void DispatchSurpriseRemoval(PKSDEVICE device, PIRP) {
  if (CCaptureDevice* card = ContextOf(device)) card->SurpriseRemoval();
}

void DispatchSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  if (CCaptureDevice* card = ContextOf(device)) card->SetPower(to, from);
}

NTSTATUS DispatchQueryInterface(PKSDEVICE device, PIRP irp) {
  CCaptureDevice* card = ContextOf(device);
  if (card == nullptr) return kUnsuccessful;
  return card->QueryInterface(irp);
}

// Every callback first goes through ContextOf, so each one is a no-op, or fails, when there is no
// card.
const KSDEVICE_DISPATCH kDeviceDispatch = {
    .Add = &DispatchAdd,
    .Start = &DispatchStart,
    .PostStart = &DispatchPostStart,
    .Stop = &DispatchStop,
    .Remove = &DispatchRemove,
    .SurpriseRemoval = &DispatchSurpriseRemoval,
    .SetPower = &DispatchSetPower,
    .QueryInterface = &DispatchQueryInterface,
};

// No static filter descriptors: Start creates every filter factory on the fly from what the card
// turns out to have.
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {.Dispatch = &kDeviceDispatch,
                                               .FilterDescriptorsCount = 0,
                                               .FilterDescriptors = nullptr,
                                               .Version = 0x100};

// The pin state dispatch's bookkeeping step.
DrvStatus TrackPinStep(CFrontEndPower* power, PVOID process, uint32_t kind, uint32_t removing) {
  // A front end without a power record counts as a successful bookkeeping step.
  return power != nullptr ? power->TrackPin(process, kind, removing) : Status::Ok;
}

// Whether the crossbar can keep `pin` as the route of output `output`: a
// usable model with a routing table that long, and an input pin.
bool RouteFits(const CCrossbarModel* model, uint32_t output, uint32_t pin) {
  // Example: with 2 output pins and 4 input pins, output 1 and pin 3 fit, while output 2 or pin 4
  // do not. A model whose Status is not Ok never fits.
  return model != nullptr && model->Status() == Status::Ok && model->routing != nullptr &&
         model->OutputPins() > output && pin < model->InputPins();
}

// Releases what Start made: timers, the work item, the hardware, the BAR.
void ReleaseStart(CCaptureDevice* card) {
  // Used by a failed Start and by Stop alike. The idle timers are deleted before Teardown, and the
  // BAR is unmapped last, after everything that uses it is down.
  for (uint32_t i = 0; i < card->frontEnds.Count(); ++i) {
    if (card->frontEnds[i].power != nullptr) card->frontEnds[i].power->DeleteIdleTimer();
  }
  card->Teardown();
  card->UnmapBar();
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry and instance table
// ---------------------------------------------------------------------------
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  // The pin-state steps are stored before KsInitializeDriver, so they are already in place when
  // the first device is added.
  if (driver == nullptr || registryPath == nullptr) return kUnsuccessful;
  g_pinStateSteps.trackPin = &TrackPinStep;
  g_pinStateSteps.workerAddPin = &EncoderWorkerAddPinStep;
  g_pinStateSteps.workerRemovePin = &EncoderWorkerRemovePinStep;
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
}

// Fills in the defaults that Start and the power and remote-control code read: interrupt mode 1, a
// shared vector, power-saving state 1 and remote protocol 261. Without a key ring there is no
// card. Without a free instance slot the card is returned anyway with status NotInitialised.
CCaptureDevice* CreateCaptureDevice() {
  auto* card = new CCaptureDevice();
  if (card == nullptr) return nullptr;
  card->status = Status::NotInitialised;
  card->interruptMode = 1;
  card->shareVector = 1;
  card->powerSavingState = 1;
  card->remoteControlProtocol = 261;
  card->keyRing = RemoteKeyRing::Create(RemoteKeyRing::kDefaultCapacity);
  if (card->keyRing == nullptr) {
    delete card;
    return nullptr;
  }
  for (uint32_t i = kFirstInstanceSlot; i < kInstanceSlots; ++i) {
    if (InterlockedCompareExchangePointer(&g_instances[i], card, nullptr) == nullptr) {
      card->instanceIndex = i;
      card->status = Status::Ok;
      break;
    }
  }
  return card;
}

// The compare-exchange clears the slot only while it still holds this card, and a card that never
// got a slot (status not Ok) does not touch the table.
void DestroyCaptureDevice(CCaptureDevice* card) {
  if (card == nullptr) return;
  if (card->status == Status::Ok && card->instanceIndex < kInstanceSlots) {
    InterlockedCompareExchangePointer(&g_instances[card->instanceIndex], nullptr, card);
  }
  delete card->keyRing;
  card->keyRing = nullptr;
  delete card;
}

CCaptureDevice* CaptureDeviceInSlot(uint32_t index) {
  // An index past the table gives null. The acquire read pairs with the interlocked store in
  // CreateCaptureDevice.
  return index < kInstanceSlots ? static_cast<CCaptureDevice*>(ReadPointerAcquire(&g_instances[index]))
                                : nullptr;
}

// ---------------------------------------------------------------------------
// Interrupt
// ---------------------------------------------------------------------------
BOOLEAN InterruptService(PKINTERRUPT, PVOID context) {
  // Without a dispatcher or a DPC nothing can be handed on, so the line is reported as not ours.
  auto* c = static_cast<IsrContext*>(context);
  if (c == nullptr || c->dispatcher == nullptr || c->dpc == nullptr) return FALSE;
  // Only a handled interrupt is ours; anything else (not ours, powered
  // down, a failed dispatcher) is left to the line's other devices.
  if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
  // The dispatcher goes in as the first system argument and reaches InterruptDpc as its third
  // parameter.
  KeInsertQueueDpc(c->dpc, c->dispatcher, nullptr);
  return TRUE;
}

void InterruptDpc(PKDPC, PVOID, PVOID dispatcher, PVOID) {
  if (dispatcher != nullptr) static_cast<CMsiDispatcher*>(dispatcher)->Dpc();
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------
NTSTATUS CCaptureDevice::Start(PIRP, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw) {
  // A card without an instance slot, or one whose earlier step left it not Ok, never starts.
  if (status != Status::Ok || translated == nullptr || raw == nullptr) return kUnsuccessful;
  PKSDEVICE device = ksDevice;

  ULONG address = 0;
  ULONG length = 0;
  pciDeviceNumber = 0;
  if (NT_SUCCESS(
          IoGetDeviceProperty(physicalDevice, DevicePropertyAddress, sizeof address, &address, &length))) {
    // For a PCI device the address property keeps the device number in its high word, so
    // 0x00050002 gives device 5. When the query fails the number stays 0.
    pciDeviceNumber = (address >> 16) & 0xFF;
  }

  if (!NT_SUCCESS(ParseResources(translated))) return kUnsuccessful;
  // From here on any failure goes through ReleaseStart, which also undoes a partial bring-up.
  if (BringUpHardware() != STATUS_SUCCESS) {
    ReleaseStart(this);
    return kUnsuccessful;
  }

  // Media Center mode.
  uint32_t mceSetting = 0;
  // A stored MCE setting wins: its low byte becomes mce, and a stored version whose first
  // character is above '4' ("6.0", say) selects variant 1. In this branch g_mceVariant is
  // otherwise left as it was, and the variant is shared by every card.
  if (registry->ReadDword("MCE", &mceSetting, kParameters, 0) == Status::Ok && mceSetting != 0) {
    mce = mceSetting & 0xFF;
    char version[20] = {};
    if (registry->ReadString("MCE Version", version, sizeof version, kParameters, nullptr) == Status::Ok &&
        version[0] > '4') {
      g_mceVariant = 1;
    }
  } else {
    g_mceVariant = 0;
    char ident[20] = {};
    // With no stored setting, the machine's Media Center Ident decides. It is saved as the
    // version, and MCE is written back, so the next start takes the first branch.
    if (registry->ReadAbsoluteString(sizeof ident, ident, kMediaCenterKey, "Ident", 0) == Status::Ok &&
        ident[0] != 0) {
      mce = 1;
      if (registry->WriteString("MCE Version", ident, kParameters) == Status::Ok && ident[0] > '4') {
        g_mceVariant = 1;
      }
    } else {
      mce = 0;
    }
    registry->WriteDword("MCE", mce, kParameters);
  }

  const uint32_t useHd = ReadDwordOr(this, "UseHD", 0);
  ignoreAfcMapping = uint8_t(ReadDwordOr(this, "Ignore_AFC_Mapping", 0));
  irEnable = ReadDwordOr(this, "IREnable", 0);
  irSource = ReadDwordOr(this, "IRSource", 2);
  char pnpid[20] = {};
  // Without the CIR pnpid the shared mark drops to 1, and both key sources in QueryInterface need
  // mark 2.
  if (registry->ReadString("pnpid", pnpid, sizeof pnpid, "ENUM\\CIR", nullptr) != Status::Ok) {
    g_irReceiverMark = 1;
  }
  remoteI2cBus = ReadDwordOr(this, "RemoteICI2CBus", 1);

  // Filter names.
  const char* defaultPrefix = pciDeviceId == 0x7160   ? "7160"
                              : pciDeviceId == 0x7161 ? "7161"
                              : pciDeviceId == 0x7162 ? "7162"
                                                      : "716x";
  const uint32_t addIndex = ReadDwordOr(this, "AddIndex", 0);
  char base[260] = {};
  registry->ReadString("Prefix", base, sizeof base, kParameters, defaultPrefix);
  // The last byte is forced to zero first so strlen stays inside the buffer; a prefix longer than
  // kPrefixLimit falls back to the device-ID default.
  base[sizeof base - 1] = 0;
  if (std::strlen(base) > kPrefixLimit) std::snprintf(base, sizeof base, "%s", defaultPrefix);

  // Releases everything made so far and passes the status on, so every exit below leaves nothing
  // behind.
  auto fail = [this](NTSTATUS s) {
    ReleaseStart(this);
    return s;
  };

  NTSTATUS s = CreateMainDeviceFactory(this, device, base, &kMainDeviceFilterDescriptor);
  // A success code other than STATUS_SUCCESS still counts as a failure here.
  if (s != STATUS_SUCCESS) return fail(NT_SUCCESS(s) ? kUnsuccessful : s);

  for (uint32_t i = 0; i < frontEnds.Count(); ++i) {
    FrontEndRecord& fe = frontEnds[i];
    char name[280];
    // With AddIndex set, front ends get "7160 (0)", "7160 (1)" and so on; otherwise every front
    // end shares the base name.
    if (addIndex != 0) {
      std::snprintf(name, sizeof name, "%s (%u)", base, i);
    } else {
      std::snprintf(name, sizeof name, "%s", base);
    }
    fe.bridge = bridge;
    // The same table set goes to every Open, in a fixed order: device, event, video, audio, then
    // the aux chip, then the remote control. A nonzero Open result fails the start.
    tmDecoderInterfaces* tables = &fe.decoder;
    if (fe.decoder.Device != nullptr && fe.decoder.Device->Open(fe.decoder.Device, tables) != 0) {
      return fail(kUnsuccessful);
    }
    if (fe.decoder.Event != nullptr) {
      if (fe.decoder.Event->Open(fe.decoder.Event, tables) != 0) return fail(kUnsuccessful);
      // The interrupt worker is started only when the front end has an event table.
      if (fe.irqWorker != nullptr && fe.irqWorker->Start() != Status::Ok) return fail(kUnsuccessful);
    }
    if (fe.decoder.Video != nullptr) {
      if (fe.decoder.Video->Open(fe.decoder.Video, tables) != 0) return fail(kUnsuccessful);
      const bool encoder = fe.encoderChip != nullptr;
      // Each of the four analog kinds comes from two inputs, whether an encoder chip is present
      // and the shared Media Center variant; the plain filter is index 0 and the HD one index 1.
      const FilterKind kind =
          encoder ? (g_mceVariant ? FilterKind::AnalogCaptureEncoderMce : FilterKind::AnalogCaptureEncoder)
                  : (g_mceVariant ? FilterKind::AnalogCaptureMce : FilterKind::AnalogCapture);
      s = CreateAnalogCaptureFactory(this, device, name, i, 0, FilterTemplateOf(kind).descriptor);
      if (!NT_SUCCESS(s)) return fail(s);
      if (useHd != 0) {
        s = CreateAnalogCaptureFactory(this, device, name, i, 1,
                                       FilterTemplateOf(FilterKind::AnalogCaptureHd).descriptor);
        if (!NT_SUCCESS(s)) return fail(s);
      }
      // The decoder starts on the crossbar's default input, and the crossbar
      // shows it as routed. A default entry without video (an audio-only
      // input) leaves the decoder's input as it is.
      if (fe.crossbar == nullptr) fe.crossbar = new CCrossbarModel(nullptr);
      CrossbarRoute route{};
      if (fe.crossbar == nullptr || fe.crossbar->GetDefaultRoute(&route) != Status::Ok) {
        return fail(kUnsuccessful);
      }
      // An audio-only default entry selects nothing and counts as success. The routing is recorded
      // before SetInput's result is checked, so a failure still leaves the route written.
      const uint32_t selected = route.videoInput == CCrossbarModel::kNone
                                    ? 0
                                    : fe.decoder.Video->SetInput(fe.decoder.Video, route.videoInput);
      if (RouteFits(fe.crossbar, CCrossbarModel::kVideoOutput, route.videoPin)) {
        fe.crossbar->routing[CCrossbarModel::kVideoOutput] = route.videoPin;
      }
      if (selected != 0) return fail(kUnsuccessful);
      // The TestMode value is read and discarded, and SetOutputFormat's result is not checked.
      if (ReadDwordOr(this, "TestModeActive", 0) != 0) {
        ReadDwordOr(this, "TestMode", 0);
        fe.decoder.Video->SetOutputFormat(fe.decoder.Video, 0, 3, nullptr);
      }
    }
    if (fe.decoder.Audio != nullptr) {
      if (fe.decoder.Audio->Open(fe.decoder.Audio, tables) != 0) return fail(kUnsuccessful);
      if (fe.audioAdapter != nullptr) {
        // Two levels are set, the front end's own parameter and then parameter 1, both to 1;
        // either failing fails the start.
        if (fe.audioAdapter->SetLevel(fe.audioParameter, 1) != Status::Ok) return fail(kUnsuccessful);
        if (fe.audioAdapter->SetLevel(1, 1) != Status::Ok) return fail(kUnsuccessful);
      }
      CrossbarRoute route{};
      if (fe.crossbar == nullptr || fe.crossbar->GetDefaultRoute(&route) != Status::Ok) {
        return fail(kUnsuccessful);
      }
      // A default entry without sound keeps the decoder's source.
      const uint32_t sourced = route.audioSource == CCrossbarModel::kNone
                                   ? 0
                                   : fe.decoder.Audio->SetSource(fe.decoder.Audio, route.audioSource);
      if (RouteFits(fe.crossbar, CCrossbarModel::kAudioOutput, route.audioPin)) {
        fe.crossbar->routing[CCrossbarModel::kAudioOutput] = route.audioPin;
      }
      if (sourced != 0) return fail(kUnsuccessful);
    }
    // Every front end with a crossbar gets a crossbar factory, including one whose crossbar was
    // created above for video.
    if (fe.crossbar != nullptr && !NT_SUCCESS(s = CreateCrossbarFactory(this, device, name, i))) {
      return fail(s);
    }
    // The chip follows the decoder's input and standard from here on; a chip
    // that cannot subscribe stays as it is, as bring-up left it.
    if (fe.auxChip != nullptr) fe.auxChip->Attach(tables);
    if (fe.decoder.Rc != nullptr) {
      if (fe.decoder.Rc->Open(fe.decoder.Rc, tables) != 0) return fail(kUnsuccessful);
      // Only a NoMemory result keeps its meaning as the no-memory status; every other failure
      // becomes the generic one.
      if (DrvStatus r = CreateRemoteControl(this, &fe); r != Status::Ok)
        return fail(r == Status::NoMemory ? kNoMemory : kUnsuccessful);
    }
    // Analog TV brings both a tuner and TV audio. DVB-C and digital cable share one factory. ATSC
    // with digital cable adds a second ATSC factory only under the Media Center variant, and
    // digital capture receives just the digital bits of the caps.
    const FrontEndCaps caps = fe.caps;
    if (caps & kFrontEndCapsAnalogTv) {
      if (!NT_SUCCESS(s = CreateAnalogTunerFactory(this, device, name, i))) return fail(s);
      if (!NT_SUCCESS(s = CreateTvAudioFactory(this, device, name, i))) return fail(s);
    }
    if ((caps & kFrontEndCapsAtsc) && !NT_SUCCESS(s = CreateAtscTunerFactory(this, device, name, i))) {
      return fail(s);
    }
    if ((caps & kFrontEndCapsDvbt) && !NT_SUCCESS(s = CreateDvbtTunerFactory(this, device, name, i))) {
      return fail(s);
    }
    if ((caps & (kFrontEndCapsDvbc | kFrontEndCapsDigitalCable)) &&
        !NT_SUCCESS(s = CreateDvbcTunerFactory(this, device, name, i))) {
      return fail(s);
    }
    if ((caps & kFrontEndCapsDvbs) && !NT_SUCCESS(s = CreateDvbsTunerFactory(this, device, name, i))) {
      return fail(s);
    }
    if (caps & kFrontEndCapsDigital) {
      if (g_mceVariant && (caps & kFrontEndCapsAtsc) && (caps & kFrontEndCapsDigitalCable) &&
          !NT_SUCCESS(s = CreateAtscDcTunerFactory(this, device, name, i))) {
        return fail(s);
      }
      if (!NT_SUCCESS(s = CreateDigitalCaptureFactory(this, device, name, i, caps & kFrontEndCapsDigital))) {
        return fail(s);
      }
    }
    if (fe.encoderChip != nullptr && !NT_SUCCESS(s = CreateEncoderFactories(this, device, name, i))) {
      return fail(s);
    }
  }

  // The country result is ignored. Every front end with a power record is powered up, and only
  // then is DStatePowerSaving read and the idle timers started, which needs both power-save
  // entries nonzero.
  ApplyCountry();
  for (uint32_t i = 0; i < frontEnds.Count(); ++i) {
    FrontEndRecord& fe = frontEnds[i];
    if (fe.power != nullptr) fe.power->Request(kUsageAll, kPowerUp, &fe, 0);
  }
  dStatePowerSaving = ReadDwordOr(this, "DStatePowerSaving", 0);
  for (uint32_t i = 0; i < frontEnds.Count(); ++i) {
    FrontEndRecord& fe = frontEnds[i];
    if (fe.power != nullptr && powerSaveMode[0] != 0 && powerSaveMode[1] != 0) fe.power->StartIdleTimer();
  }
  // Stop frees the work item; a later start allocates a fresh one.
  if (powerWorkItem == nullptr) powerWorkItem = IoAllocateWorkItem(functionalDevice);  // none is tolerated
  return STATUS_SUCCESS;
}

void CCaptureDevice::Stop() {
  // From here on no power-saving work is queued; a running one ends first.
  // The flag stays taken through a later start, so D-state saving stays off
  // until the device is added again, and a later stop already holds it:
  // waiting for it again would never end.
  if (workQueuedHeldByStop == 0) {
    COsDelay delay;
    TakeCardFlag(&workQueued, &delay, kWorkQueuedPollMs);
    workQueuedHeldByStop = 1;
  }
  // The work item is freed only once the flag is held, so no queued power work can still be using
  // it.
  if (powerWorkItem != nullptr) {
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(powerWorkItem));
    powerWorkItem = nullptr;
  }
  ReleaseStart(this);
}

void CCaptureDevice::SurpriseRemoval() {
  // The flag is published with release semantics before the register paths are invalidated, so a
  // reader that sees them fail can also see the flag.
  WriteRelease(&surpriseRemoved, 1);
  if (bridge != nullptr) bridge->MarkSurpriseRemoved();
  if (barAccess != nullptr) barAccess->Invalidate();
  if (pciConfig != nullptr) pciConfig->Invalidate();
  // The card raises no interrupt any more: the DPC runs the open streams'
  // deferred calls, which give their buffers back to the pins.
  if (isrContext.dpc != nullptr) KeInsertQueueDpc(isrContext.dpc, isrContext.dispatcher, nullptr);
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------
void CCaptureDevice::SetPower(DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  // One lock order with the arbiter: the usage lock, then power busy.
  PollFlag(&usageLock, kPowerBusyPollMs);
  // done releases in the reverse order of taking: power busy first, then the usage lock.
  PollFlag(&powerBusy, kPowerBusyPollMs);
  auto done = [this] {
    ReleaseCardFlag(&powerBusy);
    ReleaseCardFlag(&usageLock);
  };
  // While idle saving holds the card off, only the PCI power-management register is written, and
  // only on D0; the rest of the transition is skipped.
  if (powerSavingState == 4) {
    // Saved off by idle D-state saving: the card stays down until used.
    if (to == PowerDeviceD0) WritePciConfigByte(this, kPciPmControl, 3);
    done();
    return;
  }
  // States outside D0 to D3 are acknowledged without any change.
  if (to < PowerDeviceD0 || to > PowerDeviceD3) {
    done();
    return;
  }
  // Code 0 to 3 stands for D0 to D3. D0 and D1 count as up and D2 and D3 as down, so D1 to D3
  // gives up=false and fromUp=true.
  const uint32_t code = uint32_t(to - PowerDeviceD0);
  const bool up = code <= 1;
  const bool fromUp = from == PowerDeviceD0 || from == PowerDeviceD1;
  const bool fromDown = from == PowerDeviceD2 || from == PowerDeviceD3;
  // 1 while going up, 2 while going down, and back to 0 once every front end is done.
  WriteRelease(&transitionDirection, up ? 1 : 2);
  // The bridge powers up before the front ends and powers down after them.
  if (up && bridge != nullptr) bridge->SetPowerState(code);
  for (uint32_t i = 0; i < frontEnds.Count(); ++i) {
    FrontEndRecord& fe = frontEnds[i];
    // Going down, the device-power usage is taken before the parts change. Going up, only D0 asks
    // for power again after the parts, so D1 does not.
    if (!up && fe.power != nullptr) fe.power->RequestHeld(kUsageDevicePower, code, &fe, 0);
    // The worker stops only when leaving an up state and starts only when coming from a down one,
    // so D1 to D0 leaves it as it was.
    if (fe.irqWorker != nullptr && !up && fromUp) fe.irqWorker->Stop();
    if (fe.tvAudioMonitor != nullptr) fe.tvAudioMonitor->SetPowerState(code);
    if (fe.decoder.Device != nullptr) fe.decoder.Device->SetPowerState(fe.decoder.Device, code);
    if (fe.irqWorker != nullptr && up && fromDown) fe.irqWorker->Start();
    if (fe.module != nullptr) fe.module->SetPowerState(code, -1);
    if (fe.encoderChip != nullptr) fe.encoderChip->SetPowerState(code);
    if (code == 0 && fe.power != nullptr) fe.power->RequestHeld(kUsageDevicePower, kPowerUp, &fe, 0);
    // Every receiver, not only the first: one left out stays marked as
    // receiving after D3 with a receiver that lost its set-up. The first
    // front end's turn handles them all; the later turns find nothing to do.
    if (irEnable == 1 && remoteControls.Count() != 0) {
      if (up && fromDown) {
        ResumeRemoteControls(this);
      } else if (!up && fromUp) {
        SuspendRemoteControls(this);
      }
    }
  }
  if (!up && bridge != nullptr) bridge->SetPowerState(code);
  poweredDown = up ? 0 : 1;
  WriteRelease(&transitionDirection, 0);
  done();
}

// ---------------------------------------------------------------------------
// Query interface
// ---------------------------------------------------------------------------
NTSTATUS CCaptureDevice::QueryInterface(PIRP irp) {
  // Any other interface type keeps the IRP's current status untouched.
  if (irp == nullptr) return kUnsuccessful;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
  if (type == nullptr || std::memcmp(type, &GUID_RemoteKeyInterface, sizeof(GUID)) != 0) {
    return irp->IoStatus.Status;
  }
  PINTERFACE iface = stack->Parameters.QueryInterface.Interface;
  // The answer is one key number written over the start of the caller's
  // record: a record the caller says is too small for it gets none.
  if (iface == nullptr || stack->Parameters.QueryInterface.Size < sizeof(uint32_t)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The key number is copied over the first four bytes, which are Size and Version. When no key is
  // found, those fields stay zero.
  iface->Size = 0;
  iface->Version = 0;
  auto answer = [iface](uint32_t code, uint32_t keyType) {
    uint32_t number = 0;
    // Without a translator the number written is 0.
    if (g_remoteCodeTranslator != nullptr) g_remoteCodeTranslator(&number, code, keyType);
    std::memcpy(iface, &number, sizeof number);
  };
  // Source 1 reads the key from the remote microcontroller over the configured I2C bus. A no-key
  // code, or a failed read of the type, leaves the record zeroed, and the bus layer is deleted
  // after use.
  if (irSource == 1 && g_irReceiverMark == 2 && bridge != nullptr) {
    IRegisterDevice* bus = nullptr;
    const uint8_t address = kRemoteMicrocontrollerAddress;
    if (bridge->CreateBusLayer(remoteI2cBus, &address, 1, &bus, nullptr) == Status::Ok && bus != nullptr) {
      uint8_t code = kRemoteNoKey;
      const uint8_t codeRegister = kRemoteKeyCodeRegister;
      if (bus->Read(&codeRegister, 1, &code, 1) == Status::Ok && code != kRemoteNoKey) {
        uint8_t keyType = 0;
        const uint8_t typeRegister = kRemoteKeyTypeRegister;
        if (bus->Read(&typeRegister, 1, &keyType, 1) == Status::Ok) answer(code, keyType);
      }
      delete bus;
    }
  }
  // Source 2 answers from the key ring that the receiver fills. Only one source can answer, since
  // irSource holds one value.
  if (g_irReceiverMark == 2 && irSource == 2 && keyRing != nullptr) {
    RemoteKeyEntry key = keyRing->Pop();
    answer(key.command, key.address);
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Country
// ---------------------------------------------------------------------------
DrvStatus CCaptureDevice::ApplyCountry() {
  // Without the registry, or without an iCountry value, nothing is written and the stored Country
  // stays as it was.
  if (registry == nullptr) return Status::NotInitialised;
  char text[260] = {};
  if (registry->ReadAbsoluteString(sizeof text, text, kInternationalKey, "iCountry", 0) != Status::Ok ||
      text[0] == 0) {
    return Status::NotInitialised;
  }
  uint32_t country = 0;
  // At most three characters are used. Digits build a decimal number and any other character adds
  // its own value: "49" gives 49, "358" gives 358, and "1234" gives 123.
  for (int i = 0; i < 3 && text[i] != 0; ++i) {
    const char c = text[i];
    country = c >= '0' && c <= '9' ? country * 10 + uint32_t(c - '0') : country + uint8_t(c);
  }
  registry->WriteDword("Country", country, kParameters);
  return Status::Ok;
}
