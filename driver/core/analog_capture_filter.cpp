/*
 * Provides the kernel-streaming filter context for analog capture: the Create dispatch allocates a
 * CAnalogCaptureFilter, initializes it and stores it in the filter's Context, and the Close
 * dispatch deletes it again. Lookups from a filter or from one of its pins reach the context
 * through that Context field and return null once it is cleared or marked closed. The context owns
 * the encoder worker and the property-set contexts, which its destructor deletes.
 * CopyFilterDataRange copies a data range out while holding the filter's control mutex.
 */
#include "driver/core/analog_capture_filter.h"

#include <cstring>

#include "driver/core/encoder_worker.h"

// Deletes each owned context and clears its pointer, so stale reads after destruction see null
// rather than freed memory.
CAnalogCaptureFilter::~CAnalogCaptureFilter() {
  delete eventContext;
  eventContext = nullptr;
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

// Keeps the KS filter and allocates the settings block; a null allocation is the only failure
// reported.
NTSTATUS CAnalogCaptureFilter::Initialize(PKSFILTER filter, PIRP) {
  ksFilter = filter;
  settings = new AnalogVideoSettings();
  return settings != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// A context whose closedMarker equals kClosed is treated like a missing one, so callers get null
// either way.
CAnalogCaptureFilter* AnalogCaptureFilterOf(PKSFILTER filter) {
  if (filter == nullptr || filter->Context == nullptr) return nullptr;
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

// Context is stored only after Initialize succeeds, so lookups never see a half-built object; a
// failed Initialize deletes it and reports STATUS_UNSUCCESSFUL whatever status it returned.
NTSTATUS AnalogCaptureFilterCreate(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr) return STATUS_UNSUCCESSFUL;
  auto* context = new CAnalogCaptureFilter();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (context->Initialize(filter, irp) != STATUS_SUCCESS) {
    delete context;
    return STATUS_UNSUCCESSFUL;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

NTSTATUS AnalogCaptureFilterClose(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr || filter->Context == nullptr) return STATUS_UNSUCCESSFUL;
  delete static_cast<CAnalogCaptureFilter*>(filter->Context);
  // Clearing Context makes AnalogCaptureFilterOf return null for this filter from now on.
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

const KSFILTER_DISPATCH kAnalogCaptureFilterDispatch = {.Create = AnalogCaptureFilterCreate,
                                                        .Close = AnalogCaptureFilterClose};
// Both automation tables are empty, so these filters expose no properties, methods or events
// through them.
const KSAUTOMATION_TABLE kAnalogCaptureAutomation = {};
const KSAUTOMATION_TABLE kAnalogCaptureHdAutomation = {};

ULONG CopyFilterDataRange(PKSFILTER filter, const KSDATARANGE* range, void* out, ULONG size) {
  if (filter == nullptr || range == nullptr || out == nullptr) return 0;
  KsFilterAcquireControl(filter);
  // Copies at most the caller's size: a FormatSize of 88 with size 64 copies and returns 64. Null
  // arguments return 0 without taking the control mutex.
  const ULONG bytes = range->FormatSize < size ? range->FormatSize : size;
  std::memcpy(out, range, bytes);
  KsFilterReleaseControl(filter);
  return bytes;
}
