// The AF9013 of front-end module 138 behind IDemodulator: acquisition, lock,
// signal figures and statistics over the register functions of af9013.h,
// with the IF of each bandwidth from the settings "Afa9013_6M_IF_FREQ",
// "Afa9013_7M_IF_FREQ" and "Afa9013_8M_IF_FREQ". The module downloads the
// firmware, initialises the chip and selects bandwidths through the same
// context (Context(), Bus(), Address()).
#pragma once

#include <cstdint>

#include "driver/frontend/chip_register_io.h"
#include "driver/frontend/demodulator.h"
#include "driver/os/device_access.h"

class COsDelay;
class COsRegistry;

class CAf9013Demod : public IDemodulator {
 public:
  static constexpr uint32_t kDefaultIf6 = 3'250'000;
  static constexpr uint32_t kDefaultIf7 = 3'800'000;
  static constexpr uint32_t kDefaultIf8 = 4'300'000;
  static constexpr uint32_t kInversion = 1;  // the TDA18271 in front inverts the spectrum

  // Without a context (no memory) every operation answers 40.
  CAf9013Demod(COsDelay* delay, II2cBus* bus, uint8_t address, COsRegistry* registry);
  ~CAf9013Demod() override;
  CAf9013Demod(const CAf9013Demod&) = delete;
  CAf9013Demod& operator=(const CAf9013Demod&) = delete;

  DrvStatus StartAcquisition() override;
  DrvStatus GetLock(uint32_t* locked) override;
  DrvStatus GetSignal(uint32_t flag, uint32_t which, uint32_t* out) override;
  DrvStatus GetBandwidth(uint32_t* mhz) override;
  DrvStatus GetStatistics(uint32_t* errorBits, uint32_t* bitCount, uint16_t* abortCount, uint16_t* quality,
                          uint16_t* strength) override;
  DrvStatus SetIfFrequency(uint32_t hz) override;
  DrvStatus GetIfFrequency(uint32_t* hz) override;

  // Programs the channel of `mhz` with its IF unless it is the current one
  // (`force` programs it anyway). A bandwidth whose set-up failed is not
  // remembered, so the next request sets it up again.
  DrvStatus SelectBandwidth(uint32_t mhz, uint32_t force);

  CChipRegisterIo* Context() const { return io_; }
  II2cBus* Bus() const { return bus_; }
  uint8_t Address() const { return address_; }
  // The IF used for a bandwidth: 7 and 8 their own, any other the 6 MHz one.
  uint32_t IfOfBandwidth(uint32_t mhz) const { return mhz == 7 ? if7_ : mhz == 8 ? if8_ : if6_; }

 private:
  uint32_t& IfSlot(uint32_t mhz) { return mhz == 7 ? if7_ : mhz == 8 ? if8_ : if6_; }

  CChipRegisterIo* io_ = nullptr;
  II2cBus* bus_;
  uint8_t address_;
  COsRegistry* registry_;
  uint32_t bandwidth_ = 0;
  uint32_t if6_ = kDefaultIf6;
  uint32_t if7_ = kDefaultIf7;
  uint32_t if8_ = kDefaultIf8;
};
