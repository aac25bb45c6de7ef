// The bridge's interrupt collector: 49 vectors (0-11 DMA channels, 33-48 GPIO
// pins 0-15), each with a configuration word, pending and enabled bits. The
// card's one interrupt line is the OR of (pending AND enabled), gated by the
// unit's enable bit at 0x004.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/bridge/unit.h"

namespace sim {

class MsiUnit : public Unit {
 public:
  static constexpr uint32_t kVectors = 49;
  static constexpr uint32_t kConfigBase = 0x008;
  static constexpr uint32_t kPendingLow = 0xFC0, kPendingHigh = 0xFC4;
  static constexpr uint32_t kAckLow = 0xFC8, kAckHigh = 0xFCC;
  static constexpr uint32_t kEnabledLow = 0xFD8, kEnabledHigh = 0xFDC;
  static constexpr uint32_t kDisableLow = 0xFE0, kDisableHigh = 0xFE4;
  static constexpr uint32_t kEnableLow = 0xFE8, kEnableHigh = 0xFEC;

  // Trigger modes of GPIO vectors (configuration bits 24-25).
  static constexpr uint32_t kTriggerRising = 1, kTriggerFalling = 2, kTriggerBoth = 3;

  explicit MsiUnit(std::function<void(bool)> setLine);

  // A source raises vector v (latched until acknowledged).
  void Raise(uint32_t vector);
  uint32_t Config(uint32_t vector) const { return vector < kVectors ? config_[vector] : 0; }
  uint32_t TriggerMode(uint32_t vector) const { return (Config(vector) >> 24) & 3; }
  uint64_t Pending() const { return pending_; }
  uint64_t Enabled() const { return enabled_; }
  bool LineAsserted() const { return line_; }

  // Fault knob: these vectors cannot be acknowledged (a source stuck active).
  void SetStuckPending(uint64_t vectors);

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;
  bool WriteRegister(uint32_t offset, uint32_t value) override;
  // The unit reset clears the interrupt state; configuration stays.
  void UnitReset() override;

 private:
  void UpdateLine();

  std::function<void(bool)> setLine_;
  uint32_t config_[kVectors] = {};
  uint32_t reg000_ = 0, reg004_ = 0;
  uint64_t pending_ = 0, enabled_ = 0, stuck_ = 0;
  bool line_ = false;
};

}  // namespace sim
