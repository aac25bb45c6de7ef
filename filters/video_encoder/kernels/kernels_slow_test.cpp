// The long runs: every entry of every prediction set on 10^5 random blocks of
// its own (the unit test spreads 10^5 blocks over the sixteen entries).
#include <gtest/gtest.h>

#include "filters/video_encoder/kernels/testing/kernel_models.h"
#include "filters/video_encoder/kernels/testing/kernel_test_support.h"

namespace {

// Picture width in bytes; field blocks use twice this stride, so they step over every other
// picture row.
constexpr int kStride = 64;

// Pairs a set's name and required CPU flags with its sixteen-entry table and the diagonal rounding
// rule the model must follow for a given entry.
struct PredictSet {
  FormRequirement need;
  const PredictFn* table;
  MDiagonalRule (*rule)(int entry);
};

class PredictionEntryTest : public ::testing::TestWithParam<int> {};

// For one entry, every set the host can run must leave the whole destination picture
// byte-identical to the model's, so stray writes outside the block also fail.
TEST_P(PredictionEntryTest, EverySetEqualsItsModelOn100000Blocks) {
  const int entry = GetParam();
  std::vector<PredictSet> sets = {{{"C", 0}, kPredict_C, PredictRuleC}};
#if TVB_ARCH_X86
  sets.push_back({{"SSE set", CpuFlagMmxExt | CpuFlagSse}, kPredict_Sse, PredictRuleMmxExt});
  sets.push_back({{"3DNow! set", CpuFlagMmxExt}, kPredict_3DNow, PredictRuleMmxExt});
  sets.push_back({{"SSE2 set", CpuFlagSse2}, kPredict_Sse2, PredictRuleSse2});
#endif
  // The PredictWidth8 bit of the entry index selects 8-wide entries; all others are 16 wide.
  const int width = (entry & PredictWidth8) ? 8 : 16;
  TVB_SEEDED_RNG(rng, 5118 + entry);
  TestPicture reference(kStride, 22), destination(kStride, 20);
  for (int block = 0; block < kRandomBlocks; ++block) {
    FillSamples(rng, reference.data(), reference.size());
    FillSamples(rng, destination.data(), destination.size());
    // One block in four is a field block: doubled stride and 8 or 4 rows; frame blocks take 16 or
    // 8 rows.
    const bool field = rng() % 4 == 0;
    const int stride = field ? 2 * kStride : kStride;
    const int rows = (field ? 8 : 16) >> (rng() % 2);
    const uint8_t* ref = reference.at(static_cast<int>(rng() % 4), static_cast<int>(rng() % 40));
    // 16-wide blocks start at column 0, 16 or 32; 8-wide blocks at any column from 0 to 47.
    const int column = width == 16 ? 16 * static_cast<int>(rng() % 3) : static_cast<int>(rng() % 48);
    const int row = static_cast<int>(rng() % 4);
    for (const PredictSet& set : sets) {
      if (!HostRuns(set.need.flags)) continue;
      // Fresh copies per set, so the mean entries, which read the destination, start from the same
      // bytes in both pictures.
      TestPicture actual = destination, expected = destination;
      PredictModel(entry, set.rule(entry), rows, expected.at(row, column), ref, stride);
      set.table[entry](rows, actual.at(row, column), ref, stride);
      ASSERT_TRUE(std::equal(actual.data(), actual.data() + actual.size(), expected.data()))
          << set.need.name << " entry " << entry << " rows " << rows << " stride " << stride << " block "
          << block;
    }
  }
  // Clears the MMX state the kernels leave behind before later floating-point code runs.
  ClearMmxState();
}

// Runs one test per entry, 0 to 15.
INSTANTIATE_TEST_SUITE_P(AllEntries, PredictionEntryTest, ::testing::Range(0, 16));

}  // namespace
