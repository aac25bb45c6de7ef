// Scalar reference models of the quantisers' processor rules, for tests and
// benchmarks. Each model works from the weights alone (it derives its own
// reciprocals), so it also checks the tables the quantisers build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace quantizer_model {

// What a quantiser call depends on besides the block.
struct Setup {
  const std::uint16_t* intraWeights;  // raster order, the table the call selects
  const std::uint16_t* nonIntraWeights;
  // Separate chroma matrices have truncated reciprocals, the others rounded.
  bool truncatedIntraReciprocals;
  bool truncatedNonIntraReciprocals;
  int intraDcPrecision;
  int intraRounding;
  int levelClip;
};

inline std::uint16_t Reciprocal(std::uint32_t w, bool truncated) {
  const std::uint32_t r = truncated ? 65536 / w : (131072 + w) / (2 * w);
  return static_cast<std::uint16_t>(r);  // 65536 (w = 1) wraps to 0
}

inline std::int16_t Signed(int level, int x) {
  return static_cast<std::int16_t>(x < 0 ? -level : level);
}

// C form: exact integer division.
inline int QuantizeIntraC(std::int16_t* block, int q, const Setup& s) {
  const std::int64_t d = 8 >> s.intraDcPrecision;
  const std::int64_t dc = block[0];
  block[0] = static_cast<std::int16_t>(dc >= 0 ? (dc + d / 2) / d : -((-dc + d / 2) / d));
  const std::int64_t k = (static_cast<std::int64_t>(s.intraRounding) * q + 2) / 4;
  for (int i = 1; i < 64; ++i) {
    const std::int64_t w = s.intraWeights[i];
    const std::int64_t y = (32 * std::llabs(block[i]) + w / 2) / w;
    block[i] = Signed(static_cast<int>(std::min<std::int64_t>((y + k) / (2 * q), s.levelClip)), block[i]);
  }
  return 1;
}

inline int QuantizeNonIntraC(std::int16_t* block, int q, const Setup& s) {
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    const std::int64_t w = s.nonIntraWeights[i];
    const std::int64_t y = ((32 * std::llabs(block[i]) + w / 2) / w) / (2 * q);
    const int level = static_cast<int>(std::min<std::int64_t>(y, s.levelClip));
    block[i] = Signed(level, block[i]);
    sum += level;
  }
  return sum;
}

// SIMD forms: 16-bit lanes, reciprocal high-half products. lanes is 4 (MMX)
// or 8 (SSE2); it only shapes the non-intra return value.
inline std::uint32_t ScaleReciprocal(int q) {
  return (static_cast<std::uint32_t>(q) / 2 + 32768) / q;
}

inline std::uint32_t SaturatedMagnitude(int x) {
  return static_cast<std::uint32_t>(std::min(std::abs(x), 32767));
}

inline std::uint32_t MulHigh(std::uint32_t a, std::uint32_t b) {
  return ((a & 0xFFFF) * (b & 0xFFFF)) >> 16;
}

inline int QuantizeIntraSimd(std::int16_t* block, int q, const Setup& s) {
  const int p = s.intraDcPrecision;
  const int dc = block[0];
  const int dcLevel = (std::abs(dc) + (8 >> (p + 1))) >> (3 - p);
  const std::uint32_t k = static_cast<std::uint32_t>((s.intraRounding * q + 2) >> 2);
  const std::uint32_t scale = ScaleReciprocal(q);
  for (int i = 1; i < 64; ++i) {
    const std::uint32_t w = s.intraWeights[i];
    const std::uint32_t r = Reciprocal(w, s.truncatedIntraReciprocals);
    const std::uint32_t t = ((SaturatedMagnitude(block[i]) << 5) + w / 2) & 0xFFFF;
    const std::uint32_t u = MulHigh(t, r);
    const std::uint32_t v = MulHigh((u + k) & 0xFFFF, scale);
    block[i] = Signed(static_cast<int>(std::min<std::uint32_t>(v, s.levelClip)), block[i]);
  }
  block[0] = Signed(dcLevel, dc);
  return 1;
}

inline int QuantizeNonIntraSimd(std::int16_t* block, int q, const Setup& s, int lanes) {
  const std::uint32_t scale = ScaleReciprocal(q);
  std::uint32_t laneSums[8] = {};
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t w = s.nonIntraWeights[i];
    const std::uint32_t t = ((SaturatedMagnitude(block[i]) << 5) + w / 2) & 0xFFFF;
    const std::uint32_t step = MulHigh(scale, Reciprocal(w, s.truncatedNonIntraReciprocals));
    const std::uint32_t level = std::min<std::uint32_t>(MulHigh(t, step), s.levelClip);
    laneSums[i % lanes] = (laneSums[i % lanes] + level) & 0xFFFF;
    block[i] = Signed(static_cast<int>(level), block[i]);
  }
  std::uint32_t sum = 0;
  for (int lane = 0; lane < lanes; ++lane) sum += laneSums[lane];
  return static_cast<int>(sum);
}

// Inverse quantisation: the same for every form (ISO/IEC 13818-2 7.4.2,
// 7.4.4), in 64-bit arithmetic.
inline std::int64_t Saturate(std::int64_t v, int clip) {
  return std::clamp<std::int64_t>(v, -(clip + 1LL), clip);
}

inline void DequantizeIntra(std::int16_t* block, int q, const Setup& s) {
  std::int64_t sum = static_cast<std::int64_t>(block[0]) << (3 - s.intraDcPrecision);
  block[0] = static_cast<std::int16_t>(sum);
  for (int i = 1; i < 64; ++i) {
    const std::int64_t v =
        Saturate(static_cast<std::int64_t>(block[i]) * s.intraWeights[i] * q / 16, s.levelClip);
    block[i] = static_cast<std::int16_t>(v);
    sum += v;
  }
  if (sum % 2 == 0) block[63] = static_cast<std::int16_t>(block[63] ^ 1);
}

inline void DequantizeNonIntra(std::int16_t* block, int q, const Setup& s) {
  std::int64_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    const std::int64_t level = block[i];
    const std::int64_t sign = level > 0 ? 1 : (level < 0 ? -1 : 0);
    const std::int64_t v = Saturate((2 * level + sign) * s.nonIntraWeights[i] * q / 32, s.levelClip);
    block[i] = static_cast<std::int16_t>(v);
    sum += v;
  }
  if (sum % 2 == 0) block[63] = static_cast<std::int16_t>(block[63] ^ 1);
}

// Weighted energy, modulo 2^32. The C form takes |x| exactly; the SIMD forms
// saturate it to 16 bits first (only -32768 differs).
inline std::int32_t WeightedEnergy(const std::int16_t* block, const std::uint16_t* weights, bool nonIntra,
                                   bool truncated, bool saturatedMagnitude) {
  std::uint32_t sum = 0;
  for (int i = nonIntra ? 0 : 1; i < 64; ++i) {
    const std::int64_t r = static_cast<std::int16_t>(Reciprocal(weights[i], truncated));
    const std::int64_t magnitude = saturatedMagnitude ? SaturatedMagnitude(block[i]) : std::llabs(block[i]);
    sum += static_cast<std::uint32_t>(magnitude * r);
  }
  return static_cast<std::int32_t>(sum);
}

}  // namespace quantizer_model
