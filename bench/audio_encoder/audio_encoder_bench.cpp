// Speed and quality of the Layer I/II engine, beside twolame and ffmpeg's mp2.
//
//   audio_encoder_bench [options] [benchmark flags]
//
//   --wav=FILE        input (any PCM or float WAV, 32/44.1/48 kHz, one or two
//                     channels); default: 10 s of generated programme material
//   --layer=1|2       default 2
//   --bitrate=KBPS    default 224 (a bit rate of the layer's table)
//   --mode=stereo|joint|mono   default stereo; mono downmixes a stereo input
//   --quality=1..4    default 1
//   --out=FILE        keep the engine's stream there
//   --peers=LIST      twolame,ffmpeg (default), or none
//   --encode-only     stream the WAV through the engine into --out; nothing
//                     else (for timing the whole process from outside)
//   --compare-only    skip the per-frame Google Benchmark cases
//   --subbands        also print the coding error per subband width of spectrum
//
// Each option may also come from the environment: AUDIO_BENCH_WAV,
// AUDIO_BENCH_LAYER, AUDIO_BENCH_BITRATE, AUDIO_BENCH_MODE, AUDIO_BENCH_QUALITY,
// AUDIO_BENCH_OUT, AUDIO_BENCH_PEERS (an option on the command line wins).
//
// The comparison encodes the input with the engine and runs the peers on the
// same 16-bit samples at the same bit rate and mode (twolame with
// psychoacoustic model 2; both peers code Layer II only). Speed is a multiple
// of real time in CPU time (the peers' time includes starting their process
// and reading the file); SNR is measured on ffmpeg's decode of each stream
// after aligning it with the source.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "filters/audio_encoder/audio_tables.h"
#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/testing/test_support.h"

namespace {

using audio_encoder::CEncoder;
using audio_encoder::EncodeFrameIo;
using audio_encoder::EncoderOwner;
namespace test = audio_encoder::test;

struct Wav {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  std::vector<int16_t> pcm;  // interleaved
};

// A WAV file opened at its samples: integer PCM of 8 to 32 bits or 32/64-bit
// float, plain or extensible, read as 16-bit samples (rounded, clipped).
class WavReader {
 public:
  bool Open(const std::string& path, std::string* why) {
    in_.open(path, std::ios::binary);
    char riff[12];
    if (!in_.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
      *why = "not a RIFF/WAVE file";
      return false;
    }
    bool haveFormat = false;
    uint16_t blockAlign = 0;
    for (;;) {
      char id[4];
      uint32_t size = 0;
      if (!in_.read(id, 4) || !in_.read(reinterpret_cast<char*>(&size), 4)) {
        *why = "no data chunk";
        return false;
      }
      if (std::memcmp(id, "fmt ", 4) == 0) {
        // A format block holds at least 16 bytes; chunks are padded to even sizes.
        if (size < 16 || size > 4096) {
          *why = "format block of unusable size";
          return false;
        }
        std::vector<char> fmt(size + (size & 1));
        if (!in_.read(fmt.data(), static_cast<std::streamsize>(fmt.size()))) {
          *why = "short format block";
          return false;
        }
        std::memcpy(&tag_, fmt.data(), 2);
        std::memcpy(&channels, fmt.data() + 2, 2);
        std::memcpy(&rate, fmt.data() + 4, 4);
        std::memcpy(&blockAlign, fmt.data() + 12, 2);
        std::memcpy(&bits_, fmt.data() + 14, 2);
        if (tag_ == 0xFFFE && size >= 26) std::memcpy(&tag_, fmt.data() + 24, 2);  // extensible: sub-format
        const bool integer = tag_ == 1 && bits_ >= 8 && bits_ <= 32 && bits_ % 8 == 0;
        const bool real = tag_ == 3 && (bits_ == 32 || bits_ == 64);
        if (!integer && !real) {
          *why = "sample format is neither integer PCM nor float";
          return false;
        }
        if (channels < 1 || channels > 2) {
          *why = "only one or two channels are coded";
          return false;
        }
        if (blockAlign != channels * bits_ / 8) {
          *why = "block alignment does not match the sample size";
          return false;
        }
        haveFormat = true;
      } else if (std::memcmp(id, "data", 4) == 0) {
        if (!haveFormat) {
          *why = "data before format";
          return false;
        }
        remaining_ = size / blockAlign * channels;
        return true;
      } else {
        in_.seekg(size + (size & 1), std::ios::cur);
      }
    }
  }

  // Reads up to count samples (a whole number of sample frames is the caller's
  // business); returns how many were read.
  size_t Read(int16_t* out, size_t count) {
    count = std::min(count, remaining_);
    const size_t bytes = bits_ / 8;
    if (tag_ == 1 && bits_ == 16) {
      in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * 2));
      count = static_cast<size_t>(in_.gcount()) / 2;
    } else {
      raw_.resize(count * bytes);
      in_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(raw_.size()));
      count = static_cast<size_t>(in_.gcount()) / bytes;
      for (size_t i = 0; i < count; ++i) out[i] = Convert(raw_.data() + i * bytes);
    }
    remaining_ -= count;
    return count;
  }

  uint32_t rate = 0;
  uint16_t channels = 0;

 private:
  int16_t Convert(const unsigned char* p) const {
    double v;
    if (tag_ == 3 && bits_ == 32) {
      float f;
      std::memcpy(&f, p, 4);
      v = f;
    } else if (tag_ == 3) {
      std::memcpy(&v, p, 8);
    } else if (bits_ == 8) {
      v = (p[0] - 128) / 128.0;
    } else {
      int64_t s = 0;
      for (int b = 0; b < bits_ / 8; ++b) s |= static_cast<int64_t>(p[b]) << (8 * b);
      const int64_t sign = int64_t{1} << (bits_ - 1);
      s = (s ^ sign) - sign;
      v = static_cast<double>(s) / static_cast<double>(sign);
    }
    return static_cast<int16_t>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0)));
  }

  std::ifstream in_;
  uint16_t tag_ = 0, bits_ = 0;
  size_t remaining_ = 0;
  std::vector<unsigned char> raw_;
};

bool ReadWav(const std::string& path, Wav* wav, std::string* why) {
  WavReader r;
  if (!r.Open(path, why)) return false;
  wav->rate = r.rate;
  wav->channels = r.channels;
  wav->pcm.clear();
  std::vector<int16_t> chunk(1 << 16);
  while (const size_t n = r.Read(chunk.data(), chunk.size()))
    wav->pcm.insert(wav->pcm.end(), chunk.begin(), chunk.begin() + n);
  wav->pcm.resize(wav->pcm.size() / wav->channels * wav->channels);
  return true;
}

bool WriteWav(const std::string& path, const Wav& wav) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t dataBytes = static_cast<uint32_t>(wav.pcm.size() * 2);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(wav.channels);
  u32(wav.rate);
  u32(wav.rate * wav.channels * 2);
  u16(static_cast<uint16_t>(wav.channels * 2));
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  out.write(reinterpret_cast<const char*>(wav.pcm.data()), dataBytes);
  return static_cast<bool>(out);
}

struct Options {
  std::string wav, out, mode = "stereo", peers = "twolame,ffmpeg";
  uint32_t layer = 2, kbps = 224, quality = 1;
  bool encodeOnly = false, compareOnly = false, subbands = false;
};

// Layer, bit rate and mode as engine settings; false (with a reason) when the
// engine has no such setting.
bool EngineSettings(const Options& o, const Wav& wav, test::StreamSettings* s, std::string* why) {
  s->rate = wav.rate;
  s->layer = o.layer;
  s->quality = o.quality;
  s->channels = o.mode == "mono" ? 1 : 2;
  s->stereoFlag = o.mode == "joint" ? 0 : 1;
  if (o.layer != 1 && o.layer != 2) return *why = "layer must be 1 or 2", false;
  if (o.quality < 1 || o.quality > 4) return *why = "quality must be 1 to 4", false;
  if (o.mode != "stereo" && o.mode != "joint" && o.mode != "mono")
    return *why = "mode must be stereo, joint or mono", false;
  if (o.mode != "mono" && wav.channels != 2) return *why = "stereo modes need a two-channel input", false;
  if (CEncoder::SampleRateIndex(wav.rate) < 0)
    return *why = "the engine codes 32000, 44100 and 48000 Hz only (resample first)", false;
  s->bitRateIndex = 0;
  for (uint32_t i = 1; i < 15; ++i)
    if (audio_encoder::kBitRateKbps[o.layer - 1][i] == static_cast<int>(o.kbps)) s->bitRateIndex = i;
  if (s->bitRateIndex == 0) return *why = "no such bit rate in the layer's table", false;
  return true;
}

// The channels the engine codes: a stereo input coded in mono is downmixed.
Wav CodedInput(const Wav& wav, const test::StreamSettings& s) {
  if (s.channels == wav.channels) return wav;
  Wav mono;
  mono.rate = wav.rate;
  mono.channels = 1;
  mono.pcm.resize(wav.pcm.size() / 2);
  for (size_t i = 0; i < mono.pcm.size(); ++i)
    mono.pcm[i] = static_cast<int16_t>((wav.pcm[2 * i] + wav.pcm[2 * i + 1]) / 2);
  return mono;
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double ChildCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

// One frame per iteration, from a long noise-and-tone signal.
void BM_EncodeFrame(benchmark::State& state) {
  const uint32_t layer = static_cast<uint32_t>(state.range(0));
  const uint32_t quality = static_cast<uint32_t>(state.range(1));
  const uint32_t spf = layer == 1 ? 384 : 1152;
  const auto pcm = test::MusicLike(48000, 2, spf * 64, 5);
  EncoderOwner owner;
  CEncoder enc(&owner);
  EncodeFrameIo io;
  io.Layer = layer;
  io.Quality = quality;
  io.BitRateIndex = layer == 1 ? 7 : 11;  // 224 kbit/s
  io.InBytes = static_cast<uint32_t>(pcm.size() * 2);
  size_t frame = 0;
  for (auto _ : state) {
    io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data()) + (frame % 64) * spf * 4;
    io.InBytesUsed = static_cast<uint32_t>((frame % 64) * spf * 4);
    benchmark::DoNotOptimize(enc.EncodeFrame(&io));
    ++frame;
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(spf) / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncodeFrame)->ArgsProduct({{1, 2}, {1, 2, 3, 4}})->ArgNames({"layer", "quality"});

// The delay (-maxLead..maxDelay) that best aligns dec with ref, found on three
// stretches of a few seconds (at a quarter, half and three quarters of the
// signal). A negative delay is a decode that lacks its first samples (ffmpeg's
// demuxer skips the first frames of a stream whose mode changes between
// stereo and joint stereo there). The caller passes the channels' sum: joint
// stereo shares the upper subbands between the channels.
long FindDelay(const std::vector<double>& ref, const std::vector<double>& dec, uint32_t rate, long maxLead,
               long maxDelay) {
  const long len = static_cast<long>(std::min(ref.size(), dec.size()));
  if (len < 4 * (maxLead + maxDelay) + 16) return 0;
  const long span = std::min<long>(3 * rate, len / 8);
  double best = -1e300;
  long bestDelay = 0;
  for (long d = -maxLead; d <= maxDelay; ++d) {
    double dot = 0.0;
    for (int q = 1; q <= 3; ++q) {
      const long from = len * q / 4 - span / 2;
      for (long i = from; i < from + span && i + d < static_cast<long>(dec.size()); i += 3)
        dot += ref[i] * dec[i + d];
    }
    if (dot > best) best = dot, bestDelay = d;
  }
  return bestDelay;
}

// The channels' sum of interleaved samples.
template <typename T>
std::vector<double> ChannelSum(const std::vector<T>& pcm, int channels, double scale) {
  std::vector<double> out(pcm.size() / channels);
  for (size_t i = 0; i < out.size(); ++i)
    for (int ch = 0; ch < channels; ++ch) out[i] += pcm[i * channels + ch] * scale;
  return out;
}

struct Quality {
  double snr = 0.0;           // dB over the whole signal, channels averaged
  double segmentalSnr = 0.0;  // dB, mean over 20 ms segments with signal, clipped to [-10, 60]
  double bandError[32] = {};  // error energy relative to signal energy per subband width (dB)
  bool ok = false;
};

Quality Measure(const Wav& src, const std::vector<float>& decoded, bool subbands) {
  Quality q;
  if (decoded.size() < src.pcm.size() / 2) return q;
  const size_t rate = src.rate, seg = rate / 50, fftSize = 1024;
  double bandSig[32] = {}, bandErr[32] = {};
  double segSum = 0.0;
  size_t segCount = 0;
  const long delay = FindDelay(ChannelSum(src.pcm, src.channels, 1.0 / 32768.0),
                               ChannelSum(decoded, src.channels, 1.0), src.rate, 4 * 1152, 2000);
  for (int ch = 0; ch < src.channels; ++ch) {
    const auto ref = test::Channel(src.pcm, src.channels, ch);
    const auto dec = test::Channel(decoded, src.channels, ch);
    // Skip the first 0.1 s (the filterbanks' start), what the decode lacks at
    // the start, and what it lacks at the end.
    const size_t from = std::max<long>(rate / 10, -delay);
    const size_t to = std::min<long>(static_cast<long>(ref.size()), static_cast<long>(dec.size()) - delay);
    double sig = 0.0, err = 0.0;
    for (size_t s0 = from; s0 + seg <= to; s0 += seg) {
      double ss = 0.0, ee = 0.0;
      for (size_t i = s0; i < s0 + seg; ++i) {
        const double e = dec[i + delay] - ref[i];
        ss += ref[i] * ref[i];
        ee += e * e;
      }
      sig += ss;
      err += ee;
      if (ss > 1e-6 * seg) {
        segSum += std::clamp(10.0 * std::log10(ss / std::max(ee, 1e-20)), -10.0, 60.0);
        ++segCount;
      }
    }
    q.snr += 10.0 * std::log10(sig / std::max(err, 1e-20)) / src.channels;
    if (subbands) {
      std::vector<std::complex<double>> a(fftSize), b(fftSize);
      for (size_t s0 = from; s0 + fftSize <= to; s0 += fftSize / 2) {
        for (size_t i = 0; i < fftSize; ++i) {
          const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / fftSize);
          a[i] = w * ref[s0 + i];
          b[i] = w * (dec[s0 + i + delay] - ref[s0 + i]);
        }
        test::Fft(a);
        test::Fft(b);
        for (size_t k = 0; k < fftSize / 2; ++k) {
          bandSig[k / 16] += std::norm(a[k]);
          bandErr[k / 16] += std::norm(b[k]);
        }
      }
    }
  }
  q.segmentalSnr = segCount ? segSum / segCount : 0.0;
  for (int b = 0; b < 32; ++b)
    q.bandError[b] = 10.0 * std::log10(std::max(bandErr[b], 1e-30) / std::max(bandSig[b], 1e-30));
  q.ok = true;
  return q;
}

struct Run {
  std::string name, path, note;
  double cpu = 0.0;
  long long bytes = -1;
  bool ran = false;
};

int RunPeer(Run* run, const std::string& cmd) {
  const double before = ChildCpuSeconds();
  const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
  run->cpu = ChildCpuSeconds() - before;
  run->ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream f(run->path, std::ios::binary | std::ios::ate);
  if (run->ran && f) run->bytes = static_cast<long long>(f.tellg());
  if (!run->ran) run->note = "did not run (exit status " + std::to_string(status) + ")";
  return status;
}

int Compare(const Options& o, const Wav& input, bool generated) {
  test::StreamSettings s;
  std::string why;
  if (!EngineSettings(o, input, &s, &why)) {
    std::fprintf(stderr, "cannot code this input with these settings: %s\n", why.c_str());
    return 2;
  }
  const Wav src = CodedInput(input, s);
  const double seconds = static_cast<double>(src.pcm.size()) / src.channels / src.rate;
  std::printf("\n== %s: %.1f s, %u Hz, %u channel(s) coded; Layer %u, %u kbit/s, %s, quality %u\n",
              generated ? "generated programme material" : o.wav.c_str(), seconds, src.rate, src.channels,
              o.layer, o.kbps, o.mode.c_str(), o.quality);

  std::vector<Run> runs(1);
  runs[0].name = "engine";
  runs[0].path = o.out.empty() ? test::TempPath("audio_bench_engine.mp2") : o.out;
  {
    EncoderOwner owner;
    CEncoder enc(&owner);
    const double t0 = CpuSeconds();
    const auto e = test::EncodeAll(enc, src.pcm, s);
    runs[0].cpu = CpuSeconds() - t0;
    test::WriteFile(runs[0].path, e.bytes.data(), e.bytes.size());
    runs[0].bytes = static_cast<long long>(e.bytes.size());
    runs[0].ran = true;
  }

  // The peers read the same 16-bit samples the engine coded.
  const std::string wavPath = test::TempPath("audio_bench_input.wav");
  const bool peers = o.peers != "none" && WriteWav(wavPath, src);
  const char* modeLetter = o.mode == "joint" ? "j" : o.mode == "mono" ? "m" : "s";
  const std::string kbps = std::to_string(o.kbps);
  if (peers && o.peers.find("twolame") != std::string::npos) {
    Run r;
    r.name = "twolame";
    r.path = test::TempPath("audio_bench_twolame.mp2");
    if (o.layer == 2)
      RunPeer(&r, "twolame --quiet -P 2 -b " + kbps + " -m " + modeLetter + " '" + wavPath + "' '" + r.path +
                      "'");
    else
      r.note = "codes Layer II only";
    runs.push_back(r);
  }
  if (peers && o.peers.find("ffmpeg") != std::string::npos) {
    Run r;
    r.name = "ffmpeg mp2";
    r.path = test::TempPath("audio_bench_ffmpeg.mp2");
    if (o.layer == 2) {
      RunPeer(&r, "ffmpeg -nostdin -v error -y -i '" + wavPath + "' -c:a mp2 -b:a " + kbps + "k -f mp2 '" +
                      r.path + "'");
      if (o.mode == "joint") r.note = "codes plain stereo (no joint stereo)";
    } else {
      r.note = "codes Layer II only";
    }
    runs.push_back(r);
  }

  std::vector<std::string> paths;
  for (const Run& r : runs)
    if (r.ran) paths.push_back(r.path);
  const auto decoded = test::FfmpegDecodeMany(paths);
  std::printf("%-11s %10s %9s %12s %9s %10s  %s\n", "encoder", "bytes", "CPU s", "x real time", "SNR dB",
              "segSNR dB", "notes");
  std::vector<Quality> quality(runs.size());
  for (size_t i = 0, d = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    if (!r.ran) {
      std::printf("%-11s %10s %9s %12s %9s %10s  %s\n", r.name.c_str(), "-", "-", "-", "-", "-",
                  r.note.c_str());
      continue;
    }
    quality[i] = Measure(src, decoded[d].samples, o.subbands);
    std::string note = r.note;
    if (!decoded[d].messages.empty())
      note += (note.empty() ? "" : "; ") + std::string("ffmpeg said something");
    ++d;
    std::printf("%-11s %10lld %9.2f %12.1f %9.2f %10.2f  %s\n", r.name.c_str(), r.bytes, r.cpu,
                seconds / std::max(r.cpu, 1e-9), quality[i].snr, quality[i].segmentalSnr, note.c_str());
  }
  if (!decoded.empty() && !decoded[0].messages.empty())
    std::printf("ffmpeg: %s\n", decoded[0].messages.c_str());
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i].ran)
      std::printf("engine speed / %s speed (CPU time): %.2f\n", runs[i].name.c_str(),
                  runs[i].cpu / runs[0].cpu);
  std::printf("(the peers' CPU time includes starting their process and reading the file)\n");
  if (o.subbands) {
    std::printf("coding error relative to the signal per %.0f Hz band (dB), bands 0..31:\n", src.rate / 64.0);
    for (size_t i = 0; i < runs.size(); ++i) {
      if (!quality[i].ok) continue;
      std::printf("%-11s", runs[i].name.c_str());
      for (int b = 0; b < 32; ++b) std::printf(" %4.0f", quality[i].bandError[b]);
      std::printf("\n");
    }
  }
  for (const Run& r : runs)
    if (r.ran && !(r.name == "engine" && !o.out.empty())) std::remove(r.path.c_str());
  if (peers) std::remove(wavPath.c_str());
  return 0;
}

// Reads, encodes and writes as a stream, a few frames at a time, as a
// command-line encoder would: the whole process is what a timing from outside
// sees.
int EncodeOnly(const Options& o) {
  WavReader reader;
  std::string why;
  if (o.wav.empty() || !reader.Open(o.wav, &why)) {
    std::fprintf(stderr, "cannot read %s: %s\n", o.wav.empty() ? "(no --wav)" : o.wav.c_str(),
                 o.wav.empty() ? "--encode-only needs a WAV file" : why.c_str());
    return 1;
  }
  Wav shape;
  shape.rate = reader.rate;
  shape.channels = reader.channels;
  test::StreamSettings s;
  if (!EngineSettings(o, shape, &s, &why)) {
    std::fprintf(stderr, "cannot code this input with these settings: %s\n", why.c_str());
    return 2;
  }
  FILE* out = o.out.empty() ? nullptr : std::fopen(o.out.c_str(), "wb");
  if (!o.out.empty() && !out) {
    std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
    return 1;
  }
  EncoderOwner owner;
  CEncoder enc(&owner);
  EncodeFrameIo io;
  io.SampleRate = s.rate;
  io.Layer = s.layer;
  io.BitRateIndex = s.bitRateIndex;
  io.Channels = s.channels;
  io.StereoFlag = s.stereoFlag;
  io.Quality = s.quality;
  io.OutCapacity = 0x50000;
  const size_t spf = s.layer == 1 ? 384 : 1152;
  const size_t chunkFrames = 32;  // sample frames of input per read: 32 coded frames
  std::vector<int16_t> in(chunkFrames * spf * reader.channels), pcm(chunkFrames * spf * s.channels + spf * 2);
  size_t held = 0, frames = 0, bytes = 0, samples = 0;
  const double t0 = CpuSeconds();
  for (;;) {
    const size_t n = reader.Read(in.data(), in.size());
    const size_t sampleFrames = n / reader.channels;
    if (sampleFrames == 0) break;
    samples += sampleFrames;
    if (s.channels == reader.channels) {
      std::memcpy(pcm.data() + held, in.data(), sampleFrames * s.channels * sizeof(int16_t));
    } else {
      for (size_t i = 0; i < sampleFrames; ++i)
        pcm[held + i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
    }
    held += sampleFrames * s.channels;
    io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
    io.InBytes = static_cast<uint32_t>(held * sizeof(int16_t));
    io.InBytesUsed = 0;
    while (enc.EncodeFrame(&io) == audio_encoder::kEncodeOk) {
      if (out) std::fwrite(io.OutPtr, 1, io.OutBytes, out);
      bytes += io.OutBytes;
      ++frames;
    }
    // Keep the partial frame for the next read.
    const size_t used = io.InBytesUsed / sizeof(int16_t);
    std::memmove(pcm.data(), pcm.data() + used, (held - used) * sizeof(int16_t));
    held -= used;
  }
  const double cpu = CpuSeconds() - t0;
  if (out && std::fclose(out) != 0) {
    std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
    return 1;
  }
  const double seconds = static_cast<double>(samples) / s.rate;
  std::printf("%zu frames, %zu bytes, %.3f s CPU (reading and writing included), %.1f x real time\n", frames,
              bytes, cpu, seconds / cpu);
  return 0;
}

bool TakeOption(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string layer, kbps, quality;
  auto env = [](const char* name, std::string* value) {
    if (const char* v = std::getenv(name)) *value = v;
  };
  env("AUDIO_BENCH_WAV", &o.wav);
  env("AUDIO_BENCH_OUT", &o.out);
  env("AUDIO_BENCH_MODE", &o.mode);
  env("AUDIO_BENCH_PEERS", &o.peers);
  env("AUDIO_BENCH_LAYER", &layer);
  env("AUDIO_BENCH_BITRATE", &kbps);
  env("AUDIO_BENCH_QUALITY", &quality);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    if (i > 0 && (TakeOption(a, "--wav", &o.wav) || TakeOption(a, "--out", &o.out) ||
                  TakeOption(a, "--mode", &o.mode) || TakeOption(a, "--peers", &o.peers) ||
                  TakeOption(a, "--layer", &layer) || TakeOption(a, "--bitrate", &kbps) ||
                  TakeOption(a, "--quality", &quality)))
      continue;
    if (i > 0 && std::strcmp(a, "--encode-only") == 0) {
      o.encodeOnly = true;
    } else if (i > 0 && std::strcmp(a, "--compare-only") == 0) {
      o.compareOnly = true;
    } else if (i > 0 && std::strcmp(a, "--subbands") == 0) {
      o.subbands = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!layer.empty()) o.layer = static_cast<uint32_t>(std::atoi(layer.c_str()));
  if (!kbps.empty()) o.kbps = static_cast<uint32_t>(std::atoi(kbps.c_str()));
  if (!quality.empty()) o.quality = static_cast<uint32_t>(std::atoi(quality.c_str()));

  if (o.encodeOnly) return EncodeOnly(o);

  Wav input;
  const bool generated = o.wav.empty();
  if (generated) {
    input.pcm = test::MusicLike(48000, 2, 48000 * 10, 1);
  } else {
    std::string why;
    if (!ReadWav(o.wav, &input, &why)) {
      std::fprintf(stderr, "cannot read %s: %s\n", o.wav.c_str(), why.c_str());
      return 1;
    }
  }
  if (!o.compareOnly) {
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return Compare(o, input, generated);
}
