// The 64-bit (MMX register) inverse DCT shared by the plain MMX, MMX-extension
// and 3DNow! forms. Included only by the translation units of those forms,
// each compiled for its own instruction set.
#pragma once

#include <mmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "filters/video_encoder/kernels/dct_constants.h"

namespace idct_mmx {

inline __m64 Load(const int16_t* p) {
  __m64 v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store(int16_t* p, __m64 v) {
  std::memcpy(p, &v, 8);
}
inline __m64 Splat(int16_t v) {
  return _mm_set1_pi16(v);
}

// Row-pass weights per row class, arranged for pmaddwd over the pairs
// (x0, x4), (x2, x6), (x1, x5), (x3, x7): outputs (a0, a1), then (a2, a3),
// (b0, b1), (b2, b3).
struct RowTable {
  alignas(8) int16_t w[8][4];
};
constexpr RowTable MakeRowTable(int rowClass) {
  const int16_t* k = kDctRowWeights[rowClass];
  auto n = [](int16_t v) { return static_cast<int16_t>(-v); };
  return RowTable{{
      {k[4], k[4], k[4], n(k[4])},        // (x0, x4) -> a0, a1
      {k[2], k[6], k[6], n(k[2])},        // (x2, x6) -> a0, a1
      {k[4], n(k[4]), k[4], k[4]},        // (x0, x4) -> a2, a3
      {n(k[6]), k[2], n(k[2]), n(k[6])},  // (x2, x6) -> a2, a3
      {k[1], k[5], k[3], n(k[1])},        // (x1, x5) -> b0, b1
      {k[3], k[7], n(k[7]), n(k[5])},     // (x3, x7) -> b0, b1
      {k[5], k[7], k[7], k[3]},           // (x1, x5) -> b2, b3
      {n(k[1]), k[3], n(k[5]), n(k[1])},  // (x3, x7) -> b2, b3
  }};
}
inline constexpr RowTable kRowTables[4] = {MakeRowTable(0), MakeRowTable(1), MakeRowTable(2),
                                           MakeRowTable(3)};

inline __m64 W(const RowTable& t, int i) {
  __m64 v;
  std::memcpy(&v, t.w[i], 8);
  return v;
}

// Swaps the two 32-bit halves (plain MMX).
inline __m64 SwapDwords(__m64 v) {
  return _mm_unpacklo_pi32(_mm_unpackhi_pi32(v, v), v);
}

// One row in 32-bit: (a_k +- b_k) >> 12, saturated to 16 bits. With
// kShuffle the halves are rearranged by word shuffles (MMX extensions),
// otherwise by unpacks (plain MMX); the arithmetic is the same.
template <bool kShuffle>
inline void Row(int16_t* x, const RowTable& t) {
  const __m64 q0 = Load(x), q1 = Load(x + 4);
  const __m64 lo = _mm_unpacklo_pi16(q0, q1);  // x0 x4 x1 x5
  const __m64 hi = _mm_unpackhi_pi16(q0, q1);  // x2 x6 x3 x7
  const __m64 x04 = _mm_unpacklo_pi32(lo, lo), x15 = _mm_unpackhi_pi32(lo, lo);
  const __m64 x26 = _mm_unpacklo_pi32(hi, hi), x37 = _mm_unpackhi_pi32(hi, hi);
  const __m64 round = _mm_set1_pi32(2048);
  const __m64 a01 =
      _mm_add_pi32(_mm_add_pi32(_mm_madd_pi16(x04, W(t, 0)), _mm_madd_pi16(x26, W(t, 1))), round);
  const __m64 a23 =
      _mm_add_pi32(_mm_add_pi32(_mm_madd_pi16(x04, W(t, 2)), _mm_madd_pi16(x26, W(t, 3))), round);
  const __m64 b01 = _mm_add_pi32(_mm_madd_pi16(x15, W(t, 4)), _mm_madd_pi16(x37, W(t, 5)));
  const __m64 b23 = _mm_add_pi32(_mm_madd_pi16(x15, W(t, 6)), _mm_madd_pi16(x37, W(t, 7)));
  const __m64 y0123 =
      _mm_packs_pi32(_mm_srai_pi32(_mm_add_pi32(a01, b01), 12), _mm_srai_pi32(_mm_add_pi32(a23, b23), 12));
  const __m64 y54 = _mm_srai_pi32(_mm_sub_pi32(a23, b23), 12);
  const __m64 y76 = _mm_srai_pi32(_mm_sub_pi32(a01, b01), 12);
  __m64 y4567;
  if constexpr (kShuffle) {
    y4567 = _mm_shuffle_pi16(_mm_packs_pi32(y54, y76), 0xB1);
  } else {
    y4567 = _mm_packs_pi32(SwapDwords(y54), SwapDwords(y76));
  }
  Store(x, y0123);
  Store(x + 4, y4567);
}

inline __m64 Or1(__m64 v) {
  return _mm_or_si64(v, Splat(1));
}

// Four columns in 16-bit saturating arithmetic. MulT is the high product
// used with T1, T3 and C4 (truncating, or rounding on 3DNow!); kOr1 applies
// the "| 1" corrections of the MMX forms.
template <typename MulT, bool kOr1>
inline void Columns(int16_t* block, MulT mulT) {
  auto or1 = [](__m64 v) { return kOr1 ? Or1(v) : v; };
  __m64 x[8];
  for (int i = 0; i < 8; ++i) x[i] = Load(block + 8 * i);
  const __m64 t1 = Splat(kDctT1), t2 = Splat(kDctT2), t3 = Splat(kDctT3), c4 = Splat(kDctC4);
  const __m64 s1 = or1(_mm_adds_pi16(x[1], mulT(x[7], t1)));
  const __m64 s2 = or1(_mm_subs_pi16(mulT(x[1], t1), x[7]));
  const __m64 u1 = or1(_mm_subs_pi16(_mm_adds_pi16(mulT(x[3], t3), x[3]), x[5]));
  const __m64 u2 = or1(_mm_adds_pi16(_mm_adds_pi16(mulT(x[5], t3), x[5]), x[3]));
  const __m64 b0 = _mm_adds_pi16(s1, u2);
  const __m64 d = _mm_subs_pi16(s1, u2);
  const __m64 b3 = _mm_subs_pi16(s2, u1);
  const __m64 e = _mm_adds_pi16(s2, u1);
  const __m64 de = _mm_adds_pi16(d, e), dme = _mm_subs_pi16(d, e);
  const __m64 b1 = or1(mulT(_mm_adds_pi16(de, de), c4));
  const __m64 b2 = or1(mulT(_mm_adds_pi16(dme, dme), c4));
  const __m64 m26 = _mm_subs_pi16(_mm_mulhi_pi16(x[2], t2), x[6]);
  const __m64 p26 = _mm_adds_pi16(_mm_mulhi_pi16(x[6], t2), x[2]);
  const __m64 sum04 = _mm_adds_pi16(x[0], x[4]), dif04 = _mm_subs_pi16(x[0], x[4]);
  const __m64 r16 = Splat(16), r15 = Splat(15);
  const __m64 a0 = _mm_adds_pi16(_mm_adds_pi16(sum04, p26), r16);
  const __m64 a3 = _mm_subs_pi16(_mm_adds_pi16(sum04, r15), p26);
  const __m64 a1 = _mm_adds_pi16(_mm_adds_pi16(dif04, m26), r16);
  const __m64 a2 = _mm_adds_pi16(_mm_subs_pi16(dif04, m26), r15);
  Store(block + 0, _mm_srai_pi16(_mm_adds_pi16(a0, b0), 5));
  Store(block + 56, _mm_srai_pi16(_mm_subs_pi16(a0, b0), 5));
  Store(block + 8, _mm_srai_pi16(_mm_adds_pi16(a1, b1), 5));
  Store(block + 48, _mm_srai_pi16(_mm_subs_pi16(a1, b1), 5));
  Store(block + 16, _mm_srai_pi16(_mm_adds_pi16(a2, b2), 5));
  Store(block + 40, _mm_srai_pi16(_mm_subs_pi16(a2, b2), 5));
  Store(block + 24, _mm_srai_pi16(_mm_adds_pi16(a3, b3), 5));
  Store(block + 32, _mm_srai_pi16(_mm_subs_pi16(a3, b3), 5));
}

template <bool kShuffle, bool kOr1, typename MulT>
inline void InverseDct(int16_t* block, MulT mulT) {
  for (int row = 0; row < 8; ++row) Row<kShuffle>(block + 8 * row, kRowTables[DctRowClass(row)]);
  Columns<MulT, kOr1>(block, mulT);
  Columns<MulT, kOr1>(block + 4, mulT);
}

}  // namespace idct_mmx
