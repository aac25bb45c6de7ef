// IR sample streams of the SAA7136's receiver and transmitter: the parsers
// that turn a receive buffer into a key, and the builders of the frames the
// transmitter plays out. They work on plain buffers, without the chip.
//
// Samples are bits, most significant first, one per sampling step of the IR
// line (1 while the carrier is on). The receive buffer is 16 bytes as read
// from 0x0548: the sample count, the samples d1..d14, the status byte (bit
// 1: error).
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/decoder_interfaces.h"

// Codes of the IR hardware layers: receiver 0x88142xxx, transmitter
// 0x88143xxx.
namespace tmhwRcStatus {
inline constexpr tmErrorCode_t RxNoInstance = 0x88142005;
inline constexpr tmErrorCode_t RxBadArgument = 0x88142009;  // or protocol
inline constexpr tmErrorCode_t RxNoProtocol = 0x88142011;
inline constexpr tmErrorCode_t RxReadFailed = 0x88142017;
inline constexpr tmErrorCode_t RxAccessFailed = 0x88142018;
inline constexpr tmErrorCode_t RxStatusError = 0x88142020;
inline constexpr tmErrorCode_t RxMalformed = 0x88142038;
inline constexpr tmErrorCode_t TxNoInstance = 0x88143005;
inline constexpr tmErrorCode_t TxBadArgument = 0x88143009;  // or protocol
inline constexpr tmErrorCode_t TxAccessFailed = 0x88143018;
}  // namespace tmhwRcStatus

// How the IR unit samples a protocol family: the divider of the reference
// clock, the receiver's mode, three timing values and its time-out value.
struct tmhwRcSampling {
  uint16_t divider;
  uint8_t mode;
  uint8_t timing[3];
  uint8_t timeout;
};
// false for a protocol the IR unit has no sampling for.
bool tmhwRcSamplingFor(uint16_t protocol, uint32_t referenceHz, tmhwRcSampling* out);

inline constexpr uint32_t kRcReceiveBufferBytes = 16;
inline constexpr uint8_t kRcReceiveError = 0x02;  // status byte

// A frame for the transmitter: sample count and the data bytes that follow
// it from register 0x055F on.
inline constexpr uint32_t kRcTransmitDataBytes = 15;
struct tmhwRcFrame {
  uint8_t count;
  uint8_t length;  // data bytes to write
  uint8_t data[kRcTransmitDataBytes];
};

// Each parser fills the fields of `key` it knows (protocol, address,
// command, the extras); the caller clears the record first. 0;
// 0x88142020 status error; 0x88142038 malformed.
tmErrorCode_t parseRC5(const uint8_t buffer[kRcReceiveBufferBytes], tmDecoderHalCstRC_KeyData* key);
// Mode 0 (257), mode 6 short (258) or long form (259).
tmErrorCode_t parseRC6(const uint8_t buffer[kRcReceiveBufferBytes], tmDecoderHalCstRC_KeyData* key);
// A repeat frame sets *repeat and leaves the key alone.
tmErrorCode_t parseNEC(const uint8_t buffer[kRcReceiveBufferBytes], tmDecoderHalCstRC_KeyData* key,
                       bool* repeat);

// RC5: 27 samples in four bytes.
tmErrorCode_t setupRC5(const tmDecoderHalCstRC_KeyData* code, tmhwRcFrame* frame);
// RC6 mode 0: 52 samples in nine bytes; long form: 84 samples in eleven.
// The short form cannot be transmitted (0x88142038).
tmErrorCode_t setupRC6(const tmDecoderHalCstRC_KeyData* code, tmhwRcFrame* frame);
