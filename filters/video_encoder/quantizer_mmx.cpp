// 64-bit SIMD forward quantisers (MMX with the integer SSE instructions).
// Both divisions of the C form become high-half products by 16-bit
// reciprocals; levels are clipped with saturating unsigned subtraction.
#include <mmintrin.h>
#include <xmmintrin.h>

#include <cstdlib>

#include "filters/video_encoder/quantizer.h"

namespace {

// |x| saturated to 16 bits (-32768 gives 32767), and the sign mask.
inline __m64 SaturatedMagnitude(__m64 x, __m64 sign) {
  // For a negative x the sign is all ones. x ^ sign gives -x - 1, and subtracting -1 with
  // saturation adds 1, so -32768 gives 32767 rather than wrapping. A sign of zero leaves x
  // unchanged.
  return _mm_subs_pi16(_mm_xor_si64(x, sign), sign);
}

inline __m64 WithSign(__m64 magnitude, __m64 sign) {
  // Reverses SaturatedMagnitude: (m ^ sign) - sign negates m where the sign mask is all ones.
  return _mm_sub_pi16(_mm_xor_si64(magnitude, sign), sign);
}

// Unsigned minimum of v and clip.
inline __m64 ClipLevel(__m64 v, __m64 clip) {
  // subs_pu16 gives v - clip when v > clip and 0 otherwise. The result is therefore clip or v,
  // compared as unsigned.
  return _mm_sub_pi16(v, _mm_subs_pu16(v, clip));
}

inline __m64 Load(const std::int16_t* p) {
  return *reinterpret_cast<const __m64*>(p);
}

}  // namespace

int MQuantizerMMX::QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* reciprocals = tables_[kIntraReciprocalLuma + chroma];
  const int precision = params_->intra_dc_precision;
  const int dc = block[0];
  // Example: dc -100 at precision 0 gives (100 + 4) >> 3 = 13, restored as -13. At precision 3, 8
  // >> 4 is 0 and the shift is 0, so dcLevel = |dc|.
  const int dcLevel = (std::abs(dc) + (8 >> (precision + 1))) >> (3 - precision);

  // intra_rounding * quantiserScale / 4, rounded to nearest.
  const short k = static_cast<short>((params_->intra_rounding * quantiserScale + 2) >> 2);
  const __m64 rounding = _mm_set1_pi16(k);
  const __m64 scale = _mm_set1_pi32(static_cast<int>(scaleTable_[quantiserScale]));
  const __m64 clip = _mm_set1_pi16(static_cast<short>(levelClip_));
  for (int row = 0; row < 8; ++row) {
    for (int half = 0; half < 2; ++half) {
      __m64* coefficients = reinterpret_cast<__m64*>(block + 8 * row + 4 * half);
      // Each table row holds 16 entries: 8 reciprocals followed by 8 half weights. Each
      // coefficient row is handled as two 4-lane halves.
      const __m64 reciprocal = Load(reciprocals + 16 * row + 4 * half);
      const __m64 halfWeight = Load(reciprocals + 16 * row + 8 + 4 * half);
      const __m64 x = *coefficients;
      const __m64 sign = _mm_srai_pi16(x, 15);
      const __m64 t = _mm_add_pi16(_mm_slli_pi16(SaturatedMagnitude(x, sign), 5), halfWeight);
      // _mm_mulhi_pu16 keeps the high 16 bits of the unsigned product, (t * reciprocal) >> 16.
      const __m64 u = _mm_mulhi_pu16(t, reciprocal);
      const __m64 v = _mm_mulhi_pu16(_mm_add_pi16(u, rounding), scale);
      *coefficients = WithSign(ClipLevel(v, clip), sign);
    }
  }
  // The loop's result for coefficient 0 is overwritten here with the DC level, whose sign comes
  // from the original dc.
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
      const __m64 level = ClipLevel(_mm_mulhi_pu16(t, step), clip);
      // Levels are summed unsigned, before their signs are restored.
      sum = _mm_add_pi16(sum, level);
      *coefficients = WithSign(level, sign);
    }
  }
  // Each lane holds 16 levels; at most 16 x 2047, so the lanes do not wrap.
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi64_si32(sum));
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi64_si32(_mm_srli_si64(sum, 32)));
  // The four 16-bit lanes are added to give the total of all absolute levels in the block.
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
      const __m64 products =
          _mm_madd_pi16(SaturatedMagnitude(x, sign), Load(reciprocals + 16 * row + 4 * half));
      sum = _mm_add_pi32(sum, products);
    }
  }
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi64_si32(sum));
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi64_si32(_mm_srli_si64(sum, 32)));
  // Adds the two 32-bit lane totals.
  return static_cast<std::int32_t>(low + high);
}
