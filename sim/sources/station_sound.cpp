#include "sim/sources/station_sound.h"

#include <cmath>
#include <numbers>

namespace sim {

double StationSound::LeftHz(uint32_t number) {
  return 400.0 + 100.0 * (number % 32);
}
double StationSound::RightHz(uint32_t number) {
  return 1.5 * LeftHz(number);
}

void StationSound::Frames(uint32_t number, uint64_t first, uint32_t frames, int16_t* out) {
  // Whole tone periods fit a second, so the phase is taken mod the rate and
  // stays exact however long the source runs.
  const double w[2] = {2 * std::numbers::pi * LeftHz(number) / kRate,
                       2 * std::numbers::pi * RightHz(number) / kRate};
  for (uint32_t i = 0; i < frames; ++i) {
    const double k = double((first + i) % kRate);
    out[2 * i] = int16_t(std::lround(kAmplitude * std::sin(w[0] * k)));
    out[2 * i + 1] = int16_t(std::lround(kAmplitude * std::sin(w[1] * k)));
  }
}

double StationSound::ToneShare(const int16_t* interleaved, uint32_t frames, uint32_t channel, double hz,
                               uint32_t rate) {
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    const double x = interleaved[2 * i + channel];
    energy += x * x;
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (energy == 0 || frames == 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A pure tone of amplitude A gives power (A N / 2)^2 and energy A^2 N / 2.
  return power / (energy * frames / 2);
}

}  // namespace sim
