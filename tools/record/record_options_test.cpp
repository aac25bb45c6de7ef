// The recorder's command line and progress line.
#include <gtest/gtest.h>

#include "tools/record/record_options.h"

namespace {

using record::CommandLine;
using record::ParseCommandLine;

TEST(RecordOptions, DefaultsAndEveryOption) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({}, &line, &error));
  EXPECT_EQ(line.options.output, "recording.mpg");
  EXPECT_EQ(line.options.seconds, 10.0);
  EXPECT_FALSE(line.options.pal || line.options.radio || line.options.videoOnly || line.options.realTime);
  ASSERT_TRUE(ParseCommandLine({"-o", "x.mpg", "-t", "2.5", "-s", "pal", "--realtime", "-q"}, &line, &error));
  EXPECT_EQ(line.options.output, "x.mpg");
  EXPECT_EQ(line.options.seconds, 2.5);
  EXPECT_TRUE(line.options.pal && line.options.realTime && line.quiet);
  ASSERT_TRUE(ParseCommandLine({"--output", "y", "--duration", "60", "--standard", "ntsc", "--radio"}, &line,
                               &error));
  EXPECT_TRUE(line.options.radio);
  EXPECT_FALSE(line.options.pal);
  EXPECT_FALSE(line.verbose);
  ASSERT_TRUE(ParseCommandLine({"--video-only", "--help", "-v"}, &line, &error));
  EXPECT_TRUE(line.options.videoOnly && line.help && line.verbose);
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
      {{"-s", "secam"}, "standard 'secam' is neither ntsc nor pal"},
      {{"--radio", "--video-only"}, "--radio and --video-only leave nothing to record"},
  };
  for (const auto& c : cases) {
    CommandLine line;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.args, &line, &error));
    EXPECT_EQ(error, c.message);
  }
}

TEST(RecordOptions, ProgressLineShowsMediaTimeBytesAndSpeed) {
  EXPECT_EQ(record::ProgressLine({12.34, 4'210'000, 4.0}), "    12.3 s       4.21 MB    3.1x real time");
  EXPECT_EQ(record::ProgressLine({0, 0, 0}), "     0.0 s       0.00 MB    0.0x real time");
}

}  // namespace
