// A scratch folder of a test's own (removed with the object) and the small
// host programs the launcher tests start: shell scripts that note how they
// were started in a marker file beside themselves.
#pragma once

#include <string>
#include <vector>

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable script at path (folders made as needed) that, after
// waiting delaySeconds (and, when gated, until OpenGate), writes its argument
// count and then each argument on a line of its own into "marker.txt" in its
// folder (complete or not at all).
void WriteMarkerProgram(const std::string& path, const char* delaySeconds = "0", bool gated = false);
void OpenGate(const std::string& programPath);
// The marker beside a program written above; empty when it is not there.
std::string ReadMarker(const std::string& programPath);
// Waits up to timeoutMs for the marker to appear; answers it.
std::string WaitForMarker(const std::string& programPath, int timeoutMs);
// Copies a file keeping its permissions.
bool CopyProgram(const std::string& from, const std::string& to);
