#include "tools/record/ts_main.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/kernel/world_ext.h"
#include "tools/cardhost/card_host.h"

namespace record {

namespace {

bool Number(const std::string& text, double low, double high, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < low || v > high) return false;
  *out = v;
  return true;
}

std::string ChannelList() {
  std::string list;
  for (const DigitalChannel& c : DigitalChannels()) list += (list.empty() ? "" : ", ") + c.name;
  return list;
}

// The first board type of the card host whose description names the
// delivery system's front end.
std::string BoardFor(Delivery delivery) {
  std::istringstream lines(cardhost::DescribeBoards());
  std::string line;
  const std::string want = DeliveryName(delivery);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (!name.empty() && line.find(want) != std::string::npos) return name;
  }
  return "";
}

}  // namespace

const char* DigitalUsage() {
  return "digital recording (a transport stream into a .ts file):\n"
         "  record --channel NAME [options]     a multiplex of the card's air by name\n"
         "  record --delivery dvbt|dvbc|atsc|dvbs --frequency MHZ [options]\n"
         "  -o, --output FILE       the transport stream's file (default recording.ts)\n"
         "  -t, --duration SECONDS  length of the recording (default 10, at most 86400)\n"
         "      --bandwidth MHZ     DVB-T channel bandwidth: 6, 7 or 8 (default 8)\n"
         "      --symbol-rate KSYM  DVB-S and DVB-C symbol rate in ksymbols/s\n"
         "      --polarisation h|v  DVB-S polarisation (default h)\n"
         "      --lnb LOW,HIGH,SWITCH  DVB-S LNB oscillators and switch in MHz\n"
         "                          (default 9750,10600,11700)\n"
         "      --board TYPE        the card's board type (default: one with the\n"
         "                          delivery system's front end)\n"
         "      --realtime          the card runs on the wall clock (default: as fast\n"
         "                          as the file takes the packets)\n"
         "  -q, --quiet             no progress line\n";
}

bool IsDigitalCommandLine(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--delivery") return true;
    if ((args[i] == "--channel" || args[i] == "-c") && i + 1 < args.size() && FindDigitalChannel(args[i + 1]))
      return true;
  }
  return false;
}

bool ParseDigitalCommandLine(const std::vector<std::string>& args, DigitalCommand* c, std::string* error) {
  *c = DigitalCommand{};
  c->options.output = "recording.ts";
  bool channel = false, delivery = false, frequency = false;
  double mhz = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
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
      if (!Number(v, 1, 20000, &mhz)) {
        *error = "frequency '" + v + "' is not a number of MHz between 1 and 20000";
        return false;
      }
      frequency = true;
    } else if (a == "--bandwidth") {
      if (!value()) return false;
      if (v != "6" && v != "7" && v != "8") {
        *error = "bandwidth '" + v + "' is not 6, 7 or 8 MHz";
        return false;
      }
      t.bandwidthMhz = uint32_t(std::stoul(v));
    } else if (a == "--symbol-rate") {
      if (!value()) return false;
      if (!Number(v, 1000, 45000, &n)) {
        *error = "symbol rate '" + v + "' is not between 1000 and 45000 ksymbols/s";
        return false;
      }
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
      char extra = 0;
      if (std::sscanf(v.c_str(), "%lf,%lf,%lf%c", &low, &high, &sw, &extra) != 3 || low < 1 || high < low ||
          sw < 1 || high > 30000 || sw > 30000) {
        *error = "LNB '" + v + "' is not LOW,HIGH,SWITCH in MHz";
        return false;
      }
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
    t.frequencyHz = uint64_t(std::llround(mhz * 1e6));
    if ((t.delivery == Delivery::Dvbs || t.delivery == Delivery::Dvbc) && t.symbolRate == 0) {
      *error = std::string(DeliveryName(t.delivery)) + " needs --symbol-rate";
      return false;
    }
  }
  return true;
}

int DigitalMain(const std::vector<std::string>& args) {
  DigitalCommand command;
  std::string error;
  if (!ParseDigitalCommandLine(args, &command, &error)) {
    std::fprintf(stderr, "record: %s\n%s", error.c_str(), DigitalUsage());
    return 2;
  }
  if (command.help) {
    std::fputs(DigitalUsage(), stdout);
    return 0;
  }
  const DigitalTuning& t = command.options.tuning;
  cardhost::CardHostOptions h;
  h.board = command.board.empty() ? BoardFor(t.delivery) : command.board;
  if (h.board.empty()) {
    std::fprintf(stderr, "record: no board type has a %s front end; the types are:\n%s",
                 DeliveryName(t.delivery), cardhost::DescribeBoards().c_str());
    return 1;
  }
  h.realTime = command.realTime;
  cardhost::CardHost host(h);
  if (!host.Start()) {
    std::fprintf(stderr, "record: %s\n", host.Error().c_str());
    return 1;
  }
  const bool terminal = !command.quiet && isatty(STDERR_FILENO) == 1;
  bool ok = false;
  TsRecordResult result;
  {
    // In the kernel throughout: as fast as possible, virtual time moves only
    // while the recorder waits for the card.
    KernelAttachScope attach("record");
    TsRecorder recorder(*host.Client(), command.options);
    ok = recorder.Open() && recorder.Tune();
    if (ok) {
      if (!command.quiet)
        std::fprintf(stderr, "record: %s locked (strength %d, quality %d) on \"%s\"\n", Describe(t).c_str(),
                     recorder.Result().signalStrength, recorder.Result().signalQuality,
                     recorder.Result().tuner.c_str());
      ok = recorder.Record([&](const TsRecordProgress& p) {
        if (terminal)
          std::fprintf(stderr, "\r%8.1f s  %9.2f MB  %9llu packets", p.mediaSeconds, p.bytes / 1e6,
                       static_cast<unsigned long long>(p.packets));
      });
      if (terminal) std::fputc('\n', stderr);
    }
    recorder.Close();
    result = recorder.Result();
    if (!ok) std::fprintf(stderr, "record: %s\n", recorder.Error().c_str());
  }
  if (!host.Stop()) {
    for (const std::string& p : host.Problems())
      std::fprintf(stderr, "record: the card left: %s\n", p.c_str());
    ok = false;
  }
  if (!ok) return 1;
  if (result.discontinuities != 0)
    std::fprintf(stderr, "record: warning: the driver flagged %llu gaps (packets lost before the file)\n",
                 static_cast<unsigned long long>(result.discontinuities));
  if (!command.quiet)
    std::fprintf(stderr, "record: wrote %s (%.1f s, %llu packets, %.2f MB)\n", command.options.output.c_str(),
                 result.seconds, static_cast<unsigned long long>(result.packets), result.packets * 188 / 1e6);
  return 0;
}

}  // namespace record
