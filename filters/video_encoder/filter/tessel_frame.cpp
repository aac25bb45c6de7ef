/*
 * Builds engine pictures of the coded size from DirectShow media samples in one of three ways:
 * wrapping a planar sample's buffer in place, copying planar planes with right and bottom padding,
 * or converting packed YUY2/UYVY or RGB into planar Y, Cb and Cr. Each picture gets its memory
 * through Allocate, which calls AllocateBlock once and, for the copying and converting classes,
 * fixes the source width, height, stride and chroma format. LoadSample checks the sample's length
 * against RequiredBytes before it reads the sample. The pools create pictures by layout, and
 * PutFrame calls Recycled so that a wrapped picture drops its sample pointer. RGB pictures of one
 * pool convert through the pool's shared scratch planes while holding its scratch lock.
 */
#include "filters/video_encoder/filter/tessel_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "filters/video_encoder/engine/mpeg_encoder_exception.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Allocates size bytes aligned to kPlaneAlignment without throwing and zeroes them; on failure the
// block is empty, which callers test with !block.
MPictureBlock NewBlock(std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(::operator new[](size, kPlaneAlignment, std::nothrow));
  if (block != nullptr) std::memset(block, 0, size);
  return MPictureBlock(block);
}

// The sample's buffer when it holds at least `required` bytes.
HRESULT SampleBytes(IMediaSample* sample, LONG required, BYTE** data) {
  // A failing GetPointer is passed on unchanged; a null buffer or an actual data length below
  // required is rejected, so no LoadSample reads past the data.
  const HRESULT hr = sample->GetPointer(data);
  if (FAILED(hr)) return hr;
  if (*data == nullptr || sample->GetActualDataLength() < required) return VFW_E_SAMPLE_REJECTED;
  return S_OK;
}

}  // namespace

// Example: biWidth 361, biSizeImage 0 gives stride 0, below the 722-byte line, so the result is
// 724; biWidth 720 with biSizeImage 691200 and height 480 gives 1440.
int32_t PackedSourceStride(const BITMAPINFOHEADER& header) {
  // A negative biHeight marks a top-down bitmap, hence the absolute value; a height of 0 skips the
  // division and falls back to the line length.
  const int64_t height = std::llabs(static_cast<int64_t>(header.biHeight));
  // Two bytes per pixel in packed 4:2:2; a negative width counts as 0.
  const int64_t line = 2 * static_cast<int64_t>(std::max<LONG>(header.biWidth, 0));
  int64_t stride = height > 0 ? (static_cast<int64_t>(header.biSizeImage) / height + 3) & ~int64_t{3} : 0;
  if (stride < line) stride = (line + 3) & ~int64_t{3};
  // Clamped so that the stride fits an int32_t.
  return static_cast<int32_t>(std::min<int64_t>(stride, 0x7FFFFFFF));
}

// One block holds 16 bytes of lead, the Y, U and V planes (when wanted), 40 bytes per macroblock
// for the records, and 16 bytes of tail. Example, 720x480 4:2:0: 345600 + 2 * 86400 + 1350 * 40 +
// 32 = 572432 bytes.
HRESULT MTesselFrame::AllocateBlock(const MEncoderParameters* params, bool withPlanes) {
  // A picture is allocated at most once; a second call leaves the first block in place.
  if (block_) return E_UNEXPECTED;
  const std::size_t luma = static_cast<std::size_t>(params->coded_width) * params->coded_height;
  const std::size_t chroma = static_cast<std::size_t>(params->chroma_width) * params->chroma_height;
  const std::size_t records = static_cast<std::size_t>(params->mb_width) * params->mb_height * 40;
  const std::size_t planes = withPlanes ? luma + 2 * chroma : 0;
  block_ = NewBlock(planes + records + 32);
  if (!block_) return E_OUTOFMEMORY;
  // Width and height are set only after the block exists, so a failed call leaves them untouched.
  width = params->coded_width;
  height = params->coded_height;
  std::uint8_t* next = block_.get() + 16;
  if (withPlanes) {
    planeY = next;
    planeU = next + luma;
    planeV = next + luma + chroma;
    next += planes;
  }
  // The records follow the planes, or start at offset 16 when the planes live in the sample.
  macroblocks = reinterpret_cast<MMacroblockInfo*>(next);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Wrapped planar pictures
// ---------------------------------------------------------------------------
MWrappedPlanarFrame::~MWrappedPlanarFrame() {
  if (sample_ != nullptr) sample_->Release();
}

HRESULT MWrappedPlanarFrame::Allocate(const MEncoderParameters* params) {
  return AllocateBlock(params, false);
}

// 4:2:0 needs luma * 3 / 2 bytes and 4:2:2 luma * 2; for 720x480 4:2:0 that is 518400.
LONG MWrappedPlanarFrame::RequiredBytes() const {
  const int64_t luma = static_cast<int64_t>(width) * height;
  return static_cast<LONG>(chroma422_ ? luma * 2 : luma * 3 / 2);
}

HRESULT MWrappedPlanarFrame::LoadSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  const HRESULT hr = SampleBytes(sample, RequiredBytes(), &data);
  if (FAILED(hr)) return hr;
  // One sample reference for each picture reference held now.
  const int32_t references = referenceCount.load();
  for (int32_t i = 0; i < references; ++i) sample->AddRef();
  if (sample_ != nullptr) {
    for (int32_t i = 0; i < references; ++i) sample_->Release();
  }
  sample_ = sample;
  // Plane offsets in the sample: for 4:2:0 the chroma planes start at luma and luma * 5 / 4 (for
  // 720x480, 345600 and 432000); for 4:2:2 at luma and luma * 3 / 2.
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  uint8_t* first = data + luma;
  uint8_t* second = data + (chroma422_ ? luma * 3 / 2 : luma * 5 / 4);
  planeY = data;
  // With crFirst (YV12 and the planar 4:2:2 subtype) the first chroma plane is Cr; for I420 it is
  // Cb.
  planeV = crFirst_ ? first : second;
  planeU = crFirst_ ? second : first;
  return S_OK;
}

// Every picture reference is mirrored by one sample reference, keeping the counts equal.
std::int32_t MWrappedPlanarFrame::AddRef() {
  if (sample_ != nullptr) sample_->AddRef();
  return MFrame::AddRef();
}

std::int32_t MWrappedPlanarFrame::Release() {
  // The sample pointer stays until the picture is back in its pool
  // (Recycled), so every holder releases the sample it holds.
  if (sample_ != nullptr) sample_->Release();
  return MFrame::Release();
}

void MWrappedPlanarFrame::Recycled() {
  // Every reference this picture held on the sample is gone, but the sample
  // may live on elsewhere: a next use that ends before a load must not
  // release it again.
  sample_ = nullptr;
  // The planes pointed into the sample's buffer, so they are cleared along with the sample
  // pointer.
  planeY = planeU = planeV = nullptr;
}

// ---------------------------------------------------------------------------
// Copied planar pictures
// ---------------------------------------------------------------------------
HRESULT MPlanarCopyFrame::Allocate(const MEncoderParameters* params) {
  const HRESULT hr = AllocateBlock(params, true);
  if (FAILED(hr)) return hr;
  // The source is clipped to the coded size; CopyPadded fills the rest of the coded picture.
  sourceWidth_ = std::min(params->horizontal_size, params->coded_width);
  sourceHeight_ = std::min(params->vertical_size, params->coded_height);
  mode_ = params->chroma_format;
  // The source luma stride is biWidth rounded up to 4 bytes (718 gives 720) and at least the
  // clipped width; the chroma planes use half of it.
  stride_ = (std::max<LONG>(header_.biWidth, 0) + 3) & ~3;
  if (stride_ < sourceWidth_) stride_ = (sourceWidth_ + 3) & ~3;
  return S_OK;
}

LONG MPlanarCopyFrame::RequiredBytes() const {
  // Whole stride lines for every source line: luma stride * height plus the chroma at half stride,
  // for example 720 * 480 * 3 / 2 = 518400 for 4:2:0.
  const int64_t luma = static_cast<int64_t>(stride_) * sourceHeight_;
  return static_cast<LONG>(chroma422_ ? luma * 2 : luma * 3 / 2);
}

namespace {

// Copies a plane of w x h from a source of sw x sh (stride ss), repeating the
// last pixel of each line and the last line.
void CopyPadded(uint8_t* target, int32_t w, int32_t h, const uint8_t* source, int32_t sw, int32_t sh,
                int32_t ss) {
  // The caller guarantees sh and sw of at least 1: lines from sh on copy the target's line sh - 1,
  // which was already written, and columns from sw on repeat from[sw - 1].
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* line = target + static_cast<std::size_t>(y) * w;
    if (y >= sh) {
      std::memcpy(line, target + static_cast<std::size_t>(sh - 1) * w, static_cast<std::size_t>(w));
      continue;
    }
    const uint8_t* from = source + static_cast<std::size_t>(y) * ss;
    std::memcpy(line, from, static_cast<std::size_t>(sw));
    if (sw < w) std::memset(line + sw, from[sw - 1], static_cast<std::size_t>(w - sw));
  }
}

}  // namespace

HRESULT MPlanarCopyFrame::LoadSample(IMediaSample* sample) {
  if (mode_ != (chroma422_ ? 2 : 1)) return S_OK;
  BYTE* data = nullptr;
  const HRESULT hr = SampleBytes(sample, RequiredBytes(), &data);
  if (FAILED(hr)) return hr;
  // Empty source sizes are refused because CopyPadded needs at least one line and one pixel to
  // repeat.
  if (sourceWidth_ <= 0 || sourceHeight_ <= 0) return VFW_E_SAMPLE_REJECTED;
  CopyPadded(planeY, width, height, data, sourceWidth_, sourceHeight_, stride_);
  // Chroma of the coded size and of the source: half width, and half height only for 4:2:0.
  const int32_t cw = width / 2, ch = chroma422_ ? height : height / 2;
  const int32_t csw = sourceWidth_ / 2, csh = chroma422_ ? sourceHeight_ : sourceHeight_ / 2;
  // The chroma planes follow the luma plane in the sample, each line stride_ / 2 bytes, at a
  // quarter (4:2:0) or half (4:2:2) of the luma bytes apiece.
  const std::size_t luma = static_cast<std::size_t>(stride_) * sourceHeight_;
  const std::size_t chromaBytes = chroma422_ ? luma / 2 : luma / 4;
  const uint8_t* first = data + luma;
  const uint8_t* second = first + chromaBytes;
  CopyPadded(crFirst_ ? planeV : planeU, cw, ch, first, csw, csh, stride_ / 2);
  CopyPadded(crFirst_ ? planeU : planeV, cw, ch, second, csw, csh, stride_ / 2);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Packed 4:2:2
// ---------------------------------------------------------------------------
HRESULT MYUY2Frame::Allocate(const MEncoderParameters* params) {
  const HRESULT hr = AllocateBlock(params, true);
  if (FAILED(hr)) return hr;
  // The width is made even because each pair of pixels shares one U and one V.
  sourceWidth_ = std::min(params->horizontal_size, params->coded_width) & ~1;
  sourceHeight_ = std::min(params->vertical_size, params->coded_height);
  mode_ = params->chroma_format;
  // UYVY lines are taken as tightly packed; YUY2 takes its stride from the bitmap header.
  stride_ = uyvy_ ? 2 * sourceWidth_ : PackedSourceStride(header_);
  if (stride_ < 2 * sourceWidth_) stride_ = 2 * sourceWidth_;
  return S_OK;
}

LONG MYUY2Frame::RequiredBytes() const {
  if (sourceHeight_ <= 0) return 0;
  // The last line needs only its pixels, not a full stride: stride 1440, 480 lines, width 720
  // gives 1440 * 479 + 1440 = 691200.
  return static_cast<LONG>(static_cast<int64_t>(stride_) * (sourceHeight_ - 1) + 2 * sourceWidth_);
}

HRESULT MYUY2Frame::LoadSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  const HRESULT hr = SampleBytes(sample, RequiredBytes(), &data);
  if (FAILED(hr)) return hr;
  // mode_ is the chroma format: 1 for 4:2:0, 2 for 4:2:2.
  if (sourceWidth_ <= 0 || sourceHeight_ <= 0 || (mode_ != 1 && mode_ != 2)) return VFW_E_SAMPLE_REJECTED;
  if (uyvy_) {
    ConvertUyvy(data);
  } else {
    ConvertYuy2(data);
  }
  return S_OK;
}

namespace {

// Luma of `pixels` packed pixels (a multiple of 16 is converted 16 at a
// time, the rest one by one).
void Yuy2Luma(const BYTE* from, uint8_t* target, int32_t pixels) {
  int32_t x = 0;
#if defined(__SSE2__)
  // The mask keeps the even bytes, which hold Y in YUY2, and packus narrows the two 8-pixel halves
  // into 16 luma bytes.
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; x + 16 <= pixels; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + x),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  }
#endif
  // Finishes the remainder, or the whole line in a build without SSE2.
  for (; x < pixels; ++x) target[x] = from[2 * x];
}

// Chroma means of two packed lines: the first `truncated` pixels (a multiple
// of 8) truncate, the rest of the `pixels` round.
void Yuy2ChromaMeans(const BYTE* la, const BYTE* lb, uint8_t* u, uint8_t* v, int32_t pixels,
                     int32_t truncated) {
  int32_t x = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i one = _mm_set1_epi8(1);
  auto mean = [&](const BYTE* pa, const BYTE* pb) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb));
    // (a + b) >> 1: the rounded mean less the carried-out low bit.
    const __m128i m = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    return _mm_srli_epi16(m, 8);  // U0 V0 U1 V1 ... as 16-bit lanes
  };
  for (; x + 16 <= truncated; x += 16) {
    // Each mean covers 16 bytes, that is 8 pixels; the pack gives U and V interleaved for 16
    // pixels.
    const __m128i uv = _mm_packus_epi16(mean(la + 2 * x, lb + 2 * x), mean(la + 2 * x + 16, lb + 2 * x + 16));
    const __m128i us = _mm_and_si128(uv, low);
    const __m128i vs = _mm_srli_epi16(uv, 8);
    // The low 8 bytes of each pack hold the 8 U (or V) samples of the 16 pixels.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(us, us));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vs, vs));
  }
#endif
  // Starts at the first pair the SIMD loop left; pairs inside truncated round down, later ones
  // round up, so both builds give the same bytes. Example: width 20, truncated 16: SIMD covers
  // pixels 0..15, this loop pairs 8 and 9 with round 1.
  for (int32_t k = x / 2; k < pixels / 2; ++k) {
    const int round = 2 * k < truncated ? 0 : 1;
    u[k] = static_cast<uint8_t>((la[4 * k + 1] + lb[4 * k + 1] + round) >> 1);
    v[k] = static_cast<uint8_t>((la[4 * k + 3] + lb[4 * k + 3] + round) >> 1);
  }
}

}  // namespace

void MYUY2Frame::ConvertYuy2(const BYTE* source) {
  const int32_t w = width, h = height, sw = sourceWidth_, sh = sourceHeight_;
  const int32_t cw = w / 2;
  // Example: width 718 gives 712.
  const int32_t truncated = sw & ~7;  // converted in groups of 8 with truncating means
  auto line = [&](int32_t y) { return source + static_cast<std::size_t>(y) * stride_; };
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* target = planeY + static_cast<std::size_t>(y) * w;
    if (y >= sh) {
      // Lines below the source get luma 0.
      std::memset(target, 0, static_cast<std::size_t>(w));
      continue;
    }
    const BYTE* from = line(y);
    Yuy2Luma(from, target, sw);
    // Pairs past the source repeat the first luma sample of the last pair.
    if (sw < w) std::memset(target + sw, from[2 * (sw - 2)], static_cast<std::size_t>(w - sw));
  }

  // Averages the chroma of lines a and b; a line a past the source gives neutral 128, and b past
  // the source is replaced by a.
  auto chromaLine = [&](uint8_t* u, uint8_t* v, int32_t a, int32_t b) {
    if (a >= sh) {
      std::memset(u, 128, static_cast<std::size_t>(cw));
      std::memset(v, 128, static_cast<std::size_t>(cw));
      return;
    }
    const BYTE* la = line(a);
    const BYTE* lb = line(b < sh ? b : a);
    Yuy2ChromaMeans(la, lb, u, v, sw, truncated);
    // The rounded mean of the last pair fills every chroma column past the source.
    const int32_t last = sw / 2 - 1;
    const auto lastU = static_cast<uint8_t>((la[4 * last + 1] + lb[4 * last + 1] + 1) >> 1);
    const auto lastV = static_cast<uint8_t>((la[4 * last + 3] + lb[4 * last + 3] + 1) >> 1);
    for (int32_t k = sw / 2; k < cw; ++k) {
      u[k] = lastU;
      v[k] = lastV;
    }
  };
  // 4:2:2 passes each line with itself, so the mean is that line's own chroma.
  if (mode_ == 2) {
    for (int32_t y = 0; y < h; ++y) {
      chromaLine(planeU + static_cast<std::size_t>(y) * cw, planeV + static_cast<std::size_t>(y) * cw, y, y);
    }
    return;
  }
  for (int32_t c = 0; c < h / 2; ++c) {
    int32_t a, b;
    if (progressiveFrame) {
      a = 2 * c;
      b = a + 1;
    } else {
      // Lines 4g and 4g + 2 give chroma line 2g; 4g + 1 and 4g + 3 line 2g + 1.
      a = 4 * (c / 2) + (c & 1);
      // Example: c = 3 gives a = 5 and b = 7, both odd lines of the bottom field.
      b = a + 2;
    }
    chromaLine(planeU + static_cast<std::size_t>(c) * cw, planeV + static_cast<std::size_t>(c) * cw, a, b);
  }
}

void MYUY2Frame::ConvertUyvy(const BYTE* source) {
  const int32_t w = width, h = height, sw = sourceWidth_, sh = sourceHeight_;
  const int32_t cw = w / 2;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* target = planeY + static_cast<std::size_t>(y) * w;
    // Lines past the source repeat the last source line; in UYVY the Y samples sit at the odd
    // bytes.
    const BYTE* from = source + static_cast<std::size_t>(std::min(y, sh - 1)) * stride_;
    for (int32_t x = 0; x < sw; ++x) target[x] = from[2 * x + 1];
    // Columns past the source repeat Y0 of the last pair.
    for (int32_t x = sw; x < w; ++x) target[x] = from[2 * (sw - 2) + 1];
  }
  const int32_t ch = mode_ == 2 ? h : h / 2;
  for (int32_t c = 0; c < ch; ++c) {
    // 4:2:0 takes the chroma of the even lines only.
    const int32_t y = std::min(mode_ == 2 ? c : 2 * c, sh - 1);
    const BYTE* from = source + static_cast<std::size_t>(y) * stride_;
    uint8_t* u = planeU + static_cast<std::size_t>(c) * cw;
    uint8_t* v = planeV + static_cast<std::size_t>(c) * cw;
    for (int32_t k = 0; k < sw / 2; ++k) {
      // U is at byte 4k and V at 4k + 2 of each pair.
      u[k] = from[4 * k];
      v[k] = from[4 * k + 2];
    }
    for (int32_t k = sw / 2; k < cw; ++k) {
      // Chroma columns past the source repeat the last source pair.
      u[k] = u[sw / 2 - 1];
      v[k] = v[sw / 2 - 1];
    }
  }
}

// ---------------------------------------------------------------------------
// Packed RGB
// ---------------------------------------------------------------------------
int32_t RgbSourceStride(const BITMAPINFOHEADER& header, int32_t bytesPerPixel) {
  // Same rule as PackedSourceStride with bytesPerPixel per pixel; for RGB24 at width 720 a line is
  // 2160 bytes.
  const int64_t height = std::llabs(static_cast<int64_t>(header.biHeight));
  const int64_t line = static_cast<int64_t>(bytesPerPixel) * std::max<LONG>(header.biWidth, 0);
  int64_t stride = height > 0 ? (static_cast<int64_t>(header.biSizeImage) / height + 3) & ~int64_t{3} : 0;
  if (stride < line) stride = (line + 3) & ~int64_t{3};
  return static_cast<int32_t>(std::min<int64_t>(stride, 0x7FFFFFFF));
}

MRGBFrame::MRGBFrame(MRGBFrameAllocator* owner, const BITMAPINFOHEADER& header, int32_t bytesPerPixel)
    : MTesselFrame(owner), pool_(owner), header_(header), bytesPerPixel_(bytesPerPixel) {}

HRESULT MRGBFrame::Allocate(const MEncoderParameters* params) {
  const HRESULT hr = AllocateBlock(params, true);
  if (FAILED(hr)) return hr;
  sourceWidth_ = std::min(params->horizontal_size, params->coded_width);
  sourceHeight_ = std::min(params->vertical_size, params->coded_height);
  mode_ = params->chroma_format;
  // Chooses the horizontal siting of the chroma filters.
  mpeg1Siting_ = params->mpeg1 != 0;
  stride_ = RgbSourceStride(header_, bytesPerPixel_);
  // The stride never goes below a whole line of source pixels.
  if (stride_ < bytesPerPixel_ * sourceWidth_) stride_ = bytesPerPixel_ * sourceWidth_;
  return S_OK;
}

LONG MRGBFrame::RequiredBytes() const {
  if (sourceHeight_ <= 0) return 0;
  // Example: RGB24 with stride 2160, 480 lines and width 720 gives 2160 * 479 + 2160 = 1036800.
  return static_cast<LONG>(static_cast<int64_t>(stride_) * (sourceHeight_ - 1) +
                           static_cast<int64_t>(bytesPerPixel_) * sourceWidth_);
}

HRESULT MRGBFrame::LoadSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  const HRESULT hr = SampleBytes(sample, RequiredBytes(), &data);
  if (FAILED(hr)) return hr;
  // mode_ 1, 2 and 3 are 4:2:0, 4:2:2 and 4:4:4; anything else is rejected before any conversion.
  if (sourceWidth_ <= 0 || sourceHeight_ <= 0 || mode_ < 1 || mode_ > 3) return VFW_E_SAMPLE_REJECTED;
  Convert(data);
  return S_OK;
}

namespace {

uint8_t Clip(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// 2:1 decimation of one line of `n` samples into n / 2, output k centred on
// input 2k (MPEG-2, co-sited) or between 2k and 2k + 1 (MPEG-1); indices
// past either end repeat the end sample.
void DecimateLine(const uint8_t* x, int32_t n, int32_t step, uint8_t* out, int32_t outStep, bool mpeg1) {
  // Clamping the index makes samples before 0 and past n - 1 repeat the end samples.
  auto at = [&](int32_t i) {
    return static_cast<int32_t>(x[static_cast<std::ptrdiff_t>(std::clamp(i, 0, n - 1)) * step]);
  };
  for (int32_t k = 0; k < n / 2; ++k) {
    const int32_t j = 2 * k;
    int32_t sum;
    if (mpeg1) {
      // Symmetric taps about j + 0.5 whose weights total 512.
      sum = 5 * (at(j - 5) + at(j + 6)) + 11 * (at(j - 4) + at(j + 5)) - 21 * (at(j - 3) + at(j + 4)) -
            37 * (at(j - 2) + at(j + 3)) + 70 * (at(j - 1) + at(j + 2)) + 228 * (at(j) + at(j + 1));
    } else {
      // Symmetric taps centred on sample j.
      sum = 22 * (at(j - 5) + at(j + 5)) - 52 * (at(j - 3) + at(j + 3)) + 159 * (at(j - 1) + at(j + 1)) +
            256 * at(j);
    }
    // Adding 256 and shifting by 9 divides by 512 with rounding; Clip holds the result to 0..255.
    out[static_cast<std::ptrdiff_t>(k) * outStep] = Clip((sum + 256) >> 9);
  }
}

// Vertical 2:1 decimation of one field of an interlaced chroma plane: the
// field's `n` lines (every other line of the frame) into n / 2 lines of the
// same parity in the output. The top field's output sits a quarter of a
// field line higher than the bottom field's, hence the mirrored taps.
void DecimateField(const uint8_t* x, int32_t n, int32_t step, uint8_t* out, int32_t outLines, int32_t outStep,
                   bool bottom) {
  // The taps total 512; the top field weights its line j with 242 and j + 1 with 192, and the
  // bottom field reads the table reversed, giving 192 and 242.
  static constexpr int32_t kTop[12] = {8, 5, -30, -18, 113, 242, 192, 35, -38, -10, 11, 2};
  auto at = [&](int32_t i) {
    return static_cast<int32_t>(x[static_cast<std::ptrdiff_t>(std::clamp(i, 0, n - 1)) * step]);
  };
  for (int32_t m = 0; m < outLines; ++m) {
    const int32_t j = 2 * m;
    int32_t sum = 0;
    // Twelve taps over field lines j - 5 through j + 6.
    for (int32_t t = 0; t < 12; ++t) sum += (bottom ? kTop[11 - t] : kTop[t]) * at(j - 5 + t);
    out[static_cast<std::ptrdiff_t>(m) * outStep] = Clip((sum + 256) >> 9);
  }
}

}  // namespace

void MRGBFrame::Convert(const BYTE* source) {
  const int32_t w = width, h = height, sw = sourceWidth_, sh = sourceHeight_;
  // A positive biHeight means the first line in memory is the picture's bottom line.
  const bool bottomUp = header_.biHeight > 0;
  const bool direct = mode_ == 3;
  // 4:4:4 converts straight into the picture; the others share the scratch.
  std::optional<CAutoLock> scratch;
  // The lock lives in the optional until Convert returns, so it also covers the decimation through
  // ScratchHalf below.
  if (!direct) scratch.emplace(pool_->ScratchLock());
  uint8_t* cb = direct ? planeU : pool_->ScratchCb();
  uint8_t* cr = direct ? planeV : pool_->ScratchCr();
  for (int32_t y = 0; y < h; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    if (y >= sh) {
      // Lines past the source repeat the last one.
      const std::size_t last = static_cast<std::size_t>(sh - 1) * w;
      std::memcpy(planeY + row, planeY + last, static_cast<std::size_t>(w));
      std::memcpy(cb + row, cb + last, static_cast<std::size_t>(w));
      std::memcpy(cr + row, cr + last, static_cast<std::size_t>(w));
      continue;
    }
    // Bottom-up sources are read from the last line backwards.
    const BYTE* line = source + static_cast<std::size_t>(bottomUp ? sh - 1 - y : y) * stride_;
    for (int32_t x = 0; x < w; ++x) {
      if (x >= sw) {
        planeY[row + x] = planeY[row + sw - 1];
        cb[row + x] = cb[row + sw - 1];
        cr[row + x] = cr[row + sw - 1];
        continue;
      }
      // Pixels are B, G, R, with the fourth byte of 32-bit pixels ignored.
      const BYTE* p = line + static_cast<std::size_t>(x) * bytesPerPixel_;
      const double b = p[0], g = p[1], r = p[2];
      // Example: white (255, 255, 255) gives luma 255, Y = 234 and Cb = Cr = 128.
      const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
      // Truncated: the values are never negative (luma 16..234, chroma 16..240).
      planeY[row + x] = static_cast<uint8_t>(static_cast<int32_t>(luma * 219.0 / 256.0 + 16.5));
      cb[row + x] = static_cast<uint8_t>(static_cast<int32_t>((b - luma) / 1.772 * 224.0 / 256.0 + 128.5));
      cr[row + x] = static_cast<uint8_t>(static_cast<int32_t>((r - luma) / 1.402 * 224.0 / 256.0 + 128.5));
    }
  }
  // 4:4:4 already wrote full-size chroma into the picture, so no decimation follows.
  if (direct) return;
  const int32_t cw = w / 2;
  // Pass 0 decimates Cb into planeU, pass 1 Cr into planeV.
  for (int c = 0; c < 2; ++c) {
    const uint8_t* full = c == 0 ? cb : cr;
    uint8_t* target = c == 0 ? planeU : planeV;
    // 4:2:2 halves the chroma horizontally only.
    if (mode_ == 2) {
      for (int32_t y = 0; y < h; ++y) {
        DecimateLine(full + static_cast<std::size_t>(y) * w, w, 1, target + static_cast<std::size_t>(y) * cw,
                     1, mpeg1Siting_);
      }
      continue;
    }
    // 4:2:0 halves horizontally into the half-width scratch, then vertically into the picture.
    uint8_t* half = pool_->ScratchHalf();
    for (int32_t y = 0; y < h; ++y) {
      DecimateLine(full + static_cast<std::size_t>(y) * w, w, 1, half + static_cast<std::size_t>(y) * cw, 1,
                   mpeg1Siting_);
    }
    for (int32_t x = 0; x < cw; ++x) {
      if (progressiveFrame) {
        DecimateLine(half + x, h, cw, target + x, cw, true);
      } else {
        // Each field's lines into the output lines of its own parity.
        for (int32_t f = 0; f < 2; ++f) {
          // Field f starts at line f and steps two lines. Example: h = 480 gives each field 240
          // input lines and 120 output lines, written to chroma lines of parity f.
          DecimateField(half + static_cast<std::size_t>(f) * cw + x, (h - f + 1) / 2, 2 * cw,
                        target + static_cast<std::size_t>(f) * cw + x, (h / 2 - f + 1) / 2, 2 * cw, f == 1);
        }
      }
    }
  }
}

MRGBFrameAllocator::MRGBFrameAllocator(std::int32_t count, const MEncoderParameters* params,
                                       const BITMAPINFOHEADER& header, const GUID& subtype,
                                       MScratchSource source)
    : MTesselFrameAllocator(count, params,
                            subtype == MEDIASUBTYPE_RGB24    ? Layout::kRGB24
                            : subtype == MEDIASUBTYPE_ARGB32 ? Layout::kARGB32
                                                             : Layout::kRGB32,
                            header) {
  // Without a source, the scratch comes from NewBlock.
  if (source == nullptr) source = &NewBlock;
  const std::size_t plane = static_cast<std::size_t>(params->coded_width) * params->coded_height;
  // Each block is asked for only when the previous one was had, so any failure leaves half_ empty
  // and throws.
  cb_ = source(plane);
  if (cb_) cr_ = source(plane);
  if (cr_) half_ = source(plane / 2);
  if (!half_) throw MMpegEncoderException("Can't allocate memory for temp buffer");
}

MRGBFrameAllocator::~MRGBFrameAllocator() {
  // Pictures go before the scratch they share.
  DecommitAndFree();
}

MFrame* MRGBFrameAllocator::CreateFrame() {
  // RGB24 has 3 bytes per pixel; RGB32 and ARGB32 have 4.
  auto* frame = new (std::nothrow) MRGBFrame(this, header_, GetLayout() == Layout::kRGB24 ? 3 : 4);
  if (frame == nullptr) return nullptr;
  // A picture whose memory could not be had is deleted, and the pool gets null.
  if (FAILED(frame->Allocate(params_))) {
    delete frame;
    return nullptr;
  }
  return frame;
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------
MTesselFrameAllocator::MTesselFrameAllocator(std::int32_t count, const MEncoderParameters* params,
                                             Layout layout, const BITMAPINFOHEADER& header)
    : MFrameAllocator(count), params_(params), layout_(layout), header_(header) {}

MTesselFrameAllocator::~MTesselFrameAllocator() {
  DecommitAndFree();
}

// Layouts that wrap take no header; YV12 and the planar 4:2:2 subtype set crFirst, I420 does not.
MFrame* MTesselFrameAllocator::CreateFrame() {
  MTesselFrame* frame = nullptr;
  switch (layout_) {
    case Layout::kYV12:
      frame = new (std::nothrow) MYV12Frame(this, true);
      break;
    case Layout::kI420:
      frame = new (std::nothrow) MYV12Frame(this, false);
      break;
    case Layout::kYV12Copy:
      frame = new (std::nothrow) MYV12CopyFrame(this, header_, true);
      break;
    case Layout::kI420Copy:
      frame = new (std::nothrow) MYV12CopyFrame(this, header_, false);
      break;
    case Layout::kYV16:
      frame = new (std::nothrow) MYV16Frame(this);
      break;
    case Layout::kYV16Copy:
      frame = new (std::nothrow) MYV16CopyFrame(this, header_);
      break;
    case Layout::kYUY2:
      frame = new (std::nothrow) MYUY2Frame(this, header_, false);
      break;
    case Layout::kUYVY:
      frame = new (std::nothrow) MYUY2Frame(this, header_, true);
      break;
    case Layout::kRGB24:
    case Layout::kRGB32:
    case Layout::kARGB32:
      return nullptr;  // MRGBFrameAllocator makes these
  }
  if (frame == nullptr) return nullptr;
  if (FAILED(frame->Allocate(params_))) {
    delete frame;
    return nullptr;
  }
  return frame;
}

MHResult MTesselFrameAllocator::PutFrame(MFrame* frame) {
  // Recycled runs before the picture reaches the free list, so a wrapped picture handed out again
  // holds no stale sample.
  if (frame != nullptr) static_cast<MTesselFrame*>(frame)->Recycled();
  return MFrameAllocator::PutFrame(frame);
}

void MTesselFrameAllocator::DestroyFrame(MFrame* frame) {
  delete frame;
}
