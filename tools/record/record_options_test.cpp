// The recorder's command line and progress line.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tools/record/record_options.h"
#include "tools/record/sky.h"
#include "tools/record/status_text.h"

namespace {

using record::CommandLine;
using record::ParseCommandLine;

using record::Source;
using record::TvStandard;
using record::VideoInput;

// Each ParseCommandLine call below reuses the same CommandLine, which only works because the
// parser resets it each time.
TEST(RecordOptions, DefaultsAndEveryOption) {
  CommandLine line;
  std::string error;
  // The card's first NTSC channel, in real time.
  ASSERT_TRUE(ParseCommandLine({}, &line, &error)) << error;
  EXPECT_EQ(line.options.output, "recording.mpg");
  EXPECT_EQ(line.options.seconds, 10.0);
  EXPECT_EQ(line.options.source, Source::Card);
  EXPECT_EQ(line.options.standard, TvStandard::Ntsc);
  EXPECT_EQ(line.options.channel, 3);
  EXPECT_EQ(line.options.frequency, 0);
  EXPECT_EQ(line.options.input, VideoInput::Tuner);
  EXPECT_TRUE(line.options.board.empty());
  EXPECT_TRUE(line.options.realTime);
  EXPECT_FALSE(line.options.radio || line.options.videoOnly);
  // Channel 5 here comes from DefaultChannel for PAL, not from the earlier call's 3.
  ASSERT_TRUE(ParseCommandLine({"-o", "x.mpg", "-t", "2.5", "-s", "pal", "--fast", "-q"}, &line, &error));
  EXPECT_EQ(line.options.output, "x.mpg");
  EXPECT_EQ(line.options.seconds, 2.5);
  EXPECT_EQ(line.options.standard, TvStandard::Pal);
  EXPECT_EQ(line.options.channel, 5);
  EXPECT_TRUE(!line.options.realTime && line.quiet);
  ASSERT_TRUE(ParseCommandLine({"-s", "secam", "--channel", "40", "--board", "hybrid"}, &line, &error));
  EXPECT_EQ(line.options.standard, TvStandard::Secam);
  EXPECT_EQ(line.options.channel, 40);
  EXPECT_EQ(line.options.board, "hybrid");
  // A frequency suppresses the default channel, so the channel stays 0.
  ASSERT_TRUE(ParseCommandLine({"--frequency", "61.25MHz"}, &line, &error));
  EXPECT_EQ(line.options.frequency, 61'250'000);
  EXPECT_EQ(line.options.channel, 0);
  ASSERT_TRUE(ParseCommandLine({"--radio", "94.2", "-t", "3"}, &line, &error));
  EXPECT_TRUE(line.options.radio);
  EXPECT_EQ(line.options.frequency, 94'200'000);
  EXPECT_EQ(line.options.seconds, 3.0);
  // --radio followed by an option takes no value of its own, and -f supplies the frequency.
  ASSERT_TRUE(ParseCommandLine({"--radio", "-f", "88.5M"}, &line, &error));
  EXPECT_EQ(line.options.frequency, 88'500'000);
  ASSERT_TRUE(ParseCommandLine({"-i", "svideo", "-s", "pal"}, &line, &error));
  EXPECT_EQ(line.options.input, VideoInput::SVideo);
  ASSERT_TRUE(ParseCommandLine({"--input", "composite"}, &line, &error));
  EXPECT_EQ(line.options.input, VideoInput::Composite);
  // The generated source: as fast as possible unless told otherwise.
  ASSERT_TRUE(ParseCommandLine(
      {"--source", "test", "--output", "y", "--duration", "60", "--standard", "ntsc", "--radio"}, &line,
      &error));
  EXPECT_EQ(line.options.source, Source::Test);
  EXPECT_TRUE(line.options.radio);
  EXPECT_FALSE(line.options.realTime);
  ASSERT_TRUE(ParseCommandLine({"--source", "test", "--realtime"}, &line, &error));
  EXPECT_TRUE(line.options.realTime);
  // -v stays accepted (the report it asked for is always printed now).
  ASSERT_TRUE(ParseCommandLine({"--video-only", "--help", "-v", "--list-boards"}, &line, &error));
  EXPECT_TRUE(line.options.videoOnly && line.help && line.listBoards);
}

TEST(RecordOptions, FrequenciesWithAndWithoutUnits) {
  EXPECT_EQ(record::ParseFrequency("61250000"), 61'250'000);
  EXPECT_EQ(record::ParseFrequency("61.25"), 61'250'000);
  EXPECT_EQ(record::ParseFrequency("175250k"), 175'250'000);
  EXPECT_EQ(record::ParseFrequency("94.2MHz"), 94'200'000);
  EXPECT_EQ(record::ParseFrequency("1.2G"), 1'200'000'000);
  // One rule with the digital recording's -f: a plain number is MHz below
  // 100000, Hz from there on.
  EXPECT_EQ(record::ParseFrequency("867.5"), 867'500'000);
  // Five digits below 100000 read as MHz, giving a value over 3 GHz that ParseFrequency drops.
  EXPECT_EQ(record::ParseFrequency("99999"), 0);   // 99.999 GHz: beyond any TV tuner
  EXPECT_EQ(record::ParseFrequency("100000"), 0);  // 100 kHz
  // ReadFrequency has no 3 GHz cap; that cap belongs to ParseFrequency alone.
  EXPECT_EQ(record::ReadFrequency("11494"), 11'494'000'000);
  EXPECT_EQ(record::ReadFrequency("11.494GHz"), 11'494'000'000);
  EXPECT_EQ(record::ReadFrequency("506000000Hz"), 506'000'000);
  // Each bad value must map to 0, the same result as an out-of-range one.
  for (const char* bad : {"", "abc", "-5", "0", "12 MHz", "5parsecs", "0.5", "4e9", "0x1F", "35G"})
    EXPECT_EQ(record::ParseFrequency(bad), 0) << bad;
}

TEST(RecordOptions, ChannelPlans) {
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Ntsc, 3), 61'250'000);
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Ntsc, 5), 77'250'000);
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Ntsc, 10), 193'250'000);
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Ntsc, 14), 471'250'000);
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Pal, 5), 175'250'000);
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Pal, 21), 471'250'000);
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Secam, 23), 487'250'000);
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Secam, 40), 623'250'000);
  // Numbers outside the standard's plan give frequency 0 rather than an error.
  for (int c : {1, 70, 999}) EXPECT_EQ(record::ChannelFrequency(TvStandard::Ntsc, c), 0) << c;
  for (int c : {1, 13, 20, 70}) EXPECT_EQ(record::ChannelFrequency(TvStandard::Pal, c), 0) << c;
}

TEST(RecordOptions, BadCommandLinesSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-o"}, "option -o needs a value"},
      {{"-o", ""}, "the output file name is empty"},
      {{"-t", "abc"}, "duration 'abc' is not a number of seconds between 0 and 86400"},
      {{"-t", "0"}, "duration '0' is not a number of seconds between 0 and 86400"},
      {{"-t", "-3"}, "duration '-3' is not a number of seconds between 0 and 86400"},
      {{"-t", "5s"}, "duration '5s' is not a number of seconds between 0 and 86400"},
      {{"-t", "nan"}, "duration 'nan' is not a number of seconds between 0 and 86400"},
      {{"-t", "1e9"}, "duration '1e9' is not a number of seconds between 0 and 86400"},
      {{"-s", "hdtv"}, "standard 'hdtv' is none of ntsc, pal and secam"},
      {{"--radio", "--video-only"}, "--radio and --video-only leave nothing to record"},
      {{"--source", "tape"}, "source 'tape' is neither card nor test"},
      {{"-c", "0"}, "channel '0' is not a channel number"},
      {{"-f", "lots"}, "frequency 'lots' is not a frequency (MHz, Hz, or with k, M or G)"},
      {{"-i", "scart"}, "input 'scart' is none of tuner, composite and svideo"},
      {{"-c", "3", "-f", "61.25"}, "--channel and --frequency both say where to tune"},
      {{"-i", "composite", "-c", "3"}, "the composite input takes no channel or frequency"},
      {{"--radio"}, "radio needs an FM frequency (--radio 94.2)"},
      {{"--radio", "-c", "4"}, "radio takes an FM frequency, not a TV channel"},
      {{"-t", "0x10"}, "duration '0x10' is not a number of seconds between 0 and 86400"},
      {{"-t", "inf"}, "duration 'inf' is not a number of seconds between 0 and 86400"},
      {{"-t", "+5"}, "duration '+5' is not a number of seconds between 0 and 86400"},
      {{"-t", "1.2.3"}, "duration '1.2.3' is not a number of seconds between 0 and 86400"},
      {{"-f", "0x3A"}, "frequency '0x3A' is not a frequency (MHz, Hz, or with k, M or G)"},
      {{"-f", "1e8"}, "frequency '1e8' is not a frequency (MHz, Hz, or with k, M or G)"},
      {{"-t", "0.03"}, "duration 0.03 s is shorter than one picture (0.033 s in ntsc)"},
      {{"-t", "0.035", "-s", "pal"}, "duration 0.035 s is shorter than one picture (0.040 s in pal)"},
      {{"-t", "0.02", "--radio", "94.2"}, "duration 0.02 s is shorter than one audio frame (0.024 s)"},
      {{"--radio", "ninety"}, "radio frequency 'ninety' is not a frequency"},
      {{"--source", "test", "-c", "3"}, "the test source takes no board, channel, frequency or input"},
  };
  // Every case here is a plain bad command line; only channel names that name nothing get a
  // different exit status.
  for (const auto& c : cases) {
    CommandLine line;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.args, &line, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(line.errorStatus, record::kExitBadCommandLine) << c.message;
  }
  // A name that names no channel is no such channel, as a number outside
  // the plan is.
  CommandLine line;
  std::string error;
  // "T99" looks digital and "E5x" looks analog, but both end with the no-such-channel status and
  // message.
  for (const char* name : {"x", "Z5", "T99", "FMx", "E5x"}) {
    EXPECT_FALSE(ParseCommandLine({"-c", name}, &line, &error)) << name;
    EXPECT_EQ(error, std::string("no channel '") + name + "' (record --list names what the air carries)");
    EXPECT_EQ(line.errorStatus, record::kExitNoSuchChannel);
  }
}

// Channel names as --help and --list write them, in any case, with or
// without the space, a plan's word and its number as two arguments too;
// the standard they imply unless -s says otherwise.
TEST(RecordOptions, ChannelNamesAsTheListWritesThem) {
  const struct {
    std::vector<std::string> args;
    int channel;
    record::ChannelPlan plan;
    TvStandard standard;
  } cases[] = {
      {{"-c", "E5"}, 5, record::ChannelPlan::Europe, TvStandard::Pal},
      {{"-c", "e21"}, 21, record::ChannelPlan::Europe, TvStandard::Pal},
      {{"-c", "F23"}, 23, record::ChannelPlan::Europe, TvStandard::Secam},
      {{"-c", "R40"}, 40, record::ChannelPlan::Europe, TvStandard::SecamDk},
      // -s secam names both SECAMs: the channel's own stays.
      {{"-c", "R40", "-s", "secam"}, 40, record::ChannelPlan::Europe, TvStandard::SecamDk},
      {{"-c", "F23", "-s", "secam"}, 23, record::ChannelPlan::Europe, TvStandard::Secam},
      {{"-c", "US 3"}, 3, record::ChannelPlan::Us, TvStandard::Ntsc},
      {{"-c", "us10"}, 10, record::ChannelPlan::Us, TvStandard::Ntsc},
      {{"-c", "US", "3"}, 3, record::ChannelPlan::Us, TvStandard::Ntsc},
      {{"-c", "E5", "-s", "ntsc"}, 5, record::ChannelPlan::Europe, TvStandard::Ntsc},
      {{"-c", "21", "-s", "pal"}, 21, record::ChannelPlan::OfStandard, TvStandard::Pal},
  };
  for (const auto& c : cases) {
    // args[1] is the channel word, so a failure names the case.
    SCOPED_TRACE(c.args[1]);
    CommandLine line;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.args, &line, &error)) << error;
    EXPECT_EQ(line.options.channel, c.channel);
    EXPECT_EQ(line.options.plan, c.plan);
    EXPECT_EQ(line.options.standard, c.standard);
    // -s counts as given only in the four-argument cases whose third word is -s; "US", "3" has
    // three arguments.
    EXPECT_EQ(line.options.standardGiven, c.args.size() == 4 && c.args[2] == "-s");
    // Every accepted name must resolve to a real carrier under its plan and final standard.
    EXPECT_EQ(record::ChannelFrequency(line.options.standard, line.options.channel, line.options.plan) != 0,
              true);
  }
  // A Europe plan keeps its frequency even with the NTSC standard.
  EXPECT_EQ(record::ChannelFrequency(TvStandard::Ntsc, 5, record::ChannelPlan::Europe), 175'250'000);
  for (const std::vector<std::string>& fm :
       {std::vector<std::string>{"-c", "FM 94.2"}, {"-c", "fm94.2"}, {"--channel", "FM", "94.2"}}) {
    CommandLine line;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(fm, &line, &error)) << error;
    EXPECT_TRUE(line.options.radio);
    EXPECT_EQ(line.options.frequency, 94'200'000);
  }
  CommandLine line;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--list"}, &line, &error));
  EXPECT_TRUE(line.list);
  // Durations: one picture of the standard, one audio frame for radio.
  ASSERT_TRUE(ParseCommandLine({"-t", "0.034"}, &line, &error)) << error;
  ASSERT_TRUE(ParseCommandLine({"-t", ".04", "-s", "pal"}, &line, &error)) << error;
  ASSERT_TRUE(ParseCommandLine({"-t", "0.024", "--radio", "94.2"}, &line, &error)) << error;
}

// The speed and the time left are the recording's: its media time over the
// wall clock since its first sample.
TEST(RecordOptions, ProgressLineShowsMediaTimeBytesSpeedAndTimeLeft) {
  // 12.34 s of media over 4.0 s of wall time gives 3.085, printed as 3.1x; (60 − 12.34) / 3.085 ≈
  // 15.4 gives "15 s left".
  EXPECT_EQ(record::ProgressLine({12.34, 60, 4'210'000, 4.0}),
            "    12.3 s of 60.0       4.21 MB    3.1x real time      15 s left");
  // At the full length the time-left field disappears.
  EXPECT_EQ(record::ProgressLine({60, 60, 4'210'000, 20.0}),
            "    60.0 s of 60.0       4.21 MB    3.0x real time");
  // With no wall time the speed prints as 0.0x and no time left is shown.
  EXPECT_EQ(record::ProgressLine({0, 10, 0, 0}), "     0.0 s of 10.0       0.00 MB    0.0x real time");
  // While the card starts (before its first sample) the line says so.
  record::RecordProgress starting{0, 10, 0, 0};
  starting.starting = true;
  EXPECT_EQ(record::ProgressLine(starting),
            "the card is starting (a few seconds before the recording begins)");
}

// Every name --list prints reads back as what it lists, as typed and in
// lower case without its space: analog channels on their carrier in their
// plan, FM stations on their frequency, the digital multiplexes.
TEST(RecordOptions, EveryNameTheListPrintsWorksAsTyped) {
  // Listed entries start with two spaces. The name fills columns 2 to 10 and is trimmed; the MHz
  // value is the first number from column 11.
  std::istringstream lines(record::DescribeSky());
  std::string line;
  int analog = 0, fm = 0, digital = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("  ", 0) != 0) continue;
    std::string name = line.substr(2, 9);
    name.erase(name.find_last_not_of(' ') + 1);
    const double mhz = std::stod(line.substr(line.find_first_of("0123456789.", 11)));
    SCOPED_TRACE(line);
    std::string folded;
    for (char c : name)
      if (c != ' ') folded += char(std::tolower(static_cast<unsigned char>(c)));
    // Each name is read as printed and folded, so every counter below doubles.
    for (const std::string& typed : {name, folded}) {
      const auto c = record::ReadChannelName(typed);
      ASSERT_TRUE(c.has_value()) << typed;
      switch (c->kind) {
        case record::ChannelName::Kind::Analog: {
          ++analog;
          const record::ChannelPlan plan = c->plan == record::ChannelName::Plan::Us
                                               ? record::ChannelPlan::Us
                                               : record::ChannelPlan::Europe;
          // The analog name's own standard and plan must land on the listed MHz within 5 kHz.
          EXPECT_NEAR(double(record::ChannelFrequency(*c->standard, c->channel, plan)) / 1e6, mhz, 0.005);
          break;
        }
        case record::ChannelName::Kind::Fm:
          ++fm;
          EXPECT_NEAR(double(c->fmHz) / 1e6, mhz, 0.005);
          break;
        case record::ChannelName::Kind::Digital:
          ++digital;
          // A digital name reads back with its multiplex spelled as listed, and the folded form
          // must give the same multiplex.
          EXPECT_EQ(c->multiplex, name);
          break;
      }
    }
  }
  // The halved counts are the number of analog, FM and digital entries DescribeSky prints.
  EXPECT_EQ(analog, 2 * 6);
  EXPECT_EQ(fm, 2 * 3);
  EXPECT_EQ(digital, 2 * 5);
}

TEST(RecordOptions, StatusesInWords) {
  EXPECT_EQ(record::DescribeStatus(0xC00000BB), "the card does not support it (0xC00000BB)");
  EXPECT_EQ(record::DescribeStatus(0x80004001), "the card does not support it (0x80004001)");
  EXPECT_EQ(record::DescribeStatus(0xC0000225), "not there (0xC0000225)");
  EXPECT_EQ(record::DescribeStatus(0xC0000001), "the driver refused it (0xC0000001)");
  // A code DescribeStatus does not recognise falls back to "status" with its hex value.
  EXPECT_EQ(record::DescribeStatus(0x12345678), "status 0x12345678");
}

}  // namespace
