/*
 * Checks the encoder's picture types on their own, with no pool involved: every picture is made
 * with a null owner. It covers the defaults of a bare MFrame, the single block that MMemFrame and
 * MPredictionFrame divide into planes, and the f_code choice of SetFCodes. Each layout test builds
 * validated parameters and computes the expected block size by hand. It then allocates once and
 * checks plane offsets and 16-byte alignment, and that a second Allocate is refused with
 * ME_UNEXPECTED.
 */
#include "filters/video_encoder/engine/frame.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "filters/video_encoder/engine/frame_allocator.h"

namespace {

// Only size, chroma format and profile are set here; Validate derives the remaining fields before
// any test reads a size.
MEncoderParameters ValidatedParameters(int width = 720, int height = 480, int chromaFormat = 1) {
  MEncoderParameters p;
  p.horizontal_size = width;
  p.vertical_size = height;
  p.chroma_format = chromaFormat;
  p.profile = 8;
  p.Validate();
  return p;
}

// True when the address is a multiple of 16; applied to every pointer taken from an allocated
// block.
bool Aligned16(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer) % 16 == 0;
}

TEST(FrameTest, NewPictureDefaults) {
  MFrame frame(nullptr);
  EXPECT_EQ(frame.referenceCount.load(), 0);
  EXPECT_EQ(frame.pictureType, kPictureI);
  EXPECT_EQ(frame.refreshRow, -1);
  EXPECT_EQ(frame.pictureStructure, 3u);
  EXPECT_EQ(frame.topFieldFirst, 1u);
  EXPECT_EQ(frame.qScaleType, 1u);
  EXPECT_EQ(frame.alternateScan, 1u);
  EXPECT_EQ(frame.planeY, nullptr);
  EXPECT_EQ(frame.reconstruction, nullptr);
}

TEST(FrameTest, MemFrameLayoutAt720x480) {
  const MEncoderParameters p = ValidatedParameters();
  // At 720 x 480 the luma plane is 345600 bytes and each 4:2:0 chroma plane 86400. The half plane
  // (86400) and quarter plane (21600) count when the second flag is set. The 45 x 30 macroblock
  // records of 40 bytes count when the first flag is set. Both sizes add 16 bytes over the
  // regions.
  EXPECT_EQ(MMemFrame::BlockSize(p, false, true), 345600u + 2 * 86400u + 86400u + 21600u + 16u);
  EXPECT_EQ(MMemFrame::BlockSize(p, true, false), 345600u + 2 * 86400u + 45u * 30u * 40u + 16u);

  MMemFrame frame(nullptr);
  ASSERT_EQ(frame.Allocate(&p, true, true), MS_OK);
  EXPECT_EQ(frame.width, 720);
  EXPECT_EQ(frame.height, 480);
  // Every region size here is a multiple of 16 (345600, 86400, 21600), so each region that follows
  // an aligned start is aligned too.
  for (const void* plane :
       {static_cast<const void*>(frame.planeY), static_cast<const void*>(frame.planeU),
        static_cast<const void*>(frame.planeV), static_cast<const void*>(frame.halfPlane),
        static_cast<const void*>(frame.quarterPlane), static_cast<const void*>(frame.macroblocks)}) {
    EXPECT_TRUE(Aligned16(plane));
  }
  // The regions lie back to back in the order Y, U, V, half, quarter, macroblocks, so each
  // difference is the size of the region before it.
  EXPECT_EQ(frame.planeU - frame.planeY, 345600);
  EXPECT_EQ(frame.planeV - frame.planeU, 86400);
  EXPECT_EQ(frame.halfPlane - frame.planeV, 86400);
  EXPECT_EQ(frame.quarterPlane - frame.halfPlane, 86400);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(frame.macroblocks) - frame.quarterPlane, 21600);
  // Fresh memory reads as zero, and the whole picture is writable.
  EXPECT_EQ(frame.planeY[0], 0);
  // Index 1349 is 45 x 30 - 1, the last macroblock record, so the array covers every macroblock of
  // the picture.
  frame.macroblocks[45 * 30 - 1].activity = 7;

  std::uint8_t* plane = nullptr;
  EXPECT_EQ(frame.GetHalfPlane(&plane), 1);
  EXPECT_EQ(plane, frame.halfPlane);
  EXPECT_EQ(frame.GetQuarterPlane(&plane), 1);
  EXPECT_EQ(plane, frame.quarterPlane);
  EXPECT_EQ(frame.Allocate(&p, true, true), ME_UNEXPECTED);
}

TEST(FrameTest, MemFrameWithoutExtras) {
  const MEncoderParameters p = ValidatedParameters(352, 288, 3);
  MMemFrame frame(nullptr);
  ASSERT_EQ(frame.Allocate(&p, false, false), MS_OK);
  EXPECT_EQ(frame.planeV - frame.planeU, 352 * 288);  // 4:4:4 chroma is full size
  EXPECT_EQ(frame.macroblocks, nullptr);
  // The output starts non-null so the test sees GetHalfPlane write null into it rather than leave
  // it untouched.
  std::uint8_t* plane = reinterpret_cast<std::uint8_t*>(1);
  EXPECT_EQ(frame.GetHalfPlane(&plane), 0);
  EXPECT_EQ(plane, nullptr);
  EXPECT_EQ(frame.GetQuarterPlane(&plane), 0);
}

TEST(FrameTest, PredictionFrameLayout) {
  const MEncoderParameters p = ValidatedParameters();
  // A prediction strip is one macroblock row of 16 lines: (720 + 2 x 360) x 16 + 16 = 23056 bytes,
  // with no half, quarter or macroblock regions.
  EXPECT_EQ(MPredictionFrame::BlockSize(p), (720u + 2 * 360u) * 16 + 16);
  MPredictionFrame frame(nullptr);
  ASSERT_EQ(frame.Allocate(&p), MS_OK);
  EXPECT_EQ(frame.width, 720);
  EXPECT_EQ(frame.height, 16);
  EXPECT_TRUE(Aligned16(frame.planeY));
  EXPECT_EQ(frame.planeU - frame.planeY, 720 * 16);
  EXPECT_EQ(frame.planeV - frame.planeU, 360 * 16);
  EXPECT_EQ(frame.macroblocks, nullptr);
  EXPECT_EQ(frame.Allocate(&p), ME_UNEXPECTED);
}

// One SetFCodes call: requested forward and backward horizontal and vertical ranges, the MPEG-1
// flag, then the f_code and stored range expected per component.
struct FCodeCase {
  std::uint32_t fx, fy, bx, by, mpeg1;
  std::uint32_t wantFcodes[4];
  std::uint32_t wantRanges[4];
};

// Each component gets the smallest f_code from 1 to 8 whose range 4 << f_code exceeds the request:
// 100 gives 5 (128), 128 gives 6 (256), 0 gives 1 (8). With the MPEG-1 flag every f_code becomes
// the largest one found (5 in the second case), while the ranges stay per component.
TEST(FrameTest, SetFCodes) {
  const FCodeCase cases[] = {
      {100, 20, 0, 7, 0, {5, 3, 1, 1}, {128, 32, 8, 8}},
      {100, 20, 0, 7, 1, {5, 5, 5, 5}, {128, 32, 8, 8}},
      {128, 127, 8, 1023, 0, {6, 5, 2, 8}, {256, 128, 16, 1024}},
      // 1024 is beyond every f_code: that component keeps what it had.
      {1024, 3, 5000, 3, 0, {9, 1, 9, 1}, {99, 8, 99, 8}},
      {1024, 3, 5000, 3, 1, {1, 1, 1, 1}, {99, 8, 99, 8}},
      // MPEG-1 with no component covered: the largest f_code found is none
      // (no caller asks for such ranges: the motion estimator's are at most
      // 256).
      {1024, 2000, 1024, 5000, 1, {0, 0, 0, 0}, {99, 99, 99, 99}},
  };
  for (const FCodeCase& c : cases) {
    MFrame frame(nullptr);
    // Seeds of 9 and 99 are values SetFCodes never stores, so any component it leaves alone shows
    // through.
    frame.motion = MotionSearchSet{9, 9, 99, 99, 9, 9, 99, 99};
    frame.SetFCodes(c.fx, c.fy, c.bx, c.by, c.mpeg1);
    const std::uint32_t got[4] = {frame.motion.forward_h_fcode, frame.motion.forward_v_fcode,
                                  frame.motion.backward_h_fcode, frame.motion.backward_v_fcode};
    const std::uint32_t ranges[4] = {frame.motion.forward_h_range, frame.motion.forward_v_range,
                                     frame.motion.backward_h_range, frame.motion.backward_v_range};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i], c.wantFcodes[i]) << "component " << i << " of (" << c.fx << ", " << c.fy << ")";
      EXPECT_EQ(ranges[i], c.wantRanges[i]) << "component " << i;
    }
  }
}

}  // namespace
