// Block-matching kernels: every form against its scalar model, and the
// defined differences between the forms.
#include <gtest/gtest.h>

#include "filters/video_encoder/kernels/testing/kernel_models.h"
#include "filters/video_encoder/kernels/testing/kernel_test_support.h"

namespace {

constexpr int kStride = 64;

// Each form pairs the processor flags it needs with its kernel tables and the diagonal rule its hp
// 3 entries follow; `sad` and `sq` are indexed by hp 0 to 3.
struct MatchForm {
  FormRequirement need;
  const Sad16Fn* sad;    // 4 entries
  const SqDiff16Fn* sq;  // 4 entries; nullptr where the form has none
  MDiagonalRule rule;
};

// The C form is always present; the x86 forms are added only in builds with TVB_ARCH_X86. Whether
// the host can run them is checked per test with HostRuns.
std::vector<MatchForm> MatchForms() {
  std::vector<MatchForm> forms = {{{"C", 0}, kSad16_C, kSqDiff16_C, MDiagonalRule::Mpeg2}};
#if TVB_ARCH_X86
  forms.push_back({{"MMX-ext", CpuFlagMmxExt}, kSad16_MmxExt, kSqDiff16_MmxExt, MDiagonalRule::LowerRow});
  forms.push_back({{"SSE2", CpuFlagSse2}, kSad16_Sse2, nullptr, MDiagonalRule::OddRow});
#endif
  return forms;
}

// Each random block: a current block at an aligned position and a reference
// block at any position, as a frame block (16 rows) or a field block (8 rows,
// doubled stride), at all four half-pel kinds.
TEST(BlockMatchingTest, EveryFormEqualsItsModelOnRandomBlocks) {
  TVB_SEEDED_RNG(rng, 1180);
  TestPicture reference(kStride, 22), current(kStride, 20);
  const auto forms = MatchForms();
  for (int block = 0; block < kRandomBlocks; ++block) {
    FillSamples(rng, reference.data(), reference.size());
    FillSamples(rng, current.data(), current.size());
    const bool field = block & 1;
    // A field block reads every other picture row: 8 rows at twice the stride cover the same 16
    // picture rows as a frame block.
    const int stride = field ? 2 * kStride : kStride, rows = field ? 8 : 16;
    // Reference rows 0 to 3 and columns 0 to 39 leave room for the extra row and column a half-pel
    // kernel reads: column 39 + 17 stays inside the 64-byte stride.
    const uint8_t* ref = reference.at(static_cast<int>(rng() % 4), static_cast<int>(rng() % 40));
    const uint8_t* cur = current.at(static_cast<int>(rng() % 4), 16 * static_cast<int>(rng() % 3));
    for (int hp = 0; hp < 4; ++hp) {
      // The rules part only at hp 3: one model sum per rule in use.
      int sadModel[4] = {-1, -1, -1, -1}, sqModel[4] = {-1, -1, -1, -1};
      for (const MatchForm& form : forms) {
        if (!HostRuns(form.need.flags)) continue;
        // Below hp 3 every rule gives the same sums, so slot 0 is shared and the model runs once
        // per hp. At hp 3 each rule's enum value picks its own slot, and the model is computed the
        // first time a form with that rule is met.
        const int rule = hp == 3 ? static_cast<int>(form.rule) : 0;
        if (sadModel[rule] < 0) {
          sadModel[rule] = Sad16Model(hp, form.rule, ref, cur, stride, rows);
          sqModel[rule] = SqDiff16Model(hp, form.rule, ref, cur, stride, rows);
        }
        ASSERT_EQ(form.sad[hp](ref, cur, stride, rows), sadModel[rule])
            << form.need.name << " Sad16 hp " << hp << " block " << block;
        // SSE2 has no square-difference table. Only at hp 0 is its full-pel SqDiff16Full_Sse2
        // checked; at other hp nothing is compared.
        const SqDiff16Fn sq = form.sq ? form.sq[hp] : (hp == 0 ? SqDiff16Full_Sse2 : nullptr);
        if (sq) {
          ASSERT_EQ(sq(ref, cur, stride, rows), sqModel[rule])
              << form.need.name << " SqDiff16 hp " << hp << " block " << block;
        }
      }
    }
  }
  // Clears the MMX state left by the x86 kernels before the test returns.
  ClearMmxState();
}

TEST(BlockMatchingTest, BlockAgainstItselfIsZero) {
  TVB_SEEDED_RNG(rng, 7);
  TestPicture picture(kStride, 20);
  FillSamples(rng, picture.data(), picture.size());
  for (const MatchForm& form : MatchForms()) {
    if (!HostRuns(form.need.flags)) continue;
    EXPECT_EQ(form.sad[0](picture.data(), picture.data(), kStride, 16), 0) << form.need.name;
    const SqDiff16Fn sq = form.sq ? form.sq[0] : SqDiff16Full_Sse2;
    EXPECT_EQ(sq(picture.data(), picture.data(), kStride, 16), 0) << form.need.name;
  }
  ClearMmxState();
}

// Diagonal samples where the MPEG-2 rule and the processor rules part: a
// block of two rows whose second row predicts 2 in every rule, over a first
// row given by the case, compared with a current block of zeros.
TEST(BlockMatchingTest, DiagonalRuleCorners) {
  // The current block is all zeros, so each SAD is the sum of the predictions. With two rows of 16
  // columns it is 16 × (row-0 prediction + row-1 prediction).
  struct Case {
    uint8_t even, odd;    // reference row 0 alternates even/odd columns
    uint8_t row1, row2;   // flat reference rows 1 and 2
    int mpeg2, simdRow0;  // expected p(0, j)
    int row1Prediction;
  } cases[] = {
      {0, 2, 2, 2, 2, 1, 2},  // 1 lower by the processor rule
      {0, 1, 0, 0, 0, 1, 0},  // the decremented lower mean saturates: 1 higher
  };
  for (const Case& c : cases) {
    TestPicture reference(kStride, 4), zeros(kStride, 4);
    std::memset(zeros.data(), 0, zeros.size());
    // 17 columns are filled because diagonal interpolation of column 15 also reads column 16.
    for (int j = 0; j < 17; ++j) *reference.at(0, j) = (j & 1) ? c.odd : c.even;
    std::memset(reference.at(1, 0), c.row1, 17);
    std::memset(reference.at(2, 0), c.row2, 17);
    for (const MatchForm& form : MatchForms()) {
      if (!HostRuns(form.need.flags)) continue;
      const int row0 = form.rule == MDiagonalRule::Mpeg2 ? c.mpeg2 : c.simdRow0;
      // Two rows at hp 3 read reference rows 0 to 2, which is why rows 1 and 2 are both set.
      EXPECT_EQ(form.sad[3](reference.data(), zeros.data(), kStride, 2), 16 * (row0 + c.row1Prediction))
          << form.need.name << " over " << int{c.even} << "/" << int{c.odd};
    }
    // The model is checked directly at sample (0, 0), the same corner the kernels are checked at
    // above.
    EXPECT_EQ(HalfPelSampleModel(reference.data(), kStride, 0, 0, 3, MDiagonalRule::Mpeg2), c.mpeg2);
    EXPECT_EQ(HalfPelSampleModel(reference.data(), kStride, 0, 0, 3, MDiagonalRule::LowerRow), c.simdRow0);
    EXPECT_EQ(HalfPelSampleModel(reference.data(), kStride, 0, 0, 3, MDiagonalRule::OddRow), c.simdRow0);
  }
  ClearMmxState();
}

// Away from the saturating corner the lower-row and odd-row rules agree:
// (A + (B - 1) + 1) >> 1 == ((A - 1) + B + 1) >> 1.
TEST(BlockMatchingTest, Sse2AgreesWithMmxExtAwayFromSaturation) {
#if TVB_ARCH_X86
  const FormRequirement need{"SSE2", CpuFlagSse2};
  SKIP_UNLESS_HOST_RUNS(need);
  TVB_SEEDED_RNG(rng, 99);
  TestPicture reference(kStride, 20), current(kStride, 20);
  for (int block = 0; block < 2000; ++block) {
    // Samples from 2 to 255 keep every input off the values 0 and 1, where the decremented mean
    // can saturate.
    for (size_t i = 0; i < reference.size(); ++i) reference.data()[i] = static_cast<uint8_t>(2 + rng() % 254);
    FillSamples(rng, current.data(), current.size());
    const uint8_t* ref = reference.at(1, static_cast<int>(rng() % 40));
    for (int hp : {2, 3})
      ASSERT_EQ(kSad16_Sse2[hp](ref, current.data(), kStride, 16),
                kSad16_MmxExt[hp](ref, current.data(), kStride, 16));
  }
  ClearMmxState();
#else
  GTEST_SKIP() << "no x86 forms in this build";
#endif
}

TEST(BlockMatchingTest, SqDiffInterpolatesTheFirstArgument) {
  TVB_SEEDED_RNG(rng, 3);
  TestPicture a(kStride, 20), b(kStride, 20);
  FillSamples(rng, a.data(), a.size());
  // Raw rng bytes make `a` differ from sample to sample. The EXPECT_NE below depends on this,
  // since swapping the arguments of a flat block would change nothing.
  for (size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<uint8_t>(rng());  // not flat
  for (size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<uint8_t>(rng());
  for (const MatchForm& form : MatchForms()) {
    // Forms without a square-difference table, SSE2 here, are skipped.
    if (!HostRuns(form.need.flags) || !form.sq) continue;
    for (int hp = 1; hp < 4; ++hp) {
      EXPECT_EQ(form.sq[hp](a.data(), b.data(), kStride, 16),
                SqDiff16Model(hp, form.rule, a.data(), b.data(), kStride, 16));
      // Interpolation applies only to the first argument, so swapping the blocks changes the sum.
      EXPECT_NE(form.sq[hp](a.data(), b.data(), kStride, 16), form.sq[hp](b.data(), a.data(), kStride, 16))
          << form.need.name << " hp " << hp;
    }
  }
  ClearMmxState();
}

struct BlockStatForm {
  FormRequirement need;
  Variance16x16Fn variance;
  GreyDeviation16x16Fn grey;
};

std::vector<BlockStatForm> BlockStatForms() {
  std::vector<BlockStatForm> forms = {{{"C", 0}, Variance16x16_C, GreyDeviation16x16_C}};
#if TVB_ARCH_X86
  // The flags of both instruction sets are combined because this form's variance kernel and grey
  // kernel use different ones.
  forms.push_back(
      {{"MMX / MMX-ext", CpuFlagMmx | CpuFlagMmxExt}, Variance16x16_Mmx, GreyDeviation16x16_MmxExt});
  forms.push_back({{"SSE2", CpuFlagSse2}, Variance16x16_Sse2, GreyDeviation16x16_Sse2});
#endif
  return forms;
}

TEST(BlockStatisticsTest, EveryFormEqualsItsModelOnRandomBlocks) {
  TVB_SEEDED_RNG(rng, 2024);
  TestPicture picture(kStride, 16);
  const auto forms = BlockStatForms();
  for (int block = 0; block < kRandomBlocks; ++block) {
    FillSamples(rng, picture.data(), picture.size());
    // Block columns 0, 16, 32 or 48; the last ends exactly at the 64-byte stride.
    const uint8_t* b = picture.at(0, 16 * static_cast<int>(rng() % 4));
    const int variance = Variance16x16Model(b, kStride), grey = GreyDeviation16x16Model(b, kStride);
    for (const BlockStatForm& form : forms) {
      if (!HostRuns(form.need.flags)) continue;
      ASSERT_EQ(form.variance(b, kStride), variance) << form.need.name << " block " << block;
      ASSERT_EQ(form.grey(b, kStride), grey) << form.need.name << " block " << block;
    }
  }
  ClearMmxState();
}

TEST(BlockStatisticsTest, VarianceCorners) {
  TestPicture flat(16, 16), stripes(16, 16), white(16, 16);
  std::memset(flat.data(), 77, flat.size());
  std::memset(white.data(), 255, white.size());
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) *stripes.at(i, j) = (j & 1) ? 255 : 0;
  for (const BlockStatForm& form : BlockStatForms()) {
    if (!HostRuns(form.need.flags)) continue;
    // A flat block has no variance, whether it is mid-grey (77) or white (255).
    EXPECT_EQ(form.variance(flat.data(), 16), 0) << form.need.name;
    // 256 * 255^2 / 2 - ((128 * 255)^2 >> 8); S1 * S1 needs all 32 unsigned bits.
    EXPECT_EQ(form.variance(stripes.data(), 16), 4161600) << form.need.name;
    EXPECT_EQ(form.variance(white.data(), 16), 0) << form.need.name;
    // The grey expectations match a sum of |x − 128|. White gives 256 × 127. Stripes give 128
    // zeros at 128 each plus 128 whites at 127 each.
    EXPECT_EQ(form.grey(white.data(), 16), 256 * 127) << form.need.name;
    EXPECT_EQ(form.grey(stripes.data(), 16), 128 * 128 + 128 * 127) << form.need.name;
  }
  ClearMmxState();
}

TEST(BiSqDiff16Test, EqualsModelOnRandomBlocks) {
  TVB_SEEDED_RNG(rng, 16);
  TestPicture a(kStride, 22), b(kStride, 22), current(kStride, 20);
  for (int block = 0; block < kRandomBlocks; ++block) {
    FillSamples(rng, a.data(), a.size());
    FillSamples(rng, b.data(), b.size());
    FillSamples(rng, current.data(), current.size());
    const bool field = block & 1;
    const int stride = field ? 2 * kStride : kStride, rows = field ? 8 : 16;
    const uint8_t* ra = a.at(static_cast<int>(rng() % 4), static_cast<int>(rng() % 40));
    const uint8_t* rb = b.at(static_cast<int>(rng() % 4), static_cast<int>(rng() % 40));
    const uint8_t* c = current.at(0, static_cast<int>(rng() % 40));
    // Each half-pel flag is drawn independently, so over the random blocks all 16 combinations for
    // the two references come up.
    const int hxA = rng() & 1, hyA = rng() & 1, hxB = rng() & 1, hyB = rng() & 1;
    const int expected = BiSqDiff16Model(ra, rb, c, stride, hxA, hyA, hxB, hyB, rows);
    // The dispatching BiSqDiff16 and the C form are both held to the model.
    ASSERT_EQ(BiSqDiff16(ra, rb, c, stride, hxA, hyA, hxB, hyB, rows), expected) << "block " << block;
    ASSERT_EQ(BiSqDiff16_C(ra, rb, c, stride, hxA, hyA, hxB, hyB, rows), expected) << "block " << block;
  }
  ClearMmxState();
}

TEST(BiSqDiff16Test, Corners) {
  TVB_SEEDED_RNG(rng, 5);
  TestPicture picture(kStride, 20);
  FillSamples(rng, picture.data(), picture.size());
  const uint8_t* p = picture.data();
  EXPECT_EQ(BiSqDiff16(p, p, p, kStride, 0, 0, 0, 0, 16), 0);
  // With zero rows, and with a negative count, the result is 0 even though the current block
  // differs from the references.
  EXPECT_EQ(BiSqDiff16(p, p, p + 1, kStride, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(BiSqDiff16(p, p, p + 1, kStride, 0, 0, 0, 0, -2), 0);
  ClearMmxState();
}

}  // namespace
