#include "driver/frontend/tda18271_board.h"

#include "driver/frontend/front_end_module.h"

namespace tda18271board {

namespace {
constexpr uint8_t kStrongNibble = 0x90, kLockedNibble = 0xA0, kStereoBit = 0x04;
}  // namespace

uint8_t CapsFromByte(uint8_t byte0, bool withAtsc) {
  uint8_t mask = kFrontEndAnalogTv | kFrontEndFm | kFrontEndDvbt;
  if (withAtsc) mask |= kFrontEndAtsc;
  return uint8_t(byte0 & mask);
}

DrvStatus FmReceiverStatus(II2cBus* i2c, uint8_t address, uint32_t which, int32_t* out) {
  if (out == nullptr) return Status::BadArgument;
  // The offset is the one answer the receiver is not asked for; every other
  // query, an unknown one too, reads its status first.
  if (which == kSignalFrequencyOffset) {
    *out = 0;
    return Status::Ok;
  }
  if (i2c == nullptr) return Status::NullPointer;
  uint8_t status[kFmReceiverStatusBytes] = {};
  if (DrvStatus s = i2c->WriteRead(address, nullptr, 0, status, sizeof status); s != Status::Ok) return s;
  const uint8_t b = status[9];
  switch (which) {
    case kSignalStrength:
      *out = (b & 0xF0) >= kStrongNibble ? 100 : 0;
      return Status::Ok;
    case kSignalLocked:
      *out = (b & 0xF0) >= kLockedNibble ? 1 : 0;
      return Status::Ok;
    case kSignalFmAudioMode:
      *out = (b & kStereoBit) != 0 ? 3 : 1;
      return Status::Ok;
    default:
      return Status::WrongState;
  }
}

DrvStatus FmReceiverTune(II2cBus* i2c, uint8_t address, uint32_t hz) {
  if (i2c == nullptr) return Status::NullPointer;
  const uint32_t n = ((hz + 225'000) >> 13) & 0x1FFFF;
  const uint8_t bytes[7] = {0x00, uint8_t(0x80 | ((n >> 8) & 0x3F)), uint8_t(n & 0xFF), 0xC8, 0x52, 0x00,
                            0x00};
  return i2c->Write(address, bytes, sizeof bytes);
}

DrvStatus SetGpioPin(IGpio* gpio, uint8_t pin, uint8_t level) {
  if (gpio == nullptr || pin == kNoPin) return 0xFFFFFFFFu;
  // The control word has no bit for a pin past 31 (the shift would run off
  // it): such a pin is only written, and the GPIO answers for it.
  if (pin > 31) return gpio->WritePin(pin, level);
  uint32_t control = 0;
  gpio->ReadControl(&control);
  control &= ~(1u << pin);
  gpio->WriteControlMasked(1u << pin, control);
  return gpio->WritePin(pin, level);
}

}  // namespace tda18271board
