// SSE2 forms: block matching, variance, both DCTs and the SSE2 prediction set.
// hp 3 follows the odd-row rule: of the two reference rows of a diagonal
// sample, the pair mean of the odd one (the block's first row counts as 0) is
// decremented, so each row pair decrements its shared middle row once.
#include <emmintrin.h>

#include <cstdint>

#include "filters/video_encoder/kernels/dct_constants.h"
#include "filters/video_encoder/kernels/kernel_forms.h"

namespace {

inline __m128i LoadU(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Aligned load: the address must be a multiple of 16 or the load faults.
inline __m128i LoadA(const void* p) {
  return _mm_load_si128(static_cast<const __m128i*>(p));
}
inline void StoreA(void* p, __m128i v) {
  _mm_store_si128(static_cast<__m128i*>(p), v);
}
// Byte-wise rounded mean, (a + b + 1) >> 1.
inline __m128i Avg(__m128i a, __m128i b) {
  return _mm_avg_epu8(a, b);
}
// Saturating, so 0 stays 0. Lowering one operand by 1 turns a rounded-up mean into a truncated
// one: Avg(5, 8) is 7, Avg(5, Dec(8)) is 6.
inline __m128i Dec(__m128i a) {
  return _mm_subs_epu8(a, _mm_set1_epi8(1));
}
// 0x4E swaps the 64-bit halves and 0xB1 swaps neighbouring dwords, so lane 0 ends with the sum of
// all four.
inline int Sum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}
// The two 64-bit byte-SAD lanes accumulated in 16 bits: only the low 16 bits
// of the total are returned (exact up to 16 rows: at most 65,280).
inline int SadTotal16(__m128i acc) {
  // Each byte SAD sits in the low word of its 64-bit lane with zero above it, so 16-bit adds stay
  // exact while each lane stays below 65,536; the extract zero-extends.
  acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
  return _mm_extract_epi16(acc, 0);
}

// ---- block matching ------------------------------------------------------

// hp 0: two rows per step, current block aligned.
int Sad16Full(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  // Rows are taken two at a time, so rows is expected to be even; c must be 16-byte aligned for
  // LoadA, r need not be.
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < rows; i += 2, r += 2 * stride, c += 2 * stride) {
    acc = _mm_add_epi16(acc, _mm_sad_epu8(LoadU(r), LoadA(c)));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(LoadU(r + stride), LoadA(c + stride)));
  }
  return SadTotal16(acc);
}

int Sad16Horizontal(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < rows; i += 2, r += 2 * stride, c += 2 * stride) {
    // Each row reads 17 reference bytes, for the pair means of columns j and j + 1.
    acc = _mm_add_epi16(acc, _mm_sad_epu8(Avg(LoadU(r), LoadU(r + 1)), LoadU(c)));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(Avg(LoadU(r + stride), LoadU(r + stride + 1)), LoadU(c + stride)));
  }
  return SadTotal16(acc);
}

int Sad16Vertical(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m128i acc = _mm_setzero_si128();
  // The bottom row of each step becomes the next step's top, so rows + 1 reference rows are read,
  // each only once.
  __m128i top = LoadU(r);
  for (int i = 0; i < rows; i += 2, r += 2 * stride, c += 2 * stride) {
    const __m128i mid = LoadU(r + stride), bot = LoadU(r + 2 * stride);
    acc = _mm_add_epi16(acc, _mm_sad_epu8(Avg(top, mid), LoadU(c)));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(Avg(mid, bot), LoadU(c + stride)));
    top = bot;
  }
  return SadTotal16(acc);
}

int Sad16Diagonal(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m128i acc = _mm_setzero_si128();
  // Even reference rows keep their plain pair mean and odd rows are decremented, each odd row once
  // for the two block rows it serves.
  __m128i top = Avg(LoadU(r), LoadU(r + 1));
  for (int i = 0; i < rows; i += 2, r += 2 * stride, c += 2 * stride) {
    const __m128i mid = Dec(Avg(LoadU(r + stride), LoadU(r + stride + 1)));
    const __m128i bot = Avg(LoadU(r + 2 * stride), LoadU(r + 2 * stride + 1));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(Avg(top, mid), LoadU(c)));
    acc = _mm_add_epi16(acc, _mm_sad_epu8(Avg(mid, bot), LoadU(c + stride)));
    top = bot;
  }
  return SadTotal16(acc);
}

// Widening to 16 bits keeps differences in -255..255; madd squares them and adds neighbouring
// pairs into four 32-bit partial sums.
inline __m128i SqDiff16Bytes(__m128i p, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(p, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(p, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh));
}

// ---- prediction -------------------------------------------------------------

template <bool kMean>
inline void Put16(uint8_t* d, __m128i p) {
  // The destination must be 16-byte aligned; with kMean the prediction is averaged into what the
  // destination already holds.
  StoreA(d, kMean ? Avg(LoadA(d), p) : p);
}

// 16 wide, destination aligned, two rows per step.
template <bool kMean>
void Predict16Full(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    Put16<kMean>(d, LoadU(r));
    Put16<kMean>(d + stride, LoadU(r + stride));
  }
}
template <bool kMean>
void Predict16Horizontal(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    Put16<kMean>(d, Avg(LoadU(r), LoadU(r + 1)));
    Put16<kMean>(d + stride, Avg(LoadU(r + stride), LoadU(r + stride + 1)));
  }
}
template <bool kMean>
void Predict16Vertical(int rows, uint8_t* d, const uint8_t* r, int stride) {
  __m128i top = LoadU(r);
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    const __m128i mid = LoadU(r + stride), bot = LoadU(r + 2 * stride);
    Put16<kMean>(d, Avg(top, mid));
    Put16<kMean>(d + stride, Avg(mid, bot));
    top = bot;
  }
}
template <bool kMean>
void Predict16Diagonal(int rows, uint8_t* d, const uint8_t* r, int stride) {
  // The same odd-row rule as Sad16Diagonal, applied to the output instead of a SAD.
  __m128i top = Avg(LoadU(r), LoadU(r + 1));
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    const __m128i mid = Dec(Avg(LoadU(r + stride), LoadU(r + stride + 1)));
    const __m128i bot = Avg(LoadU(r + 2 * stride), LoadU(r + 2 * stride + 1));
    Put16<kMean>(d, Avg(top, mid));
    Put16<kMean>(d + stride, Avg(mid, bot));
    top = bot;
  }
}

// 8 wide: a row pair travels in one register (row i low, row i + 1 high) and
// each store writes exactly the 8 bytes of its row.
inline __m128i LoadPair(const uint8_t* p, int stride) {
  // Each half is an 8-byte load, so no byte past the 8 of a row is read.
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
}
template <bool kMean>
inline void PutPair(uint8_t* d, int stride, __m128i p) {
  // The mean form also reads the two destination rows before overwriting them.
  if constexpr (kMean) p = Avg(LoadPair(d, stride), p);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), p);
  // The high half is moved down so storel can write the second row.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_unpackhi_epi64(p, p));
}
template <bool kMean>
void Predict8Full(int rows, uint8_t* d, const uint8_t* r, int stride) {
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride)
    PutPair<kMean>(d, stride, LoadPair(r, stride));
}
template <bool kMean>
void Predict8Vertical(int rows, uint8_t* d, const uint8_t* r, int stride) {
  // Unlike the 16-wide form, the middle row of each pair is loaded twice, once in each LoadPair.
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride)
    PutPair<kMean>(d, stride, Avg(LoadPair(r, stride), LoadPair(r + stride, stride)));
}
template <bool kMean>
void Predict8Diagonal(int rows, uint8_t* d, const uint8_t* r, int stride) {
  // Pair means of rows (i, i + 1) and of rows (i + 1, i + 2); the odd
  // reference row i + 1 is the upper row's low half and the lower row's high.
  const __m128i dec = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  for (int i = 0; i < rows; i += 2, d += 2 * stride, r += 2 * stride) {
    const __m128i upper = Avg(LoadPair(r, stride), LoadPair(r + 1, stride));  // H(i), H(i+1)
    const __m128i lower =
        Avg(LoadPair(r + stride, stride), LoadPair(r + stride + 1, stride));  // H(i+1), H(i+2)
    // _mm_set_epi8 lists bytes from high to low, so dec has ones in its low half and the shifted
    // copy ones in its high half; each thus decrements only H(i+1): row i becomes Avg(H(i), Dec
    // H(i+1)) and row i + 1 becomes Avg(Dec H(i+1), H(i+2)).
    PutPair<kMean>(d, stride, Avg(_mm_subs_epu8(upper, _mm_slli_si128(dec, 8)), _mm_subs_epu8(lower, dec)));
  }
}

// ---- DCTs ---------------------------------------------------------------------

inline __m128i Splat(int16_t v) {
  return _mm_set1_epi16(v);
}
inline __m128i Or1(__m128i v) {
  return _mm_or_si128(v, Splat(1));
}
// Signed 16-bit additions and subtractions saturate instead of wrapping.
inline __m128i AddS(__m128i a, __m128i b) {
  return _mm_adds_epi16(a, b);
}
inline __m128i SubS(__m128i a, __m128i b) {
  return _mm_subs_epi16(a, b);
}
// High 16 bits of the signed 32-bit product, (a * b) >> 16.
inline __m128i MulHi(__m128i a, __m128i b) {
  return _mm_mulhi_epi16(a, b);
}

// Inverse DCT row weights per row class for pmaddwd over the pairs
// (x0, x4), (x2, x6) giving a0..a3 and (x1, x5), (x3, x7) giving b0..b3.
struct IdctRowTable {
  // Aligned so each weight row can be fetched with LoadA.
  alignas(16) int16_t w[4][8];
};
// Each table row holds one (first, second) weight pair per output lane 0..3; for (x0, x4), row 0
// gives k4(x0 + x4), k4(x0 - x4), k4(x0 - x4) and k4(x0 + x4), and row 1 adds or subtracts the x2,
// x6 terms, so a holds a0..a3.
constexpr IdctRowTable MakeIdctRowTable(int rowClass) {
  const int16_t* k = kDctRowWeights[rowClass];
  auto n = [](int16_t v) { return static_cast<int16_t>(-v); };
  return IdctRowTable{{
      {k[4], k[4], k[4], n(k[4]), k[4], n(k[4]), k[4], k[4]},
      {k[2], k[6], k[6], n(k[2]), n(k[6]), k[2], n(k[2]), n(k[6])},
      {k[1], k[5], k[3], n(k[1]), k[5], k[7], k[7], k[3]},
      {k[3], k[7], n(k[7]), n(k[5]), n(k[1]), k[3], n(k[5]), n(k[1])},
  }};
}
// One table per row class; DctRowClass picks the class of each row.
constexpr IdctRowTable kIdctRows[4] = {MakeIdctRowTable(0), MakeIdctRowTable(1), MakeIdctRowTable(2),
                                       MakeIdctRowTable(3)};

inline __m128i IdctRow(__m128i x, const IdctRowTable& t) {
  const __m128i pairs = _mm_unpacklo_epi16(x, _mm_srli_si128(x, 8));  // x0 x4 x1 x5 x2 x6 x3 x7
  // Each shuffle copies one (xk, xk+4) dword into all four lanes, matching the four weight pairs
  // of a table row.
  const __m128i x04 = _mm_shuffle_epi32(pairs, 0x00), x15 = _mm_shuffle_epi32(pairs, 0x55);
  const __m128i x26 = _mm_shuffle_epi32(pairs, 0xAA), x37 = _mm_shuffle_epi32(pairs, 0xFF);
  // 2048 is half of 1 << 12, rounding the shift by 12 below.
  const __m128i a =
      _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x04, LoadA(t.w[0])), _mm_madd_epi16(x26, LoadA(t.w[1]))),
                    _mm_set1_epi32(2048));
  const __m128i b = _mm_add_epi32(_mm_madd_epi16(x15, LoadA(t.w[2])), _mm_madd_epi16(x37, LoadA(t.w[3])));
  const __m128i y0123 = _mm_srai_epi32(_mm_add_epi32(a, b), 12);
  // Lane 0 of a - b is y7, so y7654 holds y7, y6, y5, y4; 0x1B reverses it, and the saturating
  // pack yields y0..y7 in order.
  const __m128i y7654 = _mm_srai_epi32(_mm_sub_epi32(a, b), 12);
  return _mm_packs_epi32(y0123, _mm_shuffle_epi32(y7654, 0x1B));
}

// Rows are transformed first through the tables; the column pass then works on all eight columns
// at once, one column per 16-bit lane, with x[k] holding row k. The block must be 16-byte aligned
// and is overwritten in place.
void InverseDct8x8Impl(int16_t* block) {
  __m128i x[8];
  for (int row = 0; row < 8; ++row) x[row] = IdctRow(LoadA(block + 8 * row), kIdctRows[DctRowClass(row)]);
  const __m128i t1 = Splat(kDctT1), t2 = Splat(kDctT2), t3 = Splat(kDctT3), c4m1 = Splat(kDctC4Minus1);
  const __m128i one = Splat(1);
  const __m128i s1 = AddS(x[1], MulHi(x[7], t1));
  const __m128i s2 = SubS(MulHi(x[1], t1), x[7]);
  const __m128i u2 = AddS(AddS(MulHi(x[5], t3), x[5]), x[3]);
  const __m128i v = SubS(x[5], AddS(MulHi(x[3], t3), x[3]));
  const __m128i b0 = AddS(AddS(s1, u2), one);
  const __m128i d = SubS(s1, u2);
  const __m128i e = AddS(SubS(s2, v), one);
  const __m128i b3 = AddS(s2, v);
  const __m128i de = AddS(d, e), dme = SubS(d, e);
  const __m128i b1 = Or1(AddS(de, MulHi(de, c4m1)));
  const __m128i b2 = Or1(AddS(dme, MulHi(dme, c4m1)));
  const __m128i m26 = SubS(MulHi(x[2], t2), x[6]);
  const __m128i p26 = AddS(MulHi(x[6], t2), x[2]);
  const __m128i sum04 = AddS(x[0], x[4]), dif04 = SubS(x[0], x[4]);
  const __m128i r16 = Splat(16), r15 = Splat(15);
  // The rounding before the shift by 5 is 16 for a0 and a1 but 15 for a2 and a3, so exact halves
  // round down in output rows 2 to 5 and up in rows 0, 1, 6 and 7.
  const __m128i a0 = AddS(AddS(sum04, p26), r16);
  const __m128i a3 = AddS(SubS(sum04, p26), r15);
  const __m128i a1 = AddS(AddS(dif04, m26), r16);
  const __m128i a2 = AddS(SubS(dif04, m26), r15);
  StoreA(block + 0, _mm_srai_epi16(AddS(a0, b0), 5));
  StoreA(block + 8, _mm_srai_epi16(AddS(a1, b1), 5));
  StoreA(block + 16, _mm_srai_epi16(AddS(a2, b2), 5));
  StoreA(block + 24, _mm_srai_epi16(AddS(a3, b3), 5));
  StoreA(block + 32, _mm_srai_epi16(SubS(a3, b3), 5));
  StoreA(block + 40, _mm_srai_epi16(SubS(a2, b2), 5));
  StoreA(block + 48, _mm_srai_epi16(SubS(a1, b1), 5));
  StoreA(block + 56, _mm_srai_epi16(SubS(a0, b0), 5));
}

// Forward DCT row weights per row class: even outputs (0, 2, 4, 6) over the
// sums of pairs (0, 1) and (2, 3), odd outputs (1, 3, 5, 7) over the differences.
struct FdctRowTable {
  // Aligned for LoadA, as in the inverse table.
  alignas(16) int16_t w[4][8];
};
// Entry [2 * parity + half][2n + m] is the weight of input 2 * half + m toward output 2n + parity:
// rows 0 and 1 build the even outputs from sums, rows 2 and 3 the odd outputs from differences.
constexpr FdctRowTable MakeFdctRowTable(int rowClass) {
  FdctRowTable t{};
  for (int parity = 0; parity < 2; ++parity)
    for (int half = 0; half < 2; ++half)
      for (int n = 0; n < 4; ++n)
        for (int m = 0; m < 2; ++m)
          t.w[2 * parity + half][2 * n + m] = FdctRowWeight(rowClass, 2 * n + parity, 2 * half + m);
  return t;
}
constexpr FdctRowTable kFdctRows[4] = {MakeFdctRowTable(0), MakeFdctRowTable(1), MakeFdctRowTable(2),
                                       MakeFdctRowTable(3)};

inline __m128i FdctRow(__m128i x, const FdctRowTable& t) {
  // Reverse the eight words: x7 .. x0.
  const __m128i reversed = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x1B), 0x1B), 0x4E);
  const __m128i sums = AddS(x, reversed), differences = SubS(x, reversed);
  // 1 << 19 is half of 1 << 20, rounding the shift by 20.
  const __m128i round = _mm_set1_epi32(1 << 19);
  const __m128i even =
      _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(sums, 0x00), LoadA(t.w[0])),
                                  _mm_madd_epi16(_mm_shuffle_epi32(sums, 0x55), LoadA(t.w[1]))),
                    round);
  const __m128i odd =
      _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(differences, 0x00), LoadA(t.w[2])),
                                  _mm_madd_epi16(_mm_shuffle_epi32(differences, 0x55), LoadA(t.w[3]))),
                    round);
  const __m128i e16 = _mm_packs_epi32(_mm_srai_epi32(even, 20), _mm_setzero_si128());
  const __m128i o16 = _mm_packs_epi32(_mm_srai_epi32(odd, 20), _mm_setzero_si128());
  // Even outputs 0, 2, 4, 6 interleaved with odd outputs 1, 3, 5, 7 give y0..y7 in order; the
  // packs saturate to 16 bits.
  return _mm_unpacklo_epi16(e16, o16);
}

// Columns are transformed first, one per lane, then each row through its class table. The block
// must be 16-byte aligned and is overwritten in place.
void ForwardDct8x8Impl(int16_t* block) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = LoadA(block + 8 * i);
  const __m128i t0 = AddS(r[0], r[7]), t7 = SubS(r[0], r[7]), t1 = AddS(r[1], r[6]), t6 = SubS(r[1], r[6]);
  const __m128i t2 = AddS(r[2], r[5]), t5 = SubS(r[2], r[5]), t3 = AddS(r[3], r[4]), t4 = SubS(r[3], r[4]);
  // The left shifts scale terms by 8 (t5 and t6 by 16) before the multiplies; the saturating adds
  // clamp rather than wrap if a sum outgrows 16 bits.
  const __m128i t03 = _mm_slli_epi16(AddS(t0, t3), 3);
  const __m128i t1s = _mm_slli_epi16(t1, 3), t2s = _mm_slli_epi16(t2, 3);
  const __m128i e = AddS(t1s, t2s), f = SubS(t1s, t2s);
  const __m128i a = _mm_slli_epi16(SubS(t0, t3), 3);
  const __m128i t1c = Splat(kDctT1), t2c = Splat(kDctT2), t3c = Splat(kDctT3), c4 = Splat(kDctC4);
  __m128i y[8];
  y[0] = AddS(t03, e);
  y[4] = SubS(t03, e);
  y[2] = Or1(AddS(a, MulHi(f, t2c)));
  y[6] = Or1(SubS(MulHi(a, t2c), f));
  const __m128i t6s = _mm_slli_epi16(t6, 4), t5s = _mm_slli_epi16(t5, 4);
  const __m128i p = Or1(MulHi(AddS(t6s, t5s), c4));
  const __m128i m = MulHi(SubS(t6s, t5s), c4);
  const __m128i t4s = _mm_slli_epi16(t4, 3), t7s = _mm_slli_epi16(t7, 3);
  const __m128i q1 = AddS(t4s, m), q2 = SubS(t4s, m);
  const __m128i s1 = AddS(t7s, p), s2 = SubS(t7s, p);
  y[1] = Or1(AddS(s1, MulHi(q1, t1c)));
  y[7] = SubS(MulHi(s1, t1c), q1);
  y[3] = SubS(s2, AddS(MulHi(q2, t3c), q2));
  y[5] = AddS(AddS(MulHi(s2, t3c), s2), q2);
  for (int i = 0; i < 8; ++i) StoreA(block + 8 * i, FdctRow(y[i], kFdctRows[DctRowClass(i)]));
}

// ---- variance and grey deviation ----------------------------------------------

int Variance16x16Impl(const uint8_t* b, int stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero, squares = zero;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const __m128i v = LoadA(b + i * stride);
    // SAD against zero gives the byte sum of each 8-byte half in its 64-bit lane.
    sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  const auto s1 = static_cast<uint32_t>(Sum32(sum));
  const auto s2 = static_cast<uint32_t>(Sum32(squares));
  // s2 - s1 * s1 / 256 is 256 times the variance; a flat block of 10s gives 25,600 - 6,553,600 /
  // 256 = 0. s1 is at most 65,280, so s1 * s1 still fits in 32 unsigned bits.
  return static_cast<int>(s2 - ((s1 * s1) >> 8));
}

// Sum of |sample - 128| over the 16 by 16 block, four rows per step; each row must be 16-byte
// aligned.
int GreyDeviationImpl(const uint8_t* b, int stride) {
  const __m128i grey = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 16; i += 4, b += 4 * stride) {
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadA(b), grey));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadA(b + stride), grey));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadA(b + 2 * stride), grey));
    acc = _mm_add_epi32(acc, _mm_sad_epu8(LoadA(b + 3 * stride), grey));
  }
  return Sum32(acc);
}

}  // namespace

// Indexed by the half-pel case, 0 to 3, in the order of the hp comments above.
const Sad16Fn kSad16_Sse2[4] = {Sad16Full, Sad16Horizontal, Sad16Vertical, Sad16Diagonal};

// The full-pel squared difference only; c must be 16-byte aligned, r need not be, and rows is
// taken two at a time.
int SqDiff16Full_Sse2(const uint8_t* r, const uint8_t* c, int stride, int rows) {
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < rows; i += 2, r += 2 * stride, c += 2 * stride) {
    acc = _mm_add_epi32(acc, SqDiff16Bytes(LoadU(r), LoadA(c)));
    acc = _mm_add_epi32(acc, SqDiff16Bytes(LoadU(r + stride), LoadA(c + stride)));
  }
  return Sum32(acc);
}

int Variance16x16_Sse2(const uint8_t* block, int stride) {
  return Variance16x16Impl(block, stride);
}
int GreyDeviation16x16_Sse2(const uint8_t* block, int stride) {
  return GreyDeviationImpl(block, stride);
}
// Both DCT entry points transform the 64 coefficients in place and need a 16-byte-aligned block.
void ForwardDct8x8_Sse2(int16_t* block) {
  ForwardDct8x8Impl(block);
}
void InverseDct8x8_Sse2(int16_t* block) {
  InverseDct8x8Impl(block);
}

// Entries 5 and 13 (8 wide, horizontal) are the MMX-extension kernels.
const PredictFn kPredict_Sse2[16] = {
    Predict16Full<false>, Predict16Horizontal<false>,   Predict16Vertical<false>, Predict16Diagonal<false>,
    Predict8Full<false>,  PredictPut8Horizontal_MmxExt, Predict8Vertical<false>,  Predict8Diagonal<false>,
    Predict16Full<true>,  Predict16Horizontal<true>,    Predict16Vertical<true>,  Predict16Diagonal<true>,
    Predict8Full<true>,   PredictAvg8Horizontal_MmxExt, Predict8Vertical<true>,   Predict8Diagonal<true>,
};
