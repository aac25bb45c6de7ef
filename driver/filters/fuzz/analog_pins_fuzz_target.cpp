// libFuzzer target: outside input into the analog capture filter's VBI,
// audio and analog video input pins (see analog_pins_fuzz.h).
#include "driver/filters/fuzz/analog_pins_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunAnalogPinsFuzz(data, size);
}
