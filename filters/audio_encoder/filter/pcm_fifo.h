// The audio encoder filter's PCM buffer: interleaved 16-bit stereo sample
// frames (4 bytes) in one block, with silence to be played first kept as a
// count in front of them, so an insertion of any length never moves or loses
// samples. The sample count always equals what the multiplexer was told.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace audio_encoder {

class PcmFifo {
 public:
  static constexpr int32_t kBytes = 1920000;        // the block
  static constexpr int32_t kAppendLimit = 1728000;  // stored bytes after an append
  static constexpr int32_t kFrameBytes = 4;

  PcmFifo();
  bool Ok() const { return buffer_ != nullptr; }
  void Clear();

  // Sample frames held: silence first, then stored frames.
  int64_t Frames() const { return static_cast<int64_t>(silence_) + count_ / kFrameBytes; }
  int64_t Bytes() const { return Frames() * kFrameBytes; }
  uint64_t Silence() const { return silence_; }
  int32_t StoredBytes() const { return count_; }
  int32_t ReadOffset() const { return read_; }
  int32_t WriteOffset() const { return write_; }

  // Whether frames more fit below the append limit.
  bool CanAppend(int64_t frames) const;
  // Appends frames of channels x bytesPerSample bytes each, as 16-bit stereo:
  // a mono sample goes to both channels, 8-bit samples are unsigned, wider
  // samples give their most significant 16 bits, channels past two are dropped.
  void Append(const uint8_t* source, int32_t frames, int channels, int bytesPerSample);
  void PrependSilence(uint64_t frames);
  // Takes up to frames from the front into target (null: dropped); answers
  // the frames taken and, in storedTaken, how many of them were stored ones.
  int64_t Take(int64_t frames, uint8_t* target, int64_t* storedTaken = nullptr);
  // Puts bytes taken a moment ago back in front.
  void PutBack(const uint8_t* bytes, int32_t length);
  // Everything held, silence as zero bytes (for tests).
  std::vector<uint8_t> Contents() const;

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t count_ = 0;
  int32_t read_ = 0;
  int32_t write_ = 0;
  uint64_t silence_ = 0;
};

}  // namespace audio_encoder
