/*
 * Out-of-line parts of MBitWriter: Reset moves to a new buffer, FlushWord stores a big-endian word
 * once 32 bits are pending, and Align pads and stores the last bytes. Between calls fewer than 32
 * bits stay pending, and every byte store goes through the capacity check.
 */
#include "filters/video_encoder/engine/bit_writer.h"

void MBitWriter::Reset(uint8_t* buffer, size_t capacity) {
  earlier_bytes_ += BytesWritten();
  acc_ = 0;
  pending_ = 0;
  dropped_ = 0;
  out_ = start_ = buffer;
  end_ = buffer ? buffer + capacity : buffer;
}

void MBitWriter::FlushWord() {
  pending_ -= 32;
  const auto word = static_cast<uint32_t>(acc_ >> pending_);
  if (end_ - out_ >= 4) {
    out_[0] = static_cast<uint8_t>(word >> 24);
    out_[1] = static_cast<uint8_t>(word >> 16);
    out_[2] = static_cast<uint8_t>(word >> 8);
    out_[3] = static_cast<uint8_t>(word);
    out_ += 4;
  } else {
    for (int shift = 24; shift >= 0; shift -= 8) StoreByte(static_cast<uint8_t>(word >> shift));
  }
  acc_ &= (uint64_t{1} << pending_) - 1;
}

void MBitWriter::Align() {
  if (pending_ & 7) PutBits(0, 8 - (pending_ & 7));
  while (pending_ > 0) {
    pending_ -= 8;
    StoreByte(static_cast<uint8_t>(acc_ >> pending_));
  }
  acc_ = 0;
}
