/*
 * Turns channel numbers into video carriers with one formula per band rather than stored tables:
 * each band is a first carrier plus a fixed spacing per channel. ChannelOf picks the plan by
 * country. For the United States the cable flag picks the plan, while PAL B/G countries use one
 * plan for both. Any channel outside every band, or any country without a plan, yields an all-zero
 * TvChannel.
 */
#include "platform/ksproxy/tv_channels.h"

#include <algorithm>
#include <iterator>

#include "platform/dshow/tv_standards.h"

namespace ksproxy {

namespace {

constexpr int32_t kUnitedStates = 1;
constexpr int32_t kPalBgCountries[] = {31, 32, 34, 39, 41, 43, 45, 46, 47, 49, 358};
constexpr uint32_t kMHz = 1'000'000;
constexpr uint32_t k250kHz = 250'000;

// Example: Carrier(55) = 55 * 1,000,000 + 250,000 = 55,250,000 Hz.
constexpr uint32_t Carrier(uint32_t mhz) {
  return mhz * kMHz + k250kHz;  // every carrier of these plans sits .25 MHz above a whole MHz
}

bool PalBg(int32_t country) {
  return std::find(std::begin(kPalBgCountries), std::end(kPalBgCountries), country) !=
         std::end(kPalBgCountries);
}

uint32_t NtscBroadcast(int32_t ch) {
  // Example: channel 3 gives 55 + 6 * 1 = 61, so 61.25 MHz.
  if (ch >= 2 && ch <= 4) return Carrier(55 + 6 * uint32_t(ch - 2));
  if (ch == 5 || ch == 6) return Carrier(77 + 6 * uint32_t(ch - 5));
  if (ch >= 7 && ch <= 13) return Carrier(175 + 6 * uint32_t(ch - 7));
  if (ch >= 14 && ch <= 69) return Carrier(471 + 6 * uint32_t(ch - 14));
  return 0;
}

uint32_t NtscCable(int32_t ch) {
  if (ch == 1) return Carrier(73);
  if (ch >= 2 && ch <= 13) return NtscBroadcast(ch);
  if (ch >= 14 && ch <= 22) return Carrier(121 + 6 * uint32_t(ch - 14));
  if (ch >= 23 && ch <= 36) return Carrier(217 + 6 * uint32_t(ch - 23));
  if (ch >= 37 && ch <= 94) return Carrier(301 + 6 * uint32_t(ch - 37));
  // Channels 95-99 lie below channel 14, from 91.25 to 115.25 MHz, so cable carriers do not rise
  // with the channel number.
  if (ch >= 95 && ch <= 99) return Carrier(91 + 6 * uint32_t(ch - 95));
  if (ch >= 100 && ch <= 125) return Carrier(649 + 6 * uint32_t(ch - 100));
  return 0;
}

uint32_t PalBgChannel(int32_t ch) {
  if (ch >= 2 && ch <= 4) return Carrier(48 + 7 * uint32_t(ch - 2));
  if (ch >= 5 && ch <= 12) return Carrier(175 + 7 * uint32_t(ch - 5));
  // Channels 13-20 match no band and return 0. Channel 69 is 471 + 8 * 48 = 855, so 855.25 MHz.
  if (ch >= 21 && ch <= 69) return Carrier(471 + 8 * uint32_t(ch - 21));
  return 0;
}

}  // namespace

bool KnownCountry(int32_t country) {
  return country == kUnitedStates || PalBg(country);
}

TvChannel ChannelOf(int32_t country, bool cable, int32_t channel) {
  TvChannel c;
  if (country == kUnitedStates) {
    c.frequency = cable ? NtscCable(channel) : NtscBroadcast(channel);
    c.standard = AnalogVideo_NTSC_M;
  } else if (PalBg(country)) {
    c.frequency = PalBgChannel(channel);
    // This split is correct only for real channels, since a channel outside the bands is zeroed
    // below anyway.
    const bool vhf = channel <= 12;
    c.standard = vhf ? AnalogVideo_PAL_B : AnalogVideo_PAL_G;
    c.alternative = vhf ? AnalogVideo_PAL_G : AnalogVideo_PAL_B;
  }
  // Resetting the whole struct makes a missing channel report standard and alternative 0 as well
  // as frequency 0.
  if (c.frequency == 0) c = TvChannel{};
  return c;
}

// On false, `minimum` and `maximum` are not written. The PAL range 2-69 includes the 13-20 gap,
// where ChannelOf returns frequency 0.
bool ChannelRange(int32_t country, bool cable, int32_t* minimum, int32_t* maximum) {
  if (country == kUnitedStates) {
    *minimum = cable ? 1 : 2;
    *maximum = cable ? 125 : 69;
    return true;
  }
  if (PalBg(country)) {
    *minimum = 2;
    *maximum = 69;
    return true;
  }
  return false;
}

// Groups are tested in order and the first overlapping bit wins; any other value, including 0 and
// PAL B/G, falls through to 5.5 MHz.
uint32_t SoundCarrierOffset(int32_t standard) {
  if (standard & (AnalogVideo_NTSC_M | AnalogVideo_NTSC_M_J | AnalogVideo_PAL_M | AnalogVideo_PAL_N |
                  AnalogVideo_PAL_N_COMBO)) {
    return 4'500'000;
  }
  if (standard & AnalogVideo_PAL_I) return 6'000'000;
  if (standard & (AnalogVideo_PAL_D | AnalogVideo_SECAM_D | AnalogVideo_SECAM_K | AnalogVideo_SECAM_K1 |
                  AnalogVideo_SECAM_L | AnalogVideo_SECAM_L1)) {
    return 6'500'000;
  }
  return 5'500'000;
}

}  // namespace ksproxy
