/*
 * Checks the encoder's constant tables against their defining formulae and against figures printed
 * in the standard. The analysis-window test compares each coefficient with a text file whose path
 * comes from a build macro, and it is skipped when the macro is unset or the file cannot be
 * opened. The allocation tests check each table's size, nbal per subband and word widths, then
 * spot-check rows by index. The last test walks a list of rate, channel and frequency cases
 * through SelectAllocTable.
 */
#include "filters/audio_encoder/audio_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "filters/audio_encoder/analysis_window.h"

namespace audio_encoder {
namespace {

TEST(AnalysisWindowTest, MatchesTheStandardsTableText) {
#ifndef AUDIO_ANALYSIS_WINDOW_FILE
  GTEST_SKIP() << "no path to the standard's window table was configured";
#else
  std::ifstream in(AUDIO_ANALYSIS_WINDOW_FILE);
  // A missing file skips the test rather than failing it.
  if (!in)
    GTEST_SKIP() << "standard window table not found at " << AUDIO_ANALYSIS_WINDOW_FILE
                 << ": it comes from the shared data folder beside the checkout (../shared/data, the "
                    "ISO/IEC 11172-3 analysis window as text), which CI provides";
  std::vector<double> values;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are comments in the data file; any other line that
    // is not a number makes std::stod throw.
    if (line.empty() || line[0] == '#') continue;
    values.push_back(std::stod(line));
  }
  // ASSERT stops here, so the loop below never indexes past a short vector.
  ASSERT_EQ(values.size(), 512u);
  // Exact equality, so the constants must be written with the same decimals as the text file.
  for (int i = 0; i < 512; ++i) EXPECT_EQ(kAnalysisWindow[i], values[i]) << "C[" << i << "]";
#endif
}

TEST(AnalysisWindowTest, QuotedCoefficients) {
  EXPECT_EQ(kAnalysisWindow[0], 0.0);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(kAnalysisWindow[i], -0.000000477) << i;
  EXPECT_EQ(kAnalysisWindow[256], 0.035780907);
  EXPECT_EQ(kAnalysisWindow[511], 0.000000477);
}

// The reciprocals are those of the table's own factors (14 digits), rounded to
// eight decimals: entries 50, 61 and 62 differ in the last decimal from the
// reciprocals of the exact powers.
TEST(ScaleFactorTableTest, PowersOfTwoThirdsAndReciprocals) {
  for (int i = 0; i < 63; ++i) {
    // The tolerance is relative, about 1e-13 of each value, because the values span 2.0 down to
    // about 1.2e-6.
    EXPECT_NEAR(kScaleFactor[i], std::pow(2.0, 1.0 - i / 3.0), 1e-13 * kScaleFactor[i]) << i;
    // Rounds the reciprocal of the stored factor, not of the exact power, to eight decimals.
    EXPECT_EQ(kScaleFactorReciprocal[i], std::round(1e8 / kScaleFactor[i]) / 1e8) << i;
  }
  EXPECT_EQ(kScaleFactorReciprocal[50], 52015.95767090);
  EXPECT_EQ(kScaleFactorReciprocal[61], 660561.48740730);
  EXPECT_EQ(kScaleFactorReciprocal[62], 832255.32273433);
  EXPECT_EQ(kScaleFactor[63], 1e-20);
}

TEST(QuantTablesTest, CoefficientsFollowTheStepCounts) {
  const double a[4] = {0.75, 0.625, 0.875, 0.5625}, b[4] = {-0.25, -0.375, -0.125, -0.4375};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(kQuantA[c], a[c]) << c;
    EXPECT_EQ(kQuantB[c], b[c]) << c;
  }
  // 2^(n+1) - 1 steps: A = 1 - 2^-(n+1), B = -2^-(n+1), exactly.
  for (int c = 4; c < kQuantClasses; ++c) {
    // For example, 15 steps gives half = 1/16 = 0.0625, so A = 0.9375 and B = -0.0625, both exact
    // in binary.
    const double half = 1.0 / (kQuantSteps[c] + 1);
    EXPECT_EQ(kQuantA[c], 1.0 - half) << c;
    EXPECT_EQ(kQuantB[c], -half) << c;
  }
  const LayerITables& t = GetLayerITables();
  // Quantiser n has 2^(n+1) - 1 steps: n = 1 -> 3 steps, n = 2 -> 7 steps, n = 14 -> 32767 steps.
  EXPECT_EQ(t.A[1], 0.75);
  EXPECT_EQ(t.A[2], 0.875);
  EXPECT_EQ(t.A[14], kQuantA[15]);
  const double snr[16] = {0.00,  7.00,  16.00, 25.28, 31.59, 37.75, 43.84, 49.89,
                          55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};
  // These are kSnrLayerII with 11.00 and 20.84 removed.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(t.Snr[i], snr[i]) << i;
}

// nbal per subband and the step list of the standard's tables.
struct TableCase {
  AllocTableId id;
  int rows, sblimit;
  std::vector<int> nbal;  // per subband below sblimit
};

TEST(AllocTableTest, RowsAndAllocationBitsOfEachTable) {
  // Expands (count, bits) runs; for example, {{11, 4}, {12, 3}, {4, 2}} gives 27 values for
  // subbands 0..26.
  auto nbal = [](std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> v;
    for (auto [count, bits] : runs) v.insert(v.end(), count, bits);
    return v;
  };
  const TableCase cases[] = {
      {AllocTableId::kA, 288, 27, nbal({{11, 4}, {12, 3}, {4, 2}})},
      {AllocTableId::kB, 300, 30, nbal({{11, 4}, {12, 3}, {7, 2}})},
      {AllocTableId::kC, 80, 8, nbal({{2, 4}, {6, 3}})},
      {AllocTableId::kD, 112, 12, nbal({{2, 4}, {10, 3}})},
  };
  for (const TableCase& c : cases) {
    const AllocTableRows t = GetAllocTableRows(c.id);
    EXPECT_EQ(t.count, c.rows);
    EXPECT_EQ(t.sblimit, c.sblimit);
    for (int r = 0; r < t.count; ++r) {
      const AllocRow& row = t.rows[r];
      ASSERT_LT(row.subband, c.sblimit);
      // Only a code-0 row carries nbal in bits, and it sends nothing.
      if (row.code == 0) {
        EXPECT_EQ(row.bits, c.nbal[row.subband]) << "subband " << row.subband;
        EXPECT_EQ(row.group, 0);
        continue;
      }
      EXPECT_EQ(kQuantSteps[row.quant], row.steps);
      if (row.steps == 3 || row.steps == 5 || row.steps == 9) {
        EXPECT_EQ(row.group, 1);
        // Three codes share one word: steps^3 values must fit, with no spare bit.
        EXPECT_GE(1 << row.bits, row.steps * row.steps * row.steps);
        EXPECT_LT(1 << (row.bits - 1), row.steps * row.steps * row.steps);
      } else {
        EXPECT_EQ(row.group, 3);
        // For ungrouped codes, steps is always 2^bits - 1; for example, 4 bits give 15 steps.
        EXPECT_EQ((1 << row.bits) - 1, row.steps);
      }
    }
  }
  // Spot checks against the printed tables.
  const AllocTableRows a = GetAllocTableRows(AllocTableId::kA);
  // Subband 0 fills rows 0..15, so row 15 is its last code; rows 48 + 2 skip subbands 0..2, 16
  // rows each.
  EXPECT_EQ(a.rows[15].steps, 65535);  // subband 0, code 15
  EXPECT_EQ(a.rows[48 + 2].steps, 5);  // subband 3, code 2
  const AllocTableRows c = GetAllocTableRows(AllocTableId::kC);
  // In table c, subband 0 uses the low 4-bit list, whose code 3 is 9 steps.
  EXPECT_EQ(c.rows[3].steps, 9);  // subband 0, code 3
  EXPECT_EQ(c.rows[15].steps, 32767);
}

TEST(AllocTableTest, SelectionFollowsTheStandard) {
  struct Case {
    int kbps, channels, rate;
    AllocTableId want;
  };
  const Case cases[] = {
      {224, 2, 48000, AllocTableId::kA},
      {112, 2, 48000, AllocTableId::kA},
      {96, 2, 48000, AllocTableId::kC},
      {64, 1, 48000, AllocTableId::kA},
      {384, 1, 48000, AllocTableId::kA},
      {32, 1, 48000, AllocTableId::kC},
      {128, 2, 44100, AllocTableId::kA},
      {80, 1, 44100, AllocTableId::kA},
      {192, 2, 44100, AllocTableId::kB},
      {96, 1, 44100, AllocTableId::kB},
      {64, 2, 44100, AllocTableId::kC},
      {224, 2, 32000, AllocTableId::kB},
      {112, 2, 32000, AllocTableId::kA},
      // 32 kHz at 48 kbit/s per channel or less: the standard's 12-subband table.
      {96, 2, 32000, AllocTableId::kD},
      {64, 2, 32000, AllocTableId::kD},
      {32, 1, 32000, AllocTableId::kD},
      {48, 1, 32000, AllocTableId::kD},
  };
  // The rate and channel count are streamed on failure to identify which case broke.
  for (const Case& c : cases)
    EXPECT_EQ(SelectAllocTable(c.kbps, c.channels, c.rate), c.want)
        << c.kbps << " " << c.channels << " " << c.rate;
}

}  // namespace
}  // namespace audio_encoder
