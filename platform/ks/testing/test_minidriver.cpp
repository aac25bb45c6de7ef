/*
 * Implements a test minidriver registered through KsInitializeDriver. Its device callbacks take a
 * DMA adapter on start and create five filter factories: a control filter with property, method,
 * event and node tables; a loop-back filter that copies frames from its sink pin to its source
 * pin; a mapping filter that writes a pattern through DMA mappings; a BDA tuner filter; and a
 * filter carrying only the BDA change-sync methods. Handlers record what they see in one global
 * Log, which tests read through TheLog. Tests can also set Log fields to make state changes fail
 * or to hold cloned stream pointers.
 */
#include "platform/ks/testing/test_minidriver.h"

#include <cstring>

#include "platform/kernel/hw_hooks.h"
#include "platform/ks/ksmedia.h"

namespace ks_test_driver {

namespace {

// Packs the bytes 'K', 's', 'T', 'd' low to high, so the tag reads "KsTd" in memory.
constexpr ULONG kTag = 'K' | ('s' << 8) | ('T' << 16) | (ULONG('d') << 24);

// One log shared by every device, filter and pin instance. ResetLog replaces it as a whole.
Log g_log;

// Allocated in DeviceAdd and freed in DeviceRemove. The adapter is set only between Start and Stop
// or Remove.
struct DeviceContext {
  PDMA_ADAPTER adapter = nullptr;
};

// Per-instance state of a control filter: echo holds the last kEcho set, setOnly the last kSetOnly
// value, and written the last WriteMethod input.
struct ControlFilter {
  uint8_t echo[kEchoMinData] = {};
  ULONG setOnly = 0;
  ULONG written = 0;
};

// Pins of the loop-back filter currently open. Each slot is null while its pin is closed.
struct LoopFilter {
  PKSPIN sink = nullptr;
  PKSPIN source = nullptr;
};

template <class T>
T* New() {
  // Placement-constructs T in tagged nonpaged pool. A failed allocation gives nullptr, with no
  // constructor run.
  void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), kTag);
  return p == nullptr ? nullptr : new (p) T();
}
template <class T>
void Delete(T* p) {
  // Null is ignored. Otherwise the object is destroyed and then freed with the same tag it was
  // allocated with.
  if (p == nullptr) return;
  p->~T();
  ExFreePoolWithTag(p, kTag);
}

// --- device ----------------------------------------------------------------
NTSTATUS DeviceAdd(PKSDEVICE device) {
  // The context exists from Add onward, so Start, Stop and Remove find it in device->Context.
  auto* context = New<DeviceContext>();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  device->Context = context;
  return STATUS_SUCCESS;
}

extern const KSFILTER_DESCRIPTOR kControlDescriptor;
extern const KSFILTER_DESCRIPTOR kLoopbackDescriptor;
extern const KSFILTER_DESCRIPTOR kMappingDescriptor;
extern const KSFILTER_DESCRIPTOR kBdaDescriptor;
extern const KSFILTER_DESCRIPTOR kSyncDescriptor;
extern const BDA_FILTER_TEMPLATE kBdaTemplate;

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  // Adapter setup asks for 32-bit scatter-gather bus mastering. If no adapter is returned, start
  // continues without one rather than failing.
  auto* context = static_cast<DeviceContext*>(device->Context);
  DEVICE_DESCRIPTION description{};
  description.Master = TRUE;
  description.ScatterGather = TRUE;
  description.Dma32BitAddresses = TRUE;
  description.InterfaceType = PCIBus;
  description.MaximumLength = 0xFFFFFFFF;
  ULONG registers = 0;
  // registers receives the map-register count granted, which the extended registration is then
  // given.
  context->adapter = IoGetDmaAdapter(device->PhysicalDeviceObject, &description, &registers);
  if (context->adapter != nullptr) {
    IKsDeviceFunctions* functions = nullptr;
    PUNKNOWN outer = KsDeviceGetOuterUnknown(device);
    // The interface query goes through the device's outer unknown, which the MIN_DEV_VER_FOR_QI
    // descriptor version enables. If it fails, the older registration call is used, and
    // usedDeviceFunctions records which path ran.
    if (NT_SUCCESS(outer->QueryInterface(IID_IKsDeviceFunctions, reinterpret_cast<PVOID*>(&functions)))) {
      // 4096 is the largest byte count of one mapping, and sizeof(KSMAPPING) is the stride of
      // mapping-table entries, which MappingProcess reads.
      functions->RegisterAdapterObjectEx(context->adapter, &description, registers, 4096, sizeof(KSMAPPING));
      functions->Release();
      g_log.usedDeviceFunctions = true;
    } else {
      KsDeviceRegisterAdapterObject(device, context->adapter, 4096, sizeof(KSMAPPING));
    }
    g_log.registeredAdapter = true;
  }
  // A single variable receives each factory in turn. Any failure ends Start, and factories already
  // made are kept.
  PKSFILTERFACTORY factory = nullptr;
  for (const KSFILTER_DESCRIPTOR* d :
       {&kControlDescriptor, &kLoopbackDescriptor, &kMappingDescriptor, &kSyncDescriptor}) {
    NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, d, nullptr, nullptr, 0, nullptr,
                                            nullptr, &factory);
    if (!NT_SUCCESS(status)) return status;
    // With null data, the cached registry filter data is built from the descriptor itself.
    status = KsFilterFactoryUpdateCacheData(factory, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  // The BDA factory comes last because it is created through the BDA library together with its
  // template.
  return BdaCreateFilterFactoryEx(device, &kBdaDescriptor, &kBdaTemplate, &factory);
}

void DeviceStop(PKSDEVICE device, PIRP) {
  auto* context = static_cast<DeviceContext*>(device->Context);
  if (context->adapter != nullptr) {
    context->adapter->DmaOperations->PutDmaAdapter(context->adapter);
    // Clearing the pointer keeps a later Remove from returning the adapter a second time.
    context->adapter = nullptr;
  }
}

void DeviceRemove(PKSDEVICE device, PIRP) {
  auto* context = static_cast<DeviceContext*>(device->Context);
  // Tolerates a missing context (Add failed) and an adapter already returned by Stop.
  if (context != nullptr && context->adapter != nullptr)
    context->adapter->DmaOperations->PutDmaAdapter(context->adapter);
  Delete(context);
  device->Context = nullptr;
}

const KSDEVICE_DISPATCH kDeviceDispatch = {
    .Add = &DeviceAdd, .Start = &DeviceStart, .Stop = &DeviceStop, .Remove = &DeviceRemove};
// No filters are described at device level, because the factories are created in DeviceStart once
// the adapter exists.
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {.Dispatch = &kDeviceDispatch,
                                               .FilterDescriptorsCount = 0,
                                               .FilterDescriptors = nullptr,
                                               .Version = MIN_DEV_VER_FOR_QI};

// --- control filter --------------------------------------------------------
ControlFilter* ControlOf(PIRP irp) {
  // Returns null for an IRP without a filter. The handlers below use it only for items in the
  // control filter's table, whose context is a ControlFilter.
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  return filter == nullptr ? nullptr : static_cast<ControlFilter*>(filter->Context);
}

NTSTATUS ControlCreate(PKSFILTER filter, PIRP) {
  filter->Context = New<ControlFilter>();
  return filter->Context != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS ControlClose(PKSFILTER filter, PIRP) {
  Delete(static_cast<ControlFilter*>(filter->Context));
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS EchoGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // MinData equals kEchoMinData, so the dispatcher has already checked the buffer holds all the
  // copied bytes.
  std::memcpy(data, ControlOf(irp)->echo, kEchoMinData);
  return STATUS_SUCCESS;
}

NTSTATUS EchoSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  std::memcpy(ControlOf(irp)->echo, data, kEchoMinData);
  return STATUS_SUCCESS;
}

NTSTATUS SupportedGet(PIRP, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = 7;
  return STATUS_SUCCESS;
}

NTSTATUS SupportHandler(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // Counts calls, then checks the output length itself and reports the four bytes written.
  ++g_log.supportCalls;
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  if (length < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  *static_cast<ULONG*>(data) = kSupportAnswer;
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS SetOnlySet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  ControlOf(irp)->setOnly = *static_cast<ULONG*>(data);
  return STATUS_SUCCESS;
}

NTSTATUS LongRequestGet(PIRP, PKSIDENTIFIER request, PVOID data) {
  ULONG value;
  // The extra ULONG follows the KSPROPERTY header. MinProperty reserves 8 bytes for it, and memcpy
  // makes no alignment assumption. For example, 41 in the request gives 42.
  std::memcpy(&value, reinterpret_cast<PUCHAR>(request) + sizeof(KSPROPERTY), sizeof value);
  *static_cast<ULONG*>(data) = value + 1;
  return STATUS_SUCCESS;
}

NTSTATUS GenerateEventSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // The data ULONG is an event id. Every enabled event with that id in the test event set on this
  // filter is signalled.
  KsGenerateEvents(KsGetFilterFromIrp(irp), &KSEVENTSETID_Test, *static_cast<ULONG*>(data), 0, nullptr,
                   nullptr, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS CallerGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // The answer takes 8 + 4 + 4 = 16 bytes, which matches kCaller's MinData of 16.
  struct Answer {
    uint64_t process;
    ULONG mode;
    ULONG privileged;
  } answer{reinterpret_cast<uint64_t>(PsGetProcessId(PsGetCurrentProcess())), ULONG(ExGetPreviousMode()),
           SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode)};
  std::memcpy(data, &answer, sizeof answer);
  return STATUS_SUCCESS;
}

NTSTATUS NodeGet0(PIRP, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = kNodeValue[0];
  return STATUS_SUCCESS;
}

NTSTATUS NodeGet1(PIRP, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = kNodeValue[1];
  return STATUS_SUCCESS;
}

NTSTATUS ReadMethod(PIRP, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = kReadMethodAnswer;
  return STATUS_SUCCESS;
}

NTSTATUS WriteMethod(PIRP irp, PKSIDENTIFIER, PVOID data) {
  ControlOf(irp)->written = *static_cast<ULONG*>(data);
  return STATUS_SUCCESS;
}

NTSTATUS OwnAddEvent(PIRP irp, PKSEVENTDATA data, PKSEVENT_ENTRY entry) {
  // Records the IRQL at which the add handler runs, then lets the default handler enable and queue
  // the entry.
  g_log.addHandlerIrql = KeGetCurrentIrql();
  return KsDefaultAddEventHandler(irp, data, entry);
}

void OwnRemoveEvent(PFILE_OBJECT, PKSEVENT_ENTRY entry) {
  g_log.removeHandlerIrql = KeGetCurrentIrql();
  // Unlinks the entry the default add handler queued, and records the IRQL and the call count.
  RemoveEntryList(&entry->ListEntry);
  ++g_log.removeHandlerCalls;
}

// kEcho has both get and set, kWithSupport adds a support handler, kSetOnly has no get, and
// kLongRequest needs 8 bytes beyond the header.
const KSPROPERTY_ITEM kTestItems[] = {
    {.PropertyId = kEcho,
     .GetPropertyHandler = &EchoGet,
     .MinProperty = sizeof(KSPROPERTY),
     .MinData = kEchoMinData,
     .SetPropertyHandler = &EchoSet},
    {.PropertyId = kWithSupport,
     .GetPropertyHandler = &SupportedGet,
     .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(ULONG),
     .SupportHandler = &SupportHandler},
    {.PropertyId = kSetOnly,
     .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(ULONG),
     .SetPropertyHandler = &SetOnlySet},
    {.PropertyId = kLongRequest,
     .GetPropertyHandler = &LongRequestGet,
     .MinProperty = sizeof(KSPROPERTY) + 8,
     .MinData = sizeof(ULONG)},
};
const KSPROPERTY_ITEM kControlItems[] = {
    {.PropertyId = kGenerateEvent,
     .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(ULONG),
     .SetPropertyHandler = &GenerateEventSet},
    {.PropertyId = kCaller,
     .GetPropertyHandler = &CallerGet,
     .MinProperty = sizeof(KSPROPERTY),
     .MinData = 16},
};
// TestEmpty is a known set with no items, so its requests reach the set but match no property.
const KSPROPERTY_SET kControlSets[] = {
    {.Set = &KSPROPSETID_Test, .PropertiesCount = std::size(kTestItems), .PropertyItem = kTestItems},
    {.Set = &KSPROPSETID_TestEmpty, .PropertiesCount = 0, .PropertyItem = nullptr},
    {.Set = &KSPROPSETID_TestControl,
     .PropertiesCount = std::size(kControlItems),
     .PropertyItem = kControlItems},
};
const KSMETHOD_ITEM kMethodItems[] = {
    {.MethodId = kReadMethod,
     .MethodHandler = &ReadMethod,
     .MinMethod = sizeof(KSMETHOD),
     .MinData = sizeof(ULONG),
     .Flags = KSMETHOD_TYPE_READ},
    {.MethodId = kWriteMethod,
     .MethodHandler = &WriteMethod,
     .MinMethod = sizeof(KSMETHOD),
     .MinData = sizeof(ULONG),
     .Flags = KSMETHOD_TYPE_WRITE},
};
const KSMETHOD_SET kMethodSets[] = {
    {.Set = &KSMETHODSETID_Test, .MethodsCount = std::size(kMethodItems), .MethodItem = kMethodItems},
};
const KSEVENT_ITEM kEventItems[] = {
    {.EventId = kEventPlain, .DataInput = sizeof(KSEVENTDATA)},
    {.EventId = kEventOwnHandlers,
     .DataInput = sizeof(KSEVENTDATA) + 8,
     .ExtraEntryData = 16,
     .AddHandler = &OwnAddEvent,
     .RemoveHandler = &OwnRemoveEvent},
};
const KSEVENT_SET kEventSets[] = {
    {.Set = &KSEVENTSETID_Test, .EventsCount = std::size(kEventItems), .EventItem = kEventItems},
};
// The item sizes give the stride used to walk each item array.
const KSAUTOMATION_TABLE kControlAutomation = {.PropertySetsCount = std::size(kControlSets),
                                               .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                               .PropertySets = kControlSets,
                                               .MethodSetsCount = std::size(kMethodSets),
                                               .MethodItemSize = sizeof(KSMETHOD_ITEM),
                                               .MethodSets = kMethodSets,
                                               .EventSetsCount = std::size(kEventSets),
                                               .EventItemSize = sizeof(KSEVENT_ITEM),
                                               .EventSets = kEventSets};

// Node properties carry a node id, so the request must be at least a KSP_NODE.
const KSPROPERTY_ITEM kNode0Items[] = {{.PropertyId = 0,
                                        .GetPropertyHandler = &NodeGet0,
                                        .MinProperty = sizeof(KSP_NODE),
                                        .MinData = sizeof(ULONG)}};
const KSPROPERTY_ITEM kNode1Items[] = {{.PropertyId = 0,
                                        .GetPropertyHandler = &NodeGet1,
                                        .MinProperty = sizeof(KSP_NODE),
                                        .MinData = sizeof(ULONG)}};
const KSPROPERTY_SET kNode0Sets[] = {
    {.Set = &KSPROPSETID_TestNode, .PropertiesCount = 1, .PropertyItem = kNode0Items}};
const KSPROPERTY_SET kNode1Sets[] = {
    {.Set = &KSPROPSETID_TestNode, .PropertiesCount = 1, .PropertyItem = kNode1Items}};
const KSAUTOMATION_TABLE kNode0Automation = {
    .PropertySetsCount = 1, .PropertyItemSize = sizeof(KSPROPERTY_ITEM), .PropertySets = kNode0Sets};
const KSAUTOMATION_TABLE kNode1Automation = {
    .PropertySetsCount = 1, .PropertyItemSize = sizeof(KSPROPERTY_ITEM), .PropertySets = kNode1Sets};
// Node 0 answers with kNode0Automation and node 1 with kNode1Automation, using the same set and
// property id.
const KSNODE_DESCRIPTOR kControlNodes[] = {
    {.AutomationTable = &kNode0Automation, .Type = &KSNODE_BDA_RF_TUNER},
    {.AutomationTable = &kNode1Automation, .Type = &KSNODE_BDA_QAM_DEMODULATOR},
};
// Registered under the capture and video categories. The fuzz target reaches this filter through
// the video category.
const GUID kControlCategories[] = {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO};
const KSFILTER_DISPATCH kControlDispatch = {.Create = &ControlCreate, .Close = &ControlClose};

// --- loop-back filter --------------------------------------------------------
LoopFilter* LoopOf(PKSPIN pin) {
  // Both loop-back pins share their parent filter's LoopFilter.
  return static_cast<LoopFilter*>(KsPinGetParentFilter(pin)->Context);
}

NTSTATUS LoopCreate(PKSFILTER filter, PIRP) {
  filter->Context = New<LoopFilter>();
  return filter->Context != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS LoopClose(PKSFILTER filter, PIRP) {
  Delete(static_cast<LoopFilter*>(filter->Context));
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS LoopPinCreate(PKSPIN pin, PIRP) {
  LoopFilter* loop = LoopOf(pin);
  (pin->Id == kSinkPin ? loop->sink : loop->source) = pin;
  return STATUS_SUCCESS;
}

NTSTATUS LoopPinClose(PKSPIN pin, PIRP) {
  LoopFilter* loop = LoopOf(pin);
  (pin->Id == kSinkPin ? loop->sink : loop->source) = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS LoopSetState(PKSPIN, KSSTATE to, KSSTATE from) {
  // Logs each transition as (to, from). A transition into failTo is refused with failStatus.
  g_log.walk.emplace_back(to, from);
  if (g_log.failTo == static_cast<int>(to)) return g_log.failStatus;
  return STATUS_SUCCESS;
}

NTSTATUS SinkFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM, const KSDATARANGE*,
                    const KSATTRIBUTE_LIST*) {
  // Logs whether an earlier format existed and the new sample size. A sample size of 13 is refused
  // with STATUS_NO_MATCH.
  g_log.formats.emplace_back(oldFormat != nullptr, pin->ConnectionFormat->SampleSize);
  return pin->ConnectionFormat->SampleSize == 13 ? STATUS_NO_MATCH : STATUS_SUCCESS;
}

NTSTATUS SinkProcess(PKSPIN pin) {
  ++g_log.sinkProcessCalls;
  // Keeps the highest IRQL at which processing has run.
  if (KeGetCurrentIrql() > g_log.highestProcessIrql) g_log.highestProcessIrql = KeGetCurrentIrql();
  LoopFilter* loop = LoopOf(pin);
  // With no source pin open, the sink waits. SourceProcess retries it when output frames arrive.
  if (loop->source == nullptr) return STATUS_PENDING;
  PKSSTREAM_POINTER in = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  PKSSTREAM_POINTER out = KsPinGetLeadingEdgeStreamPointer(loop->source, KSSTREAM_POINTER_STATE_LOCKED);
  if (in == nullptr || out == nullptr) return STATUS_PENDING;
  ULONG n = in->StreamHeader->DataUsed;
  // Copies at most one output frame. For example, 3000 bytes in and a 2048-byte extent give 2048
  // bytes out, and the rest is dropped.
  if (n > out->StreamHeader->FrameExtent) n = out->StreamHeader->FrameExtent;
  if (n != 0) std::memcpy(out->StreamHeader->Data, in->StreamHeader->Data, n);
  out->StreamHeader->DataUsed = n;
  out->StreamHeader->PresentationTime = in->StreamHeader->PresentationTime;
  out->StreamHeader->OptionsFlags = in->StreamHeader->OptionsFlags;
  // When holdClones is set, a clone keeps each output frame from completing until
  // ReleaseHeldClones deletes it.
  if (g_log.holdClones) {
    PKSSTREAM_POINTER clone = nullptr;
    if (NT_SUCCESS(KsStreamPointerClone(out, nullptr, 0, &clone))) g_log.held.push_back(clone);
  }
  // Advancing both pointers consumes one input frame and fills one output frame.
  KsStreamPointerAdvance(in);
  KsStreamPointerAdvance(out);
  return STATUS_SUCCESS;
}

NTSTATUS SourceProcess(PKSPIN pin) {
  // A new output frame may unblock frames waiting at the sink.
  LoopFilter* loop = LoopOf(pin);
  if (loop->sink != nullptr) KsPinAttemptProcessing(loop->sink, FALSE);
  // The source never consumes frames itself, so it always reports pending.
  return STATUS_PENDING;
}

const KSDATARANGE kStreamRange = {.FormatSize = sizeof(KSDATARANGE),
                                  .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                  .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                  .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
// The descriptor wants non-const range pointers, but the range is never written through them.
const PKSDATARANGE kStreamRanges[] = {const_cast<PKSDATARANGE>(&kStreamRange)};
const KSPIN_DISPATCH kSinkDispatch = {.Create = &LoopPinCreate,
                                      .Close = &LoopPinClose,
                                      .Process = &SinkProcess,
                                      .SetDataFormat = &SinkFormat,
                                      .SetDeviceState = &LoopSetState};
const KSPIN_DISPATCH kSourceDispatch = {.Create = &LoopPinCreate,
                                        .Close = &LoopPinClose,
                                        .Process = &SourceProcess,
                                        .SetDeviceState = &LoopSetState};
// Pin 0 is the input sink and pin 1 the output source. Both are required, and each allows one
// instance.
const KSPIN_DESCRIPTOR_EX kLoopPins[] = {
    {.Dispatch = &kSinkDispatch,
     .PinDescriptor = {.DataRangesCount = 1,
                       .DataRanges = kStreamRanges,
                       .DataFlow = KSPIN_DATAFLOW_IN,
                       .Communication = KSPIN_COMMUNICATION_SINK,
                       .Category = &PINNAME_CAPTURE},
     .InstancesPossible = 1,
     .InstancesNecessary = 1},
    {.Dispatch = &kSourceDispatch,
     .PinDescriptor = {.DataRangesCount = 1,
                       .DataRanges = kStreamRanges,
                       .DataFlow = KSPIN_DATAFLOW_OUT,
                       .Communication = KSPIN_COMMUNICATION_SINK,
                       .Category = &PINNAME_CAPTURE},
     .InstancesPossible = 1,
     .InstancesNecessary = 1},
};
const KSFILTER_DISPATCH kLoopDispatch = {.Create = &LoopCreate, .Close = &LoopClose};

// --- mapping filter ----------------------------------------------------------
NTSTATUS MappingProcess(PKSPIN pin) {
  PKSSTREAM_POINTER sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (sp == nullptr) return STATUS_PENDING;
  // Only the mappings of the latest frame are kept in the log.
  g_log.mappings.clear();
  // What the card's DMA does: write through each mapping's bus address.
  ULONG written = 0;
  // Remaining counts the mapping entries available at the pointer's offset. Each one is written in
  // full.
  for (ULONG i = 0; i < sp->Offset->Remaining; ++i) {
    const KSMAPPING& m = sp->Offset->Mappings[i];
    g_log.mappings.push_back({static_cast<uint64_t>(m.PhysicalAddress.QuadPart), m.ByteCount});
    auto* bytes = static_cast<uint8_t*>(
        HwResolvePhysical(static_cast<uint64_t>(m.PhysicalAddress.QuadPart), m.ByteCount));
    if (bytes == nullptr) return STATUS_UNSUCCESSFUL;
    // Each byte is its running offset × 7 + 1, truncated to 8 bits. For example, offset 0 gives 1,
    // 1 gives 8, and 37 gives 260, stored as 4.
    for (ULONG b = 0; b < m.ByteCount; ++b) bytes[b] = static_cast<uint8_t>((written + b) * 7 + 1);
    written += m.ByteCount;
  }
  sp->StreamHeader->DataUsed = written;
  PIKSREFERENCECLOCK clock = nullptr;
  // A clock time is logged for each frame when the pin has a reference clock. Otherwise
  // clockMisses is incremented.
  if (NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock))) {
    g_log.clockTimes.push_back(clock->GetTime());
    clock->Release();
  } else {
    ++g_log.clockMisses;
  }
  KsStreamPointerAdvance(sp);
  return STATUS_SUCCESS;
}

const KSPIN_DISPATCH kMappingPinDispatch = {.Process = &MappingProcess};
const KSPIN_DESCRIPTOR_EX kMappingPins[] = {
    {.Dispatch = &kMappingPinDispatch,
     .PinDescriptor = {.DataRangesCount = 1,
                       .DataRanges = kStreamRanges,
                       .DataFlow = KSPIN_DATAFLOW_OUT,
                       .Communication = KSPIN_COMMUNICATION_SINK,
                       .Category = &PINNAME_CAPTURE},
     .Flags = KSPIN_FLAG_GENERATE_MAPPINGS,
     .InstancesPossible = 1},
};

// --- BDA and change-set filters ---------------------------------------------
NTSTATUS BdaCreate(PKSFILTER filter, PIRP) {
  // A null template makes BDA use the template given when the factory was created.
  return BdaInitFilter(filter, nullptr);
}

struct Tuning {
  ULONG frequency = 0;
};

NTSTATUS FrequencyGet(PIRP, PKSIDENTIFIER, PVOID data) {
  static_assert(sizeof(ULONG) == 4);
  *static_cast<ULONG*>(data) = 474000;
  return STATUS_SUCCESS;
}

NTSTATUS FrequencySet(PIRP, PKSIDENTIFIER, PVOID) {
  return STATUS_SUCCESS;
}

NTSTATUS StrengthGet(PIRP, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = 42;
  return STATUS_SUCCESS;
}

NTSTATUS StartChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
  // These handlers forward to the BDA library, which keeps the filter's pending and committed
  // topology changes.
  return BdaStartChanges(irp);
}

NTSTATUS CheckChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
  return BdaCheckChanges(irp);
}

NTSTATUS CommitChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
  return BdaCommitChanges(irp);
}

NTSTATUS GetChangeState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  BDA_CHANGE_STATE state;
  NTSTATUS status = BdaGetChangeState(irp, &state);
  if (!NT_SUCCESS(status)) return status;
  if (data == nullptr) return STATUS_UNSUCCESSFUL;
  *static_cast<ULONG*>(data) = state;
  // The change state is returned as a four-byte ULONG, and that length is reported as the output
  // size.
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS CreateTopologyMethod(PIRP irp, PKSIDENTIFIER, PVOID) {
  // Joins pin types 0 and 1 using the pairing in kBdaTemplate.
  return BdaCreateTopology(KsGetFilterFromIrp(irp), 0, 1);
}

const KSMETHOD_ITEM kChangeSyncItems[] = {
    {.MethodId = KSMETHOD_BDA_START_CHANGES, .MethodHandler = &StartChanges, .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_CHECK_CHANGES, .MethodHandler = &CheckChanges, .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_COMMIT_CHANGES, .MethodHandler = &CommitChanges, .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_GET_CHANGE_STATE,
     .MethodHandler = &GetChangeState,
     .MinMethod = sizeof(KSMETHOD),
     .Flags = KSMETHOD_TYPE_READ},
};
const KSMETHOD_ITEM kTopologyItems[] = {
    {.MethodId = kCreateTopology, .MethodHandler = &CreateTopologyMethod, .MinMethod = sizeof(KSMETHOD)},
};
const KSMETHOD_SET kBdaMethodSets[] = {
    {.Set = &KSMETHODSETID_BdaChangeSync,
     .MethodsCount = std::size(kChangeSyncItems),
     .MethodItem = kChangeSyncItems},
    {.Set = &KSMETHODSETID_Test, .MethodsCount = std::size(kTopologyItems), .MethodItem = kTopologyItems},
};
const KSAUTOMATION_TABLE kBdaAutomation = {.MethodSetsCount = std::size(kBdaMethodSets),
                                           .MethodItemSize = sizeof(KSMETHOD_ITEM),
                                           .MethodSets = kBdaMethodSets};
// Count 1 takes only the first entry of kBdaMethodSets, so the sync filter has the change-sync
// methods but not kCreateTopology.
const KSAUTOMATION_TABLE kSyncAutomation = {
    .MethodSetsCount = 1, .MethodItemSize = sizeof(KSMETHOD_ITEM), .MethodSets = kBdaMethodSets};

const KSPROPERTY_ITEM kFrequencyItems[] = {{.PropertyId = 0,
                                            .GetPropertyHandler = &FrequencyGet,
                                            .MinProperty = sizeof(KSP_NODE),
                                            .MinData = sizeof(ULONG),
                                            .SetPropertyHandler = &FrequencySet}};
const KSPROPERTY_ITEM kStatsItems[] = {{.PropertyId = 0,
                                        .GetPropertyHandler = &StrengthGet,
                                        .MinProperty = sizeof(KSP_NODE),
                                        .MinData = sizeof(ULONG)}};
const KSPROPERTY_SET kTunerNodeSets[] = {
    {.Set = &KSPROPSETID_BdaFrequencyFilter, .PropertiesCount = 1, .PropertyItem = kFrequencyItems}};
const KSPROPERTY_SET kDemodNodeSets[] = {
    {.Set = &KSPROPSETID_BdaSignalStats, .PropertiesCount = 1, .PropertyItem = kStatsItems}};
const KSAUTOMATION_TABLE kTunerNodeAutomation = {
    .PropertySetsCount = 1, .PropertyItemSize = sizeof(KSPROPERTY_ITEM), .PropertySets = kTunerNodeSets};
const KSAUTOMATION_TABLE kDemodNodeAutomation = {
    .PropertySetsCount = 1, .PropertyItemSize = sizeof(KSPROPERTY_ITEM), .PropertySets = kDemodNodeSets};
const KSNODE_DESCRIPTOR kBdaNodes[] = {
    {.AutomationTable = &kTunerNodeAutomation, .Type = &KSNODE_BDA_RF_TUNER},
    {.AutomationTable = &kDemodNodeAutomation, .Type = &KSNODE_BDA_8VSB_DEMODULATOR},
};
// In these connections KSFILTER_NODE stands for a filter pin. The path runs from input pin 0 into
// node 0, from node 0 to node 1, and from node 1 out to pin 1.
const KSTOPOLOGY_CONNECTION kBdaConnections[] = {
    {KSFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, KSFILTER_NODE, 1}};
const KSDATARANGE kAntennaRange = {.FormatSize = sizeof(KSDATARANGE),
                                   .MajorFormat = KSDATAFORMAT_TYPE_BDA_ANTENNA,
                                   .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                   .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE kTransportRange = {.FormatSize = sizeof(KSDATARANGE),
                                     .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                     .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
                                     .Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
const PKSDATARANGE kAntennaRanges[] = {const_cast<PKSDATARANGE>(&kAntennaRange)};
const PKSDATARANGE kTransportRanges[] = {const_cast<PKSDATARANGE>(&kTransportRange)};
// These pins carry no frames and have a fixed format.
constexpr ULONG kBridgeFlags = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                               KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
const KSPIN_DESCRIPTOR_EX kBdaPins[] = {
    {.PinDescriptor = {.DataRangesCount = 1,
                       .DataRanges = kAntennaRanges,
                       .DataFlow = KSPIN_DATAFLOW_IN,
                       .Communication = KSPIN_COMMUNICATION_BOTH},
     .Flags = kBridgeFlags,
     .InstancesPossible = 1,
     .InstancesNecessary = 1},
    {.PinDescriptor = {.DataRangesCount = 1,
                       .DataRanges = kTransportRanges,
                       .DataFlow = KSPIN_DATAFLOW_OUT,
                       .Communication = KSPIN_COMMUNICATION_BOTH,
                       .Category = &PINNAME_BDA_TRANSPORT,
                       .Name = &PINNAME_BDA_TRANSPORT},
     .Flags = kBridgeFlags,
     .InstancesPossible = 1,
     .InstancesNecessary = 1},
};
const ULONG kJoints[] = {1};
// Pairs input pin 0 with output pin 1, one to one, with a single joint at connection 1, the link
// from node 0 to node 1.
const BDA_PIN_PAIRING kPairings[] = {{0, 1, 1, 1, 1, 1, 1, kJoints}};
const KSFILTER_DISPATCH kBdaDispatch = {.Create = &BdaCreate};
const GUID kBdaCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER};
const GUID kSyncCategories[] = {KSCATEGORY_TVTUNER};
const GUID kLoopCategories[] = {KSCATEGORY_TestLoopback};
const GUID kMappingCategories[] = {KSCATEGORY_CAPTURE};

const KSFILTER_DESCRIPTOR kControlDescriptor = {.Dispatch = &kControlDispatch,
                                                .AutomationTable = &kControlAutomation,
                                                .Version = KSFILTER_DESCRIPTOR_VERSION,
                                                .ReferenceGuid = &kControlReference,
                                                .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                                .CategoriesCount = std::size(kControlCategories),
                                                .Categories = kControlCategories,
                                                .NodeDescriptorsCount = std::size(kControlNodes),
                                                .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
                                                .NodeDescriptors = kControlNodes};
const KSFILTER_DESCRIPTOR kLoopbackDescriptor = {.Dispatch = &kLoopDispatch,
                                                 .Version = KSFILTER_DESCRIPTOR_VERSION,
                                                 .ReferenceGuid = &kLoopbackReference,
                                                 .PinDescriptorsCount = std::size(kLoopPins),
                                                 .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                                 .PinDescriptors = kLoopPins,
                                                 .CategoriesCount = 1,
                                                 .Categories = kLoopCategories};
// There is no dispatch, so mapping filters keep no context.
const KSFILTER_DESCRIPTOR kMappingDescriptor = {.Version = KSFILTER_DESCRIPTOR_VERSION,
                                                .ReferenceGuid = &kMappingReference,
                                                .PinDescriptorsCount = 1,
                                                .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                                .PinDescriptors = kMappingPins,
                                                .CategoriesCount = 1,
                                                .Categories = kMappingCategories};
const KSFILTER_DESCRIPTOR kBdaDescriptor = {.Dispatch = &kBdaDispatch,
                                            .AutomationTable = &kBdaAutomation,
                                            .Version = KSFILTER_DESCRIPTOR_VERSION,
                                            .ReferenceGuid = &kBdaReference,
                                            .PinDescriptorsCount = std::size(kBdaPins),
                                            .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                            .PinDescriptors = kBdaPins,
                                            .CategoriesCount = 1,
                                            .Categories = kBdaCategories,
                                            .NodeDescriptorsCount = std::size(kBdaNodes),
                                            .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
                                            .NodeDescriptors = kBdaNodes,
                                            .ConnectionsCount = std::size(kBdaConnections),
                                            .Connections = kBdaConnections};
const BDA_FILTER_TEMPLATE kBdaTemplate = {&kBdaDescriptor, std::size(kPairings), kPairings};
// This filter has no pins and no dispatch, only the change-sync methods.
const KSFILTER_DESCRIPTOR kSyncDescriptor = {.AutomationTable = &kSyncAutomation,
                                             .Version = KSFILTER_DESCRIPTOR_VERSION,
                                             .ReferenceGuid = &kSyncReference,
                                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                             .CategoriesCount = 1,
                                             .Categories = kSyncCategories};

}  // namespace

Log& TheLog() {
  return g_log;
}

void ResetLog() {
  // Clears held without deleting the clones, so ReleaseHeldClones must run first while clones are
  // held.
  g_log = Log{};
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return KsInitializeDriver(driver, registryPath, &kDeviceDescriptor);
}

void ReleaseHeldClones() {
  // Deletes each held clone, letting its frame complete, then empties the list.
  for (PKSSTREAM_POINTER clone : g_log.held) KsStreamPointerDelete(clone);
  g_log.held.clear();
}

}  // namespace ks_test_driver
