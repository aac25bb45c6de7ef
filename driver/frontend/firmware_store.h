// The only way a chip driver gets a firmware image: fixed file names in the
// directory of the "Parameters" string "FirmwareDirectory" (default
// \SystemRoot\System32\drivers), each read at most once (at PASSIVE_LEVEL)
// and kept, its size checked exactly. A missing, wrongly sized or unreadable
// file answers 80 with one trace line naming the file, the size found and
// the size expected; the answer is kept, so the file is not tried again.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"
#include "driver/os/status.h"

class COsServices;
class COsRegistry;

enum class FirmwareId : uint32_t {
  Tda10046 = 0,  // DVB-T demodulator DSP code, sent as is
  Tda10048 = 1,
  Af9013 = 2,
};
inline constexpr uint32_t kFirmwareCount = 3;

struct FirmwareFile {
  const char* name;
  uint32_t size;
};
inline constexpr FirmwareFile kFirmwareFiles[kFirmwareCount] = {
    {"tda10046.bin", 24602},
    {"tda10048.bin", 23705},
    {"af9013.bin", 13442},
};
inline constexpr const FirmwareFile& FirmwareFileOf(FirmwareId id) {
  return kFirmwareFiles[static_cast<uint32_t>(id)];
}

inline constexpr const char* kDefaultFirmwareDirectory = "\\SystemRoot\\System32\\drivers";

class FirmwareStore : public CPoolObject {
 public:
  // Both borrowed; the store is unusable (17) without them.
  FirmwareStore(COsServices* os, COsRegistry* registry);
  virtual ~FirmwareStore();
  FirmwareStore(const FirmwareStore&) = delete;
  FirmwareStore& operator=(const FirmwareStore&) = delete;

  // The image of `id` (it stays the store's): 0; 80 missing, wrong size or
  // unreadable; 20 when the registry cannot be read (it has no device);
  // 78 when the first request comes above PASSIVE_LEVEL (nothing is kept, a
  // later request may read); 12 no memory; 9 unknown id; 40 null output; 17
  // no services or registry.
  virtual DrvStatus Get(FirmwareId id, const uint8_t** image, uint32_t* size);

 private:
  struct Slot {
    uint8_t* image = nullptr;
    DrvStatus status = Status::Ok;
    bool tried = false;
  };
  DrvStatus Read(FirmwareId id, Slot& slot);

  COsServices* os_;
  COsRegistry* registry_;
  Slot slots_[kFirmwareCount];
};
