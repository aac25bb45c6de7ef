// The auxiliary video chip some boards carry beside the A/V decoder: a
// register file behind one-byte sub-addresses on I2C, with a reset line on a
// board GPIO pin. Holding the line at its active level clears the registers;
// every change of the line is logged with its time.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/chips/timed_register_chip.h"

namespace sim {

class AuxVideoChipModel : public TimedRegisterChip {
 public:
  struct PinChange {
    SimTime at;
    bool level;
  };

  AuxVideoChipModel(uint8_t address, ICardHost& clock, uint8_t resetPin, bool activeLevel);

  // A board pin changed; only the reset pin matters.
  void OnPin(uint8_t pin, bool level);
  const std::vector<PinChange>& ResetLog() const { return resetLog_; }
  uint32_t Resets() const { return resets_; }
  bool InReset() const { return inReset_; }
  // `length` registers from `first`.
  std::vector<uint8_t> Registers(uint8_t first, uint32_t length) const;

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;

 private:
  uint8_t resetPin_;
  bool activeLevel_;
  bool inReset_ = false;
  uint32_t resets_ = 0;
  std::vector<PinChange> resetLog_;
};

}  // namespace sim
