#include "filters/video_encoder/engine/motion_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/engine/motion_search.h"
#include "filters/video_encoder/engine/motion_vectors.h"
#include "filters/video_encoder/engine/smm_motion_estimator.h"
#include "filters/video_encoder/kernels/testing/fake_processor.h"

namespace {

TEST(SetMotionVectors, AllocationSelectionAndMaxima) {
  CSetMotionVectors set;
  EXPECT_EQ(set.Allocate(4, 3, 0), 0);
  EXPECT_EQ(set.SelectSet(0), -1);  // nothing held
  ASSERT_EQ(set.Allocate(4, 3, 2), 1);
  EXPECT_EQ(set.SelectSet(2), -1);
  set.vectors[5] = {-7, 3};
  EXPECT_EQ(set.SelectSet(1), 0);
  EXPECT_EQ(set.vectors[5].x, 0);
  set.vectors[11] = {2, -9};
  int mx = 0, my = 0;
  set.MaxComponents(mx, my);
  EXPECT_EQ(mx, 7);
  EXPECT_EQ(my, 9);
  set.Free();
  EXPECT_EQ(set.vectors, nullptr);
  // An empty field is held like any other; only the set count is refused.
  EXPECT_EQ(set.Allocate(0, 3, 1), 1);
  EXPECT_EQ(set.SetCount(), 1);
  EXPECT_EQ(set.SelectSet(0), 0);
  CMotionVectors single;
  EXPECT_EQ(single.Allocate(5, 0, 0), 1);
}

// A textured picture without repeats: value noise at two scales, so that
// every macroblock has a single best match.
std::vector<uint8_t> Texture(int width, int height, int dx, int dy) {
  const auto lattice = [](int i, int j, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(i) * 374761393u + static_cast<uint32_t>(j) * 668265263u + seed;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<double>((h ^ (h >> 16)) & 0xFF);
  };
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
    ASSERT_EQ(set_.Allocate(kWidth / 16, kHeight / 16, 1), 1);
  }
  SMMotionEstimator engine_;
  CSetMotionVectors set_;
};

TEST_F(SmmTest, StaticPictureGivesZeroVectors) {
  const auto picture = Texture(kWidth, kHeight, 0, 0);
  engine_.SetPictures(picture.data(), picture.data());
  engine_.Search(set_);
  for (int m = 0; m < set_.width * set_.height; ++m) {
    EXPECT_EQ(set_.vectors[m].x, 0) << m;
    EXPECT_EQ(set_.vectors[m].y, 0) << m;
    EXPECT_EQ(engine_.sad[m], 0);
  }
}

// The bottom row cannot follow the content up inside the picture: its
// searches find no position there, and it takes its neighbours' vector,
// which moves the macroblock partly (but not its origin) out of the picture.
TEST_F(SmmTest, FindsATranslationAndKeepsOriginsInside) {
  const auto reference = Texture(kWidth, kHeight, 0, 0);
  const auto current = Texture(kWidth, kHeight, 6, -3);  // content moved right 6, up 3
  engine_.SetPictures(current.data(), reference.data());
  engine_.Search(set_);
  int found = 0, interior = 0, beyondBottom = 0;
  for (int r = 0; r < set_.height; ++r) {
    for (int c = 0; c < set_.width; ++c) {
      const MVector16 v = set_.vectors[r * set_.width + c];
      EXPECT_GE(16 * c + v.x, 0);
      EXPECT_LT(16 * c + v.x, kWidth);
      EXPECT_GE(16 * r + v.y, 0);
      EXPECT_LT(16 * r + v.y, kHeight);
      beyondBottom += 16 * r + v.y > kHeight - 16;
      if (c > 0 && r > 0 && c < set_.width - 1 && r < set_.height - 1) {
        ++interior;
        found += v.x == -6 && v.y == 3;
      }
    }
  }
  EXPECT_GE(found, interior * 9 / 10);
  EXPECT_GT(beyondBottom, 0);
}

// The clean-up judges a vector by where it moves the macroblock's origin: in
// the last column (origin 112 of 128) a horizontal 15 keeps the origin
// inside, 16 does not; the vertical component is judged against the height.
TEST(SmmCleanUp, VectorsMovingTheOriginOutsideBecomeZero) {
  SMMotionEstimator engine;
  ASSERT_EQ(engine.Init(128, 128, 1, 0, 0), 1);
  CSetMotionVectors set;
  ASSERT_EQ(set.Allocate(8, 8, 1), 1);
  engine.vectorSet = &set;
  struct Case {
    int mb;
    int16_t x, y;
    int16_t keptX, keptY;
  };
  for (const Case& c : {Case{7, 15, 0, 15, 0}, Case{7, 16, 0, 0, 0}, Case{7, -112, 0, -112, 0},
                        Case{7, -113, 0, 0, 0}, Case{63, 15, 15, 15, 15}, Case{63, 16, 16, 0, 0},
                        Case{56, -1, 15, 0, 15}, Case{0, 127, 127, 127, 127}, Case{0, 0, -1, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "mb " << c.mb << " (" << c.x << ", " << c.y << ")");
    set.vectors[c.mb] = {c.x, c.y};
    engine.KeepInside(c.mb);
    EXPECT_EQ(set.vectors[c.mb].x, c.keptX);
    EXPECT_EQ(set.vectors[c.mb].y, c.keptY);
  }
}

// Field mode: each field is searched as a picture of every other line with
// 16 x 8 macroblocks; the frame's geometry otherwise.
TEST(SmmFieldSearch, GeometryOfFramesAndFields) {
  struct Case {
    int fieldMode;
    int lineFactor, lineDistance, lines, mbRows, blockLines;
  };
  for (const Case& c : {Case{0, 1, 320, 200, 12, 16}, Case{1, 2, 640, 100, 12, 8}}) {
    SCOPED_TRACE(c.fieldMode);
    SMMotionEstimator engine;
    ASSERT_EQ(engine.Init(320, 200, 1, 0, c.fieldMode), 1);
    EXPECT_EQ(engine.fieldMode, c.fieldMode);
    EXPECT_EQ(engine.lineFactor, c.lineFactor);
    EXPECT_EQ(engine.lineDistance, c.lineDistance);
    EXPECT_EQ(engine.lines, c.lines);
    EXPECT_EQ(engine.mbWidth, 20);
    EXPECT_EQ(engine.mbRows, c.mbRows);
    EXPECT_EQ(engine.macroblockCount, 20 * c.mbRows);
    EXPECT_EQ(engine.blockSize, 16);
    EXPECT_EQ(engine.blockLines, c.blockLines);
  }
}

// An interlaced pair whose fields all move differently: the reference's
// bottom field is its top field moved (2, 4), the current top field moved
// (5, 1) and the current bottom field moved (-4, -3), in field samples. Each
// of the four fields of the set holds the vector from one current field to
// one reference field, vertical in field lines.
TEST(SmmFieldSearch, EachPairOfFieldsGetsItsOwnVectors) {
  constexpr int kWidth = 320, kHeight = 384, kLines = kHeight / 2;
  const int referenceMoves[2][2] = {{0, 0}, {2, 4}};
  const int currentMoves[2][2] = {{5, 1}, {-4, -3}};
  const auto interlace = [](const int(&moves)[2][2]) {
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight);
    for (int parity = 0; parity < 2; ++parity) {
      const auto field = Texture(kWidth, kLines, moves[parity][0], moves[parity][1]);
      for (int y = 0; y < kLines; ++y)
        std::copy_n(&field[static_cast<size_t>(y) * kWidth], kWidth,
                    &frame[static_cast<size_t>(2 * y + parity) * kWidth]);
    }
    return frame;
  };
  const auto reference = interlace(referenceMoves);
  const auto current = interlace(currentMoves);
  SMMotionEstimator engine;
  ASSERT_EQ(engine.Init(kWidth, kHeight, 1, 0, 1), 1);
  CSetMotionVectors set;
  ASSERT_EQ(set.Allocate(engine.mbWidth, engine.mbRows, 4), 1);
  set.SelectSet(2);
  engine.SetPictures(current.data(), reference.data());
  EXPECT_EQ(engine.Search(set), 1);
  EXPECT_EQ(set.SelectSet(0), 2);  // the caller's selection is kept
  for (int n = 0; n < 4; ++n) {
    const int currentField = n >> 1, referenceField = n & 1;
    const int expectedX = referenceMoves[referenceField][0] - currentMoves[currentField][0];
    const int expectedY = referenceMoves[referenceField][1] - currentMoves[currentField][1];
    SCOPED_TRACE(testing::Message() << "set " << n << " expects (" << expectedX << ", " << expectedY << ")");
    set.SelectSet(n);
    int found = 0, interior = 0;
    for (int r = 0; r < set.height; ++r) {
      for (int c = 0; c < set.width; ++c) {
        const MVector16 v = set.vectors[r * set.width + c];
        EXPECT_GE(8 * r + v.y, 0);
        EXPECT_LT(8 * r + v.y, kLines);
        if (c > 0 && r > 0 && c < set.width - 1 && r < set.height - 1) {
          ++interior;
          found += v.x == expectedX && v.y == expectedY;
        }
      }
    }
    EXPECT_GE(found, interior * 9 / 10);
  }
}

// What the full-scale SAD kernel is asked, for a field search over
// constant pictures: every decimated block keeps the zero vector and every
// macroblock (at a SAD of 384, the field's zero-vector limit) is searched.
struct FieldSadLog {
  struct Call {
    ptrdiff_t reference, current;
    int stride, rows;
  };
  static inline const uint8_t* referenceBase = nullptr;
  static inline const uint8_t* currentBase = nullptr;
  static inline std::vector<Call> calls;
  static int Sad(const uint8_t* r, const uint8_t* c, int stride, int rows) {
    calls.push_back({r - referenceBase, c - currentBase, stride, rows});
    return 384;
  }
};

TEST(SmmFieldSearch, KernelSeesFieldLinesAndHalvedVerticalWindows) {
  constexpr int kWidth = 128, kHeight = 128;
  MKernelTable table = GetKernels();
  table.Sad16[0] = FieldSadLog::Sad;
  const std::vector<uint8_t> reference(static_cast<size_t>(kWidth) * kHeight, 77);
  const std::vector<uint8_t> current(reference);
  FieldSadLog::referenceBase = reference.data();
  FieldSadLog::currentBase = current.data();
  struct Case {
    int meLevel;
    int rangeX, rangeY;  // the refinement window: -range .. range - 1
  };
  for (const Case& c : {Case{1, 2, 1}, Case{3, 4, 2}}) {
    SCOPED_TRACE(c.meLevel);
    SMMotionEstimator engine(table);
    ASSERT_EQ(engine.Init(kWidth, kHeight, c.meLevel, 0, 1), 1);
    CSetMotionVectors set;
    ASSERT_EQ(set.Allocate(engine.mbWidth, engine.mbRows, 4), 1);
    engine.SetPictures(current.data(), reference.data());
    FieldSadLog::calls.clear();
    engine.Search(set);
    // Field p starts at line p and steps two lines; a 16 x 8 macroblock.
    std::vector<std::pair<int, int>> order;  // (current, reference) field per search, in call order
    std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> seedWindow;
    for (const FieldSadLog::Call& call : FieldSadLog::calls) {
      ASSERT_EQ(call.stride, 2 * kWidth);
      ASSERT_EQ(call.rows, 8);
      const int currentField = static_cast<int>(call.current / kWidth % 2);
      const int referenceField = static_cast<int>(call.reference / kWidth % 2);
      const std::pair<int, int> fields{currentField, referenceField};
      if (order.empty() || order.back() != fields) order.push_back(fields);
      // Macroblock (1, 1) of the field: its first calls are the first
      // seed's zero test and refinement window.
      if (call.current - currentField * kWidth != 8 * 2 * kWidth + 16) continue;
      const ptrdiff_t at = call.reference - referenceField * kWidth;
      auto& window = seedWindow[fields];
      if (window.size() < static_cast<size_t>(1 + 4 * c.rangeX * c.rangeY))
        window.emplace_back(static_cast<int>(at % (2 * kWidth)), static_cast<int>(at / (2 * kWidth)));
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    std::vector<std::pair<int, int>> expected{{16, 8}};  // zero test
    for (int dy = -c.rangeY; dy < c.rangeY; ++dy)
      for (int dx = -c.rangeX; dx < c.rangeX; ++dx) expected.emplace_back(16 + dx, 8 + dy);
    for (const auto& [fields, window] : seedWindow) EXPECT_EQ(window, expected);
    EXPECT_EQ(seedWindow.size(), 4u);
  }
}

struct PictureSet {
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

// Makes `picture` a frame P picture predicted from `reference`, searched as
// the parameters' P pictures are.
void PredictFrom(MFrame& picture, MFrame& reference, const MEncoderParameters& p) {
  picture.pictureType = kPictureP;
  picture.forwardReference = &reference;
  picture.framePredFrameDct = 1;
  picture.motion = p.p_search;
}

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
  curPlanes.luma = Texture(params.coded_width, params.coded_height, -5, 4);
  MFrame reference(nullptr), picture(nullptr);
  refPlanes.Attach(reference, params.coded_width, params.coded_height);
  curPlanes.Attach(picture, params.coded_width, params.coded_height);
  PredictFrom(picture, reference, params);
  auto estimator = CreateMotionEstimator(&params);
  estimator->PreparePicture(picture);
  EXPECT_LE(picture.motion.forward_h_fcode, 3u);  // small vectors, small f_codes
  const MPredictors pmv = {};
  int exact = 0, interior = 0;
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

// The whole-picture search leaves the bottom row of a picture whose content
// moves up with vectors that reach below the picture. The estimator starts
// from the candidate brought into its search window, so no vector it codes
// predicts from outside the reference.
TEST(MotionEstimator, CandidatesReachingOutsideThePictureAreBroughtIn) {
  for (const int level : {1, 2}) {
    SCOPED_TRACE(level);
    MEncoderParameters params;
    params.horizontal_size = 320;
    params.vertical_size = 192;
    params.me_level = level;
    params.Validate();
    PictureSet refPlanes(params), curPlanes(params);
    // The reference's memory goes on below the picture with the same texture,
    // so a prediction from there would look as good as one from inside.
    refPlanes.luma = Texture(params.coded_width, params.coded_height + 16, 0, 0);
    curPlanes.luma = Texture(params.coded_width, params.coded_height, 6, -3);
    MFrame reference(nullptr), picture(nullptr);
    refPlanes.Attach(reference, params.coded_width, params.coded_height);
    curPlanes.Attach(picture, params.coded_width, params.coded_height);
    PredictFrom(picture, reference, params);
    auto estimator = CreateMotionEstimator(&params);
    estimator->PreparePicture(picture);
    const MPredictors pmv = {};
    for (int m = 0; m < params.mb_width * params.mb_rows; ++m) {
      estimator->EstimateMacroblock(picture, m, params.mb_width, pmv);
      const MMacroblockInfo& mb = picture.macroblocks[m];
      if (!(mb.flags & MbForward)) continue;
      const int hx = 32 * (m % params.mb_width) + mb.fwdVec[0];
      const int hy = 32 * (m / params.mb_width) + mb.fwdVec[1];
      EXPECT_GE(hx, 0) << m;
      EXPECT_LE(hx, 2 * (params.coded_width - 16)) << m;
      EXPECT_GE(hy, 0) << m;
      EXPECT_LE(hy, 2 * (params.coded_height - 16)) << m;
    }
  }
}

// A pan over textured content on the left and a flat area with sparse dots
// on the right. The whole-picture search takes the zero vector for the flat
// macroblocks (their zero-vector SAD is below 768); in the narrow mode each
// macroblock is decided on its own candidate alone: it keeps that vector or
// is coded intra, whatever vector its neighbours found.
TEST(MotionEstimator, EachMacroblockIsDecidedOnItsOwnCandidate) {
  MEncoderParameters params;
  params.horizontal_size = 320;
  params.vertical_size = 192;
  params.me_level = 1;  // narrow: the candidates themselves
  params.Validate();
  const int width = params.coded_width, height = params.coded_height;
  const std::vector<uint8_t> texture = Texture(width + 16, height + 16, 0, 0);
  const auto scene = [&](int x, int y) -> uint8_t {
    if (x < 160) return texture[static_cast<size_t>(y + 8) * (width + 16) + x + 8];
    // A 2 x 2 dot in about one 4 x 4 cell of six.
    const uint32_t cell = static_cast<uint32_t>(x / 4) * 2654435761u ^ static_cast<uint32_t>(y / 4) * 40503u;
    return static_cast<uint8_t>(100 + ((cell >> 7) % 6 == 0 && x % 4 < 2 && y % 4 < 2 ? 12 : 0));
  };
  PictureSet refPlanes(params), curPlanes(params);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      refPlanes.luma[static_cast<size_t>(y) * width + x] = scene(x, y);
      // The content moves right 8 and down 2.
      curPlanes.luma[static_cast<size_t>(y) * width + x] = scene(std::max(0, x - 8), std::max(0, y - 2));
    }
  MFrame reference(nullptr), picture(nullptr);
  refPlanes.Attach(reference, width, height);
  curPlanes.Attach(picture, width, height);
  PredictFrom(picture, reference, params);
  MSMMMotionEstimator estimator(&params);
  estimator.PreparePicture(picture);
  // The whole-picture search's vectors, as the estimator's own engine finds them.
  SMMotionEstimator engine;
  ASSERT_EQ(engine.Init(width, height, params.me_level, 0, 0), 1);
  CSetMotionVectors candidates;
  ASSERT_EQ(candidates.Allocate(params.mb_width, params.mb_height, 1), 1);
  engine.SetPictures(curPlanes.luma.data(), refPlanes.luma.data());
  engine.Search(candidates);
  const MPredictors pmv = {};
  int flat = 0, intra = 0, own = 0, texturedPanned = 0, textured = 0;
  for (int m = 0; m < params.mb_width * params.mb_rows; ++m) {
    estimator.EstimateMacroblock(picture, m, params.mb_width, pmv);
    const int c = m % params.mb_width, r = m / params.mb_width;
    const MMacroblockInfo& mb = picture.macroblocks[m];
    if (c > 0 && c < 9 && r > 0 && r < params.mb_rows - 1) {
      ++textured;
      texturedPanned += (mb.flags & MbForward) && mb.fwdVec[0] == -16 && mb.fwdVec[1] == -4;
    }
    if (c < 11 || c == params.mb_width - 1 || r == 0) continue;  // the flat half, away from its edges
    ++flat;
    intra += (mb.flags & MbIntra) != 0;
    own += (mb.flags & MbForward) && mb.fwdVec[0] == 2 * candidates.vectors[m].x &&
           mb.fwdVec[1] == 2 * candidates.vectors[m].y;
  }
  EXPECT_GE(texturedPanned, textured * 9 / 10);
  EXPECT_EQ(intra + own, flat);
  EXPECT_GT(intra, 0);  // the pan's vector does not reach them
}

// A SAD landscape given point by point (half-sample coordinates), read back
// from the address and phase the search hands its kernel.
class SearchLandscape : public ::testing::Test {
 protected:
  static constexpr int kStride = 64;
  static inline std::map<std::pair<int, int>, int> costs;
  static inline const uint8_t* base = nullptr;
  static inline std::vector<std::pair<int, int>> visited;

  template <int hp>
  static int Sad(const uint8_t* reference, const uint8_t*, int, int) {
    const auto offset = static_cast<int>(reference - base);
    const std::pair<int, int> at{2 * (offset % kStride) + (hp & 1), 2 * (offset / kStride) + (hp >> 1)};
    visited.push_back(at);
    const auto it = costs.find(at);
    return it == costs.end() ? 1000 : it->second;
  }

  void SetUp() override {
    costs.clear();
    visited.clear();
    base = plane_.data() + 8 * kStride + 8;  // room for reads around the origin
    table_.Sad16[0] = Sad<0>;
    table_.Sad16[1] = Sad<1>;
    table_.Sad16[2] = Sad<2>;
    table_.Sad16[3] = Sad<3>;
  }

  // A fresh search from full sample (10, 10) in the half-sample window [0, maxX] x [0, 60].
  motion_search::SearchContext Context(int maxX = 60) {
    return {&table_, base, nullptr, kStride, 16, 0, maxX, 0, 60, 10, 10, 0};
  }

  std::vector<uint8_t> plane_ = std::vector<uint8_t>(64 * 64);
  MKernelTable table_{};
};

TEST_F(SearchLandscape, FirstRoundTriesEveryDirectionAroundTheStart) {
  costs[{20, 24}] = 900;  // (0, +2): improves first
  costs[{16, 20}] = 800;  // (-2, 0) around the start, not around (10, 12)
  auto c = Context();
  motion_search::RefineSearch(c, true, false);
  EXPECT_EQ(c.bestX, 16);
  EXPECT_EQ(c.bestY, 20);
  EXPECT_EQ(c.bestSad, 800);
  // Round one: the start and its eight neighbours at distance 2.
  const std::vector<std::pair<int, int>> first = {{20, 20}, {20, 24}, {16, 24}, {16, 20}, {16, 16},
                                                  {20, 16}, {24, 16}, {24, 20}, {24, 24}};
  ASSERT_GE(visited.size(), first.size());
  EXPECT_EQ((std::vector<std::pair<int, int>>(visited.begin(), visited.begin() + 9)), first);
  // Round two after the axis winner (-2, 0): three directions around (8, 10).
  const std::vector<std::pair<int, int>> second = {{12, 24}, {12, 20}, {12, 16}};
  EXPECT_EQ((std::vector<std::pair<int, int>>(visited.begin() + 9, visited.begin() + 12)), second);
}

TEST_F(SearchLandscape, DiagonalWinnerTriesFiveDirectionsAndRoundsStopAtThree) {
  // Each round's diagonal (-2, +2) improves: the rounds stop after three.
  costs[{16, 24}] = 900;
  costs[{12, 28}] = 800;
  costs[{8, 32}] = 700;
  costs[{4, 36}] = 600;  // a fourth round would reach it
  auto c = Context();
  motion_search::RefineSearch(c, true, false);
  EXPECT_EQ(c.bestSad, 700);
  EXPECT_EQ(c.bestX, 8);
  EXPECT_EQ(c.bestY, 32);
  // 9 points in round one, 5 in each later round, then the radius-1 ring.
  EXPECT_EQ(visited.size(), 9u + 5u + 5u + 8u);
}

TEST_F(SearchLandscape, EqualSadsKeepTheEarlierPoint) {
  costs[{20, 20}] = 500;  // the start
  costs[{20, 24}] = 500;
  costs[{20, 18}] = 400;  // radius-1 ring: (0, -1) first ...
  costs[{22, 18}] = 400;  // ... (+1, -1) ties and loses
  auto c = Context();
  motion_search::RefineSearch(c, true, false);
  EXPECT_EQ(c.bestX, 20);
  EXPECT_EQ(c.bestY, 18);
}

TEST_F(SearchLandscape, PointsOnTheWindowEdgeAreTriedAndBeyondSkipped) {
  costs[{24, 20}] = 500;  // (+2, 0): exactly on the edge of a window ending at 24
  costs[{25, 20}] = 100;  // half a sample beyond
  costs[{23, 19}] = 450;
  auto c = Context(24);
  motion_search::RefineSearch(c, true, true);
  EXPECT_EQ(c.bestX, 23);
  EXPECT_EQ(c.bestY, 19);
  EXPECT_EQ(c.bestSad, 450);
  for (const auto& at : visited) EXPECT_LE(at.first, 24);
}

// Prediction error and activity set by the test through the estimator's
// processor profile.
struct FixedMeasures {
  static inline int error = 0;
  static inline int activity = 0;
  static int SqDiff(const uint8_t*, const uint8_t*, int, int) { return error; }
  static int Sad(const uint8_t*, const uint8_t*, int, int) { return 0; }
  static int Variance(const uint8_t*, int) { return activity; }
};

class IntraDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& f : table_.SqDiff16) f = FixedMeasures::SqDiff;
    for (auto& f : table_.Sad16) f = FixedMeasures::Sad;
    table_.Variance16x16 = FixedMeasures::Variance;
    params_.horizontal_size = 128;
    params_.vertical_size = 128;
    params_.Validate();
    planes_ = std::make_unique<PictureSet>(params_);
    planes_->luma.assign(static_cast<size_t>(128 * 128), 100);
    planes_->Attach(reference_, 128, 128);
    planes_->Attach(picture_, 128, 128);
    PredictFrom(picture_, reference_, params_);
  }
  bool IntraAt(MMotionEstimator& estimator, int error, int activity) {
    FixedMeasures::error = error;
    FixedMeasures::activity = activity;
    const MPredictors pmv = {};
    estimator.EstimateMacroblock(picture_, 5, params_.mb_width, pmv);
    return (picture_.macroblocks[5].flags & MbIntra) != 0;
  }

  FakeProcessor provider_;
  MKernelTable table_{};
  MCpuInfo cpu_{provider_, table_};
  MEncoderParameters params_;
  std::unique_ptr<PictureSet> planes_;
  MFrame reference_{nullptr}, picture_{nullptr};
};

TEST_F(IntraDecision, SmmEstimatorNeedsBothRatioAndFloor) {
  MSMMMotionEstimator estimator(&params_, cpu_);
  estimator.PreparePicture(picture_);
  EXPECT_FALSE(IntraAt(estimator, 2303, 1000));  // below the floor, whatever the activity
  EXPECT_FALSE(IntraAt(estimator, 2303, 0));
  EXPECT_TRUE(IntraAt(estimator, 2304, 1000));
  EXPECT_FALSE(IntraAt(estimator, 2304, 3456));  // 3 S = 2 act: not above
  EXPECT_TRUE(IntraAt(estimator, 2304, 3455));
}

TEST_F(IntraDecision, ZeroEstimatorComparesErrorWithActivity) {
  MZeroMotionEstimator estimator(&params_, cpu_);
  EXPECT_FALSE(IntraAt(estimator, 666, 1000));  // 2 act = 2000 >= 3 S = 1998
  EXPECT_TRUE(IntraAt(estimator, 667, 1000));
  EXPECT_EQ(picture_.macroblocks[5].flags, MbIntra);
  IntraAt(estimator, 0, 1000);
  EXPECT_EQ(picture_.macroblocks[5].flags, MbFramePrediction);  // no motion compensation, zero vector
}

TEST_F(IntraDecision, BPicturesSearchOneDirectionByParity) {
  MSMMMotionEstimator estimator(&params_, cpu_);
  MFrame forward(nullptr);
  planes_->Attach(forward, 128, 128);
  reference_.motion = params_.p_search;
  picture_.pictureType = kPictureB;
  picture_.backwardReference = &reference_;
  picture_.motion = params_.b_search;
  struct Case {
    bool hasForward;
    int parity;
    uint16_t expected;
  };
  // A closed group's leading B pictures have no forward reference: backward
  // whatever the parity.
  for (const Case& c : {Case{true, 1, MbForward}, Case{true, 2, MbBackward}, Case{false, 1, MbBackward},
                        Case{false, 2, MbBackward}}) {
    SCOPED_TRACE(c.parity + 10 * c.hasForward);
    picture_.forwardReference = c.hasForward ? &forward : nullptr;
    picture_.bParity = static_cast<uint32_t>(c.parity);
    estimator.bPosition = 1;
    estimator.PreparePicture(picture_);
    ASSERT_FALSE(IntraAt(estimator, 0, 1000));
    EXPECT_EQ(picture_.macroblocks[5].flags & (MbForward | MbBackward), c.expected);
  }
}

// A predicted picture whose reference is missing is coded intra by both
// estimators, and a B picture with only a forward reference predicts forward
// whatever its parity, rather than reading through the missing picture.
TEST_F(IntraDecision, PicturesWithoutTheirReferencePredictFromWhatThereIs) {
  MSMMMotionEstimator smm(&params_, cpu_);
  MZeroMotionEstimator zero(&params_, cpu_);
  MFrame forward(nullptr);
  planes_->Attach(forward, 128, 128);
  forward.motion = params_.p_search;
  struct Case {
    int type;
    bool hasForward, hasBackward;
    uint16_t expected;  // direction bits, or MbIntra
  };
  for (const Case& c : {Case{kPictureP, false, false, MbIntra}, Case{kPictureB, false, false, MbIntra},
                        Case{kPictureB, true, false, MbForward}}) {
    for (MMotionEstimator* estimator :
         {static_cast<MMotionEstimator*>(&smm), static_cast<MMotionEstimator*>(&zero)}) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << ", forward " << c.hasForward << ", "
                                      << (estimator == &smm ? "SMM" : "zero"));
      picture_.pictureType = c.type;
      picture_.forwardReference = c.hasForward ? &forward : nullptr;
      picture_.backwardReference = c.hasBackward ? &reference_ : nullptr;
      picture_.motion = c.type == kPictureB ? params_.b_search : params_.p_search;
      picture_.bParity = 2;
      estimator->bPosition = 1;
      estimator->PreparePicture(picture_);
      IntraAt(*estimator, 0, 1000);
      const uint16_t flags = picture_.macroblocks[5].flags;
      EXPECT_EQ(flags & (MbIntra | MbForward | MbBackward), c.expected);
    }
  }
}

// Every full-scale SAD reads `value`; the decimated levels see a static
// picture, so every seed keeps the zero vector.
struct ConstantSad {
  static inline int value = 0;
  static int Sad(const uint8_t*, const uint8_t*, int, int) { return value; }
};

TEST(SmmZeroTest, MacroblocksBelow768TakeTheZeroVectorWithoutASearch) {
  MKernelTable table = GetKernels();
  table.Sad16[0] = ConstantSad::Sad;
  const int width = 128, height = 128;
  const std::vector<uint8_t> picture(static_cast<size_t>(width) * height, 77);
  for (const int value : {767, 768}) {
    SCOPED_TRACE(value);
    ConstantSad::value = value;
    SMMotionEstimator engine(table);
    ASSERT_EQ(engine.Init(width, height, 1, 0, 0), 1);
    CSetMotionVectors set;
    ASSERT_EQ(set.Allocate(width / 16, height / 16, 1), 1);
    engine.SetPictures(picture.data(), picture.data());
    engine.Search(set);
    int moved = 0;
    for (int m = 0; m < 64; ++m) {
      moved += set.vectors[m].x != 0 || set.vectors[m].y != 0;
      EXPECT_EQ(engine.sad[m], value);
    }
    // At 768 the searches run, and with equal SADs everywhere the first
    // position of each window (up and to the left) wins.
    if (value == 767) {
      EXPECT_EQ(moved, 0);
    } else {
      EXPECT_GT(moved, 0);
    }
  }
}

}  // namespace
