// The noise reducer's numeric cases: first picture passes, gains per group
// (SAD 40 at strength 50 moves a 10 difference by 8; SAD 50 takes the new
// bytes), identical pictures change nothing, the brightness probe (narrow
// and short pictures too), the adaptation (including no previous count),
// rows of 2 x width bytes filtered to their last pixel whatever the width,
// and buffers sized to the frame.
#include "filters/video_encoder/filter/noise_reducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

TEST(NoiseReducer, FirstPicturePassesAndTheSecondIsFilteredAgainstIt) {
  const int w = 16, h = 2;
  CNoiseReducer nr(w, h);
  std::vector<uint8_t> first(64, 100), work(64, 0), second(64, 100);
  nr.Process(first.data(), work.data(), CNoiseReducer::kMode, 50, 50, CNoiseReducer::kAdaptive);
  EXPECT_EQ(work, first);
  // Group 0: bytes 0..7 differ by 5 each (SAD 40): g = 40 x 1311 = 52,440,
  // a difference of 5 moves by floor(5 x 52,440 / 65536) = 4.
  for (int i = 0; i < 8; ++i) second[i] = 105;
  // Group 1: one byte differs by 10 and the rest by 40/7 rounding... use SAD 40
  // with a 10 in it: 10 + 6 x 5 = 40.
  second[8] = 110;
  for (int i = 9; i < 15; ++i) second[i] = 105;
  // Group 2: SAD 50 saturates: the new bytes are taken as they are.
  for (int i = 16; i < 21; ++i) second[i] = 110;
  nr.Process(second.data(), work.data(), CNoiseReducer::kMode, 50, 50, CNoiseReducer::kAdaptive);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(work[i], 104) << i;
  EXPECT_EQ(work[8], 108);  // floor(10 x 52,440 / 65536) = 8
  EXPECT_EQ(work[9], 104);
  EXPECT_EQ(work[15], 100);
  for (int i = 16; i < 21; ++i) EXPECT_EQ(work[i], 110) << i;
  EXPECT_EQ(work[21], 100);
  // Odd SAD x k: group 2 (65535) counts; groups 0 and 1 (52,440) do not.
  EXPECT_EQ(nr.MeasuredCount(), 1u);
}

TEST(NoiseReducer, SmallDifferencesMoveAtLeastOneStepTowardsTheInput) {
  CNoiseReducer nr(8, 1);
  std::vector<uint8_t> a(16, 50), work(16), b(16, 50);
  nr.Process(a.data(), work.data(), CNoiseReducer::kMode, 50, 50, 0);
  b[0] = 51;  // SAD 1: g = 1311, floor(1 x 1311 / 65536) = 0, at least 1
  b[1] = 50;
  nr.Process(b.data(), work.data(), CNoiseReducer::kMode, 50, 50, 0);
  EXPECT_EQ(work[0], 51);
  b[0] = 40;  // moving down never passes the input
  nr.Process(b.data(), work.data(), CNoiseReducer::kMode, 50, 50, 0);
  EXPECT_GE(work[0], 40);
  EXPECT_LT(work[0], 51);
}

TEST(NoiseReducer, IdenticalPicturesLeaveTheReferenceUnchanged) {
  CNoiseReducer nr(64, 8);
  std::vector<uint8_t> a(128 * 8), work(128 * 8);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 13);
  nr.Process(a.data(), work.data(), CNoiseReducer::kMode, 50, 50, CNoiseReducer::kAdaptive);
  nr.Process(a.data(), work.data(), CNoiseReducer::kMode, 50, 50, CNoiseReducer::kAdaptive);
  EXPECT_EQ(work, a);
  EXPECT_EQ(nr.MeasuredCount(), 0u);
}

TEST(NoiseReducer, OtherModesFilterNothing) {
  CNoiseReducer nr(8, 1);
  std::vector<uint8_t> a(16, 10), work(16), b(16, 20);
  nr.Process(a.data(), work.data(), 1, 50, 50, 0);
  nr.Process(b.data(), work.data(), 1, 50, 50, 0);
  EXPECT_EQ(work, a);
  EXPECT_EQ(nr.Strength(), 50u);  // not adaptive: strength 1
}

TEST(NoiseReducer, BrightnessProbeCountsBlocksOfMeanLumaAtLeast100) {
  const int w = 720, h = 480;  // n = 24
  CNoiseReducer nr(w, h);
  std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 2, 99);
  EXPECT_FALSE(nr.IsBright(picture.data()));
  // Three of the nine blocks at 100: bright.
  const int corners[3][2] = {{2, 1}, {4, 2}, {6, 4}};
  for (int b = 0; b < 3; ++b)
    for (int y = corners[b][1] * 24; y < corners[b][1] * 24 + 24; ++y)
      for (int x = corners[b][0] * 24; x < corners[b][0] * 24 + 24; ++x) picture[(y * w + x) * 2] = 100;
  EXPECT_TRUE(nr.IsBright(picture.data()));
}

TEST(NoiseReducer, AdaptationSteps) {
  const int w = 720, h = 480;  // picture bytes 691,200: f = 864
  struct Case {
    const char* name;
    uint32_t s, e, m;
    uint32_t expected;
    bool reset;
  };
  const Case cases[] = {
      {"h 50: +5", 50, 2000, 1000, 55, false},
      {"h 10: unchanged", 50, 1000, 900, 50, false},
      {"no previous count: unchanged, no division", 50, 0, 1000, 50, false},
      {"capped at 140", 138, 2000, 1000, 140, false},
      {"large change: +15", 50, 0, 20 * 864, 65, false},
      {"quiet and strong: reset to 40", 95, 500, 100, 40, true},
      {"quiet, weak: unchanged", 60, 500, 100, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input(static_cast<size_t>(2 * w) * h, 7), work(input.size(), 9);
    CNoiseReducer nr(w, h);
    nr.SetStrengthForTest(c.s);
    nr.SetPreviousCountForTest(c.e);
    // The measured count comes from a pass; set it through one.
    nr.SetMeasuredForTest(c.m);
    nr.Adapt(input.data(), work.data());
    EXPECT_EQ(nr.Strength(), c.expected);
    EXPECT_EQ(work[0], c.reset ? 7 : 9);
    EXPECT_EQ(work.back(), c.reset ? 7 : 9);
  }
}

// Rows are 2 x width bytes, one after another, whatever the width: the
// bytes after a row's last 16-byte pair of groups (4, 8 or 12 of them for
// widths of 2, 4 or 6 past a multiple of 8) are filtered in groups of their
// own, as whole groups with the same differences would be. Left alone, they
// would keep the first picture's bytes in every picture after it: the work
// buffer goes back whole. They add nothing to the measured count.
TEST(NoiseReducer, EveryByteOfARowIsFilteredWhateverTheWidth) {
  for (const int w : {8, 10, 12, 14, 15}) {
    SCOPED_TRACE(w);
    const int h = 3, rowBytes = 2 * w;
    CNoiseReducer nr(w, h);
    ASSERT_EQ(nr.FrameBytes(), rowBytes * h);
    std::vector<uint8_t> picture(static_cast<size_t>(rowBytes) * h, 100), work(picture.size(), 0);
    nr.Process(picture.data(), work.data(), CNoiseReducer::kMode, 50, 50, 0);
    EXPECT_EQ(work, picture);
    // Each picture 5 above the last output everywhere: a group's SAD (or a
    // short group's, scaled to 8 bytes) is 40, and each byte moves by 4.
    uint8_t expected = 100;
    for (int n = 1; n <= 3; ++n) {
      std::vector<uint8_t> next(picture.size(), static_cast<uint8_t>(expected + 5));
      nr.Process(next.data(), work.data(), CNoiseReducer::kMode, 50, 50, 0);
      expected = static_cast<uint8_t>(expected + 4);
      for (int i = 0; i < rowBytes * h; ++i)
        ASSERT_EQ(work[i], expected) << "picture " << n << ", row " << i / rowBytes << ", byte "
                                     << i % rowBytes;
    }
    // Groups the size of a whole one that take the new bytes (SAD 64 a
    // group): the pairs' groups count (an odd gain), the rest do not.
    std::vector<uint8_t> jump(picture.size());
    for (size_t i = 0; i < jump.size(); ++i) jump[i] = static_cast<uint8_t>(work[i] + 8);
    nr.Process(jump.data(), work.data(), CNoiseReducer::kMode, 50, 50, 0);
    EXPECT_EQ(work, jump);
    EXPECT_EQ(nr.MeasuredCount(), static_cast<uint32_t>(rowBytes / 16 * 2 * h));
  }
}

TEST(NoiseReducer, PicturesOfFewerThan20LinesAdaptWithoutABrightnessProbe) {
  // Their probe blocks would be 0 x 0 pixels, whose mean is a division by 0.
  const int w = 16, h = 16;  // picture bytes 512: f = 0
  CNoiseReducer nr(w, h);
  std::vector<uint8_t> picture(2 * w * h, 120), work(picture.size());
  for (int i = 0; i < 31; ++i)
    nr.Process(picture.data(), work.data(), CNoiseReducer::kMode, 50, 50, CNoiseReducer::kAdaptive);
  // The 30th filtered picture: not bright, m = 0 >= 20 x f: 50 + 15.
  EXPECT_EQ(nr.Strength(), 65u);
}

TEST(NoiseReducer, ProbeBlocksPastTheRightEdgeOfANarrowPictureReadOnIntoTheRowsBelow) {
  // 20 x 40: n = 2, and five of the nine blocks start at or past column 20.
  // Only the bytes those five read (in the rows below their own) are 100.
  const int w = 20, h = 40, n = 2;
  CNoiseReducer nr(w, h);
  std::vector<uint8_t> picture(2 * w * h, 0);
  const int corners[9][2] = {{2, 1}, {4, 2}, {6, 4}, {9, 5}, {10, 7}, {12, 9}, {13, 10}, {15, 12}, {17, 13}};
  int past = 0;
  for (const auto& corner : corners) {
    const int x0 = corner[0] * n, y0 = corner[1] * n;
    if (x0 + n <= w) continue;
    ++past;
    for (int y = y0; y < y0 + n; ++y)
      for (int x = x0; x < x0 + n; ++x) picture[y * 2 * w + 2 * x] = 100;
  }
  ASSERT_EQ(past, 5);
  EXPECT_TRUE(nr.IsBright(picture.data()));
}

TEST(NoiseReducer, ProbeBlocksNeverReadPastThePicture) {
  // 2 x 40 (n = 2, 160 bytes): the last two blocks reach past the picture's
  // buffer, here into bytes of 255 after it. With the one block inside that
  // is bright, reading them would make three.
  const int w = 2, h = 40;
  CNoiseReducer nr(w, h);
  ASSERT_EQ(nr.FrameBytes(), 160);
  std::vector<uint8_t> memory(160 + 64, 255);
  std::fill(memory.begin(), memory.begin() + 160, 0);
  for (const int at : {16, 18, 20, 22}) memory[at] = 100;  // block (2, 1): rows 2-3, pixels 4-5
  EXPECT_FALSE(nr.IsBright(memory.data()));
}

TEST(NoiseReducer, WorkBufferIsSizedToTheFrame) {
  // A 1920 x 1080 picture needs more than the 2,000,000 bytes a fixed buffer held.
  CNoiseReducer nr(1920, 1080);
  EXPECT_EQ(nr.FrameBytes(), 3840 * 1080);
  std::vector<uint8_t> a(static_cast<size_t>(nr.FrameBytes()), 1), work(a.size());
  nr.Process(a.data(), work.data(), CNoiseReducer::kMode, 50, 50, CNoiseReducer::kAdaptive);
  nr.Process(a.data(), work.data(), CNoiseReducer::kMode, 50, 50, CNoiseReducer::kAdaptive);
  EXPECT_EQ(work, a);
}

// The SSE2 row gives the reference row's bytes and count: random rows (small
// differences, where the at-least-one step and the rounding matter, and
// large ones, where the gain saturates) at every strength the filter takes.
TEST(NoiseReducer, TheSse2RowGivesTheReferenceRowsBytes) {
  if (!CNoiseReducer::HasSse2Row()) GTEST_SKIP() << "no SSE2 on this processor";
  std::mt19937 rng(7);
  constexpr int32_t kPairs = 45;  // a 360-pixel row
  for (uint32_t s = 1; s <= 101; ++s) {
    const uint32_t k = (s / 2 + 65536) / s;
    for (const int spread : {2, 9, 40, 256}) {
      std::vector<uint8_t> u(16 * kPairs), v(u.size());
      for (size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<uint8_t>(rng());
        const int near = u[i] + static_cast<int>(rng() % (2 * spread + 1)) - spread;
        v[i] = static_cast<uint8_t>(spread == 256 ? rng() : std::clamp(near, 0, 255));
      }
      std::vector<uint8_t> reference = v, fast = v;
      const uint32_t count = CNoiseReducer::FilterRowReference(u.data(), reference.data(), kPairs, k);
      EXPECT_EQ(CNoiseReducer::FilterRowSse2(u.data(), fast.data(), kPairs, k), count) << s << " " << spread;
      EXPECT_EQ(fast, reference) << "strength " << s << ", spread " << spread;
    }
  }
}

}  // namespace
