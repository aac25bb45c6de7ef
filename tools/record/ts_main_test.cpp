// The digital command line, and the recorder run as a user runs it for a
// digital channel: the card started, the multiplex tuned and recorded, the
// file a clean transport stream; and the errors a user sees.
#include "tools/record/ts_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim/rf/default_scene.h"
#include "tools/record/testing/recording_probe.h"
#include "tools/record/testing/ts_check.h"

namespace {

using record::Delivery;
using record::DigitalCommand;

TEST(DigitalCommandLine, ChannelsAndFrequenciesAndTheirErrors) {
  EXPECT_TRUE(record::IsDigitalCommandLine({"--channel", "T25"}));
  // Names in any case, with or without the space, or as two words.
  EXPECT_TRUE(record::IsDigitalCommandLine({"-c", "t25"}));
  EXPECT_TRUE(record::IsDigitalCommandLine({"-c", "atsc33"}));
  EXPECT_TRUE(record::IsDigitalCommandLine({"-c", "ATSC", "33"}));
  EXPECT_TRUE(record::IsDigitalCommandLine({"-c", "qam-603"}));
  EXPECT_TRUE(record::IsDigitalCommandLine({"-t", "2", "--delivery", "atsc", "--frequency", "587"}));
  EXPECT_FALSE(record::IsDigitalCommandLine({"--channel", "E5"}));  // analog: the graph's
  EXPECT_FALSE(record::IsDigitalCommandLine({"-t", "2"}));

  DigitalCommand c;
  std::string error;
  ASSERT_TRUE(
      record::ParseDigitalCommandLine({"--channel", "S11494H", "-o", "x.ts", "-t", "2.5"}, &c, &error))
      << error;
  EXPECT_EQ(c.options.tuning.delivery, Delivery::Dvbs);
  EXPECT_EQ(c.options.tuning.symbolRate, 27'500'000u);
  EXPECT_EQ(c.options.output, "x.ts");
  EXPECT_DOUBLE_EQ(c.options.seconds, 2.5);

  ASSERT_TRUE(record::ParseDigitalCommandLine({"--delivery", "dvbs", "--frequency", "11494", "--symbol-rate",
                                               "27500", "--polarisation", "v", "--lnb", "9750,10600,11700"},
                                              &c, &error))
      << error;
  EXPECT_EQ(c.options.tuning.frequencyHz, 11'494'000'000u);
  EXPECT_FALSE(c.options.tuning.horizontal);
  EXPECT_EQ(c.options.tuning.lnbHighKhz, 10'600'000u);
  EXPECT_EQ(c.options.output, "recording.ts");

  // -f reads as the analog recording's -f: a plain number is MHz below
  // 100000 and Hz from there on, a unit says what it is.
  for (const char* f : {"506", "506MHz", "506m", "506000k", "506000000", "506000000Hz", "0.506G"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(record::ParseDigitalCommandLine({"--delivery", "dvbt", "-f", f}, &c, &error)) << error;
    EXPECT_EQ(c.options.tuning.frequencyHz, 506'000'000u);
  }

  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"--channel", "T99"}, "no digital channel 'T99' (the air has T25, C346, ATSC 33, QAM 603, S11494H)"},
      {{"--delivery", "dab", "--frequency", "200"}, "delivery 'dab' is none of dvbt, dvbc, atsc, dvbs"},
      {{"--delivery", "dvbt"}, "a digital recording needs --channel, or --delivery with --frequency"},
      {{"--delivery", "dvbs", "--frequency", "11494"}, "DVB-S needs --symbol-rate"},
      {{"--channel", "T25", "--frequency", "506"},
       "--channel names the multiplex: give no --delivery or --frequency with it"},
      {{"--channel", "T25", "--bandwidth", "5"}, "bandwidth '5' is not 6, 7 or 8 MHz"},
      {{"--channel", "T25", "--radio"}, "unknown option '--radio' for a digital recording"},
      {{"--channel", "T25", "-t"}, "option -t needs a value"},
      // Numbers are decimal and finite.
      {{"--channel", "T25", "-t", "0x10"}, "duration '0x10' is not a number of seconds between 0 and 86400"},
      {{"--channel", "T25", "-t", "inf"}, "duration 'inf' is not a number of seconds between 0 and 86400"},
      {{"--channel", "S11494H", "--lnb", "nan,nan,nan"},
       "LNB 'nan,nan,nan' is not LOW,HIGH,SWITCH in MHz (three numbers up to 30000, LOW <= HIGH)"},
      {{"--channel", "S11494H", "--lnb", "9750,10600"},
       "LNB '9750,10600' is not LOW,HIGH,SWITCH in MHz (three numbers up to 30000, LOW <= HIGH)"},
      {{"--channel", "S11494H", "--lnb", "0x2616,10600,11700"},
       "LNB '0x2616,10600,11700' is not LOW,HIGH,SWITCH in MHz (three numbers up to 30000, LOW <= HIGH)"},
      {{"--delivery", "dvbt", "--frequency", "5.06e2"},
       "frequency '5.06e2' is not a frequency (MHz, Hz, or with k, M or G)"},
      {{"--delivery", "dvbt", "--frequency", "506 MHz"},
       "frequency '506 MHz' is not a frequency (MHz, Hz, or with k, M or G)"},
      {{"--delivery", "dvbs", "--frequency", "11494", "--symbol-rate", "-27500"},
       "symbol rate '-27500' is not between 1000 and 45000 ksymbols/s"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args[0] + " " + (b.args.size() > 1 ? b.args[1] : ""));
    EXPECT_FALSE(record::ParseDigitalCommandLine(b.args, &c, &error));
    EXPECT_EQ(error, b.error);
  }
}

class DigitalRecordTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ts_tool_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  record_test::ShellResult Run(const std::string& args) {
    return record_test::Shell(std::string(RECORD_PATH) + " " + args + " 2>&1");
  }
  std::string dir;
};

// The span of a transport stream's clock references (PCR) in seconds, from
// the first to the last.
double PcrSpan(const std::string& file) {
  const std::vector<uint8_t> b = record_test::ReadFile(file);
  int64_t first = -1, last = -1;
  for (size_t at = 0; at + 188 <= b.size(); at += 188) {
    const uint8_t* p = b.data() + at;
    if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
    const int64_t base =
        int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7;
    const int64_t pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
    if (first < 0) first = pcr;
    last = pcr;
  }
  return first < 0 ? 0 : double(last - first) / 27e6;
}

TEST_F(DigitalRecordTool, RecordsADvbtChannelToATransportStreamFile) {
  const std::string file = dir + "/t25.ts";
  const record_test::ShellResult r = Run("--channel T25 -t 2 -q -o '" + file + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  record_test::TsReport report;
  ASSERT_TRUE(record_test::CheckTransportStreamFile(file, &report));
  EXPECT_TRUE(report.Clean()) << report.Describe();
  // 2 s of the program (a clock reference with every picture, 40 ms apart),
  // without the null packets that fill the rest of the channel.
  EXPECT_NEAR(PcrSpan(file), 2.0, 0.06);
  EXPECT_EQ(report.packetsByPid.count(0x1FFF), 0u);
  EXPECT_GT(report.packets, 0u);
  ASSERT_EQ(report.programs.size(), 1u);
  // The same stream to standard output.
  const record_test::ShellResult piped =
      record_test::Shell(std::string(RECORD_PATH) + " -c T25 -t 2 -q -o - > '" + dir + "/piped.ts'");
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(record_test::ReadFile(dir + "/piped.ts"), record_test::ReadFile(file));
}

// The lock line's figures are what the tuner reports once it has locked: on
// board 134 (whose demodulator counts a window of packets after the lock)
// as on board 138 with the same demodulator. Each demodulator gives its own
// scale: board 41's strength is 80 less its AGC's gain, board 48's a fixed
// 80, and board 139's demodulator measures no quality. Where nothing is
// received the message gives no strength and names the settings tried.
TEST_F(DigitalRecordTool, SignalFiguresAreTheMeasuredOnes) {
  struct Board {
    const char* type;
    int strength, quality;
  };
  for (const Board& b : {Board{"41", 45, 100}, Board{"48", 80, 100}, Board{"134", 62, 98},
                         Board{"136", 97, 97}, Board{"138", 62, 98}, Board{"139", 84, 0}}) {
    SCOPED_TRACE(b.type);
    const record_test::ShellResult r =
        Run("-c T25 --board " + std::string(b.type) + " -t 0.1 -o '" + dir + "/b.ts'");
    ASSERT_EQ(r.status, 0) << r.out;
    char line[96];
    std::snprintf(line, sizeof line, "record: DVB-T 506.000 MHz locked (strength %d, quality %d)", b.strength,
                  b.quality);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  const record_test::ShellResult r = Run("--delivery dvbt -f 506 --bandwidth 7 -t 0.1 -o '" + dir + "/b.ts'");
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(
      r.out.find("record: no lock on DVB-T 506.000 MHz after 3.0 s: the tuner receives nothing with 7 MHz "
                 "of bandwidth (--bandwidth 6, 7 or 8)"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("strength"), std::string::npos) << r.out;
}

TEST_F(DigitalRecordTool, RecordsADvbsChannelOnTheSatelliteBoard) {
  const std::string file = dir + "/s.ts";
  const record_test::ShellResult r = Run("--channel S11494H -t 1 -q -o '" + file + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  record_test::TsReport report;
  ASSERT_TRUE(record_test::CheckTransportStreamFile(file, &report));
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_NEAR(PcrSpan(file), 1.0, 0.06);
  EXPECT_EQ(report.packetsByPid.count(0x1FFF), 0u);
}

TEST_F(DigitalRecordTool, UsersSeeWhyNothingWasRecorded) {
  // An earlier recording stays as it was whatever fails.
  {
    std::ofstream old(dir + "/x.ts", std::ios::binary);
    old << "an earlier recording";
  }
  {  // a frequency where no multiplex is: no signal
    const record_test::ShellResult r = Run("--delivery dvbt --frequency 514 -t 1 -o '" + dir + "/x.ts'");
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("record: no lock on DVB-T 514.000 MHz after 3.0 s"), std::string::npos) << r.out;
  }
  {  // no such multiplex by name: no such channel
    const record_test::ShellResult r = Run("--delivery atsc --channel T99 -o '" + dir + "/x.ts'");
    EXPECT_EQ(r.status, 3);
  }
  {  // a multiplex no board receives
    const record_test::ShellResult r = Run("-c C346 -t 1 -o '" + dir + "/x.ts'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("record: no board type receives DVB-C"), std::string::npos) << r.out;
  }
  // A board that cannot receive the multiplex asked of it is refused, as an
  // analog channel on a board without an analog tuner is.
  const struct {
    const char* args;
    const char* message;
  } boards[] = {
      {"-c T25 --board 137",
       "record: board type 137 receives no DVB-T (board types 41, 48, 134, 136, 138, 139, "
       "dual do)"},
      {"-c ATSC 33 --board 41", "record: board type 41 receives no ATSC (board type 135 does)"},
      {"-c S11494H --board 41", "record: board type 41 receives no DVB-S (board type 137 does)"},
  };
  for (const auto& b : boards) {
    SCOPED_TRACE(b.args);
    const record_test::ShellResult r = Run(std::string(b.args) + " -t 1 -o '" + dir + "/x.ts'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(b.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
  }
  // A frequency outside the tuners' band: no such channel, before the card
  // starts, as for an analog one.
  const struct {
    const char* args;
    const char* message;
  } outside[] = {
      {"--delivery dvbt -f 20000",
       "record: 20000.00 MHz is outside the card's DVB-T band (43.00 MHz to 865.00 MHz)"},
      {"--delivery atsc -f 30",
       "record: 30.00 MHz is outside the card's ATSC band (43.00 MHz to 865.00 MHz)"},
      {"--delivery dvbs -f 5000 --symbol-rate 27500",
       "record: 5000.00 MHz is outside the satellite band the LNB brings to the tuner (10700.00 MHz to "
       "12750.00 MHz with --lnb 9750,10600,11700)"},
  };
  for (const auto& o : outside) {
    SCOPED_TRACE(o.args);
    const record_test::ShellResult r = Run(std::string(o.args) + " -t 1 -o '" + dir + "/x.ts'");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find(o.message), std::string::npos) << r.out;
  }
  EXPECT_EQ(record_test::Shell("cat '" + dir + "/x.ts'; ls -A '" + dir + "'").out,
            "an earlier recordingx.ts\n");
  {  // an unwritable file
    const record_test::ShellResult r = Run("--channel T25 -t 1 -o '" + dir + "/no/such/x.ts'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("record: cannot write " + dir + "/no/such/x.ts: No such file or directory"),
              std::string::npos)
        << r.out;
  }
}

// A full disk (a file size limit here, in the shell's 512-byte blocks, above
// the 131 kB of the card's frames, which take file memory) ends the transport stream with its last whole
// packet, and the message says why and how much is kept; SIGINT
// ends it cleanly, keeping a file of whole packets that reads clean.
TEST_F(DigitalRecordTool, AFullDiskAndASignalLeaveAWholeFileAndSayWhatItHolds) {
  const std::string full = dir + "/full.ts";
  record_test::ShellResult r = record_test::Shell("ulimit -f 400; " + std::string(RECORD_PATH) +
                                                  " -c T25 -t 10 -q -o '" + full + "' 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string prefix =
      "record: cannot write " + full + ": File too large; " + full + " holds the first ";
  const size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  const double held = std::stod(r.out.substr(at + prefix.size()));
  record_test::TsReport report;
  ASSERT_TRUE(record_test::CheckTransportStreamFile(full, &report));
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_GT(report.packets, 0u);
  // That many seconds of the program (its clock references 40 ms apart).
  EXPECT_NEAR(PcrSpan(full), held, 0.1);

  // With a file there already, the earlier file stays byte for byte and
  // the part written goes beside it, under the name the message gives.
  const std::vector<uint8_t> before = record_test::ReadFile(full);
  r = record_test::Shell("ulimit -f 300; " + std::string(RECORD_PATH) + " -c T25 -t 10 -q -o '" + full +
                         "' 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string beside = "record: cannot write " + full + ": File too large; " + full +
                             " is as it was, and " + dir + "/full.partial.ts holds the first ";
  const size_t where = r.out.find(beside);
  ASSERT_NE(where, std::string::npos) << r.out;
  EXPECT_EQ(record_test::ReadFile(full), before);
  ASSERT_TRUE(record_test::CheckTransportStreamFile(dir + "/full.partial.ts", &report));
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_NEAR(PcrSpan(dir + "/full.partial.ts"), std::stod(r.out.substr(where + beside.size())), 0.1);

  const std::string stopped = dir + "/stopped.ts";
  // Stopped once its temporary file (beside the target) has packets.
  r = record_test::Shell("(" + std::string(RECORD_PATH) + " -c T25 -t 600 -q -o '" + stopped +
                         "' 2>&1 & p=$!; for i in $(seq 200); do sleep 0.05; [ -n \"$(find '" + dir +
                         "' -name '.stopped.ts.*' -size +100k)\" ] && break; done; kill -INT $p; wait $p; "
                         "echo status=$?)");
  EXPECT_NE(r.out.find("status=7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("record: stopped by SIGINT at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(stopped + " is complete ("), std::string::npos) << r.out;
  ASSERT_TRUE(record_test::CheckTransportStreamFile(stopped, &report));
  EXPECT_TRUE(report.Clean()) << report.Describe();
  EXPECT_GT(report.packets, 0u);
}

}  // namespace
