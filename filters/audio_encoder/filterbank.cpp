// The 32-band polyphase analysis filterbank of ISO/IEC 11172-3 Annex C, in a
// double-precision path and a single-precision path on vector kernels. Each
// granule moves 32 new samples of one channel into that channel's history,
// windows the history and matrixes the partial sums into 32 subband samples.
// The frame core runs window and partial sums as one pass (AnalyseGranule*);
// the two-step form computes the very same products and sums.
#include <cmath>
#include <cstring>

#include "filters/audio_encoder/analysis_window.h"
#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/encoder_state.h"

namespace audio_encoder {
namespace {

// M[i][k] = cos((2i + 1)(k - 16) pi / 64), rounded to whole multiples of 1e-9.
double AnalysisCoefficient(int i, int k) {
  const double pi = 3.14159265358979;
  const int product = (2 * i + 1) * (k - 16);
  const double v = 1e9 * std::cos(product * pi / 64.0);
  const double rounded = std::trunc(v >= 0.0 ? v + 0.5 : v - 0.5);
  return rounded * 1e-9;
}

}  // namespace

void CEncoder::CreateAnalysisMatrix(double* m) {
  for (int i = 0; i < 32; ++i)
    for (int k = 0; k < 64; ++k) m[64 * i + k] = AnalysisCoefficient(i, k);
}

void CEncoder::CreateAnalysisMatrix(float* m) {
  for (int i = 0; i < 32; ++i)
    for (int k = 0; k < 64; ++k) m[64 * i + k] = static_cast<float>(AnalysisCoefficient(i, k));
}

void CEncoder::WindowSubbandDouble(const int16_t** readPos, double* z, int channel) {
  double* x = filter_->X[channel].Next();
  const int16_t* pcm = *readPos;
  for (int n = 0; n < 32; ++n) x[31 - n] = static_cast<double>(pcm[n]) / 32768.0;
  *readPos = pcm + 32;
  doubleKernels_->WindowDouble512(x, kAnalysisWindow, z);
}

void CEncoder::FilterSubbandDouble(const double* z, double* s) {
  double* y = filter_->Y;
  doubleKernels_->PartialSumsDouble64(z, y);
  // Four products per group, groups added in order, each subband on its own.
  doubleKernels_->MatrixDouble32x64(&filter_->MPairs[0][0], y, s);
}

void CEncoder::AnalyseGranuleDouble(const int16_t** readPos, int channel, double* s) {
  double* x = filter_->X[channel].Next();
  const int16_t* pcm = *readPos;
  for (int n = 0; n < 32; ++n) x[31 - n] = static_cast<double>(pcm[n]) / 32768.0;
  *readPos = pcm + 32;
  doubleKernels_->WindowPartialSumsDouble64(x, kAnalysisWindow, filter_->Y);
  doubleKernels_->MatrixDouble32x64(&filter_->MPairs[0][0], filter_->Y, s);
}

void CEncoder::WindowSubbandFloat(const int16_t** readPos, float* z, int channel) {
  float* x = filter_->Xf[channel].Next();
  filterKernels_->PcmToFloatReversed(*readPos, filter_->Scale, x);
  *readPos += 32;
  filterKernels_->Window512(x, filter_->Cf, z);
}

void CEncoder::FilterSubbandFloat(const float* z, double* s) {
  std::memset(filter_->Yf, 0, sizeof(filter_->Yf));
  filterKernels_->PartialSums64(z, filter_->Yf);
  filterKernels_->Matrix32x64(&filter_->Mf[0][0], filter_->Yf, s);
}

void CEncoder::AnalyseGranuleFloat(const int16_t** readPos, int channel, double* s) {
  float* x = filter_->Xf[channel].Next();
  filterKernels_->PcmToFloatReversed(*readPos, filter_->Scale, x);
  *readPos += 32;
  filterKernels_->WindowPartialSums64(x, filter_->Cf, filter_->Yf);
  filterKernels_->Matrix32x64(&filter_->Mf[0][0], filter_->Yf, s);
}

}  // namespace audio_encoder
