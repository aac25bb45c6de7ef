// The remote-control microcontroller some boards carry at I2C address 0x80:
// it decodes the infrared frames itself and holds the latest key for the
// host. Register 13 holds the key's code (0xFF while no key waits), register
// 11 its type; reading the type takes the key, and the next one (if any)
// shows. One-byte register pointer with auto-increment.
#pragma once

#include <cstdint>
#include <deque>

#include "sim/chips/i2c_register_chip.h"

namespace sim {

class IrMicrocontroller : public I2cRegisterChip {
 public:
  static constexpr uint8_t kAddress = 0x80;
  static constexpr uint8_t kKeyCodeRegister = 13;
  static constexpr uint8_t kKeyTypeRegister = 11;
  static constexpr uint8_t kNoKey = 0xFF;

  explicit IrMicrocontroller(uint8_t address = kAddress);

  // A key arrives from the remote.
  void Press(uint8_t code, uint8_t type);
  size_t Waiting() const { return keys_.size(); }
  uint32_t KeysTaken() const { return taken_; }

  uint8_t OnRead(bool masterAcks) override;

 private:
  struct Key {
    uint8_t code;
    uint8_t type;
  };
  void Show();

  std::deque<Key> keys_;
  uint32_t taken_ = 0;
};

}  // namespace sim
