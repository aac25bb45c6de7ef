/*
 * Builds the weight matrices and 16-bit reciprocal tables that every quantiser form reads, and
 * does the portable quantisation and inverse quantisation with exact integer division. The
 * constructor points each chroma table slot at the luma area of the same kind. PrepareTables fills
 * the shared area from the parameters and repoints the chroma slots only when a separate chroma
 * matrix is loaded; until it runs, every weight is 0. Methods select a table by adding chroma, or
 * twice nonIntra, to a luma index, so the enum's slot order must stay as declared. CreateQuantizer
 * returns an SIMD subclass when the feature word allows; those subclasses reuse these tables and
 * add only a scale table.
 */
#include "filters/video_encoder/engine/quantizer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "filters/video_encoder/kernels/cpu_info.h"

namespace {

// Reciprocal offsets step by 128 elements because each row of a reciprocal table also holds eight
// half weights.
constexpr int kReciprocalIntraLuma = 0;
constexpr int kReciprocalNonIntraLuma = 128;
constexpr int kReciprocalIntraChroma = 256;
constexpr int kReciprocalNonIntraChroma = 384;
constexpr int kMatrixIntraLuma = 512;
constexpr int kMatrixIntraChroma = 576;
constexpr int kMatrixNonIntraLuma = 640;
constexpr int kMatrixNonIntraChroma = 704;

// One matrix and its reciprocal table. Luma reciprocals are rounded, those of
// a separate chroma matrix truncated.
void FillTables(const std::uint16_t* weights, std::int16_t* matrix, std::int16_t* reciprocals, bool rounded) {
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t w = weights[i];
    matrix[i] = static_cast<std::int16_t>(w);
    std::uint32_t reciprocal = 0;
    // The rounded form is 65536 / w to nearest: w = 7 gives (131072 + 7) / 14 = 9362, where 65536
    // / 7 = 9362.3. A zero weight keeps a reciprocal of 0 rather than dividing.
    if (w != 0) reciprocal = rounded ? (131072 + w) / (2 * w) : 65536 / w;
    const int row = i / 8, column = i % 8;
    // Stored in 16 bits: a weight of 1 (65536) does not fit and wraps to 0.
    reciprocals[16 * row + column] = static_cast<std::int16_t>(static_cast<std::uint16_t>(reciprocal));
    // The half weights fill the second eight slots of each row; the SIMD forward quantisers add
    // them to 32 |x| to round.
    reciprocals[16 * row + 8 + column] = static_cast<std::int16_t>(w / 2);
  }
}

// Limits a value to [-(clip + 1), clip]: a clip of 2047 gives [-2048, 2047].
int Clamp(std::int64_t value, int clip) {
  return static_cast<int>(std::clamp<std::int64_t>(value, -(static_cast<std::int64_t>(clip) + 1), clip));
}

}  // namespace

// Until separate chroma matrices are loaded, chroma = 1 reads the luma tables.
MQuantizerC::MQuantizerC(const MEncoderParameters* params) : params_(params) {
  tables_[kIntraMatrixLuma] = tableArea_ + kMatrixIntraLuma;
  tables_[kIntraMatrixChroma] = tableArea_ + kMatrixIntraLuma;
  tables_[kNonIntraMatrixLuma] = tableArea_ + kMatrixNonIntraLuma;
  tables_[kNonIntraMatrixChroma] = tableArea_ + kMatrixNonIntraLuma;
  tables_[kIntraReciprocalLuma] = tableArea_ + kReciprocalIntraLuma;
  tables_[kIntraReciprocalChroma] = tableArea_ + kReciprocalIntraLuma;
  tables_[kNonIntraReciprocalLuma] = tableArea_ + kReciprocalNonIntraLuma;
  tables_[kNonIntraReciprocalChroma] = tableArea_ + kReciprocalNonIntraLuma;
}

void MQuantizerC::PrepareTables() {
  FillTables(params_->intra_quantiser_matrix, tableArea_ + kMatrixIntraLuma,
             tableArea_ + kReciprocalIntraLuma, true);
  FillTables(params_->non_intra_quantiser_matrix, tableArea_ + kMatrixNonIntraLuma,
             tableArea_ + kReciprocalNonIntraLuma, true);
  // The fills must come before the DC writes below, which overwrite the reciprocal FillTables
  // stored at element 0.
  if (params_->load_chroma_intra_quantiser_matrix != 0) {
    FillTables(params_->chroma_intra_quantiser_matrix, tableArea_ + kMatrixIntraChroma,
               tableArea_ + kReciprocalIntraChroma, false);
    tables_[kIntraMatrixChroma] = tableArea_ + kMatrixIntraChroma;
    tables_[kIntraReciprocalChroma] = tableArea_ + kReciprocalIntraChroma;
  }
  if (params_->load_chroma_non_intra_quantiser_matrix != 0) {
    FillTables(params_->chroma_non_intra_quantiser_matrix, tableArea_ + kMatrixNonIntraChroma,
               tableArea_ + kReciprocalNonIntraChroma, false);
    tables_[kNonIntraMatrixChroma] = tableArea_ + kMatrixNonIntraChroma;
    tables_[kNonIntraReciprocalChroma] = tableArea_ + kReciprocalNonIntraChroma;
  }
  // The DC of an intra block takes no weight.
  tableArea_[kReciprocalIntraLuma] = 0;
  tableArea_[kReciprocalIntraChroma] = 0;
}

int MQuantizerC::QuantizeIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kIntraMatrixLuma + chroma];
  const int d = 8 >> params_->intra_dc_precision;
  const int dc = block[0];
  // The DC is divided by 8 >> intra_dc_precision with halves rounded away from zero: dc = -13 at
  // precision 0 gives -((13 + 4) / 8) = -2.
  block[0] = static_cast<std::int16_t>(dc >= 0 ? (dc + d / 2) / d : -((-dc + d / 2) / d));
  // k is the intra rounding offset; AC levels are y = round(32 |x| / w), then (y + k) / 2q. With x
  // = 100, w = 16, q = 4 and intra_rounding 3: k = 3, y = 200, level = 203 / 8 = 25.
  const int k = (params_->intra_rounding * quantiserScale + 2) >> 2;
  const int twoQ = 2 * quantiserScale;
  for (int i = 1; i < 64; ++i) {
    const int x = block[i];
    const int w = matrix[i];
    const int y = (32 * std::abs(x) + w / 2) / w;
    const int level = std::min((y + k) / twoQ, levelClip_);
    block[i] = static_cast<std::int16_t>(x < 0 ? -level : level);
  }
  return 1;
}

// All 64 coefficients, the DC included, are rounded by the weight and then divided by 2q,
// truncating. For x = -50, w = 16, q = 2: (1600 + 8) / 16 = 100, 100 / 4 = 25, stored as -25.
int MQuantizerC::QuantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kNonIntraMatrixLuma + chroma];
  const int twoQ = 2 * quantiserScale;
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int x = block[i];
    const int w = matrix[i];
    const int level = std::min((32 * std::abs(x) + w / 2) / w / twoQ, levelClip_);
    block[i] = static_cast<std::int16_t>(x < 0 ? -level : level);
    sum += level;
  }
  return sum;
}

// The DC is only scaled by 2^(3 - precision). AC values are level x w x q / 16, truncated toward
// zero and then clamped, so 25 x 16 x 4 / 16 = 100; the 64-bit product keeps the multiplication
// exact before the clamp.
void MQuantizerC::DequantizeIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kIntraMatrixLuma + chroma];
  const int dc = block[0] * (1 << (3 - params_->intra_dc_precision));
  block[0] = static_cast<std::int16_t>(dc);
  int sum = dc;
  for (int i = 1; i < 64; ++i) {
    const std::int64_t product = static_cast<std::int64_t>(block[i]) * matrix[i] * quantiserScale;
    const int value = Clamp(product / 16, levelClip_);
    block[i] = static_cast<std::int16_t>(value);
    sum += value;
  }
  // The sum includes the DC; when it is even, flipping the low bit of the last value makes it odd.
  if ((sum & 1) == 0) block[63] ^= 1;  // mismatch control
}

void MQuantizerC::DequantizeNonIntra(std::int16_t* block, int quantiserScale, int chroma) {
  const std::int16_t* matrix = tables_[kNonIntraMatrixLuma + chroma];
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int level = block[i];
    int value = 0;
    if (level != 0) {
      // A zero level stays 0. Other levels become (2 level + sign) w q / 32: level -25 with w 16
      // and q 2 gives -51 x 32 / 32 = -51.
      const std::int64_t product =
          (2 * static_cast<std::int64_t>(level) + (level > 0 ? 1 : -1)) * matrix[i] * quantiserScale;
      value = Clamp(product / 32, levelClip_);
    }
    block[i] = static_cast<std::int16_t>(value);
    sum += value;
  }
  if ((sum & 1) == 0) block[63] ^= 1;  // mismatch control
}

// Slots 4 to 7 are intra luma, intra chroma, non-intra luma and non-intra chroma. Each magnitude
// is weighted by the reciprocal in the first eight entries of its row, and intra blocks start at
// coefficient 1.
std::int32_t MQuantizerC::WeightedEnergy(const std::int16_t* block, int chroma, int nonIntra) {
  const std::int16_t* reciprocals = tables_[kIntraReciprocalLuma + chroma + 2 * nonIntra];
  std::uint32_t sum = 0;
  for (int i = nonIntra != 0 ? 0 : 1; i < 64; ++i) {
    const int magnitude = std::abs(static_cast<int>(block[i]));
    sum += static_cast<std::uint32_t>(magnitude * reciprocals[16 * (i / 8) + i % 8]);
  }
  return static_cast<std::int32_t>(sum);
}

#if TVB_ARCH_X86

MQuantizerMMX::MQuantizerMMX(const MEncoderParameters* params) : MQuantizerC(params) {
  scaleTable_[0] = 0;
  // q = 3 gives 32769 / 3 = 10923, and t x 10923 >> 16 is about t / 6. Both halves hold the value,
  // so one 32-bit broadcast fills four 16-bit lanes.
  for (std::uint32_t q = 1; q < 128; ++q) {
    const std::uint32_t reciprocal = (q / 2 + 32768) / q;
    scaleTable_[q] = reciprocal | (reciprocal << 16);
  }
}

#endif

// SSE2 is tested first, so a processor that reports both features gets that form; non-x86 builds
// always get the C form.
MQuantizerC* CreateQuantizer(const MEncoderParameters* params, std::uint32_t cpuFlags) {
#if TVB_ARCH_X86
  if ((cpuFlags & CpuFlagSse2) != 0) return new (std::nothrow) MQuantizerSSE2(params);
  if ((cpuFlags & CpuFlagMmxExt) != 0) return new (std::nothrow) MQuantizerMMX(params);
#else
  (void)cpuFlags;
#endif
  return new (std::nothrow) MQuantizerC(params);
}
