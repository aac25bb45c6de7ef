// Whole-encoder benchmark.
//
//   video_encoder_e2e_bench [--benchmark_...]
//   VIDEO_E2E_Y4M=clip.y4m video_encoder_e2e_bench
//
// Encodes a 720x480 29.97 Hz 4:2:0 sequence at 6 Mbit/s (variable bit rate,
// N 15, M 3) with the engine's C kernels and with the best forms this host
// runs, and runs ffmpeg's mpeg2video on the same input with the same
// settings. Each case reports frames per second, the bit rate reached and
// the Y-PSNR of the decoded stream against the source. The input is any
// y4m (4:2:0, 720x480) named by VIDEO_E2E_Y4M; without one, 90 frames are
// rendered with ffmpeg's mandelbrot source.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/sequential_encoder.h"
#include "filters/video_encoder/kernels/cpu_info.h"

namespace {

namespace fs = std::filesystem;

struct Sequence {
  int width = 0, height = 0;
  int rateNum = 30000, rateDen = 1001;
  std::vector<std::vector<uint8_t>> frames;  // I420, width x height
  fs::path file;
};

int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveFfmpeg() {
  static const bool have = Shell("ffmpeg -version") == 0;
  return have;
}

// A scratch folder for the rendered input and the streams, removed at exit.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("video_e2e_" + std::to_string(getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path WorkDir() {
  static const ScratchDir dir;
  return dir.path;
}

// Reads a 4:2:0 y4m: header parameters W, H, F and C, then FRAME records.
bool ReadY4m(const fs::path& path, Sequence& s) {
  std::ifstream in(path, std::ios::binary);
  std::string header;
  if (!std::getline(in, header) || header.rfind("YUV4MPEG2", 0) != 0) return false;
  size_t pos = 0;
  while ((pos = header.find(' ', pos)) != std::string::npos) {
    ++pos;
    const char tag = header[pos];
    const std::string value = header.substr(pos + 1, header.find(' ', pos) - pos - 1);
    if (tag == 'W') s.width = std::stoi(value);
    if (tag == 'H') s.height = std::stoi(value);
    if (tag == 'F') std::sscanf(value.c_str(), "%d:%d", &s.rateNum, &s.rateDen);
    if (tag == 'C' && value.rfind("420", 0) != 0) return false;
  }
  if (s.width <= 0 || s.height <= 0 || (s.width | s.height) & 1) return false;
  const size_t frameSize = static_cast<size_t>(s.width) * s.height * 3 / 2;
  std::string line;
  while (std::getline(in, line) && line.rfind("FRAME", 0) == 0) {
    std::vector<uint8_t> frame(frameSize);
    if (!in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frameSize))) break;
    s.frames.push_back(std::move(frame));
  }
  s.file = path;
  return !s.frames.empty();
}

const Sequence& Input() {
  static const Sequence sequence = [] {
    Sequence s;
    if (const char* path = std::getenv("VIDEO_E2E_Y4M")) {
      if (!ReadY4m(path, s)) std::fprintf(stderr, "cannot read %s as 4:2:0 y4m\n", path);
      return s;
    }
    const fs::path file = WorkDir() / "input.y4m";
    if (HaveFfmpeg() &&
        Shell("ffmpeg -y -f lavfi -i mandelbrot=size=720x480:rate=30000/1001 -frames:v 90 -pix_fmt yuv420p " +
              file.string()) == 0) {
      ReadY4m(file, s);
    }
    return s;
  }();
  return sequence;
}

double LumaPsnr(const Sequence& source, const std::vector<uint8_t>& decoded, int decodedWidth,
                int decodedHeight) {
  const size_t frameSize = static_cast<size_t>(decodedWidth) * decodedHeight * 3 / 2;
  const size_t count = std::min(source.frames.size(), decoded.size() / frameSize);
  if (count == 0) return 0;
  double sum = 0;
  for (size_t f = 0; f < count; ++f) {
    double sse = 0;
    for (int y = 0; y < source.height; ++y)
      for (int x = 0; x < source.width; ++x) {
        const int d = decoded[f * frameSize + static_cast<size_t>(y) * decodedWidth + x] -
                      source.frames[f][static_cast<size_t>(y) * source.width + x];
        sse += d * d;
      }
    sum += sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * source.width * source.height / sse);
  }
  return sum / static_cast<double>(count);
}

std::vector<uint8_t> Decode(const fs::path& stream, const char* format) {
  const fs::path out = WorkDir() / "decoded.yuv";
  if (Shell(std::string("ffmpeg -y -f ") + format + " -i " + stream.string() +
            " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out.string()) != 0)
    return {};
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The host processor seen without its instruction-set extensions: CPUID's
// feature words read as zero, so MCpuInfo chooses the C form of every kernel
// and the C quantiser; affinity (and so the topology) stays the host's.
class PlainHostProvider final : public MProcessorProvider {
 public:
  bool Cpuid(uint32_t leaf, uint32_t subleaf, MCpuidRegs& regs) override {
    if (!host_.Cpuid(leaf, subleaf, regs)) return false;
    if (leaf == 1) regs.ecx = regs.edx = 0;
    if (leaf == 0x80000001u) regs.ecx = regs.edx = 0;
    return true;
  }
  bool GetProcessAffinityMask(uint64_t& process, uint64_t& system) override {
    return host_.GetProcessAffinityMask(process, system);
  }
  bool SetThreadAffinityMask(uint64_t mask) override { return host_.SetThreadAffinityMask(mask); }
  void YieldProcessor() override { host_.YieldProcessor(); }
  void OutputDebugString(const char*) override {}
  void WriteStandardOutput(const char*) override {}

 private:
  MProcessorProvider& host_ = HostProcessorProvider();
};

// The processor class without extensions, built once.
const MCpuInfo& PlainCpu() {
  static PlainHostProvider provider;
  static MKernelTable table{};
  static MCpuInfo cpu(provider, table);
  return cpu;
}

MEncoderParameters D1Parameters(const Sequence& s) {
  MEncoderParameters p;
  p.horizontal_size = s.width;
  p.vertical_size = s.height;
  p.N = 15;
  p.M = 3;
  p.rate_control_mode = 6;  // variable bit rate
  p.bit_rate = 6'000'000;
  p.max_bit_rate = 6'500'000;
  p.progressive = 0;
  if (s.rateNum == 25 && s.rateDen == 1) p.SetFrameRateCode(3);
  p.Validate();
  return p;
}

void EncodeCase(benchmark::State& state, bool cKernels) {
  const Sequence& s = Input();
  if (s.frames.empty()) {
    state.SkipWithError("no input (set VIDEO_E2E_Y4M or install ffmpeg)");
    return;
  }
  const MCpuInfo& cpu = cKernels ? PlainCpu() : GetCpuInfo();
  std::vector<uint8_t> stream;
  int decodedWidth = 0, decodedHeight = 0;
  for (auto _ : state) {
    stream.clear();
    MEncoderParameters params = D1Parameters(s);
    // The sequence header carries the width and the height rounded up to
    // whole macroblocks: the size a decoder delivers.
    decodedWidth = params.horizontal_size;
    decodedHeight = (params.vertical_size + 15) / 16 * 16;
    MSequentialEncoder encoder(
        &params,
        [&](const MFrame*, const uint8_t* data, size_t size) {
          stream.insert(stream.end(), data, data + size);
        },
        false, cpu);
    const int cw = s.width / 2, ch = s.height / 2;
    for (size_t f = 0; f < s.frames.size(); ++f) {
      MFrame* picture = encoder.GetSourceFrame();
      const uint8_t* y = s.frames[f].data();
      const uint8_t* u = y + static_cast<size_t>(s.width) * s.height;
      const uint8_t* v = u + static_cast<size_t>(cw) * ch;
      // Engine pictures are macroblock aligned: repeat the last line and column.
      for (int row = 0; row < params.coded_height; ++row) {
        uint8_t* dst = picture->planeY + static_cast<size_t>(row) * params.coded_width;
        std::memcpy(dst, y + static_cast<size_t>(std::min(row, s.height - 1)) * s.width,
                    static_cast<size_t>(s.width));
        std::memset(dst + s.width, dst[s.width - 1], static_cast<size_t>(params.coded_width - s.width));
      }
      for (int row = 0; row < static_cast<int>(params.chroma_height); ++row) {
        const size_t line = static_cast<size_t>(std::min(row, ch - 1)) * cw;
        uint8_t* du = picture->planeU + static_cast<size_t>(row) * params.chroma_width;
        uint8_t* dv = picture->planeV + static_cast<size_t>(row) * params.chroma_width;
        std::memcpy(du, u + line, static_cast<size_t>(cw));
        std::memcpy(dv, v + line, static_cast<size_t>(cw));
        std::memset(du + cw, du[cw - 1], static_cast<size_t>(params.chroma_width - cw));
        std::memset(dv + cw, dv[cw - 1], static_cast<size_t>(params.chroma_width - cw));
      }
      picture->hasTime = 1;
      picture->startTime = static_cast<int64_t>(f) * 10'000'000LL * s.rateDen / s.rateNum;
      encoder.Submit(picture);
    }
    encoder.Finish();
  }
  const double seconds = static_cast<double>(s.frames.size()) * s.rateDen / s.rateNum;
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(s.frames.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["kbit/s"] = static_cast<double>(stream.size()) * 8 / seconds / 1000;
  if (HaveFfmpeg()) {
    const fs::path file = WorkDir() / (cKernels ? "engine_c.m2v" : "engine_best.m2v");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    state.counters["Y-PSNR"] = LumaPsnr(s, Decode(file, "mpegvideo"), decodedWidth, decodedHeight);
  }
}

void BM_Engine_CKernels(benchmark::State& state) {
  EncodeCase(state, true);
}
void BM_Engine_BestKernels(benchmark::State& state) {
  EncodeCase(state, false);
}

void BM_Ffmpeg_Mpeg2video(benchmark::State& state) {
  const Sequence& s = Input();
  if (s.frames.empty() || !HaveFfmpeg() || s.file.empty()) {
    state.SkipWithError("ffmpeg or input missing");
    return;
  }
  const fs::path out = WorkDir() / "ffmpeg.m2v";
  const std::string command =
      "ffmpeg -y -i " + s.file.string() +
      " -c:v mpeg2video -threads 1 -b:v 6000k -maxrate 6500k -bufsize 1835k -g 15 -bf 2 "
      "-f mpeg2video " +
      out.string();
  for (auto _ : state) {
    if (Shell(command) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  const double seconds = static_cast<double>(s.frames.size()) * s.rateDen / s.rateNum;
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(s.frames.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["kbit/s"] = static_cast<double>(fs::file_size(out)) * 8 / seconds / 1000;
  state.counters["Y-PSNR"] = LumaPsnr(s, Decode(out, "mpegvideo"), s.width, s.height);
}

}  // namespace

BENCHMARK(BM_Engine_CKernels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Engine_BestKernels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Ffmpeg_Mpeg2video)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
