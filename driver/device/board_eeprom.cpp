/*
 * Reads the board's configuration EEPROM, or a saved image of it, once at construction and turns
 * it into components that later lookups query. Decode finds the "START" marker, checks the header
 * and an 8-bit checksum, loads the data block into data_, splits it into records and turns each
 * set flag bit of a record into a component with its own copied sub-block. All reads go through
 * source_, which starts as the register device and switches to the image file when emulation is
 * enabled. Record views and component descriptors point into data_, while each component owns its
 * sub-block.
 */
#include "driver/device/board_eeprom.h"

#include <cstring>

#include "platform/kernel/kernel.h"

namespace {

// The marker is compared without its terminating NUL, which is why its length is given separately
// as 5.
constexpr char kMarker[] = "START";
constexpr uint32_t kMarkerLength = 5;
// The first 16-bit field of the header must equal this value, or the image is rejected as bad
// data.
constexpr uint32_t kHeaderLengthValue = 8;

// Little-endian: the bytes 0x08 0x00 give 8.
uint16_t Le16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}

}  // namespace

CBoardEeprom::CBoardEeprom(IRegisterDevice* eeprom, COsRegistry* registry, COsServices* services,
                           uint32_t revision)
    : eeprom_(eeprom), source_(eeprom), registry_(registry), services_(services), revision_(revision) {
  // If any of the three pointers is null, nothing is created or decoded.
  if (eeprom == nullptr || registry == nullptr || services == nullptr) return;
  delay_ = services->CreateDelay();
  status_ = Decode();
}

CBoardEeprom::~CBoardEeprom() {
  status_ = Status::NotInitialised;
  delete delay_;
  delay_ = nullptr;
  delete imageFile_;
  imageFile_ = nullptr;
  for (BoardComponent& component : components_) PoolFree(component.subBlock);
  components_.Free();
  records_.Free();
  PoolFree(data_);
  data_ = nullptr;
}

// The address goes out as a two-byte sub-address, low byte first: 0x0105 becomes {0x05, 0x01}. The
// same call serves both the device and the image file, because source_ is one or the other.
DrvStatus CBoardEeprom::Read(uint32_t address, uint8_t* buffer, uint32_t length) {
  uint8_t subAddress[2] = {uint8_t(address), uint8_t(address >> 8)};
  return source_->Read(subAddress, 2, buffer, length);
}

// Reads the whole image from offset 0 and writes it to the image file at sub-address 0; a failed
// read, allocation or open is dropped silently.
void CBoardEeprom::Dump() {
  auto* image = static_cast<uint8_t*>(PoolAlloc(kImageSize));
  if (image == nullptr) return;
  if (Read(0, image, kImageSize) == Status::Ok) {
    auto* file = new CEepromImageFile(kImagePath, GENERIC_WRITE);
    if (file != nullptr && file->GetStatus() == Status::Ok) {
      uint8_t at[2] = {0, 0};
      file->Write(at, 2, image, kImageSize);
    }
    delete file;
  }
  PoolFree(image);
}

DrvStatus CBoardEeprom::Decode() {
  uint32_t dump = 0;
  registry_->ReadDword("DumpEEPROM", &dump, "Parameters", 0);
  // Dump runs before the emulation switch below, so it still reads through the register device.
  if (dump == 1) Dump();
  uint32_t emulate = 0;
  registry_->ReadDword("EmulateEEPROM", &emulate, "Parameters", 0);
  // Any nonzero value enables emulation; if the image file cannot be opened, reads stay on the
  // device.
  if (emulate != 0) {
    auto* file = new CEepromImageFile(kImagePath, GENERIC_READ);
    if (file != nullptr && file->GetStatus() == Status::Ok) {
      imageFile_ = file;
      source_ = file;
      emulate_ = 1;
    } else {
      delete file;
    }
  }

  uint8_t window[kMarkerWindow];
  if (Read(0, window, kMarkerWindow) != Status::Ok) return Status::NotInitialised;
  uint32_t marker = kMarkerWindow;
  // The marker starts at 0..250.
  for (uint32_t i = 0; i + kMarkerLength < kMarkerWindow; ++i) {
    if (std::memcmp(window + i, kMarker, kMarkerLength) == 0) {
      marker = i;
      break;
    }
  }
  if (marker == kMarkerWindow) return Status::BadData;
  // The header starts right after the marker: a marker found at 3 puts the header at 8.
  headerOffset_ = uint16_t(marker + kMarkerLength);

  // The header bytes used are 0-1 (must be 8), 2 (must be 0), 4-5 (data length), 6 (record count)
  // and 7 (checksum).
  if (Read(headerOffset_, header_, kHeaderSize) != Status::Ok) return Status::NotInitialised;
  if (Le16(header_) != kHeaderLengthValue) return Status::BadData;
  dataLength_ = Le16(header_ + 4);
  if (dataLength_ == 0) return Status::BadData;
  data_ = static_cast<uint8_t*>(PoolAlloc(dataLength_));
  if (data_ == nullptr) return Status::NoMemory;
  if (Read(headerOffset_ + kHeaderSize, data_, dataLength_) != Status::Ok) return Status::NotInitialised;

  uint8_t sum = 0;
  // The sum wraps at 8 bits: data bytes 0xF0 and 0x20 add up to 0x10.
  for (uint32_t i = 0; i < dataLength_; ++i) sum = uint8_t(sum + data_[i]);
  if (sum != header_[7]) return Status::NotInitialised;
  if (header_[2] != 0) return Status::BadArgument;

  if (DrvStatus s = SplitRecords(); s != Status::Ok) return s;
  for (const BoardRecordView& record : records_) {
    // Records with no flag bits stay in records_ for FindRecord but produce no components.
    if (record.Flags() == 0) continue;
    if (DrvStatus s = DecodeRecord(record); s != Status::Ok) return s;
  }
  return Status::Ok;
}

DrvStatus CBoardEeprom::SplitRecords() {
  uint32_t offset = 0;
  // Records lie back to back; header_[6] gives their count.
  for (uint32_t i = 0; i < header_[6]; ++i) {
    // The header length is checked first, then the part lengths, then the
    // fit; a header cut short by the end of the data does not fit, and its
    // bytes past the end are never read.
    const uint32_t left = offset < dataLength_ ? dataLength_ - offset : 0;
    if (left >= 1 && data_[offset] != kRecordHeaderSize) return Status::BadArgument;
    if (left >= 14 && Le16(data_ + offset + 12) == 0) return Status::BadArgument;
    if (left < kRecordHeaderSize) return Status::NoTransferMemory;
    BoardRecordView view{};
    std::memcpy(view.header, data_ + offset, kRecordHeaderSize);
    if (view.HeaderLength() != kRecordHeaderSize) return Status::BadArgument;
    uint32_t part1 = view.Part1Length(), part2 = view.Part2Length();
    if (part1 == 0 || part2 == 0) return Status::BadArgument;
    // The sum is taken in 64 bits so large part lengths cannot wrap past the data length.
    if (uint64_t(offset) + kRecordHeaderSize + part1 + part2 > dataLength_) return Status::NoTransferMemory;
    view.part1 = data_ + offset + kRecordHeaderSize;
    view.part2 = view.part1 + part1;
    if (records_.Append(view) != Status::Ok) return Status::NoMemory;
    // With part lengths 4 and 10, the next record starts kRecordHeaderSize + 14 bytes further on.
    offset += kRecordHeaderSize + part1 + part2;
  }
  return Status::Ok;
}

DrvStatus CBoardEeprom::DecodeRecord(const BoardRecordView& record) {
  const uint32_t part2Length = record.Part2Length();
  uint32_t at = 0;
  // Flag bits are visited from the lowest up to kComponentBoardRegisters, and each set bit with a
  // non-empty shape takes the next sub-block in part 2, so the sub-block order must follow bit
  // order. The bit != 0 test stops the loop if the shift runs out of bits.
  for (uint32_t bit = 1; bit != 0 && bit <= kComponentBoardRegisters; bit <<= 1) {
    if ((record.Flags() & bit) == 0) continue;
    SubBlockShape shape = SubBlockShapeOf(bit);
    if (shape.size == 0) continue;
    if (at + 1 > part2Length) return Status::NoTransferMemory;
    // The first byte of each sub-block must equal the size its shape expects.
    if (record.part2[at] != shape.size) return Status::BadArgument;
    if (at + shape.size > part2Length) return Status::NoTransferMemory;
    const uint8_t* bytes = record.part2 + at;
    uint32_t extraLength = bytes[shape.extraLengthIndex];
    uint32_t next = at + shape.size;
    const uint8_t* routeTable = nullptr;
    // For the crossbar, a route table of bytes[1] entries of 3 bytes each sits between the
    // sub-block and its extra data; with bytes[1] = 4 the extra data starts 12 bytes after the
    // sub-block.
    if (bit == kComponentCrossbar) {
      routeTable = record.part2 + next;
      next += uint32_t(bytes[1]) * 3;
    }
    const uint8_t* extra = extraLength != 0 ? record.part2 + next : nullptr;
    next += extraLength;
    if (next > part2Length) return Status::NoTransferMemory;

    auto* subBlock = static_cast<BoardSubBlock*>(PoolAlloc(sizeof(BoardSubBlock)));
    if (subBlock == nullptr) return Status::NoMemory;
    std::memcpy(subBlock->bytes, bytes, shape.size);
    subBlock->extraData = extra;
    subBlock->routeTable = routeTable;

    BoardComponent component{};
    component.type = bit;
    // The descriptor's size and part-1 length are bytes: beyond 255 they keep
    // their low byte. Readers that need the real lengths take them from the
    // sub-block and the record view.
    component.descriptor.size = uint8_t(kComponentDescriptorBaseSize + extraLength);
    component.descriptor.tmDeviceSlot = record.TmDeviceSlot();
    component.descriptor.type = bit;
    component.descriptor.tmRecord = record.TmRecord();
    component.descriptor.bus = record.Bus();
    component.descriptor.secondTmRecord = record.TmRecord();
    component.descriptor.typeCode = record.TypeCode();
    component.descriptor.part1Length = uint8_t(record.Part1Length());
    component.descriptor.part1Data = record.part1;
    component.descriptor.frontEnd = record.FrontEnd();
    component.descriptor.extraData = extra;
    component.record = record;
    component.subBlock = subBlock;
    // The new sub-block is not yet owned by a component, so it is freed here; components added
    // earlier are freed by the destructor.
    if (components_.Append(component) != Status::Ok) {
      PoolFree(subBlock);
      return Status::NoMemory;
    }
    // Moving past the sub-block, route table and extra data puts the next set bit at its own
    // sub-block.
    at = next;
  }
  return Status::Ok;
}

DrvStatus CBoardEeprom::FindRecord(uint8_t frontEnd, uint32_t typeBits, BoardRecordView* out) {
  if (out == nullptr) return Status::BadArgument;
  for (const BoardRecordView& record : records_) {
    // All requested bits must be set; a typeBits of 0 matches the first record of that front end.
    if (record.FrontEnd() == frontEnd && (record.Flags() & typeBits) == typeBits) {
      *out = record;
      return Status::Ok;
    }
  }
  return Status::NotFound;
}

const BoardComponent* CBoardEeprom::FindComponent(uint8_t frontEnd, uint32_t type) const {
  const BoardComponent* found = nullptr;
  // The loop keeps overwriting found, so the last matching component is returned, not the first.
  for (uint32_t i = 0; i < components_.Count(); ++i) {
    const BoardComponent& c = components_[i];
    if (c.type == type && c.descriptor.frontEnd == frontEnd) found = &c;
  }
  return found;
}

DrvStatus CBoardEeprom::BuildTunerDescriptor(TunerDescriptor* out, uint8_t frontEnd) {
  if (out == nullptr) return Status::BadArgument;
  // A tuner is required; the second and third chips are optional and give address 0 when absent.
  const BoardComponent* tuner = FindComponent(frontEnd, kComponentTuner);
  if (tuner == nullptr) return Status::NotFound;
  const BoardComponent* second = FindComponent(frontEnd, kComponentSecondTunerChip);
  const BoardComponent* third = FindComponent(frontEnd, kComponentThirdTunerChip);
  TunerDescriptor d{};
  d.typeCode = tuner->descriptor.typeCode;
  // Each address is the first byte of part 1 of the component's record.
  d.tunerAddress = tuner->record.FirstPart1Byte();
  d.secondAddress = second != nullptr ? second->record.FirstPart1Byte() : 0;
  d.thirdAddress = third != nullptr ? third->record.FirstPart1Byte() : 0;
  // The length comes from the sub-block rather than the byte-wide descriptor size, which may have
  // been cut to its low byte.
  d.configLength = tuner->subBlock->ExtraLength();
  d.config = tuner->subBlock->extraData;
  *out = d;
  return Status::Ok;
}

DrvStatus CBoardEeprom::BuildEncoderDescriptor(EncoderDescriptor* out, uint8_t frontEnd) {
  if (out == nullptr) return Status::BadArgument;
  const BoardComponent* encoder = FindComponent(frontEnd, kComponentEncoder);
  if (encoder == nullptr) return Status::NotFound;
  EncoderDescriptor d{};
  d.typeCode = encoder->descriptor.typeCode;
  d.address = encoder->record.FirstPart1Byte();
  // The encoder's config length is byte 3 of its copied sub-block.
  d.configLength = encoder->subBlock->bytes[3];
  d.config = encoder->subBlock->extraData;
  *out = d;
  return Status::Ok;
}
