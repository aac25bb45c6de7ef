/*
 * Checks the scan and matrix tables in mpeg_tables.h. Both scans must be permutations of the 64
 * raster positions. The zig-zag scan must equal an order rebuilt from anti-diagonals. The
 * alternate scan and the default intra matrix are spot-checked. The default intra matrix must
 * never decrease along a row or a column.
 */
#include "filters/video_encoder/engine/mpeg_tables.h"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

namespace {

// A position of 64 or more, or one seen twice, fails the check; 64 distinct positions in range
// cover every raster position exactly once.
bool IsPermutation(const std::uint8_t (&scan)[64]) {
  std::array<bool, 64> seen{};
  for (std::uint8_t position : scan) {
    if (position >= 64 || seen[position]) return false;
    seen[position] = true;
  }
  return true;
}

// The zig-zag order built from its definition: anti-diagonals walked in
// alternating direction, starting upward-right from the DC coefficient.
std::array<std::uint8_t, 64> GeneratedZigzag() {
  std::array<std::uint8_t, 64> scan{};
  int index = 0;
  // Row plus column runs from 0 to 14. On even diagonals the row falls as the step rises. For
  // example, diagonal 2 gives 16, 9 and 2, and odd diagonal 1 gives 1 and 8, as the table does.
  for (int diagonal = 0; diagonal < 15; ++diagonal) {
    for (int step = 0; step <= diagonal; ++step) {
      const int row = diagonal % 2 == 0 ? diagonal - step : step;
      const int column = diagonal - row;
      // From diagonal 8 on, the cells with a row or column of 8 or more fall outside the block and
      // are skipped, so index ends at exactly 64.
      if (row < 8 && column < 8) scan[index++] = static_cast<std::uint8_t>(row * 8 + column);
    }
  }
  return scan;
}

TEST(MpegTablesTest, ScansArePermutations) {
  EXPECT_TRUE(IsPermutation(kZigzagScan));
  EXPECT_TRUE(IsPermutation(kAlternateScan));
}

TEST(MpegTablesTest, ZigzagFollowsAntiDiagonals) {
  const auto generated = GeneratedZigzag();
  EXPECT_TRUE(std::equal(generated.begin(), generated.end(), std::begin(kZigzagScan)));
}

TEST(MpegTablesTest, AlternateScanKnownEntries) {
  // Scan position -> raster position (row * 8 + column).
  const std::pair<int, int> known[] = {{0, 0},  {1, 8},   {3, 24}, {4, 1},   {13, 56}, {14, 57},
                                       {20, 3}, {33, 59}, {52, 7}, {60, 39}, {62, 55}, {63, 63}};
  for (const auto& [scanPosition, raster] : known) {
    EXPECT_EQ(kAlternateScan[scanPosition], raster) << "scan position " << scanPosition;
  }
  // Its first column is walked top to bottom before the second row's end.
  EXPECT_EQ(kAlternateScan[10], 32);
  EXPECT_EQ(kAlternateScan[12], 48);
}

TEST(MpegTablesTest, DefaultIntraMatrixKnownEntries) {
  EXPECT_EQ(kDefaultIntraMatrix[0], 8);
  EXPECT_EQ(kDefaultIntraMatrix[1], 16);
  EXPECT_EQ(kDefaultIntraMatrix[8], 16);
  EXPECT_EQ(kDefaultIntraMatrix[7], 34);
  EXPECT_EQ(kDefaultIntraMatrix[56], 27);
  EXPECT_EQ(kDefaultIntraMatrix[63], 83);
  // Weights never fall along a row or a column.
  for (int row = 0; row < 8; ++row) {
    for (int column = 1; column < 8; ++column) {
      EXPECT_LE(kDefaultIntraMatrix[row * 8 + column - 1], kDefaultIntraMatrix[row * 8 + column]);
      // Here `row` picks the column, so each column is checked top to bottom.
      EXPECT_LE(kDefaultIntraMatrix[(column - 1) * 8 + row], kDefaultIntraMatrix[column * 8 + row]);
    }
  }
}

TEST(MpegTablesTest, AlternativeMatricesStartAtTheirDcWeight) {
  EXPECT_EQ(kAlternativeIntraMatrix[0], 8);
  EXPECT_EQ(kAlternativeIntraMatrix[63], 125);
  EXPECT_EQ(kAlternativeNonIntraMatrix[0], 16);
  EXPECT_EQ(kAlternativeNonIntraMatrix[63], 33);
}

}  // namespace
