// FM status of the front ends whose radio comes through the audio decoder:
// the decoder measures the carrier offset (2), the noise (3) and the pilot
// tone (0), and a station is present when its offset lies in the module's
// window and its noise below the lock level. One rule for every module; the
// modules differ only in the window and the correction added to the offset.
#pragma once

#include <cstdint>

#include "driver/core/status.h"

class CAudioDecoderAdapter;

// Where a module's tuner puts an FM station's carrier: the offset, in units
// of 43,690 of the decoder's reading, plus `correction`, lies in [low, high].
struct FmOffsetWindow {
  int32_t correction;
  int32_t low;
  int32_t high;
};

inline constexpr uint32_t kFmOffsetUnit = 43'690;
// Module 41 (the TDA8275A's FM IF), module 48, and modules 135, 136, 138 and
// 139, whose boards move the carrier by 30.
inline constexpr FmOffsetWindow kFmWindowTda8275a{0, 0, 26};
inline constexpr FmOffsetWindow kFmWindowTda18271{0, -25, 25};
inline constexpr FmOffsetWindow kFmWindowTda18271Corrected{30, -25, 25};

// The offset the decoder's 24-bit two's-complement reading gives, toward zero.
int32_t FmOffsetOf(int32_t carrierReading);

// Answers 2 strength (0 when not present; by noise 5, 3, 2, 1, a noise of 0
// being the cleanest carrier of all), 4 locked, 16 AFC (0), 32 FM audio mode
// (3 with the pilot, else 1); 62 for anything else with nothing written, 40
// without output or adapter. The status is that of the last reading.
DrvStatus FmStatusThroughAudio(CAudioDecoderAdapter* audio, uint32_t lockLevel, const FmOffsetWindow& window,
                               uint32_t which, int32_t* out);
