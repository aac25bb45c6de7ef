// The recorder's command line.
#pragma once

#include <string>
#include <vector>

#include "tools/record/recorder.h"

namespace record {

struct CommandLine {
  RecordOptions options;
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool listBoards = false;
};

// False with a message when an option is unknown, lacks its value, or has a
// value out of range.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error);
const char* Usage();
// "  12.3 s   4.21 MB   3.1x real time"
std::string ProgressLine(const RecordProgress& progress);
// A frequency: Hz ("61250000"), or with a unit ("61.25MHz", "94.2M",
// "175250k"); a plain number below 10000 counts as MHz ("94.2"). 0 when it
// is none of these.
int64_t ParseFrequency(const std::string& text);

}  // namespace record
