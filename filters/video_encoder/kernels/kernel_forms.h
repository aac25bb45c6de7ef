// Every processor form of every kernel, for the table selection, the tests
// and the benchmarks. The engine itself calls kernels only through the
// dispatch table (kernel_table.h).
//
// Form names: C = reference form; Mmx = plain MMX; MmxExt = needs the MMX
// extensions (rounded byte mean, byte sum of absolute differences, word
// shuffle); Sse = MMX extensions plus one 128-bit SSE copy; Sse2; 3DNow.
// The SIMD forms exist only on x86 builds (TVB_ARCH_X86); the 3DNow!
// form also needs the build option that compiles it (KernelForms3DNowBuilt()).
#pragma once

#include "filters/video_encoder/kernels/kernel_table.h"

// C forms. hp 3 uses the MPEG-2 rule throughout.
extern const Sad16Fn kSad16_C[4];
extern const SqDiff16Fn kSqDiff16_C[4];
extern const PredictFn kPredict_C[16];
int Variance16x16_C(const uint8_t* block, int stride);
int GreyDeviation16x16_C(const uint8_t* block, int stride);
void ForwardDct8x8_C(int16_t* block);
void InverseDct8x8_C(int16_t* block);
// Exact form of BiSqDiff16 (the MMX form equals it).
int BiSqDiff16_C(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
                 int hxA, int hyA, int hxB, int hyB, int rows);

#if TVB_ARCH_X86
// MMX and MMX-extension forms. hp 3 of Sad16/SqDiff16 uses the SIMD rule
// with the lower-row pair mean decremented.
extern const Sad16Fn kSad16_MmxExt[4];
extern const SqDiff16Fn kSqDiff16_MmxExt[4];
int Variance16x16_Mmx(const uint8_t* block, int stride);
int GreyDeviation16x16_MmxExt(const uint8_t* block, int stride);
void InverseDct8x8_MmxExt(int16_t* block);
// Same results as the MMX-extension form; never installed.
void InverseDct8x8_Mmx(int16_t* block);
int BiSqDiff16_Mmx(const uint8_t* referenceA, const uint8_t* referenceB, const uint8_t* current, int stride,
                   int hxA, int hyA, int hxB, int hyB, int rows);
// Prediction sets of the MMX extensions: hp 3 by the right-column rule for
// 16-wide (entries 3, 11) and the odd-row rule for 8-wide (7, 15). They
// differ only in entry 0: a 128-bit SSE copy (SSE set) or a 64-bit MMX copy
// (3DNow! set).
extern const PredictFn kPredict_Sse[16];
extern const PredictFn kPredict_3DNow[16];
// Entries 5 and 13 of those sets, which the SSE2 set shares.
void PredictPut8Horizontal_MmxExt(int rows, uint8_t* destination, const uint8_t* reference, int stride);
void PredictAvg8Horizontal_MmxExt(int rows, uint8_t* destination, const uint8_t* reference, int stride);

// SSE2 forms. hp 3 by the odd-row rule. Sad16 hp 0 and SqDiff16 hp 0 need the
// current block 16-byte aligned and the stride a multiple of 16; so do
// Variance16x16 and GreyDeviation16x16 for their block.
extern const Sad16Fn kSad16_Sse2[4];
int SqDiff16Full_Sse2(const uint8_t* reference, const uint8_t* current, int stride, int rows);
int Variance16x16_Sse2(const uint8_t* block, int stride);
int GreyDeviation16x16_Sse2(const uint8_t* block, int stride);
void ForwardDct8x8_Sse2(int16_t* block);
void InverseDct8x8_Sse2(int16_t* block);
// Entries 5 and 13 are the MMX-extension kernels of kPredict_Sse.
extern const PredictFn kPredict_Sse2[16];
#endif

// The 3DNow! inverse DCT, or nullptr when the build leaves it out.
Dct8x8Fn InverseDct8x8_3DNowForm();
inline bool KernelForms3DNowBuilt() {
  return InverseDct8x8_3DNowForm() != nullptr;
}
