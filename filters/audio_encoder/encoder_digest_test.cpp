// Fingerprints of whole streams: a short programme-like signal coded at every
// quality in both layers, at several rates, modes and bit rates. Work on the
// engine's speed must leave every byte as it is; a change of the coded stream
// is a decision, made by changing these numbers in the same commit.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/testing/test_support.h"

namespace audio_encoder {
namespace {

struct DigestCase {
  uint32_t rate, layer, bitRateIndex, channels, stereoFlag;
  uint64_t digest[4];  // qualities 1..4
};

// Layer II at 48 kHz: 224 kbit/s stereo (table 3-B.2a), 128 kbit/s joint,
// 96 kbit/s joint (table 3-B.2c, 8 subbands); 44.1 kHz: 192 kbit/s joint and
// 384 kbit/s stereo (table 3-B.2b); 32 kHz mono 64 kbit/s. Layer I: 48 kHz
// stereo 384, 44.1 kHz joint 192, 32 kHz mono 128 kbit/s.
const DigestCase kCases[] = {
    {48000, 2, 11, 2, 1, {0x7f18fe3d2ddfe686, 0x7f18fe3d2ddfe686, 0x7f18fe3d2ddfe686, 0xad902d78060f25c5}},
    {48000, 2, 8, 2, 0, {0x4a47d08d6c2c3a47, 0x4a47d08d6c2c3a47, 0x4a47d08d6c2c3a47, 0x520f0ffcee4f4b3b}},
    {48000, 2, 6, 2, 0, {0x9418ba1b8bc2fa13, 0x9418ba1b8bc2fa13, 0x9418ba1b8bc2fa13, 0x36da5e8619c7d78f}},
    {44100, 2, 10, 2, 0, {0xd080d6c02f4513d7, 0xd080d6c02f4513d7, 0xd080d6c02f4513d7, 0x2a6bf8612c7e81f8}},
    {44100, 2, 14, 2, 1, {0xd719d72d6272e95d, 0xd719d72d6272e95d, 0x9f3196b31e6e57de, 0x854b17aa1e4fb290}},
    {32000, 2, 4, 1, 1, {0xa4bf0ed125379f84, 0xa4bf0ed125379f84, 0xa4bf0ed125379f84, 0xad248eb9097cd334}},
    {48000, 1, 12, 2, 1, {0xf6d58ff8c82de55d, 0xf6d58ff8c82de55d, 0xdbb2d1f7d3b1020f, 0xdbb2d1f7d3b1020f}},
    {44100, 1, 6, 2, 0, {0x6fd68e8673b4478c, 0x6fd68e8673b4478c, 0x2fb595569fd885de, 0x2fb595569fd885de}},
    {32000, 1, 4, 1, 1, {0xcd66b68331f21bf5, 0xcd66b68331f21bf5, 0x6f109085b7595abd, 0x6f109085b7595abd}},
};

std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016" PRIx64, v);
  return text;
}

TEST(EncoderDigestTest, StreamsAreByteForByteAsBefore) {
  std::string table;
  for (const DigestCase& c : kCases) {
    // 24 Layer II or 72 Layer I frames: about half a second.
    const auto pcm = test::MusicLike(c.rate, c.channels, 1152 * 24, 3);
    table += "    {" + std::to_string(c.rate) + ", " + std::to_string(c.layer) + ", " +
             std::to_string(c.bitRateIndex) + ", " + std::to_string(c.channels) + ", " +
             std::to_string(c.stereoFlag) + ", {";
    for (uint32_t quality = 1; quality <= 4; ++quality) {
      const test::StreamSettings s{c.rate, c.layer, c.bitRateIndex, c.channels, c.stereoFlag, quality};
      SCOPED_TRACE(testing::Message() << c.rate << " Hz, Layer " << c.layer << ", bitrate_index "
                                      << c.bitRateIndex << ", channels " << c.channels << ", stereo flag "
                                      << c.stereoFlag << ", quality " << quality);
      EncoderOwner owner;
      CEncoder vector(&owner, KernelSelect{true, true, true});
      CEncoder scalar(&owner, KernelSelect{false, false, false});
      const auto v = test::EncodeAll(vector, pcm, s);
      const auto sc = test::EncodeAll(scalar, pcm, s);
      ASSERT_EQ(v.frameSizes.size(), c.layer == 1 ? 72u : 24u);
      EXPECT_EQ(v.bytes, sc.bytes) << "the scalar and the vector kernels code different streams";
      const uint64_t digest = test::Fnv1a64(v.bytes);
      EXPECT_EQ(Hex(digest), Hex(c.digest[quality - 1]));
      table += Hex(digest) + (quality < 4 ? ", " : "}},\n");
    }
  }
  if (HasFailure()) std::printf("Digests of this build:\n%s", table.c_str());
}

}  // namespace
}  // namespace audio_encoder
