// The recorder's command line for a digital channel: a multiplex of the
// card's air by channel name, or by delivery system and frequency, recorded
// from the card's BDA tuner and transport-stream capture filters into a .ts
// file. The recorder's main hands the whole command line over when it asks
// for a digital recording (IsDigitalCommandLine).
#pragma once

#include <string>
#include <vector>

#include "tools/record/ts_recorder.h"

namespace record {

struct DigitalCommand {
  TsRecordOptions options;
  std::string board;  // a card host board type; empty: one with the delivery's front end
  bool realTime = false;
  bool quiet = false;
  bool help = false;
  int errorStatus = 2;  // when parsing fails: bad command line, or 3 for no such multiplex
};

// True when the command line asks for a digital recording: --delivery, or
// --channel naming one of the air's digital multiplexes.
bool IsDigitalCommandLine(const std::vector<std::string>& args);
// False with a message when an option is unknown, lacks its value, has a
// value out of range, or the tuning is incomplete.
bool ParseDigitalCommandLine(const std::vector<std::string>& args, DigitalCommand* command,
                             std::string* error);
const char* DigitalUsage();

// Starts a card, records and stops it; the program's exit status
// (exit_status.h).
int DigitalMain(const std::vector<std::string>& args);

}  // namespace record
