// The audio HAL's factory: one table per audio component of the board.
#include "driver/decoder/tm_audio.h"
#include "driver/decoder/tm_factory.h"

namespace {
const DebugModuleCell kAudioFactory{"tmDecoderFct_Audio"};
}  // namespace

extern "C" uint32_t tmDecoderFct_Audio(const ComponentDescriptor* component, tmDecoderAudioCInterface** out,
                                       uint32_t fmPath) {
  return tmDecoderFctMakeTable(
      &kAudioFactory, component, out, "Error: tmDecoderHalCst_AudioInit failed",
      [&](tmDecoderAudioCInterface* table) { return tmDecoderHalCst_AudioInit(table, component, fmPath); });
}
