/*
 * A byte-level model of a SPI NOR flash. OnSelect resets the per-selection state. OnExchange reads
 * the first byte as the command, the next three as the address, and answers reads straight from
 * memory. OnDeselect commits program and erase, and only while the write-enable latch is set.
 * Commands() keeps each selection's command byte.
 */
#include "sim/chips/spi_flash.h"

#include <algorithm>

namespace sim {

SpiFlash::SpiFlash(uint32_t size, uint32_t jedecId) : memory_(size, 0xFF), jedecId_(jedecId) {}

void SpiFlash::Load(const std::vector<uint8_t>& image, uint32_t at) {
  // Bytes that would fall past the end of memory are dropped.
  for (size_t i = 0; i < image.size() && at + i < memory_.size(); ++i) memory_[at + i] = image[i];
}

void SpiFlash::OnSelect() {
  selected_ = true;
  count_ = 0;
  command_ = 0;
  address_ = 0;
  pageBuffer_.clear();
}

uint8_t SpiFlash::OnExchange(uint8_t out) {
  if (!selected_) return 0xFF;
  uint32_t index = count_++;
  if (index == 0) {
    command_ = out;
    commands_.push_back(out);
    if (out == 0x06) writeEnabled_ = true;
    if (out == 0x04) writeEnabled_ = false;
    return 0xFF;
  }
  switch (command_) {
    case 0x05:
      // Status bit 1 is the write-enable latch.
      return writeEnabled_ ? 0x02 : 0x00;  // never busy: operations finish at deselect
    case 0x9F:
      // Bytes 1 to 3 give the ID, most significant first. With the default 0xEF4014 they are 0xEF,
      // 0x40, 0x14.
      return index <= 3 ? uint8_t(jedecId_ >> (8 * (3 - index))) : 0xFF;
    case 0x03:
    case 0x0B: {
      if (index <= 3) {
        address_ = (address_ << 8) | out;
        return 0xFF;
      }
      if (command_ == 0x0B && index == 4) return 0xFF;  // dummy byte
      // Reads wrap at the end of memory.
      uint8_t byte = memory_[address_ % memory_.size()];
      ++address_;
      return byte;
    }
    case 0x02:
    case 0x20:
      if (index <= 3) {
        address_ = (address_ << 8) | out;
      } else if (command_ == 0x02) {
        pageBuffer_.push_back(out);
      }
      return 0xFF;
    default:
      return 0xFF;
  }
}

void SpiFlash::OnDeselect() {
  if (!selected_) return;
  selected_ = false;
  if (!writeEnabled_) return;
  uint32_t size = uint32_t(memory_.size());
  if (command_ == 0x02 && count_ >= 4) {
    // Programming wraps within the page. For example, 32 bytes at 0x1F0 fill 0x1F0 to 0x1FF and
    // then 0x100 to 0x10F.
    uint32_t page = address_ & ~(kPageSize - 1);
    uint32_t at = address_ & (kPageSize - 1);
    for (uint8_t byte : pageBuffer_) {
      memory_[(page + at) % size] &= byte;
      at = (at + 1) & (kPageSize - 1);
    }
    writeEnabled_ = false;
  } else if (command_ == 0x20 && count_ >= 4) {
    uint32_t sector = (address_ % size) & ~(kSectorSize - 1);
    std::fill_n(memory_.begin() + sector, std::min(kSectorSize, size - sector), 0xFF);
    writeEnabled_ = false;
  } else if (command_ == 0xC7 && count_ == 1) {
    std::fill(memory_.begin(), memory_.end(), 0xFF);
    writeEnabled_ = false;
  }
}

}  // namespace sim
