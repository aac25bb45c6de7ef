// Fields of SAA7136 registers (and of any chip behind a tmRegAccessCInterface):
// the hardware layers describe each field once in a constant tmBitFieldDesc
// and read or write it through these routines. No lock of their own: the
// register access underneath, or the caller, serialises; a field write
// through the high-latency port holds the port from its read to its write.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/device_access.h"

struct tmBitFieldDesc {
  uint32_t reg;   // register number
  uint8_t shift;  // lowest bit of the field
  uint8_t width;  // 1..32
  uint8_t flags;  // tmBitField* below
  uint8_t reserved;
};
static_assert(sizeof(tmBitFieldDesc) == 8);

// flags: bits 2:0 register byte count (1..4); bits 4:3 sub-address kind; bit 5
// the register's bytes are swapped (big-endian register); bit 6 write-only;
// bit 7 read-only.
inline constexpr uint8_t tmBitFieldCountMask = 0x07;
inline constexpr uint8_t tmBitFieldKindShift = 3;
inline constexpr uint8_t tmBitFieldKindTwoBytes = 0 << 3;  // register at most 0xFFFF
inline constexpr uint8_t tmBitFieldKindOneByte = 1 << 3;   // register at most 0xFF
inline constexpr uint8_t tmBitFieldKindFourBytes = 2 << 3;
inline constexpr uint8_t tmBitFieldKindNone = 3 << 3;  // no sub-address
inline constexpr uint8_t tmBitFieldBigEndian = 0x20;
inline constexpr uint8_t tmBitFieldWriteOnly = 0x40;
inline constexpr uint8_t tmBitFieldReadOnly = 0x80;

// A descriptor of a SAA7136 field: two-byte register number.
constexpr tmBitFieldDesc tmBitField(uint32_t reg, uint8_t shift, uint8_t width, uint8_t count = 1,
                                    uint8_t extraFlags = 0) {
  return {reg, shift, width, uint8_t(count | extraFlags), 0};
}

// 0; 40 null access, descriptor or value; 77 write-only; 9 register too large
// for its kind, or field not inside the register bytes; 54 bad count; 23 the
// register read failed.
tmErrorCode_t tmDecoderHalBitField_Get(tmRegAccessCInterface* access, uint32_t instance,
                                       const tmBitFieldDesc* desc, uint32_t* value);
// 0; 9 null argument, read-only, register too large, field not inside the
// bytes; 54 bad count; the read's code when a read-modify-write cannot read;
// 24 the register write failed.
tmErrorCode_t tmDecoderHalBitField_Set(tmRegAccessCInterface* access, uint32_t instance,
                                       const tmBitFieldDesc* desc, const uint32_t* value);
tmErrorCode_t tmDecoderHalBitField_Read(tmRegAccessCInterface* access, const tmBitFieldDesc* desc,
                                        uint32_t* value);
tmErrorCode_t tmDecoderHalBitField_Write(tmRegAccessCInterface* access, const tmBitFieldDesc* desc,
                                         uint32_t value);
