// The video pin fuzz target's inputs under the unit tests: every seed in
// order (regress-* are inputs a long run once stopped on), then seeded random changes of them, through the
// same harness; nothing may be left behind and the verifier must stay quiet.
#include "driver/core/fuzz/video_pin_fuzz.h"
#include "driver/core/fuzz/seed_mutation.h"
#include "platform/kernel/world_ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

std::vector<std::vector<uint8_t>> Corpus() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VIDEO_PIN_FUZZ_DIR))) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

TEST(VideoPinFuzzTest, SeedsAndTheirMutationsLeaveNothingBehind) {
  std::vector<std::vector<uint8_t>> seeds = Corpus();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(fuzz_testing::MutationSeed());
  const size_t hostThreads = KernelHostThreadsMade();
  VideoPinFuzz target;
  for (const auto& input : seeds) target.Run(input.data(), input.size());
  // The seeds are valid steps: they make pins, answer intersections and
  // deliver frames.
  EXPECT_EQ(target.pinsMade, 2u);
  EXPECT_EQ(target.intersections, 2u);
  EXPECT_GT(target.framesDelivered, 0u);
  for (int i = 0; i < 300; ++i) {
    const std::vector<uint8_t> input = fuzz_testing::MutateSeed(seeds, random);
    target.Run(input.data(), input.size());
  }
  EXPECT_EQ(target.Shutdown(), "");
  // Every pin has its worker thread; they run on a few host threads, so a
  // long fuzzing run recycles no host thread ids (which once made the leak
  // checker skip a live worker's stack).
  EXPECT_LE(KernelHostThreadsMade() - hostThreads, 8u) << target.pinsMade << " pins made";
}

}  // namespace
