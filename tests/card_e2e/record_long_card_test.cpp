// Ten virtual minutes recorded from the simulated card as fast as the machine
// goes (NTSC station US 3 through the driver, the proxy, the encoder filters
// and the multiplexer): nothing is lost on the way - the picture and sample
// counts the card delivered are exact, and the file holds every picture and
// the audio to within one coded frame - and at the end the audio still ends
// where the video does, within 20 ms.
//
// It takes minutes, so it runs only when asked:
//   TVB_CARD_LONG=600 ctest --preset dev -R card_record_long --output-on-failure
// (the value is the length in seconds; 600 is the ten-minute check).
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

#include "tools/cardhost/card_host.h"
#include "tools/record/recorder.h"
#include "tools/record/testing/recording_probe.h"

namespace {

TEST(RecordLongFromCard, TenMinutesWithNothingLostAndAudioWithVideoAtTheEnd) {
  const char* asked = std::getenv("TVB_CARD_LONG");
  if (asked == nullptr || std::atof(asked) <= 0)
    GTEST_SKIP() << "a long recording from the card runs only when TVB_CARD_LONG gives its length in seconds "
                    "(600 for the ten-minute check)";
  if (!record_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const double seconds = std::atof(asked);
  char dir[] = "/tmp/record_long_card_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/long.mpg";
  record::RecordOptions o;
  o.output = file;
  o.seconds = seconds;
  o.realTime = false;
  o.channel = 3;  // US 3, NTSC-M

  const auto begin = std::chrono::steady_clock::now();
  int64_t pictures = 0, samples = 0, lost = 0, lostSamples = 0;
  cardhost::CardHost::HoldStats hold;
  {
    record::Recorder recorder(o, {VIDCODER_PATH, AUDCODER_PATH, PSMUXER_PATH});
    ASSERT_TRUE(recorder.Build()) << recorder.Error();
    ASSERT_TRUE(recorder.Run(nullptr)) << recorder.Error();
    pictures = recorder.PicturesDelivered();
    samples = recorder.SamplesDelivered();
    lost = recorder.PicturesLost();
    lostSamples = recorder.SamplesLost();
    hold = recorder.Host()->TimeHoldStats();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf(
      "[ card ] %.0f s recorded in %.1f s: %.2fx real time; %lld pictures, %lld sample frames, %lld pictures "
      "and %lld sample frames lost\n",
      seconds, wall, seconds / wall, static_cast<long long>(pictures), static_cast<long long>(samples),
      static_cast<long long>(lost), static_cast<long long>(lostSamples));
  std::printf("[ card ] virtual time held %lld times for the encoders, %.1f s in all, %.2f s at most\n",
              static_cast<long long>(hold.holds), hold.heldWallSeconds, hold.longestWallSeconds);

  // What the card delivered: every picture more than half within the
  // length, and every sample of it.
  const double frame = 1001.0 / 30000.0;
  const int64_t expectedPictures = std::llround(std::ceil(seconds / frame - 0.5 - 1e-9));
  EXPECT_EQ(pictures, expectedPictures);
  EXPECT_EQ(samples, std::llround(seconds * 48000));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(lostSamples, 0);

  // What the file holds: every picture, one frame apart from first to last;
  // the audio to within one coded frame (1152 samples) of the length.
  const auto s = record_test::ProbeStreams(file);
  ASSERT_EQ(s.at("streams.stream.0.codec_name"), "mpeg2video");
  ASSERT_EQ(s.at("streams.stream.1.codec_name"), "mp2");
  EXPECT_EQ(std::stoll(s.at("streams.stream.0.nb_read_frames")), expectedPictures);
  std::vector<double> videoPts, audioPts;
  for (const auto& p : record_test::ProbePackets(file))
    (p.stream == 0 ? videoPts : audioPts).push_back(p.pts);
  std::sort(videoPts.begin(), videoPts.end());
  std::sort(audioPts.begin(), audioPts.end());
  ASSERT_EQ(static_cast<int64_t>(videoPts.size()), expectedPictures);
  ASSERT_FALSE(audioPts.empty());
  EXPECT_NEAR(videoPts.back() - videoPts.front(), frame * static_cast<double>(expectedPictures - 1), 0.001);
  const int64_t decoded = static_cast<int64_t>(record_test::DecodeAudio(file).size()) / 2;
  EXPECT_NEAR(static_cast<double>(decoded), seconds * 48000, 1152.0) << decoded << " sample frames decoded";

  // Where each stream starts and ends: together, at the start within one
  // picture, at the end within 20 ms.
  const double videoStart = videoPts.front(), videoEnd = videoPts.back() + frame;
  // The coded audio's last frame is filled up with silence: the recorded
  // samples end where the recording's length says.
  const double recordedSamples = std::min(static_cast<double>(decoded), seconds * 48000);
  const double audioStart = audioPts.front(), audioEnd = audioStart + recordedSamples / 48000;
  std::printf("[ card ] start: audio %+.1f ms from the video; end: audio %+.1f ms from the video\n",
              (audioStart - videoStart) * 1000, (audioEnd - videoEnd) * 1000);
  EXPECT_NEAR(audioStart, videoStart, frame);
  EXPECT_NEAR(audioEnd, videoEnd, 0.020);
  const auto decode =
      record_test::Shell("ffmpeg -nostdin -v error -err_detect +crccheck+bitstream+buffer+explode -i '" +
                         file + "' -f null - 2>&1");
  EXPECT_EQ(decode.out, "") << decode.out;
  if (std::getenv("TVB_KEEP_TEST_FILES") == nullptr) std::filesystem::remove_all(dir);
}

}  // namespace
