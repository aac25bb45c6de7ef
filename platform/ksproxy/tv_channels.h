// Channel numbers to frequencies as a media application expects them from a
// TV tuner: per country and input type (antenna or cable), the video carrier
// in Hz and the standard the channel is broadcast in. Tables kept:
//   country 1 (United States, Canada): NTSC-M, antenna channels 2-69, cable
//     channels 1-125 (standard cable plan: 1 at 73.25 MHz, 14-22 from
//     121.25, 23-36 from 217.25, 37-94 from 301.25, 95-99 from 91.25,
//     100-125 from 649.25 MHz);
//   Western European PAL B/G countries (31, 32, 34, 39, 41, 43, 45, 46, 47,
//     49, 358): channels E2-E4, E5-E12 (7 MHz apart from 175.25) and E21-E69
//     (8 MHz apart from 471.25); PAL-B in VHF, PAL-G in UHF. Cable uses the
//     same numbers (no special channels).
#pragma once

#include <cstdint>

namespace ksproxy {

struct TvChannel {
  uint32_t frequency = 0;   // video carrier, Hz; 0 when the channel does not exist
  int32_t standard = 0;     // preferred AnalogVideoStandard bit
  int32_t alternative = 0;  // the same broadcast's other standard bit (0: none)
};

// False for a country without a table.
bool KnownCountry(int32_t country);
// The channel's carrier and standard; frequency 0 when the table has none.
TvChannel ChannelOf(int32_t country, bool cable, int32_t channel);
// The lowest and highest channel numbers of the table.
bool ChannelRange(int32_t country, bool cable, int32_t* minimum, int32_t* maximum);
// The sound carrier's distance above the video carrier for a standard, Hz.
uint32_t SoundCarrierOffset(int32_t standard);

}  // namespace ksproxy
