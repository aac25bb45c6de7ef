// The IEEE 1180-1990 accuracy measurement of an 8x8 inverse DCT: random
// blocks in six ranges, transformed exactly and rounded to integer
// coefficients, reconstructed by the form under test and by the exact
// inverse, and the errors compared with the standard's limits.
#pragma once

#include "filters/video_encoder/kernels/kernel_table.h"

struct Ieee1180Range {
  const char* name;
  int low;  // samples in [-low, high], then multiplied by sign
  int high;
  int sign;
};

inline constexpr Ieee1180Range kIeee1180Ranges[6] = {
    {"-256..255", 256, 255, 1},     {"-5..5", 5, 5, 1},     {"-300..300", 300, 300, 1},
    {"-(-256..255)", 256, 255, -1}, {"-(-5..5)", 5, 5, -1}, {"-(-300..300)", 300, 300, -1},
};

struct Ieee1180Result {
  int peakError = 0;
  double worstPixelMse = 0;
  double overallMse = 0;
  double worstPixelMeanError = 0;  // magnitude
  double overallMeanError = 0;     // magnitude
  bool zeroInZeroOut = false;
};

Ieee1180Result MeasureIeee1180(Dct8x8Fn idct, const Ieee1180Range& range, int blocks = 10000);
