/*
 * Tests the block and header coders by writing into an in-memory bit buffer and checking the bits
 * that come out. Capture turns the writer's output into a '0'/'1' string, and Code renders one
 * table entry the same way. Reader walks that string back through the same VLC tables, so random
 * blocks in several coding modes can be round-tripped to their levels. Fixed cases then pin the
 * exact bits of escapes, the short first non-intra coefficient, address increment escapes, motion
 * deltas and the non-linear scale codes.
 */
#include "filters/video_encoder/engine/block_coding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/mpeg_tables.h"
#include "filters/video_encoder/engine/vlc_tables.h"

namespace {

// Bits of everything written, as a '0'/'1' string.
class Capture {
 public:
  // The constructor body runs after buf_ is initialised, so its data pointer is valid here even
  // though buf_ is declared after writer.
  Capture() { writer.Reset(buf_.data(), buf_.size()); }
  std::string Bits() {
    // Align pads the last partial byte so BytesStored counts it; the tests therefore compare
    // prefixes and check that no '1' follows them.
    writer.Align();
    std::string s;
    for (size_t i = 0; i < writer.BytesStored(); ++i)
      for (int b = 7; b >= 0; --b) s.push_back(((buf_[i] >> b) & 1) ? '1' : '0');
    return s;
  }
  MBitWriter writer;

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(4096);
};

std::string Code(VlcCode c) {
  std::string s;
  // Only the low length bits are used, most significant first: code 2 with length 3 gives "010".
  for (int b = c.length - 1; b >= 0; --b) s.push_back(((c.code >> b) & 1) ? '1' : '0');
  return s;
}

// A straightforward reader over the same tables: decodes what the writer
// produced, so the coding logic (runs, signs, escapes, first coefficient,
// end of block, DC differences) is checked independently of its shortcuts.
class Reader {
 public:
  explicit Reader(std::string bits) : bits_(std::move(bits)) {}
  int Bit() { return bits_.at(pos_++) - '0'; }
  int Bits(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  bool Match(const std::string& code) {
    // A failed match consumes nothing, so callers can try several candidate codes in turn at the
    // same position.
    if (bits_.compare(pos_, code.size(), code) != 0) return false;
    pos_ += code.size();
    return true;
  }
  int DcSize(int component) {
    // Tries the twelve size codes in order and takes the first that matches, which relies on the
    // size table being prefix-free.
    for (int s = 0; s < 12; ++s)
      if (Match(Code(component ? vlc::kDcSizeChroma[s] : vlc::kDcSizeLuma[s]))) return s;
    ADD_FAILURE() << "bad dc size at " << pos_;
    return 0;
  }
  // Returns false at end of block.
  bool Coefficient(int table, bool first, bool mpeg1, int& run, int& level) {
    // A non-intra block may open with "1" plus a sign bit for run 0, level ±1; end of block cannot
    // come first, so it is not tried here.
    if (first && Match("1")) {
      run = 0;
      level = Bit() ? -1 : 1;
      return true;
    }
    // Tables zero and one have different end-of-block codes.
    if (!first && Match(Code(table ? vlc::kEndOfBlockOne : vlc::kEndOfBlockZero))) return false;
    if (Match(Code(vlc::kDctEscape))) {
      // The escape carries a 6-bit run. MPEG-2 follows it with a 12-bit two's complement level
      // (4095 reads as -1). MPEG-1 uses 8 bits: 0 announces a further 8-bit positive level, 128
      // announces 8 bits less 256, and values above 128 are negative.
      run = Bits(6);
      if (!mpeg1) {
        level = Bits(12);
        if (level >= 2048) level -= 4096;
      } else {
        level = Bits(8);
        if (level == 0) {
          level = Bits(8);
        } else if (level == 128) {
          level = Bits(8) - 256;
        } else if (level > 128) {
          level -= 256;
        }
      }
      return true;
    }
    // Linear search over the table; the bit after the code is the sign, 1 meaning negative.
    for (const auto& e : table ? vlc::DctTableOne() : vlc::DctTableZero()) {
      if (Match(Code({e.code, e.length}))) {
        run = e.run;
        level = Bit() ? -e.level : e.level;
        return true;
      }
    }
    ADD_FAILURE() << "no code at " << pos_;
    return false;
  }
  // End is reached when fewer than 8 bits remain and none of them is a 1, so only padding is left.
  bool AtEnd() const { return bits_.size() - pos_ < 8 && bits_.find('1', pos_) == std::string::npos; }

 private:
  std::string bits_;
  size_t pos_ = 0;
};

// About density percent of the 64 positions are non-zero; magnitudes usually lie in 1..3, but one
// draw in four ranges up to maxLevel.
std::vector<int16_t> RandomBlock(std::mt19937& rng, int maxLevel, int density) {
  std::vector<int16_t> block(64);
  for (auto& v : block) {
    if (static_cast<int>(rng() % 100) < density) {
      const int magnitude = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? maxLevel : 3));
      v = static_cast<int16_t>(rng() % 2 ? magnitude : -magnitude);
    }
  }
  return block;
}

struct Mode {
  bool mpeg1;
  bool intraVlcOne;
  bool alternate;
  int maxLevel;
};

std::string ModeName(const Mode& m) {
  return std::string(m.mpeg1 ? "mpeg1" : "mpeg2") + (m.intraVlcOne ? "_table_one" : "_table_zero") +
         (m.alternate ? "_alternate" : "_zigzag") + "_max" + std::to_string(m.maxLevel);
}
void PrintTo(const Mode& m, std::ostream* os) {
  *os << ModeName(m);
}

class BlockRoundTrip : public ::testing::TestWithParam<Mode> {};

TEST_P(BlockRoundTrip, IntraAndNonIntraBlocksDecodeToTheirLevels) {
  const Mode m = GetParam();
  const MBlockCodingMode mode{m.mpeg1, m.alternate, m.intraVlcOne};
  // MPEG-1 always uses the zigzag scan, whatever the alternate flag says.
  const uint8_t* scan = m.mpeg1 || !m.alternate ? kZigzagScan : kAlternateScan;
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    auto block = RandomBlock(rng, m.maxLevel, 5 + trial % 60);
    const bool intra = trial % 2 == 0;
    // Gives the non-intra coder at least one coefficient to write.
    if (!intra && std::all_of(block.begin(), block.end(), [](int16_t v) { return v == 0; })) block[63] = -1;
    if (intra) block[0] = static_cast<int16_t>(rng() % 256);
    Capture cap;
    int predictor = 128;
    const int component = trial % 3;
    if (intra) {
      PutIntraBlock(cap.writer, block.data(), predictor, component, mode);
      EXPECT_EQ(predictor, block[0]);
    } else {
      PutNonIntraBlock(cap.writer, block.data(), mode);
    }
    Reader r(cap.Bits());
    std::vector<int16_t> decoded(64);
    int pos = 0;
    if (intra) {
      const int size = r.DcSize(component);
      int diff = size ? r.Bits(size) : 0;
      // Differences below half the size's range are negative: size 3 with bits 010 (2) gives 2 - 8
      // + 1 = -5.
      if (size && diff < (1 << (size - 1))) diff = diff - (1 << size) + 1;
      decoded[0] = static_cast<int16_t>(128 + diff);
      pos = 1;
    }
    // Table one applies only to MPEG-2 intra blocks with intraVlcOne set.
    const int table = intra && m.intraVlcOne && !m.mpeg1 ? 1 : 0;
    int run = 0;
    int level = 0;
    bool first = !intra;
    while (r.Coefficient(table, first, m.mpeg1, run, level)) {
      first = false;
      // The run skips zeros in scan order; the level lands at the natural position that the scan
      // maps to.
      pos += run;
      ASSERT_LT(pos, 64);
      decoded[scan[pos++]] = static_cast<int16_t>(level);
    }
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(decoded, block) << "trial " << trial;
  }
}

// The largest levels are 2047 for the 12-bit MPEG-2 escape and 255 for the 8-bit MPEG-1 escape.
INSTANTIATE_TEST_SUITE_P(Modes, BlockRoundTrip,
                         ::testing::Values(Mode{false, false, true, 2047}, Mode{false, true, true, 2047},
                                           Mode{false, false, false, 300}, Mode{true, false, false, 255},
                                           Mode{true, true, true, 255}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return ModeName(info.param); });

TEST(BlockCoding, EscapeForms) {
  std::vector<int16_t> block(64);
  // Scan position 1 follows the DC, so this coefficient is coded with run 0.
  block[kZigzagScan[1]] = 2047;
  {
    Capture cap;
    int dc = 0;
    PutIntraBlock(cap.writer, block.data(), dc, 0, {false, false, false});
    // dc size 0 "100", escape, run 0, level 0x7FF, EOB "10"
    EXPECT_EQ(cap.Bits().substr(0, 3 + 6 + 6 + 12 + 2),
              "100"
              "000001"
              "000000"
              "011111111111"
              "10");
  }
  // -200 lies below -128, so MPEG-1 writes 128 and then -200 + 256 = 56, which is 00111000.
  block[kZigzagScan[1]] = -200;
  {
    Capture cap;
    int dc = 0;
    PutIntraBlock(cap.writer, block.data(), dc, 0, {true, false, false});
    EXPECT_EQ(cap.Bits().substr(0, 3 + 6 + 6 + 16 + 2),
              "100"
              "000001"
              "000000"
              "1000000000111000"
              "10");
  }
  // 200 lies above 127, so MPEG-1 writes 0 and then 200 itself, which is 11001000.
  block[kZigzagScan[1]] = 200;
  {
    Capture cap;
    int dc = 0;
    PutIntraBlock(cap.writer, block.data(), dc, 0, {true, false, false});
    EXPECT_EQ(cap.Bits().substr(0, 3 + 6 + 6 + 16 + 2),
              "100"
              "000001"
              "000000"
              "0000000011001000"
              "10");
  }
}

TEST(BlockCoding, FirstNonIntraCoefficientUsesShortCode) {
  std::vector<int16_t> block(64);
  block[0] = -1;
  Capture cap;
  PutNonIntraBlock(cap.writer, block.data(), {});
  EXPECT_EQ(cap.Bits().substr(0, 4),
            "11"
            "10");  // "1s" with s = 1, then EOB
}

TEST(BlockCoding, AddressIncrementEscapes) {
  struct Case {
    int increment;
    std::string bits;
  };
  const std::string escape = "00000001000";
  // 33 has its own code; 34 is one escape of 33 plus "1" for 1; 67 is two escapes plus "1"; 35 is
  // one escape plus "011" for 2.
  for (const Case& c : {Case{1, "1"}, Case{33, "00000011000"}, Case{34, escape + "1"},
                        Case{67, escape + escape + "1"}, Case{35, escape + "011"}}) {
    Capture cap;
    PutAddressIncrement(cap.writer, c.increment);
    const std::string bits = cap.Bits();
    EXPECT_EQ(bits.substr(0, c.bits.size()), c.bits) << c.increment;
    EXPECT_EQ(bits.find('1', c.bits.size()), std::string::npos);
  }
}

TEST(BlockCoding, MotionDeltas) {
  struct Case {
    int delta;
    int fcode;
    std::string bits;
  };
  for (const Case& c : {Case{0, 1, "1"}, Case{1, 1, "010"}, Case{-1, 1, "011"}, Case{-16, 1, "00000011001"},
                        Case{3, 2,
                             "001"
                             "0"
                             "0"},  // code 2, residual (3 + 1) mod 2 = 0
                        Case{-4, 2,
                             "001"
                             "1"
                             "1"},  // code -2, residual 1
                        Case{5, 3,
                             "001"
                             "0"
                             "00"}}) {  // code 2, residual (5 + 3) mod 4 = 0
    Capture cap;
    PutMotionDelta(cap.writer, c.delta, c.fcode);
    const std::string bits = cap.Bits();
    EXPECT_EQ(bits.substr(0, c.bits.size()), c.bits) << c.delta << " f" << c.fcode;
    EXPECT_EQ(bits.find('1', c.bits.size()), std::string::npos) << c.delta << " f" << c.fcode;
  }
  // Wrapping into the f_code's range.
  EXPECT_EQ(ReduceMotionDelta(16, 1), -16);
  // f_code 1 covers -16..15, so 16 wraps to -16 and -17 wraps to 15; f_code 2 covers -32..31.
  EXPECT_EQ(ReduceMotionDelta(-17, 1), 15);
  EXPECT_EQ(ReduceMotionDelta(31, 2), 31);
  EXPECT_EQ(ReduceMotionDelta(32, 2), -32);
}

TEST(BlockCoding, NonLinearScaleCodes) {
  const int cases[][2] = {{1, 1},   {7, 7},   {8, 8},   {9, 8},   {10, 9},   {26, 16},  {27, 17}, {30, 18},
                          {33, 18}, {54, 24}, {60, 24}, {61, 25}, {100, 29}, {101, 30}, {112, 31}};
  // Each row pairs an input scale with the code that is expected for it.
  for (const auto& c : cases) EXPECT_EQ(NonLinearScaleCode(c[0]), c[1]) << c[0];
}

}  // namespace
