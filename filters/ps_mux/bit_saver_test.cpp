/*
 * Checks the writer's bit order, word crossing and alignment with ones, and the reader's peeking,
 * skipping and lasting failure.
 */
#include "filters/ps_mux/bit_saver.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(CBitSaverTest, FieldsAreWrittenMostSignificantFirstAcrossWords) {
  std::array<std::uint8_t, 16> buffer{};
  CBitSaver w;
  w.Start(buffer.data());
  w.Put(0x000001BA, 32);
  w.Put(1, 2);                // 01
  w.Put(0x5, 3);              // 101
  w.Put(1, 1);                // 1
  w.Put(0x7ABC, 15);          // crosses the word boundary
  w.Put(0xFFFFFFFF, 4);       // only the low 4 bits
  EXPECT_EQ(w.Finish(), 8u);  // 57 bits, aligned with ones
  // After the start code, 01 101 1, the 15 field bits, 1111 and seven fill ones give 6F D5 E7 FF.
  const std::array<std::uint8_t, 8> expected = {0x00, 0x00, 0x01, 0xBA, 0x6F, 0xD5, 0xE7, 0xFF};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
}

TEST(CBitSaverTest, CopyAlignsWithOnesThenAppendsBytes) {
  std::array<std::uint8_t, 8> buffer{};
  const std::uint8_t payload[3] = {0x12, 0x34, 0x56};
  CBitSaver w;
  w.Start(buffer.data());
  w.Put(0, 3);
  w.Copy(payload, 3);
  w.Put(0xA, 4);
  EXPECT_EQ(w.Finish(), 5u);
  // Three zero bits plus five fill ones make 0x1F; 1010 plus four fill ones make 0xAF.
  const std::array<std::uint8_t, 5> expected = {0x1F, 0x12, 0x34, 0x56, 0xAF};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
}

TEST(CBitReaderTest, ShowGetSkipAndEnd) {
  const std::uint8_t data[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x5F};
  CBitReader r(data, sizeof(data));
  std::uint32_t v = 0;
  ASSERT_TRUE(r.Show(32, &v));
  EXPECT_EQ(v, 0x00000100u);
  ASSERT_TRUE(r.Skip(32));
  // What remains after the skip is 00 5F, the bits 0000 0000 0101 1111.
  ASSERT_TRUE(r.Get(10, &v));
  EXPECT_EQ(v, 1u);  // 0000 0000 01
  ASSERT_TRUE(r.Get(3, &v));
  EXPECT_EQ(v, 3u);            // 011
  EXPECT_FALSE(r.Get(4, &v));  // 3 bits left
  EXPECT_TRUE(r.Failed());
  EXPECT_FALSE(r.Get(1, &v));  // the reader stays failed
}

}  // namespace
