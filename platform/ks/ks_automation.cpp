// Kernel streaming: property, method and event requests against automation
// tables (the driver's, then kernel streaming's own sets), with the size
// rules of ks_size_rules.h; event entries and their notification.
#include <cstring>

#include "platform/ks/ks_internal.h"
#include "platform/ks/ks_size_rules.h"

using namespace ksi;
using ks_size_rules::Direction;
using ks_size_rules::Verdict;

namespace {

// The request and data buffers, copied into kernel memory (probed first when
// they come from user mode) so that handlers never touch the caller's.
class Captured {
 public:
  // Only reads the buffer pointers and lengths from the stack location and the IRP. Nothing is
  // probed, copied or checked until Take runs.
  explicit Captured(PIRP irp) : irp_(irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    input_ = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    inputLength_ = stack->Parameters.DeviceIoControl.InputBufferLength;
    output_ = irp->UserBuffer;
    outputLength_ = stack->Parameters.DeviceIoControl.OutputBufferLength;
  }
  // Frees the single pool block holding both copies, so every early return in a handler that
  // declared a Captured releases them.
  ~Captured() {
    if (block_ != nullptr) ExFreePoolWithTag(block_, kTagCapture);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // Rejects a nonzero length paired with a null pointer, allocates one block for input then
  // output, probes the caller's buffers when the request came from user mode, and copies both in.
  // If it fails partway, the destructor still frees the block.
  NTSTATUS Take() {
    if ((inputLength_ != 0 && input_ == nullptr) || (outputLength_ != 0 && output_ == nullptr)) {
      return STATUS_INVALID_PARAMETER;
    }
    // The output copy starts at the input length rounded up to a multiple of 8. For example, an
    // input of 20 bytes puts the output at offset 24, and the block is 24 + outputLength + 8
    // bytes.
    outputOffset_ = (inputLength_ + 7u) & ~7u;
    block_ = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, size_t(outputOffset_) + outputLength_ + 8, kTagCapture));
    if (block_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // ProbeForRead, ProbeForWrite and the copies from caller memory can raise. The KernelException
    // carries the status that Take returns in that case.
    try {
      if (irp_->RequestorMode == UserMode) {
        ProbeForRead(input_, inputLength_, 1);
        ProbeForWrite(output_, outputLength_, 1);
      }
      if (inputLength_ != 0) std::memcpy(block_, input_, inputLength_);
      // The output buffer is copied in as well, so handlers that take their data in place, such as
      // set requests and event data, see the caller's bytes.
      if (outputLength_ != 0) std::memcpy(block_ + outputOffset_, output_, outputLength_);
    } catch (const KernelException& e) {
      return e.status;
    }
    return STATUS_SUCCESS;
  }

  // Points at the start of the block. It is meaningful only after Take has succeeded.
  PVOID Input() const { return block_; }
  // Null when there is no output, so a handler sees no data pointer rather than one past the input
  // copy.
  PVOID Output() const { return outputLength_ == 0 ? nullptr : block_ + outputOffset_; }
  ULONG InputLength() const { return inputLength_; }
  ULONG OutputLength() const { return outputLength_; }
  // The caller's own pointers, kept so that an enabled event can be keyed by the caller's data
  // address.
  PVOID CallerOutput() const { return output_; }
  PVOID CallerInput() const { return input_; }

  // Hands back what the handler answered (probed at capture).
  void CopyBack(ULONG_PTR bytes) const {
    // Clamps the count to the captured length, so a handler that reports more bytes than were
    // asked for cannot write past the caller's buffer.
    if (bytes > outputLength_) bytes = outputLength_;
    if (bytes != 0) std::memcpy(output_, block_ + outputOffset_, bytes);
  }

 private:
  PIRP irp_;
  PVOID input_ = nullptr;
  ULONG inputLength_ = 0;
  PVOID output_ = nullptr;
  ULONG outputLength_ = 0;
  ULONG outputOffset_ = 0;
  PUCHAR block_ = nullptr;
};

// The result of a lookup. setKnown separates an unknown set from an unknown id within a known set.
// set keeps the first matching set even when no item is found.
struct Found {
  const void* set = nullptr;  // KSPROPERTY_SET / KSMETHOD_SET / KSEVENT_SET
  const void* item = nullptr;
  bool setKnown = false;
};

// Works for properties, methods and events through member pointers. Tables are searched in order,
// and the first item whose id matches wins, so an earlier table shadows the same id in later ones.
template <class Set, class Item>
Found FindIn(const Tables& tables, const GUID& setId, ULONG id, ULONG Set::*count, const Item* Set::*items,
             ULONG KSAUTOMATION_TABLE::*setCount, const Set* KSAUTOMATION_TABLE::*sets,
             ULONG KSAUTOMATION_TABLE::*itemSize, ULONG Item::*itemId) {
  Found found;
  for (int t = 0; t < tables.count; ++t) {
    const KSAUTOMATION_TABLE* table = tables.tables[t];
    // A table's own item size lets item arrays use records larger than the base struct; zero means
    // sizeof(Item). With a size of 48, item i sits at base + 48 * i.
    ULONG stride = table->*itemSize != 0 ? table->*itemSize : ULONG(sizeof(Item));
    for (ULONG s = 0; s < table->*setCount; ++s) {
      const Set& set = (table->*sets)[s];
      // Sets whose GUID pointer is null never match.
      if (set.Set == nullptr || !(*set.Set == setId)) continue;
      found.setKnown = true;
      // Records the first set with this GUID, so a known set with an unknown id still reports that
      // set.
      if (found.set == nullptr) found.set = &set;
      const auto* base = reinterpret_cast<const UCHAR*>(set.*items);
      for (ULONG i = 0; i < set.*count; ++i) {
        const auto* item = reinterpret_cast<const Item*>(base + size_t(i) * stride);
        if (item->*itemId == id) {
          // If the id is found in a later table's copy of the same GUID, set is moved to the set
          // that actually holds the item.
          found.set = &set;
          found.item = item;
          return found;
        }
      }
    }
  }
  return found;
}

// Collects each distinct set GUID across all tables in first-seen order. A set present in both the
// driver's and the shared tables is listed once.
template <class Set>
std::vector<GUID> SetList(const Tables& tables, ULONG KSAUTOMATION_TABLE::*setCount,
                          const Set* KSAUTOMATION_TABLE::*sets) {
  std::vector<GUID> list;
  for (int t = 0; t < tables.count; ++t) {
    const KSAUTOMATION_TABLE* table = tables.tables[t];
    for (ULONG s = 0; s < table->*setCount; ++s) {
      const GUID* id = (table->*sets)[s].Set;
      if (id == nullptr) continue;
      bool seen = false;
      for (const GUID& g : list) seen = seen || g == *id;
      if (!seen) list.push_back(*id);
    }
  }
  return list;
}

// A node request uses only the node's own table.
NTSTATUS NodeTables(const KSIDENTIFIER* request, const KSFILTER_DESCRIPTOR* nodes, Tables* tables) {
  if (nodes == nullptr) return STATUS_NOT_FOUND;
  // The node id is read from the KSP_NODE layout that follows the identifier in a topology
  // request.
  ULONG nodeId = reinterpret_cast<const KSP_NODE*>(request)->NodeId;
  // An id at or past the node count reports STATUS_NOT_FOUND instead of reading outside the
  // descriptor array.
  if (nodeId >= nodes->NodeDescriptorsCount) return STATUS_NOT_FOUND;
  ULONG stride =
      nodes->NodeDescriptorSize != 0 ? nodes->NodeDescriptorSize : ULONG(sizeof(KSNODE_DESCRIPTOR));
  const auto* node = reinterpret_cast<const KSNODE_DESCRIPTOR*>(
      reinterpret_cast<const UCHAR*>(nodes->NodeDescriptors) + size_t(nodeId) * stride);
  // Replaces the filter's tables entirely. A node without a table leaves the count at 0, so every
  // later lookup reports the set as not found.
  tables->count = 0;
  if (node->AutomationTable != nullptr) tables->tables[tables->count++] = node->AutomationTable;
  return STATUS_SUCCESS;
}

// CheckList decides both the status and Information. The GUIDs are copied only on success with a
// non-empty list.
NTSTATUS ListSets(PIRP irp, const Captured& c, const std::vector<GUID>& sets) {
  Verdict v = ks_size_rules::CheckList(c.OutputLength(), ULONG(sets.size() * sizeof(GUID)));
  irp->IoStatus.Information = v.information;
  if (v.status == STATUS_SUCCESS && !sets.empty()) {
    // The GUIDs are written into the captured output, then CopyBack hands the caller as many bytes
    // as the verdict allowed.
    std::memcpy(c.Output(), sets.data(), sets.size() * sizeof(GUID));
    c.CopyBack(v.information);
  }
  return v.status;
}

// Basic support without a support handler: the access flags.
NTSTATUS DefaultBasicSupport(PIRP irp, const Captured& c, const KSPROPERTY_ITEM* item) {
  // The basic-support bit is always present; get and set bits are added for each handler the item
  // has. An item with only a get handler yields BASICSUPPORT | GET.
  ULONG access = KSPROPERTY_TYPE_BASICSUPPORT;
  if (item->GetPropertyHandler != nullptr) access |= KSPROPERTY_TYPE_GET;
  if (item->SetPropertyHandler != nullptr) access |= KSPROPERTY_TYPE_SET;
  ULONG length = c.OutputLength();
  // An empty output buffer is a size query. It reports the full description size with
  // STATUS_BUFFER_OVERFLOW and copies nothing.
  if (length == 0) {
    irp->IoStatus.Information = ks_size_rules::kDescription;
    return STATUS_BUFFER_OVERFLOW;
  }
  // Three tiers: a buffer large enough for the full description gets it, one large enough for the
  // flags gets only the ULONG access flags, and anything smaller gets STATUS_BUFFER_TOO_SMALL.
  if (length >= ks_size_rules::kDescription) {
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = access;
    description.DescriptionSize = ks_size_rules::kDescription;
    // Only the access flags, size and type set are filled in; the value-initialisation leaves
    // every other field zero.
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    std::memcpy(c.Output(), &description, sizeof description);
    irp->IoStatus.Information = sizeof description;
  } else if (length >= ks_size_rules::kAccessFlags) {
    std::memcpy(c.Output(), &access, sizeof access);
    irp->IoStatus.Information = sizeof access;
  } else {
    irp->IoStatus.Information = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  c.CopyBack(irp->IoStatus.Information);
  return STATUS_SUCCESS;
}

// A failing verdict returns its status and Information without calling the handler. `answers` says
// whether the handler's output goes back to the caller; it is false for writes, whose data only
// flows in.
NTSTATUS RunHandler(PIRP irp, const Captured& c, PFNKSHANDLER handler, Verdict v, bool answers) {
  if (v.status != STATUS_SUCCESS) {
    irp->IoStatus.Information = v.information;
    return v.status;
  }
  // Information starts at the verdict's value, and the handler may overwrite it.
  irp->IoStatus.Information = v.information;
  NTSTATUS status = handler(irp, static_cast<PKSIDENTIFIER>(c.Input()), c.Output());
  // Copies back only on a synchronous success. A pending status leaves the caller's buffer
  // untouched.
  if (NT_SUCCESS(status) && status != STATUS_PENDING && answers) c.CopyBack(irp->IoStatus.Information);
  // On success, a reported byte count larger than the output buffer is cut to its length. A
  // failing status keeps whatever the handler reported, such as a required size.
  if (irp->IoStatus.Information > c.OutputLength() && NT_SUCCESS(status)) {
    irp->IoStatus.Information = c.OutputLength();
  }
  return status;
}

}  // namespace

namespace ksi {

// Steps run in order: capture, request check, table choice (node or all), set support, item
// lookup, then support, get or set, checked in that priority.
NTSTATUS HandleProperty(PIRP irp, const Tables& all, const KSFILTER_DESCRIPTOR* nodes) {
  // Cleared first so that every early return reports no bytes transferred.
  irp->IoStatus.Information = 0;
  Captured c(irp);
  // The minimum-length check comes before Take, so a short request allocates nothing.
  if (c.InputLength() < ks_size_rules::kRequest) return STATUS_BUFFER_TOO_SMALL;
  if (NTSTATUS status = c.Take(); !NT_SUCCESS(status)) return status;
  const auto* request = static_cast<const KSPROPERTY*>(c.Input());
  const ULONG flags = request->Flags;
  if (NTSTATUS status = ks_size_rules::CheckRequest(c.InputLength(), flags, KSPROPERTY_TYPE_TOPOLOGY);
      status != STATUS_SUCCESS) {
    return status;
  }
  // A local copy, so substituting a node's table never alters the caller's tables.
  Tables tables = all;
  if (flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (NTSTATUS status = NodeTables(request, nodes, &tables); status != STATUS_SUCCESS) return status;
  }
  if (flags & KSPROPERTY_TYPE_SETSUPPORT) {
    // Set support with GUID_NULL asks for the list of every set; any other GUID asks whether that
    // one set exists.
    if (request->Set == GUID_NULL) {
      return ListSets(
          irp, c, SetList(tables, &KSAUTOMATION_TABLE::PropertySetsCount, &KSAUTOMATION_TABLE::PropertySets));
    }
    // The id ~0u is only a placeholder here; the caller looks at setKnown alone.
    Found set =
        FindIn(tables, request->Set, ~0u, &KSPROPERTY_SET::PropertiesCount, &KSPROPERTY_SET::PropertyItem,
               &KSAUTOMATION_TABLE::PropertySetsCount, &KSAUTOMATION_TABLE::PropertySets,
               &KSAUTOMATION_TABLE::PropertyItemSize, &KSPROPERTY_ITEM::PropertyId);
    return set.setKnown ? STATUS_SUCCESS : STATUS_PROPSET_NOT_FOUND;
  }
  Found found = FindIn(tables, request->Set, request->Id, &KSPROPERTY_SET::PropertiesCount,
                       &KSPROPERTY_SET::PropertyItem, &KSAUTOMATION_TABLE::PropertySetsCount,
                       &KSAUTOMATION_TABLE::PropertySets, &KSAUTOMATION_TABLE::PropertyItemSize,
                       &KSPROPERTY_ITEM::PropertyId);
  if (!found.setKnown) return STATUS_PROPSET_NOT_FOUND;
  if (found.item == nullptr) return STATUS_NOT_FOUND;
  const auto* item = static_cast<const KSPROPERTY_ITEM*>(found.item);

  // Support and default-value queries share one path, checked before get and set. A request
  // carrying both the support and get bits is treated as support.
  if (flags & (KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_DEFAULTVALUES)) {
    Verdict v = ks_size_rules::CheckItem(Direction::Support, c.InputLength(), c.OutputLength(),
                                         item->MinProperty, item->MinData);
    if (item->SupportHandler != nullptr) return RunHandler(irp, c, item->SupportHandler, v, true);
    // Without a support handler, a size failure returns its status while Information stays 0.
    if (v.status != STATUS_SUCCESS) return v.status;
    if (flags & KSPROPERTY_TYPE_BASICSUPPORT) return DefaultBasicSupport(irp, c, item);
    // A default-values query on an item without a support handler has no default answer.
    return STATUS_NOT_FOUND;
  }
  if (flags & KSPROPERTY_TYPE_GET) {
    // A missing handler is reported before any size rule is applied.
    if (item->GetPropertyHandler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    Verdict v = ks_size_rules::CheckItem(Direction::Read, c.InputLength(), c.OutputLength(),
                                         item->MinProperty, item->MinData);
    return RunHandler(irp, c, item->GetPropertyHandler, v, true);
  }
  if (flags & KSPROPERTY_TYPE_SET) {
    if (item->SetPropertyHandler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    Verdict v = ks_size_rules::CheckItem(Direction::Write, c.InputLength(), c.OutputLength(),
                                         item->MinProperty, item->MinData);
    // Set data only flows in, so nothing is copied back to the caller.
    return RunHandler(irp, c, item->SetPropertyHandler, v, false);
  }
  return STATUS_INVALID_PARAMETER;
}

// Follows the same steps as HandleProperty. The difference is that the item's read flag picks the
// size rule and whether output is returned.
NTSTATUS HandleMethod(PIRP irp, const Tables& all, const KSFILTER_DESCRIPTOR* nodes) {
  irp->IoStatus.Information = 0;
  Captured c(irp);
  if (c.InputLength() < ks_size_rules::kRequest) return STATUS_BUFFER_TOO_SMALL;
  if (NTSTATUS status = c.Take(); !NT_SUCCESS(status)) return status;
  const auto* request = static_cast<const KSMETHOD*>(c.Input());
  const ULONG flags = request->Flags;
  if (NTSTATUS status = ks_size_rules::CheckRequest(c.InputLength(), flags, KSMETHOD_TYPE_TOPOLOGY);
      status != STATUS_SUCCESS) {
    return status;
  }
  Tables tables = all;
  if (flags & KSMETHOD_TYPE_TOPOLOGY) {
    if (NTSTATUS status = NodeTables(request, nodes, &tables); status != STATUS_SUCCESS) return status;
  }
  if (flags & KSMETHOD_TYPE_SETSUPPORT) {
    if (request->Set == GUID_NULL) {
      return ListSets(irp, c,
                      SetList(tables, &KSAUTOMATION_TABLE::MethodSetsCount, &KSAUTOMATION_TABLE::MethodSets));
    }
    Found set = FindIn(tables, request->Set, ~0u, &KSMETHOD_SET::MethodsCount, &KSMETHOD_SET::MethodItem,
                       &KSAUTOMATION_TABLE::MethodSetsCount, &KSAUTOMATION_TABLE::MethodSets,
                       &KSAUTOMATION_TABLE::MethodItemSize, &KSMETHOD_ITEM::MethodId);
    return set.setKnown ? STATUS_SUCCESS : STATUS_PROPSET_NOT_FOUND;
  }
  Found found =
      FindIn(tables, request->Set, request->Id, &KSMETHOD_SET::MethodsCount, &KSMETHOD_SET::MethodItem,
             &KSAUTOMATION_TABLE::MethodSetsCount, &KSAUTOMATION_TABLE::MethodSets,
             &KSAUTOMATION_TABLE::MethodItemSize, &KSMETHOD_ITEM::MethodId);
  if (!found.setKnown) return STATUS_PROPSET_NOT_FOUND;
  if (found.item == nullptr) return STATUS_NOT_FOUND;
  const auto* item = static_cast<const KSMETHOD_ITEM*>(found.item);
  if (flags & KSMETHOD_TYPE_BASICSUPPORT) {
    Verdict v = ks_size_rules::CheckItem(Direction::Support, c.InputLength(), c.OutputLength(),
                                         item->MinMethod, item->MinData);
    if (item->SupportHandler != nullptr) return RunHandler(irp, c, item->SupportHandler, v, true);
    // Without a support handler, only the verdict's status comes back, with no data.
    return v.status;
  }
  if (item->MethodHandler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // A method flagged as a read is sized like a get and has its output copied back; any other
  // method is sized like a set.
  const bool reads = (item->Flags & KSMETHOD_TYPE_READ) != 0;
  Verdict v = ks_size_rules::CheckItem(reads ? Direction::Read : Direction::Write, c.InputLength(),
                                       c.OutputLength(), item->MinMethod, item->MinData);
  return RunHandler(irp, c, item->MethodHandler, v, reads);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
EventList* EventListOf(PVOID object) {
  // Checks the header's magic before trusting its type. Only filter and pin owners have an event
  // list.
  if (object == nullptr) return nullptr;
  const ObjectHeader* header = HeaderOf(object);
  if (header->magic != kMagic) return nullptr;
  if (header->type == KsObjectTypeFilter) return &static_cast<Filter*>(header->owner)->events;
  if (header->type == KsObjectTypePin) return &static_cast<Pin*>(header->owner)->events;
  return nullptr;
}

namespace {

// On the real platform two clients' event requests to one object run at
// once on two processors, and a handler may be anywhere in its course while
// the other runs. Here the requesting thread gives other ready threads a
// turn where a handler starts and where it reaches the object's event list
// (no time passes; which thread goes on is the schedule's seeded choice), so
// a test can meet the overlaps a driver's handlers must withstand.
void OverlapPoint() {
  // Waiting is only allowed at low IRQL, so at raised IRQL no turn is given.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  LARGE_INTEGER now{};
  // A zero interval hands the processor to another ready thread without letting time pass.
  KeDelayExecutionThread(KernelMode, FALSE, &now);
}

// Takes the enabled record of a client's event data on `file` (any file when
// `file` is null and `data` too) out of the list and the entry out of the
// object's event list, as the platform does: under the list's lock, so the
// remove handler runs holding it, at DISPATCH_LEVEL. Then frees the entry.
bool DisableOne(EventList* list, const KSEVENTDATA* data, PFILE_OBJECT file) {
  OverlapPoint();
  PKSEVENT_ENTRY entry = nullptr;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&list->lock);
  // Searches from the newest record backwards and stops at the first match, so with duplicate data
  // pointers the latest enable is removed first.
  for (size_t i = list->enabled.size(); i-- > 0 && entry == nullptr;) {
    const EventList::Enabled& e = list->enabled[i];
    // A null `data` or null `file` acts as a wildcard for that field.
    if (data != nullptr && e.clientData != data) continue;
    if (file != nullptr && e.entry->FileObject != file) continue;
    entry = e.entry;
    list->enabled.erase(list->enabled.begin() + static_cast<ptrdiff_t>(i));
  }
  if (entry != nullptr) {
    // With a remove handler, unlinking from the object's list is the handler's job. Otherwise the
    // entry is unlinked here, and its link is reinitialised so a later removal of it is harmless.
    if (entry->EventItem->RemoveHandler != nullptr) {
      entry->EventItem->RemoveHandler(entry->FileObject, entry);
      // The handler was entered at DISPATCH_LEVEL under the spin lock. Returning at any other IRQL
      // would unbalance the release that follows, so it is reported.
      if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        KernelReportError("kernel streaming: an event's remove handler returned at IRQL " +
                          std::to_string(KeGetCurrentIrql()) +
                          ", not at the DISPATCH_LEVEL it was called at");
    } else {
      RemoveEntryList(&entry->ListEntry);
      InitializeListHead(&entry->ListEntry);
    }
  }
  KeReleaseSpinLock(&list->lock, old);
  // False when nothing matched, which is what ends PurgeEvents' loop.
  if (entry == nullptr) return false;
  // A DPC still queued for this entry carries its count: let it run first.
  if (entry->NotificationType == KSEVENTF_DPC && KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
  // Balances the increment made when the entry was enabled.
  --Live().events;
  ExFreePoolWithTag(entry, kTagEvent);
  return true;
}

}  // namespace

// Runs the same lookup as properties, then validates the KSEVENTDATA in the captured output,
// builds an entry with a copy of that data, calls the add handler, and records the entry for later
// disabling.
NTSTATUS HandleEnableEvent(PIRP irp, const Tables& all, const KSFILTER_DESCRIPTOR* nodes, PVOID object,
                           EventList* list) {
  irp->IoStatus.Information = 0;
  Captured c(irp);
  if (c.InputLength() < ks_size_rules::kRequest) return STATUS_BUFFER_TOO_SMALL;
  if (NTSTATUS status = c.Take(); !NT_SUCCESS(status)) return status;
  const auto* request = static_cast<const KSEVENT*>(c.Input());
  const ULONG flags = request->Flags;
  if (NTSTATUS status = ks_size_rules::CheckRequest(c.InputLength(), flags, KSEVENT_TYPE_TOPOLOGY);
      status != STATUS_SUCCESS) {
    return status;
  }
  Tables tables = all;
  if (flags & KSEVENT_TYPE_TOPOLOGY) {
    if (NTSTATUS status = NodeTables(request, nodes, &tables); status != STATUS_SUCCESS) return status;
  }
  if (flags & KSEVENT_TYPE_SETSUPPORT) {
    if (request->Set == GUID_NULL) {
      return ListSets(irp, c,
                      SetList(tables, &KSAUTOMATION_TABLE::EventSetsCount, &KSAUTOMATION_TABLE::EventSets));
    }
    Found set = FindIn(tables, request->Set, ~0u, &KSEVENT_SET::EventsCount, &KSEVENT_SET::EventItem,
                       &KSAUTOMATION_TABLE::EventSetsCount, &KSAUTOMATION_TABLE::EventSets,
                       &KSAUTOMATION_TABLE::EventItemSize, &KSEVENT_ITEM::EventId);
    return set.setKnown ? STATUS_SUCCESS : STATUS_PROPSET_NOT_FOUND;
  }
  Found found = FindIn(tables, request->Set, request->Id, &KSEVENT_SET::EventsCount, &KSEVENT_SET::EventItem,
                       &KSAUTOMATION_TABLE::EventSetsCount, &KSAUTOMATION_TABLE::EventSets,
                       &KSAUTOMATION_TABLE::EventItemSize, &KSEVENT_ITEM::EventId);
  if (!found.setKnown) return STATUS_PROPSET_NOT_FOUND;
  if (found.item == nullptr) return STATUS_NOT_FOUND;
  const auto* item = static_cast<const KSEVENT_ITEM*>(found.item);
  if (flags & KSEVENT_TYPE_BASICSUPPORT) {
    // An event with no support handler answers support queries with plain success.
    if (item->SupportHandler == nullptr) return STATUS_SUCCESS;
    // A verdict of success with 0 bytes applies no size rule before the handler runs.
    return RunHandler(irp, c, item->SupportHandler, {STATUS_SUCCESS, 0}, true);
  }
  if (!(flags & (KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT))) return STATUS_INVALID_PARAMETER;
  // The output must hold at least the larger of the item's DataInput and a KSEVENTDATA.
  ULONG least = item->DataInput > sizeof(KSEVENTDATA) ? item->DataInput : ULONG(sizeof(KSEVENTDATA));
  if (c.OutputLength() < least) return STATUS_BUFFER_TOO_SMALL;
  const auto* data = static_cast<const KSEVENTDATA*>(c.Output());
  // Only event-object and DPC notification are accepted; any other type is refused before anything
  // is allocated.
  if (data->NotificationType != KSEVENTF_EVENT_OBJECT && data->NotificationType != KSEVENTF_DPC) {
    return STATUS_NOT_SUPPORTED;
  }
  if ((data->NotificationType == KSEVENTF_EVENT_OBJECT && data->EventObject.Event == nullptr) ||
      (data->NotificationType == KSEVENTF_DPC && data->Dpc.Dpc == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The event data follows the entry and the item's extra bytes, rounded up to 8. A header plus
  // extra of 100 bytes puts the data at offset 104.
  const size_t dataOffset = (sizeof(KSEVENT_ENTRY) + item->ExtraEntryData + 7u) & ~size_t(7);
  auto* entry = static_cast<PKSEVENT_ENTRY>(
      ExAllocatePoolWithTag(NonPagedPool, dataOffset + c.OutputLength(), kTagEvent));
  if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Only the header part is zeroed, because the data part is filled by the copy below.
  std::memset(entry, 0, dataOffset);
  InitializeListHead(&entry->ListEntry);
  entry->Object = object;
  // EventData points inside the same allocation, so freeing the entry also frees its data.
  entry->EventData = reinterpret_cast<PKSEVENTDATA>(reinterpret_cast<PUCHAR>(entry) + dataOffset);
  std::memcpy(entry->EventData, data, c.OutputLength());
  if (data->NotificationType == KSEVENTF_DPC)
    entry->EventData->Dpc.ReferenceCount = 0;  // signals counted here

  entry->NotificationType = data->NotificationType;
  entry->EventSet = static_cast<const KSEVENT_SET*>(found.set);
  entry->EventItem = item;
  // The file object is what DisableOne and PurgeEvents later match against.
  entry->FileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  entry->Flags = flags;
  // Gives other threads a turn before the add handler, as noted at OverlapPoint.
  OverlapPoint();
  NTSTATUS status = item->AddHandler != nullptr ? item->AddHandler(irp, entry->EventData, entry)
                                                : KsDefaultAddEventHandler(irp, entry->EventData, entry);
  // When the add handler fails, the entry is freed, nothing is recorded, and the live count is
  // unchanged.
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(entry, kTagEvent);
    return status;
  }
  ++Live().events;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&list->lock);
  // The record is keyed by the caller's original output pointer, since disable requests name their
  // data by that address.
  list->enabled.push_back({entry, static_cast<const KSEVENTDATA*>(c.CallerOutput()), kTagEvent});
  KeReleaseSpinLock(&list->lock, old);
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

NTSTATUS HandleDisableEvent(PIRP irp, EventList* list) {
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Disabling takes exactly one KSEVENTDATA; any other length is refused.
  if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(KSEVENTDATA))
    return STATUS_INVALID_BUFFER_SIZE;
  // The caller's pointer is used uncaptured, only as an address to compare against the recorded
  // ones.
  const auto* data = static_cast<const KSEVENTDATA*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
  // A null pointer or no matching record on this file yields STATUS_UNSUCCESSFUL.
  if (data == nullptr || !DisableOne(list, data, stack->FileObject)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// Removes this file's entries one at a time until none are left, taking and dropping the lock for
// each.
void PurgeEvents(EventList* list, PFILE_OBJECT file) {
  while (DisableOne(list, nullptr, file)) {
  }
}

}  // namespace ksi

// Picks the list from the IRP's file object, preferring a pin's list over a filter's. It fails
// when the file belongs to neither.
NTSTATUS KsDefaultAddEventHandler(PIRP irp, PKSEVENTDATA, PKSEVENT_ENTRY eventEntry) {
  if (irp == nullptr || eventEntry == nullptr) return STATUS_INVALID_PARAMETER;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  EventList* list = nullptr;
  if (Pin* pin = PinOfFile(file)) {
    list = &pin->events;
  } else if (Filter* filter = FilterOfFile(file)) {
    list = &filter->events;
  }
  if (list == nullptr) return STATUS_INVALID_PARAMETER;
  OverlapPoint();
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&list->lock);
  // Tail insertion keeps generation in enable order.
  InsertTailList(&list->head, &eventEntry->ListEntry);
  KeReleaseSpinLock(&list->lock, old);
  return STATUS_SUCCESS;
}

void KsGenerateEvent(PKSEVENT_ENTRY entry) {
  if (entry == nullptr) return;
  // A one-shot entry fires once; Reserved marks that it has fired. Reserved is set for every entry
  // but only consulted for one-shot ones.
  if ((entry->Flags & KSEVENT_TYPE_ONESHOT) && entry->Reserved != 0) return;
  entry->Reserved = 1;
  PKSEVENTDATA data = entry->EventData;
  switch (entry->NotificationType) {
    case KSEVENTF_EVENT_OBJECT:
      // Signals with Wait FALSE, so the caller is not left holding the dispatcher.
      KeSetEvent(static_cast<PKEVENT>(data->EventObject.Event), data->EventObject.Increment, FALSE);
      break;
    case KSEVENTF_DPC:
      // The count rises before queuing. If the DPC is already queued, KeInsertQueueDpc does not
      // queue it again, but the count still records this signal.
      ++data->Dpc.ReferenceCount;
      KeInsertQueueDpc(data->Dpc.Dpc, data, nullptr);
      break;
    default:
      break;
  }
}

// Walks the object's list at DISPATCH_LEVEL under its lock and fires each entry that matches the
// id, the optional set and the optional callback. The unnamed parameters are ignored.
void KsGenerateEvents(PVOID object, const GUID* eventSet, ULONG eventId, ULONG, PVOID,
                      PFNKSGENERATEEVENTCALLBACK callback, PVOID callbackContext) {
  EventList* list = EventListOf(object);
  if (list == nullptr) return;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&list->lock);
  for (PLIST_ENTRY link = list->head.Flink; link != &list->head; link = link->Flink) {
    PKSEVENT_ENTRY entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
    if (entry->EventItem->EventId != eventId) continue;
    // A null eventSet matches entries of any set.
    if (eventSet != nullptr && !(*entry->EventSet->Set == *eventSet)) continue;
    // The callback runs holding the list's lock at DISPATCH_LEVEL, and a false return skips that
    // entry.
    if (callback != nullptr && !callback(callbackContext, entry)) continue;
    KsGenerateEvent(entry);
  }
  KeReleaseSpinLock(&list->lock, old);
}
