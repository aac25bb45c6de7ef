// Test support: the decoder's video and audio tables as the front-end chip
// drivers use them through the core's adapters, answering from hooks (the
// chip bench answers the tuned station's standard) and recording every call
// ("Video.Blank 1 64", "Audio.SetMute 1 64", "Audio.SetClock 1").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/os/decoder_interfaces.h"

class CFakeDecoderTables {
 public:
  CFakeDecoderTables();
  CFakeDecoderTables(const CFakeDecoderTables&) = delete;
  CFakeDecoderTables& operator=(const CFakeDecoderTables&) = delete;

  tmDecoderVideoCInterface* Video() { return &video_; }
  tmDecoderAudioCInterface* Audio() { return &audio_; }

  // The decoder's detected video standard (table value, 0 none) and sound
  // standard (table value 1..16, 0 none).
  std::function<uint32_t()> videoStandard;
  std::function<uint32_t()> audioStandard;
  // The video input GetInput answers.
  int32_t videoInput = 0;
  // Audio status by kind (2 FM carrier offset, 3 FM noise, 0 FM pilot).
  std::map<uint32_t, int32_t> audioStatus;
  // Scripted results by entry name ("Audio.GetStatus"); 0 when absent.
  std::map<std::string, uint32_t> results;
  // Runs on every call, after it is recorded (a test may block here).
  std::function<void(const std::string& entry)> onCall;

  std::vector<std::string> calls;
  size_t Count(const std::string& call) const;
  // The last call whose text starts with `prefix`; empty when there is none.
  std::string LastCall(const std::string& prefix) const;

 private:
  uint32_t Record(const std::string& entry, const std::string& args = "");

  tmDecoderVideoCInterface video_{};
  tmDecoderAudioCInterface audio_{};
};

// Table values of the decoder's standards the chip bench answers with.
namespace fake_standards {
inline constexpr uint32_t kVideoPal = 1, kVideoPalM = 2, kVideoNtsc = 3, kVideoNtscJ = 4, kVideoSecam = 5;
// Sound standards (table values) and what the audio adapter makes of them.
inline constexpr uint32_t kSoundBg = 1;  // adapter 13
inline constexpr uint32_t kSoundDk = 6;  // adapter 2
inline constexpr uint32_t kSoundI = 11;  // adapter 7
inline constexpr uint32_t kSoundM = 7;   // adapter 3
}  // namespace fake_standards
