// Board EEPROM images: the description a card carries of what is fitted and
// how it is wired, written in the EEPROM's own layout ("START" marker, an
// 8-byte header with data length, record count and checksum, then component
// records, each a 16-byte header, a bus-handle descriptor and one sub-block
// per flag bit in bit order, route tables and extra data behind them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Flag bits of a component record, as the board's EEPROM format names them.
namespace board_bits {
inline constexpr uint32_t kAvDecoder = 0x1;
inline constexpr uint32_t kGpioSetup = 0x2;
inline constexpr uint32_t kVideoDecoder = 0x4;
inline constexpr uint32_t kAudioDecoder = 0x8;
inline constexpr uint32_t kDecoderInterrupt = 0x10;
inline constexpr uint32_t kCrossbar = 0x20;
inline constexpr uint32_t kTuner = 0x40;
inline constexpr uint32_t kSecondChip = 0x80;
inline constexpr uint32_t kThirdChip = 0x100;
inline constexpr uint32_t kParallelHost = 0x200;
inline constexpr uint32_t kEncoder = 0x400;
inline constexpr uint32_t kRemoteControl = 0x800;
inline constexpr uint32_t kDirectBusDevice = 0x1000;
inline constexpr uint32_t kAuxVideoChip = 0x2000;
inline constexpr uint32_t kBoardRegisters = 0x10000;
}  // namespace board_bits

// Size of the sub-block of a flag bit (its last byte is the extra length);
// 0 for bits that have none.
uint8_t SubBlockSize(uint32_t bit);

struct SubBlockLayout {
  uint32_t bit = 0;
  // Bytes 1 .. size-2: what lies between the size byte and the extra-length
  // byte. Missing bytes are 0.
  std::vector<uint8_t> fields;
  std::vector<uint8_t> routes;  // crossbar: 3 bytes per entry
  std::vector<uint8_t> extra;
  // Written as given instead (to build broken descriptions).
  std::optional<std::vector<uint8_t>> raw;
};

struct RecordLayout {
  uint8_t slot = 0;      // tm-device slot
  uint8_t tmRecord = 0;  // tm-device entry that makes the bus handle
  uint8_t bus = 0;
  uint16_t typeCode = 0;
  uint8_t frontEnd = 0;
  std::vector<uint8_t> part1;             // bus-handle descriptor: byte 0 the I2C address
  std::vector<SubBlockLayout> subBlocks;  // ascending bit order
  uint32_t extraFlags = 0;                // flag bits without a sub-block (0x200, 0x4000 ...)
  // Overrides for broken records.
  std::optional<uint8_t> headerLength;
  std::optional<uint32_t> flags;
  std::optional<uint16_t> part2Length;
  std::vector<uint8_t> part2Tail;  // bytes appended to part 2
};

struct BoardImage {
  std::string name;
  uint32_t markerOffset = 0;
  std::vector<RecordLayout> records;
  // Overrides for broken images.
  int checksumDelta = 0;
  uint8_t format = 0;
  uint16_t headerLength = 8;
  std::optional<uint16_t> dataLength;
  std::optional<uint8_t> recordCount;
  uint32_t size = 1024;  // image bytes; the rest of the EEPROM stays 0xFF
  bool blank = false;

  // The component data (records) alone.
  std::vector<uint8_t> Data() const;
  // The whole image: 0xFF filler, marker, header, data.
  std::vector<uint8_t> Bytes() const;
};

}  // namespace sim
