// The coded bytes of small streams, held as digests per processor class, so
// that work on speed cannot change the output: the same input and settings
// must give the same stream, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/sequential_encoder.h"
#include "filters/video_encoder/kernels/testing/fake_processor.h"

namespace {

// Value noise drifting over the picture, a textured box crossing it and
// chroma that moves too: intra and predicted macroblocks, skips, escapes.
void Render(MFrame* picture, const MEncoderParameters& p, int t) {
  // Hashes a lattice point to a value in 0..255, the same for the same point in every run, so
  // every rendered picture and every digest is repeatable.
  const auto lattice = [](int i, int j) {
    uint32_t h = static_cast<uint32_t>(i) * 374761393u + static_cast<uint32_t>(j) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<double>((h ^ (h >> 16)) & 0xFF);
  };
  const auto noise = [&](double u, double v) {
    // Bilinear blend of the four lattice values around (u, v) on a grid of 9 samples; for example
    // u = 13.5 gives i = 1 and a = 0.5, halfway between lattice columns 1 and 2.
    const int i = static_cast<int>(std::floor(u / 9)), j = static_cast<int>(std::floor(v / 9));
    const double a = u / 9 - i, b = v / 9 - j;
    return (1 - a) * (1 - b) * lattice(i, j) + a * (1 - b) * lattice(i + 1, j) +
           (1 - a) * b * lattice(i, j + 1) + a * b * lattice(i + 1, j + 1);
  };
  // The modulus keeps the 48-sample box inside the coded picture. With coded_width 352 and t = 17,
  // boxX is 153 % 304 = 153. The sizes come from coded_width and coded_height, not from
  // horizontal_size and vertical_size.
  const int boxX = (9 * t) % (p.coded_width - 48), boxY = (5 * t) % (p.coded_height - 48);
  for (int y = 0; y < p.coded_height; ++y)
    for (int x = 0; x < p.coded_width; ++x) {
      // The noise lies in 0..255, so v stays within 40..218.5 and fits a byte.
      double v = 40 + 0.7 * noise(x + 2.5 * t + 1000, y + 1.5 * t + 1000);
      if (x >= boxX && x < boxX + 48 && y >= boxY && y < boxY + 48)
        v = ((x - boxX) ^ (y - boxY)) & 8 ? 230 : 20;
      picture->planeY[static_cast<size_t>(y) * p.coded_width + x] = static_cast<uint8_t>(v);
    }
  for (int y = 0; y < static_cast<int>(p.chroma_height); ++y)
    for (int x = 0; x < p.chroma_width; ++x) {
      const size_t at = static_cast<size_t>(y) * p.chroma_width + x;
      // Both chroma planes stay within 78..178 and shift with t, so chroma moves as well.
      picture->planeU[at] = static_cast<uint8_t>(128 + 50 * std::sin((x - t) / 7.0));
      picture->planeV[at] = static_cast<uint8_t>(128 + 50 * std::cos((y + 2 * t) / 5.0));
    }
}

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime.
uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct Case {
  const char* name;
  bool sse2;  // else every kernel and the quantiser in C
  bool progressive;
  int meLevel;
  uint64_t digest;
};

// gtest uses this to print a parameter, so the case name shows in test output.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class StreamDigest : public ::testing::TestWithParam<Case> {};

TEST_P(StreamDigest, SameBytesAsBefore) {
  const Case& c = GetParam();
#if !TVB_ARCH_X86
  if (c.sse2) GTEST_SKIP() << "the SSE2 forms exist on x86 builds only";
#endif
  FakeProcessor provider;                                                // one processor, CPUID as scripted
  if (c.sse2) provider.leaf1Edx = (1u << 23) | (1u << 25) | (1u << 26);  // MMX, SSE, SSE2
  MKernelTable table{};
  const MCpuInfo cpu(provider, table);
  MEncoderParameters params;
  params.horizontal_size = 352;
  params.vertical_size = 288;
  params.bit_rate = 1'500'000;
  params.progressive = c.progressive ? 1 : 0;
  params.me_level = c.meLevel;
  params.Validate();
  std::vector<uint8_t> stream;
  MSequentialEncoder encoder(
      &params,
      [&](const MFrame*, const uint8_t* data, size_t size) {
        // Chunks are appended in the order the encoder delivers them, so the digest covers the
        // whole stream in order.
        stream.insert(stream.end(), data, data + size);
      },
      false, cpu);
  for (int t = 0; t < 18; ++t) {
    MFrame* picture = encoder.GetSourceFrame();
    ASSERT_NE(picture, nullptr);
    Render(picture, params, t);
    picture->hasTime = 1;
    picture->startTime = t * 333'667LL;
    ASSERT_EQ(encoder.Submit(picture), 0);
  }
  ASSERT_EQ(encoder.Finish(), 0);
  const uint64_t digest = Fnv1a(stream);
  // On a mismatch the message shows the digest actually produced, in hex, and the stream length.
  EXPECT_EQ(digest, c.digest) << "0x" << std::hex << digest << std::dec << ", " << stream.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamDigest,
                         ::testing::Values(Case{"sse2_progressive_me2", true, true, 2, 0xe06efe8c2bad877cull},
                                           Case{"sse2_interlaced_me1", true, false, 1, 0x4854a2e1d69a65e8ull},
                                           Case{"sse2_interlaced_me3", true, false, 3, 0x40355ca10f6553ebull},
                                           Case{"c_progressive_me1", false, true, 1, 0x8d6520cf2e7ee277ull},
                                           Case{"c_interlaced_me2", false, false, 2, 0xae4787dce60670ddull}));

}  // namespace
