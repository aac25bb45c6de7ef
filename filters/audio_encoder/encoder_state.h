// Working storage of CEncoder's filterbank and psychoacoustic model (private to
// the engine's sources). Every block is 16-byte aligned and zero-filled when the
// encoder is constructed; nothing is allocated per frame.
#pragma once

#include <cstdint>
#include <cstring>

#include "filters/audio_encoder/encoder.h"

namespace audio_encoder {

// A channel's filterbank input history: the 512 newest samples, newest first,
// are [pos, pos + 512) of a longer line. Each granule steps pos back by 32 and
// writes its samples there; only when pos reaches the start do the 480 kept
// samples move back to the end (once in 16 granules instead of every granule).
template <typename T>
struct AnalysisHistory {
  static constexpr int kLength = 1024;
  alignas(16) T line[kLength];
  int32_t pos = kLength - 512;
  // Makes room for the next granule; returns its 512-sample window.
  T* Next() {
    if (pos == 0) {
      std::memmove(line + kLength - 480, line, 480 * sizeof(T));
      pos = kLength - 480;
    }
    pos -= 32;
    return line + pos;
  }
};

struct CEncoder::FilterState {
  alignas(16) double M[32][64];
  alignas(16) double MPairs[16][128];  // M with rows i and i + 1 interleaved
  alignas(16) float Mf[32][64];
  alignas(16) double Y[64];
  alignas(16) float Yf[64];
  AnalysisHistory<double> X[2];
  AnalysisHistory<float> Xf[2];
  alignas(16) float Cf[512];
  alignas(16) float Scale[4];
};

// Lines 0..512 of a 1024-point spectrum, padded to a multiple of four.
constexpr int kLines = 513;
constexpr int kLinesPadded = 516;
constexpr int kPartitions = 63;

struct CEncoder::ModelState {
  int32_t setupDone;
  int32_t rateIndex;
  int32_t layer;  // the layer the set-up was made for
  int32_t flush, syncFlush, syncSize;
  int32_t callCount;
  int32_t newIdx, oldIdx, oldestIdx;
  alignas(16) float window[1024];
  alignas(16) double absThr[kLinesPadded];
  alignas(16) float lineBark[kLinesPadded];  // bark of each line; per block the final threshold
  int32_t partition[kLines];
  alignas(16) float cbval[64];
  int32_t numlines[64];
  alignas(16) float s[kPartitions][64];
  // The spreading function transposed (sT[k][j] = s[j][k]) with, per four
  // partitions j, the first and last k where any of them is non-zero.
  alignas(16) float sT[kPartitions][64];
  int32_t spreadRange[32];
  int32_t partitionStart[64];  // first line of each partition
  alignas(16) float tmn[64];
  alignas(16) float rnorm[64];
  alignas(16) double lthr[2][kLinesPadded];
  alignas(16) float r[2][2][kLinesPadded];
  // Per-block working arrays.
  alignas(16) float re[1024];
  alignas(16) float im[1024];
  alignas(16) float energy[1024];
  alignas(16) float phase[1024];
  alignas(16) float ratio[1024];
  alignas(16) float pred[kLinesPadded];
  alignas(16) float t3[kLinesPadded];
  alignas(16) float c[kLinesPadded];
  alignas(16) float nbLine[kLinesPadded];
  alignas(16) float ge[64];
  alignas(16) float gc[64];
  alignas(16) float ecb[64];
  alignas(16) float cb[64];
  alignas(16) float bc[64];
  alignas(16) float nb[64];
  alignas(16) float blockRatio[2][32];
};

}  // namespace audio_encoder
