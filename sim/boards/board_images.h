// The board types a card can be: one EEPROM image per type, with the chips
// it names at their addresses. Addresses, pins and channels are the ones
// these simulated boards are wired with.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/boards/board_image.h"

namespace sim::boards {

// Wiring of the simulated boards. The I2C addresses below are those of
// these boards' chips; where no hardware description fixes a value it is a
// provisional choice of the simulated board (marked so).
inline constexpr uint8_t kDecoderAddress = 0x40;  // provisional: the A/V decoder's address
inline constexpr uint8_t kTunerAddress = 0xC0;
inline constexpr uint8_t kSecondChipAddress = 0x86;  // provisional: analog IF / second tuner-side chip
inline constexpr uint8_t kThirdChipAddress = 0x10;   // the demodulator
inline constexpr uint8_t kSatelliteDemodAddress = 0x1C;
inline constexpr uint8_t kEncoderAddress = 0x20;  // provisional
inline constexpr uint8_t kDirectDeviceAddress = 0x80;
inline constexpr uint8_t kAuxChipAddress = 0x88;  // provisional
inline constexpr uint8_t kSecondFrontEndTuner = 0xC2;

// Driver bus numbers (the bridge's I2C masters 0 and 1).
inline constexpr uint8_t kDecoderBus = 0;
inline constexpr uint8_t kEepromBus = 1;

// GPIO pins.
inline constexpr uint8_t kDecoderIrqPin = 4;
inline constexpr uint32_t kDecoderIrqVector = 33 + kDecoderIrqPin;
inline constexpr uint8_t kDecoderResetPin = 5;        // active low (byte 4 of the decoder's extra data)
inline constexpr uint8_t kDecoderSecondResetPin = 6;  // byte 6
inline constexpr uint8_t kTunerResetPin = 7;          // configuration byte 3 of modules 135 and 136

// DMA channels and decoder outputs of front end 0: video on the first video
// input (channel 0), its VBI on channel 2, the first audio input (10); the
// decoder takes an output-format kind of 0 or 1.
inline constexpr uint8_t kVideoDma = 0, kVbiDma = 2, kAudioDma = 10, kEncoderDma = 5;
// The first transport-stream port (the bridge's channels 6 to 9).
inline constexpr uint8_t kTransportDma = 6;
inline constexpr uint8_t kVideoOutput = 1, kVbiOutput = 2, kEncoderFeedOutput = 3;
inline constexpr uint8_t kVideoParameter = 1, kVbiParameter = 0, kEncoderParameter = 3, kAudioParameter = 1;
inline constexpr uint8_t kEncoderOption = 1;

// Clock variant of the decoder configuration blocks.
inline constexpr uint32_t kDecoderClockVariant = 32110;

// tm-device slots used by the images.
inline constexpr uint8_t kDecoderSlot = 2, kTunerSlot = 3, kSecondChipSlot = 4, kThirdChipSlot = 5,
                         kEncoderSlot = 6, kExtraSlot = 7;

// Pieces the images are built from.
RecordLayout DecoderRecord(bool remoteControl = false, bool crossbar = true);
RecordLayout TunerRecord(uint16_t typeCode, std::vector<uint8_t> config, uint8_t frontEnd = 0,
                         uint8_t slot = kTunerSlot, uint8_t bus = kDecoderBus,
                         uint8_t address = kTunerAddress);
RecordLayout SecondChipRecord(uint8_t frontEnd = 0, uint8_t slot = kSecondChipSlot, uint8_t bus = kDecoderBus,
                              uint8_t address = kSecondChipAddress);
RecordLayout ThirdChipRecord(uint8_t frontEnd = 0, uint8_t slot = kThirdChipSlot, uint8_t bus = kDecoderBus,
                             uint8_t address = kThirdChipAddress);

// Tuner configuration bytes per module type code.
std::vector<uint8_t> TunerConfig(uint16_t typeCode);

// A decoder with a front end of this module type code (41, 48, 134..139).
BoardImage ModuleBoard(uint16_t typeCode);
// Module 41 whose second tuner-side chip sits on the other bus.
BoardImage Module41SplitBusBoard();
// Encoder chip of type code 0 or 5 on front end 0.
BoardImage EncoderBoard(uint16_t encoderType);
// Two front ends; the second has a tuner but no decoder of its own.
BoardImage TwoFrontEndBoard();
// A component of front end 2 comes first in the description.
BoardImage FrontEndTwoFirstBoard();
BoardImage RemoteControlBoard();
BoardImage DirectBusDeviceBoard();
BoardImage AuxVideoChipBoard();
BoardImage GpioSetupBoard();
BoardImage BoardRegistersBoard();
BoardImage BlankBoard();

// Every image above.
std::vector<BoardImage> AllBoardImages();

}  // namespace sim::boards
