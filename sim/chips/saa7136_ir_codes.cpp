/*
 * Builds each protocol's sample sequence by appending half-bit or step samples to a vector through
 * small helpers, then tags the sequence with its family. Bi-phase bits go out most significant
 * first, with RC5 sending a 1 as off-on and RC6 sending a 1 as on-off. NEC encodes each bit by the
 * length of its idle gap, least significant bit first. Pack and Unpack convert between vectors of
 * one sample per byte and the receiver's packed bytes, most significant bit first.
 */
#include "sim/chips/saa7136_ir_codes.h"

namespace sim::ir {

namespace {

void Put(std::vector<uint8_t>& s, std::initializer_list<uint8_t> samples) {
  s.insert(s.end(), samples);
}

// Bi-phase bits, most significant first.
void Rc5Bits(std::vector<uint8_t>& s, uint32_t value, uint32_t bits) {
  // The index counts down from bits - 1 to 0. Bits of value above `bits` are ignored, and bits 0
  // emits nothing.
  for (uint32_t i = bits; i-- > 0;) {
    if ((value >> i) & 1)
      Put(s, {0, 1});
    else
      Put(s, {1, 0});
  }
}

void Rc6Bits(std::vector<uint8_t>& s, uint32_t value, uint32_t bits) {
  for (uint32_t i = bits; i-- > 0;) {
    if ((value >> i) & 1)
      Put(s, {1, 0});
    else
      Put(s, {0, 1});
  }
}

// Always 20 samples: 8 of leader, 2 for the start bit, 6 for the mode and 4 for the double-length
// trailer, so mode 0 frames come to 20 + 32 = 52.
void Rc6Header(std::vector<uint8_t>& s, uint32_t mode, bool trailer) {
  Put(s, {1, 1, 1, 1, 1, 1, 0, 0});  // leader
  Rc6Bits(s, 1, 1);                  // start bit
  Rc6Bits(s, mode, 3);
  if (trailer)
    Put(s, {1, 1, 0, 0});
  else
    Put(s, {0, 0, 1, 1});
}

Frame Finish(Family family, std::vector<uint8_t> s) {
  return {family, std::move(s)};
}

void NecByte(std::vector<uint8_t>& s, uint8_t byte) {
  for (uint32_t i = 0; i < 8; ++i) {
    // A 1 bit is one sample longer than a 0 bit, so a NEC frame's length depends on how many 1
    // bits the four bytes hold.
    if ((byte >> i) & 1)
      Put(s, {1, 0, 0});
    else
      Put(s, {1, 0});
  }
}

void NecBurst(std::vector<uint8_t>& s) {
  s.insert(s.end(), 16, 1);
}

}  // namespace

Frame Rc5(bool toggle, uint32_t system, uint32_t command) {
  // One sample plus 13 bits of 2 samples each gives the 27 samples of every RC5 frame.
  std::vector<uint8_t> s{1};  // second half of the first start bit
  Rc5Bits(s, 1, 1);
  Rc5Bits(s, toggle ? 1 : 0, 1);
  Rc5Bits(s, system, 5);
  Rc5Bits(s, command, 6);
  return Finish(Family::Rc5, std::move(s));
}

Frame Rc6Mode0(bool trailer, uint32_t address, uint32_t command) {
  std::vector<uint8_t> s;
  Rc6Header(s, 0, trailer);
  Rc6Bits(s, address, 8);
  Rc6Bits(s, command, 8);
  return Finish(Family::Rc6, std::move(s));
}

Frame Rc6A(uint32_t customer, uint32_t customerBits, uint32_t information, uint32_t informationBits) {
  std::vector<uint8_t> s;
  Rc6Header(s, 6, false);
  Rc6Bits(s, customer, customerBits);
  Rc6Bits(s, information, informationBits);
  return Finish(Family::Rc6, std::move(s));
}

Frame Nec(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  std::vector<uint8_t> s;
  NecBurst(s);
  Put(s, {0, 0, 0, 0});
  for (uint8_t b : {b0, b1, b2, b3}) NecByte(s, b);
  Put(s, {1});
  return Finish(Family::Nec, std::move(s));
}

Frame NecRepeat() {
  std::vector<uint8_t> s;
  NecBurst(s);
  Put(s, {0, 0, 1});
  return Finish(Family::Nec, std::move(s));
}

std::vector<uint8_t> Pack(const std::vector<uint8_t>& samples, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  // Samples past bytes * 8 are dropped; for example, the leader 1 1 1 1 1 1 0 0 packs to 0xFC.
  for (size_t i = 0; i < samples.size() && i / 8 < bytes; ++i)
    if (samples[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
  return out;
}

std::vector<uint8_t> Unpack(const std::vector<uint8_t>& bytes, size_t count) {
  std::vector<uint8_t> out;
  // Stops at count or at the end of the bytes, whichever comes first, so a short byte vector
  // yields fewer than count samples.
  for (size_t i = 0; i < count && i / 8 < bytes.size(); ++i) out.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
  return out;
}

}  // namespace sim::ir
