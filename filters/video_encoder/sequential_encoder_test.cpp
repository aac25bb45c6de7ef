/*
 * Drives an MSequentialEncoder over tiny 64x64 pictures and checks the coding order, picture
 * types, temporal references, decode times and reference links that reach its output callback.
 * CodeSequence fills each source frame with its own Y level and a start time of 1000 per picture,
 * submits them in display order, then calls Finish. The callback records each picture it is
 * handed, and a call without a picture is checked for the closing four-byte block. Order turns the
 * records into a string such as "I0 P3 B1 " so each test compares a whole group layout at once.
 */
#include "filters/video_encoder/sequential_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filters/video_encoder/frame.h"

namespace {

// Fields copied out of each frame the callback sees; the reference pointers are kept only as
// present or absent flags.
struct Coded {
  uint64_t number;
  int type;
  uint32_t temporalReference;
  bool hasDecodeTime;
  int64_t decodeTime;
  bool forward;
  bool backward;
};

// Codes `count` small pictures and records what the sink sees, in coding order.
std::vector<Coded> CodeSequence(MEncoderParameters& params, int count, bool* endSeen = nullptr) {
  // params is taken by reference so tests can read back what Validate or the encoder writes into
  // it, such as low_delay and coded_picture_count.
  params.horizontal_size = 64;
  params.vertical_size = 64;
  params.Validate();
  std::vector<Coded> coded;
  MSequentialEncoder encoder(&params, [&](const MFrame* picture, const uint8_t* data, size_t size) {
    if (!picture) {
      // A call without a picture counts as the end only if it carries exactly 4 bytes whose last
      // byte is 0xB7.
      if (endSeen) *endSeen = size == 4 && data[3] == 0xB7;
      return;
    }
    coded.push_back({picture->pictureNumber, picture->pictureType, picture->temporalReference,
                     picture->hasDecodeTime != 0, picture->decodeTime, picture->forwardReference != nullptr,
                     picture->backwardReference != nullptr});
  });
  for (int i = 0; i < count; ++i) {
    MFrame* picture = encoder.GetSourceFrame();
    EXPECT_NE(picture, nullptr);
    if (!picture) break;
    // memset keeps only the low byte of 16 * i, so picture 16 is filled with 0 again; the chroma
    // planes are a quarter of the Y plane's size.
    std::memset(picture->planeY, 16 * i, 64 * 64);
    std::memset(picture->planeU, 128, 32 * 32);
    std::memset(picture->planeV, 128, 32 * 32);
    picture->hasTime = 1;
    picture->startTime = 1000 * i;
    EXPECT_EQ(encoder.Submit(picture), 0);
  }
  EXPECT_EQ(encoder.Finish(), 0);
  return coded;
}

std::string Order(const std::vector<Coded>& coded) {
  std::string s;
  // pictureType 1, 2 and 3 index 'I', 'P' and 'B'; each entry ends with a space, so expected
  // strings do too.
  for (const Coded& c : coded) s += std::string(1, "IPB"[c.type - 1]) + std::to_string(c.number) + " ";
  return s;
}

TEST(SequentialEncoder, DefaultGroupOrderAndTemporalReferences) {
  MEncoderParameters params;
  const auto coded = CodeSequence(params, 18);
  EXPECT_EQ(Order(coded), "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I15 B13 B14 P17 B16 ");
  // Temporal references count display order inside a group: once I15 opens a new group, B13 is 0,
  // B14 is 1 and I15 is 2.
  const uint32_t expected[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11, 2, 0, 1, 4, 3};
  for (size_t i = 0; i < coded.size(); ++i) EXPECT_EQ(coded[i].temporalReference, expected[i]) << i;
  EXPECT_FALSE(coded[0].hasDecodeTime);
  EXPECT_TRUE(coded[1].hasDecodeTime);  // P3 carries B1's time
  EXPECT_EQ(coded[1].decodeTime, 1000);
  EXPECT_TRUE(coded[14].forward && coded[14].backward);  // open group: B13 predicts from P12 and I15
  EXPECT_EQ(params.coded_picture_count, 18u);
}

// With closed_gop set, the B pictures that lead a new group may only use the following anchor, so
// B13 has a backward reference and no forward one.
TEST(SequentialEncoder, ClosedGroupsPredictTheirLeadingBPicturesBackward) {
  MEncoderParameters params;
  params.closed_gop = 1;
  const auto coded = CodeSequence(params, 16);
  ASSERT_EQ(Order(coded), "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I15 B13 B14 ");
  EXPECT_FALSE(coded[14].forward);
  EXPECT_TRUE(coded[14].backward);
}

TEST(SequentialEncoder, EndOfStreamTurnsTheLastBPictureIntoAnAnchor) {
  MEncoderParameters params;
  bool end = false;
  const auto coded = CodeSequence(params, 9, &end);  // ... P6 B7 B8
  // Nine pictures end on P6 B7 B8, and B8 has no later anchor: it is coded as a P ahead of B7,
  // with temporal references 8 and then 7.
  EXPECT_EQ(Order(coded), "I0 P3 B1 B2 P6 B4 B5 P8 B7 ");
  EXPECT_EQ(coded[7].temporalReference, 8u);
  EXPECT_EQ(coded[8].temporalReference, 7u);
  EXPECT_TRUE(end);
}

TEST(SequentialEncoder, OnePictureGroupsAreAllIntra) {
  MEncoderParameters params;
  params.N = 1;
  params.M = 1;
  const auto coded = CodeSequence(params, 4);
  EXPECT_EQ(Order(coded), "I0 I1 I2 I3 ");
}

TEST(SequentialEncoder, LowDelayGroupsHaveNoBPictures) {
  MEncoderParameters params;
  params.N = 30;
  params.M = 1;
  const auto coded = CodeSequence(params, 5);
  EXPECT_EQ(params.low_delay, 1);
  EXPECT_EQ(Order(coded), "I0 P1 P2 P3 P4 ");
}

}  // namespace
