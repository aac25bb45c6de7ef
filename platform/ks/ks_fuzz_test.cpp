// The fuzz target's input reader over seeded random inputs: no verifier
// error, nothing left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/ks/testing/ks_fuzz.h"

namespace {

class KsFuzzSeedsTest : public KsTest {};

TEST_F(KsFuzzSeedsTest, RandomRequestsLeaveNothingBehind) {
  uint64_t seed = 20261214;
  if (const char* s = std::getenv("TVB_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 0);
  std::printf("fuzz seed %llu (replay with TVB_FUZZ_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  auto target = std::make_unique<KsFuzzTarget>();
  std::vector<uint8_t> input;
  for (int i = 0; i < 3000; ++i) {
    input.resize(rng() % 160);
    for (auto& b : input) {
      // Mostly small values: lengths, ids and flags that mean something.
      uint64_t r = rng();
      b = static_cast<uint8_t>(r % 4 == 0 ? r >> 8 : (r >> 8) % 8);
    }
    if (input.size() > 28) input[24] = static_cast<uint8_t>(1u << (rng() % 10));  // request flags
    target->Run(input.data(), input.size());
  }
  target.reset();
}

// Inputs the fuzzer once found faults with; the sanitizer build replays them.
TEST_F(KsFuzzSeedsTest, FoundInputsReplayCleanly) {
  // A connection-state set whose value names no KSSTATE.
  const std::vector<uint8_t> badState = {0x04, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0x4e, 0xff, 0xff, 0xf6,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x27, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x4e, 0x28, 0x4e, 0x4e, 0x00, 0x31};
  auto target = std::make_unique<KsFuzzTarget>();
  target->Run(badState.data(), badState.size());
  target.reset();
}

}  // namespace
