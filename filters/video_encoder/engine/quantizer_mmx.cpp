// 64-bit SIMD forward quantisers (MMX with the integer SSE instructions).
// Both divisions of the C form become high-half products by 16-bit
// reciprocals; levels are clipped with saturating unsigned subtraction.
#include <mmintrin.h>
#include <xmmintrin.h>

#include <cstdlib>

#include "filters/video_encoder/engine/quantizer.h"

namespace {

// |x| saturated to 16 bits (-32768 gives 32767), and the sign mask.
inline __m64 SaturatedMagnitude(__m64 x, __m64 sign) {
  // XOR with an all-ones mask gives the one's complement, and subtracting -1 adds one, so -5
  // becomes 5; lanes with a zero mask pass through.
  return _mm_subs_pi16(_mm_xor_si64(x, sign), sign);
}

// Negates the lanes whose sign mask is all ones, undoing SaturatedMagnitude.
inline __m64 WithSign(__m64 magnitude, __m64 sign) {
  return _mm_sub_pi16(_mm_xor_si64(magnitude, sign), sign);
}

// Unsigned minimum of v and clip.
inline __m64 ClipLevel(__m64 v, __m64 clip) {
  // subs_pu16 gives v - clip where v exceeds clip and 0 elsewhere: v = 3000 with clip 2047 becomes
  // 3000 - 953 = 2047.
  return _mm_sub_pi16(v, _mm_subs_pu16(v, clip));
}

inline __m64 Load(const std::int16_t* p) {
  // Callers pass offsets that are multiples of four elements, so each read takes one group of four
  // 16-bit values.
  return *reinterpret_cast<const __m64*>(p);
}

}  // namespace

int MQuantizerMMX::QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* reciprocals = tables_[kIntraReciprocalLuma + chroma];
  const int precision = params_->intra_dc_precision;
  const int dc = block[0];
  // The DC is taken before the loop overwrites block[0]. 8 >> (precision + 1) is half the C form's
  // divisor, so the rounding matches: dc = -13 at precision 0 gives (13 + 4) >> 3 = 2, stored
  // later as -2.
  const int dcLevel = (std::abs(dc) + (8 >> (precision + 1))) >> (3 - precision);

  const short k = static_cast<short>((params_->intra_rounding * quantiserScale + 2) >> 2);
  const __m64 rounding = _mm_set1_pi16(k);
  const __m64 scale = _mm_set1_pi32(static_cast<int>(scaleTable_[quantiserScale]));
  const __m64 clip = _mm_set1_pi16(static_cast<short>(levelClip_));
  for (int row = 0; row < 8; ++row) {
    for (int half = 0; half < 2; ++half) {
      __m64* coefficients = reinterpret_cast<__m64*>(block + 8 * row + 4 * half);
      const __m64 reciprocal = Load(reciprocals + 16 * row + 4 * half);
      const __m64 halfWeight = Load(reciprocals + 16 * row + 8 + 4 * half);
      const __m64 x = *coefficients;
      const __m64 sign = _mm_srai_pi16(x, 15);
      // t = 32 |x| + w / 2, and u = t x R >> 16 approximates round(32 |x| / w); v approximates (u
      // + k) / 2q. With x = 100, w = 16, q = 4, k = 3: t = 3208, u = 200, and v = 203 x 8192 >> 16
      // = 25, as in the C form.
      const __m64 t = _mm_add_pi16(_mm_slli_pi16(SaturatedMagnitude(x, sign), 5), halfWeight);
      const __m64 u = _mm_mulhi_pu16(t, reciprocal);
      const __m64 v = _mm_mulhi_pu16(_mm_add_pi16(u, rounding), scale);
      *coefficients = WithSign(ClipLevel(v, clip), sign);
    }
  }
  // Lane 0's loop result, built from the zero DC reciprocal, is replaced by the DC level computed
  // up front.
  block[0] = static_cast<std::int16_t>(dc < 0 ? -dcLevel : dcLevel);
  return 1;
}

int MQuantizerMMX::QuantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* reciprocals = tables_[kNonIntraReciprocalLuma + chroma];
  const __m64 scale = _mm_set1_pi32(static_cast<int>(scaleTable_[quantiserScale]));
  const __m64 clip = _mm_set1_pi16(static_cast<short>(levelClip_));
  __m64 sum = _mm_setzero_si64();
  for (int row = 0; row < 8; ++row) {
    for (int half = 0; half < 2; ++half) {
      __m64* coefficients = reinterpret_cast<__m64*>(block + 8 * row + 4 * half);
      const __m64 reciprocal = Load(reciprocals + 16 * row + 4 * half);
      const __m64 halfWeight = Load(reciprocals + 16 * row + 8 + 4 * half);
      const __m64 x = *coefficients;
      const __m64 sign = _mm_srai_pi16(x, 15);
      const __m64 t = _mm_add_pi16(_mm_slli_pi16(SaturatedMagnitude(x, sign), 5), halfWeight);
      const __m64 step = _mm_mulhi_pu16(scale, reciprocal);  // 1 / (2 q w), 16-bit fraction
      // One product by the combined step stands in for the C form's two divisions. With q = 2 and
      // w = 16, scale 16384 and R 4096 give a step of 1024; |x| = 50 gives t = 1608, and 1608 x
      // 1024 >> 16 = 25.
      const __m64 level = ClipLevel(_mm_mulhi_pu16(t, step), clip);
      sum = _mm_add_pi16(sum, level);
      *coefficients = WithSign(level, sign);
    }
  }
  // Each lane holds 16 levels; at most 16 x 2047, so the lanes do not wrap.
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi64_si32(sum));
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi64_si32(_mm_srli_si64(sum, 32)));
  // Adds the four 16-bit partial sums into the returned total.
  return static_cast<int>((low & 0xFFFF) + (low >> 16) + (high & 0xFFFF) + (high >> 16));
}

std::int32_t MQuantizerMMX::WeightedEnergy(const std::int16_t* block, int chroma, int nonIntra) {
  // The intra tables' DC reciprocal is 0, so the DC drops out by itself.
  const std::int16_t* reciprocals = tables_[kIntraReciprocalLuma + chroma + 2 * nonIntra];
  __m64 sum = _mm_setzero_si64();
  for (int row = 0; row < 8; ++row) {
    for (int half = 0; half < 2; ++half) {
      const __m64 x = Load(block + 8 * row + 4 * half);
      const __m64 sign = _mm_srai_pi16(x, 15);
      // madd multiplies each magnitude by its reciprocal and adds neighbouring pairs into 32-bit
      // lanes, so the two lanes of sum together cover the block.
      const __m64 products =
          _mm_madd_pi16(SaturatedMagnitude(x, sign), Load(reciprocals + 16 * row + 4 * half));
      sum = _mm_add_pi32(sum, products);
    }
  }
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi64_si32(sum));
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi64_si32(_mm_srli_si64(sum, 32)));
  // Joins the two lane sums, wrapping in 32 bits as the C form's unsigned sum does.
  return static_cast<std::int32_t>(low + high);
}

namespace {

// level x (w x q) as two vectors of 32-bit products (coefficients 0-1, 2-3).
inline void Products(__m64 level, __m64 weightScale, __m64& low, __m64& high) {
  // The signed low and high halves of each 16 x 16 product, interleaved, give whole 32-bit
  // products: coefficients 0-1 go to low and 2-3 to high.
  const __m64 productLow = _mm_mullo_pi16(level, weightScale);
  const __m64 productHigh = _mm_mulhi_pi16(level, weightScale);
  low = _mm_unpacklo_pi16(productLow, productHigh);
  high = _mm_unpackhi_pi16(productLow, productHigh);
}

// Division by 2^shift truncating toward zero.
template <int shift>
inline __m64 DivideTruncating(__m64 v) {
  // bias is 2^shift - 1 in negative lanes and 0 elsewhere, so the arithmetic shift truncates
  // toward zero: -17 with shift 4 gives (-17 + 15) >> 4 = -1, as -17 / 16 does in C, where a plain
  // shift would give -2.
  const __m64 bias = _mm_srli_pi32(_mm_srai_pi32(v, 31), 32 - shift);
  return _mm_srai_pi32(_mm_add_pi32(v, bias), shift);
}

// Packs to 16 bits (saturating, which keeps the order) and clamps to
// [-(clip + 1), clip].
inline __m64 PackClamped(__m64 low, __m64 high, __m64 clip, __m64 negativeClip) {
  // Saturation keeps the order and clip fits in 16 bits, so clamping the packed value gives the
  // clamp of the full 32-bit value.
  return _mm_max_pi16(_mm_min_pi16(_mm_packs_pi32(low, high), clip), negativeClip);
}

inline int LaneParity(__m64 x) {
  // Folding lanes 2-3 onto 0-1 and then lane 1 onto lane 0 leaves in bit 0 the XOR of the four
  // lanes' low bits, which is the parity of their sum.
  x = _mm_xor_si64(x, _mm_srli_si64(x, 32));
  x = _mm_xor_si64(x, _mm_srli_si64(x, 16));
  return _mm_cvtsi64_si32(x) & 1;
}

}  // namespace

void MQuantizerMMX::DequantizeIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kIntraMatrixLuma + chroma];
  const int dc = block[0] * (1 << (3 - params_->intra_dc_precision));
  // With its lane zeroed, the DC yields a 0 product and adds nothing to the parity. It is restored
  // after the loop, and its own low bit is XORed into the parity there.
  block[0] = 0;  // the DC is scaled, not weighted: handled apart
  const __m64 scale = _mm_set1_pi16(static_cast<short>(quantiserScale));
  const __m64 clip = _mm_set1_pi16(static_cast<short>(levelClip_));
  const __m64 negativeClip = _mm_set1_pi16(static_cast<short>(-levelClip_ - 1));
  __m64 parity = _mm_setzero_si64();
  for (int quad = 0; quad < 16; ++quad) {
    __m64* coefficients = reinterpret_cast<__m64*>(block + 4 * quad);
    __m64 low, high;
    // w x q is formed in 16 bits, which holds within the weight and scale ranges the header
    // states; its product with the level needs 32.
    Products(*coefficients, _mm_mullo_pi16(Load(matrix + 4 * quad), scale), low, high);
    const __m64 values = PackClamped(DivideTruncating<4>(low), DivideTruncating<4>(high), clip, negativeClip);
    parity = _mm_xor_si64(parity, values);
    *coefficients = values;
  }
  block[0] = static_cast<std::int16_t>(dc);
  if (((LaneParity(parity) ^ dc) & 1) == 0) block[63] ^= 1;  // mismatch control
}

void MQuantizerMMX::DequantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kNonIntraMatrixLuma + chroma];
  const __m64 scale = _mm_set1_pi16(static_cast<short>(quantiserScale));
  const __m64 clip = _mm_set1_pi16(static_cast<short>(levelClip_));
  const __m64 negativeClip = _mm_set1_pi16(static_cast<short>(-levelClip_ - 1));
  const __m64 zero = _mm_setzero_si64();
  __m64 parity = zero;
  for (int quad = 0; quad < 16; ++quad) {
    __m64* coefficients = reinterpret_cast<__m64*>(block + 4 * quad);
    const __m64 level = *coefficients;
    const __m64 weightScale = _mm_mullo_pi16(Load(matrix + 4 * quad), scale);
    // (2 level + sign) w q = 2 (level w q) + sign (w q); sign is -1, 0 or 1.
    const __m64 sign = _mm_sub_pi16(_mm_cmpgt_pi16(zero, level), _mm_cmpgt_pi16(level, zero));
    const __m64 signTerm = _mm_mullo_pi16(sign, weightScale);
    // Unpacking signTerm against itself and shifting right by 16 sign-extends it into 32-bit lanes
    // that line up with low and high.
    const __m64 signLow = _mm_srai_pi32(_mm_unpacklo_pi16(signTerm, signTerm), 16);
    const __m64 signHigh = _mm_srai_pi32(_mm_unpackhi_pi16(signTerm, signTerm), 16);
    __m64 low, high;
    Products(level, weightScale, low, high);
    low = _mm_add_pi32(_mm_add_pi32(low, low), signLow);
    high = _mm_add_pi32(_mm_add_pi32(high, high), signHigh);
    // A zero level gives 0, matching the C form's zero case. Level -25 with w 16 and q 2 gives 2 x
    // (-800) - 32 = -1632, and -1632 / 32 = -51.
    const __m64 values = PackClamped(DivideTruncating<5>(low), DivideTruncating<5>(high), clip, negativeClip);
    parity = _mm_xor_si64(parity, values);
    *coefficients = values;
  }
  // parity covers all 64 values, so this matches the C form's test for an even sum.
  if (LaneParity(parity) == 0) block[63] ^= 1;  // mismatch control
}
