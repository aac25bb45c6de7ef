/*
 * Serializes a BoardImage into EEPROM bytes in two stages. Part2 builds each record's sub-block
 * area from the fixed sizes of SubBlockSize. Data puts a 16-byte header and part 1 in front of
 * each part 2. Bytes wraps that data in the "START" marker and an 8-byte header with a checksum,
 * placed at markerOffset in a 0xFF-filled buffer. The optional overrides in RecordLayout and
 * BoardImage take the place of computed lengths, counts, flags and checksum, so the same path can
 * build inconsistent images.
 */
#include "sim/boards/board_image.h"

#include <cstring>

namespace sim {

// The size counts the size byte and the trailing extra-length byte, so a size of 2 has no field
// bytes. kParallelHost and any unlisted bit fall to the default and give 0.
uint8_t SubBlockSize(uint32_t bit) {
  using namespace board_bits;
  switch (bit) {
    case kAvDecoder:
      return 2;
    case kGpioSetup:
      return 4;
    case kVideoDecoder:
      return 12;
    case kAudioDecoder:
      return 4;
    case kDecoderInterrupt:
      return 6;
    case kCrossbar:
      return 4;
    case kTuner:
      return 2;
    case kSecondChip:
      return 2;
    case kThirdChip:
      return 3;
    case kEncoder:
      return 4;
    case kRemoteControl:
      return 3;
    case kDirectBusDevice:
      return 3;
    case kAuxVideoChip:
      return 5;
    case kBoardRegisters:
      return 2;
    default:
      return 0;
  }
}

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

std::vector<uint8_t> Part2(const RecordLayout& r) {
  std::vector<uint8_t> out;
  for (const SubBlockLayout& s : r.subBlocks) {
    // A raw sub-block is copied as given, with no size byte, route table or extra data added.
    if (s.raw) {
      out.insert(out.end(), s.raw->begin(), s.raw->end());
      continue;
    }
    uint8_t size = SubBlockSize(s.bit);
    std::vector<uint8_t> block(size, 0);
    block[0] = size;
    // Fields fill only bytes 1..size-2, and surplus fields are dropped. For a size of 4 the bound
    // is i + 1 < 3, so only fields[0] and fields[1] are written.
    for (size_t i = 0; i < s.fields.size() && i + 1 < size_t(size) - 1; ++i) block[i + 1] = s.fields[i];
    // Byte 1 of a crossbar block is replaced by the route count, one per 3 route bytes, so 6 route
    // bytes give 2 whatever fields[0] held.
    if (s.bit == board_bits::kCrossbar) block[1] = uint8_t(s.routes.size() / 3);
    block[size - 1] = uint8_t(s.extra.size());
    out.insert(out.end(), block.begin(), block.end());
    // The block is followed by its route table and then its extra data, in that order.
    out.insert(out.end(), s.routes.begin(), s.routes.end());
    out.insert(out.end(), s.extra.begin(), s.extra.end());
  }
  out.insert(out.end(), r.part2Tail.begin(), r.part2Tail.end());
  return out;
}

}  // namespace

std::vector<uint8_t> BoardImage::Data() const {
  std::vector<uint8_t> out;
  for (const RecordLayout& r : records) {
    std::vector<uint8_t> part2 = Part2(r);
    // The flags are extraFlags ORed with every sub-block bit, unless r.flags replaces them
    // outright.
    uint32_t flags = r.extraFlags;
    for (const SubBlockLayout& s : r.subBlocks) flags |= s.bit;
    if (r.flags) flags = *r.flags;
    // Header layout: length (default 16), slot, tmRecord, bus, flags as 4 little-endian bytes,
    // typeCode as 2 little-endian bytes, frontEnd, a zero pad, then part-1 length and part-2
    // length.
    out.push_back(r.headerLength.value_or(16));
    out.push_back(r.slot);
    out.push_back(r.tmRecord);
    out.push_back(r.bus);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(flags >> (8 * i)));
    Put16(out, r.typeCode);
    out.push_back(r.frontEnd);
    out.push_back(0);
    Put16(out, uint16_t(r.part1.size()));
    // A part2Length override changes only the declared length. The bytes actually written are
    // still the full part 2.
    Put16(out, r.part2Length.value_or(uint16_t(part2.size())));
    out.insert(out.end(), r.part1.begin(), r.part1.end());
    out.insert(out.end(), part2.begin(), part2.end());
  }
  return out;
}

std::vector<uint8_t> BoardImage::Bytes() const {
  // Every byte not covered by the marker, header and data keeps the 0xFF fill. A blank image is
  // returned as that fill alone.
  std::vector<uint8_t> image(size, 0xFF);
  if (blank) return image;
  std::vector<uint8_t> data = Data();
  uint8_t sum = 0;
  // The checksum is the byte sum of the data modulo 256. checksumDelta is added before truncation,
  // so a delta of 1 on a sum of 0xFF gives 0x00.
  for (uint8_t b : data) sum = uint8_t(sum + b);
  std::vector<uint8_t> out = {'S', 'T', 'A', 'R', 'T'};
  Put16(out, headerLength);
  out.push_back(format);
  out.push_back(0);
  Put16(out, dataLength.value_or(uint16_t(data.size())));
  out.push_back(recordCount.value_or(uint8_t(records.size())));
  out.push_back(uint8_t(sum + checksumDelta));
  out.insert(out.end(), data.begin(), data.end());
  // If markerOffset plus the content overruns size, the buffer grows, so nothing is cut off.
  if (image.size() < markerOffset + out.size()) image.resize(markerOffset + out.size(), 0xFF);
  std::memcpy(image.data() + markerOffset, out.data(), out.size());
  return image;
}

}  // namespace sim
