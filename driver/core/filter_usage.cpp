// Until the power layer brings the usage arbiter, usage answers as the
// arbiter does while power saving is off (every request succeeds once the
// front end and its power record are known); a route's bookkeeping goes to
// the power record's TrackPin when one is installed, else it is done here on
// the front end's record.
#include "driver/core/filter_usage.h"

#include "driver/core/front_end_power.h"

namespace {

// Slot of each running-pin kind 1..5 in FrontEndRecord::runningProcess, in
// the order a route looks them up.
constexpr uint32_t kRouteLookupKinds[] = {1, 2, 3, 4, 5};

int SlotOfKind(uint32_t kind) {
  for (int i = 0; i < 6; ++i) {
    if (kRunningPinSlotKinds[i] == kind) return i;
  }
  return -1;
}

}  // namespace

NTSTATUS AcquireFilterUsage(CFilterContextBase* context, uint32_t flags, PKSFILTER filter) {
  (void)flags;
  if (context == nullptr || context->closedMarker != 0 || filter == nullptr) return STATUS_UNSUCCESSFUL;
  if (context->usageFrontEnd == nullptr) context->usageFrontEnd = context->GetFrontEnd(filter);
  if (context->usageFrontEnd == nullptr) return STATUS_UNSUCCESSFUL;
  context->power = context->usageFrontEnd->power;  // the record may come and go
  if (context->power == nullptr || context->power->status != Status::Ok) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS AcquireFilterUsageForIrp(PIRP irp, uint32_t flags) {
  if (irp == nullptr) return static_cast<NTSTATUS>(Status::NullPointer);
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr) return static_cast<NTSTATUS>(Status::NoMemory);
  if (filter->Context == nullptr) return STATUS_SUCCESS;
  return AcquireFilterUsage(static_cast<CFilterContextBase*>(filter->Context), flags, filter);
}

void TrackTunerRoute(FrontEndRecord* frontEnd, PVOID process, uint32_t removing) {
  if (frontEnd != nullptr && frontEnd->power != nullptr && g_pinStateSteps.trackPin != nullptr) {
    g_pinStateSteps.trackPin(frontEnd->power, process, kTunerRoutePinKind, removing);
    return;
  }
  if (frontEnd == nullptr || frontEnd->power == nullptr || frontEnd->power->status != Status::Ok ||
      frontEnd->power->pinBookkeeping == 0) {
    return;
  }
  if (removing != 0) {
    if (frontEnd->tunerRunningProcess == process) frontEnd->tunerRunningProcess = nullptr;
    return;
  }
  if (frontEnd->tunerRunningProcess != nullptr) return;
  frontEnd->tunerRunningProcess = process;
  for (uint32_t kind : kRouteLookupKinds) {
    const int slot = SlotOfKind(kind);
    if (slot >= 0 && frontEnd->runningProcess[slot] == process) {
      frontEnd->tunerRunningKind = kind;
      return;
    }
  }
  frontEnd->tunerRunningProcess = nullptr;
}
