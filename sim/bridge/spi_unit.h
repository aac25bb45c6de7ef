// The bridge's serial (SPI-style) master. Writing the data register (0x008)
// shifts one byte out to every device whose chip select is active and the
// answer in; the status register (0x004) then shows bit 7 (byte done) until
// the next byte. Chip selects are GPIO pins: a device is selected while its
// pin shows its active level.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bridge/card_host.h"
#include "sim/bridge/gpio_unit.h"
#include "sim/bridge/unit.h"

namespace sim {

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual void OnSelect() = 0;
  virtual uint8_t OnExchange(uint8_t out) = 0;
  virtual void OnDeselect() = 0;
};

class SpiUnit : public Unit {
 public:
  static constexpr uint32_t kControl = 0x000, kStatus = 0x004, kData = 0x008, kWordLength = 0x00C;
  static constexpr uint32_t kDone = 0x80;

  SpiUnit(GpioUnit& gpio, ICardHost& host);

  void Attach(SpiDevice* device, uint32_t chipSelectPin, bool activeLevel);
  // Fault knob: every byte fails with these status error bits (3-6).
  void SetErrorBits(uint32_t bits) { errorBits_ = bits & 0x78; }
  // Fault knob: bytes never finish.
  void SetHung(bool hung) { hung_ = hung; }
  uint32_t BytesExchanged() const { return bytes_; }

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  struct Attached {
    SpiDevice* device;
    uint32_t pin;
    bool activeLevel;
  };
  bool Selected(const Attached& a, uint32_t levels) const {
    return (((levels >> a.pin) & 1) != 0) == a.activeLevel;
  }
  void OnPins(uint32_t before, uint32_t after);

  GpioUnit& gpio_;
  ICardHost& host_;
  std::vector<Attached> devices_;
  uint32_t data_ = 0, status_ = 0, errorBits_ = 0;
  bool hung_ = false;
  uint32_t bytes_ = 0;
};

}  // namespace sim
