/*
 * Maps a tuner descriptor's type code to a newly allocated front-end module, wiring in the I2C
 * bus, GPIO, OS services, decoder adapters, registry and decoder registers. The caller owns the
 * result.
 */
#include "driver/adapters/i2c_port.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"
#include "driver/frontend/front_end_module134.h"
#include "driver/frontend/front_end_module135_138.h"
#include "driver/frontend/front_end_module136_139.h"
#include "driver/frontend/front_end_module137.h"
#include "driver/frontend/front_end_module41.h"
#include "driver/frontend/front_end_module48.h"

// One row per module class; every other type code gives none, so a board
// naming it fails its component with 62.
IFrontEndModule* CreateFrontEndModule(const TunerDescriptor* descriptor, CI2cPort* i2c, IGpio* gpio,
                                      COsServices* os, CAudioDecoderAdapter* audio,
                                      CVideoDecoderAdapter* video, COsRegistry* registry,
                                      const tmRegAccessCInterface* decoderRegisters) {
  // Without a descriptor there is no type code, so no module is made.
  if (descriptor == nullptr) return nullptr;
  // A missing port passes a null bus to the module instead of failing here.
  II2cBus* bus = i2c != nullptr ? i2c->BusFace() : nullptr;
  switch (descriptor->typeCode) {
    case 41:
      return new CFrontEndModule41(descriptor, bus, gpio, os, audio, video, registry, decoderRegisters);
    case 48:
      return new CFrontEndModule48(descriptor, bus, gpio, os, audio, video, registry, decoderRegisters);
    case 134:
      // Module 134 takes only the bus, OS services, GPIO and registry, in that order.
      return new CFrontEndModule134(descriptor, bus, os, gpio, registry);
    case 135:
      return new CFrontEndModule135(descriptor, bus, gpio, os, audio, video, registry, decoderRegisters);
    case 136:
      return new CFrontEndModule136(descriptor, bus, gpio, os, audio, video, registry, decoderRegisters);
    case 137:
      // Module 137 gets no registry or decoder adapters.
      return new CFrontEndModule137(descriptor, bus, os, gpio);
    case 138:
      return new CFrontEndModule138(descriptor, bus, gpio, os, audio, video, registry, decoderRegisters);
    case 139:
      return new CFrontEndModule139(descriptor, bus, gpio, os, audio, video, registry, decoderRegisters);
    default:
      // Unknown codes allocate nothing.
      return nullptr;
  }
}
