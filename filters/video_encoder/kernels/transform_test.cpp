// Transform kernels: each SIMD form bit-exact against its scalar model, the
// IEEE 1180 accuracy of every inverse form, and the defined corners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "filters/video_encoder/kernels/dct_constants.h"
#include "filters/video_encoder/kernels/testing/idct_accuracy.h"
#include "filters/video_encoder/kernels/testing/kernel_models.h"
#include "filters/video_encoder/kernels/testing/kernel_test_support.h"

namespace {

// One 8x8 block in row-major order (index 8 * row + column), 16-byte aligned. Tests copy it by
// value so that each form and its model start from the same 64 coefficients.
struct alignas(16) Block {
  int16_t v[64];
};

// Describes one inverse form. `clamps` sets the expected output of the 2047 DC corner. Forms with
// `hasModel` false skip the bit-exact comparison, and their `rule` is then never read.
struct InverseForm {
  FormRequirement need;
  Dct8x8Fn fn;
  bool clamps;  // C clamps to -256 .. 255; the SIMD forms saturate to 16 bits
  bool hasModel;
  MIdctColumnRule rule;
};

std::vector<InverseForm> InverseForms() {
  // The C form needs no flags, so HostRuns always accepts it. Its rule is ignored because hasModel
  // is false.
  std::vector<InverseForm> forms = {{{"C", 0}, InverseDct8x8_C, true, false, MIdctColumnRule::MmxExt}};
#if TVB_ARCH_X86
  forms.push_back({{"MMX-ext", CpuFlagMmxExt}, InverseDct8x8_MmxExt, false, true, MIdctColumnRule::MmxExt});
  // The MMX form needs only CpuFlagMmx, yet it is held to the same MmxExt column model as the
  // MMX-ext form, so both must give identical blocks.
  forms.push_back({{"MMX", CpuFlagMmx}, InverseDct8x8_Mmx, false, true, MIdctColumnRule::MmxExt});
  forms.push_back({{"SSE2", CpuFlagSse2}, InverseDct8x8_Sse2, false, true, MIdctColumnRule::Sse2});
#endif
  return forms;
}

struct ForwardForm {
  FormRequirement need;
  Dct8x8Fn fn;
};

// The C forward form is always listed; SSE2 is added only in x86 builds and runs only where the
// host has SSE2.
std::vector<ForwardForm> ForwardForms() {
  std::vector<ForwardForm> forms = {{{"C", 0}, ForwardDct8x8_C}};
#if TVB_ARCH_X86
  forms.push_back({{"SSE2", CpuFlagSse2}, ForwardDct8x8_Sse2});
#endif
  return forms;
}

// Coefficient blocks: sparse low-frequency blocks like the coder's, dense
// blocks over the MPEG-2 range, and full 16-bit blocks for the saturation.
void RandomCoefficients(std::mt19937& rng, int16_t* c) {
  // One of four distributions is drawn per block, and the block is cleared first, so the sparse
  // case leaves every unpicked coefficient at 0.
  const int kind = static_cast<int>(rng() % 4);
  std::fill(c, c + 64, 0);
  switch (kind) {
    // The loop runs from n down to 0, so it sets 1 to 8 coefficients in -300 .. 300. A repeated
    // position keeps only the last value written.
    case 0:  // sparse
      for (int n = static_cast<int>(rng() % 8); n >= 0; --n)
        c[rng() % 64] = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
      break;
    case 1:
      // Dense coefficients over -2048 .. 2047.
      for (int i = 0; i < 64; ++i) c[i] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
      break;
    case 2:
      // The cast keeps the low 16 bits of rng(), so every int16_t value, including -32768, can
      // occur.
      for (int i = 0; i < 64; ++i) c[i] = static_cast<int16_t>(rng());
      break;
    default:
      // Dense but small values, -30 .. 30.
      for (int i = 0; i < 64; ++i) c[i] = static_cast<int16_t>(static_cast<int>(rng() % 61) - 30);
      break;
  }
}

// Each random block is fed to every modelled form the host runs. Fresh copies for the form and the
// model mean neither sees the other's output. Stopping at the first mismatch prints the form and
// block index together with the seed trace.
TEST(InverseDctTest, SimdFormsEqualTheirModelsOnRandomBlocks) {
  TVB_SEEDED_RNG(rng, 1990);
  const auto forms = InverseForms();
  for (int n = 0; n < kRandomBlocks; ++n) {
    Block input;
    RandomCoefficients(rng, input.v);
    for (const InverseForm& form : forms) {
      if (!form.hasModel || !HostRuns(form.need.flags)) continue;
      Block actual = input, expected = input;
      form.fn(actual.v);
      InverseDctSimdModel(form.rule, expected.v);
      ASSERT_TRUE(std::equal(actual.v, actual.v + 64, expected.v)) << form.need.name << " block " << n;
    }
  }
  // Called once after all forms have run. It clears the MMX register state, which aliases the x87
  // registers, before later floating-point code.
  ClearMmxState();
}

// The C form over the whole 16-bit range equals its algorithm carried out in
// 64 bits: no intermediate overflows (UBSan watches the same run).
TEST(InverseDctTest, CFormNeverOverflows) {
  TVB_SEEDED_RNG(rng, 64);
  for (int n = 0; n < kRandomBlocks; ++n) {
    Block actual, expected;
    RandomCoefficients(rng, actual.v);
    expected = actual;
    InverseDct8x8_C(actual.v);
    // The wide model keeps every intermediate in 64 bits. Equality on the full 16-bit range
    // therefore shows that the C form's intermediates never wrapped.
    InverseDctCWideModel(expected.v);
    ASSERT_TRUE(std::equal(actual.v, actual.v + 64, expected.v)) << "block " << n;
  }
  // The row that overflows 32-bit arithmetic at the MPEG-2 coefficient limit:
  // 181 * (x4 + x5) reaches 3.9e9.
  Block extreme{};
  // Only the first row (indices 0 .. 7) is set; the value-initialised Block keeps the other 56
  // coefficients at zero.
  const int16_t row[8] = {0, 2047, 0, -2048, 0, -2048, 0, -2048};
  std::copy(row, row + 8, extreme.v);
  Block expected = extreme;
  InverseDct8x8_C(extreme.v);
  InverseDctCWideModel(expected.v);
  EXPECT_TRUE(std::equal(extreme.v, extreme.v + 64, expected.v));
}

// A coefficient block of the MPEG-2 range whose first column carries the odd
// frequencies at the limit: the column pass's 181 * (x4 + x5) passes 32 bits,
// and in 32 bits rows 1 and 6 would come out as -96 and 96 where the
// transform gives +-928 (clamped to 255 and -256). The C form reconstructs
// the block as the exact transform does.
TEST(InverseDctTest, CFormReconstructsAColumnAtTheCoefficientLimit) {
  Block block{};
  // Indices 8, 24, 40 and 56 are rows 1, 3, 5 and 7 of column 0.
  block.v[8] = 2047;
  block.v[24] = block.v[40] = block.v[56] = -2048;
  double coefficients[64], exact[64];
  std::copy(block.v, block.v + 64, coefficients);
  InverseDctReference(coefficients, exact);
  InverseDct8x8_C(block.v);
  for (int i = 0; i < 64; ++i) {
    // The C form clamps its outputs, so the exact double result is clamped to -256 .. 255 before
    // the comparison with a tolerance of 1.
    const double clamped = std::clamp(exact[i], -256.0, 255.0);
    EXPECT_LE(std::abs(block.v[i] - clamped), 1.0) << "sample " << i << " exact " << exact[i];
  }
  // Index 8 is row 1 and index 48 is row 6 of column 0; these are the two samples that must reach
  // the clamp limits.
  EXPECT_EQ(block.v[8], 255);
  EXPECT_EQ(block.v[48], -256);
}

// Every form the host runs, C included, is measured over each range of kIeee1180Ranges.
// SCOPED_TRACE names the form and range on any failed bound.
TEST(InverseDctTest, MeetsIeee1180) {
  for (const InverseForm& form : InverseForms()) {
    if (!HostRuns(form.need.flags)) continue;
    for (const Ieee1180Range& range : kIeee1180Ranges) {
      const Ieee1180Result r = MeasureIeee1180(form.fn, range);
      SCOPED_TRACE(std::string(form.need.name) + " range " + range.name);
      EXPECT_LE(r.peakError, 1);
      EXPECT_LE(r.worstPixelMse, 0.06);
      EXPECT_LE(r.overallMse, 0.02);
      EXPECT_LE(r.worstPixelMeanError, 0.015);
      EXPECT_LE(r.overallMeanError, 0.0015);
      EXPECT_TRUE(r.zeroInZeroOut);
    }
  }
  ClearMmxState();
}

// The expected values follow from the MPEG-2 scale, where a lone DC gives DC / 8 at every sample.
// 64 gives 8 everywhere, and -2048 gives exactly -256 in every form.
TEST(InverseDctTest, Corners) {
  for (const InverseForm& form : InverseForms()) {
    if (!HostRuns(form.need.flags)) continue;
    SCOPED_TRACE(form.need.name);
    Block zero{};
    form.fn(zero.v);
    EXPECT_TRUE(std::all_of(zero.v, zero.v + 64, [](int16_t v) { return v == 0; }));

    Block dc{};
    dc.v[0] = 64;
    form.fn(dc.v);
    EXPECT_TRUE(std::all_of(dc.v, dc.v + 64, [](int16_t v) { return v == 8; }));

    Block big{};
    big.v[0] = 2047;
    form.fn(big.v);
    // 2047 / 8 = 255.875 rounds to 256. The C form clamps that to 255, while the SIMD forms
    // saturate only at 16 bits and keep 256.
    const int16_t expected = form.clamps ? 255 : 256;
    EXPECT_TRUE(std::all_of(big.v, big.v + 64, [&](int16_t v) { return v == expected; })) << big.v[0];

    Block negative{};
    negative.v[0] = -2048;
    form.fn(negative.v);
    EXPECT_TRUE(std::all_of(negative.v, negative.v + 64, [](int16_t v) { return v == -256; }))
        << negative.v[0];
  }
  ClearMmxState();
}

// Prediction differences and intra samples.
void RandomSamples(std::mt19937& rng, int16_t* s) {
  // Intra blocks take samples in 0 .. 255; non-intra blocks take prediction differences in -255 ..
  // 255. One block in eight uses only the end values.
  const bool intra = rng() & 1;
  const bool extreme = (rng() % 8) == 0;
  for (int i = 0; i < 64; ++i) {
    if (extreme) {
      s[i] = static_cast<int16_t>((rng() & 1) ? 255 : (intra ? 0 : -255));
    } else {
      s[i] =
          static_cast<int16_t>(intra ? static_cast<int>(rng() % 256) : static_cast<int>(rng() % 511) - 255);
    }
  }
}

// On x86 the SSE2 form must match its model exactly and stay within 1 of the C form on
// sample-range inputs. Other builds skip the test.
TEST(ForwardDctTest, Sse2EqualsItsModelAndStaysWithinOneOfC) {
#if TVB_ARCH_X86
  const FormRequirement need{"SSE2", CpuFlagSse2};
  SKIP_UNLESS_HOST_RUNS(need);
  TVB_SEEDED_RNG(rng, 8);
  for (int n = 0; n < kRandomBlocks; ++n) {
    Block input;
    RandomSamples(rng, input.v);
    Block sse2 = input, model = input, c = input;
    ForwardDct8x8_Sse2(sse2.v);
    ForwardDctSse2Model(model.v);
    ForwardDct8x8_C(c.v);
    ASSERT_TRUE(std::equal(sse2.v, sse2.v + 64, model.v)) << "block " << n;
    for (int i = 0; i < 64; ++i)
      ASSERT_LE(std::abs(sse2.v[i] - c.v[i]), 1) << "block " << n << " coefficient " << i;
  }
  // Beyond sample differences the 16-bit arithmetic saturates and wraps the
  // way the model says.
  for (int n = 0; n < 10000; ++n) {
    Block sse2, model;
    // Full 16-bit inputs, far beyond -255 .. 255; here only the model is compared, since the
    // within-1 bound against C is not asserted for these blocks.
    for (int i = 0; i < 64; ++i) sse2.v[i] = static_cast<int16_t>(rng());
    model = sse2;
    ForwardDct8x8_Sse2(sse2.v);
    ForwardDctSse2Model(model.v);
    ASSERT_TRUE(std::equal(sse2.v, sse2.v + 64, model.v)) << "wide block " << n;
  }
#else
  GTEST_SKIP() << "no x86 forms in this build";
#endif
}

// The generator continues across forms, so each form is tested on a different set of 20000 blocks.
// Each output coefficient must stay within 1.0 of the double-precision transform.
TEST(ForwardDctTest, EveryFormStaysWithinOneOfTheExactTransform) {
  TVB_SEEDED_RNG(rng, 11);
  for (const ForwardForm& form : ForwardForms()) {
    if (!HostRuns(form.need.flags)) continue;
    for (int n = 0; n < 20000; ++n) {
      Block block;
      RandomSamples(rng, block.v);
      double exact[64];
      ForwardDctReference(block.v, exact);
      form.fn(block.v);
      for (int i = 0; i < 64; ++i)
        ASSERT_LE(std::abs(block.v[i] - exact[i]), 1.0)
            << form.need.name << " block " << n << " coefficient " << i;
    }
  }
}

TEST(ForwardDctTest, Corners) {
  for (const ForwardForm& form : ForwardForms()) {
    if (!HostRuns(form.need.flags)) continue;
    Block zero{};
    form.fn(zero.v);
    EXPECT_TRUE(std::all_of(zero.v, zero.v + 64, [](int16_t v) { return v == 0; })) << form.need.name;
    Block flat;
    std::fill(flat.v, flat.v + 64, int16_t{100});
    form.fn(flat.v);
    // A flat block of 100 gives DC 100 * 64 / 8 = 800 in the MPEG-2 scale, with every AC
    // coefficient 0.
    EXPECT_EQ(flat.v[0], 800) << form.need.name;
    EXPECT_TRUE(std::all_of(flat.v + 1, flat.v + 64, [](int16_t v) { return v == 0; })) << form.need.name;
  }
}

// The weights are Q14 (16384 = 1.0). Row class 0 has scale 1 and classes 1 .. 3 have sqrt(2)
// cos(class pi / 16). Entry 4 is checked against 16384 * s alone because sqrt(2) cos(4 pi / 16) is
// 1, which avoids a rounded floating product.
TEST(DctConstantsTest, RowWeightsFollowTheirDefinition) {
  for (int rowClass = 0; rowClass < 4; ++rowClass) {
    const double s = rowClass == 0 ? 1.0 : std::sqrt(2.0) * std::cos(rowClass * M_PI / 16);
    EXPECT_EQ(kDctRowWeights[rowClass][4], std::lround(16384 * s));
    for (int k = 1; k < 8; ++k) {
      if (k == 4) continue;
      EXPECT_EQ(kDctRowWeights[rowClass][k],
                std::lround(16384 * s * std::sqrt(2.0) * std::cos(k * M_PI / 16)));
    }
    // FdctRowWeight covers frequencies u 1 .. 7 at the four inputs k 0 .. 3, the angle being (2k +
    // 1) u pi / 16.
    for (int u = 1; u < 8; ++u)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(FdctRowWeight(rowClass, u, k),
                  std::lround(16384 * s * std::sqrt(2.0) * std::cos((2 * k + 1) * u * M_PI / 16)));
  }
  // The tangents are Q16; for example tan(pi / 16) * 65536 rounds to 13036.
  EXPECT_EQ(kDctT1, std::lround(std::tan(M_PI / 16) * 65536));
  EXPECT_EQ(kDctT2, std::lround(std::tan(2 * M_PI / 16) * 65536));
  // tan(3 pi / 16) * 65536 is about 43790, outside signed 16 bits. Storing tan - 1 gives about
  // -21746, which fits.
  EXPECT_EQ(kDctT3, std::lround((std::tan(3 * M_PI / 16) - 1) * 65536));
  // cos(pi / 4) is Q15 (about 23170), since the Q16 value of about 46341 would not fit in signed
  // 16 bits. kDctC4Minus1 keeps Q16 by storing cos - 1, about -19195.
  EXPECT_EQ(kDctC4, std::lround(std::cos(M_PI / 4) * 32768));
  EXPECT_EQ(kDctC4Minus1, std::lround((std::cos(M_PI / 4) - 1) * 65536));
}

}  // namespace
