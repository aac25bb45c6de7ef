#include "filters/audio_encoder/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "filters/audio_encoder/testing/test_support.h"

namespace audio_encoder {
namespace {

using test::EncodeAll;
using test::Encoded;
using test::ParsedFrame;
using test::StreamSettings;

std::vector<ParsedFrame> Parse(const Encoded& e) {
  bool clean = false;
  auto frames = test::ParseFrames(e.bytes, &clean);
  EXPECT_TRUE(clean) << "stream does not walk cleanly header to header";
  EXPECT_EQ(frames.size(), e.frameSizes.size());
  for (size_t i = 0; i < frames.size() && i < e.frameSizes.size(); ++i)
    EXPECT_EQ(frames[i].size, e.frameSizes[i]) << "frame " << i;
  return frames;
}

TEST(EncoderFrameTest, Layer2At48kHz224kbpsIsAlways672Bytes) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  const auto e = EncodeAll(enc, test::Noise(2, 1152 * 10, 0.5, 1), StreamSettings{});
  EXPECT_EQ(e.lastResult, kEncodeNeedInput);
  ASSERT_EQ(e.frameSizes.size(), 10u);
  for (const ParsedFrame& f : Parse(e)) {
    EXPECT_EQ(f.size, 672u);
    EXPECT_EQ(f.padding, 0u);
    EXPECT_EQ(f.protection, 1u);  // no CRC
    EXPECT_EQ(e.bytes[f.offset], 0xFF);
    EXPECT_EQ(e.bytes[f.offset + 1], 0xFD);
  }
  EXPECT_EQ(owner.SamplesPerFrame, 1152u);
  EXPECT_EQ(owner.FrameDuration, 240000);
}

TEST(EncoderFrameTest, Layer1FramesStartWithFfFf) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  StreamSettings s;
  s.layer = 1;
  s.bitRateIndex = 12;  // 384 kbit/s
  const auto e = EncodeAll(enc, test::Noise(2, 384 * 6, 0.5, 1), s);
  for (const ParsedFrame& f : Parse(e)) {
    EXPECT_EQ(f.size, 384u);
    EXPECT_EQ(e.bytes[f.offset + 1], 0xFF);
  }
  EXPECT_EQ(owner.SamplesPerFrame, 384u);
  EXPECT_EQ(owner.FrameDuration, 80000);
}

TEST(EncoderFrameTest, PaddingAt44100Hz) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  StreamSettings s;
  s.rate = 44100;
  const auto pcm = test::Noise(2, 1152 * 16, 0.3, 2);
  const std::vector<uint32_t> want = {0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0};
  for (int run = 0; run < 2; ++run) {
    const auto frames = Parse(EncodeAll(enc, pcm, s));
    ASSERT_EQ(frames.size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(frames[i].padding, want[i]) << "run " << run << " frame " << i;
      EXPECT_EQ(frames[i].size, 731u + want[i]);
    }
    enc.ResetPadding();  // a stop: the next run starts unpadded again
  }
  EXPECT_EQ(owner.FrameDuration, 261224);
}

TEST(EncoderFrameTest, PaddingAt44100Hz128kbps) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  StreamSettings s;
  s.rate = 44100;
  s.bitRateIndex = 8;
  const auto frames = Parse(EncodeAll(enc, test::Noise(2, 1152 * 26, 0.3, 2), s));
  ASSERT_EQ(frames.size(), 26u);
  EXPECT_EQ(frames[0].size, 417u);
  for (size_t i = 1; i < 24; ++i) EXPECT_EQ(frames[i].size, 418u) << i;
  EXPECT_EQ(frames[24].size, 417u);
}

TEST(EncoderFrameTest, ShortInputConsumesNothing) {
  for (uint32_t layer : {1u, 2u}) {
    EncoderOwner owner;
    CEncoder enc(&owner);
    const uint32_t values = layer == 1 ? 767 : 2303;
    std::vector<int16_t> pcm(values, 100);
    EncodeFrameIo io;
    io.Layer = layer;
    io.BitRateIndex = 10;
    io.InBytes = values * 2;
    io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
    EXPECT_EQ(enc.EncodeFrame(&io), kEncodeNeedInput);
    EXPECT_EQ(io.InBytesUsed, 0u);
    EXPECT_EQ(io.InPtr, reinterpret_cast<const uint8_t*>(pcm.data()));
    EXPECT_EQ(io.OutBytes, 0u);
    // The owner has the frame timing of the settings all the same.
    EXPECT_EQ(owner.SamplesPerFrame, layer == 1 ? 384u : 1152u);
    EXPECT_EQ(owner.FrameDuration, layer == 1 ? 80000 : 240000);
    // Consumed beyond what is held: nothing is left (not a wrapped-around count).
    io.InBytes = 100;
    io.InBytesUsed = 200;
    EXPECT_EQ(enc.EncodeFrame(&io), kEncodeNeedInput);
    EXPECT_EQ(io.InBytesUsed, 200u);
    // A frame's worth of bytes announced without a buffer: nothing is read.
    io.InBytes = 4 * 2304;
    io.InBytesUsed = 0;
    io.InPtr = nullptr;
    EXPECT_EQ(enc.EncodeFrame(&io), kEncodeNeedInput);
    EXPECT_EQ(io.InBytesUsed, 0u);
    EXPECT_EQ(io.OutBytes, 0u);
  }
}

// A caller that codes each buffer until the engine asks for more makes one
// short call per buffer. At 44.1 kHz and 224 kbit/s a frame holds 731 3/7
// slots: three frames in every seven are padded. With six frames to a buffer
// the calls come seven to that period, so a short call that moved the padding
// on would take the same place of the period every time (a padded one): each
// buffer's six frames would carry two padded slots instead of 2 4/7 on
// average, and the stream would fall further behind its bit rate with every
// buffer (20 bytes after 35). Short calls must leave the stream as it is
// without them: never ahead of 224 kbit/s, and less than a byte behind.
TEST(EncoderFrameTest, ShortCallsNeitherShiftThePaddingNorDriftFromTheBitRate) {
  constexpr int kFrames = 210;  // thirty padding periods
  const auto pcm = test::Noise(2, 1152 * kFrames, 0.3, 4);
  StreamSettings s;
  s.rate = 44100;
  s.quality = 4;
  EncoderOwner owner;
  CEncoder whole(&owner);
  const auto want = EncodeAll(whole, pcm, s);
  ASSERT_EQ(want.frameSizes.size(), static_cast<size_t>(kFrames));
  const double nominal = 1152 / 44.1 * 224 / 8;  // bytes per frame
  for (int perBuffer : {1, 6}) {
    SCOPED_TRACE(std::to_string(perBuffer) + " frames to a buffer");
    CEncoder enc(&owner);
    EncodeFrameIo io;
    io.SampleRate = s.rate;
    io.BitRateIndex = s.bitRateIndex;
    io.Quality = s.quality;
    io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
    std::vector<uint32_t> sizes;
    uint64_t bytes = 0;
    // How far the bytes written fall behind (or run ahead of) the bit rate.
    double mostBehind = 0, mostAhead = 0;
    for (int buffer = 0; buffer < kFrames / perBuffer; ++buffer) {
      io.InBytes = static_cast<uint32_t>(io.InBytesUsed + perBuffer * 4608);
      int32_t result;
      while ((result = enc.EncodeFrame(&io)) == kEncodeOk) {
        sizes.push_back(io.OutBytes);
        bytes += io.OutBytes;
        const double behind = nominal * static_cast<double>(sizes.size()) - static_cast<double>(bytes);
        mostBehind = std::max(mostBehind, behind);
        mostAhead = std::max(mostAhead, -behind);
      }
      ASSERT_EQ(result, kEncodeNeedInput);
    }
    EXPECT_LT(mostBehind, 1.0) << "bytes behind the bit rate";
    EXPECT_LT(mostAhead, 1e-9) << "bytes ahead of the bit rate";
    EXPECT_EQ(sizes, want.frameSizes);
    EXPECT_EQ(bytes, 153600u);  // 224 kbit/s for 210 x 1152 samples at 44.1 kHz
  }
}

TEST(EncoderFrameTest, RefusesSettingsItCannotCode) {
  struct Case {
    uint32_t layer, bitRateIndex, rate, channels, quality, stereoFlag;
  };
  const Case cases[] = {
      {3, 10, 48000, 2, 1, 1},
      {0, 10, 48000, 2, 1, 1},
      {2, 0, 48000, 2, 1, 1},
      {2, 15, 48000, 2, 1, 1},
      {2, 10, 22050, 2, 1, 1},
      {2, 10, 0, 2, 1, 1},
      // Layer I at 32 kbit/s: 32 or 34 bytes cannot hold the 36 bytes of a stereo header and allocation.
      {1, 1, 48000, 2, 1, 1},
      {1, 1, 44100, 2, 1, 1},
  };
  std::vector<int16_t> pcm(2304 * 2, 0);
  for (const Case& c : cases) {
    EncoderOwner owner;
    CEncoder enc(&owner);
    EncodeFrameIo io;
    io.Layer = c.layer;
    io.BitRateIndex = c.bitRateIndex;
    io.SampleRate = c.rate;
    io.Channels = c.channels;
    io.Quality = c.quality;
    io.StereoFlag = c.stereoFlag;
    io.InBytes = static_cast<uint32_t>(pcm.size() * 2);
    io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
    EXPECT_EQ(enc.EncodeFrame(&io), kEncodeBadSettings) << c.layer << " " << c.bitRateIndex << " " << c.rate;
    EXPECT_EQ(io.InBytesUsed, 0u);
  }
}

// Quality and channel count are not range-checked: a quality takes the paths
// its comparisons give (Layer II: double precision for 1 and 2, the model below
// 4, division only for 1; Layer I: the model below 3) and any channel count but
// 1 codes stereo.
TEST(EncoderFrameTest, QualityAndChannelsOutsideTheirRangeAreCoded) {
  struct Case {
    uint32_t layer, quality, channels;
    uint32_t sameQuality, sameChannels;  // the setting that codes the same stream
  };
  const Case cases[] = {
      {2, 0, 2, 3, 2}, {2, 5, 2, 4, 2}, {2, 0xFFFFFFFF, 2, 3, 2}, {1, 0, 2, 1, 2},
      {1, 5, 2, 3, 2}, {2, 1, 0, 1, 2}, {2, 1, 3, 1, 2},          {1, 3, 7, 3, 2},
  };
  const auto pcm = test::MusicLike(48000, 2, 1152 * 4, 5);
  for (const Case& c : cases) {
    auto encode = [&](uint32_t quality, uint32_t channels) {
      EncoderOwner owner;
      CEncoder enc(&owner);
      StreamSettings s;
      s.layer = c.layer;
      s.bitRateIndex = c.layer == 1 ? 10 : 8;
      s.quality = quality;
      s.channels = channels;
      return EncodeAll(enc, pcm, s);
    };
    const auto got = encode(c.quality, c.channels);
    const auto want = encode(c.sameQuality, c.sameChannels);
    EXPECT_EQ(got.frameSizes.size(), c.layer == 1 ? 12u : 4u)
        << c.layer << " " << c.quality << " " << c.channels;
    EXPECT_EQ(got.bytes, want.bytes) << c.layer << " " << c.quality << " " << c.channels;
  }
}

TEST(EncoderFrameTest, Layer1At32kbpsCodesInJointStereoAndMono) {
  for (auto [channels, flag] : {std::pair{2u, 0u}, {1u, 1u}}) {
    EncoderOwner owner;
    CEncoder enc(&owner);
    StreamSettings s;
    s.layer = 1;
    s.bitRateIndex = 1;
    s.channels = channels;
    s.stereoFlag = flag;
    const auto frames = Parse(EncodeAll(enc, test::Noise(channels, 384 * 4, 0.5, 3), s));
    ASSERT_EQ(frames.size(), 4u);
    for (const auto& f : frames) EXPECT_EQ(f.size, 32u);
  }
}

TEST(EncoderFrameTest, MonoReadsOneValuePerSample) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  StreamSettings s;
  s.channels = 1;
  s.bitRateIndex = 8;  // 128 kbit/s
  const auto pcm = test::Tone(1000.0, 48000, 1, 1152 * 3, 0.5);
  const auto e = EncodeAll(enc, pcm, s);
  ASSERT_EQ(e.frameSizes.size(), 3u);  // 1152 values per frame, not 2304
  for (const auto& f : Parse(e)) {
    EXPECT_EQ(f.mode, 3u);
    EXPECT_EQ(f.size, 384u);
  }
}

TEST(EncoderFrameTest, JointStereoFallsBackToStereoWhenEverythingFits) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  StreamSettings s;
  s.stereoFlag = 0;
  s.bitRateIndex = 14;  // 384 kbit/s, a soft tone
  for (const auto& f : Parse(EncodeAll(enc, test::Tone(440.0, 48000, 2, 1152 * 4, 0.05), s))) {
    EXPECT_EQ(f.mode, 0u);
    EXPECT_EQ(f.modeExtension, 0u);
  }
  // Loud noise at 64 kbit/s fits no bound: joint stereo from subband 4.
  s.bitRateIndex = 4;
  for (const auto& f : Parse(EncodeAll(enc, test::Noise(2, 1152 * 4, 0.9, 8), s))) {
    EXPECT_EQ(f.mode, 1u);
    EXPECT_EQ(f.modeExtension, 0u);
  }
}

TEST(EncoderFrameTest, Layer2At96kbpsStereoUsesEightSubbands) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  EncodeFrameIo io;
  io.BitRateIndex = 6;
  FrameHeader h;
  FrameParams p;
  int adb = 0;
  ASSERT_EQ(enc.PrepareFrame(io, &h, &p, &adb), kEncodeOk);
  EXPECT_EQ(p.sblimit, 8);
  EXPECT_EQ(adb, 288 * 8);
  for (int sb = 8; sb < 32; ++sb) EXPECT_EQ(enc.AllocTable()[sb][0].bits, 0) << sb;
}

TEST(EncoderFrameTest, BitRateChangeMidStreamKeepsEveryFrameConsistent) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  const auto pcm = test::Noise(2, 1152 * 12, 0.4, 6);
  std::vector<uint8_t> stream;
  EncodeFrameIo io;
  io.SampleRate = 44100;
  io.InBytes = static_cast<uint32_t>(pcm.size() * 2);
  io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
  for (int f = 0; f < 12; ++f) {
    io.BitRateIndex = f < 4 ? 11 : f < 8 ? 8 : 14;
    io.Layer = f == 10 ? 1 : 2;
    ASSERT_EQ(enc.EncodeFrame(&io), kEncodeOk);
    stream.insert(stream.end(), io.OutPtr, io.OutPtr + io.OutBytes);
  }
  bool clean = false;
  const auto frames = test::ParseFrames(stream, &clean);
  EXPECT_TRUE(clean);
  EXPECT_GE(frames.size(), 12u);
}

TEST(EncoderFrameTest, SilenceGivesScaleIndex62Everywhere) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  static double samples[2][3][12][32] = {};
  uint32_t index[2][3][32] = {};
  enc.ScaleFactorCalcLayerII(samples, index, 2, 27);
  for (auto& ch : index)
    for (auto& part : ch)
      for (uint32_t v : part) EXPECT_EQ(v, 62u);
  enc.ScaleFactorCalcLayerII(samples, index, 2, 30);  // the pair-store path
  for (auto& ch : index)
    for (auto& part : ch) EXPECT_EQ(part[31], 62u);
}

TEST(EncoderFrameTest, TransmissionPatternSelections) {
  EncoderOwner owner;
  CEncoder enc(&owner);
  struct Case {
    uint32_t s0, s1, s2, scfsi, w0, w1, w2;
  };
  const Case cases[] = {
      {10, 10, 10, 2, 10, 10, 10},
      {10, 20, 30, 0, 10, 20, 30},
      {10, 11, 11, 2, 10, 10, 10},
      {10, 11, 15, 1, 10, 10, 15},
      {11, 10, 10, 2, 10, 10, 10},
      {10, 12, 11, 2, 10, 10, 10},
      {10, 14, 15, 3, 10, 14, 14},
      // 0x133: part 0 much louder, part 2 a little louder than part 1.
      {10, 14, 13, 3, 10, 13, 13},
      // 0x333: part 2 the loudest, the others within two steps.
      {12, 12, 11, 2, 11, 11, 11},
      // 0x444: part 1 the quietest; the louder of parts 0 and 2 serves all three.
      {11, 12, 10, 2, 10, 10, 10},
      // part 0 much quieter (class 4 of d1): as class 0, 0x122.
      {20, 10, 10, 3, 20, 10, 10},
  };
  for (const Case& c : cases) {
    FrameArrays f{};
    f.ScaleIndex[0][0][0] = c.s0;
    f.ScaleIndex[0][1][0] = c.s1;
    f.ScaleIndex[0][2][0] = c.s2;
    FrameParams p;
    p.channels = 1;
    p.sblimit = 1;
    enc.TransmissionPattern(&f, p);
    EXPECT_EQ(f.Scfsi[0][0], c.scfsi) << c.s0 << " " << c.s1 << " " << c.s2;
    EXPECT_EQ(f.ScaleIndex[0][0][0], c.w0);
    EXPECT_EQ(f.ScaleIndex[0][1][0], c.w1);
    EXPECT_EQ(f.ScaleIndex[0][2][0], c.w2);
  }
}

// The bit writer packs the low n bits of each value most significant first,
// whatever lies above them, across byte boundaries, for every width 0..32.
TEST(EncoderFrameTest, PutBitsPacksLowBitsMostSignificantFirst) {
  const uint32_t seed = 77;
  std::mt19937 gen(seed);
  EncoderOwner owner;
  CEncoder enc(&owner);
  for (int round = 0; round < 20; ++round) {
    EncodeFrameIo io;
    FrameHeader header;
    FrameParams params;
    int adb = 0;
    ASSERT_EQ(enc.PrepareFrame(io, &header, &params, &adb), kEncodeOk);
    std::vector<int> bits;  // the reference, one bit per entry
    while (bits.size() < 5000) {
      const int n = std::uniform_int_distribution<int>(0, 32)(gen);
      const uint32_t value = static_cast<uint32_t>(gen());
      enc.PutBits(value, n);
      for (int i = n - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    }
    SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
    ASSERT_EQ(enc.BitsWritten(), bits.size());
    ASSERT_EQ(enc.FrameByteCount(), bits.size() / 8);
    for (size_t i = 0; i < bits.size(); ++i)
      ASSERT_EQ((enc.FrameBytes()[i / 8] >> (7 - i % 8)) & 1, bits[i]) << "bit " << i;
    // The bits of the byte under way that are not yet written are clear.
    if (bits.size() % 8) {
      EXPECT_EQ(enc.FrameBytes()[bits.size() / 8] & (0xFF >> (bits.size() % 8)), 0);
    }
  }
}

// What quality 2 changes against quality 1: Layer II normalises by the
// reciprocal of the scale factor (rounded to eight decimals) instead of
// dividing by it. The two agree to about 1e-8, so a code differs only for a
// sample that close to a code boundary, as this one is (65535 steps, scale
// index 1, the index the sample would get); qualities 3 and 4 multiply too.
TEST(EncoderFrameTest, QualityTwoNormalisesByTheReciprocal) {
  const double sample = 1.2605468641788353;
  ASSERT_LT(sample, kScaleFactor[1]);
  ASSERT_GT(sample, kScaleFactor[2]);
  EncoderOwner owner;
  CEncoder enc(&owner);
  auto f = std::make_unique<FrameArrays>();
  uint32_t codes[5] = {};
  for (uint32_t quality = 1; quality <= 4; ++quality) {
    EncodeFrameIo io;
    io.BitRateIndex = 14;  // 384 kbit/s: subband 0 may take 65535 steps
    io.Quality = quality;
    FrameHeader header;
    FrameParams params;
    int adb = 0;
    ASSERT_EQ(enc.PrepareFrame(io, &header, &params, &adb), kEncodeOk);
    std::memset(f.get(), 0, sizeof(FrameArrays));
    f->BitAlloc[0][0] = 15;
    ASSERT_EQ(enc.AllocTable()[0][15].steps, 65535);
    for (int part = 0; part < 3; ++part) f->ScaleIndex[0][part][0] = 1;
    f->SubbandSamples[0][0][0][0] = sample;
    enc.QuantizeLayerII(f.get(), params);
    codes[quality] = f->QuantSamples[0][0][0][0];
  }
  EXPECT_EQ(codes[1], 58788u);  // sample / multiple
  EXPECT_EQ(codes[2], 58787u);  // sample x reciprocal
  EXPECT_EQ(codes[3], codes[2]);
  EXPECT_EQ(codes[4], codes[2]);
}

// The reciprocal of a scale factor, rounded to eight decimals, can lie above
// the true one (index 2: 0.79370053), so a sample just below its scale factor
// normalises to 1 or a little more. Its code stays the largest valid one:
// taken as it is, it would come out as the step count itself (3 of 0..2, 65535
// of 0..65534), a value the class does not have.
TEST(EncoderFrameTest, ASampleNormalisedToOneKeepsItsCodeInRange) {
  const double sample = 1.2599210498948;
  ASSERT_LT(sample, kScaleFactor[2]);
  ASSERT_GT(sample, kScaleFactor[3]);
  ASSERT_GE(sample * kScaleFactorReciprocal[2], 1.0);
  EncoderOwner owner;
  CEncoder enc(&owner);
  auto f = std::make_unique<FrameArrays>();
  for (uint32_t code : {1u, 15u}) {
    EncodeFrameIo io;
    io.BitRateIndex = 14;
    io.Quality = 2;
    FrameHeader header;
    FrameParams params;
    int adb = 0;
    ASSERT_EQ(enc.PrepareFrame(io, &header, &params, &adb), kEncodeOk);
    std::memset(f.get(), 0, sizeof(FrameArrays));
    f->BitAlloc[0][0] = code;
    const int32_t steps = enc.AllocTable()[0][code].steps;
    ASSERT_EQ(steps, code == 1 ? 3 : 65535);
    for (int part = 0; part < 3; ++part) f->ScaleIndex[0][part][0] = 2;
    f->SubbandSamples[0][0][0][0] = sample;
    f->SubbandSamples[0][0][1][0] = -sample;
    enc.QuantizeLayerII(f.get(), params);
    EXPECT_EQ(f->QuantSamples[0][0][0][0], static_cast<uint32_t>(steps - 1)) << steps << " steps";
    EXPECT_EQ(f->QuantSamples[0][0][1][0], 0u) << steps << " steps";
  }
}

TEST(EncoderThreadTest, EncodersOnTwoThreadsShareNothingButConstants) {
  // Two encoders started together (the shared tables are built on first use)
  // code exactly what each codes alone.
  const auto pcm = test::Noise(2, 1152 * 6, 0.5, 13);
  StreamSettings layer2, layer1;
  layer1.layer = 1;
  layer1.bitRateIndex = 10;
  layer1.rate = 44100;
  auto alone = [&](const StreamSettings& s) {
    EncoderOwner owner;
    CEncoder enc(&owner);
    return EncodeAll(enc, pcm, s).bytes;
  };
  std::vector<uint8_t> got[2];
  std::thread a([&] { got[0] = alone(layer2); });
  std::thread b([&] { got[1] = alone(layer1); });
  a.join();
  b.join();
  EXPECT_EQ(got[0], alone(layer2));
  EXPECT_EQ(got[1], alone(layer1));
}

// Every setting the engine accepts, fed full-scale noise and a full-scale
// square wave, gives frames of exactly the length their headers name: no
// allocation overspends the frame, no write leaves the frame buffer (ASan
// watches the buffers).
TEST(EncoderFrameTest, EveryAcceptedSettingCodesExactFrames) {
  const auto noise2 = test::Noise(2, 1152 * 2, 1.0, 10);
  const auto noise1 = test::Noise(1, 1152 * 2, 1.0, 11);
  std::vector<int16_t> square(1152 * 4);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 2) % 2 ? 32767 : -32768;
  int accepted = 0;
  for (uint32_t rate : {32000u, 44100u, 48000u})
    for (uint32_t layer : {1u, 2u})
      for (uint32_t br = 1; br <= 14; ++br)
        for (auto [channels, flag] : {std::pair{1u, 1u}, {2u, 1u}, {2u, 0u}})
          for (uint32_t quality : {1u, 3u, 4u}) {
            if (quality == 3 && layer == 1) continue;  // same paths as quality 4 there
            EncoderOwner owner;
            CEncoder enc(&owner);
            StreamSettings s{rate, layer, br, channels, flag, quality};
            auto e = EncodeAll(enc, channels == 1 ? noise1 : noise2, s);
            if (e.lastResult == kEncodeBadSettings) {
              EXPECT_TRUE(layer == 1 && br == 1 && channels == 2 && flag == 1 && rate != 32000);
              continue;
            }
            ++accepted;
            const auto more = EncodeAll(enc, square, s);
            e.bytes.insert(e.bytes.end(), more.bytes.begin(), more.bytes.end());
            e.frameSizes.insert(e.frameSizes.end(), more.frameSizes.begin(), more.frameSizes.end());
            SCOPED_TRACE(testing::Message() << rate << " L" << layer << " br" << br << " ch" << channels
                                            << " flag" << flag << " q" << quality);
            Parse(e);
          }
  EXPECT_GT(accepted, 400);
}

}  // namespace
}  // namespace audio_encoder
