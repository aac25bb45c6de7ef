// A long recording as fast as the graph goes (30 minutes of NTSC test
// picture and tone by default), read back from the file: every picture and
// every second of tone is there, and at the end the audio still lies where
// the video does, within 20 ms, as it did at the start.
//
// It takes minutes, so it runs only when asked:
//   TVB_RECORD_LONG=1800 ctest --preset dev -R RecordLong --output-on-failure
// (the value is the length in seconds; TVB_KEEP_TEST_FILES keeps the file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/record/testing/recording_probe.h"

namespace {

using record_test::Shell;

TEST(RecordLong, AudioStaysWithVideoToTheEnd) {
  const char* asked = std::getenv("TVB_RECORD_LONG");
  if (asked == nullptr || std::atof(asked) <= 0)
    GTEST_SKIP() << "a long recording runs only when TVB_RECORD_LONG gives its length in seconds (1800 for "
                    "the 30-minute check)";
  if (!record_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const double seconds = std::atof(asked);
  char dir[] = "/tmp/record_long_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/long.mpg";

  const auto begin = std::chrono::steady_clock::now();
  const auto run = Shell(std::string(RECORD_PATH) + " --source test -q -t " + std::to_string(seconds) +
                         " -o '" + file + "' 2>&1");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(run.status, 0) << run.out;
  std::printf("[ record ] %.0f s recorded in %.1f s: %.2fx real time\n", seconds, wall, seconds / wall);

  const auto s = record_test::ProbeStreams(file);
  const int64_t pictures = std::llround(seconds * 30000.0 / 1001.0);
  EXPECT_EQ(s.at("streams.stream.0.codec_name"), "mpeg2video");
  EXPECT_EQ(s.at("streams.stream.1.codec_name"), "mp2");
  EXPECT_EQ(std::stoll(s.at("streams.stream.0.nb_read_frames")), pictures);
  const double vs = std::stod(s.at("streams.stream.0.start_time"));
  const double as = std::stod(s.at("streams.stream.1.start_time"));

  // Video: presentation times one frame apart from the first to the last.
  std::vector<double> videoPts, audioPts;
  for (const auto& p : record_test::ProbePackets(file))
    (p.stream == 0 ? videoPts : audioPts).push_back(p.pts);
  std::sort(videoPts.begin(), videoPts.end());
  ASSERT_EQ(static_cast<int64_t>(videoPts.size()), pictures);
  const double frame = 1001.0 / 30000.0;
  EXPECT_NEAR(videoPts.back() - videoPts.front(), frame * static_cast<double>(pictures - 1), 0.001);
  EXPECT_NEAR(videoPts.front(), vs, 0.0001);
  ASSERT_FALSE(audioPts.empty());
  EXPECT_NEAR(audioPts.front(), as, 0.0001);

  // Audio: each second's tone gap against that second's picture time, at
  // the start and at the end.
  const std::vector<double> gaps = record_test::ToneGapCentres(file, as);
  ASSERT_GE(gaps.size(), static_cast<size_t>(seconds) - 1);
  const auto offset = [&](double g) { return g - (vs + std::round(g - vs) + 0.005); };
  const double start = offset(gaps.front()), end = offset(gaps.back());
  double worst = 0;
  for (double g : gaps) worst = std::max(worst, std::fabs(offset(g) - start));
  std::printf(
      "[ record ] tone gap against its picture: %+.1f ms at second %.0f, %+.1f ms at second %.0f; "
      "largest change %.1f ms\n",
      start * 1000, std::round(gaps.front() - vs), end * 1000, std::round(gaps.back() - vs), worst * 1000);
  EXPECT_LE(std::fabs(end), 0.020);
  EXPECT_LE(std::fabs(end - start), 0.020);
  // The gap of the source's last second is in the file.
  EXPECT_NEAR(std::round(gaps.back() - vs), std::floor(seconds - 0.011), 0.5);

  if (std::getenv("TVB_KEEP_TEST_FILES") == nullptr)
    std::filesystem::remove_all(dir);
  else
    std::printf("[ record ] kept %s\n", file.c_str());
}

}  // namespace
