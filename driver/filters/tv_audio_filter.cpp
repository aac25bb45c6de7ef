/*
 * Answers the TV-audio property set of one front end. Every handler goes from the request's filter
 * context to the front end the request names, and then to that front end's TV-audio monitor; it
 * fails with STATUS_UNSUCCESSFUL when any link is missing. Create and Close keep a user count on
 * the monitor, so the first open filter powers it on and the last one to close powers it off. Only
 * contexts that hold a CTvAudioFilter record are counted. The exported descriptor joins the
 * dispatch, the automation table and the two medium-only pins.
 */
#include "driver/filters/tv_audio_filter.h"

#include <iterator>

#include "driver/adapters/decoder_adapters.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/filters/tuner_common.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

// Value of the last byte of a reference GUID that names no front end. Create then finds no
// monitor, makes no settings record and fails.
constexpr uint8_t kNoFrontEnd = 255;
// Power states handed to the monitor's SetPowerState: kMonitorOn when the first user arrives,
// kMonitorOff when the last one leaves.
constexpr uint32_t kMonitorOn = 0;
constexpr uint32_t kMonitorOff = 3;

// The monitor of the request's front end, or none.
CTvAudioMonitor* MonitorOf(PIRP irp, CFilterContextBase** context = nullptr) {
  // The context is handed back even when no front end or monitor is found, so ModeGet can reuse it
  // to reach the front end's decoder.
  CFilterContextBase* c = FilterContextOf(irp);
  if (context != nullptr) *context = c;
  FrontEndRecord* fe = c != nullptr ? c->GetFrontEndFromIrp(irp) : nullptr;
  return fe != nullptr ? fe->tvAudioMonitor : nullptr;
}

// Takes the capabilities from the monitor and the two mediums from the filter's pins 0 and 1,
// which are the input and output pins declared below. The answer therefore names the mediums that
// link this filter to the tuner and the crossbar.
NTSTATUS CapsGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CTvAudioMonitor* monitor = MonitorOf(irp);
  if (monitor == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<KSPROPERTY_TVAUDIO_CAPS_S*>(data);
  uint32_t caps = 0;
  if (monitor->GetCapabilities(&caps) != Status::Ok) return STATUS_UNSUCCESSFUL;
  out->Capabilities = caps;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  FirstMediumOf(filter, 0, &out->InputMedium);
  FirstMediumOf(filter, 1, &out->OutputMedium);
  irp->IoStatus.Information = sizeof *out;
  return STATUS_SUCCESS;
}

// Reads the format the decoder reports rather than a mode kept in the monitor, and writes it back
// to the monitor as its current mode. A monitor whose Status() is not Ok fails the request before
// the decoder is asked.
NTSTATUS ModeGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CFilterContextBase* context = nullptr;
  CTvAudioMonitor* monitor = MonitorOf(irp, &context);
  if (monitor == nullptr || data == nullptr || monitor->Status() != Status::Ok) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = context->GetFrontEndFromIrp(irp);
  tmDecoderAudioCInterface* audio = fe->decoder.Audio;
  uint32_t format = 1;
  if (audio == nullptr || audio->GetFormat(audio, &format) != Status::Ok) return STATUS_UNSUCCESSFUL;
  // Any other format the decoder reports is answered, and recorded in the monitor, as mono.
  if (format != KS_TVAUDIO_MODE_STEREO && format != KS_TVAUDIO_MODE_LANG_A &&
      format != KS_TVAUDIO_MODE_LANG_B && format != KS_TVAUDIO_MODE_LANG_C) {
    format = KS_TVAUDIO_MODE_MONO;
  }
  monitor->SetCurrentMode(format);
  static_cast<KSPROPERTY_TVAUDIO_S*>(data)->Mode = format;
  irp->IoStatus.Information = sizeof(KSPROPERTY_TVAUDIO_S);
  return STATUS_SUCCESS;
}

NTSTATUS ModeSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CTvAudioMonitor* monitor = MonitorOf(irp);
  if (monitor == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  // ReadRequest copies the mode out of the data buffer, which the item's MinData makes at least
  // one KSPROPERTY_TVAUDIO_S long.
  const auto in = ReadRequest<KSPROPERTY_TVAUDIO_S>(data);
  // Claims decoder usage for this request before the monitor changes the mode.
  AcquireUsageForIrp(irp, kUsageDecoder);
  // A mode the monitor refuses is reported, not swallowed.
  DrvStatus s = monitor->SelectMode(in.Mode);
  if (s == Status::Ok) return STATUS_SUCCESS;
  // BadArgument means the monitor refused this mode and maps to STATUS_INVALID_PARAMETER; any
  // other failure is STATUS_UNSUCCESSFUL.
  return s == Status::BadArgument ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
}

// Returns the monitor's currently available modes in the Mode field of the same structure the mode
// property uses.
NTSTATUS AvailableGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  CTvAudioMonitor* monitor = MonitorOf(irp);
  if (monitor == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  AcquireUsageForIrp(irp, kUsageDecoder);
  uint32_t modes = 0;
  if (monitor->GetAvailableModes(&modes) != Status::Ok) return STATUS_UNSUCCESSFUL;
  static_cast<KSPROPERTY_TVAUDIO_S*>(data)->Mode = modes;
  irp->IoStatus.Information = sizeof(KSPROPERTY_TVAUDIO_S);
  return STATUS_SUCCESS;
}

// Builds the context, claims decoder usage and checks that the device can be found. A context that
// already has settings skips the monitor step.
NTSTATUS Create(PKSFILTER filter, PIRP) {
  auto* context = new CFilterContextBase();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  filter->Context = context;
  bool ok =
      context->AcquireUsage(kUsageDecoder, filter) == Status::Ok && context->GetDevice(filter) != nullptr;
  if (ok && context->settings == nullptr) {
    // If the last byte of the descriptor's reference GUID is kNoFrontEnd, no front end is looked
    // up, so no monitor and no settings record exist and Create fails.
    const GUID* reference = filter->Descriptor != nullptr ? filter->Descriptor->ReferenceGuid : nullptr;
    FrontEndRecord* fe =
        reference != nullptr && reference->Data4[7] != kNoFrontEnd ? context->GetFrontEnd(filter) : nullptr;
    CTvAudioMonitor* monitor = fe != nullptr ? fe->tvAudioMonitor : nullptr;
    if (monitor != nullptr) context->settings = new CTvAudioFilter();
    // ok now also needs the settings record, which is made only when a monitor was found. That
    // keeps monitor non-null in the test below.
    ok = context->settings != nullptr;
    // The first user starts the monitor; a monitor that cannot start leaves
    // the filter open without it.
    if (ok && monitor->AddUser() == 1 && monitor->SetPowerState(kMonitorOn) != Status::Ok)
      monitor->RemoveUser();
  }
  // Any failure frees the context and clears filter->Context, so no pointer to the freed context
  // stays on the filter.
  if (!ok) {
    delete context;
    filter->Context = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Frees the context in every case, but reports STATUS_UNSUCCESSFUL when the front end or its
// monitor can no longer be found.
NTSTATUS Close(PKSFILTER filter, PIRP) {
  auto* context = static_cast<CFilterContextBase*>(filter->Context);
  FrontEndRecord* fe = context != nullptr ? context->GetFrontEnd(filter) : nullptr;
  CTvAudioMonitor* monitor = fe != nullptr ? fe->tvAudioMonitor : nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  // A context with a settings record is the one Create counted as a user. The Users() != 0 test
  // below keeps the count from going under zero when Create's failed start-up already handed that
  // user back.
  if (monitor == nullptr) {
    status = STATUS_UNSUCCESSFUL;
  } else if (context->settings != nullptr) {
    // The last user stops the monitor; one that cannot stop keeps it.
    if (monitor->Users() != 0 && monitor->RemoveUser() == 0 &&
        monitor->SetPowerState(kMonitorOff) != Status::Ok) {
      monitor->AddUser();
    }
  }
  delete context;
  filter->Context = nullptr;
  return status;
}

// MinProperty and MinData are the full structure sizes, so the handlers read and write a whole
// structure without checking lengths themselves. Only the mode property can be set.
const KSPROPERTY_ITEM kTvAudioItems[] = {
    {.PropertyId = KSPROPERTY_TVAUDIO_CAPS,
     .GetPropertyHandler = &CapsGet,
     .MinProperty = sizeof(KSPROPERTY_TVAUDIO_CAPS_S),
     .MinData = sizeof(KSPROPERTY_TVAUDIO_CAPS_S)},
    {.PropertyId = KSPROPERTY_TVAUDIO_MODE,
     .GetPropertyHandler = &ModeGet,
     .MinProperty = sizeof(KSPROPERTY_TVAUDIO_S),
     .MinData = sizeof(KSPROPERTY_TVAUDIO_S),
     .SetPropertyHandler = &ModeSet},
    {.PropertyId = KSPROPERTY_TVAUDIO_CURRENTLY_AVAILABLE_MODES,
     .GetPropertyHandler = &AvailableGet,
     .MinProperty = sizeof(KSPROPERTY_TVAUDIO_S),
     .MinData = sizeof(KSPROPERTY_TVAUDIO_S)},
};
const KSPROPERTY_SET kTvAudioSets[] = {{.Set = &PROPSETID_VIDCAP_TVAUDIO,
                                        .PropertiesCount = std::size(kTvAudioItems),
                                        .PropertyItem = kTvAudioItems}};
const KSAUTOMATION_TABLE kTvAudioAutomation = {.PropertySetsCount = std::size(kTvAudioSets),
                                               .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                               .PropertySets = kTvAudioSets};

// The input carries the tuner's sound medium and the output the TV-audio medium; CapsGet reads
// these back through FirstMediumOf.
const KSPIN_MEDIUM kInputMedium[] = {{kMediumTunerSound, 0, 0}};
const KSPIN_MEDIUM kOutputMedium[] = {{kMediumTvAudioOut, 0, 0}};

const KSPIN_DESCRIPTOR_EX kTvAudioPins[] = {
    MediumOnlyPin(KSPIN_DATAFLOW_IN, kInputMedium, &KSCATEGORY_TVAUDIO),
    MediumOnlyPin(KSPIN_DATAFLOW_OUT, kOutputMedium, &KSCATEGORY_TVAUDIO)};
// The one connection joins filter pin 0 directly to filter pin 1, with no nodes between them.
const KSTOPOLOGY_CONNECTION kTvAudioConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const KSFILTER_DISPATCH kTvAudioDispatch = {.Create = &Create, .Close = &Close};
const GUID kTvAudioCategories[] = {KSCATEGORY_TVAUDIO};

}  // namespace

// kRefTvAudio is the reference GUID whose last byte Create compares with kNoFrontEnd.
const KSFILTER_DESCRIPTOR kTvAudioFilterDescriptor = {.Dispatch = &kTvAudioDispatch,
                                                      .AutomationTable = &kTvAudioAutomation,
                                                      .Version = KSFILTER_DESCRIPTOR_VERSION,
                                                      .Flags = 0,
                                                      .ReferenceGuid = &kRefTvAudio,
                                                      .PinDescriptorsCount = std::size(kTvAudioPins),
                                                      .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                                      .PinDescriptors = kTvAudioPins,
                                                      .CategoriesCount = std::size(kTvAudioCategories),
                                                      .Categories = kTvAudioCategories,
                                                      .ConnectionsCount = std::size(kTvAudioConnections),
                                                      .Connections = kTvAudioConnections};
