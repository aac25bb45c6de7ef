// The bridge's 32 GPIO pins. A pin whose direction bit is 0 and whose
// function-select bit is 0 is driven from the output word; otherwise it shows
// the level the board puts on it (pulled up unless a chip drives it). Level
// changes of pins 0-15 raise MSI vectors 33-48 according to each vector's
// trigger mode; other units (SPI chip selects) watch pin levels.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/bridge/msi_unit.h"
#include "sim/bridge/unit.h"

namespace sim {

class GpioUnit : public Unit {
 public:
  static constexpr uint32_t kInputs = 0x000, kOutputs = 0x004, kSelect = 0x008, kDirection = 0x00C;
  static constexpr uint32_t kFirstVector = 33;
  static constexpr uint32_t kInterruptPins = 16;

  explicit GpioUnit(MsiUnit& msi);

  // Level the board drives onto a pin that the bridge does not drive.
  void SetExternalLevel(uint32_t pin, bool level);
  bool PinLevel(uint32_t pin) const { return (Levels() >> pin) & 1; }
  uint32_t Levels() const;
  uint32_t Direction() const { return direction_; }
  uint32_t Outputs() const { return outputs_; }
  uint32_t Select() const { return select_; }

  using PinObserver = std::function<void(uint32_t oldLevels, uint32_t newLevels)>;
  void AddPinObserver(PinObserver observer) { observers_.push_back(std::move(observer)); }

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  template <typename Change>
  void Apply(Change change);

  MsiUnit& msi_;
  uint32_t external_ = 0xFFFFFFFF;
  uint32_t outputs_ = 0, select_ = 0, direction_ = 0xFFFFFFFF;
  std::vector<PinObserver> observers_;
};

}  // namespace sim
