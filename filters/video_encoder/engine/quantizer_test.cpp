/*
 * Tests the C, MMX and SSE2 quantiser forms: hand-traced cases first, then bit-exact comparison
 * with the quantizer_model reference models on seeded random blocks, then the table layout, the
 * form chosen from CPU feature flags, the MMX register state and deletion through the base
 * pointer. The parameterised fixture skips forms the host cannot run and clears the MMX state
 * after each test, so code that follows finds the x87 registers empty. A quantiser is built on a
 * pointer to an MEncoderParameters, and several tests change fields such as intra_dc_precision
 * after PrepareTables, relying on the next call reading them.
 */
#include "filters/video_encoder/engine/quantizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "filters/video_encoder/engine/mpeg_tables.h"
#include "filters/video_encoder/engine/testing/quantizer_models.h"
#include "filters/video_encoder/kernels/cpu_info.h"
#include "filters/video_encoder/kernels/kernel_table.h"

namespace {

namespace model = quantizer_model;

// 16-byte alignment because the SSE2 form loads and stores rows with aligned instructions; the
// brace initialiser zeroes all 64 coefficients.
struct alignas(16) Block {
  std::array<std::int16_t, 64> c{};
};

enum class Form { kC, kMmx, kSse2 };

std::string FormName(Form form) {
  switch (form) {
    case Form::kC:
      return "C";
    case Form::kMmx:
      return "MMX";
    case Form::kSse2:
      return "SSE2";
  }
  return "?";
}

// One return type serves all three forms because the MMX and SSE2 classes convert to MQuantizerC;
// outside x86 only the C form exists, and the fixture's SetUp skips the others before they are
// requested.
std::unique_ptr<MQuantizerC> MakeQuantizer(Form form, const MEncoderParameters* params) {
  switch (form) {
    case Form::kC:
      return std::make_unique<MQuantizerC>(params);
#if TVB_ARCH_X86
    case Form::kMmx:
      return std::make_unique<MQuantizerMMX>(params);
    case Form::kSse2:
      return std::make_unique<MQuantizerSSE2>(params);
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

// The SIMD forms run only where the host has their instructions.
bool HostRuns(Form form) {
#if TVB_ARCH_X86
  // The MMX form is gated on the SSE feature bit, not plain MMX; the factory likewise picks it
  // only once the MMX extension flag is set.
  if (form == Form::kMmx) return __builtin_cpu_supports("sse");
  if (form == Form::kSse2) return __builtin_cpu_supports("sse2");
  return true;
#else
  return form == Form::kC;
#endif
}

MEncoderParameters DefaultParameters(int matrixMode = 0) {
  MEncoderParameters p;
  p.matrix_mode = matrixMode;
  p.Validate();
  return p;
}

// The weights a call on `chroma` uses, as the quantiser should pick them.
model::Setup SetupFor(const MEncoderParameters& p, int chroma, int clip) {
  // A chroma call takes the chroma matrix only when its load flag is set, otherwise the luma
  // weights; truncated reciprocals go with separate chroma matrices only.
  const bool chromaIntra = chroma == 1 && p.load_chroma_intra_quantiser_matrix != 0;
  const bool chromaNonIntra = chroma == 1 && p.load_chroma_non_intra_quantiser_matrix != 0;
  model::Setup s{};
  s.intraWeights = chromaIntra ? p.chroma_intra_quantiser_matrix : p.intra_quantiser_matrix;
  s.nonIntraWeights = chromaNonIntra ? p.chroma_non_intra_quantiser_matrix : p.non_intra_quantiser_matrix;
  s.truncatedIntraReciprocals = chromaIntra;
  s.truncatedNonIntraReciprocals = chromaNonIntra;
  s.intraDcPrecision = p.intra_dc_precision;
  s.intraRounding = p.intra_rounding;
  s.levelClip = clip;
  return s;
}

class QuantizerFormTest : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also skips the test body.
    if (!HostRuns(GetParam()))
      GTEST_SKIP() << FormName(GetParam()) << " instructions are not available on this host";
  }
  void TearDown() override { ClearMmxState(); }
};

// --- Cases named for what they show ---------------------------------------

TEST_P(QuantizerFormTest, IntraDcByPrecision) {
  MEncoderParameters p = DefaultParameters();
  auto q = MakeQuantizer(GetParam(), &p);
  q->PrepareTables();
  // Each expected DC is (|dc| + (8 >> (precision + 1))) >> (3 - precision) with the sign restored:
  // 1004 at precision 0 gives 1008 >> 3 = 126; -4 gives 8 >> 3 = 1, so -1.
  const struct {
    int precision, dc, expected;
  } cases[] = {{1, 1000, 250}, {1, -1001, -250}, {0, 1004, 126},
               {0, -4, -1},    {2, 1001, 501},   {3, -1001, -1001}};
  for (const auto& c : cases) {
    // Changed after PrepareTables; each call reads the precision again.
    p.intra_dc_precision = c.precision;
    Block b;
    b.c[0] = static_cast<std::int16_t>(c.dc);
    EXPECT_EQ(q->QuantizeIntra(b.c.data(), 8, 0), 1);
    EXPECT_EQ(b.c[0], c.expected) << "precision " << c.precision << " dc " << c.dc;
  }
}

TEST_P(QuantizerFormTest, NonIntraWeight16Scale2) {
  MEncoderParameters p = DefaultParameters();
  auto q = MakeQuantizer(GetParam(), &p);
  q->PrepareTables();
  Block b;
  b.c[5] = 31;
  b.c[6] = -31;
  // The returned sum counts magnitudes: 15 + 15 = 30 rather than 0.
  EXPECT_EQ(q->QuantizeNonIntra(b.c.data(), 2, 0), 30);
  EXPECT_EQ(b.c[5], 15);
  EXPECT_EQ(b.c[6], -15);
}

TEST_P(QuantizerFormTest, LevelClip) {
  MEncoderParameters p = DefaultParameters();
  auto q = MakeQuantizer(GetParam(), &p);
  q->PrepareTables();
  // The clip in force before any SetLevelClip.
  EXPECT_EQ(q->LevelClip(), 2047);
  for (int clip : {255, 2047}) {
    q->SetLevelClip(clip);
    Block b;
    b.c[9] = 300;  // (9600 + 8) / 16 / 2 = 300 at scale 1
    b.c[10] = -300;
    q->QuantizeNonIntra(b.c.data(), 1, 0);
    // At clip 255 the level 300 is cut to 255 in both signs.
    EXPECT_EQ(b.c[9], std::min(300, clip));
    EXPECT_EQ(b.c[10], -std::min(300, clip));
  }
}

TEST_P(QuantizerFormTest, ZeroBlocks) {
  MEncoderParameters p = DefaultParameters();
  auto q = MakeQuantizer(GetParam(), &p);
  q->PrepareTables();
  for (int scale : {1, 31, 112}) {
    Block b;
    EXPECT_EQ(q->QuantizeNonIntra(b.c.data(), scale, 0), 0);
    EXPECT_EQ(q->WeightedEnergy(b.c.data(), 0, 1), 0);
    EXPECT_EQ(q->WeightedEnergy(b.c.data(), 1, 0), 0);
    // Intra quantisation of an all-zero block leaves every coefficient, DC included, at zero.
    q->QuantizeIntra(b.c.data(), scale, 1);
    EXPECT_EQ(b.c, Block{}.c);
    // The sum 0 is even: mismatch control sets the last coefficient.
    q->DequantizeNonIntra(b.c.data(), scale, 0);
    Block expected;
    expected.c[63] = 1;
    EXPECT_EQ(b.c, expected.c);
  }
}

TEST_P(QuantizerFormTest, IntraMismatchControl) {
  MEncoderParameters p = DefaultParameters();
  // With every intra weight 16, level x 16 x q / 16 is simply level x q.
  std::fill_n(p.intra_quantiser_matrix, 64, 16);
  auto q = MakeQuantizer(GetParam(), &p);
  q->PrepareTables();
  Block b;
  b.c[63] = 1;
  q->DequantizeIntra(b.c.data(), 4, 0);
  EXPECT_EQ(b.c[63], 5);  // 1 x 16 x 4 / 16 = 4, the sum 4 is even
  Block even;
  even.c[0] = 1;  // DC 1 << 3 = 8 at precision 0, plus 4: 12, even as well
  even.c[63] = 1;
  p.intra_dc_precision = 0;
  q->DequantizeIntra(even.c.data(), 4, 0);
  EXPECT_EQ(even.c[0], 8);
  EXPECT_EQ(even.c[63], 5);
  Block odd;
  odd.c[0] = 1;  // DC 1 at precision 3, plus 4: 5, odd, so nothing toggles
  odd.c[63] = 1;
  p.intra_dc_precision = 3;
  q->DequantizeIntra(odd.c.data(), 4, 0);
  EXPECT_EQ(odd.c[0], 1);
  EXPECT_EQ(odd.c[63], 4);
}

TEST_P(QuantizerFormTest, DequantizeSaturates) {
  // Matrix mode 2, chroma, scale 112: the results sit at the clip bounds, the lower being -(clip +
  // 1) = -2048; 32767 and -32768 first saturate in the 16-bit pack.
  MEncoderParameters p = DefaultParameters(2);
  auto q = MakeQuantizer(GetParam(), &p);
  q->PrepareTables();
  Block b;
  b.c[1] = 2047;
  b.c[2] = -2047;
  b.c[3] = 32767;
  b.c[4] = -32768;
  q->DequantizeNonIntra(b.c.data(), 112, 1);
  EXPECT_EQ(b.c[1], 2047);
  EXPECT_EQ(b.c[2], -2048);
  EXPECT_EQ(b.c[3], 2047);
  EXPECT_EQ(b.c[4], -2048);
}

// --- Bit-exact against the models -----------------------------------------

// Coefficient generators: realistic DCT output, sparse small levels, the
// whole 16-bit range (the SIMD forms' wrap and saturation), and corners.
std::int16_t RandomCoefficient(std::mt19937& rng, int kind) {
  // Corners around the 2047 clip, powers of two and the 16-bit extremes.
  static constexpr std::int16_t kCorners[] = {0,     1,      -1,    2,     -2,    2047,  -2047,  2048,
                                              -2048, 2049,   -2049, 4095,  -4096, 32767, -32767, -32768,
                                              16383, -16384, 1024,  -1023, 255,   -256,  127,    -128};
  switch (kind) {
    case 0:
      return static_cast<std::int16_t>(std::uniform_int_distribution<int>(-2048, 2047)(rng));
    case 1: {
      // Sparse kind: one coefficient in four on average takes a value in [-40, 40], the rest are
      // zero.
      const int v = std::uniform_int_distribution<int>(-40, 40)(rng);
      return static_cast<std::int16_t>(std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? v : 0);
    }
    case 2:
      return static_cast<std::int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
    default:
      return kCorners[std::uniform_int_distribution<int>(0, std::size(kCorners) - 1)(rng)];
  }
}

void RandomBlock(std::mt19937& rng, Block& b) {
  const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
  for (auto& c : b.c)
    c = RandomCoefficient(rng, kind == 3 ? std::uniform_int_distribution<int>(0, 3)(rng) : kind);
}

// A random parameter set: any matrix mode, any DC precision, and now and then
// random matrices (weights 2..255), with separate chroma matrices.
MEncoderParameters RandomParameters(std::mt19937& rng) {
  MEncoderParameters p = DefaultParameters(std::uniform_int_distribution<int>(0, 2)(rng));
  p.intra_dc_precision = std::uniform_int_distribution<int>(0, 3)(rng);
  // About one parameter set in three draws all four matrices at random, and only those sets may
  // load separate chroma matrices.
  if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
    std::uniform_int_distribution<int> weight(2, 255);
    for (int i = 0; i < 64; ++i) {
      p.intra_quantiser_matrix[i] = static_cast<std::uint16_t>(weight(rng));
      p.non_intra_quantiser_matrix[i] = static_cast<std::uint16_t>(weight(rng));
      p.chroma_intra_quantiser_matrix[i] = static_cast<std::uint16_t>(weight(rng));
      p.chroma_non_intra_quantiser_matrix[i] = static_cast<std::uint16_t>(weight(rng));
    }
    p.load_chroma_intra_quantiser_matrix = std::uniform_int_distribution<int>(0, 1)(rng);
    p.load_chroma_non_intra_quantiser_matrix = std::uniform_int_distribution<int>(0, 1)(rng);
  }
  return p;
}

constexpr int kParameterSets = 100;
constexpr int kBlocksPerSet = 1000;  // 10^5 blocks per operation and form

TEST_P(QuantizerFormTest, MatchesItsModelOnRandomBlocks) {
  const Form form = GetParam();
  const bool simd = form != Form::kC;
  // Fixed seed, so a failure repeats with the same set and block numbers.
  std::mt19937 rng(20261214);
  long mismatches = 0;
  // Stops after 10 mismatches to bound the output.
  for (int set = 0; set < kParameterSets && mismatches < 10; ++set) {
    MEncoderParameters p = RandomParameters(rng);
    auto q = MakeQuantizer(form, &p);
    q->PrepareTables();
    const int clip = std::uniform_int_distribution<int>(0, 1)(rng) ? 2047 : 255;
    q->SetLevelClip(clip);
    for (int n = 0; n < kBlocksPerSet && mismatches < 10; ++n) {
      // The first 112 blocks of each set walk every scale from 1 to 112 in order; later ones draw
      // it at random.
      const int scale = n < 112 ? n + 1 : std::uniform_int_distribution<int>(1, 112)(rng);
      // Odd blocks run as chroma.
      const int chroma = n & 1;
      const model::Setup s = SetupFor(p, chroma, clip);
      Block source;
      RandomBlock(rng, source);

      Block got = source, want = source;
      const int gotIntra = q->QuantizeIntra(got.c.data(), scale, chroma);
      // The SIMD forms follow the SIMD model's rounding, which may differ from the C rule by one
      // level (see the model test below).
      const int wantIntra = simd ? model::QuantizeIntraSimd(want.c.data(), scale, s)
                                 : model::QuantizeIntraC(want.c.data(), scale, s);
      if (got.c != want.c || gotIntra != wantIntra) {
        ++mismatches;
        ADD_FAILURE() << "QuantizeIntra set " << set << " block " << n << " scale " << scale;
      }
      // The form dequantises its own levels and the model its own; both match once the check above
      // passes.
      Block dequantized = got;
      model::DequantizeIntra(want.c.data(), scale, s);
      q->DequantizeIntra(dequantized.c.data(), scale, chroma);
      if (dequantized.c != want.c) {
        ++mismatches;
        ADD_FAILURE() << "DequantizeIntra set " << set << " block " << n << " scale " << scale;
      }

      got = source, want = source;
      const int gotSum = q->QuantizeNonIntra(got.c.data(), scale, chroma);
      // The SIMD non-intra model takes the form's lane count: four 16-bit lanes in a 64-bit MMX
      // register, eight in a 128-bit one.
      const int wantSum = form == Form::kC     ? model::QuantizeNonIntraC(want.c.data(), scale, s)
                          : form == Form::kMmx ? model::QuantizeNonIntraSimd(want.c.data(), scale, s, 4)
                                               : model::QuantizeNonIntraSimd(want.c.data(), scale, s, 8);
      if (got.c != want.c || gotSum != wantSum) {
        ++mismatches;
        ADD_FAILURE() << "QuantizeNonIntra set " << set << " block " << n << " scale " << scale << " sum "
                      << gotSum << " want " << wantSum;
      }
      const bool anyLevel = std::any_of(got.c.begin(), got.c.end(), [](std::int16_t v) { return v != 0; });
      // The returned sum is zero exactly when every stored level is zero.
      EXPECT_EQ(gotSum != 0, anyLevel);
      dequantized = got;
      model::DequantizeNonIntra(want.c.data(), scale, s);
      q->DequantizeNonIntra(dequantized.c.data(), scale, chroma);
      if (dequantized.c != want.c) {
        ++mismatches;
        ADD_FAILURE() << "DequantizeNonIntra set " << set << " block " << n << " scale " << scale;
      }

      // The inverse quantisers also on raw 16-bit input, far beyond any level.
      got = source, want = source;
      q->DequantizeIntra(got.c.data(), scale, chroma);
      model::DequantizeIntra(want.c.data(), scale, s);
      Block gotNonIntra = source, wantNonIntra = source;
      q->DequantizeNonIntra(gotNonIntra.c.data(), scale, chroma);
      model::DequantizeNonIntra(wantNonIntra.c.data(), scale, s);
      if (got.c != want.c || gotNonIntra.c != wantNonIntra.c) {
        ++mismatches;
        ADD_FAILURE() << "Dequantize of raw input, set " << set << " block " << n << " scale " << scale;
      }

      for (int nonIntra = 0; nonIntra < 2; ++nonIntra) {
        const std::uint16_t* weights = nonIntra ? s.nonIntraWeights : s.intraWeights;
        const bool truncated = nonIntra ? s.truncatedNonIntraReciprocals : s.truncatedIntraReciprocals;
        // Energy is taken from the unquantised source, once with the intra and once with the
        // non-intra weights.
        const std::int32_t wantEnergy =
            model::WeightedEnergy(source.c.data(), weights, nonIntra, truncated, simd);
        const std::int32_t gotEnergy = q->WeightedEnergy(source.c.data(), chroma, nonIntra);
        if (gotEnergy != wantEnergy) {
          ++mismatches;
          ADD_FAILURE() << "WeightedEnergy set " << set << " block " << n << " nonIntra " << nonIntra;
        }
      }
    }
    // Clears the MMX state after each set as well as in TearDown.
    ClearMmxState();
  }
}

// The SIMD rule stays within one level of the exact division for DCT-range
// coefficients under the system's matrices (larger ones may wrap in the
// 16-bit scaling; DCT output does not reach them).
TEST(QuantizerModelTest, SimdRuleIsWithinOneLevelOfTheExactDivision) {
  // Compares the two models only; no form runs. The range of ±2040 stays below the 2047 above
  // which 32|x| wraps in 16 bits.
  std::mt19937 rng(7);
  for (int mode = 0; mode < 3; ++mode) {
    const MEncoderParameters p = DefaultParameters(mode);
    const model::Setup s = SetupFor(p, 0, 2047);
    long differing = 0;
    for (int n = 0; n < 3000; ++n) {
      const int scale = 1 + n % 112;
      Block exact, simd;
      for (auto& c : exact.c)
        c = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-2040, 2040)(rng));
      simd = exact;
      Block exactNonIntra = exact, simdNonIntra = exact;
      model::QuantizeIntraC(exact.c.data(), scale, s);
      model::QuantizeIntraSimd(simd.c.data(), scale, s);
      model::QuantizeNonIntraC(exactNonIntra.c.data(), scale, s);
      model::QuantizeNonIntraSimd(simdNonIntra.c.data(), scale, s, 8);
      for (int i = 0; i < 64; ++i) {
        ASSERT_LE(std::abs(exact.c[i] - simd.c[i]), 1) << "intra, mode " << mode << " scale " << scale;
        ASSERT_LE(std::abs(exactNonIntra.c[i] - simdNonIntra.c[i]), 1) << "non-intra, mode " << mode;
        differing += exact.c[i] != simd.c[i] || exactNonIntra.c[i] != simdNonIntra.c[i];
      }
    }
    // Ensures that the one-level bound is not met only because the two rules agree everywhere.
    EXPECT_GT(differing, 0) << "the forms are expected to differ in places";
  }
}

// The name generator turns the parameter into the test suffix C, MMX or SSE2.
INSTANTIATE_TEST_SUITE_P(Forms, QuantizerFormTest, ::testing::Values(Form::kC, Form::kMmx, Form::kSse2),
                         [](const auto& info) { return FormName(info.param); });

// --- Tables, selection, ownership ------------------------------------------

TEST(QuantizerTest, PrepareTablesLayout) {
  MEncoderParameters p = DefaultParameters(1);
  MQuantizerC q(&p);
  q.PrepareTables();
  // Matrix mode 1, so the expected entries come from that mode's matrices.
  const std::int16_t* intraMatrix = q.Table(kIntraMatrixLuma);
  const std::int16_t* intraReciprocal = q.Table(kIntraReciprocalLuma);
  const std::int16_t* nonIntraReciprocal = q.Table(kNonIntraReciprocalLuma);
  EXPECT_EQ(intraMatrix[0], 8);
  EXPECT_EQ(intraMatrix[63], 83);
  EXPECT_EQ(q.Table(kNonIntraMatrixLuma)[63], 33);
  EXPECT_EQ(intraReciprocal[0], 0);             // the DC takes no weight
  EXPECT_EQ(intraReciprocal[1], 4096);          // 65536 / 16
  EXPECT_EQ(intraReciprocal[8 + 1], 8);         // half of 16
  EXPECT_EQ(intraReciprocal[16 * 7 + 7], 790);  // round(65536 / 83)
  // The bias: half of 83, rounded down.
  EXPECT_EQ(intraReciprocal[16 * 7 + 8 + 7], 41);
  EXPECT_EQ(nonIntraReciprocal[16 * 7 + 7], 1986);  // round(65536 / 33)
  // Without separate chroma matrices the chroma tables are the luma ones.
  EXPECT_EQ(q.Table(kIntraMatrixChroma), intraMatrix);
  EXPECT_EQ(q.Table(kNonIntraReciprocalChroma), nonIntraReciprocal);
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q.Table(MQuantizerTable(t))) % 16, 0u);
}

TEST(QuantizerTest, SeparateChromaMatricesUseTruncatedReciprocals) {
  MEncoderParameters p = DefaultParameters();
  std::fill_n(p.chroma_intra_quantiser_matrix, 64, 83);
  std::fill_n(p.chroma_non_intra_quantiser_matrix, 64, 3);
  p.load_chroma_intra_quantiser_matrix = 1;
  p.load_chroma_non_intra_quantiser_matrix = 1;
  MQuantizerC q(&p);
  q.PrepareTables();
  EXPECT_NE(q.Table(kIntraMatrixChroma), q.Table(kIntraMatrixLuma));
  EXPECT_EQ(q.Table(kIntraReciprocalChroma)[0], 0);
  // Separate chroma matrices get truncated reciprocals: 65536 / 83 = 789.6 gives 789, where the
  // luma table rounds to 790.
  EXPECT_EQ(q.Table(kIntraReciprocalChroma)[1], 789);       // 65536 / 83, truncated
  EXPECT_EQ(q.Table(kNonIntraReciprocalChroma)[0], 21845);  // 65536 / 3
  EXPECT_EQ(q.Table(kNonIntraMatrixChroma)[0], 3);
}

#if TVB_ARCH_X86
TEST(QuantizerTest, ScaleReciprocalTable) {
  MEncoderParameters p = DefaultParameters();
  MQuantizerMMX q(&p);
  // Each entry repeats one 16-bit value, about 32768 / q, in both halves: 1 gives 0x8000 twice, 3
  // gives 10923, 112 gives 293, 127 gives 258; entry 0 is 0.
  EXPECT_EQ(q.ScaleTable()[0], 0u);
  EXPECT_EQ(q.ScaleTable()[1], 0x80008000u);
  EXPECT_EQ(q.ScaleTable()[3] & 0xFFFF, 10923u);
  EXPECT_EQ(q.ScaleTable()[112] >> 16, 293u);
  EXPECT_EQ(q.ScaleTable()[127] & 0xFFFF, 258u);
}

// The x87 tag word: 0xFFFF when every register is empty (after EMMS); MMX
// instructions mark them all valid.
std::uint16_t X87TagWord() {
  struct {
    std::uint32_t control, status, tag, pointers[4];
  } environment;
  // fnstenv writes the 28-byte protected-mode environment; the tag word is the low half of its
  // third doubleword.
  asm volatile("fnstenv %0" : "=m"(environment));
  asm volatile("fldenv %0" : : "m"(environment));  // fnstenv masks the exceptions
  return static_cast<std::uint16_t>(environment.tag);
}

// The MMX form really runs on MMX registers (an x86-64 compiler allowed SSE2
// carries 64-bit vectors in XMM registers instead) and, like every MMX form,
// leaves the state for the caller to clear.
TEST(QuantizerTest, MmxFormLeavesTheMmxStateSet) {
  if (!HostRuns(Form::kMmx)) GTEST_SKIP() << "MMX instructions are not available on this host";
  MEncoderParameters p = DefaultParameters();
  MQuantizerMMX q(&p);
  q.PrepareTables();
  const std::function<void(std::int16_t*)> operations[] = {
      [&](std::int16_t* b) { q.QuantizeIntra(b, 8, 0); },
      [&](std::int16_t* b) { q.QuantizeNonIntra(b, 8, 0); },
      [&](std::int16_t* b) { q.DequantizeIntra(b, 8, 0); },
      [&](std::int16_t* b) { q.DequantizeNonIntra(b, 8, 0); },
      [&](std::int16_t* b) { q.WeightedEnergy(b, 0, 1); },
  };
  int index = 0;
  for (const auto& operation : operations) {
    // Each operation starts from the empty state, so a tag left by the one before cannot pass the
    // check.
    ClearMmxState();
    ASSERT_EQ(X87TagWord(), 0xFFFF);
    Block b;
    // A nonzero input, so the operation has some work to do.
    b.c[1] = 100;
    operation(b.c.data());
    EXPECT_NE(X87TagWord(), 0xFFFF) << "operation " << index++ << " used no MMX register";
  }
  ClearMmxState();
  EXPECT_EQ(X87TagWord(), 0xFFFF);
}
#endif

TEST(QuantizerTest, CreateQuantizerPicksTheFormByFeatureWord) {
  MEncoderParameters p = DefaultParameters();
  const auto kind = [&](std::uint32_t flags) {
    std::unique_ptr<MQuantizer> q(CreateQuantizer(&p, flags));
    const MQuantizer& ref = *q;
    // typeid of a reference to a polymorphic object names its dynamic type, so the concrete form
    // is compared.
    return std::string(typeid(ref).name());
  };
  EXPECT_EQ(kind(0), typeid(MQuantizerC).name());
  // MMX with 3DNow alone still gives the C form; the MMX form needs the extension flag, SSE with
  // SSE floating point stays MMX, and SSE2 on top selects the SSE2 form.
  EXPECT_EQ(kind(CpuFlagMmx | CpuFlag3DNow), typeid(MQuantizerC).name());
#if TVB_ARCH_X86
  EXPECT_EQ(kind(CpuFlagMmxExt), typeid(MQuantizerMMX).name());
  EXPECT_EQ(kind(CpuFlagMmxExt | CpuFlagSse | CpuFlagSseFp), typeid(MQuantizerMMX).name());
  EXPECT_EQ(kind(CpuFlagMmxExt | CpuFlagSse | CpuFlagSse2), typeid(MQuantizerSSE2).name());
#endif
  std::unique_ptr<MQuantizerC> created(CreateQuantizer(&p, 0));
  // Quantisers from the factory start with the clip 2047.
  EXPECT_EQ(created->LevelClip(), 2047);
}

// Owners free quantisers through the interface; without a virtual destructor
// that would be undefined (and AddressSanitizer reports the size mismatch).
TEST(QuantizerTest, DeletesThroughTheInterface) {
  // Checked at compile time; the delete below then runs through the base pointer.
  static_assert(std::has_virtual_destructor_v<MQuantizer>);
  MEncoderParameters p = DefaultParameters();
  MQuantizer* q = CreateQuantizer(&p, CpuFlagSse2 | CpuFlagMmxExt);
  q->PrepareTables();
  delete q;
}

}  // namespace
