// The simulated SAA716x card: its PCI function, the memory BAR decoded into
// the bridge's units, and the interrupt line. Chips attach to the units' buses
// (I2C buses, SPI chip selects, PHI slots, GPIO pins). The card sees only
// register accesses and bus traffic; it knows nothing of the driver.
//
// BAR map: 0x0000/0x1000 video input ports, 0x2000-0x5000 transport-stream
// ports, 0x6000/0x7000 audio inputs, 0x8000 buffer address manager, 0x9000
// MMU, 0xA000 MSI, 0xB000/0xC000 I2C controllers, 0xD000 SPI, 0xE000 GPIO,
// 0xF000 PHI, 0x10000-0x11FFF and 0x20000-0x9FFFF PHI windows, 0x12000
// general registers, 0x13000 clock generation, 0x14000 control.
//
// DMA: the buffer address manager, the MMU and the video, transport-stream
// and audio ports, with the engine that moves their data (dma_engine.h).
//
// Fault knobs: I2cSlave::SetAddressNack (a chip stops answering),
// I2cUnit::SetStuck / SetStuckInReset / SetAllOnes (held bus, controller that
// never leaves reset, controller gone), SpiUnit::SetErrorBits / SetHung,
// MsiUnit::SetStuckPending (a source that cannot be acknowledged),
// Unit::SetResetBusyReads (slow unit resets), MmuUnit::SetNeverReady,
// BamUnit::SetNeverStops / SetAllOnes, DmaEngine::SetStalled /
// FlipFieldPhase, SurpriseRemove (the card leaves the bus).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/bridge/access_log.h"
#include "sim/bridge/card_host.h"
#include "sim/bridge/clock_units.h"
#include "sim/bridge/dma_engine.h"
#include "sim/bridge/dma_units.h"
#include "sim/bridge/gpio_unit.h"
#include "sim/bridge/i2c_unit.h"
#include "sim/bridge/msi_unit.h"
#include "sim/bridge/pci_function.h"
#include "sim/bridge/phi_unit.h"
#include "sim/bridge/spi_unit.h"
#include "sim/bridge/unit.h"

namespace sim {

class BridgeCard {
 public:
  static constexpr uint32_t kBarLength = PciFunction::kBarSize;

  BridgeCard(ICardHost& host, const CardConfig& config = {});
  BridgeCard(const BridgeCard&) = delete;
  BridgeCard& operator=(const BridgeCard&) = delete;

  // Memory BAR access (offset from the BAR base, 32 bits, aligned).
  uint32_t BarRead(uint32_t offset);
  void BarWrite(uint32_t offset, uint32_t value);

  // Configuration space.
  uint32_t ConfigRead(uint32_t offset, void* buffer, uint32_t length);
  uint32_t ConfigWrite(uint32_t offset, const void* buffer, uint32_t length);

  // The card leaves the bus: reads give all ones, writes are lost.
  void SurpriseRemove();
  bool Removed() const { return removed_; }

  const CardConfig& Config() const { return config_; }
  PciFunction& Pci() { return pci_; }
  MsiUnit& Msi() { return *msi_; }
  GpioUnit& Gpio() { return *gpio_; }
  // The I2C controller at 0xB000 or 0xC000.
  I2cUnit& I2c(uint32_t base) { return base == 0xB000 ? *i2cB_ : *i2cC_; }
  SpiUnit& Spi() { return *spi_; }
  PhiUnit& Phi() { return *phi_; }
  CguUnit& Cgu() { return *cgu_; }
  GregUnit& Greg() { return *greg_; }
  BamUnit& Bam() { return *bam_; }
  MmuUnit& Mmu() { return *mmu_; }
  VipUnit& Vip(uint32_t port) { return *vip_[port]; }
  FgpiUnit& Fgpi(uint32_t port) { return *fgpi_[port]; }
  AiUnit& Ai(uint32_t input) { return *ai_[input]; }
  DmaEngine& Dma() { return *dma_; }
  // The unit whose 4 KB window starts at `base`, or null.
  Unit* UnitAt(uint32_t base);

  AccessLog& Log() { return log_; }
  bool InterruptLine() const { return line_; }

 private:
  void PowerOnReset();
  void OnMsiLine(bool asserted);
  void UpdateDma();
  void DriveLine();

  ICardHost& host_;
  CardConfig config_;
  PciFunction pci_;
  AccessLog log_;
  std::unique_ptr<MsiUnit> msi_;
  std::unique_ptr<GpioUnit> gpio_;
  std::unique_ptr<I2cUnit> i2cB_, i2cC_;
  std::unique_ptr<SpiUnit> spi_;
  std::unique_ptr<PhiUnit> phi_;
  std::unique_ptr<CguUnit> cgu_;
  std::unique_ptr<GregUnit> greg_;
  std::unique_ptr<BamUnit> bam_;
  std::unique_ptr<MmuUnit> mmu_;
  std::unique_ptr<VipUnit> vipUnits_[2];
  std::unique_ptr<FgpiUnit> fgpiUnits_[4];
  std::unique_ptr<AiUnit> aiUnits_[2];
  VipUnit* vip_[2] = {};
  FgpiUnit* fgpi_[4] = {};
  AiUnit* ai_[2] = {};
  std::unique_ptr<DmaEngine> dma_;
  std::vector<std::unique_ptr<Unit>> plainUnits_;
  std::vector<Unit*> units_;  // every unit, by base
  bool removed_ = false;
  bool msiLine_ = false;
  bool line_ = false;
};

}  // namespace sim
