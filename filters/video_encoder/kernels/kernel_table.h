// The engine's pixel kernels and the dispatch table through which it calls
// them. Every kernel is stateless, checks nothing and may run on any number
// of threads at once. The SIMD forms leave the processor's MMX state set:
// code that runs floating-point arithmetic after a batch of kernel calls
// clears it first with ClearMmxState().
//
// Half-pel kind hp: 0 full-pel, 1 horizontal, 2 vertical, 3 both. A caller
// forms it from a vector (x, y) in half-pel units with MakeHalfPelKind and
// passes the reference pointer at row (y >> 1), column (x >> 1) (arithmetic
// shifts). hp 1 reads one column more than the block width, hp 2 one row
// more, hp 3 both.
#pragma once

#include <cstdint>

// Block matching. The reference (candidate) block comes first, the current
// block second; both use the same row stride in bytes; rows is 16 for frame
// blocks or 8 for field blocks (even in every case).
using Sad16Fn = int (*)(const uint8_t* reference, const uint8_t* current, int stride, int rows);
using SqDiff16Fn = int (*)(const uint8_t* reference, const uint8_t* current, int stride, int rows);
// Over a 16x16 block: Variance16x16 = sum of squares - (sum * sum) / 256;
// GreyDeviation16x16 = sum of abs(x - 128).
using Variance16x16Fn = int (*)(const uint8_t* block, int stride);
using GreyDeviation16x16Fn = int (*)(const uint8_t* block, int stride);
// 8x8 forward or inverse DCT in place on 64 signed 16-bit values in row
// order (index = 8 * row + column). The SSE2 forms need the block 16-byte
// aligned; keep every block buffer alignas(16). The forward transform takes
// samples or sample differences (-255 .. 255); the inverse takes dequantised
// coefficients (-2048 .. 2047 in MPEG-2) and is defined for any 16-bit input.
using Dct8x8Fn = void (*)(int16_t* block);
// Motion-compensated prediction of one block: put (destination = prediction)
// or mean (destination = rounded mean of destination and prediction).
// rows is 16, 8 or 4 (even). The SSE and SSE2 16-wide forms need the
// destination 16-byte aligned and the stride a multiple of 16; the
// MMX-extension 16-wide diagonal forms (entries 3 and 11) read two rows with
// the same 8-byte alignment, so their stride must be a multiple of 8 (picture
// strides are multiples of 16). Destination and reference never overlap.
using PredictFn = void (*)(int rows, uint8_t* destination, const uint8_t* reference, int stride);

inline constexpr int MakeHalfPelKind(int x, int y) {
  return ((y & 1) << 1) | (x & 1);
}

// PredictTable entry index: hp, plus PredictWidth8 for the 8-wide kernels,
// plus PredictMean for the mean kernels. The coder passes either the whole
// table (first prediction of a macroblock) or table + PredictMean (second
// prediction of a bidirectional macroblock).
inline constexpr int PredictWidth8 = 4;
inline constexpr int PredictMean = 8;

// The dispatch table: one form per slot, chosen once from the processor
// class (kernel selection in cpu_info.h). A plain value type so that a table
// can be built for any processor profile; the process's own table is
// reached through GetKernels().
struct MKernelTable {
  Sad16Fn Sad16[4];        // by hp
  SqDiff16Fn SqDiff16[4];  // by hp
  Variance16x16Fn Variance16x16;
  GreyDeviation16x16Fn GreyDeviation16x16;  // installed, called by no engine part
  Dct8x8Fn ForwardDct8x8;
  Dct8x8Fn InverseDct8x8;
  PredictFn PredictTable[16];  // 0-3 put 16, 4-7 put 8, 8-11 mean 16, 12-15 mean 8; by hp

  bool operator==(const MKernelTable&) const = default;
};

// The process's dispatch table, filled from the processor's identity on first
// use (see GetCpuInfo in cpu_info.h). Valid for the life of the process.
const MKernelTable& GetKernels();

// Sum over 16 x rows of (q - c)^2 with q = (pA + pB + 1) >> 1, each pX the
// MPEG-2 half-pel interpolation of reference X by its flags hx, hy (0 or 1).
// rows <= 0 gives 0. Single (MMX) form, called directly: the engine requires
// a processor with MMX.
int BiSqDiff16(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
               int hxA, int hyA, int hxB, int hyB, int rows);

// Clears the MMX state (EMMS) after SIMD kernel calls, before floating-point
// arithmetic. A no-op where there is no MMX.
void ClearMmxState();
