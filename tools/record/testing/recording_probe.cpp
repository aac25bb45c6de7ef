#include "tools/record/testing/recording_probe.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <utility>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace record_test {

ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool HaveFfmpeg() {
  static const bool have =
      Shell("ffprobe -version >/dev/null 2>&1 && ffmpeg -version >/dev/null 2>&1").status == 0;
  return have;
}

std::map<std::string, std::string> Flat(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    values[line.substr(0, eq)] = value;
  }
  return values;
}

std::map<std::string, std::string> ProbeStreams(const std::string& file) {
  return Flat(Shell("ffprobe -v error -count_frames -show_entries "
                    "stream=index,codec_name,codec_type,start_time,nb_read_frames,width,height,r_frame_rate,"
                    "sample_rate -of flat '" +
                    file + "'")
                  .out);
}

std::vector<Packet> ProbePackets(const std::string& file) {
  const std::string text =
      Shell(
          "ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time,duration_time -of csv=p=0 '" +
          file + "'")
          .out;
  std::vector<Packet> packets;
  std::istringstream in(text);
  std::string line;
  const auto number = [](const std::string& s) { return s.empty() || s == "N/A" ? NAN : std::stod(s); };
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    Packet p;
    std::string pts, dts, duration;
    fields >> p.stream >> pts >> dts >> duration;
    p.pts = number(pts);
    p.dts = std::isnan(number(dts)) ? p.pts : number(dts);
    p.duration = number(duration);
    packets.push_back(p);
  }
  return packets;
}

namespace {
std::vector<uint8_t> ReadAll(const std::string& command) {
  std::vector<uint8_t> bytes;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  pclose(pipe);
  return bytes;
}

// A test often reads one recording's audio or pictures more than once (the
// tone's gaps, then the samples; two checks over the same pictures), and
// starting ffmpeg costs more than the decoding. The last few decodes are kept,
// each tied to the file as it was (device, inode, size, modification time),
// so a file written again is decoded again.
std::vector<uint8_t> Decode(const std::string& file, const std::string& command) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return ReadAll(command);
  std::ostringstream identity;
  identity << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
           << st.st_mtim.tv_nsec << ' ' << command;
  const std::string key = identity.str();
  static std::mutex lock;
  static std::list<std::pair<std::string, std::vector<uint8_t>>> recent;
  const std::lock_guard<std::mutex> hold(lock);
  for (auto it = recent.begin(); it != recent.end(); ++it)
    if (it->first == key) {
      recent.splice(recent.begin(), recent, it);
      return it->second;
    }
  recent.emplace_front(key, ReadAll(command));
  if (recent.size() > 4) recent.pop_back();
  return recent.front().second;
}
}  // namespace

std::vector<double> ToneGapCentres(const std::string& file, double audioStart) {
  // 1 ms blocks of the left channel; a gap is a run of quiet blocks (the
  // tone's blocks carry an RMS near 5,700, the coded gap's far below 1,000).
  constexpr size_t kBlock = 48;
  constexpr double kQuiet = 1000.0;
  std::vector<double> centres;
  const std::vector<int16_t> samples = DecodeAudio(file);
  int64_t index = 0;  // blocks read
  int64_t runStart = -1;
  bool first = true;
  for (size_t at = 0; at + 2 * kBlock <= samples.size(); at += 2 * kBlock) {
    double sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += double(samples[at + 2 * i]) * samples[at + 2 * i];
    const bool quiet = std::sqrt(sum / kBlock) < kQuiet;
    if (quiet && runStart < 0) runStart = index;
    if (!quiet && runStart >= 0) {
      // A run touching the stream's start is a gap cut short.
      if (!(first && runStart == 0) && index - runStart >= 4)
        centres.push_back(audioStart + (double(runStart + index) * kBlock / 2.0) / 48000.0);
      runStart = -1;
    }
    if (!quiet) first = false;
    ++index;
  }
  return centres;
}

std::vector<std::vector<uint8_t>> DecodeLuma(const std::string& file, int width, int height, int step,
                                             int limit) {
  const std::string select = step > 1 ? " -vf 'select=not(mod(n\\," + std::to_string(step) + "))'" : "";
  const std::vector<uint8_t> bytes =
      Decode(file, "ffmpeg -nostdin -v error -i '" + file + "' -map 0:v:0" + select +
                       " -vsync passthrough -f rawvideo -pix_fmt gray -s " + std::to_string(width) + "x" +
                       std::to_string(height) + " - 2>/dev/null");
  std::vector<std::vector<uint8_t>> frames;
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t at = 0; at + size <= bytes.size() && frames.size() < static_cast<size_t>(limit); at += size)
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  return frames;
}

std::vector<int16_t> DecodeAudio(const std::string& file) {
  const std::vector<uint8_t> bytes = Decode(
      file, "ffmpeg -nostdin -v error -i '" + file + "' -map 0:a:0 -f s16le -ac 2 -ar 48000 - 2>/dev/null");
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace record_test
