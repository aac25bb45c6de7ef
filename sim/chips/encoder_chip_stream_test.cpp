#include "sim/chips/encoder_chip_stream.h"

#include <gtest/gtest.h>

#include "sim/chips/testing/av_stream_check.h"
#include "tests/support/scoped_temp_dir.h"

namespace sim {
namespace {

constexpr SimTime kSecond = 1'000'000'000;

// The stream tables the variant-0 driver loads (program 1: video 0x100,
// audio 0x103, PCR 0x104).
const std::vector<std::vector<uint8_t>> kTables = {
    {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00, 0x00,
     0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE0, 0x20, 0xD3, 0x6A, 0xF0, 0xAC},
    {0x47, 0x40, 0x20, 0x10, 0x00, 0x02, 0xB0, 0x23, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x04,
     0xF0, 0x0C, 0x0B, 0x02, 0x40, 0x1F, 0x10, 0x06, 0xC0, 0x6B, 0x6C, 0xC0, 0x06, 0x00, 0x02,
     0xE1, 0x00, 0xF0, 0x00, 0x03, 0xE1, 0x03, 0xF0, 0x00, 0x12, 0x2F, 0xE9, 0x89},
};

std::vector<uint8_t> PullAll(SyntheticAvStream& s) {
  std::vector<uint8_t> out(s.Available());
  out.resize(s.Pull(out.data(), out.size()));
  return out;
}

// The payloads of a wrapped stream, headers dropped (every packet whole).
std::vector<uint8_t> Unwrap(const std::vector<uint8_t>& wrapped) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at + 188 <= wrapped.size(); at += 188) {
    EXPECT_EQ(wrapped[at], 0x47);
    out.insert(out.end(), wrapped.begin() + long(at + 4), wrapped.begin() + long(at + 188));
  }
  return out;
}

struct Case {
  const char* name;
  StreamContainer container;
  uint32_t width, height;
  bool rate30;
  uint64_t muxRate;
  uint32_t audioRate;
};

class SyntheticStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(SyntheticStreamTest, DecodesWithCountersInOrderAtTheConfiguredRate) {
  const Case& c = GetParam();
  ManualCardHost clock;
  SyntheticAvStream stream(clock);
  SyntheticStreamFormat f;
  f.container = c.container;
  f.width = c.width;
  f.height = c.height;
  f.frameRate30 = c.rate30;
  f.muxRate = c.muxRate;
  f.videoRate = c.muxRate * 8 / 10;
  f.audioRate = c.audioRate;
  f.tables = kTables;
  stream.Start(f);
  std::vector<uint8_t> bytes;
  // Pulled in pieces as a port would, every 20 ms.
  for (int i = 0; i < 50; ++i) {
    clock.Advance(kSecond / 50);
    std::vector<uint8_t> piece = PullAll(stream);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  uint64_t expected = c.muxRate / 8;
  if (c.container == StreamContainer::WrappedProgram) expected = expected * 188 / 184;
  EXPECT_NEAR(double(bytes.size()), double(expected), 2.0);
  // The rest of the last frame after the stop.
  stream.Stop();
  std::vector<uint8_t> rest = PullAll(stream);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  if (c.container == StreamContainer::WrappedProgram) bytes = Unwrap(bytes);
  if (c.container == StreamContainer::Transport) {
    ASSERT_EQ(bytes.size() % 188, 0u);
  }

  tvb::testing::ScopedTempDir dir("synthetic_stream");
  std::string path =
      dir.File(std::string(c.name) + (c.container == StreamContainer::Transport ? ".ts" : ".mpg"));
  ASSERT_TRUE(testing::WriteFile(path, bytes));
  testing::ProbedStreams probed = testing::Probe(path);
  EXPECT_EQ(probed.video, 1) << probed.text;
  EXPECT_EQ(probed.audio, 1) << probed.text;
  EXPECT_EQ(testing::DecodeComplaints(path), "");
  std::vector<uint32_t> counters = testing::DecodeCounters(path, c.width, c.height);
  EXPECT_TRUE(testing::CountersInOrder(counters)) << ::testing::PrintToString(counters);
  // A second of frames, the last one possibly still on its way.
  EXPECT_GE(counters.size(), c.rate30 ? 29u : 24u);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, SyntheticStreamTest,
    // PAL D1 program and transport streams come from the chips' own ten-second
    // runs (driver_frontend_bench_test); here the other sizes and rates.
    ::testing::Values(Case{"ps_ntsc_cif", StreamContainer::Program, 352, 240, true, 2'000'000, 256'000},
                      Case{"ts_ntsc", StreamContainer::Transport, 480, 480, true, 4'000'000, 256'000},
                      Case{"wrapped", StreamContainer::WrappedProgram, 720, 576, false, 6'224'000, 224'000}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SyntheticStream, ElementaryStreamsCarryOnlyTheirFrames) {
  ManualCardHost clock;
  SyntheticAvStream stream(clock);
  SyntheticStreamFormat f;
  f.container = StreamContainer::AudioElementary;
  f.audioRate = 256'000;
  stream.Start(f);
  clock.Advance(kSecond);
  std::vector<uint8_t> audio = PullAll(stream);
  // One second at 25 frames: the audio frames due by the 25th picture.
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.size() % SyntheticAvStream::AudioFrameBytes(256'000), 0u);
  EXPECT_EQ(audio[0], 0xFF);
  f.container = StreamContainer::VideoElementary;
  stream.Start(f);
  clock.Advance(kSecond);
  std::vector<uint8_t> video = PullAll(stream);
  size_t pictures = 0;
  for (uint32_t k = 0; k < 25; ++k) pictures += SyntheticAvStream::IntraPicture(f, k).size();
  EXPECT_EQ(video.size(), pictures);
  EXPECT_EQ(stream.FramesProduced(), 25u);
}

TEST(SyntheticStream, NothingBeforeStartAndNothingNewAfterStop) {
  ManualCardHost clock;
  SyntheticAvStream stream(clock);
  EXPECT_EQ(stream.Available(), 0u);
  stream.Start(SyntheticStreamFormat{});
  clock.Advance(kSecond / 10);
  size_t due = stream.Available();
  EXPECT_EQ(due, 7'000'000u / 80);
  // Stopping finishes the frame under way; nothing more comes after.
  stream.Stop();
  size_t stopped = stream.Available();
  EXPECT_GE(stopped, due);
  EXPECT_LT(stopped, due + 7'000'000u / 8 / 25 + SyntheticAvStream::kPackSize);
  clock.Advance(kSecond);
  EXPECT_EQ(stream.Available(), stopped);
  std::vector<uint8_t> bytes = PullAll(stream);
  EXPECT_EQ(bytes.size(), stopped);
  EXPECT_EQ(stream.Available(), 0u);
  // A pack header first.
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[3], 0xBA);
}

}  // namespace
}  // namespace sim
