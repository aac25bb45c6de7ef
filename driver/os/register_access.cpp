/*
 * Provides three IRegisterDevice back ends that each decode the caller's sub-address bytes into an
 * offset with SubAddressValue, check it, and then make one transfer. CBarRegisterAccess reads or
 * writes a single aligned 32-bit word in the mapped BAR, bounded by the mapped length.
 * CPciConfigAccess builds a read- or write-config PnP IRP for the card's device stack, sends it
 * synchronously and counts a short transfer as failure. CEepromImageFile keeps only a path and an
 * access mask: each Read or Write opens the file, reads the image from its start through offset +
 * length or writes at the offset, and closes it again. Invalidate makes the BAR and configuration
 * accesses return DeviceGone from then on, and none of the three attaches a gate.
 */
#include "driver/os/register_access.h"

#include <cstring>

#include "driver/os/kernel_helpers.h"

namespace {

// The number of `width` bytes at `subAddress`, little-endian.
bool SubAddressValue(const uint8_t* subAddress, uint32_t width, uint32_t* value) {
  // Any width other than 1, 2 or 4 returns false and leaves *value as it was; the two- and
  // four-byte cases go through memcpy because the sub-address bytes need not be aligned.
  switch (width) {
    case 1:
      *value = subAddress[0];
      return true;
    case 2: {
      uint16_t v;
      std::memcpy(&v, subAddress, 2);
      *value = v;
      return true;
    }
    case 4:
      std::memcpy(value, subAddress, 4);
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// CBarRegisterAccess
// ---------------------------------------------------------------------------
CBarRegisterAccess::CBarRegisterAccess(volatile uint32_t* base, uint32_t mappedLength)
    : base_(base),
      mappedLength_(mappedLength),
      status_(base == nullptr || mappedLength == 0 ? Status::NotInitialised : Status::Ok) {}

// Only the status is reset; the mapping at base_ is neither unmapped nor freed here.
CBarRegisterAccess::~CBarRegisterAccess() {
  status_ = Status::NotInitialised;
}

DrvStatus CBarRegisterAccess::Offset(const uint8_t* subAddress, uint32_t width, const void* data,
                                     uint32_t length, uint32_t* offset) {
  // After Invalidate this is DeviceGone, which Write and Read pass on unchanged.
  if (status_ != Status::Ok) return status_;
  if (subAddress == nullptr || data == nullptr || width == 0 || length == 0) return Status::BadArgument;
  if (width != 2 && width != 4) return Status::NotSupported;
  // data is only checked for null here; each access moves exactly one 32-bit register.
  if (length != 4) return Status::NotSupported;
  uint32_t value = 0;
  // The width is already limited to 2 or 4, so the decode cannot fail and its result goes
  // unchecked.
  SubAddressValue(subAddress, width, &value);
  // Rounds down to a register boundary: sub-address bytes 0x06 0x01 (width 2) give 262, then 260,
  // and with mappedLength_ 512 the check 264 <= 512 passes.
  value &= ~3u;
  // In 64 bits: an offset near 0xFFFFFFFF must not wrap past the check.
  if (uint64_t(value) + 4 > mappedLength_) return Status::BadArgument;
  *offset = value;
  return Status::Ok;
}

DrvStatus CBarRegisterAccess::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                                    uint32_t length) {
  uint32_t offset;
  DrvStatus s = Offset(subAddress, subAddressWidth, data, length, &offset);
  if (s != Status::Ok) return s;
  uint32_t value;
  std::memcpy(&value, data, 4);
  // base_ counts 32-bit words, so the byte offset is divided by 4: offset 260 is word 65.
  WRITE_REGISTER_ULONG(const_cast<ULONG*>(base_ + offset / 4), value);
  return Status::Ok;
}

DrvStatus CBarRegisterAccess::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                                   uint32_t length) {
  uint32_t offset;
  DrvStatus s = Offset(subAddress, subAddressWidth, buffer, length, &offset);
  if (s != Status::Ok) return s;
  uint32_t value = READ_REGISTER_ULONG(const_cast<ULONG*>(base_ + offset / 4));
  std::memcpy(buffer, &value, 4);
  return Status::Ok;
}

// From here on every Read and Write returns DeviceGone; nothing is unmapped.
DrvStatus CBarRegisterAccess::Invalidate() {
  status_ = Status::DeviceGone;
  return Status::Ok;
}

DrvStatus CBarRegisterAccess::AttachGate(IRegisterGate*) {
  return Status::NotSupported;
}

DrvStatus CBarRegisterAccess::SetGateState(uint32_t, uint32_t, uint32_t) {
  return Status::NotSupported;
}

// ---------------------------------------------------------------------------
// CPciConfigAccess
// ---------------------------------------------------------------------------
CPciConfigAccess::CPciConfigAccess(PDEVICE_OBJECT device)
    : device_(device), status_(device == nullptr ? Status::NotInitialised : Status::Ok) {}

CPciConfigAccess::~CPciConfigAccess() {
  status_ = Status::NotInitialised;
}

DrvStatus CPciConfigAccess::Transfer(UCHAR minor, const uint8_t* subAddress, uint32_t width, void* data,
                                     uint32_t length) {
  // The same status gate as the BAR access: after Invalidate, DeviceGone.
  if (status_ != Status::Ok) return status_;
  if (subAddress == nullptr || data == nullptr || width == 0 || length == 0) return Status::BadArgument;
  uint32_t offset;
  // Unlike the BAR access, a one-byte offset is accepted here, and any data length is passed on.
  if (!SubAddressValue(subAddress, width, &offset)) return Status::NotSupported;
  // The IRP needs a stack location for each driver in the card's stack, taken from its StackSize.
  PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
  if (irp == nullptr) return Status::NoMemory;
  // The parameters go in the next stack location, the one the receiving driver reads.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  next->Parameters.ReadWriteConfig.Buffer = data;
  next->Parameters.ReadWriteConfig.Offset = offset;
  next->Parameters.ReadWriteConfig.Length = length;
  SyncIrpContext context{};
  // Starts as a failure rather than zero, which is STATUS_SUCCESS.
  context.status = STATUS_UNSUCCESSFUL;
  NTSTATUS s = SendIrpSynchronously(&context, device_, irp);
  // An IRP from IoAllocateIrp is freed by whoever allocated it, here once the synchronous send has
  // returned.
  IoFreeIrp(irp);
  // A refused or short transfer is a failure, not a success with stale data.
  if (!NT_SUCCESS(s) || context.information < length) return Status::SystemFailure;
  return Status::Ok;
}

DrvStatus CPciConfigAccess::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                                  uint32_t length) {
  // The configuration request's buffer field is not const, hence the cast.
  return Transfer(IRP_MN_WRITE_CONFIG, subAddress, subAddressWidth, const_cast<uint8_t*>(data), length);
}

DrvStatus CPciConfigAccess::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                                 uint32_t length) {
  return Transfer(IRP_MN_READ_CONFIG, subAddress, subAddressWidth, buffer, length);
}

// Only marks the object gone; later calls return DeviceGone.
DrvStatus CPciConfigAccess::Invalidate() {
  status_ = Status::DeviceGone;
  return Status::Ok;
}

DrvStatus CPciConfigAccess::AttachGate(IRegisterGate*) {
  return Status::NotSupported;
}

DrvStatus CPciConfigAccess::SetGateState(uint32_t, uint32_t, uint32_t) {
  return Status::NotSupported;
}

// ---------------------------------------------------------------------------
// CEepromImageFile
// ---------------------------------------------------------------------------
CEepromImageFile::CEepromImageFile(const char* path, uint32_t desiredAccess) : desiredAccess_(desiredAccess) {
  // A path longer than the copy would be cut to the name of another file,
  // which a dump would then create or replace.
  if (path == nullptr || std::strlen(path) > kMaxPath) {
    // No file is touched, and every later Read and Write then returns NotInitialised.
    status_ = Status::BadArgument;
    return;
  }
  // Copies the terminator too: a 255-character path fills all 256 bytes of path_.
  std::memcpy(path_, path, std::strlen(path) + 1);
  HANDLE file = nullptr;
  // Reading opens an existing image, while writing supersedes it with an empty file before the
  // first Write; the handle only shows whether the open works and is closed at once.
  status_ = Open(ForReading() ? FILE_OPEN : FILE_SUPERSEDE, &file);
  if (file != nullptr) ZwClose(file);
}

DrvStatus CEepromImageFile::Open(ULONG disposition, HANDLE* file) {
  *file = nullptr;
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, path_);
  UNICODE_STRING name;
  // TRUE makes the call allocate the wide buffer, which RtlFreeUnicodeString releases after the
  // open whatever its result.
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&name, &ansi, TRUE))) return Status::BadArgument;
  OBJECT_ATTRIBUTES attributes;
  // OBJ_KERNEL_HANDLE keeps the handle out of the reach of the current process.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  // An image for reading asks only for FILE_READ_DATA; otherwise the caller's access mask is used
  // as given.
  ACCESS_MASK access = ForReading() ? FILE_READ_DATA : desiredAccess_;
  NTSTATUS s = ZwCreateFile(file, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                            FILE_RANDOM_ACCESS | FILE_SYNCHRONOUS_IO_ALERT, nullptr, 0);
  RtlFreeUnicodeString(&name);
  if (!NT_SUCCESS(s)) {
    *file = nullptr;
    // The kernel's NTSTATUS is returned as it is, so the constructor may store values outside the
    // driver's own codes.
    return static_cast<DrvStatus>(s);
  }
  return Status::Ok;
}

DrvStatus CEepromImageFile::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                                 uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // A null sub-address is allowed only with width 0, which reads from offset 0.
  if (buffer == nullptr || (subAddress == nullptr && subAddressWidth != 0)) return Status::NullPointer;
  uint32_t offset = 0;
  if (subAddressWidth != 0 && !SubAddressValue(subAddress, subAddressWidth, &offset))
    return Status::NotSupported;
  // Opened as it is: an image made for writing is not replaced by a read.
  if (Open(FILE_OPEN, &file_) != Status::Ok) return Status::NotInitialised;
  // In 64 bits: an offset near 0xFFFFFFFF must not wrap past the size check.
  const uint64_t end = uint64_t(offset) + length;
  // status collects the result so that the single close at the end runs on every path past the
  // open.
  DrvStatus status;
  IO_STATUS_BLOCK io{};
  FILE_STANDARD_INFORMATION info{};
  if (!NT_SUCCESS(ZwQueryInformationFile(file_, &io, &info, sizeof info, FileStandardInformation))) {
    // An image of unknown size is not read as success.
    status = Status::I2cReadFailure;
  } else if (static_cast<uint64_t>(info.EndOfFile.QuadPart) < end) {
    // An empty image is as short as any: it must not read as success.
    status = Status::BufferTooSmall;
  } else {
    // The image is read from its start; the bytes before the offset go to a
    // temporary block.
    uint8_t* block = nullptr;
    // Example: offset 16 and length 8 give end 24, so 24 bytes are read from the start and bytes
    // 16 to 23 are copied out. An end beyond 32 bits leaves block null, and the read ends as
    // NoTransferMemory.
    if (offset != 0 && end <= 0xFFFFFFFFu) block = static_cast<uint8_t*>(PoolAlloc(size_t(end)));
    if (offset != 0 && block == nullptr) {
      status = Status::NoTransferMemory;
    } else {
      LARGE_INTEGER at;
      at.QuadPart = 0;
      // With offset 0 the image's first length bytes go straight into the caller's buffer.
      NTSTATUS s = ZwReadFile(file_, nullptr, nullptr, nullptr, &io, block != nullptr ? block : buffer,
                              static_cast<ULONG>(end), &at, nullptr);
      if (!NT_SUCCESS(s)) {
        status = Status::I2cReadFailure;
      } else if (io.Information != end) {
        // The image shrank since its size was asked: the tail is not there.
        status = Status::BufferTooSmall;
      } else {
        if (block != nullptr) std::memcpy(buffer, block + offset, length);
        status = Status::Ok;
      }
      PoolFree(block);
    }
  }
  // Reached after every successful open, so no handle outlives the call.
  ZwClose(file_);
  file_ = nullptr;
  return status;
}

DrvStatus CEepromImageFile::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                                  uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // An image opened for reading is never written.
  if (ForReading()) return Status::NotSupported;
  if (data == nullptr || (subAddress == nullptr && subAddressWidth != 0)) return Status::NullPointer;
  uint32_t offset = 0;
  if (subAddressWidth != 0 && !SubAddressValue(subAddress, subAddressWidth, &offset))
    return Status::NotSupported;
  // The image was created or replaced at construction; later writes add to it.
  if (Open(FILE_OPEN_IF, &file_) != Status::Ok) return Status::I2cWriteFailure;
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at;
  // The write lands at the decoded offset, so bytes before it keep whatever the image already
  // holds.
  at.QuadPart = offset;
  NTSTATUS s =
      ZwWriteFile(file_, nullptr, nullptr, nullptr, &io, const_cast<uint8_t*>(data), length, &at, nullptr);
  ZwClose(file_);
  file_ = nullptr;
  // Succeeds only if every byte was written; a short write counts as I2cWriteFailure.
  return NT_SUCCESS(s) && io.Information == length ? Status::Ok : Status::I2cWriteFailure;
}

// Unlike the BAR and configuration accesses, an image cannot be marked gone.
DrvStatus CEepromImageFile::Invalidate() {
  return Status::NotSupported;
}

// A null gate is told apart from a refused one.
DrvStatus CEepromImageFile::AttachGate(IRegisterGate* gate) {
  return gate == nullptr ? Status::NullPointer : Status::NotSupported;
}

DrvStatus CEepromImageFile::SetGateState(uint32_t, uint32_t, uint32_t) {
  return Status::NotSupported;
}
