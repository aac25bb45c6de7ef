// The recorder's command line.
#include "tools/record/record_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace record {

const char* Usage() {
  return "usage: record [options]\n"
         "  -o, --output FILE       the program stream's file (default recording.mpg)\n"
         "  -t, --duration SECONDS  length of the recording (default 10, at most 86400)\n"
         "      --source SOURCE     card (the simulated card through its driver; default)\n"
         "                          or test (a generated test picture and tone)\n"
         "      --board TYPE        the card's board type (default 41, with --radio 138;\n"
         "                          --list-boards names them)\n"
         "      --list-boards       the board types, then exit\n"
         "  -c, --channel N         the TV channel in the standard's plan (ntsc: US 2-69;\n"
         "                          pal, secam: European E2-E12, 21-69); default 3 (ntsc),\n"
         "                          5 (pal), 23 (secam)\n"
         "  -f, --frequency F       tune a frequency instead: Hz, or 61.25MHz, 94.2M, 175250k\n"
         "  -i, --input INPUT       tuner (default), composite or svideo\n"
         "  -s, --standard STD      ntsc (720x480, 29.97 Hz; default), pal (720x576, 25 Hz)\n"
         "                          or secam (720x576, 25 Hz)\n"
         "      --radio [MHZ]       FM radio: an audio-only program stream of the station at\n"
         "                          MHZ (or --frequency)\n"
         "      --video-only        no audio stream\n"
         "      --realtime          at the pace of the wall clock (default for the card)\n"
         "      --fast              as fast as the encoders go (default for the test source)\n"
         "  -q, --quiet             no progress line\n"
         "  -v, --verbose           also the video encoder's processor report (stdout)\n"
         "  -h, --help              this text\n"
         "exit status: 0 recorded, 1 failed (an unwritable output among others),\n"
         "             2 bad option, 3 no such channel, 4 no signal at the frequency,\n"
         "             5 the card was removed during the recording (the file holds what came before)\n";
}

int64_t ParseFrequency(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno != 0 || !std::isfinite(value) || value <= 0) return 0;
  std::string unit(end);
  for (char& ch : unit) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  double hz;
  if (unit.empty()) {
    hz = value < 10000 ? value * 1e6 : value;
  } else if (unit == "hz") {
    hz = value;
  } else if (unit == "k" || unit == "khz") {
    hz = value * 1e3;
  } else if (unit == "m" || unit == "mhz") {
    hz = value * 1e6;
  } else if (unit == "g" || unit == "ghz") {
    hz = value * 1e9;
  } else {
    return 0;
  }
  if (hz < 1e6 || hz > 3e9) return 0;
  return std::llround(hz);
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error) {
  *line = CommandLine{};
  RecordOptions& o = line->options;
  bool paceGiven = false, channelGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-o" || a == "--output") {
      if (!value(&v)) return false;
      if (v.empty()) {
        *error = "the output file name is empty";
        return false;
      }
      o.output = v;
    } else if (a == "-t" || a == "--duration") {
      if (!value(&v)) return false;
      char* end = nullptr;
      errno = 0;
      const double seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
          seconds > 86400) {
        *error = "duration '" + v + "' is not a number of seconds between 0 and 86400";
        return false;
      }
      o.seconds = seconds;
    } else if (a == "--source") {
      if (!value(&v)) return false;
      if (v == "card") {
        o.source = Source::Card;
      } else if (v == "test") {
        o.source = Source::Test;
      } else {
        *error = "source '" + v + "' is neither card nor test";
        return false;
      }
    } else if (a == "--board") {
      if (!value(&v)) return false;
      o.board = v;
    } else if (a == "--list-boards") {
      line->listBoards = true;
    } else if (a == "-c" || a == "--channel") {
      if (!value(&v)) return false;
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > 999) {
        *error = "channel '" + v + "' is not a channel number";
        return false;
      }
      o.channel = static_cast<int>(n);
      channelGiven = true;
    } else if (a == "-f" || a == "--frequency") {
      if (!value(&v)) return false;
      o.frequency = ParseFrequency(v);
      if (o.frequency == 0) {
        *error = "frequency '" + v + "' is not a frequency (Hz, or with k, M or G)";
        return false;
      }
    } else if (a == "-i" || a == "--input") {
      if (!value(&v)) return false;
      if (v == "tuner") {
        o.input = VideoInput::Tuner;
      } else if (v == "composite") {
        o.input = VideoInput::Composite;
      } else if (v == "svideo" || v == "s-video") {
        o.input = VideoInput::SVideo;
      } else {
        *error = "input '" + v + "' is none of tuner, composite and svideo";
        return false;
      }
    } else if (a == "-s" || a == "--standard") {
      if (!value(&v)) return false;
      if (v == "ntsc" || v == "NTSC") {
        o.standard = TvStandard::Ntsc;
      } else if (v == "pal" || v == "PAL") {
        o.standard = TvStandard::Pal;
      } else if (v == "secam" || v == "SECAM") {
        o.standard = TvStandard::Secam;
      } else {
        *error = "standard '" + v + "' is none of ntsc, pal and secam";
        return false;
      }
    } else if (a == "--radio") {
      o.radio = true;
      // An FM frequency may follow.
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') {
        const int64_t hz = ParseFrequency(args[i + 1]);
        if (hz == 0) {
          *error = "radio frequency '" + args[i + 1] + "' is not a frequency";
          return false;
        }
        o.frequency = hz;
        ++i;
      }
    } else if (a == "--video-only") {
      o.videoOnly = true;
    } else if (a == "--realtime") {
      o.realTime = true;
      paceGiven = true;
    } else if (a == "--fast") {
      o.realTime = false;
      paceGiven = true;
    } else if (a == "-q" || a == "--quiet") {
      line->quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      line->verbose = true;
    } else if (a == "-h" || a == "--help") {
      line->help = true;
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  if (o.radio && o.videoOnly) {
    *error = "--radio and --video-only leave nothing to record";
    return false;
  }
  if (o.source == Source::Card) {
    if (!paceGiven) o.realTime = true;
    if (channelGiven && o.frequency != 0) {
      *error = "--channel and --frequency both say where to tune";
      return false;
    }
    if (o.input != VideoInput::Tuner && (channelGiven || o.frequency != 0 || o.radio)) {
      *error = "the " + std::string(o.input == VideoInput::Composite ? "composite" : "svideo") +
               " input takes no channel or frequency";
      return false;
    }
    if (o.radio && channelGiven) {
      *error = "radio takes an FM frequency, not a channel";
      return false;
    }
    if (o.radio && o.frequency == 0) {
      *error = "radio needs an FM frequency (--radio 94.2)";
      return false;
    }
    if (!channelGiven && o.frequency == 0 && !o.radio) o.channel = DefaultChannel(o.standard);
  } else if (channelGiven || o.frequency != 0 || o.input != VideoInput::Tuner || !o.board.empty()) {
    *error = "the test source takes no board, channel, frequency or input";
    return false;
  }
  return true;
}

std::string ProgressLine(const RecordProgress& p) {
  char text[96];
  const double speed = p.wallSeconds > 0 ? p.mediaSeconds / p.wallSeconds : 0;
  std::snprintf(text, sizeof(text), "%8.1f s  %9.2f MB  %5.1fx real time", p.mediaSeconds,
                static_cast<double>(p.bytes) / 1e6, speed);
  return text;
}

}  // namespace record
