// What the simulated card's air carries, and the channel names a user
// types: the default scene's analog stations on their channel plans, its FM
// stations and its digital multiplexes, by the names --list prints. Names
// are read in any case, with or without the space ("E5", "us 3", "US3",
// "atsc-33", "FM 94.2").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/record/recorder.h"
#include "tools/record/ts_recorder.h"

namespace record {

// A channel name as typed, read.
struct ChannelName {
  enum class Kind { Analog, Fm, Digital };
  Kind kind = Kind::Analog;
  // Analog: the channel of a plan. `plan` US or European; `standard` the
  // one the name implies ("E5": pal, "F23": secam, "US 3": ntsc), none for
  // a bare number (the plan of -s).
  int channel = 0;
  enum class Plan { OfStandard, Us, Europe };
  Plan plan = Plan::OfStandard;
  std::optional<TvStandard> standard;
  // FM: the station's frequency.
  int64_t fmHz = 0;
  // Digital: the multiplex's name as the air has it.
  std::string multiplex;
};

// None when `name` is no channel name at all (a plan prefix this program
// does not know, a digital name the air does not carry, a channel number
// out of any plan's range is still read: the plan says).
std::optional<ChannelName> ReadChannelName(std::string_view name);

// The --list text: analog channels per plan, FM stations, digital
// multiplexes with their delivery systems and the board types that receive
// them, the baseband inputs.
std::string DescribeSky();

}  // namespace record
