// The rate and the decoder buffer a stream declares, on natural pictures:
// photographs panned and zoomed with film grain, coded at 6 Mbit/s in
// constant-rate mode 4 and in variable-rate mode 6 (maximum 6.5 Mbit/s) at
// every motion-search level. The stream must never underflow the buffer of
// its sequence header at its rate, code no picture wholly skipped and decode
// silently with bitstream errors fatal. It may not carry more than the target
// and 5 % (variable rate: not above the maximum); the quality level moves
// only halfway to the bit model's row at each I picture, so the target itself
// is met within 5 % over the long clip, not over the first few groups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/engine/testing/stream_check.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  int mode;
  int meLevel;
  int frames;
  int firstScene;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RateIntegration : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    clips_ = new Clips;
    clips_->dir = fs::temp_directory_path() / ("video_rate_" + std::to_string(getpid()));
    fs::create_directories(clips_->dir);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(clips_->dir, ec);
    delete clips_;
    clips_ = nullptr;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(clips_->dir / "out.m2v", ec);
  }

  // The cases share their clips: rendering one costs ffmpeg several times
  // what coding it does, and the same arguments render the same pictures.
  // Empty, with `why`, where the clip cannot be rendered.
  static std::string RenderedClip(int frames, int firstScene, std::string* why) {
    const std::pair<int, int> key{frames, firstScene};
    const auto found = clips_->rendered.find(key);
    if (found != clips_->rendered.end()) {
      *why = found->second.second;
      return found->second.first;
    }
    const std::string file =
        (clips_->dir / ("clip_" + std::to_string(frames) + "_" + std::to_string(firstScene) + ".y4m"))
            .string();
    std::string failed;
    const bool rendered = video_test::RenderNaturalClip(file, frames, firstScene, &failed);
    clips_->rendered[key] = {rendered ? file : std::string(), failed};
    *why = failed;
    return rendered ? file : std::string();
  }

  struct Clips {
    fs::path dir;
    std::map<std::pair<int, int>, std::pair<std::string, std::string>> rendered;  // file, why not
  };
  static inline Clips* clips_ = nullptr;
  fs::path dir() const { return clips_->dir; }
};

TEST_P(RateIntegration, KeepsTheDeclaredRateAndBuffer) {
  const Case& c = GetParam();
  std::string why;
  const std::string clipFile = RenderedClip(c.frames, c.firstScene, &why);
  if (clipFile.empty()) GTEST_SKIP() << why;
  video_test::Clip clip;
  ASSERT_TRUE(video_test::ReadY4m(clipFile, &clip));
  ASSERT_EQ(static_cast<int>(clip.frames.size()), c.frames);

  MEncoderParameters params;
  params.horizontal_size = clip.width;
  params.vertical_size = clip.height;
  params.rate_control_mode = static_cast<uint32_t>(c.mode);
  params.bit_rate = 6'000'000;
  params.max_bit_rate = 6'500'000;
  params.me_level = c.meLevel;
  params.Validate();
  const int mbCount = params.mb_width * params.mb_rows;
  int whollySkipped = 0;
  const std::vector<uint8_t> stream =
      video_test::EncodeClip(clip, &params, GetCpuInfo(), [&](const MFrame* picture, const uint8_t*, size_t) {
        if (!picture) return;
        int skipped = 0;
        for (int m = 0; m < mbCount; ++m) skipped += picture->macroblocks[m].skipped != 0;
        // A skipped slice still codes its first and last macroblock.
        if (skipped >= mbCount - 2 * params.mb_rows) ++whollySkipped;
      });

  video_test::StreamSummary summary;
  ASSERT_TRUE(video_test::ReadStreamSummary(stream.data(), stream.size(), &summary));
  ASSERT_EQ(static_cast<int>(summary.pictures.size()), c.frames);
  EXPECT_EQ(summary.bitRate, c.mode == 4 ? 6'000'000 : 6'500'000);
  EXPECT_EQ(summary.vbvBits, 112 * 16'384);
  const double rate = video_test::AchievedBitRate(summary);
  const video_test::VbvResult vbv = video_test::RunVbv(summary);
  std::printf("[ %s ] %.3f Mbit/s, %d underflows, lowest buffer %lld bits\n", c.name, rate / 1e6,
              vbv.underflows, static_cast<long long>(vbv.lowestFullness));
  EXPECT_LE(rate, 6'300'000.0);
  if (c.frames >= 300) {
    EXPECT_NEAR(rate, 6'000'000.0, 300'000.0);
  }
  if (c.mode == 6) {
    EXPECT_LE(rate, 6'500'000.0);
  }
  EXPECT_EQ(vbv.underflows, 0) << "first at coded picture " << vbv.firstUnderflow;
  EXPECT_EQ(whollySkipped, 0);

  // Strict decode; the sequence end code is left out (ffmpeg 5.1 reports it
  // as an "end mismatch", see the coding integration test).
  const fs::path file = dir() / "out.m2v";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size() - 4));
  std::string output;
  EXPECT_EQ(video_test::RunShell("ffmpeg -v error -err_detect +explode+bitstream -f mpegvideo -i " +
                                     file.string() + " -f null -",
                                 &output),
            0);
  EXPECT_EQ(output, "");
}

#ifndef VIDEO_RATE_LONG_CLIP
// 60 pictures of the garden pan (scene 0): four groups and the drain.
INSTANTIATE_TEST_SUITE_P(ShortClip, RateIntegration,
                         ::testing::Values(Case{"cbr_me1", 4, 1, 60, 0}, Case{"cbr_me2", 4, 2, 60, 0},
                                           Case{"cbr_me3", 4, 3, 60, 0}, Case{"vbr_me1", 6, 1, 60, 0},
                                           Case{"vbr_me2", 6, 2, 60, 0}, Case{"vbr_me3", 6, 3, 60, 0}));
#else
// 300 pictures: the garden pan, the dune pan and the raindrops zoom.
INSTANTIATE_TEST_SUITE_P(LongClip, RateIntegration,
                         ::testing::Values(Case{"cbr_me1", 4, 1, 300, 0}, Case{"cbr_me2", 4, 2, 300, 0},
                                           Case{"cbr_me3", 4, 3, 300, 0}, Case{"vbr_me1", 6, 1, 300, 0},
                                           Case{"vbr_me2", 6, 2, 300, 0}, Case{"vbr_me3", 6, 3, 300, 0}));
#endif

}  // namespace
