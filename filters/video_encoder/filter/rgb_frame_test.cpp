// RGB input pictures against a model of their own: white and black, the
// per-pixel conversion, bottom-up lines, padding right and below, the 2:1
// chroma filters of both sitings (horizontal, progressive vertical and
// field by field), 4:4:4 unfiltered, the scratch buffers a pool cannot get,
// samples too short for their picture, and two threads loading pictures of
// one pool at once (the filter's streaming and compensation threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filters/video_encoder/engine/mpeg_encoder_exception.h"
#include "filters/video_encoder/filter/tessel_frame.h"
#include "filters/video_encoder/filter/testing/fake_sample.h"

namespace {

// A sample over a buffer of its own.
class BufferSample final : public video_filter_test::FakeSampleBase {
 public:
  explicit BufferSample(size_t size) : bytes(size) {}
  HRESULT GetPointer(BYTE** buffer) override {
    if (failPointer) return E_POINTER;
    *buffer = bytes.data();
    return S_OK;
  }
  LONG GetSize() override { return static_cast<LONG>(bytes.size()); }
  LONG GetActualDataLength() override { return static_cast<LONG>(bytes.size()); }
  std::vector<BYTE> bytes;
  bool failPointer = false;
};

BITMAPINFOHEADER RgbHeader(LONG w, LONG h, WORD bits) {
  BITMAPINFOHEADER b{};
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biBitCount = bits;
  b.biSizeImage = static_cast<DWORD>(((w * bits + 31) / 32) * 4 * (h < 0 ? -h : h));
  return b;
}

// Parameters of a picture; chroma 3 (4:4:4, which no profile allows the
// engine) is set by hand after validation.
MEncoderParameters Params(int w, int h, int chroma, bool mpeg1) {
  MEncoderParameters p;
  p.horizontal_size = w;
  p.vertical_size = h;
  p.mpeg1 = mpeg1 ? 1 : 0;
  p.chroma_format = chroma == 2 ? 2 : 1;
  if (chroma == 2) p.profile = 1;
  p.Validate();
  if (chroma == 3) {
    p.chroma_format = 3;
    p.chroma_width = p.coded_width;
    p.chroma_height = static_cast<uint32_t>(p.coded_height);
  }
  return p;
}

// ---- The model ------------------------------------------------------------
// A plane of ints, rows of `w`.
struct Plane {
  int w = 0, h = 0;
  std::vector<int> v;
  Plane(int width, int height) : w(width), h(height), v(static_cast<size_t>(width) * height) {}
  int& at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
  int at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

int Clip255(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Filter taps by offset from the output's centre sample.
struct Tap {
  int offset, weight;
};
const std::vector<Tap> kCoSited = {{-5, 22}, {-3, -52}, {-1, 159}, {0, 256}, {1, 159}, {3, -52}, {5, 22}};
const std::vector<Tap> kBetween = {{-5, 5},  {-4, 11}, {-3, -21}, {-2, -37}, {-1, 70}, {0, 228},
                                   {1, 228}, {2, 70},  {3, -37},  {4, -21},  {5, 11},  {6, 5}};
// Field filter of the top field, offsets in frame lines.
const std::vector<Tap> kTopField = {{-10, 8}, {-8, 5}, {-6, -30}, {-4, -18}, {-2, 113}, {0, 242},
                                    {2, 192}, {4, 35}, {6, -38},  {8, -10},  {10, 11},  {12, 2}};

// The picture the conversion must give: Y, Cb and Cr planes of the
// picture's chroma size.
struct Expected {
  Plane y, cb, cr;
};

Expected Model(const std::vector<BYTE>& src, int bpp, LONG biHeight, int stride, int sw, int sh,
               const MEncoderParameters& p, bool progressive) {
  const int w = p.coded_width, h = p.coded_height;
  Plane y(w, h), cb(w, h), cr(w, h);
  for (int row = 0; row < h; ++row) {
    const int sy = std::min(row, sh - 1);
    const int line = biHeight > 0 ? sh - 1 - sy : sy;
    for (int x = 0; x < w; ++x) {
      const BYTE* px =
          &src[static_cast<size_t>(line) * stride + static_cast<size_t>(std::min(x, sw - 1)) * bpp];
      const double b = px[0], g = px[1], r = px[2];
      const double l = 0.299 * r + 0.587 * g + 0.114 * b;
      y.at(x, row) = static_cast<int>(l * 219 / 256 + 16.5);
      cb.at(x, row) = static_cast<int>((b - l) / 1.772 * 224 / 256 + 128.5);
      cr.at(x, row) = static_cast<int>((r - l) / 1.402 * 224 / 256 + 128.5);
    }
  }
  if (p.chroma_format == 3) return {y, cb, cr};
  const std::vector<Tap>& horizontal = p.mpeg1 ? kBetween : kCoSited;
  auto decimateRows = [&](const Plane& in) {
    Plane out(w / 2, h);
    for (int row = 0; row < h; ++row)
      for (int k = 0; k < w / 2; ++k) {
        int sum = 0;
        for (const Tap& t : horizontal) sum += t.weight * in.at(std::clamp(2 * k + t.offset, 0, w - 1), row);
        out.at(k, row) = Clip255((sum + 256) >> 9);
      }
    return out;
  };
  auto decimateColumns = [&](const Plane& in) {
    Plane out(in.w, h / 2);
    for (int x = 0; x < in.w; ++x)
      for (int line = 0; line < h / 2; ++line) {
        int sum = 0;
        if (progressive) {
          for (const Tap& t : kBetween) sum += t.weight * in.at(x, std::clamp(2 * line + t.offset, 0, h - 1));
        } else {
          // Output line 2m + f from field f's lines, centred on frame line
          // 4m + f, clamped within the field.
          const int f = line & 1, centre = 4 * (line / 2) + f, fieldLines = h / 2;
          for (size_t i = 0; i < kTopField.size(); ++i) {
            const Tap& t = kTopField[i];
            const int weight = f == 0 ? t.weight : kTopField[kTopField.size() - 1 - i].weight;
            const int fieldIndex = std::clamp((centre + t.offset - f) / 2, 0, fieldLines - 1);
            sum += weight * in.at(x, 2 * fieldIndex + f);
          }
        }
        out.at(x, line) = Clip255((sum + 256) >> 9);
      }
    return out;
  };
  Plane hcb = decimateRows(cb), hcr = decimateRows(cr);
  if (p.chroma_format == 2) return {y, hcb, hcr};
  return {y, decimateColumns(hcb), decimateColumns(hcr)};
}

void ExpectPlane(const Plane& model, const uint8_t* plane, const char* name) {
  for (int row = 0; row < model.h; ++row)
    for (int x = 0; x < model.w; ++x)
      ASSERT_EQ(plane[static_cast<size_t>(row) * model.w + x], model.at(x, row))
          << name << " " << x << "," << row;
}

// ---- Tests ------------------------------------------------------------------
TEST(RgbFrame, WhiteAndBlackRgb24) {
  // Per pixel white is Y 234, Cb 128, Cr 128 and black Y 16, Cb 128, Cr
  // 128: 4:4:4 shows them unfiltered, the MPEG-1 filters (taps summing to
  // 512) keep flat chroma as it is.
  struct Case {
    const char* name;
    int chroma;
    bool mpeg1;
  } cases[] = {{"4:4:4", 3, false}, {"4:2:0 MPEG-1", 1, true}};
  for (const Case& c : cases) {
    for (const BYTE level : {BYTE{255}, BYTE{0}}) {
      SCOPED_TRACE(std::string(c.name) + (level ? " white" : " black"));
      MEncoderParameters p = Params(32, 32, c.chroma, c.mpeg1);
      MRGBFrameAllocator pool(1, &p, RgbHeader(32, 32, 24), MEDIASUBTYPE_RGB24);
      ASSERT_EQ(pool.Commit(), MS_OK);
      MTesselFrame* frame = pool.GetTesselFrame();
      BufferSample sample(32 * 32 * 3);
      std::fill(sample.bytes.begin(), sample.bytes.end(), level);
      frame->progressiveFrame = 1;
      ASSERT_EQ(frame->LoadSample(&sample), S_OK);
      const int chromaSamples = static_cast<int>(p.chroma_width) * static_cast<int>(p.chroma_height);
      EXPECT_TRUE(std::all_of(frame->planeY, frame->planeY + 32 * 32,
                              [&](uint8_t v) { return v == (level ? 234 : 16); }));
      EXPECT_TRUE(
          std::all_of(frame->planeU, frame->planeU + chromaSamples, [](uint8_t v) { return v == 128; }));
      EXPECT_TRUE(
          std::all_of(frame->planeV, frame->planeV + chromaSamples, [](uint8_t v) { return v == 128; }));
      frame->Release();
    }
  }
}

TEST(RgbFrame, ConversionAndChromaFiltersMatchTheModel) {
  struct Case {
    const char* name;
    GUID subtype;
    int bpp;
    int sw, sh;  // source (coded sizes round up to 16)
    bool topDown;
    int chroma;
    bool mpeg1, progressive;
  } cases[] = {
      {"RGB24 4:2:0 MPEG-2 interlaced, padded", MEDIASUBTYPE_RGB24, 3, 40, 30, false, 1, false, false},
      {"RGB24 4:2:0 MPEG-2 progressive", MEDIASUBTYPE_RGB24, 3, 48, 32, false, 1, false, true},
      {"RGB32 4:2:0 MPEG-1", MEDIASUBTYPE_RGB32, 4, 44, 32, false, 1, true, true},
      {"ARGB32 4:2:2 MPEG-2", MEDIASUBTYPE_ARGB32, 4, 48, 30, false, 2, false, false},
      {"RGB24 4:4:4", MEDIASUBTYPE_RGB24, 3, 34, 20, false, 3, false, true},
      {"RGB24 top-down 4:2:0", MEDIASUBTYPE_RGB24, 3, 32, 32, true, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MEncoderParameters p = Params(c.sw, c.sh, c.chroma, c.mpeg1);
    const LONG biHeight = c.topDown ? -c.sh : c.sh;
    const BITMAPINFOHEADER header = RgbHeader(c.sw, biHeight, static_cast<WORD>(8 * c.bpp));
    MRGBFrameAllocator pool(2, &p, header, c.subtype);
    ASSERT_EQ(pool.Commit(), MS_OK);
    MTesselFrame* frame = pool.GetTesselFrame();
    const int stride = RgbSourceStride(header, c.bpp);
    ASSERT_EQ(stride, ((c.sw * c.bpp + 3) / 4) * 4);
    BufferSample sample(static_cast<size_t>(stride) * c.sh);
    uint32_t seed = 2024;
    for (BYTE& b : sample.bytes) b = static_cast<BYTE>((seed = seed * 1103515245u + 12345u) >> 24);
    frame->progressiveFrame = c.progressive ? 1 : 0;
    ASSERT_EQ(frame->LoadSample(&sample), S_OK);
    const Expected e = Model(sample.bytes, c.bpp, biHeight, stride, c.sw, c.sh, p, c.progressive);
    ExpectPlane(e.y, frame->planeY, "Y");
    ExpectPlane(e.cb, frame->planeU, "Cb");
    ExpectPlane(e.cr, frame->planeV, "Cr");
    frame->Release();
  }
}

TEST(RgbFrame, TheBottomSourceLineIsThePicturesFirst) {
  MEncoderParameters p = Params(16, 16, 3, false);
  MRGBFrameAllocator pool(1, &p, RgbHeader(16, 16, 32), MEDIASUBTYPE_RGB32);
  ASSERT_EQ(pool.Commit(), MS_OK);
  MTesselFrame* frame = pool.GetTesselFrame();
  BufferSample sample(16 * 16 * 4);
  // The last line in memory is white, the rest black.
  std::fill(sample.bytes.end() - 16 * 4, sample.bytes.end(), BYTE{255});
  ASSERT_EQ(frame->LoadSample(&sample), S_OK);
  EXPECT_EQ(frame->planeY[0], 234);
  EXPECT_EQ(frame->planeY[15 * 16], 16);
  frame->Release();
}

TEST(RgbFrame, APoolWithoutItsScratchBuffersIsNotMade) {
  // Each of the three buffers missing in turn: the text, and nothing kept.
  static int failAt = 0;
  static int calls = 0;
  MScratchSource failing = [](std::size_t bytes) -> MPictureBlock {
    if (++calls == failAt) return MPictureBlock();
    return MPictureBlock(static_cast<std::uint8_t*>(::operator new[](bytes, kPlaneAlignment)));
  };
  MEncoderParameters p = Params(32, 32, 1, false);
  for (failAt = 1; failAt <= 3; ++failAt) {
    SCOPED_TRACE(failAt);
    calls = 0;
    std::string text;
    try {
      MRGBFrameAllocator pool(1, &p, RgbHeader(32, 32, 24), MEDIASUBTYPE_RGB24, failing);
    } catch (const MMpegEncoderException& e) {
      text = e.Message();
    }
    EXPECT_EQ(text, "Can't allocate memory for temp buffer");
    EXPECT_EQ(calls, failAt);
  }
  // All three there: the pool is made.
  failAt = 0;
  calls = 0;
  MRGBFrameAllocator pool(1, &p, RgbHeader(32, 32, 24), MEDIASUBTYPE_RGB24, failing);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pool.GetLayout(), MTesselFrameAllocator::Layout::kRGB24);
}

TEST(RgbFrame, ShortSamplesAreRefusedAndAPointerErrorComesBackUnchanged) {
  MEncoderParameters p = Params(32, 32, 1, false);
  MRGBFrameAllocator pool(1, &p, RgbHeader(32, 32, 24), MEDIASUBTYPE_RGB24);
  ASSERT_EQ(pool.Commit(), MS_OK);
  MTesselFrame* frame = pool.GetTesselFrame();
  EXPECT_EQ(frame->RequiredBytes(), 31 * 96 + 96);
  // No image size (allowed for uncompressed RGB): lines are whole pixel rows.
  BITMAPINFOHEADER unsized = RgbHeader(32, 32, 24);
  unsized.biSizeImage = 0;
  EXPECT_EQ(RgbSourceStride(unsized, 3), 96);
  BufferSample shortSample(32 * 96 - 1);
  EXPECT_EQ(frame->LoadSample(&shortSample), VFW_E_SAMPLE_REJECTED);
  BufferSample broken(32 * 96);
  broken.failPointer = true;
  EXPECT_EQ(frame->LoadSample(&broken), E_POINTER);
  frame->Release();
}

TEST(RgbFrame, TwoThreadsLoadingPicturesOfOnePoolGetTheirOwnPictures) {
  // Each thread loads a picture of its own content again and again, both
  // starting every round together; the scratch planes they share must never
  // mix one's chroma into the other's picture.
  constexpr int kWidth = 352, kHeight = 288, kRounds = 24;
  MEncoderParameters p = Params(kWidth, kHeight, 1, false);
  const BITMAPINFOHEADER header = RgbHeader(kWidth, kHeight, 24);
  MRGBFrameAllocator pool(2, &p, header, MEDIASUBTYPE_RGB24);
  ASSERT_EQ(pool.Commit(), MS_OK);
  MTesselFrame* frames[2] = {pool.GetTesselFrame(), pool.GetTesselFrame()};
  ASSERT_NE(frames[0], nullptr);
  ASSERT_NE(frames[1], nullptr);
  const size_t bytes = static_cast<size_t>(kWidth) * 3 * kHeight;
  const size_t chroma = static_cast<size_t>(p.chroma_width) * p.chroma_height;
  std::vector<BufferSample> samples;
  samples.emplace_back(bytes);
  samples.emplace_back(bytes);
  uint32_t seed = 77;
  for (BYTE& b : samples[0].bytes) b = static_cast<BYTE>((seed = seed * 1103515245u + 12345u) >> 24);
  std::fill(samples[1].bytes.begin(), samples[1].bytes.end(), BYTE{40});
  // What each picture is alone.
  std::vector<uint8_t> alone[2];
  for (int i = 0; i < 2; ++i) {
    frames[i]->progressiveFrame = 0;
    ASSERT_EQ(frames[i]->LoadSample(&samples[i]), S_OK);
    alone[i].assign(frames[i]->planeU, frames[i]->planeU + chroma);
    alone[i].insert(alone[i].end(), frames[i]->planeV, frames[i]->planeV + chroma);
  }
  std::mutex lock;
  std::condition_variable turn;
  int arrived = 0, round = 0;
  int wrong[2] = {0, 0};
  auto loader = [&](int i) {
    for (int r = 0; r < kRounds; ++r) {
      {
        std::unique_lock<std::mutex> guard(lock);
        if (++arrived == 2) {
          arrived = 0;
          ++round;
          turn.notify_all();
        } else {
          turn.wait(guard, [&] { return round > r; });
        }
      }
      frames[i]->LoadSample(&samples[i]);
      if (!std::equal(frames[i]->planeU, frames[i]->planeU + chroma, alone[i].begin()) ||
          !std::equal(frames[i]->planeV, frames[i]->planeV + chroma, alone[i].begin() + chroma))
        ++wrong[i];
    }
  };
  std::thread other(loader, 1);
  loader(0);
  other.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
  frames[0]->Release();
  frames[1]->Release();
}

}  // namespace
