// The client side of kernel streaming: what the proxy and applications do
// with a driver's filters. A KsClient is one user-mode process (an
// administrator's or not); through it a host program finds interfaces by
// category and reads their values, opens filters by link, sends property,
// method and event requests, creates pins, changes their state, queues frames
// and takes them back completed, and assigns a clock.
//
// Every call enters the kernel (attaching the calling thread when it is not
// attached already) and acts for the client's process, so it works from a
// test's own thread in virtual time and from host threads in real time.
// Requests go as IRPs from user mode: their buffers are user memory below
// 4 GB that kernel streaming probes and captures.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/world.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/ks.h"

// User memory below 4 GB, for buffers whose 32-bit addresses go inside
// requests.
class KsUserBuffer {
 public:
  explicit KsUserBuffer(size_t length);
  ~KsUserBuffer();
  KsUserBuffer(const KsUserBuffer&) = delete;
  KsUserBuffer& operator=(const KsUserBuffer&) = delete;

  uint8_t* Data() const { return data_; }
  size_t Length() const { return length_; }
  uint32_t Address32() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_)); }

 private:
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

struct KsRequestResult {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR information = 0;
  std::vector<uint8_t> bytes;  // the whole data buffer as the request left it
};

class KsClient;
class KsEventHandle;

class KsObjectHandle {
 public:
  virtual ~KsObjectHandle();
  KsObjectHandle(const KsObjectHandle&) = delete;
  KsObjectHandle& operator=(const KsObjectHandle&) = delete;

  // Property and method requests: a KSIDENTIFIER {set, id, flags} followed by
  // `extra` (a node id, a pin id, private fields), and a data buffer of
  // `dataLength` bytes filled from `dataIn` (the rest zero).
  KsRequestResult Property(const GUID& set, ULONG id, ULONG flags, std::span<const uint8_t> extra = {},
                           ULONG dataLength = 0, std::span<const uint8_t> dataIn = {});
  KsRequestResult Method(const GUID& set, ULONG id, ULONG flags, std::span<const uint8_t> extra = {},
                         ULONG dataLength = 0, std::span<const uint8_t> dataIn = {});
  // The same with the request given whole (any length, for size rules).
  KsRequestResult PropertyRaw(std::span<const uint8_t> request, ULONG dataLength,
                              std::span<const uint8_t> dataIn = {});
  KsRequestResult MethodRaw(std::span<const uint8_t> request, ULONG dataLength,
                            std::span<const uint8_t> dataIn = {});

  // Enables event `id` of `set`: the request is a KSEVENT {set, id, flags}
  // followed by `extra`; the event data is a KSEVENTDATA (notified by DPC)
  // followed by `eventExtra`. Null with *status set when refused.
  std::unique_ptr<KsEventHandle> EnableEvent(const GUID& set, ULONG id, NTSTATUS* status,
                                             std::span<const uint8_t> eventExtra = {},
                                             ULONG flags = KSEVENT_TYPE_ENABLE,
                                             std::span<const uint8_t> extra = {});

  // The same with the request given whole.
  std::unique_ptr<KsEventHandle> EnableEventRaw(std::span<const uint8_t> request, NTSTATUS* status,
                                                std::span<const uint8_t> eventExtra = {});

  NTSTATUS Close();
  bool Open() const { return file_ != nullptr; }
  // The kernel object behind the handle (KSFILTER* or KSPIN*), for tests.
  PVOID KernelObject() const;
  PFILE_OBJECT File() const { return file_; }

 protected:
  KsObjectHandle(KsClient* client, PDEVICE_OBJECT device, PFILE_OBJECT file);
  KsRequestResult Send(ULONG code, std::span<const uint8_t> input, ULONG outputLength,
                       std::span<const uint8_t> outputIn);
  virtual void OnClosed() {}

  KsClient* client_;
  PDEVICE_OBJECT device_;
  PFILE_OBJECT file_;
  std::vector<KsEventHandle*> events_;

  friend class KsEventHandle;
  friend class KsClient;
  friend class KsFilterHandle;
};

// An enabled event, counting its signals.
class KsEventHandle {
 public:
  ~KsEventHandle();
  KsEventHandle(const KsEventHandle&) = delete;
  KsEventHandle& operator=(const KsEventHandle&) = delete;

  NTSTATUS Disable();
  uint64_t Count() const { return count_; }
  // Until at least `count` signals arrived; false on time-out.
  bool WaitForCount(uint64_t count, uint32_t timeoutMs);

 private:
  KsEventHandle(KsObjectHandle* owner, size_t dataLength);
  static void OnSignal(PKDPC dpc, PVOID context, PVOID data, PVOID);

  KsObjectHandle* owner_;
  KsUserBuffer data_;  // the KSEVENTDATA the event was enabled with
  KDPC dpc_;
  KEVENT signal_;
  uint64_t count_ = 0;
  bool enabled_ = false;

  friend class KsObjectHandle;
};

// A frame: its header and data in one block of user memory.
struct KsFrame {
  KSSTREAM_HEADER* header = nullptr;  // the client's header (headerSize bytes)
  uint8_t* data = nullptr;            // frame bytes, `extent` of them
  ULONG extent = 0;
  ULONG headerSize = 0;
  NTSTATUS status = STATUS_PENDING;
  bool inFlight = false;
  std::unique_ptr<KsUserBuffer> memory;
  class KsPinHandle* pin = nullptr;
};

class KsPinHandle : public KsObjectHandle {
 public:
  ~KsPinHandle() override;

  NTSTATUS SetState(KSSTATE state);
  KSSTATE State();
  NTSTATUS SetDataFormat(std::span<const uint8_t> format);
  // A master clock over virtual time (or none).
  NTSTATUS AssignClock(bool assign = true);

  // A frame of `extent` bytes starting `pageOffset` bytes into a page, with
  // a header of `headerSize` bytes (the pin's extended header size).
  KsFrame* NewFrame(ULONG extent, ULONG pageOffset = 0, ULONG headerSize = sizeof(KSSTREAM_HEADER));
  // Queues a frame: read from an output pin, or written to an input pin with
  // `dataUsed` bytes. STATUS_PENDING once queued.
  NTSTATUS Submit(KsFrame* frame, ULONG dataUsed = 0);
  // A write with the sample's times and flags: `stamp`'s OptionsFlags,
  // PresentationTime, Duration and TypeSpecificFlags go into the header.
  NTSTATUS Submit(KsFrame* frame, ULONG dataUsed, const KSSTREAM_HEADER& stamp);
  size_t CompletedWaiting() const { return completed_.size(); }
  // The oldest completed frame not yet taken, or null.
  KsFrame* TakeCompleted();
  // Until at least `count` completed frames wait; false on time-out.
  bool WaitCompleted(size_t count, uint32_t timeoutMs);

 private:
  KsPinHandle(KsClient* client, PDEVICE_OBJECT device, PFILE_OBJECT file);
  static NTSTATUS OnFrameDone(PDEVICE_OBJECT, PIRP irp, PVOID context);
  void OnClosed() override;

  std::vector<std::unique_ptr<KsFrame>> frames_;
  std::deque<KsFrame*> completed_;
  KEVENT completedEvent_;

  friend class KsFilterHandle;
};

class KsFilterHandle : public KsObjectHandle {
 public:
  ~KsFilterHandle() override;
  // Creates an instance of pin type `pinId` with `format` (a KSDATAFORMAT and
  // what follows it) and the standard medium, or `medium` when given.
  std::unique_ptr<KsPinHandle> CreatePin(ULONG pinId, std::span<const uint8_t> format, NTSTATUS* status,
                                         const KSPIN_MEDIUM* medium = nullptr);
  // The same with the create name given whole (KSSTRING_Pin, a backslash,
  // the connection and the format, or anything else).
  std::unique_ptr<KsPinHandle> CreatePinNamed(std::span<const uint8_t> name, NTSTATUS* status);

 private:
  using KsObjectHandle::KsObjectHandle;
  friend class KsClient;
};

// Make and destroy a client while its KernelWorld exists.
class KsClient {
 public:
  explicit KsClient(const char* name = "client", bool administrator = false);
  ~KsClient();
  KsClient(const KsClient&) = delete;
  KsClient& operator=(const KsClient&) = delete;

  const KernelProcess& Process() const { return process_; }

  // Links of the active interfaces of `category`.
  std::vector<std::string> Interfaces(const GUID& category);
  std::optional<std::string> InterfaceString(const std::string& link, const std::string& name);
  std::optional<uint32_t> InterfaceDword(const std::string& link, const std::string& name);

  std::unique_ptr<KsFilterHandle> OpenFilter(const std::string& link, NTSTATUS* status = nullptr);

 private:
  // Request buffers are user memory kept for reuse (making user memory is a
  // system call); taken and given back under the CPU, so concurrent calls of
  // one client never share one.
  std::unique_ptr<KsUserBuffer> TakeScratch(size_t length);
  void GiveScratch(std::unique_ptr<KsUserBuffer> buffer);

  KernelProcess process_;
  std::vector<std::unique_ptr<KsUserBuffer>> scratch_;
  friend class KsObjectHandle;
  friend class KsFilterHandle;
  friend class KsPinHandle;
  friend class KsEventHandle;
};

// Both scopes a client call holds: the CPU and the client's process.
class KsClientCall {
 public:
  explicit KsClientCall(const KsClient& client) : attach_("client"), process_(client.Process()) {}

 private:
  KernelAttachScope attach_;
  KernelProcessScope process_;
};
