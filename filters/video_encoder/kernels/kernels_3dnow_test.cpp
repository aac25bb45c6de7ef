// The 3DNow! inverse DCT, in a binary of its own: ctest runs it under an
// emulated AMD Phenom (qemu-x86_64 -cpu phenom), since current processors
// fault on 3DNow! instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "filters/video_encoder/kernels/cpu_info.h"
#include "filters/video_encoder/kernels/kernel_forms.h"
#include "filters/video_encoder/kernels/testing/idct_accuracy.h"
#include "filters/video_encoder/kernels/testing/kernel_models.h"

namespace {

// Tests the 3DNow! inverse DCT against its scalar model, the IEEE 1180 accuracy limits and two
// DC-only blocks. SetUp fetches the form and skips each test when the build leaves it out or the
// host lacks 3DNow!, so the test bodies call idct_ without a null check. TearDown clears the MMX
// state after every test.
class InverseDct3DNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    idct_ = InverseDct8x8_3DNowForm();
    if (!idct_) GTEST_SKIP() << "this build leaves the 3DNow! form out (VIDEO_KERNELS_3DNOW=OFF)";
    if (!(DetectCpuFeatures(HostProcessorProvider()) & CpuFlag3DNow)) {
      const char* why = std::getenv("VIDEO_KERNELS_3DNOW_SKIP");
      GTEST_SKIP() << "the processor has no 3DNow! (" << (why ? why : "run it under qemu-x86_64 -cpu phenom")
                   << ")";
    }
  }
  void TearDown() override { ClearMmxState(); }
  Dct8x8Fn idct_ = nullptr;
};

TEST_F(InverseDct3DNowTest, EqualsItsModelOnRandomBlocks) {
  std::mt19937 rng(3);
  for (int n = 0; n < 100000; ++n) {
    alignas(16) int16_t actual[64], expected[64];
    // Cycles three input kinds: the MPEG-2 coefficient range -2048..2047, any 16-bit value, and
    // sparse blocks where about one entry in eight is nonzero, in -300..300.
    const int kind = n % 3;
    for (int i = 0; i < 64; ++i) {
      const uint32_t r = rng();
      actual[i] =
          static_cast<int16_t>(kind == 0   ? static_cast<int>(r % 4096) - 2048
                               : kind == 1 ? static_cast<int16_t>(r)
                                           : ((r >> 8) % 8 == 0 ? static_cast<int>(r % 601) - 300 : 0));
    }
    std::copy(actual, actual + 64, expected);
    idct_(actual);
    // Both arrays start from the same input, so the form must match the model bit for bit, not
    // just within a tolerance.
    InverseDctSimdModel(MIdctColumnRule::ThreeDNow, expected);
    ASSERT_TRUE(std::equal(actual, actual + 64, expected)) << "block " << n;
  }
}

TEST_F(InverseDct3DNowTest, MeetsIeee1180) {
  for (const Ieee1180Range& range : kIeee1180Ranges) {
    const Ieee1180Result r = MeasureIeee1180(idct_, range);
    SCOPED_TRACE(range.name);
    EXPECT_LE(r.peakError, 1);
    EXPECT_LE(r.worstPixelMse, 0.06);
    EXPECT_LE(r.overallMse, 0.02);
    EXPECT_LE(r.worstPixelMeanError, 0.015);
    EXPECT_LE(r.overallMeanError, 0.0015);
    EXPECT_TRUE(r.zeroInZeroOut);
  }
}

TEST_F(InverseDct3DNowTest, Corners) {
  // Only the DC term is set, so every output is about one eighth of it: 64 gives 8, and 2047
  // (255.875) rounds to 256.
  alignas(16) int16_t dc[64] = {64};
  idct_(dc);
  EXPECT_TRUE(std::all_of(dc, dc + 64, [](int16_t v) { return v == 8; }));
  alignas(16) int16_t big[64] = {2047};
  idct_(big);
  EXPECT_TRUE(std::all_of(big, big + 64, [](int16_t v) { return v == 256; })) << big[0];
}

}  // namespace
