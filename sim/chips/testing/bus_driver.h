// Test support: drives a model's bus the way a controller does (start, bytes,
// stop), without a bridge in between.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bridge/i2c_bus.h"

namespace sim::testing {

// A write of `write` (if any), then a read of `readCount` bytes with a
// repeated start; the bytes read. `acked` tells whether every address and
// written byte was acknowledged.
inline std::vector<uint8_t> Transfer(I2cBus& bus, uint8_t address, const std::vector<uint8_t>& write,
                                     size_t readCount, bool* acked = nullptr) {
  std::vector<uint8_t> read;
  bool ok = true;
  if (!write.empty()) {
    ok = bus.Start(address);
    for (uint8_t b : write)
      if (ok) ok = bus.WriteByte(b);
  }
  if (ok && readCount) {
    ok = bus.Start(address | 1);
    for (size_t i = 0; ok && i < readCount; ++i) read.push_back(bus.ReadByte(i + 1 < readCount));
  }
  bus.Stop();
  if (acked) *acked = ok;
  return read;
}

}  // namespace sim::testing
