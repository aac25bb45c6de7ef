// Scratch folders and marker programs for the launcher tests.
#include "setup/testing/scratch_folder.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "tvbsetupXXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

namespace {

std::string MarkerOf(const std::string& programPath) {
  return (fs::path(programPath).parent_path() / "marker.txt").string();
}

}  // namespace

void WriteMarkerProgram(const std::string& path, const char* delaySeconds, bool gated) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "sleep " << delaySeconds << "\n"
        << "d=$(dirname \"$0\")\n";
    if (gated) out << "while [ ! -e \"$d/gate\" ]; do sleep 0.01; done\n";
    out << "{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$d/marker.tmp\"\n"
        << "mv \"$d/marker.tmp\" \"$d/marker.txt\"\n";
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void OpenGate(const std::string& programPath) {
  std::ofstream((fs::path(programPath).parent_path() / "gate").string());
}

std::string ReadMarker(const std::string& programPath) {
  std::ifstream in(MarkerOf(programPath));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WaitForMarker(const std::string& programPath, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!fs::exists(MarkerOf(programPath)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ReadMarker(programPath);
}

bool CopyProgram(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::create_directories(fs::path(to).parent_path(), error);
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
}
