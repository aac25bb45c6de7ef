/*
 * Checks MEncoderParameters against exact values: what SetDefaults writes, what Validate derives,
 * the text and order of every Validate failure, and the helpers for motion presets, quantiser
 * matrices, frame-rate codes and timestamp gaps. Every test builds a fresh record, whose
 * constructor runs SetDefaults, and changes only what it names, so each expected value follows
 * from the defaults plus that change. ValidateMessage catches Validate failures and compares them
 * as strings, so rewording a message or reordering two checks breaks these tests. One
 * parameterised fixture runs two case tables: single faults, and pairs of faults that pin the
 * check order.
 */
#include "filters/video_encoder/engine/encoder_parameters.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "filters/video_encoder/engine/mpeg_tables.h"

namespace {

// Runs Validate and returns the exception text, or "" when it passed.
std::string ValidateMessage(MEncoderParameters& params) {
  // The record is taken by reference so callers can inspect derived fields even after a throw. A
  // nonzero return without a throw is recorded as a test failure, yet "" is still returned.
  try {
    EXPECT_EQ(params.Validate(), 0);
    return "";
  } catch (const MMpegEncoderException& e) {
    // Message yields a C string (it is compared with EXPECT_STREQ below). Building the std::string
    // here copies the text before the exception object goes out of scope.
    return e.Message();
  }
}

// 720 x 480 gives 45 x 30 macroblocks (720 / 16, 480 / 16). The vbv size becomes 112, the Main
// row's size, since the default level is 8. Validate also turns intra_dc_precision from 0 to 1 and
// me_refine from 1 to 0.
TEST(EncoderParametersTest, DefaultsValidateToTheDerivedValues) {
  MEncoderParameters p;
  ASSERT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.coded_width, 720);
  EXPECT_EQ(p.coded_height, 480);
  EXPECT_EQ(p.mb_width, 45);
  EXPECT_EQ(p.mb_height, 30);
  EXPECT_EQ(p.mb_rows, 30);
  EXPECT_EQ(p.chroma_width, 360);
  EXPECT_EQ(p.chroma_height, 240u);
  EXPECT_EQ(p.luma_line_step, 720u);
  EXPECT_EQ(p.chroma_line_step, 360u);
  EXPECT_EQ(p.picture_lines, 480);
  EXPECT_EQ(p.display_horizontal_size, 720);
  EXPECT_EQ(p.display_vertical_size, 480);
  EXPECT_EQ(p.vbv_buffer_size, 112u);
  EXPECT_EQ(p.low_delay, 0);
  EXPECT_EQ(p.intra_dc_precision, 1);
  EXPECT_EQ(p.progressive_sequence, 0);
  EXPECT_EQ(p.me_refine, 0);
  EXPECT_EQ(p.max_bit_rate, 6144000u);  // constant bit rate forces the peak
  // Both sets share the same forward half: f_code 4 with a 64-pixel range.
  for (const MotionSearchSet* set : {&p.p_search, &p.b_search}) {
    EXPECT_EQ(set->forward_h_fcode, 4u);
    EXPECT_EQ(set->forward_v_fcode, 4u);
    EXPECT_EQ(set->forward_h_range, 64u);
    EXPECT_EQ(set->forward_v_range, 64u);
  }
  // The backward halves differ: the P set has f_code 15 and range 0, while the B set repeats its
  // forward values.
  EXPECT_EQ(p.p_search.backward_h_fcode, 15u);
  EXPECT_EQ(p.p_search.backward_h_range, 0u);
  EXPECT_EQ(p.b_search.backward_h_fcode, 4u);
  EXPECT_EQ(p.b_search.backward_v_range, 64u);
}

// Before Validate, the derived and rate fields still hold SetDefaults' values: vbv 20 (112 after
// Validate) and peak 9,800,000 (6,144,000 after Validate, because mode 4 copies bit_rate).
TEST(EncoderParametersTest, DefaultsBeforeValidation) {
  MEncoderParameters p;
  EXPECT_EQ(p.mb_width, 45);
  EXPECT_EQ(p.mb_height, 30);
  EXPECT_EQ(p.vbv_buffer_size, 20u);
  EXPECT_EQ(p.frame_rate_x1001, 30001u);
  EXPECT_EQ(p.bit_rate, 6144000u);
  EXPECT_EQ(p.max_bit_rate, 9800000u);
  EXPECT_EQ(p.intra_rounding, 3);
  // Only the first three reserved words are 1. The full pattern is checked in the next test.
  EXPECT_EQ(p.reserved59[2], 1u);
  EXPECT_EQ(p.reserved59[3], 0u);
  EXPECT_EQ(std::string(p.mark_text), "MPEG-2 vidcoder");
  EXPECT_EQ(p.coded_picture_count, 0u);
}

// SetDefaults writes every field with a default itself: a record full of
// garbage comes out with the table's values.
TEST(EncoderParametersTest, SetDefaultsOverwritesEveryDefaultedField) {
  // The cast to void* lets memset run on a class with a user constructor without the
  // class-memaccess warning. Filling every byte with 0x5A means any field SetDefaults skips would
  // keep that pattern and fail its expectation.
  MEncoderParameters p;
  std::memset(static_cast<void*>(&p), 0x5A, sizeof(p));
  p.SetDefaults();
  EXPECT_EQ(p.matrix_mode, 0);
  EXPECT_EQ(p.intra_rounding, 3);
  EXPECT_EQ(p.low_frame_rate, 0u);
  EXPECT_EQ(p.rate_control_mode, 4u);
  EXPECT_EQ(p.me_level, 1);
  EXPECT_EQ(p.me_refine, 1);
  EXPECT_EQ(p.pes_headers, 0);
  EXPECT_EQ(p.scene_detection, 0);
  EXPECT_EQ(p.closed_gop, 0);
  EXPECT_EQ(p.N, 15);
  EXPECT_EQ(p.M, 3);
  EXPECT_EQ(p.time_code_offset, 0u);
  EXPECT_EQ(p.mpeg1, 0u);
  EXPECT_EQ(p.field_pictures, 0u);
  EXPECT_EQ(p.horizontal_size, 720);
  EXPECT_EQ(p.vertical_size, 480);
  // These two fields are marked derived, yet SetDefaults writes them too.
  EXPECT_EQ(p.mb_width, 45);
  EXPECT_EQ(p.mb_height, 30);
  EXPECT_EQ(p.aspect_ratio_information, 2);
  EXPECT_EQ(p.pel_aspect_ratio, 0);
  EXPECT_EQ(p.frame_rate_code, 4);
  EXPECT_EQ(p.frame_rate_x1001, 30001u);
  EXPECT_EQ(p.bit_rate, 6144000u);
  EXPECT_EQ(p.max_bit_rate, 9800000u);
  EXPECT_EQ(p.quality_level, 8);
  EXPECT_EQ(p.requested_bit_rate, 0u);
  EXPECT_EQ(p.vbv_buffer_size, 20u);
  EXPECT_EQ(p.constrained_parameters_flag, 0);
  EXPECT_EQ(p.load_intra_quantiser_matrix, 0);
  EXPECT_EQ(p.load_non_intra_quantiser_matrix, 0);
  EXPECT_EQ(p.load_chroma_intra_quantiser_matrix, 0);
  EXPECT_EQ(p.load_chroma_non_intra_quantiser_matrix, 0);
  EXPECT_EQ(p.profile, 4);
  EXPECT_EQ(p.level, 8);
  EXPECT_EQ(p.progressive, 1u);
  EXPECT_EQ(p.chroma_format, 1);
  EXPECT_EQ(p.video_format, 2);
  EXPECT_EQ(p.color_primaries, 5);
  EXPECT_EQ(p.transfer_characteristics, 5);
  EXPECT_EQ(p.matrix_coefficients, 5);
  EXPECT_EQ(p.display_horizontal_size, 720);
  EXPECT_EQ(p.display_vertical_size, 480);
  // SetDefaults leaves this at 0. Validate raises it to 1, as the first test shows.
  EXPECT_EQ(p.intra_dc_precision, 0);
  EXPECT_EQ(p.picture_structure, 3u);
  EXPECT_EQ(p.top_field_option, 1u);
  // Words 0..2 hold 1 and words 3..17 hold 0.
  for (int i = 0; i < 18; ++i) EXPECT_EQ(p.reserved59[i], i < 3 ? 1u : 0u) << "reserved word " << i;
  // Brace order follows the field order: forward h/v f_code, forward h/v range, backward h/v
  // f_code, backward h/v range. Each struct is eight uint32_t, so memcmp compares every field.
  const MotionSearchSet pPreset{4, 4, 64, 64, 15, 15, 0, 0}, bPreset{4, 4, 64, 64, 4, 4, 64, 64};
  EXPECT_EQ(std::memcmp(&p.p_search, &pPreset, sizeof(pPreset)), 0);
  EXPECT_EQ(std::memcmp(&p.b_search, &bPreset, sizeof(bPreset)), 0);
  for (int i = 0; i < 64; ++i) {
    // The intra matrix comes from the shared table in mpeg_tables.h. The non-intra matrix is flat,
    // 16 in each of its 64 entries.
    EXPECT_EQ(p.intra_quantiser_matrix[i], kDefaultIntraMatrix[i]) << i;
    EXPECT_EQ(p.non_intra_quantiser_matrix[i], 16) << i;
  }
  EXPECT_EQ(std::string(p.mark_text), "MPEG-2 vidcoder");
  EXPECT_EQ(p.coded_picture_count, 0u);
  EXPECT_EQ(p.skipped_picture_count, 0u);
}

// A case has three parts. name becomes the test-name suffix; gtest needs it unique and made only
// of letters, digits and underscores. change edits a defaulted record. message is the exact
// Validate text expected.
struct ValidateCase {
  const char* name;
  std::function<void(MEncoderParameters&)> change;
  const char* message;  // "" = validates
};

// Both instantiations below share this fixture, so both tables run through the same single test
// body.
class ValidateMessages : public ::testing::TestWithParam<ValidateCase> {};

// Each case starts from defaults, so the expected text belongs to whichever check the change trips
// first.
TEST_P(ValidateMessages, GivesTheExactText) {
  MEncoderParameters p;
  GetParam().change(p);
  EXPECT_EQ(ValidateMessage(p), GetParam().message);
}

// Several lambdas set two fields with the comma operator, which performs both assignments left to
// right. Cases that touch peak rates use rate control mode 1. Mode 4 would replace max_bit_rate
// with bit_rate and mode 0 with the level maximum, as PeakRateByRateControlMode shows, so the
// value set here reaches the check only under mode 1. INT32_MIN with M = -1 is the one pair whose
// quotient does not fit in int32_t; it must still give the message. SampleRateAtLimit is 720 x 576
// x 25 = 10,368,000, exactly Main's luma rate, so the limit is inclusive.
const ValidateCase kValidateCases[] = {
    {"Profile16", [](MEncoderParameters& p) { p.profile = 16; }, "profile must be between 0 and 15"},
    {"LevelMinus1", [](MEncoderParameters& p) { p.level = -1; }, "level must be between 0 and 15"},
    {"ProfileCheckedBeforeLevel", [](MEncoderParameters& p) { p.profile = -1, p.level = 99; },
     "profile must be between 0 and 15"},
    {"RateControlMode2", [](MEncoderParameters& p) { p.rate_control_mode = 2; },
     "rate_control_mode must be 0, 1, 4, 6 or 7"},
    {"RateControlMode5", [](MEncoderParameters& p) { p.rate_control_mode = 5; },
     "rate_control_mode must be 0, 1, 4, 6 or 7"},
    {"RateControlMode8", [](MEncoderParameters& p) { p.rate_control_mode = 8; },
     "rate_control_mode must be 0, 1, 4, 6 or 7"},
    {"RateControlMode7", [](MEncoderParameters& p) { p.rate_control_mode = 7; }, ""},
    // The constant-quality rate control keeps its own row within its table.
    {"QualityLevel11", [](MEncoderParameters& p) { p.rate_control_mode = 7, p.quality_level = 11; }, ""},
    {"QualityLevelMinus1", [](MEncoderParameters& p) { p.rate_control_mode = 7, p.quality_level = -1; }, ""},
    {"QualityLevelUnusedOutsideMode7", [](MEncoderParameters& p) { p.quality_level = 99; }, ""},
    {"N12M3", [](MEncoderParameters& p) { p.N = 12, p.M = 3; }, ""},
    {"N15M4", [](MEncoderParameters& p) { p.N = 15, p.M = 4; }, "inadmissible pair of N and M values"},
    {"N0", [](MEncoderParameters& p) { p.N = 0; }, "inadmissible pair of N and M values"},
    {"M0", [](MEncoderParameters& p) { p.M = 0; }, "inadmissible pair of N and M values"},
    {"NegativeN", [](MEncoderParameters& p) { p.N = -15; }, "inadmissible pair of N and M values"},
    // A multiple of M, but a group of -1 pictures: its bit budget would be
    // shared among zero weighted pictures.
    {"NMinus1M1", [](MEncoderParameters& p) { p.N = -1, p.M = 1; }, "inadmissible pair of N and M values"},
    {"NegativeM", [](MEncoderParameters& p) { p.N = 3, p.M = -3; }, "inadmissible pair of N and M values"},
    {"MostNegativeN", [](MEncoderParameters& p) { p.N = INT32_MIN, p.M = -1; },
     "inadmissible pair of N and M values"},
    {"Width704", [](MEncoderParameters& p) { p.horizontal_size = 704; }, ""},
    {"Width0", [](MEncoderParameters& p) { p.horizontal_size = 0; },
     "horizontal_size must be between 1 and 16383"},
    {"Width16384", [](MEncoderParameters& p) { p.horizontal_size = 16384; },
     "horizontal_size must be between 1 and 16383"},
    {"WidthMax", [](MEncoderParameters& p) { p.horizontal_size = INT32_MAX; },
     "horizontal_size must be between 1 and 16383"},
    {"Width4096", [](MEncoderParameters& p) { p.horizontal_size = 4096; },
     "horizontal_size must not be a multiple of 4096"},
    {"Width4096Mpeg1", [](MEncoderParameters& p) { p.horizontal_size = 4096, p.mpeg1 = 1; },
     "horizontal_size must be less than 4096 (MPEG-1)"},
    {"Width721", [](MEncoderParameters& p) { p.horizontal_size = 721; },
     "horizontal_size must be a even (4:2:0 / 4:2:2)"},
    {"Width721At444", [](MEncoderParameters& p) { p.horizontal_size = 721, p.chroma_format = 3; },
     "chroma format must be 4:2:0 in specified Profile"},
    {"Width16383", [](MEncoderParameters& p) { p.horizontal_size = 16383, p.chroma_format = 3; },
     "display_horizontal_size must be in range 0...16383"},
    {"Height0", [](MEncoderParameters& p) { p.vertical_size = 0; },
     "vertical_size must be between 1 and 16383"},
    {"Height4096Mpeg1", [](MEncoderParameters& p) { p.vertical_size = 4096, p.mpeg1 = 1; },
     "vertical size must be less than 4096 (MPEG-1)"},
    {"Height8192", [](MEncoderParameters& p) { p.vertical_size = 8192; },
     "vertical_size must not be a multiple of 4096"},
    {"Height481", [](MEncoderParameters& p) { p.vertical_size = 481; },
     "vertical_size must be a even (4:2:0)"},
    {"Height481Fields422",
     [](MEncoderParameters& p) { p.vertical_size = 481, p.chroma_format = 2, p.field_pictures = 1; },
     "vertical_size must be a even (field pictures)"},
    {"Height480Fields", [](MEncoderParameters& p) { p.vertical_size = 480, p.field_pictures = 1; }, ""},
    {"Height482Fields", [](MEncoderParameters& p) { p.vertical_size = 482, p.field_pictures = 1; },
     "vertical_size must be a multiple of 4 (4:2:0 field pictures)"},
    {"Aspect0", [](MEncoderParameters& p) { p.aspect_ratio_information = 0; },
     "aspect_ratio_information must be 1, 2, 3 or 4"},
    {"Aspect5", [](MEncoderParameters& p) { p.aspect_ratio_information = 5; },
     "aspect_ratio_information must be 1, 2, 3 or 4"},
    {"Aspect14Mpeg1", [](MEncoderParameters& p) { p.aspect_ratio_information = 14, p.mpeg1 = 1; }, ""},
    {"Aspect15Mpeg1", [](MEncoderParameters& p) { p.aspect_ratio_information = 15, p.mpeg1 = 1; },
     "pel_aspect_ratio must be between 1 and 14 (MPEG-1)"},
    {"FrameRateCode0", [](MEncoderParameters& p) { p.frame_rate_code = 0; },
     "frame_rate code must be between 1 and 8"},
    {"FrameRateCode9", [](MEncoderParameters& p) { p.frame_rate_code = 9; },
     "frame_rate code must be between 1 and 8"},
    {"BitRate0", [](MEncoderParameters& p) { p.bit_rate = 0, p.rate_control_mode = 1; },
     "bit_rate must be positive"},
    {"MaxBitRateTooHigh",
     [](MEncoderParameters& p) { p.max_bit_rate = 429496729201ull, p.rate_control_mode = 1; },
     "max_bit_rate must be less than 429 Gbit/s"},
    {"MaxBitRateHugeWraps",
     [](MEncoderParameters& p) { p.max_bit_rate = UINT64_MAX, p.rate_control_mode = 1; },
     "max_bit_rate must be less than 429 Gbit/s"},
    {"MaxBitRateMpeg1",
     [](MEncoderParameters& p) { p.max_bit_rate = 104857201, p.rate_control_mode = 1, p.mpeg1 = 1; },
     "max_bit_rate must be less than 104 Mbit/s (MPEG-1)"},
    {"VbvAboveSyntaxLimit",
     [](MEncoderParameters& p) { p.max_bit_rate = 40000000000ull, p.rate_control_mode = 1; },
     "vbv_buffer_size must be in range 1..(2^18-1)"},
    {"ChromaFormat0", [](MEncoderParameters& p) { p.chroma_format = 0; },
     "chroma_format must be in range 1...3"},
    {"VideoFormat6", [](MEncoderParameters& p) { p.video_format = 6; },
     "video_format must be in range 0...5"},
    {"ColorPrimaries3", [](MEncoderParameters& p) { p.color_primaries = 3; },
     "color_primaries must be in range 1...2 or 4...7"},
    {"ColorPrimaries8", [](MEncoderParameters& p) { p.color_primaries = 8; },
     "color_primaries must be in range 1...2 or 4...7"},
    {"Transfer0", [](MEncoderParameters& p) { p.transfer_characteristics = 0; },
     "transfer_characteristics must be in range 1...2 or 4...7"},
    {"Matrix3", [](MEncoderParameters& p) { p.matrix_coefficients = 3; },
     "matrix_coefficients must be in range 1...2 or 4...7"},
    {"Matrix7", [](MEncoderParameters& p) { p.matrix_coefficients = 7; }, ""},
    {"Mpeg1FcodeFromMeLevel3AtHigh", [](MEncoderParameters& p) { p.mpeg1 = 1, p.me_level = 3, p.level = 4; },
     ""},
    {"UndefinedProfile0", [](MEncoderParameters& p) { p.profile = 0; }, "undefined Profile"},
    {"UndefinedProfile7", [](MEncoderParameters& p) { p.profile = 7; }, "undefined Profile"},
    {"ScalableProfile", [](MEncoderParameters& p) { p.profile = 2; },
     "This encoder currently generates no scalable bitstreams"},
    {"UndefinedLevel", [](MEncoderParameters& p) { p.level = 9; }, "undefined Level"},
    {"SimpleAtHigh", [](MEncoderParameters& p) { p.profile = 5, p.level = 4; },
     "undefined profile@level combination"},
    {"SimpleWithB", [](MEncoderParameters& p) { p.profile = 5; }, "Simple Profile does not allow B pictures"},
    {"SimpleWithoutB", [](MEncoderParameters& p) { p.profile = 5, p.M = 1; }, ""},
    {"HighProfile444", [](MEncoderParameters& p) { p.profile = 1, p.chroma_format = 3; },
     "chroma format must be 4:2:0 or 4:2:2 in High Profile"},
    {"HighProfile422", [](MEncoderParameters& p) { p.profile = 1, p.chroma_format = 2; }, ""},
    {"MainAtMainRate50", [](MEncoderParameters& p) { p.frame_rate_code = 6; },
     "Picture rate greater than permitted in specified Level"},
    {"Profile8SkipsLevelChecks", [](MEncoderParameters& p) { p.frame_rate_code = 6, p.profile = 8; }, ""},
    {"MainAtHighRate50", [](MEncoderParameters& p) { p.frame_rate_code = 6, p.level = 4; }, ""},
    {"LowLevelAtItsLimits",
     [](MEncoderParameters& p) {
       // 352 x 288 equals the Low row's maximum size, and 4,194,304 is 4 x 1,048,576, its rate
       // limit. At 29.97 Hz the luma rate is about 3,038,000, under 3,041,280. Without the
       // bit_rate change, the default 6,144,000 exceeds the limit (LowLevelRate).
       p.level = 10, p.horizontal_size = 352, p.vertical_size = 288, p.bit_rate = 4194304;
     },
     ""},
    {"LowLevelRate",
     [](MEncoderParameters& p) { p.level = 10, p.horizontal_size = 352, p.vertical_size = 288; },
     "Bit rate is greater than permitted in specified Level"},
    {"WidthAboveMain", [](MEncoderParameters& p) { p.horizontal_size = 736; },
     "Horizontal size is greater than permitted in specified Level"},
    {"HeightAboveMain", [](MEncoderParameters& p) { p.vertical_size = 578; },
     "Vertical size is greater than permitted in specified Level"},
    {"SampleRateAtLimit", [](MEncoderParameters& p) { p.vertical_size = 576, p.SetFrameRateCode(3); }, ""},
    {"SampleRateAboveLimit", [](MEncoderParameters& p) { p.vertical_size = 576, p.SetFrameRateCode(4); },
     "Sample rate is greater than permitted in specified Level"},
    {"VariableRate12M", [](MEncoderParameters& p) { p.rate_control_mode = 1, p.max_bit_rate = 12000000; },
     ""},
    {"VariableRate16M", [](MEncoderParameters& p) { p.rate_control_mode = 1, p.max_bit_rate = 16000000; },
     "Bit rate is greater than permitted in specified Level"},
    {"VariableRateAtLimit", [](MEncoderParameters& p) { p.rate_control_mode = 1, p.max_bit_rate = 15728640; },
     ""},
};

// The generator turns each case's name into the test suffix, giving names such as
// EncoderParametersTest/ValidateMessages.GivesTheExactText/Width0.
INSTANTIATE_TEST_SUITE_P(EncoderParametersTest, ValidateMessages, ::testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two faults at once, each from neighbouring checks: the earlier check's text
// wins, so swapping any two checks shows.
const ValidateCase kCheckOrderCases[] = {
    {"LevelBeforeRateControlMode", [](MEncoderParameters& p) { p.level = 16, p.rate_control_mode = 2; },
     "level must be between 0 and 15"},
    {"RateControlModeBeforeGop", [](MEncoderParameters& p) { p.rate_control_mode = 3, p.N = 0; },
     "rate_control_mode must be 0, 1, 4, 6 or 7"},
    {"QualityLevelIsNoCheck",
     [](MEncoderParameters& p) { p.rate_control_mode = 7, p.quality_level = 11, p.M = 0; },
     "inadmissible pair of N and M values"},
    {"GopBeforeWidth", [](MEncoderParameters& p) { p.N = 15, p.M = 4, p.horizontal_size = 0; },
     "inadmissible pair of N and M values"},
    {"WidthRangeBeforeMpeg1Width", [](MEncoderParameters& p) { p.horizontal_size = 16384, p.mpeg1 = 1; },
     "horizontal_size must be between 1 and 16383"},
    {"Mpeg1WidthBeforeMultipleOf4096", [](MEncoderParameters& p) { p.horizontal_size = 8192, p.mpeg1 = 1; },
     "horizontal_size must be less than 4096 (MPEG-1)"},
    {"OddWidthBeforeHeight", [](MEncoderParameters& p) { p.horizontal_size = 721, p.vertical_size = 0; },
     "horizontal_size must be a even (4:2:0 / 4:2:2)"},
    {"Mpeg1HeightBeforeMultipleOf4096", [](MEncoderParameters& p) { p.vertical_size = 8192, p.mpeg1 = 1; },
     "vertical size must be less than 4096 (MPEG-1)"},
    {"OddHeightBeforeFieldRule", [](MEncoderParameters& p) { p.vertical_size = 481, p.field_pictures = 1; },
     "vertical_size must be a even (4:2:0)"},
    {"HeightBeforeAspect",
     [](MEncoderParameters& p) {
       // 482 is even but not a multiple of 4, so the field-picture rule fails before the aspect
       // check sees the 0.
       p.vertical_size = 482, p.field_pictures = 1, p.aspect_ratio_information = 0;
     },
     "vertical_size must be a multiple of 4 (4:2:0 field pictures)"},
    {"AspectBeforeFrameRate",
     [](MEncoderParameters& p) { p.aspect_ratio_information = 5, p.frame_rate_code = 0; },
     "aspect_ratio_information must be 1, 2, 3 or 4"},
    {"FrameRateBeforeBitRate",
     [](MEncoderParameters& p) { p.frame_rate_code = 9, p.bit_rate = 0, p.rate_control_mode = 1; },
     "frame_rate code must be between 1 and 8"},
    {"BitRateBeforeVbv",
     [](MEncoderParameters& p) { p.bit_rate = 0, p.max_bit_rate = 40000000000ull, p.rate_control_mode = 1; },
     "bit_rate must be positive"},
    {"Mpeg1PeakRateBeforeVbv",
     [](MEncoderParameters& p) { p.max_bit_rate = 200000000, p.rate_control_mode = 1, p.mpeg1 = 1; },
     "max_bit_rate must be less than 104 Mbit/s (MPEG-1)"},
    {"VbvBeforeChromaFormat",
     [](MEncoderParameters& p) {
       // The buffer size derived from a 40 Gbit/s peak exceeds 2^18 - 1 = 262,143, and that check
       // comes before the chroma_format range check.
       p.max_bit_rate = 40000000000ull, p.rate_control_mode = 1, p.chroma_format = 0;
     },
     "vbv_buffer_size must be in range 1..(2^18-1)"},
    {"ChromaFormatBeforeVideoFormat", [](MEncoderParameters& p) { p.chroma_format = 4, p.video_format = 6; },
     "chroma_format must be in range 1...3"},
    {"VideoFormatBeforeColour", [](MEncoderParameters& p) { p.video_format = -1, p.color_primaries = 3; },
     "video_format must be in range 0...5"},
    {"ColourBeforeTransfer",
     [](MEncoderParameters& p) { p.color_primaries = 0, p.transfer_characteristics = 3; },
     "color_primaries must be in range 1...2 or 4...7"},
    {"TransferBeforeMatrix",
     [](MEncoderParameters& p) { p.transfer_characteristics = 8, p.matrix_coefficients = 3; },
     "transfer_characteristics must be in range 1...2 or 4...7"},
    {"MatrixBeforeDisplaySize",
     [](MEncoderParameters& p) { p.matrix_coefficients = 0, p.horizontal_size = 16383, p.chroma_format = 3; },
     "matrix_coefficients must be in range 1...2 or 4...7"},
    {"DisplaySizeBeforeProfile",
     [](MEncoderParameters& p) { p.horizontal_size = 16383, p.chroma_format = 3, p.profile = 0; },
     "display_horizontal_size must be in range 0...16383"},
    {"ProfileBeforeLevel", [](MEncoderParameters& p) { p.profile = 6, p.level = 9; }, "undefined Profile"},
    {"ScalableBeforeLevel", [](MEncoderParameters& p) { p.profile = 3, p.level = 9; },
     "This encoder currently generates no scalable bitstreams"},
    {"LevelBeforeCombination", [](MEncoderParameters& p) { p.profile = 5, p.level = 7; }, "undefined Level"},
    {"CombinationBeforeSimpleB", [](MEncoderParameters& p) { p.profile = 5, p.level = 10; },
     "undefined profile@level combination"},
    {"SimpleBBeforeChroma", [](MEncoderParameters& p) { p.profile = 5, p.chroma_format = 2; },
     "Simple Profile does not allow B pictures"},
    {"ChromaBeforePictureRate", [](MEncoderParameters& p) { p.chroma_format = 2, p.frame_rate_code = 6; },
     "chroma format must be 4:2:0 in specified Profile"},
    {"PictureRateBeforeWidthLimit",
     [](MEncoderParameters& p) { p.frame_rate_code = 7, p.horizontal_size = 736; },
     "Picture rate greater than permitted in specified Level"},
    {"WidthLimitBeforeHeightLimit",
     [](MEncoderParameters& p) { p.horizontal_size = 736, p.vertical_size = 578; },
     "Horizontal size is greater than permitted in specified Level"},
    {"HeightLimitBeforeSampleRate", [](MEncoderParameters& p) { p.vertical_size = 578; },
     "Vertical size is greater than permitted in specified Level"},
    {"SampleRateBeforeBitRateLimit",
     [](MEncoderParameters& p) { p.vertical_size = 576, p.rate_control_mode = 1, p.max_bit_rate = 16000000; },
     "Sample rate is greater than permitted in specified Level"},
};

// The second prefix gives names such as CheckOrder/ValidateMessages.GivesTheExactText/<name>. Each
// of its cases sets two faults that neighbouring checks catch.
INSTANTIATE_TEST_SUITE_P(CheckOrder, ValidateMessages, ::testing::ValuesIn(kCheckOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Validate derives sizes before the header checks. 486 lines round up to 31 macroblock rows, so
// coded_height is 496 = 31 x 16, and these values survive the throw.
TEST(EncoderParametersTest, ValidateKeepsWhatWasDerivedBeforeTheFailingCheck) {
  MEncoderParameters p;
  p.vertical_size = 486;
  p.aspect_ratio_information = 9;  // fails at the header checks, after the sizes
  EXPECT_EQ(ValidateMessage(p), "aspect_ratio_information must be 1, 2, 3 or 4");
  EXPECT_EQ(p.mb_height, 31);
  EXPECT_EQ(p.coded_height, 496);
  EXPECT_EQ(p.display_vertical_size, 486);
  EXPECT_EQ(p.intra_dc_precision, 1);
}

// Main level allows 10,368,000 luma samples per second. 720 x 486 at 29.97 Hz is about 10,487,000,
// hence profile 8, which skips the level checks.
TEST(EncoderParametersTest, SizesOf486LinesAndFieldPictures) {
  MEncoderParameters p;
  p.vertical_size = 486;
  p.profile = 8;  // 486 lines at 29.97 Hz exceed Main level's sample rate
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.mb_height, 31);
  EXPECT_EQ(p.coded_height, 496);

  // For field pictures each picture holds one field. Rows and lines halve (30 to 15, 480 to 240),
  // and both line steps double (1440 = 2 x 720), so a step moves to the next line of the same
  // field.
  MEncoderParameters f;
  f.field_pictures = 1;
  EXPECT_EQ(ValidateMessage(f), "");
  EXPECT_EQ(f.mb_rows, 15);
  EXPECT_EQ(f.picture_lines, 240);
  EXPECT_EQ(f.luma_line_step, 1440u);
  EXPECT_EQ(f.chroma_line_step, 720u);
}

// Profile 8 skips Main profile's 4:2:0 rule. 4:2:2 halves only the width (360 x 480), and 4:4:4
// keeps full size (720 x 480), against 360 x 240 for 4:2:0.
TEST(EncoderParametersTest, ChromaPlaneSizesFollowTheFormat) {
  MEncoderParameters p422;
  p422.profile = 8;
  p422.chroma_format = 2;
  EXPECT_EQ(ValidateMessage(p422), "");
  EXPECT_EQ(p422.chroma_width, 360);
  EXPECT_EQ(p422.chroma_height, 480u);
  MEncoderParameters p444;
  p444.profile = 8;
  p444.chroma_format = 3;
  EXPECT_EQ(ValidateMessage(p444), "");
  EXPECT_EQ(p444.chroma_width, 720);
  EXPECT_EQ(p444.chroma_height, 480u);
}

// low_delay is derived. N = 30 with M = 1 sets it. A nonzero low_frame_rate or N = 29 clears it
// again.
TEST(EncoderParametersTest, LowDelayNeedsLongGopsWithoutB) {
  MEncoderParameters p;
  p.N = 30, p.M = 1;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.low_delay, 1);
  p.low_frame_rate = 15015;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.low_delay, 0);
  p.low_frame_rate = 0, p.N = 29;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.low_delay, 0);
}

// Three peak rules. Mode 4 copies bit_rate, so 8,192,000 becomes 6,656,000. Mode 0 takes the
// level's maximum. Mode 6 raises a peak below the mean up to the mean.
TEST(EncoderParametersTest, PeakRateByRateControlMode) {
  MEncoderParameters cbr;
  cbr.bit_rate = 6656000;
  cbr.max_bit_rate = 8192000;
  EXPECT_EQ(ValidateMessage(cbr), "");
  EXPECT_EQ(cbr.max_bit_rate, 6656000u);

  MEncoderParameters fixed;
  fixed.rate_control_mode = 0;
  EXPECT_EQ(ValidateMessage(fixed), "");
  EXPECT_EQ(fixed.max_bit_rate, 15728640u);  // Main level's 15 x 1,048,576
  EXPECT_EQ(fixed.vbv_buffer_size, 112u);    // (15,728,640 x 112 / 15) >> 20

  MEncoderParameters vbr;
  vbr.rate_control_mode = 6;
  vbr.bit_rate = 10000000;
  vbr.max_bit_rate = 8000000;  // raised to the mean
  EXPECT_EQ(ValidateMessage(vbr), "");
  EXPECT_EQ(vbr.max_bit_rate, 10000000u);
}

// 12,000,000 x 112 / 15 = 89,600,000, and shifting right by 20 gives 85, the same computation the
// fixed-rate case spells out.
TEST(EncoderParametersTest, VbvSizeFromThePeakRate) {
  MEncoderParameters p;
  p.rate_control_mode = 1;
  p.max_bit_rate = 12000000;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.vbv_buffer_size, 85u);

  MEncoderParameters atLimit;
  atLimit.rate_control_mode = 1;
  atLimit.max_bit_rate = 9800000;
  atLimit.level = 4;
  EXPECT_EQ(ValidateMessage(atLimit), "");
  EXPECT_EQ(atLimit.vbv_buffer_size, 597u);  // the High row's size

  MEncoderParameters level13;
  level13.profile = 8;
  level13.level = 13;
  level13.rate_control_mode = 1;
  level13.max_bit_rate = 50000000;
  EXPECT_EQ(ValidateMessage(level13), "");
  EXPECT_EQ(level13.vbv_buffer_size, 597u);
}

// Level 2 has no row, and profile 8 lets it pass the level checks. Mode 0 then takes the High
// row's 80 x 1,048,576 = 83,886,080. The address comparison shows the returned reference is the
// table row itself.
TEST(EncoderParametersTest, LevelsWithoutARowUseTheHighRow) {
  MEncoderParameters p;
  p.profile = 8;
  p.level = 2;
  p.rate_control_mode = 0;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.max_bit_rate, 80u * 1048576u);
  EXPECT_EQ(&LevelLimitsFor(2), &kLevelTable[0]);
  EXPECT_EQ(LevelLimitsFor(10).max_width, 352);
}

// Each case gives me_level, level code and progressive, plus the expected P set. Across these
// rows, each f_code step from 4 upward doubles the range (64, 128, 256). Interlaced input halves
// the vertical range, and the vertical f_code never passes the level row's max_v_fcode.
TEST(EncoderParametersTest, MotionPresets) {
  struct Case {
    int meLevel;
    int level;
    std::uint32_t progressive;
    MotionSearchSet p;
  };
  const Case cases[] = {
      {0, 8, 1, {1, 1, 4, 4, 1, 1, 4, 4}},       {1, 8, 1, {4, 4, 64, 64, 15, 15, 0, 0}},
      {2, 8, 1, {4, 4, 64, 64, 15, 15, 0, 0}},   {3, 8, 1, {5, 5, 128, 128, 15, 15, 0, 0}},
      {3, 8, 0, {5, 5, 128, 64, 15, 15, 0, 0}},  {3, 10, 1, {4, 4, 64, 64, 15, 15, 0, 0}},
      {1, 4, 0, {5, 5, 128, 64, 15, 15, 0, 0}},  {1, 6, 1, {5, 5, 128, 128, 15, 15, 0, 0}},
      {3, 6, 1, {6, 5, 256, 128, 15, 15, 0, 0}},
  };
  for (const Case& c : cases) {
    MEncoderParameters p;
    p.me_level = c.meLevel, p.level = c.level, p.progressive = c.progressive;
    p.SetMotionPresets();
    SCOPED_TRACE(testing::Message() << "me_level " << c.meLevel << " level " << c.level);
    // Walks the eight uint32_t fields in declaration order, so word i matches the i-th value in
    // the brace list.
    const std::uint32_t* got = &p.p_search.forward_h_fcode;
    const std::uint32_t* want = &c.p.forward_h_fcode;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
    const std::uint32_t* b = &p.b_search.forward_h_fcode;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(b[i], want[i]);
      // The B set's backward half copies its forward half, except at me_level 0, where it keeps
      // the table's own backward words.
      EXPECT_EQ(b[i + 4], c.meLevel == 0 ? want[i + 4] : want[i]);
    }
  }
}

// Out-of-range me_level 7 is reset to 1, which derives me_refine 0; me_level 2 derives 1.
TEST(EncoderParametersTest, ValidateClampsMeLevelAndSetsRefine) {
  MEncoderParameters p;
  p.me_level = 7;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.me_level, 1);
  EXPECT_EQ(p.me_refine, 0);
  p.me_level = 2;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.me_refine, 1);
}

// Mode 1 replaces only the non-intra matrix (last entry 33), sets its load flag and sets
// intra_rounding to 2.
TEST(EncoderParametersTest, SelectMatrices) {
  MEncoderParameters p;
  EXPECT_EQ(p.SelectMatrices(1), MS_OK);
  EXPECT_EQ(p.intra_rounding, 2);
  EXPECT_EQ(p.intra_quantiser_matrix[63], kDefaultIntraMatrix[63]);
  EXPECT_EQ(p.non_intra_quantiser_matrix[63], 33);
  EXPECT_EQ(p.load_intra_quantiser_matrix, 0);
  EXPECT_EQ(p.load_non_intra_quantiser_matrix, 1);

  // The chroma intra flag is set first to show mode 2 clears it while loading the alternative
  // intra matrix (last entry 125) with rounding 0.
  p.load_chroma_intra_quantiser_matrix = 1;
  EXPECT_EQ(p.SelectMatrices(2), MS_OK);
  EXPECT_EQ(p.intra_rounding, 0);
  EXPECT_EQ(p.intra_quantiser_matrix[63], 125);
  EXPECT_EQ(p.load_intra_quantiser_matrix, 1);
  EXPECT_EQ(p.load_chroma_intra_quantiser_matrix, 0);
  EXPECT_EQ(p.matrix_mode, 2);

  // A bad mode changes nothing, and Validate keeps the previous matrices.
  EXPECT_EQ(p.SelectMatrices(3), ME_INVALIDARG);
  EXPECT_EQ(p.matrix_mode, 2);
  // Writing an out-of-range mode straight into the field shows that Validate neither rejects it
  // nor reselects matrices.
  p.matrix_mode = -1;
  EXPECT_EQ(ValidateMessage(p), "");
  EXPECT_EQ(p.intra_quantiser_matrix[63], 125);
  EXPECT_EQ(p.intra_rounding, 0);

  // Mode 0 restores the flat non-intra matrix, rounding 3 and a cleared load flag.
  EXPECT_EQ(p.SelectMatrices(0), MS_OK);
  EXPECT_EQ(p.intra_rounding, 3);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p.non_intra_quantiser_matrix[i], 16);
  EXPECT_EQ(p.load_non_intra_quantiser_matrix, 0);
}

// Rejected codes throw before anything is written, so frame_rate_code stays at its default 4.
TEST(EncoderParametersTest, SetFrameRateCode) {
  MEncoderParameters p;
  for (int bad : {0, 9, -1}) {
    try {
      p.SetFrameRateCode(bad);
      ADD_FAILURE() << "code " << bad << " accepted";
    } catch (const MMpegEncoderException& e) {
      EXPECT_STREQ(e.Message(), "frame_rate code must be between 1 and 8");
    }
  }
  EXPECT_EQ(p.frame_rate_code, 4);
  // This mirrors the rate_x1001 column of kFrameRateTable; index 0 is a placeholder.
  const std::uint32_t rates[] = {0, 24001, 24024, 25025, 30001, 30030, 50050, 60001, 60060};
  for (int code = 1; code <= 8; ++code) {
    EXPECT_EQ(p.SetFrameRateCode(code), 0);
    EXPECT_EQ(p.frame_rate_code, code);
    EXPECT_EQ(p.frame_rate_x1001, rates[code]);
  }
}

TEST(EncoderParametersTest, IsTimestampGap) {
  MEncoderParameters p;
  // Default code 4 has a gap limit of 417,084, so a difference equal to it is no gap and one more
  // is.
  EXPECT_EQ(p.IsTimestampGap(1000, 1000 + 417084), 0);
  EXPECT_EQ(p.IsTimestampGap(1000, 1000 + 417085), 1);
  // A negative difference never counts as a gap.
  EXPECT_EQ(p.IsTimestampGap(1000, 1000 - 417085), 0);
  // Differences beyond the signed 64-bit range are still gaps, not wrapped.
  EXPECT_EQ(p.IsTimestampGap(INT64_MIN, INT64_MAX), 1);
  // The reverse order gives the most negative difference, which counts as no gap.
  EXPECT_EQ(p.IsTimestampGap(INT64_MAX, INT64_MIN), 0);
  // Codes 1 and 2 never report a gap, even for a 10-second step.
  for (int code : {1, 2}) {
    p.SetFrameRateCode(code);
    EXPECT_EQ(p.IsTimestampGap(0, 100000000), 0);
  }
  // Code 6's limit is 250,000, so the boundary moves with the code.
  p.SetFrameRateCode(6);
  EXPECT_EQ(p.IsTimestampGap(0, 250000), 0);
  EXPECT_EQ(p.IsTimestampGap(0, 250001), 1);
  // A code the rate table has no row for gives no limit to exceed.
  for (int code : {0, 9, -1}) {
    p.frame_rate_code = code;
    EXPECT_EQ(p.IsTimestampGap(0, 100000000), 0) << code;
  }
}

}  // namespace
