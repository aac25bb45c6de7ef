// The seeded mutations the fuzz targets' unit tests run over their corpora,
// so a plain test run exercises more than the valid requests, and every run
// replays from the seed it prints.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace fuzz_testing {

// Flips may land anywhere in the input.
inline constexpr size_t kAnyByte = SIZE_MAX;

// A copy of one seed with one to four changes: a byte replaced, the length
// changed, or a bit flipped in the first `headerBytes` bytes (where the
// request's selector lives).
inline std::vector<uint8_t> MutateSeed(const std::vector<std::vector<uint8_t>>& seeds, std::mt19937& random,
                                       size_t headerBytes = 8) {
  std::vector<uint8_t> input = seeds[random() % seeds.size()];
  const int changes = 1 + int(random() % 4);
  for (int c = 0; c < changes && !input.empty(); ++c) {
    switch (random() % 3) {
      case 0:
        input[random() % input.size()] = uint8_t(random());
        break;
      case 1:
        input.resize(random() % (input.size() + 16), uint8_t(random()));
        break;
      default:
        input[random() % std::min<size_t>(input.size(), headerBytes)] ^= uint8_t(1u << (random() % 8));
        break;
    }
  }
  return input;
}

}  // namespace fuzz_testing
