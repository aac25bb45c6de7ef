// IRegisterDevice: one register-addressed device (a bridge BAR, PCI
// configuration space, an I2C chip, an SPI or PHI slot, an EEPROM image file).
// Chip drivers and the decoder layer's register tables reach hardware only
// through this face.
#pragma once

#include <cstdint>

#include "driver/os/status.h"

// A gate a bus handle opens around its transfers (for example the decoder's
// I2C pass-through). The set-state operation sits in the object's third
// virtual slot, after the two destructor entries.
class IRegisterGate {
 public:
  virtual ~IRegisterGate() = default;
  // state: 1 open, 0 close; reserved is passed as 0; value is the caller's.
  virtual DrvStatus SetState(uint32_t state, uint32_t reserved, uint32_t value) = 0;
};

class IRegisterDevice {
 public:
  // Deleting destructor: every implementation lives in the driver pool.
  virtual ~IRegisterDevice() = default;

  // One register transfer. The sub-address is `subAddressWidth` bytes at
  // `subAddress` (little-endian number); `length` data bytes follow.
  virtual DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                          uint32_t length) = 0;
  virtual DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                         uint32_t length) = 0;

  // After this every transfer answers Status::DeviceGone (the card was
  // surprise-removed).
  virtual DrvStatus Invalidate() = 0;

  // Real only on the bridge's I2C device handles; other implementations
  // answer Status::NotSupported, some of them (an EEPROM image file, the SPI
  // and PHI handles) Status::NullPointer for a null gate.
  virtual DrvStatus AttachGate(IRegisterGate* gate) = 0;
  virtual DrvStatus SetGateState(uint32_t a, uint32_t b, uint32_t value) = 0;
};
