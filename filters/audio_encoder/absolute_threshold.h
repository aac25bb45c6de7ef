// Absolute threshold of hearing per FFT line for psychoacoustic model 2.
#pragma once

namespace audio_encoder {

// The threshold above the audible range: lines from the rate's cut-off on.
constexpr double kThresholdCeiling = 60776765194240.0;

// 513 energies (line k at k x rate / 1024 Hz, on the scale of the unnormalised
// FFT of 16-bit samples) for rate index 0 = 32000, 1 = 44100, 2 = 48000 Hz.
const double* AbsoluteThreshold(int rateIndex);

}  // namespace audio_encoder
