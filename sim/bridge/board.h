// A simulated board: the card attached to the kernel stand-in with the board
// EEPROM (16-bit addresses, I2C address 0xA0) on the I2C bus the board
// description lives on: the controller at 0xB000 on bridges before revision
// 4, the one at 0xC000 from revision 4 on (where the bridge numbers its two
// controllers the other way round). Until board images exist, a test image
// fills the EEPROM.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bridge/kernel_card.h"
#include "sim/chips/i2c_register_chip.h"

namespace sim {

class Board {
 public:
  static constexpr uint8_t kEepromAddress = 0xA0;
  static constexpr uint32_t kEepromSize = 8192;

  explicit Board(const CardConfig& config = {}, const std::vector<uint8_t>& eepromImage = TestEepromImage(),
                 const CardPlacement& placement = {})
      : card_(config, placement), eeprom_(kEepromAddress, kEepromSize) {
    eeprom_.Load(eepromImage);
    EepromBus().Attach(&eeprom_);
  }
  ~Board() { EepromBus().Detach(&eeprom_); }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  KernelCard& Card() { return card_; }
  I2cEeprom& Eeprom() { return eeprom_; }
  I2cBus& EepromBus() {
    return card_.Card().I2c(card_.Card().Config().revision >= 4 ? 0xC000 : 0xB000).Bus();
  }

  // A recognisable pattern: byte i holds (i * 31 + 7) & 0xFF.
  static std::vector<uint8_t> TestEepromImage() {
    std::vector<uint8_t> image(256);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 31 + 7);
    return image;
  }

 private:
  KernelCard card_;
  I2cEeprom eeprom_;
};

}  // namespace sim
