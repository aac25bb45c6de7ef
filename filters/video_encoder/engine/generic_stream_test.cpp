#include "filters/video_encoder/engine/generic_stream.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/motion_estimator.h"
#include "filters/video_encoder/engine/mpeg_stream.h"
#include "filters/video_encoder/engine/rate_control.h"

// Allocation failure on demand: allocations made with new (std::nothrow) on
// this thread fail once the countdown reaches 0, as they do when memory runs
// out. ThreadSanitizer's runtime defines that operator itself (it cannot be
// replaced there), so the tests that use it are skipped under it.
#if defined(__SANITIZE_THREAD__)
#define TVB_STREAM_TEST_FAILING_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TVB_STREAM_TEST_FAILING_NEW 0
#endif
#endif
#ifndef TVB_STREAM_TEST_FAILING_NEW
#define TVB_STREAM_TEST_FAILING_NEW 1
#endif

#if TVB_STREAM_TEST_FAILING_NEW
namespace {
// Allocations still to succeed before one fails; negative: none fails.
thread_local int t_nothrowNewsBeforeFailure = -1;
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_nothrowNewsBeforeFailure >= 0 && t_nothrowNewsBeforeFailure-- == 0) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
#endif

namespace {

class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { writer_.Reset(buf_.data(), buf_.size()); }
  std::vector<uint8_t> Bytes() {
    writer_.Align();
    return std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<long>(writer_.BytesStored()));
  }
  MEncoderParameters params_;
  MBitWriter writer_;
  MGenericStream stream_{&writer_, &params_};
  MFrame picture_{nullptr};

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1024);
};

TEST_F(HeaderTest, DefaultSequenceHeader) {
  params_.max_bit_rate = 9'800'000;
  params_.Validate();
  EXPECT_EQ(params_.max_bit_rate, 6'144'000u);  // mode 4: the mean rate
  stream_.WriteSequenceHeader();
  EXPECT_EQ(Bytes(),
            (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0x0F, 0x00, 0x23, 0x80}));
}

TEST_F(HeaderTest, SequenceExtensionOfDefaults) {
  params_.Validate();
  stream_.WriteSequenceExtension();
  const auto b = Bytes();
  ASSERT_EQ(b.size(), 10u);
  // id 1, profile_and_level 0x48, progressive_sequence 0, chroma 4:2:0.
  EXPECT_EQ(b[4], 0x14);
  EXPECT_EQ(b[5], 0x82);
  EXPECT_EQ(b[6], 0x00);
}

// Every field of both extensions at the defaults, packed by hand from
// ISO/IEC 13818-2 6.2.2.3 and 6.2.2.4.
TEST_F(HeaderTest, ExtensionsOfDefaultsFieldByField) {
  params_.Validate();
  stream_.WriteSequenceExtension();
  stream_.WriteSequenceDisplayExtension();
  // Sequence: id 1, 0x48, progressive_sequence 0, chroma 01, size
  // extensions 0, bit_rate_extension 0, marker, vbv extension 0, low_delay 0,
  // frame_rate_extension 0 / 0. Display: id 2, video_format 2, colour
  // description 1, primaries / transfer / matrix 5, 720, marker, 480.
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0, 0, 1,    0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00, 0,
                                           0, 1, 0xB5, 0x25, 0x05, 0x05, 0x05, 0x0B, 0x42, 0x0F, 0x00}));
}

TEST_F(HeaderTest, PictureHeaderFCodeFieldsByType) {
  params_.Validate();
  picture_.temporalReference = 5;
  picture_.vbvDelay = 0xFFFF;
  picture_.motion.forward_h_fcode = 4;
  picture_.motion.forward_v_fcode = 3;
  picture_.motion.backward_h_fcode = 2;
  picture_.motion.backward_v_fcode = 1;
  struct Case {
    int type;
    std::vector<uint8_t> header;  // after the start code
    uint8_t fcodes[2];            // f_code[0][0..1], f_code[1][0..1]
  };
  // P and B: full_pel 0 and f_code 7 per direction; the extension carries
  // the real f_codes, 15 for the directions a picture type does not have.
  for (const Case& c : {Case{kPictureI, {0x01, 0x4F, 0xFF, 0xF8}, {0xFF, 0xFF}},
                        Case{kPictureP, {0x01, 0x57, 0xFF, 0xFB, 0x80}, {0x43, 0xFF}},
                        Case{kPictureB, {0x01, 0x5F, 0xFF, 0xFB, 0xB8}, {0x43, 0x21}}}) {
    SCOPED_TRACE(c.type);
    SetUp();
    picture_.pictureType = static_cast<uint32_t>(c.type);
    stream_.WritePictureHeader(picture_);
    const auto b = Bytes();
    ASSERT_EQ(b.size(), 4 + c.header.size() + 9);
    EXPECT_EQ((std::vector<uint8_t>(b.begin() + 4, b.begin() + 4 + static_cast<long>(c.header.size()))),
              c.header);
    const uint8_t* e = b.data() + 4 + c.header.size();
    EXPECT_EQ((std::vector<uint8_t>(e, e + 4)), (std::vector<uint8_t>{0, 0, 1, 0xB5}));
    EXPECT_EQ((e[4] << 4 | e[5] >> 4) & 0xFF, c.fcodes[0]);
    EXPECT_EQ((e[5] << 4 | e[6] >> 4) & 0xFF, c.fcodes[1]);
  }
}

TEST_F(HeaderTest, CodedHeightAndBitRateRounding) {
  struct Case {
    int vertical;
    uint64_t maxRate;
    uint32_t expectedHeight;
    uint32_t expectedRate;
  };
  for (const Case c : {Case{486, 6'656'000, 496, 16'640}, Case{480, 6'656'001, 480, 16'641}}) {
    params_.vertical_size = c.vertical;
    params_.profile = 8;  // 720 x 486 at 29.97 Hz is beyond Main level's sample rate
    params_.bit_rate = c.maxRate;
    params_.max_bit_rate = c.maxRate;
    params_.Validate();
    SetUp();
    stream_.WriteSequenceHeader();
    const auto b = Bytes();
    EXPECT_EQ(((b[5] & 0xF) << 8) | b[6], c.expectedHeight);
    EXPECT_EQ((b[8] << 10) | (b[9] << 2) | (b[10] >> 6), c.expectedRate);
  }
}

TEST_F(HeaderTest, MatricesFollowInZigzagOrder) {
  params_.SelectMatrices(2);
  params_.Validate();
  stream_.WriteSequenceHeader();
  const auto b = Bytes();
  ASSERT_EQ(b.size(), 12u + 128u);
  // load_intra_quantiser_matrix is the last bit of byte 11, the first entry
  // (8) follows in the next 8 bits.
  EXPECT_EQ(b[11] & 0x03, 0x03 & ((1 << 1) | (8 >> 7)));
  EXPECT_EQ(((b[11] & 1) << 7) | (b[12] >> 1), 8);
}

TEST_F(HeaderTest, OddMacroblockRowsAreCodedProgressive) {
  params_.vertical_size = 486;  // 31 macroblock rows
  params_.profile = 8;
  params_.Validate();
  EXPECT_EQ(params_.progressive_sequence, 0);
  EXPECT_TRUE(CodedProgressiveSequence(params_));
  picture_.progressiveFrame = 0;
  picture_.framePredFrameDct = 0;
  MGenericStream::ConformPicture(params_, picture_);
  EXPECT_EQ(picture_.progressiveFrame, 1u);
  EXPECT_EQ(picture_.framePredFrameDct, 1u);
  EXPECT_EQ(picture_.topFieldFirst, 0u);  // no repeat in a progressive sequence: top_field_first 0
  // The sequence extension says so: with 0 a decoder would look for
  // 2 x ceil(496 / 32) = 32 rows of macroblocks.
  stream_.WriteSequenceExtension();
  EXPECT_EQ(Bytes()[5] & 0x08, 0x08);  // progressive_sequence
  params_.vertical_size = 480;
  params_.Validate();
  EXPECT_FALSE(CodedProgressiveSequence(params_));
  SetUp();
  stream_.WriteSequenceExtension();
  EXPECT_EQ(Bytes()[5] & 0x08, 0x00);
}

TEST_F(HeaderTest, TimeCodes) {
  struct Case {
    int64_t time;
    MTimeCode expected;
  };
  for (const Case& c : {Case{10'000'000, {0, 0, 1, 0}}, Case{10'333'667, {0, 0, 1, 1}},
                        Case{36'000'000'000LL + 610'000'000LL, {1, 1, 1, 0}}}) {
    const MTimeCode tc = TimeCodeFromTime(c.time, 30001);
    EXPECT_EQ(tc.hours, c.expected.hours);
    EXPECT_EQ(tc.minutes, c.expected.minutes);
    EXPECT_EQ(tc.seconds, c.expected.seconds);
    EXPECT_EQ(tc.pictures, c.expected.pictures) << c.time;
  }
  const MTimeCode n = TimeCodeFromCount(1800, 30001);
  EXPECT_EQ(n.minutes, 1);
  EXPECT_EQ(n.seconds, 0);
  EXPECT_EQ(n.pictures, 0);
  EXPECT_EQ((MTimeCode{1, 2, 3, 4}.Field()), (1u << 19) | (2u << 13) | (1u << 12) | (3u << 6) | 4u);
}

TEST_F(HeaderTest, GopHeaderPrefersDecodeTimeThenStartTimeThenCount) {
  params_.Validate();
  picture_.hasTime = 1;
  picture_.startTime = 20'000'000;
  picture_.hasDecodeTime = 1;
  picture_.decodeTime = 10'000'000;
  stream_.WriteGopHeader(picture_, true);
  auto b = Bytes();
  ASSERT_EQ(b.size(), 8u);
  uint32_t field = (uint32_t{b[4]} << 17) | (uint32_t{b[5]} << 9) | (uint32_t{b[6]} << 1) | (b[7] >> 7);
  EXPECT_EQ(field, (MTimeCode{0, 0, 1, 0}.Field()));
  EXPECT_EQ((b[7] >> 6) & 1, 1);  // closed_gop
  EXPECT_EQ((b[7] >> 5) & 1, 0);  // broken_link

  SetUp();
  picture_.hasTime = 0;
  picture_.hasDecodeTime = 0;
  picture_.pictureNumber = 1802;
  picture_.temporalReference = 2;
  stream_.WriteGopHeader(picture_, false);
  b = Bytes();
  field = (uint32_t{b[4]} << 17) | (uint32_t{b[5]} << 9) | (uint32_t{b[6]} << 1) | (b[7] >> 7);
  EXPECT_EQ(field, (MTimeCode{0, 1, 0, 0}.Field()));
}

TEST_F(HeaderTest, PesHeaderTimes) {
  stream_.WritePesHeader(10'000'000, 0, kPesPts);
  auto b = Bytes();
  ASSERT_EQ(b.size(), 14u);
  EXPECT_EQ(b[6], 0x80);
  EXPECT_EQ(b[7], 0x80);
  EXPECT_EQ(b[8], 5);
  // PTS 90,000 = 0x15F90 with prefix 0010.
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 9, b.end())),
            (std::vector<uint8_t>{0x21, 0x00, 0x05, 0xBF, 0x21}));

  SetUp();
  // PTS 0x1_2345_6789 (bit 32 set, past the 32-bit wrap of the 90 kHz
  // clock), DTS 60,000; ISO/IEC 13818-1 2.4.3.7 field by field.
  stream_.WritePesHeader(542'968'705'000LL, 6'666'667, kPesPtsDts);
  b = Bytes();
  EXPECT_EQ(b, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xC0, 10, 0x39, 0x8D, 0x15,
                                     0xCF, 0x13, 0x11, 0x00, 0x03, 0xD4, 0xC1}));
}

// 100 ns to 90 kHz truncates toward zero: a time before zero counts down
// from 2^33, as the 33-bit clock does; a time of 231 days (where
// x 90,000 no longer fits 64 bits) is still 1,800,000,000,000 ticks.
TEST_F(HeaderTest, PesTimesBeforeZeroAndAfterMonths) {
  struct Case {
    int64_t time;
    std::vector<uint8_t> field;  // PTS with prefix 0010
  };
  for (const Case& c : {Case{-1, {0x21, 0x00, 0x01, 0x00, 0x01}},
                        Case{-10'000'000, {0x2F, 0xFF, 0xFB, 0x40, 0xE1}},  // 2^33 - 90,000
                        Case{200'000'000'000'000LL, {0x29, 0x61, 0x71, 0xA0, 0x01}}}) {
    SCOPED_TRACE(c.time);
    SetUp();
    stream_.WritePesHeader(c.time, 0, kPesPts);
    const auto b = Bytes();
    ASSERT_EQ(b.size(), 14u);
    EXPECT_EQ((std::vector<uint8_t>(b.begin() + 9, b.end())), c.field);
  }
}

TEST_F(HeaderTest, PictureCodingExtensionConformance) {
  params_.Validate();
  picture_.pictureType = kPictureP;
  picture_.motion.forward_h_fcode = 4;
  picture_.motion.forward_v_fcode = 3;
  picture_.progressiveFrame = 0;
  picture_.framePredFrameDct = 0;
  picture_.repeatFirstField = 1;  // not allowed on an interlaced frame of an interlaced sequence
  stream_.WritePictureHeader(picture_);
  const auto b = Bytes();
  // Picture header: 4 bytes + 10+3+16+1+3+1 bits = 9 bytes; the extension follows.
  ASSERT_EQ(b.size(), 9u + 9u);
  const uint8_t* e = b.data() + 9;
  EXPECT_EQ(e[4], 0x84);  // id 8, f_code[0][0] 4
  EXPECT_EQ(e[5], 0x3F);  // f_code[0][1] 3, f_code[1][0] 15
  EXPECT_EQ(e[6], 0xF7);  // f_code[1][1] 15, intra_dc_precision 1, picture_structure 3
  // tff 1, fpfd 0, cmv 0, q_scale_type 1, intra_vlc 0, alternate 1, rff 0, chroma_420_type 0
  EXPECT_EQ(e[7], 0x94);
  EXPECT_EQ(e[8], 0x00);  // progressive_frame 0, composite 0
  EXPECT_EQ(picture_.repeatFirstField, 0u);
}

TEST_F(HeaderTest, Mpeg1PictureHasNoMpeg2OnlySyntax) {
  params_.mpeg1 = 1;
  params_.pel_aspect_ratio = 12;
  params_.Validate();
  picture_.pictureType = kPictureB;
  picture_.qScaleType = 1;
  picture_.intraVlcFormat = 1;
  picture_.motion.forward_h_fcode = 3;
  picture_.motion.backward_h_fcode = 2;
  stream_.WritePictureHeaderMpeg1(picture_);
  const auto b = Bytes();
  ASSERT_EQ(b.size(), 9u);
  EXPECT_EQ(picture_.qScaleType, 0u);
  EXPECT_EQ(picture_.intraVlcFormat, 0u);
  // After 10+3+16 bits: 0 011 0 010 0
  EXPECT_EQ(((b[7] & 0x07) << 6) | (b[8] >> 2), 0b0'011'0'010'0 >> 0);
}

TEST_F(HeaderTest, UserDataAndSequenceEnd) {
  const uint8_t mark = 'x';
  stream_.WriteUserData(&mark, 1);
  stream_.WriteSequenceEnd();
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0, 0, 1, 0xB2, 0x54, 0x56, 0x42, 0x31, 'x', 0, 0, 1, 0xB7}));
}

TEST_F(HeaderTest, MarkByteCyclesThroughTheText) {
  std::snprintf(params_.mark_text, sizeof(params_.mark_text), "AB");
  params_.coded_picture_count = 0;
  EXPECT_EQ(MGenericStream::MarkByte(params_), 'A');
  params_.coded_picture_count = 3;
  EXPECT_EQ(MGenericStream::MarkByte(params_), 'B');
  params_.mark_text[0] = 0;
  EXPECT_EQ(MGenericStream::MarkByte(params_), ' ');
}

// A stream whose quantiser or per-slice prediction strips cannot be had is
// not built: its tables would be prepared through a null quantiser, or its
// first slice would have no strip to predict into. The quantiser is the
// first allocation of a construction, the first strip the second.
TEST(StreamConstruction, ThrowsWhenTheQuantiserOrThePredictionStripsCannotBeHad) {
#if !TVB_STREAM_TEST_FAILING_NEW
  GTEST_SKIP() << "new (std::nothrow) cannot be made to fail under ThreadSanitizer";
#else
  MEncoderParameters params;
  params.Validate();
  MBitWriter writer;
  MZeroMotionEstimator estimator(&params);
  MDummyRateControl rateControl(&params, &writer, 4, 8, 12);
  // Built once first: what the process sets up on first use is in place.
  { MMpegStream built(&writer, &rateControl, &params, &estimator); }
  struct Case {
    int succeeding;
    const char* message;
  };
  for (const Case& c :
       {Case{0, "Unable to create the quantiser"}, Case{1, "Unable to allocate the prediction frames"}}) {
    SCOPED_TRACE(c.message);
    t_nothrowNewsBeforeFailure = c.succeeding;
    try {
      MMpegStream stream(&writer, &rateControl, &params, &estimator);
      ADD_FAILURE() << "built";
    } catch (const MMpegEncoderException& e) {
      EXPECT_STREQ(e.Message(), c.message);
    }
    EXPECT_EQ(t_nothrowNewsBeforeFailure, -1);  // the one refused was the last asked for
    t_nothrowNewsBeforeFailure = -1;
  }
#endif
}

}  // namespace
