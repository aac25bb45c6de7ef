// The tuner filter fuzz targets' inputs under the unit tests: every seed of
// each corpus, then seeded random changes of them, through the same harness;
// nothing may be left behind and the verifier must stay quiet.
#include "driver/filters/fuzz/tuner_filter_fuzz.h"
#include "driver/filters/fuzz/seed_mutation.h"

#include <gtest/gtest.h>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

std::vector<std::vector<uint8_t>> Corpus(const char* name) {
  std::vector<std::vector<uint8_t>> seeds;
  const std::filesystem::path folder =
      std::filesystem::path(TUNER_FUZZ_DIR) / (std::string(name) + "_corpus");
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

class TunerFilterFuzzTest : public ::testing::TestWithParam<std::pair<TunerFuzzKind, const char*>> {};

TEST_P(TunerFilterFuzzTest, SeedsAndTheirMutationsLeaveNothingBehind) {
  const auto [kind, name] = GetParam();
  std::vector<std::vector<uint8_t>> seeds = Corpus(name);
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(fuzz_testing::MutationSeed());
  TunerFilterFuzz target(kind);
  for (const auto& input : seeds) target.Run(input.data(), input.size());
  for (int i = 0; i < 400; ++i) {
    const std::vector<uint8_t> input = fuzz_testing::MutateSeed(seeds, random);
    target.Run(input.data(), input.size());
  }
  EXPECT_EQ(target.Shutdown(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TunerFilterFuzzTest,
                         ::testing::Values(std::pair{TunerFuzzKind::Crossbar, "crossbar"},
                                           std::pair{TunerFuzzKind::AnalogTuner, "analog_tuner"},
                                           std::pair{TunerFuzzKind::TvAudio, "tv_audio"},
                                           std::pair{TunerFuzzKind::BdaTuner, "bda_tuner"}));

}  // namespace
