// The transport-stream capture fuzz target's inputs under the unit tests:
// every seed of its corpus, then seeded random changes of them, through the
// same harness; nothing may be left behind and the verifier must stay quiet.
#include "driver/filters/fuzz/transport_capture_fuzz.h"
#include "driver/filters/fuzz/seed_mutation.h"

#include <gtest/gtest.h>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

std::vector<std::vector<uint8_t>> Corpus() {
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(TRANSPORT_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

TEST(TransportCaptureFuzzTest, SeedsAndTheirMutationsLeaveNothingBehind) {
  std::vector<std::vector<uint8_t>> seeds = Corpus();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(fuzz_testing::MutationSeed());
  TransportCaptureFuzz target;
  for (const auto& input : seeds) target.Run(input.data(), input.size());
  for (int i = 0; i < 150; ++i) {
    const std::vector<uint8_t> input = fuzz_testing::MutateSeed(seeds, random, fuzz_testing::kAnyByte);
    target.Run(input.data(), input.size());
  }
  EXPECT_EQ(target.Shutdown(), "");
}

}  // namespace
