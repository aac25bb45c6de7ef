// The recorder as a user runs it: its program streams read by ffprobe and
// decoded by ffmpeg with strict error detection (NTSC, PAL, video only, FM
// radio), and its answers to a bad option and an unwritable output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filters/video_encoder/kernels/cpu_info.h"
#include "tools/record/testing/recording_probe.h"

namespace {

using record_test::Packet;
using record_test::ShellResult;
using Result = ShellResult;
using record_test::Shell;

// The processor report the video encoder's library prints when it is loaded
// (nothing when this process's affinity is restricted, which the recorder
// inherits).
std::string ProcessorReport() {
  uint32_t logical = 0, cores = 1, packages = 1;
  const int status = DetectProcessorTopology(HostProcessorProvider(), logical, cores, packages);
  if (status == TopologyAffinityRestricted) return "";
  return std::string(TopologyStatusText(status)) + (packages <= 1 ? "No\n" : "yes\n");
}

class RecordGraphTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!record_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    char dir[] = "/tmp/record_graph_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Result Record(const std::string& args, const std::string& file) {
    return Shell(std::string(RECORD_PATH) + " --source test -o '" + dir_ + "/" + file + "' " + args +
                 " 2>&1");
  }
  std::map<std::string, std::string> Streams(const std::string& file) {
    return record_test::ProbeStreams(dir_ + "/" + file);
  }
  std::vector<Packet> Packets(const std::string& file) {
    return record_test::ProbePackets(dir_ + "/" + file);
  }
  std::vector<double> ToneGaps(const std::string& file, double audioStart) {
    return record_test::ToneGapCentres(dir_ + "/" + file, audioStart);
  }
  // Strict decoding: no message at all.
  std::string DecodeErrors(const std::string& file) { return record_test::DecodeErrors(dir_ + "/" + file); }

  std::string dir_;
};

// Checks one recording made as fast as possible: the streams it must have,
// every picture and every second of tone in it, time stamps in order, and
// audio in step with video from the start to the end.
//
// The multiplexer's clock starts with the first coded picture and it refuses
// the audio reported before (the audio encoder drops it): the audio begins
// with the first capture buffer (1280 samples, 26.7 ms) delivered after the
// first picture was coded, so a whole number of buffers after the video -
// one on an idle machine, more when the machine is loaded. In step means
// that each second's tone gap lies where that second's picture does.
void CheckRecording(RecordGraphTest* t, const std::string& file, int pictures, double seconds, bool audio,
                    int height, const std::string& rate) {
  const auto s = t->Streams(file);
  const auto packets = t->Packets(file);
  const std::string v = "streams.stream.0.", a = pictures > 0 ? "streams.stream.1." : "streams.stream.0.";
  const double frame = rate == "25/1" ? 0.04 : 1001.0 / 30000.0;
  if (pictures > 0) {
    EXPECT_EQ(s.at(v + "codec_name"), "mpeg2video");
    EXPECT_EQ(s.at(v + "height"), std::to_string(height));
    EXPECT_EQ(s.at(v + "r_frame_rate"), rate);
    // Every picture delivered, no copy (the source never drops one).
    EXPECT_EQ(std::stoi(s.at(v + "nb_read_frames")), pictures);
  }
  const int64_t delivered = std::llround(seconds * 48000);
  int64_t kept = delivered;  // samples the audio encoder was allowed to code
  double vs = 0, as = 0;
  if (audio) {
    EXPECT_EQ(s.at(a + "codec_name"), "mp2");
    EXPECT_EQ(s.at(a + "sample_rate"), "48000");
    as = std::stod(s.at(a + "start_time"));
  }
  if (pictures > 0 && audio) {
    vs = std::stod(s.at(v + "start_time"));
    const double buffer = 1280.0 / 48000.0;
    const double lead = as - vs;
    const double buffers = std::round(lead / buffer);
    EXPECT_GE(buffers, 0) << lead;
    EXPECT_NEAR(lead, buffers * buffer, 0.0005) << lead;
    kept -= static_cast<int64_t>(buffers) * 1280;
    std::printf("[ record ] audio starts %.1f ms (%d capture buffers) after the video\n", lead * 1000,
                static_cast<int>(buffers));
  }
  if (audio) {
    // The last samples go out in a frame filled up with silence: nothing
    // lost at the end, nothing added.
    const int frames = std::stoi(s.at(a + "nb_read_frames"));
    EXPECT_EQ(frames, (kept + 1151) / 1152) << kept;
  }
  if (pictures > 0 && audio) {
    // Second k's gap (10 ms from its start) against picture k's time.
    const std::vector<double> gaps = t->ToneGaps(file, as);
    EXPECT_GE(gaps.size(), static_cast<size_t>(seconds) - 1);
    double first = NAN;
    for (double g : gaps) {
      const double second = std::round(g - vs);
      const double offset = g - (vs + second + 0.005);
      if (std::isnan(first)) first = offset;
      // The coded audio lags by the delay of the coder's and the decoder's
      // filter banks together (481 samples, 10 ms), and by nothing else.
      EXPECT_NEAR(offset, 481.0 / 48000.0, 0.001) << "second " << second;
      EXPECT_NEAR(offset, first, 0.001) << "second " << second;
      std::printf("[ record ] second %.0f: tone gap %+.1f ms from its picture\n", second, offset * 1000);
    }
  }
  // Decoding times rise in each stream; presentation times of video are
  // distinct and one frame apart once sorted.
  std::map<int, double> lastDts;
  std::vector<double> videoPts;
  for (const Packet& p : packets) {
    auto it = lastDts.find(p.stream);
    if (it != lastDts.end()) {
      EXPECT_GT(p.dts, it->second);
    }
    lastDts[p.stream] = p.dts;
    if (pictures > 0 && p.stream == 0) videoPts.push_back(p.pts);
  }
  std::sort(videoPts.begin(), videoPts.end());
  for (size_t i = 1; i < videoPts.size(); ++i) ASSERT_NEAR(videoPts[i] - videoPts[i - 1], frame, 0.0015) << i;
}

TEST_F(RecordGraphTest, NtscRecordingDecodesWithEveryPictureAndTheWholeTone) {
  const Result r = Record("-t 10 -s ntsc", "ntsc.mpg");
  ASSERT_EQ(r.status, 0) << r.out;
  // Not a terminal: no progress line, only the closing one.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_NE(r.out.find("record: wrote"), std::string::npos) << r.out;
  // And the video encoder's processor report, printed when its library loads.
  EXPECT_NE(r.out.find(ProcessorReport()), std::string::npos) << r.out;
  EXPECT_EQ(DecodeErrors("ntsc.mpg"), "");
  CheckRecording(this, "ntsc.mpg", 300, 10.0, true, 480, "30000/1001");
}

TEST_F(RecordGraphTest, PalRecording) {
  const Result r = Record("-t 6 -s pal", "pal.mpg");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(DecodeErrors("pal.mpg"), "");
  CheckRecording(this, "pal.mpg", 150, 6.0, true, 576, "25/1");
}

TEST_F(RecordGraphTest, VideoOnlyRecording) {
  const Result r = Record("-t 4 --video-only -q", "video.mpg");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("record:"), std::string::npos) << r.out;
  EXPECT_EQ(DecodeErrors("video.mpg"), "");
  EXPECT_EQ(Streams("video.mpg").count("streams.stream.1.codec_name"), 0u);
  CheckRecording(this, "video.mpg", 120, 4.0, false, 480, "30000/1001");
}

TEST_F(RecordGraphTest, RadioRecordingIsAnAudioOnlyProgramStream) {
  const Result r = Record("-t 5 --radio", "radio.mpg");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(DecodeErrors("radio.mpg"), "");
  EXPECT_EQ(Streams("radio.mpg").count("streams.stream.1.codec_name"), 0u);
  CheckRecording(this, "radio.mpg", 0, 5.0, true, 0, "");
}

TEST_F(RecordGraphTest, BadOptionsAndUnwritableOutputFailWithAMessage) {
  Result r = Shell(std::string(RECORD_PATH) + " --frobnicate 2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("record: unknown option '--frobnicate'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(record --help lists the options)"), std::string::npos) << r.out;
  r = Shell(std::string(RECORD_PATH) + " --source test -t 1 -o '" + dir_ + "/missing/x.mpg' 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("record: cannot write " + dir_ + "/missing/x.mpg: No such file or directory"),
            std::string::npos)
      << r.out;
}

// --help shows every mode (TV, radio, the inputs, the test source, the
// digital multiplexes), the lists, the signals and every exit status.
TEST_F(RecordGraphTest, HelpShowsEveryModeAndEveryExitStatus) {
  const Result r = Shell(std::string(RECORD_PATH) + " --help");
  ASSERT_EQ(r.status, 0);
  for (const char* words :
       {"--radio", "--input", "--source", "a digital multiplex into a transport stream", "--delivery",
        "--lnb", "--list ", "--list-boards", "SIGINT", "exit status: 0 recorded", " 1 failed",
        " 2 bad command line", " 3 no such channel", " 4 no signal", " 5 the card was removed",
        " 6 the source sends another standard", " 7 stopped by SIGINT, SIGTERM or SIGHUP",
        " 128+N aborted by a second signal N (130 for a second Ctrl-C)"})
    EXPECT_NE(r.out.find(words), std::string::npos) << words;
  EXPECT_EQ(Shell(std::string(RECORD_PATH) + " --help -c T25").out, r.out) << "one help for every mode";
}

// Nothing shorter than a picture is recorded; a picture is, with its sound.
TEST_F(RecordGraphTest, TheShortestRecordingIsOnePictureWithItsSound) {
  Result r = Record("-t 0.01", "short.mpg");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("record: duration 0.01 s is shorter than one picture (0.033 s in ntsc)"),
            std::string::npos)
      << r.out;
  r = Record("-q -t 0.04 -s pal", "one.mpg");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto s = Streams("one.mpg");
  EXPECT_EQ(s.at("streams.stream.0.nb_read_frames"), "1");
  ASSERT_EQ(s.count("streams.stream.1.codec_name"), 1u) << "no sound";
  EXPECT_GE(std::stoi(s.at("streams.stream.1.nb_read_frames")), 1);
}

// The first SIGINT (or SIGTERM) ends the recording where it is: the file is
// complete (it decodes to its end) and holds what the message says; the
// status says it was stopped. A second signal aborts at once: the target
// keeps what it held, and no temporary file is left.
TEST_F(RecordGraphTest, ASignalStopsTheRecordingCleanlyAndASecondOneAborts) {
  const std::string file = dir_ + "/stopped.mpg";
  const std::string run = std::string(RECORD_PATH) + " --source test --fast -t 60 -o '" + file + "'";
  // Stopped once the file has its first bytes (a temporary name beside it).
  const std::string waitForBytes = "for i in $(seq 100); do sleep 0.05; [ -n \"$(find '" + dir_ +
                                   "' -name '.stopped.mpg.*' -size +200k)\" ] && break; done";
  Result r = Shell("(" + run + " 2>&1 & p=$!; " + waitForBytes + "; kill -INT $p; wait $p; echo status=$?)");
  EXPECT_NE(r.out.find("status=7"), std::string::npos) << r.out;
  double held = 0;
  const size_t at = r.out.find("record: stopped by SIGINT at ");
  ASSERT_NE(at, std::string::npos) << r.out;
  held = std::stod(r.out.substr(at + 29));
  EXPECT_NE(r.out.find("; " + file + " is complete ("), std::string::npos) << r.out;
  EXPECT_GT(held, 0.1);
  EXPECT_LT(held, 10);
  EXPECT_EQ(DecodeErrors("stopped.mpg"), "");
  const auto s = Streams("stopped.mpg");
  const double pictures = std::stoi(s.at("streams.stream.0.nb_read_frames")) * 1001.0 / 30000.0;
  EXPECT_NEAR(pictures, held, 0.1) << "the message says " << held << " s";

  // Two signals (of two kinds: one kind sent twice at once may arrive as
  // one): the target keeps the recording above.
  const std::vector<uint8_t> before = record_test::ReadFile(file);
  r = Shell("(" + run + " 2>&1 & p=$!; " + waitForBytes + "; kill -INT $p; kill -TERM $p; wait $p; " +
            "echo status=$?)");
  // Killed by whichever of the two came second, saying so.
  EXPECT_TRUE(r.out.find("status=130") != std::string::npos || r.out.find("status=143") != std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("record: aborted by a second signal (SIG"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): the recording is not kept; the output file is as it was"), std::string::npos)
      << r.out;
  EXPECT_EQ(record_test::ReadFile(file), before);
  EXPECT_EQ(Shell("ls -A '" + dir_ + "'").out, "stopped.mpg\n") << "a temporary file is left";
}

// A write the file system refuses (here a file size limit, as a full disk
// would) ends the recording with the system's reason and how much the file
// holds; it holds that much, ending with the last whole pack.
TEST_F(RecordGraphTest, AFullDiskSaysWhyAndHowMuchWasKept) {
  const std::string file = dir_ + "/full.mpg";
  const Result r =
      Shell("ulimit -f 1000; " + std::string(RECORD_PATH) + " --source test -t 20 -o '" + file + "' 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string prefix =
      "record: cannot write " + file + ": File too large; " + file + " holds the first ";
  const size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  const double held = std::stod(r.out.substr(at + prefix.size()));
  EXPECT_GT(held, 0.5);
  const std::vector<uint8_t> bytes = record_test::ReadFile(file);
  EXPECT_LE(bytes.size(), 1000u * 1024);
  const auto s = Streams("full.mpg");
  const double pictures = std::stoi(s.at("streams.stream.0.nb_read_frames")) * 1001.0 / 30000.0;
  EXPECT_GE(pictures + 0.1, held) << "the file holds less than the message says";
}

// A closed terminal or connection (SIGHUP) ends the recording as Ctrl-C
// does: a complete file, the status of a stop, no temporary file left.
TEST_F(RecordGraphTest, AClosedTerminalStopsTheRecordingAsCtrlCDoes) {
  const std::string file = dir_ + "/hup.mpg";
  const Result r = Shell("(" + std::string(RECORD_PATH) + " --source test --fast -t 60 -o '" + file +
                         "' 2>&1 & p=$!; for i in $(seq 100); do sleep 0.05; [ -n \"$(find '" + dir_ +
                         "' -name '.hup.mpg.*' -size +200k)\" ] && break; done; kill -HUP $p; wait $p; "
                         "echo status=$?)");
  EXPECT_NE(r.out.find("status=7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record: stopped by SIGHUP at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; " + file + " is complete ("), std::string::npos) << r.out;
  EXPECT_EQ(DecodeErrors("hup.mpg"), "");
  EXPECT_EQ(Shell("ls -A '" + dir_ + "'").out, "hup.mpg\n");
}

// A second recorder on the path a first one is writing is refused at once
// and changes nothing; the first one's recording is then kept whole.
TEST_F(RecordGraphTest, ASecondRecorderOnTheSamePathIsRefusedWhileTheFirstWrites) {
  const std::string file = dir_ + "/same.mpg";
  const std::string run = std::string(RECORD_PATH) + " --source test --fast -o '" + file + "'";
  const Result r = Shell("(" + run + " -t 60 > '" + dir_ + "/first.txt' 2>&1 & p=$!; " +
                         "for i in $(seq 400); do sleep 0.05; [ -n \"$(find '" + dir_ +
                         "' -name '.same.mpg.*' -size +100k)\" ] && break; done; " + run +
                         " -t 1 2>&1; echo second=$?; kill -INT $p; wait $p; echo first=$?; cat '" + dir_ +
                         "/first.txt')");
  EXPECT_NE(r.out.find("second=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record: cannot write " + file +
                       ": another recording is being written to it now (its temporary file " + dir_ +
                       "/.same.mpg."),
            std::string::npos)
      << r.out;
  // The first one, stopped, keeps its whole recording.
  EXPECT_NE(r.out.find("first=7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record: stopped by SIGINT at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; " + file + " is complete ("), std::string::npos) << r.out;
  EXPECT_EQ(DecodeErrors("same.mpg"), "");
  EXPECT_EQ(Shell("ls -A '" + dir_ + "'").out, "first.txt\nsame.mpg\n");
}

// A full disk does not cost an earlier recording of the name: it stays
// byte for byte, and what the new run wrote whole goes beside it under the
// name the message gives.
TEST_F(RecordGraphTest, AFullDiskKeepsTheEarlierFileAndPutsThePartialOneBeside) {
  const std::string file = dir_ + "/old.mpg";
  ASSERT_EQ(Shell("head -c 3000 /dev/urandom > '" + file + "'").status, 0);
  const std::vector<uint8_t> before = record_test::ReadFile(file);
  const Result r =
      Shell("ulimit -f 1000; " + std::string(RECORD_PATH) + " --source test -t 20 -o '" + file + "' 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string prefix = "record: cannot write " + file + ": File too large; " + file +
                             " is as it was, and " + dir_ + "/old.partial.mpg holds the first ";
  const size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(record_test::ReadFile(file), before);
  const double held = std::stod(r.out.substr(at + prefix.size()));
  EXPECT_GT(held, 0.5);
  const auto s = Streams("old.partial.mpg");
  const double pictures = std::stoi(s.at("streams.stream.0.nb_read_frames")) * 1001.0 / 30000.0;
  EXPECT_GE(pictures + 0.1, held) << "the file holds less than the message says";
  EXPECT_EQ(Shell("ls -A '" + dir_ + "'").out, "old.mpg\nold.partial.mpg\n");
}

// "-o -" writes the program stream to standard output, whole; the messages
// stay on standard error, and so does the video encoder's processor report,
// which its library prints on standard output.
TEST_F(RecordGraphTest, StandardOutputTakesTheStream) {
  const std::string file = dir_ + "/piped.mpg";
  const Result r = Shell(std::string(RECORD_PATH) + " --source test -t 1 -o - 2>'" + dir_ + "/err.txt' > '" +
                         file + "'; echo status=$?; cat '" + dir_ + "/err.txt'");
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record: wrote standard output (1.0 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(ProcessorReport()), std::string::npos) << r.out;
  EXPECT_EQ(DecodeErrors("piped.mpg"), "");
  const auto s = Streams("piped.mpg");
  EXPECT_EQ(s.at("streams.stream.0.nb_read_frames"), "30");
}

}  // namespace
