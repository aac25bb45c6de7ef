// Values shared by the timing interface's caller and callee, free of any
// platform header so the encoding and multiplexing engines can use them.
#pragma once

#include <cstdint>

// Stream types of IQuorMceSyncControl.
inline constexpr std::int32_t MCESYNC_VIDEO = 1;
inline constexpr std::int32_t MCESYNC_AUDIO = 2;

// Audio is granted in frames of this many PCM sample frames, whatever layer
// the audio encoder writes.
inline constexpr std::int32_t kMceSyncGrantSamples = 1152;

// The correction word of QuerySync's second result: of the next n PCM sample
// frames the audio encoder holds, m remain (m < n drops n - m, m > n inserts
// m - n frames of silence first). Both fields are unsigned 16-bit: n reaches
// 32768 and more, so the word is negative as a signed 32-bit value and must
// not be split with an arithmetic shift.
struct MceSyncCorrection {
  std::uint16_t n = 0;
  std::uint16_t m = 0;

  // Samples dropped (positive) or inserted (negative).
  std::int32_t DroppedSamples() const { return static_cast<std::int32_t>(n) - static_cast<std::int32_t>(m); }
};

constexpr std::int32_t MceSyncPackCorrection(std::uint16_t n, std::uint16_t m) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(n) << 16) | m);
}

constexpr MceSyncCorrection MceSyncUnpackCorrection(std::int32_t word) {
  const auto bits = static_cast<std::uint32_t>(word);
  return MceSyncCorrection{static_cast<std::uint16_t>(bits >> 16),
                           static_cast<std::uint16_t>(bits & 0xFFFFu)};
}
