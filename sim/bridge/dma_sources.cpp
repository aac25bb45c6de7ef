/*
 * Generates self-describing test content for the simulated captures and checks it back. A line
 * gets a 16-byte header of tag, frame, field and line, followed by a window into a fixed
 * pseudo-random table at an offset those numbers pick. A packet gets a header and its sequence
 * number, then a table window picked by that number. Audio frames carry a running counter. The
 * checkers rebuild the expected bytes with the same generators and compare them, so writers and
 * readers stay in step by construction.
 */
#include "sim/bridge/dma_sources.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {
namespace {

// 8 KB of bytes that never repeat within a line; content is a window into it.
constexpr uint32_t kTable = 8192;
const std::array<uint8_t, kTable>& Table() {
  // Built once on first use by a 32-bit xorshift generator (shifts 13, 17, 5), keeping the top
  // byte of each state.
  static const std::array<uint8_t, kTable> table = [] {
    std::array<uint8_t, kTable> t{};
    uint32_t x = 0x2545F491;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = uint8_t(x >> 24);
    }
    return t;
  }();
  return table;
}

uint32_t LineSeed(uint32_t frame, uint32_t field, uint32_t line) {
  return (frame * 131 + field * 17 + line * 7) % 4096;
}

// Copies in host byte order, and Get32 reads back the same way.
void Put32(uint8_t* out, uint32_t v) {
  std::memcpy(out, &v, 4);
}
uint32_t Get32(const uint8_t* in) {
  uint32_t v;
  std::memcpy(&v, in, 4);
  return v;
}

}  // namespace

void DmaSources::Line(uint8_t* out, uint32_t bytes, uint32_t frame, uint32_t field, uint32_t line) {
  uint8_t header[kLineHeader];
  Put32(header, 0x32595559);  // "YUY2"
  Put32(header + 4, frame);
  Put32(header + 8, field);
  Put32(header + 12, line);
  // A line shorter than the header gets only the first `bytes` header bytes.
  const uint32_t h = std::min(bytes, kLineHeader);
  std::memcpy(out, header, h);
  if (bytes > kLineHeader) {
    // At most 4096 table bytes are copied, and any remainder is 0x80. Example: 5000 bytes gives 16
    // header bytes, 4096 table bytes and 888 bytes of 0x80.
    const uint32_t rest = std::min(bytes - kLineHeader, kTable - 4096);
    std::memcpy(out + kLineHeader, Table().data() + LineSeed(frame, field, line), rest);
    if (bytes - kLineHeader > rest) std::memset(out + kLineHeader + rest, 0x80, bytes - kLineHeader - rest);
  }
}

bool DmaSources::IsLine(const uint8_t* in, uint32_t bytes, uint32_t frame, uint32_t field, uint32_t line) {
  uint8_t expected[8192];
  // The stack buffer caps checkable lines at 8192 bytes, so longer ones report false.
  if (bytes > sizeof expected) return false;
  Line(expected, bytes, frame, field, line);
  return std::memcmp(in, expected, bytes) == 0;
}

bool DmaSources::ReadLine(const uint8_t* in, uint32_t bytes, uint32_t* frame, uint32_t* field,
                          uint32_t* line) {
  if (bytes < kLineHeader || Get32(in) != 0x32595559) return false;
  *frame = Get32(in + 4);
  *field = Get32(in + 8);
  *line = Get32(in + 12);
  return true;
}

void DmaSources::Packet(uint8_t* out, uint64_t number) {
  out[0] = kSync;
  out[1] = uint8_t(kTransportPid >> 8);
  out[2] = uint8_t(kTransportPid);
  out[3] = uint8_t(0x10 | (number & 0xF));  // payload only, continuity counter
  std::memcpy(out + 4, &number, 8);
  // Example: packet 17 has 0x11 in byte 3 and its table window at offset 493. The 176 table bytes
  // from an offset below 4096 stay inside the table.
  std::memcpy(out + 12, Table().data() + (number * 29) % 4096, kPacketSize - 12);
}

bool DmaSources::ReadPacket(const uint8_t* in, uint64_t* number) {
  uint64_t n;
  // The number is taken from the packet itself and the packet is rebuilt, so a wrong sync, PID,
  // counter or payload byte rejects it.
  std::memcpy(&n, in + 4, 8);
  uint8_t expected[kPacketSize];
  Packet(expected, n);
  if (std::memcmp(in, expected, kPacketSize) != 0) return false;
  *number = n;
  return true;
}

void DmaSources::Audio(uint8_t* out, uint32_t frames, uint32_t first) {
  // Example: first 100, frames 2 writes the words 100 and 101.
  for (uint32_t i = 0; i < frames; ++i) Put32(out + 4 * i, first + i);
}

uint32_t DmaSources::AudioFrame(const uint8_t* in) {
  return Get32(in);
}

}  // namespace sim
