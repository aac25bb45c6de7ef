/*
 * Adapts the generic module rig to front-end module 134: the constructor passes type 134 and the
 * tuner address, and names the demodulator as the third chip. AttachModels and DetachModels let
 * ModuleRig put an AF9013 model, the silicon tuner and an optional EEPROM on whichever bus it
 * builds. Firmware and stations are added through the rig's own file system and scene.
 */
#include "driver/frontend/testing/module134_bench.h"

#include <cstdio>
#include <string>

#include "driver/frontend/firmware_store.h"
#include "sim/chips/synthetic_firmware.h"

Module134Rig::Module134Rig() : ModuleRig(134, kTunerAddress) {
  thirdAddress = kDemodAddress;
}

void Module134Rig::AttachModels(sim::I2cBus& onBus) {
  demod = std::make_unique<sim::Af9013Model>(kDemodAddress, clock, path);
  // The silicon tuner leaves the spectrum upright.
  demod->SetSpectrumInverted(false);
  tuner = std::make_unique<sim::SiliconTuner134Model>(kTunerAddress, clock, path);
  // The EEPROM is always created but answers only if `eepromFitted` was set before the build.
  eeprom = std::make_unique<sim::I2cEeprom>(kEepromAddress, 256);
  onBus.Attach(demod.get());
  onBus.Attach(tuner.get());
  if (eepromFitted) onBus.Attach(eeprom.get());
}

// Models are detached in the reverse of attach order before being destroyed.
void Module134Rig::DetachModels(sim::I2cBus& onBus) {
  onBus.Detach(eeprom.get());
  onBus.Detach(tuner.get());
  onBus.Detach(demod.get());
  eeprom.reset();
  tuner.reset();
  demod.reset();
}

void Module134Rig::InstallFirmware(uint64_t seed) {
  std::printf("firmware seed %llu\n", static_cast<unsigned long long>(seed));
  const FirmwareFile& file = FirmwareFileOf(FirmwareId::Af9013);
  std::vector<uint8_t> image = sim::SyntheticFirmware(file.size, seed);
  PutFile(std::string(kDefaultFirmwareDirectory) + "\\" + file.name, image);
  demod->InstallFirmware(image);
}

// Unlike the front-end rig, no TPS is taken, so the station keeps its default one.
sim::RfScene::StationId Module134Rig::AddMux(sim::Hz centreHz, double level, uint32_t bandwidthHz) {
  sim::Station s;
  s.kind = sim::RfKind::Dvbt;
  s.frequencyHz = centreHz;
  s.levelDbuv = level;
  s.bandwidthHz = bandwidthHz;
  return scene.Add(s);
}
