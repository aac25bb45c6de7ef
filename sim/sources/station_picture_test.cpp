/*
 * Checks the station sources. StationPicture frames use two bytes a pixel with luma on the even
 * bytes, and must read back as their number, including through noise. Only their bar band may
 * change from frame to frame, and their VBI lines carry the number and line. StationSound's tones
 * must sit on the right channel for each number and join across calls with no phase jump.
 */
#include "sim/sources/station_picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sim/sources/station_sound.h"

namespace sim {
namespace {

struct Size {
  uint32_t width, height;
};

TEST(StationPicture, AFrameReadsBackAsItsNumberAtBothSizes) {
  for (Size s : {Size{720, 480}, Size{720, 576}, Size{352, 288}}) {
    for (uint32_t number : {1u, 7u, 42u, 250u, 901u, 999u}) {
      for (uint64_t frame : {0u, 37u}) {
        const auto f = StationPicture::Frame(number, frame, s.width, s.height);
        // The stride is width × 2 because each pixel takes two bytes. Frames 0 and 37 check that
        // the number reads back whichever frame it is.
        EXPECT_EQ(StationPicture::ReadNumber(f.data(), s.width, s.height, s.width * 2), number)
            << number << " at " << s.width << "x" << s.height << " frame " << frame;
      }
    }
  }
}

// What an encoder leaves: luma with noise on it still reads; a picture
// washed to grey does not read as some number.
TEST(StationPicture, ReadsThroughNoiseAndRefusesAGreyFrame) {
  const uint64_t seed = 34;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  const uint32_t w = 720, h = 576;
  const auto f = StationPicture::Frame(13, 5, w, h);
  std::vector<uint8_t> luma(size_t{w} * h);
  // Only the even bytes are luma. Noise of ±20 is added and clamped to 0..255, so 250 + 20 reads
  // as 255.
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t(std::clamp(f[2 * i] + noise(random), 0, 255));
  EXPECT_EQ(StationPicture::ReadNumberFromLuma(luma.data(), w, h, w), 13u) << "seed " << seed;
  std::vector<uint8_t> grey(luma.size(), 128);
  EXPECT_FALSE(StationPicture::ReadNumberFromLuma(grey.data(), w, h, w).has_value());
}

TEST(StationPicture, OnlyTheBarsMoveFromFrameToFrame) {
  const uint32_t w = 720, h = 480;
  const auto a = StationPicture::Frame(3, 10, w, h), b = StationPicture::Frame(3, 11, w, h);
  // The bars begin at row 10 × (h / 16). For h = 480 that is row 300, byte 300 × 720 × 2 = 432000,
  // and everything above it must match between consecutive frames.
  const size_t barsTop = size_t{10} * (h / 16) * w * 2;
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + barsTop, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + barsTop, a.end(), b.begin() + barsTop));
  // The bars come back after a whole turn.
  const auto c = StationPicture::Frame(3, 10 + w / StationPicture::kBarStep, w, h);
  EXPECT_EQ(a, c);
  // Identical buffers have zero error, so Psnr comes out infinite.
  EXPECT_TRUE(std::isinf(StationPicture::Psnr(a.data(), c.data(), a.size())));
  // Another station's picture is far off.
  const auto other = StationPicture::Frame(4, 10, w, h);
  EXPECT_LT(StationPicture::Psnr(a.data(), other.data(), a.size()), 25.0);
}

TEST(StationPicture, VbiLinesCarryNumberAndLine) {
  // 1440 bytes is one 720-pixel line at two bytes a pixel.
  uint8_t line[1440];
  StationPicture::VbiLine(901, 17, line, sizeof line);
  uint32_t number = 0, index = 0;
  ASSERT_TRUE(StationPicture::ReadVbiLine(line, sizeof line, &number, &index));
  EXPECT_EQ(number, 901u);
  EXPECT_EQ(index, 17u);
  // A flat line holds no code, so the read must fail rather than report a number.
  std::fill(std::begin(line), std::end(line), 16);
  EXPECT_FALSE(StationPicture::ReadVbiLine(line, sizeof line, &number, &index));
}

TEST(StationSound, EachStationHasItsOwnToneOnEachChannel) {
  constexpr uint32_t kFrames = 4800;  // 100 ms
  std::vector<int16_t> pcm(2 * kFrames);
  for (uint32_t n = 1; n <= 14; ++n) {
    StationSound::Frames(n, 12345, kFrames, pcm.data());
    EXPECT_GT(StationSound::ToneShare(pcm.data(), kFrames, 0, StationSound::LeftHz(n)), 0.95) << n;
    EXPECT_GT(StationSound::ToneShare(pcm.data(), kFrames, 1, StationSound::RightHz(n)), 0.95) << n;
    // LeftHz(n + 1) is 100 Hz above LeftHz(n), for example 600 against 500 Hz for n = 1, so a
    // neighbouring station's tone must be absent.
    EXPECT_LT(StationSound::ToneShare(pcm.data(), kFrames, 0, StationSound::LeftHz(n + 1)), 0.01) << n;
    // With the left tone missing from the right channel, the channels are known not to be swapped;
    // for n = 1 left is 500 Hz and right is 750 Hz.
    EXPECT_LT(StationSound::ToneShare(pcm.data(), kFrames, 1, StationSound::LeftHz(n)), 0.01) << n;
  }
}

TEST(StationSound, BlocksJoinWithoutAPhaseJump) {
  std::vector<int16_t> whole(2 * 3000), parts(2 * 3000);
  StationSound::Frames(5, 47000, 3000, whole.data());
  StationSound::Frames(5, 47000, 1000, parts.data());
  // These are frames 48000..49999, where Frames wraps its phase index to 0 at kRate. 1000 stereo
  // frames are 2000 samples, hence the offset.
  StationSound::Frames(5, 48000, 2000, parts.data() + 2000);  // across the second boundary
  EXPECT_EQ(whole, parts);
}

}  // namespace
}  // namespace sim
