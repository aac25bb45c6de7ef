#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "filters/audio_encoder/analysis_window.h"
#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/testing/test_support.h"

namespace audio_encoder {
namespace {

TEST(AnalysisMatrixTest, EntriesAreWholeMultiplesOfOneNano) {
  std::vector<double> m(32 * 64);
  CEncoder::CreateAnalysisMatrix(m.data());
  auto M = [&](int i, int k) { return m[64 * i + k]; };
  EXPECT_EQ(M(0, 16), 1.0);
  EXPECT_DOUBLE_EQ(M(0, 0), 0.707106781);
  EXPECT_DOUBLE_EQ(M(31, 0), 0.707106781);
  EXPECT_EQ(M(0, 48), 0.0);
  EXPECT_DOUBLE_EQ(M(1, 17), 0.98917651);
  for (double v : m) EXPECT_NEAR(v * 1e9, std::round(v * 1e9), 1e-6);
  std::vector<float> mf(32 * 64);
  CEncoder::CreateAnalysisMatrix(mf.data());
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(mf[i], static_cast<float>(m[i]));
}

// Runs granules of one channel through a path; returns the subband samples.
class FilterbankTest : public ::testing::Test {
 protected:
  std::vector<std::array<double, 32>> Run(CEncoder& enc, const std::vector<int16_t>& pcm, bool precise) {
    std::vector<std::array<double, 32>> out(pcm.size() / 32);
    const int16_t* pos = pcm.data();
    for (auto& s : out) {
      if (precise) {
        enc.WindowSubbandDouble(&pos, z_, 0);
        enc.FilterSubbandDouble(z_, s.data());
      } else {
        enc.WindowSubbandFloat(&pos, zf_, 0);
        enc.FilterSubbandFloat(zf_, s.data());
      }
    }
    return out;
  }
  EncoderOwner owner_;
  alignas(16) double z_[512];
  alignas(16) float zf_[512];
};

TEST_F(FilterbankTest, ZerosGiveZerosOnBothPaths) {
  for (bool precise : {true, false}) {
    CEncoder enc(&owner_);
    for (const auto& s : Run(enc, std::vector<int16_t>(32 * 20, 0), precise))
      for (double v : s) EXPECT_EQ(v, 0.0);
  }
}

TEST_F(FilterbankTest, FirstDcGranuleUsesOnlyTheNewestSamplesUntilTheHistoryFills) {
  std::vector<double> m(32 * 64);
  CEncoder::CreateAnalysisMatrix(m.data());
  CEncoder enc(&owner_);
  const auto out = Run(enc, std::vector<int16_t>(32 * 18, 32767), true);
  // Granule 0: X[0..31] = 32767/32768 and zeros behind, so Y[k] = X[k] C[k] for k < 32.
  for (int i = 0; i < 32; ++i) {
    double want = 0.0;
    for (int g = 0; g < 16; ++g) {
      double group = 0.0;
      for (int k = 4 * g; k < 4 * g + 4; ++k) {
        const double y = k < 32 ? (32767.0 / 32768.0) * kAnalysisWindow[k] : 0.0;
        group = k == 4 * g ? m[64 * i + k] * y : group + m[64 * i + k] * y;
      }
      want += group;
    }
    EXPECT_DOUBLE_EQ(out[0][i], want) << i;
  }
  // 512 samples fill the history: from granule 15 on a constant input gives a constant output.
  for (int i = 0; i < 32; ++i) {
    EXPECT_NE(out[14][i], out[15][i]) << i;
    EXPECT_EQ(out[15][i], out[16][i]) << i;
    EXPECT_EQ(out[16][i], out[17][i]) << i;
  }
}

// The single-precision path, written out from its definition: a float history
// newest first, the window rounded to float, partial sums in float from 0, and
// per subband four lane sums over blocks of 16 combined in double. Bit for bit.
TEST_F(FilterbankTest, SinglePrecisionPathFollowsItsLaneOrder) {
  std::vector<double> m(32 * 64);
  CEncoder::CreateAnalysisMatrix(m.data());
  const auto pcm = test::Noise(1, 32 * 24, 0.9, 21);
  CEncoder enc(&owner_);
  const auto got = Run(enc, pcm, false);
  std::vector<float> x(512, 0.0f);
  for (size_t g = 0; g < got.size(); ++g) {
    x.insert(x.begin(), 32, 0.0f);
    x.resize(512);
    for (int n = 0; n < 32; ++n) x[31 - n] = static_cast<float>(pcm[32 * g + n]) / 32768.0f;
    float y[64];
    for (int i = 0; i < 64; ++i) {
      y[i] = 0.0f;
      for (int j = 0; j < 8; ++j) y[i] += x[i + 64 * j] * static_cast<float>(kAnalysisWindow[i + 64 * j]);
    }
    for (int i = 0; i < 32; ++i) {
      float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int k0 = 0; k0 < 64; k0 += 16)
        for (int l = 0; l < 4; ++l) {
          float p[4];
          for (int q = 0; q < 4; ++q) {
            const int k = k0 + 4 * q + l;
            p[q] = static_cast<float>(m[64 * i + k]) * y[k];
          }
          a[l] = ((a[l] + p[0]) + p[3]) + (p[1] + p[2]);
        }
      const double want = (static_cast<double>(a[0]) + static_cast<double>(a[2])) +
                          (static_cast<double>(a[1]) + static_cast<double>(a[3]));
      ASSERT_EQ(got[g][i], want) << "granule " << g << " subband " << i;
    }
  }
}

TEST_F(FilterbankTest, SinglePrecisionPathAgreesToSinglePrecision) {
  const auto pcm = test::Noise(1, 32 * 64, 0.9, 3);
  CEncoder a(&owner_), b(&owner_);
  const auto d = Run(a, pcm, true);
  const auto f = Run(b, pcm, false);
  double maxDiff = 0.0, maxVal = 0.0;
  for (size_t g = 0; g < d.size(); ++g)
    for (int i = 0; i < 32; ++i) {
      maxDiff = std::max(maxDiff, std::fabs(d[g][i] - f[g][i]));
      maxVal = std::max(maxVal, std::fabs(d[g][i]));
    }
  EXPECT_GT(maxDiff, 0.0);   // not bit for bit ...
  EXPECT_LT(maxDiff, 2e-6);  // ... but to single precision
  EXPECT_GT(maxVal, 0.1);
}

TEST_F(FilterbankTest, ToneLandsInItsSubband) {
  // 48 kHz: subband i covers [750 i, 750 (i + 1)) Hz; 4875 Hz is the centre of subband 6.
  const auto pcm = test::Tone(4875.0, 48000, 1, 32 * 64, 0.5);
  CEncoder enc(&owner_);
  const auto out = Run(enc, pcm, true);
  std::array<double, 32> energy{};
  for (size_t g = 20; g < out.size(); ++g)
    for (int i = 0; i < 32; ++i) energy[i] += out[g][i] * out[g][i];
  for (int i = 0; i < 32; ++i) {
    if (i == 6) continue;
    EXPECT_LT(energy[i], energy[6] * 1e-6) << i;
  }
}

// The frame core's one-pass granule (window and partial sums fused, the
// history kept in a longer line) gives the two steps' values bit for bit, on
// both paths, well past the first wrap of the history line.
TEST_F(FilterbankTest, OnePassGranuleEqualsTheTwoSteps) {
  const auto pcm = test::MusicLike(48000, 1, 32 * 100, 4);
  for (bool precise : {true, false}) {
    CEncoder twoStep(&owner_), onePass(&owner_);
    const auto want = Run(twoStep, pcm, precise);
    const int16_t* pos = pcm.data();
    for (size_t g = 0; g < want.size(); ++g) {
      std::array<double, 32> got;
      if (precise)
        onePass.AnalyseGranuleDouble(&pos, 0, got.data());
      else
        onePass.AnalyseGranuleFloat(&pos, 0, got.data());
      ASSERT_EQ(std::memcmp(got.data(), want[g].data(), sizeof(got)), 0)
          << "granule " << g << " precise " << precise;
    }
    EXPECT_EQ(pos, pcm.data() + pcm.size());
  }
}

// The whole engine gives the same bytes with the scalar and with the vector
// kernels: every kernel it uses is exact with respect to its scalar form.
TEST(KernelSelectTest, ScalarAndVectorKernelsCodeIdenticalFrames) {
  const auto pcm = test::Noise(2, 1152 * 6, 0.5, 11);
  for (uint32_t layer : {1u, 2u})
    for (uint32_t quality = 1; quality <= 4; ++quality) {
      test::StreamSettings s;
      s.layer = layer;
      s.quality = quality;
      s.stereoFlag = 0;
      s.bitRateIndex = layer == 1 ? 6 : 10;
      EncoderOwner owner;
      CEncoder scalar(&owner, KernelSelect{false, false, false});
      CEncoder vector(&owner, KernelSelect{true, true, true});
      const auto a = test::EncodeAll(scalar, pcm, s);
      const auto b = test::EncodeAll(vector, pcm, s);
      ASSERT_FALSE(a.bytes.empty());
      EXPECT_EQ(a.bytes, b.bytes) << "layer " << layer << " quality " << quality;
    }
}

}  // namespace
}  // namespace audio_encoder
