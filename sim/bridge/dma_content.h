// What the card's ports capture when the card carries content rather than
// numbered test lines: the pictures, VBI lines, sound and transport packets
// of whatever its inputs are tuned or routed to, at that source's rates. The
// DMA engine asks for them slot by slot; an implementation (sim/sources)
// decides what each port sees. All calls come from the engine's events, in
// virtual-time order.
#pragma once

#include <cstdint>

#include "sim/bridge/card_host.h"

namespace sim {

class IDmaContent {
 public:
  virtual ~IDmaContent() = default;

  // Video port `port` (0, 1; the transport ports in video mode are 2..5):
  // the length of field number `field` (counted from the start of capture).
  virtual SimTime FieldPeriod(uint32_t port, uint64_t field) = 0;
  // Field `field` begins: a chance to see what the port is routed to now.
  virtual void BeginField(uint32_t port, uint64_t field) = 0;
  // Line `line` of the field (`lines` in all) as `bytes` bytes of YUY2.
  virtual void VideoLine(uint32_t port, uint64_t field, uint32_t line, uint32_t lines, uint8_t* out,
                         uint32_t bytes) = 0;
  // Raw VBI line `line` (counted from the first captured) of the field.
  virtual void VbiLine(uint32_t port, uint64_t field, uint32_t line, uint8_t* out, uint32_t bytes) = 0;

  // Transport port `port` (0..3): its bit rate now, and its next packet.
  virtual uint64_t TransportBitRate(uint32_t port) = 0;
  virtual void TransportPacket(uint32_t port, uint8_t* out) = 0;

  // Audio input `input` (0, 1): its frame rate, and `frames` 16-bit stereo
  // frames from frame `first` (counted from the start of capture).
  virtual uint32_t AudioRate(uint32_t input) = 0;
  virtual void AudioFrames(uint32_t input, uint64_t first, uint32_t frames, uint8_t* out) = 0;
};

}  // namespace sim
