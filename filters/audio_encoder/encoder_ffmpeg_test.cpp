// Streams from the engine, decoded by an independent decoder (Debian's ffmpeg).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "filters/audio_encoder/audio_tables.h"
#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/testing/test_support.h"

namespace audio_encoder {
namespace {

using test::StreamSettings;

class FfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  std::string Path(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return test::TempPath(std::string("audio_engine_") + info->name() + "_" + name + ".mp2");
  }
};

enum class Mode { kStereo, kJoint, kMono };

struct MatrixCase {
  uint32_t rate, layer;
  Mode mode;
  uint32_t bitRateIndex;
  double minSnrDb;  // of the tone after decoding, per channel
};

std::string Name(const MatrixCase& c) {
  static const char* kModes[] = {"stereo", "joint", "mono"};
  return std::to_string(c.rate) + "_L" + std::to_string(c.layer) + "_" + kModes[static_cast<int>(c.mode)] +
         "_br" + std::to_string(c.bitRateIndex);
}

// Low, middle and high rates per layer and channel count. The SNR floors sit
// about 5 dB below the lowest of the three sampling rates measured (quality 1, a
// 997 Hz tone at -6 dBFS): Layer I 24.3, 42.6, 76.2 dB; Layer II 44.1, 50.3, 82.4 dB.
std::vector<MatrixCase> Matrix() {
  std::vector<MatrixCase> cases;
  for (uint32_t rate : {32000u, 44100u, 48000u})
    for (uint32_t layer : {1u, 2u})
      for (Mode mode : {Mode::kStereo, Mode::kJoint, Mode::kMono}) {
        const bool mono = mode == Mode::kMono;
        std::vector<std::pair<uint32_t, double>> rates;
        if (layer == 1)
          rates = {{mono ? 1u : 2u, 20.0}, {mono ? 4u : 6u, 38.0}, {14u, 70.0}};
        else
          rates = {{mono ? 1u : 4u, 40.0}, {mono ? 6u : 10u, 45.0}, {mono ? 10u : 14u, 75.0}};
        for (auto [br, snr] : rates) cases.push_back({rate, layer, mode, br, snr});
      }
  return cases;
}

struct MatrixStream {
  MatrixCase c;
  StreamSettings s;
  std::vector<int16_t> pcm;
  size_t toneLen = 0, frames = 0;
  std::vector<test::ParsedFrame> parsed;
  std::string path;
};

TEST_F(FfmpegTest, EveryRateLayerModeAndBitRateDecodesCleanly) {
  std::vector<MatrixStream> streams;
  for (const MatrixCase& c : Matrix()) {
    SCOPED_TRACE(Name(c));
    MatrixStream m;
    m.c = c;
    StreamSettings& s = m.s;
    s.rate = c.rate;
    s.layer = c.layer;
    s.bitRateIndex = c.bitRateIndex;
    s.channels = c.mode == Mode::kMono ? 1 : 2;
    s.stereoFlag = c.mode == Mode::kJoint ? 0 : 1;
    const uint32_t spf = c.layer == 1 ? 384 : 1152;
    // A tone, then noise: 0.3 s and 0.1 s.
    m.toneLen = c.rate * 3 / 10;
    const size_t noiseLen = c.rate / 10;
    m.pcm = test::Tone(997.0, c.rate, s.channels, m.toneLen, 0.5);
    const auto noise = test::Noise(s.channels, noiseLen, 0.5, c.rate + c.bitRateIndex);
    m.pcm.insert(m.pcm.end(), noise.begin(), noise.end());

    EncoderOwner owner;
    CEncoder enc(&owner);
    const auto e = test::EncodeAll(enc, m.pcm, s);
    ASSERT_EQ(e.lastResult, kEncodeNeedInput);
    m.frames = (m.toneLen + noiseLen) / spf;
    ASSERT_EQ(e.frameSizes.size(), m.frames);

    // Sizes: whole slots, one more slot when padded, and the mean of the rate.
    const int kbps = kBitRateKbps[c.layer - 1][c.bitRateIndex];
    const uint32_t slot = c.layer == 1 ? 4 : 1;
    const double meanBytes = spf / 8.0 * kbps * 1000.0 / c.rate;
    const uint32_t whole = static_cast<uint32_t>(meanBytes / slot) * slot;
    bool clean = false;
    m.parsed = test::ParseFrames(e.bytes, &clean);
    ASSERT_TRUE(clean);
    ASSERT_EQ(m.parsed.size(), m.frames);
    size_t total = 0;
    for (size_t i = 0; i < m.frames; ++i) {
      EXPECT_EQ(m.parsed[i].size, e.frameSizes[i]);
      EXPECT_TRUE(e.frameSizes[i] == whole || e.frameSizes[i] == whole + slot)
          << i << ": " << e.frameSizes[i];
      EXPECT_EQ(m.parsed[i].mode == 3, c.mode == Mode::kMono);
      if (c.mode == Mode::kStereo) {
        EXPECT_EQ(m.parsed[i].mode, 0u);
      }
      total += e.frameSizes[i];
    }
    EXPECT_EQ(e.frameSizes[0], whole);  // the first frame is never padded
    EXPECT_NEAR(static_cast<double>(total), m.frames * meanBytes, slot);

    m.path = Path(Name(c));
    ASSERT_TRUE(test::WriteFile(m.path, e.bytes.data(), e.bytes.size()));
    streams.push_back(std::move(m));
  }

  std::vector<std::string> paths;
  for (const MatrixStream& m : streams) paths.push_back(m.path);
  const auto decoded = test::FfmpegDecodeMany(paths);
  for (const std::string& p : paths) std::remove(p.c_str());
  ASSERT_EQ(decoded.size(), streams.size());
  EXPECT_EQ(decoded[0].exitCode, 0);
  EXPECT_EQ(decoded[0].messages, "");

  for (size_t k = 0; k < streams.size(); ++k) {
    const MatrixStream& m = streams[k];
    const MatrixCase& c = m.c;
    const test::Decoded& d = decoded[k];
    SCOPED_TRACE(Name(c));
    const uint32_t spf = c.layer == 1 ? 384 : 1152;
    const uint32_t channels = m.s.channels;
    // ffmpeg's raw MPEG-audio reader starts at a frame whose header agrees with
    // the following ones (mode included). Joint stereo may code a loud first
    // frame as joint and the next ones as plain stereo: a legal stream whose
    // first frame that reader passes over. Nothing else may be missing.
    ASSERT_EQ(d.samples.size() % (spf * channels), 0u);
    const size_t lead = m.frames - d.samples.size() / (spf * channels);
    if (lead > 0) {
      EXPECT_EQ(c.mode, Mode::kJoint);
      EXPECT_EQ(lead, 1u);
      EXPECT_NE(m.parsed[0].mode, m.parsed[1].mode);
    }
    ASSERT_EQ(d.samples.size(), (m.frames - lead) * spf * channels);

    for (int ch = 0; ch < static_cast<int>(channels); ++ch) {
      const auto ref = test::Channel(m.pcm, static_cast<int>(channels), ch);
      auto dec = test::Channel(d.samples, static_cast<int>(channels), ch);
      dec.insert(dec.begin(), lead * spf, 0.0);  // realign after a skipped leading frame
      const size_t from = c.rate / 20, to = m.toneLen - c.rate / 20;
      const double snr = test::AlignedSnrDb(ref, dec, from, to, 1500);
      EXPECT_GT(snr, c.minSnrDb) << "channel " << ch;
      const double peak =
          test::PeakFrequency(std::vector<double>(dec.begin() + from, dec.begin() + to), c.rate);
      EXPECT_NEAR(peak, 997.0, 3.0) << "channel " << ch;
      RecordProperty(Name(c) + "_snr" + std::to_string(ch), std::to_string(snr));
    }
  }
}

// Two programs, each channel its own tone, as a dual-channel setting hands them
// over (stereo flag 1): the frames say plain stereo (mode 0) and the decoder
// gives each program back on its channel.
TEST_F(FfmpegTest, TwoProgramsGoAsPlainStereo) {
  StreamSettings s;
  s.bitRateIndex = 14;
  s.stereoFlag = 1;
  const size_t frames = 48000 * 3 / 10;
  const double hz[2] = {997.0, 1499.0};
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; ++i)
    for (int ch = 0; ch < 2; ++ch)
      pcm[i * 2 + ch] = static_cast<int16_t>(
          std::lround(0.5 * 32767.0 * std::sin(2.0 * M_PI * hz[ch] * static_cast<double>(i) / 48000)));
  EncoderOwner owner;
  CEncoder enc(&owner);
  const auto e = test::EncodeAll(enc, pcm, s);
  bool clean = false;
  const auto parsed = test::ParseFrames(e.bytes, &clean);
  ASSERT_TRUE(clean);
  ASSERT_EQ(parsed.size(), frames / 1152);
  for (const auto& f : parsed) EXPECT_EQ(f.mode, 0u);
  const std::string path = Path("two_programs");
  ASSERT_TRUE(test::WriteFile(path, e.bytes.data(), e.bytes.size()));
  const test::Decoded d = test::FfmpegDecode(path, 2);
  std::remove(path.c_str());
  EXPECT_EQ(d.exitCode, 0);
  EXPECT_EQ(d.messages, "");
  ASSERT_EQ(d.samples.size(), parsed.size() * 1152 * 2);
  for (int ch = 0; ch < 2; ++ch) {
    const auto ref = test::Channel(pcm, 2, ch);
    const auto dec = test::Channel(d.samples, 2, ch);
    const size_t from = 48000 / 20, to = frames - 48000 / 20;
    EXPECT_GT(test::AlignedSnrDb(ref, dec, from, to, 1500), 50.0) << "channel " << ch;  // 56.8 measured
    EXPECT_NEAR(test::PeakFrequency(std::vector<double>(dec.begin() + from, dec.begin() + to), 48000), hz[ch],
                3.0)
        << "channel " << ch;
  }
}

// Every setting the engine accepts (all rates, layers, bit rates, channel
// modes and qualities), fed loud noise and a full-scale square wave, decodes
// without a message and to the full length. Streams of one rate, layer and
// channel count are joined into one file (the reader resynchronises only at the
// start, so changes of bit rate, padding and stereo mode between frames are
// what the decoder itself must follow); each file opens with a plain-stereo or
// mono stream, so no leading frame is passed over.
TEST_F(FfmpegTest, EveryAcceptedSettingDecodesWithoutAMessage) {
  struct Group {
    uint32_t rate, layer, channels;
    std::vector<uint8_t> bytes;
    size_t frames = 0, streams = 0;
    std::string path;
  };
  std::vector<Group> groups;
  const auto noise2 = test::Noise(2, 1152 * 2, 1.0, 10);
  const auto noise1 = test::Noise(1, 1152 * 2, 1.0, 11);
  std::vector<int16_t> square2(1152 * 2), square1(1152);
  for (size_t i = 0; i < square2.size(); ++i) square2[i] = (i / 2) % 2 ? 32767 : -32768;
  for (size_t i = 0; i < square1.size(); ++i) square1[i] = i % 2 ? 32767 : -32768;
  size_t accepted = 0;
  for (uint32_t rate : {32000u, 44100u, 48000u})
    for (uint32_t layer : {1u, 2u})
      for (uint32_t channels : {1u, 2u}) {
        Group g{rate, layer, channels, {}, 0, 0, ""};
        for (uint32_t flag : {1u, 0u})
          for (uint32_t br = 1; br <= 14; ++br)
            for (uint32_t quality = 1; quality <= 4; ++quality) {
              if (channels == 1 && flag == 0) continue;
              StreamSettings s{rate, layer, br, channels, flag, quality};
              EncoderOwner owner;
              CEncoder enc(&owner);
              const auto e = test::EncodeAll(enc, channels == 1 ? noise1 : noise2, s);
              if (e.lastResult == kEncodeBadSettings) continue;
              const auto more = test::EncodeAll(enc, channels == 1 ? square1 : square2, s);
              g.bytes.insert(g.bytes.end(), e.bytes.begin(), e.bytes.end());
              g.bytes.insert(g.bytes.end(), more.bytes.begin(), more.bytes.end());
              g.frames += e.frameSizes.size() + more.frameSizes.size();
              ++g.streams;
            }
        bool clean = false;
        test::ParseFrames(g.bytes, &clean);
        ASSERT_TRUE(clean);
        g.path = Path(std::to_string(groups.size()));
        ASSERT_TRUE(test::WriteFile(g.path, g.bytes.data(), g.bytes.size()));
        accepted += g.streams;
        groups.push_back(std::move(g));
      }
  EXPECT_GT(accepted, 900u);

  std::vector<std::string> paths;
  for (const Group& g : groups) paths.push_back(g.path);
  const auto decoded = test::FfmpegDecodeMany(paths);
  for (const std::string& p : paths) std::remove(p.c_str());
  EXPECT_EQ(decoded[0].exitCode, 0);
  EXPECT_EQ(decoded[0].messages, "");
  for (size_t k = 0; k < groups.size(); ++k) {
    const Group& g = groups[k];
    EXPECT_EQ(decoded[k].samples.size(), g.frames * (g.layer == 1 ? 384 : 1152) * g.channels)
        << g.rate << " Hz, Layer " << g.layer << ", " << g.channels << " channel(s), " << g.streams
        << " streams";
  }
}

// Frames written with known allocation codes, scale factors and sample levels
// in every subband decode to the expected energy per subband. A table that
// differs from the decoder's in any entry shifts the bitstream and decodes as
// noise.
struct TableCase {
  AllocTableId table;
  uint32_t rate, bitRateIndex, channels;
};

TEST_F(FfmpegTest, KnownCodesInEverySubbandDecodeToTheirEnergy) {
  const TableCase cases[] = {
      {AllocTableId::kA, 48000, 10, 1}, {AllocTableId::kA, 48000, 12, 2}, {AllocTableId::kB, 44100, 10, 1},
      {AllocTableId::kB, 32000, 14, 2}, {AllocTableId::kC, 48000, 2, 1},  {AllocTableId::kC, 44100, 6, 2},
      {AllocTableId::kD, 32000, 2, 1},  {AllocTableId::kD, 32000, 6, 2},
  };
  constexpr int kMaxSegments = 48, kFramesPerSegment = 3;
  struct TableStream {
    TableCase tc;
    std::vector<std::array<std::array<double, 32>, 2>> expected;
    std::string path;
  };
  std::vector<TableStream> streams;
  for (const TableCase& tc : cases) {
    const int kbps = kBitRateKbps[1][tc.bitRateIndex];
    ASSERT_EQ(SelectAllocTable(kbps, static_cast<int>(tc.channels), static_cast<int>(tc.rate)), tc.table);
    SCOPED_TRACE(testing::Message() << "table " << static_cast<int>(tc.table) << " rate " << tc.rate
                                    << " kbps " << kbps << " channels " << tc.channels);
    EncoderOwner owner;
    CEncoder enc(&owner);
    EncodeFrameIo io;
    io.SampleRate = tc.rate;
    io.BitRateIndex = tc.bitRateIndex;
    io.Channels = tc.channels;
    std::vector<uint8_t> stream;
    // expected[segment][channel][subband]: mean square of the subband samples
    std::vector<std::array<std::array<double, 32>, 2>> expected;
    int sblimit = 0;
    std::vector<std::vector<bool>> covered;
    auto allCovered = [&] {
      if (covered.empty()) return false;
      for (int sb = 0; sb < sblimit; ++sb)
        for (int code = 1; code < (1 << enc.AllocTable()[sb][0].bits); ++code)
          if (!covered[sb][code]) return false;
      return true;
    };
    for (int seg = 0; seg < kMaxSegments && !allCovered(); ++seg) {
      expected.push_back({});
      FrameArrays f{};
      FrameHeader h{};
      FrameParams p{};
      int frameBits = 0;
      ASSERT_EQ(enc.PrepareFrame(io, &h, &p, &frameBits), kEncodeOk);
      sblimit = p.sblimit;
      const auto& table = enc.AllocTable();
      // Scale factors go all four ways: scfsi = subband mod 4 sends 3, 2, 1 or 2 of them.
      static const int kSent[4] = {3, 2, 1, 2};
      auto cost = [&](int sb, uint32_t code) {
        const AllocEntry& e = table[sb][code];
        return 12 * e.group * e.bits + 2 + 6 * kSent[sb % 4];
      };
      // Each segment takes, subband by subband in a rotating order, the lowest
      // code not sent yet that still fits; subbands left without one send code 1
      // when it fits and nothing (code 0) otherwise. Over the segments every
      // code of every subband of the table goes through the decoder.
      int need = 32;
      for (int sb = 0; sb < sblimit; ++sb) need += table[sb][0].bits * static_cast<int>(tc.channels);
      if (covered.empty()) covered.assign(32, std::vector<bool>(16, false));
      for (int k = 0; k < sblimit * static_cast<int>(tc.channels); ++k) {
        const int sb = (k / static_cast<int>(tc.channels) + 7 * seg) % sblimit;
        const int ch = k % static_cast<int>(tc.channels);
        const int maxCode = (1 << table[sb][0].bits) - 1;
        int pick = 0;
        for (int code = 1; code <= maxCode && !pick; ++code)
          if (!covered[sb][code] && need + cost(sb, static_cast<uint32_t>(code)) <= frameBits) pick = code;
        if (!pick && need + cost(sb, 1) <= frameBits) pick = 1;
        if (pick) {
          need += cost(sb, static_cast<uint32_t>(pick));
          covered[sb][pick] = true;
        }
        f.BitAlloc[ch][sb] = static_cast<uint32_t>(pick);
      }
      ASSERT_LE(need, frameBits);
      for (int sb = 0; sb < sblimit; ++sb)
        for (uint32_t ch = 0; ch < tc.channels; ++ch) {
          const AllocEntry& e = table[sb][f.BitAlloc[ch][sb]];
          if (e.steps == 0) continue;  // code 0: nothing sent, nothing expected
          // A positive reconstruction level about 0.6 of full scale: (2c - S + 1) / S.
          const int half = (e.steps - 1) / 2;
          const int c = half + std::max(1, static_cast<int>(std::lround(0.6 * half)));
          const double level = static_cast<double>(2 * c - e.steps + 1) / e.steps;
          // Scale factors 2^-5 and below: the subbands together stay clear of clipping.
          const uint32_t idx = 18 + static_cast<uint32_t>((sb * 7 + ch * 3 + seg) % 12);
          const double value = level * kScaleFactor[idx];
          for (int part = 0; part < 3; ++part) {
            f.ScaleIndex[ch][part][sb] = idx;
            // +v, +v, -v, -v, ...: a quarter of the subband rate, which the
            // synthesis puts at the subband's centre (a constant would land on
            // its edge, where the neighbours share it).
            for (int b = 0; b < 12; ++b) f.SubbandSamples[ch][part][b][sb] = (b / 2) % 2 ? -value : value;
          }
          f.Scfsi[ch][sb] = static_cast<uint32_t>(sb % 4);
          expected[seg][ch][sb] = value * value;
        }
      // Write the segment's frames (the same content each time).
      for (int fr = 0; fr < kFramesPerSegment; ++fr) {
        if (fr > 0) {
          ASSERT_EQ(enc.PrepareFrame(io, &h, &p, &frameBits), kEncodeOk);
        }
        enc.WriteHeader(h);
        enc.WriteFrameLayerII(&f, p);
        while (static_cast<int>(enc.BitsWritten()) < frameBits)
          enc.PutBits(0, std::min(32, frameBits - static_cast<int>(enc.BitsWritten())));
        ASSERT_EQ(static_cast<int>(enc.BitsWritten()), frameBits);
        stream.insert(stream.end(), enc.FrameBytes(), enc.FrameBytes() + enc.FrameByteCount());
      }
    }

    for (int sb = 0; sb < sblimit; ++sb)
      for (int code = 1; code < (1 << enc.AllocTable()[sb][0].bits); ++code)
        EXPECT_TRUE(covered[sb][code]) << "subband " << sb << " code " << code << " never sent";
    const std::string path =
        Path(std::to_string(static_cast<int>(tc.table)) + "_" + std::to_string(tc.channels));
    ASSERT_TRUE(test::WriteFile(path, stream.data(), stream.size()));
    streams.push_back({tc, expected, path});
  }

  std::vector<std::string> paths;
  for (const TableStream& t : streams) paths.push_back(t.path);
  const auto decoded = test::FfmpegDecodeMany(paths);
  for (const std::string& p : paths) std::remove(p.c_str());
  ASSERT_EQ(decoded.size(), streams.size());
  EXPECT_EQ(decoded[0].exitCode, 0);
  EXPECT_EQ(decoded[0].messages, "");
  for (size_t k = 0; k < streams.size(); ++k) {
    const TableCase& tc = streams[k].tc;
    const auto& expected = streams[k].expected;
    const test::Decoded& d = decoded[k];
    SCOPED_TRACE(testing::Message() << "table " << static_cast<int>(tc.table) << " rate " << tc.rate
                                    << " bitrate_index " << tc.bitRateIndex << " channels " << tc.channels);
    const int segments = static_cast<int>(expected.size());
    ASSERT_EQ(d.samples.size(), segments * kFramesPerSegment * 1152u * tc.channels);

    // Analyse the decoded PCM with the encoder's own filterbank.
    for (uint32_t ch = 0; ch < tc.channels; ++ch) {
      const auto dec = test::Channel(d.samples, static_cast<int>(tc.channels), static_cast<int>(ch));
      std::vector<int16_t> pcm(dec.size());
      for (size_t i = 0; i < dec.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::clamp(std::lround(dec[i] * 32768.0), -32768L, 32767L));
      EncoderOwner o2;
      CEncoder analyser(&o2);
      alignas(16) double z[512];
      const int16_t* pos = pcm.data();
      const size_t granulesPerSegment = kFramesPerSegment * 36;
      for (int seg = 0; seg < segments; ++seg) {
        std::array<double, 32> energy{};
        int counted = 0;
        for (size_t g = 0; g < granulesPerSegment; ++g) {
          double s[32];
          analyser.WindowSubbandDouble(&pos, z, 0);
          analyser.FilterSubbandDouble(z, s);
          if (g < 40) continue;  // filter delays and the change of segment
          for (int sb = 0; sb < 32; ++sb) energy[sb] += s[sb] * s[sb];
          ++counted;
        }
        const double loudest = *std::max_element(expected[seg][ch].begin(), expected[seg][ch].end());
        for (int sb = 0; sb < 32; ++sb) {
          const double got = energy[sb] / counted;
          if (expected[seg][ch][sb] > 0.0) {
            EXPECT_NEAR(10.0 * std::log10(got / expected[seg][ch][sb]), 0.0, 0.5)
                << "segment " << seg << " channel " << ch << " subband " << sb;
          } else {
            // Code 0 or above sblimit: only the neighbours' leakage.
            EXPECT_LT(got, loudest * 1e-4) << "segment " << seg << " channel " << ch << " subband " << sb;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace audio_encoder
