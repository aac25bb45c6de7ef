// Variable-length code tables of the MPEG-2 video syntax (ISO/IEC 13818-2
// annex B) and their MPEG-1 forms (ISO/IEC 11172-2 annex 2.B), which are the
// same codes over a smaller range.
//
// Codes are right-aligned in `code`, `length` bits long; a length of 0 marks a
// value the table has no code for. Sign bits of motion codes and DCT levels
// are not part of the codes: the writer appends them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct VlcCode {
  uint16_t code;
  uint8_t length;
};

namespace vlc {

// Table B-1, macroblock_address_increment 1..33 (index 0 unused).
extern const VlcCode kAddressIncrement[34];
inline constexpr VlcCode kAddressEscape{0x08, 11};
// MPEG-1 macroblock_stuffing (the encoder never needs it; listed for the table check).
inline constexpr VlcCode kMpeg1Stuffing{0x0F, 11};

// Macroblock flag bits the macroblock_type tables are indexed by.
enum MacroblockTypeBits : uint16_t {
  kMbIntra = 0x01,
  kMbPattern = 0x02,
  kMbBackward = 0x04,
  kMbForward = 0x08,
  kMbQuant = 0x10,
};

// Tables B-2 (I), B-3 (P), B-4 (B): macroblock_type by picture type (1..3)
// and the low five macroblock flag bits.
VlcCode MacroblockType(int pictureType, unsigned flags);

// Table B-9, coded_block_pattern_420 0..63 (0 only for 4:2:2 / 4:4:4 and
// never in MPEG-1).
extern const VlcCode kCodedBlockPattern[64];

// Table B-10, motion_code magnitude 0..16 (the sign bit follows for non-zero codes).
extern const VlcCode kMotionCode[17];

// Tables B-12 and B-13, dct_dc_size 0..11 (MPEG-1 uses sizes 0..8).
extern const VlcCode kDcSizeLuma[12];
extern const VlcCode kDcSizeChroma[12];

// Tables B-14 and B-15: run/level codes without sign bit.
struct RunLevelCode {
  uint8_t run;
  uint8_t level;
  uint16_t code;
  uint8_t length;
};
std::span<const RunLevelCode> DctTableZero();  // B-14 (dct_coeff_next form)
std::span<const RunLevelCode> DctTableOne();   // B-15

// Largest |level| coded by the tables for each run (B-14 and B-15 cover the same pairs).
inline constexpr uint8_t kMaxLevelForRun[32] = {40, 18, 5, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                2,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Code of (run, |level|) in table 0 (B-14) or 1 (B-15); length 0 when the pair
// must be escaped.
VlcCode DctCoefficient(int table, int run, int level);

// The same codes as the block coder writes them: the code followed by a zero
// sign bit (the sign is ORed in), with the length counting the sign; length 0
// when the pair must be escaped. [table][run 0..31][|level| 0..40].
struct SignedRunLevelCode {
  uint32_t bits;
  uint32_t length;
};
using SignedRunLevelTable = std::array<std::array<std::array<SignedRunLevelCode, 41>, 32>, 2>;
extern const SignedRunLevelTable kSignedRunLevel;

inline constexpr VlcCode kEndOfBlockZero{0x2, 2};  // B-14 "10"
inline constexpr VlcCode kEndOfBlockOne{0x6, 4};   // B-15 "0110"
inline constexpr VlcCode kDctEscape{0x1, 6};       // "000001"
// B-14 first coefficient of a non-intra block, run 0, |level| 1: "1" then sign.
inline constexpr VlcCode kFirstCoefficientOne{0x1, 1};

}  // namespace vlc
