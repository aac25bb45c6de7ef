// MEncoderParameters: the one record that configures the encoding engine.
//
// The filter fills it, calls Validate, and hands a pointer to every engine
// object it builds; those read it for their whole life and never copy it.
// Fields marked "derived" are recomputed by Validate. The two counters at the
// end are written by the running pipeline.
#pragma once

#include <cstdint>

#include "filters/video_encoder/engine/engine_result.h"
#include "filters/video_encoder/engine/mpeg_encoder_exception.h"

// Search set of one picture type: f_codes and search ranges (pixels), forward
// then backward. Each coded picture carries a copy of the set for its type.
struct MotionSearchSet {
  std::uint32_t forward_h_fcode;
  std::uint32_t forward_v_fcode;
  std::uint32_t forward_h_range;
  std::uint32_t forward_v_range;
  std::uint32_t backward_h_fcode;
  std::uint32_t backward_v_fcode;
  std::uint32_t backward_h_range;
  std::uint32_t backward_v_range;
};

// One row of the frame-rate table, indexed by frame_rate_code (1..8).
struct MFrameRateEntry {
  std::uint32_t rate_x1001;       // picture rate x 1001
  std::int64_t picture_duration;  // 100 ns units
  std::int64_t gap_limit;         // about 1.25 picture durations, 100 ns units
};

// Entry 0 is not used.
inline constexpr MFrameRateEntry kFrameRateTable[9] = {
    {0, 0, 0},
    {24001, 417083, 521485},  // 23.976
    {24024, 416667, 520834},  // 24
    {25025, 400000, 500000},  // 25
    {30001, 333667, 417084},  // 29.97
    {30030, 333333, 416666},  // 30
    {50050, 200000, 250000},  // 50
    {60001, 166833, 208543},  // 59.94
    {60060, 166667, 208333},  // 60
};

// Limits of one MPEG-2 level.
struct MLevelLimits {
  std::int32_t level;  // level code
  std::uint32_t max_h_fcode;
  std::uint32_t max_v_fcode;
  std::int32_t max_width;
  std::int32_t max_height;
  std::uint64_t max_luma_rate;      // luma samples per second
  std::uint64_t max_bit_rate_mbit;  // units of 1,048,576 bit/s
  std::uint32_t max_vbv_buffer_size;
};

inline constexpr MLevelLimits kLevelTable[4] = {
    {4, 9, 5, 1920, 1152, 62668800, 80, 597},  // High
    {6, 9, 5, 1440, 1152, 47001600, 60, 448},  // High-1440
    {8, 8, 5, 720, 576, 10368000, 15, 112},    // Main
    {10, 7, 4, 352, 288, 3041280, 4, 29},      // Low
};

// Level row for a level code; levels without a row of their own (reachable
// only when the profile/level checks are skipped: profile 8..15 or MPEG-1)
// get the High row, the most permissive one.
const MLevelLimits& LevelLimitsFor(std::int32_t level);

// Rate-control modes the pipeline has a rate control for.
constexpr bool IsSupportedRateControlMode(std::uint32_t mode) {
  return mode == 0 || mode == 1 || mode == 4 || mode == 6 || mode == 7;
}

struct MEncoderParameters {
  std::int32_t matrix_mode;
  std::int32_t intra_rounding;
  std::uint32_t low_frame_rate;
  std::uint32_t rate_control_mode;
  std::int32_t me_level;
  std::uint8_t me_refine;  // derived
  std::uint8_t pes_headers;
  std::uint8_t scene_detection;
  std::uint8_t closed_gop;
  std::int32_t N;
  std::int32_t M;
  std::uint32_t reserved12;
  std::uint32_t time_code_offset;
  std::uint32_t mpeg1;
  std::uint32_t field_pictures;
  std::int32_t horizontal_size;
  std::int32_t vertical_size;
  std::int32_t coded_width;        // derived
  std::int32_t coded_height;       // derived
  std::int32_t chroma_width;       // derived
  std::uint32_t chroma_height;     // derived
  std::int32_t mb_width;           // derived
  std::int32_t mb_height;          // derived
  std::uint32_t luma_line_step;    // derived
  std::int32_t picture_lines;      // derived
  std::int32_t mb_rows;            // derived
  std::uint32_t chroma_line_step;  // derived
  std::int32_t aspect_ratio_information;
  std::int32_t pel_aspect_ratio;
  std::int32_t frame_rate_code;
  std::uint32_t frame_rate_x1001;
  std::uint64_t bit_rate;
  std::uint64_t max_bit_rate;
  std::int32_t quality_level;
  std::uint32_t requested_bit_rate;
  std::uint32_t reserved36;
  std::uint32_t vbv_buffer_size;  // derived
  std::uint8_t constrained_parameters_flag;
  std::uint8_t load_intra_quantiser_matrix;
  std::uint8_t load_non_intra_quantiser_matrix;
  std::uint8_t load_chroma_intra_quantiser_matrix;
  std::uint8_t load_chroma_non_intra_quantiser_matrix;
  std::uint8_t reserved43[3];
  std::int32_t profile;
  std::int32_t level;
  std::uint32_t progressive;
  std::uint8_t progressive_sequence;  // derived
  std::int32_t chroma_format;
  std::int32_t low_delay;  // derived
  std::int32_t video_format;
  std::int32_t color_primaries;
  std::int32_t transfer_characteristics;
  std::int32_t matrix_coefficients;
  std::int32_t display_horizontal_size;  // derived
  std::int32_t display_vertical_size;    // derived
  std::int32_t intra_dc_precision;       // derived
  std::uint32_t picture_structure;
  std::uint32_t top_field_option;
  std::uint32_t reserved59[18];
  MotionSearchSet p_search;
  MotionSearchSet b_search;
  std::uint16_t intra_quantiser_matrix[64];  // raster order
  std::uint16_t non_intra_quantiser_matrix[64];
  std::uint16_t chroma_intra_quantiser_matrix[64];
  std::uint16_t chroma_non_intra_quantiser_matrix[64];
  char mark_text[20];
  std::uint8_t reserved67[240];
  std::uint64_t coded_picture_count;
  std::uint64_t skipped_picture_count;

  // A record holding the defaults.
  MEncoderParameters() { SetDefaults(); }

  void SetDefaults();

  // Derives the derived fields, then checks everything; throws
  // MMpegEncoderException with the text of the first failed check, leaving
  // what was derived before it in place.
  int Validate();

  // Codes 1..8 set frame_rate_code and frame_rate_x1001; anything else throws.
  int SetFrameRateCode(int code);

  // 0 standard, 1 alternative non-intra, 2 both alternative. Other modes
  // return ME_INVALIDARG and change nothing. Never throws.
  MHResult SelectMatrices(int mode);

  // Fills p_search and b_search from me_level, level and progressive.
  void SetMotionPresets();

  // 1 when stop - start exceeds the gap limit of the current frame rate
  // (never for codes 1 and 2), else 0.
  int IsTimestampGap(std::int64_t start, std::int64_t stop) const;
};
