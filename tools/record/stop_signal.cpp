#include "tools/record/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace record {
namespace {

std::atomic<int> requested{0};
// The abort's file: written by the program's thread while no signal can be
// reading it half way (a second signal comes long after), read by the
// handler.
char abortFile[4096];
std::atomic<bool> abortFileSet{false};

// write(2) of a text: all a signal handler may print.
void Say(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  while (n > 0) {
    const ssize_t done = write(STDERR_FILENO, text, n);
    if (done <= 0) return;
    text += done;
    n -= static_cast<size_t>(done);
  }
}

void OnStop(int signal) {
  int none = 0;
  if (requested.compare_exchange_strong(none, signal)) return;
  // The second signal: nothing the program was doing is waited for.
  if (abortFileSet.load()) unlink(abortFile);
  Say("\nrecord: aborted by a second signal (");
  Say(SignalName(signal));
  Say("): the recording is not kept; the output file is as it was\n");
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  // Interrupted waits start again: the program looks at the request when
  // its own wait ends.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

int StopRequested() {
  return requested.load();
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

void SetAbortFile(const char* path) {
  abortFileSet = false;
  if (path == nullptr || std::strlen(path) >= sizeof abortFile) return;
  std::strcpy(abortFile, path);
  abortFileSet = true;
}

void ClearAbortFile(const char* path) {
  if (abortFileSet.load() && path != nullptr && std::strcmp(path, abortFile) == 0) abortFileSet = false;
}

}  // namespace record
