// PLACEHOLDER VALUES. The frequency of the reference clock that reaches the
// SAA7136's infrared receiver and transmitter, which their dividers count
// down to the protocols' sample clocks. No figure for this clock is known
// here, and the decoder device gives none, only its clock variant. Taken to
// be the crystal the clock variant names (32110: 32.110 MHz; 0x6000 = 24576:
// 24.576 MHz); a real chip's figure (its data sheet, or a scope on a working
// board) must replace it before the driver meets one. The simulated chip
// keeps its own copy (sim/chips/saa7136_ir.h, its crystal); tm_rc_test.cpp
// holds the two equal, so a correction made here must be made there too.
//
// Plain constants only: no driver object.
#pragma once

#include <cstdint>

namespace saa7136_placeholder {

inline constexpr uint32_t kIrReferenceHz32110 = 32'110'000;
inline constexpr uint32_t kIrReferenceHz6000 = 24'576'000;

// The IR reference clock in Hz for a decoder of this clock variant (32110 or
// 0x6000; anything else is taken as 32110, the remote-control HAL's own).
inline constexpr uint32_t IrReferenceHz(uint32_t clockVariant) {
  return clockVariant == 0x6000 ? kIrReferenceHz6000 : kIrReferenceHz32110;
}

}  // namespace saa7136_placeholder
