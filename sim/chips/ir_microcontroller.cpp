#include "sim/chips/ir_microcontroller.h"

namespace sim {

// Keeps arriving keys in a queue and mirrors the oldest into the key code and type registers of a
// one-byte-pointer register file; reading the type register dequeues it.
IrMicrocontroller::IrMicrocontroller(uint8_t address) : I2cRegisterChip(address, 1, 256) {
  Show();
}

void IrMicrocontroller::Press(uint8_t code, uint8_t type) {
  keys_.push_back({code, type});
  Show();
}

void IrMicrocontroller::Show() {
  SetReg(kKeyCodeRegister, keys_.empty() ? kNoKey : keys_.front().code);
  SetReg(kKeyTypeRegister, keys_.empty() ? 0 : keys_.front().type);
}

uint8_t IrMicrocontroller::OnRead(bool masterAcks) {
  // Sampled before the base read, which advances the pointer.
  const bool typeRead = (Pointer() % 256) == kKeyTypeRegister;
  uint8_t value = I2cRegisterChip::OnRead(masterAcks);
  if (typeRead && !keys_.empty()) {
    keys_.pop_front();
    ++taken_;
    Show();
  }
  return value;
}

}  // namespace sim
