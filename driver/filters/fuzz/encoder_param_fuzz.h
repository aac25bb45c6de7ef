// Outside input into the encoder filters' parameter sets, through the
// kernel-streaming dispatch of a card whose encoder chip is the recording
// stand-in. One input is one request:
//
//   byte 0      bits 0-1 which filter (program stream, transport stream,
//               audio, video elementary stream); bit 2 close and reopen it
//               instead of a request
//   byte 1      the set, an index into the encoder sets (and two others)
//   byte 2      the id
//   byte 3      the flags, an index into a list of get/set/support
//               combinations
//   byte 4      the chip's and decoder's behaviour for this request: bit 0
//               descriptions refused, bit 1 reads refused, bit 2 writes
//               refused, bit 3 an empty audio list, bit 4 a 525-line
//               standard, bit 5 no standard, bit 6 a list that grows on its
//               second read, bit 7 no power record
//   byte 5      how many of the remaining bytes follow the identifier
//   bytes 6-7   the output length, modulo 16384
//   the rest    the request's bytes, then the data buffer's
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KernelWorld;
class KsFilterHandle;
namespace encoder_bed {
class EncoderParamCard;
}

class EncoderParamFuzz {
 public:
  EncoderParamFuzz();
  ~EncoderParamFuzz();
  EncoderParamFuzz(const EncoderParamFuzz&) = delete;
  EncoderParamFuzz& operator=(const EncoderParamFuzz&) = delete;

  // Aborts on a verifier error.
  void Run(const uint8_t* data, size_t size);
  // Closes the filters and the card: what the kernel or kernel streaming
  // still holds then, empty when nothing.
  std::string Shutdown();

 private:
  void Open(size_t which);

  std::unique_ptr<KernelWorld> world_;
  std::unique_ptr<encoder_bed::EncoderParamCard> card_;
  KsFilterHandle* filters_[4] = {};
};

// The libFuzzer entry.
int RunEncoderParamFuzz(const uint8_t* data, size_t size);
