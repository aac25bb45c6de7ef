#include "filters/common/mce_sync.h"

#include <gtest/gtest.h>

#include "filters/common/quor_mce_sync_control.h"

namespace {

struct CorrectionCase {
  std::uint16_t n;
  std::uint16_t m;
  std::int32_t dropped;
};

class CorrectionWordTest : public ::testing::TestWithParam<CorrectionCase> {};

// The word goes through a signed 32-bit LONG; counts of 32768 and more set its
// sign bit and must come back unchanged.
TEST_P(CorrectionWordTest, RoundTripsAsUnsignedFields) {
  const CorrectionCase& c = GetParam();
  const std::int32_t word = MceSyncPackCorrection(c.n, c.m);
  const MceSyncCorrection back = MceSyncUnpackCorrection(word);
  EXPECT_EQ(back.n, c.n);
  EXPECT_EQ(back.m, c.m);
  EXPECT_EQ(back.DroppedSamples(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(Fields, CorrectionWordTest,
                         ::testing::Values(CorrectionCase{0, 96, -96},            // silence inserted
                                           CorrectionCase{500, 308, 192},         // 4 ms dropped
                                           CorrectionCase{32767, 0, 32767},       // largest positive word
                                           CorrectionCase{32768, 0, 32768},       // sign bit set
                                           CorrectionCase{40000, 39808, 192},     // deep point, small drop
                                           CorrectionCase{65535, 17535, 48000},   // 1 s at 48 kHz
                                           CorrectionCase{24000, 65535, -41535},  // both fields wide
                                           CorrectionCase{65535, 65535, 0}));

TEST(CorrectionWordTest, NegativeWordIsNotSignExtended) {
  // 0x9C40'0000: n = 40000, m = 0. An arithmetic shift would read n as -25536.
  const MceSyncCorrection c = MceSyncUnpackCorrection(static_cast<std::int32_t>(0x9C400000u));
  EXPECT_EQ(c.n, 40000);
  EXPECT_EQ(c.m, 0);
}

TEST(MceSyncControlTest, InterfaceIdMatchesPublishedValue) {
  const GUID expected = {0xA67A9175, 0x9C90, 0x491E, {0x8C, 0x19, 0x63, 0x89, 0x12, 0xB6, 0xF8, 0xFC}};
  EXPECT_TRUE(IsEqualGUID(IID_IQuorMceSyncControl, expected));
  EXPECT_EQ(MCESYNC_VIDEO, 1);
  EXPECT_EQ(MCESYNC_AUDIO, 2);
}

}  // namespace
