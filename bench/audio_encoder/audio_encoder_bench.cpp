// Speed and quality of the Layer I/II engine.
//
//   audio_encoder_bench [--wav=FILE] [benchmark flags]
//
// The Google Benchmark cases time one frame per iteration for each layer and
// quality. After them the program encodes a whole WAV file (48 kHz stereo,
// Layer II, 224 kbit/s, psychoacoustic model 2; a 10 s test signal is generated
// when no file is given), reports the speed as a multiple of real time and the
// SNR of ffmpeg's decode against the input, and runs the peer encoder
// `twolame -P 2 -b 224` on the same file for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

bool ReadWav(const std::string& path, Wav* wav) {
  std::ifstream in(path, std::ios::binary);
  char riff[12];
  if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return false;
  bool haveFormat = false;
  uint16_t bits = 0;
  for (;;) {
    char id[4];
    uint32_t size = 0;
    if (!in.read(id, 4) || !in.read(reinterpret_cast<char*>(&size), 4)) return false;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // A PCM format block holds at least 16 bytes; chunks are padded to even sizes.
      if (size < 16 || size > 4096) return false;
      std::vector<char> fmt(size + (size & 1));
      if (!in.read(fmt.data(), static_cast<std::streamsize>(fmt.size()))) return false;
      uint16_t tag;
      std::memcpy(&tag, fmt.data(), 2);
      std::memcpy(&wav->channels, fmt.data() + 2, 2);
      std::memcpy(&wav->rate, fmt.data() + 4, 4);
      std::memcpy(&bits, fmt.data() + 14, 2);
      if (tag != 1 || bits != 16 || wav->channels < 1 || wav->channels > 2 || wav->rate == 0) return false;
      haveFormat = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!haveFormat) return false;
      wav->pcm.resize(size / 2);
      in.read(reinterpret_cast<char*>(wav->pcm.data()), static_cast<std::streamsize>(size / 2 * 2));
      return true;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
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

// Ten seconds of programme-like material: a melody of harmonic notes with
// vibrato, a bass line, a noise bed and a click every half second.
Wav MakeTestSignal() {
  Wav wav;
  const size_t n = 48000 * 10;
  wav.pcm.resize(n * 2);
  std::mt19937 gen(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double notes[] = {440.0, 494.0, 523.3, 587.3, 659.3, 587.3, 523.3, 494.0};
  double phase = 0.0, bassPhase = 0.0, lowpassL = 0.0, lowpassR = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double f = notes[static_cast<size_t>(t * 2.0) % 8] * (1.0 + 0.004 * std::sin(2.0 * M_PI * 5.0 * t));
    phase += 2.0 * M_PI * f / 48000.0;
    bassPhase += 2.0 * M_PI * notes[static_cast<size_t>(t / 2.0) % 8] / 4.0 / 48000.0;
    double melody = 0.0;
    for (int h = 1; h <= 8; ++h) melody += std::sin(h * phase) / (h * h);
    const double envelope = 0.6 + 0.4 * std::cos(2.0 * M_PI * 2.0 * t);
    lowpassL = 0.9 * lowpassL + 0.1 * noise(gen);
    lowpassR = 0.9 * lowpassR + 0.1 * noise(gen);
    const double click = std::fmod(t, 0.5) < 0.002 ? 0.3 * noise(gen) : 0.0;
    const double common = 0.25 * envelope * melody + 0.2 * std::sin(bassPhase) + click;
    const double l = common + 0.05 * lowpassL, r = 0.9 * common + 0.05 * lowpassR;
    wav.pcm[2 * i] = static_cast<int16_t>(std::lround(std::clamp(l, -1.0, 1.0) * 32767.0));
    wav.pcm[2 * i + 1] = static_cast<int16_t>(std::lround(std::clamp(r, -1.0, 1.0) * 32767.0));
  }
  return wav;
}

// One frame per iteration, from a long noise-and-tone signal.
void BM_EncodeFrame(benchmark::State& state) {
  const uint32_t layer = static_cast<uint32_t>(state.range(0));
  const uint32_t quality = static_cast<uint32_t>(state.range(1));
  const uint32_t spf = layer == 1 ? 384 : 1152;
  auto pcm = test::Tone(1000.0, 48000, 2, spf * 64, 0.3);
  const auto noise = test::Noise(2, spf * 64, 0.2, 7);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(pcm[i] + noise[i]);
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

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// SNR of a decode against the input over both channels, after alignment.
double StreamSnr(const Wav& wav, const std::vector<float>& decoded) {
  double sum = 0.0;
  int count = 0;
  for (int ch = 0; ch < wav.channels; ++ch) {
    const auto ref = test::Channel(wav.pcm, wav.channels, ch);
    const auto dec = test::Channel(decoded, wav.channels, ch);
    if (dec.size() < ref.size() / 2) return -1e9;
    sum += test::AlignedSnrDb(ref, dec, wav.rate / 10, std::min(ref.size(), dec.size()) - 3000, 2000);
    ++count;
  }
  return sum / count;
}

int CompareWithPeer(const std::string& wavPath) {
  Wav wav;
  if (!ReadWav(wavPath, &wav)) {
    std::fprintf(stderr, "cannot read %s as 16-bit PCM WAV\n", wavPath.c_str());
    return 1;
  }
  const double seconds = static_cast<double>(wav.pcm.size()) / wav.channels / wav.rate;
  std::printf("\n== %s: %.1f s, %u Hz, %u channel(s); Layer II, 224 kbit/s, psychoacoustic model 2\n",
              wavPath.c_str(), seconds, wav.rate, wav.channels);

  EncoderOwner owner;
  CEncoder enc(&owner);
  test::StreamSettings s;
  s.rate = wav.rate;
  s.channels = wav.channels;
  s.bitRateIndex = 11;
  s.quality = 1;
  const auto t0 = std::chrono::steady_clock::now();
  const auto e = test::EncodeAll(enc, wav.pcm, s);
  const double ours = Seconds(std::chrono::steady_clock::now() - t0);
  const std::string ourPath = test::TempPath("audio_bench_engine.mp2");
  test::WriteFile(ourPath, e.bytes.data(), e.bytes.size());

  const std::string peerPath = test::TempPath("audio_bench_twolame.mp2");
  const std::string cmd = "twolame --quiet -P 2 -b 224 '" + wavPath + "' '" + peerPath + "' >/dev/null 2>&1";
  const auto t1 = std::chrono::steady_clock::now();
  const int peerStatus = std::system(cmd.c_str());
  const double peer = Seconds(std::chrono::steady_clock::now() - t1);

  const auto decoded = test::FfmpegDecodeMany(peerStatus == 0 ? std::vector<std::string>{ourPath, peerPath}
                                                              : std::vector<std::string>{ourPath});
  std::printf("%-10s %10s %14s %12s %s\n", "encoder", "bytes", "x real time", "SNR (dB)", "ffmpeg messages");
  std::printf("%-10s %10zu %14.1f %12.2f %s\n", "engine", e.bytes.size(), seconds / ours,
              StreamSnr(wav, decoded[0].samples),
              decoded[0].messages.empty() ? "none" : decoded[0].messages.c_str());
  if (peerStatus == 0) {
    std::ifstream peerFile(peerPath, std::ios::binary | std::ios::ate);
    std::printf("%-10s %10lld %14.1f %12.2f %s\n", "twolame", static_cast<long long>(peerFile.tellg()),
                seconds / peer, StreamSnr(wav, decoded[1].samples),
                decoded[1].messages.empty() ? "none" : decoded[1].messages.c_str());
    std::printf("(twolame's time includes starting the process and reading the file)\n");
  } else {
    std::printf("%-10s not available (exit status %d)\n", "twolame", peerStatus);
  }
  std::remove(ourPath.c_str());
  std::remove(peerPath.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wavPath;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--wav=", 6) == 0)
      wavPath = argv[i] + 6;
    else
      rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  bool generated = false;
  if (wavPath.empty()) {
    wavPath = test::TempPath("audio_bench_input.wav");
    if (!WriteWav(wavPath, MakeTestSignal())) return 1;
    generated = true;
  }
  const int result = CompareWithPeer(wavPath);
  if (generated) std::remove(wavPath.c_str());
  return result;
}
