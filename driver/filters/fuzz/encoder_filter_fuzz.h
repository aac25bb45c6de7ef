// Outside input into one encoder filter kind (program stream, transport
// stream, audio or video elementary stream) through the kernel-streaming
// dispatch of a card whose front end runs on the recording encoder chip,
// video adapter and bridge (testing/encoder_rig). One input is one step:
//
//   byte 0      what: 0 filter property, 1 output pin property, 2 create the
//               output pin (the rest is its format; none: the kind's own),
//               3 set the pin's format (the rest), 4 pin state (byte 1 mod
//               4), 5 queue frames (byte 1 mod 8 of them, byte 2 x 188
//               bytes short of a transfer), 6 the hardware completes byte 1
//               mod 8 slots, 7 decoder event 1, 8 close the pin, 9 close and
//               reopen the filter
//   byte 1      the set: 0 pin, 1 connection, 2 topology, 3 an unknown set,
//               4 on the filter's own sets (modulo their count)
//   byte 2      the id
//   byte 3      the flags, an index into get/set/support combinations
//   bytes 4-5   the output length, modulo 4096
//   bytes 6-7   how many of the remaining bytes follow the identifier in the
//               request
//   the rest    the request's bytes, then the data buffer's
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class KernelWorld;
class KsFilterHandle;
class KsPinHandle;
namespace encoder_test {
class EncoderRig;
}

class EncoderFilterFuzz {
 public:
  explicit EncoderFilterFuzz(uint32_t streamKind);
  ~EncoderFilterFuzz();
  EncoderFilterFuzz(const EncoderFilterFuzz&) = delete;
  EncoderFilterFuzz& operator=(const EncoderFilterFuzz&) = delete;

  // Aborts on a verifier error.
  void Run(const uint8_t* data, size_t size);
  // Closes the pin, the filter and the card: what the kernel or kernel
  // streaming still holds then, empty when nothing.
  std::string Shutdown();

 private:
  void Reopen();

  uint32_t kind_;
  std::unique_ptr<KernelWorld> world_;
  std::unique_ptr<encoder_test::EncoderRig> rig_;
  std::unique_ptr<KsFilterHandle> filter_;
  std::unique_ptr<KsPinHandle> pin_;
  uint32_t frames_ = 0;
};

// The libFuzzer entry of each target.
int RunEncoderFilterFuzz(uint32_t streamKind, const uint8_t* data, size_t size);
