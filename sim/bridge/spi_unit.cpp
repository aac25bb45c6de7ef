/*
 * Shifts bytes between the host and attached serial devices and tracks chip selects. The
 * constructor subscribes to GPIO level changes, so each select edge reaches OnPins. A data write
 * combines the answers of every device selected at that moment, charges the host bus time and
 * latches the byte and its status.
 */
#include "sim/bridge/spi_unit.h"

namespace sim {

SpiUnit::SpiUnit(GpioUnit& gpio, ICardHost& host) : Unit("SPI", 0xD000, 0x5B10), gpio_(gpio), host_(host) {
  gpio_.AddPinObserver([this](uint32_t before, uint32_t after) { OnPins(before, after); });
}

void SpiUnit::Attach(SpiDevice* device, uint32_t chipSelectPin, bool activeLevel) {
  devices_.push_back({device, chipSelectPin, activeLevel});
  // A device attached while its pin already shows the active level gets OnSelect now, because no
  // later pin edge would announce it.
  if (Selected(devices_.back(), gpio_.Levels())) device->OnSelect();
}

void SpiUnit::OnPins(uint32_t before, uint32_t after) {
  for (const auto& a : devices_) {
    bool was = Selected(a, before), is = Selected(a, after);
    if (!was && is) a.device->OnSelect();
    if (was && !is) a.device->OnDeselect();
  }
}

void SpiUnit::PowerOnReset() {
  Unit::PowerOnReset();
  data_ = status_ = 0;
}

bool SpiUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  switch (offset) {
    case kStatus:
      *value = status_;
      return true;
    case kData:
      *value = data_;
      return true;
    default:
      return false;
  }
}

bool SpiUnit::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kStatus:
    case 0x018:
      return true;  // read-only
    case kData: {
      // Status is cleared first, so a hung unit leaves the done bit clear; data_ keeps the
      // previous byte.
      status_ = 0;
      if (hung_) return true;
      uint8_t in = 0xFF;  // MISO floats high when nobody answers
      uint32_t levels = gpio_.Levels();
      for (const auto& a : devices_)
        if (Selected(a, levels)) in &= a.device->OnExchange(uint8_t(value));
      ++bytes_;
      host_.ChargeBusTime(8 * 100);  // 10 MHz serial clock
      data_ = in;
      status_ = errorBits_ ? errorBits_ : kDone;  // a failed byte is not done
      return true;
    }
    default:
      return false;
  }
}

}  // namespace sim
