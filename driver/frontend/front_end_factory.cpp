#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"

// No module or chip class exists yet: every type code gives none, so a board
// naming one fails its component with 62 (front end) or goes on without an
// encoder.
IFrontEndModule* CreateFrontEndModule(const TunerDescriptor*, CI2cPort*, IGpio*, COsServices*,
                                      CAudioDecoderAdapter*, CVideoDecoderAdapter*, COsRegistry*,
                                      const tmRegAccessCInterface*) {
  return nullptr;
}

IEncoderChip* CreateEncoderChip(void*, const EncoderDescriptor*, II2cBus*, IGpio*, void*, COsServices*) {
  return nullptr;
}
