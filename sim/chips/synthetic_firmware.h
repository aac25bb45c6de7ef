// Firmware images for tests: no real image is carried anywhere, so tests
// install a synthetic one (the same bytes for the same seed) in the kernel's
// in-memory file system and in the chip model, which runs only that image.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

inline std::vector<uint8_t> SyntheticFirmware(uint32_t size, uint64_t seed) {
  std::vector<uint8_t> image(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    image[i] = uint8_t(x >> 24);
  }
  return image;
}

}  // namespace sim
