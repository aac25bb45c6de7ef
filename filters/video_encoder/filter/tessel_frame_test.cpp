// Input pictures against a scalar model of each layout: YUY2 chroma means
// (progressive pairs, interlaced line groups, truncating groups of 8 and a
// rounded tail), UYVY even-line chroma, YV12/I420 wrapped plane offsets and
// copies with padding, fill below the source, the sample-length check, and
// wrapped samples held exactly as long as their pictures.
#include "filters/video_encoder/filter/tessel_frame.h"
#include "filters/video_encoder/filter/testing/fake_sample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// A sample over a buffer of its own, counting its references.
class FakeSample final : public video_filter_test::FakeSampleBase {
 public:
  explicit FakeSample(size_t size) : bytes(size) {}
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT GetPointer(BYTE** buffer) override {
    if (failPointer) return E_POINTER;
    *buffer = bytes.data();
    return S_OK;
  }
  LONG GetSize() override { return static_cast<LONG>(bytes.size()); }
  LONG GetActualDataLength() override { return length >= 0 ? length : static_cast<LONG>(bytes.size()); }
  HRESULT SetActualDataLength(LONG l) override {
    length = l;
    return S_OK;
  }
  std::vector<BYTE> bytes;
  LONG length = -1;
  std::atomic<int> refs{1};
  bool failPointer = false;
};

BITMAPINFOHEADER Header(LONG w, LONG h, WORD bits, DWORD sizeImage) {
  BITMAPINFOHEADER b{};
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biBitCount = bits;
  b.biSizeImage = sizeImage;
  return b;
}

MEncoderParameters Params(int w, int h, int chroma = 1) {
  MEncoderParameters p;
  p.horizontal_size = w;
  p.vertical_size = h;
  p.chroma_format = chroma;
  if (chroma != 1) p.profile = 1;  // 4:2:2 needs the 4:2:2 profile
  p.Validate();
  return p;
}

// Scalar model of the packed 4:2:2 -> 4:2:0 chroma of one output sample.
int ModelChroma(const std::vector<BYTE>& src, int stride, int sw, int k, int a, int b, int offset) {
  const int round = 2 * k < (sw & ~7) ? 0 : 1;
  return (src[a * stride + 4 * k + offset] + src[b * stride + 4 * k + offset] + round) >> 1;
}

struct Yuy2Case {
  const char* name;
  int width, height;  // source
  bool progressive;
};

TEST(TesselFrame, Yuy2ToPlanar420MatchesTheModel) {
  const Yuy2Case cases[] = {
      {"720x480 interlaced", 720, 480, false},
      {"720x480 progressive", 720, 480, true},
      {"716x480 interlaced (rounded tail)", 716, 480, false},
      {"352x270 progressive (padded below)", 352, 270, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MEncoderParameters p = Params(c.width, c.height);
    const int stride = 2 * c.width;
    MTesselFrameAllocator pool(2, &p, MTesselFrameAllocator::Layout::kYUY2,
                               Header(c.width, c.height, 16, static_cast<DWORD>(stride * c.height)));
    ASSERT_EQ(pool.Commit(), MS_OK);
    MTesselFrame* frame = pool.GetTesselFrame();
    FakeSample sample(static_cast<size_t>(stride) * c.height);
    uint32_t seed = 12345;
    for (auto& b : sample.bytes) b = static_cast<BYTE>((seed = seed * 1103515245u + 12345u) >> 24);
    frame->progressiveFrame = c.progressive ? 1 : 0;
    ASSERT_EQ(frame->LoadSample(&sample), S_OK);
    const int w = p.coded_width, h = p.coded_height, cw = w / 2;
    const auto& src = sample.bytes;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int expected = y >= c.height ? 0
                             : x < c.width ? src[y * stride + 2 * x]
                                           : src[y * stride + 2 * (c.width - 2)];
        ASSERT_EQ(frame->planeY[y * w + x], expected) << x << "," << y;
      }
    for (int line = 0; line < h / 2; ++line) {
      int a = c.progressive ? 2 * line : 4 * (line / 2) + (line & 1);
      int b = c.progressive ? a + 1 : a + 2;
      if (b >= c.height) b = a;
      for (int k = 0; k < cw; ++k) {
        int u = 128, v = 128;
        if (a < c.height) {
          const int kk = std::min(k, c.width / 2 - 1);
          const bool tail = k >= c.width / 2;
          u = tail ? (src[a * stride + 4 * kk + 1] + src[b * stride + 4 * kk + 1] + 1) >> 1
                   : ModelChroma(src, stride, c.width, k, a, b, 1);
          v = tail ? (src[a * stride + 4 * kk + 3] + src[b * stride + 4 * kk + 3] + 1) >> 1
                   : ModelChroma(src, stride, c.width, k, a, b, 3);
        }
        ASSERT_EQ(frame->planeU[line * cw + k], u) << k << "," << line;
        ASSERT_EQ(frame->planeV[line * cw + k], v) << k << "," << line;
      }
    }
    frame->Release();
  }
}

TEST(TesselFrame, ChromaMeansTruncateInGroupsOfEightAndRoundTheRest) {
  // Lines combined with chroma 100 and 101: 100 where groups of 8 truncate,
  // 101 in the last 4 pixels of a 716-pixel line.
  MEncoderParameters p = Params(716, 480);
  const int stride = 2 * 716;
  MTesselFrameAllocator pool(1, &p, MTesselFrameAllocator::Layout::kYUY2, Header(716, 480, 16, stride * 480));
  ASSERT_EQ(pool.Commit(), MS_OK);
  MTesselFrame* frame = pool.GetTesselFrame();
  FakeSample sample(static_cast<size_t>(stride) * 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 716; x += 2) {
      sample.bytes[y * stride + 2 * x + 1] = static_cast<BYTE>(y % 4 < 2 ? 100 : 101);
      sample.bytes[y * stride + 2 * x + 3] = static_cast<BYTE>(y % 4 < 2 ? 100 : 101);
    }
  frame->progressiveFrame = 0;  // lines 0 and 2 combine: 100 and 101
  ASSERT_EQ(frame->LoadSample(&sample), S_OK);
  EXPECT_EQ(frame->planeU[0], 100);
  EXPECT_EQ(frame->planeU[355], 100);  // pixels 704..711: a whole group of 8
  EXPECT_EQ(frame->planeU[356], 101);  // pixels 712..715: the rounded tail
  EXPECT_EQ(frame->planeU[357], 101);
  EXPECT_EQ(frame->planeU[359], 101);  // padding repeats the last mean
  frame->Release();
}

TEST(TesselFrame, UyvyTakesChromaFromEvenLinesOnly) {
  MEncoderParameters p = Params(64, 64);
  MTesselFrameAllocator pool(1, &p, MTesselFrameAllocator::Layout::kUYVY, Header(64, 64, 16, 64 * 64 * 2));
  ASSERT_EQ(pool.Commit(), MS_OK);
  MTesselFrame* frame = pool.GetTesselFrame();
  FakeSample sample(64 * 64 * 2);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 32; ++x) {
      BYTE* q = &sample.bytes[y * 128 + 4 * x];
      q[0] = static_cast<BYTE>(y % 2 ? 250 : 10 + y);  // U
      q[1] = static_cast<BYTE>(x);                     // Y0
      q[2] = static_cast<BYTE>(y % 2 ? 250 : 20 + y);  // V
      q[3] = static_cast<BYTE>(x + 100);               // Y1
    }
  ASSERT_EQ(frame->LoadSample(&sample), S_OK);
  EXPECT_EQ(frame->planeY[5 * 64 + 0], 0);
  EXPECT_EQ(frame->planeY[5 * 64 + 1], 100);
  for (int line = 0; line < 32; ++line) {
    EXPECT_EQ(frame->planeU[line * 32], 10 + 2 * line);
    EXPECT_EQ(frame->planeV[line * 32 + 7], 20 + 2 * line);
  }
  frame->Release();
}

TEST(TesselFrame, WrappedPlanesSitAtTheirOffsetsAndHoldTheSample) {
  MEncoderParameters p = Params(720, 480);
  for (const bool yv12 : {true, false}) {
    SCOPED_TRACE(yv12 ? "YV12" : "I420");
    MTesselFrameAllocator pool(
        2, &p, yv12 ? MTesselFrameAllocator::Layout::kYV12 : MTesselFrameAllocator::Layout::kI420,
        Header(720, 480, 12, 720 * 480 * 3 / 2));
    ASSERT_EQ(pool.Commit(), MS_OK);
    FakeSample sample(720 * 480 * 3 / 2);
    MTesselFrame* frame = pool.GetTesselFrame();
    ASSERT_EQ(frame->LoadSample(&sample), S_OK);
    BYTE* base = sample.bytes.data();
    EXPECT_EQ(frame->planeY, base);
    EXPECT_EQ(frame->planeV, base + (yv12 ? 345600 : 432000));
    EXPECT_EQ(frame->planeU, base + (yv12 ? 432000 : 345600));
    EXPECT_EQ(sample.refs, 2);
    // A second holder (a later picture predicting from it) keeps it too.
    frame->AddRef();
    EXPECT_EQ(sample.refs, 3);
    frame->Release();
    EXPECT_EQ(sample.refs, 2);
    EXPECT_EQ(pool.FreeCount(), 1);
    frame->Release();  // the last reference: the sample goes back upstream
    EXPECT_EQ(sample.refs, 1);
    EXPECT_EQ(pool.FreeCount(), 2);
  }
}

TEST(TesselFrame, APictureBackInItsPoolNoLongerHoldsItsSample) {
  // The last sample stays held elsewhere (as the compensation thread keeps
  // it) when the picture goes back; the picture must not release it again
  // when its next use ends before a sample was loaded.
  MEncoderParameters p = Params(720, 480);
  MTesselFrameAllocator pool(1, &p, MTesselFrameAllocator::Layout::kYV12,
                             Header(720, 480, 12, 720 * 480 * 3 / 2));
  ASSERT_EQ(pool.Commit(), MS_OK);
  FakeSample kept(720 * 480 * 3 / 2);
  MTesselFrame* frame = pool.GetTesselFrame();
  ASSERT_EQ(frame->LoadSample(&kept), S_OK);
  kept.AddRef();  // another holder
  frame->Release();
  kept.Release();  // upstream is done with it
  ASSERT_EQ(kept.refs, 1);

  struct Refusal {
    const char* name;
    size_t size;
    bool failPointer;
    HRESULT expected;
  } refusals[] = {{"short sample", 100, false, VFW_E_SAMPLE_REJECTED},
                  {"GetPointer fails", 720 * 480 * 3 / 2, true, E_POINTER}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    MTesselFrame* again = pool.GetTesselFrame();
    ASSERT_EQ(again, frame);
    EXPECT_EQ(again->planeY, nullptr);
    FakeSample refused(r.size);
    refused.failPointer = r.failPointer;
    EXPECT_EQ(again->LoadSample(&refused), r.expected);
    again->AddRef();
    again->Release();
    again->Release();
    EXPECT_EQ(kept.refs, 1);
    EXPECT_EQ(refused.refs, 1);
  }
  EXPECT_EQ(pool.FreeCount(), 1);
}

// A bitmap narrower than the picture its type announces: lines are a whole
// source line apart, never overlapping, and nothing past the sample is read.
TEST(TesselFrame, SourceLinesAreNeverShorterThanThePicturesSourceWidth) {
  MEncoderParameters p = Params(720, 480);
  MTesselFrameAllocator pool(1, &p, MTesselFrameAllocator::Layout::kYV12Copy, Header(704, 480, 12, 0));
  ASSERT_EQ(pool.Commit(), MS_OK);
  MTesselFrame* frame = pool.GetTesselFrame();
  EXPECT_EQ(frame->RequiredBytes(), 720 * 480 * 3 / 2);
  FakeSample sample(720 * 480 * 3 / 2);
  for (size_t i = 0; i < sample.bytes.size(); ++i) sample.bytes[i] = static_cast<BYTE>(i / 720 + i % 7);
  ASSERT_EQ(frame->LoadSample(&sample), S_OK);
  EXPECT_EQ(std::memcmp(frame->planeY, sample.bytes.data(), 720 * 480), 0);
  const BYTE* chroma = sample.bytes.data() + 720 * 480;
  for (int line = 0; line < 240; ++line) {
    EXPECT_EQ(std::memcmp(frame->planeV + line * 360, chroma + line * 360, 360), 0) << line;
    EXPECT_EQ(std::memcmp(frame->planeU + line * 360, chroma + 720 * 480 / 4 + line * 360, 360), 0) << line;
  }
  frame->Release();

  // Packed 4:2:2 likewise, whatever the image size says.
  MTesselFrameAllocator packed(1, &p, MTesselFrameAllocator::Layout::kYUY2,
                               Header(704, 480, 16, 704 * 2 * 480));
  ASSERT_EQ(packed.Commit(), MS_OK);
  frame = packed.GetTesselFrame();
  EXPECT_EQ(frame->RequiredBytes(), 1440 * 480);
  FakeSample yuy2(1440 * 480);
  for (size_t i = 0; i < yuy2.bytes.size(); ++i) yuy2.bytes[i] = static_cast<BYTE>(i / 1440 + i % 5);
  frame->progressiveFrame = 1;
  ASSERT_EQ(frame->LoadSample(&yuy2), S_OK);
  for (int y : {1, 479}) EXPECT_EQ(frame->planeY[y * 720 + 3], yuy2.bytes[y * 1440 + 6]) << y;
  frame->Release();
}

TEST(TesselFrame, CopiesPadRightAndBelow) {
  // 704 x 476 YV12 into a 704 x 480 picture: lines 476..479 repeat line 475.
  MEncoderParameters p = Params(704, 476);
  ASSERT_EQ(p.coded_height, 480);
  MTesselFrameAllocator pool(1, &p, MTesselFrameAllocator::Layout::kYV12Copy, Header(704, 476, 12, 0));
  ASSERT_EQ(pool.Commit(), MS_OK);
  MTesselFrame* frame = pool.GetTesselFrame();
  FakeSample sample(704 * 476 * 3 / 2);
  for (size_t i = 0; i < sample.bytes.size(); ++i) sample.bytes[i] = static_cast<BYTE>(i * 7 / 704);
  ASSERT_EQ(frame->LoadSample(&sample), S_OK);
  EXPECT_EQ(std::memcmp(frame->planeY, sample.bytes.data(), 704 * 476), 0);
  for (int y = 476; y < 480; ++y)
    EXPECT_EQ(std::memcmp(frame->planeY + y * 704, sample.bytes.data() + 475 * 704, 704), 0);
  // YV12: Cr first after Y.
  EXPECT_EQ(std::memcmp(frame->planeV, sample.bytes.data() + 704 * 476, 352), 0);
  EXPECT_EQ(std::memcmp(frame->planeU, sample.bytes.data() + 704 * 476 + 704 * 476 / 4, 352), 0);
  frame->Release();
}

TEST(TesselFrame, ShortSamplesAreRefusedWithNothingRead) {
  MEncoderParameters p = Params(720, 480);
  for (auto layout : {MTesselFrameAllocator::Layout::kYUY2, MTesselFrameAllocator::Layout::kYV12,
                      MTesselFrameAllocator::Layout::kYV12Copy}) {
    MTesselFrameAllocator pool(1, &p, layout, Header(720, 480, 16, 720 * 480 * 2));
    ASSERT_EQ(pool.Commit(), MS_OK);
    MTesselFrame* frame = pool.GetTesselFrame();
    FakeSample sample(100);
    EXPECT_EQ(frame->LoadSample(&sample), VFW_E_SAMPLE_REJECTED);
    EXPECT_EQ(sample.refs, 1);
    sample.failPointer = true;
    EXPECT_EQ(frame->LoadSample(&sample), E_POINTER);
    frame->Release();
  }
  // A stride larger than the line: the header's image size says so.
  BITMAPINFOHEADER padded = Header(720, 480, 16, 1536 * 480);
  EXPECT_EQ(PackedSourceStride(padded), 1536);
  EXPECT_EQ(PackedSourceStride(Header(720, 480, 16, 0)), 1440);
  // An image size that is no whole number of 32-bit words per line: bitmap
  // lines are whole words, so the stride is rounded up to the next one.
  EXPECT_EQ(PackedSourceStride(Header(720, 480, 16, 1441 * 480)), 1444);
  EXPECT_EQ(PackedSourceStride(Header(720, 480, 16, 1443 * 480 + 479)), 1444);
}

}  // namespace
