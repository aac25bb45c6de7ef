// Plain MMX and MMX-extension forms: block matching, variance, the inverse
// DCT and the prediction sets of the SSE and 3DNow! classes. Compiled for
// MMX plus the MMX extensions (rounded byte mean, byte sum of absolute
// differences, word shuffle), which the compiler exposes with SSE, and
// without SSE2: with SSE2 an x86-64 compiler carries 64-bit vectors in XMM
// registers, and these forms are for processors without it (Clang keeps SSE2
// for x86-64, where it cannot do without; see CMakeLists.txt). The only
// 128-bit operation is the SSE set's 16-byte copy.
#include <mmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "filters/video_encoder/kernels/idct_mmx_impl.h"
#include "filters/video_encoder/kernels/kernel_forms.h"

namespace {

inline __m64 Load8(const uint8_t* p) {
  __m64 v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store8(uint8_t* p, __m64 v) {
  std::memcpy(p, &v, 8);
}
inline __m64 Avg(__m64 a, __m64 b) {
  return _mm_avg_pu8(a, b);
}
inline __m64 Dec(__m64 a) {
  return _mm_subs_pu8(a, _mm_set1_pi8(1));
}
inline __m64 Sad(__m64 a, __m64 b) {
  return _mm_sad_pu8(a, b);
}
inline int Low32(__m64 v) {
  return _mm_cvtsi64_si32(v);
}
inline int Sum32(__m64 v) {
  return _mm_cvtsi64_si32(_mm_add_pi32(v, _mm_unpackhi_pi32(v, v)));
}

// Sum of squared differences of eight byte pairs, as two 32-bit sums.
inline __m64 SqDiff8(__m64 p, __m64 c) {
  const __m64 zero = _mm_setzero_si64();
  const __m64 dl = _mm_sub_pi16(_mm_unpacklo_pi8(p, zero), _mm_unpacklo_pi8(c, zero));
  const __m64 dh = _mm_sub_pi16(_mm_unpackhi_pi8(p, zero), _mm_unpackhi_pi8(c, zero));
  return _mm_add_pi32(_mm_madd_pi16(dl, dl), _mm_madd_pi16(dh, dh));
}

// ---- block matching ------------------------------------------------------

// hp 0: two rows per step.
int Sad16Full(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m64 acc = _mm_setzero_si64();
  for (int i = 0; i < rows; i += 2, r += 2 * stride, c += 2 * stride) {
    acc = _mm_add_pi32(acc, Sad(Load8(r), Load8(c)));
    acc = _mm_add_pi32(acc, Sad(Load8(r + 8), Load8(c + 8)));
    acc = _mm_add_pi32(acc, Sad(Load8(r + stride), Load8(c + stride)));
    acc = _mm_add_pi32(acc, Sad(Load8(r + stride + 8), Load8(c + stride + 8)));
  }
  return Low32(acc);
}

// hp 1: one row per step.
int Sad16Horizontal(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m64 acc = _mm_setzero_si64();
  for (int i = 0; i < rows; ++i, r += stride, c += stride) {
    acc = _mm_add_pi32(acc, Sad(Avg(Load8(r), Load8(r + 1)), Load8(c)));
    acc = _mm_add_pi32(acc, Sad(Avg(Load8(r + 8), Load8(r + 9)), Load8(c + 8)));
  }
  return Low32(acc);
}

// hp 2: two rows per step; each reference row is loaded once and serves the
// rows above and below it.
int Sad16Vertical(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m64 acc = _mm_setzero_si64();
  __m64 top0 = Load8(r), top1 = Load8(r + 8);
  for (int i = 0; i < rows; i += 2, r += 2 * stride, c += 2 * stride) {
    const __m64 mid0 = Load8(r + stride), mid1 = Load8(r + stride + 8);
    const __m64 bot0 = Load8(r + 2 * stride), bot1 = Load8(r + 2 * stride + 8);
    acc = _mm_add_pi32(acc, Sad(Avg(top0, mid0), Load8(c)));
    acc = _mm_add_pi32(acc, Sad(Avg(top1, mid1), Load8(c + 8)));
    acc = _mm_add_pi32(acc, Sad(Avg(mid0, bot0), Load8(c + stride)));
    acc = _mm_add_pi32(acc, Sad(Avg(mid1, bot1), Load8(c + stride + 8)));
    top0 = bot0;
    top1 = bot1;
  }
  return Low32(acc);
}

// hp 3: one row per step, the lower pair mean decremented.
int Sad16Diagonal(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m64 acc = _mm_setzero_si64();
  __m64 up0 = Avg(Load8(r), Load8(r + 1)), up1 = Avg(Load8(r + 8), Load8(r + 9));
  for (int i = 0; i < rows; ++i, r += stride, c += stride) {
    const __m64 lo0 = Avg(Load8(r + stride), Load8(r + stride + 1));
    const __m64 lo1 = Avg(Load8(r + stride + 8), Load8(r + stride + 9));
    acc = _mm_add_pi32(acc, Sad(Avg(up0, Dec(lo0)), Load8(c)));
    acc = _mm_add_pi32(acc, Sad(Avg(up1, Dec(lo1)), Load8(c + 8)));
    up0 = lo0;
    up1 = lo1;
  }
  return Low32(acc);
}

// Squared differences, one row per step, the interpolation given by Interp.
template <typename Interp>
int SqDiff16Rows(const uint8_t* r, const uint8_t* c, int stride, int rows, Interp interp) {
  __m64 acc = _mm_setzero_si64();
  for (int i = 0; i < rows; ++i, r += stride, c += stride) {
    acc = _mm_add_pi32(acc, SqDiff8(interp(r), Load8(c)));
    acc = _mm_add_pi32(acc, SqDiff8(interp(r + 8), Load8(c + 8)));
  }
  return Sum32(acc);
}

int SqDiff16Full(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  return SqDiff16Rows(r, c, stride, rows, [](const uint8_t* p) { return Load8(p); });
}
int SqDiff16Horizontal(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  return SqDiff16Rows(r, c, stride, rows, [](const uint8_t* p) { return Avg(Load8(p), Load8(p + 1)); });
}
int SqDiff16Vertical(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  return SqDiff16Rows(r, c, stride, rows,
                      [stride](const uint8_t* p) { return Avg(Load8(p), Load8(p + stride)); });
}
int SqDiff16Diagonal(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  return SqDiff16Rows(r, c, stride, rows, [stride](const uint8_t* p) {
    return Avg(Avg(Load8(p), Load8(p + 1)), Dec(Avg(Load8(p + stride), Load8(p + stride + 1))));
  });
}

// ---- prediction, MMX-extension sets ----------------------------------------

// Rows of 16 bytes read with aligned 8-byte loads: the three units that hold
// bytes [p, p + 17), shifted so that lane j holds p[j] (Lo/Hi) or p[j + 1]
// (Lo1/Hi1). No unit without a needed byte is read.
struct AlignedRow17 {
  __m64 u0, u1, u2, sh, shInv, sh1, sh1Inv;
  AlignedRow17(const uint8_t* p) {
    const auto misalign = static_cast<int>(reinterpret_cast<uintptr_t>(p) & 7);
    const uint8_t* base = p - misalign;
    u0 = Load8(base);
    u1 = Load8(base + 8);
    u2 = Load8(base + 16);
    sh = _mm_cvtsi32_si64(8 * misalign);
    shInv = _mm_cvtsi32_si64(64 - 8 * misalign);
    sh1 = _mm_cvtsi32_si64(8 * misalign + 8);
    sh1Inv = _mm_cvtsi32_si64(56 - 8 * misalign);
  }
  // Byte-wise rounded mean with another row of the same alignment.
  void AverageWith(const AlignedRow17& o) {
    u0 = Avg(u0, o.u0);
    u1 = Avg(u1, o.u1);
    u2 = Avg(u2, o.u2);
  }
  static __m64 Join(__m64 a, __m64 b, __m64 s, __m64 sInv) {
    return _mm_or_si64(_mm_srl_si64(a, s), _mm_sll_si64(b, sInv));  // counts of 64 give 0
  }
  __m64 Lo() const { return Join(u0, u1, sh, shInv); }
  __m64 Hi() const { return Join(u1, u2, sh, shInv); }
  __m64 Lo1() const { return Join(u0, u1, sh1, sh1Inv); }
  __m64 Hi1() const { return Join(u1, u2, sh1, sh1Inv); }
};

template <bool kMean>
inline void Put8(uint8_t* d, __m64 p) {
  Store8(d, kMean ? Avg(Load8(d), p) : p);
}

// Entry 0 of the 3DNow! set: 8-byte copies, two rows per step.
void Put16FullMmx(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    Store8(d, Load8(r));
    Store8(d + 8, Load8(r + 8));
    Store8(d + stride, Load8(r + stride));
    Store8(d + stride + 8, Load8(r + stride + 8));
  }
}

// Entry 0 of the SSE set: 16-byte copies with aligned stores, two rows per step.
void Put16FullSse(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    _mm_store_ps(reinterpret_cast<float*>(d), _mm_loadu_ps(reinterpret_cast<const float*>(r)));
    _mm_store_ps(reinterpret_cast<float*>(d + stride),
                 _mm_loadu_ps(reinterpret_cast<const float*>(r + stride)));
  }
}

// Mean, hp 0: two rows per step.
void Avg16Full(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    Put8<true>(d, Load8(r));
    Put8<true>(d + 8, Load8(r + 8));
    Put8<true>(d + stride, Load8(r + stride));
    Put8<true>(d + stride + 8, Load8(r + stride + 8));
  }
}

// hp 1, 16 wide: one row per step from aligned loads.
template <bool kMean>
void Predict16Horizontal(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; ++i, d += stride, r += stride) {
    const AlignedRow17 row(r);
    Put8<kMean>(d, Avg(row.Lo(), row.Lo1()));
    Put8<kMean>(d + 8, Avg(row.Hi(), row.Hi1()));
  }
}

// hp 2, 16 wide: two rows per step, each reference row loaded once.
template <bool kMean>
void Predict16Vertical(int rows, uint8_t* d, const uint8_t* r, int stride) {
  __m64 top0 = Load8(r), top1 = Load8(r + 8);
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    const __m64 mid0 = Load8(r + stride), mid1 = Load8(r + stride + 8);
    const __m64 bot0 = Load8(r + 2 * stride), bot1 = Load8(r + 2 * stride + 8);
    Put8<kMean>(d, Avg(top0, mid0));
    Put8<kMean>(d + 8, Avg(top1, mid1));
    Put8<kMean>(d + stride, Avg(mid0, bot0));
    Put8<kMean>(d + stride + 8, Avg(mid1, bot1));
    top0 = bot0;
    top1 = bot1;
  }
}

// hp 3, 16 wide: right-column rule, one row per step from aligned loads.
// The vertical means of whole units are taken first, then shifted into place.
template <bool kMean>
void Predict16Diagonal(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; ++i, d += stride, r += stride) {
    AlignedRow17 v(r);
    v.AverageWith(AlignedRow17(r + stride));
    Put8<kMean>(d, Avg(v.Lo(), Dec(v.Lo1())));
    Put8<kMean>(d + 8, Avg(v.Hi(), Dec(v.Hi1())));
  }
}

// 8 wide, hp 0 to 2: two rows per step.
template <bool kMean>
void Predict8Full(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    Put8<kMean>(d, Load8(r));
    Put8<kMean>(d + stride, Load8(r + stride));
  }
}
template <bool kMean>
void Predict8Horizontal(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    Put8<kMean>(d, Avg(Load8(r), Load8(r + 1)));
    Put8<kMean>(d + stride, Avg(Load8(r + stride), Load8(r + stride + 1)));
  }
}
template <bool kMean>
void Predict8Vertical(int rows, uint8_t* d, const uint8_t* r, int stride) {
  __m64 top = Load8(r);
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    const __m64 mid = Load8(r + stride), bot = Load8(r + 2 * stride);
    Put8<kMean>(d, Avg(top, mid));
    Put8<kMean>(d + stride, Avg(mid, bot));
    top = bot;
  }
}

// hp 3, 8 wide: odd-row rule, two rows per step. The pair mean of each odd
// reference row is decremented once and serves both of its block rows.
template <bool kMean>
void Predict8Diagonal(int rows, uint8_t* d, const uint8_t* r, int stride) {
  __m64 top = Avg(Load8(r), Load8(r + 1));
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    const __m64 mid = Dec(Avg(Load8(r + stride), Load8(r + stride + 1)));
    const __m64 bot = Avg(Load8(r + 2 * stride), Load8(r + 2 * stride + 1));
    Put8<kMean>(d, Avg(top, mid));
    Put8<kMean>(d + stride, Avg(mid, bot));
    top = bot;
  }
}

// ---- variance and grey deviation ----------------------------------------------

// Plain MMX: sums in 16-bit lanes (64 samples, at most 16,320, per lane),
// squares summed in pairs into 32 bits.
int Variance16x16Impl(const uint8_t* b, int stride) {
  const __m64 zero = _mm_setzero_si64();
  __m64 sum = zero, squares = zero;
  for (int i = 0; i < 16; ++i, b += stride) {
    for (int half = 0; half < 16; half += 8) {
      const __m64 v = Load8(b + half);
      const __m64 lo = _mm_unpacklo_pi8(v, zero), hi = _mm_unpackhi_pi8(v, zero);
      sum = _mm_add_pi16(sum, _mm_add_pi16(lo, hi));
      squares = _mm_add_pi32(squares, _mm_add_pi32(_mm_madd_pi16(lo, lo), _mm_madd_pi16(hi, hi)));
    }
  }
  const auto s1 = static_cast<uint32_t>(Sum32(_mm_madd_pi16(sum, _mm_set1_pi16(1))));
  const auto s2 = static_cast<uint32_t>(Sum32(squares));
  return static_cast<int>(s2 - ((s1 * s1) >> 8));
}

// Byte sums of absolute differences against 128, two rows per step.
int GreyDeviationImpl(const uint8_t* b, int stride) {
  const __m64 grey = _mm_set1_pi8(static_cast<char>(0x80));
  __m64 acc = _mm_setzero_si64();
  for (int i = 0; i < 16; i += 2, b += 2 * stride) {
    acc = _mm_add_pi32(acc, Sad(Load8(b), grey));
    acc = _mm_add_pi32(acc, Sad(Load8(b + 8), grey));
    acc = _mm_add_pi32(acc, Sad(Load8(b + stride), grey));
    acc = _mm_add_pi32(acc, Sad(Load8(b + stride + 8), grey));
  }
  return Low32(acc);
}

// Eight samples of an MPEG-2 half-pel prediction, widened to 16 bits in two
// halves: (a + b + c + d + 2) >> 2.
struct Widened {
  __m64 lo, hi;
};
inline Widened Prediction8(const uint8_t* p, int dx, int dy) {
  const __m64 zero = _mm_setzero_si64(), two = _mm_set1_pi16(2);
  const __m64 a = Load8(p), b = Load8(p + dx), c = Load8(p + dy), d = Load8(p + dy + dx);
  const __m64 lo = _mm_add_pi16(_mm_add_pi16(_mm_unpacklo_pi8(a, zero), _mm_unpacklo_pi8(b, zero)),
                                _mm_add_pi16(_mm_unpacklo_pi8(c, zero), _mm_unpacklo_pi8(d, zero)));
  const __m64 hi = _mm_add_pi16(_mm_add_pi16(_mm_unpackhi_pi8(a, zero), _mm_unpackhi_pi8(b, zero)),
                                _mm_add_pi16(_mm_unpackhi_pi8(c, zero), _mm_unpackhi_pi8(d, zero)));
  return {_mm_srli_pi16(_mm_add_pi16(lo, two), 2), _mm_srli_pi16(_mm_add_pi16(hi, two), 2)};
}

}  // namespace

const Sad16Fn kSad16_MmxExt[4] = {Sad16Full, Sad16Horizontal, Sad16Vertical, Sad16Diagonal};
const SqDiff16Fn kSqDiff16_MmxExt[4] = {SqDiff16Full, SqDiff16Horizontal, SqDiff16Vertical, SqDiff16Diagonal};

int Variance16x16_Mmx(const uint8_t* block, int stride) {
  return Variance16x16Impl(block, stride);
}
int GreyDeviation16x16_MmxExt(const uint8_t* block, int stride) {
  return GreyDeviationImpl(block, stride);
}

void InverseDct8x8_MmxExt(int16_t* block) {
  idct_mmx::InverseDct<true, true>(block, [](__m64 a, __m64 t) { return _mm_mulhi_pi16(a, t); });
}
void InverseDct8x8_Mmx(int16_t* block) {
  idct_mmx::InverseDct<false, true>(block, [](__m64 a, __m64 t) { return _mm_mulhi_pi16(a, t); });
}

int BiSqDiff16_Mmx(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
                   int hxA, int hyA, int hxB, int hyB, int rows) {
  const __m64 zero = _mm_setzero_si64(), one = _mm_set1_pi16(1);
  const int dyA = hyA * stride, dyB = hyB * stride;
  __m64 acc = zero;
  for (int i = 0; i < rows; ++i, referenceA += stride, referenceB += stride, current += stride) {
    for (int j = 0; j < 16; j += 8) {
      const Widened pa = Prediction8(referenceA + j, hxA, dyA), pb = Prediction8(referenceB + j, hxB, dyB);
      const __m64 c = Load8(current + j);
      const __m64 dl = _mm_sub_pi16(_mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(pa.lo, pb.lo), one), 1),
                                    _mm_unpacklo_pi8(c, zero));
      const __m64 dh = _mm_sub_pi16(_mm_srli_pi16(_mm_add_pi16(_mm_add_pi16(pa.hi, pb.hi), one), 1),
                                    _mm_unpackhi_pi8(c, zero));
      acc = _mm_add_pi32(acc, _mm_add_pi32(_mm_madd_pi16(dl, dl), _mm_madd_pi16(dh, dh)));
    }
  }
  return Sum32(acc);
}

int BiSqDiff16(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
               int hxA, int hyA, int hxB, int hyB, int rows) {
  return BiSqDiff16_Mmx(referenceA, referenceB, current, stride, hxA, hyA, hxB, hyB, rows);
}

void ClearMmxState() {
  _mm_empty();
}

void PredictPut8Horizontal_MmxExt(int rows, uint8_t* destination, const uint8_t* reference, int stride) {
  Predict8Horizontal<false>(rows, destination, reference, stride);
}
void PredictAvg8Horizontal_MmxExt(int rows, uint8_t* destination, const uint8_t* reference, int stride) {
  Predict8Horizontal<true>(rows, destination, reference, stride);
}

#define VIDEO_PREDICT_MMXEXT_SET(entry0)                                                                     \
  {                                                                                                          \
    entry0, Predict16Horizontal<false>, Predict16Vertical<false>, Predict16Diagonal<false>,                  \
        Predict8Full<false>, PredictPut8Horizontal_MmxExt, Predict8Vertical<false>, Predict8Diagonal<false>, \
        Avg16Full, Predict16Horizontal<true>, Predict16Vertical<true>, Predict16Diagonal<true>,              \
        Predict8Full<true>, PredictAvg8Horizontal_MmxExt, Predict8Vertical<true>, Predict8Diagonal<true>,    \
  }
const PredictFn kPredict_Sse[16] = VIDEO_PREDICT_MMXEXT_SET(Put16FullSse);
const PredictFn kPredict_3DNow[16] = VIDEO_PREDICT_MMXEXT_SET(Put16FullMmx);
#undef VIDEO_PREDICT_MMXEXT_SET
