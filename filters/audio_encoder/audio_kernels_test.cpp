// Every vector form equals its scalar reference, bit for bit, on random and
// corner inputs; the FFT passes together give the discrete Fourier transform.
#include "filters/audio_encoder/audio_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace audio_encoder {
namespace {

// Provides the 16-byte alignment that the kernels' aligned loads and stores require. The 1040
// entries leave room beyond the 1024 that the largest kernels use. Entries are uninitialized
// unless a test fills them.
template <typename T>
struct Aligned {
  alignas(16) T v[1040];
  T* data() { return v; }
};

// Gives each test the scalar table s, the vector table v and a generator with a fixed seed, so
// every run sees the same random inputs.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without vector forms, v is the scalar table itself, and comparing it with s would prove
    // nothing.
    if (!HaveVectorKernels()) GTEST_SKIP() << "this build has no vector forms";
  }
  const AudioKernels& s = ScalarKernels();
  const AudioKernels& v = VectorKernels();
  std::mt19937 gen{1234};
  float RandF(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
  void Fill(float* x, int n, float lo, float hi) {
    for (int i = 0; i < n; ++i) x[i] = RandF(lo, hi);
  }
};

// Compares bytes instead of values, so +0.0 and -0.0 count as different and NaNs are compared by
// their bit patterns. The ASSERT returns from this helper at the first mismatch.
template <typename T>
void ExpectBitEqual(const T* a, const T* b, int n, const char* what) {
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0)
        << what << " differs at " << i << ": " << a[i] << " vs " << b[i];
}

TEST_F(KernelTest, PcmConversionAndWindowAreBitExact) {
  alignas(16) int16_t pcm[40];
  alignas(16) float scale[4] = {32768.0f, 32768.0f, 32768.0f, 32768.0f};
  const int16_t corners[] = {-32768, 32767, 0, -1, 1};
  // Rounds 0 to 4 fill all 32 samples with one corner value, including -32768 and 32767; later
  // rounds use random samples.
  for (int round = 0; round < 50; ++round) {
    for (int n = 0; n < 32; ++n)
      pcm[n] = round < 5 ? corners[round]
                         : static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(gen));
    Aligned<float> a, b;
    s.PcmToFloatReversed(pcm, scale, a.data());
    v.PcmToFloatReversed(pcm, scale, b.data());
    ExpectBitEqual(a.data(), b.data(), 32, "PcmToFloatReversed");
    // Sample 0 lands in the last slot and must equal the plain float quotient.
    EXPECT_EQ(a.v[31], pcm[0] / 32768.0f);
  }
  Aligned<float> x, c, z1, z2;
  Fill(x.data(), 512, -1.0f, 1.0f);
  Fill(c.data(), 512, -0.04f, 0.04f);
  s.Window512(x.data(), c.data(), z1.data());
  v.Window512(x.data(), c.data(), z2.data());
  ExpectBitEqual(z1.data(), z2.data(), 512, "Window512");
}

TEST_F(KernelTest, PartialSumsAndMatrixAreBitExact) {
  Aligned<float> z, y1, y2;
  Fill(z.data(), 512, -1.0f, 1.0f);
  // PartialSums64 adds into y, so both outputs start from zero.
  std::memset(y1.v, 0, sizeof(y1.v));
  std::memset(y2.v, 0, sizeof(y2.v));
  s.PartialSums64(z.data(), y1.data());
  v.PartialSums64(z.data(), y2.data());
  ExpectBitEqual(y1.data(), y2.data(), 64, "PartialSums64");
  // Window and partial sums in one pass equal the two steps.
  Aligned<float> x, c, zw, y3, y4, y5;
  Fill(x.data(), 512, -1.0f, 1.0f);
  Fill(c.data(), 512, -0.04f, 0.04f);
  s.Window512(x.data(), c.data(), zw.data());
  std::memset(y3.v, 0, sizeof(y3.v));
  s.PartialSums64(zw.data(), y3.data());
  s.WindowPartialSums64(x.data(), c.data(), y4.data());
  v.WindowPartialSums64(x.data(), c.data(), y5.data());
  ExpectBitEqual(y3.data(), y4.data(), 64, "WindowPartialSums64 (scalar)");
  ExpectBitEqual(y3.data(), y5.data(), 64, "WindowPartialSums64 (vector)");

  std::vector<float> mf(32 * 64 + 4);
  // Rounds the pointer up to the next multiple of 16 bytes. At most three floats are skipped, and
  // the four spare floats cover them.
  float* mAligned = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(mf.data()) + 15) & ~uintptr_t{15});
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 32 * 64; ++i) mAligned[i] = RandF(-1.0f, 1.0f);
    // Round 0 uses an all-zero y, so every product is zero; later rounds draw y from [-3, 3].
    Fill(y1.data(), 64, round == 0 ? 0.0f : -3.0f, round == 0 ? 0.0f : 3.0f);
    alignas(16) double s1[32], s2[32];
    s.Matrix32x64(mAligned, y1.data(), s1);
    v.Matrix32x64(mAligned, y1.data(), s2);
    ExpectBitEqual(s1, s2, 32, "Matrix32x64");
  }
}

TEST_F(KernelTest, DoublePathKernelsAreBitExact) {
  alignas(16) double x[512], c[512], z1[512], z2[512], y1[64], y2[64];
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  for (int i = 0; i < 512; ++i) {
    x[i] = d(gen);
    c[i] = d(gen) * 0.04;
  }
  s.WindowDouble512(x, c, z1);
  v.WindowDouble512(x, c, z2);
  ExpectBitEqual(z1, z2, 512, "WindowDouble512");
  // The matrix step below takes its y from this result.
  s.PartialSumsDouble64(z1, y1);
  v.PartialSumsDouble64(z1, y2);
  ExpectBitEqual(y1, y2, 64, "PartialSumsDouble64");
  // Window and partial sums in one pass: the two steps' very sums, in both forms.
  alignas(16) double y3[64], y4[64];
  s.WindowPartialSumsDouble64(x, c, y3);
  v.WindowPartialSumsDouble64(x, c, y4);
  ExpectBitEqual(y1, y3, 64, "WindowPartialSumsDouble64 (scalar)");
  ExpectBitEqual(y1, y4, 64, "WindowPartialSumsDouble64 (vector)");

  // 16 pairs of 128 doubles hold the 32x64 matrix; static storage keeps these 16 KB off the stack.
  alignas(16) static double mPairs[16 * 128];
  for (double& m : mPairs) m = d(gen);
  alignas(16) double s1[32], s2[32];
  s.MatrixDouble32x64(mPairs, y1, s1);
  v.MatrixDouble32x64(mPairs, y1, s2);
  ExpectBitEqual(s1, s2, 32, "MatrixDouble32x64");
  // Row 3 is lane 1 of pair 1.
  double want = 0.0;
  // Builds row 3 in the same order: groups of four products summed left to right, each group added
  // to a total that starts at zero. Bit equality with s1[3] pins down that order.
  for (int k = 0; k < 64; k += 4) {
    double group = mPairs[128 + 2 * k + 1] * y1[k];
    for (int j = 1; j < 4; ++j) group += mPairs[128 + 2 * (k + j) + 1] * y1[k + j];
    want += group;
  }
  EXPECT_EQ(s1[3], want);
}

TEST_F(KernelTest, StereoHalfSumWritesExactlyCount) {
  std::vector<double> l(1152), r(1152);
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  for (int i = 0; i < 1152; ++i) {
    l[i] = d(gen);
    r[i] = d(gen);
  }
  alignas(16) double half[2] = {0.5, 0.5};
  alignas(16) double out1[1156], out2[1156];
  // Both outputs start at -7.0, so any store beyond count shows up below.
  for (double* out : {out1, out2}) std::fill(out, out + 1156, -7.0);
  // The vectors must be 16-byte aligned; std::vector<double> storage is.
  s.StereoHalfSum(half, out1, l.data(), r.data(), 1152);
  v.StereoHalfSum(half, out2, l.data(), r.data(), 1152);
  ExpectBitEqual(out1, out2, 1156, "StereoHalfSum");
  // Entries 1152 to 1155 must keep their fill value.
  for (int i = 1152; i < 1156; ++i) EXPECT_EQ(out2[i], -7.0);
  EXPECT_EQ(out1[5], (l[5] + r[5]) * 0.5);
}

TEST_F(KernelTest, PairStoreAndUpperSubbandClearing) {
  alignas(16) uint32_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 4};
  // Values with the top bit set come back unsigned, as stored.
  const uint64_t pair = 0xFFFFFFFEull | (0x80000001ull << 32);
  // Storing at a + 1 leaves a[0] and a[3] to show whether anything outside the two words changed.
  s.StorePair(pair, a + 1);
  v.StorePair(pair, b + 1);
  ExpectBitEqual(a, b, 4, "StorePair");
  EXPECT_EQ(a[1], 0xFFFFFFFEu);
  EXPECT_EQ(a[2], 0x80000001u);
  EXPECT_EQ(a[3], 4u);

  alignas(16) uint32_t c1[12 * 32], c2[12 * 32];
  // Every value i + 1 is nonzero, so a cleared word can be told apart from one left alone. Word 29
  // must stay, and words 30 and 31 must become zero.
  for (int i = 0; i < 12 * 32; ++i) c1[i] = c2[i] = static_cast<uint32_t>(i + 1);
  s.ClearUpperSubbands(c1);
  v.ClearUpperSubbands(c2);
  ExpectBitEqual(c1, c2, 12 * 32, "ClearUpperSubbands");
  for (int row = 0; row < 12; ++row) {
    EXPECT_EQ(c1[32 * row + 29], static_cast<uint32_t>(32 * row + 30));
    EXPECT_EQ(c1[32 * row + 30], 0u);
    EXPECT_EQ(c1[32 * row + 31], 0u);
  }
}

TEST_F(KernelTest, ModelWindowAndFftPassesAreBitExact) {
  Aligned<float> w, re1, im1, re2, im2;
  Fill(w.data(), 1024, 0.0f, 1.0f);
  alignas(16) int16_t h[1056];
  for (int i = 0; i < 1056; ++i)
    h[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(gen));
  s.WindowOddLanes(w.data(), h, re1.data());
  // The 0x55 byte fill differs from +0.0, so an even lane the vector form fails to write fails the
  // comparison.
  std::memset(re2.v, 0x55, sizeof(re2.v));
  v.WindowOddLanes(w.data(), h, re2.data());
  ExpectBitEqual(re1.data(), re2.data(), 1024, "WindowOddLanes");
  for (int i = 0; i < 1024; i += 2) EXPECT_EQ(re1.v[i], 0.0f);

  // BitReverse1024 reorders re in place into the order the passes take, and re2 then starts from
  // the same data. im needs no starting value because the first pass writes all of it.
  BitReverse1024(re1.data());
  std::memcpy(re2.v, re1.v, sizeof(re1.v));
  s.FftFirstPass(re1.data(), im1.data());
  v.FftFirstPass(re2.data(), im2.data());
  ExpectBitEqual(re1.data(), re2.data(), 1024, "FftFirstPass re");
  ExpectBitEqual(im1.data(), im2.data(), 1024, "FftFirstPass im");
  // Passes with group sizes 16, 64, 256 and 1024 follow the first pass. Together with its size-4
  // groups they make five radix-4 stages over 1024 = 4^5 entries. Comparing after each pass shows
  // which stage a difference comes from.
  for (int g = 16; g <= 1024; g *= 4) {
    s.FftRadix4Pass(re1.data(), im1.data(), FftTwiddles(g), g);
    v.FftRadix4Pass(re2.data(), im2.data(), FftTwiddles(g), g);
    ExpectBitEqual(re1.data(), re2.data(), 1024, "FftRadix4Pass re");
    ExpectBitEqual(im1.data(), im2.data(), 1024, "FftRadix4Pass im");
  }
}

TEST(FftTest, PassesTogetherGiveTheDiscreteFourierTransform) {
  // Runs the first pass and the four radix-4 passes with both tables. It then checks twelve bins,
  // including 0, 512 and 1023, against a direct double-precision sum of x[n] * e^(-2 pi i n bin /
  // 1024).
  for (const AudioKernels* k : {&ScalarKernels(), &VectorKernels()}) {
    alignas(16) float re[1024], im[1024];
    std::vector<double> x(1024);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> d(-1000.0, 1000.0);
    // x keeps the double input while re gets it rounded to float, so the measured error also
    // includes that input rounding.
    for (int i = 0; i < 1024; ++i) re[i] = static_cast<float>(x[i] = d(gen));
    BitReverse1024(re);
    k->FftFirstPass(re, im);
    for (int g = 16; g <= 1024; g *= 4) k->FftRadix4Pass(re, im, FftTwiddles(g), g);
    // The bound below works out to 10.24, small beside sums whose magnitude can reach about 1024 *
    // 1000. maxMag is only reported in the failure message.
    double maxErr = 0.0, maxMag = 0.0;
    for (int bin : {0, 1, 2, 3, 17, 100, 255, 256, 511, 512, 700, 1023}) {
      std::complex<double> sum = 0.0;
      for (int n = 0; n < 1024; ++n) sum += x[n] * std::polar(1.0, -2.0 * M_PI * n * bin / 1024.0);
      maxErr = std::max(maxErr, std::abs(sum - std::complex<double>(re[bin], im[bin])));
      maxMag = std::max(maxMag, std::abs(sum));
    }
    // Single-precision rounding over ten butterfly stages.
    EXPECT_LT(maxErr, 1e-5 * 1024 * 1000.0) << "max magnitude " << maxMag;
  }
}

TEST_F(KernelTest, SpectrumAndUnpredictabilityKernelsAreBitExact) {
  Aligned<float> re, im, e1, e2, t1, t2;
  Fill(re.data(), 1024, -100.0f, 100.0f);
  Fill(im.data(), 1024, -100.0f, 100.0f);
  // Corners: zeros, equal magnitudes, signs.
  re.v[0] = im.v[0] = 0.0f;
  re.v[1] = 3.0f, im.v[1] = -3.0f;
  re.v[2] = 0.0f, im.v[2] = 5.0f;
  re.v[3] = -2.0f, im.v[3] = 0.0f;
  s.PowerSpectrum(re.data(), im.data(), e1.data());
  v.PowerSpectrum(re.data(), im.data(), e2.data());
  ExpectBitEqual(e1.data(), e2.data(), 1024, "PowerSpectrum");
  s.PhaseRatio(re.data(), im.data(), t1.data());
  v.PhaseRatio(re.data(), im.data(), t2.data());
  // Bin 0 is 0/0 in both forms. Its NaN bit patterns are not compared; the bin is checked for NaN
  // and left out of the bitwise comparison.
  EXPECT_TRUE(std::isnan(t1.v[0]) && std::isnan(t2.v[0]));
  ExpectBitEqual(t1.data() + 1, t2.data() + 1, 1023, "PhaseRatio");
  // Equal magnitudes of 3 and 3 give a ratio of exactly 1.
  EXPECT_EQ(t1.v[1], 1.0f);

  Aligned<float> old, oldest1, oldest2, pred1, pred2, t31, t32, phase, c1, c2;
  // The arrays are filled to 516 entries, beyond the 513 the kernels read.
  Fill(old.data(), 516, 0.0f, 50.0f);
  Fill(oldest1.data(), 516, 0.0f, 120.0f);
  std::memcpy(oldest2.v, oldest1.v, sizeof(oldest1.v));
  old.v[7] = oldest1.v[7] = oldest2.v[7] = 0.0f;  // zero prediction ...
  e1.v[7] = 0.0f;                                 // ... and zero magnitude: t3 = 0
  Fill(phase.data(), 516, -3.14f, 3.14f);
  // New magnitudes overwrite the oldest ones in place, as the model does.
  s.MagnitudePrediction(old.data(), oldest1.data(), e1.data(), pred1.data(), oldest1.data(), t31.data());
  // oldest also serves as rNew, so each form needs its own copy of it.
  v.MagnitudePrediction(old.data(), oldest2.data(), e1.data(), pred2.data(), oldest2.data(), t32.data());
  ExpectBitEqual(pred1.data(), pred2.data(), 513, "MagnitudePrediction pred");
  ExpectBitEqual(oldest1.data(), oldest2.data(), 513, "MagnitudePrediction r");
  ExpectBitEqual(t31.data(), t32.data(), 513, "MagnitudePrediction t3");
  s.Unpredictability(oldest1.data(), pred1.data(), phase.data(), t31.data(), c1.data());
  v.Unpredictability(oldest2.data(), pred2.data(), phase.data(), t32.data(), c2.data());
  ExpectBitEqual(c1.data(), c2.data(), 513, "Unpredictability");
  // Bin 7 has old = oldest = 0, so pred is 0, and energy 0, so rNew is 0. That makes t3 = 0, and c
  // must be zero.
  EXPECT_EQ(c1.v[7], 0.0f);
}

// Phase and energy floor: the vector form's selects against the scalar
// form's quadrant rules, on every quadrant, both axes, both signs of zero, the
// diagonals and energies around the floor.
TEST_F(KernelTest, PhaseAndFloorAreBitExact) {
  const float P = 3.1415925f;
  for (int round = 0; round < 40; ++round) {
    Aligned<float> re, im, ratio, e1, e2, ph1, ph2;
    Fill(re.data(), 1024, -50.0f, 50.0f);
    Fill(im.data(), 1024, -50.0f, 50.0f);
    const float corner[][2] = {{0.0f, 0.0f},       {-0.0f, 3.0f},  {0.0f, -3.0f},  {3.0f, -0.0f},
                               {-3.0f, 0.0f},      {-3.0f, -0.0f}, {2.0f, 2.0f},   {-2.0f, 2.0f},
                               {-2.0f, -2.0f},     {2.0f, -2.0f},  {1e-3f, 1e-3f}, {0.02f, 0.01f},
                               {0.0158f, 0.0158f}, {-0.0f, -0.0f}};
    for (size_t c = 0; c < std::size(corner); ++c) {
      // 8 * round stays below 400 in these rounds, so the remainder leaves it unchanged and the
      // corners start at bin 8 * round.
      re.v[c + 8 * round % 400] = corner[c][0];
      im.v[c + 8 * round % 400] = corner[c][1];
    }
    // Parts within +-0.03 give energies of at most 0.0018, so bins fall on both sides of the
    // floor. These rounds also overwrite the corners.
    if (round % 3 == 0) {  // energies around the floor of 0.0005
      for (int k = 0; k < 513; ++k) {
        re.v[k] = RandF(-0.03f, 0.03f);
        im.v[k] = RandF(-0.03f, 0.03f);
      }
    }
    // Bin 512 goes through the scalar tail. Its energy of 4.5 or 2.5 stays above the floor, and
    // the signs visit all four quadrants every four rounds.
    re.v[512] = round % 2 ? -1.5f : 1.5f;
    im.v[512] = round % 4 < 2 ? 1.5f : -0.5f;
    s.PowerSpectrum(re.data(), im.data(), e1.data());
    // PhaseFloor rewrites energy in place, so each form gets its own copy.
    std::memcpy(e2.v, e1.v, sizeof(e1.v));
    s.PhaseRatio(re.data(), im.data(), ratio.data());
    s.PhaseFloor(re.data(), im.data(), ratio.data(), e1.data(), ph1.data());
    v.PhaseFloor(re.data(), im.data(), ratio.data(), e2.data(), ph2.data());
    ExpectBitEqual(e1.data(), e2.data(), 513, "PhaseFloor energy");
    ExpectBitEqual(ph1.data(), ph2.data(), 513, "PhaseFloor phase");
    for (int k = 0; k < 513; ++k) {
      // Floored bins hold exactly 0.0005f, so no energy may be lower than that.
      ASSERT_GE(e1.v[k], 0.0005f);
      ASSERT_LE(std::fabs(ph1.v[k]), P);
      // The piecewise form follows atan2 to within its approximation of the angle
      // (the negative real axis may land on either side of the cut).
      if (static_cast<double>(re.v[k]) * re.v[k] + static_cast<double>(im.v[k]) * im.v[k] > 0.001) {
        // remainder wraps the difference into [-pi, pi], so a phase near +P and an atan2 result
        // near -pi count as close.
        const double off = std::remainder(ph1.v[k] - std::atan2(im.v[k], re.v[k]), 2.0 * M_PI);
        ASSERT_LT(std::fabs(off), 0.22) << re.v[k] << " " << im.v[k];
      }
    }
  }
  // The table's fixed values.
  Aligned<float> re, im, ratio, e, ph;
  // Axes and diagonals where the piecewise phase must be exact. Each expected value uses the same
  // float arithmetic on P as the kernel's constants.
  const float cases[][3] = {{2, 2, P / 4},     {-2, 2, 3 * P / 4}, {-2, -2, -(3 * P / 4)},
                            {2, -2, -(P / 4)}, {0, 5, P / 2},      {0, -5, -(P / 2)},
                            {-5, 0, P},        {5, 0, 0}};
  for (int k = 0; k < 8; ++k) {
    re.v[k] = cases[k][0];
    im.v[k] = cases[k][1];
  }
  s.PowerSpectrum(re.data(), im.data(), e.data());
  s.PhaseRatio(re.data(), im.data(), ratio.data());
  v.PhaseFloor(re.data(), im.data(), ratio.data(), e.data(), ph.data());
  for (int k = 0; k < 8; ++k) EXPECT_EQ(ph.v[k], cases[k][2]) << k;
}

// The spreading band against the sum with a zero test over all 63 partitions.
TEST_F(KernelTest, SpreadingBandIsTheZeroTestedSum) {
  for (int round = 0; round < 30; ++round) {
    // sT[k][j] is row k, column j, with 64 columns per row, of which 63 are used. Static storage
    // keeps it off the stack, and the memset clears it each round.
    alignas(16) static float sT[63][64];
    std::memset(sT, 0, sizeof(sT));
    int32_t range[32];
    const int used = round % 2 ? 63 : 59;  // 32 kHz leaves four partitions empty
    // Each group starts with an empty range (start 63, end -1), which the loop below widens.
    for (int q = 0; q < 16; ++q) range[2 * q] = 63, range[2 * q + 1] = -1;
    for (int j = 0; j < used; ++j) {
      // Column j gets nonzero entries in rows lo..hi around j, and its group j / 4 widens its
      // range to cover them.
      const int lo = std::max(0, j - std::uniform_int_distribution<int>(1, 12)(gen));
      const int hi = std::min(used - 1, j + std::uniform_int_distribution<int>(1, 25)(gen));
      for (int k = lo; k <= hi; ++k) sT[k][j] = RandF(1e-6f, 1.0f);
      range[2 * (j / 4)] = std::min(range[2 * (j / 4)], lo);
      range[2 * (j / 4) + 1] = std::max(range[2 * (j / 4) + 1], hi);
    }
    for (int q = 0; q < 16; ++q)
      if (range[2 * q + 1] < 0) range[2 * q] = 0;
    Aligned<float> ge, gc, ecb1, cb1, ecb2, cb2;
    Fill(ge.data(), 64, 0.0f, 1e9f);
    Fill(gc.data(), 64, -3e9f, 3e9f);
    // A zero gain makes every product from row 5 zero.
    ge.v[5] = 0.0f;
    s.Spreading(&sT[0][0], range, ge.data(), gc.data(), ecb1.data(), cb1.data());
    v.Spreading(&sT[0][0], range, ge.data(), gc.data(), ecb2.data(), cb2.data());
    ExpectBitEqual(ecb1.data(), ecb2.data(), 64, "Spreading ecb");
    ExpectBitEqual(cb1.data(), cb2.data(), 64, "Spreading cb");
    // The reference adds only nonzero entries but scans all 63 rows, so it checks that the ranges
    // leave out no needed term. Column 63 and unused columns must come out with e = 0 and cb = 0.
    for (int j = 0; j < 63; ++j) {
      float e = 0.0f, c = 0.0f;
      for (int k = 0; k < 63; ++k)
        if (sT[k][j] != 0.0f) {
          e += sT[k][j] * ge.v[k];
          c += sT[k][j] * gc.v[k];
        }
      ASSERT_EQ(std::memcmp(&e, &ecb1.v[j], 4), 0) << j;
      const float want = e != 0.0f ? c / e : 0.0f;
      ASSERT_EQ(std::memcmp(&want, &cb1.v[j], 4), 0) << j;
    }
  }
}

TEST_F(KernelTest, ClampSumAndThresholdAreBitExact) {
  Aligned<float> x1, x2;
  Fill(x1.data(), 64, -1.0f, 1.0f);
  // Entries 3 and 4 sit exactly on the bounds and must come through unchanged.
  x1.v[3] = 0.05f;
  x1.v[4] = 0.5f;
  std::memcpy(x2.v, x1.v, sizeof(x1.v));
  s.Clamp64(0.05f, 0.5f, x1.data());
  v.Clamp64(0.05f, 0.5f, x2.data());
  ExpectBitEqual(x1.data(), x2.data(), 64, "Clamp64");
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(x1.v[i] >= 0.05f && x1.v[i] <= 0.5f);

  // Only 60 entries are refilled, because Sum60 reads no more than that.
  Fill(x1.data(), 60, 0.0f, 3.0f);
  EXPECT_EQ(s.Sum60(x1.data()), v.Sum60(x1.data()));

  Aligned<float> nb, thr1, thr2;
  alignas(16) double absthr[516], l1[516], l2[516];
  Fill(nb.data(), 516, 0.0f, 1e6f);
  for (int j = 0; j < 516; ++j) absthr[j] = std::uniform_real_distribution<double>(0.0, 1e6)(gen);
  // Equal values test which operand wins a tie; both forms must pick the same bits.
  absthr[10] = nb.v[10];  // a tie
  s.ThresholdLayer2(nb.data(), absthr, 32.0, thr1.data(), l1);
  v.ThresholdLayer2(nb.data(), absthr, 32.0, thr2.data(), l2);
  ExpectBitEqual(thr1.data(), thr2.data(), 513, "ThresholdLayer2 thr");
  ExpectBitEqual(l1, l2, 513, "ThresholdLayer2 lthr");
}

}  // namespace
}  // namespace audio_encoder
