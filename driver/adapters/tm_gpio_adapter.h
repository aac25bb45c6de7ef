// The board GPIO as an encoder chip driver sees it, over the GPIO table a tm
// device hands out (the encoder's GPIO may sit on another device than the
// bridge).
#pragma once

#include <cstdint>

#include "driver/os/decoder_interfaces.h"
#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class CTmGpioAdapter : public CPoolObject, public IGpio {
 public:
  // Takes a GPIO table from the device's CreateGpioLayer; without one every
  // operation answers 17.
  explicit CTmGpioAdapter(tmDeviceCInterface* device);
  // Gives the table back through the device's DestroyGpioLayer.
  ~CTmGpioAdapter() override;
  CTmGpioAdapter(const CTmGpioAdapter&) = delete;
  CTmGpioAdapter& operator=(const CTmGpioAdapter&) = delete;

  DrvStatus WritePin(uint8_t pin, uint8_t level) override;
  DrvStatus ReadPin(uint8_t pin, uint8_t* level) override;
  DrvStatus ReadControl(uint32_t* value) override;
  DrvStatus WriteControlMasked(uint32_t mask, uint32_t value) override;
  DrvStatus WriteOutputsMasked(uint32_t mask, uint32_t value) override;
  DrvStatus ReadInputsMasked(uint32_t mask, uint32_t* value) override;
  // Board set-up records are the bridge's business: accepted and ignored.
  DrvStatus Configure(uint32_t length, const void* records) override;
  DrvStatus Reserved1() override;
  DrvStatus Reserved2() override;
  DrvStatus Reserved3() override;

  tmGpioCInterface* Table() const { return table_; }

 private:
  tmGpioCInterface* table_ = nullptr;
  tmDeviceCInterface* device_;
};
