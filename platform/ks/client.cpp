// The client side of kernel streaming: requests as user-mode IRPs.
#include "platform/ks/client.h"

#include <algorithm>
#include <cstring>

#include "platform/ks/ksmedia.h"

namespace {

// A pool tag packs four characters with the first in the low byte; file objects and their name
// buffers share it, so each free below passes the same tag as its allocation.
constexpr ULONG kFileTag = 'F' | ('i' << 8) | ('l' << 16) | (ULONG('e') << 24);

// Lengths are in bytes, two per UTF-16 unit, so u"abc" gives Length 6; the result points into text
// without copying, so text must outlive it, and no terminating null is counted.
UNICODE_STRING Counted(std::u16string& text) {
  UNICODE_STRING s;
  s.Buffer = text.data();
  s.Length = static_cast<USHORT>(text.size() * 2);
  s.MaximumLength = s.Length;
  return s;
}

// Each char becomes one UTF-16 unit, which carries ASCII links and value names across unchanged.
std::u16string Widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Copies up to n units, stopping early at a null, and turns each unit from 0x80 up into '?': u"Aé"
// gives "A?".
std::string Narrow(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && s[i] != 0; ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion of the IRP, so the
// sender still owns it and can read IoStatus before IoFreeIrp; done tells the sender that
// completion happened.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  *static_cast<bool*>(context) = true;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A file object with a name, in pool (the I/O manager's part).
PFILE_OBJECT NewFile(PFILE_OBJECT related, const void* name, size_t nameBytes) {
  // Nonpaged pool, zeroed by the assignment below, so every field not set here starts null or
  // zero.
  auto* file = static_cast<PFILE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
  if (file == nullptr) return nullptr;
  *file = FILE_OBJECT{};
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  // A pin's file names its filter's file here (see CreatePinNamed); a filter opened from a link
  // has none.
  file->RelatedFileObject = related;
  // With no name the FileName buffer stays null, which FreeFile checks before freeing.
  if (nameBytes != 0) {
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, nameBytes, kFileTag));
    if (buffer == nullptr) {
      // The half-built file object is freed so the caller sees only null.
      ExFreePoolWithTag(file, kFileTag);
      return nullptr;
    }
    // The name is copied, so the caller's bytes, such as the temporary vector in CreatePin, may go
    // away after this call.
    std::memcpy(buffer, name, nameBytes);
    file->FileName.Buffer = buffer;
    file->FileName.Length = static_cast<USHORT>(nameBytes);
    file->FileName.MaximumLength = static_cast<USHORT>(nameBytes);
  }
  return file;
}

void FreeFile(PFILE_OBJECT file) {
  if (file == nullptr) return;
  if (file->FileName.Buffer != nullptr) ExFreePoolWithTag(file->FileName.Buffer, kFileTag);
  ExFreePoolWithTag(file, kFileTag);
}

// Sends a create or close on `file` to `device` and waits for it.
NTSTATUS SendFileRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major) {
  // One stack location per driver in the target's stack; FALSE charges no quota.
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Marked as coming from user mode, as a client's request would be.
  irp->RequestorMode = UserMode;
  // A driver that completes the IRP without setting a status leaves this one, so such a request
  // reads as unsupported.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = IO_STACK_LOCATION{};
  next->MajorFunction = major;
  next->FileObject = file;
  bool done = false;
  // Invoked on success, error and cancel alike, so done is set whenever the IRP is completed.
  IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device, irp);
  // If the driver has not completed the IRP by the time IoCallDriver returns, the request counts
  // as STATUS_UNSUCCESSFUL.
  NTSTATUS status = done ? irp->IoStatus.Status : STATUS_UNSUCCESSFUL;
  IoFreeIrp(irp);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// User buffers
// ---------------------------------------------------------------------------
KsUserBuffer::KsUserBuffer(size_t length) : length_(length) {
  // The buffer is allocated while attached to the client process, as user memory of that process.
  KernelAttachScope attach("client");
  // A zero length still allocates one byte, so Data is non-null unless the allocation fails.
  data_ = static_cast<uint8_t*>(KernelAllocateUserBuffer(length == 0 ? 1 : length));
}

KsUserBuffer::~KsUserBuffer() {
  if (data_ == nullptr) return;
  // Freed under the same attachment it was allocated in.
  KernelAttachScope attach("client");
  KernelFreeUserBuffer(data_);
}

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------
KsClient::KsClient(const char* name, bool administrator) : process_(name, administrator) {}

KsClient::~KsClient() {
  KernelAttachScope attach("client");
  // Scratch buffers are user memory of the client, so they are freed while attached to it.
  scratch_.clear();
}

// Reuses the first pooled buffer large enough, not the smallest, so a large buffer may serve a
// small request; otherwise allocates one rounded up to whole pages. With 4096-byte pages, 10 bytes
// gives 4096 and 5000 gives 8192, and 0 gives one page because its rounded size is 0.
std::unique_ptr<KsUserBuffer> KsClient::TakeScratch(size_t length) {
  for (auto it = scratch_.begin(); it != scratch_.end(); ++it) {
    if ((*it)->Length() >= length) {
      std::unique_ptr<KsUserBuffer> buffer = std::move(*it);
      scratch_.erase(it);
      return buffer;
    }
  }
  size_t rounded = (length + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
  return std::make_unique<KsUserBuffer>(rounded == 0 ? PAGE_SIZE : rounded);
}

void KsClient::GiveScratch(std::unique_ptr<KsUserBuffer> buffer) {
  // A buffer whose allocation failed is dropped instead of pooled, so TakeScratch does not hand it
  // out again.
  if (buffer != nullptr && buffer->Data() != nullptr) scratch_.push_back(std::move(buffer));
}

std::vector<std::string> KsClient::Interfaces(const GUID& category) {
  // KsClientCall wraps the kernel calls made on the client's behalf for the length of this
  // function.
  KsClientCall call(*this);
  std::vector<std::string> links;
  PWSTR list = nullptr;
  // The list is a run of null-terminated strings ended by an empty one; a failed call or a null
  // list gives no links.
  if (!NT_SUCCESS(IoGetDeviceInterfaces(&category, nullptr, 0, &list)) || list == nullptr) return links;
  for (PWSTR p = list; *p != 0;) {
    size_t n = 0;
    while (p[n] != 0) ++n;
    links.push_back(Narrow(p, n));
    // Steps over the string and its null: "a\0bc\0\0" yields "a" and "bc", and the empty string
    // then ends the loop.
    p += n + 1;
  }
  ExFreePool(list);
  return links;
}

namespace {

// Opens the interface's registry key and reads the value as partial information into a 4096-byte
// buffer, so the data fits in 4084 bytes past the 12-byte header, then copies DataLength bytes
// out.
std::optional<std::vector<uint8_t>> InterfaceValue(const std::string& link, const std::string& name,
                                                   ULONG* type) {
  std::u16string linkText = Widen(link);
  UNICODE_STRING linkName = Counted(linkText);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&linkName, KEY_READ, &key))) return std::nullopt;
  std::u16string valueText = Widen(name);
  UNICODE_STRING valueName = Counted(valueText);
  std::vector<uint8_t> info(4096);
  ULONG result = 0;
  NTSTATUS status =
      ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info.data(), ULONG(info.size()), &result);
  // The key is closed before the status is looked at, so every path closes it.
  ZwClose(key);
  if (!NT_SUCCESS(status)) return std::nullopt;
  auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info.data());
  *type = partial->Type;
  return std::vector<uint8_t>(partial->Data, partial->Data + partial->DataLength);
}

}  // namespace

std::optional<std::string> KsClient::InterfaceString(const std::string& link, const std::string& name) {
  KsClientCall call(*this);
  ULONG type = 0;
  auto value = InterfaceValue(link, name, &type);
  // Only REG_SZ is taken; REG_EXPAND_SZ and other types give nullopt.
  if (!value || type != REG_SZ) return std::nullopt;
  // The byte count halved is the number of UTF-16 units; Narrow stops at the terminating null, so
  // it is not in the result.
  return Narrow(reinterpret_cast<const char16_t*>(value->data()), value->size() / 2);
}

std::optional<uint32_t> KsClient::InterfaceDword(const std::string& link, const std::string& name) {
  KsClientCall call(*this);
  ULONG type = 0;
  auto value = InterfaceValue(link, name, &type);
  // A REG_DWORD must hold exactly four bytes to be read.
  if (!value || type != REG_DWORD || value->size() != 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, value->data(), 4);
  return v;
}

// Resolves the link to its physical device object, sends a create to the top of that device stack
// with a file named after the link's last path element, and wraps the opened file in a handle;
// status, when given, receives the create's result or the reason no create was sent.
std::unique_ptr<KsFilterHandle> KsClient::OpenFilter(const std::string& link, NTSTATUS* status) {
  KsClientCall call(*this);
  NTSTATUS ignored;
  if (status == nullptr) status = &ignored;
  std::u16string linkText = Widen(link);
  UNICODE_STRING linkName = Counted(linkText);
  PDEVICE_OBJECT pdo = KernelDeviceOfInterface(&linkName);
  if (pdo == nullptr) {
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
  }
  // The create goes to the topmost device attached above the physical one.
  PDEVICE_OBJECT device = IoGetAttachedDevice(pdo);
  size_t slash = linkText.rfind(u'\\');
  // The reference keeps its leading backslash: a link ending "\ref" names the file "\ref", and a
  // link with no backslash gives an empty name.
  std::u16string reference = slash == std::u16string::npos ? u"" : linkText.substr(slash);
  PFILE_OBJECT file = NewFile(nullptr, reference.data(), reference.size() * 2);
  if (file == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  file->DeviceObject = device;
  *status = SendFileRequest(device, file, IRP_MJ_CREATE);
  if (!NT_SUCCESS(*status)) {
    // A refused create leaves no handle to own the file, so it is freed here.
    FreeFile(file);
    return nullptr;
  }
  // From here the handle owns the file and releases it through Close.
  return std::unique_ptr<KsFilterHandle>(new KsFilterHandle(this, device, file));
}

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------
KsObjectHandle::KsObjectHandle(KsClient* client, PDEVICE_OBJECT device, PFILE_OBJECT file)
    : client_(client), device_(device), file_(file) {}

KsObjectHandle::~KsObjectHandle() {
  Close();
}

// Close is repeatable: once file_ is null a later call returns STATUS_SUCCESS at once. It sends
// the close, detaches every event handle from this object, lets the subclass react through
// OnClosed and frees the file object.
NTSTATUS KsObjectHandle::Close() {
  if (file_ == nullptr) return STATUS_SUCCESS;
  KsClientCall call(*client_);
  NTSTATUS status = SendFileRequest(device_, file_, IRP_MJ_CLOSE);
  for (KsEventHandle* event : events_) {
    // Detached events read as disabled and ownerless, so their Disable returns at once and their
    // destructor no longer looks for this object's list.
    event->enabled_ = false;
    event->owner_ = nullptr;
  }
  events_.clear();
  // OnClosed runs before the file is freed and file_ cleared.
  OnClosed();
  FreeFile(file_);
  file_ = nullptr;
  return status;
}

PVOID KsObjectHandle::KernelObject() const {
  KsClientCall call(*client_);
  return KsGetObjectFromFileObject(file_);
}

// Copies input into one pooled user buffer and the output into another, zero-filled and then
// preloaded with up to outputLength bytes of outputIn, sends them as a device control with the
// input as Type3InputBuffer and the output as UserBuffer, and returns both buffers to the pool.
// With outputLength 4 and eight bytes in outputIn, only the first four are sent.
KsRequestResult KsObjectHandle::Send(ULONG code, std::span<const uint8_t> input, ULONG outputLength,
                                     std::span<const uint8_t> outputIn) {
  KsClientCall call(*client_);
  KsRequestResult result;
  if (file_ == nullptr) {
    result.status = STATUS_INVALID_HANDLE;
    return result;
  }
  std::unique_ptr<KsUserBuffer> inBuffer = client_->TakeScratch(input.size());
  std::unique_ptr<KsUserBuffer> outBuffer = client_->TakeScratch(outputLength);
  KsUserBuffer& in = *inBuffer;
  KsUserBuffer& out = *outBuffer;
  if (!input.empty()) std::memcpy(in.Data(), input.data(), input.size());
  // Zero-filling means output bytes the driver does not write read back as 0.
  std::memset(out.Data(), 0, outputLength);
  if (!outputIn.empty())
    std::memcpy(out.Data(), outputIn.data(), std::min<size_t>(outputIn.size(), outputLength));
  PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
  if (irp == nullptr) {
    // Both buffers go back to the pool on this path too.
    client_->GiveScratch(std::move(inBuffer));
    client_->GiveScratch(std::move(outBuffer));
    result.status = STATUS_INSUFFICIENT_RESOURCES;
    return result;
  }
  irp->RequestorMode = UserMode;
  // With no output the driver sees a null UserBuffer rather than the scratch buffer.
  irp->UserBuffer = outputLength != 0 ? out.Data() : nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = IO_STACK_LOCATION{};
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = file_;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer = input.empty() ? nullptr : in.Data();
  bool done = false;
  IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device_, irp);
  result.status = done ? irp->IoStatus.Status : STATUS_UNSUCCESSFUL;
  result.information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  // bytes always has outputLength entries whatever Information reports; callers that need the
  // written length read result.information.
  result.bytes.assign(out.Data(), out.Data() + outputLength);
  client_->GiveScratch(std::move(inBuffer));
  client_->GiveScratch(std::move(outBuffer));
  return result;
}

namespace {

// Builds a KS request: a KSIDENTIFIER of set, id and flags followed by the extra bytes, so a
// topology property with an eight-byte node suffix comes to 24 + 8 = 32 bytes.
std::vector<uint8_t> Request(const GUID& set, ULONG id, ULONG flags, std::span<const uint8_t> extra) {
  std::vector<uint8_t> request(sizeof(KSIDENTIFIER) + extra.size());
  KSIDENTIFIER head{set, id, flags};
  std::memcpy(request.data(), &head, sizeof head);
  if (!extra.empty()) std::memcpy(request.data() + sizeof head, extra.data(), extra.size());
  return request;
}

}  // namespace

KsRequestResult KsObjectHandle::Property(const GUID& set, ULONG id, ULONG flags,
                                         std::span<const uint8_t> extra, ULONG dataLength,
                                         std::span<const uint8_t> dataIn) {
  // Property and Method build the same request and differ only in the IOCTL Send uses.
  return PropertyRaw(Request(set, id, flags, extra), dataLength, dataIn);
}

KsRequestResult KsObjectHandle::Method(const GUID& set, ULONG id, ULONG flags, std::span<const uint8_t> extra,
                                       ULONG dataLength, std::span<const uint8_t> dataIn) {
  return MethodRaw(Request(set, id, flags, extra), dataLength, dataIn);
}

KsRequestResult KsObjectHandle::PropertyRaw(std::span<const uint8_t> request, ULONG dataLength,
                                            std::span<const uint8_t> dataIn) {
  return Send(IOCTL_KS_PROPERTY, request, dataLength, dataIn);
}

KsRequestResult KsObjectHandle::MethodRaw(std::span<const uint8_t> request, ULONG dataLength,
                                          std::span<const uint8_t> dataIn) {
  return Send(IOCTL_KS_METHOD, request, dataLength, dataIn);
}

std::unique_ptr<KsEventHandle> KsObjectHandle::EnableEvent(const GUID& set, ULONG id, NTSTATUS* status,
                                                           std::span<const uint8_t> eventExtra, ULONG flags,
                                                           std::span<const uint8_t> extra) {
  return EnableEventRaw(Request(set, id, flags, extra), status, eventExtra);
}

// The event's KSEVENTDATA asks for DPC notification aimed at the handle's own dpc_, is followed by
// eventExtra and lives in the handle's user buffer; the enable request goes as input and that data
// as output. On success the handle is marked enabled and listed with this object so Close can
// detach it.
std::unique_ptr<KsEventHandle> KsObjectHandle::EnableEventRaw(std::span<const uint8_t> request,
                                                              NTSTATUS* status,
                                                              std::span<const uint8_t> eventExtra) {
  KsClientCall call(*client_);
  NTSTATUS ignored;
  if (status == nullptr) status = &ignored;
  if (file_ == nullptr) {
    *status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  const size_t dataLength = sizeof(KSEVENTDATA) + eventExtra.size();
  // The event data stays in the handle's buffer because Disable sends the same bytes back to name
  // the event.
  std::unique_ptr<KsEventHandle> event(new KsEventHandle(this, dataLength));
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_DPC;
  data.Dpc.Dpc = &event->dpc_;
  std::memcpy(event->data_.Data(), &data, sizeof data);
  if (!eventExtra.empty())
    std::memcpy(event->data_.Data() + sizeof data, eventExtra.data(), eventExtra.size());

  // The request gets its own user buffer, freed when this function returns, rather than a pooled
  // one.
  KsUserBuffer in(request.size());
  if (!request.empty()) std::memcpy(in.Data(), request.data(), request.size());
  PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
  // On this path and after a failed enable the new handle is destroyed with enabled_ still false,
  // so its destructor sends no disable and finds nothing to unlist.
  if (irp == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  irp->RequestorMode = UserMode;
  irp->UserBuffer = event->data_.Data();
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = IO_STACK_LOCATION{};
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = file_;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_ENABLE_EVENT;
  next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(request.size());
  next->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(dataLength);
  next->Parameters.DeviceIoControl.Type3InputBuffer = in.Data();
  bool done = false;
  IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device_, irp);
  *status = done ? irp->IoStatus.Status : STATUS_UNSUCCESSFUL;
  IoFreeIrp(irp);
  if (!NT_SUCCESS(*status)) return nullptr;
  event->enabled_ = true;
  // The object keeps a raw pointer; the event's destructor takes it out again.
  events_.push_back(event.get());
  return event;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
KsEventHandle::KsEventHandle(KsObjectHandle* owner, size_t dataLength) : owner_(owner), data_(dataLength) {
  // The DPC's context is this handle, so OnSignal updates this handle's count.
  KeInitializeDpc(&dpc_, &OnSignal, this);
  // A synchronization event resets itself after releasing one waiter, so each wait in WaitForCount
  // consumes one signal.
  KeInitializeEvent(&signal_, SynchronizationEvent, FALSE);
}

KsEventHandle::~KsEventHandle() {
  Disable();
  // Unlisting keeps a later Close of the owner from touching this destroyed handle.
  if (owner_ != nullptr) {
    auto& list = owner_->events_;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == this) {
        list.erase(it);
        break;
      }
    }
  }
}

// data is the KSEVENTDATA passed with the DPC; its ReferenceCount holds the signals since the last
// run, which are added to count_ and reset, so two signals before the DPC runs raise count_ by 2
// in one step.
void KsEventHandle::OnSignal(PKDPC, PVOID context, PVOID data, PVOID) {
  auto* self = static_cast<KsEventHandle*>(context);
  auto* eventData = static_cast<KSEVENTDATA*>(data);
  self->count_ += eventData->Dpc.ReferenceCount;
  eventData->Dpc.ReferenceCount = 0;
  KeSetEvent(&self->signal_, 0, FALSE);
}

NTSTATUS KsEventHandle::Disable() {
  // Nothing is sent for a handle never enabled or already disabled, or when the owner is closed,
  // since Close clears owner_ and enabled_.
  if (!enabled_ || owner_ == nullptr || owner_->file_ == nullptr) return STATUS_SUCCESS;
  KsClientCall call(*owner_->client_);
  // enabled_ is cleared before the request goes out, so a second call returns STATUS_SUCCESS
  // whatever this one returned.
  enabled_ = false;
  PIRP irp = IoAllocateIrp(owner_->device_->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = UserMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = IO_STACK_LOCATION{};
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = owner_->file_;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_DISABLE_EVENT;
  next->Parameters.DeviceIoControl.InputBufferLength = sizeof(KSEVENTDATA);
  // The input is the same KSEVENTDATA buffer used to enable, which identifies the event.
  next->Parameters.DeviceIoControl.Type3InputBuffer = data_.Data();
  bool done = false;
  IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(owner_->device_, irp);
  NTSTATUS status = done ? irp->IoStatus.Status : STATUS_UNSUCCESSFUL;
  IoFreeIrp(irp);
  return status;
}

// Waits until count_ reaches count; each wait gets the full timeout afresh, so the total can
// exceed timeoutMs, and a timed-out wait returns whether the count was reached meanwhile.
bool KsEventHandle::WaitForCount(uint64_t count, uint32_t timeoutMs) {
  KernelAttachScope attach("client");
  while (count_ < count) {
    LARGE_INTEGER timeout;
    // A negative time is relative, in 100 ns units: 50 ms becomes -500000.
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    if (KeWaitForSingleObject(&signal_, Executive, UserMode, FALSE, &timeout) != STATUS_SUCCESS) {
      return count_ >= count;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Filters and pins
// ---------------------------------------------------------------------------
KsFilterHandle::~KsFilterHandle() {
  Close();
}

// Builds the create name for a pin, KSSTRING_Pin without its terminating null, a backslash, the
// KSPIN_CONNECT and the format bytes, and hands it to CreatePinNamed; without a medium the
// standard any-instance medium is used.
std::unique_ptr<KsPinHandle> KsFilterHandle::CreatePin(ULONG pinId, std::span<const uint8_t> format,
                                                       NTSTATUS* status, const KSPIN_MEDIUM* medium) {
  KsClientCall call(*client_);
  NTSTATUS ignored;
  if (status == nullptr) status = &ignored;
  if (file_ == nullptr) {
    *status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  // Zero-initialised, so PinToHandle and the other fields not set below stay null or zero.
  KSPIN_CONNECT connect{};
  connect.Interface = KSIDENTIFIER{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
  connect.Medium =
      medium != nullptr ? *medium : KSIDENTIFIER{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
  connect.PinId = pinId;
  connect.Priority = KSPRIORITY{KSPRIORITY_NORMAL, 1};
  // KSSTRING_Pin, a backslash, the connection, the format.
  const size_t prefix = sizeof(KSSTRING_Pin) - sizeof(WCHAR);
  std::vector<uint8_t> name(reinterpret_cast<const uint8_t*>(KSSTRING_Pin),
                            reinterpret_cast<const uint8_t*>(KSSTRING_Pin) + prefix);
  const WCHAR backslash = u'\\';
  const auto* b = reinterpret_cast<const uint8_t*>(&backslash);
  name.insert(name.end(), b, b + sizeof backslash);
  const auto* c = reinterpret_cast<const uint8_t*>(&connect);
  name.insert(name.end(), c, c + sizeof connect);
  name.insert(name.end(), format.begin(), format.end());
  return CreatePinNamed(name, status);
}

std::unique_ptr<KsPinHandle> KsFilterHandle::CreatePinNamed(std::span<const uint8_t> name, NTSTATUS* status) {
  KsClientCall call(*client_);
  NTSTATUS ignored;
  if (status == nullptr) status = &ignored;
  if (file_ == nullptr) {
    *status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  // The filter's file is the related file, so the create names a pin of this filter.
  PFILE_OBJECT file = NewFile(file_, name.data(), name.size());
  if (file == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  file->DeviceObject = device_;
  *status = SendFileRequest(device_, file, IRP_MJ_CREATE);
  if (!NT_SUCCESS(*status)) {
    FreeFile(file);
    return nullptr;
  }
  // The pin shares the filter's client and device.
  return std::unique_ptr<KsPinHandle>(new KsPinHandle(client_, device_, file));
}

KsPinHandle::KsPinHandle(KsClient* client, PDEVICE_OBJECT device, PFILE_OBJECT file)
    : KsObjectHandle(client, device, file) {
  // Signalled once per completed frame and reset by each wait it releases.
  KeInitializeEvent(&completedEvent_, SynchronizationEvent, FALSE);
}

KsPinHandle::~KsPinHandle() {
  // Close comes first so the pin's frames come back from the driver before their memory is freed
  // below, under the client attachment that owns it.
  Close();
  KsClientCall call(*client_);
  completed_.clear();
  frames_.clear();
}

void KsPinHandle::OnClosed() {
  // Closing returns every queued frame; what is still out was never queued.
}

NTSTATUS KsPinHandle::SetState(KSSTATE state) {
  // The state travels as a four-byte ULONG.
  ULONG value = state;
  return Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, {}, sizeof value,
                  {reinterpret_cast<const uint8_t*>(&value), sizeof value})
      .status;
}

KSSTATE KsPinHandle::State() {
  KsRequestResult r =
      Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, {}, sizeof(ULONG));
  ULONG value = 0;
  // On failure value stays 0, which the cast turns into KSSTATE_STOP.
  if (NT_SUCCESS(r.status)) std::memcpy(&value, r.bytes.data(), sizeof value);
  return static_cast<KSSTATE>(value);
}

NTSTATUS KsPinHandle::SetDataFormat(std::span<const uint8_t> format) {
  return Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, {},
                  static_cast<ULONG>(format.size()), format)
      .status;
}

NTSTATUS KsPinHandle::AssignClock(bool assign) {
  // Assigning sends the non-null handle value 1; clearing sends null.
  HANDLE clock = assign ? reinterpret_cast<HANDLE>(uintptr_t{1}) : nullptr;
  return Property(KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, KSPROPERTY_TYPE_SET, {}, sizeof clock,
                  {reinterpret_cast<const uint8_t*>(&clock), sizeof clock})
      .status;
}

// Header and data share one user buffer: the header at its start, the data at PAGE_SIZE +
// pageOffset. With 4096-byte pages, extent 1000 and offset 16 give a 5112-byte buffer with data at
// byte 4112. The pin owns the frame, so the pointer stays valid until the pin is destroyed; a
// failed allocation returns null.
KsFrame* KsPinHandle::NewFrame(ULONG extent, ULONG pageOffset, ULONG headerSize) {
  auto frame = std::make_unique<KsFrame>();
  frame->memory = std::make_unique<KsUserBuffer>(size_t(PAGE_SIZE) + pageOffset + extent);
  if (frame->memory->Data() == nullptr) return nullptr;
  frame->header = reinterpret_cast<KSSTREAM_HEADER*>(frame->memory->Data());
  frame->data = frame->memory->Data() + PAGE_SIZE + pageOffset;
  frame->extent = extent;
  frame->headerSize = headerSize;
  frame->pin = this;
  frames_.push_back(std::move(frame));
  return frames_.back().get();
}

// Records the status and clears inFlight, frees the IRP itself, unlike SignalDone, then queues the
// frame and wakes waiters; STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager off the freed
// IRP.
NTSTATUS KsPinHandle::OnFrameDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* frame = static_cast<KsFrame*>(context);
  frame->status = irp->IoStatus.Status;
  frame->inFlight = false;
  IoFreeIrp(irp);
  frame->pin->completed_.push_back(frame);
  KeSetEvent(&frame->pin->completedEvent_, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS KsPinHandle::Submit(KsFrame* frame, ULONG dataUsed) {
  KSSTREAM_HEADER none{};
  // A presentation-time scale of 1/1, with every other stamp field zero.
  none.PresentationTime.Numerator = none.PresentationTime.Denominator = 1;
  return Submit(frame, dataUsed, none);
}

NTSTATUS KsPinHandle::Submit(KsFrame* frame, ULONG dataUsed, const KSSTREAM_HEADER& stamp) {
  KsClientCall call(*client_);
  // A frame still in flight is refused, so one frame is never queued twice at once.
  if (file_ == nullptr || frame == nullptr || frame->inFlight) return STATUS_INVALID_PARAMETER;
  // Direction comes from the kernel pin: an output pin is read from, so DataUsed is sent as 0 and
  // the read IOCTL is used.
  const bool reading = static_cast<KSPIN*>(KsGetObjectFromFileObject(file_))->DataFlow == KSPIN_DATAFLOW_OUT;
  // headerSize may exceed sizeof(KSSTREAM_HEADER) to carry an extended header, which is cleared
  // too.
  std::memset(frame->header, 0, frame->headerSize);
  frame->header->Size = frame->headerSize;
  frame->header->FrameExtent = frame->extent;
  frame->header->DataUsed = reading ? 0 : dataUsed;
  frame->header->Data = frame->data;
  frame->header->PresentationTime = stamp.PresentationTime;
  frame->header->Duration = stamp.Duration;
  frame->header->OptionsFlags = stamp.OptionsFlags;
  frame->header->TypeSpecificFlags = stamp.TypeSpecificFlags;
  PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
  // Failing here leaves inFlight false, so the frame can be submitted again.
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = UserMode;
  irp->UserBuffer = frame->header;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = IO_STACK_LOCATION{};
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = file_;
  next->Parameters.DeviceIoControl.IoControlCode = reading ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM;
  // The header travels in UserBuffer, its size as the output length.
  next->Parameters.DeviceIoControl.OutputBufferLength = frame->headerSize;
  // Set before IoCallDriver because the completion routine may run inside it.
  frame->inFlight = true;
  frame->status = STATUS_PENDING;
  IoSetCompletionRoutine(irp, &OnFrameDone, frame, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(device_, irp);
  if (status != STATUS_PENDING) {
    // Refused at once: the completion routine has run and queued it done.
    completed_.erase(std::remove(completed_.begin(), completed_.end(), frame), completed_.end());
  }
  return status;
}

// Frames come back in the order they completed, and nullptr when none is waiting.
KsFrame* KsPinHandle::TakeCompleted() {
  KsClientCall call(*client_);
  if (completed_.empty()) return nullptr;
  KsFrame* frame = completed_.front();
  completed_.pop_front();
  return frame;
}

// Counts frames queued and not yet taken, not frames ever completed; each wait gets the full
// timeout afresh.
bool KsPinHandle::WaitCompleted(size_t count, uint32_t timeoutMs) {
  KernelAttachScope attach("client");
  while (completed_.size() < count) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    if (KeWaitForSingleObject(&completedEvent_, Executive, UserMode, FALSE, &timeout) != STATUS_SUCCESS) {
      return completed_.size() >= count;
    }
  }
  return true;
}
