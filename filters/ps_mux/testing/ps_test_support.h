// Test support for the multiplexer engine: an output-buffer pool standing in
// for the filter's allocator, a reader of the packs the engine delivers, and
// builders of minimal coded pictures and audio frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "filters/ps_mux/mce_multiplexer.h"

namespace psmux_test {

// Output buffers handed to the engine. Counts what is outstanding so a test
// can check that every buffer came back, and can run dry on demand.
class TestOutput {
 public:
  explicit TestOutput(std::int32_t bufferSize = 8192);
  ~TestOutput();

  void Attach(CMceMultiplexer* mux);

  // Buffers the pool will still hand out (negative: unlimited).
  void SetAvailable(int count) { available_ = count; }
  // At most this many buffers out at once, as with the filter's allocator
  // (negative: unlimited). The filter's request waits for a free buffer; here
  // it fails, so a test sees where the filter would wait for ever.
  void SetPoolSize(int count) { poolSize_ = count; }
  int MaxOutstanding() const { return maxOutstanding_; }
  void SetBufferSize(std::int32_t size) { bufferSize_ = size; }
  // Keep the bytes of every delivered pack (default) or only their summaries.
  void SetKeepBytes(bool keep) { keepBytes_ = keep; }

  int Outstanding() const { return outstanding_; }
  const std::vector<std::vector<std::uint8_t>>& Delivered() const { return delivered_; }
  std::size_t DeliveredCount() const { return deliveredCount_; }
  const std::vector<std::uint8_t>& Stream() const { return stream_; }
  // Called with every delivered pack.
  void SetObserver(void (*observer)(const std::uint8_t* data, std::size_t length, void* context),
                   void* context) {
    observer_ = observer;
    observerContext_ = context;
  }

 private:
  class Sample;
  static IMuxOutputSample* GetBuffer(void* context);
  static void Deliver(IMuxOutputSample* sample, void* context);

  std::int32_t bufferSize_;
  int available_ = -1;
  int poolSize_ = -1;
  int outstanding_ = 0;
  int maxOutstanding_ = 0;
  bool keepBytes_ = true;
  std::size_t deliveredCount_ = 0;
  std::vector<std::vector<std::uint8_t>> delivered_;
  std::vector<std::uint8_t> stream_;
  std::vector<std::unique_ptr<Sample>> free_;
  void (*observer_)(const std::uint8_t*, std::size_t, void*) = nullptr;
  void* observerContext_ = nullptr;
};

// One pack as a reader sees it.
struct ParsedPack {
  bool valid = false;
  std::int64_t scr = -1;  // 27 MHz units
  std::uint32_t muxRate = 0;
  bool systemHeader = false;
  int streamId = -1;  // of the PES packet, or 0xBE for a padding-only pack
  int ptsDtsFlags = 0;
  std::int64_t pts = -1;  // 90 kHz units
  std::int64_t dts = -1;
  int headerDataLength = 0;
  std::size_t pesHeaderBytes = 0;
  std::size_t payloadOffset = 0;
  std::size_t payloadBytes = 0;
  std::size_t paddingPacketBytes = 0;  // whole padding packet after the PES packet
  std::size_t totalBytes = 0;
};

ParsedPack ParsePack(const std::uint8_t* data, std::size_t length);
inline ParsedPack ParsePack(const std::vector<std::uint8_t>& bytes) {
  return ParsePack(bytes.data(), bytes.size());
}

// A coded picture: optional GOP header, picture header with the temporal
// reference and coding type, then filler that holds no start code.
std::vector<std::uint8_t> MakePicture(int codingType, int temporalReference, std::size_t totalBytes,
                                      bool gopHeader = false);
// An MPEG-1 audio frame: header (layer 1 or 2, 48 kHz) and filler.
std::vector<std::uint8_t> MakeAudioFrame(int layer, std::size_t totalBytes);

}  // namespace psmux_test
