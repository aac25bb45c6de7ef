#include "filters/video_encoder/filter/noise_reducer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

CNoiseReducer::CNoiseReducer(int32_t width, int32_t height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      frameBytes_(2 * static_cast<int64_t>(width_) * height_) {}

void CNoiseReducer::Process(const uint8_t* input, uint8_t* work, uint16_t mode, uint32_t strength1, uint32_t,
                            uint32_t flags) {
  if (mode != mode_) {
    mode_ = mode;
    first_ = true;
    frameCounter_ = 0;
    strength_ = mode == kMode ? 50 : 5;
  }
  if ((flags & kAdaptive) == 0) strength_ = strength1;
  if (first_) {
    std::memcpy(work, input, static_cast<size_t>(frameBytes_));
    first_ = false;
    return;
  }
  if (mode_ != kMode) return;
  if (processing_ & 8) FilterPass(input, work);
  if ((flags & kAdaptive) != 0 && ++frameCounter_ % 30 == 0) {
    if (IsBright(input)) {
      strength_ = 50;
    } else {
      Adapt(input, work);
    }
  }
}

void CNoiseReducer::FilterPass(const uint8_t* input, uint8_t* work) {
  const uint32_t s = std::max<uint32_t>(strength_, 1);
  const uint32_t k = (s / 2 + 65536) / s;
  uint32_t count = 0;
  const size_t rowBytes = 2 * static_cast<size_t>(width_);
  const int32_t pairs = static_cast<int32_t>(rowBytes / 16);
  const int32_t tail = static_cast<int32_t>(rowBytes % 16);
  for (int32_t row = 0; row < height_; ++row) {
    const uint8_t* u = input + static_cast<size_t>(row) * rowBytes;
    uint8_t* v = work + static_cast<size_t>(row) * rowBytes;
    count += HasSse2Row() ? FilterRowSse2(u, v, pairs, k) : FilterRowReference(u, v, pairs, k);
    if (tail != 0) FilterRowTail(u + 16 * pairs, v + 16 * pairs, tail, k);
  }
  measured_ = std::min<uint32_t>(count, 65535);
}

namespace {
// A group's gain: its SAD times k, saturated at 65535 (which takes the new
// bytes whole).
uint32_t Gain(uint32_t sad, uint32_t k) {
  const uint64_t product = static_cast<uint64_t>(sad) * k;
  return product < 65536 ? static_cast<uint32_t>(product) : 65535;
}

// Moves a group of `n` bytes (at most 8) of the previous output v towards
// the input u; answers its gain. A short group's SAD counts as a whole
// group's with the same differences.
uint32_t FilterGroup(const uint8_t* u, uint8_t* v, int n, uint32_t k) {
  uint32_t sad = 0;
  for (int i = 0; i < n; ++i) sad += static_cast<uint32_t>(std::abs(u[i] - v[i]));
  const uint32_t g = Gain(sad * 8 / static_cast<uint32_t>(n), k);
  for (int i = 0; i < n; ++i) {
    const int d = std::abs(u[i] - v[i]);
    int c = d;
    if (g != 65535) {
      c = static_cast<int>((static_cast<uint32_t>(d) * g) >> 16);
      if (c == 0 && d > 0) c = 1;
    }
    v[i] = static_cast<uint8_t>(u[i] <= v[i] ? v[i] - c : v[i] + c);
  }
  return g;
}
}  // namespace

uint32_t CNoiseReducer::FilterRowReference(const uint8_t* u, uint8_t* v, int32_t pairs, uint32_t k) {
  uint32_t count = 0;
  for (int32_t b = 0; b < pairs * 2; ++b) {
    if (FilterGroup(u + 8 * b, v + 8 * b, 8, k) & 1) ++count;
  }
  return count;
}

void CNoiseReducer::FilterRowTail(const uint8_t* u, uint8_t* v, int32_t bytes, uint32_t k) {
  for (int32_t at = 0; at < bytes; at += 8) FilterGroup(u + at, v + at, std::min(bytes - at, 8), k);
}

#if defined(__SSE2__)
bool CNoiseReducer::HasSse2Row() {
  return true;
}

uint32_t CNoiseReducer::FilterRowSse2(const uint8_t* u, uint8_t* v, int32_t pairs, uint32_t k) {
  uint32_t count = 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  for (int32_t p = 0; p < pairs; ++p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 16 * p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * p));
    const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    const __m128i sads = _mm_sad_epu8(a, b);  // each group's SAD in its half
    const uint32_t g0 = Gain(static_cast<uint32_t>(_mm_cvtsi128_si32(sads)), k);
    const uint32_t g1 = Gain(static_cast<uint32_t>(_mm_extract_epi16(sads, 4)), k);
    count += (g0 & 1) + (g1 & 1);
    // c = d x g / 65536 (at least 1 where d is not 0); d itself at 65535.
    auto step = [&](__m128i dw, uint32_t g) {
      if (g == 65535) return dw;
      const __m128i c = _mm_mulhi_epu16(dw, _mm_set1_epi16(static_cast<int16_t>(g)));
      return _mm_max_epi16(c, _mm_min_epi16(dw, one));
    };
    const __m128i c =
        _mm_packus_epi16(step(_mm_unpacklo_epi8(d, zero), g0), step(_mm_unpackhi_epi8(d, zero), g1));
    // c never exceeds the difference, so neither way wraps.
    const __m128i down = _mm_cmpeq_epi8(_mm_min_epu8(a, b), a);  // a <= b
    const __m128i out =
        _mm_or_si128(_mm_and_si128(down, _mm_sub_epi8(b, c)), _mm_andnot_si128(down, _mm_add_epi8(b, c)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 16 * p), out);
  }
  return count;
}
#else
bool CNoiseReducer::HasSse2Row() {
  return false;
}

uint32_t CNoiseReducer::FilterRowSse2(const uint8_t* u, uint8_t* v, int32_t pairs, uint32_t k) {
  return FilterRowReference(u, v, pairs, k);
}
#endif

bool CNoiseReducer::IsBright(const uint8_t* input) const {
  static constexpr int kCorners[9][2] = {{2, 1},  {4, 2},   {6, 4},   {9, 5},  {10, 7},
                                         {12, 9}, {13, 10}, {15, 12}, {17, 13}};
  const int32_t n = height_ / 20;
  // Fewer than 20 lines: the blocks have no pixels and no mean.
  if (n <= 0) return false;
  int bright = 0;
  for (const auto& corner : kCorners) {
    const int32_t x0 = corner[0] * n, y0 = corner[1] * n;
    // A block past the right edge of a narrow picture reads on into the
    // rows below it, as the probe positions are laid out; only bytes past
    // the picture's buffer are never read.
    const int64_t rowBytes = 2 * static_cast<int64_t>(width_);
    const int64_t last = static_cast<int64_t>(y0 + n - 1) * rowBytes + 2 * static_cast<int64_t>(x0 + n - 1);
    if (last >= frameBytes_) continue;
    int64_t sum = 0;
    for (int32_t y = y0; y < y0 + n; ++y) {
      const uint8_t* line = input + static_cast<size_t>(y) * static_cast<size_t>(rowBytes);
      int64_t rowSum = 0;
      for (int32_t x = x0; x < x0 + n; ++x) rowSum += line[2 * x];
      sum += rowSum / n;
    }
    if (sum / n >= 100) ++bright;
  }
  return bright > 2;
}

void CNoiseReducer::Adapt(const uint8_t* input, uint8_t* work) {
  const uint32_t m = measured_;
  const uint32_t e = previous_;
  // One in a hundred of the picture's 8-byte groups.
  const int64_t f = (frameBytes_ / 8) / 100;
  auto resetRule = [&] {
    if (m <= 100 && strength_ >= 90) {
      strength_ = 40;
      std::memcpy(work, input, static_cast<size_t>(frameBytes_));
    }
  };
  if (m < 20 * f) {
    if (m >= f && strength_ < 140) {
      // No previous count: the change ratio is undefined and nothing moves.
      if (e != 0) {
        const double h = (static_cast<double>(e) - m) * 100.0 / e;
        if (h > 15 && h < 85) strength_ += 5;
      }
      strength_ = std::min<uint32_t>(strength_, 140);
    } else {
      resetRule();
    }
  } else if (strength_ < 140) {
    strength_ = std::min<uint32_t>(strength_ + 15, 140);
  } else {
    resetRule();
  }
  previous_ = m;
}
