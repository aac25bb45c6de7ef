// libFuzzer target: outside input into the PS encoder filter and its pin (see encoder_filter_fuzz.h).
#include "driver/filters/encoder_filter.h"
#include "driver/filters/fuzz/encoder_filter_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunEncoderFilterFuzz(EncoderStreamKind::Ps, data, size);
}
