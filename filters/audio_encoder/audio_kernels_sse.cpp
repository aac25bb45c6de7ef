// Vector forms of the encoder's kernels: 4-wide single precision and 2-wide
// double precision (SSE2, part of every x86-64 processor). Each computes exactly
// what its scalar reference in audio_kernels.cpp computes, in the same order.
#include "filters/audio_encoder/audio_kernels.h"

#include <cmath>

#if TVB_ARCH_X86_64
#include <emmintrin.h>
#endif

namespace audio_encoder {

#if TVB_ARCH_X86_64
namespace {

// Converts 32 int16 samples to float, divides each by the scale, and stores them reversed so that
// sample n lands in xf[31 - n]. scale4 holds the divisor in four lanes and, like xf, must be
// 16-byte aligned for the aligned load and stores; pcm is read with unaligned loads. Each pass
// handles eight samples: for n = 0, samples 0..3 go to xf[31]..xf[28] and samples 4..7 go to
// xf[27]..xf[24].
void PcmToFloatReversedSse(const int16_t* pcm, const float* scale4, float* xf) {
  const __m128 scale = _mm_load_ps(scale4);
  for (int n = 0; n < 32; n += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm + n));
    // Sign-extend by placing each sample in the high half and shifting back.
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    // Dividing instead of multiplying by a reciprocal rounds each result exactly as sample / scale
    // does, which the tests check bit for bit.
    __m128 f0 = _mm_div_ps(_mm_cvtepi32_ps(lo), scale);  // samples n..n+3
    __m128 f1 = _mm_div_ps(_mm_cvtepi32_ps(hi), scale);  // samples n+4..n+7
    // _MM_SHUFFLE(0, 1, 2, 3) moves lane 3 into lane 0 and so on, so the four values are reversed
    // before the store.
    f0 = _mm_shuffle_ps(f0, f0, _MM_SHUFFLE(0, 1, 2, 3));
    f1 = _mm_shuffle_ps(f1, f1, _MM_SHUFFLE(0, 1, 2, 3));
    _mm_store_ps(xf + 28 - n, f0);  // sample n lands at 31 - n
    _mm_store_ps(xf + 24 - n, f1);
  }
}

// Multiplies 512 pairs elementwise, z[i] = x[i] * c[i]; all three arrays must be 16-byte aligned.
void Window512Sse(const float* x, const float* c, float* z) {
  for (int i = 0; i < 512; i += 4) _mm_store_ps(z + i, _mm_mul_ps(_mm_load_ps(x + i), _mm_load_ps(c + i)));
}

// Adds into y instead of overwriting it: y[i] grows by z[i], z[i + 64], ..., z[i + 448], added one
// after another in that order. Callers must zero y first to get a plain sum. Example: y[5] +=
// z[5], then z[69], and so on up to z[453].
void PartialSums64Sse(const float* z, float* y) {
  for (int i = 0; i < 64; i += 4) {
    __m128 acc = _mm_load_ps(y + i);
    for (int j = 0; j < 8; ++j) acc = _mm_add_ps(acc, _mm_load_ps(z + i + 64 * j));
    _mm_store_ps(y + i, acc);
  }
}

// One row's lane sums over a block of 16 coefficients, in the order of the scalar form.
inline __m128 MatrixBlock(__m128 a, const float* row, const float* y) {
  const __m128 p0 = _mm_mul_ps(_mm_load_ps(row), _mm_load_ps(y));
  const __m128 p1 = _mm_mul_ps(_mm_load_ps(row + 4), _mm_load_ps(y + 4));
  const __m128 p2 = _mm_mul_ps(_mm_load_ps(row + 8), _mm_load_ps(y + 8));
  const __m128 p3 = _mm_mul_ps(_mm_load_ps(row + 12), _mm_load_ps(y + 12));
  // Lane l combines the products at offsets l, 4 + l, 8 + l and 12 + l as ((a + p0) + p3) + (p1 +
  // p2). Float addition is not associative, so regrouping these terms changes the rounding and
  // breaks equality with the scalar form.
  return _mm_add_ps(_mm_add_ps(_mm_add_ps(a, p0), p3), _mm_add_ps(p1, p2));
}

// Reduces the four float lanes in double precision as (a0 + a2) + (a1 + a3). Each lane is widened
// first, so only these final additions round, and they round in double.
inline double LaneTotal(__m128 a) {
  const __m128d a01 = _mm_cvtps_pd(a);                    // a0, a1
  const __m128d a23 = _mm_cvtps_pd(_mm_movehl_ps(a, a));  // a2, a3
  const __m128d sum = _mm_add_pd(a01, a23);               // a0 + a2, a1 + a3
  return _mm_cvtsd_f64(_mm_add_sd(sum, _mm_unpackhi_pd(sum, sum)));
}

// Computes s[i] as the dot product of row i of m (64 floats starting at m + 64 i) with y, for 32
// rows. Each row accumulates four float lanes over four 16-wide blocks, and LaneTotal then reduces
// the lanes in double. m and y must be 16-byte aligned.
void Matrix32x64Sse(const float* m, const float* y, double* s) {
  // Four rows at a time: their sums are independent chains.
  for (int i = 0; i < 32; i += 4) {
    const float* row = m + 64 * i;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (int k0 = 0; k0 < 64; k0 += 16) {
      a0 = MatrixBlock(a0, row + k0, y + k0);
      a1 = MatrixBlock(a1, row + 64 + k0, y + k0);
      a2 = MatrixBlock(a2, row + 128 + k0, y + k0);
      a3 = MatrixBlock(a3, row + 192 + k0, y + k0);
    }
    s[i] = LaneTotal(a0);
    s[i + 1] = LaneTotal(a1);
    s[i + 2] = LaneTotal(a2);
    s[i + 3] = LaneTotal(a3);
  }
}

// Fuses Window512 and PartialSums64: y[i] is the sum of x[i + 64 j] * c[i + 64 j] for j = 0..7,
// added from zero in order of j. Unlike PartialSums64 it overwrites y instead of adding to it. The
// tests check that it equals the two separate steps run on a zeroed y.
void WindowPartialSums64Sse(const float* x, const float* c, float* y) {
  // Sixteen lines at a time: four independent sums keep the adder busy.
  for (int i = 0; i < 64; i += 16) {
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (int j = 0; j < 512; j += 64) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(x + i + j), _mm_load_ps(c + i + j)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(x + i + j + 4), _mm_load_ps(c + i + j + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(x + i + j + 8), _mm_load_ps(c + i + j + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_load_ps(x + i + j + 12), _mm_load_ps(c + i + j + 12)));
    }
    _mm_store_ps(y + i, a0);
    _mm_store_ps(y + i + 4, a1);
    _mm_store_ps(y + i + 8, a2);
    _mm_store_ps(y + i + 12, a3);
  }
}

// Double-precision counterpart of Window512, handling two elements per step; the arrays must be
// 16-byte aligned.
void WindowDouble512Sse(const double* x, const double* c, double* z) {
  for (int i = 0; i < 512; i += 2) _mm_store_pd(z + i, _mm_mul_pd(_mm_load_pd(x + i), _mm_load_pd(c + i)));
}

// Sums z[i + 64 j] over j = 0..7 in order. Unlike the float PartialSums64, it starts from zero and
// overwrites y.
void PartialSumsDouble64Sse(const double* z, double* y) {
  for (int i = 0; i < 64; i += 2) {
    __m128d acc = _mm_setzero_pd();
    for (int j = 0; j < 8; ++j) acc = _mm_add_pd(acc, _mm_load_pd(z + i + 64 * j));
    _mm_store_pd(y + i, acc);
  }
}

// Same fused window and sum as WindowPartialSums64, in double. Each outer step covers eight lines
// with four two-wide accumulators.
void WindowPartialSumsDouble64Sse(const double* x, const double* c, double* y) {
  for (int i = 0; i < 64; i += 8) {
    __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
    for (int j = 0; j < 512; j += 64) {
      a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_load_pd(x + i + j), _mm_load_pd(c + i + j)));
      a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_load_pd(x + i + j + 2), _mm_load_pd(c + i + j + 2)));
      a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_load_pd(x + i + j + 4), _mm_load_pd(c + i + j + 4)));
      a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_load_pd(x + i + j + 6), _mm_load_pd(c + i + j + 6)));
    }
    _mm_store_pd(y + i, a0);
    _mm_store_pd(y + i + 2, a1);
    _mm_store_pd(y + i + 4, a2);
    _mm_store_pd(y + i + 6, a3);
  }
}

// One group of four products of a row pair, added in the order the scalar form adds them.
inline __m128d MatrixGroup(const double* m, const double* y2) {
  // Lane 0 carries the even row of the pair and lane 1 the odd row. The products for k..k+3 are
  // added left to right, starting from the first product.
  __m128d group = _mm_mul_pd(_mm_load_pd(m), _mm_load_pd(y2));
  group = _mm_add_pd(group, _mm_mul_pd(_mm_load_pd(m + 2), _mm_load_pd(y2 + 2)));
  group = _mm_add_pd(group, _mm_mul_pd(_mm_load_pd(m + 4), _mm_load_pd(y2 + 4)));
  return _mm_add_pd(group, _mm_mul_pd(_mm_load_pd(m + 6), _mm_load_pd(y2 + 6)));
}

// Takes the 32x64 matrix as 16 row pairs of 128 doubles: element k of row 2p + l sits at
// mPairs[128 p + 2 k + l]. Each row's total is built from groups of four products, each group
// added to a running sum that starts at zero, and s[r] receives row r's total. mPairs and y must
// be 16-byte aligned.
void MatrixDouble32x64Sse(const double* mPairs, const double* y, double* s) {
  // y with every value doubled into both lanes, so that each product takes
  // its operands straight from memory.
  alignas(16) double y2[128];
  // Example: for k = 0, v holds (y[0], y[1]); y2[0] and y2[1] become y[0], and y2[2] and y2[3]
  // become y[1].
  for (int k = 0; k < 64; k += 2) {
    const __m128d v = _mm_load_pd(y + k);
    _mm_store_pd(y2 + 2 * k, _mm_unpacklo_pd(v, v));
    _mm_store_pd(y2 + 2 * k + 2, _mm_unpackhi_pd(v, v));
  }
  // Four row pairs at a time: their sums are independent chains, so the
  // additions of one overlap the latency of the others.
  for (int i = 0; i < 32; i += 8) {
    // Pair i / 2 holds rows i and i + 1. The next three pairs start 128, 256 and 384 doubles
    // further on, so s0 to s3 cover rows i..i + 7.
    const double* m = mPairs + (i / 2) * 128;
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    for (int k = 0; k < 64; k += 4) {
      s0 = _mm_add_pd(s0, MatrixGroup(m + 2 * k, y2 + 2 * k));
      s1 = _mm_add_pd(s1, MatrixGroup(m + 128 + 2 * k, y2 + 2 * k));
      s2 = _mm_add_pd(s2, MatrixGroup(m + 256 + 2 * k, y2 + 2 * k));
      s3 = _mm_add_pd(s3, MatrixGroup(m + 384 + 2 * k, y2 + 2 * k));
    }
    // Each two-lane total holds the two rows of a pair, so storing s0 at s + i writes s[i] and s[i
    // + 1]. The unaligned store puts no alignment demand on s.
    _mm_storeu_pd(s + i, s0);
    _mm_storeu_pd(s + i + 2, s1);
    _mm_storeu_pd(s + i + 4, s2);
    _mm_storeu_pd(s + i + 6, s3);
  }
}

// Writes dest[i] = (left[i] + right[i]) * factor[0], two elements per step; dest, left and right
// must be 16-byte aligned. Only factor[0] is read.
void StereoHalfSumSse(const double* factor, double* dest, const double* left, const double* right,
                      int count) {
  const __m128d f = _mm_set1_pd(factor[0]);
  for (int i = 0; i < count; i += 2)
    _mm_store_pd(dest + i, _mm_mul_pd(_mm_add_pd(_mm_load_pd(left + i), _mm_load_pd(right + i)), f));
}

// Writes the 64-bit value as two 32-bit words with one 8-byte store. In x86's little-endian layout
// the low half goes to dest[0] and the high half to dest[1]. This store needs no alignment, so
// dest may be any uint32_t address.
void StorePairSse(uint64_t pair, uint32_t* dest) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), _mm_cvtsi64_si128(static_cast<long long>(pair)));
}

// Treats codes as 12 rows of 32 words. One 8-byte store per row zeroes words 30 and 31 and leaves
// the other 30 untouched.
void ClearUpperSubbandsSse(uint32_t* codes) {
  const __m128i zero = _mm_setzero_si128();
  for (int row = 0; row < 12; ++row)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + 32 * row + 30), zero);
}

// Computes re[i] = window[i] * h[i] for odd i and +0.0 for even i, over 1024 entries.
// _mm_set_epi32 lists lanes from high to low, so the mask keeps lanes 1 and 3; because i is a
// multiple of 4, these are the odd indices. Masking after the multiply gives an exact +0.0 in even
// lanes whatever the product was. h is read with unaligned loads.
void WindowOddLanesSse(const float* window, const int16_t* h, float* re) {
  const __m128 oddMask = _mm_castsi128_ps(_mm_set_epi32(-1, 0, -1, 0));
  for (int i = 0; i < 1024; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
    const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
    _mm_store_ps(re + i, _mm_and_ps(_mm_mul_ps(_mm_load_ps(window + i), lo), oddMask));
    _mm_store_ps(re + i + 4, _mm_and_ps(_mm_mul_ps(_mm_load_ps(window + i + 4), hi), oddMask));
  }
}

// Runs the first radix-4 stage on 256 groups of four consecutive real inputs, treating im as zero
// and writing every entry of im. For inputs a, b, c, d it stores a + b + c + d; (a - c) + i(d -
// b); (a + c) - (b + d); and (a - c) + i(b - d). Example: a = 1 and b = c = d = 0 give 1 in all
// four real outputs and zero imaginary parts.
void FftFirstPassSse(float* re, float* im) {
  // Four groups at a time: transpose so that each register holds one input
  // position (a, b, c or d) of four groups.
  for (int g = 0; g < 1024; g += 16) {
    __m128 a = _mm_load_ps(re + g), b = _mm_load_ps(re + g + 4);
    __m128 c = _mm_load_ps(re + g + 8), d = _mm_load_ps(re + g + 12);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    const __m128 zero = _mm_setzero_ps();
    // The sum is grouped ((a + b) + c) + d; any other grouping would round differently.
    __m128 r0 = _mm_add_ps(_mm_add_ps(_mm_add_ps(a, b), c), d);
    __m128 r1 = _mm_sub_ps(a, c);
    __m128 r2 = _mm_sub_ps(_mm_add_ps(a, c), _mm_add_ps(b, d));
    __m128 r3 = r1;
    __m128 i0 = zero, i1 = _mm_sub_ps(d, b), i2 = zero, i3 = _mm_sub_ps(b, d);
    // Transposing back puts each group's four results in consecutive entries again.
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
    _mm_store_ps(re + g, r0);
    _mm_store_ps(re + g + 4, r1);
    _mm_store_ps(re + g + 8, r2);
    _mm_store_ps(re + g + 12, r3);
    _mm_store_ps(im + g, i0);
    _mm_store_ps(im + g + 4, i1);
    _mm_store_ps(im + g + 8, i2);
    _mm_store_ps(im + g + 12, i3);
  }
}

// Runs one in-place radix-4 stage over groups of groupSize entries (16, 64, 256 or 1024 in the
// tests). Each group splits into quarters of q = groupSize / 4, and entry j of each quarter forms
// one butterfly after x1, x2 and x3 are multiplied by the twiddles w1, w2 and w3. tw holds one
// 24-float block per four values of j: w1 real, w1 imaginary, w2 real, w2 imaginary, w3 real and
// w3 imaginary, four lanes each. Every group reuses the same twiddles. The four-wide steps assume
// q is a multiple of 4.
void FftRadix4PassSse(float* re, float* im, const float* tw, int groupSize) {
  const int q = groupSize / 4;
  for (int g = 0; g < 1024; g += groupSize) {
    for (int j = 0; j < q; j += 4) {
      const float* t = tw + (j / 4) * 24;
      const __m128 w1r = _mm_load_ps(t), w1i = _mm_load_ps(t + 4);
      const __m128 w2r = _mm_load_ps(t + 8), w2i = _mm_load_ps(t + 12);
      const __m128 w3r = _mm_load_ps(t + 16), w3i = _mm_load_ps(t + 20);
      // Example: groupSize 64 gives q = 16, so for g = 0 and j = 4 the butterfly reads entries 4,
      // 20, 36 and 52.
      const int i0 = g + j, i1 = i0 + q, i2 = i1 + q, i3 = i2 + q;
      const __m128 p0r = _mm_load_ps(re + i0), p0i = _mm_load_ps(im + i0);
      const __m128 x1r = _mm_load_ps(re + i1), x1i = _mm_load_ps(im + i1);
      const __m128 x2r = _mm_load_ps(re + i2), x2i = _mm_load_ps(im + i2);
      const __m128 x3r = _mm_load_ps(re + i3), x3i = _mm_load_ps(im + i3);
      // Each product is (xr + i xi)(wr + i wi) = (xr wr - xi wi) + i(xr wi + xi wr).
      const __m128 p1r = _mm_sub_ps(_mm_mul_ps(x1r, w1r), _mm_mul_ps(x1i, w1i));
      const __m128 p1i = _mm_add_ps(_mm_mul_ps(x1r, w1i), _mm_mul_ps(x1i, w1r));
      const __m128 p2r = _mm_sub_ps(_mm_mul_ps(x2r, w2r), _mm_mul_ps(x2i, w2i));
      const __m128 p2i = _mm_add_ps(_mm_mul_ps(x2r, w2i), _mm_mul_ps(x2i, w2r));
      const __m128 p3r = _mm_sub_ps(_mm_mul_ps(x3r, w3r), _mm_mul_ps(x3i, w3i));
      const __m128 p3i = _mm_add_ps(_mm_mul_ps(x3r, w3i), _mm_mul_ps(x3i, w3r));
      const __m128 s02r = _mm_add_ps(p0r, p2r), s02i = _mm_add_ps(p0i, p2i);
      const __m128 d02r = _mm_sub_ps(p0r, p2r), d02i = _mm_sub_ps(p0i, p2i);
      const __m128 s13r = _mm_add_ps(p1r, p3r), s13i = _mm_add_ps(p1i, p3i);
      const __m128 d13r = _mm_sub_ps(p1r, p3r), d13i = _mm_sub_ps(p1i, p3i);
      _mm_store_ps(re + i0, _mm_add_ps(s02r, s13r));
      _mm_store_ps(im + i0, _mm_add_ps(s02i, s13i));
      // Output 1 is (p0 - p2) - i(p1 - p3) and output 3 is (p0 - p2) + i(p1 - p3). Multiplying by
      // -i swaps the real and imaginary parts and negates the new imaginary part, which produces
      // these sign patterns.
      _mm_store_ps(re + i1, _mm_add_ps(d02r, d13i));
      _mm_store_ps(im + i1, _mm_sub_ps(d02i, d13r));
      _mm_store_ps(re + i2, _mm_sub_ps(s02r, s13r));
      _mm_store_ps(im + i2, _mm_sub_ps(s02i, s13i));
      _mm_store_ps(re + i3, _mm_sub_ps(d02r, d13i));
      _mm_store_ps(im + i3, _mm_add_ps(d02i, d13r));
    }
  }
}

// Sets energy[k] = re[k]^2 + im[k]^2 for all 1024 bins; each square is rounded before the
// addition.
void PowerSpectrumSse(const float* re, const float* im, float* energy) {
  for (int k = 0; k < 1024; k += 4) {
    const __m128 r = _mm_load_ps(re + k), i = _mm_load_ps(im + k);
    _mm_store_ps(energy + k, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
  }
}

// Clears the sign bit, so -0.0 becomes +0.0 and every value becomes its magnitude.
inline __m128 Abs(__m128 v) {
  return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// Sets ratio[k] = min(|im|, |re|) / max(|re|, |im|), which lies in [0, 1] for finite inputs that
// are not both zero. When both parts are zero the result is 0 / 0, a NaN, as the tests expect for
// bin 0.
void PhaseRatioSse(const float* re, const float* im, float* ratio) {
  for (int k = 0; k < 1024; k += 4) {
    const __m128 a = Abs(_mm_load_ps(re + k)), b = Abs(_mm_load_ps(im + k));
    // minps/maxps return the second operand on ties, which matches the scalar form.
    _mm_store_ps(ratio + k, _mm_div_ps(_mm_min_ps(b, a), _mm_max_ps(a, b)));
  }
}

// The largest float whose double value is at most 0.0005: energy <= it in
// float says what (double)energy <= 0.0005 says.
float EnergyFloorBound() {
  // Steps down from 0.0005f until its double value no longer exceeds 0.0005. It then steps up
  // while the next float still does not exceed 0.0005, so it ends on the largest such float.
  float f = 0.0005f;
  while (static_cast<double>(f) > 0.0005) f = std::nextafter(f, 0.0f);
  while (static_cast<double>(std::nextafter(f, 1.0f)) <= 0.0005) f = std::nextafter(f, 1.0f);
  return f;
}

// Covers bins 0..512: bins 0..511 in vector steps and bin 512 in scalar code. Where energy is at
// most 0.0005 (compared as double), the energy becomes 0.0005f and the phase +0.0. Elsewhere the
// energy is kept and the phase approximates the angle from the ratio t, quadrant by quadrant.
// Example: re = -2 and im = 2 give a = b, the left-plane diagonal, so the phase is 3P/4.
void PhaseFloorSse(const float* re, const float* im, const float* ratio, float* energy, float* phase) {
  // A function-local static is computed once, on the first call. With it, comparing e <= bound in
  // float gives the same answer as comparing (double)e <= 0.0005.
  static const float bound = EnergyFloorBound();
  // These constants use the same float expressions as the scalar tail below, so the vector loop
  // and the tail produce identical values.
  const float P = 3.1415925f, P2f = P / 2.0f, P4f = P / 4.0f, P34f = 3.0f * P / 4.0f;
  const __m128 floorBound = _mm_set1_ps(bound), floorValue = _mm_set1_ps(0.0005f);
  const __m128 p = _mm_set1_ps(P), p2 = _mm_set1_ps(P2f), p4 = _mm_set1_ps(P4f), p34 = _mm_set1_ps(P34f);
  const __m128 zero = _mm_setzero_ps(), signBit = _mm_set1_ps(-0.0f);
  auto select = [](__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
  };
  for (int k = 0; k < 512; k += 4) {
    const __m128 r = _mm_load_ps(re + k), i = _mm_load_ps(im + k), t = _mm_load_ps(ratio + k);
    const __m128 a = _mm_andnot_ps(signBit, r), b = _mm_andnot_ps(signBit, i);
    // Equal magnitudes set neither mask, which selects the diagonal values P/4 and 3P/4.
    const __m128 above = _mm_cmpgt_ps(b, a), below = _mm_cmplt_ps(b, a);
    // Right half-plane (and the imaginary axis): P/2 - t, t, or P/4 on the diagonal.
    const __m128 right = select(above, _mm_sub_ps(p2, t), select(below, t, p4));
    // Left half-plane: t + P/2, P - t, or 3P/4 on the diagonal.
    const __m128 left = select(above, _mm_add_ps(t, p2), select(below, _mm_sub_ps(p, t), p34));
    // r < 0 is false for -0.0, so a real part of -0.0 takes the right half-plane values.
    __m128 v = select(_mm_cmplt_ps(r, zero), left, right);
    // Below the real axis the value is negated (exactly: rounding is symmetric).
    v = _mm_xor_ps(v, _mm_and_ps(_mm_cmplt_ps(i, zero), signBit));
    const __m128 e = _mm_load_ps(energy + k);
    const __m128 floored = _mm_cmple_ps(e, floorBound);
    _mm_store_ps(energy + k, select(floored, floorValue, e));
    // The andnot writes +0.0 in floored lanes and v everywhere else.
    _mm_store_ps(phase + k, _mm_andnot_ps(floored, v));
  }
  const int k = 512;
  if (static_cast<double>(energy[k]) <= 0.0005) {
    energy[k] = 0.0005f;
    phase[k] = 0.0f;
  } else {
    const float r = re[k], i = im[k], t = ratio[k], a = std::fabs(r), b = std::fabs(i);
    // Makes the same choices as the vector selects: above, below or on the diagonal, then the sign
    // of r. A negative imaginary part negates the result.
    float v = b > a   ? (r < 0.0f ? t + P2f : P2f - t)
              : b < a ? (r < 0.0f ? P - t : t)
                      : (r < 0.0f ? P34f : P4f);
    phase[k] = i < 0.0f ? -v : v;
  }
}

// Processes 16 groups q, each of four outputs j = 4q..4q+3, and sums over rows k from range[2q] to
// range[2q + 1] inclusive; the group gets no terms when the end is below the start. ecb[j] is the
// sum of sT[k][j] * ge[k], and cb[j] is the sum of sT[k][j] * gc[k] divided by ecb[j]. Each sT row
// holds 64 floats, so the group's slice of row k starts at sT + 64k + 4q.
void SpreadingSse(const float* sT, const int32_t* range, const float* ge, const float* gc, float* ecb,
                  float* cb) {
  const __m128 zero = _mm_setzero_ps();
  for (int q = 0; q < 16; ++q) {
    __m128 e = _mm_setzero_ps(), c = _mm_setzero_ps();
    // Terms are added in increasing k, the same rows for all four columns. A group's range must
    // therefore span every row that any of its columns needs.
    for (int k = range[2 * q]; k <= range[2 * q + 1]; ++k) {
      const __m128 s = _mm_load_ps(sT + 64 * k + 4 * q);
      e = _mm_add_ps(e, _mm_mul_ps(s, _mm_set1_ps(ge[k])));
      c = _mm_add_ps(c, _mm_mul_ps(s, _mm_set1_ps(gc[k])));
    }
    _mm_store_ps(ecb + 4 * q, e);
    // Where e is exactly zero, the mask replaces the quotient (0/0 or c/0) with +0.0.
    _mm_store_ps(cb + 4 * q, _mm_andnot_ps(_mm_cmpeq_ps(e, zero), _mm_div_ps(c, e)));
  }
}

// For j = 0..512 computes pred = 2 * old - oldest, rNew = sqrt(energy) and t3 = rNew + |pred|; the
// last entry is done by scalar code. rNew may be the same array as oldest: each step loads oldest
// before storing rNew for the same four entries, and the tail computes p before writing rNew[512].
void MagnitudePredictionSse(const float* old, const float* oldest, const float* energy, float* pred,
                            float* rNew, float* t3) {
  const __m128 two = _mm_set1_ps(2.0f);
  for (int j = 0; j < 512; j += 4) {
    const __m128 p = _mm_sub_ps(_mm_mul_ps(two, _mm_load_ps(old + j)), _mm_load_ps(oldest + j));
    const __m128 r = _mm_sqrt_ps(_mm_load_ps(energy + j));
    _mm_store_ps(pred + j, p);
    _mm_store_ps(rNew + j, r);
    _mm_store_ps(t3 + j, _mm_add_ps(r, Abs(p)));
  }
  const float p = 2.0f * old[512] - oldest[512];
  const float r = std::sqrt(energy[512]);
  pred[512] = p;
  rNew[512] = r;
  t3[512] = r + std::fabs(p);
}

// For j = 0..512, c[j] is 0 when t3 is zero, (rNew - pred) * phase / t3 when pred > 0, and phase
// otherwise. The last line applies the same rule to bin 512 as a single expression.
void UnpredictabilitySse(const float* rNew, const float* pred, const float* phase, const float* t3,
                         float* c) {
  const __m128 zero = _mm_setzero_ps();
  for (int j = 0; j < 512; j += 4) {
    const __m128 t = _mm_load_ps(t3 + j), p = _mm_load_ps(pred + j), ph = _mm_load_ps(phase + j);
    // The predicted value is computed in every lane and the choice is made afterwards. Lanes with
    // t3 = 0 may hold NaN or infinity here, but they are replaced by zero before the store.
    const __m128 predicted = _mm_div_ps(_mm_mul_ps(_mm_sub_ps(_mm_load_ps(rNew + j), p), ph), t);
    const __m128 usePred = _mm_cmpgt_ps(p, zero);
    const __m128 v = _mm_or_ps(_mm_and_ps(usePred, predicted), _mm_andnot_ps(usePred, ph));
    _mm_store_ps(c + j, _mm_andnot_ps(_mm_cmpeq_ps(t, zero), v));
  }
  const int j = 512;
  c[j] = t3[j] == 0.0f ? 0.0f : pred[j] > 0.0f ? ((rNew[j] - pred[j]) * phase[j]) / t3[j] : phase[j];
}

// Clamps 64 values into [lower, upper] by taking the max with lower first and then the min with
// upper. If lower exceeds upper, every value becomes upper.
void Clamp64Sse(float lower, float upper, float* x) {
  const __m128 lo = _mm_set1_ps(lower), hi = _mm_set1_ps(upper);
  for (int i = 0; i < 64; i += 4) _mm_store_ps(x + i, _mm_min_ps(_mm_max_ps(_mm_load_ps(x + i), lo), hi));
}

// Lane l accumulates x[l], x[l + 4], ..., x[l + 56] in order, and the four lanes are then added as
// (l0 + l1) + (l2 + l3). Only x[0..59] is read, and x must be 16-byte aligned.
float Sum60Sse(const float* x) {
  __m128 acc = _mm_setzero_ps();
  for (int q = 0; q < 60; q += 4) acc = _mm_add_ps(acc, _mm_load_ps(x + q));
  alignas(16) float lane[4];
  _mm_store_ps(lane, acc);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// For j = 0..512, t is the larger of nb[j] (widened to double) and absthr[j], with absthr winning
// ties. thr[j] receives t rounded to float, and lthr[j] receives factor * t in double. Bin 512 is
// done by scalar code.
void ThresholdLayer2Sse(const float* nb, const double* absthr, double factor, float* thr, double* lthr) {
  const __m128d f = _mm_set1_pd(factor);
  for (int j = 0; j < 512; j += 4) {
    const __m128 n = _mm_load_ps(nb + j);
    const __m128d n01 = _mm_cvtps_pd(n), n23 = _mm_cvtps_pd(_mm_movehl_ps(n, n));
    // maxpd(a, n) yields n only when n > a, as the scalar comparison does.
    const __m128d t01 = _mm_max_pd(_mm_load_pd(absthr + j), n01);
    const __m128d t23 = _mm_max_pd(_mm_load_pd(absthr + j + 2), n23);
    // cvtpd_ps rounds each double pair to float in the low two lanes, and movelh joins the two
    // pairs into one four-lane store.
    _mm_store_ps(thr + j, _mm_movelh_ps(_mm_cvtpd_ps(t01), _mm_cvtpd_ps(t23)));
    _mm_store_pd(lthr + j, _mm_mul_pd(f, t01));
    _mm_store_pd(lthr + j + 2, _mm_mul_pd(f, t23));
  }
  const double n = nb[512];
  const double t = n > absthr[512] ? n : absthr[512];
  thr[512] = static_cast<float>(t);
  lthr[512] = factor * t;
}

}  // namespace

// On x86-64 builds VectorKernels always returns the vector forms.
bool HaveVectorKernels() {
  return true;
}

const AudioKernels& VectorKernels() {
  // Built once, on first use. The designated initializers tie each kernel to its member by name.
  static const AudioKernels k = {
      .PcmToFloatReversed = PcmToFloatReversedSse,
      .Window512 = Window512Sse,
      .PartialSums64 = PartialSums64Sse,
      .Matrix32x64 = Matrix32x64Sse,
      .WindowPartialSums64 = WindowPartialSums64Sse,
      .WindowDouble512 = WindowDouble512Sse,
      .PartialSumsDouble64 = PartialSumsDouble64Sse,
      .WindowPartialSumsDouble64 = WindowPartialSumsDouble64Sse,
      .MatrixDouble32x64 = MatrixDouble32x64Sse,
      .StereoHalfSum = StereoHalfSumSse,
      .StorePair = StorePairSse,
      .ClearUpperSubbands = ClearUpperSubbandsSse,
      .WindowOddLanes = WindowOddLanesSse,
      .FftFirstPass = FftFirstPassSse,
      .FftRadix4Pass = FftRadix4PassSse,
      .PowerSpectrum = PowerSpectrumSse,
      .PhaseRatio = PhaseRatioSse,
      .PhaseFloor = PhaseFloorSse,
      .Spreading = SpreadingSse,
      .MagnitudePrediction = MagnitudePredictionSse,
      .Unpredictability = UnpredictabilitySse,
      .Clamp64 = Clamp64Sse,
      .Sum60 = Sum60Sse,
      .ThresholdLayer2 = ThresholdLayer2Sse,
  };
  return k;
}

#else

// Builds for other architectures report no vector forms, and VectorKernels returns the scalar
// table, so callers keep a single interface.
bool HaveVectorKernels() {
  return false;
}
const AudioKernels& VectorKernels() {
  return ScalarKernels();
}

#endif

}  // namespace audio_encoder
