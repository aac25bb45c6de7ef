/*
 * Binds a BridgeCard to the hardware hooks. Construction registers the card as an MMIO range and a
 * PCI function, its host calls go to the hook clock and line, and destruction or surprise removal
 * unregisters it.
 */
#include "sim/bridge/kernel_card.h"

namespace sim {

KernelCard::KernelCard(const CardConfig& config, uint64_t barPhysical, HwInterruptMode lineMode)
    : line_(HwCreateInterruptLine(lineMode)),
      lineMode_(lineMode),
      card_(*this, config),
      barPhysical_(barPhysical) {
  uint32_t bar = uint32_t(barPhysical);
  // Sent straight to the card, so this write is not recorded in ConfigWrites.
  card_.ConfigWrite(0x10, &bar, 4);
  mmio_ = HwRegisterMmio(barPhysical_, BridgeCard::kBarLength, this);
  function_ = HwRegisterPciFunction(this);
}

KernelCard::~KernelCard() {
  if (function_) HwUnregisterPciFunction(function_);
  if (mmio_) HwUnregisterMmio(mmio_);
  if (line_) {
    if (lineMode_ == HwInterruptMode::Level) HwDeassertInterrupt(line_);
    HwDestroyInterruptLine(line_);
  }
}

void KernelCard::SetInterruptLine(bool asserted) {
  if (!line_) return;
  if (lineMode_ == HwInterruptMode::Edge) {
    // An edge line pulses only on a low-to-high change, tracked by lineHigh_.
    if (asserted && !lineHigh_) HwPulseInterrupt(line_);
  } else if (asserted) {
    HwAssertInterrupt(line_);
  } else {
    HwDeassertInterrupt(line_);
  }
  lineHigh_ = asserted;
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
