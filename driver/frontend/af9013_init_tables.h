// The AF9013's initialisation tables, one pair per tuner in front of it
// (variant 0 the silicon tuner of module 134, 1 the TDA18271 of module 138):
// rows of a register, a bit field and its value, applied in order after the
// chip's channel is set.
//
// INCOMPLETE: the chip's tables have 94 and 60 rows (variant 0) and 115 and
// 72 rows (variant 1), of which only the opening rows are known here
// (0xD73A := 0xA1 and 0xD73B := 0x1F open the first table, 0x9BD5 := 0x01 the
// second). Those are all the rows these tables hold: a row that is not known
// is not written (a placeholder row would cost the chip a read and a write
// each and change nothing). A real card needs the chip's remaining rows added
// to these tables; nothing else changes. The firmware image the chip runs is
// not part of the build either: the driver reads it from af9013.bin
// (firmware_store.h).
#pragma once

#include <cstdint>

// One row: `value` goes into bits shift .. shift + width - 1 of `reg`.
struct Af9013InitRow {
  uint16_t reg;
  uint8_t shift;
  uint8_t width;
  uint8_t value;
};

struct Af9013InitTable {
  const Af9013InitRow* rows;  // the rows supplied
  uint32_t count;             // how many are supplied
  uint32_t chipRows;          // how many the chip's table has
};

// The two tables of a tuner variant; false (and empty tables) for another.
bool Af9013InitTables(uint32_t variant, Af9013InitTable* first, Af9013InitTable* second);
