// The remote-control HAL's factory: one table per remote-control component.
#include "driver/decoder/tm_clock.h"
#include "driver/decoder/tm_factory.h"
#include "driver/decoder/tm_rc.h"

namespace {
const DebugModuleCell kRcFactory{"tmDecoderFct_RC"};
// Both clock selects are 1, passed to Init as the receiver's and the transmitter's.
constexpr uint8_t kReceiverClock = 1, kTransmitterClock = 1;
}  // namespace

// A null descriptor or out pointer returns 40; a type code other than 1 returns 19 and leaves *out
// null.
extern "C" uint32_t tmDecoderFct_RC(const ComponentDescriptor* component, tmDecoderRcCInterface** out) {
  return tmDecoderFctMakeTable(
      &kRcFactory, component, out, "Error: tmDecoderHalCstRC_Init failed", [](tmDecoderRcCInterface* table) {
        // The variant is always 32110, one of the two that Init accepts.
        return tmDecoderHalCstRC_Init(table, kClockVariant32110, kReceiverClock, kTransmitterClock);
      });
}
