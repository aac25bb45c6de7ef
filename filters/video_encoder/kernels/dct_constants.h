// Fixed-point constants shared by the SIMD DCT forms and their scalar models.
#pragma once

#include <cstdint>

// Row weights of the SIMD inverse DCT (and, rearranged, of the SSE2 forward
// DCT's row pass): w[k] = round(2^14 * s * sqrt(2) * cos(k * pi / 16)) for
// k = 1..7, w[4] = 2^14 * s, where the row scale s is 1 for rows 0 and 4 and
// sqrt(2) * cos(c * pi / 16) for rows c and 8 - c. w[0] repeats w[4].
// Indexed by IdctRowClass(row).
inline constexpr int16_t kDctRowWeights[4][8] = {
    {16384, 22725, 21407, 19266, 16384, 12873, 8867, 4520},
    {22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270},
    {21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906},
    {19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315},
};

inline constexpr int DctRowClass(int row) {
  return row == 0 || row == 4 ? 0 : row < 4 ? row : 8 - row;
}

// Weight w(u, k) of the SSE2 forward DCT row pass for output u and input pair
// k: round(2^14 * s * sqrt(2) * cos((2k + 1) * u * pi / 16)), and 2^14 * s
// for u = 0.
inline constexpr int16_t FdctRowWeight(int rowClass, int u, int k) {
  if (u == 0) return kDctRowWeights[rowClass][4];
  const int a = ((2 * k + 1) * u) % 32;  // angle in units of pi / 16
  const int16_t* w = kDctRowWeights[rowClass];
  if (a <= 8) return w[a];
  if (a <= 16) return static_cast<int16_t>(-w[16 - a]);
  if (a <= 24) return static_cast<int16_t>(-w[a - 16]);
  return w[32 - a];
}

// Column constants: tan(pi/16), tan(2 pi/16) and tan(3 pi/16) - 1 in units
// of 2^-16, cos(pi/4) in units of 2^-15, cos(pi/4) - 1 in units of 2^-16.
inline constexpr int16_t kDctT1 = 13036;
inline constexpr int16_t kDctT2 = 27146;
inline constexpr int16_t kDctT3 = -21746;
inline constexpr int16_t kDctC4 = 23170;
inline constexpr int16_t kDctC4Minus1 = -19195;
