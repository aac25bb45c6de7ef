// BDA support library stand-in: factories with a filter template, filter
// binding and the change set of every filter.
#include "platform/ks/ks_internal.h"

using namespace ksi;

namespace {

Filter* FilterOfIrp(PIRP irp) {
  return OwnerOf<Filter>(KsGetFilterFromIrp(irp), KsObjectTypeFilter);
}

// Linear scan for an exact ordered match, so pairing input 0 with output 1 does not admit input 1
// with output 0; a template with no pairs admits nothing.
bool Paired(const BDA_FILTER_TEMPLATE* t, ULONG input, ULONG output) {
  for (ULONG i = 0; i < t->ulcPinPairs; ++i) {
    if (t->pPinPairs[i].ulInputPin == input && t->pPinPairs[i].ulOutputPin == output) return true;
  }
  return false;
}

}  // namespace

namespace ksi {

void ResetBda(Filter* filter) {
  // Value-initialising the state drops the template binding together with the pending and
  // committed pair lists.
  filter->bda = BdaState{};
}

}  // namespace ksi

NTSTATUS BdaCreateFilterFactoryEx(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initialFilterDescriptor,
                                  const BDA_FILTER_TEMPLATE* bdaFilterTemplate,
                                  PKSFILTERFACTORY* filterFactory) {
  if (device == nullptr || initialFilterDescriptor == nullptr || bdaFilterTemplate == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PKSFILTERFACTORY factory = nullptr;
  NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, initialFilterDescriptor, nullptr,
                                          nullptr, 0, nullptr, nullptr, &factory);
  if (!NT_SUCCESS(status)) return status;
  // The factory keeps only the pointer, which BdaInitFilter falls back on when it is given no
  // template.
  OwnerOf<Factory>(factory, KsObjectTypeFilterFactory)->bdaTemplate = bdaFilterTemplate;
  // The out parameter is optional; BdaCreateFilterFactory passes null.
  if (filterFactory != nullptr) *filterFactory = factory;
  return STATUS_SUCCESS;
}

NTSTATUS BdaCreateFilterFactory(PKSDEVICE device, const KSFILTER_DESCRIPTOR* initialFilterDescriptor,
                                const BDA_FILTER_TEMPLATE* bdaFilterTemplate) {
  return BdaCreateFilterFactoryEx(device, initialFilterDescriptor, bdaFilterTemplate, nullptr);
}

NTSTATUS BdaFilterFactoryUpdateCacheData(PKSFILTERFACTORY filterFactory,
                                         const KSFILTER_DESCRIPTOR* filterDescriptor) {
  return KsFilterFactoryUpdateCacheData(filterFactory, filterDescriptor);
}

NTSTATUS BdaInitFilter(PKSFILTER ksFilter, const BDA_FILTER_TEMPLATE* bdaFilterTemplate) {
  Filter* filter = OwnerOf<Filter>(ksFilter, KsObjectTypeFilter);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  // A template passed here wins over the factory's.
  const BDA_FILTER_TEMPLATE* t =
      bdaFilterTemplate != nullptr ? bdaFilterTemplate : filter->factory->bdaTemplate;
  if (t == nullptr) return STATUS_INVALID_PARAMETER;
  filter->bda.filterTemplate = t;
  return STATUS_SUCCESS;
}

NTSTATUS BdaCreateTopology(PKSFILTER ksFilter, ULONG inputPinId, ULONG outputPinId) {
  Filter* filter = OwnerOf<Filter>(ksFilter, KsObjectTypeFilter);
  // Topologies need a bound template, so BdaInitFilter must come first.
  if (filter == nullptr || filter->bda.filterTemplate == nullptr) return STATUS_INVALID_PARAMETER;
  if (!Paired(filter->bda.filterTemplate, inputPinId, outputPinId)) return STATUS_INVALID_PARAMETER;
  // The pair is only recorded as pending; nothing reaches committed until BdaCommitChanges, and a
  // repeated pair is stored twice.
  filter->bda.pending.emplace_back(inputPinId, outputPinId);
  return STATUS_SUCCESS;
}

NTSTATUS BdaStartChanges(PIRP irp) {
  Filter* filter = FilterOfIrp(irp);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  // Only pending changes go; pairs committed earlier stay.
  filter->bda.pending.clear();
  return STATUS_SUCCESS;
}

NTSTATUS BdaCheckChanges(PIRP irp) {
  Filter* filter = FilterOfIrp(irp);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  // Each pending pair is checked again against the current template, which a later BdaInitFilter
  // may have swapped; an empty change set passes even on a filter with no template.
  for (auto [input, output] : filter->bda.pending) {
    if (filter->bda.filterTemplate == nullptr || !Paired(filter->bda.filterTemplate, input, output)) {
      return STATUS_INVALID_DEVICE_REQUEST;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS BdaCommitChanges(PIRP irp) {
  Filter* filter = FilterOfIrp(irp);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  // Commit runs the same check first, so one refused pair leaves both lists as they were.
  NTSTATUS status = BdaCheckChanges(irp);
  if (!NT_SUCCESS(status)) return status;
  auto& committed = filter->bda.committed;
  // Committed pairs accumulate across commits in commit order.
  committed.insert(committed.end(), filter->bda.pending.begin(), filter->bda.pending.end());
  filter->bda.pending.clear();
  return STATUS_SUCCESS;
}

NTSTATUS BdaGetChangeState(PIRP irp, PBDA_CHANGE_STATE changeState) {
  Filter* filter = FilterOfIrp(irp);
  if (filter == nullptr || changeState == nullptr) return STATUS_INVALID_PARAMETER;
  *changeState = filter->bda.pending.empty() ? BDA_CHANGES_COMPLETE : BDA_CHANGES_PENDING;
  return STATUS_SUCCESS;
}
