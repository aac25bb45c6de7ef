// The connection formats a client builds for the analog capture filter's VBI
// and audio pins: one place for tests, rigs and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/filters/analog_vbi_audio_pins.h"

namespace capture_formats {

// The VBI format a range describes, as a client takes it from the range.
inline std::vector<uint8_t> VbiFormat(const KS_DATARANGE_VIDEO_VBI& range) {
  std::vector<uint8_t> bytes(CVbiCapturePin::kFormatSize);
  KSDATAFORMAT head = range.DataRange;
  head.FormatSize = CVbiCapturePin::kFormatSize;
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, &range.VBIInfoHeader, sizeof range.VBIInfoHeader);
  return bytes;
}

// Integer PCM on the audio pin's range (48 kHz 16-bit stereo by default).
inline std::vector<uint8_t> PcmFormat(uint32_t channels = 2, uint32_t rate = 48000, uint32_t bits = 16) {
  std::vector<uint8_t> bytes(CAudioCapturePin::kFormatSize);
  KSDATAFORMAT head = kAudioCaptureRange.DataRange;
  head.FormatSize = CAudioCapturePin::kFormatSize;
  WAVEFORMATEX wave{};
  wave.wFormatTag = 1;
  wave.nChannels = WORD(channels);
  wave.nSamplesPerSec = rate;
  wave.wBitsPerSample = WORD(bits);
  wave.nBlockAlign = WORD(channels * bits / 8);
  wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
  head.SampleSize = wave.nBlockAlign;
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, &wave, sizeof wave);
  return bytes;
}

}  // namespace capture_formats
