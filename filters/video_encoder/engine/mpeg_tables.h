// Standard tables of ISO/IEC 13818-2 (scans, default intra matrix) and the
// engine's alternative quantiser matrices. Scans map scan position to raster
// position (row-major, 8 x 8); matrices are in raster order.
#pragma once

#include <cstdint>

// Zig-zag scan (alternate_scan = 0).
inline constexpr std::uint8_t kZigzagScan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Alternate scan (alternate_scan = 1), favouring vertical frequencies.
inline constexpr std::uint8_t kAlternateScan[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

// The MPEG-2 default intra quantiser matrix.
inline constexpr std::uint16_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,  //
};

// The MPEG-2 default non-intra matrix: flat 16.
inline constexpr std::uint16_t kDefaultNonIntraWeight = 16;

// Alternative intra matrix (matrix mode 2): a steeper roll-off than the
// default, for lower rates.
inline constexpr std::uint16_t kAlternativeIntraMatrix[64] = {
    8,  16, 19, 22, 26, 29, 34, 43,   //
    16, 16, 22, 24, 27, 31, 40, 46,   //
    19, 22, 26, 27, 29, 37, 40, 48,   //
    22, 22, 26, 27, 29, 37, 43, 50,   //
    22, 26, 27, 29, 32, 38, 47, 60,   //
    28, 29, 31, 35, 38, 47, 60, 77,   //
    30, 31, 34, 40, 44, 57, 75, 98,   //
    34, 36, 44, 48, 58, 75, 98, 125,  //
};

// Alternative non-intra matrix (matrix modes 1 and 2).
inline constexpr std::uint16_t kAlternativeNonIntraMatrix[64] = {
    16, 17, 18, 19, 20, 21, 22, 23,  //
    17, 18, 19, 20, 21, 22, 23, 24,  //
    18, 19, 20, 21, 22, 23, 24, 25,  //
    19, 20, 21, 22, 23, 24, 26, 27,  //
    20, 21, 22, 23, 25, 26, 27, 28,  //
    21, 22, 23, 24, 26, 27, 28, 30,  //
    22, 23, 24, 26, 27, 28, 30, 31,  //
    23, 24, 25, 27, 28, 30, 31, 33,  //
};
