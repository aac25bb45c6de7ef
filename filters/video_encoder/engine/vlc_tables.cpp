/*
 * Defines the variable-length code tables the bit writer uses. Sparse source lists are expanded at
 * compile time into arrays indexed by the value being coded. Macroblock types go into 32-entry
 * tables indexed by the flag bits. The second DCT table is built as the first with a list of
 * changed pairs applied. Both DCT tables are laid out as [run][level] lookups, and a signed form
 * of each appends the sign bit's slot. Any index with no code holds length 0.
 */
#include "filters/video_encoder/engine/vlc_tables.h"

#include <array>

namespace vlc {

// Indexed by the address increment itself; entry 0 has length 0 because an increment of 0 is not
// coded.
const VlcCode kAddressIncrement[34] = {
    {0, 0},     {0x01, 1},  {0x03, 3},  {0x02, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x02, 5},  {0x07, 7},  {0x06, 7},  {0x0B, 8},  {0x0A, 8},  {0x09, 8},  {0x08, 8},
    {0x07, 8},  {0x06, 8},  {0x17, 10}, {0x16, 10}, {0x15, 10}, {0x14, 10}, {0x13, 10},
    {0x12, 10}, {0x23, 11}, {0x22, 11}, {0x21, 11}, {0x20, 11}, {0x1F, 11}, {0x1E, 11},
    {0x1D, 11}, {0x1C, 11}, {0x1B, 11}, {0x1A, 11}, {0x19, 11}, {0x18, 11},
};

namespace {

// One flag combination and its code, the sparse form TypeTable expands.
struct TypeEntry {
  unsigned flags;
  VlcCode code;
};

constexpr TypeEntry kTypeI[] = {
    {kMbIntra, {0x1, 1}},
    {kMbIntra | kMbQuant, {0x1, 2}},
};

constexpr TypeEntry kTypeP[] = {
    {kMbForward | kMbPattern, {0x1, 1}},
    {kMbPattern, {0x1, 2}},
    {kMbForward, {0x1, 3}},
    {kMbIntra, {0x3, 5}},
    {kMbForward | kMbPattern | kMbQuant, {0x2, 5}},
    {kMbPattern | kMbQuant, {0x1, 5}},
    {kMbIntra | kMbQuant, {0x1, 6}},
};

constexpr TypeEntry kTypeB[] = {
    {kMbForward | kMbBackward, {0x2, 2}},
    {kMbForward | kMbBackward | kMbPattern, {0x3, 2}},
    {kMbBackward, {0x2, 3}},
    {kMbBackward | kMbPattern, {0x3, 3}},
    {kMbForward, {0x2, 4}},
    {kMbForward | kMbPattern, {0x3, 4}},
    {kMbIntra, {0x3, 5}},
    {kMbForward | kMbBackward | kMbPattern | kMbQuant, {0x2, 5}},
    {kMbForward | kMbPattern | kMbQuant, {0x3, 6}},
    {kMbBackward | kMbPattern | kMbQuant, {0x2, 6}},
    {kMbIntra | kMbQuant, {0x1, 6}},
};

template <size_t N>
constexpr std::array<VlcCode, 32> TypeTable(const TypeEntry (&entries)[N]) {
  std::array<VlcCode, 32> table{};
  for (const auto& e : entries) table[e.flags] = e.code;
  return table;
}

// Ordered by picture type minus one, matching the index MacroblockType uses.
constexpr std::array<std::array<VlcCode, 32>, 3> kTypeTables = {TypeTable(kTypeI), TypeTable(kTypeP),
                                                                TypeTable(kTypeB)};

// Table B-14 (dct_coeff_next), run/level without sign, in the standard's order.
constexpr RunLevelCode kTableZero[] = {
    {0, 1, 0x3, 2},    {1, 1, 0x3, 3},    {0, 2, 0x4, 4},    {2, 1, 0x5, 4},    {0, 3, 0x5, 5},
    {3, 1, 0x7, 5},    {4, 1, 0x6, 5},    {1, 2, 0x6, 6},    {5, 1, 0x7, 6},    {6, 1, 0x5, 6},
    {7, 1, 0x4, 6},    {0, 4, 0x6, 7},    {2, 2, 0x4, 7},    {8, 1, 0x7, 7},    {9, 1, 0x5, 7},
    {0, 5, 0x26, 8},   {0, 6, 0x21, 8},   {1, 3, 0x25, 8},   {3, 2, 0x24, 8},   {10, 1, 0x27, 8},
    {11, 1, 0x23, 8},  {12, 1, 0x22, 8},  {13, 1, 0x20, 8},  {0, 7, 0x0A, 10},  {1, 4, 0x0C, 10},
    {2, 3, 0x0B, 10},  {4, 2, 0x0F, 10},  {5, 2, 0x09, 10},  {14, 1, 0x0E, 10}, {15, 1, 0x0D, 10},
    {16, 1, 0x08, 10}, {0, 8, 0x1D, 12},  {0, 9, 0x18, 12},  {0, 10, 0x13, 12}, {0, 11, 0x10, 12},
    {1, 5, 0x1B, 12},  {2, 4, 0x14, 12},  {3, 3, 0x1C, 12},  {4, 3, 0x12, 12},  {6, 2, 0x1E, 12},
    {7, 2, 0x15, 12},  {8, 2, 0x11, 12},  {17, 1, 0x1F, 12}, {18, 1, 0x1A, 12}, {19, 1, 0x19, 12},
    {20, 1, 0x17, 12}, {21, 1, 0x16, 12}, {0, 12, 0x1A, 13}, {0, 13, 0x19, 13}, {0, 14, 0x18, 13},
    {0, 15, 0x17, 13}, {1, 6, 0x16, 13},  {1, 7, 0x15, 13},  {2, 5, 0x14, 13},  {3, 4, 0x13, 13},
    {5, 3, 0x12, 13},  {9, 2, 0x11, 13},  {10, 2, 0x10, 13}, {22, 1, 0x1F, 13}, {23, 1, 0x1E, 13},
    {24, 1, 0x1D, 13}, {25, 1, 0x1C, 13}, {26, 1, 0x1B, 13}, {0, 16, 0x1F, 14}, {0, 17, 0x1E, 14},
    {0, 18, 0x1D, 14}, {0, 19, 0x1C, 14}, {0, 20, 0x1B, 14}, {0, 21, 0x1A, 14}, {0, 22, 0x19, 14},
    {0, 23, 0x18, 14}, {0, 24, 0x17, 14}, {0, 25, 0x16, 14}, {0, 26, 0x15, 14}, {0, 27, 0x14, 14},
    {0, 28, 0x13, 14}, {0, 29, 0x12, 14}, {0, 30, 0x11, 14}, {0, 31, 0x10, 14}, {0, 32, 0x18, 15},
    {0, 33, 0x17, 15}, {0, 34, 0x16, 15}, {0, 35, 0x15, 15}, {0, 36, 0x14, 15}, {0, 37, 0x13, 15},
    {0, 38, 0x12, 15}, {0, 39, 0x11, 15}, {0, 40, 0x10, 15}, {1, 8, 0x1F, 15},  {1, 9, 0x1E, 15},
    {1, 10, 0x1D, 15}, {1, 11, 0x1C, 15}, {1, 12, 0x1B, 15}, {1, 13, 0x1A, 15}, {1, 14, 0x19, 15},
    {1, 15, 0x13, 16}, {1, 16, 0x12, 16}, {1, 17, 0x11, 16}, {1, 18, 0x10, 16}, {6, 3, 0x14, 16},
    {11, 2, 0x1A, 16}, {12, 2, 0x19, 16}, {13, 2, 0x18, 16}, {14, 2, 0x17, 16}, {15, 2, 0x16, 16},
    {16, 2, 0x15, 16}, {27, 1, 0x1F, 16}, {28, 1, 0x1E, 16}, {29, 1, 0x1D, 16}, {30, 1, 0x1C, 16},
    {31, 1, 0x1B, 16},
};

// Table B-15: the pairs whose codes differ from B-14; every other pair keeps
// its B-14 code.
constexpr RunLevelCode kTableOneChanges[] = {
    {0, 1, 0x2, 2},   {1, 1, 0x2, 3},   {0, 2, 0x6, 3},   {2, 1, 0x5, 5},   {0, 3, 0x7, 4},   {3, 1, 0x7, 5},
    {4, 1, 0x6, 6},   {1, 2, 0x6, 5},   {5, 1, 0x7, 6},   {6, 1, 0x6, 7},   {7, 1, 0x4, 7},   {0, 4, 0x1C, 5},
    {2, 2, 0x7, 7},   {8, 1, 0x5, 7},   {9, 1, 0x78, 7},  {0, 5, 0x1D, 5},  {0, 6, 0x5, 6},   {1, 3, 0x79, 7},
    {3, 2, 0x26, 8},  {10, 1, 0x7A, 7}, {11, 1, 0x21, 8}, {12, 1, 0x25, 8}, {13, 1, 0x24, 8}, {0, 7, 0x4, 6},
    {1, 4, 0x27, 8},  {2, 3, 0xFC, 8},  {4, 2, 0xFD, 8},  {5, 2, 0x4, 9},   {14, 1, 0x5, 9},  {15, 1, 0x7, 9},
    {16, 1, 0xD, 10}, {0, 8, 0x7B, 7},  {0, 9, 0x7C, 7},  {0, 10, 0x23, 8}, {0, 11, 0x22, 8}, {1, 5, 0x20, 8},
    {2, 4, 0xC, 10},  {0, 12, 0xFA, 8}, {0, 13, 0xFB, 8}, {0, 14, 0xFE, 8}, {0, 15, 0xFF, 8},
};

// Sized from B-14 because B-15 codes the same pairs, so the built table has one entry for each
// B-14 entry, in the same order.
constexpr size_t kTableOneSize = sizeof(kTableZero) / sizeof(kTableZero[0]);

// Each B-14 entry is copied, then replaced by any change with the same run and level. Pairs
// without a change keep their B-14 code; if a pair appeared twice in the change list, the later
// one would win.
constexpr std::array<RunLevelCode, kTableOneSize> BuildTableOne() {
  std::array<RunLevelCode, kTableOneSize> table{};
  for (size_t i = 0; i < kTableOneSize; ++i) {
    table[i] = kTableZero[i];
    for (const auto& change : kTableOneChanges) {
      if (change.run == table[i].run && change.level == table[i].level) table[i] = change;
    }
  }
  return table;
}

constexpr auto kTableOne = BuildTableOne();

using RunLevelLookup = std::array<std::array<VlcCode, 41>, 32>;

template <size_t N>
constexpr RunLevelLookup BuildLookup(const RunLevelCode (&entries)[N]) {
  RunLevelLookup lookup{};
  // Sized for run 0..31 and level 0..40. Level 0 is never filled, so its column always has length
  // 0.
  for (const auto& e : entries) lookup[e.run][e.level] = {e.code, e.length};
  return lookup;
}

// Takes the std::array built by BuildTableOne; the template above takes the raw B-14 array.
constexpr RunLevelLookup BuildLookup(const std::array<RunLevelCode, kTableOneSize>& entries) {
  RunLevelLookup lookup{};
  for (const auto& e : entries) lookup[e.run][e.level] = {e.code, e.length};
  return lookup;
}

constexpr RunLevelLookup kLookupZero = BuildLookup(kTableZero);
constexpr RunLevelLookup kLookupOne = BuildLookup(kTableOne);

}  // namespace

VlcCode MacroblockType(int pictureType, unsigned flags) {
  // Any picture type outside 1..3 gives length 0 instead of indexing past kTypeTables.
  if (pictureType < 1 || pictureType > 3) return {0, 0};
  // Only the low five flag bits index the table; any higher bits are masked off and ignored.
  return kTypeTables[pictureType - 1][flags & 0x1F];
}

// Indexed by the coded_block_pattern value 0..63.
const VlcCode kCodedBlockPattern[64] = {
    {0x01, 9}, {0x0B, 5}, {0x09, 5}, {0x0D, 6}, {0x0D, 4}, {0x17, 7}, {0x13, 7}, {0x1F, 8},
    {0x0C, 4}, {0x16, 7}, {0x12, 7}, {0x1E, 8}, {0x13, 5}, {0x1B, 8}, {0x17, 8}, {0x13, 8},
    {0x0B, 4}, {0x15, 7}, {0x11, 7}, {0x1D, 8}, {0x11, 5}, {0x19, 8}, {0x15, 8}, {0x11, 8},
    {0x0F, 6}, {0x0F, 8}, {0x0D, 8}, {0x03, 9}, {0x0F, 5}, {0x0B, 8}, {0x07, 8}, {0x07, 9},
    {0x0A, 4}, {0x14, 7}, {0x10, 7}, {0x1C, 8}, {0x0E, 6}, {0x0E, 8}, {0x0C, 8}, {0x02, 9},
    {0x10, 5}, {0x18, 8}, {0x14, 8}, {0x10, 8}, {0x0E, 5}, {0x0A, 8}, {0x06, 8}, {0x06, 9},
    {0x12, 5}, {0x1A, 8}, {0x16, 8}, {0x12, 8}, {0x0D, 5}, {0x09, 8}, {0x05, 8}, {0x05, 9},
    {0x0C, 5}, {0x08, 8}, {0x04, 8}, {0x04, 9}, {0x07, 3}, {0x0A, 5}, {0x08, 5}, {0x0C, 6},
};

// Indexed by motion_code magnitude; the sign bit is appended by the writer.
const VlcCode kMotionCode[17] = {
    {0x01, 1}, {0x01, 2}, {0x01, 3},  {0x01, 4},  {0x03, 6},  {0x05, 7},  {0x04, 7},  {0x03, 7},  {0x0B, 9},
    {0x0A, 9}, {0x09, 9}, {0x11, 10}, {0x10, 10}, {0x0F, 10}, {0x0E, 10}, {0x0D, 10}, {0x0C, 10},
};

const VlcCode kDcSizeLuma[12] = {
    {0x004, 3}, {0x000, 2}, {0x001, 2}, {0x005, 3}, {0x006, 3}, {0x00E, 4},
    {0x01E, 5}, {0x03E, 6}, {0x07E, 7}, {0x0FE, 8}, {0x1FE, 9}, {0x1FF, 9},
};

const VlcCode kDcSizeChroma[12] = {
    {0x000, 2}, {0x001, 2}, {0x002, 2}, {0x006, 3}, {0x00E, 4},  {0x01E, 5},
    {0x03E, 6}, {0x07E, 7}, {0x0FE, 8}, {0x1FE, 9}, {0x3FE, 10}, {0x3FF, 10},
};

// The spans view static storage, so they stay valid for the whole program.
std::span<const RunLevelCode> DctTableZero() {
  return kTableZero;
}
std::span<const RunLevelCode> DctTableOne() {
  return kTableOne;
}

namespace {

constexpr SignedRunLevelTable BuildSigned() {
  SignedRunLevelTable table{};
  for (size_t run = 0; run < 32; ++run)
    for (size_t level = 0; level < 41; ++level) {
      const VlcCode zero = kLookupZero[run][level];
      const VlcCode one = kLookupOne[run][level];
      // Shifting the code left leaves a zero low bit for the sign: {0x3, 2} becomes bits 0x6,
      // length 3. Pairs with no code keep length 0 and must be escaped.
      if (zero.length) table[0][run][level] = {static_cast<uint32_t>(zero.code) << 1, zero.length + 1u};
      if (one.length) table[1][run][level] = {static_cast<uint32_t>(one.code) << 1, one.length + 1u};
    }
  return table;
}

}  // namespace

constexpr SignedRunLevelTable kSignedRunLevel = BuildSigned();

VlcCode DctCoefficient(int table, int run, int level) {
  // Out-of-range runs and levels, including level 0, return length 0 and so are escaped, like
  // in-range pairs the tables lack.
  if (run < 0 || run > 31 || level < 1 || level > 40) return {0, 0};
  // Any nonzero table number selects B-15, not only 1.
  return (table ? kLookupOne : kLookupZero)[run][level];
}

}  // namespace vlc
