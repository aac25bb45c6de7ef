// tmhwAudio7136: the SAA7136's audio core. It initialises the core from a
// 56-byte initialisation table (with a DSP patch on the chip versions that
// need one) and offers the small operations the audio HAL builds on:
// volume, standard selection, input and output routing, DSP mode, clock
// divider, output format and status fields. Every access is a bit-field
// access through the instance's copy of the chip's register access; the
// registers 0x600-0x6FF carry three data bytes, 0x700-0x7FF four, the
// others one. The audio HAL writes a few fields of the same map itself.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_bit_field.h"
#include "driver/decoder/tm_status.h"

namespace tmhwAudio7136Status {
inline constexpr tmErrorCode_t BadInstance = 0x881F3005;
inline constexpr tmErrorCode_t BadArgument = 0x881F3009;
inline constexpr tmErrorCode_t Unsupported = 0x881F3013;  // value or chip
inline constexpr tmErrorCode_t NullPointer = 0x881F3028;
inline constexpr tmErrorCode_t InputZero = 0x881F3066;
inline constexpr tmErrorCode_t OutOfRange = 0x881F3801;
}  // namespace tmhwAudio7136Status

// The chip initialisation table, as the audio HAL copies it per instance.
// Letters name the values as the table lists them; where each goes is in
// the field map below.
struct tmhwAudio7136InitTable {
  uint32_t a;  // 0x78C bits 31:21
  uint8_t b;   // 0x78C bits 18:16 (the paired selector)
  uint8_t c;   // 0x790 bit 2
  uint8_t d;   // 0x790 bit 12
  uint8_t e;   // 0x790 bit 13
  uint32_t f;  // 0x7AE bits 21:0
  uint32_t g;  // 0x7BA bits 21:0 (sample rate)
  uint8_t h;   // 0x7B1 bits 7:4
  uint8_t i;   // 0x7BA bits 26:24 (sample-rate code)
  uint16_t reserved1;
  uint32_t j;           // 0x658 bits 23:0
  uint32_t k;           // not written by the initialisation
  uint8_t chipVersion;  // 0: read from the chip; 1 A, 2 C, 4 D
  uint8_t l[24];        // L1..L24: fields of 0x7A8, 0x7AC, 0x7B4, 0x7B8
  uint8_t reserved2[3];
};
static_assert(sizeof(tmhwAudio7136InitTable) == 56);

// The two built-in tables: the first for the 32110 clock variant, the
// second for any other (and when no table is given).
extern const tmhwAudio7136InitTable tmhwAudio7136_InitTable32110;
extern const tmhwAudio7136InitTable tmhwAudio7136_InitTableOther;

// Chip versions as the audio core knows them.
inline constexpr uint8_t tmhwAudio7136VersionA = 1;
inline constexpr uint8_t tmhwAudio7136VersionC = 2;
inline constexpr uint8_t tmhwAudio7136VersionD = 4;
inline constexpr uint32_t tmhwAudio7136IdentityA = 0xC12201;
inline constexpr uint32_t tmhwAudio7136IdentityC = 0xA22011;
inline constexpr uint32_t tmhwAudio7136IdentityD = 0xDC2021;

// A field of the audio core: the register's byte count follows its range.
constexpr tmBitFieldDesc tmhwAudio7136Field(uint32_t reg, uint8_t shift, uint8_t width) {
  return tmBitField(reg, shift, width,
                    reg >= 0x600 && reg <= 0x6FF   ? 3
                    : reg >= 0x700 && reg <= 0x7FF ? 4
                                                   : 1);
}

// The fields the audio HAL writes itself.
namespace tmhwAudio7136Fields {
inline constexpr tmBitFieldDesc DecoderPath = tmhwAudio7136Field(0x658, 8, 1);
inline constexpr tmBitFieldDesc DecoderLevel = tmhwAudio7136Field(0x678, 0, 5);
inline constexpr tmBitFieldDesc MonoLevel = tmhwAudio7136Field(0x678, 5, 5);
inline constexpr tmBitFieldDesc NicamLevel = tmhwAudio7136Field(0x678, 10, 5);
inline constexpr tmBitFieldDesc SapLevel = tmhwAudio7136Field(0x678, 15, 5);
inline constexpr tmBitFieldDesc AdcLevel = tmhwAudio7136Field(0x67C, 0, 5);
// The three mute bits, each a field of its own.
inline constexpr tmBitFieldDesc Mute[3] = {tmhwAudio7136Field(0x69C, 0, 1), tmhwAudio7136Field(0x69C, 1, 1),
                                           tmhwAudio7136Field(0x69C, 2, 1)};
inline constexpr tmBitFieldDesc VirtualType = tmhwAudio7136Field(0x6A0, 0, 2);
inline constexpr tmBitFieldDesc Agc = tmhwAudio7136Field(0x6A0, 4, 3);
inline constexpr tmBitFieldDesc Balance = tmhwAudio7136Field(0x6A4, 0, 3);
inline constexpr tmBitFieldDesc Bass = tmhwAudio7136Field(0x6B8, 0, 5);
inline constexpr tmBitFieldDesc Treble = tmhwAudio7136Field(0x6B8, 5, 5);
inline constexpr tmBitFieldDesc AdcMode = tmhwAudio7136Field(0x794, 8, 2);
inline constexpr tmBitFieldDesc AdcPath0 = tmhwAudio7136Field(0x794, 16, 1);
inline constexpr tmBitFieldDesc AdcPath1 = tmhwAudio7136Field(0x794, 17, 1);
inline constexpr tmBitFieldDesc SampleRate = tmhwAudio7136Field(0x7BA, 0, 22);
inline constexpr tmBitFieldDesc SampleRateCode = tmhwAudio7136Field(0x7BA, 24, 3);
}  // namespace tmhwAudio7136Fields

inline constexpr uint32_t tmhwAudio7136StatusFields = 21;  // 0..20
inline constexpr uint32_t tmhwAudio7136StandardAutomatic = 0, tmhwAudio7136StandardForced = 1;

// Every operation takes the instance (0..14, else 0x881F3005) first; an
// instance not (or no longer) initialised works through the access it was
// last given. Bit-field codes pass through.

// The whole initialisation: base setup, chip version (read from 0x630 when
// the table says 0; 0x881F3013 for an identity the core does not know, the
// version is then stored in the table), the table's fields, the DSP patch
// (versions 2 and 4) and setup (versions up to 3), the standard control.
// Null table: a copy of the second built-in table.
tmErrorCode_t tmhwAudio7136_Init(uint32_t instance, tmRegAccessCInterface* access,
                                 tmhwAudio7136InitTable* table, uint32_t reserved);
// Marks the instance uninitialised (the audio HAL's Close).
tmErrorCode_t tmhwAudio7136_Close(uint32_t instance);
// The table in use (null when the instance is not initialised).
const tmhwAudio7136InitTable* tmhwAudio7136_Table(uint32_t instance);

// Channels 0, 1, 22, 23, 24, 25 (else 0x881F3013); -83..24 (else 0x881F3801).
tmErrorCode_t tmhwAudio7136_SetVolume(uint32_t instance, uint32_t channel, int32_t value);
// Select 1 or 2 (else 0x881F3009): 0x794 bits 3:0 or 7:4.
tmErrorCode_t tmhwAudio7136_SetOutputSelect(uint32_t instance, uint32_t select, uint32_t value);
// Clamped to 0..31.
tmErrorCode_t tmhwAudio7136_SetNicamAgc(uint32_t instance, int32_t value);
// Output 20, 22, 23, 24, 25; kind 3..7 (else 0x881F3013).
tmErrorCode_t tmhwAudio7136_RouteOutput(uint32_t instance, uint32_t output, uint32_t kind, uint32_t unused);
// Pair 14..20; a code with a code pair (else 0x881F3013).
tmErrorCode_t tmhwAudio7136_SetSourcePair(uint32_t instance, uint32_t pair, uint32_t code);
// Mode 0 automatic (code < 32) or 1 forced (code <= 18); 0x881F3801 out of
// range, 0x881F3013 other modes. Ends with a restart.
tmErrorCode_t tmhwAudio7136_SetStandard(uint32_t instance, uint32_t mode, uint32_t code);
// Flag 0, 1 or 2 (else 0x881F3013).
tmErrorCode_t tmhwAudio7136_SetVirtualFlag(uint32_t instance, uint32_t flag, uint32_t value);
tmErrorCode_t tmhwAudio7136_GetVirtualFlag(uint32_t instance, uint32_t flag, uint32_t* value);
// Mode 0, 1 or 2 (else 0x881F3013).
tmErrorCode_t tmhwAudio7136_SetDspMode(uint32_t instance, uint32_t mode);
tmErrorCode_t tmhwAudio7136_GetDspMode(uint32_t instance, uint8_t* mode);
// Below 2^24 (else 0x881F3801).
tmErrorCode_t tmhwAudio7136_SetClockDivider(uint32_t instance, uint32_t value);
// Field 0..20 (else 0x881F3013); an instance outside 0..14 gives 0x881F3009.
tmErrorCode_t tmhwAudio7136_GetStatusField(uint32_t instance, uint32_t field, uint32_t* value);
// Code 1, 2, 4, 8 or 16 (else 0x881F3009).
tmErrorCode_t tmhwAudio7136_SetFormat(uint32_t instance, uint32_t code);
// Side 0 or 1, value 0, 1 or 2 (else 0x881F3013).
tmErrorCode_t tmhwAudio7136_SetPairedSelect(uint32_t instance, uint32_t side, uint32_t value);
// 0x658 bit 7 = 0, 1, 0.
tmErrorCode_t tmhwAudio7136_Retrigger(uint32_t instance);
// Input 1 or 2 (0 gives 0x881F3066, above 2 0x881F3009), code 0..4.
tmErrorCode_t tmhwAudio7136_SelectInput(uint32_t instance, uint32_t input, uint32_t code);
