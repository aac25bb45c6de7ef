// Self-checks of the hand-typed code tables: every table is prefix-free, and
// its code space is used exactly up to the regions the standard leaves free
// (start-code emulation, reserved codes). A single mistyped code breaks one of
// the two.
#include "filters/video_encoder/engine/vlc_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Codes = std::vector<std::string>;

std::string Bits(uint32_t code, int length) {
  std::string s;
  for (int b = length - 1; b >= 0; --b) s.push_back(((code >> b) & 1) ? '1' : '0');
  return s;
}

void Add(Codes& codes, VlcCode c) {
  ASSERT_GT(c.length, 0);
  ASSERT_LT(c.code, 1u << c.length);
  codes.push_back(Bits(c.code, c.length));
}

void AddSigned(Codes& codes, VlcCode c) {
  Add(codes, c);
  codes.back() += '0';
  Add(codes, c);
  codes.back() += '1';
}

void ExpectPrefixFree(const Codes& codes) {
  for (size_t i = 0; i < codes.size(); ++i)
    for (size_t j = 0; j < codes.size(); ++j)
      if (i != j) {
        EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << codes[i] << " prefixes " << codes[j];
      }
}

// Kraft sum of the codes plus the prefixes the standard leaves unused, in
// units of 2^-20; a table that is complete up to those prefixes sums to 2^20.
int64_t Coverage(const Codes& codes, const Codes& unused) {
  int64_t sum = 0;
  for (const auto& c : codes) sum += int64_t{1} << (20 - c.size());
  for (const auto& c : unused) sum += int64_t{1} << (20 - c.size());
  return sum;
}
constexpr int64_t kWhole = int64_t{1} << 20;

TEST(VlcTables, AddressIncrement) {
  Codes codes;
  for (int i = 1; i <= 33; ++i) Add(codes, vlc::kAddressIncrement[i]);
  Add(codes, vlc::kAddressEscape);
  Codes mpeg1 = codes;
  Add(mpeg1, vlc::kMpeg1Stuffing);
  ExpectPrefixFree(mpeg1);
  // Free: 0000 0000 (start codes), 0000 0010 and the reserved 0000 0001 001 .. 110.
  const Codes reserved = {"00000000",    "00000010",    "00000001001", "00000001010",
                          "00000001011", "00000001100", "00000001101", "00000001110"};
  EXPECT_EQ(Coverage(mpeg1, reserved), kWhole);
  EXPECT_EQ(Bits(vlc::kAddressIncrement[1].code, vlc::kAddressIncrement[1].length), "1");
  EXPECT_EQ(Bits(vlc::kAddressIncrement[33].code, vlc::kAddressIncrement[33].length), "00000011000");
}

TEST(VlcTables, MacroblockTypes) {
  struct Case {
    int type;
    int count;
    int64_t coverage;  // the all-zero prefix of each table is not a code
  };
  for (const Case c : {Case{1, 2, kWhole - kWhole / 4}, Case{2, 7, kWhole - kWhole / 64},
                       Case{3, 11, kWhole - kWhole / 64}}) {
    Codes codes;
    for (unsigned flags = 0; flags < 32; ++flags) {
      const VlcCode code = vlc::MacroblockType(c.type, flags);
      if (code.length) Add(codes, code);
    }
    EXPECT_EQ(static_cast<int>(codes.size()), c.count) << c.type;
    ExpectPrefixFree(codes);
    EXPECT_EQ(Coverage(codes, {}), c.coverage) << c.type;
  }
  EXPECT_EQ(vlc::MacroblockType(2, vlc::kMbForward).length, 3);  // MC, not coded: 001
  EXPECT_EQ(vlc::MacroblockType(3, vlc::kMbForward | vlc::kMbBackward).code, 2);
  EXPECT_EQ(vlc::MacroblockType(1, vlc::kMbForward).length, 0);  // no such type in I pictures
}

TEST(VlcTables, CodedBlockPattern) {
  Codes codes;
  for (int cbp = 0; cbp < 64; ++cbp) Add(codes, vlc::kCodedBlockPattern[cbp]);
  ExpectPrefixFree(codes);
  // Only the start-code prefix 0000 0000 0 is left.
  EXPECT_EQ(Coverage(codes, {"000000000"}), kWhole);
  EXPECT_EQ(Bits(vlc::kCodedBlockPattern[60].code, vlc::kCodedBlockPattern[60].length), "111");
}

TEST(VlcTables, MotionCode) {
  Codes codes;
  Add(codes, vlc::kMotionCode[0]);
  for (int m = 1; m <= 16; ++m) AddSigned(codes, vlc::kMotionCode[m]);
  ExpectPrefixFree(codes);
  EXPECT_EQ(Coverage(codes, {"0000000", "00000010"}), kWhole);
}

TEST(VlcTables, DcSizesAreComplete) {
  for (const VlcCode* table : {vlc::kDcSizeLuma, vlc::kDcSizeChroma}) {
    Codes codes;
    for (int s = 0; s < 12; ++s) Add(codes, table[s]);
    ExpectPrefixFree(codes);
    EXPECT_EQ(Coverage(codes, {}), kWhole);
  }
  EXPECT_EQ(Bits(vlc::kDcSizeLuma[0].code, vlc::kDcSizeLuma[0].length), "100");
  EXPECT_EQ(Bits(vlc::kDcSizeChroma[11].code, vlc::kDcSizeChroma[11].length), "1111111111");
}

Codes DctCodes(int table, bool first) {
  Codes codes;
  const auto entries = table ? vlc::DctTableOne() : vlc::DctTableZero();
  for (const auto& e : entries) {
    if (first && e.run == 0 && e.level == 1) {
      AddSigned(codes, vlc::kFirstCoefficientOne);
    } else {
      AddSigned(codes, {e.code, e.length});
    }
  }
  Add(codes, vlc::kDctEscape);
  if (!first) Add(codes, table ? vlc::kEndOfBlockOne : vlc::kEndOfBlockZero);
  return codes;
}

TEST(VlcTables, DctCoefficientTables) {
  for (int table = 0; table < 2; ++table) {
    const Codes next = DctCodes(table, false);
    EXPECT_EQ(next.size(), 2 * 111 + 2u);
    ExpectPrefixFree(next);
    // Twelve leading zeros would emulate a start code; table one leaves free
    // the long table-zero codes of the pairs it codes shorter.
    const Codes free =
        table ? Codes{"000000000000", "000000001100", "0000000010111", "0000000011010", "000000010000",
                      "000000010011", "000000010100", "000000011000",  "000000011011",  "000000011101"}
              : Codes{"000000000000"};
    EXPECT_EQ(Coverage(next, free), kWhole) << table;
    // Every pair within the table's level range has a code, none beyond.
    for (int run = 0; run < 32; ++run) {
      for (int level = 1; level <= 40; ++level) {
        const bool inside = level <= vlc::kMaxLevelForRun[run];
        EXPECT_EQ(vlc::DctCoefficient(table, run, level).length != 0, inside) << run << "," << level;
      }
    }
  }
  const Codes first = DctCodes(0, true);
  ExpectPrefixFree(first);
  // The first-coefficient form replaces EOB and "11s" by "1s".
  EXPECT_EQ(Coverage(first, {"000000000000"}), kWhole);
}

TEST(VlcTables, TableOneKnownCodes) {
  const auto code = [](int run, int level) {
    const VlcCode c = vlc::DctCoefficient(1, run, level);
    return Bits(c.code, c.length);
  };
  EXPECT_EQ(code(0, 1), "10");
  EXPECT_EQ(code(0, 15), "11111111");
  EXPECT_EQ(code(9, 1), "1111000");
  EXPECT_EQ(code(0, 16), "00000000011111");  // from here on the same as table zero
  EXPECT_EQ(code(31, 1), "0000000000011011");
}

}  // namespace
