// Bit writer and bit reader of the program-stream writer.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes big-endian bit fields into one output buffer. The caller sizes the
// buffer; the writer does not check its end (a pack never exceeds the pack
// size, and buffers smaller than that are refused before writing).
class CBitSaver {
 public:
  void Start(std::uint8_t* buffer);

  // Appends the n low bits of value, most significant first; n = 1 to 32.
  void Put(std::uint32_t value, int n);
  // Appends fill bits up to the next byte boundary.
  void Align(bool fill);
  // Stores the whole bytes held in the accumulator and empties it.
  void Flush();
  // Aligns with 1-bits, flushes, then copies the bytes.
  void Copy(const std::uint8_t* source, std::size_t length);
  // Aligns with 1-bits, flushes; bytes written since Start.
  std::size_t Finish();

  std::size_t BytesWritten() const { return static_cast<std::size_t>(current_ - start_); }

 private:
  std::uint32_t accumulator_ = 0;
  int count_ = 0;  // bits in the accumulator, 0 to 31
  std::uint8_t* start_ = nullptr;
  std::uint8_t* current_ = nullptr;
};

// Reads bit fields, most significant first, from one buffer of known length.
// Asking for bits past the end sets the error state; every later request
// fails too, so a caller can check once at the end of a parse.
class CBitReader {
 public:
  CBitReader(const std::uint8_t* data, std::size_t length) : data_(data), bits_(length * 8) {}

  // n = 0 to 32. False (and the error state) past the end.
  bool Show(int n, std::uint32_t* value) const;
  bool Get(int n, std::uint32_t* value);
  bool Skip(int n);

  bool Failed() const { return failed_; }
  std::size_t BitPosition() const { return position_; }

 private:
  const std::uint8_t* data_;
  std::size_t bits_;
  std::size_t position_ = 0;
  mutable bool failed_ = false;
};
