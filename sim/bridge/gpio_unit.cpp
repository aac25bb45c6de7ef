/*
 * Models the GPIO pins' levels from the output, select and direction registers and the levels the
 * board applies. Every change goes through Apply, which compares all levels before and after. It
 * raises MSI vectors for changed pins 0-15 whose trigger mode matches the edge, then calls every
 * observer.
 */
#include "sim/bridge/gpio_unit.h"

namespace sim {

GpioUnit::GpioUnit(MsiUnit& msi) : Unit("GPIO", 0xE000, 0xE0D0), msi_(msi) {}

uint32_t GpioUnit::Levels() const {
  // Example: direction 0xFFFFFFFE with select 0 drives only pin 0 from outputs_.
  uint32_t driven = ~direction_ & ~select_;
  return (outputs_ & driven) | (external_ & ~driven);
}

template <typename Change>
void GpioUnit::Apply(Change change) {
  uint32_t before = Levels();
  change();
  uint32_t after = Levels();
  uint32_t changed = before ^ after;
  if (changed == 0) return;
  // Only pins 0-15 raise interrupts; observers still see changes on every pin.
  for (uint32_t pin = 0; pin < kInterruptPins; ++pin) {
    uint32_t bit = 1u << pin;
    if (!(changed & bit)) continue;
    uint32_t mode = msi_.TriggerMode(kFirstVector + pin);
    bool rising = (after & bit) != 0;
    // A mode with both bits fires on either edge.
    if ((rising && (mode & MsiUnit::kTriggerRising)) || (!rising && (mode & MsiUnit::kTriggerFalling)))
      msi_.Raise(kFirstVector + pin);
  }
  for (auto& observer : observers_) observer(before, after);
}

void GpioUnit::SetExternalLevel(uint32_t pin, bool level) {
  if (pin >= 32) return;
  Apply([&] { external_ = level ? (external_ | (1u << pin)) : (external_ & ~(1u << pin)); });
}

void GpioUnit::PowerOnReset() {
  Unit::PowerOnReset();
  // The reset goes through Apply, so a pin that was driven low and becomes an input reports a
  // rising edge.
  Apply([&] {
    outputs_ = 0;
    select_ = 0;
    direction_ = 0xFFFFFFFF;
  });
}

bool GpioUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  switch (offset) {
    case kInputs:
      *value = Levels();
      return true;
    case kOutputs:
      *value = outputs_;
      return true;
    case kSelect:
      *value = select_;
      return true;
    case kDirection:
      *value = direction_;
      return true;
    default:
      return false;
  }
}

bool GpioUnit::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kInputs:
      // Writes are accepted and ignored.
      return true;  // read-only
    case kOutputs:
      Apply([&] { outputs_ = value; });
      return true;
    case kSelect:
      Apply([&] { select_ = value; });
      return true;
    case kDirection:
      Apply([&] { direction_ = value; });
      return true;
    default:
      return false;
  }
}

}  // namespace sim
