/*
 * Scalar models that kernel tests compare against: hp sample prediction under four diagonal rules,
 * which feeds the prediction and block-difference sums, plus block variance, deviation from 128
 * and several 8x8 transforms. The SIMD transform models replay lane arithmetic through the helpers
 * at the top, with 16-bit saturating steps and 32-bit wrapping sums, so rounding and overflow
 * follow lane behaviour. InverseDctCWideModel works in 64-bit integers, and the two reference
 * transforms work in doubles from one shared cosine table. The PredictRule functions map a table
 * entry to the diagonal rule its set's model uses.
 */
#include "filters/video_encoder/kernels/testing/kernel_models.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "filters/video_encoder/kernels/dct_constants.h"

namespace {

// Rounds halves up, so Avg(1, 2) = 2.
int Avg(int a, int b) {
  return (a + b + 1) >> 1;
}
// Floors at 0, so a diagonal rule never produces a negative term.
int DecSat(int a) {
  return a > 0 ? a - 1 : 0;
}

// 16-bit processor arithmetic.
int16_t Sat16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}
int16_t AddS(int16_t a, int16_t b) {
  return Sat16(int{a} + b);
}
int16_t SubS(int16_t a, int16_t b) {
  return Sat16(int{a} - b);
}
// Keeps the high 16 bits of the 32-bit product and rounds toward minus infinity, so MulHi(-1, 1) =
// -1. MulHiRound adds 0x8000 first, which rounds to nearest.
int16_t MulHi(int16_t a, int16_t b) {
  return static_cast<int16_t>((int32_t{a} * b) >> 16);
}
int16_t MulHiRound(int16_t a, int16_t b) {
  return static_cast<int16_t>((int32_t{a} * b + 0x8000) >> 16);
}
int16_t Or1(int16_t a) {
  return static_cast<int16_t>(a | 1);
}
// The shift is done unsigned, so the high bits drop off the way they do in a 16-bit lane.
int16_t Shl16(int16_t a, int n) {
  return static_cast<int16_t>(static_cast<uint16_t>(a) << n);
}
int16_t Sar16(int16_t a, int n) {
  return static_cast<int16_t>(a >> n);
}
// 32-bit wrap-around arithmetic (paddd, pmaddwd).
int32_t Wrap32(int64_t v) {
  // Keeps the low 32 bits, as a 32-bit lane add does when it overflows.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

}  // namespace

// hp 0 copies sample (i, j), hp 1 averages it with its right neighbour and hp 2 with the sample
// below. hp 3 combines the 2x2 square under the given rule, so hp 1 to 3 read one column or row
// past the block. Mpeg2 rounds the plain mean. The other rules average two pairwise means after
// decrementing one: LowerRow decrements the lower pair, OddRow the lower pair on even rows and the
// upper pair on odd rows, and RightColumn the right pair.
int HalfPelSampleModel(const uint8_t* r, int stride, int i, int j, int hp, MDiagonalRule rule) {
  auto at = [&](int row, int col) { return int{r[row * stride + col]}; };
  switch (hp) {
    case 0:
      return at(i, j);
    case 1:
      return Avg(at(i, j), at(i, j + 1));
    case 2:
      return Avg(at(i, j), at(i + 1, j));
    default:
      break;
  }
  const int a = at(i, j), b = at(i, j + 1), c = at(i + 1, j), d = at(i + 1, j + 1);
  switch (rule) {
    case MDiagonalRule::Mpeg2:
      return (a + b + c + d + 2) >> 2;
    case MDiagonalRule::LowerRow:
      return Avg(Avg(a, b), DecSat(Avg(c, d)));
    case MDiagonalRule::OddRow:
      return (i & 1) ? Avg(DecSat(Avg(a, b)), Avg(c, d)) : Avg(Avg(a, b), DecSat(Avg(c, d)));
    case MDiagonalRule::RightColumn:
      return Avg(Avg(a, c), DecSat(Avg(b, d)));
  }
  // Reached only for a rule value outside the listed enumerators.
  return 0;
}

int Sad16Model(int hp, MDiagonalRule rule, const uint8_t* reference, const uint8_t* current, int stride,
               int rows) {
  int sum = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < 16; ++j)
      sum += std::abs(HalfPelSampleModel(reference, stride, i, j, hp, rule) - current[i * stride + j]);
  return sum;
}

int SqDiff16Model(int hp, MDiagonalRule rule, const uint8_t* reference, const uint8_t* current, int stride,
                  int rows) {
  int sum = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < 16; ++j) {
      const int d = HalfPelSampleModel(reference, stride, i, j, hp, rule) - current[i * stride + j];
      sum += d * d;
    }
  return sum;
}

int Variance16x16Model(const uint8_t* block, int stride) {
  int64_t s1 = 0, s2 = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      s1 += block[i * stride + j];
      s2 += block[i * stride + j] * block[i * stride + j];
    }
  // Gives s2 - s1*s1/256, which is 256 times the variance, truncated. A flat block of value v has
  // s1 = 256v and s2 = 256v*v, so the result is 0.
  return static_cast<int>(s2 - ((s1 * s1) >> 8));
}

int GreyDeviation16x16Model(const uint8_t* block, int stride) {
  int sum = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) sum += std::abs(block[i * stride + j] - 128);
  return sum;
}

// Each prediction is the rounded mean of four samples at offsets hx and hy of 0 or 1. With both
// offsets 0 it is (4x + 2) >> 2 = x. The predictions from the two references are then averaged
// with Avg.
int BiSqDiff16Model(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
                    int hxA, int hyA, int hxB, int hyB, int rows) {
  auto pred = [stride](const uint8_t* r, int hx, int hy, int i, int j) {
    auto at = [&](int row, int col) { return int{r[row * stride + col]}; };
    return (at(i, j) + at(i, j + hx) + at(i + hy, j) + at(i + hy, j + hx) + 2) >> 2;
  };
  int sum = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < 16; ++j) {
      const int q = Avg(pred(referenceA, hxA, hyA, i, j), pred(referenceB, hxB, hyB, i, j));
      const int d = q - current[i * stride + j];
      sum += d * d;
    }
  return sum;
}

// Bits 0-1 of entry give hp, and bit 2 selects 8 columns. Bit 3 averages the prediction into the
// destination byte already there instead of replacing it.
void PredictModel(int entry, MDiagonalRule rule, int rows, uint8_t* destination, const uint8_t* reference,
                  int stride) {
  const int hp = entry & 3, width = (entry & 4) ? 8 : 16;
  const bool mean = (entry & 8) != 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < width; ++j) {
      const int p = HalfPelSampleModel(reference, stride, i, j, hp, rule);
      uint8_t& d = destination[i * stride + j];
      d = static_cast<uint8_t>(mean ? Avg(d, p) : p);
    }
}

MDiagonalRule PredictRuleC(int) {
  return MDiagonalRule::Mpeg2;
}
// 8-wide entries use OddRow, and 16-wide entries use RightColumn.
MDiagonalRule PredictRuleMmxExt(int entry) {
  return (entry & 4) ? MDiagonalRule::OddRow : MDiagonalRule::RightColumn;
}
MDiagonalRule PredictRuleSse2(int) {
  return MDiagonalRule::OddRow;
}

// Rows come first. Each is a 32-bit sum of weight times coefficient, with the weight row picked by
// DctRowClass, plus 2048, then an arithmetic shift by 12 and saturation to 16 bits. Columns then
// use 16-bit saturating steps. ThreeDNow swaps MulHi for MulHiRound and drops the Or1 steps, while
// Sse2 orders the odd part its own way.
void InverseDctSimdModel(MIdctColumnRule rule, int16_t* block) {
  // Rows: 32-bit sums of products, wrapping like the processor's.
  for (int row = 0; row < 8; ++row) {
    const int16_t* w = kDctRowWeights[DctRowClass(row)];
    int16_t* x = block + 8 * row;
    auto p = [&](int k, int v) { return int64_t{w[k]} * x[v]; };
    const int32_t a[4] = {
        Wrap32(p(4, 0) + p(2, 2) + p(4, 4) + p(6, 6) + 2048),
        Wrap32(p(4, 0) + p(6, 2) - p(4, 4) - p(2, 6) + 2048),
        Wrap32(p(4, 0) - p(6, 2) - p(4, 4) + p(2, 6) + 2048),
        Wrap32(p(4, 0) - p(2, 2) + p(4, 4) - p(6, 6) + 2048),
    };
    const int32_t b[4] = {
        Wrap32(p(1, 1) + p(3, 3) + p(5, 5) + p(7, 7)),
        Wrap32(p(3, 1) - p(7, 3) - p(1, 5) - p(5, 7)),
        Wrap32(p(5, 1) - p(1, 3) + p(7, 5) + p(3, 7)),
        Wrap32(p(7, 1) - p(5, 3) + p(3, 5) - p(1, 7)),
    };
    int16_t y[8];
    for (int k = 0; k < 4; ++k) {
      // Butterfly: the even sum plus the odd sum goes to slot k, and their difference goes to the
      // mirrored slot 7 - k.
      y[k] = Sat16(Wrap32(int64_t{a[k]} + b[k]) >> 12);
      y[7 - k] = Sat16(Wrap32(int64_t{a[k]} - b[k]) >> 12);
    }
    std::copy(y, y + 8, x);
  }
  // Columns: 16-bit saturating arithmetic.
  const bool threeDNow = rule == MIdctColumnRule::ThreeDNow;
  auto hT = [threeDNow](int16_t a, int16_t t) { return threeDNow ? MulHiRound(a, t) : MulHi(a, t); };
  auto or1 = [threeDNow](int16_t a) { return threeDNow ? a : Or1(a); };
  for (int col = 0; col < 8; ++col) {
    int16_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = block[8 * i + col];
    int16_t b0, b1, b2, b3;
    if (rule == MIdctColumnRule::Sse2) {
      const int16_t s1 = AddS(x[1], MulHi(x[7], kDctT1));
      const int16_t s2 = SubS(MulHi(x[1], kDctT1), x[7]);
      const int16_t u2 = AddS(AddS(MulHi(x[5], kDctT3), x[5]), x[3]);
      const int16_t v = SubS(x[5], AddS(MulHi(x[3], kDctT3), x[3]));
      b0 = AddS(AddS(s1, u2), 1);
      const int16_t d = SubS(s1, u2);
      const int16_t e = AddS(SubS(s2, v), 1);
      b3 = AddS(s2, v);
      const int16_t de = AddS(d, e), dme = SubS(d, e);
      b1 = Or1(AddS(de, MulHi(de, kDctC4Minus1)));
      b2 = Or1(AddS(dme, MulHi(dme, kDctC4Minus1)));
    } else {
      const int16_t s1 = or1(AddS(x[1], hT(x[7], kDctT1)));
      const int16_t s2 = or1(SubS(hT(x[1], kDctT1), x[7]));
      const int16_t u1 = or1(SubS(AddS(hT(x[3], kDctT3), x[3]), x[5]));
      const int16_t u2 = or1(AddS(AddS(hT(x[5], kDctT3), x[5]), x[3]));
      b0 = AddS(s1, u2);
      const int16_t d = SubS(s1, u2);
      b3 = SubS(s2, u1);
      const int16_t e = AddS(s2, u1);
      const int16_t de = AddS(d, e), dme = SubS(d, e);
      b1 = or1(hT(AddS(de, de), kDctC4));
      b2 = or1(hT(AddS(dme, dme), kDctC4));
    }
    const int16_t m26 = SubS(MulHi(x[2], kDctT2), x[6]);
    const int16_t p26 = AddS(MulHi(x[6], kDctT2), x[2]);
    const int16_t sum04 = AddS(x[0], x[4]), dif04 = SubS(x[0], x[4]);
    const int16_t a0 = AddS(AddS(sum04, p26), 16);
    // Sse2 subtracts p26 before adding 15, while the other rules add 15 first. Under saturation
    // the two orders can give different results.
    const int16_t a3 =
        rule == MIdctColumnRule::Sse2 ? AddS(SubS(sum04, p26), 15) : SubS(AddS(sum04, 15), p26);
    const int16_t a1 = AddS(AddS(dif04, m26), 16);
    const int16_t a2 = AddS(SubS(dif04, m26), 15);
    // Outputs built from a0 and a1 carry +16 and those from a2 and a3 carry +15 before the shift
    // by 5, so the two groups round ties in opposite directions.
    const int16_t y[8] = {Sar16(AddS(a0, b0), 5), Sar16(AddS(a1, b1), 5), Sar16(AddS(a2, b2), 5),
                          Sar16(AddS(a3, b3), 5), Sar16(SubS(a3, b3), 5), Sar16(SubS(a2, b2), 5),
                          Sar16(SubS(a1, b1), 5), Sar16(SubS(a0, b0), 5)};
    for (int i = 0; i < 8; ++i) block[8 * i + col] = y[i];
  }
}

// Columns are done first in 16-bit saturating arithmetic, with terms pre-scaled by shifts of 3 or
// 4. Each row is then a 32-bit sum of weight times the sum or difference of mirrored samples: even
// outputs use sums, odd outputs use differences.
void ForwardDctSse2Model(int16_t* block) {
  // Columns: 16-bit saturating arithmetic, plain 16-bit left shifts.
  for (int col = 0; col < 8; ++col) {
    int16_t r[8];
    for (int i = 0; i < 8; ++i) r[i] = block[8 * i + col];
    const int16_t t0 = AddS(r[0], r[7]), t7 = SubS(r[0], r[7]), t1 = AddS(r[1], r[6]), t6 = SubS(r[1], r[6]);
    const int16_t t2 = AddS(r[2], r[5]), t5 = SubS(r[2], r[5]), t3 = AddS(r[3], r[4]), t4 = SubS(r[3], r[4]);
    const int16_t t03 = AddS(t0, t3);
    const int16_t e = AddS(Shl16(t1, 3), Shl16(t2, 3)), f = SubS(Shl16(t1, 3), Shl16(t2, 3));
    const int16_t a = Shl16(SubS(t0, t3), 3);
    int16_t y[8];
    y[0] = AddS(Shl16(t03, 3), e);
    y[4] = SubS(Shl16(t03, 3), e);
    y[2] = Or1(AddS(a, MulHi(f, kDctT2)));
    y[6] = Or1(SubS(MulHi(a, kDctT2), f));
    const int16_t p = Or1(MulHi(AddS(Shl16(t6, 4), Shl16(t5, 4)), kDctC4));
    const int16_t m = MulHi(SubS(Shl16(t6, 4), Shl16(t5, 4)), kDctC4);
    const int16_t q1 = AddS(Shl16(t4, 3), m), q2 = SubS(Shl16(t4, 3), m);
    const int16_t s1 = AddS(Shl16(t7, 3), p), s2 = SubS(Shl16(t7, 3), p);
    y[1] = Or1(AddS(s1, MulHi(q1, kDctT1)));
    y[7] = SubS(MulHi(s1, kDctT1), q1);
    y[3] = SubS(s2, AddS(MulHi(q2, kDctT3), q2));
    y[5] = AddS(AddS(MulHi(s2, kDctT3), s2), q2);
    for (int i = 0; i < 8; ++i) block[8 * i + col] = y[i];
  }
  // Rows: 32-bit sums of products, wrapping.
  for (int row = 0; row < 8; ++row) {
    int16_t* x = block + 8 * row;
    int16_t s[4], d[4];
    for (int k = 0; k < 4; ++k) {
      s[k] = AddS(x[k], x[7 - k]);
      d[k] = SubS(x[k], x[7 - k]);
    }
    int16_t out[8];
    for (int u = 0; u < 8; ++u) {
      int64_t acc = 0;
      for (int k = 0; k < 4; ++k)
        acc += int64_t{FdctRowWeight(DctRowClass(row), u, k)} * ((u & 1) ? d[k] : s[k]);
      // The sum wraps to 32 bits, gains 1 << 19 and wraps again, so the shift by 20 rounds halves
      // up. The result then saturates to 16 bits.
      out[u] = Sat16(Wrap32(Wrap32(acc) + int64_t{1 << 19}) >> 20);
    }
    std::copy(out, out + 8, x);
  }
}

// Does rows then columns in 64-bit arithmetic. Rows scale positions 0 and 4 by 2^11, leave
// products unshifted and store out >> 8 wrapped to 16 bits. Columns scale those positions by 2^8,
// add 4 before each >> 3, and clamp out >> 14 to [-256, 255].
void InverseDctCWideModel(int16_t* block) {
  constexpr int64_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;
  auto pass = [&](int16_t* b, int step, bool column) {
    auto at = [&](int k) -> int16_t& { return b[k * step]; };
    bool acOnly = true;
    for (int k = 1; k < 8; ++k) acOnly = acOnly && at(k) == 0;
    auto clampOut = [](int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -256, 255)); };
    if (acOnly) {
      // When positions 1 to 7 are zero (acOnly), all eight outputs equal position 0. In a row it
      // is multiplied by 8; in a column it becomes (v + 32) >> 6, clamped, so 100 becomes 132 >> 6
      // = 2.
      const int16_t v = column ? clampOut((at(0) + 32) >> 6) : static_cast<int16_t>(at(0) * 8);
      for (int k = 0; k < 8; ++k) at(k) = v;
      return;
    }
    const int64_t r = column ? 4 : 0;
    const int sh = column ? 3 : 0;
    int64_t x0 = column ? (int64_t{at(0)} << 8) + 8192 : (int64_t{at(0)} << 11) + 128;
    int64_t x1 = column ? int64_t{at(4)} << 8 : int64_t{at(4)} << 11;
    int64_t x2 = at(6), x3 = at(2), x4 = at(1), x5 = at(7), x6 = at(5), x7 = at(3), x8;
    x8 = W7 * (x4 + x5) + r;
    x4 = (x8 + (W1 - W7) * x4) >> sh;
    x5 = (x8 - (W1 + W7) * x5) >> sh;
    x8 = W3 * (x6 + x7) + r;
    x6 = (x8 - (W3 - W5) * x6) >> sh;
    x7 = (x8 - (W3 + W5) * x7) >> sh;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2) + r;
    x2 = (x1 - (W2 + W6) * x2) >> sh;
    x3 = (x1 + (W2 - W6) * x3) >> sh;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = (181 * (x4 + x5) + 128) >> 8;
    x4 = (181 * (x4 - x5) + 128) >> 8;
    const int64_t out[8] = {x7 + x1, x3 + x2, x0 + x4, x8 + x6, x8 - x6, x0 - x4, x3 - x2, x7 - x1};
    for (int k = 0; k < 8; ++k)
      at(k) = column ? clampOut(out[k] >> 14) : static_cast<int16_t>(static_cast<uint16_t>(out[k] >> 8));
  };
  for (int row = 0; row < 8; ++row) pass(block + 8 * row, 1, false);
  for (int col = 0; col < 8; ++col) pass(block + col, 8, true);
}

namespace {
struct CosTable {
  double c[8][8];  // c[u][x] = C(u) / 2 * cos((2x + 1) u pi / 16)
  CosTable() {
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        c[u][x] = (u == 0 ? M_SQRT1_2 : 1) * 0.5 * std::cos((2 * x + 1) * u * M_PI / 16);
  }
};
const CosTable kCos;
}  // namespace

// Separable and in double precision: each row is transformed into tmp, then each column of tmp.
// out[8v + u] holds vertical frequency v and horizontal frequency u.
void ForwardDctReference(const int16_t* in, double* out) {
  double tmp[64];
  for (int y = 0; y < 8; ++y)
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int x = 0; x < 8; ++x) s += kCos.c[u][x] * in[8 * y + x];
      tmp[8 * y + u] = s;
    }
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int y = 0; y < 8; ++y) s += kCos.c[v][y] * tmp[8 * y + u];
      out[8 * v + u] = s;
    }
}

// Sums over frequencies using the same table read transposed, rows of coefficients first, then
// columns.
void InverseDctReference(const double* in, double* out) {
  double tmp[64];
  for (int v = 0; v < 8; ++v)
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int u = 0; u < 8; ++u) s += kCos.c[u][x] * in[8 * v + u];
      tmp[8 * v + x] = s;
    }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int v = 0; v < 8; ++v) s += kCos.c[v][y] * tmp[8 * v + x];
      out[8 * y + x] = s;
    }
}
