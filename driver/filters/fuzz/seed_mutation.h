// The seeded mutations the fuzz targets' unit tests run over their corpora,
// so a plain test run exercises more than the valid requests, and every run
// replays from the seed it prints.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "platform/kernel/world.h"

namespace fuzz_testing {

// The mutation seed of a run, printed before the first input so an abort
// still says how to replay it. TVB_MUTATION_SEED replays one ("random" draws
// a fresh one, for longer runs by hand); otherwise it follows the machine's
// schedule seed, so every schedule of `make test` sees mutations of its own
// and a failure replays from TVB_KERNEL_SEED alone.
inline uint32_t MutationSeed() {
  uint32_t seed = 0;
  const char* given = std::getenv("TVB_MUTATION_SEED");
  if (given != nullptr && std::string_view(given) == "random") {
    seed = std::random_device{}();
  } else if (given != nullptr) {
    seed = uint32_t(std::strtoull(given, nullptr, 0));
  } else {
    seed = 0x5EED0000u + uint32_t(KernelScheduleSeed());
    KernelWorld::NoteSeededDraw();
  }
  std::printf("mutation seed %u (TVB_MUTATION_SEED=%u replays it)\n", seed, seed);
  std::fflush(stdout);
  return seed;
}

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
