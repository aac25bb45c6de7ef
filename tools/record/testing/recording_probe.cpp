#include "tools/record/testing/recording_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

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

namespace {
// Where the shell would find a command: the first directory of PATH (an
// empty entry is the current directory) holding an executable file of that
// name; empty where there is none.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}
}  // namespace

// Looked up rather than run: each start of ffmpeg or ffprobe costs the
// loading of a few hundred shared libraries, and every test program asks.
bool HaveFfmpeg() {
  static const bool have = !Which("ffprobe").empty() && !Which("ffmpeg").empty();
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

// The file as it is now (device, inode, size, modification time), so that
// what was read from it is read again once it is written again.
std::optional<std::string> Identity(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return std::nullopt;
  std::ostringstream identity;
  identity << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
           << st.st_mtim.tv_nsec;
  return identity.str();
}

// A test often reads one recording's streams, audio or pictures more than
// once (the tone's gaps, then the samples; two checks over the same
// pictures), and starting ffmpeg or ffprobe costs more than the decoding. The
// last few answers are kept, each tied to the file as it was.
std::vector<uint8_t> Decode(const std::string& file, const std::string& command) {
  const std::optional<std::string> identity = Identity(file);
  if (!identity) return ReadAll(command);
  const std::string key = *identity + ' ' + command;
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

// An open file whose name is already gone: its space goes back when the
// last holder lets go, even if the test dies first.
class Unnamed {
 public:
  explicit Unnamed(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    unlink(path.c_str());
  }
  ~Unnamed() {
    if (fd_ >= 0) close(fd_);
  }
  Unnamed(const Unnamed&) = delete;
  Unnamed& operator=(const Unnamed&) = delete;
  bool Open() const { return fd_ >= 0; }
  // `size` bytes from `offset`, fewer at the end of the file.
  std::vector<uint8_t> Read(uint64_t offset, size_t size) const {
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = pread(fd_, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  uint64_t Size() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

 private:
  int fd_;
};

// What the strict decoding of one file (as it was) left aside: only from a
// run that said nothing and ran to its end. Where the strict decoding finds a
// fault it gives up what a plain one conceals, so its pictures and samples
// would not be the plain decoding's.
struct Aside {
  std::string identity;
  std::unique_ptr<Unnamed> audio;  // s16le, stereo, 48 kHz
  std::unique_ptr<Unnamed> luma;   // gray planes of width x height, every step-th picture
  int width = 0, height = 0, step = 1;
};
std::mutex asideLock;
std::list<std::shared_ptr<const Aside>> asides;  // the most recent first

std::shared_ptr<const Aside> FindAside(const std::string& file) {
  const std::optional<std::string> identity = Identity(file);
  if (!identity) return nullptr;
  const std::lock_guard<std::mutex> hold(asideLock);
  for (const auto& a : asides)
    if (a->identity == *identity) return a;
  return nullptr;
}

// Beyond these a recording's pictures or samples are not kept aside (a
// long recording's pictures would fill the disk); its reads decode again.
constexpr uint64_t kMaxAsideBytes = uint64_t{384} << 20;

// The first stream of a type, as ProbeStreams lists it ("streams.stream.N.").
std::optional<std::string> FirstStream(const std::map<std::string, std::string>& streams,
                                       const std::string& type) {
  for (int n = 0;; ++n) {
    const std::string prefix = "streams.stream." + std::to_string(n) + ".";
    const auto it = streams.find(prefix + "codec_type");
    if (it == streams.end()) return std::nullopt;
    if (it->second == type) return prefix;
  }
}
uint64_t Number(const std::map<std::string, std::string>& streams, const std::string& key) {
  const auto it = streams.find(key);
  if (it == streams.end()) return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
  return end != it->second.c_str() && *end == '\0' ? value : 0;
}
}  // namespace

namespace {
// One ffprobe run answers both ProbeStreams and ProbePackets, whichever
// comes first (a test asks for both of a recording, and starting ffprobe
// costs more than its reading): the streams with their frames counted, and
// every packet, in -of flat form.
std::string Probe(const std::string& file) {
  const std::vector<uint8_t> text =
      Decode(file,
             "ffprobe -v error -count_frames -show_entries "
             "stream=index,codec_name,codec_type,start_time,nb_read_frames,width,height,r_frame_rate,"
             "sample_rate:packet=stream_index,pts_time,dts_time,duration_time -of flat '" +
                 file + "'");
  return std::string(text.begin(), text.end());
}
constexpr std::string_view kPacketLine = "packets.packet.";
}  // namespace

std::map<std::string, std::string> ProbeStreams(const std::string& file) {
  std::istringstream in(Probe(file));
  std::string streams, line;
  while (std::getline(in, line))
    if (line.compare(0, kPacketLine.size(), kPacketLine) != 0) streams += line + '\n';
  return Flat(streams);
}

std::string DecodeErrors(const std::string& file, int pictureStep) {
  // One decoding answers the check and the reads after it: the null output
  // takes the streams ffmpeg picks by itself, exactly the plain check's; the
  // first audio and video streams feed the files kept aside. ffmpeg decodes
  // each stream once for all its outputs, so the strict decoders see just
  // what they would see alone.
  std::string command =
      "ffmpeg -nostdin -v error -err_detect +crccheck+bitstream+buffer+explode -i '" + file + "' -f null -";
  const std::optional<std::string> identity = Identity(file);
  const std::map<std::string, std::string> streams =
      identity ? ProbeStreams(file) : std::map<std::string, std::string>{};
  const std::optional<std::string> audio = FirstStream(streams, "audio"),
                                   video = FirstStream(streams, "video");
  // Only streams ffprobe read pictures or sound from get an output of their
  // own (one that never receives any is an error of its own). The samples'
  // size: mp2 frames of 1152 samples, as 48 kHz 16-bit stereo.
  const uint64_t audioFrames = audio ? Number(streams, *audio + "nb_read_frames") : 0;
  const uint64_t sampleRate = audio ? Number(streams, *audio + "sample_rate") : 0;
  const bool keepAudio =
      audioFrames > 0 && sampleRate > 0 && audioFrames * 1152 * 48000 / sampleRate * 4 <= kMaxAsideBytes;
  const uint64_t pictures = video ? Number(streams, *video + "nb_read_frames") : 0;
  const int width = video ? static_cast<int>(Number(streams, *video + "width")) : 0;
  const int height = video ? static_cast<int>(Number(streams, *video + "height")) : 0;
  const bool keepLuma =
      pictureStep > 0 && pictures > 0 && width > 0 && height > 0 &&
      pictures * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxAsideBytes;

  // Beside the recording, in the test's own folder; a folder of the
  // decoding's own, gone again when it ends. Where none can be made, the
  // check alone, as a user would run it.
  const size_t slash = file.find_last_of('/');
  std::string folder =
      (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/.decoded-XXXXXX";
  const bool haveFolder = mkdtemp(folder.data()) != nullptr;
  const std::string pcm = folder + "/audio", planes = folder + "/luma";
  if (haveFolder && keepAudio) command += " -map 0:a:0 -f s16le -ac 2 -ar 48000 '" + pcm + "'";
  if (haveFolder && keepLuma) {
    command += " -map 0:v:0";
    if (pictureStep > 1) command += " -vf 'select=not(mod(n\\," + std::to_string(pictureStep) + "))'";
    command += " -fps_mode passthrough -f rawvideo -pix_fmt gray -s " + std::to_string(width) + "x" +
               std::to_string(height) + " '" + planes + "'";
  }
  const ShellResult run = Shell(command + " 2>&1");
  std::string said = run.out;
  if (run.status != 0 && said.empty()) said = "ffmpeg did not run to its end on " + file + "\n";
  if (!haveFolder) return said;
  auto aside = std::make_shared<Aside>();
  aside->identity = identity.value_or("");
  if (keepAudio) aside->audio = std::make_unique<Unnamed>(pcm);
  if (keepLuma) aside->luma = std::make_unique<Unnamed>(planes);
  aside->width = width;
  aside->height = height;
  aside->step = pictureStep;
  rmdir(folder.c_str());

  const bool whole = run.status == 0 && said.empty() && (!aside->audio || aside->audio->Open()) &&
                     (!aside->luma || aside->luma->Open());
  if (whole && identity && Identity(file) == identity && (aside->audio || aside->luma)) {
    const std::lock_guard<std::mutex> hold(asideLock);
    asides.remove_if([&](const auto& a) { return a->identity == *identity; });
    asides.push_front(std::move(aside));
    if (asides.size() > 4) asides.pop_back();
  }
  return said;
}

std::vector<Packet> ProbePackets(const std::string& file) {
  // "packets.packet.N.key=value", a packet's keys together, N from 0.
  struct Fields {
    std::string stream, pts, dts, duration;
  };
  std::vector<Fields> fields;
  std::istringstream in(Probe(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, kPacketLine.size(), kPacketLine) != 0) continue;
    char* end = nullptr;
    const unsigned long n = std::strtoul(line.c_str() + kPacketLine.size(), &end, 10);
    const char* eq = std::strchr(end, '=');
    if (*end != '.' || eq == nullptr) continue;
    const std::string key(static_cast<const char*>(end) + 1, eq);
    std::string value(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    if (n >= fields.size()) fields.resize(n + 1);
    if (key == "stream_index") fields[n].stream = value;
    if (key == "pts_time") fields[n].pts = value;
    if (key == "dts_time") fields[n].dts = value;
    if (key == "duration_time") fields[n].duration = value;
  }
  const auto number = [](const std::string& s) { return s.empty() || s == "N/A" ? NAN : std::stod(s); };
  std::vector<Packet> packets;
  for (const Fields& f : fields) {
    Packet p;
    p.stream = std::atoi(f.stream.c_str());
    p.pts = number(f.pts);
    p.dts = std::isnan(number(f.dts)) ? p.pts : number(f.dts);
    p.duration = number(f.duration);
    packets.push_back(p);
  }
  return packets;
}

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
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The strict decoding's pictures, selected by the same filter at a step
  // this one is a multiple of: both count the decoded pictures from 0.
  if (const auto aside = FindAside(file); aside && aside->luma && aside->width == width &&
                                          aside->height == height && step >= 1 && step % aside->step == 0 &&
                                          size > 0) {
    std::vector<std::vector<uint8_t>> frames;
    const uint64_t total = aside->luma->Size() / size;
    for (uint64_t n = 0; n < total && frames.size() < static_cast<size_t>(limit);
         n += static_cast<uint64_t>(step / aside->step)) {
      frames.push_back(aside->luma->Read(n * size, size));
      if (frames.back().size() != size) break;
    }
    if (frames.empty() || frames.back().size() == size) return frames;
  }
  const std::string select = step > 1 ? " -vf 'select=not(mod(n\\," + std::to_string(step) + "))'" : "";
  const std::vector<uint8_t> bytes =
      Decode(file, "ffmpeg -nostdin -v error -i '" + file + "' -map 0:v:0" + select +
                       " -vsync passthrough -f rawvideo -pix_fmt gray -s " + std::to_string(width) + "x" +
                       std::to_string(height) + " - 2>/dev/null");
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + size <= bytes.size() && frames.size() < static_cast<size_t>(limit); at += size)
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  return frames;
}

std::vector<int16_t> DecodeAudio(const std::string& file) {
  const auto aside = FindAside(file);
  const std::vector<uint8_t> bytes =
      aside && aside->audio ? aside->audio->Read(0, aside->audio->Size())
                            : Decode(file, "ffmpeg -nostdin -v error -i '" + file +
                                               "' -map 0:a:0 -f s16le -ac 2 -ar 48000 - 2>/dev/null");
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
