/*
 * Fills and checks the encoder's parameter record. SetDefaults writes every field and then runs
 * SelectMatrices and SetMotionPresets. Validate first forces the fields the syntax dictates and
 * derives the peak rate, search presets, matrices, sizes, low_delay and VBV size. Only then does
 * it range-check the result, so the checks see derived values rather than the caller's. Any
 * violation throws MMpegEncoderException through Fail, and the fields already derived stay
 * written. LevelLimitsFor supplies the level row that both the derivations and the limit checks
 * use.
 */
#include "filters/video_encoder/engine/encoder_parameters.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "filters/video_encoder/engine/mpeg_tables.h"

namespace {

// max_bit_rate_mbit values are multiplied by this 2^20, so a row value of 15 means 15728640 bit/s.
constexpr std::uint64_t kMbit = 1048576;  // the levels' bit-rate unit
// Peak rates up to this take the level row's VBV size unchanged; higher ones have it computed in
// Validate.
constexpr std::uint64_t kVbvFromLevelRowLimit = 9800000;
constexpr std::uint64_t kMaxBitRate = 429496729200ull;  // 400 bit/s x (2^30 - 1)
// 400 bit/s times 262143 (2^18 - 1), the largest rate MPEG-1's 18-bit bit_rate field can carry.
constexpr std::uint64_t kMaxBitRateMpeg1 = 104857200ull;
// It is copied into mark_text with its terminating null; the static_assert keeps that copy inside
// the array.
constexpr char kMarkText[] = "MPEG-2 vidcoder";
static_assert(sizeof(kMarkText) <= sizeof(MEncoderParameters::mark_text));

// Throwing ends Validate at the first failed check, so later checks never run for that call.
[[noreturn]] void Fail(const char* message) {
  throw MMpegEncoderException(message);
}

// Truncates to 32 bits the way the record stores a size; keeps the size
// derivation free of signed overflow for any input (sizes are checked after
// they are derived).
std::int32_t ToInt32(std::int64_t value) {
  // Values beyond the int32 range wrap instead of trapping; the range checks later test
  // horizontal_size and vertical_size themselves, not these results.
  return static_cast<std::int32_t>(value);
}

// Codes 0, 3 and anything above 7 are refused; 5 passes and 3 fails.
bool IsReservedColourCode(std::int32_t value) {
  return value < 1 || value > 7 || value == 3;
}

// Only the forward codes and ranges are tested, both for the P set and the B set; MPEG-1 narrows
// f_code to 1..7.
void CheckSearchSetSyntax(const MotionSearchSet& set, bool mpeg1) {
  if (set.forward_h_fcode < 1 || set.forward_h_fcode > 9) Fail("hor f_code must be between 1 and 9");
  if (set.forward_v_fcode < 1 || set.forward_v_fcode > 9) Fail("vert f_code must be between 1 and 9");
  if (mpeg1 && (set.forward_h_fcode > 7 || set.forward_v_fcode > 7)) Fail("f_code must be le less than 8");
  if (set.forward_h_range == 0 || set.forward_v_range == 0) Fail("search window must be positive");
}

// Validate passes false for the P set, whose backward codes hold 15 from SetMotionPresets, so
// those are kept out of the level comparison.
void CheckSearchSetLevel(const MotionSearchSet& set, const MLevelLimits& row, bool withBackward) {
  if (set.forward_h_fcode > row.max_h_fcode)
    Fail("forward horizontal f_code greater than permitted in specified Level");
  if (set.forward_v_fcode > row.max_v_fcode)
    Fail("forward vertical f_code greater than permitted in specified Level");
  if (!withBackward) return;
  if (set.backward_h_fcode > row.max_h_fcode)
    Fail("backward horizontal f_code greater than permitted in specified Level");
  if (set.backward_v_fcode > row.max_v_fcode)
    Fail("backward vertical f_code greater than permitted in specified Level");
}

// Validate calls this only after level is known to be 4, 6, 8 or 10; profile 5, for example,
// accepts level 8 alone.
bool IsAllowedProfileLevel(std::int32_t profile, std::int32_t level) {
  switch (profile) {
    case 1:
      return level == 4 || level == 6 || level == 8;
    case 2:
      return level == 6;
    case 3:
      return level == 8 || level == 10;
    case 4:
      return level == 4 || level == 6 || level == 8 || level == 10;
    case 5:
      return level == 8;
    default:
      return false;
  }
}

}  // namespace

// An unknown level falls back to the first table row, so levels 0..15 all yield limits for the VBV
// and peak-rate derivations.
const MLevelLimits& LevelLimitsFor(std::int32_t level) {
  for (const MLevelLimits& row : kLevelTable) {
    if (row.level == level) return row;
  }
  return kLevelTable[0];
}

// SetMotionPresets reads me_level, progressive and level, so it must run after they are assigned;
// the macroblock counts follow the defaults, 720x480 giving 45x30.
void MEncoderParameters::SetDefaults() {
  SelectMatrices(0);
  low_frame_rate = 0;
  rate_control_mode = 4;
  me_level = 1;
  me_refine = 1;
  pes_headers = 0;
  scene_detection = 0;
  closed_gop = 0;
  N = 15;
  M = 3;
  reserved12 = 0;
  mpeg1 = 0;
  field_pictures = 0;
  horizontal_size = 720;
  vertical_size = 480;
  coded_width = 0;
  coded_height = 0;
  chroma_width = 0;
  chroma_height = 0;
  luma_line_step = 0;
  picture_lines = 0;
  mb_rows = 0;
  chroma_line_step = 0;
  aspect_ratio_information = 2;
  pel_aspect_ratio = 0;
  frame_rate_code = 4;
  frame_rate_x1001 = 30001;
  bit_rate = 6144000;
  max_bit_rate = 9800000;
  quality_level = 8;
  requested_bit_rate = 0;
  reserved36 = 0;
  vbv_buffer_size = 20;
  constrained_parameters_flag = 0;
  std::fill(std::begin(reserved43), std::end(reserved43), 0);
  profile = 4;
  level = 8;
  progressive = 1;
  progressive_sequence = 0;
  chroma_format = 1;
  low_delay = 0;
  video_format = 2;
  color_primaries = 5;
  transfer_characteristics = 5;
  matrix_coefficients = 5;
  display_horizontal_size = 720;
  display_vertical_size = 480;
  intra_dc_precision = 0;
  picture_structure = 3;
  top_field_option = 1;
  std::fill(std::begin(reserved59), std::end(reserved59), 0);
  reserved59[0] = reserved59[1] = reserved59[2] = 1;
  std::fill(std::begin(chroma_intra_quantiser_matrix), std::end(chroma_intra_quantiser_matrix), 0);
  std::fill(std::begin(chroma_non_intra_quantiser_matrix), std::end(chroma_non_intra_quantiser_matrix), 0);
  std::fill(std::begin(reserved67), std::end(reserved67), 0);
  SetMotionPresets();
  mb_width = (horizontal_size + 15) / 16;
  mb_height = (vertical_size + 15) / 16;
  time_code_offset = 0;
  coded_picture_count = 0;
  skipped_picture_count = 0;
  std::memset(mark_text, 0, sizeof(mark_text));
  std::memcpy(mark_text, kMarkText, sizeof(kMarkText));
}

// Mode 0 gives the default intra matrix, the flat non-intra weight and rounding 3; mode 1 loads
// the alternative non-intra matrix with rounding 2; mode 2 loads both alternatives with rounding
// 0. A bad mode returns ME_INVALIDARG before touching any field, and the chroma load flags are
// always cleared.
MHResult MEncoderParameters::SelectMatrices(int mode) {
  if (mode < 0 || mode > 2) return ME_INVALIDARG;
  const bool altIntra = mode == 2;
  const bool altNonIntra = mode >= 1;
  intra_rounding = mode == 0 ? 3 : (mode == 1 ? 2 : 0);
  std::copy_n(altIntra ? kAlternativeIntraMatrix : kDefaultIntraMatrix, 64, intra_quantiser_matrix);
  if (altNonIntra) {
    std::copy_n(kAlternativeNonIntraMatrix, 64, non_intra_quantiser_matrix);
  } else {
    std::fill_n(non_intra_quantiser_matrix, 64, kDefaultNonIntraWeight);
  }
  load_intra_quantiser_matrix = altIntra ? 1 : 0;
  load_non_intra_quantiser_matrix = altNonIntra ? 1 : 0;
  load_chroma_intra_quantiser_matrix = 0;
  load_chroma_non_intra_quantiser_matrix = 0;
  matrix_mode = mode;
  return MS_OK;
}

// me_level 0 gives the minimal set whatever the level. Otherwise, for example, level 8 with
// me_level 3 and progressive set gives f_codes 5 and ranges 128x128, and without progressive the
// vertical range stays 64. Levels 4 and 6 widen even at lower me_level, and me_level 3 raises them
// to horizontal f_code 6 and range 256.
void MEncoderParameters::SetMotionPresets() {
  if (me_level == 0) {
    const MotionSearchSet minimal{1, 1, 4, 4, 1, 1, 4, 4};
    p_search = minimal;
    b_search = minimal;
    return;
  }
  std::uint32_t fcode_h = 4, fcode_v = 4, range_h = 64, range_v = 64;
  const std::uint32_t wideVertical = progressive != 0 ? 128 : 64;
  if (me_level >= 3 && level != 10) {
    fcode_h = fcode_v = 5;
    range_h = 128;
    range_v = wideVertical;
  }
  if (level == 4 || level == 6) {
    fcode_h = fcode_v = 5;
    range_h = 128;
    range_v = wideVertical;
    if (me_level >= 3) {
      fcode_h = 6;
      range_h = 256;
    }
  }
  // The P set's backward codes are fixed at 15 with zero ranges.
  p_search = MotionSearchSet{fcode_h, fcode_v, range_h, range_v, 15, 15, 0, 0};
  b_search = MotionSearchSet{fcode_h, fcode_v, range_h, range_v, fcode_h, fcode_v, range_h, range_v};
}

// kFrameRateTable is indexed by the code directly, so entries 1..8 are the ones read.
int MEncoderParameters::SetFrameRateCode(int code) {
  if (code < 1 || code > 8) Fail("frame_rate code must be between 1 and 8");
  frame_rate_code = code;
  frame_rate_x1001 = kFrameRateTable[code].rate_x1001;
  return 0;
}

// Returns 1 only when the interval is longer than the gap_limit of the current frame_rate_code's
// table row.
int MEncoderParameters::IsTimestampGap(std::int64_t start, std::int64_t stop) const {
  // Codes 1 and 2 never mark a gap; a code outside the table has no limit.
  if (frame_rate_code < 3 || frame_rate_code > 8) return 0;
  if (stop <= start) return 0;
  // The difference of two 64-bit times does not fit a signed 64-bit value in
  // general; as stop > start it always fits the unsigned one.
  const std::uint64_t difference = static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start);
  return difference > static_cast<std::uint64_t>(kFrameRateTable[frame_rate_code].gap_limit) ? 1 : 0;
}

// The return value is always 0, since every failure throws; fields such as progressive,
// max_bit_rate and vbv_buffer_size are overwritten along the way.
int MEncoderParameters::Validate() {
  const bool isMpeg1 = mpeg1 != 0;

  // 1. Syntax-dictated fields.
  if (isMpeg1) {
    progressive = 1;
    progressive_sequence = 1;
    chroma_format = 1;
    intra_dc_precision = 0;
  } else {
    intra_dc_precision = 1;
    // A height of 288 gives 1, and 480 gives 0.
    progressive_sequence = vertical_size <= 288 ? 1 : 0;
  }

  // 2, 3. Profile and level codes, and the level's limits.
  if (profile < 0 || profile > 15) Fail("profile must be between 0 and 15");
  if (level < 0 || level > 15) Fail("level must be between 0 and 15");
  const MLevelLimits& row = LevelLimitsFor(level);

  // 4. Peak rate. A mode without a rate control would leave the pipeline
  // without one, so it is refused here rather than at start.
  if (!IsSupportedRateControlMode(rate_control_mode)) Fail("rate_control_mode must be 0, 1, 4, 6 or 7");
  // Mode 0 takes the level's peak; mode 4 pins the peak to bit_rate; other modes keep the peak
  // raised to at least bit_rate.
  if (max_bit_rate < bit_rate) max_bit_rate = bit_rate;
  if (rate_control_mode == 0) {
    max_bit_rate = row.max_bit_rate_mbit * kMbit;
  } else if (rate_control_mode == 4) {
    max_bit_rate = bit_rate;
  }

  // 5. Motion search and matrices.
  if (me_level < 0 || me_level > 3) me_level = 1;
  me_refine = me_level >= 2 ? 1 : 0;
  SetMotionPresets();
  SelectMatrices(matrix_mode);  // a bad mode keeps the previous matrices

  // 6. Sizes.
  const bool fields = field_pictures != 0;
  // For 720x486: 45x31 macroblocks, coded 720x496, 4:2:0 chroma 360x248. With field pictures,
  // mb_rows becomes 15, picture_lines 248 and luma_line_step 1440.
  mb_width = ToInt32((static_cast<std::int64_t>(horizontal_size) + 15) / 16);
  mb_height = ToInt32((static_cast<std::int64_t>(vertical_size) + 15) / 16);
  mb_rows = fields ? (mb_height >> 1) : mb_height;
  coded_width = ToInt32(static_cast<std::int64_t>(mb_width) * 16);
  coded_height = ToInt32(static_cast<std::int64_t>(mb_height) * 16);
  // The display width follows the coded width, while the display height keeps the source height.
  display_horizontal_size = coded_width;
  display_vertical_size = vertical_size;
  chroma_width = chroma_format == 3 ? coded_width : coded_width / 2;
  chroma_height = static_cast<std::uint32_t>(chroma_format == 1 ? coded_height / 2 : coded_height);
  picture_lines = fields ? coded_height / 2 : coded_height;
  luma_line_step = static_cast<std::uint32_t>(coded_width) * (fields ? 2u : 1u);
  chroma_line_step = static_cast<std::uint32_t>(chroma_width) * (fields ? 2u : 1u);

  // 7.
  low_delay = (N >= 30 && M == 1 && low_frame_rate == 0) ? 1 : 0;

  // 8. VBV size. The product can exceed 64 bits only for peak rates that
  // step 14 refuses anyway.
  if (max_bit_rate <= kVbvFromLevelRowLimit) {
    // For example, a 15000000 bit/s peak below level 12 gives 15000000 * 112 / 15 = 112000000,
    // then / 1048576 = 106. Levels 12 and above take 597.
    vbv_buffer_size = row.max_vbv_buffer_size;
  } else if (level < 12) {
    vbv_buffer_size = static_cast<std::uint32_t>((max_bit_rate * 112 / 15) / kMbit);
  } else {
    vbv_buffer_size = 597;
  }

  // 9. GOP structure. Negative counts are as unusable as zero ones: a
  // negative M sizes the input pool below one picture, N -1 with M 1 makes
  // the group's bit budget divide by zero, and INT32_MIN % -1 traps.
  if (N <= 0 || M <= 0 || N % M != 0) Fail("inadmissible pair of N and M values");

  // 10, 11. Picture size.
  if (horizontal_size < 1 || horizontal_size > 16383) Fail("horizontal_size must be between 1 and 16383");
  if (isMpeg1 && horizontal_size > 4095) Fail("horizontal_size must be less than 4096 (MPEG-1)");
  // This refuses 4096, 8192 and 12288.
  if (horizontal_size % 4096 == 0) Fail("horizontal_size must not be a multiple of 4096");
  // Odd widths pass only for 4:4:4, whose chroma has full width.
  if (horizontal_size % 2 != 0 && chroma_format != 3) Fail("horizontal_size must be a even (4:2:0 / 4:2:2)");
  if (vertical_size < 1 || vertical_size > 16383) Fail("vertical_size must be between 1 and 16383");
  if (isMpeg1 && vertical_size > 4095) Fail("vertical size must be less than 4096 (MPEG-1)");
  if (vertical_size % 4096 == 0) Fail("vertical_size must not be a multiple of 4096");
  if (chroma_format == 1 && vertical_size % 2 != 0) Fail("vertical_size must be a even (4:2:0)");
  if (fields && vertical_size % 2 != 0) Fail("vertical_size must be a even (field pictures)");
  if (fields && chroma_format == 1 && vertical_size % 4 != 0)
    Fail("vertical_size must be a multiple of 4 (4:2:0 field pictures)");

  // 12 .. 18. Header field ranges.
  if (isMpeg1) {
    // MPEG-1 carries pel_aspect_ratio in this field, hence its wider 1..14 range.
    if (aspect_ratio_information < 1 || aspect_ratio_information > 14)
      Fail("pel_aspect_ratio must be between 1 and 14 (MPEG-1)");
  } else if (aspect_ratio_information < 1 || aspect_ratio_information > 4) {
    Fail("aspect_ratio_information must be 1, 2, 3 or 4");
  }
  if (frame_rate_code < 1 || frame_rate_code > 8) Fail("frame_rate code must be between 1 and 8");
  if (bit_rate == 0) Fail("bit_rate must be positive");
  if (max_bit_rate == 0) Fail("max_bit_rate must be positive");
  if (max_bit_rate > kMaxBitRate) Fail("max_bit_rate must be less than 429 Gbit/s");
  if (isMpeg1 && max_bit_rate > kMaxBitRateMpeg1) Fail("max_bit_rate must be less than 104 Mbit/s (MPEG-1)");
  // The bound matches an 18-bit field.
  if (vbv_buffer_size < 1 || vbv_buffer_size > 262143) Fail("vbv_buffer_size must be in range 1..(2^18-1)");
  if (isMpeg1 && vbv_buffer_size >= 1024) Fail("vbv_buffer_size must be less than 1024 (MPEG-1)");
  if (chroma_format < 1 || chroma_format > 3) Fail("chroma_format must be in range 1...3");
  if (video_format < 0 || video_format > 5) Fail("video_format must be in range 0...5");
  if (IsReservedColourCode(color_primaries)) Fail("color_primaries must be in range 1...2 or 4...7");
  if (IsReservedColourCode(transfer_characteristics))
    Fail("transfer_characteristics must be in range 1...2 or 4...7");
  if (IsReservedColourCode(matrix_coefficients)) Fail("matrix_coefficients must be in range 1...2 or 4...7");
  if (display_horizontal_size < 0 || display_horizontal_size > 16383)
    Fail("display_horizontal_size must be in range 0...16383");
  if (display_vertical_size < 0) Fail("display_vertical_size must be in range 0...16383");
  if (intra_dc_precision < 0 || intra_dc_precision > 3) Fail("intra_dc_precision must be in range 0...3");

  // 19. Search sets.
  CheckSearchSetSyntax(p_search, isMpeg1);
  CheckSearchSetSyntax(b_search, isMpeg1);

  // 20. Profile and level; profiles 8..15 and MPEG-1 skip these checks.
  if (profile >= 8 || isMpeg1) return 0;
  if (profile < 1 || profile > 5) Fail("undefined Profile");
  if (profile == 2 || profile == 3) Fail("This encoder currently generates no scalable bitstreams");
  if (level != 4 && level != 6 && level != 8 && level != 10) Fail("undefined Level");
  if (!IsAllowedProfileLevel(profile, level)) Fail("undefined profile@level combination");
  if (profile == 5 && M != 1) Fail("Simple Profile does not allow B pictures");
  const bool high = profile == 1;
  if (!high && chroma_format != 1) Fail("chroma format must be 4:2:0 in specified Profile");
  if (high && chroma_format == 3) Fail("chroma format must be 4:2:0 or 4:2:2 in High Profile");
  if (!high && intra_dc_precision == 3) Fail("11 bit DC precision only allowed in High Profile");
  // Codes 6..8 are refused at levels 8 and 10.
  if (frame_rate_code > 5 && level >= 8) Fail("Picture rate greater than permitted in specified Level");

  // 21, 22. Level limits.
  CheckSearchSetLevel(p_search, row, false);
  CheckSearchSetLevel(b_search, row, true);
  if (horizontal_size > row.max_width) Fail("Horizontal size is greater than permitted in specified Level");
  if (vertical_size > row.max_height) Fail("Vertical size is greater than permitted in specified Level");
  // This uses the source size, not the coded size: 720x480 at 30001/1001 gives 10357987 samples/s.
  const std::uint64_t lumaRate = static_cast<std::uint64_t>(horizontal_size) *
                                 static_cast<std::uint64_t>(vertical_size) * frame_rate_x1001 / 1001;
  if (lumaRate > row.max_luma_rate) Fail("Sample rate is greater than permitted in specified Level");
  if (max_bit_rate > row.max_bit_rate_mbit * kMbit)
    Fail("Bit rate is greater than permitted in specified Level");
  // A VBV size computed from a high peak rate can still be refused here against the row.
  if (vbv_buffer_size > row.max_vbv_buffer_size) Fail("vbv_buffer_size exceeds Level limit");
  return 0;
}
