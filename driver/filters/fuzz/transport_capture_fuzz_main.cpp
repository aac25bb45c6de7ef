// libFuzzer target: outside input into the transport-stream capture filter
// (see transport_capture_fuzz.h).
#include "driver/filters/fuzz/transport_capture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunTransportCaptureFuzz(data, size);
}
