/*
 * FirmwareStore serves the fixed firmware images from the files in FirmwareFileOf, loading each
 * one the first time Get asks for it. Get checks its arguments, calls Read once per slot and keeps
 * both the image and the result, so later calls return the kept answer without touching the file
 * system. Read builds the path from the registry directory, checks the file size against the
 * table, and reads into a pool buffer the store owns. The destructor frees every slot's image.
 */
#include "driver/frontend/firmware_store.h"

#include <cstring>

#include "driver/core/debug_print.h"
#include "driver/core/os_services.h"
#include "driver/core/processor.h"

namespace {
// Tags every trace line this file writes.
const DebugModuleCell kModule{"FirmwareStore"};
// The capacity of both the directory and the path buffers, terminator included.
constexpr uint32_t kPathChars = 260;
}  // namespace

FirmwareStore::FirmwareStore(COsServices* os, COsRegistry* registry) : os_(os), registry_(registry) {}

FirmwareStore::~FirmwareStore() {
  // Image pointers handed out by Get stop being valid once the store is destroyed.
  for (Slot& slot : slots_) PoolFree(slot.image);
}

DrvStatus FirmwareStore::Get(FirmwareId id, const uint8_t** image, uint32_t* size) {
  if (image == nullptr || size == nullptr) return Status::NullPointer;
  // The id indexes slots_, so a value of 3 or more is rejected before any array access.
  if (static_cast<uint32_t>(id) >= kFirmwareCount) return Status::BadArgument;
  if (os_ == nullptr || registry_ == nullptr) return Status::NotInitialised;
  Slot& slot = slots_[static_cast<uint32_t>(id)];
  if (!slot.tried) {
    // The level is checked only before the first read; a kept answer is returned at any level.
    if (!AtPassiveLevel()) return Status::IrqlTooHigh;
    slot.status = Read(id, slot);
    // NoMemory leaves tried false, so a later Get reads again; every other result, BadData and
    // SystemFailure included, is kept for good.
    slot.tried = slot.status != Status::NoMemory;
  }
  if (slot.status != Status::Ok) return slot.status;
  *image = slot.image;
  *size = FirmwareFileOf(id).size;
  return Status::Ok;
}

DrvStatus FirmwareStore::Read(FirmwareId id, Slot& slot) {
  const FirmwareFile& file = FirmwareFileOf(id);
  // A missing value reads as the default; a registry that cannot read at all
  // (no device behind it) writes nothing, so there is no directory to go by.
  char directory[kPathChars] = {};
  // Only NullPointer stops the read; any other status goes on with whatever the zero-filled buffer
  // holds.
  if (registry_->ReadString("FirmwareDirectory", directory, sizeof directory, "Parameters",
                            kDefaultFirmwareDirectory) == Status::NullPointer) {
    DebugPrint(&kModule, DBG_ERROR, "Error: firmware %s: the registry cannot be read, %u bytes expected",
               file.name, file.size);
    return Status::SystemFailure;
  }
  // Trailing backslashes are stripped so "\SystemRoot\fw\" joins as "\SystemRoot\fw\af9013.bin"
  // without a doubled separator.
  size_t length = std::strlen(directory);
  while (length > 0 && directory[length - 1] == '\\') directory[--length] = '\0';
  char path[kPathChars];
  // Directory, separator, name and terminator must fit; the default directory (28 chars) with
  // "tda10046.bin" needs 28 + 1 + 12 + 1 = 42.
  if (length + 1 + std::strlen(file.name) + 1 > sizeof path) {
    DebugPrint(&kModule, DBG_ERROR, "Error: firmware %s: directory name too long, %u bytes expected",
               file.name, file.size);
    return Status::BadData;
  }
  std::memcpy(path, directory, length);
  path[length] = '\\';
  std::strcpy(path + length + 1, file.name);

  // Every return after this point deletes the reader first.
  COsFileReader* reader = os_->CreateFileReader();
  if (reader == nullptr) return Status::NoMemory;
  uint32_t found = 0;
  DrvStatus s = reader->QueryFileSize(path, &found);
  if (s != Status::Ok) {
    delete reader;
    DebugPrint(&kModule, DBG_ERROR, "Error: firmware %s: missing (status 0x%X), %u bytes expected", path, s,
               file.size);
    return Status::BadData;
  }
  // Only an exact match passes: 23704 bytes for tda10048.bin is rejected like 23706.
  if (found != file.size) {
    delete reader;
    DebugPrint(&kModule, DBG_ERROR, "Error: firmware %s: %u bytes found, %u bytes expected", path, found,
               file.size);
    return Status::BadData;
  }
  auto* image = static_cast<uint8_t*>(PoolAlloc(file.size));
  if (image == nullptr) {
    delete reader;
    return Status::NoMemory;
  }
  s = reader->ReadWholeFile(path, image, file.size);
  delete reader;
  if (s != Status::Ok) {
    PoolFree(image);
    DebugPrint(&kModule, DBG_ERROR,
               "Error: firmware %s: unreadable (status 0x%X), %u bytes found and expected", path, s,
               file.size);
    return Status::BadData;
  }
  // The image is stored only on success; Get records the status.
  slot.image = image;
  return Status::Ok;
}
