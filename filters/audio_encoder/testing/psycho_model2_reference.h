// A second reading of psychoacoustic model 2 as the engine's design states it,
// written from its formulas in double precision with a plain FFT, keeping
// every intermediate value of a block so that a test (or a person) can follow
// the model value by value: per-partition energy, spreading, tonality, required
// ratio, threshold and the 32 ratios. Only the bark scale and the partitions
// are formed in float as the design says, so that both readings draw the same
// partition edges. It shares nothing with the engine but the absolute-threshold
// table (data).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "filters/audio_encoder/absolute_threshold.h"
#include "filters/audio_encoder/testing/test_support.h"

namespace audio_encoder::test {

// Models one channel stream per history slot: the constructor fills the setup tables (bark scale,
// partitions, spreading matrix s, tmn, rnorm), then each Frame call runs Block once or twice and
// keeps, per subband, the larger ratio. History, lthr and the two magnitude ages carry over
// between calls, so a channel's frames must arrive in order. The age indices are shared by both
// channels and flip after every block in Layer II but only after channel 0's block in Layer I, so
// interleaving channels changes which slot each block reads.
class ReferenceModel2 {
 public:
  static constexpr int kLines = 513, kParts = 63;

  // rateIndex: 0 = 32000, 1 = 44100, 2 = 48000 Hz.
  ReferenceModel2(int rateIndex, int layer) : layer_(layer) {
    static const double edge[27] = {0,    100,  200,  300,  400,  510,   630,   770,   920,
                                    1080, 1270, 1480, 1720, 2000, 2320,  2700,  3150,  3700,
                                    4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};
    static const double rates[3] = {32000.0, 44100.0, 48000.0};
    // Fresh samples per block are syncSize_ - syncFlush_: 1056 - 480 = 576 for Layer II (two
    // blocks make 1152), 1024 - 576 = 448 for Layer I.
    flush_ = layer == 1 ? 384 : 576;
    syncFlush_ = layer == 1 ? 576 : 480;
    syncSize_ = layer == 1 ? 1024 : 1056;
    const double* ath = AbsoluteThreshold(rateIndex);
    absthr.assign(ath, ath + kLines);
    const float freqMult = static_cast<float>(rates[rateIndex] / 1024.0);
    std::vector<float> bark(kLines);
    for (int i = 0; i < kLines; ++i) {
      const float f = static_cast<float>(i) * freqMult;
      // Linear interpolation between bark edges: f = 150 Hz stops at j = 2 and gives 1 + 50 / 100
      // = 1.5.
      int j = 1;
      while (f > edge[j]) ++j;
      bark[i] = static_cast<float>((j - 1) + (f - edge[j - 1]) / (edge[j] - edge[j - 1]));
    }
    partition.assign(kLines, 0);
    cbval.assign(kParts, 0.0);
    numlines.assign(kParts, 0);
    std::vector<float> cbsum(kParts, 0.0f);
    float low = bark[0];
    cbsum[0] = bark[0];
    int count = 1, p = 0;
    for (int i = 1; i < kLines; ++i) {
      // A line opens a new partition once its bark value lies more than 0.33 above the partition's
      // first line; cbval is the mean bark of the partition's lines.
      if (static_cast<double>(bark[i] - low) > 0.33) {
        cbval[p] = cbsum[p] / count;
        numlines[p] = count;
        ++p;
        cbsum[p] = bark[i];
        low = bark[i];
        count = 1;
      } else {
        cbsum[p] += bark[i];
        ++count;
      }
      partition[i] = p;
    }
    cbval[p] = cbsum[p] / count;
    numlines[p] = count;
    partitions = p + 1;
    s.assign(kParts, std::vector<double>(kParts, 0.0));
    for (int i = 0; i < kParts; ++i)
      for (int j = 0; j < kParts; ++j) {
        double x = (cbval[i] - cbval[j]) * 1.05;
        // Spreading in dB between partitions i and j; exp(dB * 0.2302585093) turns it into a power
        // ratio, and a t3 of -100 dB or less counts as no spread.
        const double t2 = x >= 0.5 && x <= 2.5 ? 8.0 * ((x - 0.5) * (x - 0.5) - 2.0 * (x - 0.5)) : 0.0;
        x += 0.474;
        const double t3 = 15.811389 + 7.5 * x - 17.5 * std::sqrt(1.0 + x * x);
        s[i][j] = t3 <= -100.0 ? 0.0 : std::exp((t2 + t3) * 0.2302585093);
      }
    tmn.resize(kParts);
    rnorm.assign(kParts, 0.0);
    for (int j = 0; j < kParts; ++j) {
      tmn[j] = std::max(cbval[j] + 15.5, 24.5);
      for (int k = 0; k < kParts; ++k) rnorm[j] += s[j][k];
    }
    for (int ch = 0; ch < 2; ++ch) {
      history[ch].assign(1056, 0);
      lthr[ch].assign(kLines, 60802371420160.0);
      for (auto& age : r[ch]) age.assign(kLines, 0.0);
    }
  }

  // One frame of one channel (pcm: 384 or 1152 samples); returns the 32 ratios (dB).
  std::vector<double> Frame(const int16_t* pcm, int channel) {
    // Starts far below any real ratio so the max over blocks takes the first block's values.
    std::vector<double> out(32, -1e300);
    const int blocks = layer_ == 1 ? 1 : 2;
    const int fresh = syncSize_ - syncFlush_;
    std::vector<int16_t> rows(static_cast<size_t>(fresh * blocks), 0);
    std::copy(pcm, pcm + (layer_ == 1 ? 384 : 1152), rows.begin());
    for (int b = 0; b < blocks; ++b) {
      Block(rows.data() + b * fresh, channel);
      for (int sb = 0; sb < 32; ++sb) out[sb] = std::max(out[sb], ratio[sb]);
    }
    return out;
  }

  // Setup.
  int partitions = 0;
  std::vector<int> partition, numlines;
  std::vector<double> cbval, tmn, rnorm, absthr;
  std::vector<std::vector<double>> s;
  // The last block's values.
  std::vector<double> energy, phase, c, ge, gc, ecb, cb, tb, bcDb, nb, thr;
  double ratio[32] = {};

 private:
  void Block(const int16_t* fresh, int ch) {
    std::vector<int16_t>& h = history[ch];
    // Keeps the last syncFlush_ samples of the window starting at flush_, then appends the fresh
    // ones behind them.
    std::copy(h.begin() + flush_, h.begin() + flush_ + syncFlush_, h.begin());
    std::copy(fresh, fresh + (syncSize_ - syncFlush_), h.begin() + syncFlush_);
    std::vector<std::complex<double>> x(1024);
    for (int i = 1; i < 1024; i += 2) {
      const float w = static_cast<float>(0.5 * (1.0 - std::cos(6.28318530717958 * (i - 0.5) / 1024.0)));
      x[i] = static_cast<double>(w) * h[i];
    }
    Fft(x);
    energy.assign(kLines, 0.0);
    phase.assign(kLines, 0.0);
    const double P = static_cast<double>(3.1415925f);
    for (int k = 0; k < kLines; ++k) {
      const double re = x[k].real(), im = x[k].imag();
      energy[k] = re * re + im * im;
      if (energy[k] <= 0.0005) {
        energy[k] = 0.0005;
        continue;
      }
      // The angle is taken from the ratio t of the smaller to the larger component, placed by
      // quadrant from the signs of re and im.
      const double a = std::fabs(re), b = std::fabs(im), t = std::min(a, b) / std::max(a, b);
      double v = b > a ? P / 2 - t : b < a ? t : P / 4;  // first quadrant
      if (re < 0.0) v = b > a ? t + P / 2 : b < a ? P - t : 3 * P / 4;
      phase[k] = im < 0.0 ? -v : v;
    }
    // Unpredictability from the predicted magnitude.
    c.assign(kLines, 0.0);
    std::vector<double>& rNew = r[ch][newAge_];
    // rOldest aliases rNew, so the new magnitudes go to next first and overwrite that slot only
    // after every line has read it.
    const std::vector<double>&rOld = r[ch][oldAge_], &rOldest = r[ch][newAge_];
    std::vector<double> next(kLines);
    for (int j = 0; j < kLines; ++j) {
      // Linear extrapolation from the last two magnitudes; c is zero when both the magnitude and
      // the prediction are zero.
      const double pred = 2.0 * rOld[j] - rOldest[j], mag = std::sqrt(energy[j]), t3 = mag + std::fabs(pred);
      next[j] = mag;
      c[j] = t3 == 0.0 ? 0.0 : pred > 0.0 ? (mag - pred) * phase[j] / t3 : phase[j];
    }
    rNew = next;
    if (layer_ == 2 || ch == 0) {
      newAge_ ^= 1;
      oldAge_ ^= 1;
    }
    ge.assign(kParts, 0.0);
    gc.assign(kParts, 0.0);
    for (int j = 0; j < kLines; ++j) {
      ge[partition[j]] += energy[j];
      gc[partition[j]] += energy[j] * c[j];
    }
    ecb.assign(kParts, 0.0);
    cb.assign(kParts, 0.0);
    tb.assign(kParts, 0.0);
    bcDb.assign(kParts, 0.0);
    nb.assign(kParts, 0.0);
    static const double bmax[27] = {20,  20,  20,  20,  20,  17,  15,  10,  7,   4.4, 4.5, 4.5, 4.5, 4.5,
                                    4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 3.5, 3.5, 3.5};
    for (int j = 0; j < kParts; ++j) {
      double e = 0.0, u = 0.0;
      for (int k = 0; k < kParts; ++k) {
        e += s[j][k] * ge[k];
        u += s[j][k] * gc[k];
      }
      ecb[j] = e;
      // Clamping keeps tb within about 0 to 0.99: cb = 0.05 gives 0.989, cb = 0.5 gives -0.001.
      cb[j] = std::clamp(e != 0.0 ? u / e : 0.0, 0.05, 0.5);
      tb[j] = -0.43 * std::log(cb[j]) - 0.299;
      bcDb[j] = std::max(tmn[j] * tb[j] + 5.5 * (1.0 - tb[j]), bmax[static_cast<int>(cbval[j] + 0.5)]);
      // Spread energy lowered by the required ratio and normalised by the spreading sum and the
      // partition's line count; either being zero yields no threshold.
      nb[j] = rnorm[j] != 0.0 && numlines[j] != 0
                  ? ecb[j] * std::exp(-bcDb[j] * 0.2302585093) / (rnorm[j] * numlines[j])
                  : 0.0;
    }
    thr.assign(kLines, 0.0);
    for (int j = 0; j < kLines; ++j) {
      const double t = std::max(nb[partition[j]], absthr[j]);
      thr[j] = layer_ == 2 ? t : std::max(std::min(t, lthr[ch][j]), t * 0.00316);
      lthr[ch][j] = 32.0 * t;
    }
    for (int sb = 0; sb < 32; ++sb) {
      double e = 0.0, m = sb < 13 ? 60802371420160.0 : 0.0;
      for (int j = 16 * sb; j <= 16 * sb + 16; ++j) {
        e += energy[j];
        m = sb < 13 ? std::min(m, thr[j]) : m + thr[j];
      }
      ratio[sb] = 10.0 * std::log10(sb < 13 ? e / (m * 17.0) : e / m);
    }
  }

  int layer_, flush_, syncFlush_, syncSize_;
  int newAge_ = 0, oldAge_ = 1;  // the oldest magnitudes are where the new ones go
  std::vector<int16_t> history[2];
  std::vector<double> lthr[2];
  // Line magnitudes of the last two blocks per channel, indexed by newAge_ and oldAge_.
  std::vector<double> r[2][2];
};

}  // namespace audio_encoder::test
