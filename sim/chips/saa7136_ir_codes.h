// Infrared frames as the SAA7136's receiver samples the IR line: one sample
// per half-bit of the bi-phase codes (RC5, RC6) and per 562.5 us step of NEC,
// 1 while the carrier is on. A frame starts with the first sample that sees
// the carrier and ends with its last bit (a final half-bit without carrier
// included); the idle line after it belongs to the receiver, not to the
// frame.
//
// - RC5 (14 bits, Manchester with 1 = off-on): start bits 1 1, the toggle,
//   5 system bits, 6 command bits, most significant first. The first half of
//   the first start bit is idle, so a frame has 27 samples.
// - RC6 (Manchester with 1 = on-off): a leader of six carrier samples and two
//   idle ones, start bit 1, three mode bits, the trailer bit at double
//   length, then the fields of the mode: mode 0 has an 8-bit address and an
//   8-bit command (52 samples); mode 6 (RC6A, trailer 0) a customer field
//   of 16 bits whose first bit is 1 or of 8 bits whose first is 0, then an
//   information field of the length the remote uses.
// - NEC: a 16-sample burst and 4 idle samples, 32 bits (each byte least
//   significant bit first, 0 = on-off, 1 = on-off-off), a closing carrier
//   sample; a repeat frame is the burst, 2 idle samples and one carrier
//   sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::ir {

enum class Family : uint8_t {
  Any,  // no sampling requirement (a raw or looped-back frame)
  Rc5,
  Rc6,
  Nec,
};

struct Frame {
  Family family = Family::Any;
  std::vector<uint8_t> samples;  // 0 or 1 each
};

Frame Rc5(bool toggle, uint32_t system, uint32_t command);
Frame Rc6Mode0(bool trailer, uint32_t address, uint32_t command);
// RC6A: `customerBits` 16 (first bit 1) or 8 (first bit 0).
Frame Rc6A(uint32_t customer, uint32_t customerBits, uint32_t information, uint32_t informationBits);
// The four bytes as they go out (address, its complement, command, its
// complement for a plain NEC remote).
Frame Nec(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
Frame NecRepeat();

// Samples packed most significant bit first, `bytes` long (zero samples
// after the frame).
std::vector<uint8_t> Pack(const std::vector<uint8_t>& samples, size_t bytes);
// The inverse: the first `count` samples of packed bytes.
std::vector<uint8_t> Unpack(const std::vector<uint8_t>& bytes, size_t count);

}  // namespace sim::ir
