#include "sim/bridge/kernel_card.h"

namespace sim {

KernelCard::KernelCard(const CardConfig& config, uint64_t barPhysical)
    : line_(HwCreateInterruptLine(HwInterruptMode::Level)), card_(*this, config), barPhysical_(barPhysical) {
  uint32_t bar = uint32_t(barPhysical);
  card_.ConfigWrite(0x10, &bar, 4);
  mmio_ = HwRegisterMmio(barPhysical_, BridgeCard::kBarLength, this);
  function_ = HwRegisterPciFunction(this);
}

KernelCard::~KernelCard() {
  if (function_) HwUnregisterPciFunction(function_);
  if (mmio_) HwUnregisterMmio(mmio_);
  if (line_) {
    HwDeassertInterrupt(line_);
    HwDestroyInterruptLine(line_);
  }
}

void KernelCard::SetInterruptLine(bool asserted) {
  if (!line_) return;
  if (asserted)
    HwAssertInterrupt(line_);
  else
    HwDeassertInterrupt(line_);
}

void KernelCard::SurpriseRemove() {
  card_.SurpriseRemove();
  if (mmio_) {
    HwUnregisterMmio(mmio_);
    mmio_ = nullptr;
  }
  if (function_) {
    HwUnregisterPciFunction(function_);
    function_ = nullptr;
  }
}

}  // namespace sim
