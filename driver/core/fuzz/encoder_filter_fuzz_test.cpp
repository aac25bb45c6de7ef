// The encoder fuzz targets' inputs under the unit tests: every seed of each
// corpus (regress-* are inputs a long run once stopped on), then seeded
// random changes of them, through the same harness; nothing may be left
// behind and the verifier must stay quiet.
#include "driver/core/fuzz/encoder_filter_fuzz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "driver/core/encoder_filter.h"
#include "driver/core/fuzz/seed_mutation.h"
#include "platform/kernel/world_ext.h"

namespace {

std::vector<std::vector<uint8_t>> Corpus(const char* name) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path folder = std::filesystem::path(ENCODER_FUZZ_DIR) / name;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

class EncoderFilterFuzzTest : public ::testing::TestWithParam<std::pair<uint32_t, const char*>> {};

TEST_P(EncoderFilterFuzzTest, SeedsAndTheirMutationsLeaveNothingBehind) {
  const auto [kind, name] = GetParam();
  std::vector<std::vector<uint8_t>> seeds = Corpus(name);
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(fuzz_testing::MutationSeed());
  const size_t hostThreads = KernelHostThreadsMade();
  EncoderFilterFuzz target(kind);
  for (const auto& input : seeds) target.Run(input.data(), input.size());
  for (int i = 0; i < 300; ++i) {
    const std::vector<uint8_t> input = fuzz_testing::MutateSeed(seeds, random);
    target.Run(input.data(), input.size());
  }
  EXPECT_EQ(target.Shutdown(), "");
  // Pins and filters come and go with their worker threads, on a few host
  // threads: a long fuzzing run recycles no host thread ids, which once made
  // the leak checker skip a live worker's stack.
  EXPECT_LE(KernelHostThreadsMade() - hostThreads, 8u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EncoderFilterFuzzTest,
                         ::testing::Values(std::pair{EncoderStreamKind::Ps, "encoder_ps_corpus"},
                                           std::pair{EncoderStreamKind::Ts, "encoder_ts_corpus"},
                                           std::pair{EncoderStreamKind::Aes, "encoder_aes_corpus"},
                                           std::pair{EncoderStreamKind::Ves, "encoder_ves_corpus"}));

}  // namespace
