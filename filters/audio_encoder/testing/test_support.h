// Test helpers for the audio engine: signals, whole-stream encoding, a frame
// walker that checks every header, ffmpeg as the independent decoder, and
// signal-to-noise measurement. Used by the tests and the benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "filters/audio_encoder/encoder.h"
#include "tests/support/scoped_temp_dir.h"

namespace audio_encoder::test {

struct StreamSettings {
  uint32_t rate = 48000;
  uint32_t layer = 2;
  uint32_t bitRateIndex = 11;
  uint32_t channels = 2;
  uint32_t stereoFlag = 1;
  uint32_t quality = 1;
};

// Interleaved int16 tone (same in every channel but for a phase step).
inline std::vector<int16_t> Tone(double hz, uint32_t rate, uint32_t channels, size_t frames,
                                 double amplitude) {
  std::vector<int16_t> pcm(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t ch = 0; ch < channels; ++ch)
      pcm[i * channels + ch] = static_cast<int16_t>(std::lround(
          amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate + 0.7 * ch)));
  return pcm;
}

inline std::vector<int16_t> Noise(uint32_t channels, size_t frames, double amplitude, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  std::vector<int16_t> pcm(frames * channels);
  for (int16_t& s : pcm) s = static_cast<int16_t>(std::lround(dist(gen) * 32767.0));
  return pcm;
}

// A few seconds of programme-like material from fixed arithmetic (no random
// engine of the library, so every build makes the same samples): a bass line,
// a struck harmonic instrument whose overtones reach the top of the band, a
// string pad with vibrato, hi-hat and snare noise bursts, each panned on its
// own, after 40 ms of digital silence. seed picks the noise and the melody.
inline std::vector<int16_t> MusicLike(uint32_t rate, uint32_t channels, size_t frames, uint32_t seed) {
  uint32_t lcg = seed * 2654435761u + 12345u;
  auto noise = [&lcg] {  // uniform in [-1, 1)
    lcg = lcg * 1664525u + 1013904223u;
    return static_cast<double>(static_cast<int32_t>(lcg)) / 2147483648.0;
  };
  const double scale[8] = {220.0, 246.94, 261.63, 293.66, 329.63, 349.23, 392.0, 440.0};
  const double nyquist = rate / 2.0;
  std::vector<int16_t> pcm(frames * channels);
  double hatState = 0.0, hatPrev = 0.0, hatEnv = 0.0, snareEnv = 0.0;
  double pianoPhase = 0.0, pianoEnv = 0.0, pianoHz = scale[0], bassPhase = 0.0, padPhase[3] = {0, 0, 0};
  const size_t silence = rate / 25;
  const size_t eighth = rate / 8;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const size_t beat = i / eighth;
    if (i % eighth == 0) {
      hatEnv = beat % 2 ? 0.35 : 0.6;
      if (beat % 4 == 2) snareEnv = 1.0;
      if (beat % 2 == 0) {
        pianoEnv = 1.0;
        pianoHz = scale[(beat / 2 * 5 + seed) % 8] * (beat % 16 < 8 ? 1.0 : 2.0);
      }
    }
    hatEnv *= 0.9993;
    snareEnv *= 0.9990;
    pianoEnv *= 0.99985;
    // First-order high-pass noise for the hi-hat, plain noise for the snare.
    const double n = noise();
    hatState = 0.85 * (hatState + n - hatPrev);
    hatPrev = n;
    const double hat = 0.25 * hatEnv * hatState;
    const double snare = snareEnv * (0.18 * noise() + 0.15 * std::sin(2.0 * M_PI * 185.0 * t));
    pianoPhase += 2.0 * M_PI * pianoHz / rate;
    double piano = 0.0;
    for (int h = 1; h <= 40 && h * pianoHz < nyquist; ++h)
      piano += std::sin(h * pianoPhase) * std::exp(-0.09 * h) / h;
    piano *= 0.3 * pianoEnv;
    bassPhase += 2.0 * M_PI * scale[(i / (rate / 2) + seed) % 4] / 4.0 / rate;
    const double bass = 0.22 * (std::sin(bassPhase) + 0.3 * std::sin(2.0 * bassPhase));
    double pad = 0.0;
    const double vibrato = 1.0 + 0.003 * std::sin(2.0 * M_PI * 5.5 * t);
    for (int v = 0; v < 3; ++v) {
      const double f = scale[(2 * v + seed) % 8] * vibrato;
      padPhase[v] += 2.0 * M_PI * f / rate;
      for (int h = 1; h <= 12 && h * f < nyquist; ++h) pad += std::sin(h * padPhase[v]) / (h * 14.0);
    }
    const double left = bass + 0.8 * piano + 0.5 * pad + 1.2 * hat + snare;
    const double right = bass + 0.5 * piano + 0.7 * pad + 0.6 * hat + 0.9 * snare;
    const bool quiet = i < silence;
    auto toPcm = [quiet](double x) {
      return quiet ? int16_t{0} : static_cast<int16_t>(std::lround(std::clamp(x, -1.0, 1.0) * 32767.0));
    };
    if (channels == 1) {
      pcm[i] = toPcm(0.5 * (left + right));
    } else {
      pcm[2 * i] = toPcm(left);
      pcm[2 * i + 1] = toPcm(right);
    }
  }
  return pcm;
}

// 64-bit FNV-1a of a byte string (a stream's fingerprint in the tests).
inline uint64_t Fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> frameSizes;
  int32_t lastResult = kEncodeOk;
};

// Encodes all whole frames of pcm (interleaved when stereo) in one series of calls.
inline Encoded EncodeAll(CEncoder& encoder, const std::vector<int16_t>& pcm, const StreamSettings& s) {
  Encoded out;
  EncodeFrameIo io;
  io.SampleRate = s.rate;
  io.Layer = s.layer;
  io.BitRateIndex = s.bitRateIndex;
  io.Channels = s.channels;
  io.StereoFlag = s.stereoFlag;
  io.Quality = s.quality;
  io.OutCapacity = 0x50000;
  io.InBytes = static_cast<uint32_t>(pcm.size() * sizeof(int16_t));
  io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
  for (;;) {
    io.OutBytes = 0;
    out.lastResult = encoder.EncodeFrame(&io);
    if (out.lastResult != kEncodeOk) break;
    out.bytes.insert(out.bytes.end(), io.OutPtr, io.OutPtr + io.OutBytes);
    out.frameSizes.push_back(io.OutBytes);
  }
  return out;
}

struct ParsedFrame {
  uint32_t offset, size, layer, bitRateIndex, rateIndex, padding, mode, modeExtension, protection;
};

// Walks the stream header by header; stops at the first bad sync or header.
// The 32-bit header word is assembled unsigned, so no field is ever sign-extended.
inline std::vector<ParsedFrame> ParseFrames(const std::vector<uint8_t>& bytes, bool* clean) {
  static const int kKbps[2][16] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
                                   {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}};
  static const int kHz[3] = {44100, 48000, 32000};
  std::vector<ParsedFrame> frames;
  size_t pos = 0;
  *clean = true;
  while (pos + 4 <= bytes.size()) {
    const uint32_t h = (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) |
                       (uint32_t{bytes[pos + 2]} << 8) | uint32_t{bytes[pos + 3]};
    ParsedFrame f{};
    f.offset = static_cast<uint32_t>(pos);
    const uint32_t sync = h >> 20, id = (h >> 19) & 1, layerBits = (h >> 17) & 3;
    f.protection = (h >> 16) & 1;
    f.bitRateIndex = (h >> 12) & 15;
    f.rateIndex = (h >> 10) & 3;
    f.padding = (h >> 9) & 1;
    f.mode = (h >> 6) & 3;
    f.modeExtension = (h >> 4) & 3;
    if (sync != 0xFFF || id != 1 || layerBits < 2 || f.bitRateIndex == 0 || f.bitRateIndex == 15 ||
        f.rateIndex == 3) {
      *clean = false;
      break;
    }
    f.layer = 4 - layerBits;
    const int kbps = kKbps[f.layer - 1][f.bitRateIndex];
    if (f.layer == 1)
      f.size = (12 * kbps * 1000 / kHz[f.rateIndex] + f.padding) * 4;
    else
      f.size = 144 * kbps * 1000 / kHz[f.rateIndex] + f.padding;
    frames.push_back(f);
    pos += f.size;
  }
  if (pos != bytes.size()) *clean = false;
  return frames;
}

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Decoded {
  int exitCode = -1;
  std::string messages;        // everything ffmpeg printed on stderr
  std::vector<float> samples;  // interleaved
  int channels = 0;
};

// Files of one test program go into one folder of its own, removed at exit.
inline std::string TempPath(const std::string& name) {
  static const tvb::testing::ScopedTempDir dir("audio_engine_test");
  return dir.File(name);
}

// Decodes an MPEG audio file with ffmpeg's mp3 demuxer (it reads Layers I, II
// and III) into 32-bit float PCM.
inline Decoded FfmpegDecode(const std::string& path, int channels) {
  Decoded d;
  d.channels = channels;
  const std::string err = path + ".err";
  const std::string cmd = "ffmpeg -nostdin -v error -f mp3 -i '" + path + "' -f f32le - 2>'" + err + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return d;
  float buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(float), 4096, pipe)) > 0) d.samples.insert(d.samples.end(), buf, buf + n);
  const int status = pclose(pipe);
  d.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  d.messages = ReadText(err);
  std::remove(err.c_str());
  return d;
}

inline std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  float buf[4096];
  while (in.read(reinterpret_cast<char*>(buf), sizeof(buf)) || in.gcount() > 0)
    out.insert(out.end(), buf, buf + in.gcount() / static_cast<std::streamsize>(sizeof(float)));
  return out;
}

// Decodes several files in one ffmpeg run (its start-up dominates the time of a
// short decode). The messages of the run are shared by all results.
inline std::vector<Decoded> FfmpegDecodeMany(const std::vector<std::string>& paths) {
  std::string cmd = "ffmpeg -nostdin -y -v error";
  for (const std::string& p : paths) cmd += " -f mp3 -i '" + p + "'";
  for (size_t i = 0; i < paths.size(); ++i)
    cmd += " -map " + std::to_string(i) + ":a -f f32le '" + paths[i] + ".f32'";
  const std::string err = paths.empty() ? TempPath("none.err") : paths[0] + ".err";
  cmd += " 2>'" + err + "'";
  const int status = std::system(cmd.c_str());
  std::vector<Decoded> out(paths.size());
  const std::string messages = ReadText(err);
  std::remove(err.c_str());
  for (size_t i = 0; i < paths.size(); ++i) {
    out[i].exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out[i].messages = messages;
    out[i].samples = ReadFloats(paths[i] + ".f32");
    std::remove((paths[i] + ".f32").c_str());
  }
  return out;
}

inline bool HaveFfmpeg() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// SNR (dB) of decoded against reference, both one channel of float samples in
// [-1, 1], after finding the delay (0..maxDelay) that best aligns them. Only
// reference samples [from, to) take part.
inline double AlignedSnrDb(const std::vector<double>& ref, const std::vector<double>& dec, size_t from,
                           size_t to, size_t maxDelay, size_t* delayOut = nullptr) {
  double best = -1e300;
  size_t bestDelay = 0;
  for (size_t delay = 0; delay <= maxDelay; ++delay) {
    if (to + delay > dec.size()) break;
    double dot = 0.0;
    for (size_t i = from; i < to; i += 7) dot += ref[i] * dec[i + delay];
    if (dot > best) {
      best = dot;
      bestDelay = delay;
    }
  }
  double sig = 0.0, noise = 0.0;
  for (size_t i = from; i < to && i + bestDelay < dec.size(); ++i) {
    const double e = dec[i + bestDelay] - ref[i];
    sig += ref[i] * ref[i];
    noise += e * e;
  }
  if (delayOut) *delayOut = bestDelay;
  if (noise <= 0.0) return 200.0;
  return 10.0 * std::log10(sig / noise);
}

// In-place radix-2 FFT (size a power of two), X[k] = sum x[n] e^(-2 pi i n k / N),
// every twiddle from its own angle.
inline void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  std::vector<std::complex<double>> w;
  for (size_t len = 2; len <= n; len <<= 1) {
    w.resize(len / 2);
    for (size_t k = 0; k < len / 2; ++k)
      w[k] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w[k];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
  }
}

// Frequency (Hz) of the strongest spectral line of x (Hann window, zero-padded FFT).
inline double PeakFrequency(const std::vector<double>& x, double rate) {
  size_t n = 1;
  while (n < x.size()) n <<= 1;
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < x.size(); ++i)
    a[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(x.size())));
  Fft(a);
  size_t peak = 1;
  for (size_t k = 1; k < n / 2; ++k)
    if (std::abs(a[k]) > std::abs(a[peak])) peak = k;
  return static_cast<double>(peak) * rate / static_cast<double>(n);
}

inline std::vector<double> Channel(const std::vector<int16_t>& pcm, int channels, int ch) {
  std::vector<double> out(pcm.size() / channels);
  for (size_t i = 0; i < out.size(); ++i) out[i] = pcm[i * channels + ch] / 32768.0;
  return out;
}

inline std::vector<double> Channel(const std::vector<float>& pcm, int channels, int ch) {
  std::vector<double> out(pcm.size() / channels);
  for (size_t i = 0; i < out.size(); ++i) out[i] = pcm[i * channels + ch];
  return out;
}

}  // namespace audio_encoder::test
