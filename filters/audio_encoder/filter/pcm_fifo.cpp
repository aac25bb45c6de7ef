// The audio encoder filter's PCM buffer.
#include "filters/audio_encoder/filter/pcm_fifo.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace audio_encoder {

// The block is allocated without throwing and zero-filled. On failure buffer_ is null and Ok()
// answers false, and the other methods do not check for this.
PcmFifo::PcmFifo() : buffer_(new (std::nothrow) uint8_t[kBytes]()) {}

void PcmFifo::Clear() {
  count_ = read_ = write_ = 0;
  silence_ = 0;
}

// Only stored bytes count against the limit, not silence, and a negative count is refused. For
// example, with 100000 bytes stored, 406999 frames add 1627996 bytes, which reaches 1727996 and
// fits.
bool PcmFifo::CanAppend(int64_t frames) const {
  return frames >= 0 && count_ + frames * kFrameBytes <= kAppendLimit;
}

void PcmFifo::Append(const uint8_t* source, int32_t frames, int channels, int bytesPerSample) {
  const int32_t length = frames * kFrameBytes;
  // Compaction happens only when the write end would pass the limit. It moves the held bytes to
  // offset 0, so after an accepted CanAppend the new frames always fit.
  if (write_ + length > kAppendLimit) {
    std::memmove(buffer_.get(), buffer_.get() + read_, static_cast<size_t>(count_));
    read_ = 0;
    write_ = count_;
  }
  uint8_t* out = buffer_.get() + write_;
  if (channels == 2 && bytesPerSample == 2) {
    std::memcpy(out, source, static_cast<size_t>(length));
  } else {
    const int stride = channels * bytesPerSample;
    auto sample = [&](const uint8_t* s) -> int16_t {
      // An unsigned 8-bit sample is centred and scaled: 0 becomes -32768, 128 becomes 0 and 255
      // becomes 32512.
      if (bytesPerSample == 1) return static_cast<int16_t>((static_cast<int>(s[0]) - 128) * 256);
      // The last two bytes of a little-endian sample are used, so a 24-bit sample takes bytes 1
      // and 2. The stride skips any channels past the second.
      return static_cast<int16_t>(
          static_cast<uint16_t>(s[bytesPerSample - 2] | (s[bytesPerSample - 1] << 8)));
    };
    for (int32_t i = 0; i < frames; ++i) {
      const uint8_t* in = source + static_cast<size_t>(i) * static_cast<size_t>(stride);
      const int16_t left = sample(in);
      const int16_t right = channels >= 2 ? sample(in + bytesPerSample) : left;
      std::memcpy(out + 4 * i, &left, 2);
      std::memcpy(out + 4 * i + 2, &right, 2);
    }
  }
  write_ += length;
  count_ += length;
}

void PcmFifo::PrependSilence(uint64_t frames) {
  silence_ += frames;
}

int64_t PcmFifo::Take(int64_t frames, uint8_t* target, int64_t* storedTaken) {
  // The request is clamped to between 0 and Frames(), and silence is served first.
  frames = std::clamp<int64_t>(frames, 0, Frames());
  const int64_t fromSilence = std::min<int64_t>(frames, static_cast<int64_t>(silence_));
  if (target != nullptr && fromSilence > 0)
    std::memset(target, 0, static_cast<size_t>(fromSilence * kFrameBytes));
  silence_ -= static_cast<uint64_t>(fromSilence);
  const int32_t bytes = static_cast<int32_t>((frames - fromSilence) * kFrameBytes);
  if (target != nullptr && bytes > 0)
    std::memcpy(target + fromSilence * kFrameBytes, buffer_.get() + read_, static_cast<size_t>(bytes));
  read_ += bytes;
  count_ -= bytes;
  // Once the buffer is empty, both offsets return to 0, so the next append starts at the block's
  // start without a move.
  if (count_ == 0) read_ = write_ = 0;
  // For example, with 3 silent frames and a take of 5, fromSilence is 3, bytes is 8, and
  // storedTaken is 2.
  if (storedTaken != nullptr) *storedTaken = bytes / kFrameBytes;
  return frames;
}

void PcmFifo::PutBack(const uint8_t* bytes, int32_t length) {
  if (length <= 0) return;
  // If there is room before the read offset, the bytes go just in front of it. Otherwise the held
  // bytes shift right by length, which needs count_ + length to fit in the block.
  if (read_ >= length) {
    read_ -= length;
  } else {
    std::memmove(buffer_.get() + length, buffer_.get() + read_, static_cast<size_t>(count_));
    read_ = 0;
    write_ = count_ + length;
  }
  std::memcpy(buffer_.get() + read_, bytes, static_cast<size_t>(length));
  count_ += length;
}

std::vector<uint8_t> PcmFifo::Contents() const {
  // Silence comes first as zero bytes, followed by the stored bytes from the read offset.
  std::vector<uint8_t> out(static_cast<size_t>(silence_) * kFrameBytes, 0);
  out.insert(out.end(), buffer_.get() + read_, buffer_.get() + read_ + count_);
  return out;
}

}  // namespace audio_encoder
