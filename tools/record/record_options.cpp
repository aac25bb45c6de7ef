// The recorder's command line.
#include "tools/record/record_options.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/record/sky.h"

namespace record {
namespace {

// Folds case byte by byte for the -i and -s values, so "PAL" or "SVideo" match; option names
// themselves are compared case-sensitively. The cast to unsigned char keeps bytes above 127 from
// reaching std::tolower as negative values, which is undefined.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The text states the defaults the parser applies (10 seconds, channel 3, 5 or 23, real time from
// the card, fast for the test source) and the error rules it enforces. A change to
// ParseCommandLine's checks or defaults belongs here too.
const char* Usage() {
  return "usage: record [options]              TV or FM radio into an MPEG-2 program stream\n"
         "       record -c MULTIPLEX [options]  a digital multiplex into a transport stream\n"
         "       record --list | --list-boards | --help\n"
         "\n"
         "  -o, --output FILE       the file (default recording.mpg, digital recording.ts);\n"
         "                          written beside it under a temporary name and put in\n"
         "                          place at the end: a failed run leaves it as it was;\n"
         "                          refused while another recording writes it; - is\n"
         "                          standard output\n"
         "  -t, --duration SECONDS  length of the recording (default 10, at most 86400;\n"
         "                          at least one picture)\n"
         "  -c, --channel NAME      what to record: a channel of the plan (a number: US 2-69\n"
         "                          with ntsc, European 2-12 and 21-69 with pal and secam),\n"
         "                          a named one (E5, E21, F23, R40, US 3, \"FM 94.2\") or a\n"
         "                          digital multiplex (T25, C346, \"ATSC 33\", \"QAM 603\",\n"
         "                          S11494H); any case, the space may be left out;\n"
         "                          default 3 (ntsc), 5 (pal), 23 (secam)\n"
         "  -f, --frequency F       tune a frequency instead: a plain number is MHz below\n"
         "                          100000 (61.25, 11494) and Hz from there on (61250000);\n"
         "                          or with a unit: 61.25MHz, 94.2M, 175250k, 11.494G\n"
         "  -i, --input INPUT       tuner (default), composite or svideo\n"
         "  -s, --standard STD      ntsc (720x480, 29.97 Hz), pal or secam (720x576, 25 Hz;\n"
         "                          secam: L or D/K, whichever the source sends); unless\n"
         "                          given, the one the channel name says (F: SECAM L, R:\n"
         "                          SECAM D/K), else the one the source sends (the card's\n"
         "                          decoder tells)\n"
         "      --radio [MHZ]       FM radio: an audio-only program stream of the station at\n"
         "                          MHZ (or --frequency; 87.5-108 MHz)\n"
         "      --video-only        no audio stream\n"
         "      --source SOURCE     card (the simulated card through its driver; default)\n"
         "                          or test (a generated test picture and tone)\n"
         "      --board TYPE        the card's board type (default 41; with --radio 138;\n"
         "                          digital: one that receives the multiplex)\n"
         "      --realtime          at the pace of the wall clock (default for analog TV and\n"
         "                          radio from the card)\n"
         "      --fast              as fast as the encoders go (default for the test source\n"
         "                          and digital recordings); from the card the same command\n"
         "                          gives the same file every time\n"
         "  -q, --quiet             no progress line and no closing line\n"
         "  -v, --verbose           ignored: the video encoder prints its processor report\n"
         "                          in every recording (on standard output; with -o -\n"
         "                          on standard error)\n"
         "      --list              what the simulated air carries, by name, then exit\n"
         "      --list-boards       the board types and what each records, then exit\n"
         "  -h, --help              this text\n"
         "\n"
         "digital recordings also take:\n"
         "      --delivery dvbt|dvbc|atsc|dvbs  with --frequency F, instead of a name\n"
         "      --bandwidth MHZ     DVB-T channel bandwidth: 6, 7 or 8 (default 8)\n"
         "      --symbol-rate KSYM  DVB-S and DVB-C symbol rate in ksymbols/s\n"
         "      --polarisation h|v  DVB-S polarisation (default h)\n"
         "      --lnb LOW,HIGH,SWITCH  DVB-S LNB oscillators and switch in MHz\n"
         "                          (default 9750,10600,11700)\n"
         "\n"
         "SIGINT (Ctrl-C), SIGTERM or SIGHUP (the terminal closed) ends the recording where\n"
         "it is, with a complete file; a second one aborts it and leaves the file as it was.\n"
         "\n"
         "exit status: 0 recorded\n"
         "             1 failed (the message says why; a file cut short by a full disk is\n"
         "               kept, beside an existing one as NAME.partial.EXT, and the\n"
         "               message says where and how much it holds)\n"
         "             2 bad command line\n"
         "             3 no such channel (not in the plan, not on the air's list, or outside\n"
         "               the tuner's band)\n"
         "             4 no signal (no picture locks, no FM station, no digital lock)\n"
         "             5 the card was removed during the recording (the file holds what came\n"
         "               before)\n"
         "             6 the source sends another standard than -s names\n"
         "             7 stopped by SIGINT, SIGTERM or SIGHUP (the file is complete up to\n"
         "               there)\n"
         "             128+N aborted by a second signal N (130 for a second Ctrl-C); the\n"
         "               file is as it was\n";
}

// Keeps ReadFrequency's result only up to 3 GHz, so a satellite value such as "11494" (11.494 GHz)
// gives 0 here. A 0 from ReadFrequency passes through as 0, so callers test a single value for
// "not a frequency".
int64_t ParseFrequency(const std::string& text) {
  const int64_t hz = ReadFrequency(text);
  return hz <= 3'000'000'000 ? hz : 0;
}

// Resets *line first so a reused CommandLine carries nothing over. Arguments are read left to
// right, and a later option overwrites an earlier one. Checks that depend on the whole line
// (standard, duration, source) wait until after the loop. The first error returns at once, leaving
// *line partly filled.
bool ParseCommandLine(const std::vector<std::string>& raw, CommandLine* line, std::string* error) {
  *line = CommandLine{};
  // Channel words split over two arguments ("US", "3" or "FM", "94.2") arrive here as one, so the
  // loop sees one value per -c.
  const std::vector<std::string> args = JoinChannelWords(raw);
  RecordOptions& o = line->options;
  // These remember what the user typed, so that after the loop an explicit value can be told apart
  // from a struct default (for example --fast against the card's real-time default).
  bool paceGiven = false, channelGiven = false, secondsGiven = false;
  // The standard the channel name implies; it is applied only after the loop so that -s anywhere
  // on the line can be weighed against it.
  std::optional<TvStandard> implied;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing i, so the loop does not read that value again as an
    // option. The error names the option as typed.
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
      double seconds = 0;
      // ParseDecimal turns away forms such as "5s", "nan", "0x10" and "+5". The range is (0,
      // 86400]. The lower bound of one picture is checked after the loop, because -s or --radio
      // may come later.
      if (!ParseDecimal(v, &seconds) || seconds <= 0 || seconds > 86400) {
        *error = "duration '" + v + "' is not a number of seconds between 0 and 86400";
        return false;
      }
      o.seconds = seconds;
      secondsGiven = true;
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
    } else if (a == "--list") {
      line->list = true;
    } else if (a == "-c" || a == "--channel") {
      if (!value(&v)) return false;
      // Unknown names and digital multiplex names both end here with kExitNoSuchChannel. This is
      // the only error that sets a status other than kExitBadCommandLine.
      const std::optional<ChannelName> name = ReadChannelName(v);
      if (!name || name->kind == ChannelName::Kind::Digital) {
        *error = "no channel '" + v + "' (record --list names what the air carries)";
        line->errorStatus = kExitNoSuchChannel;
        return false;
      }
      // An FM name turns the recording into radio at its frequency. The continue skips
      // channelGiven, so "-c FM 94.2" does not trip the "radio takes an FM frequency, not a TV
      // channel" check.
      if (name->kind == ChannelName::Kind::Fm) {
        o.radio = true;
        o.frequency = name->fmHz;
        continue;
      }
      // A numeric channel below 1, such as "-c 0", is a bad command line rather than no such
      // channel.
      if (name->channel < 1) {
        *error = "channel '" + v + "' is not a channel number";
        return false;
      }
      o.channel = name->channel;
      // Maps the name's plan onto the recorder's. A bare number gets OfStandard, so the final
      // standard picks the plan; a named plan keeps its frequencies even under another -s.
      o.plan = name->plan == ChannelName::Plan::Us       ? ChannelPlan::Us
               : name->plan == ChannelName::Plan::Europe ? ChannelPlan::Europe
                                                         : ChannelPlan::OfStandard;
      o.channelName = v;
      implied = name->standard;
      channelGiven = true;
    } else if (a == "-f" || a == "--frequency") {
      if (!value(&v)) return false;
      // Zero means both "not a frequency" and, after the loop, "no frequency given", so a rejected
      // value must fail here rather than be stored.
      o.frequency = ParseFrequency(v);
      if (o.frequency == 0) {
        *error = "frequency '" + v + "' is not a frequency (MHz, Hz, or with k, M or G)";
        return false;
      }
    } else if (a == "-i" || a == "--input") {
      if (!value(&v)) return false;
      // Folded before comparing, so the error message shows the lowercased value.
      v = Lower(v);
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
      v = Lower(v);
      if (v == "ntsc") {
        o.standard = TvStandard::Ntsc;
      } else if (v == "pal") {
        o.standard = TvStandard::Pal;
      } else if (v == "secam") {
        o.standard = TvStandard::Secam;
      } else {
        *error = "standard '" + v + "' is none of ntsc, pal and secam";
        return false;
      }
      // Lets the post-loop step tell an explicit -s from the NTSC default.
      o.standardGiven = true;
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
      // --realtime and --fast both set paceGiven; whichever comes last decides the pace.
      o.realTime = true;
      paceGiven = true;
    } else if (a == "--fast") {
      o.realTime = false;
      paceGiven = true;
    } else if (a == "-q" || a == "--quiet") {
      line->quiet = true;
    } else if (a == "-v" || a == "--verbose") {
      // Old command lines: what it once asked for is always printed now.
    } else if (a == "-h" || a == "--help") {
      line->help = true;
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  // Help and the lists return before the cross-checks, so "--video-only --help" succeeds even if
  // the rest of the line conflicts.
  if (line->help || line->list || line->listBoards) return true;
  // -s secam names both SECAMs: the name says which.
  if (implied && (!o.standardGiven || (o.standard == TvStandard::Secam && *implied == TvStandard::SecamDk)))
    o.standard = *implied;
  if (o.radio && o.videoOnly) {
    *error = "--radio and --video-only leave nothing to record";
    return false;
  }
  if (o.radio && channelGiven) {
    *error = "radio takes an FM frequency, not a TV channel";
    return false;
  }
  // Nothing shorter than what the coders make whole: a picture, or for
  // radio an audio frame.
  const double shortest = o.radio ? 1152.0 / 48000 : o.standard == TvStandard::Ntsc ? 1001.0 / 30000 : 0.04;
  // Checked only for an explicit -t, because the 10-second default always passes.
  if (secondsGiven && o.seconds < shortest - 1e-9) {
    char text[160];
    // With %.3f the NTSC case prints "0.033 s in ntsc"; radio leaves both suffixes empty.
    std::snprintf(text, sizeof text, "duration %g s is shorter than one %s (%.3f s%s%s)", o.seconds,
                  o.radio ? "audio frame" : "picture", shortest, o.radio ? "" : " in ",
                  o.radio ? "" : StandardName(o.standard));
    *error = text;
    return false;
  }
  if (o.source == Source::Card) {
    // Only the card defaults to real time; the test source keeps RecordOptions' default unless
    // --realtime or --fast was given.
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
    if (o.radio && o.frequency == 0) {
      *error = "radio needs an FM frequency (--radio 94.2)";
      return false;
    }
    // The standard's default channel is filled in only when nothing else says where to tune, so -f
    // leaves channel at 0.
    if (!channelGiven && o.frequency == 0 && !o.radio && o.input == VideoInput::Tuner)
      o.channel = DefaultChannel(o.standard);
  } else if (channelGiven || o.frequency != 0 || o.input != VideoInput::Tuner || !o.board.empty()) {
    *error = "the test source takes no board, channel, frequency or input";
    return false;
  }
  return true;
}

std::string ProgressLine(const RecordProgress& p) {
  // The starting flag takes precedence over the numbers, which are not yet meaningful before the
  // first sample.
  if (p.starting) return StartingLine();
  return ProgressText(p.mediaSeconds, p.totalSeconds, p.bytes, p.wallSeconds);
}

}  // namespace record
