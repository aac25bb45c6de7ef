/*
 * Tests motion vector sets and motion estimators on synthetic pictures. Texture produces smooth
 * two-scale value noise shifted by (dx, dy), so two pictures built with different shifts differ by
 * a pure translation. The tests check CSetMotionVectors allocation, selection and maxima, and the
 * search engine on static and translated pictures. They also check which estimator
 * CreateMotionEstimator returns, and that a P picture's vectors follow a known shift. Accuracy
 * counts use interior macroblocks only and require 90 percent of them.
 */
#include "filters/video_encoder/motion_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "filters/video_encoder/frame.h"
#include "filters/video_encoder/macroblock_info.h"
#include "filters/video_encoder/motion_vectors.h"
#include "filters/video_encoder/smm_motion_estimator.h"

namespace {

TEST(SetMotionVectors, AllocationSelectionAndMaxima) {
  CSetMotionVectors set;
  // Allocating zero sets returns 0 and leaves nothing to select.
  EXPECT_EQ(set.Allocate(4, 3, 0), 0);
  EXPECT_EQ(set.SelectSet(0), -1);  // nothing held
  ASSERT_EQ(set.Allocate(4, 3, 2), 1);
  // With two sets allocated, index 2 is refused with -1, while index 1 is accepted and returns 0.
  EXPECT_EQ(set.SelectSet(2), -1);
  set.vectors[5] = {-7, 3};
  EXPECT_EQ(set.SelectSet(1), 0);
  // After SelectSet(1), vectors[5] no longer shows the {-7, 3} written before, so `vectors`
  // follows the selected set.
  EXPECT_EQ(set.vectors[5].x, 0);
  set.vectors[11] = {2, -9};
  int mx = 0, my = 0;
  // The maxima are magnitudes over both sets. mx 7 comes from the -7 written into set 0, and my 9
  // from the -9 in set 1.
  set.MaxComponents(mx, my);
  EXPECT_EQ(mx, 7);
  EXPECT_EQ(my, 9);
  set.Free();
  EXPECT_EQ(set.vectors, nullptr);
}

// A textured picture without repeats: value noise at two scales, so that
// every macroblock has a single best match.
std::vector<uint8_t> Texture(int width, int height, int dx, int dy) {
  // Hashes each integer lattice point and seed to a value in 0 .. 255.
  const auto lattice = [](int i, int j, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(i) * 374761393u + static_cast<uint32_t>(j) * 668265263u + seed;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<double>((h ^ (h >> 16)) & 0xFF);
  };
  // Bilinearly interpolates the four lattice values around (u, v) on a grid of spacing `scale`.
  const auto noise = [&](double u, double v, double scale, uint32_t seed) {
    const double fu = u / scale, fv = v / scale;
    const int i = static_cast<int>(std::floor(fu)), j = static_cast<int>(std::floor(fv));
    const double a = fu - i, b = fv - j;
    return (1 - a) * (1 - b) * lattice(i, j, seed) + a * (1 - b) * lattice(i + 1, j, seed) +
           (1 - a) * b * lattice(i, j + 1, seed) + a * b * lattice(i + 1, j + 1, seed);
  };
  std::vector<uint8_t> p(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Sample (x, y) takes the noise at (x - dx, y - dy), so the content moves by (+dx, +dy). The
      // constant 1000 is the same for every picture, so shifts still compare.
      const double u = x - dx + 1000, v = y - dy + 1000;
      p[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>(0.6 * noise(u, v, 11.0, 7) + 0.4 * noise(u, v, 3.0, 99));
    }
  return p;
}

class SmmTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320, kHeight = 192;
  void SetUp() override {
    ASSERT_EQ(engine_.Init(kWidth, kHeight, 1, 0, 0), 1);
    // A 20 x 12 macroblock grid with one vector set.
    ASSERT_EQ(set_.Allocate(kWidth / 16, kHeight / 16, 1), 1);
  }
  SMMotionEstimator engine_;
  CSetMotionVectors set_;
};

TEST_F(SmmTest, StaticPictureGivesZeroVectors) {
  const auto picture = Texture(kWidth, kHeight, 0, 0);
  // The same buffer is passed as current and reference, so every vector and every SAD must be 0.
  engine_.SetPictures(picture.data(), picture.data());
  engine_.Search(set_);
  for (int m = 0; m < set_.width * set_.height; ++m) {
    EXPECT_EQ(set_.vectors[m].x, 0) << m;
    EXPECT_EQ(set_.vectors[m].y, 0) << m;
    EXPECT_EQ(engine_.sad[m], 0);
  }
}

TEST_F(SmmTest, FindsATranslationAndKeepsVectorsInside) {
  const auto reference = Texture(kWidth, kHeight, 0, 0);
  // The content moves right 6 and up 3. A block's match in the reference therefore lies 6 left and
  // 3 down, which is the vector (-6, 3).
  const auto current = Texture(kWidth, kHeight, 6, -3);  // content moved right 6, up 3
  engine_.SetPictures(current.data(), reference.data());
  engine_.Search(set_);
  int found = 0, interior = 0;
  for (int r = 0; r < set_.height; ++r) {
    for (int c = 0; c < set_.width; ++c) {
      const MVector16 v = set_.vectors[r * set_.width + c];
      // Every vector must keep the referenced 16x16 block inside the picture, border macroblocks
      // included.
      EXPECT_GE(16 * c + v.x, 0);
      EXPECT_LE(16 * c + v.x, kWidth - 16);
      EXPECT_GE(16 * r + v.y, 0);
      EXPECT_LE(16 * r + v.y, kHeight - 16);
      // Border macroblocks are left out of the count, since the shifted content partly leaves the
      // picture there.
      if (c > 0 && r > 0 && c < set_.width - 1 && r < set_.height - 1) {
        ++interior;
        found += v.x == -6 && v.y == 3;
      }
    }
  }
  EXPECT_GE(found, interior * 9 / 10);
}

struct PictureSet {
  // Chroma is half the luma size and is split into two planes of a quarter each. There is one
  // record per macroblock.
  explicit PictureSet(const MEncoderParameters& p)
      : luma(static_cast<size_t>(p.coded_width) * p.coded_height),
        chroma(luma.size() / 2),
        records(static_cast<size_t>(p.mb_width) * p.mb_height) {}
  void Attach(MFrame& f, int width, int height) {
    f.width = width;
    f.height = height;
    f.planeY = luma.data();
    f.planeU = chroma.data();
    f.planeV = chroma.data() + chroma.size() / 2;
    f.macroblocks = records.data();
  }
  std::vector<uint8_t> luma, chroma;
  std::vector<MMacroblockInfo> records;
};

TEST(MotionEstimatorChoice, SmallPicturesAndLevelZeroUseTheZeroEstimator) {
  MEncoderParameters small;
  small.horizontal_size = 112;
  small.vertical_size = 96;
  small.Validate();
  EXPECT_NE(dynamic_cast<MZeroMotionEstimator*>(CreateMotionEstimator(&small).get()), nullptr);
  MEncoderParameters levelZero;
  levelZero.me_level = 0;
  levelZero.Validate();
  EXPECT_NE(dynamic_cast<MZeroMotionEstimator*>(CreateMotionEstimator(&levelZero).get()), nullptr);
  MEncoderParameters normal;
  normal.Validate();
  EXPECT_NE(dynamic_cast<MSMMMotionEstimator*>(CreateMotionEstimator(&normal).get()), nullptr);
}

TEST(MotionEstimator, PPictureVectorsFollowTheContent) {
  MEncoderParameters params;
  params.horizontal_size = 320;
  params.vertical_size = 192;
  params.me_level = 2;  // wide refinement
  params.Validate();
  PictureSet refPlanes(params), curPlanes(params);
  refPlanes.luma = Texture(params.coded_width, params.coded_height, 0, 0);
  // The content moves left 5 and down 4, so matches lie at (+5, -4) pixels. In half-pel units that
  // is the expected vector (10, -8).
  curPlanes.luma = Texture(params.coded_width, params.coded_height, -5, 4);
  MFrame reference(nullptr), picture(nullptr);
  refPlanes.Attach(reference, params.coded_width, params.coded_height);
  curPlanes.Attach(picture, params.coded_width, params.coded_height);
  picture.pictureType = kPictureP;
  picture.forwardReference = &reference;
  picture.framePredFrameDct = 1;
  picture.motion = params.p_search;
  auto estimator = CreateMotionEstimator(&params);
  // PreparePicture is called before any macroblock, and the test expects it to set small forward
  // f_codes for this small motion.
  estimator->PreparePicture(picture);
  EXPECT_LE(picture.motion.forward_h_fcode, 3u);  // small vectors, small f_codes
  const MPredictors pmv = {};
  int exact = 0, interior = 0;
  // Interior macroblocks are estimated directly, with zero predictors, without going through
  // AnalysePicture.
  for (int r = 1; r < params.mb_rows - 1; ++r) {
    for (int c = 1; c < params.mb_width - 1; ++c) {
      const int m = r * params.mb_width + c;
      estimator->EstimateMacroblock(picture, m, params.mb_width, pmv);
      const MMacroblockInfo& mb = picture.macroblocks[m];
      ++interior;
      exact += (mb.flags & MbForward) && mb.fwdVec[0] == 10 && mb.fwdVec[1] == -8;
    }
  }
  EXPECT_GE(exact, interior * 9 / 10);
}

}  // namespace
