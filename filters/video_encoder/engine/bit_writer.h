// Big-endian bit packer for the coded video stream.
//
// Every header, slice and block of a picture goes through one MBitWriter that
// writes straight into the output buffer the filter lends for that picture.
// The buffer is bounded: once it is full, further bytes are counted but not
// stored and Overflowed() reports it, so a picture that does not fit can be
// detected and reported instead of corrupting memory past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

class MBitWriter {
 public:
  MBitWriter() = default;
  MBitWriter(const MBitWriter&) = delete;
  MBitWriter& operator=(const MBitWriter&) = delete;

  // Points the writer at a new buffer of `capacity` bytes. Bits still pending
  // from the previous buffer are discarded (callers Align before handing a
  // buffer back); the bytes written into it join the running total.
  void Reset(uint8_t* buffer, size_t capacity);

  // Appends the low `n` bits of `value`, most significant first; 0 <= n <= 32.
  void PutBits(uint32_t value, int n) {
    acc_ = (acc_ << n) | (value & ((uint64_t{1} << n) - 1));
    pending_ += n;
    if (pending_ >= 32) FlushWord();
  }

  // Pads with zero bits to the next byte boundary and stores every whole byte.
  void Align();

  // Align, then the 32-bit start code (00 00 01 xx) as four bytes.
  void PutStartCode(uint32_t code) {
    Align();
    PutBits(code, 32);
  }

  // Bits written since construction, across all buffers, including pending.
  int64_t BitsWritten() const { return (earlier_bytes_ + BytesWritten()) * 8 + pending_; }

  // Bytes produced into the current buffer (stored or, after an overflow, lost).
  int64_t BytesWritten() const { return static_cast<int64_t>(out_ - start_) + dropped_; }

  // Bytes actually stored into the current buffer.
  size_t BytesStored() const { return static_cast<size_t>(out_ - start_); }

  // True once a byte did not fit into the current buffer.
  bool Overflowed() const { return dropped_ != 0; }

  bool IsAligned() const { return (pending_ & 7) == 0; }

  // Overwrites a byte already stored in the current buffer (used to patch a
  // length field after the fact). Ignored for positions that were not stored.
  void PatchByte(size_t position, uint8_t value) {
    if (position < BytesStored()) start_[position] = value;
  }

 private:
  void FlushWord();
  void StoreByte(uint8_t byte) {
    if (out_ < end_) {
      *out_++ = byte;
    } else {
      ++dropped_;
    }
  }

  uint64_t acc_ = 0;  // pending bits, right-aligned (fewer than 32 between calls)
  int pending_ = 0;
  uint8_t* out_ = nullptr;
  uint8_t* start_ = nullptr;
  uint8_t* end_ = nullptr;
  int64_t dropped_ = 0;
  int64_t earlier_bytes_ = 0;
};
