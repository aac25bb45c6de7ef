// A recording from the simulated card when the card leaves the bus halfway:
// the recorder stops with a clear message and the card-removed failure (exit
// status 5 in the program), the file is closed and decodes up to the
// removal, and the driver leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "tools/cardhost/card_host.h"
#include "tools/record/recorder.h"
#include "tools/record/testing/recording_probe.h"

namespace {

TEST(RecordCardRemoval, TheRecorderStopsAndTheFileDecodesUpToTheRemoval) {
  if (!record_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  char dir[] = "/tmp/record_removal_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/removed.mpg";
  record::RecordOptions o;
  o.output = file;
  o.seconds = 8;
  o.realTime = false;
  o.channel = 3;
  double removedAt = 0;
  {
    record::Recorder recorder(o, {VIDCODER_PATH, AUDCODER_PATH, PSMUXER_PATH});
    ASSERT_TRUE(recorder.Build()) << recorder.Error();
    const bool ok = recorder.Run([&](const record::RecordProgress& p) {
      if (removedAt == 0 && p.mediaSeconds >= 2.0) {
        removedAt = p.mediaSeconds;
        EXPECT_EQ(recorder.Host()->SurpriseRemove(), 0);
      }
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(recorder.FailureKind(), record::Failure::CardRemoved);
    EXPECT_NE(recorder.Error().find("the card was removed during the recording"), std::string::npos)
        << recorder.Error();
    std::printf("[ card ] removed at %.2f s: %s\n", removedAt, recorder.Error().c_str());
    // The driver tore down with nothing left: no verifier error, pool block,
    // thread, timer or kernel-streaming object.
    EXPECT_TRUE(recorder.StopCard()) << recorder.Error();
  }
  ASSERT_GT(removedAt, 0);
  // Everything the multiplexer wrote before the removal reads and decodes.
  const auto s = record_test::ProbeStreams(file);
  ASSERT_EQ(s.count("streams.stream.0.codec_name"), 1u);
  EXPECT_EQ(s.at("streams.stream.0.codec_name"), "mpeg2video");
  const int pictures = std::stoi(s.at("streams.stream.0.nb_read_frames"));
  const double seconds = pictures * 1001.0 / 30000.0;
  EXPECT_GT(seconds, removedAt - 1.0) << pictures << " pictures";
  EXPECT_LT(seconds, removedAt + 1.5) << pictures << " pictures";
  const auto decode = record_test::Shell("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1");
  EXPECT_EQ(decode.status, 0) << decode.out;
  EXPECT_EQ(decode.out, "") << decode.out;
  std::filesystem::remove_all(dir);
}

}  // namespace
