// The stream reader and the decoder buffer the rate tests rely on, on
// streams made of a real sequence header and pictures of chosen sizes.
#include "filters/video_encoder/engine/testing/stream_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "filters/video_encoder/engine/bit_writer.h"
#include "filters/video_encoder/engine/generic_stream.h"

namespace {

// A sequence header (6 Mbit/s, 112 x 16,384 bits, 29.97 Hz), then pictures
// whose units (the first with the header) take the given numbers of bytes.
std::vector<uint8_t> StreamOfUnits(const std::vector<int>& unitBytes, int64_t* headerBytes) {
  MEncoderParameters params;
  params.bit_rate = 6'000'000;
  params.Validate();
  std::vector<uint8_t> bytes(64);
  MBitWriter writer;
  writer.Reset(bytes.data(), bytes.size());
  MGenericStream(&writer, &params).WriteSequenceHeader();
  writer.Align();
  bytes.resize(writer.BytesStored());
  *headerBytes = static_cast<int64_t>(bytes.size());
  for (size_t k = 0; k < unitBytes.size(); ++k) {
    const size_t start = k == 0 ? 0 : bytes.size();
    const uint8_t header[8] = {0, 0, 1, 0, 0, static_cast<uint8_t>(k == 0 ? 0x0F : 0x17), 0xFF, 0xF8};
    bytes.insert(bytes.end(), header, header + 8);
    bytes.resize(start + static_cast<size_t>(unitBytes[k]), 0x55);
  }
  return bytes;
}

TEST(StreamCheck, ReadsDeclarationsAndUnitSizes) {
  int64_t headerBytes = 0;
  const std::vector<uint8_t> stream = StreamOfUnits({1000, 200, 300}, &headerBytes);
  video_test::StreamSummary s;
  ASSERT_TRUE(video_test::ReadStreamSummary(stream.data(), stream.size(), &s));
  EXPECT_EQ(s.width, 720);
  EXPECT_EQ(s.height, 480);
  EXPECT_EQ(s.frameRateCode, 4);
  EXPECT_EQ(s.bitRate, 6'000'000);
  EXPECT_EQ(s.vbvBits, 112 * 16'384);
  EXPECT_EQ(s.vbvDelay, 0xFFFF);
  ASSERT_EQ(s.pictures.size(), 3u);
  EXPECT_EQ(s.pictures[0].type, 1);
  EXPECT_EQ(s.pictures[1].type, 2);
  EXPECT_EQ(s.pictures[0].bits, 8000);
  EXPECT_EQ(s.pictures[1].bits, 1600);
  EXPECT_EQ(s.pictures[2].bits, 2400);
  EXPECT_NEAR(video_test::AchievedBitRate(s), 12000.0 / 3 * 30000 / 1001, 1e-6);
}

// Full buffer (1,835,008 bits) at the first picture, 200,200 bits a period.
TEST(StreamCheck, DecoderBufferUnderflowsExactlyWhenAPictureIsNotIn) {
  const int full = 1'835'008 / 8, period = 200'200 / 8;
  struct Case {
    std::vector<int> units;
    int underflows;
    int first;
  };
  for (const Case& c : {
           Case{{full, period, period, period}, 0, -1},               // each arrives just in time
           Case{{full, period + 1, period, period}, 3, 1},            // late by a byte, and it carries on
           Case{{full - period, 2 * period, period, period}, 0, -1},  // the buffer held it
           Case{{100, 100, full + 1, 100}, 1, 2},                     // more than the buffer can hold
       }) {
    int64_t headerBytes = 0;
    const std::vector<uint8_t> stream = StreamOfUnits(c.units, &headerBytes);
    video_test::StreamSummary s;
    ASSERT_TRUE(video_test::ReadStreamSummary(stream.data(), stream.size(), &s));
    const video_test::VbvResult r = video_test::RunVbv(s);
    EXPECT_EQ(r.underflows, c.underflows) << c.units[0] << " " << c.units[1] << " " << c.units[2];
    EXPECT_EQ(r.firstUnderflow, c.first);
  }
}

}  // namespace
