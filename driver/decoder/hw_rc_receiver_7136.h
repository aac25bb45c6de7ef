// hwRCReceiver7136: the SAA7136's IR receiver. Its setup block at 0x0540
// (clock select, sampling divider, mode, three timings, time-out) makes it
// sample one protocol family; 0x0557 arms it for the next frame, and the
// frame waits in the receive buffer from 0x0548 until it is read. One slot
// per remote-control HAL instance.
#pragma once

#include <cstdint>

#include "driver/decoder/hw_rc_frames_7136.h"
#include "driver/os/device_access.h"

// Binds the slot to the chip's register access, the reference clock (Hz)
// the sampling divider is taken from, and the clock select. 0x88142005 for
// an instance above 14.
tmErrorCode_t tmhwRCReceiver7136_Open(uint32_t instance, tmRegAccessCInterface* access, uint32_t referenceHz,
                                      uint8_t clockSelect);
// Frees the slot.
tmErrorCode_t tmhwRCReceiver7136_Close(uint32_t instance);
// Programs the receiver for 256 RC5, 257-259 RC6 or 261 NEC. Another
// protocol: 0x88142009; a failed write: 0x88142018. Either clears the
// protocol.
tmErrorCode_t tmhwRCReceiver7136_Setup(uint32_t instance, uint16_t protocol);
// Arms (1) or disarms (0) the receiver: 0x88142011 without a protocol,
// 0x88142018 when the write fails.
tmErrorCode_t tmhwRCReceiver7136_Enable(uint32_t instance, uint32_t on);
// Reads the 16-byte receive buffer (0x88142017 when the read fails).
tmErrorCode_t tmhwRCReceiver7136_Read(uint32_t instance, uint8_t buffer[kRcReceiveBufferBytes]);
// Bit 0 of 0x0557: whether the receiver is armed (0x88142017).
tmErrorCode_t tmhwRCReceiver7136_GetEnable(uint32_t instance, uint32_t* on);
// The protocol programmed (0 none).
uint16_t tmhwRCReceiver7136_Protocol(uint32_t instance);
