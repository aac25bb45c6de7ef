// Private objects of the kernel-streaming stand-in, shared by its sources.
//
// Every public object (KSDEVICE, KSFILTERFACTORY, KSFILTER, KSPIN,
// KSSTREAM_POINTER) sits in a Shell right after an ObjectHeader that names
// its type and points at the private object owning it. Private objects live
// in pool blocks tagged per kind ('KsDv', 'KsFf', 'KsFl', 'KsPn', ...), so a
// test that leaves one behind sees it among the kernel's leftovers.
#pragma once

#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/hw_user_pages.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_world.h"
#include "platform/ks/ksmedia.h"

namespace ksi {

constexpr ULONG Tag(char a, char b, char c, char d) {
  return ULONG(uint8_t(a)) | ULONG(uint8_t(b)) << 8 | ULONG(uint8_t(c)) << 16 | ULONG(uint8_t(d)) << 24;
}
inline constexpr ULONG kTagDevice = Tag('K', 's', 'D', 'v');
inline constexpr ULONG kTagFactory = Tag('K', 's', 'F', 'f');
inline constexpr ULONG kTagFilter = Tag('K', 's', 'F', 'l');
inline constexpr ULONG kTagPin = Tag('K', 's', 'P', 'n');
inline constexpr ULONG kTagFrame = Tag('K', 's', 'F', 'r');
inline constexpr ULONG kTagHeader = Tag('K', 's', 'H', 'd');
inline constexpr ULONG kTagMappings = Tag('K', 's', 'M', 'p');
inline constexpr ULONG kTagPointer = Tag('K', 's', 'S', 'p');
inline constexpr ULONG kTagEvent = Tag('K', 's', 'E', 'v');
inline constexpr ULONG kTagCapture = Tag('K', 's', 'C', 'p');
inline constexpr ULONG kTagFormat = Tag('K', 's', 'D', 'f');
inline constexpr ULONG kTagClock = Tag('K', 's', 'C', 'k');

inline constexpr uint32_t kMagic = 0x4B534F42;  // "KSOB"
inline constexpr uint32_t kStreamPointerType = 100;

struct ObjectHeader {
  uint32_t magic;
  uint32_t type;  // KSOBJECTTYPE, or kStreamPointerType
  void* owner;
};
static_assert(sizeof(ObjectHeader) == 16);

template <class Public>
struct Shell {
  ObjectHeader header;
  Public object;
};

template <class Owner, class Public>
Owner* OwnerOf(const Public* object, uint32_t type) {
  if (object == nullptr) return nullptr;
  auto* shell = reinterpret_cast<const Shell<Public>*>(reinterpret_cast<const char*>(object) -
                                                       offsetof(Shell<Public>, object));
  if (shell->header.magic != kMagic || shell->header.type != type) return nullptr;
  return static_cast<Owner*>(shell->header.owner);
}

inline const ObjectHeader* HeaderOf(const void* object) {
  return reinterpret_cast<const ObjectHeader*>(static_cast<const char*>(object) - sizeof(ObjectHeader));
}

template <class T, class... Args>
T* PoolNew(ULONG tag, Args&&... args) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), tag);
  if (memory == nullptr) return nullptr;
  return new (memory) T(std::forward<Args>(args)...);
}
template <class T>
void PoolDelete(T* object, ULONG tag) {
  if (object == nullptr) return;
  object->~T();
  ExFreePoolWithTag(object, tag);
}

// Object bag: items released when the owning object goes.
struct Bag {
  struct Item {
    PVOID item;
    PFNKSFREE free;
  };
  std::vector<Item> items;
  bool Holds(PVOID item) const;
  void FreeAll();
};

struct Device;
struct Factory;
struct Filter;
struct Pin;
struct Frame;
struct StreamPointer;

// Enabled events of one object: the list the add handlers link entries into,
// and kernel streaming's own record of every enabled entry (to disable and
// purge them whatever list they are on).
struct EventList {
  LIST_ENTRY head;
  KSPIN_LOCK lock;
  struct Enabled {
    PKSEVENT_ENTRY entry;
    const KSEVENTDATA* clientData;  // the caller's own, identifies it on disable
    ULONG tag;
  };
  std::vector<Enabled> enabled;
  EventList();
};

struct Device {
  Shell<KSDEVICE> shell{};
  Bag bag;
  std::vector<Factory*> factories;
  PDMA_ADAPTER adapter = nullptr;
  ULONG maxMappingBytes = 0;
  ULONG mappingStride = 0;
  struct OuterUnknown;
  struct Functions;
  OuterUnknown* outer = nullptr;
  Functions* functions = nullptr;
  bool removed = false;
};

struct Factory {
  Shell<KSFILTERFACTORY> shell{};
  Bag bag;
  Device* device = nullptr;
  std::u16string reference;
  std::vector<UNICODE_STRING> links;  // one per category, kernel strings
  bool active = false;
  const BDA_FILTER_TEMPLATE* bdaTemplate = nullptr;
  std::vector<Filter*> filters;
};

struct BdaState {
  const BDA_FILTER_TEMPLATE* filterTemplate = nullptr;
  std::vector<std::pair<ULONG, ULONG>> pending;    // topologies since the last start or commit
  std::vector<std::pair<ULONG, ULONG>> committed;  // topologies in force
};

struct Filter {
  Shell<KSFILTER> shell{};
  Bag bag;
  Factory* factory = nullptr;
  PFILE_OBJECT file = nullptr;
  KMUTEX control;
  KMUTEX processing;
  std::vector<std::vector<Pin*>> pins;  // instances by pin id
  EventList events;
  BdaState bda;
  int pinCount = 0;
  bool closing = false;  // closed by its client while pins were still open
};

struct Pin {
  Shell<KSPIN> shell{};
  Bag bag;
  Filter* filter = nullptr;
  PFILE_OBJECT file = nullptr;
  KMUTEX processing;
  KSGATE gate{};
  KSPIN_LOCK queueLock = 0;
  std::deque<Frame*> frames;  // arrival order
  StreamPointer* leading = nullptr;
  std::vector<StreamPointer*> clones;
  uint64_t advances = 0;
  EventList events;
  IKsReferenceClock* clock = nullptr;  // assigned by the client
  // The PASSIVE_LEVEL worker that runs Process.
  PKTHREAD worker = nullptr;
  KEVENT wake;
  bool exitWorker = false;
  bool requested = false;
};

struct Frame {
  Pin* pin = nullptr;
  PIRP irp = nullptr;
  PKSSTREAM_HEADER clientHeader = nullptr;  // the caller's, updated at completion
  PKSSTREAM_HEADER header = nullptr;        // kernel copy the driver sees
  ULONG headerSize = 0;
  PMDL mdl = nullptr;
  PUCHAR systemData = nullptr;
  HwUserPageView* pages = nullptr;
  PUCHAR mappings = nullptr;  // mappingCount entries of the device's stride
  ULONG mappingCount = 0;
  LONG references = 0;  // clones
  bool passed = false;
  bool flushed = false;
  NTSTATUS status = STATUS_SUCCESS;  // a driver's failure for the frame
};

struct StreamPointer {
  Shell<KSSTREAM_POINTER> shell{};
  Pin* pin = nullptr;
  Frame* frame = nullptr;
  bool leading = false;
  ULONG contextSize = 0;
  ULONG tagged = 0;
};

// Live-object counters (KsLiveObjectCount).
struct Counters {
  size_t devices = 0, factories = 0, filters = 0, pins = 0, frames = 0, pointers = 0, events = 0, clocks = 0;
};
Counters& Live();

// Options.
bool ContiguousMappings();
bool DeviceFunctionsAvailable();

// Device and factories (ks_device.cpp).
Device* DeviceOf(PDEVICE_OBJECT fdo);
Factory* FindFactory(Device* device, const std::u16string& reference);
void SetFactoryState(Factory* factory, bool active);

// Dispatch (ks_dispatch.cpp).
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp);
void CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
Filter* FilterOfFile(PFILE_OBJECT file);
Pin* PinOfFile(PFILE_OBJECT file);
void DestroyFilter(Filter* filter);
void FilterPinGone(Filter* filter);

// Automation (ks_automation.cpp).
struct Tables {
  const KSAUTOMATION_TABLE* tables[3];
  int count;
};
NTSTATUS HandleProperty(PIRP irp, const Tables& tables, const KSFILTER_DESCRIPTOR* nodes);
NTSTATUS HandleMethod(PIRP irp, const Tables& tables, const KSFILTER_DESCRIPTOR* nodes);
NTSTATUS HandleEnableEvent(PIRP irp, const Tables& tables, const KSFILTER_DESCRIPTOR* nodes, PVOID object,
                           EventList* list);
NTSTATUS HandleDisableEvent(PIRP irp, EventList* list);
void PurgeEvents(EventList* list, PFILE_OBJECT file);
const KSAUTOMATION_TABLE* FilterBuiltIns();
const KSAUTOMATION_TABLE* PinBuiltIns();
EventList* EventListOf(PVOID object);

// Pins and streaming (ks_pin.cpp, ks_stream.cpp).
NTSTATUS CreatePin(Filter* filter, PIRP irp, PFILE_OBJECT file);
void ClosePin(Pin* pin, PIRP irp = nullptr);
NTSTATUS ChangeState(Pin* pin, KSSTATE target);
NTSTATUS SetPinFormat(Pin* pin, const KSDATAFORMAT* format, ULONG size);
const KSPIN_DESCRIPTOR_EX* PinDescriptor(const KSFILTER_DESCRIPTOR* descriptor, ULONG id);
const KSDATARANGE* MatchingRange(const KSPIN_DESCRIPTOR_EX* descriptor, const KSDATAFORMAT* format);
bool GuidMatches(const GUID& range, const GUID& format);
NTSTATUS QueueStream(Pin* pin, PIRP irp);
void FlushFrames(Pin* pin);
void ReleaseFinishedFrames(Pin* pin);
void SetClock(Pin* pin, bool assign);
void ReleaseClock(Pin* pin);

// The filter's BDA change set (bda.cpp).
void ResetBda(Filter* filter);

}  // namespace ksi
