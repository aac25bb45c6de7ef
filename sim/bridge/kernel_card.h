// Attaches a simulated card to the kernel stand-in the way a real card sits
// in a machine: its BAR is registered as an MMIO range, its configuration
// space as a PCI function, its interrupt as a level-triggered line; bus time
// and deferred hardware events go to the virtual clock, DMA to simulated
// physical memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "sim/bridge/bridge_card.h"
#include "sim/bridge/card_host.h"

namespace sim {

// Where a card sits in the machine: its BAR's physical address and how its
// interrupt line triggers (an edge line latches each rise of the card's
// line).
struct CardPlacement {
  uint64_t barPhysical = 0xF0000000;
  HwInterruptMode lineMode = HwInterruptMode::Level;
};

class KernelCard : private ICardHost, private IHwMmioDevice, private IHwConfigSpace {
 public:
  static constexpr uint64_t kDefaultBarPhysical = 0xF0000000;

  explicit KernelCard(const CardConfig& config = {}, uint64_t barPhysical = kDefaultBarPhysical,
                      HwInterruptMode lineMode = HwInterruptMode::Level);
  KernelCard(const CardConfig& config, const CardPlacement& placement)
      : KernelCard(config, placement.barPhysical, placement.lineMode) {}
  ~KernelCard();
  KernelCard(const KernelCard&) = delete;
  KernelCard& operator=(const KernelCard&) = delete;

  BridgeCard& Card() { return card_; }
  uint64_t BarPhysical() const { return barPhysical_; }
  uint64_t BarLength() const { return BridgeCard::kBarLength; }
  HwPciFunction* Function() const { return function_; }
  HwInterruptLine* Line() const { return line_; }

  // The card leaves the bus: its BAR and configuration space stop answering.
  void SurpriseRemove();

  // Configuration-space writes with the virtual time they were made at.
  struct ConfigWriteRecord {
    uint64_t when;
    uint32_t offset;
    uint32_t length;
    uint32_t value;  // the first four bytes, little-endian
  };
  const std::vector<ConfigWriteRecord>& ConfigWrites() const { return configWrites_; }
  void ClearConfigWrites() { configWrites_.clear(); }

 private:
  SimTime Now() override { return HwNow(); }
  void ChargeBusTime(SimTime duration) override { HwChargeBusTime(duration); }
  void SetInterruptLine(bool asserted) override;
  uint64_t ScheduleAfter(SimTime delay, std::function<void()> callback) override {
    return HwScheduleAfter(delay, std::move(callback));
  }
  bool CancelEvent(uint64_t id) override { return HwCancelEvent(id); }
  void* ResolveMemory(uint64_t busAddress, uint64_t length) override {
    return HwResolvePhysical(busAddress, length);
  }

  uint32_t MmioRead32(uint64_t offset) override { return card_.BarRead(uint32_t(offset)); }
  void MmioWrite32(uint64_t offset, uint32_t value) override { card_.BarWrite(uint32_t(offset), value); }
  uint32_t ConfigRead(uint32_t offset, void* buffer, uint32_t length) override {
    return card_.ConfigRead(offset, buffer, length);
  }
  uint32_t ConfigWrite(uint32_t offset, const void* buffer, uint32_t length) override {
    uint32_t value = 0;
    std::memcpy(&value, buffer, length < 4 ? length : 4);
    configWrites_.push_back({HwNow(), offset, length, value});
    return card_.ConfigWrite(offset, buffer, length);
  }

  HwInterruptLine* line_ = nullptr;  // before card_: the card may drive it while being built
  HwInterruptMode lineMode_;
  bool lineHigh_ = false;
  std::vector<ConfigWriteRecord> configWrites_;
  BridgeCard card_;
  uint64_t barPhysical_;
  HwMmioRange* mmio_ = nullptr;
  HwPciFunction* function_ = nullptr;
};

}  // namespace sim
