// The remote-control HAL: tmDecoderRcCInterface over the SAA7136's IR
// receiver and transmitter. Setup chooses the protocol and the callbacks;
// received keys arrive through decoder event 68 and transmissions end with
// event 69, both on the decoder interrupt worker.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/decoder_interfaces.h"

// Codes of the remote-control HAL.
namespace tmRcStatus {
inline constexpr tmErrorCode_t NotRegistered = 0x84006;
inline constexpr tmErrorCode_t UnsupportedVariant = 0x84009;
inline constexpr tmErrorCode_t NoSlot = 0x8400A;
inline constexpr tmErrorCode_t AlreadyOpen = 0x8400D;
inline constexpr tmErrorCode_t NotOpen = 0x8400F;
inline constexpr tmErrorCode_t TransmitDisabled = 0x84012;
inline constexpr tmErrorCode_t BadPowerState = 0x84013;
inline constexpr tmErrorCode_t Busy = 0x84015;  // transmitting, or still set up
inline constexpr tmErrorCode_t NullPointer = 0x84028;
inline constexpr tmErrorCode_t UnsupportedProtocol = 0x84038;
}  // namespace tmRcStatus

// Fills `table` (allocated by the caller) for a chip of this variant (32110
// or 0x6000) with the receiver's and transmitter's clock selects.
tmErrorCode_t tmDecoderHalCstRC_Init(tmDecoderRcCInterface* table, uint32_t chipVariant,
                                     uint8_t receiverClock, uint8_t transmitterClock);
// Remote-control tables alive (made and not yet de-initialised), for leak
// checks.
uint32_t tmDecoderHalCstRC_Instances();
