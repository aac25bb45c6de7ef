/*
 * Turns a digital recording's command line into a tuning and records it on a simulated card.
 * ParseDigitalCommandLine fills a DigitalCommand from the arguments, taking either a named
 * multiplex or a delivery system with a frequency. DigitalMain then rejects frequencies the tuners
 * cannot receive and board types that lack the delivery, all before the card host starts. It then
 * opens, tunes and records through a TsRecorder while attached to the kernel, and maps the
 * recorder's failure kind to an exit status. Messages go to standard error, and the progress line
 * is drawn only when that is a terminal and the command is not quiet.
 */
#include "tools/record/ts_main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/kernel/world_ext.h"
#include "tools/cardhost/card_host.h"
#include "tools/record/command_words.h"
#include "tools/record/exit_status.h"
#include "tools/record/output_file.h"
#include "tools/record/stop_signal.h"

namespace record {

namespace {

// Accepts only text that ParseDecimal reads and a value within low and high inclusive; out is left
// unchanged on failure.
bool Number(const std::string& text, double low, double high, double* out) {
  double v = 0;
  if (!ParseDecimal(text, &v) || v < low || v > high) return false;
  *out = v;
  return true;
}

std::string ChannelList() {
  std::string list;
  for (const DigitalChannel& c : DigitalChannels()) list += (list.empty() ? "" : ", ") + c.name;
  return list;
}

bool Receives(const cardhost::BoardType& b, Delivery delivery) {
  for (const std::string& d : b.digital)
    if (d == DeliveryName(delivery)) return true;
  return false;
}

// The first board type that receives the delivery system.
std::string BoardFor(Delivery delivery) {
  for (const cardhost::BoardType& b : cardhost::BoardTypes())
    if (Receives(b, delivery)) return b.name;
  return "";
}

// Two decimals in MHz, so 11494000000 Hz reads "11494.00 MHz".
std::string Mhz(double hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MHz", hz / 1e6);
  return text;
}

// Empty when the tuners can receive the frequency, else why not. The
// terrestrial and cable tuners of every board cover the band the analog
// tuner answers for TV; a satellite tuner takes 950 to 2150 MHz from the
// LNB, which moves the downlink by its oscillator (the low one below the
// switch frequency, else the high one).
std::string OutsideTheBand(const DigitalTuning& t) {
  constexpr double kLowest = 43e6, kHighest = 865e6;
  constexpr double kIfLowest = 950e6, kIfHighest = 2150e6;
  const double hz = double(t.frequencyHz);
  if (t.delivery != Delivery::Dvbs) {
    if (hz >= kLowest && hz <= kHighest) return "";
    return Mhz(hz) + " is outside the card's " + DeliveryName(t.delivery) + " band (" + Mhz(kLowest) +
           " to " + Mhz(kHighest) + ")";
  }
  // The LNB values are held in kHz and compared in Hz. With 9750, 10600 and 11700 MHz, a downlink
  // of 11494 MHz is below the switch and takes the low oscillator. It reaches the tuner at 1744
  // MHz, which is inside the range.
  const double low = t.lnbLowKhz * 1e3, high = t.lnbHighKhz * 1e3, sw = t.lnbSwitchKhz * 1e3;
  const double oscillator = hz < sw ? low : high;
  if (hz - oscillator >= kIfLowest && hz - oscillator <= kIfHighest) return "";
  char lnb[64];
  std::snprintf(lnb, sizeof lnb, "%g,%g,%g", low / 1e6, high / 1e6, sw / 1e6);
  // The quoted range runs from the low oscillator's lowest reach, not above the switch, to the
  // high oscillator's highest reach, not below it: 10700 to 12750 MHz for the values above.
  const double from = std::min(low + kIfLowest, sw), to = std::max(high + kIfHighest, sw);
  return Mhz(hz) + " is outside the satellite band the LNB brings to the tuner (" + Mhz(from) + " to " +
         Mhz(to) + " with --lnb " + lnb + ")";
}

}  // namespace

const char* DigitalUsage() {
  return "digital recording (a transport stream into a .ts file):\n"
         "  record -c NAME [options]            a multiplex of the card's air by name (record --list)\n"
         "  record --delivery dvbt|dvbc|atsc|dvbs --frequency F [options]\n"
         "(record --help lists every option)\n";
}

// --delivery always makes the line digital, while a channel makes it digital only when it names a
// digital multiplex; any other channel name returns false.
bool IsDigitalCommandLine(const std::vector<std::string>& raw) {
  const std::vector<std::string> args = JoinChannelWords(raw);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--delivery") return true;
    if ((args[i] == "--channel" || args[i] == "-c") && i + 1 < args.size() && FindDigitalChannel(args[i + 1]))
      return true;
  }
  return false;
}

// Options are read in order, and the first bad one ends parsing with a message in error;
// errorStatus is set here only for an unknown channel name. A --channel replaces the whole tuning,
// so tuning options given before it are lost and those after it change the named multiplex. The
// frequency is stored only after the loop, so --delivery and --frequency may come in either order.
bool ParseDigitalCommandLine(const std::vector<std::string>& raw, DigitalCommand* c, std::string* error) {
  *c = DigitalCommand{};
  const std::vector<std::string> args = JoinChannelWords(raw);
  c->options.output = "recording.ts";
  bool channel = false, delivery = false, frequency = false;
  int64_t hz = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    // Takes the argument after the option and moves i past it, or reports that the option has no
    // value.
    const auto value = [&]() {
      if (i + 1 >= args.size()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    double n = 0;
    DigitalTuning& t = c->options.tuning;
    if (a == "-o" || a == "--output") {
      if (!value()) return false;
      if (v.empty()) {
        *error = "the output file name is empty";
        return false;
      }
      c->options.output = v;
    } else if (a == "-t" || a == "--duration") {
      if (!value()) return false;
      // A duration must be above 0 and at most 86400 seconds; 0 passes the range check but not the
      // second test.
      if (!Number(v, 0, 86400, &n) || n <= 0) {
        *error = "duration '" + v + "' is not a number of seconds between 0 and 86400";
        return false;
      }
      c->options.seconds = n;
    } else if (a == "-c" || a == "--channel") {
      if (!value()) return false;
      const auto found = FindDigitalChannel(v);
      if (!found) {
        *error = "no digital channel '" + v + "' (the air has " + ChannelList() + ")";
        c->errorStatus = kExitNoSuchChannel;
        return false;
      }
      t = *found;
      channel = true;
    } else if (a == "--delivery") {
      if (!value()) return false;
      const auto d = ParseDelivery(v);
      if (!d) {
        *error = "delivery '" + v + "' is none of dvbt, dvbc, atsc, dvbs";
        return false;
      }
      t.delivery = *d;
      delivery = true;
    } else if (a == "-f" || a == "--frequency") {
      if (!value()) return false;
      hz = ReadFrequency(v);
      if (hz == 0) {
        *error = "frequency '" + v + "' is not a frequency (MHz, Hz, or with k, M or G)";
        return false;
      }
      frequency = true;
    } else if (a == "--bandwidth") {
      if (!value()) return false;
      if (v != "6" && v != "7" && v != "8") {
        *error = "bandwidth '" + v + "' is not 6, 7 or 8 MHz";
        return false;
      }
      // Each accepted value is a single digit, so its first character gives the number.
      t.bandwidthMhz = uint32_t(v[0] - '0');
    } else if (a == "--symbol-rate") {
      if (!value()) return false;
      if (!Number(v, 1000, 45000, &n)) {
        *error = "symbol rate '" + v + "' is not between 1000 and 45000 ksymbols/s";
        return false;
      }
      // Given in ksymbols/s and stored in symbols/s, so 27500 becomes 27500000.
      t.symbolRate = uint32_t(std::lround(n * 1000));
    } else if (a == "--polarisation" || a == "--polarization") {
      if (!value()) return false;
      if (v != "h" && v != "v" && v != "H" && v != "V") {
        *error = "polarisation '" + v + "' is neither h nor v";
        return false;
      }
      t.horizontal = v == "h" || v == "H";
    } else if (a == "--lnb") {
      if (!value()) return false;
      double low = 0, high = 0, sw = 0;
      // This a shadows the option name inside the branch. b is npos whenever either comma is
      // missing, and the next test rejects that.
      const size_t a = v.find(','), b = a == std::string::npos ? a : v.find(',', a + 1);
      if (b == std::string::npos || !Number(v.substr(0, a), 1, 30000, &low) ||
          !Number(v.substr(a + 1, b - a - 1), 1, 30000, &high) || !Number(v.substr(b + 1), 1, 30000, &sw) ||
          high < low) {
        *error = "LNB '" + v + "' is not LOW,HIGH,SWITCH in MHz (three numbers up to 30000, LOW <= HIGH)";
        return false;
      }
      // Stored in kHz and rounded, so 9750 MHz becomes 9750000.
      t.lnbLowKhz = uint32_t(std::lround(low * 1000));
      t.lnbHighKhz = uint32_t(std::lround(high * 1000));
      t.lnbSwitchKhz = uint32_t(std::lround(sw * 1000));
    } else if (a == "--board") {
      if (!value()) return false;
      c->board = v;
    } else if (a == "--realtime") {
      c->realTime = true;
    } else if (a == "-q" || a == "--quiet") {
      c->quiet = true;
    } else if (a == "-h" || a == "--help") {
      c->help = true;
    } else {
      *error = "unknown option '" + a + "' for a digital recording";
      return false;
    }
  }
  // Help skips the checks on which options go together.
  if (c->help) return true;
  DigitalTuning& t = c->options.tuning;
  if (channel && (delivery || frequency)) {
    *error = "--channel names the multiplex: give no --delivery or --frequency with it";
    return false;
  }
  if (!channel) {
    if (!delivery || !frequency) {
      *error = "a digital recording needs --channel, or --delivery with --frequency";
      return false;
    }
    t.frequencyHz = uint64_t(hz);
    // Only a tuning built from --delivery gets the symbol-rate check; a named channel is not
    // checked here.
    if ((t.delivery == Delivery::Dvbs || t.delivery == Delivery::Dvbc) && t.symbolRate == 0) {
      *error = std::string(DeliveryName(t.delivery)) + " needs --symbol-rate";
      return false;
    }
  }
  return true;
}

// Returns the exit status. A parse error returns the command's errorStatus and prints the usage
// only when that status is kExitBadCommandLine; every later failure is reported on standard error.
int DigitalMain(const std::vector<std::string>& args) {
  DigitalCommand command;
  std::string error;
  if (!ParseDigitalCommandLine(args, &command, &error)) {
    std::fprintf(stderr, "record: %s\n", error.c_str());
    if (command.errorStatus == kExitBadCommandLine) std::fputs(DigitalUsage(), stderr);
    return command.errorStatus;
  }
  if (command.help) {
    std::fputs(DigitalUsage(), stdout);
    return 0;
  }
  if (command.options.output == "-") TakeStandardOutput();
  const DigitalTuning& t = command.options.tuning;
  // Before the card starts: nothing of this can be recorded.
  if (const std::string outside = OutsideTheBand(t); !outside.empty()) {
    std::fprintf(stderr, "record: %s\n", outside.c_str());
    return kExitNoSuchChannel;
  }
  cardhost::CardHostOptions h;
  h.board = command.board.empty() ? BoardFor(t.delivery) : command.board;
  if (h.board.empty()) {
    std::fprintf(stderr, "record: no board type receives %s; the types are:\n%s", DeliveryName(t.delivery),
                 cardhost::DescribeBoards().c_str());
    return kExitFailed;
  }
  // Rejects a named board type that exists but lacks the delivery, and names the types that have
  // it: "board type X does" or "board types X, Y do". A name matching no listed type passes this
  // loop.
  for (const cardhost::BoardType& b : cardhost::BoardTypes()) {
    if (b.name != h.board || Receives(b, t.delivery)) continue;
    std::string others;
    for (const cardhost::BoardType& o : cardhost::BoardTypes())
      if (Receives(o, t.delivery)) others += (others.empty() ? "" : ", ") + o.name;
    std::fprintf(stderr, "record: board type %s receives no %s (%s %s)\n", b.name.c_str(),
                 DeliveryName(t.delivery),
                 others.find(',') == std::string::npos ? "board type" : "board types",
                 (others + (others.find(',') == std::string::npos ? " does" : " do")).c_str());
    return kExitFailed;
  }
  h.realTime = command.realTime;
  // As fast as possible the same command makes the same file.
  h.holdCpu = true;
  cardhost::CardHost host(h);
  // The starting and progress lines are redrawn with carriage returns, so they are written only to
  // a terminal.
  const bool terminal = !command.quiet && isatty(STDERR_FILENO) == 1;
  // The card's start comes first (seconds, in real time).
  if (terminal) std::fprintf(stderr, "\r%s", StartingLine());
  const bool started = host.Start();
  // Returns to the start of the line and erases it, removing the starting line.
  if (terminal) std::fputs("\r\033[K", stderr);
  if (!started) {
    std::fprintf(stderr, "record: %s\n", host.Error().c_str());
    return kExitFailed;
  }
  int status = kExitRecorded;
  TsRecordResult result;
  std::string message;
  {
    // In the kernel throughout: as fast as possible, virtual time moves only
    // while the recorder waits for the card.
    KernelAttachScope attach("record");
    TsRecorder recorder(*host.Client(), command.options);
    bool ok = recorder.Open() && recorder.Tune();
    if (ok) {
      if (!command.quiet)
        std::fprintf(stderr, "record: %s locked (strength %d, quality %d) on \"%s\"\n", Describe(t).c_str(),
                     recorder.Result().signalStrength, recorder.Result().signalQuality,
                     recorder.Result().tuner.c_str());
      // The wall clock restarts at the first progress call, so the elapsed time shown counts from
      // the first progress report rather than from the call to Record.
      bool first = true;
      auto firstWall = std::chrono::steady_clock::now();
      ok = recorder.Record(
          [&](const TsRecordProgress& p) {
            if (first) {
              first = false;
              firstWall = std::chrono::steady_clock::now();
            }
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - firstWall).count();
            if (terminal)
              std::fprintf(
                  stderr, "\r%s",
                  ProgressText(p.mediaSeconds, command.options.seconds, int64_t(p.bytes), wall).c_str());
          },
          [] { return StopRequested() != 0; });
      if (terminal) std::fputc('\n', stderr);
    }
    // Close runs even after a failure, and its own failure fails the recording; the result is read
    // only after Close.
    if (!recorder.Close()) ok = false;
    result = recorder.Result();
    TsFailure failure = ok ? TsFailure::None : recorder.Failure();
    // Whatever failed without a kind of its own failed all the same.
    if (!ok && failure == TsFailure::None) failure = TsFailure::General;
    switch (failure) {
      case TsFailure::None:
        break;
      case TsFailure::Stopped: {
        char text[256];
        std::snprintf(text, sizeof text, "stopped by %s at %.1f s; %s is complete (%.1f s, %.2f MB)",
                      SignalName(StopRequested()), result.seconds, OutputName(command.options.output).c_str(),
                      result.seconds, double(result.packets) * 188 / 1e6);
        // With no packet written, the file is said to be as it was. Otherwise its size is the
        // packet count times 188 bytes, so 10000 packets show as 1.88 MB.
        message = result.packets > 0
                      ? text
                      : std::string("stopped by ") + SignalName(StopRequested()) +
                            " before anything was recorded; " + command.options.output + " is as it was";
        status = kExitStopped;
        break;
      }
      case TsFailure::NoSignal:
        message = recorder.Error();
        status = kExitNoSignal;
        break;
      default:
        message = recorder.Error();
        status = kExitFailed;
        break;
    }
  }
  // A card that fails to stop turns a successful recording into a failure, but leaves any earlier
  // failure's status as it was.
  if (!host.Stop()) {
    for (const std::string& p : host.Problems())
      std::fprintf(stderr, "record: the card left: %s\n", p.c_str());
    if (status == kExitRecorded) status = kExitFailed;
  }
  // The failure message follows the card's problems, and any status but kExitRecorded returns
  // before the warning and the summary.
  if (!message.empty()) std::fprintf(stderr, "record: %s\n", message.c_str());
  if (status != kExitRecorded) return status;
  if (result.discontinuities != 0)
    std::fprintf(stderr, "record: warning: the driver flagged %llu gaps (packets lost before the file)\n",
                 static_cast<unsigned long long>(result.discontinuities));
  if (!command.quiet)
    std::fprintf(stderr, "record: wrote %s (%.1f s, %llu packets, %.2f MB)\n",
                 OutputName(command.options.output).c_str(), result.seconds,
                 static_cast<unsigned long long>(result.packets), result.packets * 188 / 1e6);
  return kExitRecorded;
}

}  // namespace record
