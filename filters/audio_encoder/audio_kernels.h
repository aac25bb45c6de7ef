// Vector kernels of the Layer I/II encoder: the filterbank's window, partial sums
// and matrixing, the frame core's stereo half-sum and pair store, and the
// per-block loops of psychoacoustic model 2.
//
// Every kernel has a scalar reference form, which defines its result exactly
// (where a vector form reorders additions, the reference uses the same lane
// order), and a vector form on 4-wide float / 2-wide double operations. All
// arrays are 16-byte aligned; counts are fixed unless an argument names them.
#pragma once

#include <cstdint>

namespace audio_encoder {

struct AudioKernels {
  // --- analysis filterbank, single precision -------------------------------
  // xf[31 - n] = (float)pcm[n] / scale4[0] for n = 0..31 (scale4: four floats of 32768).
  void (*PcmToFloatReversed)(const int16_t* pcm, const float* scale4, float* xf);
  // z[i] = x[i] * c[i], i = 0..511.
  void (*Window512)(const float* x, const float* c, float* z);
  // y[i] += z[i + 64 j] for j = 0..7 in order, i = 0..63 (y zeroed by the caller).
  void (*PartialSums64)(const float* z, float* y);
  // s[i] for the 32 rows of m (64 floats each), four lane accumulators per row.
  void (*Matrix32x64)(const float* m, const float* y, double* s);
  // Window and partial sums in one pass: y[i] = sum_{j=0..7} x[i + 64 j] * c[i + 64 j] in order
  // from 0, i = 0..63 (the same float products and sums as Window512 then PartialSums64).
  void (*WindowPartialSums64)(const float* x, const float* c, float* y);

  // --- analysis filterbank, double precision -------------------------------
  void (*WindowDouble512)(const double* x, const double* c, double* z);
  // y[i] = sum_{j=0..7} z[i + 64 j] in order from 0, i = 0..63.
  void (*PartialSumsDouble64)(const double* z, double* y);
  // y[i] = sum_{j=0..7} x[i + 64 j] * c[i + 64 j] in order from 0, i = 0..63 (the same products and
  // sums as WindowDouble512 then PartialSumsDouble64).
  void (*WindowPartialSumsDouble64)(const double* x, const double* c, double* y);
  // s[i] = sum over g = 0..15 in order of ((m[i][4g] y[4g] + m[i][4g+1] y[4g+1]) + m[i][4g+2] y[4g+2])
  // + m[i][4g+3] y[4g+3]. The matrix comes row-pair interleaved: mPairs[(i / 2) * 128 + 2 k + i % 2]
  // = m[i][k], so that a 2-wide form computes rows i and i + 1 in its two lanes.
  void (*MatrixDouble32x64)(const double* mPairs, const double* y, double* s);

  // --- frame core -----------------------------------------------------------
  // dest[i] = (left[i] + right[i]) * factor[0]; count a multiple of 4.
  void (*StereoHalfSum)(const double* factor, double* dest, const double* left, const double* right,
                        int count);
  // Stores the two 32-bit halves of pair (low half first) at dest[0], dest[1].
  void (*StorePair)(uint64_t pair, uint32_t* dest);
  // Zeroes entries 30 and 31 of each of 12 rows of 32 codes.
  void (*ClearUpperSubbands)(uint32_t* codes);

  // --- psychoacoustic model 2 (1024-line blocks, 513 spectral lines) -------
  // re[i] = window[i] * h[i] at odd i, 0 at even i, i = 0..1023.
  void (*WindowOddLanes)(const float* window, const int16_t* h, float* re);
  // 4-point transforms of real input, in place over 256 groups; im is written.
  void (*FftFirstPass)(float* re, float* im);
  // One twiddled radix-4 pass over all groups of groupSize lines (16, 64, 256, 1024);
  // twiddles as laid out by FftTwiddles().
  void (*FftRadix4Pass)(float* re, float* im, const float* twiddles, int groupSize);
  // energy[k] = re[k]^2 + im[k]^2, k = 0..1023.
  void (*PowerSpectrum)(const float* re, const float* im, float* energy);
  // ratio[k] = min(|re|, |im|) / max(|re|, |im|), k = 0..1023.
  void (*PhaseRatio)(const float* re, const float* im, float* ratio);
  // Lines 0..512, the energy floor and the phase: energy <= 0.0005 (compared in double) becomes 0.0005
  // with phase 0; otherwise the phase is the piecewise atan2 of (im, re) built from ratio (t) by quadrant:
  // P/2 - t, P/4 or t in the first, by the comparison of |im| with |re|; t + P/2, 3P/4 or P - t in the
  // second; the negations of these in the fourth and third; 0 or P on the real axis, +-P/2 on the
  // imaginary one (P = 3.1415925f, the fractions formed in float).
  void (*PhaseFloor)(const float* re, const float* im, const float* ratio, float* energy, float* phase);
  // Spreading over the 63 partitions, as a band: ecb[j] = sum of sT[k][j] * ge[k] and cb[j] = sum of
  // sT[k][j] * gc[k] for k = range[2 q] .. range[2 q + 1] in order from 0 (q = j / 4; sT is 63 rows of
  // 64, zero outside the band, so the terms left out and the zeros inside add nothing); then
  // cb[j] = cb[j] / ecb[j] when ecb[j] != 0, else 0. j = 0..63.
  void (*Spreading)(const float* sT, const int32_t* range, const float* ge, const float* gc, float* ecb,
                    float* cb);
  // Lines 0..512: pred = 2 old - oldest; rNew = sqrt(energy); t3 = rNew + |pred|.
  // rNew may alias oldest (the old value is read first).
  void (*MagnitudePrediction)(const float* old, const float* oldest, const float* energy, float* pred,
                              float* rNew, float* t3);
  // Lines 0..512: c = 0 when t3 = 0, else (rNew - pred) * phase / t3 when pred > 0, else phase.
  void (*Unpredictability)(const float* rNew, const float* pred, const float* phase, const float* t3,
                           float* c);
  // x[i] clamped to [lower, upper], i = 0..63.
  void (*Clamp64)(float lower, float upper, float* x);
  // Sum of 60 floats: lane l (0..3) sums x[4q + l] in order, then (l0 + l1) + (l2 + l3).
  float (*Sum60)(const float* x);
  // Lines 0..512: t = max((double)nb, absthr); thr = (float)t; lthr = factor * t.
  void (*ThresholdLayer2)(const float* nb, const double* absthr, double factor, float* thr, double* lthr);
};

// The scalar reference forms.
const AudioKernels& ScalarKernels();
// The vector forms (the scalar ones where the host has no vector unit).
const AudioKernels& VectorKernels();
// True when VectorKernels() are real vector forms on this build.
bool HaveVectorKernels();

// Twiddle table of one radix-4 pass of the 1024-point FFT (group size 16, 64, 256
// or 1024). Layout: for each run of four j (j below groupSize / 4): four re(W^j),
// four im(W^j), then the same for W^2j and W^3j (24 floats per run). Built once
// per process from cos/sin in double (pi = 3.14159265358979) by repeated complex
// multiplication in float, starting from 1 + 0i.
const float* FftTwiddles(int groupSize);

// Base-4 digit reversal of 1024 lines, the input order of the radix-4 passes.
void BitReverse1024(float* re);

}  // namespace audio_encoder
