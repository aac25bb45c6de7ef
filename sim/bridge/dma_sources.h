// What the simulated ports capture: test content that says where it came
// from, so a reader can tell a misplaced, torn or repeated piece at once.
//
//   video line (YUY2):  frame, field and line numbers in the first 16 bytes,
//                       then bytes from a fixed table at an offset those
//                       numbers decide;
//   raw VBI line:       the same layout (1440 samples a line);
//   transport packet:   188 bytes: sync 0x47, PID, a continuity counter, the
//                       packet's number in the stream, then table bytes;
//   audio:              16-bit stereo frames carrying a running frame counter
//                       (low half left, high half right).
#pragma once

#include <cstdint>

namespace sim {

struct DmaSources {
  static constexpr uint32_t kLineHeader = 16;
  static constexpr uint32_t kPacketSize = 188;
  static constexpr uint8_t kSync = 0x47;
  static constexpr uint16_t kTransportPid = 0x100;

  // A captured line (video or VBI) of `bytes` bytes.
  static void Line(uint8_t* out, uint32_t bytes, uint32_t frame, uint32_t field, uint32_t line);
  // True when `in` is exactly what Line wrote for these numbers.
  static bool IsLine(const uint8_t* in, uint32_t bytes, uint32_t frame, uint32_t field, uint32_t line);
  // The numbers a line carries (false when it is too short to carry them).
  static bool ReadLine(const uint8_t* in, uint32_t bytes, uint32_t* frame, uint32_t* field, uint32_t* line);

  // Packet `number` of the stream (continuity counter = number mod 16).
  static void Packet(uint8_t* out, uint64_t number);
  // Its number, or false when the packet is not exactly one Packet wrote.
  static bool ReadPacket(const uint8_t* in, uint64_t* number);

  // `frames` stereo frames from frame `first` on.
  static void Audio(uint8_t* out, uint32_t frames, uint32_t first);
  static uint32_t AudioFrame(const uint8_t* in);
};

}  // namespace sim
