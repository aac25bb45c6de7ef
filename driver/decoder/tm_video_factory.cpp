// The video decoder's factory: the video HAL's table over the board's video
// decoder component (its 44-byte configuration), with the power, input and
// output entries.
#include "driver/decoder/tm_factory.h"
#include "driver/decoder/tm_video.h"

namespace {
const DebugModuleCell kVideoFactory{"tmDecoderFct_Video"};
}  // namespace

extern "C" uint32_t tmDecoderFct_Video(const ComponentDescriptor* component, tmDecoderVideoCInterface** out) {
  return tmDecoderFctMakeTable(
      &kVideoFactory, component, out, "Error: tmDecoderHalCst_VideoDecoderInit failed",
      [&](tmDecoderVideoCInterface* table) {
        // The configuration is read whole: a shorter one is refused.
        if (tmDecoderFctDeviceType(component) < sizeof(tmDecoderHalCst_VideoConfiguration))
          return TmStatus::NullPointer;
        uint32_t result = tmDecoderHalCst_VideoDecoderInit(table, component->extraData);
        if (result != TmStatus::Ok) return result;
        table->GetPowerState = tmDecoderHalCst_VideoGetPowerState;
        table->SetPowerState = tmDecoderHalCst_VideoSetPowerState;
        table->GetInput = tmDecoderHalCst_VideoGetInput;
        table->SetInput = tmDecoderHalCst_VideoSetInput;
        table->EnableOutput = tmDecoderHalCst_VideoEnableOutput;
        table->SetOutputFormat = tmDecoderHalCst_VideoSetOutputFormat;
        return TmStatus::Ok;
      });
}
