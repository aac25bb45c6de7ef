// The card's clock for chip models that run under the kernel stand-in
// without a bridge card around them: virtual kernel time and hardware events,
// the same clock the kernel-attached card uses.
#pragma once

#include "platform/kernel/hw_hooks.h"
#include "sim/bridge/card_host.h"

namespace sim {

class KernelClock : public ICardHost {
 public:
  SimTime Now() override { return HwNow(); }
  void ChargeBusTime(SimTime duration) override { HwChargeBusTime(duration); }
  void SetInterruptLine(bool) override {}
  uint64_t ScheduleAfter(SimTime delay, std::function<void()> callback) override {
    return HwScheduleAfter(delay, std::move(callback));
  }
  bool CancelEvent(uint64_t id) override { return HwCancelEvent(id); }
};

}  // namespace sim
