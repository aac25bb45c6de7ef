// The PCM buffer alone: offsets, compaction, silence in front, put-back.
#include "filters/audio_encoder/filter/pcm_fifo.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using audio_encoder::PcmFifo;

// n bytes counting up from first and wrapping at 256, so any moved or reordered byte shows up in a
// comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// 1600000 bytes go in and 1500000 come out, leaving 100000 at offset 1500000. Another 800000 would
// end at 2400000, past the 1728000 limit, so the append must compact first.
TEST(PcmFifoTest, OffsetsFollowTheCountAndCompactionKeepsTheOrder) {
  PcmFifo fifo;
  ASSERT_TRUE(fifo.Ok());
  const auto a = Bytes(1600000, 0);
  fifo.Append(a.data(), 400000, 2, 2);
  EXPECT_EQ(fifo.WriteOffset(), fifo.ReadOffset() + fifo.StoredBytes());
  std::vector<uint8_t> taken(1500000);
  EXPECT_EQ(fifo.Take(375000, taken.data()), 375000);
  EXPECT_TRUE(std::equal(taken.begin(), taken.end(), a.begin()));
  EXPECT_EQ(fifo.ReadOffset(), 1500000);
  // Appending past the limit moves what is held to the front first.
  ASSERT_TRUE(fifo.CanAppend(200000));
  const auto b = Bytes(800000, 7);
  fifo.Append(b.data(), 200000, 2, 2);
  EXPECT_EQ(fifo.ReadOffset(), 0);
  EXPECT_EQ(fifo.WriteOffset(), fifo.StoredBytes());
  auto expected = std::vector<uint8_t>(a.begin() + 1500000, a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(fifo.Contents(), expected);
  // One frame more than the remaining room below the limit is refused.
  EXPECT_FALSE(fifo.CanAppend((PcmFifo::kAppendLimit - fifo.StoredBytes()) / 4 + 1));
}

// 3 silent frames come before 100 stored ones. A take of 5 gives 12 zero bytes and then 8 stored
// bytes. The silence is not restored by PutBack, so afterwards the contents equal exactly a.
TEST(PcmFifoTest, SilenceComesFirstAndPutBackRestores) {
  PcmFifo fifo;
  const auto a = Bytes(400, 1);
  fifo.Append(a.data(), 100, 2, 2);
  fifo.PrependSilence(3);
  EXPECT_EQ(fifo.Frames(), 103);
  std::vector<uint8_t> out(20, 0xEE);
  int64_t stored = -1;
  EXPECT_EQ(fifo.Take(5, out.data(), &stored), 5);
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12), std::vector<uint8_t>(12, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()),
            std::vector<uint8_t>(a.begin(), a.begin() + 8));
  fifo.PutBack(out.data() + 12, 8);
  EXPECT_EQ(fifo.Contents(), a);
  // Taking more than is held takes what there is.
  EXPECT_EQ(fifo.Take(1000, nullptr), 100);
  EXPECT_EQ(fifo.Frames(), 0);
  EXPECT_EQ(fifo.ReadOffset(), 0);
}

}  // namespace
