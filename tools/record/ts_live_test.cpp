// Digital recordings from a live simulated card, in virtual time: the driver
// with its real front ends on the board's chip models, a multiplex of the
// default air tuned through the BDA tuner filter, its transport stream
// captured by the transport-stream capture filter into a .ts file. The file
// must read in ffprobe with its program and stream, every PID's continuity
// counter must step without error, and the packet count must be the
// multiplex's rate times the duration; ffmpeg decodes the program's
// picture (the station's number) and sound (its two tones) without a
// complaint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "driver/entry/testing/live_card.h"
#include "sim/rf/default_scene.h"
#include "sim/sources/coded_program.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"
#include "tools/record/testing/recording_probe.h"
#include "tools/record/testing/ts_check.h"
#include "tools/record/ts_recorder.h"

namespace {

using record::TsRecorder;
using record::TsRecordOptions;

class TsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ts_live_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  struct Recording {
    record::TsRecordResult result;
    record_test::TsReport report;
    std::string file;
  };

  // Records `seconds` of `channel` on a card of `board`.
  Recording Record(const sim::BoardImage& board, const std::string& channel, double seconds) {
    Recording out;
    live_card::LiveCardOptions options;
    options.image = board;
    live_card::LiveCard card(options);
    EXPECT_EQ(card.Start(), STATUS_SUCCESS);
    {
      TsRecordOptions o;
      const auto tuning = record::FindDigitalChannel(channel);
      EXPECT_TRUE(tuning.has_value());
      if (!tuning) return out;
      o.tuning = *tuning;
      o.output = out.file = dir + "/" + channel + ".ts";
      o.seconds = seconds;
      TsRecorder recorder(card.Client(), o);
      const bool ready = recorder.Open() && recorder.Tune();
      EXPECT_TRUE(ready) << recorder.Error();
      if (ready) {
        EXPECT_TRUE(recorder.Record()) << recorder.Error();
      }
      recorder.Close();
      out.result = recorder.Result();
    }
    for (const std::string& problem : card.Shutdown()) ADD_FAILURE() << problem;
    EXPECT_TRUE(record_test::CheckTransportStreamFile(out.file, &out.report));
    return out;
  }

  // The checks every delivery shares.
  void Check(const Recording& r, const std::string& channel, double seconds) {
    SCOPED_TRACE(channel);
    const sim::Station station = *sim::DefaultStation(channel);
    EXPECT_EQ(r.result.discontinuities, 0u);
    EXPECT_EQ(r.result.timeGaps, 0u);
    EXPECT_TRUE(r.report.Clean()) << r.report.Describe();
    // The multiplex's packets for the duration (packet n leaves at
    // n x 1504 / rate), within one: the file has them without the null
    // packets, which the recorder counts apart.
    const double expected = seconds * double(sim::TransportBitRate(station)) / (188 * 8);
    EXPECT_NEAR(double(r.report.packets + r.result.nullPackets), expected, 1.0);
    EXPECT_GT(r.result.nullPackets, 0u);
    EXPECT_EQ(r.report.packetsByPid.count(0x1FFF), 0u);
    EXPECT_EQ(r.report.packets, r.result.packets);
    // The stream's identity follows the multiplex's number.
    EXPECT_EQ(uint32_t(r.report.transportStreamId), station.number);
    ASSERT_EQ(r.report.programs.size(), 1u);
    EXPECT_EQ(uint32_t(r.report.programs[0].number), station.number + 1);
    ASSERT_EQ(r.report.programs[0].streams.size(), 2u);  // the picture and the sound

    if (!record_test::HaveFfmpeg()) GTEST_SKIP() << "ffprobe not installed";
    const auto probe = record_test::Flat(
        record_test::Shell("ffprobe -v error -show_entries program=program_id:program_tags=service_name:"
                           "stream=codec_name,codec_type,width,height -of flat '" +
                           r.file + "'")
            .out);
    const auto value = [&probe](const std::string& key) {
      return probe.count(key) ? probe.at(key) : std::string("(none)");
    };
    EXPECT_EQ(value("programs.program.0.program_id"), std::to_string(station.number + 1));
    EXPECT_EQ(value("programs.program.0.tags.service_name"), station.name);
    EXPECT_EQ(value("streams.stream.0.codec_type"), "video");
    EXPECT_EQ(value("streams.stream.0.codec_name"), "mpeg2video");
    EXPECT_EQ(value("streams.stream.1.codec_type"), "audio");
    EXPECT_EQ(value("streams.stream.1.codec_name"), "mp2");
    // ffmpeg reads the whole stream without a complaint (continuity
    // included: it reports every counter jump), and what it decodes is the
    // station's picture and its two tones.
    const int width = std::stoi(value("streams.stream.0.width"));
    const int height = std::stoi(value("streams.stream.0.height"));
    const std::string luma = r.file + ".luma", pcm = r.file + ".pcm";
    const record_test::ShellResult decode = record_test::Shell(
        "ffmpeg -nostdin -v warning -i '" + r.file + "' -map 0:v -f rawvideo -pix_fmt gray '" + luma +
        "' -map 0:a -f s16le -ac 2 -ar 48000 '" + pcm + "' 2>&1");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.out, "");
    const std::vector<uint8_t> pictures = record_test::ReadFile(luma);
    const size_t size = size_t(width) * size_t(height);
    ASSERT_GT(size, 0u);
    ASSERT_GE(pictures.size() / size, size_t(seconds * 20));
    for (size_t k = 0; k < pictures.size() / size; k += 10) {
      const auto number = sim::StationPicture::ReadNumberFromLuma(pictures.data() + k * size, uint32_t(width),
                                                                  uint32_t(height), uint32_t(width));
      ASSERT_TRUE(number.has_value()) << "picture " << k;
      EXPECT_EQ(*number, station.number) << "picture " << k;
    }
    const std::vector<uint8_t> sound = record_test::ReadFile(pcm);
    const auto* samples = reinterpret_cast<const int16_t*>(sound.data());
    const uint32_t frames = uint32_t(sound.size() / 4);
    ASSERT_GE(frames, uint32_t(seconds * 48000 * 0.8));
    for (uint32_t at = 9600; at + 4800 <= frames; at += 24000) {
      EXPECT_GT(
          sim::StationSound::ToneShare(samples + 2 * at, 4800, 0, sim::CodedProgram::LeftHz(station.number)),
          0.9)
          << at;
      EXPECT_GT(
          sim::StationSound::ToneShare(samples + 2 * at, 4800, 1, sim::CodedProgram::RightHz(station.number)),
          0.9)
          << at;
    }
  }

  std::string dir;
};

TEST_F(TsLive, DvbtT25OnModule41) {
  const Recording r = Record(sim::boards::ModuleBoard(41), "T25", 2.0);
  Check(r, "T25", 2.0);
  EXPECT_EQ(r.result.tuner, "7160 DVBT Tuner");
}

TEST_F(TsLive, Atsc33OnModule135) {
  const Recording r = Record(sim::boards::ModuleBoard(135), "ATSC 33", 2.0);
  Check(r, "ATSC 33", 2.0);
  EXPECT_EQ(r.result.tuner, "7160 ATSC Tuner");
}

TEST_F(TsLive, DvbsS11494HOnModule137) {
  const Recording r = Record(sim::boards::ModuleBoard(137), "S11494H", 2.0);
  Check(r, "S11494H", 2.0);
  EXPECT_EQ(r.result.tuner, "7160 DVBS Tuner");
}

}  // namespace
