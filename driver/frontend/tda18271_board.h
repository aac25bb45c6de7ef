// What the TDA18271 front-end modules share besides the tuner: the separate
// FM receiver chip some boards carry, the board GPIO pin rule and the
// capability byte (FM status through the audio decoder is fm_status.h).
#pragma once

#include <cstdint>

#include "driver/os/device_access.h"
#include "driver/os/status.h"

namespace tda18271board {

inline constexpr uint8_t kNoPin = 255;
inline constexpr uint8_t kUnsetPin = 127;
inline constexpr uint32_t kDefaultFmLockLevel = 300'000;
inline constexpr uint32_t kFmReceiverStatusBytes = 12;

// Capability bits of configuration byte 0 (ATSC only where the module takes
// it).
uint8_t CapsFromByte(uint8_t byte0, bool withAtsc);

// FM status from the receiver chip's 12-byte status: 2 strength, 4 locked,
// 32 FM audio mode; 16 (AFC) answers 0 without a read; any other query reads
// the status and answers 62. 9 without `out`.
DrvStatus FmReceiverStatus(II2cBus* i2c, uint8_t address, uint32_t which, int32_t* out);
// Tunes the receiver chip: one 7-byte write.
DrvStatus FmReceiverTune(II2cBus* i2c, uint8_t address, uint32_t hz);

// Makes the pin an output and drives it: 0xFFFFFFFF without GPIO or with
// pin 255; a pin past 31 is written only.
DrvStatus SetGpioPin(IGpio* gpio, uint8_t pin, uint8_t level);

}  // namespace tda18271board
