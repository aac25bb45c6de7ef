#include "filters/video_encoder/engine/rate_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "filters/video_encoder/engine/frame.h"

namespace {

TEST(MapQuantiser, LinearAndNonLinear) {
  MFrame picture(nullptr);
  picture.qScaleType = 1;
  const int nonLinear[][2] = {{9, 8}, {27, 28}, {30, 32}, {91, 96}, {200, 112}, {0, 1}, {7, 7}, {112, 112}};
  for (const auto& c : nonLinear) EXPECT_EQ(MapQuantiser(picture, c[0]), c[1]) << c[0];
  picture.qScaleType = 0;
  const int linear[][2] = {{1, 2}, {9, 8}, {70, 62}, {62, 62}, {2, 2}};
  for (const auto& c : linear) EXPECT_EQ(MapQuantiser(picture, c[0]), c[1]) << c[0];
}

class RateControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params_.Validate();
    buffer_.resize(1 << 20);
    writer_.Reset(buffer_.data(), buffer_.size());
    records_.resize(static_cast<size_t>(params_.mb_width * params_.mb_rows));
    picture_.macroblocks = records_.data();
  }
  void WriteBits(int64_t bits) {
    for (; bits >= 32; bits -= 32) writer_.PutBits(0x55555555, 32);
    writer_.PutBits(0, static_cast<int>(bits));
  }

  MEncoderParameters params_;
  std::vector<uint8_t> buffer_;
  MBitWriter writer_;
  std::vector<MMacroblockInfo> records_;
  MFrame picture_{nullptr};
};

TEST_F(RateControlTest, DummyScalesPerPictureType) {
  MDummyRateControl rc(&params_, &writer_, 4, 8, 12);
  for (uint32_t qScaleType : {0u, 1u}) {
    picture_.qScaleType = qScaleType;
    for (const int type : {kPictureI, kPictureP, kPictureB}) {
      picture_.pictureType = type;
      rc.PreparePicture(picture_);
      EXPECT_EQ(rc.PictureQuantiser(picture_), 4 * type);
      EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 4 * type);
    }
  }
  EXPECT_FALSE(rc.NeedsActivity());
  rc.SetVbvDelay(picture_);
  EXPECT_EQ(picture_.vbvDelay, 0xFFFFu);
}

TEST_F(RateControlTest, FirstGopTargetAtDefaults) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop((params_.N - 1) / params_.M, params_.N - (params_.N - 1) / params_.M - 1);
  EXPECT_EQ(rc.ITarget(), 559'085);
}

TEST_F(RateControlTest, ActivitySpreadsQuantiserBetweenLimits) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  picture_.pictureType = kPictureP;
  picture_.qScaleType = 0;
  rc.BeginPicture(picture_);
  rc.PreparePicture(picture_);  // quality level 6: P levels 5..10
  EXPECT_EQ(rc.PictureQuantiser(picture_), 15);
  records_[0].activity = 4'000'000;                    // the mean of the reference activity
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 14);  // 15, rounded down to even
  records_[1].activity = 0;
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 1), 10);
  records_[2].activity = 400'000'000;
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 2), 20);
}

TEST_F(RateControlTest, IPictureEmergencyLimits) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  picture_.pictureType = kPictureI;
  picture_.qScaleType = 1;
  rc.BeginPicture(picture_);
  rc.PreparePicture(picture_);
  records_[0].activity = 4'000'000;
  WriteBits(720'000);
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 44);  // 42 lies in the non-linear range of 44
  WriteBits(48'000);
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 56);
  EXPECT_EQ(rc.EmergencyCount(), 1);
  EXPECT_EQ(picture_.skipFlag, 0);  // an I picture is never skipped
  rc.EndPicture(picture_);
  // The next non-I picture is coded skipped.
  MFrame next(nullptr);
  next.pictureType = kPictureB;
  rc.BeginPicture(next);
  EXPECT_EQ(next.skipFlag, 1);
  EXPECT_EQ(rc.EmergencyCount(), 0);
}

TEST_F(RateControlTest, PPictureOverflowSkipsTheRest) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  picture_.pictureType = kPictureP;
  rc.BeginPicture(picture_);
  rc.PreparePicture(picture_);
  WriteBits(620'000);
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 48);
  EXPECT_EQ(picture_.skipFlag, 0);
  WriteBits(50'000);
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 56);
  EXPECT_EQ(picture_.skipFlag, 1);
}

TEST_F(RateControlTest, LargeRecentPicturesSkipTheNextThree) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  picture_.pictureType = kPictureP;
  for (int i = 0; i < 6; ++i) {
    rc.BeginPicture(picture_);
    picture_.skipFlag = 0;
    rc.PreparePicture(picture_);
    WriteBits(i < 5 ? 933'333 : 5'600'000 - 5 * 933'333);
    rc.EndPicture(picture_);
  }
  EXPECT_EQ(rc.EmergencyCount(), 3);
  int skipped = 0;
  for (int i = 0; i < 4; ++i) {
    MFrame next(nullptr);
    next.pictureType = kPictureB;
    rc.BeginPicture(next);
    skipped += next.skipFlag;
  }
  EXPECT_EQ(skipped, 3);
}

// The next group's I target follows the measured P/B-to-I ratios and the
// carry the I picture left (only a positive carry is added).
TEST_F(RateControlTest, NextGroupTargetFromMeasuredSizesAndCarry) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  ASSERT_EQ(rc.ITarget(), 559'085);
  const auto code = [&](int type, int64_t bits) {
    picture_.pictureType = type;
    rc.BeginPicture(picture_);
    rc.PreparePicture(picture_);
    WriteBits(bits);
    rc.EndPicture(picture_);
  };
  code(kPictureI, 400'000);
  EXPECT_EQ(rc.Carry(), (559'085 - 400'000) / 2);  // 79,542
  code(kPictureP, 200'000);
  code(kPictureP, 100'000);  // P size: the mean of the two, 150,000
  code(kPictureB, 50'000);
  rc.StartGop(4, 10);
  // rP = 150,000 x 1024 / 400,000 = 384, rB = 128; budget 3,074,969.
  EXPECT_EQ(rc.ITarget(), 3'074'969LL * 1024 / (384 * 4 + 128 * 10 + 1024) + 79'542);

  // An I picture far over its target: the carry goes negative, limited by
  // each later picture's size, and is not added to the next target.
  code(kPictureI, 2'000'000);
  EXPECT_EQ(rc.Carry(), (899'533 + 79'542 - 2'000'000) / 2);
  code(kPictureB, 10'000);
  EXPECT_EQ(rc.Carry(), -10'000);
  code(kPictureP, 10'000);
  rc.StartGop(4, 10);
  // rP = 10,000 x 1024 / 2,000,000 = 5, rB = 5.
  EXPECT_EQ(rc.ITarget(), 3'074'969LL * 1024 / (5 * 4 + 5 * 10 + 1024));
}

TEST_F(RateControlTest, EmergencyTiersOfTheSixPictureWindow) {
  struct Case {
    int64_t sum;
    int expected;
  };
  for (const Case& c : {Case{3'621'888, 0}, Case{3'621'889, 1}, Case{4'607'999, 1}, Case{4'608'000, 2},
                        Case{5'529'599, 2}, Case{5'529'600, 3}}) {
    SCOPED_TRACE(c.sum);
    SetUp();
    CProfRC rc(&params_, &writer_);
    rc.Init();
    rc.StartGop(4, 10);
    picture_.pictureType = kPictureP;
    for (int i = 0; i < 6; ++i) {
      rc.BeginPicture(picture_);
      picture_.skipFlag = 0;
      rc.PreparePicture(picture_);
      WriteBits(i < 5 ? 600'000 : c.sum - 5 * 600'000);
      rc.EndPicture(picture_);
      if (i < 5) {
        ASSERT_EQ(rc.EmergencyCount(), 0);
      }
    }
    EXPECT_EQ(rc.EmergencyCount(), c.expected);
  }
}

// The bit model's offset k6 x macroblocks x 7,400 is a signed 32-bit
// product: at 396 macroblocks it stays positive, at 1,350 it wraps negative
// and every prediction grows by the wrapped amount over k8 x macroblocks.
TEST_F(RateControlTest, BitModelOffsetIsASigned32BitProduct) {
  struct Case {
    int width, height;
    int level;
    int64_t predicted;
  };
  for (const Case& c : {Case{720, 480, 6, 381'335}, Case{720, 480, 0, 157'059}, Case{720, 480, 10, 1'069'876},
                        Case{352, 288, 6, 141'721}, Case{352, 288, 10, 398'441}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " row " << c.level);
    params_.horizontal_size = c.width;
    params_.vertical_size = c.height;
    params_.Validate();
    CProfRC rc(&params_, &writer_);
    const int64_t mbCount = params_.mb_width * params_.mb_rows;
    EXPECT_EQ(rc.PredictedBits(c.level, mbCount * 4'000'000), c.predicted);
  }
}

// The first I picture at the defaults: the model's row nearest to the
// 559,085-bit target is 7, and the level moves halfway there from 6.
TEST_F(RateControlTest, FirstIPictureMovesHalfwayToTheModelsRow) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  const int64_t activity = int64_t{params_.mb_width} * params_.mb_rows * 4'000'000;
  EXPECT_EQ(rc.ChooseLevel(activity, rc.ITarget()), 7);
  picture_.pictureType = kPictureI;
  rc.BeginPicture(picture_);
  rc.PreparePicture(picture_);
  EXPECT_EQ(rc.QualityLevel(), 7);
  EXPECT_EQ(rc.PictureQuantiser(picture_), 3 + 7);
}

// A picture's overspend does not move the quantisers of the pictures after
// it (only the next group's I target, through the carry and the measured
// ratios, and the emergency limits do).
TEST_F(RateControlTest, OverspendLeavesLaterQuantisersToTheRow) {
  const int64_t planP = 559'085 * 512 / 1024;
  picture_.qScaleType = 0;
  picture_.pictureType = kPictureP;
  // The picture before passed no activity: the reference is 0 and every
  // macroblock takes the row's P scale 2 x 5 = 10.
  for (const int64_t spend : {planP, planP + 400'000, planP - 200'000}) {
    SCOPED_TRACE(spend);
    SetUp();
    CProfRC rc(&params_, &writer_);
    rc.Init();
    rc.StartGop(4, 10);
    rc.BeginPicture(picture_);
    rc.PreparePicture(picture_);
    WriteBits(spend);
    rc.EndPicture(picture_);
    rc.BeginPicture(picture_);
    rc.PreparePicture(picture_);
    EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 10);
    EXPECT_EQ(rc.MacroblockQuantiser(picture_, 2 * params_.mb_width), 10);
  }
}

// The row an I picture chooses depends on the model alone: what earlier I
// pictures took does not change it.
TEST_F(RateControlTest, RowChoiceDependsOnTheModelAlone) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  const int64_t activity = 2'100'000'000;
  for (int i = 0; i < 2; ++i) {
    for (int row = 0; row < kQualityLevels; ++row)
      EXPECT_EQ(rc.ChooseLevel(activity, rc.PredictedBits(row, activity)), row) << row;
    picture_.pictureType = kPictureI;
    rc.BeginPicture(picture_);
    rc.PreparePicture(picture_);
    records_[0].activity = static_cast<int32_t>(activity);
    rc.MacroblockQuantiser(picture_, 0);
    WriteBits(600'000);
    rc.EndPicture(picture_);
  }
}

// The decoder buffer at the declared rate and size: full at the start, each
// picture taken out when due, a picture period of arrivals between two, never
// above its capacity.
TEST_F(RateControlTest, DecoderBufferFollowsTheDeclaredRate) {
  CProfRC rc(&params_, &writer_);
  rc.Init();
  rc.StartGop(4, 10);
  const int64_t capacity = 112 * 16'384;
  const int64_t perPicture = 6'144'000LL * 1001 / 30001;  // mode 4: the declared rate is bit_rate
  EXPECT_EQ(rc.DecoderBufferFullness(), capacity);
  picture_.pictureType = kPictureP;
  const auto code = [&](int64_t bits) {
    rc.BeginPicture(picture_);
    rc.PreparePicture(picture_);
    WriteBits(bits);
    rc.EndPicture(picture_);
  };
  code(1'000'000);
  EXPECT_EQ(rc.DecoderBufferFullness(), capacity - 1'000'000 + perPicture);
  code(100'000);
  EXPECT_EQ(rc.DecoderBufferFullness(), capacity - 1'100'000 + 2 * perPicture);
  code(10'000);
  EXPECT_EQ(rc.DecoderBufferFullness(), capacity - 1'110'000 + 3 * perPicture);
  for (int i = 0; i < 3; ++i) code(10'000);
  EXPECT_EQ(rc.DecoderBufferFullness(), capacity);
}

// A P or B picture that would not be wholly in the decoder buffer when due
// skips its remaining slices at the coarsest scale; an I picture only takes
// the coarsest scale.
TEST_F(RateControlTest, DecoderBufferLimitSkipsTheRestOfAPicture) {
  const int64_t capacity = 112 * 16'384;
  const int64_t perPicture = 6'144'000LL * 1001 / 30001;  // mode 4: the declared rate is bit_rate
  for (const int type : {kPictureP, kPictureB, kPictureI}) {
    for (const int64_t below : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", " << below << " bit below the limit");
      SetUp();
      CProfRC rc(&params_, &writer_);
      rc.Init();
      rc.StartGop(4, 10);
      picture_.pictureType = kPictureP;
      rc.BeginPicture(picture_);
      rc.PreparePicture(picture_);
      WriteBits(1'500'000);  // leaves the buffer low for the next picture
      rc.EndPicture(picture_);
      const int64_t fullness = capacity - 1'500'000 + perPicture;
      ASSERT_EQ(rc.DecoderBufferFullness(), fullness);
      MFrame next(nullptr);
      next.macroblocks = records_.data();
      next.pictureType = type;
      next.qScaleType = 1;
      rc.BeginPicture(next);
      rc.PreparePicture(next);
      // 30 rows of skipped slices must still fit, a quarter picture period kept.
      WriteBits(fullness - perPicture / 4 - 30 * 64 - below);
      const int scale = rc.MacroblockQuantiser(next, 0);
      EXPECT_EQ(next.skipFlag, type != kPictureI && below == 0);
      EXPECT_EQ(scale, 112);  // already past what 1,350 coded macroblocks need
      // Nearly empty: the scale of the row and the factor only.
      SetUp();
      CProfRC calm(&params_, &writer_);
      calm.Init();
      calm.StartGop(4, 10);
      calm.BeginPicture(next);
      next.skipFlag = 0;
      calm.PreparePicture(next);
      EXPECT_LT(calm.MacroblockQuantiser(next, 0), 112);
      EXPECT_EQ(next.skipFlag, 0);
    }
  }
}

TEST_F(RateControlTest, ConstantQualityClampsItsLevel) {
  params_.quality_level = 42;  // beyond the table
  MConstQualityRateControl rc(&params_, &writer_);
  rc.Init();
  picture_.pictureType = kPictureI;
  picture_.qScaleType = 0;
  rc.PreparePicture(picture_);
  EXPECT_EQ(rc.PictureQuantiser(picture_), 2);
  records_[0].activity = 0;
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 2);  // row 10: I levels 1..3
  records_[0].activity = 400'000'000;
  EXPECT_EQ(rc.MacroblockQuantiser(picture_, 0), 6);
}

TEST(SceneChangeDetector, UniformGreySequence) {
  MEncoderParameters params;
  params.Validate();
  std::vector<uint8_t> luma(720 * 480, 128);
  MFrame picture(nullptr);
  picture.width = 720;
  picture.height = 480;
  picture.planeY = luma.data();
  CSceneChangeDetector detector(720, 480);
  EXPECT_EQ(detector.Detect(picture), 1);  // against the empty histogram
  EXPECT_EQ(detector.Detect(picture), 0);
  std::fill(luma.begin(), luma.end(), 30);
  EXPECT_EQ(detector.Detect(picture), 1);  // a cut
}

}  // namespace
