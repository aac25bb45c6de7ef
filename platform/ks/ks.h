// Kernel streaming (AVStream) stand-in: the structures and services a
// minidriver uses, with the platform's names, fields and x64 layouts.
// Written for this project; the behaviour behind the services is documented
// where it matters to a minidriver (ks_size_rules.h holds the request rules).
#pragma once

#include <cstddef>
#include <type_traits>

#include "platform/kernel/kernel.h"
#include "platform/ks/ks_guids.h"

// ---------------------------------------------------------------------------
// Kernel-mode COM
// ---------------------------------------------------------------------------
using REFIID = const GUID&;
#ifndef TVB_KERNEL_IUNKNOWN_DEFINED
#define TVB_KERNEL_IUNKNOWN_DEFINED
// The kernel's IUnknown: QueryInterface answers an NTSTATUS.
struct IUnknown {
  virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // The destructor is protected and non-virtual, so code holding only an IUnknown pointer cannot
  // delete the object; its lifetime runs through AddRef and Release, and the concrete class
  // decides how it is freed.
  ~IUnknown() = default;
};
#endif
using PUNKNOWN = IUnknown*;

// ---------------------------------------------------------------------------
// Identifiers and requests
// ---------------------------------------------------------------------------
struct alignas(8) KSIDENTIFIER {
  // alignas(8) raises the alignment from the GUID's 4 to 8 without changing the size (16 + 4 + 4 =
  // 24). That is why the extended requests below, which put two ULONGs after it, come to 32 bytes
  // with NodeId or PinId at offset 24.
  GUID Set = {};
  ULONG Id = {};
  ULONG Flags = {};
};
using PKSIDENTIFIER = KSIDENTIFIER*;
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using KSMETHOD = KSIDENTIFIER;
using PKSMETHOD = KSMETHOD*;
using KSEVENT = KSIDENTIFIER;
using PKSEVENT = KSEVENT*;
using KSPIN_INTERFACE = KSIDENTIFIER;
using PKSPIN_INTERFACE = KSPIN_INTERFACE*;
using KSPIN_MEDIUM = KSIDENTIFIER;
using PKSPIN_MEDIUM = KSPIN_MEDIUM*;
// These size checks, and the ones after each structure, fix the x64 layouts the client and the
// dispatcher both read byte by byte. A field added or reordered stops the build instead of
// shifting every offset behind it.
static_assert(sizeof(KSIDENTIFIER) == 24);

struct KSP_NODE {
  // The identifier comes first, so a handler given a PKSIDENTIFIER can cast it to this form. A
  // client builds it by passing 8 bytes {NodeId, Reserved} as the extra after the 24-byte
  // identifier, for a 32-byte request.
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
};
using PKSP_NODE = KSP_NODE*;
struct KSM_NODE {
  KSMETHOD Method;
  ULONG NodeId;
  ULONG Reserved;
};
using PKSM_NODE = KSM_NODE*;
struct KSE_NODE {
  KSEVENT Event;
  ULONG NodeId;
  ULONG Reserved;
};
using PKSE_NODE = KSE_NODE*;
struct KSP_PIN {
  // The same shape as KSP_NODE, with the pin type's index at offset 24 instead of a node id.
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
using PKSP_PIN = KSP_PIN*;
static_assert(sizeof(KSP_NODE) == 32 && sizeof(KSM_NODE) == 32 && sizeof(KSE_NODE) == 32);
static_assert(sizeof(KSP_PIN) == 32);

struct KSMULTIPLE_ITEM {
  // The header of a variable-length list: 8 bytes, with the items following it in the same buffer.
  ULONG Size;
  ULONG Count;
};
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// Property request types.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
// The support flags ask whether, and how, a property is handled; they do not read or write its
// value.
inline constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSPROPERTY_TYPE_RELATIONS = 0x00000400;
inline constexpr ULONG KSPROPERTY_TYPE_DEFAULTVALUES = 0x00010000;
// A request with this bit names a node, so it is at least a KSP_NODE and its NodeId selects the
// node's automation table.
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

inline constexpr ULONG KSMETHOD_TYPE_NONE = 0x00000000;
inline constexpr ULONG KSMETHOD_TYPE_READ = 0x00000001;
inline constexpr ULONG KSMETHOD_TYPE_WRITE = 0x00000002;
// MODIFY is READ | WRITE (1 | 2 = 3), so a test for either bit also matches it.
inline constexpr ULONG KSMETHOD_TYPE_MODIFY = 0x00000003;
inline constexpr ULONG KSMETHOD_TYPE_SOURCE = 0x00000004;
// SEND has the same value as READ (0x1), so Flags cannot tell the two apart.
inline constexpr ULONG KSMETHOD_TYPE_SEND = 0x00000001;
inline constexpr ULONG KSMETHOD_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSMETHOD_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSMETHOD_TYPE_TOPOLOGY = 0x10000000;

// The default flags KsObjectHandle::EnableEvent sends.
inline constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
inline constexpr ULONG KSEVENT_TYPE_ONESHOT = 0x00000002;
inline constexpr ULONG KSEVENT_TYPE_ENABLEBUFFERED = 0x00000004;
inline constexpr ULONG KSEVENT_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSEVENT_TYPE_QUERYBUFFER = 0x00000400;
inline constexpr ULONG KSEVENT_TYPE_TOPOLOGY = 0x10000000;

// Requests to a kernel-streaming object (device control codes, neither
// buffered nor direct: the input is the stack location's Type3InputBuffer,
// the output the IRP's UserBuffer).
inline constexpr ULONG IOCTL_KS_PROPERTY = 0x002F0003;
inline constexpr ULONG IOCTL_KS_ENABLE_EVENT = 0x002F0007;
inline constexpr ULONG IOCTL_KS_DISABLE_EVENT = 0x002F000B;
inline constexpr ULONG IOCTL_KS_METHOD = 0x002F000F;
inline constexpr ULONG IOCTL_KS_WRITE_STREAM = 0x002F8013;
inline constexpr ULONG IOCTL_KS_READ_STREAM = 0x002F4017;
inline constexpr ULONG IOCTL_KS_RESET_STATE = 0x002F001B;

// Status values kernel streaming answers with.
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
inline constexpr NTSTATUS STATUS_PROPSET_NOT_FOUND = static_cast<NTSTATUS>(0xC0000230);
inline constexpr NTSTATUS STATUS_NO_MATCH = static_cast<NTSTATUS>(0xC0000272);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011F);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206);

// ---------------------------------------------------------------------------
// Formats and ranges
// ---------------------------------------------------------------------------
struct alignas(8) KSDATAFORMAT {
  // FormatSize counts the whole format, this 64-byte header included (4 ULONGs = 16, plus 3 GUIDs
  // = 48), together with any format-specific bytes that follow it.
  ULONG FormatSize = {};
  ULONG Flags = {};
  ULONG SampleSize = {};
  ULONG Reserved = {};
  GUID MajorFormat = {};
  GUID SubFormat = {};
  GUID Specifier = {};
};
using PKSDATAFORMAT = KSDATAFORMAT*;
using KSDATARANGE = KSDATAFORMAT;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);
// A bit in Flags that marks an attribute list following the format or range.
inline constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x2;
inline constexpr ULONG KSDATARANGE_ATTRIBUTES = 0x2;

struct KSATTRIBUTE_LIST;  // attribute lists are not used here

// As wide as the platform's C enum (an int): a state taken from a client's
// request can hold any value, and the state handlers refuse the ones they do
// not know. Without the fixed type such a value is undefined in C++.
enum KSSTATE : int { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
using PKSSTATE = KSSTATE*;
enum KSRESET { KSRESET_BEGIN = 0, KSRESET_END = 1 };
// There is no zero value, so a descriptor whose DataFlow is left at its {} default names neither
// direction.
enum KSPIN_DATAFLOW { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  // BOTH is SINK | SOURCE (1 | 2 = 3).
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};
enum KSOBJECTTYPE {
  // The kinds KsGetObjectTypeFromFileObject answers with.
  KsObjectTypeDevice = 0,
  KsObjectTypeFilterFactory = 1,
  KsObjectTypeFilter = 2,
  KsObjectTypePin = 3,
};

struct KSPRIORITY {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
inline constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;

// What follows KSSTRING_Pin in the name of a pin-create request: the
// connection, then the data format.
struct KSPIN_CONNECT {
  // Layout: Interface at 0, Medium at 24, PinId at 48, then 4 bytes of padding so that the 8-byte
  // PinToHandle sits at 56, and Priority at 64, for 72 in all. In a pin-create name the format
  // begins right after these 72 bytes.
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;
  KSPRIORITY Priority;
};
using PKSPIN_CONNECT = KSPIN_CONNECT*;
static_assert(sizeof(KSPIN_CONNECT) == 72);
// A UTF-16 literal: 38 characters plus the terminating zero, so sizeof gives 78 bytes; the name
// itself, without the terminator, is 76 bytes before the backslash.
inline constexpr const WCHAR KSSTRING_Pin[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
inline constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
inline constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;
// The node id that means the filter itself rather than one of its nodes; in a topology connection
// it marks an end at a filter pin.
inline constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

struct KSTIME {
  // Time is in units that Numerator / Denominator scale, so one structure carries both the value
  // and its clock's rate.
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
};
static_assert(sizeof(KSTIME) == 16);

struct KSSTREAM_HEADER {
  // Size comes first, so a header longer than 56 bytes (a pin's extended header) can still be
  // walked. Offsets: PresentationTime at 8, Duration at 24, FrameExtent at 32, DataUsed at 36,
  // Data at 40 (checked below) and OptionsFlags at 48.
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
  ULONG Reserved;
};
using PKSSTREAM_HEADER = KSSTREAM_HEADER*;
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);

inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_PREROLL = 0x00000002;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TYPECHANGED = 0x00000008;
// TIMEVALID and DURATIONVALID say whether PresentationTime and Duration hold values; without them
// those fields are not meant to be read.
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY = 0x00000040;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE = 0x00000080;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DURATIONVALID = 0x00000100;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// ---------------------------------------------------------------------------
// Automation tables
// ---------------------------------------------------------------------------
struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;
struct KSEVENTDATA;
using PKSEVENTDATA = KSEVENTDATA*;

using PFNKSHANDLER = NTSTATUS (*)(PIRP irp, PKSIDENTIFIER request, PVOID data);
using PFNKSADDEVENT = NTSTATUS (*)(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY eventEntry);
using PFNKSREMOVEEVENT = void (*)(PFILE_OBJECT fileObject, PKSEVENT_ENTRY eventEntry);

struct KSPROPERTY_VALUES;  // value tables are not used here
struct KSFASTPROPERTY_ITEM;
struct KSFASTMETHOD_ITEM;

struct KSPROPERTY_ITEM {
  // MinProperty and MinData are the least request and data lengths for this item. Layout (72
  // bytes): the pointer after PropertyId starts at 8, the two minimums at 16 and 20,
  // SetPropertyHandler at 24, and RelationsCount is padded so that Relations sits at 48.
  ULONG PropertyId = {};
  PFNKSHANDLER GetPropertyHandler = {};
  ULONG MinProperty = {};
  ULONG MinData = {};
  PFNKSHANDLER SetPropertyHandler = {};
  const KSPROPERTY_VALUES* Values = {};
  ULONG RelationsCount = {};
  const KSPROPERTY* Relations = {};
  PFNKSHANDLER SupportHandler = {};
  ULONG SerializedSize = {};
};
using PKSPROPERTY_ITEM = KSPROPERTY_ITEM*;
static_assert(sizeof(KSPROPERTY_ITEM) == 72);

struct KSPROPERTY_SET {
  // Set points at the GUID that a request's Set is matched against; PropertiesCount items start at
  // PropertyItem.
  const GUID* Set = {};
  ULONG PropertiesCount = {};
  const KSPROPERTY_ITEM* PropertyItem = {};
  ULONG FastIoCount = {};
  const KSFASTPROPERTY_ITEM* FastIoTable = {};
};
using PKSPROPERTY_SET = KSPROPERTY_SET*;
static_assert(sizeof(KSPROPERTY_SET) == 40);

struct KSMETHOD_ITEM {
  ULONG MethodId = {};
  PFNKSHANDLER MethodHandler = {};
  ULONG MinMethod = {};
  ULONG MinData = {};
  PFNKSHANDLER SupportHandler = {};
  ULONG Flags = {};
};
using PKSMETHOD_ITEM = KSMETHOD_ITEM*;
static_assert(sizeof(KSMETHOD_ITEM) == 40);

struct KSMETHOD_SET {
  const GUID* Set = {};
  ULONG MethodsCount = {};
  const KSMETHOD_ITEM* MethodItem = {};
  ULONG FastIoCount = {};
  const KSFASTMETHOD_ITEM* FastIoTable = {};
};
using PKSMETHOD_SET = KSMETHOD_SET*;
static_assert(sizeof(KSMETHOD_SET) == 40);

struct KSEVENT_ITEM {
  ULONG EventId = {};
  ULONG DataInput = {};       // least event data (KSEVENTDATA included), bytes
  ULONG ExtraEntryData = {};  // bytes after the KSEVENT_ENTRY, for the add handler
  PFNKSADDEVENT AddHandler = {};
  PFNKSREMOVEEVENT RemoveHandler = {};
  PFNKSHANDLER SupportHandler = {};
};
using PKSEVENT_ITEM = KSEVENT_ITEM*;
static_assert(sizeof(KSEVENT_ITEM) == 40);

struct KSEVENT_SET {
  const GUID* Set = {};
  ULONG EventsCount = {};
  const KSEVENT_ITEM* EventItem = {};
};
using PKSEVENT_SET = KSEVENT_SET*;
static_assert(sizeof(KSEVENT_SET) == 24);

struct KSAUTOMATION_TABLE {
  // The ItemSize fields give the stride between items, so a table may use items larger than the
  // base structures. Each count is padded next to its size, giving 3 × 16 = 48 bytes.
  ULONG PropertySetsCount = {};
  ULONG PropertyItemSize = {};
  const KSPROPERTY_SET* PropertySets = {};
  ULONG MethodSetsCount = {};
  ULONG MethodItemSize = {};
  const KSMETHOD_SET* MethodSets = {};
  ULONG EventSetsCount = {};
  ULONG EventItemSize = {};
  const KSEVENT_SET* EventSets = {};
};
using PKSAUTOMATION_TABLE = KSAUTOMATION_TABLE*;
static_assert(sizeof(KSAUTOMATION_TABLE) == 48);

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
inline constexpr ULONG KSEVENTF_EVENT_HANDLE = 0x00000001;
inline constexpr ULONG KSEVENTF_SEMAPHORE_HANDLE = 0x00000002;
inline constexpr ULONG KSEVENTF_EVENT_OBJECT = 0x00000004;
inline constexpr ULONG KSEVENTF_SEMAPHORE_OBJECT = 0x00000008;
inline constexpr ULONG KSEVENTF_DPC = 0x00000010;
inline constexpr ULONG KSEVENTF_WORKITEM = 0x00000020;
inline constexpr ULONG KSEVENTF_KSWORKITEM = 0x00000080;

struct KSEVENTDATA {
  // NotificationType (one of the KSEVENTF_ values) picks which arm of the union is in use. The
  // union starts at offset 8, and every arm is 24 bytes, for 32 in all.
  ULONG NotificationType;
  union {
    struct {
      HANDLE Event;
      ULONG_PTR Reserved[2];
    } EventHandle;
    struct {
      PVOID Event;  // PKEVENT
      KPRIORITY Increment;
      ULONG_PTR Reserved;
    } EventObject;
    // The DPC is queued with its system argument 1 pointing at this
    // KSEVENTDATA (kernel streaming's copy); ReferenceCount counts the
    // signals since the DPC routine last took it.
    struct {
      PKDPC Dpc;
      ULONG ReferenceCount;
      ULONG_PTR Reserved;
    } Dpc;
    struct {
      PVOID Unused;
      LONG_PTR Alignment[2];
    } Alignment;
  };
};
static_assert(sizeof(KSEVENTDATA) == 32);

struct KSDPC_ITEM;
struct KSBUFFER_ITEM;
struct KSEVENT_ENTRY {
  // 88 bytes: ListEntry 0, Object 16, the item union 24, EventData 32, NotificationType 40,
  // EventSet 48, EventItem 56, FileObject 64, SemaphoreAdjustment 72, Reserved 76 and Flags 80,
  // plus padding. The item's ExtraEntryData bytes lie right after this structure, where the add
  // handler finds them.
  LIST_ENTRY ListEntry;
  PVOID Object;
  union {
    KSDPC_ITEM* DpcItem;
    KSBUFFER_ITEM* BufferItem;
  };
  PKSEVENTDATA EventData;
  ULONG NotificationType;
  const KSEVENT_SET* EventSet;
  const KSEVENT_ITEM* EventItem;
  PFILE_OBJECT FileObject;
  ULONG SemaphoreAdjustment;
  ULONG Reserved;
  ULONG Flags;
};
static_assert(sizeof(KSEVENT_ENTRY) == 88);

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------
struct KSDEVICE;
struct KSFILTERFACTORY;
struct KSFILTER;
struct KSPIN;
struct KSSTREAM_POINTER;
struct KSPROCESSPIN_INDEXENTRY;
using PKSDEVICE = KSDEVICE*;
using PKSFILTERFACTORY = KSFILTERFACTORY*;
using PKSFILTER = KSFILTER*;
using PKSPIN = KSPIN*;
using PKSSTREAM_POINTER = KSSTREAM_POINTER*;
using PKSPROCESSPIN_INDEXENTRY = KSPROCESSPIN_INDEXENTRY*;
using KSOBJECT_BAG = PVOID;

using PFNKSINTERSECTHANDLEREX = NTSTATUS (*)(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE dataRange,
                                             PKSDATARANGE matchingDataRange, ULONG dataBufferSize, PVOID data,
                                             PULONG dataSize);

struct KSPIN_DESCRIPTOR {
  // Each count is padded to 8 before its pointer. DataFlow and Communication share the 8 bytes at
  // 48, and the descriptor ends at 88 with ConstrainedDataRanges at 80.
  ULONG InterfacesCount = {};
  const KSPIN_INTERFACE* Interfaces = {};
  ULONG MediumsCount = {};
  const KSPIN_MEDIUM* Mediums = {};
  ULONG DataRangesCount = {};
  const PKSDATARANGE* DataRanges = {};
  KSPIN_DATAFLOW DataFlow = {};
  KSPIN_COMMUNICATION Communication = {};
  const GUID* Category = {};
  const GUID* Name = {};
  ULONG ConstrainedDataRangesCount = {};
  PKSDATARANGE* ConstrainedDataRanges = {};
};
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);

// Allocator framing.
struct KSALLOCATOR_FRAMING {
  // Six ULONGs (24 bytes): how many frames, of what size and alignment, the pin asks for.
  ULONG OptionsFlags = {};
  ULONG PoolType = {};
  ULONG Frames = {};
  ULONG FrameSize = {};
  ULONG FileAlignment = {};
  ULONG Reserved = {};
};
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;

struct KS_COMPRESSION {
  ULONG RatioNumerator = {};
  ULONG RatioDenominator = {};
  ULONG RatioConstantMargin = {};
};
struct KS_FRAMING_RANGE {
  ULONG MinFrameSize = {};
  ULONG MaxFrameSize = {};
  ULONG Stepping = {};
};
struct KS_FRAMING_RANGE_WEIGHTED {
  KS_FRAMING_RANGE Range = {};
  ULONG InPlaceWeight = {};
  ULONG NotInPlaceWeight = {};
};
struct KS_FRAMING_ITEM {
  GUID MemoryType = {};
  GUID BusType = {};
  ULONG MemoryFlags = {};
  ULONG BusFlags = {};
  ULONG Flags = {};
  ULONG Frames = {};
  ULONG FileAlignment = {};
  ULONG MemoryTypeWeight = {};
  KS_FRAMING_RANGE PhysicalRange = {};
  KS_FRAMING_RANGE_WEIGHTED FramingRange = {};
};
static_assert(sizeof(KS_FRAMING_ITEM) == 88);
struct KSALLOCATOR_FRAMING_EX {
  // FramingItem is declared with one element but is a tail of CountItems items. The fixed part is
  // 24 bytes (4 + 4 + 12 + 4), and each KS_FRAMING_ITEM adds 88, so one item gives the 112 checked
  // below and two need 200, the size KsEditSized would be asked for.
  ULONG CountItems = {};
  ULONG PinFlags = {};
  KS_COMPRESSION OutputCompression = {};
  ULONG PinWeight = {};
  KS_FRAMING_ITEM FramingItem[1] = {};
};
using PKSALLOCATOR_FRAMING_EX = KSALLOCATOR_FRAMING_EX*;
static_assert(sizeof(KSALLOCATOR_FRAMING_EX) == 112);

struct KSPIN_DISPATCH;
struct KSFILTER_DISPATCH;
struct KSCLOCK_DISPATCH;
struct KSALLOCATOR_DISPATCH;

struct KSPIN_DESCRIPTOR_EX {
  // 136 bytes: two pointers (16), the 88-byte descriptor (to 104), Flags and InstancesPossible (to
  // 112), InstancesNecessary padded to 120, then AllocatorFraming and IntersectHandler.
  const KSPIN_DISPATCH* Dispatch = {};
  const KSAUTOMATION_TABLE* AutomationTable = {};
  KSPIN_DESCRIPTOR PinDescriptor = {};
  ULONG Flags = {};
  ULONG InstancesPossible = {};
  ULONG InstancesNecessary = {};
  const KSALLOCATOR_FRAMING_EX* AllocatorFraming = {};
  PFNKSINTERSECTHANDLEREX IntersectHandler = {};
};
using PKSPIN_DESCRIPTOR_EX = KSPIN_DESCRIPTOR_EX*;
static_assert(sizeof(KSPIN_DESCRIPTOR_EX) == 136);

inline constexpr ULONG KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING = 0x00000001;
inline constexpr ULONG KSPIN_FLAG_ASYNCHRONOUS_PROCESSING = 0x00000008;
inline constexpr ULONG KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING = 0x00000010;
inline constexpr ULONG KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL = 0x00000020;
inline constexpr ULONG KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING = 0x00000040;
inline constexpr ULONG KSPIN_FLAG_ENFORCE_FIFO = 0x00000080;
inline constexpr ULONG KSPIN_FLAG_GENERATE_MAPPINGS = 0x00000100;
inline constexpr ULONG KSPIN_FLAG_DISTINCT_TRAILING_EDGE = 0x00000200;
inline constexpr ULONG KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY = 0x00010000;
inline constexpr ULONG KSPIN_FLAG_SPLITTER = 0x00020000;
inline constexpr ULONG KSPIN_FLAG_USE_STANDARD_TRANSPORT = 0x00040000;
inline constexpr ULONG KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT = 0x00080000;
inline constexpr ULONG KSPIN_FLAG_FIXED_FORMAT = 0x00100000;

struct KSNODE_DESCRIPTOR {
  const KSAUTOMATION_TABLE* AutomationTable = {};
  const GUID* Type = {};
  const GUID* Name = {};
};
using PKSNODE_DESCRIPTOR = KSNODE_DESCRIPTOR*;
static_assert(sizeof(KSNODE_DESCRIPTOR) == 24);

struct KSTOPOLOGY_CONNECTION {
  // FromNode or ToNode equal to KSFILTER_NODE means that end is a pin of the filter, and the
  // matching NodePin field is then a pin index.
  ULONG FromNode = {};
  ULONG FromNodePin = {};
  ULONG ToNode = {};
  ULONG ToNodePin = {};
};
using PKSTOPOLOGY_CONNECTION = KSTOPOLOGY_CONNECTION*;
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);

struct KSCOMPONENTID;

struct KSFILTER_DESCRIPTOR {
  // PinDescriptorSize and NodeDescriptorSize are strides, so the arrays may hold larger structures
  // that start with the base descriptor; Version is meant to be KSFILTER_DESCRIPTOR_VERSION.
  const KSFILTER_DISPATCH* Dispatch = {};
  const KSAUTOMATION_TABLE* AutomationTable = {};
  ULONG Version = {};
  ULONG Flags = {};
  const GUID* ReferenceGuid = {};
  ULONG PinDescriptorsCount = {};
  ULONG PinDescriptorSize = {};
  const KSPIN_DESCRIPTOR_EX* PinDescriptors = {};
  ULONG CategoriesCount = {};
  const GUID* Categories = {};
  ULONG NodeDescriptorsCount = {};
  ULONG NodeDescriptorSize = {};
  const KSNODE_DESCRIPTOR* NodeDescriptors = {};
  ULONG ConnectionsCount = {};
  const KSTOPOLOGY_CONNECTION* Connections = {};
  const KSCOMPONENTID* ComponentId = {};
};
using PKSFILTER_DESCRIPTOR = KSFILTER_DESCRIPTOR*;
static_assert(sizeof(KSFILTER_DESCRIPTOR) == 104);
inline constexpr ULONG KSFILTER_DESCRIPTOR_VERSION = 0xFFFFFFFF;

using PFNKSFILTERIRP = NTSTATUS (*)(PKSFILTER filter, PIRP irp);
using PFNKSFILTERPROCESS = NTSTATUS (*)(PKSFILTER filter, PKSPROCESSPIN_INDEXENTRY index);
using PFNKSFILTERVOID = NTSTATUS (*)(PKSFILTER filter);
struct KSFILTER_DISPATCH {
  // Four function pointers (32 bytes); a null entry leaves that step to the default handling.
  PFNKSFILTERIRP Create = {};
  PFNKSFILTERIRP Close = {};
  PFNKSFILTERPROCESS Process = {};  // filter-centric processing: not supported here
  PFNKSFILTERVOID Reset = {};
};
static_assert(sizeof(KSFILTER_DISPATCH) == 32);

using PFNKSPINIRP = NTSTATUS (*)(PKSPIN pin, PIRP irp);
using PFNKSPIN = NTSTATUS (*)(PKSPIN pin);
using PFNKSPINVOID = void (*)(PKSPIN pin);
using PFNKSPINSETDATAFORMAT = NTSTATUS (*)(PKSPIN pin, PKSDATAFORMAT oldFormat,
                                           PKSMULTIPLE_ITEM oldAttributeList, const KSDATARANGE* dataRange,
                                           const KSATTRIBUTE_LIST* attributeRange);
using PFNKSPINSETDEVICESTATE = NTSTATUS (*)(PKSPIN pin, KSSTATE toState, KSSTATE fromState);
struct KSPIN_DISPATCH {
  // Ten pointers (80 bytes). SetDeviceState is given the target and the current state, and
  // SetDataFormat is given the old format and the range the new one matched.
  PFNKSPINIRP Create = {};
  PFNKSPINIRP Close = {};
  PFNKSPIN Process = {};
  PFNKSPINVOID Reset = {};
  PFNKSPINSETDATAFORMAT SetDataFormat = {};
  PFNKSPINSETDEVICESTATE SetDeviceState = {};
  PFNKSPIN Connect = {};
  PFNKSPINVOID Disconnect = {};
  const KSCLOCK_DISPATCH* Clock = {};
  const KSALLOCATOR_DISPATCH* Allocator = {};
};
static_assert(sizeof(KSPIN_DISPATCH) == 80);

// ---------------------------------------------------------------------------
// Device
// ---------------------------------------------------------------------------
struct DEVICE_CAPABILITIES;
enum POWER_ACTION { PowerActionNone = 0 };
using PFNKSDEVICECREATE = NTSTATUS (*)(PKSDEVICE device);
using PFNKSDEVICEPNPSTART = NTSTATUS (*)(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translatedResources,
                                         PCM_RESOURCE_LIST untranslatedResources);
using PFNKSDEVICE = NTSTATUS (*)(PKSDEVICE device);
using PFNKSDEVICEIRP = NTSTATUS (*)(PKSDEVICE device, PIRP irp);
using PFNKSDEVICEIRPVOID = void (*)(PKSDEVICE device, PIRP irp);
using PFNKSDEVICEQUERYCAPABILITIES = NTSTATUS (*)(PKSDEVICE device, PIRP irp,
                                                  DEVICE_CAPABILITIES* capabilities);
using PFNKSDEVICEQUERYPOWER = NTSTATUS (*)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE deviceTo,
                                           DEVICE_POWER_STATE deviceFrom, SYSTEM_POWER_STATE systemTo,
                                           SYSTEM_POWER_STATE systemFrom, POWER_ACTION action);
using PFNKSDEVICESETPOWER = void (*)(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to,
                                     DEVICE_POWER_STATE from);

struct KSDEVICE_DISPATCH {
  // Fourteen pointers, 112 bytes. The QueryInterface entry is consulted only by devices whose
  // descriptor Version is at least MIN_DEV_VER_FOR_QI.
  PFNKSDEVICECREATE Add = {};
  PFNKSDEVICEPNPSTART Start = {};
  PFNKSDEVICE PostStart = {};
  PFNKSDEVICEIRP QueryStop = {};
  PFNKSDEVICEIRPVOID CancelStop = {};
  PFNKSDEVICEIRPVOID Stop = {};
  PFNKSDEVICEIRP QueryRemove = {};
  PFNKSDEVICEIRPVOID CancelRemove = {};
  PFNKSDEVICEIRPVOID Remove = {};
  PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities = {};
  PFNKSDEVICEIRPVOID SurpriseRemoval = {};
  PFNKSDEVICEQUERYPOWER QueryPower = {};
  PFNKSDEVICESETPOWER SetPower = {};
  PFNKSDEVICEIRP QueryInterface = {};
};
static_assert(sizeof(KSDEVICE_DISPATCH) == 112);

struct KSDEVICE_DESCRIPTOR {
  const KSDEVICE_DISPATCH* Dispatch = {};
  ULONG FilterDescriptorsCount = {};
  const KSFILTER_DESCRIPTOR* const* FilterDescriptors = {};
  ULONG Version = {};
  ULONG Flags = {};
};
static_assert(sizeof(KSDEVICE_DESCRIPTOR) == 32);
inline constexpr ULONG MIN_DEV_VER_FOR_QI = 0x100;

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------
struct KSDEVICE {
  // The fields a minidriver reads; the layout carries no size check, so code should go through
  // these names and never through raw offsets.
  const KSDEVICE_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};

struct KSFILTERFACTORY {
  const KSFILTER_DESCRIPTOR* FilterDescriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

struct KSFILTER {
  const KSFILTER_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

struct KSPIN {
  const KSPIN_DESCRIPTOR_EX* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  // Id is the index of the pin's descriptor within the filter descriptor; StreamHeaderSize is the
  // header size that frames on this pin carry, the headerSize a client gives NewFrame.
  ULONG Id;
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  PKSDATAFORMAT ConnectionFormat;
  PKSMULTIPLE_ITEM AttributeList;
  ULONG StreamHeaderSize;
  KSPIN_DATAFLOW DataFlow;
  KSSTATE DeviceState;
  KSRESET ResetState;
  KSSTATE ClientState;
};

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------
struct KSMAPPING {
  // 16 bytes: an 8-byte physical address followed by a byte count and an alignment.
  PHYSICAL_ADDRESS PhysicalAddress;
  ULONG ByteCount;
  ULONG Alignment;
};
using PKSMAPPING = KSMAPPING*;
static_assert(sizeof(KSMAPPING) == 16);

struct KSSTREAM_POINTER_OFFSET {
  // Data or Mappings is in use depending on whether the pin generates mappings; Count is the total
  // in those units and Remaining is what is left past the pointer.
  union {
    PUCHAR Data;
    PKSMAPPING Mappings;
  };
  ULONG Count;
  ULONG Remaining;
};
using PKSSTREAM_POINTER_OFFSET = KSSTREAM_POINTER_OFFSET*;
static_assert(sizeof(KSSTREAM_POINTER_OFFSET) == 16);

struct KSSTREAM_POINTER {
  // 32 bytes of pointers, then OffsetIn and OffsetOut of 16 each, for 64. Offset points at
  // whichever of the two fits the pin's direction.
  PVOID Context;
  PKSPIN Pin;
  PKSSTREAM_HEADER StreamHeader;
  PKSSTREAM_POINTER_OFFSET Offset;
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
};
static_assert(sizeof(KSSTREAM_POINTER) == 64);

enum KSSTREAM_POINTER_STATE { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED = 1 };
using PFNKSSTREAMPOINTER = void (*)(PKSSTREAM_POINTER streamPointer);

struct KSGATE {
  // Count is padded to 8 so that NextGate, a pointer, sits at offset 8, for 16 bytes.
  LONG Count;
  KSGATE* NextGate;
};
using PKSGATE = KSGATE*;
static_assert(sizeof(KSGATE) == 16);

// Gates: open while Count is above 0; turning an input on or off propagates
// to the next gate when the count crosses 0/1.
inline void KsGateTurnInputOn(PKSGATE gate) {
  while (gate != nullptr && ++gate->Count == 1) gate = gate->NextGate;
}
// The mirror of turning on. Suppose gate A has Count 2 and NextGate B. One off takes A to 1 and
// stops there. A second takes A to 0, which crosses to closed, so B is turned off in turn, and so
// on down the chain until a gate stays above 0 or NextGate is null.
inline void KsGateTurnInputOff(PKSGATE gate) {
  while (gate != nullptr && --gate->Count == 0) gate = gate->NextGate;
}
// Reads Count once and calls 0 or below closed. gate is dereferenced without a null check, so it
// must be non-null.
inline BOOLEAN KsGateGetStateUnsafe(PKSGATE gate) {
  return gate->Count > 0;
}
// An AND gate stays open only while no input is off, so adding an off input is one turn-off. A
// gate at Count 1 drops to 0, closes and passes the off to its NextGate, and a later
// KsGateTurnInputOn for that input brings it back to 1.
inline void KsGateAddOffInputToAnd(PKSGATE andGate) {
  KsGateTurnInputOff(andGate);
}
// An input added in the on state leaves an AND gate's Count unchanged, so the body is empty.
inline void KsGateAddOnInputToAnd(PKSGATE) {}

// ---------------------------------------------------------------------------
// Reference clock and device functions
// ---------------------------------------------------------------------------
struct IKsReferenceClock : IUnknown {
  // The Correlated forms also write the system time through their argument. The protected
  // destructor keeps release through Release, as with IUnknown.
  virtual LONGLONG GetTime() = 0;
  virtual LONGLONG GetPhysicalTime() = 0;
  virtual LONGLONG GetCorrelatedTime(LONGLONG* systemTime) = 0;
  virtual LONGLONG GetCorrelatedPhysicalTime(LONGLONG* systemTime) = 0;
  virtual NTSTATUS GetResolution(LONGLONG* resolution) = 0;
  virtual NTSTATUS GetState(KSSTATE* state) = 0;

 protected:
  ~IKsReferenceClock() = default;
};
using PIKSREFERENCECLOCK = IKsReferenceClock*;

struct IKsDeviceFunctions : IUnknown {
  virtual NTSTATUS RegisterAdapterObjectEx(PDMA_ADAPTER adapterObject, DEVICE_DESCRIPTION* deviceDescription,
                                           ULONG numberOfMapRegisters, ULONG maxMappingsByteCount,
                                           ULONG mappingTableStride) = 0;

 protected:
  // As with IUnknown, the protected destructor means the interface is released, not deleted.
  ~IKsDeviceFunctions() = default;
};

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------
NTSTATUS KsInitializeDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                            const KSDEVICE_DESCRIPTOR* descriptor);
// The AddDevice routine KsInitializeDriver installs.
NTSTATUS KsAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

PKSDEVICE KsGetDevice(PVOID object);
PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT functionalDeviceObject);
PKSDEVICE KsFilterGetDevice(PKSFILTER filter);
PKSDEVICE KsPinGetDevice(PKSPIN pin);
PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER filter);
PKSDEVICE KsFilterFactoryGetParentDevice(PKSFILTERFACTORY factory);
PKSFILTER KsPinGetParentFilter(PKSPIN pin);
PKSFILTER KsGetFilterFromIrp(PIRP irp);
PKSPIN KsGetPinFromIrp(PIRP irp);
// Gives the KSFILTER or KSPIN behind an open handle's file object, the object that
// KsObjectHandle::KernelObject reports.
PVOID KsGetObjectFromFileObject(PFILE_OBJECT fileObject);
// Answers with one of the KSOBJECTTYPE values above, so a caller can tell which kind
// KsGetObjectFromFileObject returned before casting it.
KSOBJECTTYPE KsGetObjectTypeFromFileObject(PFILE_OBJECT fileObject);
PUNKNOWN KsDeviceGetOuterUnknown(PKSDEVICE device);
void KsDeviceRegisterAdapterObject(PKSDEVICE device, PDMA_ADAPTER adapter, ULONG maxMappingsByteCount,
                                   ULONG mappingTableStride);
// Device Context, filter and pin Context belong to the minidriver.

// Object bags: items freed (with `free`, or ExFreePool) when the object goes.
using PFNKSFREE = void (*)(PVOID data);
// Once added, the item is freed together with the bag's object; add an item at most once unless
// the bag is meant to hold it twice.
NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG bag, PVOID item, PFNKSFREE free);
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG bag, PVOID item, BOOLEAN free);
// Replaces *pointer by a copy of oldSize bytes grown to newSize (zeroed),
// held by the bag, unless *pointer is already the bag's own (then only a
// larger newSize reallocates). STATUS_INSUFFICIENT_RESOURCES when the pool
// refuses.
NTSTATUS KsEditItem(KSOBJECT_BAG bag, PVOID* pointer, ULONG newSize, ULONG oldSize, ULONG tag);
// Passes sizeof(T) as both sizes, so the item is copied into the bag without growing. For
// KsEdit(pin, &pin->Descriptor, tag), T is const KSPIN_DESCRIPTOR_EX, so both sizes are 136, and
// the const_cast lets the const pointer be replaced by the bag's writable copy. A second call
// finds the bag's own copy and, at the same size, leaves it.
template <class Object, class T>
NTSTATUS KsEdit(Object* object, T** pointer, ULONG tag) {
  return KsEditItem(object->Bag, reinterpret_cast<PVOID*>(const_cast<std::remove_const_t<T>**>(pointer)),
                    sizeof(T), sizeof(T), tag);
}
// For growing a variable tail: to add a second framing item, newSize 200 and oldSize 112 copy the
// 112 bytes, and the 88 new bytes come zeroed.
template <class Object, class T>
NTSTATUS KsEditSized(Object* object, T** pointer, ULONG newSize, ULONG oldSize, ULONG tag) {
  return KsEditItem(object->Bag, reinterpret_cast<PVOID*>(const_cast<std::remove_const_t<T>**>(pointer)),
                    newSize, oldSize, tag);
}
// Removes pointer from the object's bag and frees it, so pointer must not be used after this call.
template <class Object>
void KsDiscard(Object* object, PVOID pointer) {
  KsRemoveItemFromObjectBag(object->Bag, pointer, TRUE);
}

// Filter factories. With no reference string the descriptor's reference GUID
// in braces is used. One device interface per category; active while the
// device is started.
using PFNKSFILTERFACTORYPOWER = void (*)(PKSFILTERFACTORY factory, DEVICE_POWER_STATE state);
// The factory's interfaces, one per category of the descriptor, are the links KsClient::Interfaces
// lists for that category while the device is started.
NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT deviceObject, const KSFILTER_DESCRIPTOR* descriptor,
                               PWSTR refString, PVOID securityDescriptor, ULONG createItemFlags,
                               PFNKSFILTERFACTORYPOWER sleepCallback, PFNKSFILTERFACTORYPOWER wakeCallback,
                               PKSFILTERFACTORY* filterFactory);
// Writes "FilterData" (pins with their mediums) under every interface key of
// the factory; a registry failure fails it.
NTSTATUS KsFilterFactoryUpdateCacheData(PKSFILTERFACTORY factory, const KSFILTER_DESCRIPTOR* descriptor);
// Turns the factory's device interfaces on or off together.
NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY factory, BOOLEAN newState);
// The link of the factory's first category, or null.
PUNICODE_STRING KsFilterFactoryGetSymbolicLink(PKSFILTERFACTORY factory);

// Control mutexes (one per filter; a pin's is its filter's) and processing
// mutexes (per filter and per pin).
void KsFilterAcquireControl(PKSFILTER filter);
void KsFilterReleaseControl(PKSFILTER filter);
// A pin has no control mutex of its own, so taking it for any pin excludes control work on the
// filter and on every other pin of that filter.
void KsPinAcquireControl(PKSPIN pin);
void KsPinReleaseControl(PKSPIN pin);
// Processing mutexes are separate per filter and per pin, so holding a pin's does not keep a
// sibling pin's Process out.
void KsFilterAcquireProcessingMutex(PKSFILTER filter);
void KsFilterReleaseProcessingMutex(PKSFILTER filter);
void KsPinAcquireProcessingMutex(PKSPIN pin);
void KsPinReleaseProcessingMutex(PKSPIN pin);

// Child-pin walks: the caller must hold the filter's control mutex (a
// verifier error otherwise).
ULONG KsFilterGetChildPinCount(PKSFILTER filter, ULONG pinId);
// Walk: take the first child pin of type pinId, then siblings until null; the count matches the
// length of that walk only while the control mutex is held throughout.
PKSPIN KsFilterGetFirstChildPin(PKSFILTER filter, ULONG pinId);
PKSPIN KsPinGetNextSiblingPin(PKSPIN pin);

// Processing (pin-centric): Process runs while the pin's AND gate is open,
// the state allows it (Pause or Run; Run only with
// KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) and a frame waits (unless
// KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING), again while it answers
// STATUS_SUCCESS and moved the leading edge. A synchronous attempt at
// PASSIVE_LEVEL (also a frame's arrival, unless the pin has
// KSPIN_FLAG_ASYNCHRONOUS_PROCESSING) runs it in the caller's thread; an
// asynchronous one, one from a higher level or from inside the pin's own
// Process, on the pin's PASSIVE_LEVEL worker.
PKSGATE KsPinGetAndGate(PKSPIN pin);
// With asynchronous FALSE, a call at DISPATCH_LEVEL or from inside the pin's own Process still
// runs on the worker, not in the caller's thread.
void KsPinAttemptProcessing(PKSPIN pin, BOOLEAN asynchronous);

// Stream pointers.
PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state);
// contextSize bytes of context are set aside for the clone; cancelCallback is the routine called
// with the clone if its frame is cancelled.
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER streamPointer, PFNKSSTREAMPOINTER cancelCallback,
                              ULONG contextSize, PKSSTREAM_POINTER* cloneStreamPointer);
// STATUS_DEVICE_NOT_READY when no frame follows (the frame left is passed).
NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER streamPointer);
// inUsed and outUsed move the in and out offsets by those counts; with eject, a frame whose
// remaining count reaches 0 is released.
NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER streamPointer, ULONG inUsed, ULONG outUsed,
                                       BOOLEAN eject);
// With eject, the pointer's current frame is released as it is unlocked, instead of being kept for
// a later lock.
void KsStreamPointerUnlock(PKSSTREAM_POINTER streamPointer, BOOLEAN eject);
// Locking can fail; the pointer may be used only after a successful status.
NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER streamPointer);
// The pointer must not be used after deletion, including by a pending cancel callback.
void KsStreamPointerDelete(PKSSTREAM_POINTER streamPointer);
// The status the pointer's frame completes with (the first failure set
// stands); a failed frame completes with no information.
NTSTATUS KsStreamPointerSetStatusCode(PKSSTREAM_POINTER streamPointer, NTSTATUS status);

// The pin's clock: STATUS_SUCCESS and a referenced interface once the client
// assigned a master clock, else STATUS_UNSUCCESSFUL.
NTSTATUS KsPinGetReferenceClockInterface(PKSPIN pin, PIKSREFERENCECLOCK* interface);

// Events.
NTSTATUS KsDefaultAddEventHandler(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY eventEntry);
// Signals one enabled event entry in the way its NotificationType names; for DPC notification, the
// DPC is queued with the entry's KSEVENTDATA.
void KsGenerateEvent(PKSEVENT_ENTRY entry);
using PFNKSGENERATEEVENTCALLBACK = BOOLEAN (*)(PVOID context, PKSEVENT_ENTRY eventEntry);
// Goes through the object's enabled entries for this set and id; callback, when given, is asked
// for each entry, and only entries it answers TRUE for are signalled. dataSize and data are passed
// along with the signal.
void KsGenerateEvents(PVOID object, const GUID* eventSet, ULONG eventId, ULONG dataSize, PVOID data,
                      PFNKSGENERATEEVENTCALLBACK callback, PVOID callbackContext);
