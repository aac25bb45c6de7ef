/*
 * Serves the video crossbar property set (caps, pin info, can-route, route) on a filter whose
 * context keeps a CCrossbarFilter in its settings. Each handler resolves the IRP to filter,
 * context and that state, then forwards the request's indices. CCrossbarFilter numbers a
 * CCrossbarModel's pins with inputs first and outputs after them. A route is made by handing the
 * input's decoder value to the front end's video or audio adapter and recording the input in
 * model->routing, with mute standing for "no input" on the audio output. CrossbarFilterCreate
 * builds the context and state, refuses a filter with no front end, and can route the tuner input
 * at open.
 */
#include "driver/filters/crossbar_filter.h"

#include <cstring>
#include <iterator>

#include "driver/adapters/decoder_adapters.h"
#include "driver/device/driver_state.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/filters/tuner_common.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

// The "no input" index: as the input to the audio output it means mute, and RouteGet answers it
// when nothing can be read or the audio is muted.
constexpr ULONG kNone = CCrossbarModel::kNone;
// The front-end index no filter of ours names.
constexpr uint8_t kNoFrontEnd = 255;
// Mute and unmute whatever the decoder's output path.
constexpr uint32_t kMuteKind = 32;

// Null-safe, so handlers can chain it straight after KsGetFilterFromIrp.
CFilterContextBase* ContextOf(PKSFILTER filter) {
  return filter != nullptr ? static_cast<CFilterContextBase*>(filter->Context) : nullptr;
}

// The filter, its context and the crossbar state of a request.
struct Request {
  PKSFILTER filter = nullptr;
  CFilterContextBase* context = nullptr;
  CCrossbarFilter* state = nullptr;
};

// Each step tolerates a null from the one before. It returns true only when crossbar state was
// found, and it may leave filter and context set on false.
bool Resolve(PIRP irp, Request* r) {
  r->filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  r->context = ContextOf(r->filter);
  r->state = r->context != nullptr ? static_cast<CCrossbarFilter*>(r->context->settings) : nullptr;
  return r->state != nullptr;
}

// The get handlers write only what they answer; the rest of the caller's
// data stays as it came.
NTSTATUS CapsGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<KSPROPERTY_CROSSBAR_CAPS_S*>(data);
  NTSTATUS status = r.state->Caps(&out->NumberOfInputs, &out->NumberOfOutputs);
  // Information is the whole struct even when Caps failed.
  irp->IoStatus.Information = sizeof *out;
  return status;
}

NTSTATUS PinInfoGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  // The direction is the caller's word, not yet a KSPIN_DATAFLOW: read and
  // echoed as a u32.
  constexpr size_t kDirection = sizeof(KSPROPERTY);
  ULONG direction;
  ULONG index;
  std::memcpy(&direction, reinterpret_cast<const uint8_t*>(request) + kDirection, sizeof direction);
  std::memcpy(&index, reinterpret_cast<const uint8_t*>(request) + kDirection + sizeof direction,
              sizeof index);
  auto* out = static_cast<KSPROPERTY_CROSSBAR_PININFO_S*>(data);
  std::memcpy(reinterpret_cast<uint8_t*>(out) + kDirection, &direction, sizeof direction);
  out->Index = index;
  NTSTATUS status =
      r.state->PinInfo(r.filter, direction, index, &out->PinType, &out->RelatedPinIndex, &out->Medium);
  irp->IoStatus.Information = sizeof *out;
  return status;
}

NTSTATUS CanRouteGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  // The pins come from the request copy; only CanRoute is written into the caller's data.
  const auto in = ReadRequest<KSPROPERTY_CROSSBAR_ROUTE_S>(request);
  auto* out = static_cast<KSPROPERTY_CROSSBAR_ROUTE_S*>(data);
  NTSTATUS status = r.state->CanRoute(in.IndexInputPin, in.IndexOutputPin, &out->CanRoute);
  irp->IoStatus.Information = sizeof *out;
  return status;
}

NTSTATUS RouteGetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  const auto in = ReadRequest<KSPROPERTY_CROSSBAR_ROUTE_S>(request);
  auto* out = static_cast<KSPROPERTY_CROSSBAR_ROUTE_S*>(data);
  // RouteGet needs the context and filter to reach the front end's audio adapter when the output
  // asked for is the audio one.
  NTSTATUS status =
      r.state->RouteGet(r.context, r.filter, in.IndexOutputPin, &out->IndexInputPin, &out->CanRoute);
  irp->IoStatus.Information = sizeof *out;
  return status;
}

NTSTATUS RouteSetHandler(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  // A set carries its values in the data.
  auto* route = static_cast<KSPROPERTY_CROSSBAR_ROUTE_S*>(data);
  // The caller's process goes along for the power record's pin tracking. CanRoute is written back
  // into the caller's data, and no Information is set here.
  return r.state->RouteSet(r.context, r.filter, route->IndexInputPin, route->IndexOutputPin,
                           PsGetCurrentProcess(), &route->CanRoute);
}

// MinProperty and MinData are both the struct sizes, so the kernel-streaming layer refuses shorter
// buffers before a handler runs. Only the route item takes a set.
const KSPROPERTY_ITEM kCrossbarItems[] = {
    {.PropertyId = KSPROPERTY_CROSSBAR_CAPS,
     .GetPropertyHandler = &CapsGet,
     .MinProperty = sizeof(KSPROPERTY_CROSSBAR_CAPS_S),
     .MinData = sizeof(KSPROPERTY_CROSSBAR_CAPS_S)},
    {.PropertyId = KSPROPERTY_CROSSBAR_PININFO,
     .GetPropertyHandler = &PinInfoGet,
     .MinProperty = sizeof(KSPROPERTY_CROSSBAR_PININFO_S),
     .MinData = sizeof(KSPROPERTY_CROSSBAR_PININFO_S)},
    {.PropertyId = KSPROPERTY_CROSSBAR_CAN_ROUTE,
     .GetPropertyHandler = &CanRouteGet,
     .MinProperty = sizeof(KSPROPERTY_CROSSBAR_ROUTE_S),
     .MinData = sizeof(KSPROPERTY_CROSSBAR_ROUTE_S)},
    {.PropertyId = KSPROPERTY_CROSSBAR_ROUTE,
     .GetPropertyHandler = &RouteGetHandler,
     .MinProperty = sizeof(KSPROPERTY_CROSSBAR_ROUTE_S),
     .MinData = sizeof(KSPROPERTY_CROSSBAR_ROUTE_S),
     .SetPropertyHandler = &RouteSetHandler},
};
const KSPROPERTY_SET kCrossbarSets[] = {
    {.Set = &PROPSETID_VIDCAP_CROSSBAR,
     .PropertiesCount = std::size(kCrossbarItems),
     .PropertyItem = kCrossbarItems},
};
// A single property set, with items of the plain KSPROPERTY_ITEM size.
const KSAUTOMATION_TABLE kCrossbarAutomation = {.PropertySetsCount = std::size(kCrossbarSets),
                                                .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                                .PropertySets = kCrossbarSets};
const KSFILTER_DISPATCH kCrossbarDispatch = {.Create = &CrossbarFilterCreate, .Close = &CrossbarFilterClose};
const GUID kCrossbarCategories[] = {KSCATEGORY_CROSSBAR};
// The crossbar filter under the crossbar category, carrying the kRefCrossbar reference GUID.
const KSFILTER_DESCRIPTOR kCrossbarTemplate = {.Dispatch = &kCrossbarDispatch,
                                               .AutomationTable = &kCrossbarAutomation,
                                               .Version = KSFILTER_DESCRIPTOR_VERSION,
                                               .Flags = 0,
                                               .ReferenceGuid = &kRefCrossbar,
                                               .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                               .CategoriesCount = std::size(kCrossbarCategories),
                                               .Categories = kCrossbarCategories};

}  // namespace

const KSFILTER_DESCRIPTOR& CrossbarFilterTemplate() {
  return kCrossbarTemplate;
}

// status is Ok whenever a model is given, even when the model itself is not Ok. The pin counts are
// then 0, so Caps succeeds with 0 inputs and 0 outputs and every pin index is out of range.
CCrossbarFilter::CCrossbarFilter(uint32_t frontEndIndex_, CCrossbarModel* model_)
    : frontEndIndex(frontEndIndex_), model(model_) {
  status = model_ != nullptr ? Status::Ok : Status::NotInitialised;
  const bool usable = model_ != nullptr && model_->Status() == Status::Ok;
  inputCount = usable ? model_->InputPins() : 0;
  outputCount = usable ? model_->OutputPins() : 0;
}

NTSTATUS CCrossbarFilter::Caps(ULONG* inputs, ULONG* outputs) const {
  if (status != Status::Ok) return STATUS_UNSUCCESSFUL;
  *inputs = inputCount;
  *outputs = outputCount;
  return STATUS_SUCCESS;
}

// Maps the caller's direction-relative index to the model's pin number: with 3 inputs, output 1 is
// model pin 4. An output's related pin is converted back to an output-relative index (related pin
// 4 gives 1), while an input's is returned as the model number.
NTSTATUS CCrossbarFilter::PinInfo(PKSFILTER filter, ULONG direction, ULONG index, ULONG* pinType,
                                  ULONG* related, KSPIN_MEDIUM* medium) const {
  if (status != Status::Ok) return STATUS_UNSUCCESSFUL;
  uint32_t pin;
  if (direction == KSPIN_DATAFLOW_IN && index < inputCount) {
    pin = index;
  } else if (direction == KSPIN_DATAFLOW_OUT && index < outputCount) {
    pin = inputCount + index;
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  CrossbarPinInfo info{};
  if (model->GetPinInfo(pin, &info) != Status::Ok) return STATUS_UNSUCCESSFUL;
  // The medium the factory made unique for this card and front end.
  if (!FirstMediumOf(filter, pin, medium)) return STATUS_UNSUCCESSFUL;
  *pinType = info.connectorType;
  *related = direction == KSPIN_DATAFLOW_OUT ? info.relatedPin - inputCount : info.relatedPin;
  return STATUS_SUCCESS;
}

// Mute, meaning kNone to the audio output, can always be routed. A real input can be routed only
// to the output that the model ties it to, converted to an output-relative index by subtracting
// inputCount. Any other pair answers 0 with success; a failed model lookup answers 0 with failure.
NTSTATUS CCrossbarFilter::CanRoute(ULONG input, ULONG output, ULONG* canRoute) const {
  if (status != Status::Ok) return STATUS_UNSUCCESSFUL;
  if (input == kNone && output == audioOutputIndex) {
    *canRoute = 1;  // muting
    return STATUS_SUCCESS;
  }
  if (input < inputCount && output <= audioOutputIndex) {
    CrossbarPinInfo info{};
    if (model->GetPinInfo(input, &info) != Status::Ok) {
      *canRoute = 0;
      return STATUS_UNSUCCESSFUL;
    }
    *canRoute = info.outputPin - inputCount == output ? 1 : 0;
    return STATUS_SUCCESS;
  }
  *canRoute = 0;
  return STATUS_SUCCESS;
}

// Answers the input the routing table holds, or kNone without a usable table, and always reports
// 1. For the audio output it also asks the decoder's mute state, and a muted output answers kNone.
// A missing front end or audio adapter fails after *input and *canRoute are already written.
NTSTATUS CCrossbarFilter::RouteGet(CFilterContextBase* context, PKSFILTER filter, ULONG output, ULONG* input,
                                   ULONG* canRoute) {
  if (status != Status::Ok || output >= outputCount) return STATUS_UNSUCCESSFUL;
  const bool usable = model != nullptr && model->Status() == Status::Ok && model->routing != nullptr;
  *input = usable ? model->routing[output] : kNone;
  *canRoute = 1;
  if (output != audioOutputIndex) return STATUS_SUCCESS;
  FrontEndRecord* fe =
      context != nullptr && context->GetDevice(filter) != nullptr ? context->GetFrontEnd(filter) : nullptr;
  if (fe == nullptr || fe->audioAdapter == nullptr) return STATUS_UNSUCCESSFUL;
  // A mute state the decoder cannot report counts as not muted: the routed
  // input is still the one the table holds.
  int32_t muted = 0;
  fe->audioAdapter->GetValue(kAudioMute, 0, &muted);
  if (muted != 0) *input = kNone;
  return STATUS_SUCCESS;
}

// CanRoute starts at 0 and becomes 1 only when a route or mute is made. An index out of range
// returns success with 0 and nothing changed. Decoder usage is acquired on every call, before any
// adapter is touched.
NTSTATUS CCrossbarFilter::RouteSet(CFilterContextBase* context, PKSFILTER filter, ULONG input, ULONG output,
                                   PVOID process, ULONG* canRoute) {
  *canRoute = 0;
  if (status != Status::Ok || context == nullptr || context->GetDevice(filter) == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The front-end record is looked up once and kept in the state; later calls reuse it.
  if (record == nullptr) record = context->GetFrontEnd(filter);
  if (record == nullptr || record->power == nullptr) return STATUS_UNSUCCESSFUL;
  if (context->AcquireUsage(kUsageDecoder, filter) != Status::Ok) return STATUS_UNSUCCESSFUL;

  if (input == kNone && output == audioOutputIndex) {
    if (record->audioAdapter == nullptr || record->audioAdapter->SetMute(1, kMuteKind) != Status::Ok) {
      return STATUS_UNSUCCESSFUL;
    }
    *canRoute = 1;
    return STATUS_SUCCESS;
  }
  if (input >= inputCount || output >= outputCount) return STATUS_SUCCESS;  // nothing to route
  CrossbarPinInfo info{};
  if (model->GetPinInfo(input, &info) != Status::Ok) return STATUS_UNSUCCESSFUL;
  // The route is made as asked: the pin's decoder value goes to the output's
  // side even when CAN_ROUTE would deny the pair (the system's crossbar asks
  // it before every route).

  if (output == videoOutputIndex) {
    if (record->videoAdapter == nullptr || record->videoAdapter->SetInput(info.decoderValue) != Status::Ok) {
      return STATUS_UNSUCCESSFUL;
    }
    // The table changes only after the video adapter took the input.
    model->routing[videoOutputIndex] = input;
    CrossbarPinInfo routed{};
    model->GetPinInfo(model->routing[videoOutputIndex], &routed);
    if (record->power == nullptr) return STATUS_UNSUCCESSFUL;
    // The power record tracks the route pin for this process: 0 when the routed pin's connector is
    // PhysConn_Video_Tuner, 1 for any other.
    record->power->TrackPin(process, kTunerRoutePinKind,
                            routed.connectorType == PhysConn_Video_Tuner ? 0 : 1);
    *canRoute = 1;
    return STATUS_SUCCESS;
  }

  if (record->audioAdapter == nullptr) return STATUS_UNSUCCESSFUL;
  const DrvStatus source = record->audioAdapter->SetSource(info.decoderValue);
  // The table and the unmute are updated even when SetSource failed. The result reports failure if
  // either step failed, after the monitor was told to reapply.
  model->routing[audioOutputIndex] = input;
  const DrvStatus unmute = record->audioAdapter->SetMute(0, kMuteKind);
  *canRoute = 1;
  if (record->tvAudioMonitor != nullptr) record->tvAudioMonitor->ForceReapply();
  return source == Status::Ok && unmute == Status::Ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The front-end index comes from byte 7 of the descriptor's reference GUID, or kNoFrontEnd without
// one. The chain short-circuits, so GetFrontEnd runs only after usage, device and index passed.
// Settings are made only when the context has none, and any failure deletes the context and clears
// filter->Context.
NTSTATUS CrossbarFilterCreate(PKSFILTER filter, PIRP) {
  auto* context = new CFilterContextBase();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  filter->Context = context;
  FrontEndRecord* fe = nullptr;
  const GUID* reference = filter->Descriptor != nullptr ? filter->Descriptor->ReferenceGuid : nullptr;
  const uint8_t index = reference != nullptr ? reference->Data4[7] : kNoFrontEnd;
  bool ok = context->AcquireUsage(kUsageDecoder, filter) == Status::Ok &&
            context->GetDevice(filter) != nullptr && index != kNoFrontEnd &&
            (fe = context->GetFrontEnd(filter)) != nullptr;
  if (ok && context->settings == nullptr) {
    context->settings = new CCrossbarFilter(index, fe->crossbar);
    ok = context->settings != nullptr;
  }
  if (!ok) {
    delete context;
    filter->Context = nullptr;
    return STATUS_UNSUCCESSFUL;
  }

  // A Media Center graph (version 5 on) expects the tuner routed when it
  // opens the crossbar, unless another process is already running this front
  // end. Earlier Media Center versions route for themselves.
  PVOID caller = PsGetCurrentProcess();
  auto* state = static_cast<CCrossbarFilter*>(context->settings);
  // Routes only when g_mceVariant is nonzero and no other process is the front end's first running
  // one.
  if (g_mceVariant != 0 && (fe->firstRunningProcess == nullptr || fe->firstRunningProcess == caller)) {
    // The first input with a tuner connector goes to the video output and its related pin to the
    // audio output. The RouteSet results are ignored, so the open still succeeds when a route
    // fails.
    for (uint32_t pin = 0; pin < state->inputCount; ++pin) {
      CrossbarPinInfo info{};
      if (state->model->GetPinInfo(pin, &info) != Status::Ok || info.connectorType != PhysConn_Video_Tuner) {
        continue;
      }
      ULONG canRoute = 0;
      state->RouteSet(context, filter, pin, state->videoOutputIndex, caller, &canRoute);
      state->RouteSet(context, filter, info.relatedPin, state->audioOutputIndex, caller, &canRoute);
      break;
    }
  }
  return STATUS_SUCCESS;
}

// Deletes the context that Create made; ContextOf returns null for a null filter, which delete
// tolerates.
NTSTATUS CrossbarFilterClose(PKSFILTER filter, PIRP) {
  delete ContextOf(filter);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}
