// Outside input into the analog capture filter's video capture pin, through
// the kernel-streaming dispatch of a card whose DMA stream runs over a fake
// video channel. One input is one step:
//
//   byte 0      what (mod 6): 0 a data intersection on the filter with the
//               rest as the caller's range; 1 create the pin with the rest as
//               its format (closing the open one); 2 set the rest as the
//               pin's format; 3 change the pin's state; 4 queue a frame and
//               let the channel fill slots; 5 close the pin
//   byte 1      intersection: the filter's selected standard (index); state:
//               the state (mod 4); frame: its page offset / 16
//   bytes 2-5   frame: its extent (little endian, below 4.5 MB)
//   byte 6      frame: slots the channel fills (mod 8); intersection: the
//               output length / 2
//   byte 7      unused
//   the rest    the range or format
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class KernelWorld;
class KsPinHandle;
namespace video_bed {
class Bed;
}

class VideoPinFuzz {
 public:
  VideoPinFuzz();
  ~VideoPinFuzz();
  VideoPinFuzz(const VideoPinFuzz&) = delete;
  VideoPinFuzz& operator=(const VideoPinFuzz&) = delete;

  // Aborts on a verifier error.
  void Run(const uint8_t* data, size_t size);
  // Closes the pin, the filter and the card: what the kernel or kernel
  // streaming still holds then, empty when nothing.
  std::string Shutdown();

  // What the inputs so far achieved: pins made, frames delivered,
  // intersections answered.
  uint32_t pinsMade = 0;
  uint32_t framesDelivered = 0;
  uint32_t intersections = 0;

 private:
  void ClosePin();

  std::unique_ptr<KernelWorld> world_;
  std::unique_ptr<video_bed::Bed> bed_;
  KsPinHandle* pin_ = nullptr;
  uint32_t frames_ = 0;
};

int RunVideoPinFuzz(const uint8_t* data, size_t size);
