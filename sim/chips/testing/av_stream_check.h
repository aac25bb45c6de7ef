// Test support: reads a synthetic encoder stream back with an independent
// decoder (Debian's ffprobe and ffmpeg): the streams it finds, what the
// decoder complains about, and the frame counters the pictures carry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/chips/encoder_chip_stream.h"

namespace sim::testing {

// Runs a shell command and returns what it wrote to its standard output.
inline std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

struct ProbedStreams {
  int video = 0;
  int audio = 0;
  std::string text;  // what ffprobe printed
};

// Stream kinds ffprobe finds in the file (a transport stream lists its
// streams under the program as well: each index counts once).
inline ProbedStreams Probe(const std::string& path) {
  ProbedStreams p;
  p.text =
      RunCapture("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 '" + path + "' 2>&1");
  std::istringstream lines(p.text);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    if (line.empty() || !seen.insert(line).second) continue;
    if (line.find("video") != std::string::npos) ++p.video;
    if (line.find("audio") != std::string::npos) ++p.audio;
  }
  return p;
}

// Everything `ffmpeg -v error` says while decoding the whole file.
inline std::string DecodeComplaints(const std::string& path) {
  return RunCapture("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

// The frame counter of each decoded picture (the first sixteen luma
// macroblocks, most significant bit first).
inline std::vector<uint32_t> DecodeCounters(const std::string& path, uint32_t width, uint32_t height) {
  // Only the top row of macroblocks is needed.
  (void)height;
  std::string gray =
      RunCapture("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v:0 -vf crop=" + std::to_string(width) +
                 ":16:0:0 -f rawvideo -pix_fmt gray - 2>/dev/null");
  std::vector<uint32_t> counters;
  size_t frame = size_t(width) * 16;
  for (size_t at = 0; frame != 0 && at + frame <= gray.size(); at += frame) {
    uint32_t counter = 0;
    for (uint32_t bit = 0; bit < SyntheticAvStream::kCounterBits; ++bit) {
      uint8_t luma = uint8_t(gray[at + 8 * width + bit * 16 + 8]);
      counter = counter << 1 | (luma > 128 ? 1 : 0);
    }
    counters.push_back(counter);
  }
  return counters;
}

// True when the counters run 0, 1, 2 ... without a gap or repeat.
inline bool CountersInOrder(const std::vector<uint32_t>& counters) {
  for (size_t i = 0; i < counters.size(); ++i)
    if (counters[i] != i) return false;
  return !counters.empty();
}

}  // namespace sim::testing
