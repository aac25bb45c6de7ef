#include "filters/video_encoder/engine/mpeg_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/rate_control.h"
#include "filters/video_encoder/engine/sequential_encoder.h"

namespace {

// Decisions given by the test instead of a search.
class ScriptedEstimator : public MMotionEstimator {
 public:
  using MMotionEstimator::MMotionEstimator;
  std::function<void(MMacroblockInfo&, int)> decide = [](MMacroblockInfo& mb, int) {
    std::memset(&mb, 0, sizeof(mb));
    mb.flags = MbIntra;
  };
  void AnalysePicture(MFrame&) override {}
  void EstimateMacroblock(MFrame& picture, int index, int, const MPredictors&) override {
    decide(picture.macroblocks[index], index);
  }
};

void ZeroForward(MMacroblockInfo& mb, int = 0) {
  std::memset(&mb, 0, sizeof(mb));
  mb.flags = MbForward | MbFramePrediction;
  mb.fwdSel2 = 1;
}

class StreamTest : public ::testing::Test {
 protected:
  void Build(int width, int height, int profile = 4) {
    params_.horizontal_size = width;
    params_.vertical_size = height;
    params_.profile = profile;
    params_.rate_control_mode = 0;
    params_.Validate();
    estimator_ = std::make_unique<ScriptedEstimator>(&params_);
    rateControl_ = std::make_unique<MDummyRateControl>(&params_, &writer_, 4, 8, 12);
    stream_ = std::make_unique<MMpegStream>(&writer_, rateControl_.get(), &params_, estimator_.get());
    pool_ = std::make_unique<MSourceFrameAllocator>(4, &params_);
    ASSERT_EQ(pool_->Commit(), MS_OK);
    buffer_.assign(1 << 20, 0);
  }
  void TearDown() override {
    for (MFrame* f : frames_) f->Release();
  }
  MFrame* NewPicture(int type, uint8_t luma) {
    MFrame* f = pool_->GetFrame();
    frames_.push_back(f);
    std::memset(f->planeY, luma, static_cast<size_t>(params_.coded_width) * params_.coded_height);
    std::memset(f->planeU, 128, static_cast<size_t>(params_.chroma_width) * params_.chroma_height);
    std::memset(f->planeV, 128, static_cast<size_t>(params_.chroma_width) * params_.chroma_height);
    f->pictureType = type;
    f->progressiveFrame = 1;
    f->framePredFrameDct = 1;
    f->reconstruction = nullptr;
    f->forwardReference = f->backwardReference = nullptr;
    f->skipFlag = 0;
    f->motion = params_.p_search;
    return f;
  }
  // A picture that is its own reconstruction, as a reference to predict from.
  MFrame* NewReference(int type, uint8_t luma) {
    MFrame* f = NewPicture(type, luma);
    f->reconstruction = f;
    return f;
  }
  int Encode(MFrame& picture, size_t capacity = 0) {
    writer_.Reset(buffer_.data(), capacity ? capacity : buffer_.size());
    rateControl_->PreparePicture(picture);
    return stream_->EncodePicture(picture);
  }
  // The byte after each 00 00 01 of the output.
  std::vector<int> StartCodes() const {
    std::vector<int> codes;
    for (size_t i = 0; i + 3 < writer_.BytesStored(); ++i)
      if (buffer_[i] == 0 && buffer_[i + 1] == 0 && buffer_[i + 2] == 1) codes.push_back(buffer_[i + 3]);
    return codes;
  }

  MEncoderParameters params_;
  MBitWriter writer_;
  std::unique_ptr<ScriptedEstimator> estimator_;
  std::unique_ptr<MDummyRateControl> rateControl_;
  std::unique_ptr<MMpegStream> stream_;
  std::unique_ptr<MSourceFrameAllocator> pool_;
  std::vector<MFrame*> frames_;
  std::vector<uint8_t> buffer_;
};

TEST_F(StreamTest, SliceVerticalPositionExtensionFrom2801Lines) {
  for (const int height : {2800, 2816}) {
    params_ = MEncoderParameters();
    Build(32, height, 8);
    MFrame* picture = NewPicture(kPictureI, 100);
    ASSERT_EQ(Encode(*picture), 0);
    const std::vector<int> codes = StartCodes();
    ASSERT_EQ(static_cast<int>(codes.size()), params_.mb_rows);
    for (int row = 0; row < params_.mb_rows; ++row) {
      const int expected = height < 2801 ? row + 1 : (row & 127) + 1;
      EXPECT_EQ(codes[static_cast<size_t>(row)], expected) << height << " row " << row;
    }
    for (MFrame* f : frames_) f->Release();
    frames_.clear();
    stream_.reset();
  }
}

TEST_F(StreamTest, SkipRulesOfPPictures) {
  Build(64, 32);  // 4 x 2 macroblocks
  MFrame* reference = NewReference(kPictureI, 90);
  MFrame* picture = NewPicture(kPictureP, 90);
  picture->forwardReference = reference;
  // No motion compensation everywhere (the zero estimator's decision): only
  // the middle macroblocks may be skipped; the first and last are sent as
  // motion compensated, not coded, with a zero vector.
  estimator_->decide = [](MMacroblockInfo& mb, int) {
    std::memset(&mb, 0, sizeof(mb));
    mb.flags = MbFramePrediction;
  };
  ASSERT_EQ(Encode(*picture), 0);
  for (int m = 0; m < 8; ++m) {
    const bool edge = m % 4 == 0 || m % 4 == 3;
    EXPECT_EQ(picture->macroblocks[m].skipped, edge ? 0 : 1) << m;
    if (edge) {
      EXPECT_EQ(picture->macroblocks[m].flags & (MbForward | MbPattern), MbForward) << m;
    }
  }
}

TEST_F(StreamTest, ARowOfOneMacroblockIsNeverSkipped) {
  Build(16, 32);
  MFrame* reference = NewReference(kPictureI, 90);
  MFrame* picture = NewPicture(kPictureP, 90);
  picture->forwardReference = reference;
  estimator_->decide = [](MMacroblockInfo& mb, int) { ZeroForward(mb); };
  ASSERT_EQ(Encode(*picture), 0);
  EXPECT_EQ(picture->macroblocks[0].skipped, 0);
  EXPECT_EQ(picture->macroblocks[1].skipped, 0);
}

TEST_F(StreamTest, BMacroblockAfterIntraIsNotSkipped) {
  Build(80, 16);
  MFrame* forward = NewReference(kPictureI, 90);
  MFrame* backward = NewReference(kPictureP, 90);
  MFrame* picture = NewPicture(kPictureB, 90);
  picture->forwardReference = forward;
  picture->backwardReference = backward;
  picture->motion = params_.b_search;
  estimator_->decide = [](MMacroblockInfo& mb, int m) {
    ZeroForward(mb);
    if (m == 1) mb.flags = MbIntra;
  };
  ASSERT_EQ(Encode(*picture), 0);
  EXPECT_EQ(picture->macroblocks[2].skipped, 0);  // follows the intra macroblock
  EXPECT_EQ(picture->macroblocks[3].skipped, 1);  // same direction and vector as macroblock 2
}

TEST_F(StreamTest, StaleVectorsAreKeptWithinTheFCodeAndThePicture) {
  Build(128, 64);
  MFrame* reference = NewReference(kPictureI, 90);
  MFrame* picture = NewPicture(kPictureP, 90);
  picture->forwardReference = reference;
  picture->motion.forward_h_fcode = 1;  // [-16, 15] half samples
  picture->motion.forward_v_fcode = 2;  // [-32, 31]
  estimator_->decide = [](MMacroblockInfo& mb, int) {
    ZeroForward(mb);
    mb.fwdVec[0] = 300;
    mb.fwdVec[1] = -300;
  };
  ASSERT_EQ(Encode(*picture), 0);
  for (int m = 0; m < params_.mb_width * params_.mb_rows; ++m) {
    const MMacroblockInfo& mb = picture->macroblocks[m];
    if (mb.skipped || !(mb.flags & MbForward)) continue;
    const int x = 32 * (m % params_.mb_width), y = 32 * (m / params_.mb_width);
    EXPECT_LE(mb.fwdVec[0], 15);
    EXPECT_GE(mb.fwdVec[1], -32);
    EXPECT_LE(x + mb.fwdVec[0], 2 * (params_.coded_width - 16));
    EXPECT_GE(y + mb.fwdVec[1], 0) << m;
  }
}

// The diagonal half-sample phase reconstructs with the MPEG-2 rule whatever
// the processor's prediction forms round it to: the picture equals its exact
// prediction, so it must reconstruct to exactly that.
TEST_F(StreamTest, DiagonalHalfSamplePredictionIsExact) {
  Build(64, 48);
  MFrame* reference = NewReference(kPictureI, 0);
  const int w = params_.coded_width, h = params_.coded_height, cw = params_.chroma_width;
  uint32_t seed = 1;
  const auto random = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  for (int i = 0; i < w * h; ++i) reference->planeY[i] = random();
  for (int i = 0; i < cw * h / 2; ++i) reference->planeU[i] = reference->planeV[i] = random();
  MFrame* picture = NewPicture(kPictureP, 0);
  picture->forwardReference = reference;
  MFrame* reconstruction = NewPicture(kPictureI, 0);
  picture->reconstruction = reconstruction;
  const auto exact = [](const uint8_t* r, int stride, int x, int y, int hx, int hy) {
    const uint8_t* p = r + y * stride + x;
    return static_cast<uint8_t>((p[0] + p[hx] + p[hy * stride] + p[hy * stride + hx] + 2) >> 2);
  };
  // Vector (+3, +3) half samples for the middle macroblock (1, 1): luma at
  // (16 + 1.5, 16 + 1.5); chroma vector (1, 1): (8 + 0.5, 8 + 0.5).
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      picture->planeY[(16 + y) * w + 16 + x] = exact(reference->planeY, w, 17 + x, 17 + y, 1, 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      picture->planeU[(8 + y) * cw + 8 + x] = exact(reference->planeU, cw, 8 + x, 8 + y, 1, 1);
      picture->planeV[(8 + y) * cw + 8 + x] = exact(reference->planeV, cw, 8 + x, 8 + y, 1, 1);
    }
  estimator_->decide = [](MMacroblockInfo& mb, int m) {
    ZeroForward(mb);
    if (m == 4 + 1) mb.fwdVec[0] = mb.fwdVec[1] = 3;
  };
  ASSERT_EQ(Encode(*picture), 0);
  ASSERT_EQ(picture->macroblocks[5].fwdVec[0], 3);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(reconstruction->planeY[(16 + y) * w + 16 + x], picture->planeY[(16 + y) * w + 16 + x])
          << x << "," << y;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(reconstruction->planeU[(8 + y) * cw + 8 + x], picture->planeU[(8 + y) * cw + 8 + x]);
}

TEST_F(StreamTest, FullBufferReportsFailureAndWritesNothingBeyond) {
  Build(64, 64);
  MFrame* picture = NewPicture(kPictureI, 0);
  for (int i = 0; i < params_.coded_width * params_.coded_height; ++i)
    picture->planeY[i] = static_cast<uint8_t>(i * 37);
  std::fill(buffer_.begin(), buffer_.end(), 0xEE);
  EXPECT_EQ(Encode(*picture, 64), ME_FAIL);
  EXPECT_EQ(writer_.BytesStored(), 64u);
  for (size_t i = 64; i < 256; ++i) ASSERT_EQ(buffer_[i], 0xEE) << i;
}

TEST_F(StreamTest, PredictedPictureWithoutReferenceIsCodedIntra) {
  Build(64, 32);
  MFrame* picture = NewPicture(kPictureP, 90);
  estimator_->decide = [](MMacroblockInfo& mb, int) { ZeroForward(mb); };
  ASSERT_EQ(Encode(*picture), 0);
  for (int m = 0; m < 8; ++m) EXPECT_EQ(picture->macroblocks[m].flags & MbIntra, MbIntra) << m;
  MZeroMotionEstimator zero(&params_);
  zero.EstimateAllMacroblocks(*picture);
  EXPECT_EQ(picture->macroblocks[0].flags, MbIntra);
}

TEST_F(StreamTest, SkippedBSliceWithoutForwardReferenceRepeatsBackward) {
  Build(64, 32);
  MFrame* backward = NewReference(kPictureI, 90);
  MFrame* picture = NewPicture(kPictureB, 90);
  picture->backwardReference = backward;  // first B pictures of a closed group
  picture->skipFlag = 1;
  MFrame* reconstruction = NewPicture(kPictureI, 7);  // asked for, as the sequential driver can
  picture->reconstruction = reconstruction;
  ASSERT_EQ(Encode(*picture), 0);
  for (int m = 0; m < 8; ++m) {
    EXPECT_EQ(picture->macroblocks[m].flags & (MbForward | MbBackward), MbBackward) << m;
  }
  // What a decoder shows: the backward picture.
  const size_t luma = static_cast<size_t>(params_.coded_width) * params_.coded_height;
  const size_t chroma = static_cast<size_t>(params_.chroma_width) * params_.chroma_height;
  EXPECT_EQ(0, std::memcmp(reconstruction->planeY, backward->planeY, luma));
  EXPECT_EQ(0, std::memcmp(reconstruction->planeU, backward->planeU, chroma));
}

// Decisions the picture cannot carry are brought to ones it can before
// coding: no prediction in an I picture, no backward prediction in a P
// picture, frame prediction where frame_pred_frame_dct is 1 (the picture
// sends no motion type, so a decoder reads one vector), and no prediction
// from a reference the picture does not have. Coded as they stand, each
// would write macroblocks a decoder reads otherwise.
TEST_F(StreamTest, DecisionsThePictureCannotCarryAreConformed) {
  Build(64, 32);
  MFrame* forward = NewReference(kPictureI, 90);
  MFrame* backward = NewReference(kPictureP, 90);
  struct Case {
    int type;
    bool hasForward, hasBackward;
    uint16_t decided;  // direction and motion type the estimator gives
    uint16_t coded;    // intra, or direction and motion type coded
  };
  const Case cases[] = {
      {kPictureI, false, false, MbForward | MbFramePrediction, MbIntra},
      {kPictureP, true, false, MbForward | MbBackward | MbFramePrediction, MbForward | MbFramePrediction},
      {kPictureP, true, false, MbForward | MbFieldPrediction, MbForward | MbFramePrediction},
      {kPictureB, false, true, MbForward | MbFramePrediction, MbIntra},
      {kPictureB, false, true, MbForward | MbBackward | MbFramePrediction, MbBackward | MbFramePrediction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    MFrame* picture = NewPicture(c.type, 90);
    picture->forwardReference = c.hasForward ? forward : nullptr;
    picture->backwardReference = c.hasBackward ? backward : nullptr;
    picture->motion = c.type == kPictureB ? params_.b_search : params_.p_search;
    estimator_->decide = [&c](MMacroblockInfo& mb, int) {
      ZeroForward(mb);
      mb.flags = c.decided;
      mb.fwdVec2[1] = mb.bwdVec2[1] = 4;
    };
    ASSERT_EQ(Encode(*picture), 0);
    for (int m = 0; m < 8; ++m) {
      const uint16_t kept = MbIntra | MbForward | MbBackward | MbMotionTypeMask;
      EXPECT_EQ(picture->macroblocks[m].flags & kept, c.coded) << m;
    }
    picture->Release();
    frames_.pop_back();
  }
}

// Scales given by the test per macroblock; the slices start at
// `pictureScale` (8 unless a test sets another).
class ScriptedRateControl : public MRateControl {
 public:
  using MRateControl::MRateControl;
  std::vector<int> scales;
  int pictureScale = 8;
  void Init() override {}
  void StartGop(int, int) override {}
  void BeginPicture(MFrame&) override {}
  int PreparePicture(MFrame&) override { return pictureScale; }
  int PictureQuantiser(MFrame&) override { return pictureScale; }
  void EndPicture(MFrame&) override {}
  int MacroblockQuantiser(MFrame&, int index) override { return scales[static_cast<size_t>(index)]; }
  bool NeedsActivity() const override { return false; }
};

// quantiser_scale_code goes out only with a coded block pattern, and a
// macroblock compares its scale with the last one sent, not the last asked for.
TEST_F(StreamTest, ScaleIsSentOnlyWithCodedBlocks) {
  Build(64, 16);  // one row of four macroblocks
  ScriptedRateControl rc(&params_, &writer_);
  rc.scales = {8, 20, 20, 20};
  stream_ = std::make_unique<MMpegStream>(&writer_, &rc, &params_, estimator_.get());
  MFrame* reference = NewReference(kPictureI, 90);
  MFrame* picture = NewPicture(kPictureP, 90);
  picture->forwardReference = reference;
  picture->qScaleType = 0;
  // Macroblock 1 equals its prediction (nothing to code); 0, 2 and 3 do not.
  const int w = params_.coded_width;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x)
      if (x < 16 || x >= 32) picture->planeY[y * w + x] = static_cast<uint8_t>(90 + ((x * 7 + y * 13) & 63));
  estimator_->decide = [](MMacroblockInfo& mb, int) { ZeroForward(mb); };
  writer_.Reset(buffer_.data(), buffer_.size());
  ASSERT_EQ(stream_->EncodePicture(*picture), 0);
  const MMacroblockInfo* mb = picture->macroblocks;
  ASSERT_NE(mb[0].cbp, 0);
  ASSERT_EQ(mb[1].cbp, 0);
  ASSERT_NE(mb[2].cbp, 0);
  ASSERT_NE(mb[3].cbp, 0);
  EXPECT_EQ(mb[0].flags & MbQuant, 0);        // the slice's scale
  EXPECT_EQ(mb[1].skipped, 0);                // forward prediction: sent as not coded
  EXPECT_EQ(mb[1].flags & MbQuant, 0);        // 20 asked for, nothing to quantise: not sent
  EXPECT_EQ(mb[2].flags & MbQuant, MbQuant);  // 20 against the 8 last sent
  EXPECT_EQ(mb[3].flags & MbQuant, 0);
  EXPECT_EQ(mb[2].quantScale, 20);
  stream_.reset();
}

// The slice header carries the code of the scale rate control gave for the
// picture (9 under the linear scale: code 4, which stands for 8), and that
// scale, not the one its code stands for, is what the first coded macroblock
// compares its own with: a macroblock at 8 sends its code again.
TEST_F(StreamTest, SliceScaleIsTheOneRateControlGave) {
  Build(64, 16);  // one row of four macroblocks
  ScriptedRateControl rc(&params_, &writer_);
  rc.scales = {8, 8, 8, 8};
  rc.pictureScale = 9;
  stream_ = std::make_unique<MMpegStream>(&writer_, &rc, &params_, estimator_.get());
  MFrame* picture = NewPicture(kPictureI, 90);
  picture->qScaleType = 0;
  writer_.Reset(buffer_.data(), buffer_.size());
  ASSERT_EQ(stream_->EncodePicture(*picture), 0);
  // 00 00 01 01, then quantiser_scale_code in the top five bits.
  ASSERT_GE(writer_.BytesStored(), 5u);
  EXPECT_EQ(buffer_[4] >> 3, 4);
  const MMacroblockInfo* mb = picture->macroblocks;
  EXPECT_EQ(mb[0].flags & MbQuant, MbQuant);  // 8 against the 9 of the slice
  EXPECT_EQ(mb[0].quantScale, 8);
  EXPECT_EQ(mb[1].flags & MbQuant, 0);
  stream_.reset();
}

// A macroblock scale the picture's scale type cannot carry (9 under the
// linear scale, whose codes stand for even scales) is quantised with the
// scale its code stands for: the stream and the reconstruction are those of
// a request for 8, as a decoder can only dequantise with 8.
TEST_F(StreamTest, AScaleTheSyntaxCannotCarryIsCodedAsTheOneSent) {
  Build(64, 16);
  MFrame* reference = NewReference(kPictureI, 90);
  MFrame* picture = NewPicture(kPictureP, 0);
  MFrame* reconstruction = NewPicture(kPictureI, 0);
  const int w = params_.coded_width;
  const size_t luma = static_cast<size_t>(w) * params_.coded_height;
  estimator_->decide = [](MMacroblockInfo& mb, int) { ZeroForward(mb); };
  std::vector<uint8_t> streams[2];
  std::vector<uint8_t> reconstructions[2];
  const int requests[2] = {9, 8};
  for (int i = 0; i < 2; ++i) {
    ScriptedRateControl rc(&params_, &writer_);
    rc.scales.assign(4, requests[i]);
    stream_ = std::make_unique<MMpegStream>(&writer_, &rc, &params_, estimator_.get());
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 64; ++x)
        picture->planeY[y * w + x] = static_cast<uint8_t>(40 + ((x * 29 + y * 17) & 127));
    picture->forwardReference = reference;
    picture->reconstruction = reconstruction;
    picture->qScaleType = 0;
    std::memset(reconstruction->planeY, 0, luma);
    writer_.Reset(buffer_.data(), buffer_.size());
    ASSERT_EQ(stream_->EncodePicture(*picture), 0);
    EXPECT_EQ(picture->macroblocks[0].quantScale, 8) << requests[i];
    streams[i].assign(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(writer_.BytesStored()));
    reconstructions[i].assign(reconstruction->planeY, reconstruction->planeY + luma);
    stream_.reset();
  }
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(reconstructions[0], reconstructions[1]);
}

// A skip flag on a picture with nothing to predict from (an I picture, a P
// picture whose reference is missing) does not turn its slices into skipped
// ones, which would need a prediction: the picture is coded whole, intra.
TEST_F(StreamTest, SkipFlagOnAPictureWithNothingToPredictFromCodesItWhole) {
  Build(64, 32);
  for (const int type : {kPictureI, kPictureP}) {
    MFrame* picture = NewPicture(type, 90);
    picture->skipFlag = 1;
    estimator_->decide = [](MMacroblockInfo& mb, int) { ZeroForward(mb); };
    ASSERT_EQ(Encode(*picture), 0);
    for (int m = 0; m < 8; ++m) {
      EXPECT_EQ(picture->macroblocks[m].flags & MbIntra, MbIntra) << type << " " << m;
      EXPECT_EQ(picture->macroblocks[m].skipped, 0) << type << " " << m;
    }
  }
}

// The block operations equal their plain forms on random and saturating
// values (seed printed for a replay).
TEST(BlockOperations, EqualThePlainForms) {
  const uint32_t seed = 20261214;
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  constexpr int kStride = 24;
  std::vector<uint8_t> source(8 * kStride), prediction(8 * kStride), a(8 * kStride), b(8 * kStride);
  alignas(16) int16_t block[64], x[64], y[64];
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    for (auto& v : source) v = static_cast<uint8_t>(random());
    for (auto& v : prediction) v = static_cast<uint8_t>(round % 3 == 0 ? (random() & 1) * 255 : random());
    for (auto& v : block) {
      const int kind = static_cast<int>(random() % 4);
      v = static_cast<int16_t>(kind == 0 ? static_cast<int16_t>(random())
                                         : static_cast<int>(random() % 1024) - 512);
    }
    LoadBlock8x8(x, source.data(), kStride);
    LoadBlock8x8Plain(y, source.data(), kStride);
    ASSERT_EQ(0, std::memcmp(x, y, sizeof(x)));
    SubtractBlock8x8(x, source.data(), prediction.data(), kStride);
    SubtractBlock8x8Plain(y, source.data(), prediction.data(), kStride);
    ASSERT_EQ(0, std::memcmp(x, y, sizeof(x)));
    a = source;
    b = source;
    StoreBlock8x8(a.data(), block, kStride);
    StoreBlock8x8Plain(b.data(), block, kStride);
    ASSERT_EQ(a, b);
    AddBlock8x8(a.data(), prediction.data(), block, kStride);
    AddBlock8x8Plain(b.data(), prediction.data(), block, kStride);
    ASSERT_EQ(a, b);
  }
}

TEST(BlockOperations, FieldDctDecision) {
  uint8_t interlaced[16 * 16], smooth[16 * 16];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Two unrelated fields (as with motion between them).
      interlaced[16 * y + x] = static_cast<uint8_t>(((y & 1) ? x * 97 + y * 61 : x * 13 + y * 211) & 255);
      smooth[16 * y + x] = static_cast<uint8_t>(10 * y + x);
    }
  EXPECT_EQ(DecideFieldDctIntra(interlaced, 16), MbFieldDct);
  EXPECT_EQ(DecideFieldDctIntra(smooth, 16), 0);
  uint8_t flat[16 * 16];
  std::memset(flat, 7, sizeof(flat));
  EXPECT_EQ(DecideFieldDctInter(flat, flat, 16), MbFieldDct);  // no variance: nothing favours frame DCT
}

TEST(BlockOperations, Mpeg1InverseQuantisationMakesValuesOdd) {
  uint16_t flat[64];
  std::fill(std::begin(flat), std::end(flat), 16);
  int16_t intra[64] = {};
  intra[0] = 100;
  intra[1] = 1;    // 2 x 1 x 4 x 16 / 16 = 8 -> 7
  intra[2] = -1;   // -8 -> -7
  intra[3] = 255;  // far beyond: 2047
  DequantizeIntraMpeg1(intra, 8, flat);
  EXPECT_EQ(intra[0], 800);
  EXPECT_EQ(intra[1], 7);
  EXPECT_EQ(intra[2], -7);
  EXPECT_EQ(intra[3], 2040 - 1);  // 255 x 8 = 2040, made odd
  int16_t inter[64] = {};
  inter[0] = 1;   // (2 + 1) x 4 x 16 / 16 = 12 -> 11
  inter[5] = -2;  // (-4 - 1) x 4 = -20 -> -19
  inter[9] = 3;   // 7 x 4 = 28 -> 27
  DequantizeNonIntraMpeg1(inter, 8, flat);
  EXPECT_EQ(inter[0], 11);
  EXPECT_EQ(inter[5], -19);
  EXPECT_EQ(inter[9], 27);
  EXPECT_EQ(inter[63], 0);  // no mismatch control
  int16_t saturating[64] = {};
  saturating[4] = -255;
  DequantizeNonIntraMpeg1(saturating, 62, flat);
  EXPECT_EQ(saturating[4], -2048);
}

}  // namespace
