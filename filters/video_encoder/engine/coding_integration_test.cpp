// End-to-end checks of the coding engine against an independent decoder:
// streams made by MSequentialEncoder are decoded by Debian's ffmpeg with
// bitstream errors fatal; the decoded pictures must equal the encoder's own
// reconstruction and resemble the source, and ffprobe must see the picture
// count and types the encoder coded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/sequential_encoder.h"
#include "filters/video_encoder/kernels/cpu_info.h"
#include "filters/video_encoder/kernels/testing/fake_processor.h"

namespace {

namespace fs = std::filesystem;

struct Planes {
  std::vector<uint8_t> y, u, v;
};

struct RunResult {
  int status = -1;
  std::string output;
};

RunResult RunCommand(const std::string& command) {
  RunResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveFfmpeg() {
  static const bool have =
      RunCommand("ffmpeg -version").status == 0 && RunCommand("ffprobe -version").status == 0;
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
  const int boxX = (7 * t) % (width - 64), boxY = (3 * t) % (height - 64);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double value =
          110 + 50 * std::sin((x + 2.5 * t) / 9.0) * std::cos((y + 1.5 * t) / 13.0) + (x * 40) / width;
      if (x >= boxX && x < boxX + 64 && y >= boxY && y < boxY + 64)
        value = ((x - boxX) ^ (y - boxY)) & 16 ? 220 : 35;
      p.y[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
    }
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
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
  if (RunCommand(cmd).status != 0) return {};
  std::ifstream in(file, std::ios::binary);
  std::vector<Planes> frames(static_cast<size_t>(count));
  for (auto& f : frames) {
    f.y.resize(static_cast<size_t>(width) * height);
    f.u.resize(f.y.size() / 4);
    f.v.resize(f.y.size() / 4);
    in.read(reinterpret_cast<char*>(f.y.data()), static_cast<std::streamsize>(f.y.size()));
    in.read(reinterpret_cast<char*>(f.u.data()), static_cast<std::streamsize>(f.u.size()));
    in.read(reinterpret_cast<char*>(f.v.data()), static_cast<std::streamsize>(f.v.size()));
  }
  return in ? frames : std::vector<Planes>{};
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) sse += (a[i] - b[i]) * (a[i] - b[i]);
  if (sse == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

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
  int chromaFormat = 1;
  uint32_t lowFrameRate = 0;  // reduced picture rate x 1001
  bool pes = false;           // a PES header per picture, checked in a transport stream
};

// A processor without extensions: every kernel in its C form and the C
// quantiser, injected into the engine beside the process's own table.
struct PlainProcessor {
  FakeProcessor provider;  // CPUID reports no extensions, one processor
  MKernelTable table{};
  MCpuInfo cpu{provider, table};
};

const char* PixelFormat(int chromaFormat) {
  return chromaFormat == 1 ? "yuv420p" : (chromaFormat == 2 ? "yuv422p" : "yuv444p");
}

// ISO/IEC 13818-1 CRC of program-specific information sections.
uint32_t Crc32Mpeg(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// A minimal transport stream (one program, the video on PID 0x100) around
// the engine's PES packets: the container where a PES packet of unbounded
// length (PES_packet_length 0) is legal for video. Each unit starts a TS
// packet; units that start with a PES header set payload_unit_start.
class TransportStreamWriter {
 public:
  TransportStreamWriter() {
    const uint8_t pat[] = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    const uint8_t pmt[] = {0x02, 0xB0, 18,   0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                           0x00, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xF0, 0x00};
    Section(0x0000, pat, sizeof(pat));
    Section(0x1000, pmt, sizeof(pmt));
  }

  void Unit(const uint8_t* data, size_t size) {
    const bool start = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xE0;
    for (size_t done = 0; done < size;) {
      const size_t n = std::min<size_t>(184, size - done);
      Packet(kVideoPid, start && done == 0, data + done, n);
      done += n;
    }
  }
  const std::vector<uint8_t>& Bytes() const { return out_; }

 private:
  static constexpr int kVideoPid = 0x100;

  void Section(int pid, const uint8_t* section, size_t size) {
    std::vector<uint8_t> payload{0x00};  // pointer_field
    payload.insert(payload.end(), section, section + size);
    const uint32_t crc = Crc32Mpeg(section, size);
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(crc >> shift));
    payload.resize(184, 0xFF);
    Packet(pid, true, payload.data(), payload.size());
  }

  // One 188-byte packet; a short payload is preceded by adaptation-field stuffing.
  void Packet(int pid, bool unitStart, const uint8_t* payload, size_t n) {
    uint8_t& cc = continuity_[pid];
    out_.push_back(0x47);
    out_.push_back(static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8)));
    out_.push_back(static_cast<uint8_t>(pid & 0xFF));
    out_.push_back(static_cast<uint8_t>((n < 184 ? 0x30 : 0x10) | (cc & 0x0F)));
    cc = static_cast<uint8_t>(cc + 1);
    if (n < 184) {
      const size_t adaptation = 183 - n;
      out_.push_back(static_cast<uint8_t>(adaptation));
      if (adaptation > 0) {
        out_.push_back(0x00);  // no flags
        out_.insert(out_.end(), adaptation - 1, 0xFF);
      }
    }
    out_.insert(out_.end(), payload, payload + n);
  }

  std::vector<uint8_t> out_;
  std::map<int, uint8_t> continuity_;
};

// 100 ns to the 90 kHz clock of PES time stamps.
int64_t To90kHz(int64_t t) {
  return t * 90'000 / 10'000'000;
}

// Picture types in display order as ffprobe reports them, one letter each.
std::string ProbeTypes(const fs::path& file) {
  const RunResult probe =
      RunCommand("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 -f mpegvideo " +
                 file.string());
  std::string types;
  size_t start = 0;
  while (start < probe.output.size()) {
    size_t end = probe.output.find('\n', start);
    if (end == std::string::npos) end = probe.output.size();
    const std::string line = probe.output.substr(start, end - start);
    if (!line.empty() && (line[0] == 'I' || line[0] == 'P' || line[0] == 'B') &&
        (line.size() == 1 || line[1] == ','))
      types += line[0];
    start = end + 1;
  }
  return types;
}

std::string DisplayOrderTypes(const std::map<uint64_t, int>& types) {
  std::string s;
  for (const auto& [number, type] : types) s += "IPB"[type - 1];
  return s;
}

std::string PrintConfig(const ::testing::TestParamInfo<Config>& info) {
  return info.param.name;
}
void PrintTo(const Config& c, std::ostream* os) {
  *os << c.name;
}

class CodingIntegration : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (make deps)";
    dir_ = fs::temp_directory_path() /
           ("vstream_" + std::string(GetParam().name) + "_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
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
  if (c.width <= 352) params.level = 10, params.bit_rate = 3'000'000, params.max_bit_rate = 3'000'000;
  // 4:2:2 is a High profile format; 4:4:4 has no profile of its own (the
  // escape range, whose checks are skipped).
  if (c.chromaFormat == 2) params.profile = 1, params.level = 8;
  if (c.chromaFormat == 3) params.profile = 8, params.level = 5;
  params.chroma_format = c.chromaFormat;
  params.low_frame_rate = c.lowFrameRate;
  params.pes_headers = c.pes ? 1 : 0;
  params.Validate();
  ASSERT_EQ(params.chroma_format, c.mpeg1 ? 1 : c.chromaFormat);

  std::vector<Planes> source;
  if (c.rendered) {
    source = RenderedContent(c.width, c.height, c.frames, dir_);
    ASSERT_FALSE(source.empty()) << "ffmpeg could not render content";
  } else {
    for (int t = 0; t < c.frames; ++t) source.push_back(MovingPattern(c.width, c.height, t));
  }

  PlainProcessor plain;
  ASSERT_EQ(plain.cpu.Kernels(), SelectKernels(0));
  const MKernelTable hostKernels = GetKernels();
  std::vector<uint8_t> stream;
  std::map<uint64_t, Planes> reconstruction;
  std::map<uint64_t, int> types;
  std::map<uint64_t, int> skipped;
  TransportStreamWriter ts;
  std::vector<std::pair<int64_t, int64_t>> stamps;  // PTS, DTS (90 kHz) in coding order
  const size_t lumaSize = static_cast<size_t>(params.coded_width) * params.coded_height;
  const size_t chromaSize = static_cast<size_t>(params.chroma_width) * params.chroma_height;
  MSequentialEncoder encoder(
      &params,
      [&](const MFrame* picture, const uint8_t* data, size_t size) {
        stream.insert(stream.end(), data, data + size);
        if (!picture) return;
        if (c.pes) {
          ts.Unit(data, size);
          const int64_t pts = To90kHz(picture->startTime);
          stamps.emplace_back(pts, picture->hasDecodeTime ? To90kHz(picture->decodeTime) : pts);
        }
        types[picture->pictureNumber] = picture->pictureType;
        skipped[picture->pictureNumber] = picture->skipFlag;
        const MFrame* r = picture->reconstruction;
        ASSERT_NE(r, nullptr);
        reconstruction[picture->pictureNumber] = {std::vector<uint8_t>(r->planeY, r->planeY + lumaSize),
                                                  std::vector<uint8_t>(r->planeU, r->planeU + chromaSize),
                                                  std::vector<uint8_t>(r->planeV, r->planeV + chromaSize)};
      },
      true, c.cKernels ? plain.cpu : GetCpuInfo());
  for (int t = 0; t < c.frames; ++t) {
    MFrame* picture = encoder.GetSourceFrame();
    ASSERT_NE(picture, nullptr);
    for (int y = 0; y < params.coded_height; ++y) {
      const int sy = std::min(y, c.height - 1);
      std::memcpy(picture->planeY + static_cast<size_t>(y) * params.coded_width,
                  source[t].y.data() + static_cast<size_t>(sy) * c.width, static_cast<size_t>(c.width));
    }
    // 4:2:2 and 4:4:4 pictures repeat the 4:2:0 source's chroma samples.
    const int shiftX = c.chromaFormat == 3 ? 1 : 0;
    const int shiftY = c.chromaFormat == 1 ? 0 : 1;
    for (int y = 0; y < static_cast<int>(params.chroma_height); ++y) {
      const size_t sy = static_cast<size_t>(std::min(y >> shiftY, c.height / 2 - 1));
      for (int x = 0; x < (c.width / 2) << shiftX; ++x) {
        const size_t from = sy * (c.width / 2) + (x >> shiftX);
        const size_t to = static_cast<size_t>(y) * params.chroma_width + x;
        picture->planeU[to] = source[t].u[from];
        picture->planeV[to] = source[t].v[from];
      }
    }
    picture->hasTime = 1;
    picture->startTime = t * 333'667LL;
    ASSERT_EQ(encoder.Submit(picture), 0);
  }
  ASSERT_EQ(encoder.Finish(), 0);
  ASSERT_EQ(encoder.ErrorCount(), 0);
  ASSERT_EQ(static_cast<int>(types.size()), c.frames);
  // The injected processor class leaves the process's dispatch table alone.
  EXPECT_EQ(GetKernels(), hostKernels);
  if (c.lowFrameRate) {
    int count = 0, intra = 0;
    for (const auto& [number, flag] : skipped) count += flag;
    for (const auto& [number, type] : types) intra += type == 1;
    EXPECT_GT(count, 0);
    // Every picture marked between two slots is coded skipped but an I
    // picture, which is coded whole.
    EXPECT_GE(params.skipped_picture_count, static_cast<uint64_t>(count));
    EXPECT_LE(params.skipped_picture_count, static_cast<uint64_t>(count + intra));
  }

  // The stream ends with the sequence end code. ffmpeg 5.1 counts that code
  // as left-over bits of the last picture's last slice and reports "end
  // mismatch" under +bitstream (it does so for its own mpeg2video output too,
  // see SequenceEndCodeDrawsTheDecodersEndMismatch), so the strict check runs
  // on everything before it.
  ASSERT_GE(stream.size(), 4u);
  ASSERT_EQ((std::vector<uint8_t>(stream.end() - 4, stream.end())), (std::vector<uint8_t>{0, 0, 1, 0xB7}));
  const fs::path out = dir_ / "out.m2v";
  const fs::path dec = dir_ / "dec.yuv";
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size() - 4));
  const std::string pixelFormat = PixelFormat(params.chroma_format);
  const RunResult decode =
      RunCommand("ffmpeg -v error -err_detect +explode+bitstream -f mpegvideo -i " + out.string() +
                 " -f rawvideo -pix_fmt " + pixelFormat + " -y " + dec.string());
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.output, "");

  if (c.pes) {
    // The PES headers as a transport-stream demultiplexer reads them: the
    // pictures decode strictly and every time stamp comes back.
    const fs::path tsFile = dir_ / "out.ts";
    std::ofstream(tsFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(ts.Bytes().data()),
               static_cast<std::streamsize>(ts.Bytes().size()));
    const RunResult tsDecode = RunCommand("ffmpeg -v error -err_detect +explode+bitstream -f mpegts -i " +
                                          tsFile.string() + " -f null -");
    EXPECT_EQ(tsDecode.status, 0);
    EXPECT_EQ(tsDecode.output, "");
    const RunResult probe = RunCommand(
        "ffprobe -v error -f mpegts -show_packets -show_entries packet=pts,dts "
        "-of csv=p=0 " +
        tsFile.string());
    // One line per packet, "pts,dts" first (side data may follow on it and
    // on lines of its own).
    std::string read;
    size_t start = 0;
    while (start < probe.output.size()) {
      size_t end = probe.output.find('\n', start);
      if (end == std::string::npos) end = probe.output.size();
      const std::string line = probe.output.substr(start, end - start);
      const size_t second = line.find(',', line.find(',') + 1);
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        read += line.substr(0, second) + "\n";
      start = end + 1;
    }
    std::string expected;
    for (const auto& [pts, dts] : stamps) expected += std::to_string(pts) + "," + std::to_string(dts) + "\n";
    EXPECT_EQ(read, expected);
  }

  EXPECT_EQ(ProbeTypes(out), DisplayOrderTypes(types));

  // The pictures themselves, one per coded picture: without a low_delay flag
  // (MPEG-1) the command line tool would repeat pictures to keep its output
  // rate.
  ASSERT_EQ(RunCommand("ffmpeg -v error -f mpegvideo -i " + out.string() +
                       " -fps_mode passthrough -f rawvideo -pix_fmt " + pixelFormat + " -y " + dec.string())
                .status,
            0);

  // Decoded pictures (display order, coded size) against reconstruction and source.
  std::ifstream in(dec, std::ios::binary);
  double worstRecon = 99, sourceSum = 0;
  for (int t = 0; t < c.frames; ++t) {
    Planes d{std::vector<uint8_t>(lumaSize), std::vector<uint8_t>(chromaSize),
             std::vector<uint8_t>(chromaSize)};
    in.read(reinterpret_cast<char*>(d.y.data()), static_cast<std::streamsize>(lumaSize));
    in.read(reinterpret_cast<char*>(d.u.data()), static_cast<std::streamsize>(chromaSize));
    in.read(reinterpret_cast<char*>(d.v.data()), static_cast<std::streamsize>(chromaSize));
    ASSERT_TRUE(in) << "decoded picture " << t << " missing";
    const Planes& r = reconstruction[static_cast<uint64_t>(t)];
    const double p =
        std::min({Psnr(d.y.data(), r.y.data(), lumaSize), Psnr(d.u.data(), r.u.data(), chromaSize),
                  Psnr(d.v.data(), r.v.data(), chromaSize)});
    worstRecon = std::min(worstRecon, p);
    double sse = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const int diff = d.y[static_cast<size_t>(y) * params.coded_width + x] -
                         source[t].y[static_cast<size_t>(y) * c.width + x];
        sse += diff * diff;
      }
    sourceSum += sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * c.width * c.height / sse);
  }
  const double sourcePsnr = sourceSum / c.frames;
  std::printf("[ %s ] %zu bytes, decoded vs reconstruction >= %.2f dB, Y-PSNR vs source %.2f dB\n", c.name,
              stream.size(), worstRecon, sourcePsnr);
  RecordProperty("reconstruction_psnr", std::to_string(worstRecon));
  RecordProperty("source_psnr", std::to_string(sourcePsnr));
  EXPECT_GE(worstRecon, 50.0);
  EXPECT_GE(sourcePsnr, 28.0);
}

// The decoder's reaction to a sequence end code, on a stream of its own encoder.
TEST(CodingIntegrationDecoder, SequenceEndCodeDrawsTheDecodersEndMismatch) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (make deps)";
  const fs::path dir = fs::temp_directory_path() / ("vstream_endcode_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "ff.m2v";
  ASSERT_EQ(
      RunCommand(
          "ffmpeg -v error -y -f lavfi -i testsrc=size=352x288 -frames:v 1 -c:v mpeg2video -f mpeg2video " +
          file.string())
          .status,
      0);
  const std::string check =
      "ffmpeg -v error -err_detect +explode+bitstream -f mpegvideo -i " + file.string() + " -f null -";
  EXPECT_EQ(RunCommand(check).output, "");
  std::ofstream(file, std::ios::binary | std::ios::app).write("\0\0\1\xB7", 4);
  EXPECT_NE(RunCommand(check).output.find("end mismatch"), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CodingIntegration,
    ::testing::Values(
        Config{"d1_progressive_I", 720, 480, 1, 1, true, false, false, 6},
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
        Config{"cif_mpeg1_IPB_c_kernels", 352, 288, 15, 3, true, true, true, 16, 4, true},
        // Low delay: each P picture refreshes the next macroblock row.
        Config{"cif_low_delay_IP", 352, 288, 30, 1, true, false, false, 10},
        // Reduced picture rate (14.985 Hz of 29.97): every other picture skipped.
        Config{"cif_reduced_rate_IPB", 352, 288, 15, 3, true, false, false, 12, 4, false, 1, 15000},
        Config{"cif_interlaced_IPB_pes", 352, 288, 15, 3, false, false, false, 10, 4, false, 1, 0, true},
        Config{"interlaced_IPB_422", 352, 480, 15, 3, false, false, false, 7, 4, false, 2},
        Config{"cif_progressive_IPB_444", 352, 288, 15, 3, true, false, false, 8, 4, false, 3}),
    PrintConfig);

}  // namespace
