// The recorder's command line.
#pragma once

#include <string>
#include <vector>

#include "tools/record/command_words.h"
#include "tools/record/recorder.h"

namespace record {

struct CommandLine {
  RecordOptions options;
  bool quiet = false;
  bool help = false;
  bool listBoards = false;
  bool list = false;
  // When parsing fails: the exit status it calls for (kExitBadCommandLine,
  // or kExitNoSuchChannel for a channel name that names nothing).
  int errorStatus = kExitBadCommandLine;
};

// False with a message (and CommandLine::errorStatus) when an option is
// unknown, lacks its value, or has a value out of range.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error);
// The whole help: analog and digital recordings, the lists, exit statuses.
const char* Usage();
// ProgressText of the recording's progress; StartingLine() while the card
// starts.
std::string ProgressLine(const RecordProgress& progress);
// A frequency by ReadFrequency's rule (command_words.h), up to 3 GHz; 0
// when it is none.
int64_t ParseFrequency(const std::string& text);

}  // namespace record
