// libFuzzer target: outside requests into the encoder filters' parameter
// sets (see encoder_param_fuzz.h).
#include "driver/filters/fuzz/encoder_param_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunEncoderParamFuzz(data, size);
}
