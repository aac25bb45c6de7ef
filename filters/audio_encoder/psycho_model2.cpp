// Psychoacoustic model 2 of ISO/IEC 11172-3 Annex D: per channel and frame, the
// 32 signal-to-mask ratios (dB) that the bit allocation consumes. Working arrays
// are single precision; the absolute threshold and the pre-echo memory double.
// Library functions run in double (a float argument is widened first, so the
// float overloads are never picked) and their results are stored as float.
// The FFT input holds the windowed samples at odd positions only, the phase is
// a piecewise approximation of atan2, and the unpredictability is formed from
// the predicted magnitude and that phase.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "filters/audio_encoder/absolute_threshold.h"
#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/encoder_state.h"

namespace audio_encoder {
namespace {

const double kBandEdgeHz[27] = {0,    100,  200,  300,  400,  510,   630,   770,   920,
                                1080, 1270, 1480, 1720, 2000, 2320,  2700,  3150,  3700,
                                4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};
const float kBmax[27] = {20.0f, 20.0f, 20.0f, 20.0f, 20.0f, 17.0f, 15.0f, 10.0f, 7.0f,
                         4.4f,  4.5f,  4.5f,  4.5f,  4.5f,  4.5f,  4.5f,  4.5f,  4.5f,
                         4.5f,  4.5f,  4.5f,  4.5f,  4.5f,  4.5f,  3.5f,  3.5f,  3.5f};
constexpr double kThresholdStart = 60802371420160.0;

int ModelRateIndex(double rateHz) {
  switch (static_cast<int>(rateHz + 0.5)) {
    case 32000:
      return 0;
    case 44100:
      return 1;
    case 48000:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

int CEncoder::PsyPartitionCount() const {
  if (!model_->setupDone) return 0;
  return model_->partition[kLines - 1] + 1;
}

int CEncoder::PsyPartitionLines(int partition) const {
  return model_->numlines[partition];
}

void CEncoder::ModelSetup(int rateIndex, int layer, double rateHz) {
  ModelState& m = *model_;
  m.rateIndex = rateIndex;
  m.layer = layer;
  if (layer == 1) {
    m.flush = 384;
    m.syncSize = 1024;
    m.syncFlush = 576;
  } else {
    m.flush = 576;
    m.syncSize = 1056;
    m.syncFlush = 480;
  }
  for (int i = 0; i < 1024; ++i)
    m.window[i] = static_cast<float>(0.5 * (1.0 - std::cos(6.28318530717958 * (i - 0.5) / 1024.0)));
  std::memcpy(m.absThr, AbsoluteThreshold(rateIndex), kLines * sizeof(double));
  for (int ch = 0; ch < 2; ++ch) {
    for (int j = 0; j < kLinesPadded; ++j) m.lthr[ch][j] = kThresholdStart;
    std::memset(m.r[ch], 0, sizeof(m.r[ch]));
  }

  const float freqMult = static_cast<float>(rateHz / 1024.0);
  for (int i = 0; i < kLines; ++i) {
    const float f = static_cast<float>(i) * freqMult;
    int j = 1;
    while (f > kBandEdgeHz[j]) ++j;
    m.lineBark[i] =
        static_cast<float>((j - 1) + (f - kBandEdgeHz[j - 1]) / (kBandEdgeHz[j] - kBandEdgeHz[j - 1]));
  }

  std::memset(m.cbval, 0, sizeof(m.cbval));
  std::memset(m.numlines, 0, sizeof(m.numlines));
  m.partition[0] = 0;
  int count = 1;
  m.cbval[0] = m.lineBark[0];
  float low = m.lineBark[0];
  for (int i = 1; i < kLines; ++i) {
    const float diff = m.lineBark[i] - low;
    if (static_cast<double>(diff) > 0.33 && m.partition[i - 1] + 1 < kPartitions) {
      m.partition[i] = m.partition[i - 1] + 1;
      m.cbval[m.partition[i - 1]] /= static_cast<float>(count);
      m.numlines[m.partition[i - 1]] = count;
      m.cbval[m.partition[i]] = m.lineBark[i];
      low = m.lineBark[i];
      count = 1;
    } else {
      m.partition[i] = m.partition[i - 1];
      m.cbval[m.partition[i]] += m.lineBark[i];
      ++count;
    }
  }
  m.numlines[m.partition[kLines - 1]] = count;
  m.cbval[m.partition[kLines - 1]] /= static_cast<float>(count);

  for (int j = 0; j < kPartitions; ++j)
    for (int i = 0; i < kPartitions; ++i) {
      double x = (m.cbval[i] - m.cbval[j]) * 1.05;
      double t2 = 0.0;
      if (x >= 0.5 && x <= 2.5) t2 = 8.0 * ((x - 0.5) * (x - 0.5) - 2.0 * (x - 0.5));
      x += 0.474;
      const double t3 = 15.811389 + 7.5 * x - 17.5 * std::sqrt(1.0 + x * x);
      m.s[i][j] = t3 <= -100.0 ? 0.0f : static_cast<float>(std::exp((t2 + t3) * 0.2302585093));
    }
  // The spreading band: where s is zero its terms add nothing, so each group of
  // four partitions sums only over the k where one of them is non-zero.
  std::memset(m.sT, 0, sizeof(m.sT));
  for (int q = 0; q < 16; ++q) {
    int lo = kPartitions, hi = -1;
    for (int j = 4 * q; j < std::min(4 * q + 4, kPartitions); ++j)
      for (int k = 0; k < kPartitions; ++k) {
        m.sT[k][j] = m.s[j][k];
        if (m.s[j][k] != 0.0f) {
          lo = std::min(lo, k);
          hi = std::max(hi, k);
        }
      }
    m.spreadRange[2 * q] = hi < 0 ? 0 : lo;
    m.spreadRange[2 * q + 1] = hi;
  }
  for (int i = kLines - 1; i >= 0; --i) m.partitionStart[m.partition[i]] = i;
  for (int j = 0; j < kPartitions; ++j) m.tmn[j] = std::max(m.cbval[j] + 15.5f, 24.5f);
  // The set-up runs once: rnorm is a plain float sum in partition order.
  for (int j = 0; j < kPartitions; ++j) {
    float sum = 0.0f;
    for (int k = 0; k < kPartitions; ++k) sum += m.s[j][k];
    m.rnorm[j] = sum;
  }
  m.setupDone = 1;
}

void CEncoder::WindowForFft(const int16_t** pcm, int16_t* h) {
  ModelState& m = *model_;
  std::memmove(h, h + m.flush, static_cast<size_t>(m.syncFlush) * sizeof(int16_t));
  const int fresh = m.syncSize - m.syncFlush;
  std::memcpy(h + m.syncFlush, *pcm, static_cast<size_t>(fresh) * sizeof(int16_t));
  *pcm += fresh;
  modelKernels_->WindowOddLanes(m.window, h, m.re);
}

void CEncoder::Fft1024() {
  ModelState& m = *model_;
  BitReverse1024(m.re);
  modelKernels_->FftFirstPass(m.re, m.im);
  for (int group = 16; group <= 1024; group *= 4)
    modelKernels_->FftRadix4Pass(m.re, m.im, FftTwiddles(group), group);
  modelKernels_->PowerSpectrum(m.re, m.im, m.energy);
  modelKernels_->PhaseRatio(m.re, m.im, m.ratio);
  // Lines above 512 mirror those below and are never read: only 0..512 get
  // their floor and phase.
  modelKernels_->PhaseFloor(m.re, m.im, m.ratio, m.energy, m.phase);
}

void CEncoder::Unpredictability(int channel, int newIdx, int oldIdx, int oldestIdx) {
  ModelState& m = *model_;
  modelKernels_->MagnitudePrediction(m.r[channel][oldIdx], m.r[channel][oldestIdx], m.energy, m.pred,
                                     m.r[channel][newIdx], m.t3);
  modelKernels_->Unpredictability(m.r[channel][newIdx], m.pred, m.phase, m.t3, m.c);
}

void CEncoder::GroupPartitions() {
  ModelState& m = *model_;
  // Partitions are runs of consecutive lines: each sums its own run in order.
  for (int p = 0; p < kPartitions; ++p) {
    float e = 0.0f, c = 0.0f;
    for (int j = m.partitionStart[p], end = j + m.numlines[p]; j < end; ++j) {
      e += m.energy[j];
      c += m.energy[j] * m.c[j];
    }
    m.ge[p] = e;
    m.gc[p] = c;
  }
}

void CEncoder::RequiredSnr() {
  ModelState& m = *model_;
  modelKernels_->Clamp64(0.05f, 0.5f, m.cb);
  for (int j = 0; j < kPartitions; ++j) {
    const float tb = static_cast<float>(-0.43 * std::log(static_cast<double>(m.cb[j])) - 0.299);
    float bcDb = m.tmn[j] * tb + 5.5f * (1.0f - tb);
    const int k = static_cast<int>(m.cbval[j] + 0.5f);
    if (bcDb <= kBmax[k]) bcDb = kBmax[k];
    m.bc[j] = static_cast<float>(std::exp(-bcDb * 0.2302585093));
  }
}

bool CEncoder::PsychoModel2(const int16_t* pcm, int16_t* history, int channel, int layer, double* ratios,
                            double rateHz) {
  const int rateIndex = ModelRateIndex(rateHz);
  if (rateIndex < 0 || (layer != 1 && layer != 2)) return false;
  ModelState& m = *model_;
  // The set-up belongs to one rate and layer; a change of either runs it again
  // so that block sizes, tables and history stay consistent.
  if (!m.setupDone || m.rateIndex != rateIndex || m.layer != layer) ModelSetup(rateIndex, layer, rateHz);
  ++m.callCount;

  const int blocks = layer == 1 ? 1 : 2;
  const int16_t* pos = pcm;
  for (int b = 0; b < blocks; ++b) {
    WindowForFft(&pos, history);
    Fft1024();
    Unpredictability(channel, m.newIdx, m.oldIdx, m.oldestIdx);
    if (layer == 2 || channel == 0) {
      const int flipped = m.newIdx == 0 ? 1 : 0;
      m.newIdx = m.oldestIdx = flipped;
      m.oldIdx = 1 - m.oldIdx;
    }
    GroupPartitions();

    modelKernels_->Spreading(&m.sT[0][0], m.spreadRange, m.ge, m.gc, m.ecb, m.cb);
    RequiredSnr();
    for (int j = 0; j < kPartitions; ++j)
      m.nb[j] = (m.rnorm[j] != 0.0f && m.numlines[j] != 0)
                    ? m.ecb[j] * m.bc[j] / (m.rnorm[j] * static_cast<float>(m.numlines[j]))
                    : 0.0f;

    for (int p = 0; p < kPartitions; ++p) std::fill_n(m.nbLine + m.partitionStart[p], m.numlines[p], m.nb[p]);
    float* thr = m.lineBark;  // the bark values are not needed after set-up
    double* lthr = m.lthr[channel];
    if (layer == 2) {
      modelKernels_->ThresholdLayer2(m.nbLine, m.absThr, 32.0, thr, lthr);
    } else {
      for (int j = 0; j < kLines; ++j) {
        const double t = std::max(static_cast<double>(m.nbLine[j]), m.absThr[j]);
        double v = std::min(t, lthr[j]);
        v = std::max(v, t * 0.00316);
        thr[j] = static_cast<float>(v);
        lthr[j] = 32.0 * t;
      }
    }

    float* out = m.blockRatio[b];
    for (int sb = 0; sb < 32; ++sb) {
      const int j0 = 16 * sb;
      float energy = 0.0f;
      if (sb < 13) {
        float minThr = static_cast<float>(kThresholdStart);
        for (int j = j0; j <= j0 + 16; ++j) {
          minThr = std::min(minThr, thr[j]);
          energy += m.energy[j];
        }
        out[sb] = static_cast<float>(4.342944819 * std::log(static_cast<double>(energy / (minThr * 17.0f))));
      } else {
        float sumThr = 0.0f;
        for (int j = j0; j <= j0 + 16; ++j) {
          sumThr += thr[j];
          energy += m.energy[j];
        }
        out[sb] = static_cast<float>(4.342944819 * std::log(static_cast<double>(energy / sumThr)));
      }
    }
  }
  for (int sb = 0; sb < 32; ++sb)
    ratios[sb] = blocks == 2 ? std::max(m.blockRatio[0][sb], m.blockRatio[1][sb]) : m.blockRatio[0][sb];
  return true;
}

}  // namespace audio_encoder
