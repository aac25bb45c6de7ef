// The bridge's 32 GPIO pins as the driver's IGpio. Every call holds the GPIO
// lock for its register access (a read-modify-write of the output, select or
// direction word is one locked step).
#pragma once

#include <cstdint>

#include "driver/bridge/register_blocks.h"
#include "driver/os/device_access.h"
#include "driver/os/os_services.h"

// Argument of Configure function 12 (its size).
struct GpioConfiguration {
  uint32_t mask;
  uint32_t value;
  uint32_t select;
};

class CBridgeGpio : public IGpio, public CPoolObject {
 public:
  static constexpr uint32_t kConfigureFunction = sizeof(GpioConfiguration);

  CBridgeGpio(CGpioBlock* block, COsServices* services);
  ~CBridgeGpio() override;

  DrvStatus WritePin(uint8_t pin, uint8_t level) override;
  DrvStatus ReadPin(uint8_t pin, uint8_t* level) override;
  DrvStatus ReadControl(uint32_t* value) override;
  DrvStatus WriteControlMasked(uint32_t mask, uint32_t value) override;
  DrvStatus WriteOutputsMasked(uint32_t mask, uint32_t value) override;
  DrvStatus ReadInputsMasked(uint32_t mask, uint32_t* value) override;
  DrvStatus Configure(uint32_t function, const void* configuration) override;
  DrvStatus Reserved1() override { return Status::NotSupported; }
  DrvStatus Reserved2() override { return Status::NotSupported; }
  DrvStatus Reserved3() override { return Status::NotSupported; }

  DrvStatus WriteSelectMasked(uint32_t mask, uint32_t value);
  DrvStatus SetPowerState(uint32_t state);
  DrvStatus Status() const { return status_; }

 private:
  DrvStatus Masked(CMmioRegister& reg, uint32_t mask, uint32_t value);
  uint32_t ReadLocked(CMmioRegister& reg);

  DrvStatus status_ = Status::NotInitialised;
  uint32_t powerState_ = 0;
  CGpioBlock* block_;
  COsServices* services_;
  COsDelay* delay_ = nullptr;
  COsSpinLock* lock_ = nullptr;
  uint32_t savedDirection_ = 0, savedOutputs_ = 0, savedSelect_ = 0;
};
