/*
 * Latches interrupt vectors into 64-bit pending and enabled masks, which registers read and change
 * in 32-bit halves, and recomputes the card's line after each change. Stuck vectors are put back
 * into pending on every reset and survive acknowledges.
 */
#include "sim/bridge/msi_unit.h"

#include <utility>

namespace sim {
namespace {
constexpr uint64_t kAllVectors = (uint64_t{1} << MsiUnit::kVectors) - 1;
uint64_t High(uint32_t word) {
  // A high-half word lands in bits 32-63; bits past vector 48 (word bits 17 and up) are dropped.
  return (uint64_t{word} << 32) & kAllVectors;
}
}  // namespace

MsiUnit::MsiUnit(std::function<void(bool)> setLine)
    : Unit("MSI", 0xA000, 0xA1D0), setLine_(std::move(setLine)) {}

void MsiUnit::Raise(uint32_t vector) {
  if (vector >= kVectors) return;
  pending_ |= uint64_t{1} << vector;
  UpdateLine();
}

void MsiUnit::SetStuckPending(uint64_t vectors) {
  // Clearing the knob later leaves bits already latched pending until acknowledged.
  stuck_ = vectors & kAllVectors;
  pending_ |= stuck_;
  UpdateLine();
}

void MsiUnit::PowerOnReset() {
  Unit::PowerOnReset();
  for (auto& c : config_) c = 0;
  reg000_ = reg004_ = 0;
  pending_ = stuck_;
  enabled_ = 0;
  UpdateLine();
}

void MsiUnit::UnitReset() {
  pending_ = stuck_;
  enabled_ = 0;
  UpdateLine();
}

void MsiUnit::UpdateLine() {
  // E.g. with 0x004 bit 0 set and vector 35 pending and enabled, the line is high; clearing that
  // bit lowers it and leaves pending alone.
  bool line = (reg004_ & 1) && (pending_ & enabled_) != 0;
  // setLine_ runs only on a change, so the host sees each edge once.
  if (line != line_) {
    line_ = line;
    if (setLine_) setLine_(line);
  }
}

bool MsiUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  if (offset >= kConfigBase && offset < kConfigBase + 4 * kVectors) {
    *value = config_[(offset - kConfigBase) / 4];
    return true;
  }
  switch (offset) {
    case 0x000:
      *value = 0;  // write-only
      return true;
    case 0x004:
      *value = reg004_;
      return true;
    case kPendingLow:
      *value = uint32_t(pending_);
      return true;
    case kPendingHigh:
      *value = uint32_t(pending_ >> 32);
      return true;
    case kEnabledLow:
      *value = uint32_t(enabled_);
      return true;
    case kEnabledHigh:
      *value = uint32_t(enabled_ >> 32);
      return true;
    case kAckLow:
    case kAckHigh:
    case kDisableLow:
    case kDisableHigh:
    case kEnableLow:
    case kEnableHigh:
    case 0xFD0:
    case 0xFD4:
      *value = 0;  // write-only
      return true;
    default:
      return false;
  }
}

bool MsiUnit::WriteRegister(uint32_t offset, uint32_t value) {
  if (offset >= kConfigBase && offset < kConfigBase + 4 * kVectors) {
    // Configuration changes cannot move the line, so they skip UpdateLine.
    config_[(offset - kConfigBase) / 4] = value;
    return true;
  }
  switch (offset) {
    case 0x000:
      reg000_ = value;
      break;
    case 0x004:
      reg004_ = value;
      break;
    case kAckLow:
      // Stuck bits survive: with vector 3 stuck, writing 0x8 leaves it pending.
      pending_ &= ~uint64_t{value} | stuck_;
      break;
    case kAckHigh:
      pending_ &= ~High(value) | stuck_;
      break;
    case kDisableLow:
      enabled_ &= ~uint64_t{value};
      break;
    case kDisableHigh:
      enabled_ &= ~High(value);
      break;
    case kEnableLow:
      enabled_ |= value;
      break;
    case kEnableHigh:
      enabled_ |= High(value);
      break;
    case kPendingLow:
    case kPendingHigh:
    case kEnabledLow:
    case kEnabledHigh:
    case 0xFD0:
    case 0xFD4:
      return true;  // read-only or unused
    default:
      return false;
  }
  UpdateLine();
  return true;
}

}  // namespace sim
