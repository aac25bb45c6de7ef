/*
 * Creates, binds and destroys the context object of each encoder filter. EncoderFilterCreate
 * allocates a CEncoderFilter and calls Initialize, which finds the stream kind by matching the
 * descriptor's reference GUID against the front end's four kept encoder filter GUIDs, then builds
 * the settings record and starts the worker; any failure deletes the context and fails the create.
 * EncoderFilterClose detaches the context from the filter before deleting it, and the destructor
 * releases the worker before the settings record.
 */
#include "driver/filters/encoder_filter.h"

#include "driver/filters/encoder_worker.h"
#include "driver/frontend/encoder_chip.h"
#include "platform/ks/ks_guids.h"

namespace {

constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;

// Which of the front end's encoder reference GUIDs the filter was made
// from: the slots in the order the factory maker filled them.
constexpr uint32_t kSlotKinds[4] = {EncoderStreamKind::Aes, EncoderStreamKind::Ves, EncoderStreamKind::Ps,
                                    EncoderStreamKind::Ts};

}  // namespace

// Releases the worker before deleting the settings record, then puts index and kind back to their
// unbound values.
CEncoderFilter::~CEncoderFilter() {
  ReleaseWorker();
  delete settings;
  settings = nullptr;
  frontEndIndex = kEncoderFrontEndUnbound;
  streamKind = EncoderStreamKind::Unknown;
}

CEncoderWorker* CEncoderFilter::GetEncoderWorker() {
  return worker;
}

// A null request, or a filter without a context, gives null; the cast assumes the Context was set
// by EncoderFilterCreate.
CEncoderFilter* CEncoderFilter::FromIrp(PIRP irp) {
  PKSFILTER ksFilter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  return ksFilter != nullptr ? static_cast<CEncoderFilter*>(ksFilter->Context) : nullptr;
}

IEncoderChip* CEncoderFilter::EncoderChip() const {
  return frontEnd != nullptr ? frontEnd->encoderChip : nullptr;
}

// The filter's control mutex is held only for the lookup; pin type 0 is the output because every
// encoder descriptor lists its output pin first.
PKSPIN CEncoderFilter::OutputPin() const {
  if (filter == nullptr) return nullptr;
  KsFilterAcquireControl(filter);
  PKSPIN pin = KsFilterGetFirstChildPin(filter, 0);
  KsFilterReleaseControl(filter);
  return pin;
}

bool CEncoderFilter::OutputRunning() const {
  PKSPIN pin = OutputPin();
  return pin != nullptr && pin->ClientState == KSSTATE_RUN;
}

NTSTATUS CEncoderFilter::Initialize(PKSFILTER ksFilter) {
  // A context that already has settings is refused, so Initialize binds a context once.
  if (AcquireUsage(1, ksFilter) != Status::Ok || ksFilter->Descriptor == nullptr ||
      ksFilter->Descriptor->ReferenceGuid == nullptr || GetDevice(ksFilter) == nullptr ||
      settings != nullptr) {
    return kUnsuccessful;
  }
  FrontEndRecord* record = GetFrontEnd(ksFilter);
  if (record == nullptr || record->index == kEncoderFrontEndUnbound) return kUnsuccessful;
  const GUID& reference = *ksFilter->Descriptor->ReferenceGuid;
  uint32_t kind = EncoderStreamKind::Unknown;
  // The first slot whose GUID equals the reference wins, and an empty slot compares as GUID_NULL;
  // a reference kept in slot 2, for example, yields kind Ps.
  for (uint32_t slot = 0; slot < 4; ++slot) {
    const GUID* kept = record->encoderFilterGuids[slot];
    if (reference == (kept != nullptr ? *kept : GUID_NULL)) {
      kind = kSlotKinds[slot];
      break;
    }
  }
  if (kind == EncoderStreamKind::Unknown) return kUnsuccessful;
  filter = ksFilter;
  frontEndIndex = record->index;
  streamKind = kind;

  settings = new EncoderFilterSettings(frontEndIndex, streamKind);
  if (settings == nullptr) return kNoResources;
  const NTSTATUS started = StartWorker();
  // On failure the settings and worker are dropped again, and only a no-resources status passes
  // through unchanged.
  if (started != STATUS_SUCCESS) {
    delete settings;
    settings = nullptr;
    ReleaseWorker();
    return started == kNoResources ? kNoResources : kUnsuccessful;
  }
  return STATUS_SUCCESS;
}

// An existing worker is reused; any failing status from its Start comes back as unsuccessful.
NTSTATUS CEncoderFilter::StartWorker() {
  if (worker == nullptr) {
    worker = new CEncoderWorker();
    if (worker == nullptr) return kNoResources;
  }
  return worker->Start(filter) == STATUS_SUCCESS ? STATUS_SUCCESS : kUnsuccessful;
}

void CEncoderFilter::ReleaseWorker() {
  delete worker;
  worker = nullptr;
}

NTSTATUS EncoderFilterCreate(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr) return kUnsuccessful;
  auto* context = new CEncoderFilter();
  if (context == nullptr) return kNoResources;
  if (context->Initialize(filter) != STATUS_SUCCESS) {
    delete context;
    return kUnsuccessful;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

NTSTATUS EncoderFilterClose(PKSFILTER filter, PIRP irp) {
  if (filter == nullptr || irp == nullptr || filter->Context == nullptr) return kUnsuccessful;
  auto* context = static_cast<CEncoderFilter*>(filter->Context);
  filter->Context = nullptr;
  delete context;  // the worker, then the settings record
  return STATUS_SUCCESS;
}
