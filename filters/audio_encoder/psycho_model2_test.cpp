#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "filters/audio_encoder/absolute_threshold.h"
#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/testing/psycho_model2_reference.h"
#include "filters/audio_encoder/testing/test_support.h"

namespace audio_encoder {
namespace {

using Ratios = std::array<double, 32>;

// Runs the model on consecutive frames of one channel.
std::vector<Ratios> Model(CEncoder& enc, const std::vector<int16_t>& pcm, int layer, double rate,
                          int channel = 0) {
  const size_t spf = layer == 1 ? 384 : 1152;
  std::vector<Ratios> out;
  alignas(16) static thread_local int16_t history[2][1056];
  std::fill(&history[0][0], &history[0][0] + 2 * 1056, 0);
  for (size_t pos = 0; pos + spf <= pcm.size(); pos += spf) {
    // The frame row is 1152 long; Layer I frames carry 64 zeros after their 384 samples.
    std::vector<int16_t> row(1152, 0);
    std::copy(pcm.begin() + pos, pcm.begin() + pos + spf, row.begin());
    Ratios r{};
    enc.PsychoModel2(row.data(), history[channel], channel, layer, r.data(), rate);
    out.push_back(r);
  }
  return out;
}

TEST(AbsoluteThresholdTest, QuotedLinesAndShape) {
  struct Case {
    int index;
    double first[4];
    double line100, line256;
    int minLine, ceilingLine;
  };
  const Case cases[] = {
      {0, {10156347392.0, 33708348.0, 3987838.75, 1269806.88}, 4872.34, 51848.66, 104, 480},
      {1, {488357088.0, 5898447.0, 1131716.5, 466377.53}, 11239.26, 806747.31, 76, 464},
      {2, {247592464.0, 3987838.75, 852584.69, 372166.75}, 15694.14, 3782140.25, 68, 428},
  };
  for (const Case& c : cases) {
    const double* t = AbsoluteThreshold(c.index);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(t[k], c.first[k]);
    EXPECT_EQ(t[100], c.line100);
    EXPECT_EQ(t[256], c.line256);
    for (int k = c.ceilingLine; k <= 512; ++k) ASSERT_EQ(t[k], kThresholdCeiling) << k;
    EXPECT_LT(t[c.ceilingLine - 1], kThresholdCeiling);
    const int argmin = static_cast<int>(std::min_element(t, t + 513) - t);
    EXPECT_NEAR(argmin, c.minLine, 4) << "rate index " << c.index;
    EXPECT_NEAR(t[argmin], 4850.0, 100.0);
    // Falling to the minimum, rising after it.
    for (int k = 1; k < argmin - 4; ++k) EXPECT_GT(t[k], t[k + 1]) << k;
    for (int k = argmin + 4; k < c.ceilingLine; ++k) EXPECT_LT(t[k], t[k + 1]) << k;
  }
}

TEST(PsychoModel2Test, PartitionsPerRate) {
  for (auto [rate, want] : {std::pair{32000.0, 59}, {44100.0, 63}, {48000.0, 63}}) {
    EncoderOwner owner;
    CEncoder enc(&owner);
    Model(enc, std::vector<int16_t>(1152, 0), 2, rate);
    EXPECT_EQ(enc.PsyPartitionCount(), want) << rate;
    int lines = 0;
    for (int p = 0; p < 63; ++p) lines += enc.PsyPartitionLines(p);
    EXPECT_EQ(lines, 513);
    for (int p = want; p < 63; ++p) EXPECT_EQ(enc.PsyPartitionLines(p), 0);
  }
}

// The engine against a second reading of its formulas (double precision, a
// plain FFT; testing/psycho_model2_reference.h) on programme material, value
// by value at the output: every ratio of every frame, both channels, every
// rate, both layers, within single-precision noise.
TEST(PsychoModel2Test, FollowsASecondReadingOfItsFormulas) {
  for (auto [rate, index] : {std::pair{32000u, 0}, {44100u, 1}, {48000u, 2}})
    for (int layer : {1, 2}) {
      const size_t spf = layer == 1 ? 384 : 1152;
      const auto pcm = test::MusicLike(rate, 2, spf * (layer == 1 ? 24 : 10), 6);
      EncoderOwner owner;
      CEncoder enc(&owner);
      test::ReferenceModel2 ref(index, layer);
      alignas(16) int16_t history[2][1056] = {};
      double worst = 0.0;
      for (size_t pos = 0; pos + spf <= pcm.size() / 2; pos += spf)
        for (int ch = 0; ch < 2; ++ch) {
          std::vector<int16_t> row(1152, 0);
          for (size_t i = 0; i < spf; ++i) row[i] = pcm[2 * (pos + i) + ch];
          double got[32];
          ASSERT_TRUE(enc.PsychoModel2(row.data(), history[ch], ch, layer, got, rate));
          const std::vector<double> want = ref.Frame(row.data(), ch);
          for (int sb = 0; sb < 32; ++sb) {
            worst = std::max(worst, std::fabs(got[sb] - want[sb]));
            ASSERT_NEAR(got[sb], want[sb], 0.05) << rate << " Hz, layer " << layer << ", sample " << pos
                                                 << ", channel " << ch << ", subband " << sb;
          }
        }
      EXPECT_LT(worst, 0.05) << rate << " Hz, layer " << layer;
    }
}

void ExpectSilenceRatios(const Ratios& r) {
  EXPECT_NEAR(r[0], -79.06, 0.05);
  EXPECT_NEAR(r[4], -69.87, 0.05);
  EXPECT_NEAR(r[13], -87.02, 0.05);
  for (int sb = 27; sb < 32; ++sb) EXPECT_NEAR(r[sb], -170.85, 0.01) << sb;
}

TEST(PsychoModel2Test, SilenceAt48kHz) {
  for (bool vector : {false, true}) {
    EncoderOwner owner;
    CEncoder enc(&owner, KernelSelect{vector, vector, vector});
    const auto frames = Model(enc, std::vector<int16_t>(1152 * 4, 0), 2, 48000.0);
    ExpectSilenceRatios(frames[0]);
    for (const Ratios& r : frames) EXPECT_EQ(r, frames[0]);
  }
}

// In silence every line's energy is the floor 0.0005 and its threshold the
// absolute threshold, so the ratios follow in closed form: float sums of the 17
// lines of each window, the logarithm taken in double.
TEST(PsychoModel2Test, SilenceRatiosFollowFromTheAbsoluteThreshold) {
  for (auto [rate, index] : {std::pair{32000.0, 0}, {44100.0, 1}, {48000.0, 2}}) {
    EncoderOwner owner;
    CEncoder enc(&owner);
    const Ratios got = Model(enc, std::vector<int16_t>(1152, 0), 2, rate)[0];
    const double* absthr = AbsoluteThreshold(index);
    for (int sb = 0; sb < 32; ++sb) {
      float energy = 0.0f, thr = sb < 13 ? static_cast<float>(60802371420160.0) : 0.0f;
      for (int j = 16 * sb; j <= 16 * sb + 16; ++j) {
        energy += 0.0005f;
        const float t = static_cast<float>(absthr[j]);
        thr = sb < 13 ? std::min(thr, t) : thr + t;
      }
      const float ratio = sb < 13 ? energy / (thr * 17.0f) : energy / thr;
      const float want = static_cast<float>(4.342944819 * std::log(static_cast<double>(ratio)));
      EXPECT_EQ(got[sb], want) << rate << " Hz, subband " << sb;
    }
  }
}

TEST(PsychoModel2Test, SamplesOnlyOnEvenPositionsLookLikeSilence) {
  // Blocks shift by even counts, so odd frame positions stay on odd history
  // positions, the only ones the FFT input reads.
  auto pcm = test::Noise(1, 1152 * 3, 0.8, 5);
  for (size_t i = 1; i < pcm.size(); i += 2) pcm[i] = 0;
  EncoderOwner owner;
  CEncoder enc(&owner);
  for (const Ratios& r : Model(enc, pcm, 2, 48000.0)) ExpectSilenceRatios(r);
}

TEST(PsychoModel2Test, LayerIIFrameTakesTheLouderBlock) {
  // Quiet first half, a burst in the second: the frame's ratios rise.
  std::vector<int16_t> pcm(1152 * 2, 0);
  const auto burst = test::Noise(1, 400, 0.5, 9);
  std::copy(burst.begin(), burst.end(), pcm.begin() + 1152 + 700);
  EncoderOwner owner;
  CEncoder enc(&owner);
  const auto frames = Model(enc, pcm, 2, 48000.0);
  for (int sb = 0; sb < 20; ++sb) EXPECT_GT(frames[1][sb], frames[0][sb] + 20.0) << sb;
}

TEST(PsychoModel2Test, LayerIPreEchoMemoryLimitsTheThresholdAfterTheFirstFrame) {
  // Loud noise as the very first frame: the memory starts huge and does not
  // limit it. The same noise after a silent frame: its thresholds are held to
  // 32 times the silent frame's, so where the noise stands far above the
  // threshold in quiet (the middle of the band) its ratios come out far higher,
  // and nowhere lower.
  const auto noise = test::Noise(1, 384, 0.5, 12);
  std::vector<int16_t> afterSilence(384, 0);
  afterSilence.insert(afterSilence.end(), noise.begin(), noise.end());
  EncoderOwner owner;
  CEncoder first(&owner), second(&owner);
  const Ratios unlimited = Model(first, noise, 1, 48000.0)[0];
  const Ratios limited = Model(second, afterSilence, 1, 48000.0)[1];
  for (int sb = 2; sb <= 8; ++sb) EXPECT_GT(limited[sb], unlimited[sb] + 10.0) << sb;
  for (int sb = 0; sb < 32; ++sb) EXPECT_GE(limited[sb], unlimited[sb] - 0.01) << sb;
}

// The two channels share the age indices of the magnitude history: Layer II
// flips them twice per call, Layer I once per frame at channel 0. Either way
// each channel of a pair predicts from its own previous two blocks, so it gets
// exactly the ratios it gets alone.
TEST(PsychoModel2Test, EachChannelOfAPairSeesTheModelItSeesAlone) {
  for (int layer : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "layer " << layer);
    const size_t spf = layer == 1 ? 384 : 1152;
    const auto left = test::Noise(1, spf * 6, 0.5, 31);
    const auto right = test::Tone(2500.0, 48000, 1, spf * 6, 0.4);
    EncoderOwner owner;
    CEncoder aloneL(&owner), aloneR(&owner), pair(&owner);
    const auto wantL = Model(aloneL, left, layer, 48000.0);
    const auto wantR = Model(aloneR, right, layer, 48000.0);
    alignas(16) int16_t history[2][1056] = {};
    std::vector<int16_t> row(1152);
    for (size_t f = 0; f < wantL.size(); ++f) {
      Ratios got[2];
      const std::vector<int16_t>* in[2] = {&left, &right};
      for (int ch = 0; ch < 2; ++ch) {
        std::fill(row.begin(), row.end(), 0);
        std::copy(in[ch]->begin() + f * spf, in[ch]->begin() + (f + 1) * spf, row.begin());
        pair.PsychoModel2(row.data(), history[ch], ch, layer, got[ch].data(), 48000.0);
      }
      EXPECT_EQ(got[0], wantL[f]) << "frame " << f;
      EXPECT_EQ(got[1], wantR[f]) << "frame " << f;
    }
  }
}

TEST(PsychoModel2Test, ToneRaisesItsSubbandRatio) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  const auto frames = Model(enc, test::Tone(1000.0, 48000, 1, 1152 * 4, 0.5), 2, 48000.0);
  const Ratios& r = frames.back();
  EXPECT_EQ(std::max_element(r.begin(), r.end()) - r.begin(), 1);  // 750..1500 Hz
  EXPECT_GT(r[1], 40.0);
}

TEST(PsychoModel2Test, UnknownRateOrLayerLeavesRatiosUntouched) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  std::vector<int16_t> pcm(1152, 1000);
  alignas(16) int16_t history[1056] = {};
  Ratios r{};
  EXPECT_FALSE(enc.PsychoModel2(pcm.data(), history, 0, 2, r.data(), 22050.0));
  EXPECT_FALSE(enc.PsychoModel2(pcm.data(), history, 0, 3, r.data(), 48000.0));
  for (double v : r) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(enc.PsyPartitionCount(), 0);
}

TEST(PsychoModel2Test, EncodersKeepTheirOwnSetUp) {
  const auto pcm = test::Noise(1, 1152 * 3, 0.3, 21);
  EncoderOwner owner;
  CEncoder aloneA(&owner), aloneB(&owner);
  const auto wantA = Model(aloneA, pcm, 2, 48000.0);
  const auto wantB = Model(aloneB, pcm, 1, 32000.0);
  CEncoder a(&owner), b(&owner);
  std::vector<Ratios> gotA, gotB;
  // Interleave: each encoder keeps its own block sizes and rate index.
  alignas(16) int16_t ha[1056] = {}, hb[1056] = {};
  std::vector<int16_t> row(1152);
  for (size_t f = 0; f < wantA.size(); ++f) {
    std::copy(pcm.begin() + f * 1152, pcm.begin() + (f + 1) * 1152, row.begin());
    Ratios r{};
    a.PsychoModel2(row.data(), ha, 0, 2, r.data(), 48000.0);
    gotA.push_back(r);
    for (size_t g = 3 * f; g < 3 * f + 3 && g < wantB.size(); ++g) {
      std::fill(row.begin(), row.end(), 0);
      std::copy(pcm.begin() + g * 384, pcm.begin() + (g + 1) * 384, row.begin());
      b.PsychoModel2(row.data(), hb, 0, 1, r.data(), 32000.0);
      gotB.push_back(r);
    }
  }
  EXPECT_EQ(gotA, wantA);
  EXPECT_EQ(gotB, wantB);
}

TEST(PsychoModel2Test, ChangingLayerRunsTheSetUpAgain) {
  // A Layer I set-up followed by Layer II frames (and back) must keep block
  // sizes and history within their arrays and give finite ratios.
  EncoderOwner owner;
  CEncoder enc(&owner);
  const auto pcm = test::Noise(1, 1152 * 2, 0.5, 2);
  for (int layer : {1, 2, 1, 2})
    for (const Ratios& r : Model(enc, pcm, layer, 44100.0))
      for (double v : r) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace audio_encoder
