// libFuzzer target: outside requests into the bda tuner filter (see tuner_filter_fuzz.h).
#include "driver/filters/fuzz/tuner_filter_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunTunerFilterFuzz(TunerFuzzKind::BdaTuner, data, size);
}
