// Kernel streaming's own property sets: on filters the pin factories
// (instances, flow, ranges, intersection, mediums, category) and the
// topology; on pins the connection (state, format, framing) and the master
// clock. A driver's item with the same set and id comes first.
#include <cstring>

#include "platform/ks/ks_internal.h"

using namespace ksi;

namespace {

// Reads the output buffer length of the current request, which the handlers here use as the size
// of the caller's data buffer.
ULONG OutputLength(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// An answer of `size` bytes: a size query (output 0), too short, or copied.
NTSTATUS Answer(PIRP irp, PVOID data, const void* bytes, ULONG size) {
  ULONG length = OutputLength(irp);
  if (length == 0 && size != 0) {
    irp->IoStatus.Information = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (length < size) {
    irp->IoStatus.Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (size != 0) std::memcpy(data, bytes, size);
  irp->IoStatus.Information = size;
  return STATUS_SUCCESS;
}

// Rounds up to a multiple of 8 so that each range in a KSMULTIPLE_ITEM list starts 8-byte aligned.
// For example, 41 becomes (41 + 7) & ~7 = 48, and 40 stays 40.
ULONG Align8(ULONG n) {
  return (n + 7u) & ~7u;
}

Filter* FilterOf(PIRP irp) {
  return OwnerOf<Filter>(KsGetFilterFromIrp(irp), KsObjectTypeFilter);
}

Pin* PinOf(PIRP irp) {
  return OwnerOf<Pin>(KsGetPinFromIrp(irp), KsObjectTypePin);
}

// Returns null when the request did not come through a filter. Otherwise it reads PinId from the
// request as a KSP_PIN. This is why every item that uses it declares sizeof(KSP_PIN) as its
// minimum property size.
const KSPIN_DESCRIPTOR_EX* RequestedPin(PIRP irp, PKSIDENTIFIER request) {
  Filter* filter = FilterOf(irp);
  if (filter == nullptr) return nullptr;
  return PinDescriptor(filter->shell.object.Descriptor, reinterpret_cast<PKSP_PIN>(request)->PinId);
}

// Answers with the raw bytes of one fixed-size value, including the size-query and too-short cases
// from Answer.
template <class T>
NTSTATUS AnswerValue(PIRP irp, PVOID data, const T& value) {
  return Answer(irp, data, &value, sizeof value);
}

// --- KSPROPSETID_Pin -------------------------------------------------------
NTSTATUS PinCInstances(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  // A non-null descriptor means FilterOf succeeded inside RequestedPin, so the filter dereference
  // below does not need its own null check.
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  Filter* filter = FilterOf(irp);
  // Reports the possible instance count from the descriptor and the current count from the
  // filter's open pins of that id.
  KSPIN_CINSTANCES value{pin->InstancesPossible,
                         ULONG(filter->pins[reinterpret_cast<PKSP_PIN>(request)->PinId].size())};
  return AnswerValue(irp, data, value);
}

NTSTATUS PinCTypes(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Filter* filter = FilterOf(irp);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  return AnswerValue(irp, data, filter->shell.object.Descriptor->PinDescriptorsCount);
}

NTSTATUS PinDataFlow(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  return AnswerValue(irp, data, ULONG(pin->PinDescriptor.DataFlow));
}

NTSTATUS PinCommunication(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  return AnswerValue(irp, data, ULONG(pin->PinDescriptor.Communication));
}

NTSTATUS PinNecessary(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  return AnswerValue(irp, data, pin->InstancesNecessary);
}

NTSTATUS PinCategory(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  // A pin without a category answers STATUS_NOT_FOUND rather than a zero GUID.
  if (pin->PinDescriptor.Category == nullptr) return STATUS_NOT_FOUND;
  return AnswerValue(irp, data, *pin->PinDescriptor.Category);
}

NTSTATUS PinDataRanges(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  // The list starts with room for the KSMULTIPLE_ITEM header, which is filled in once the total
  // size is known. Null ranges are skipped and not counted. Padding bytes stay zero because resize
  // value-initialises them. For two ranges of 40 and 44 bytes the list is 8 + 40 + 48 = 96 bytes,
  // and the header holds Size 96 and Count 2.
  std::vector<UCHAR> list(sizeof(KSMULTIPLE_ITEM));
  ULONG count = 0;
  for (ULONG i = 0; i < pin->PinDescriptor.DataRangesCount; ++i) {
    const KSDATARANGE* range = pin->PinDescriptor.DataRanges[i];
    if (range == nullptr) continue;
    size_t at = list.size();
    list.resize(at + Align8(range->FormatSize));
    std::memcpy(list.data() + at, range, range->FormatSize);
    ++count;
  }
  KSMULTIPLE_ITEM head{ULONG(list.size()), count};
  std::memcpy(list.data(), &head, sizeof head);
  return Answer(irp, data, list.data(), ULONG(list.size()));
}

NTSTATUS PinMediums(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  // Mediums have a fixed size, so they are packed without padding after the header, and Size
  // includes the header itself.
  ULONG count = pin->PinDescriptor.MediumsCount;
  std::vector<UCHAR> list(sizeof(KSMULTIPLE_ITEM) + size_t(count) * sizeof(KSPIN_MEDIUM));
  KSMULTIPLE_ITEM head{ULONG(list.size()), count};
  std::memcpy(list.data(), &head, sizeof head);
  if (count != 0)
    std::memcpy(list.data() + sizeof head, pin->PinDescriptor.Mediums, count * sizeof(KSPIN_MEDIUM));
  return Answer(irp, data, list.data(), ULONG(list.size()));
}

// The format of a range pair without an intersect handler: the descriptor's
// range, with the caller's GUID where the descriptor has a wildcard.
NTSTATUS DefaultIntersection(PIRP irp, const KSDATARANGE* caller, const KSDATARANGE* own, PVOID data,
                             ULONG* size) {
  *size = own->FormatSize;
  ULONG length = OutputLength(irp);
  if (length == 0) return STATUS_BUFFER_OVERFLOW;
  if (length < own->FormatSize) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(data, own, own->FormatSize);
  auto* format = static_cast<PKSDATAFORMAT>(data);
  if (format->MajorFormat == GUID_NULL) format->MajorFormat = caller->MajorFormat;
  if (format->SubFormat == GUID_NULL) format->SubFormat = caller->SubFormat;
  if (format->Specifier == GUID_NULL) format->Specifier = caller->Specifier;
  return STATUS_SUCCESS;
}

// The request is a KSP_PIN followed by a KSMULTIPLE_ITEM and then the caller's ranges, each padded
// to 8 bytes. The item's minimum property size covers the header, so reading it is in bounds.
// list.Size counts the header, which is why it may not be smaller than the header.
NTSTATUS PinDataIntersection(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  Filter* filter = FilterOf(irp);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG inputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
  auto* base = reinterpret_cast<PUCHAR>(request);
  KSMULTIPLE_ITEM list;
  std::memcpy(&list, base + sizeof(KSP_PIN), sizeof list);
  if (list.Size < sizeof list || list.Size > inputLength - sizeof(KSP_PIN)) return STATUS_INVALID_PARAMETER;
  PUCHAR at = base + sizeof(KSP_PIN) + sizeof list;
  PUCHAR end = base + sizeof(KSP_PIN) + list.Size;
  // Caller ranges are tried in order. For each one, the first matching descriptor range wins, and
  // its handler's status is returned with Information set to the reported size. STATUS_NO_MATCH
  // moves on to the next descriptor range. Only when every pair gives no match does the whole
  // request answer STATUS_NO_MATCH.
  for (ULONG i = 0; i < list.Count; ++i) {
    // After stepping by an aligned size, at may lie beyond end. The signed difference is then
    // negative, which also fails this check.
    if (end - at < ptrdiff_t(sizeof(KSDATARANGE))) return STATUS_INVALID_PARAMETER;
    auto* caller = reinterpret_cast<PKSDATARANGE>(at);
    // FormatSize must cover a KSDATARANGE and fit inside the remaining list before the range's
    // fields are read.
    if (caller->FormatSize < sizeof(KSDATARANGE) || caller->FormatSize > ULONG(end - at)) {
      return STATUS_INVALID_PARAMETER;
    }
    for (ULONG r = 0; r < pin->PinDescriptor.DataRangesCount; ++r) {
      PKSDATARANGE own = pin->PinDescriptor.DataRanges[r];
      if (own == nullptr || !GuidMatches(own->MajorFormat, caller->MajorFormat) ||
          !GuidMatches(own->SubFormat, caller->SubFormat) ||
          !GuidMatches(own->Specifier, caller->Specifier)) {
        continue;
      }
      ULONG size = 0;
      NTSTATUS status;
      // A driver handler gets the whole request, both ranges and the output length. Without one,
      // the descriptor's range is returned with the caller's GUIDs filling its null GUIDs.
      if (pin->IntersectHandler != nullptr) {
        status = pin->IntersectHandler(&filter->shell.object, irp, reinterpret_cast<PKSP_PIN>(request),
                                       caller, own, OutputLength(irp), data, &size);
      } else {
        status = DefaultIntersection(irp, caller, own, data, &size);
      }
      if (status == STATUS_NO_MATCH) continue;
      irp->IoStatus.Information = size;
      return status;
    }
    at += Align8(caller->FormatSize);
  }
  return STATUS_NO_MATCH;
}

// --- KSPROPSETID_Topology --------------------------------------------------
NTSTATUS ListAnswer(PIRP irp, PVOID data, const void* items, ULONG count, ULONG itemSize) {
  std::vector<UCHAR> list(sizeof(KSMULTIPLE_ITEM) + size_t(count) * itemSize);
  KSMULTIPLE_ITEM head{ULONG(list.size()), count};
  std::memcpy(list.data(), &head, sizeof head);
  if (count != 0) std::memcpy(list.data() + sizeof head, items, size_t(count) * itemSize);
  return Answer(irp, data, list.data(), ULONG(list.size()));
}

NTSTATUS TopologyCategories(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Filter* filter = FilterOf(irp);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  const KSFILTER_DESCRIPTOR* d = filter->shell.object.Descriptor;
  return ListAnswer(irp, data, d->Categories, d->CategoriesCount, sizeof(GUID));
}

NTSTATUS TopologyNodes(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Filter* filter = FilterOf(irp);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  const KSFILTER_DESCRIPTOR* d = filter->shell.object.Descriptor;
  // NodeDescriptorSize lets a driver use node descriptors larger than KSNODE_DESCRIPTOR, so nodes
  // are reached by this stride rather than by array indexing.
  ULONG stride = d->NodeDescriptorSize != 0 ? d->NodeDescriptorSize : ULONG(sizeof(KSNODE_DESCRIPTOR));
  std::vector<GUID> types;
  for (ULONG i = 0; i < d->NodeDescriptorsCount; ++i) {
    const auto* node = reinterpret_cast<const KSNODE_DESCRIPTOR*>(
        reinterpret_cast<const UCHAR*>(d->NodeDescriptors) + size_t(i) * stride);
    // A node without a type still takes its place as GUID_NULL, so position i in the answer stays
    // node id i.
    types.push_back(node->Type != nullptr ? *node->Type : GUID_NULL);
  }
  return ListAnswer(irp, data, types.data(), ULONG(types.size()), sizeof(GUID));
}

NTSTATUS TopologyConnections(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Filter* filter = FilterOf(irp);
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  const KSFILTER_DESCRIPTOR* d = filter->shell.object.Descriptor;
  return ListAnswer(irp, data, d->Connections, d->ConnectionsCount, sizeof(KSTOPOLOGY_CONNECTION));
}

// --- KSPROPSETID_Connection and KSPROPSETID_Stream (pins) -------------------
NTSTATUS ConnectionStateGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // Writes without the Answer checks, relying on the item declaring sizeof(KSSTATE) as its data
  // size.
  Pin* pin = PinOf(irp);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  *static_cast<KSSTATE*>(data) = pin->shell.object.DeviceState;
  irp->IoStatus.Information = sizeof(KSSTATE);
  return STATUS_SUCCESS;
}

NTSTATUS ConnectionStateSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Pin* pin = PinOf(irp);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  // The caller's bytes are not a KSSTATE until they are known to name one.
  ULONG requested = 0;
  std::memcpy(&requested, data, sizeof(requested));
  // Any value above KSSTATE_RUN is refused before it is converted to KSSTATE. ChangeState runs
  // under the pin's control mutex.
  if (requested > static_cast<ULONG>(KSSTATE_RUN)) return STATUS_INVALID_PARAMETER;
  KsPinAcquireControl(&pin->shell.object);
  NTSTATUS status = ChangeState(pin, static_cast<KSSTATE>(requested));
  KsPinReleaseControl(&pin->shell.object);
  irp->IoStatus.Information = 0;
  return status;
}

NTSTATUS ConnectionFormatGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Pin* pin = PinOf(irp);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  const KSDATAFORMAT* format = pin->shell.object.ConnectionFormat;
  // The answer is as long as the connection format's FormatSize, so size queries report the full
  // format, including any trailing specifier data.
  return Answer(irp, data, format, format->FormatSize);
}

NTSTATUS ConnectionFormatSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Pin* pin = PinOf(irp);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  KsPinAcquireControl(&pin->shell.object);
  // The data buffer's length is taken from the output length and passed along with the format.
  NTSTATUS status = SetPinFormat(pin, static_cast<const KSDATAFORMAT*>(data), OutputLength(irp));
  KsPinReleaseControl(&pin->shell.object);
  irp->IoStatus.Information = 0;
  return status;
}

NTSTATUS ConnectionFramingEx(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Pin* pin = PinOf(irp);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  const KSALLOCATOR_FRAMING_EX* framing = pin->shell.object.Descriptor->AllocatorFraming;
  // A pin without framing, or with zero framing items, answers STATUS_NOT_FOUND.
  if (framing == nullptr || framing->CountItems == 0) return STATUS_NOT_FOUND;
  // The answer runs up to FramingItem plus CountItems items. With 3 items it is
  // offsetof(FramingItem) + 3 * sizeof(KS_FRAMING_ITEM).
  ULONG size =
      ULONG(offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + framing->CountItems * sizeof(KS_FRAMING_ITEM));
  return Answer(irp, data, framing, size);
}

NTSTATUS StreamMasterClock(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Pin* pin = PinOf(irp);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  KsPinAcquireControl(&pin->shell.object);
  // Only whether the handle is non-null is passed on; the handle itself is not kept here. The item
  // has no get handler, so the property can only be set.
  SetClock(pin, *static_cast<HANDLE*>(data) != nullptr);
  KsPinReleaseControl(&pin->shell.object);
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

// Items that take a KSP_PIN use this as their minimum property size, and items that need only the
// filter take a plain KSPROPERTY. A minimum data size of 0 marks variable-length answers, so a
// zero-length size query still reaches the handler.
constexpr ULONG kPinRequest = sizeof(KSP_PIN);

const KSPROPERTY_ITEM kPinItems[] = {
    {KSPROPERTY_PIN_CINSTANCES, &PinCInstances, kPinRequest, sizeof(KSPIN_CINSTANCES), nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_PIN_CTYPES, &PinCTypes, sizeof(KSPROPERTY), sizeof(ULONG), nullptr, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_PIN_DATAFLOW, &PinDataFlow, kPinRequest, sizeof(ULONG), nullptr, nullptr, 0, nullptr, nullptr,
     0},
    {KSPROPERTY_PIN_DATARANGES, &PinDataRanges, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_DATAINTERSECTION, &PinDataIntersection, kPinRequest + sizeof(KSMULTIPLE_ITEM), 0, nullptr,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_MEDIUMS, &PinMediums, kPinRequest, 0, nullptr, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_PIN_COMMUNICATION, &PinCommunication, kPinRequest, sizeof(ULONG), nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_PIN_NECESSARYINSTANCES, &PinNecessary, kPinRequest, sizeof(ULONG), nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_PIN_CATEGORY, &PinCategory, kPinRequest, sizeof(GUID), nullptr, nullptr, 0, nullptr, nullptr,
     0},
};
const KSPROPERTY_ITEM kTopologyItems[] = {
    {KSPROPERTY_TOPOLOGY_CATEGORIES, &TopologyCategories, sizeof(KSPROPERTY), 0, nullptr, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_TOPOLOGY_NODES, &TopologyNodes, sizeof(KSPROPERTY), 0, nullptr, nullptr, 0, nullptr, nullptr,
     0},
    {KSPROPERTY_TOPOLOGY_CONNECTIONS, &TopologyConnections, sizeof(KSPROPERTY), 0, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
};
// Two filter property sets, pin and topology, each sized by std::size so the counts follow the
// item arrays.
const KSPROPERTY_SET kFilterSets[] = {
    {&KSPROPSETID_Pin, std::size(kPinItems), kPinItems, 0, nullptr},
    {&KSPROPSETID_Topology, std::size(kTopologyItems), kTopologyItems, 0, nullptr},
};
// Property sets only: the method and event counts, sizes and lists are zero and null.
const KSAUTOMATION_TABLE kFilterTable = {
    std::size(kFilterSets), sizeof(KSPROPERTY_ITEM), kFilterSets, 0, 0, nullptr, 0, 0, nullptr};

// State and data format have both get and set handlers. Allocator framing has only a get handler.
const KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_STATE, &ConnectionStateGet, sizeof(KSPROPERTY), sizeof(KSSTATE),
     &ConnectionStateSet, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_CONNECTION_DATAFORMAT, &ConnectionFormatGet, sizeof(KSPROPERTY), 0, &ConnectionFormatSet,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, &ConnectionFramingEx, sizeof(KSPROPERTY), 0, nullptr, nullptr,
     0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kStreamItems[] = {
    {KSPROPERTY_STREAM_MASTERCLOCK, nullptr, sizeof(KSPROPERTY), sizeof(HANDLE), &StreamMasterClock, nullptr,
     0, nullptr, nullptr, 0},
};
// The pin table has the connection set and the stream set, with no methods or events.
const KSPROPERTY_SET kPinSets[] = {
    {&KSPROPSETID_Connection, std::size(kConnectionItems), kConnectionItems, 0, nullptr},
    {&KSPROPSETID_Stream, std::size(kStreamItems), kStreamItems, 0, nullptr},
};
const KSAUTOMATION_TABLE kPinTable = {
    std::size(kPinSets), sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr};

}  // namespace

namespace ksi {

// Both tables are static objects inside this file, so the returned pointers stay valid for the
// life of the program.
const KSAUTOMATION_TABLE* FilterBuiltIns() {
  return &kFilterTable;
}

const KSAUTOMATION_TABLE* PinBuiltIns() {
  return &kPinTable;
}

}  // namespace ksi
