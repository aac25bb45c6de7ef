// The recorder's command line.
#include "tools/record/record_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace record {

const char* Usage() {
  return "usage: record [options]\n"
         "  -o, --output FILE       the program stream's file (default recording.mpg)\n"
         "  -t, --duration SECONDS  length of the recording (default 10, at most 86400)\n"
         "  -s, --standard STD      ntsc (720x480, 29.97 Hz; default) or pal (720x576, 25 Hz)\n"
         "      --radio             FM radio: an audio-only program stream\n"
         "      --video-only        no audio stream\n"
         "      --realtime          deliver the test picture and tone in real time\n"
         "                          (default: as fast as the encoders take them)\n"
         "  -q, --quiet             no progress line\n"
         "  -v, --verbose           also the video encoder's processor report (stdout)\n"
         "  -h, --help              this text\n";
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error) {
  *line = CommandLine{};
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
      line->options.output = v;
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
      line->options.seconds = seconds;
    } else if (a == "-s" || a == "--standard") {
      if (!value(&v)) return false;
      if (v == "ntsc" || v == "NTSC") {
        line->options.pal = false;
      } else if (v == "pal" || v == "PAL") {
        line->options.pal = true;
      } else {
        *error = "standard '" + v + "' is neither ntsc nor pal";
        return false;
      }
    } else if (a == "--radio") {
      line->options.radio = true;
    } else if (a == "--video-only") {
      line->options.videoOnly = true;
    } else if (a == "--realtime") {
      line->options.realTime = true;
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
  if (line->options.radio && line->options.videoOnly) {
    *error = "--radio and --video-only leave nothing to record";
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
