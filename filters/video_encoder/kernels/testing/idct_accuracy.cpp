/*
 * For each block, random samples in the range are transformed exactly, rounded and clipped to
 * [-2048, 2047], then reconstructed in place by the kernel and by the exact inverse. Both results
 * are clipped to [-256, 255], and their difference feeds peak, per-position and overall
 * statistics. A final all-zero block checks that zero comes back as zero.
 */
#include "filters/video_encoder/kernels/testing/idct_accuracy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "filters/video_encoder/kernels/testing/kernel_models.h"

namespace {

// The standard's generator of integers in [-low, high].
class Ieee1180Random {
 public:
  // A linear congruential step. The masked state, scaled into [0, low + high + 1), is truncated
  // and then shifted down by low. Each measurement builds a fresh object starting at 1, so every
  // run sees the same blocks.
  int Next(int low, int high) {
    state_ = state_ * 1103515245u + 12345u;
    const double x =
        static_cast<double>(state_ & 0x7ffffffeu) / static_cast<double>(0x7fffffff) * (low + high + 1);
    return static_cast<int>(x) - low;
  }

 private:
  uint32_t state_ = 1;
};

// Rounds halves upward: 2.5 becomes 3 and -2.5 becomes -2.
int RoundClip(double v, int lo, int hi) {
  return std::clamp(static_cast<int>(std::floor(v + 0.5)), lo, hi);
}

}  // namespace

Ieee1180Result MeasureIeee1180(Dct8x8Fn idct, const Ieee1180Range& range, int blocks) {
  Ieee1180Random random;
  double sumError[64] = {}, sumSquared[64] = {};
  Ieee1180Result result;
  for (int n = 0; n < blocks; ++n) {
    alignas(16) int16_t samples[64], coefficients[64];
    for (int i = 0; i < 64; ++i)
      samples[i] = static_cast<int16_t>(random.Next(range.low, range.high) * range.sign);
    double exact[64];
    ForwardDctReference(samples, exact);
    double rounded[64];
    for (int i = 0; i < 64; ++i) {
      coefficients[i] = static_cast<int16_t>(RoundClip(exact[i], -2048, 2047));
      rounded[i] = coefficients[i];
    }
    double reference[64];
    InverseDctReference(rounded, reference);
    idct(coefficients);
    for (int i = 0; i < 64; ++i) {
      const int error = std::clamp<int>(coefficients[i], -256, 255) - RoundClip(reference[i], -256, 255);
      result.peakError = std::max(result.peakError, std::abs(error));
      sumError[i] += error;
      sumSquared[i] += error * error;
    }
  }
  double totalError = 0, totalSquared = 0;
  for (int i = 0; i < 64; ++i) {
    // Per-position figures divide by blocks and overall figures by 64 * blocks. Mean errors take
    // the magnitude after summing, so positive and negative errors cancel.
    result.worstPixelMse = std::max(result.worstPixelMse, sumSquared[i] / blocks);
    result.worstPixelMeanError = std::max(result.worstPixelMeanError, std::abs(sumError[i]) / blocks);
    totalError += sumError[i];
    totalSquared += sumSquared[i];
  }
  result.overallMse = totalSquared / (64.0 * blocks);
  result.overallMeanError = std::abs(totalError) / (64.0 * blocks);

  alignas(16) int16_t zero[64] = {};
  idct(zero);
  result.zeroInZeroOut = std::all_of(zero, zero + 64, [](int16_t v) { return v == 0; });
  return result;
}
