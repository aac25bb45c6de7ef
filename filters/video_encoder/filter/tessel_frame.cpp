#include "filters/video_encoder/filter/tessel_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

MPictureBlock NewBlock(std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(::operator new[](size, kPlaneAlignment, std::nothrow));
  if (block != nullptr) std::memset(block, 0, size);
  return MPictureBlock(block);
}

// The sample's buffer when it holds at least `required` bytes.
HRESULT SampleBytes(IMediaSample* sample, LONG required, BYTE** data) {
  const HRESULT hr = sample->GetPointer(data);
  if (FAILED(hr)) return hr;
  if (*data == nullptr || sample->GetActualDataLength() < required) return VFW_E_SAMPLE_REJECTED;
  return S_OK;
}

}  // namespace

int32_t PackedSourceStride(const BITMAPINFOHEADER& header) {
  const int64_t height = std::llabs(static_cast<int64_t>(header.biHeight));
  const int64_t line = 2 * static_cast<int64_t>(std::max<LONG>(header.biWidth, 0));
  int64_t stride = height > 0 ? (static_cast<int64_t>(header.biSizeImage) / height) & ~int64_t{3} : 0;
  if (stride < line) stride = (line + 3) & ~int64_t{3};
  return static_cast<int32_t>(std::min<int64_t>(stride, 0x7FFFFFFF));
}

HRESULT MTesselFrame::AllocateBlock(const MEncoderParameters* params, bool withPlanes) {
  if (block_) return E_UNEXPECTED;
  const std::size_t luma = static_cast<std::size_t>(params->coded_width) * params->coded_height;
  const std::size_t chroma = static_cast<std::size_t>(params->chroma_width) * params->chroma_height;
  const std::size_t records = static_cast<std::size_t>(params->mb_width) * params->mb_height * 40;
  const std::size_t planes = withPlanes ? luma + 2 * chroma : 0;
  block_ = NewBlock(planes + records + 32);
  if (!block_) return E_OUTOFMEMORY;
  width = params->coded_width;
  height = params->coded_height;
  std::uint8_t* next = block_.get() + 16;
  if (withPlanes) {
    planeY = next;
    planeU = next + luma;
    planeV = next + luma + chroma;
    next += planes;
  }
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
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  uint8_t* first = data + luma;
  uint8_t* second = data + (chroma422_ ? luma * 3 / 2 : luma * 5 / 4);
  planeY = data;
  planeV = crFirst_ ? first : second;
  planeU = crFirst_ ? second : first;
  return S_OK;
}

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
  sample_ = nullptr;
  planeY = planeU = planeV = nullptr;
}

// ---------------------------------------------------------------------------
// Copied planar pictures
// ---------------------------------------------------------------------------
HRESULT MPlanarCopyFrame::Allocate(const MEncoderParameters* params) {
  const HRESULT hr = AllocateBlock(params, true);
  if (FAILED(hr)) return hr;
  sourceWidth_ = std::min(params->horizontal_size, params->coded_width);
  sourceHeight_ = std::min(params->vertical_size, params->coded_height);
  mode_ = params->chroma_format;
  stride_ = (std::max<LONG>(header_.biWidth, 0) + 3) & ~3;
  if (stride_ < sourceWidth_) stride_ = (sourceWidth_ + 3) & ~3;
  return S_OK;
}

LONG MPlanarCopyFrame::RequiredBytes() const {
  const int64_t luma = static_cast<int64_t>(stride_) * sourceHeight_;
  return static_cast<LONG>(chroma422_ ? luma * 2 : luma * 3 / 2);
}

namespace {

// Copies a plane of w x h from a source of sw x sh (stride ss), repeating the
// last pixel of each line and the last line.
void CopyPadded(uint8_t* target, int32_t w, int32_t h, const uint8_t* source, int32_t sw, int32_t sh,
                int32_t ss) {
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
  if (sourceWidth_ <= 0 || sourceHeight_ <= 0) return VFW_E_SAMPLE_REJECTED;
  CopyPadded(planeY, width, height, data, sourceWidth_, sourceHeight_, stride_);
  const int32_t cw = width / 2, ch = chroma422_ ? height : height / 2;
  const int32_t csw = sourceWidth_ / 2, csh = chroma422_ ? sourceHeight_ : sourceHeight_ / 2;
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
  sourceWidth_ = std::min(params->horizontal_size, params->coded_width) & ~1;
  sourceHeight_ = std::min(params->vertical_size, params->coded_height);
  mode_ = params->chroma_format;
  stride_ = uyvy_ ? 2 * sourceWidth_ : PackedSourceStride(header_);
  if (stride_ < 2 * sourceWidth_) stride_ = 2 * sourceWidth_;
  return S_OK;
}

LONG MYUY2Frame::RequiredBytes() const {
  if (sourceHeight_ <= 0) return 0;
  return static_cast<LONG>(static_cast<int64_t>(stride_) * (sourceHeight_ - 1) + 2 * sourceWidth_);
}

HRESULT MYUY2Frame::LoadSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  const HRESULT hr = SampleBytes(sample, RequiredBytes(), &data);
  if (FAILED(hr)) return hr;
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
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; x + 16 <= pixels; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + x),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  }
#endif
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
    const __m128i uv = _mm_packus_epi16(mean(la + 2 * x, lb + 2 * x), mean(la + 2 * x + 16, lb + 2 * x + 16));
    const __m128i us = _mm_and_si128(uv, low);
    const __m128i vs = _mm_srli_epi16(uv, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(us, us));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vs, vs));
  }
#endif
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
  const int32_t truncated = sw & ~7;  // converted in groups of 8 with truncating means
  auto line = [&](int32_t y) { return source + static_cast<std::size_t>(y) * stride_; };
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* target = planeY + static_cast<std::size_t>(y) * w;
    if (y >= sh) {
      std::memset(target, 0, static_cast<std::size_t>(w));
      continue;
    }
    const BYTE* from = line(y);
    Yuy2Luma(from, target, sw);
    // Pairs past the source repeat the first luma sample of the last pair.
    if (sw < w) std::memset(target + sw, from[2 * (sw - 2)], static_cast<std::size_t>(w - sw));
  }

  auto chromaLine = [&](uint8_t* u, uint8_t* v, int32_t a, int32_t b) {
    if (a >= sh) {
      std::memset(u, 128, static_cast<std::size_t>(cw));
      std::memset(v, 128, static_cast<std::size_t>(cw));
      return;
    }
    const BYTE* la = line(a);
    const BYTE* lb = line(b < sh ? b : a);
    Yuy2ChromaMeans(la, lb, u, v, sw, truncated);
    const int32_t last = sw / 2 - 1;
    const auto lastU = static_cast<uint8_t>((la[4 * last + 1] + lb[4 * last + 1] + 1) >> 1);
    const auto lastV = static_cast<uint8_t>((la[4 * last + 3] + lb[4 * last + 3] + 1) >> 1);
    for (int32_t k = sw / 2; k < cw; ++k) {
      u[k] = lastU;
      v[k] = lastV;
    }
  };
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
    const BYTE* from = source + static_cast<std::size_t>(std::min(y, sh - 1)) * stride_;
    for (int32_t x = 0; x < sw; ++x) target[x] = from[2 * x + 1];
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
      u[k] = from[4 * k];
      v[k] = from[4 * k + 2];
    }
    for (int32_t k = sw / 2; k < cw; ++k) {
      u[k] = u[sw / 2 - 1];
      v[k] = v[sw / 2 - 1];
    }
  }
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------
MTesselFrameAllocator::MTesselFrameAllocator(std::int32_t count, const MEncoderParameters* params,
                                             Layout layout, const BITMAPINFOHEADER& header)
    : MFrameAllocator(count), params_(params), layout_(layout), header_(header) {}

MTesselFrameAllocator::~MTesselFrameAllocator() {
  Decommit();
}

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
  }
  if (frame == nullptr) return nullptr;
  if (FAILED(frame->Allocate(params_))) {
    delete frame;
    return nullptr;
  }
  return frame;
}

MHResult MTesselFrameAllocator::PutFrame(MFrame* frame) {
  if (frame != nullptr) static_cast<MTesselFrame*>(frame)->Recycled();
  return MFrameAllocator::PutFrame(frame);
}

void MTesselFrameAllocator::DestroyFrame(MFrame* frame) {
  delete frame;
}
