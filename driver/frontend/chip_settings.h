// Chip settings: DWORD values under the driver key's "Parameters" subkey.
#pragma once

#include <cstdint>

#include "driver/os/os_services.h"
#include "driver/os/status.h"

// Reads `name` into *out (the default when missing or unreadable). With
// `create`, a missing value is written with its default; 24 when that write
// fails. Without a registry object *out is the default and the answer 40.
inline DrvStatus ReadChipSetting(COsRegistry* registry, const char* name, uint32_t* out,
                                 uint32_t defaultValue, bool create) {
  *out = defaultValue;
  if (registry == nullptr) return Status::NullPointer;
  if (registry->ReadDword(name, out, "Parameters", defaultValue) == Status::Ok) return Status::Ok;
  *out = defaultValue;
  if (!create) return Status::Ok;
  return registry->WriteDword(name, defaultValue, "Parameters") == Status::Ok ? Status::Ok
                                                                              : Status::I2cWriteFailure;
}
