// Scalar reference forms of the encoder's kernels, the FFT twiddles and the
// FFT input permutation.
#include "filters/audio_encoder/audio_kernels.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace audio_encoder {
namespace {

// Reverses the order of the 32 samples and divides by scale4[0] only; the other three floats are
// never read here. For example, pcm[0] = 16384 with a scale of 32768 gives xf[31] = 0.5.
void PcmToFloatReversedScalar(const int16_t* pcm, const float* scale4, float* xf) {
  for (int n = 0; n < 32; ++n) xf[31 - n] = static_cast<float>(pcm[n]) / scale4[0];
}

// Each of the 512 products is rounded to float on its own, before any summing.
void Window512Scalar(const float* x, const float* c, float* z) {
  for (int i = 0; i < 512; ++i) z[i] = x[i] * c[i];
}

// Adds into y rather than overwriting it, so y must be zeroed first. The eight terms for each i
// are added in ascending j.
void PartialSums64Scalar(const float* z, float* y) {
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 8; ++j) y[i] += z[i + 64 * j];
}

// Keeps four float lanes so that its rounding matches the vector form. Lane l collects the
// products at k0 + l, k0 + 4 + l, k0 + 8 + l and k0 + 12 + l of each 16-column block. Regrouping
// these additions would change the float results.
void Matrix32x64Scalar(const float* m, const float* y, double* s) {
  for (int i = 0; i < 32; ++i) {
    const float* row = m + 64 * i;
    float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k0 = 0; k0 < 64; k0 += 16) {
      for (int l = 0; l < 4; ++l) {
        const float p0 = row[k0 + l] * y[k0 + l];
        const float p1 = row[k0 + 4 + l] * y[k0 + 4 + l];
        const float p2 = row[k0 + 8 + l] * y[k0 + 8 + l];
        const float p3 = row[k0 + 12 + l] * y[k0 + 12 + l];
        // This grouping, ((a + p0) + p3) + (p1 + p2), sets the rounding order; it has to stay as
        // written.
        a[l] = ((a[l] + p0) + p3) + (p1 + p2);
      }
    }
    // The lanes are widened to double and then joined as (0 + 2) + (1 + 3).
    s[i] = (static_cast<double>(a[0]) + static_cast<double>(a[2])) +
           (static_cast<double>(a[1]) + static_cast<double>(a[3]));
  }
}

// The sum starts at 0.0f, and 0 + the first product is exact. So this gives the same floats as
// Window512 followed by PartialSums64 on a zeroed y.
void WindowPartialSums64Scalar(const float* x, const float* c, float* y) {
  for (int i = 0; i < 64; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < 8; ++j) sum += x[i + 64 * j] * c[i + 64 * j];
    y[i] = sum;
  }
}

void WindowDouble512Scalar(const double* x, const double* c, double* z) {
  for (int i = 0; i < 512; ++i) z[i] = x[i] * c[i];
}

// Unlike the float PartialSums64, this overwrites y, so the caller does not need to clear it.
void PartialSumsDouble64Scalar(const double* z, double* y) {
  for (int i = 0; i < 64; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 8; ++j) sum += z[i + 64 * j];
    y[i] = sum;
  }
}

void WindowPartialSumsDouble64Scalar(const double* x, const double* c, double* y) {
  for (int i = 0; i < 64; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 8; ++j) sum += x[i + 64 * j] * c[i + 64 * j];
    y[i] = sum;
  }
}

void MatrixDouble32x64Scalar(const double* mPairs, const double* y, double* s) {
  for (int i = 0; i < 32; ++i) {
    // Points at row i inside its interleaved pair; from there, every second double belongs to row
    // i. For example, i = 3 starts at 128 + 1 = 129, and m[2k] is mPairs[129 + 2k], which is row
    // 3, column k.
    const double* m = mPairs + (i / 2) * 128 + i % 2;
    double sum = 0.0;
    for (int k = 0; k < 64; k += 4)
      sum +=
          ((m[2 * k] * y[k] + m[2 * k + 2] * y[k + 1]) + m[2 * k + 4] * y[k + 2]) + m[2 * k + 6] * y[k + 3];
    s[i] = sum;
  }
}

void StereoHalfSumScalar(const double* factor, double* dest, const double* left, const double* right,
                         int count) {
  // Only factor[0] is read. The loop runs exactly count times.
  for (int i = 0; i < count; ++i) dest[i] = (left[i] + right[i]) * factor[0];
}

void StorePairScalar(uint64_t pair, uint32_t* dest) {
  // The halves are unsigned: a scale-factor pair or a code pair never carries a sign.
  dest[0] = static_cast<uint32_t>(pair & 0xFFFFFFFFu);
  dest[1] = static_cast<uint32_t>(pair >> 32);
}

// The codes are 12 rows with a stride of 32, and only columns 30 and 31 are zeroed.
void ClearUpperSubbandsScalar(uint32_t* codes) {
  for (int row = 0; row < 12; ++row) {
    codes[32 * row + 30] = 0;
    codes[32 * row + 31] = 0;
  }
}

// Even lanes are set to 0 whatever the window and h hold there, so only odd samples reach the FFT.
void WindowOddLanesScalar(const float* window, const int16_t* h, float* re) {
  for (int i = 0; i < 1024; i += 2) {
    re[i] = 0.0f;
    re[i + 1] = window[i + 1] * static_cast<float>(h[i + 1]);
  }
}

// Each group of four is a real 4-point DFT with W = -j. X0 and X2 are real, and X3 is the
// conjugate of X1: (a - c) + j(d - b) and (a - c) + j(b - d).
void FftFirstPassScalar(float* re, float* im) {
  for (int g = 0; g < 1024; g += 4) {
    const float a = re[g], b = re[g + 1], c = re[g + 2], d = re[g + 3];
    re[g] = ((a + b) + c) + d;
    re[g + 1] = a - c;
    re[g + 2] = (a + c) - (b + d);
    re[g + 3] = a - c;
    im[g] = 0.0f;
    im[g + 1] = d - b;
    im[g + 2] = 0.0f;
    im[g + 3] = b - d;
  }
}

void FftRadix4PassScalar(float* re, float* im, const float* tw, int groupSize) {
  const int q = groupSize / 4;
  for (int g = 0; g < 1024; g += groupSize) {
    for (int j = 0; j < q; ++j) {
      // Finds run j / 4 (24 floats) and lane j % 4, matching the layout from Twiddles(). For
      // example, j = 5 starts at 25, W^j is at +0/+4, W^2j at +8/+12 and W^3j at +16/+20.
      const float* t = tw + (j / 4) * 24 + (j % 4);
      const float w1r = t[0], w1i = t[4], w2r = t[8], w2i = t[12], w3r = t[16], w3i = t[20];
      const int i0 = g + j, i1 = i0 + q, i2 = i1 + q, i3 = i2 + q;
      const float p0r = re[i0], p0i = im[i0];
      const float p1r = re[i1] * w1r - im[i1] * w1i, p1i = re[i1] * w1i + im[i1] * w1r;
      const float p2r = re[i2] * w2r - im[i2] * w2i, p2i = re[i2] * w2i + im[i2] * w2r;
      const float p3r = re[i3] * w3r - im[i3] * w3i, p3i = re[i3] * w3i + im[i3] * w3r;
      const float s02r = p0r + p2r, s02i = p0i + p2i, d02r = p0r - p2r, d02i = p0i - p2i;
      const float s13r = p1r + p3r, s13i = p1i + p3i, d13r = p1r - p3r, d13i = p1i - p3i;
      re[i0] = s02r + s13r;
      im[i0] = s02i + s13i;
      // -j (p1 - p3) = (d13i, -d13r)
      re[i1] = d02r + d13i;
      im[i1] = d02i - d13r;
      re[i2] = s02r - s13r;
      im[i2] = s02i - s13i;
      re[i3] = d02r - d13i;
      im[i3] = d02i + d13r;
    }
  }
}

void PowerSpectrumScalar(const float* re, const float* im, float* energy) {
  for (int k = 0; k < 1024; ++k) energy[k] = re[k] * re[k] + im[k] * im[k];
}

// When re and im are both 0 this divides 0 by 0. For lines up to 512 the energy there is 0, so
// PhaseFloor takes the floor branch and never reads that ratio.
void PhaseRatioScalar(const float* re, const float* im, float* ratio) {
  for (int k = 0; k < 1024; ++k) {
    const float a = std::fabs(re[k]), b = std::fabs(im[k]);
    ratio[k] = (a < b ? a : b) / (a < b ? b : a);
  }
}

// Picks the angle from the signs and from which of |re| and |im| is larger, using t as the offset.
// At equal magnitudes it returns an exact multiple of P/4 and ignores t. For example, re = 1 and
// im = 2 gives P/2 - t. The origin gives 0.
float PhaseOf(float re, float im, float t) {
  const float P = 3.1415925f, P2 = P / 2.0f, P4 = P / 4.0f, P34 = 3.0f * P / 4.0f;
  if (re > 0.0f) {
    if (im > 0.0f) return im > re ? P2 - t : im == re ? P4 : t;
    if (im < 0.0f) return -im > re ? t - P2 : -im < re ? -t : -P4;
    return 0.0f;
  }
  if (re < 0.0f) {
    if (im > 0.0f) return im > -re ? t + P2 : im < -re ? P - t : P34;
    if (im < 0.0f) return -im > -re ? -(t + P2) : -im < -re ? t - P : -P34;
    return P;
  }
  if (im > 0.0f) return P2;
  if (im < 0.0f) return -P2;
  return 0.0f;
}

void PhaseFloorScalar(const float* re, const float* im, const float* ratio, float* energy, float* phase) {
  for (int k = 0; k < 513; ++k) {
    // The test is made in double against the double constant 0.0005, not against 0.0005f.
    if (static_cast<double>(energy[k]) <= 0.0005) {
      energy[k] = 0.0005f;
      phase[k] = 0.0f;
    } else {
      phase[k] = PhaseOf(re[k], im[k], ratio[k]);
    }
  }
}

// Four neighbouring columns share one row range because q = j / 4. For example, j = 5 uses
// range[2]..range[3], bounds included.
void SpreadingScalar(const float* sT, const int32_t* range, const float* ge, const float* gc, float* ecb,
                     float* cb) {
  for (int j = 0; j < 64; ++j) {
    float e = 0.0f, c = 0.0f;
    for (int k = range[2 * (j / 4)]; k <= range[2 * (j / 4) + 1]; ++k) {
      e += sT[64 * k + j] * ge[k];
      c += sT[64 * k + j] * gc[k];
    }
    ecb[j] = e;
    // The guard keeps cb at 0 for partitions with no spread energy, instead of dividing by zero.
    cb[j] = e != 0.0f ? c / e : 0.0f;
  }
}

void MagnitudePredictionScalar(const float* old, const float* oldest, const float* energy, float* pred,
                               float* rNew, float* t3) {
  for (int j = 0; j < 513; ++j) {
    // This is linear extrapolation from the two earlier blocks. For example, old = 3, oldest = 1
    // and energy = 16 give pred 5, rNew 4 and t3 9.
    const float p = 2.0f * old[j] - oldest[j];
    // oldest[j] has already been read above, so writing rNew[j] here is fine when rNew aliases
    // oldest.
    const float r = std::sqrt(energy[j]);
    pred[j] = p;
    rNew[j] = r;
    t3[j] = r + std::fabs(p);
  }
}

void UnpredictabilityScalar(const float* rNew, const float* pred, const float* phase, const float* t3,
                            float* c) {
  for (int j = 0; j < 513; ++j) {
    if (t3[j] == 0.0f)
      c[j] = 0.0f;
    else if (pred[j] > 0.0f)
      c[j] = ((rNew[j] - pred[j]) * phase[j]) / t3[j];
    else
      c[j] = phase[j];
  }
}

// If lower is above upper, every element ends at upper, because the upper test runs last.
void Clamp64Scalar(float lower, float upper, float* x) {
  for (int i = 0; i < 64; ++i) {
    if (x[i] < lower) x[i] = lower;
    if (x[i] > upper) x[i] = upper;
  }
}

float Sum60Scalar(const float* x) {
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // There are 15 groups of four, and lane l only ever sees elements l, l + 4, and so on, in
  // ascending order.
  for (int q = 0; q < 60; q += 4)
    for (int l = 0; l < 4; ++l) lane[l] += x[q + l];
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

void ThresholdLayer2Scalar(const float* nb, const double* absthr, double factor, float* thr, double* lthr) {
  for (int j = 0; j < 513; ++j) {
    const double n = nb[j];
    // The larger value is taken in double, and lthr is scaled from this unrounded t rather than
    // from the float thr.
    const double t = n > absthr[j] ? n : absthr[j];
    thr[j] = static_cast<float>(t);
    lthr[j] = factor * t;
  }
}

struct TwiddleTables {
  // pass[p] holds (16 << 2p) / 4 × 6 floats, from 24 for size 16 up to 1536 for size 1024.
  std::vector<float> pass[4];  // group sizes 16, 64, 256, 1024
};

const TwiddleTables& Twiddles() {
  // A function-local static, so the tables are built on the first call and then reused.
  static const TwiddleTables tables = [] {
    TwiddleTables t;
    const double pi = 3.14159265358979;
    for (int p = 0; p < 4; ++p) {
      const int groupSize = 16 << (2 * p);
      const int q = groupSize / 4;
      const double theta = 2.0 * pi / groupSize;
      std::vector<float>& out = t.pass[p];
      out.assign(static_cast<size_t>(q) * 6, 0.0f);
      for (int m = 1; m <= 3; ++m) {
        const float br = static_cast<float>(std::cos(m * theta));
        // The sine is negated, which gives the forward-transform root W = e^(-j theta).
        const float bi = static_cast<float>(-std::sin(m * theta));
        float wr = 1.0f, wi = 0.0f;
        for (int j = 0; j < q; ++j) {
          // Each power W^(m·j) goes to run j / 4, block m - 1 (8 floats: 4 real parts, then 4
          // imaginary parts) and lane j % 4. Successive powers come from float multiplication, so
          // rounding builds up along j.
          float* slot = out.data() + (j / 4) * 24 + (m - 1) * 8 + (j % 4);
          slot[0] = wr;
          slot[4] = wi;
          const float nr = wr * br - wi * bi;
          const float ni = wr * bi + wi * br;
          wr = nr;
          wi = ni;
        }
      }
    }
    return t;
  }();
  return tables;
}

}  // namespace

const float* FftTwiddles(int groupSize) {
  const TwiddleTables& t = Twiddles();
  switch (groupSize) {
    case 16:
      return t.pass[0].data();
    case 64:
      return t.pass[1].data();
    case 256:
      return t.pass[2].data();
    // Any group size other than 16, 64 or 256 falls through to the 1024 table.
    default:
      return t.pass[3].data();
  }
}

void BitReverse1024(float* re) {
  // The swap pairs (i < j, j the base-4 digit reversal of i), built once.
  static const std::vector<std::pair<uint16_t, uint16_t>> pairs = [] {
    std::vector<std::pair<uint16_t, uint16_t>> p;
    for (int i = 0; i < 1024; ++i) {
      int j = 0;
      // Reverses the five base-4 digits, since 4^5 = 1024. For example, i = 6 has low digits 2 and
      // 1 and maps to 2×256 + 1×64 = 576.
      for (int d = 0, v = i; d < 5; ++d, v >>= 2) j = (j << 2) | (v & 3);
      // Keeping only i < j swaps each pair once. Indices whose reversal is themselves are never
      // moved.
      if (i < j) p.emplace_back(static_cast<uint16_t>(i), static_cast<uint16_t>(j));
    }
    return p;
  }();
  // Only re is permuted; im is first written by FftFirstPass.
  for (const auto& [i, j] : pairs) std::swap(re[i], re[j]);
}

const AudioKernels& ScalarKernels() {
  // The designated initialisers fill each member by name, so the order written here does not
  // depend on the struct's field order.
  static const AudioKernels k = {
      .PcmToFloatReversed = PcmToFloatReversedScalar,
      .Window512 = Window512Scalar,
      .PartialSums64 = PartialSums64Scalar,
      .Matrix32x64 = Matrix32x64Scalar,
      .WindowPartialSums64 = WindowPartialSums64Scalar,
      .WindowDouble512 = WindowDouble512Scalar,
      .PartialSumsDouble64 = PartialSumsDouble64Scalar,
      .WindowPartialSumsDouble64 = WindowPartialSumsDouble64Scalar,
      .MatrixDouble32x64 = MatrixDouble32x64Scalar,
      .StereoHalfSum = StereoHalfSumScalar,
      .StorePair = StorePairScalar,
      .ClearUpperSubbands = ClearUpperSubbandsScalar,
      .WindowOddLanes = WindowOddLanesScalar,
      .FftFirstPass = FftFirstPassScalar,
      .FftRadix4Pass = FftRadix4PassScalar,
      .PowerSpectrum = PowerSpectrumScalar,
      .PhaseRatio = PhaseRatioScalar,
      .PhaseFloor = PhaseFloorScalar,
      .Spreading = SpreadingScalar,
      .MagnitudePrediction = MagnitudePredictionScalar,
      .Unpredictability = UnpredictabilityScalar,
      .Clamp64 = Clamp64Scalar,
      .Sum60 = Sum60Scalar,
      .ThresholdLayer2 = ThresholdLayer2Scalar,
  };
  return k;
}

}  // namespace audio_encoder
