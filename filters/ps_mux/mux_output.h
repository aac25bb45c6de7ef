// How the engine borrows output buffers from the filter and hands finished
// packs back. The filter wraps its media samples in this interface; the
// engine stays free of platform headers.
#pragma once

#include <cstdint>

class IMuxOutputSample {
 public:
  virtual std::uint8_t* GetPointer() = 0;
  virtual std::int32_t GetSize() = 0;
  virtual void SetActualDataLength(std::int32_t length) = 0;
  // Drops the reference the engine was given with the sample.
  virtual void Release() = 0;

 protected:
  ~IMuxOutputSample() = default;
};

// A sample with one reference for the engine, or null when none is available.
using MuxGetBufferCallback = IMuxOutputSample* (*)(void* context);
// Hands a finished pack downstream; the engine releases its reference after.
using MuxDeliverCallback = void (*)(IMuxOutputSample* sample, void* context);
