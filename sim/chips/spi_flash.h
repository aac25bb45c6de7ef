// Serial flash on the bridge's SPI master (25-series command set): READ 0x03,
// FAST READ 0x0B, PAGE PROGRAM 0x02 (256-byte pages, bits only go from 1 to
// 0), SECTOR ERASE 0x20 (4 KB), CHIP ERASE 0xC7, WRITE ENABLE 0x06, WRITE
// DISABLE 0x04, READ STATUS 0x05, READ ID 0x9F; 24-bit addresses sent most
// significant byte first. Program and erase need the write-enable latch and
// clear it; they take effect when the chip select goes inactive.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bridge/spi_unit.h"

namespace sim {

class SpiFlash : public SpiDevice {
 public:
  static constexpr uint32_t kPageSize = 256;
  static constexpr uint32_t kSectorSize = 4096;

  explicit SpiFlash(uint32_t size, uint32_t jedecId = 0xEF4014);

  void Load(const std::vector<uint8_t>& image, uint32_t at = 0);
  const std::vector<uint8_t>& Contents() const { return memory_; }
  bool WriteEnabled() const { return writeEnabled_; }
  // Commands seen, in order (first byte of each selection).
  const std::vector<uint8_t>& Commands() const { return commands_; }

  void OnSelect() override;
  uint8_t OnExchange(uint8_t out) override;
  void OnDeselect() override;

 private:
  std::vector<uint8_t> memory_;
  uint32_t jedecId_;
  bool selected_ = false;
  bool writeEnabled_ = false;
  uint32_t count_ = 0;  // bytes in this selection
  uint8_t command_ = 0;
  uint32_t address_ = 0;
  std::vector<uint8_t> pageBuffer_;
  std::vector<uint8_t> commands_;
};

}  // namespace sim
