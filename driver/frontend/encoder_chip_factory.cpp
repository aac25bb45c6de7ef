#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/encoder_chip_type0.h"
#include "driver/frontend/encoder_chip_type5.h"

// One row per encoder variant; a chip that did not answer its probe, or whose
// construction failed, is no encoder, and bring-up goes on without one.
IEncoderChip* CreateEncoderChip(void*, const EncoderDescriptor* descriptor, II2cBus* bus, IGpio* gpio, void*,
                                COsServices* os) {
  if (descriptor == nullptr) return nullptr;
  switch (descriptor->typeCode) {
    case 0: {
      auto* chip = new CEncoderChipType0(descriptor, bus, gpio, os);
      if (chip != nullptr && !chip->Initialised()) {
        delete chip;
        chip = nullptr;
      }
      return chip;
    }
    case 5: {
      auto* chip = new CEncoderChipType5(descriptor, bus, gpio, os);
      if (chip != nullptr && chip->ConstructionStatus() != Status::Ok) {
        delete chip;
        chip = nullptr;
      }
      return chip;
    }
    default:
      return nullptr;
  }
}
