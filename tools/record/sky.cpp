/*
 * Reads the channel names a user types and builds the --list text from the default scene.
 * ReadChannelName folds the text with FoldName and tries the digital multiplex names first.
 * Failing those, it splits the leading letters from the rest: "FM" with a decimal number of MHz,
 * or a plan prefix (or none) with up to three digits. DescribeSky walks sim::DefaultChannels()
 * once per section: analog US plan, analog European plan, FM, then digital. Each line is tagged,
 * through Boards and one of the predicates HasTuner, HasFm or HasDelivery, with the board types
 * that receive it.
 */
#include "tools/record/sky.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/rf/default_scene.h"
#include "tools/cardhost/card_host.h"
#include "tools/record/command_words.h"
#include "tools/record/ts_recorder.h"

namespace record {
namespace {

// True only for a non-empty run of digits; the cast to unsigned char keeps isdigit defined for
// negative chars.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The delivery system a board names for a station of the air.
const char* DeliveryOf(const sim::Station& s) {
  // Atsc8vsb and Qam both give "ATSC". Any other kind gives "", which matches no board's digital
  // list, so Boards then reports that no board receives it.
  switch (s.kind) {
    case sim::RfKind::Dvbt:
      return "DVB-T";
    case sim::RfKind::Dvbc:
      return "DVB-C";
    case sim::RfKind::Atsc8vsb:
    case sim::RfKind::Qam:
      return "ATSC";
    case sim::RfKind::Dvbs:
      return "DVB-S";
    default:
      return "";
  }
}

// Lists every board type the predicate accepts, in BoardTypes order; `what` is passed on to the
// predicate, and only HasDelivery reads it.
std::string Boards(bool (*has)(const cardhost::BoardType&, const char*), const char* what) {
  std::string list;
  for (const cardhost::BoardType& b : cardhost::BoardTypes())
    if (has(b, what)) list += (list.empty() ? "" : ", ") + b.name;
  if (list.empty()) return "no board receives it";
  // The plural is chosen by whether a separating comma was added: one match gives "board X", two
  // give "boards X, Y".
  return (list.find(',') == std::string::npos ? "board " : "boards ") + list;
}

bool HasDelivery(const cardhost::BoardType& b, const char* delivery) {
  for (const std::string& d : b.digital)
    if (d == delivery) return true;
  return false;
}
bool HasFm(const cardhost::BoardType& b, const char*) {
  return b.fmRadio;
}
bool HasTuner(const cardhost::BoardType& b, const char*) {
  return b.analogTv;
}

// Text already at or past the width comes back unchanged, so a long channel name pushes the later
// columns right.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

std::optional<ChannelName> ReadChannelName(std::string_view text) {
  const std::string folded = FoldName(text);
  if (folded.empty()) return std::nullopt;
  ChannelName c;
  // Digital names are tried before any other reading, so a multiplex name that would also parse as
  // FM or an analog channel is taken as digital.
  for (const DigitalChannel& d : DigitalChannels()) {
    if (FoldName(d.name) == folded) {
      c.kind = ChannelName::Kind::Digital;
      c.multiplex = d.name;
      return c;
    }
  }
  // The prefix is the leading run of letters: folded "E5" splits into "E" and "5", "FM94.2" into
  // "FM" and "94.2".
  size_t letters = 0;
  while (letters < folded.size() && std::isalpha(static_cast<unsigned char>(folded[letters]))) ++letters;
  const std::string prefix = folded.substr(0, letters), rest = folded.substr(letters);
  if (prefix == "FM") {
    double mhz = 0;
    if (!ParseDecimal(rest, &mhz) || mhz <= 0) return std::nullopt;
    c.kind = ChannelName::Kind::Fm;
    // Megahertz rounded to whole hertz: 94.2 gives 94,200,000.
    c.fmHz = std::llround(mhz * 1e6);
    return c;
  }
  // Three digits at most keeps atoi in range; the number is not checked against any plan here.
  if (!AllDigits(rest) || rest.size() > 3) return std::nullopt;
  c.channel = std::atoi(rest.c_str());
  // A bare number leaves plan OfStandard and standard unset, so -s decides the plan.
  if (prefix.empty()) return c;
  if (prefix == "US" || prefix == "A") {
    c.plan = ChannelName::Plan::Us;
    c.standard = TvStandard::Ntsc;
  } else if (prefix == "E") {
    c.plan = ChannelName::Plan::Europe;
    c.standard = TvStandard::Pal;
  } else if ((prefix == "F" || prefix == "R") && c.channel >= 21) {
    // France sends SECAM L and the east SECAM D/K; their UHF channels lie
    // on the European carriers (their VHF plans do not).
    c.plan = ChannelName::Plan::Europe;
    c.standard = prefix == "F" ? TvStandard::Secam : TvStandard::SecamDk;
  } else {
    // Reached by an unknown prefix, or by F or R with a channel below 21.
    return std::nullopt;
  }
  return c;
}

std::string DescribeSky() {
  std::string text =
      "What the simulated card's air carries (record -c NAME; any case, the space may be left out):\n";
  char line[256];
  // Keeps the stations whose kind lies between first and last in enum order. For analog TV, `us`
  // keeps only systems with a 60 Hz field rate, or only the others.
  const auto section = [&](const char* title, sim::RfKind first, sim::RfKind last, bool us) {
    text += title;
    for (const sim::SceneChannel& c : sim::DefaultChannels()) {
      const sim::Station& s = c.station;
      if (s.kind < first || s.kind > last) continue;
      if (s.kind == sim::RfKind::AnalogTv && (sim::Traits(s.system).fieldRate == 60) != us) continue;
      // One line of at most 255 characters: the channel padded to 9 columns, MHz to two decimals,
      // "stereo" or "mono" for FM or else the system's name, then the station name in quotes.
      std::snprintf(line, sizeof line, "  %s%8.2f MHz  %-9s \"%s\"\n", Pad(std::string(c.channel), 9).c_str(),
                    double(s.frequencyHz) / 1e6,
                    s.kind == sim::RfKind::Fm ? (s.fmStereo ? "stereo" : "mono") : sim::Name(s.system),
                    s.name.c_str());
      text += line;
    }
  };
  const std::string tuners = Boards(HasTuner, "");
  section(("analog TV, US plan 2-69 (-s ntsc; " + tuners + "):\n").c_str(), sim::RfKind::AnalogTv,
          sim::RfKind::AnalogTv, true);
  section(
      "analog TV, European plan E2-E12, E21-E69 (-s pal or secam; F and R name its UHF channels "
      "sent in SECAM):\n",
      sim::RfKind::AnalogTv, sim::RfKind::AnalogTv, false);
  section(("FM radio (-c \"FM 94.2\" or --radio 94.2; " + Boards(HasFm, "") + "):\n").c_str(),
          sim::RfKind::Fm, sim::RfKind::Fm, false);
  text += "digital multiplexes (a transport stream, default recording.ts):\n";
  // Every kind other than analog TV and FM counts as digital; a channel FindDigitalChannel has no
  // tuning for is left out.
  for (const sim::SceneChannel& c : sim::DefaultChannels()) {
    const sim::Station& s = c.station;
    if (s.kind == sim::RfKind::AnalogTv || s.kind == sim::RfKind::Fm) continue;
    const auto tuning = FindDigitalChannel(c.channel);
    if (!tuning) continue;
    std::snprintf(line, sizeof line, "  %s%-36s \"%s\"; %s\n", Pad(std::string(c.channel), 9).c_str(),
                  Describe(*tuning).c_str(), s.name.c_str(), Boards(HasDelivery, DeliveryOf(s)).c_str());
    text += line;
  }
  text +=
      "inputs of every board: composite (-i composite, a 60 Hz camera) and S-Video (-i svideo, a 50 Hz "
      "player)\n";
  return text;
}

}  // namespace record
