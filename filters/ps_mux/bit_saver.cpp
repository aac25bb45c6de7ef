/*
 * Packs big-endian bit fields into bytes and reads them back. CBitSaver keeps up to 31 pending
 * bits right-aligned in a 32-bit accumulator and stores four bytes each time 32 bits gather. Align
 * and Flush bring it to a byte boundary before Copy or Finish. CBitReader reads through a 64-bit
 * window from any bit position, and its failure flag stays set once raised.
 */
#include "filters/ps_mux/bit_saver.h"

#include <cstring>

void CBitSaver::Start(std::uint8_t* buffer) {
  start_ = buffer;
  current_ = buffer;
  accumulator_ = 0;
  count_ = 0;
}

void CBitSaver::Put(std::uint32_t value, int n) {
  // The mask is skipped for n = 32, where 1u << 32 would be undefined.
  const std::uint64_t bits = n == 32 ? value : (value & ((1u << n) - 1u));
  std::uint64_t wide = (static_cast<std::uint64_t>(accumulator_) << n) | bits;
  count_ += n;
  if (count_ >= 32) {
    count_ -= 32;
    // Example: 28 pending bits plus n = 8 gives 36; the top 32 are stored and the low 4 kept.
    const auto word = static_cast<std::uint32_t>(wide >> count_);
    current_[0] = static_cast<std::uint8_t>(word >> 24);
    current_[1] = static_cast<std::uint8_t>(word >> 16);
    current_[2] = static_cast<std::uint8_t>(word >> 8);
    current_[3] = static_cast<std::uint8_t>(word);
    current_ += 4;
    wide &= (std::uint64_t{1} << count_) - 1u;
  }
  accumulator_ = static_cast<std::uint32_t>(wide);
}

void CBitSaver::Align(bool fill) {
  // Example: 3 pending bits get 5 fill bits, 0xFF cut to its low 5 by Put.
  const int rest = count_ % 8;
  if (rest != 0) Put(fill ? 0xFFu : 0u, 8 - rest);
}

void CBitSaver::Flush() {
  const int bytes = count_ / 8;
  // Bits past the last whole byte are dropped, which is why Copy and Finish align first.
  for (int i = bytes - 1; i >= 0; --i) {
    *current_++ = static_cast<std::uint8_t>(accumulator_ >> (8 * i + count_ % 8));
  }
  accumulator_ = 0;
  count_ = 0;
}

void CBitSaver::Copy(const std::uint8_t* source, std::size_t length) {
  Align(true);
  Flush();
  if (length != 0) std::memcpy(current_, source, length);
  current_ += length;
}

std::size_t CBitSaver::Finish() {
  Align(true);
  Flush();
  return BytesWritten();
}

bool CBitReader::Show(int n, std::uint32_t* value) const {
  if (failed_ || n < 0 || n > 32 || position_ + static_cast<std::size_t>(n) > bits_) {
    failed_ = true;
    return false;
  }
  std::uint64_t window = 0;
  std::size_t byte = position_ / 8;
  const int offset = static_cast<int>(position_ % 8);
  const int needed = (offset + n + 7) / 8;  // at most 5 bytes
  for (int i = 0; i < needed; ++i) window = (window << 8) | data_[byte + i];
  // unused counts the bits of the last byte beyond the field; shifting them out right-aligns it.
  const int unused = needed * 8 - offset - n;
  window >>= unused;
  *value = n == 0 ? 0u : static_cast<std::uint32_t>(window & ((std::uint64_t{1} << n) - 1u));
  return true;
}

bool CBitReader::Get(int n, std::uint32_t* value) {
  if (!Show(n, value)) return false;
  position_ += static_cast<std::size_t>(n);
  return true;
}

bool CBitReader::Skip(int n) {
  // Unlike Show, Skip has no 32-bit limit.
  if (failed_ || n < 0 || position_ + static_cast<std::size_t>(n) > bits_) {
    failed_ = true;
    return false;
  }
  position_ += static_cast<std::size_t>(n);
  return true;
}
