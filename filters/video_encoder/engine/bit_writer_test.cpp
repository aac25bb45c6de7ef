/*
 * Unit tests of MBitWriter. Each test builds a writer over a local array, writes fields and
 * compares the stored bytes with hand-worked values or with a bit-by-bit model. They cover bit
 * order, start-code alignment, fields that cross the 32-bit flush, running out of capacity while
 * keeping the running total, and a null buffer.
 */
#include "filters/video_encoder/engine/bit_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

std::vector<uint8_t> Stored(const MBitWriter& w, const uint8_t* buf) {
  return std::vector<uint8_t>(buf, buf + w.BytesStored());
}

TEST(BitWriter, PacksMostSignificantBitFirst) {
  std::array<uint8_t, 16> buf{};
  MBitWriter w;
  w.Reset(buf.data(), buf.size());
  w.PutBits(0x5, 3);
  w.PutBits(0x1, 5);
  EXPECT_EQ(w.BitsWritten(), 8);
  w.Align();
  // 3 bits 101 then 5 bits 00001 give 10100001, which is 0xA1.
  EXPECT_EQ(Stored(w, buf.data()), (std::vector<uint8_t>{0xA1}));
  w.Align();  // already aligned: nothing more
  EXPECT_EQ(w.BytesStored(), 1u);
}

TEST(BitWriter, StartCodeIsByteAligned) {
  std::array<uint8_t, 16> buf{};
  MBitWriter w;
  w.Reset(buf.data(), buf.size());
  w.PutBits(1, 1);
  w.PutStartCode(0x000001B3);
  w.Align();
  // The single 1 bit is padded with zeros to 0x80 before the four start-code bytes.
  EXPECT_EQ(Stored(w, buf.data()), (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x01, 0xB3}));
}

// The wide-field case: a 32-bit field after 7 pending bits must keep all 39 bits.
TEST(BitWriter, KeepsEveryBitOfWideFields) {
  std::array<uint8_t, 16> buf{};
  MBitWriter w;
  w.Reset(buf.data(), buf.size());
  w.PutBits(0x7F, 7);
  w.PutBits(0xDEADBEEF, 32);
  w.PutBits(0x1, 1);
  w.PutBits(0x12345678, 31);  // only the low 31 bits count
  w.Align();
  // 1111111 11011110101011011011111011101111 1 0010010001101000101011001111000 0
  const std::vector<uint8_t> expected = {0xFF, 0xBD, 0x5B, 0x7D, 0xDF, 0x24, 0x68, 0xAC, 0xF0};
  EXPECT_EQ(Stored(w, buf.data()), expected);
  EXPECT_EQ(w.BitsWritten(), 72);
}

TEST(BitWriter, RandomFieldsMatchBitByBitModel) {
  std::vector<uint8_t> buf(4096);
  MBitWriter w;
  w.Reset(buf.data(), buf.size());
  std::vector<int> bits;
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    // A linear congruential step; taking its top five bits gives n from 0 to 31, so zero-length
    // writes are tested too.
    seed = seed * 1664525u + 1013904223u;
    const int n = static_cast<int>(seed >> 27);  // 0..31
    seed = seed * 1664525u + 1013904223u;
    const uint32_t v = seed;
    w.PutBits(v, n);
    for (int b = n - 1; b >= 0; --b) bits.push_back((v >> b) & 1);
    // Every 97th field forces an Align, and the model pads with zero bits in the same way.
    if (i % 97 == 0) {
      w.Align();
      while (bits.size() % 8) bits.push_back(0);
    }
  }
  w.Align();
  while (bits.size() % 8) bits.push_back(0);
  ASSERT_EQ(w.BytesStored() * 8, bits.size());
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ((buf[i / 8] >> (7 - i % 8)) & 1, bits[i]) << i;
}

TEST(BitWriter, StopsAtCapacityAndReportsOverflow) {
  std::array<uint8_t, 8> buf{};
  buf.fill(0xEE);
  MBitWriter w;
  w.Reset(buf.data(), 5);
  for (int i = 0; i < 4; ++i) w.PutBits(0xAB, 8);
  EXPECT_FALSE(w.Overflowed());
  // The two 16-bit fields fill a second 32-bit word: 0xCD takes the fifth and last slot, and EF,
  // 12 and 34 are counted as dropped, so 5 are stored and 8 are written.
  w.PutBits(0xCDEF, 16);
  w.PutBits(0x1234, 16);
  w.Align();
  EXPECT_TRUE(w.Overflowed());
  EXPECT_EQ(w.BytesStored(), 5u);
  EXPECT_EQ(w.BytesWritten(), 8);  // the lost bytes are still counted
  EXPECT_EQ(buf[4], 0xCD);
  EXPECT_EQ(buf[5], 0xEE);  // nothing past the capacity
  // A new buffer clears the error and keeps the running total.
  std::array<uint8_t, 4> next{};
  w.Reset(next.data(), next.size());
  EXPECT_FALSE(w.Overflowed());
  // The 8 bytes counted for the first buffer stay in the total: 8 * 8 = 64.
  EXPECT_EQ(w.BitsWritten(), 64);
  w.PutBits(0x9, 4);
  EXPECT_EQ(w.BitsWritten(), 68);
}

TEST(BitWriter, NullBufferDropsEverything) {
  MBitWriter w;
  w.Reset(nullptr, 0);
  w.PutStartCode(0x1B7);
  w.Align();
  EXPECT_TRUE(w.Overflowed());
  EXPECT_EQ(w.BytesStored(), 0u);
}

}  // namespace
