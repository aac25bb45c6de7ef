/*
 * Builds the card's units and routes each memory BAR access to a PHI window, or else to the unit
 * whose 4 KB window holds it, logging every access. Accesses are cut off while the card is
 * removed, in power state 3, with memory decoding off, or past the BAR. The same removal and power
 * conditions mask the MSI unit's line and halt the DMA engine.
 */
#include "sim/bridge/bridge_card.h"

#include <initializer_list>

namespace sim {

BridgeCard::BridgeCard(ICardHost& host, const CardConfig& config)
    : host_(host), config_(config), pci_(config) {
  // Each unit is built after the ones it takes: GPIO raises through MSI, SPI uses GPIO, and the
  // DMA engine needs the BAM, the MMU and the ports.
  msi_ = std::make_unique<MsiUnit>([this](bool asserted) { OnMsiLine(asserted); });
  gpio_ = std::make_unique<GpioUnit>(*msi_);
  i2cB_ = std::make_unique<I2cUnit>("I2C-B000", 0xB000, host_);
  i2cC_ = std::make_unique<I2cUnit>("I2C-C000", 0xC000, host_);
  spi_ = std::make_unique<SpiUnit>(*gpio_, host_);
  phi_ = std::make_unique<PhiUnit>();
  cgu_ = std::make_unique<CguUnit>();
  greg_ = std::make_unique<GregUnit>(config_.revisionBitLatches);
  bam_ = std::make_unique<BamUnit>();
  mmu_ = std::make_unique<MmuUnit>();
  static const char* const kVipNames[2] = {"VIP0", "VIP1"};
  static const char* const kFgpiNames[4] = {"FGPI0", "FGPI1", "FGPI2", "FGPI3"};
  static const char* const kAiNames[2] = {"AI0", "AI1"};
  for (uint32_t i = 0; i < 2; ++i) {
    vipUnits_[i] = std::make_unique<VipUnit>(kVipNames[i], 0x1000 * i);
    vip_[i] = vipUnits_[i].get();
    aiUnits_[i] = std::make_unique<AiUnit>(kAiNames[i], 0x6000 + 0x1000 * i);
    ai_[i] = aiUnits_[i].get();
  }
  for (uint32_t i = 0; i < 4; ++i) {
    fgpiUnits_[i] = std::make_unique<FgpiUnit>(kFgpiNames[i], 0x2000 + 0x1000 * i);
    fgpi_[i] = fgpiUnits_[i].get();
  }
  dma_ = std::make_unique<DmaEngine>(host_, *msi_, *bam_, *mmu_, vip_, fgpi_, ai_);

  struct Plain {
    const char* name;
    uint32_t base;
    uint32_t id;
  };
  plainUnits_.push_back(std::make_unique<Unit>("CONTROL", 0x14000, 0x0770));
  for (auto& u : plainUnits_) units_.push_back(u.get());
  for (Unit* u :
       std::initializer_list<Unit*>{vip_[0], vip_[1], fgpi_[0], fgpi_[1], fgpi_[2], fgpi_[3], ai_[0], ai_[1],
                                    bam_.get(), mmu_.get(), msi_.get(), gpio_.get(), i2cB_.get(), i2cC_.get(),
                                    spi_.get(), phi_.get(), cgu_.get(), greg_.get()})
    units_.push_back(u);
  PowerOnReset();
}

Unit* BridgeCard::UnitAt(uint32_t base) {
  for (Unit* u : units_)
    if (u->Base() == base) return u;
  return nullptr;
}

void BridgeCard::PowerOnReset() {
  for (Unit* u : units_) u->PowerOnReset();
  if (dma_) UpdateDma();
}

void BridgeCard::UpdateDma() {
  dma_->SetHalted(removed_ || pci_.PowerState() == 3);
}

void BridgeCard::OnMsiLine(bool asserted) {
  msiLine_ = asserted;
  DriveLine();
}

void BridgeCard::DriveLine() {
  // The host hears only changes of the line.
  bool line = msiLine_ && !removed_ && pci_.PowerState() != 3;
  if (line != line_) {
    line_ = line;
    host_.SetInterruptLine(line);
  }
}

uint32_t BridgeCard::BarRead(uint32_t offset) {
  // An unaligned offset such as 0x14003 reads the register at 0x14000.
  offset &= ~3u;
  uint32_t value = 0xFFFFFFFF;
  if (!removed_ && pci_.PowerState() != 3 && pci_.MemoryEnabled() && offset < kBarLength) {
    uint32_t type, slot, windowOffset;
    if (PhiUnit::Decode(offset, &type, &slot, &windowOffset)) {
      value = phi_->WindowRead(offset);
    } else if (Unit* u = UnitAt(offset & ~0xFFFu)) {
      value = u->Read(offset & 0xFFF);
    } else {
      value = 0;  // no unit decodes it
    }
  }
  // Logged after the read, so the entry holds the value returned, all-ones answers included.
  log_.Add(R(offset, value));
  return value;
}

void BridgeCard::BarWrite(uint32_t offset, uint32_t value) {
  offset &= ~3u;
  // Logged before the checks, so dropped writes appear too.
  log_.Add(W(offset, value));
  if (removed_ || pci_.PowerState() == 3 || !pci_.MemoryEnabled() || offset >= kBarLength) return;
  uint32_t type, slot, windowOffset;
  if (PhiUnit::Decode(offset, &type, &slot, &windowOffset)) {
    phi_->WindowWrite(offset, value);
  } else if (Unit* u = UnitAt(offset & ~0xFFFu)) {
    u->Write(offset & 0xFFF, value);
    if (offset < 0xA000) dma_->Update();  // a port, the BAM or the MMU
  }
}

uint32_t BridgeCard::ConfigRead(uint32_t offset, void* buffer, uint32_t length) {
  if (removed_) {
    auto* out = static_cast<uint8_t*>(buffer);
    // A removed card answers every configuration read with all ones over the full length.
    for (uint32_t i = 0; i < length; ++i) out[i] = 0xFF;
    return length;
  }
  return pci_.Read(offset, buffer, length);
}

uint32_t BridgeCard::ConfigWrite(uint32_t offset, const void* buffer, uint32_t length) {
  if (removed_) return length;
  uint32_t n = pci_.Write(offset, buffer, length);
  if (pci_.TakeResetRequest()) PowerOnReset();  // D3hot -> D0: the card's state is gone
  // A write can change the power state or the command register, so the DMA halt and the line are
  // recomputed after each one.
  UpdateDma();
  DriveLine();
  return n;
}

void BridgeCard::SurpriseRemove() {
  removed_ = true;
  UpdateDma();
  DriveLine();
}

}  // namespace sim
