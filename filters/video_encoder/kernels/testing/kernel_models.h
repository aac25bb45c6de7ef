// Scalar models of every processor form's arithmetic, written straight from
// the rules each form follows, one sample or value at a time. The tests hold
// each form to its model bit for bit.
#pragma once

#include <cstdint>

// How a form interpolates the diagonal (hp 3) half-pel sample.
enum class MDiagonalRule {
  Mpeg2,        // (a + b + c + d + 2) >> 2
  LowerRow,     // pair means of both rows, the lower one less 1 (saturating), rounded mean
  OddRow,       // as LowerRow, the pair mean of the odd reference row (block row 0 = even) less 1
  RightColumn,  // vertical pair means of both columns, the right one less 1, rounded mean
};

// Prediction sample p(i, j) of block row i, column j; `reference` points at
// the block's top-left reference sample.
int HalfPelSampleModel(const uint8_t* reference, int stride, int i, int j, int hp, MDiagonalRule rule);

int Sad16Model(int hp, MDiagonalRule rule, const uint8_t* reference, const uint8_t* current, int stride,
               int rows);
int SqDiff16Model(int hp, MDiagonalRule rule, const uint8_t* reference, const uint8_t* current, int stride,
                  int rows);
int Variance16x16Model(const uint8_t* block, int stride);
int GreyDeviation16x16Model(const uint8_t* block, int stride);
int BiSqDiff16Model(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
                    int hxA, int hyA, int hxB, int hyB, int rows);

// PredictTable entry `entry` (hp + 4 for 8-wide + 8 for mean) with `rule`
// for hp 3.
void PredictModel(int entry, MDiagonalRule rule, int rows, uint8_t* destination, const uint8_t* reference,
                  int stride);

// The rule each prediction set uses at each entry.
MDiagonalRule PredictRuleC(int entry);
MDiagonalRule PredictRuleMmxExt(int entry);
MDiagonalRule PredictRuleSse2(int entry);

// Inverse DCT of the SIMD forms: the shared 32-bit row pass, then the column
// pass of one processor class.
enum class MIdctColumnRule { MmxExt, ThreeDNow, Sse2 };
void InverseDctSimdModel(MIdctColumnRule rule, int16_t* block);
void ForwardDctSse2Model(int16_t* block);

// The C inverse DCT's algorithm with every intermediate in 64 bits (stores
// to 16 bits wrap, outputs clamp to -256 .. 255).
void InverseDctCWideModel(int16_t* block);

// Exact transforms in double precision (MPEG-2 scale).
void ForwardDctReference(const int16_t* in, double* out);
void InverseDctReference(const double* in, double* out);
