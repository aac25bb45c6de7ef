// hwRCTransmitter7136: the SAA7136's IR transmitter. Its setup block at
// 0x0558 (clock select, divider, three timings, carrier) fits one protocol
// family; a frame (sample count and data from 0x055F) goes out when 1 is
// written to 0x056F, and the chip signals the end with its IR-out
// interrupt. One slot per remote-control HAL instance.
#pragma once

#include <cstdint>

#include "driver/decoder/hw_rc_frames_7136.h"
#include "driver/os/device_access.h"

// 0x88143005 for an instance above 14.
tmErrorCode_t tmhwRCTransmitter7136_Open(uint32_t instance, tmRegAccessCInterface* access,
                                         uint32_t referenceHz, uint8_t clockSelect);
tmErrorCode_t tmhwRCTransmitter7136_Close(uint32_t instance);
// Programs the setup block for 256 RC5, 257-259 RC6 or 261 NEC. Another
// protocol: 0x88143009; a failed write: 0x88143018. Either clears the
// protocol.
tmErrorCode_t tmhwRCTransmitter7136_Setup(uint32_t instance, uint16_t protocol);
// Sends one code: programs the setup block when the protocol changes, writes
// the frame and starts it. Protocols other than 256-259: 0x88143009 (and the
// protocol cleared); the short RC6 form: 0x88142038.
tmErrorCode_t tmhwRCTransmitter7136_Transmit(uint32_t instance, const tmDecoderHalCstRC_KeyData* code);
uint16_t tmhwRCTransmitter7136_Protocol(uint32_t instance);
