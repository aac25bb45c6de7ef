// Whole-encoder benchmark: the coding engine beside ffmpeg's mpeg2video.
//
//   video_encoder_e2e_bench [options]
//
//   --y4m=FILE        4:2:0 clip to code (default: 300 pictures of natural
//                     content rendered from Debian's mate-backgrounds
//                     photographs, or ffmpeg's mandelbrot when they are missing)
//   --frames=N        code only the first N pictures
//   --mode=M          rate_control_mode 0, 1, 4, 6 or 7 (default 6)
//   --rate=BITS       bit_rate in bit/s (default 6000000)
//   --max-rate=BITS   max_bit_rate in bit/s (default 6500000; mode 4 uses the rate)
//   --me-level=L      me_level 0..3 (default 1)
//   --interlaced      code the pictures as interlaced frames
//   --kernels=K       best, c or both (default both)
//   --out=FILE        keep the stream of the engine's best-kernel run
//   --no-ffmpeg       leave ffmpeg's run out
//   --encode-only     only code the clip and write --out (for whole-process
//                     timing against ffmpeg); prints one line
//   --trace           one line per coded picture (type, bits, scale, intra share)
//   --render=FILE     only render the natural clip (--frames pictures, default
//                     300) to FILE, e.g. to time both encoders on it
//
// Each option can also be given as an environment variable: VIDEO_E2E_Y4M,
// VIDEO_E2E_FRAMES, VIDEO_E2E_MODE, VIDEO_E2E_RATE, VIDEO_E2E_MAX_RATE,
// VIDEO_E2E_ME_LEVEL, VIDEO_E2E_OUT.
//
// Every row gives frames per second of CPU time (the engine's coding alone;
// ffmpeg's whole process), the bit rate reached, the Y-PSNR of the decoded
// stream against the source picture by picture (k-th decoded against k-th
// source), and the pictures that underflow the decoder buffer at the rate and
// buffer size the stream declares. When ffmpeg's rate differs from the
// engine's by more than 3 %, ffmpeg runs again at the engine's rate so that
// the two Y-PSNR figures compare at equal bit rate.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/macroblock_info.h"
#include "filters/video_encoder/engine/sequential_encoder.h"
#include "filters/video_encoder/engine/testing/stream_check.h"
#include "filters/video_encoder/kernels/cpu_info.h"

namespace {

namespace fs = std::filesystem;
using video_test::Clip;

struct Options {
  std::string y4m;
  int frames = 0;
  int mode = 6;
  int64_t rate = 6'000'000;
  int64_t maxRate = 6'500'000;
  int meLevel = 1;
  bool interlaced = false;
  std::string kernels = "both";
  std::string out;
  bool ffmpeg = true;
  bool encodeOnly = false;
  bool trace = false;
  std::string render;
};

bool Parse(int argc, char** argv, Options* o) {
  const auto env = [](const char* name, auto apply) {
    if (const char* value = std::getenv(name)) apply(std::string(value));
  };
  env("VIDEO_E2E_Y4M", [&](const std::string& v) { o->y4m = v; });
  env("VIDEO_E2E_FRAMES", [&](const std::string& v) { o->frames = std::atoi(v.c_str()); });
  env("VIDEO_E2E_MODE", [&](const std::string& v) { o->mode = std::atoi(v.c_str()); });
  env("VIDEO_E2E_RATE", [&](const std::string& v) { o->rate = std::atoll(v.c_str()); });
  env("VIDEO_E2E_MAX_RATE", [&](const std::string& v) { o->maxRate = std::atoll(v.c_str()); });
  env("VIDEO_E2E_ME_LEVEL", [&](const std::string& v) { o->meLevel = std::atoi(v.c_str()); });
  env("VIDEO_E2E_OUT", [&](const std::string& v) { o->out = v; });
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--y4m") {
      o->y4m = value;
    } else if (name == "--frames") {
      o->frames = std::atoi(value.c_str());
    } else if (name == "--mode") {
      o->mode = std::atoi(value.c_str());
    } else if (name == "--rate") {
      o->rate = std::atoll(value.c_str());
    } else if (name == "--max-rate") {
      o->maxRate = std::atoll(value.c_str());
    } else if (name == "--me-level") {
      o->meLevel = std::atoi(value.c_str());
    } else if (name == "--interlaced") {
      o->interlaced = true;
    } else if (name == "--kernels" && (value == "best" || value == "c" || value == "both")) {
      o->kernels = value;
    } else if (name == "--out") {
      o->out = value;
    } else if (name == "--no-ffmpeg") {
      o->ffmpeg = false;
    } else if (name == "--encode-only") {
      o->encodeOnly = true;
    } else if (name == "--trace") {
      o->trace = true;
    } else if (name == "--render" && !value.empty()) {
      o->render = value;
    } else {
      std::fprintf(stderr, "unknown option %s (see the head of e2e_bench.cpp)\n", arg.c_str());
      return false;
    }
  }
  return true;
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

bool HaveFfmpeg() {
  static const bool have = video_test::RunShell("ffmpeg -version") == 0;
  return have;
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

const MCpuInfo& PlainCpu() {
  static PlainHostProvider provider;
  static MKernelTable table{};
  static MCpuInfo cpu(provider, table);
  return cpu;
}

MEncoderParameters Parameters(const Options& o, const Clip& clip) {
  MEncoderParameters p;
  p.horizontal_size = clip.width;
  p.vertical_size = clip.height;
  p.rate_control_mode = static_cast<uint32_t>(o.mode);
  p.bit_rate = static_cast<uint64_t>(o.rate);
  p.max_bit_rate = static_cast<uint64_t>(o.maxRate);
  p.me_level = o.meLevel;
  p.progressive = o.interlaced ? 0 : 1;
  if (clip.rateNum == 25 && clip.rateDen == 1) p.SetFrameRateCode(3);
  p.Validate();
  return p;
}

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Mean Y-PSNR of the decoded stream against the source, picture k against
// picture k, over the pictures both have.
double IndexAlignedLumaPsnr(const Clip& clip, const fs::path& stream, const fs::path& dir,
                            int* decodedCount) {
  const fs::path out = dir / "decoded.yuv";
  *decodedCount = 0;
  if (video_test::RunShell("ffmpeg -v error -y -f mpegvideo -i " + stream.string() +
                           " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out.string()) != 0)
    return 0;
  const std::vector<uint8_t> decoded = ReadFile(out);
  // The decoder delivers the height rounded up to whole macroblocks.
  const int decodedHeight = (clip.height + 15) / 16 * 16;
  const size_t frameSize = static_cast<size_t>(clip.width) * decodedHeight * 3 / 2;
  const size_t count = std::min(clip.frames.size(), decoded.size() / frameSize);
  *decodedCount = static_cast<int>(decoded.size() / frameSize);
  if (count == 0) return 0;
  double sum = 0;
  for (size_t f = 0; f < count; ++f) {
    double sse = 0;
    for (int y = 0; y < clip.height; ++y)
      for (int x = 0; x < clip.width; ++x) {
        const int d = decoded[f * frameSize + static_cast<size_t>(y) * clip.width + x] -
                      clip.frames[f][static_cast<size_t>(y) * clip.width + x];
        sse += d * d;
      }
    sum += sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * clip.width * clip.height / sse);
  }
  return sum / static_cast<double>(count);
}

// The strict decode: bitstream errors fatal, nothing printed. The sequence
// end code is left out (ffmpeg 5.1 reports it as an "end mismatch").
std::string StrictDecode(const std::vector<uint8_t>& stream, const fs::path& dir) {
  const fs::path file = dir / "strict.m2v";
  const bool endCode = stream.size() >= 4 && stream[stream.size() - 4] == 0 &&
                       stream[stream.size() - 3] == 0 && stream[stream.size() - 2] == 1 &&
                       stream[stream.size() - 1] == 0xB7;
  WriteFile(file, endCode ? std::vector<uint8_t>(stream.begin(), stream.end() - 4) : stream);
  std::string output;
  video_test::RunShell(
      "ffmpeg -v error -err_detect +explode+bitstream -f mpegvideo -i " + file.string() + " -f null -",
      &output);
  return output;
}

struct Row {
  std::string name;
  double fps = 0;
  double mbits = 0;
  double psnr = 0;
  int underflows = 0;
  int pictures = 0;
  std::string note;
};

void PrintRow(const Row& r) {
  char psnr[16] = "       -";
  if (r.psnr > 0) std::snprintf(psnr, sizeof(psnr), "%8.2f", r.psnr);
  std::printf("%-34s %8.1f %9.3f %s %11d %9d  %s\n", r.name.c_str(), r.fps, r.mbits, psnr, r.underflows,
              r.pictures, r.note.c_str());
}

void Trace(const MFrame* picture, size_t bytes, const MEncoderParameters& p) {
  if (!picture) return;
  const int count = p.mb_width * p.mb_rows;
  int intra = 0, skipped = 0;
  int64_t scale = 0;
  for (int m = 0; m < count; ++m) {
    const MMacroblockInfo& mb = picture->macroblocks[m];
    intra += (mb.flags & MbIntra) != 0;
    skipped += mb.skipped != 0;
    scale += mb.quantScale;
  }
  static const char kType[] = "?IPB";
  std::printf("  %4llu %c %8zu bits  scale %5.1f  intra %5.1f%%  skipped %5.1f%%%s\n",
              static_cast<unsigned long long>(picture->pictureNumber), kType[picture->pictureType & 3],
              bytes * 8, static_cast<double>(scale) / count, 100.0 * intra / count, 100.0 * skipped / count,
              picture->skipFlag ? "  (skipped picture)" : "");
}

Row EngineRow(const Options& o, const Clip& clip, bool cKernels, const fs::path& dir, bool decode) {
  MEncoderParameters params = Parameters(o, clip);
  const MCpuInfo& cpu = cKernels ? PlainCpu() : GetCpuInfo();
  const double start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto stream = video_test::EncodeClip(
      clip, &params, cpu,
      o.trace && !cKernels ? MSequentialEncoder::Sink([&](const MFrame* picture, const uint8_t*,
                                                          size_t size) { Trace(picture, size, params); })
                           : MSequentialEncoder::Sink());
  const double seconds = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  Row row;
  row.name = cKernels ? "engine, C kernels" : "engine, best kernels";
  row.fps = static_cast<double>(clip.frames.size()) / seconds;
  video_test::StreamSummary summary;
  if (video_test::ReadStreamSummary(stream.data(), stream.size(), &summary)) {
    row.mbits = video_test::AchievedBitRate(summary) / 1e6;
    row.underflows = video_test::RunVbv(summary).underflows;
    row.pictures = static_cast<int>(summary.pictures.size());
  }
  const fs::path file =
      (!cKernels && !o.out.empty()) ? fs::path(o.out) : dir / (cKernels ? "c.m2v" : "best.m2v");
  WriteFile(file, stream);
  if (decode && HaveFfmpeg()) {
    int decoded = 0;
    row.psnr = IndexAlignedLumaPsnr(clip, file, dir, &decoded);
    const std::string strict = StrictDecode(stream, dir);
    row.note = strict.empty() ? "strict decode silent" : "strict decode: " + strict.substr(0, 60);
    if (decoded != static_cast<int>(clip.frames.size())) row.note += ", decoded " + std::to_string(decoded);
  }
  return row;
}

std::string FfmpegCommand(const Options& o, const std::string& input, int64_t rate, const fs::path& out) {
  const int64_t maxRate = o.mode == 4 ? rate : std::max(o.maxRate, rate);
  std::string command = "ffmpeg -v error -y -i " + input + " -c:v mpeg2video -threads 1 -g 15 -bf 2 -b:v " +
                        std::to_string(rate) + " -maxrate " + std::to_string(maxRate) + " -bufsize 1835008";
  if (o.mode == 4) command += " -minrate " + std::to_string(rate);
  if (o.interlaced) command += " -flags +ildct+ilme";
  if (o.frames > 0) command += " -frames:v " + std::to_string(o.frames);
  return command + " -f mpeg2video " + out.string();
}

Row FfmpegRow(const Options& o, const Clip& clip, const std::string& input, int64_t rate,
              const fs::path& dir) {
  const fs::path out = dir / "ffmpeg.m2v";
  const std::string command = FfmpegCommand(o, input, rate, out);
  const double start = ChildCpuSeconds();
  Row row;
  row.name = "ffmpeg mpeg2video, " + std::to_string(rate / 1000) + "k";
  if (video_test::RunShell(command) != 0) {
    row.note = "ffmpeg failed";
    return row;
  }
  row.fps = static_cast<double>(clip.frames.size()) / (ChildCpuSeconds() - start);
  const std::vector<uint8_t> stream = ReadFile(out);
  video_test::StreamSummary summary;
  if (video_test::ReadStreamSummary(stream.data(), stream.size(), &summary)) {
    row.mbits = video_test::AchievedBitRate(summary) / 1e6;
    row.underflows = video_test::RunVbv(summary).underflows;
    row.pictures = static_cast<int>(summary.pictures.size());
  }
  int decoded = 0;
  row.psnr = IndexAlignedLumaPsnr(clip, out, dir, &decoded);
  row.note = command.substr(std::string("ffmpeg -v error -y -i ").size() + input.size() + 1);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) return 2;
  if (!o.render.empty()) {
    std::string why;
    if (video_test::RenderNaturalClip(o.render, o.frames > 0 ? o.frames : 300, 0, &why)) return 0;
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const ScratchDir scratch;
  std::string input = o.y4m;
  std::string source = input;
  if (input.empty()) {
    input = (scratch.path / "input.y4m").string();
    std::string why;
    const int frames = o.frames > 0 ? o.frames : 300;
    if (video_test::RenderNaturalClip(input, frames, 0, &why)) {
      source = "natural content (photographs panned and zoomed, with grain), " + std::to_string(frames) +
               " pictures";
    } else if (HaveFfmpeg() &&
               video_test::RunShell("ffmpeg -v error -y -f lavfi -i mandelbrot=size=720x480:rate=30000/1001 "
                                    "-frames:v 90 -pix_fmt yuv420p " +
                                    input) == 0) {
      source = "ffmpeg mandelbrot, 90 pictures (" + why + ")";
    } else {
      std::fprintf(stderr, "no input: give --y4m or install ffmpeg (%s)\n", why.c_str());
      return 1;
    }
  }
  if (o.encodeOnly) {
    // Picture by picture, as a filter would be fed: the clip's length does
    // not weigh on the memory or the time.
    video_test::Y4mReader reader;
    Clip clip;
    if (!reader.Open(input, &clip)) {
      std::fprintf(stderr, "cannot read %s as a 4:2:0 y4m\n", input.c_str());
      return 1;
    }
    MEncoderParameters params = Parameters(o, clip);
    size_t bytes = 0;
    std::ofstream out;
    if (!o.out.empty()) out.open(o.out, std::ios::binary);
    MSequentialEncoder encoder(
        &params,
        [&](const MFrame*, const uint8_t* data, size_t size) {
          bytes += size;
          if (out) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        },
        false, o.kernels == "c" ? PlainCpu() : GetCpuInfo());
    std::vector<uint8_t> frame;
    int count = 0;
    for (; (o.frames == 0 || count < o.frames) && reader.Next(&frame); ++count) {
      MFrame* picture = encoder.GetSourceFrame();
      video_test::FillSourcePicture(clip, frame.data(), params, picture);
      picture->hasTime = 1;
      picture->startTime = static_cast<int64_t>(count) * 10'000'000LL * clip.rateDen / clip.rateNum;
      encoder.Submit(picture);
    }
    encoder.Finish();
    std::printf("%d pictures, %zu bytes\n", count, bytes);
    return 0;
  }

  Clip clip;
  if (!video_test::ReadY4m(input, &clip, o.frames)) {
    std::fprintf(stderr, "cannot read %s as a 4:2:0 y4m\n", input.c_str());
    return 1;
  }

  GetCpuInfo();  // its processor report goes out before the table
  std::printf("%s: %dx%d, mode %d, rate %lld, max %lld, me_level %d, %s\n", source.c_str(), clip.width,
              clip.height, o.mode, static_cast<long long>(o.rate),
              static_cast<long long>(o.mode == 4 ? o.rate : std::max(o.maxRate, o.rate)), o.meLevel,
              o.interlaced ? "interlaced" : "progressive");
  std::printf("%-34s %8s %9s %8s %11s %9s\n", "case", "cpu fps", "Mbit/s", "Y-PSNR", "underflows",
              "pictures");
  Row best;
  if (o.kernels != "c") {
    best = EngineRow(o, clip, false, scratch.path, true);
    PrintRow(best);
  }
  if (o.kernels != "best") PrintRow(EngineRow(o, clip, true, scratch.path, o.kernels == "c"));
  if (o.ffmpeg && HaveFfmpeg()) {
    const Row ff = FfmpegRow(o, clip, input, o.rate, scratch.path);
    PrintRow(ff);
    // Y-PSNR compares only at equal rate: run ffmpeg again at the engine's.
    if (best.mbits > 0 && ff.mbits > 0 && std::fabs(ff.mbits / best.mbits - 1) > 0.03) {
      int64_t rate = static_cast<int64_t>(static_cast<double>(o.rate) * best.mbits / ff.mbits);
      for (int attempt = 0; attempt < 3; ++attempt) {
        const Row again = FfmpegRow(o, clip, input, rate, scratch.path);
        if (std::fabs(again.mbits / best.mbits - 1) <= 0.03 || attempt == 2) {
          PrintRow(again);
          break;
        }
        rate = static_cast<int64_t>(static_cast<double>(rate) * best.mbits / again.mbits);
      }
    }
  }
  return 0;
}
