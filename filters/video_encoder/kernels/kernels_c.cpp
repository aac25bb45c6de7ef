// C reference forms of the pixel kernels: block matching, 8x8 DCT pair and
// motion-compensated prediction. hp 3 uses the MPEG-2 rule everywhere.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "filters/video_encoder/kernels/kernel_forms.h"

namespace {

// Interpolated reference sample p(i, j) of half-pel kind Hp, MPEG-2 rules.
template <int Hp>
inline int HalfPel(const uint8_t* r, int stride, int j) {
  if constexpr (Hp == 0) return r[j];
  if constexpr (Hp == 1) return (r[j] + r[j + 1] + 1) >> 1;
  if constexpr (Hp == 2) return (r[j] + r[j + stride] + 1) >> 1;
  return (r[j] + r[j + 1] + r[j + stride] + r[j + stride + 1] + 2) >> 2;
}

template <int Hp>
int Sad16(const uint8_t* reference, const uint8_t* current, int stride, int rows) {
  int sum = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < 16; ++j) sum += std::abs(HalfPel<Hp>(reference, stride, j) - current[j]);
    reference += stride;
    current += stride;
  }
  return sum;
}

template <int Hp>
int SqDiff16(const uint8_t* reference, const uint8_t* current, int stride, int rows) {
  int sum = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < 16; ++j) {
      const int d = HalfPel<Hp>(reference, stride, j) - current[j];
      sum += d * d;
    }
    reference += stride;
    current += stride;
  }
  return sum;
}

// Destination and reference never overlap (a prediction buffer and a
// reference picture); saying so lets the compiler vectorise the rows.
template <int Width, bool Mean, int Hp>
void Predict(int rows, uint8_t* __restrict destination, const uint8_t* __restrict reference, int stride) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < Width; ++j) {
      const int p = HalfPel<Hp>(reference, stride, j);
      destination[j] = static_cast<uint8_t>(Mean ? (destination[j] + p + 1) >> 1 : p);
    }
    reference += stride;
    destination += stride;
  }
}

// Inverse DCT constants: 2048 * sqrt(2) * cos(k * pi / 16).
constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// Clamp table of the C inverse DCT: indices -512 .. 511, value clamped to
// -256 .. 255. Built at compile time, so no kernel can run before it exists.
// Indices outside the table clamp the same way instead of reading beyond it
// (a column of extreme coefficients reaches them).
constexpr int kClampMin = -512, kClampMax = 511;
constexpr auto kClamp = [] {
  std::array<int16_t, kClampMax - kClampMin + 1> table{};
  for (int i = kClampMin; i <= kClampMax; ++i)
    table[i - kClampMin] = static_cast<int16_t>(std::clamp(i, -256, 255));
  return table;
}();

inline int16_t Clamp(int v) {
  if (v >= kClampMin && v <= kClampMax) return kClamp[v - kClampMin];
  return static_cast<int16_t>(std::clamp(v, -256, 255));
}

// One row of coefficients to eight values scaled by 8. The 181 products are
// 64-bit: coefficient rows near the MPEG-2 limit of +-2048 with adversarial
// signs take them past 32 bits (up to 3.9e9), which was undefined behaviour.
// Such rows also overflow the 16-bit row outputs, so no representable
// reconstruction changes; they now give one defined result.
void IdctRow(int16_t* b) {
  if (!(b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7])) {
    const auto v = static_cast<int16_t>(b[0] * 8);
    std::fill(b, b + 8, v);
    return;
  }
  int x0 = (b[0] * 2048) + 128, x1 = b[4] * 2048, x2 = b[6], x3 = b[2];
  int x4 = b[1], x5 = b[7], x6 = b[5], x7 = b[3], x8;
  x8 = W7 * (x4 + x5);
  x4 = x8 + (W1 - W7) * x4;
  x5 = x8 - (W1 + W7) * x5;
  x8 = W3 * (x6 + x7);
  x6 = x8 - (W3 - W5) * x6;
  x7 = x8 - (W3 + W5) * x7;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2);
  x2 = x1 - (W2 + W6) * x2;
  x3 = x1 + (W2 - W6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = static_cast<int>((181 * (int64_t{x4} + x5) + 128) >> 8);
  x4 = static_cast<int>((181 * (int64_t{x4} - x5) + 128) >> 8);
  b[0] = static_cast<int16_t>((x7 + x1) >> 8);
  b[1] = static_cast<int16_t>((x3 + x2) >> 8);
  b[2] = static_cast<int16_t>((x0 + x4) >> 8);
  b[3] = static_cast<int16_t>((x8 + x6) >> 8);
  b[4] = static_cast<int16_t>((x8 - x6) >> 8);
  b[5] = static_cast<int16_t>((x0 - x4) >> 8);
  b[6] = static_cast<int16_t>((x3 - x2) >> 8);
  b[7] = static_cast<int16_t>((x7 - x1) >> 8);
}

// One column (stride 8) to clamped samples. The 181 products are 64-bit here
// too: a column of odd coefficients at the MPEG-2 limit takes them past 32
// bits, and 32-bit arithmetic would put samples near +-928 (clamped to 255
// and -256) at -96 and 96.
void IdctColumn(int16_t* b) {
  if (!(b[8] | b[16] | b[24] | b[32] | b[40] | b[48] | b[56])) {
    const int16_t v = Clamp((b[0] + 32) >> 6);
    for (int i = 0; i < 8; ++i) b[8 * i] = v;
    return;
  }
  int x0 = (b[0] * 256) + 8192, x1 = b[32] * 256, x2 = b[48], x3 = b[16];
  int x4 = b[8], x5 = b[56], x6 = b[40], x7 = b[24], x8;
  x8 = W7 * (x4 + x5) + 4;
  x4 = (x8 + (W1 - W7) * x4) >> 3;
  x5 = (x8 - (W1 + W7) * x5) >> 3;
  x8 = W3 * (x6 + x7) + 4;
  x6 = (x8 - (W3 - W5) * x6) >> 3;
  x7 = (x8 - (W3 + W5) * x7) >> 3;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2) + 4;
  x2 = (x1 - (W2 + W6) * x2) >> 3;
  x3 = (x1 + (W2 - W6) * x3) >> 3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = static_cast<int>((181 * (int64_t{x4} + x5) + 128) >> 8);
  x4 = static_cast<int>((181 * (int64_t{x4} - x5) + 128) >> 8);
  b[0] = Clamp((x7 + x1) >> 14);
  b[8] = Clamp((x3 + x2) >> 14);
  b[16] = Clamp((x0 + x4) >> 14);
  b[24] = Clamp((x8 + x6) >> 14);
  b[32] = Clamp((x8 - x6) >> 14);
  b[40] = Clamp((x0 - x4) >> 14);
  b[48] = Clamp((x3 - x2) >> 14);
  b[56] = Clamp((x7 - x1) >> 14);
}

// Forward DCT constants, 13-bit fixed point.
constexpr int c1 = 2446, c2 = 3196, c3 = 4433, c4 = 6270, c5 = 7373, c6 = 9633, c7 = 12299, c8 = 15137,
              c9 = 16069, c10 = 16819, c11 = 20995, c12 = 25172;

// One pass of the Loeffler-Ligtenberg-Moschytz factorisation over eight
// values d[0], d[step], ...; out0/out4 get `evenRound`/`evenShift`, the rest
// a rounded shift by `oddShift`.
void FdctPass(int16_t* d, int step, int evenRound, int evenShift, int oddShift) {
  const int t0 = d[0] + d[7 * step], t7 = d[0] - d[7 * step];
  const int t1 = d[step] + d[6 * step], t6 = d[step] - d[6 * step];
  const int t2 = d[2 * step] + d[5 * step], t5 = d[2 * step] - d[5 * step];
  const int t3 = d[3 * step] + d[4 * step], t4 = d[3 * step] - d[4 * step];
  const int e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;
  const int round = 1 << (oddShift - 1);
  auto odd = [&](int v) { return static_cast<int16_t>((v + round) >> oddShift); };
  auto even = [&](int v) { return static_cast<int16_t>((v + evenRound) >> evenShift); };

  d[0] = even(e0 + e1);
  d[4 * step] = even(e0 - e1);
  int z1 = (e2 + e3) * c3;
  d[2 * step] = odd(z1 + e3 * c4);
  d[6 * step] = odd(z1 - e2 * c8);

  z1 = t4 + t7;
  int z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
  const int z5 = (z3 + z4) * c6;
  z1 *= -c5;
  z2 *= -c11;
  z3 = z3 * -c9 + z5;
  z4 = z4 * -c2 + z5;
  d[7 * step] = odd(t4 * c1 + z1 + z3);
  d[5 * step] = odd(t5 * c10 + z2 + z4);
  d[3 * step] = odd(t6 * c12 + z2 + z3);
  d[step] = odd(t7 * c7 + z1 + z4);
}

}  // namespace

int Variance16x16_C(const uint8_t* block, int stride) {
  uint32_t s1 = 0, s2 = 0;
  for (int i = 0; i < 16; ++i, block += stride) {
    for (int j = 0; j < 16; ++j) {
      s1 += block[j];
      s2 += uint32_t{block[j]} * block[j];
    }
  }
  return static_cast<int>(s2 - ((s1 * s1) >> 8));
}

int GreyDeviation16x16_C(const uint8_t* block, int stride) {
  int sum = 0;
  for (int i = 0; i < 16; ++i, block += stride)
    for (int j = 0; j < 16; ++j) sum += std::abs(block[j] - 128);
  return sum;
}

void ForwardDct8x8_C(int16_t* block) {
  for (int row = 0; row < 8; ++row) FdctPass(block + 8 * row, 1, 0, 0, 13);
  for (int column = 0; column < 8; ++column) FdctPass(block + column, 8, 4, 3, 16);
}

void InverseDct8x8_C(int16_t* block) {
  for (int row = 0; row < 8; ++row) IdctRow(block + 8 * row);
  for (int column = 0; column < 8; ++column) IdctColumn(block + column);
}

int BiSqDiff16_C(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
                 int hxA, int hyA, int hxB, int hyB, int rows) {
  const int dyA = hyA * stride, dyB = hyB * stride;
  int sum = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < 16; ++j) {
      const int pA =
          (referenceA[j] + referenceA[j + hxA] + referenceA[j + dyA] + referenceA[j + dyA + hxA] + 2) >> 2;
      const int pB =
          (referenceB[j] + referenceB[j + hxB] + referenceB[j + dyB] + referenceB[j + dyB + hxB] + 2) >> 2;
      const int d = ((pA + pB + 1) >> 1) - current[j];
      sum += d * d;
    }
    referenceA += stride;
    referenceB += stride;
    current += stride;
  }
  return sum;
}

const Sad16Fn kSad16_C[4] = {Sad16<0>, Sad16<1>, Sad16<2>, Sad16<3>};
const SqDiff16Fn kSqDiff16_C[4] = {SqDiff16<0>, SqDiff16<1>, SqDiff16<2>, SqDiff16<3>};
const PredictFn kPredict_C[16] = {
    Predict<16, false, 0>, Predict<16, false, 1>, Predict<16, false, 2>, Predict<16, false, 3>,
    Predict<8, false, 0>,  Predict<8, false, 1>,  Predict<8, false, 2>,  Predict<8, false, 3>,
    Predict<16, true, 0>,  Predict<16, true, 1>,  Predict<16, true, 2>,  Predict<16, true, 3>,
    Predict<8, true, 0>,   Predict<8, true, 1>,   Predict<8, true, 2>,   Predict<8, true, 3>,
};
