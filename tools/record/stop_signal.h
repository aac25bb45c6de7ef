// How the recorder hears SIGINT, SIGTERM and SIGHUP (a closed terminal or
// connection): the first one asks the recording to stop where it is (the
// program ends it cleanly and keeps a complete file); a second one aborts
// at once, removing the recording's temporary file (the target keeps what
// it held before), says so on standard error and ends the program by that
// signal (exit status 128 + its number, 130 for SIGINT). SIGXFSZ is
// ignored, so a file size limit is a write that fails with its reason, as a
// full disk is, instead of the end of the program; so is SIGPIPE, so a
// reader of standard output that goes away is a write that fails.
#pragma once

namespace record {

// Installs the handlers (the program's main calls it once).
void InstallStopSignals();
// The signal that asked for the stop (SIGINT, SIGTERM or SIGHUP), or 0.
int StopRequested();
// "SIGINT", "SIGTERM", "SIGHUP".
const char* SignalName(int signal);

// The temporary file an abort removes (empty: none). Kept in a fixed buffer
// the handler can read; OutputFile sets and clears it.
void SetAbortFile(const char* path);
void ClearAbortFile(const char* path);

}  // namespace record
