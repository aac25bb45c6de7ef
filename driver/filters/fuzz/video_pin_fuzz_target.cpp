// libFuzzer target: outside input into the video capture pin (see video_pin_fuzz.h).
#include "driver/filters/fuzz/video_pin_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunVideoPinFuzz(data, size);
}
