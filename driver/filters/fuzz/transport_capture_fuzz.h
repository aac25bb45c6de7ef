// Outside input into the transport-stream capture filter of a card whose
// front end runs on the recording module and a fake transport-stream channel
// under the real DMA stream. One input is a series of operations, each a
// code byte and its arguments:
//
//   0 / 1  a property request on the output pin / the filter:
//          set index, id, flags index, output length (2 bytes, modulo
//          1024), request extra length n, n bytes, data length m, m bytes
//   2      a new pin: pin id (modulo 3), format length n (0: the output
//          pin's own format), n bytes
//   3      a state change: the state (modulo 4; other values reach the pin
//          as connection-state properties, operation 0)
//   4      a frame queued: extent index, page offset (in 16-byte steps)
//   5      the hardware fills 1..4 slots, then 0..31 ms pass
//   6      a master clock assigned (odd) or taken away (even)
//   7      0..255 ms pass
//
// Every pin is closed at the end of an input; nothing may be left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class KernelWorld;
namespace transport_bed {
class TransportCard;
}
class KsFilterHandle;
class KsPinHandle;

class TransportCaptureFuzz {
 public:
  TransportCaptureFuzz();
  ~TransportCaptureFuzz();
  TransportCaptureFuzz(const TransportCaptureFuzz&) = delete;
  TransportCaptureFuzz& operator=(const TransportCaptureFuzz&) = delete;

  // Aborts on a verifier error.
  void Run(const uint8_t* data, size_t size);
  // Closes the filter and the card: what the kernel or kernel streaming
  // still holds then, empty when nothing.
  std::string Shutdown();

 private:
  std::unique_ptr<KernelWorld> world_;
  std::unique_ptr<transport_bed::TransportCard> card_;
  KsFilterHandle* filter_ = nullptr;
};

int RunTransportCaptureFuzz(const uint8_t* data, size_t size);
