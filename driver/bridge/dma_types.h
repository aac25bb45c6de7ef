// What a capture pin, a DMA stream and a DMA channel hand each other: the
// stream format, the buffer descriptor and the channel's buffer layout.
#pragma once

#include <cstdint>

#include "driver/os/kernel_helpers.h"
#include "driver/os/pin_clock.h"

class CDmaPage;

// Stream types (one bit each).
namespace DmaStreamType {
inline constexpr uint32_t Audio = 1;
inline constexpr uint32_t Video = 2;
inline constexpr uint32_t Vbi = 4;
inline constexpr uint32_t TransportStream = 8;
inline constexpr uint32_t TransportStream2 = 16;  // the second transport-stream format
}  // namespace DmaStreamType

// The part of the stream format the channels read (32 bytes; all zero when a
// channel has none stored). Words by channel:
//   video and VBI:     bits per pixel, pixels per line, lines per frame, line
//                      stride (signed), first line, 0
//   transport stream:  bits per unit, bytes per packet, packets per buffer,
//                      line stride
//   audio:             non-zero, non-zero, the audio input's length word
//                      (AI 0x01C), non-zero
// Words 0-3 must be non-zero.
struct DmaChannelFormat {
  uint32_t words[6];
  uint32_t flags;
  uint32_t streamType;

  bool operator==(const DmaChannelFormat&) const = default;
};
static_assert(sizeof(DmaChannelFormat) == 32);

// Video format flags.
namespace DmaFormatFlag {
inline constexpr uint32_t OddField = 0x01;
inline constexpr uint32_t EvenField = 0x02;
inline constexpr uint32_t TwoSlots = 0x04;          // one buffer spans two slots, one per field
inline constexpr uint32_t SpareAsTwoFields = 0x20;  // the spare captures both fields in one table
inline constexpr uint32_t FieldOrder = 0x40;
}  // namespace DmaFormatFlag

// Given by the pin to CDmaStream::Configure.
struct DmaStreamFormat {
  DmaChannelFormat channel;
  CDmaPage* sparePage;  // page table of the spare buffer
  CPinClock* clock;
  CInterruptSync* interruptSync;
  INotifySink* sink;
  uint32_t maxBuffers;  // most buffers the pin will have outstanding, non-zero
  uint32_t reserved;    // 0
};

namespace DmaBufferState {
inline constexpr uint32_t Armed = 0;
inline constexpr uint32_t Completed = 1;
inline constexpr uint32_t Spare = 2;
// Handed back unfilled because the card left the bus.
inline constexpr uint32_t DeviceGone = 3;
}  // namespace DmaBufferState

// One buffer, filled by the pin and copied by value through the stream's
// lists; it owns nothing.
struct DmaBufferDescriptor {
  CDmaPage* firstPage;       // page table, entries 0..511
  CDmaPage* secondPage;      // entries 512 and up, or null
  CDmaPage* extraPage;       // the pin's own; never programmed
  uint32_t pageTableLength;  // bytes: (pages + 1) x 8
  uint32_t firstPageOffset;  // where the buffer starts in its first page
  void* streamPointer;       // the pin's reference
  int64_t timeStamp;         // pin clock at completion (0 when the clock failed)
  uint32_t state;            // DmaBufferState
  uint32_t droppedCount;     // the stream's dropped-slot count at completion
  uint32_t completedCount;   // the stream's completed count at completion
  uint32_t sequence;         // the pin's
  uint32_t* markWord;        // frame-flags word the channel writes, or null
};

// A channel's answer to GetBufferLayout.
struct DmaBufferLayout {
  uint32_t slots;
  uint32_t vector;
};
