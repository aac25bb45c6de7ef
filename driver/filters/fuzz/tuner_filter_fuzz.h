// Outside input into the crossbar, analog tuner, TV audio and BDA tuner
// filters, through the kernel-streaming dispatch of a card whose front end
// runs on the recording stand-ins. One input is one request:
//
//   byte 0      bits 0-1 what: 0 property, 1 method, 2 close and reopen the
//               filter; bits 2-7 which open filter of the kind
//   byte 1      the set, an index into the kind's list of sets
//   byte 2      the id
//   byte 3      the flags, an index into a list of get/set/support/topology
//               combinations
//   byte 4      the node (topology requests)
//   byte 5      how many of the remaining bytes follow the identifier (and
//               the node) in the request
//   bytes 6-7   the output length, modulo 1024
//   the rest    the request's bytes, then the data buffer's
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KernelWorld;
namespace tuner_bed {
class TunerCard;
}
class KsFilterHandle;

enum class TunerFuzzKind { Crossbar, AnalogTuner, TvAudio, BdaTuner };

class TunerFilterFuzz {
 public:
  explicit TunerFilterFuzz(TunerFuzzKind kind);
  ~TunerFilterFuzz();
  TunerFilterFuzz(const TunerFilterFuzz&) = delete;
  TunerFilterFuzz& operator=(const TunerFilterFuzz&) = delete;

  // Aborts on a verifier error.
  void Run(const uint8_t* data, size_t size);
  // Closes the filters and the card: what the kernel or kernel streaming
  // still holds then, empty when nothing.
  std::string Shutdown();

 private:
  void OpenAll();

  TunerFuzzKind kind_;
  std::unique_ptr<KernelWorld> world_;
  std::unique_ptr<tuner_bed::TunerCard> card_;
  std::vector<KsFilterHandle*> filters_;
};

// The libFuzzer entry of each target.
int RunTunerFilterFuzz(TunerFuzzKind kind, const uint8_t* data, size_t size);
