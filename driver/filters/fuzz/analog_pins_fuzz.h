// Outside input into the analog capture filter's VBI and audio pins and its
// analog video input pin, through the kernel-streaming dispatch of a card
// whose streams run over fake DMA channels. One input is one request:
//
//   byte 0      bits 0-1 what: 0 a data intersection on a pin, 1 a pin made
//               with a format, run for a few buffers and closed, 2 a tuner-
//               change record into the analog video input pin, 3 a new
//               format on an open, stopped pin; bit 2 which pin (VBI or
//               audio); bits 3-7 for an intersection, the count of ranges
//               the list claims
//   byte 1      for a made pin: the frame extent in 256-byte steps
//               (0: the frame size), the field of its buffers in bit 7
//   bytes 2-3   the output length, modulo 1024 (intersection); the record's
//               length (tuner change)
//   the rest    the ranges, the format or the record
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class KernelWorld;
class KsPinHandle;
struct KsFrame;
namespace vbi_audio_rig {
class Rig;
}

class AnalogPinsFuzz {
 public:
  AnalogPinsFuzz();
  ~AnalogPinsFuzz();
  AnalogPinsFuzz(const AnalogPinsFuzz&) = delete;
  AnalogPinsFuzz& operator=(const AnalogPinsFuzz&) = delete;

  // Aborts on a verifier error.
  void Run(const uint8_t* data, size_t size);
  // Closes the pins, the filter and the card: what the kernel or kernel
  // streaming still holds then, empty when nothing.
  std::string Shutdown();

 private:
  std::unique_ptr<KernelWorld> world_;
  std::unique_ptr<vbi_audio_rig::Rig> rig_;
  static constexpr unsigned long kMaxRecord = 63;  // bytes of a tuner-change record

  std::unique_ptr<KsPinHandle> input_;
  KsFrame* inputFrame_ = nullptr;  // the input pin's one frame, used again
  std::unique_ptr<KsPinHandle> held_[2];
};

int RunAnalogPinsFuzz(const uint8_t* data, size_t size);
