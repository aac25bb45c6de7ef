// The channel tables against carriers a viewer can look up: the first and
// last channel of each band and the cable plan's out-of-order blocks.
#include "platform/ksproxy/tv_channels.h"

#include <gtest/gtest.h>

#include "platform/dshow/tv_standards.h"

namespace {

using ksproxy::ChannelOf;

// Each row checks both frequency and standard. Rows with frequency 0 also require standard 0,
// which relies on ChannelOf clearing the whole result. Sample rows: cable 22 is 121 + 6 * 8 =
// 169.25 MHz, cable 94 is 301 + 6 * 57 = 643.25 MHz, antenna 69 is 471 + 6 * 55 = 801.25 MHz and
// PAL 12 is 175 + 7 * 7 = 224.25 MHz.
TEST(TvChannelsTest, CarriersOfTheTablesBandByBand) {
  struct Row {
    int32_t country;
    bool cable;
    int32_t channel;
    uint32_t frequency;  // 0: no such channel
    int32_t standard;
  } rows[] = {
      {1, false, 2, 55'250'000, AnalogVideo_NTSC_M},
      {1, false, 3, 61'250'000, AnalogVideo_NTSC_M},
      {1, false, 4, 67'250'000, AnalogVideo_NTSC_M},
      {1, false, 5, 77'250'000, AnalogVideo_NTSC_M},
      {1, false, 6, 83'250'000, AnalogVideo_NTSC_M},
      {1, false, 7, 175'250'000, AnalogVideo_NTSC_M},
      {1, false, 10, 193'250'000, AnalogVideo_NTSC_M},
      {1, false, 13, 211'250'000, AnalogVideo_NTSC_M},
      {1, false, 14, 471'250'000, AnalogVideo_NTSC_M},
      {1, false, 69, 801'250'000, AnalogVideo_NTSC_M},
      {1, false, 1, 0, 0},
      {1, false, 70, 0, 0},
      {1, true, 1, 73'250'000, AnalogVideo_NTSC_M},
      {1, true, 3, 61'250'000, AnalogVideo_NTSC_M},
      {1, true, 14, 121'250'000, AnalogVideo_NTSC_M},
      {1, true, 22, 169'250'000, AnalogVideo_NTSC_M},
      {1, true, 23, 217'250'000, AnalogVideo_NTSC_M},
      {1, true, 36, 295'250'000, AnalogVideo_NTSC_M},
      {1, true, 37, 301'250'000, AnalogVideo_NTSC_M},
      {1, true, 94, 643'250'000, AnalogVideo_NTSC_M},
      {1, true, 95, 91'250'000, AnalogVideo_NTSC_M},
      {1, true, 99, 115'250'000, AnalogVideo_NTSC_M},
      {1, true, 100, 649'250'000, AnalogVideo_NTSC_M},
      {1, true, 125, 799'250'000, AnalogVideo_NTSC_M},
      {1, true, 126, 0, 0},
      {49, false, 2, 48'250'000, AnalogVideo_PAL_B},
      {49, false, 4, 62'250'000, AnalogVideo_PAL_B},
      {49, false, 5, 175'250'000, AnalogVideo_PAL_B},
      {49, false, 12, 224'250'000, AnalogVideo_PAL_B},
      {49, false, 13, 0, 0},
      {49, false, 20, 0, 0},
      {49, false, 21, 471'250'000, AnalogVideo_PAL_G},
      {49, false, 69, 855'250'000, AnalogVideo_PAL_G},
      {49, true, 21, 471'250'000, AnalogVideo_PAL_G},
      {31, false, 5, 175'250'000, AnalogVideo_PAL_B},
      {81, false, 2, 0, 0},
  };
  // The streamed country, input type and channel name the failing row, since the loop itself
  // reports no index.
  for (const Row& r : rows) {
    const ksproxy::TvChannel c = ChannelOf(r.country, r.cable, r.channel);
    EXPECT_EQ(c.frequency, r.frequency) << r.country << (r.cable ? " cable " : " antenna ") << r.channel;
    EXPECT_EQ(c.standard, r.standard) << r.country << " " << r.channel;
  }
  // A PAL channel names the band's other standard too (a tuner may have only one).
  EXPECT_EQ(ChannelOf(49, false, 5).alternative, AnalogVideo_PAL_G);
  // UHF channels prefer PAL-G and name PAL-B as the alternative, the reverse of the VHF channel 5
  // above.
  EXPECT_EQ(ChannelOf(49, false, 21).alternative, AnalogVideo_PAL_B);
  // NTSC channels carry no second standard, so the alternative stays at its default of 0.
  EXPECT_EQ(ChannelOf(1, false, 3).alternative, 0);
}

// Checks the channel range for each plan, whether a country is known, and one sound offset from
// each group of standards.
TEST(TvChannelsTest, RangesCountriesAndSoundCarriers) {
  int32_t lo = 0, hi = 0;
  ASSERT_TRUE(ksproxy::ChannelRange(1, false, &lo, &hi));
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 69);
  ASSERT_TRUE(ksproxy::ChannelRange(1, true, &lo, &hi));
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 125);
  // The PAL range ignores the cable flag, so cable gives the same 2-69 range as antenna.
  ASSERT_TRUE(ksproxy::ChannelRange(49, true, &lo, &hi));
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 69);
  // Only the return value is checked here; `lo` and `hi` are left as the previous call set them.
  EXPECT_FALSE(ksproxy::ChannelRange(81, false, &lo, &hi));
  EXPECT_TRUE(ksproxy::KnownCountry(1));
  EXPECT_TRUE(ksproxy::KnownCountry(49));
  EXPECT_FALSE(ksproxy::KnownCountry(0));
  EXPECT_EQ(ksproxy::SoundCarrierOffset(AnalogVideo_NTSC_M), 4'500'000u);
  // PAL B and G are in no group that SoundCarrierOffset tests, so both take the 5.5 MHz
  // fall-through value.
  EXPECT_EQ(ksproxy::SoundCarrierOffset(AnalogVideo_PAL_B), 5'500'000u);
  EXPECT_EQ(ksproxy::SoundCarrierOffset(AnalogVideo_PAL_G), 5'500'000u);
  EXPECT_EQ(ksproxy::SoundCarrierOffset(AnalogVideo_PAL_I), 6'000'000u);
  // SECAM-L belongs to the group tested third, which gives 6.5 MHz.
  EXPECT_EQ(ksproxy::SoundCarrierOffset(AnalogVideo_SECAM_L), 6'500'000u);
}

}  // namespace
