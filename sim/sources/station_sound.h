// The sound a source carries: a steady tone per channel whose frequencies
// follow from the source's number, so a reader can tell which source it hears
// and that left and right are not swapped; 16-bit stereo frames at 48 kHz,
// the phase continuous across calls. A small Goertzel filter measures how
// much of a tone a block of samples holds.
#pragma once

#include <cstdint>

namespace sim {

class StationSound {
 public:
  static constexpr uint32_t kRate = 48000;
  static constexpr int16_t kAmplitude = 8000;

  // Left: 400 Hz + 100 Hz x (number mod 32); right: 1.5 times that.
  static double LeftHz(uint32_t number);
  static double RightHz(uint32_t number);

  // `frames` stereo frames (left, right, 16-bit little-endian) from frame
  // `first` of the sound numbered `number`.
  static void Frames(uint32_t number, uint64_t first, uint32_t frames, int16_t* out);

  // The share (0..1) of one channel's power in `frames` interleaved stereo
  // frames that lies at `hz` (Goertzel over the block).
  static double ToneShare(const int16_t* interleaved, uint32_t frames, uint32_t channel, double hz,
                          uint32_t rate = kRate);
};

}  // namespace sim
