/*
 * Extends ChipBench by putting five demodulator chip models on the bench bus and handing out
 * drivers for them. SetUp builds the models on the bench clock and signal path, attaches them and
 * creates the delay. TearDown undoes this in reverse order: drivers, then the delay, then the
 * models, then the base. Drivers from the Make functions pass through Keep into `drivers_`, and
 * TearDown deletes them unless Forget has already done so. The other helpers seed firmware images,
 * place stations and the local oscillator, and pick register traffic out of a chip's log.
 */
#include "driver/frontend/testing/demod_bench.h"

#include <algorithm>
#include <cstdio>

#include "driver/os/os_services.h"
#include "platform/kernel/hw_hooks.h"
#include "sim/chips/synthetic_firmware.h"

void DemodBench::SetUp() {
  ChipBench::SetUp();
  // After a fatal failure in the base, the models and delay stay null; TearDown's null check and
  // reset on null still hold for that case.
  if (HasFatalFailure()) return;
  tda10048 = std::make_unique<sim::Tda10048Model>(kTda10048Address, clock, path);
  af9013 = std::make_unique<sim::Af9013Model>(kAf9013Address, clock, path);
  demod3304 = std::make_unique<sim::Demod3304Model>(k3304Address, clock, path);
  demod136 = std::make_unique<sim::Demod136Model>(k136Address, clock, path);
  demod139 = std::make_unique<sim::Demod139Model>(k139Address, clock, path);
  // Attaching happens in a fixed order, and TearDown detaches the same list.
  for (sim::I2cSlave* chip : std::initializer_list<sim::I2cSlave*>{
           tda10048.get(), af9013.get(), demod3304.get(), demod136.get(), demod139.get()})
    benchBus.Attach(chip);
  delay = services->CreateDelay();
  // A null delay ends SetUp with the models already attached, so TearDown still detaches them.
  ASSERT_NE(delay, nullptr);
}

void DemodBench::TearDown() {
  // Drivers go first: the AF9013 and 3304 drivers were built with `delay`, which is deleted next.
  for (IDemodulator* driver : drivers_) delete driver;
  drivers_.clear();
  delete delay;
  delay = nullptr;
  // A model is null here only when SetUp stopped early.
  for (sim::I2cSlave* chip : std::initializer_list<sim::I2cSlave*>{
           tda10048.get(), af9013.get(), demod3304.get(), demod136.get(), demod139.get()})
    if (chip != nullptr) benchBus.Detach(chip);
  tda10048.reset();
  af9013.reset();
  demod3304.reset();
  demod136.reset();
  demod139.reset();
  ChipBench::TearDown();
}

std::vector<uint8_t> DemodBench::InstallImage(FirmwareId id, uint64_t seed) {
  // The seed goes to stdout so it appears in the test's output.
  std::printf("firmware seed %llu\n", static_cast<unsigned long long>(seed));
  const FirmwareFile& file = FirmwareFileOf(id);
  std::vector<uint8_t> image = sim::SyntheticFirmware(file.size, seed);
  // The path is the default directory, a backslash, then the file's name.
  World().PutFile(std::string(kDefaultFirmwareDirectory) + "\\" + file.name, image);
  // Only these two models take the image; for the other ids only the file is written.
  if (id == FirmwareId::Tda10048) tda10048->InstallFirmware(image);
  if (id == FirmwareId::Af9013) af9013->InstallFirmware(image);
  return image;
}

void DemodBench::Aim(sim::Hz rfHz, sim::Hz ifHz) {
  // The oscillator sits above the carrier by the IF. For example, rf 500 MHz and if 44 MHz give an
  // oscillator at 544 MHz, set at the current hardware time.
  path.SetLocalOscillator(rfHz + ifHz, HwNow());
}

sim::RfScene::StationId DemodBench::AddAtsc(sim::Hz centreHz, double level) {
  sim::Station s;
  s.kind = sim::RfKind::Atsc8vsb;
  s.frequencyHz = centreHz;
  s.levelDbuv = level;
  // Every ATSC station gets the same 6 MHz bandwidth and symbol rate; only frequency and level
  // vary.
  s.bandwidthHz = 6'000'000;
  s.symbolRate = 10'762'238;
  return scene.Add(s);
}

sim::RfScene::StationId DemodBench::AddQam(sim::Hz centreHz, uint32_t symbolRate, double level) {
  sim::Station s;
  s.kind = sim::RfKind::Qam;
  s.frequencyHz = centreHz;
  s.levelDbuv = level;
  // QAM stations also get 6 MHz; the caller picks the symbol rate.
  s.bandwidthHz = 6'000'000;
  s.symbolRate = symbolRate;
  return scene.Add(s);
}

void DemodBench::ReplaceTda10048(sim::Hz crystalHz) {
  // The bus lets go of the old model before the assignment below destroys it, so it never holds a
  // freed pointer.
  benchBus.Detach(tda10048.get());
  tda10048 = std::make_unique<sim::Tda10048Model>(kTda10048Address, clock, path, crystalHz);
  benchBus.Attach(tda10048.get());
}

std::vector<FrontEndRig::RegisterWrite> DemodBench::RegisterWrites(const sim::TimedRegisterChip& chip,
                                                                   uint32_t port) {
  std::vector<RegisterWrite> writes;
  for (const auto& t : chip.Log()) {
    // This skips reads and any transfer that starts at `port`. A multi-byte write is split per
    // register: three bytes at 0x20 give 0x20, 0x21 and 0x22.
    if (t.read || t.reg == port) continue;
    for (size_t i = 0; i < t.bytes.size(); ++i) writes.push_back({uint32_t(t.reg + i), t.bytes[i]});
  }
  return writes;
}

std::vector<uint32_t> DemodBench::RegisterReads(const sim::TimedRegisterChip& chip) {
  std::vector<uint32_t> reads;
  for (const auto& t : chip.Log())
    if (t.read) reads.push_back(t.reg);
  return reads;
}

uint64_t DemodBench::NowMs() {
  // The value is truncated to whole units, so 2,999,999 gives 2.
  return HwNow() / 1'000'000;
}

template <class T>
T* DemodBench::Keep(T* driver) {
  // A null driver is a non-fatal failure; it is returned but not tracked.
  EXPECT_NE(driver, nullptr);
  if (driver != nullptr) drivers_.push_back(driver);
  return driver;
}

void DemodBench::Forget(IDemodulator* driver) {
  // Only the first matching entry is removed; the driver is deleted even if it was never tracked.
  auto it = std::find(drivers_.begin(), drivers_.end(), driver);
  if (it != drivers_.end()) drivers_.erase(it);
  delete driver;
}

CTda10048Demod* DemodBench::MakeTda10048(const Tda10048Config& config) {
  TunerDescriptor descriptor{48, kTunerAddress, 0, kTda10048Address, 0, nullptr};
  return Keep(new CTda10048Demod(&descriptor, &config, i2c, gpio, services, registry, firmware));
}

CAf9013Demod* DemodBench::MakeAf9013() {
  return Keep(new CAf9013Demod(delay, i2c, kAf9013Address, registry));
}

CDemod3304* DemodBench::Make3304() {
  return Keep(new CDemod3304(services, delay, i2c, k3304Address, registry));
}

CDemodulator136* DemodBench::Make136() {
  TunerDescriptor descriptor{136, kTunerAddress, 0, k136Address, 0, nullptr};
  // Module 136 gets the bytes 1, 2, 3, and Make139 passes 4, 5, 6.
  const uint8_t config[3] = {1, 2, 3};
  return Keep(new CDemodulator136(&descriptor, config, i2c, gpio, services, registry));
}

CDemodulator139* DemodBench::Make139() {
  TunerDescriptor descriptor{139, kTunerAddress, 0, k139Address, 0, nullptr};
  const uint8_t config[3] = {4, 5, 6};
  return Keep(new CDemodulator139(&descriptor, config, i2c, gpio, services, registry));
}
