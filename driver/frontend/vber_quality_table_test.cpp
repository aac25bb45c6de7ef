/*
 * Checks the compile-time VBER table against its construction rule: spot bounds at each segment
 * start, strictly rising bounds, qualities on both sides of the slope from 100 to 0, row texts,
 * and row 0's blank padding. Then it traces the lookup at and around its boundaries.
 */
#include "driver/frontend/vber_quality_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(VberQualityTableTest, BoundsQualitiesAndTextsFollowTheRule) {
  EXPECT_EQ(VberQualityTable[0].upperBound, 1u);
  EXPECT_EQ(VberQualityTable[13].upperBound, 600u);
  EXPECT_EQ(VberQualityTable[19].upperBound, 8000u);
  EXPECT_EQ(VberQualityTable[20].upperBound, 10'000u);
  EXPECT_EQ(VberQualityTable[30].upperBound, 120'000u);
  EXPECT_EQ(VberQualityTable[35].upperBound, 300'000u);
  EXPECT_EQ(VberQualityTable[42].upperBound, 1'000'000u);
  // The lookup takes the first bound above the value, so a bound that failed to rise would leave a
  // row unreachable.
  for (uint32_t i = 1; i < kVberQualityRows; ++i)
    EXPECT_GT(VberQualityTable[i].upperBound, VberQualityTable[i - 1].upperBound) << i;
  EXPECT_EQ(VberQualityTable[13].quality, 100);
  EXPECT_EQ(VberQualityTable[14].quality, 90);
  EXPECT_EQ(VberQualityTable[20].quality, 35);
  EXPECT_EQ(VberQualityTable[34].quality, 1);
  EXPECT_EQ(VberQualityTable[35].quality, 0);

  EXPECT_STREQ(VberQualityTable[14].text, " 8.0 10^(-5) > VBER > 6.0 10^(-5)");
  EXPECT_STREQ(VberQualityTable[42].text, " 1.0 10^(-1) > VBER > 9.0 10^(-2)");
  EXPECT_STREQ(VberQualityTable[30].text, " 1.2 10^(-2) > VBER > 1.0 10^(-2)");
  std::string row0 = VberQualityTable[0].text;
  EXPECT_EQ(row0.substr(0, 19), " VBER < 1.0 10^(-7)");
  // Row 0 holds less text but is padded to the other rows' width; 19 is the length of its text
  // before the blanks.
  EXPECT_EQ(row0.size(), std::strlen(VberQualityTable[1].text));
  EXPECT_EQ(row0.find_first_not_of(' ', 19), std::string::npos);
}

TEST(VberQualityTableTest, LookupTakesTheFirstBoundStrictlyAbove) {
  struct Case {
    uint32_t vber;
    uint8_t quality;
  };
  // Each boundary is tried from both sides. 599 is below row 13's bound of 600 and gets 100, while
  // 600 moves on to row 14 (bound 800, quality 90). 199'999 stays under row 34's bound of 200'000
  // (quality 1), and 200'000 reaches row 35, whose quality is 0. Values from 1'000'000 up pass
  // every bound and take the fallback 0.
  for (Case c : {Case{0, 100}, Case{599, 100}, Case{600, 90}, Case{650, 90}, Case{799, 90}, Case{800, 80},
                 Case{199'999, 1}, Case{200'000, 0}, Case{250'000, 0}, Case{999'999, 0}, Case{1'000'000, 0},
                 Case{0xFFFFFF, 0}}) {
    EXPECT_EQ(VberQuality(c.vber), c.quality) << c.vber;
  }
}

}  // namespace
