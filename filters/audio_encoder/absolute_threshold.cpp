// The absolute-threshold tables of psychoacoustic model 2.
//
// Only some lines of each table are fixed (the first four lines, lines 100 and
// 256, the line where the ceiling starts, and the minimum near 4850 around
// 3.3 kHz, placed on the curve's own minimum). The lines between them follow Terhardt's threshold-in-quiet
// curve
//   T(f) = 3.64 (f/kHz)^-0.8 - 6.5 exp(-0.6 (f/kHz - 3.3)^2) + 1e-3 (f/kHz)^4   [dB],
// fitted piecewise: between two fixed lines a and b the table in dB is the affine
// map of T that meets both fixed values,
//   E_dB(k) = E_dB(a) + (E_dB(b) - E_dB(a)) (T(f_k) - T(f_a)) / (T(f_b) - T(f_a)),
// so the tables keep the curve's shape and hit every fixed value exactly. At
// 48 kHz three more points come from the model's silence ratios (subband 0:
// -79.06 dB fixes line 16; subband 4: -69.87 dB fixes the minimum near line 68;
// subband 13: -87.02 dB fixes the sum over lines 208..224, met by a line-216
// point found by bisection).
#include "filters/audio_encoder/absolute_threshold.h"

#include <cmath>
#include <map>
#include <vector>

namespace audio_encoder {
namespace {

double TerhardtDb(double hz) {
  const double f = hz / 1000.0;
  return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) + 1e-3 * std::pow(f, 4.0);
}

// Energy that a silent block's 17-line window must see for a given ratio:
// 17 lines of 0.0005 over the window's threshold m (or m x 17).
double FromSilenceRatio(double ratioDb) {
  return 0.0005 * std::pow(10.0, -ratioDb / 10.0);
}

void Fill(double* table, double rateHz, const std::map<int, double>& anchors, int ceilingLine) {
  auto freq = [&](int k) { return k * rateHz / 1024.0; };
  for (auto it = anchors.begin(); it != anchors.end(); ++it) {
    table[it->first] = it->second;
    auto next = std::next(it);
    if (next == anchors.end()) break;
    const int a = it->first, b = next->first;
    const double ea = 10.0 * std::log10(it->second), eb = 10.0 * std::log10(next->second);
    const double ta = TerhardtDb(freq(a)), tb = TerhardtDb(freq(b));
    for (int k = a + 1; k < b; ++k) {
      const double db = ea + (eb - ea) * (TerhardtDb(freq(k)) - ta) / (tb - ta);
      table[k] = std::pow(10.0, db / 10.0);
    }
  }
  for (int k = ceilingLine; k < 513; ++k) table[k] = kThresholdCeiling;
}

// The curve's own minimum (about 3.3 kHz) among the lines near a given one.
int MinimumLine(double rateHz, int near) {
  int best = near;
  for (int k = near - 8; k <= near + 8; ++k)
    if (TerhardtDb(k * rateHz / 1024.0) < TerhardtDb(best * rateHz / 1024.0)) best = k;
  return best;
}

struct Tables {
  double t[3][513];
};

const Tables& Build() {
  static const Tables tables = [] {
    Tables t{};
    Fill(t.t[0], 32000.0,
         {{0, 10156347392.0},
          {1, 33708348.0},
          {2, 3987838.75},
          {3, 1269806.88},
          {100, 4872.34},
          {MinimumLine(32000.0, 104), 4850.0},
          {256, 51848.66},
          {480, kThresholdCeiling}},
         480);
    Fill(t.t[1], 44100.0,
         {{0, 488357088.0},
          {1, 5898447.0},
          {2, 1131716.5},
          {3, 466377.53},
          {MinimumLine(44100.0, 76), 4850.0},
          {100, 11239.26},
          {256, 806747.31},
          {464, kThresholdCeiling}},
         464);
    std::map<int, double> a48 = {{0, 247592464.0},
                                 {1, 3987838.75},
                                 {2, 852584.69},
                                 {3, 372166.75},
                                 {16, FromSilenceRatio(-79.06)},
                                 {MinimumLine(48000.0, 68), FromSilenceRatio(-69.87)},
                                 {100, 15694.14},
                                 {256, 3782140.25},
                                 {428, kThresholdCeiling}};
    // Subband 13 of silence: sum of lines 208..224 = 17 x 0.0005 / 10^(-87.02/10).
    const double wantSum = 17.0 * FromSilenceRatio(-87.02);
    double lo = std::log(15694.14), hi = std::log(3782140.25);
    for (int iter = 0; iter < 60; ++iter) {
      const double mid = 0.5 * (lo + hi);
      a48[216] = std::exp(mid);
      Fill(t.t[2], 48000.0, a48, 428);
      double sum = 0.0;
      for (int k = 208; k <= 224; ++k) sum += t.t[2][k];
      (sum < wantSum ? lo : hi) = mid;
    }
    a48[216] = std::exp(0.5 * (lo + hi));
    Fill(t.t[2], 48000.0, a48, 428);
    return t;
  }();
  return tables;
}

}  // namespace

const double* AbsoluteThreshold(int rateIndex) {
  return Build().t[rateIndex];
}

}  // namespace audio_encoder
