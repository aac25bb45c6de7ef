// End-to-end checks of the coding engine against an independent decoder:
// streams made by MSequentialEncoder are decoded by Debian's ffmpeg with
// bitstream errors fatal; the decoded pictures must equal the encoder's own
// reconstruction and resemble the source, and ffprobe must see the picture
// count and types the encoder coded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "filters/video_encoder/cpu_info.h"
#include "filters/video_encoder/frame.h"
#include "filters/video_encoder/sequential_encoder.h"

namespace {

namespace fs = std::filesystem;

// One 4:2:0 picture as three packed planes with no row padding: luma is width*height and each
// chroma plane is (width/2)*(height/2).
struct Planes {
  std::vector<uint8_t> y, u, v;
};

// status stays -1 when the pipe could not be opened or the child did not exit normally. output
// holds stdout and stderr interleaved.
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs the command through the shell with stderr merged into stdout. All output is read until EOF
// before pclose, so a child that prints a lot cannot stall on a full pipe.
RunResult RunCommand(const std::string& command) {
  RunResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, n);
  const int status = pclose(pipe);
  // WEXITSTATUS is meaningful only after a normal exit; a death by signal becomes -1 and so never
  // equals 0.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveFfmpeg() {
  // A static local, so both tools are probed once per process and later tests reuse the answer.
  static const bool have = RunCommand("ffmpeg -version").status == 0 && RunCommand("ffprobe -version").status == 0;
  return have;
}

// A moving test pattern: a drifting sinusoidal texture, a textured box
// moving diagonally and a horizontal gradient, with chroma that moves too.
Planes MovingPattern(int width, int height, int t) {
  Planes p;
  const int cw = width / 2, ch = height / 2;
  p.y.resize(static_cast<size_t>(width) * height);
  p.u.resize(static_cast<size_t>(cw) * ch);
  p.v.resize(static_cast<size_t>(cw) * ch);
  // The box wraps within the picture. With width 720, boxX = 7t mod 656, so at t = 100 it sits at
  // x = 44. Width and height must exceed 64.
  const int boxX = (7 * t) % (width - 64), boxY = (3 * t) % (height - 64);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Luma is about 110 ± 50 plus a left-to-right ramp from integer division, e.g. (360 * 40) /
      // 720 = 20 at the middle of a 720-wide picture.
      double value = 110 + 50 * std::sin((x + 2.5 * t) / 9.0) * std::cos((y + 1.5 * t) / 13.0) + (x * 40) / width;
      // Bit 4 of the XOR of the box-local coordinates picks 220 or 35, giving a checkerboard of
      // 16-pixel squares that moves 7 right and 3 down per picture.
      if (x >= boxX && x < boxX + 64 && y >= boxY && y < boxY + 64) value = ((x - boxX) ^ (y - boxY)) & 16 ? 220 : 35;
      p.y[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
    }
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      // Chroma stays within 88..168, so the uint8_t conversion never wraps. U drifts across x with
      // t and V across y.
      p.u[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(128 + 40 * std::sin((x - t) / 11.0));
      p.v[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(128 + 40 * std::cos((y + t) / 7.0));
    }
  }
  return p;
}

// Natural-looking detail with zoom and motion, rendered by ffmpeg.
std::vector<Planes> RenderedContent(int width, int height, int count, const fs::path& dir) {
  const fs::path file = dir / "content.yuv";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i mandelbrot=size=" + std::to_string(width) + "x" +
                          std::to_string(height) + ":rate=25 -frames:v " + std::to_string(count) +
                          " -f rawvideo -pix_fmt yuv420p " + file.string();
  // If ffmpeg fails, an empty vector comes back, and the test turns that into an assertion
  // failure.
  if (RunCommand(cmd).status != 0) return {};
  std::ifstream in(file, std::ios::binary);
  // The raw file holds the pictures back to back, each as Y, then U, then V.
  std::vector<Planes> frames(static_cast<size_t>(count));
  for (auto& f : frames) {
    f.y.resize(static_cast<size_t>(width) * height);
    f.u.resize(f.y.size() / 4);
    f.v.resize(f.y.size() / 4);
    in.read(reinterpret_cast<char*>(f.y.data()), static_cast<std::streamsize>(f.y.size()));
    in.read(reinterpret_cast<char*>(f.u.data()), static_cast<std::streamsize>(f.u.size()));
    in.read(reinterpret_cast<char*>(f.v.data()), static_cast<std::streamsize>(f.v.size()));
  }
  // A short file leaves the stream failed after the reads, so a truncated render also comes back
  // empty rather than partly filled.
  return in ? frames : std::vector<Planes>{};
}

// 10·log10(255²·n/SSE) over n samples; an exact match returns 99 instead of dividing by zero. If
// every sample is off by one, SSE = n and the result is about 48.13 dB. a[i] - b[i] is computed in
// int, so each square fits.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) sse += (a[i] - b[i]) * (a[i] - b[i]);
  if (sse == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

// N and M are copied unchanged into the encoder parameters, frames is the number of source
// pictures coded, and frameRateCode goes to SetFrameRateCode.
struct Config {
  const char* name;
  int width, height;
  int N, M;
  bool progressive;
  bool rendered;  // rendered content instead of the moving pattern
  bool mpeg1;
  int frames;
  int frameRateCode = 4;
  bool cKernels = false;  // the C forms of every kernel and the C quantiser
};

// Runs the engine with the kernels and quantiser of a processor without
// extensions, then restores the host's. The dispatch table is the process's
// own object and the test the only thread using it.
class CKernelScope {
 public:
  // GetKernels hands out a const reference, so the const_cast writes the flag-0 table over the
  // process's table. Both the table and the CPU flags are saved first for the destructor.
  explicit CKernelScope(bool active) : active_(active) {
    if (!active_) return;
    saved_ = GetKernels();
    savedFlags_ = GetCpuInfo().flags;
    const_cast<MKernelTable&>(GetKernels()) = SelectKernels(0);
    GetCpuInfo().flags = 0;
  }
  // Restoring in the destructor means an ASSERT that returns early from the test still leaves the
  // host's kernels in place for later tests.
  ~CKernelScope() {
    if (!active_) return;
    const_cast<MKernelTable&>(GetKernels()) = saved_;
    GetCpuInfo().flags = savedFlags_;
  }

 private:
  // When active_ is false, both constructor and destructor do nothing, so most configurations keep
  // the host's table.
  bool active_;
  MKernelTable saved_{};
  uint32_t savedFlags_ = 0;
};

// Picture types in display order as ffprobe reports them, one letter each.
std::string ProbeTypes(const fs::path& file) {
  // -of csv=p=0 prints one line per frame, starting with its picture type.
  const RunResult probe = RunCommand("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 -f mpegvideo " +
                                     file.string());
  std::string types;
  size_t start = 0;
  while (start < probe.output.size()) {
    size_t end = probe.output.find('\n', start);
    if (end == std::string::npos) end = probe.output.size();
    const std::string line = probe.output.substr(start, end - start);
    // Keeps only a lone I, P or B, or one followed by a comma, so merged error text such as a line
    // starting "Invalid" is skipped.
    if (!line.empty() && (line[0] == 'I' || line[0] == 'P' || line[0] == 'B') && (line.size() == 1 || line[1] == ','))
      types += line[0];
    // Steps past the newline. After a last line without a newline, start becomes size + 1 and the
    // loop ends.
    start = end + 1;
  }
  return types;
}

// The map iterates by ascending picture number, and types 1, 2 and 3 become I, P and B.
std::string DisplayOrderTypes(const std::map<uint64_t, int>& types) {
  std::string s;
  for (const auto& [number, type] : types) s += "IPB"[type - 1];
  return s;
}

// Each instantiation is named after Config::name, so the names must be unique and made only of
// letters, digits and underscores.
std::string PrintConfig(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }
// Lets gtest print a parameter by its name in failure messages instead of as raw bytes.
void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

class CodingIntegration : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (make deps)";
    // The configuration name and process id keep directories apart between configurations and
    // between concurrent processes.
    dir_ = fs::temp_directory_path() / ("vstream_" + std::string(GetParam().name) + "_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // A failed test keeps its directory with the stream and decoded output. Removal errors go into
    // ec instead of throwing.
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_P(CodingIntegration, DecodesToTheReconstruction) {
  const Config c = GetParam();
  MEncoderParameters params;
  params.horizontal_size = c.width;
  params.vertical_size = c.height;
  params.N = c.N;
  params.M = c.M;
  params.progressive = c.progressive ? 1 : 0;
  params.mpeg1 = c.mpeg1 ? 1 : 0;
  if (c.mpeg1) params.pel_aspect_ratio = 1;
  params.SetFrameRateCode(c.frameRateCode);
  // Widths up to 352 get level 10 with a 3 Mbit/s bit rate and maximum; wider pictures keep the
  // defaults.
  if (c.width <= 352) params.level = 10, params.bit_rate = 3'000'000, params.max_bit_rate = 3'000'000;
  // Validate runs after every field is set; the coded and chroma dimensions used below are read
  // from params after it.
  params.Validate();

  std::vector<Planes> source;
  if (c.rendered) {
    source = RenderedContent(c.width, c.height, c.frames, dir_);
    ASSERT_FALSE(source.empty()) << "ffmpeg could not render content";
  } else {
    for (int t = 0; t < c.frames; ++t) source.push_back(MovingPattern(c.width, c.height, t));
  }

  // The scope lasts to the end of the test, covering encoding. An early ASSERT return still
  // restores the kernels.
  const CKernelScope kernels(c.cKernels);
  std::vector<uint8_t> stream;
  std::map<uint64_t, Planes> reconstruction;
  std::map<uint64_t, int> types;
  // Both sizes follow the coded dimensions, which the decoded pictures below also use.
  const size_t lumaSize = static_cast<size_t>(params.coded_width) * params.coded_height;
  const size_t chromaSize = static_cast<size_t>(params.chroma_width) * params.chroma_height;
  MSequentialEncoder encoder(
      &params,
      [&](const MFrame* picture, const uint8_t* data, size_t size) {
        // Every chunk is appended, including those with no picture attached.
        stream.insert(stream.end(), data, data + size);
        if (!picture) return;
        types[picture->pictureNumber] = picture->pictureType;
        const MFrame* r = picture->reconstruction;
        // An ASSERT inside the lambda returns only from the callback: it records a failure but
        // encoding goes on.
        ASSERT_NE(r, nullptr);
        reconstruction[picture->pictureNumber] = {std::vector<uint8_t>(r->planeY, r->planeY + lumaSize),
                                                  std::vector<uint8_t>(r->planeU, r->planeU + chromaSize),
                                                  std::vector<uint8_t>(r->planeV, r->planeV + chromaSize)};
      },
      true);
  for (int t = 0; t < c.frames; ++t) {
    MFrame* picture = encoder.GetSourceFrame();
    ASSERT_NE(picture, nullptr);
    for (int y = 0; y < params.coded_height; ++y) {
      // Rows beyond the source height repeat row height - 1, and only c.width bytes of each row
      // are copied.
      const int sy = std::min(y, c.height - 1);
      std::memcpy(picture->planeY + static_cast<size_t>(y) * params.coded_width,
                  source[t].y.data() + static_cast<size_t>(sy) * c.width, static_cast<size_t>(c.width));
    }
    for (int y = 0; y < static_cast<int>(params.chroma_height); ++y) {
      const int sy = std::min(y, c.height / 2 - 1);
      std::memcpy(picture->planeU + static_cast<size_t>(y) * params.chroma_width,
                  source[t].u.data() + static_cast<size_t>(sy) * (c.width / 2), static_cast<size_t>(c.width / 2));
      std::memcpy(picture->planeV + static_cast<size_t>(y) * params.chroma_width,
                  source[t].v.data() + static_cast<size_t>(sy) * (c.width / 2), static_cast<size_t>(c.width / 2));
    }
    picture->hasTime = 1;
    picture->startTime = t * 333'667LL;
    // Every Submit must return 0. Afterwards, Finish must succeed, no errors may be counted, and
    // the callback must have recorded one type per source picture.
    ASSERT_EQ(encoder.Submit(picture), 0);
  }
  ASSERT_EQ(encoder.Finish(), 0);
  ASSERT_EQ(encoder.ErrorCount(), 0);
  ASSERT_EQ(static_cast<int>(types.size()), c.frames);

  // The stream ends with the sequence end code. ffmpeg 5.1 counts that code
  // as left-over bits of the last picture's last slice and reports "end
  // mismatch" under +bitstream (it does so for its own mpeg2video output too,
  // see SequenceEndCodeDrawsTheDecodersEndMismatch), so the strict check runs
  // on everything before it.
  ASSERT_GE(stream.size(), 4u);
  // The stream must end with the four bytes 00 00 01 B7, and the file below is written without
  // them.
  ASSERT_EQ((std::vector<uint8_t>(stream.end() - 4, stream.end())), (std::vector<uint8_t>{0, 0, 1, 0xB7}));
  const fs::path out = dir_ / "out.m2v";
  const fs::path dec = dir_ / "dec.yuv";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                             static_cast<std::streamsize>(stream.size() - 4));
  // +explode stops at the first error, and merged output means any message at all fails the
  // empty-output check.
  const RunResult decode = RunCommand("ffmpeg -v error -err_detect +explode+bitstream -f mpegvideo -i " +
                                      out.string() + " -f rawvideo -pix_fmt yuv420p -y " + dec.string());
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.output, "");

  // ffprobe reads the same truncated file, and its letters must match the coded types in
  // picture-number order.
  EXPECT_EQ(ProbeTypes(out), DisplayOrderTypes(types));

  // The pictures themselves, one per coded picture: without a low_delay flag
  // (MPEG-1) the command line tool would repeat pictures to keep its output
  // rate.
  ASSERT_EQ(RunCommand("ffmpeg -v error -f mpegvideo -i " + out.string() +
                       " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + dec.string()).status, 0);

  // Decoded pictures (display order, coded size) against reconstruction and source.
  std::ifstream in(dec, std::ios::binary);
  // Starts at 99, the exact-match value of Psnr, so it can only fall.
  double worstRecon = 99, sourceSum = 0;
  for (int t = 0; t < c.frames; ++t) {
    Planes d{std::vector<uint8_t>(lumaSize), std::vector<uint8_t>(chromaSize), std::vector<uint8_t>(chromaSize)};
    in.read(reinterpret_cast<char*>(d.y.data()), static_cast<std::streamsize>(lumaSize));
    in.read(reinterpret_cast<char*>(d.u.data()), static_cast<std::streamsize>(chromaSize));
    in.read(reinterpret_cast<char*>(d.v.data()), static_cast<std::streamsize>(chromaSize));
    ASSERT_TRUE(in) << "decoded picture " << t << " missing";
    const Planes& r = reconstruction[static_cast<uint64_t>(t)];
    // Takes the worst of the three planes for this picture.
    const double p = std::min({Psnr(d.y.data(), r.y.data(), lumaSize), Psnr(d.u.data(), r.u.data(), chromaSize),
                               Psnr(d.v.data(), r.v.data(), chromaSize)});
    worstRecon = std::min(worstRecon, p);
    double sse = 0;
    // Compares luma only, over the visible width*height. The decoded rows step by coded_width and
    // the source rows by c.width.
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const int diff = d.y[static_cast<size_t>(y) * params.coded_width + x] - source[t].y[static_cast<size_t>(y) * c.width + x];
        sse += diff * diff;
      }
    // Per-picture PSNRs are averaged, and an exact picture counts as 99.
    sourceSum += sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * c.width * c.height / sse);
  }
  const double sourcePsnr = sourceSum / c.frames;
  std::printf("[ %s ] %zu bytes, decoded vs reconstruction >= %.2f dB, Y-PSNR vs source %.2f dB\n", c.name,
              stream.size(), worstRecon, sourcePsnr);
  RecordProperty("reconstruction_psnr", std::to_string(worstRecon));
  RecordProperty("source_psnr", std::to_string(sourcePsnr));
  // Decoder output must match the reconstruction to at least 50 dB in every plane of every
  // picture, and must average at least 28 dB luma against the source.
  EXPECT_GE(worstRecon, 50.0);
  EXPECT_GE(sourcePsnr, 28.0);
}

// The decoder's reaction to a sequence end code, on a stream of its own encoder.
TEST(CodingIntegrationDecoder, SequenceEndCodeDrawsTheDecodersEndMismatch) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (make deps)";
  const fs::path dir = fs::temp_directory_path() / ("vstream_endcode_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "ff.m2v";
  // ffmpeg's own mpeg2video encoder makes a one-picture stream.
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288 -frames:v 1 -c:v mpeg2video -f mpeg2video " +
                       file.string()).status, 0);
  const std::string check = "ffmpeg -v error -err_detect +explode+bitstream -f mpegvideo -i " + file.string() +
                            " -f null -";
  // Without an appended end code, the strict decode prints nothing.
  EXPECT_EQ(RunCommand(check).output, "");
  // The count of 4 writes the literal's embedded zero bytes, which a string-length based write
  // would stop at.
  std::ofstream(file, std::ios::binary | std::ios::app).write("\0\0\1\xB7", 4);
  // With the end code appended, the strict decode must report "end mismatch".
  EXPECT_NE(RunCommand(check).output.find("end mismatch"), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Fields follow Config order: name, width, height, N, M, progressive, rendered, mpeg1, frames,
// then optionally frameRateCode and cKernels.
INSTANTIATE_TEST_SUITE_P(
    Streams, CodingIntegration,
    ::testing::Values(Config{"d1_progressive_I", 720, 480, 1, 1, true, false, false, 6},
                      Config{"d1_progressive_IP", 720, 480, 15, 1, true, false, false, 18},
                      Config{"d1_progressive_IPB", 720, 480, 15, 3, true, false, false, 20},
                      Config{"d1_interlaced_IPB", 720, 480, 15, 3, false, false, false, 20},
                      Config{"d1_interlaced_IP_rendered", 720, 480, 15, 1, false, true, false, 12},
                      Config{"d1_interlaced_I_rendered", 720, 480, 1, 1, false, true, false, 4},
                      Config{"cif_progressive_I", 352, 288, 1, 1, true, false, false, 4},
                      Config{"cif_interlaced_IP_rendered", 352, 288, 15, 1, false, true, false, 16},
                      Config{"cif_progressive_IPB", 352, 288, 15, 3, true, false, false, 20},
                      Config{"cif_interlaced_IPB_rendered", 352, 288, 12, 3, false, true, false, 16},
                      Config{"cif_mpeg1_IPB", 352, 288, 15, 3, true, false, true, 20},
                      Config{"d1_mpeg1_IPB_rendered", 720, 480, 15, 3, true, true, true, 16},
                      // 31 macroblock rows: coded as a progressive sequence.
                      Config{"ntsc486_interlaced_IPB", 720, 486, 15, 3, false, true, false, 12, 3},
                      Config{"d1_progressive_IPB_c_kernels", 720, 480, 15, 3, true, false, false, 20, 4, true},
                      Config{"d1_interlaced_IPB_rendered_c_kernels", 720, 480, 15, 3, false, true, false, 20, 4, true},
                      Config{"cif_mpeg1_IPB_c_kernels", 352, 288, 15, 3, true, true, true, 16, 4, true}),
    PrintConfig);

}  // namespace
