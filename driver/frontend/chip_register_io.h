// The small context that register-level chip functions receive: the owner's
// delay object and, for the chips that keep them here, the bus, the chip's
// address, the tuner variant and the last statistics figures. The AF9013
// functions take bus and address as arguments of every call and use only the
// delay, the variant and the figures; the 3304 functions use bus and address
// from here.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"

class COsDelay;
class II2cBus;

// Tuner variants of the AF9013 initialisation tables.
inline constexpr uint32_t kAf9013VariantSiliconTuner = 0;  // front-end module 134
inline constexpr uint32_t kAf9013VariantTda18271 = 1;      // front-end module 138

class CChipRegisterIo : public CPoolObject {
 public:
  CChipRegisterIo(COsDelay* delay, II2cBus* bus, uint8_t address, uint32_t tunerVariant)
      : delay(delay), bus(bus), address(address), tunerVariant(tunerVariant) {}
  virtual ~CChipRegisterIo() = default;
  CChipRegisterIo(const CChipRegisterIo&) = delete;
  CChipRegisterIo& operator=(const CChipRegisterIo&) = delete;

  COsDelay* delay;  // not owned
  II2cBus* bus;     // not owned
  uint8_t address;
  uint32_t tunerVariant;

  // The figures of the last measurement window, answered again while the
  // chip has no new one (zeros before the first).
  uint32_t keptErrorBits = 0;
  uint32_t keptBitCount = 0;
  uint16_t keptAbortCount = 0;
  uint16_t keptQuality = 0;
  uint16_t keptStrength = 0;
};
