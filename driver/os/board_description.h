// The board description as the rest of the driver sees it: the components
// the board EEPROM declares (CBoardEeprom decodes them), the descriptor that
// bring-up hands to the decoder factories and keeps per tm-device entry, and
// the tuner and encoder descriptors the chip factories take.
#pragma once

#include <cstddef>
#include <cstdint>

// One flag bit of a component record; each bit that has a sub-block becomes
// one BoardComponent.
enum ComponentType : uint32_t {
  kComponentAvDecoder = 0x1,
  kComponentGpioSetup = 0x2,
  kComponentVideoDecoder = 0x4,
  kComponentAudioDecoder = 0x8,
  kComponentDecoderInterrupt = 0x10,
  kComponentCrossbar = 0x20,
  kComponentTuner = 0x40,
  kComponentSecondTunerChip = 0x80,
  kComponentThirdTunerChip = 0x100,
  kComponentParallelHost = 0x200,  // declares nothing of its own on the board
  kComponentEncoder = 0x400,
  kComponentRemoteControl = 0x800,
  kComponentDirectBusDevice = 0x1000,
  kComponentAuxVideoChip = 0x2000,
  kComponentBoardRegisters = 0x10000,
  // Only in the tm-device table: the PCI configuration accessor's entry.
  kComponentPciConfig = 0x80000000u,
};

// What bring-up passes around for one component and keeps a copy of. The
// decoder factories read it too: its first byte (the size, 40 + the extra
// length) is their "device type code", the type code their implementation id
// and the extra data their configuration block.
struct ComponentDescriptor {
  uint8_t size;
  uint8_t tmDeviceSlot;
  uint32_t type;  // one ComponentType bit (the tm-device table ORs several)
  uint8_t tmRecord;
  uint8_t bus;
  uint8_t secondTmRecord;
  uint16_t typeCode;
  uint8_t part1Length;
  const uint8_t* part1Data;  // for an I2C device its first byte is the 8-bit address
  uint8_t frontEnd;
  const uint8_t* extraData;  // null when the extra length is 0
};
static_assert(sizeof(ComponentDescriptor) == 40);
static_assert(offsetof(ComponentDescriptor, type) == 4);
static_assert(offsetof(ComponentDescriptor, typeCode) == 12);
static_assert(offsetof(ComponentDescriptor, part1Data) == 16);
static_assert(offsetof(ComponentDescriptor, extraData) == 32);

inline constexpr uint32_t kComponentDescriptorBaseSize = 40;

// A component record as it sits in the EEPROM data: the 16-byte header, then
// its part 1 (bus-handle descriptor) and part 2 (sub-blocks).
struct BoardRecordView {
  uint8_t header[16];
  const uint8_t* part1;
  const uint8_t* part2;

  uint8_t HeaderLength() const { return header[0]; }
  uint8_t TmDeviceSlot() const { return header[1]; }
  uint8_t TmRecord() const { return header[2]; }
  uint8_t Bus() const { return header[3]; }
  uint32_t Flags() const {
    return header[4] | (header[5] << 8) | (header[6] << 16) | (uint32_t(header[7]) << 24);
  }
  uint16_t TypeCode() const { return static_cast<uint16_t>(header[8] | (header[9] << 8)); }
  uint8_t FrontEnd() const { return header[10]; }
  uint16_t Part1Length() const { return static_cast<uint16_t>(header[12] | (header[13] << 8)); }
  uint16_t Part2Length() const { return static_cast<uint16_t>(header[14] | (header[15] << 8)); }
  uint8_t FirstPart1Byte() const { return part1 != nullptr ? part1[0] : 0; }
};
static_assert(sizeof(BoardRecordView) == 32);

// Pool copy of one sub-block: its bytes (byte 0 is its size) and where its
// extra data (and, for the crossbar, its route table) sit in the EEPROM data.
struct BoardSubBlock {
  static constexpr uint32_t kMaxSize = 12;
  uint8_t bytes[kMaxSize];
  const uint8_t* extraData;   // null when the extra length is 0
  const uint8_t* routeTable;  // crossbar only: byte 1 entries of 3 bytes
  uint8_t ExtraLength() const;
};

struct BoardComponent {
  uint32_t type;
  ComponentDescriptor descriptor;
  BoardRecordView record;
  BoardSubBlock* subBlock;
};

// What CreateFrontEndModule takes for one front end.
struct TunerDescriptor {
  uint32_t typeCode;  // of the type-64 component: selects the module class
  uint8_t tunerAddress;
  uint8_t secondAddress;  // 0 when the front end has no type-128 component
  uint8_t thirdAddress;   // 0 when the front end has no type-256 component
  uint8_t configLength;
  const uint8_t* config;
};
static_assert(sizeof(TunerDescriptor) == 16);

// What CreateEncoderChip takes: type code 0 or 5 selects the chip variant.
struct EncoderDescriptor {
  uint32_t typeCode;
  uint8_t address;
  uint8_t configLength;
  const uint8_t* config;
};
static_assert(sizeof(EncoderDescriptor) == 16);

// Sub-block size, and the index of its extra-length byte, per flag bit
// (0 size: no sub-block is read and no component is made).
struct SubBlockShape {
  uint8_t size;
  uint8_t extraLengthIndex;
};
inline constexpr SubBlockShape SubBlockShapeOf(uint32_t bit) {
  switch (bit) {
    case kComponentAvDecoder:
      return {2, 1};
    case kComponentGpioSetup:
      return {4, 3};
    case kComponentVideoDecoder:
      return {12, 11};
    case kComponentAudioDecoder:
      return {4, 3};
    case kComponentDecoderInterrupt:
      return {6, 5};
    case kComponentCrossbar:
      return {4, 3};
    case kComponentTuner:
      return {2, 1};
    case kComponentSecondTunerChip:
      return {2, 1};
    case kComponentThirdTunerChip:
      return {3, 2};
    case kComponentEncoder:
      return {4, 3};
    case kComponentRemoteControl:
      return {3, 2};
    case kComponentDirectBusDevice:
      return {3, 2};
    case kComponentAuxVideoChip:
      return {5, 4};
    case kComponentBoardRegisters:
      return {2, 1};
    default:
      return {0, 0};
  }
}

inline uint8_t BoardSubBlock::ExtraLength() const {
  // The size byte names the shape; the extra-length byte sits last.
  uint8_t size = bytes[0];
  return size >= 2 && size <= kMaxSize ? bytes[size - 1] : 0;
}
