// In-memory files with synchronous I/O.
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/kernel/world_internal.h"

using namespace ki;

namespace {

// Lowercases ASCII A to Z only and turns '/' into '\\', so "\\SystemRoot/Image.BIN" and
// "\\systemroot\\image.bin" reach the same node. Kernel calls and host calls must both key through
// it, or one side would miss files made by the other.
std::string FileKey(const std::string& path) {
  std::string key = path;
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == '/') c = '\\';
  }
  return key;
}

// At any IRQL other than PASSIVE_LEVEL a verifier error is reported and the caller returns
// STATUS_UNSUCCESSFUL without touching the file.
bool FileCallAllowed(const char* what) {
  if (Self()->irql != PASSIVE_LEVEL) {
    Error(std::string(what) + " above PASSIVE_LEVEL (IRQL " + std::to_string(Self()->irql) + ")");
    return false;
  }
  return true;
}

// A handle opened with only GENERIC_WRITE fails CanRead, and one with only GENERIC_READ fails
// CanWrite.
bool CanRead(ACCESS_MASK a) {
  return (a & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
}
bool CanWrite(ACCESS_MASK a) {
  return (a & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
}

// Null both for an unknown handle and for a handle of another kind, so callers answer
// STATUS_INVALID_HANDLE either way.
HandleEntry* FileHandle(HANDLE file) {
  HandleEntry* entry = FindHandle(file);
  return entry != nullptr && entry->kind == HandleKind::File ? entry : nullptr;
}

}  // namespace

// Checks run in this order: IRQL, null arguments, injected fault, empty name; only then is the
// file table consulted. Allocation size, attributes, share access and create options are accepted
// and ignored.
NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition, ULONG,
                      PVOID, ULONG) {
  Enter();
  if (!FileCallAllowed("ZwCreateFile")) return STATUS_UNSUCCESSFUL;
  if (file == nullptr || ioStatus == nullptr || attributes == nullptr || attributes->ObjectName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // A File fault injected by a test fails the call here, after the arguments have passed.
  if (TakeFault(KernelFault::File)) return STATUS_INSUFFICIENT_RESOURCES;
  World& w = W();
  std::string path = Narrow(FromUnicodeString(attributes->ObjectName));
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::string key = FileKey(path);
  auto it = w.files.find(key);
  const bool exists = it != w.files.end();
  std::shared_ptr<FileNode> node;
  ULONG_PTR information;
  // Dispositions that leave node null get a fresh empty node below.
  switch (createDisposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      node = it->second;
      information = FILE_OPENED;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      information = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      if (exists) node = it->second;
      information = exists ? FILE_OPENED : FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      node = it->second;
      // The node is truncated in place, so handles already open on it see the empty data too.
      node->data.clear();
      information = FILE_OVERWRITTEN;
      break;
    case FILE_OVERWRITE_IF:
      if (exists) node = it->second, node->data.clear();
      information = exists ? FILE_OVERWRITTEN : FILE_CREATED;
      break;
    // The old node is never reused: a new empty node replaces it under the key, and handles still
    // open on the old node keep its data, no longer reachable by name.
    case FILE_SUPERSEDE:
      information = exists ? FILE_SUPERSEDED : FILE_CREATED;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (node == nullptr) {
    node = std::make_shared<FileNode>();
    w.files[key] = node;
  }
  HandleEntry entry{};
  entry.kind = HandleKind::File;
  entry.file = node;
  entry.access = access;
  entry.name = path;
  *file = NewHandle(entry);
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = information;
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE file, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatus, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, PULONG) {
  Enter();
  if (!FileCallAllowed("ZwReadFile")) return STATUS_UNSUCCESSFUL;
  HandleEntry* entry = FileHandle(file);
  if (entry == nullptr) return STATUS_INVALID_HANDLE;
  if (ioStatus == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  if (!CanRead(entry->access)) return STATUS_ACCESS_DENIED;
  if (TakeFault(KernelFault::File)) return STATUS_INSUFFICIENT_RESOURCES;
  // Without byteOffset the handle's own position is used, so reads on one handle continue where
  // its last read or write ended; other handles keep their own positions.
  uint64_t offset = byteOffset != nullptr ? static_cast<uint64_t>(byteOffset->QuadPart) : entry->position;
  auto& node = *entry->file;
  // A shrink set from the host applies to the next read through any handle, then is cleared; it
  // only truncates. For example, 10 bytes with a shrink to 4 leaves 4 bytes.
  if (node.shrinkBeforeNextRead) {
    node.data.resize(std::min(node.data.size(), *node.shrinkBeforeNextRead));
    node.shrinkBeforeNextRead.reset();
  }
  const auto& data = node.data;
  ioStatus->Information = 0;
  // At or past the end nothing is copied, Information stays 0 and the position is unchanged.
  if (offset >= data.size()) {
    ioStatus->Status = STATUS_END_OF_FILE;
    return STATUS_END_OF_FILE;
  }
  // Short reads are silent: 10 bytes, offset 6 and length 16 copy 4, and Information tells the
  // caller how many.
  size_t n = std::min<uint64_t>(length, data.size() - offset);
  std::memcpy(buffer, data.data() + offset, n);
  entry->position = offset + n;
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = n;
  return STATUS_SUCCESS;
}

NTSTATUS ZwWriteFile(HANDLE file, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatus, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, PULONG) {
  Enter();
  if (!FileCallAllowed("ZwWriteFile")) return STATUS_UNSUCCESSFUL;
  HandleEntry* entry = FileHandle(file);
  if (entry == nullptr) return STATUS_INVALID_HANDLE;
  if (ioStatus == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  if (!CanWrite(entry->access)) return STATUS_ACCESS_DENIED;
  if (TakeFault(KernelFault::File)) return STATUS_INSUFFICIENT_RESOURCES;
  uint64_t offset = byteOffset != nullptr ? static_cast<uint64_t>(byteOffset->QuadPart) : entry->position;
  auto& data = entry->file->data;
  // A write past the end zero-fills the gap: a 10-byte file written at offset 20 with length 4
  // grows to 24 bytes, bytes 10 to 19 being zero.
  if (data.size() < offset + length) data.resize(offset + length);
  if (length != 0) std::memcpy(data.data() + offset, buffer, length);
  entry->position = offset + length;
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = length;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS infoClass) {
  Enter();
  if (!FileCallAllowed("ZwQueryInformationFile")) return STATUS_UNSUCCESSFUL;
  HandleEntry* entry = FileHandle(file);
  if (entry == nullptr) return STATUS_INVALID_HANDLE;
  // The class is checked before the buffer, so an unsupported class returns
  // STATUS_INVALID_INFO_CLASS even with a null buffer.
  if (infoClass != FileStandardInformation) return STATUS_INVALID_INFO_CLASS;
  if (ioStatus == nullptr || information == nullptr || length < sizeof(FILE_STANDARD_INFORMATION)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (TakeFault(KernelFault::File)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* info = static_cast<FILE_STANDARD_INFORMATION*>(information);
  *info = FILE_STANDARD_INFORMATION{};
  info->EndOfFile.QuadPart = static_cast<LONGLONG>(entry->file->data.size());
  // Rounds the size up to a multiple of 4096: 10 gives 4096, 4096 stays 4096, 0 stays 0.
  info->AllocationSize.QuadPart = static_cast<LONGLONG>((entry->file->data.size() + 4095) & ~size_t(4095));
  info->NumberOfLinks = 1;
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = sizeof(FILE_STANDARD_INFORMATION);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Host side
// ---------------------------------------------------------------------------
void KernelWorld::PutFile(const std::string& kernelPath, const std::vector<uint8_t>& contents) {
  // A new node replaces any node under the key, so handles already open keep reading the old
  // contents.
  auto node = std::make_shared<FileNode>();
  node->data = contents;
  W().files[FileKey(kernelPath)] = node;
}

std::optional<std::vector<uint8_t>> KernelWorld::GetFile(const std::string& kernelPath) const {
  auto& files = W().files;
  auto it = files.find(FileKey(kernelPath));
  if (it == files.end()) return std::nullopt;
  // Returns a copy; changing it does not change the file.
  return it->second->data;
}

void KernelWorld::ShrinkFileBeforeNextRead(const std::string& kernelPath, size_t size) {
  auto& files = W().files;
  auto it = files.find(FileKey(kernelPath));
  // Does nothing when no file has that name.
  if (it != files.end()) it->second->shrinkBeforeNextRead = size;
}

bool KernelWorld::LoadFileFromHost(const std::string& kernelPath, const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return false;
  // Reads the whole host file as bytes, with no text translation.
  PutFile(kernelPath, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  return true;
}

bool KernelWorld::SaveFileToHost(const std::string& kernelPath, const std::string& hostPath) const {
  auto contents = GetFile(kernelPath);
  if (!contents) return false;
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents->data()), static_cast<std::streamsize>(contents->size()));
  // False when the kernel file does not exist or the stream failed during the write.
  return static_cast<bool>(out);
}
