// 128-bit SIMD forward quantisers. Same arithmetic as the MMX form, eight
// coefficients (one matrix row) per step; levels are clipped with the signed
// minimum, which equals the unsigned one here as no quotient reaches 32768.
#include <emmintrin.h>

#include <cstdlib>

#include "filters/video_encoder/engine/quantizer.h"

namespace {

inline __m128i SaturatedMagnitude(__m128i x, __m128i sign) {
  return _mm_subs_epi16(_mm_xor_si128(x, sign), sign);
}

// Negates the lanes whose mask is all ones, with wrapping arithmetic; a zero mask leaves the lane
// as it is.
inline __m128i WithSign(__m128i magnitude, __m128i sign) {
  return _mm_sub_epi16(_mm_xor_si128(magnitude, sign), sign);
}

inline __m128i Load(const std::int16_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

inline std::uint32_t SumOfUnsignedLanes(__m128i v) {
  alignas(16) std::uint16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  std::uint32_t sum = 0;
  for (std::uint16_t lane : lanes) sum += lane;
  return sum;
}

}  // namespace

int MQuantizerSSE2::QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) {
  // Each matrix row takes 16 entries here: eight 16-bit reciprocals of the weights, then eight
  // rounding biases; chroma (0 or 1) picks the table after the luma one.
  const std::int16_t* reciprocals = tables_[kIntraReciprocalLuma + chroma];
  const int precision = params_->intra_dc_precision;
  // Position 0 is quantised with the rest in the loop, so the DC is read first and written back
  // after it.
  const int dc = block[0];
  // Rounds half away from zero, then drops 3 - precision bits: at precision 1, -1001 gives (1001 +
  // 2) >> 2 = 250, stored as -250; at precision 3 the bias 8 >> 4 is 0.
  const int dcLevel = (std::abs(dc) + (8 >> (precision + 1))) >> (3 - precision);

  const __m128i rounding =
      _mm_set1_epi16(static_cast<short>((params_->intra_rounding * quantiserScale + 2) >> 2));
  // A scale entry holds one 16-bit value, about 32768 / quantiserScale, in both halves, so the
  // 32-bit broadcast fills every 16-bit lane with it.
  const __m128i scale = _mm_set1_epi32(static_cast<int>(scaleTable_[quantiserScale]));
  const __m128i clip = _mm_set1_epi16(static_cast<short>(levelClip_));
  for (int row = 0; row < 8; ++row) {
    __m128i* coefficients = reinterpret_cast<__m128i*>(block + 8 * row);
    const __m128i x = _mm_load_si128(coefficients);
    const __m128i sign = _mm_srai_epi16(x, 15);
    // 32|x| plus the row's bias, in 16 unsigned bits: magnitudes up to 2047 fit (2047 x 32 =
    // 65504), larger ones wrap.
    const __m128i t =
        _mm_add_epi16(_mm_slli_epi16(SaturatedMagnitude(x, sign), 5), Load(reciprocals + 16 * row + 8));
    const __m128i u = _mm_mulhi_epu16(t, Load(reciprocals + 16 * row));
    // Multiplying by about 32768 / q and keeping the high half halves the value and divides it by
    // the scale, truncating.
    const __m128i v = _mm_mulhi_epu16(_mm_add_epi16(u, rounding), scale);
    _mm_store_si128(coefficients, WithSign(_mm_min_epi16(v, clip), sign));
  }
  block[0] = static_cast<std::int16_t>(dc < 0 ? -dcLevel : dcLevel);
  return 1;
}

int MQuantizerSSE2::QuantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* reciprocals = tables_[kNonIntraReciprocalLuma + chroma];
  const __m128i scale = _mm_set1_epi32(static_cast<int>(scaleTable_[quantiserScale]));
  const __m128i clip = _mm_set1_epi16(static_cast<short>(levelClip_));
  __m128i sum = _mm_setzero_si128();
  for (int row = 0; row < 8; ++row) {
    __m128i* coefficients = reinterpret_cast<__m128i*>(block + 8 * row);
    const __m128i x = _mm_load_si128(coefficients);
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i t =
        _mm_add_epi16(_mm_slli_epi16(SaturatedMagnitude(x, sign), 5), Load(reciprocals + 16 * row + 8));
    // Weight 16, scale 2, x = 31: step = (16384 x 4096) >> 16 = 1024, t = 992 + 8 = 1000, level =
    // (1000 x 1024) >> 16 = 15.
    const __m128i step = _mm_mulhi_epu16(scale, Load(reciprocals + 16 * row));  // 1 / (2 q w)
    const __m128i level = _mm_min_epi16(_mm_mulhi_epu16(t, step), clip);
    // Summed before the sign returns, so the result counts magnitudes and is 0 only when every
    // level is 0.
    sum = _mm_add_epi16(sum, level);
    _mm_store_si128(coefficients, WithSign(level, sign));
  }
  // Each lane holds 8 levels; at most 8 x 2047, so the lanes do not wrap.
  return static_cast<int>(SumOfUnsignedLanes(sum));
}

// Sums |x| times the weight reciprocal over the block; the index relies on the non-intra
// reciprocal tables coming two after the intra ones, luma then chroma.
std::int32_t MQuantizerSSE2::WeightedEnergy(const std::int16_t* block, int chroma, int nonIntra) {
  // The intra tables' DC reciprocal is 0, so the DC drops out by itself.
  const std::int16_t* reciprocals = tables_[kIntraReciprocalLuma + chroma + 2 * nonIntra];
  __m128i sum = _mm_setzero_si128();
  for (int row = 0; row < 8; ++row) {
    const __m128i x = Load(block + 8 * row);
    const __m128i sign = _mm_srai_epi16(x, 15);
    // madd multiplies magnitude and reciprocal as signed 16-bit pairs and adds neighbours into
    // four 32-bit lanes; only the first eight entries of each 16-entry row are read.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(SaturatedMagnitude(x, sign), Load(reciprocals + 16 * row)));
  }
  // Swapping the 64-bit halves, then neighbouring 32-bit lanes, leaves the total of all four lanes
  // in lane 0.
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

namespace {

// level x (w x q) as two vectors of 32-bit products (coefficients 0-3, 4-7).
inline void Products(__m128i level, __m128i weightScale, __m128i& low, __m128i& high) {
  // mullo and mulhi give each signed product's low and high 16 bits; interleaving them rebuilds
  // the 32-bit products.
  const __m128i productLow = _mm_mullo_epi16(level, weightScale);
  const __m128i productHigh = _mm_mulhi_epi16(level, weightScale);
  low = _mm_unpacklo_epi16(productLow, productHigh);
  high = _mm_unpackhi_epi16(productLow, productHigh);
}

// Division by 2^shift truncating toward zero.
template <int shift>
inline __m128i DivideTruncating(__m128i v) {
  // Negative lanes get 2^shift - 1 added before the arithmetic shift: with shift 4, -17 becomes -2
  // >> 4 = -1, not -2.
  const __m128i bias = _mm_srli_epi32(_mm_srai_epi32(v, 31), 32 - shift);
  return _mm_srai_epi32(_mm_add_epi32(v, bias), shift);
}

// Packs to 16 bits (saturating, which keeps the order) and clamps to
// [-(clip + 1), clip].
inline __m128i PackClamped(__m128i low, __m128i high, __m128i clip, __m128i negativeClip) {
  return _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(low, high), clip), negativeClip);
}

// Parity of the sum of all lanes' values folded into bit 0 of the result.
inline int LaneParity(__m128i x) {
  // Bit 0 of a sum is the xor of the terms' bit 0; shifts of 8, 4 and 2 bytes fold all eight lanes
  // into lane 0.
  x = _mm_xor_si128(x, _mm_srli_si128(x, 8));
  x = _mm_xor_si128(x, _mm_srli_si128(x, 4));
  x = _mm_xor_si128(x, _mm_srli_si128(x, 2));
  return _mm_cvtsi128_si32(x) & 1;
}

}  // namespace

void MQuantizerSSE2::DequantizeIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kIntraMatrixLuma + chroma];
  const int dc = block[0] * (1 << (3 - params_->intra_dc_precision));
  block[0] = 0;  // the DC is scaled, not weighted: handled apart
  const __m128i scale = _mm_set1_epi16(static_cast<short>(quantiserScale));
  const __m128i clip = _mm_set1_epi16(static_cast<short>(levelClip_));
  const __m128i negativeClip = _mm_set1_epi16(static_cast<short>(-levelClip_ - 1));
  __m128i parity = _mm_setzero_si128();
  for (int row = 0; row < 8; ++row) {
    __m128i* coefficients = reinterpret_cast<__m128i*>(block + 8 * row);
    __m128i low, high;
    // w x q is formed in 16 bits; each value is then level x w x q / 16 truncated: level 1, weight
    // 16, q 4 gives 4.
    Products(_mm_load_si128(coefficients), _mm_mullo_epi16(Load(matrix + 8 * row), scale), low, high);
    const __m128i values =
        PackClamped(DivideTruncating<4>(low), DivideTruncating<4>(high), clip, negativeClip);
    parity = _mm_xor_si128(parity, values);
    _mm_store_si128(coefficients, values);
  }
  block[0] = static_cast<std::int16_t>(dc);
  // Flips bit 0 of the last coefficient when the sum including the DC is even, which makes the sum
  // odd: a lone 4 becomes 5.
  if (((LaneParity(parity) ^ dc) & 1) == 0) block[63] ^= 1;  // mismatch control
}

void MQuantizerSSE2::DequantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kNonIntraMatrixLuma + chroma];
  const __m128i scale = _mm_set1_epi16(static_cast<short>(quantiserScale));
  const __m128i clip = _mm_set1_epi16(static_cast<short>(levelClip_));
  const __m128i negativeClip = _mm_set1_epi16(static_cast<short>(-levelClip_ - 1));
  const __m128i zero = _mm_setzero_si128();
  __m128i parity = zero;
  for (int row = 0; row < 8; ++row) {
    __m128i* coefficients = reinterpret_cast<__m128i*>(block + 8 * row);
    const __m128i level = _mm_load_si128(coefficients);
    const __m128i weightScale = _mm_mullo_epi16(Load(matrix + 8 * row), scale);
    // (2 level + sign) w q = 2 (level w q) + sign (w q); sign is -1, 0 or 1.
    const __m128i sign = _mm_sub_epi16(_mm_cmpgt_epi16(zero, level), _mm_cmpgt_epi16(level, zero));
    const __m128i signTerm = _mm_mullo_epi16(sign, weightScale);
    const __m128i signLow = _mm_srai_epi32(_mm_unpacklo_epi16(signTerm, signTerm), 16);
    const __m128i signHigh = _mm_srai_epi32(_mm_unpackhi_epi16(signTerm, signTerm), 16);
    __m128i low, high;
    Products(level, weightScale, low, high);
    // Twice the product plus the sign term, divided by 32 below: (2 level + sign) w q / 32,
    // truncated.
    low = _mm_add_epi32(_mm_add_epi32(low, low), signLow);
    high = _mm_add_epi32(_mm_add_epi32(high, high), signHigh);
    const __m128i values =
        PackClamped(DivideTruncating<5>(low), DivideTruncating<5>(high), clip, negativeClip);
    parity = _mm_xor_si128(parity, values);
    _mm_store_si128(coefficients, values);
  }
  if (LaneParity(parity) == 0) block[63] ^= 1;  // mismatch control
}
