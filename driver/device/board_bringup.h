// Board bring-up: turns the board description into live objects per front
// end (decoder tables, adapters, I2C ports, front-end module, encoder chip,
// decoder interrupt worker) and fills the card's tm-device table, the
// uniform list of register-access devices the device-access property sets
// address by index. DeInitBoard undoes it.
#pragma once

#include <cstdint>

#include "driver/device/capture_device.h"
#include "driver/os/board_description.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/status.h"

// What a failed bring-up step returns after tearing the board down.
inline constexpr DrvStatus kBringUpFailed = 0xC0000001u;
// PCI device whose boards take the decoder reset pulse.
inline constexpr uint32_t kResetPulseDeviceId = 0x7160;
inline constexpr uint32_t kResetPulseFirstMs = 500;
inline constexpr uint32_t kResetPulseMs = 10;
inline constexpr uint32_t kDecoderExerciseAccesses = 5000;

// Brings up every component of the board description; 0 when there is
// nothing to do.
DrvStatus ReadBoardLayout(CCaptureDevice* device);
DrvStatus BringUpComponent(CCaptureDevice* device, const ComponentDescriptor* descriptor);
// Releases everything bring-up made, front ends from the last to the first,
// then the tm-device entries above entry 0; entry 0's and entry 1's tables
// stay the device's.
void DeInitBoard(CCaptureDevice* device);

// 9 when the index is beyond the table; the entry's table (possibly none).
DrvStatus GetTmDevice(CCaptureDevice* device, uint8_t index, tmDeviceCInterface** out);
DrvStatus GetTmDeviceCount(CCaptureDevice* device, uint8_t* out);
DrvStatus GetTmDeviceDescriptor(CCaptureDevice* device, uint8_t index, ComponentDescriptor* out);

// Write-and-read-back rounds over the decoder's scratch registers 0x4D0..0x4D3
// until 5000 accesses have been made.
DrvStatus ExerciseDecoderRegisters(tmRegAccessCInterface* access);

// The 12-byte descriptor of the encoder's serial device on bridge bus 2.
inline constexpr uint8_t kEncoderSerialDescriptor[12] = {9, 1, 1, 0, 0, 29, 10, 1, 2, 3, 6, 2};
