// Test rig for the IDemodulator drivers: the chip bench (its bus, OS
// services, registry, firmware store, recording GPIO and trace) with the
// TDA10048, AF9013, 3304 and module-136/139 demodulator models on the bench
// bus as well. No tuner is driven: a test aims the signal path's local
// oscillator where the tuner would put it for the IF the chip listens on.
// The fixture deletes the drivers it made and checks, as every kernel test
// does, that nothing is left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/frontend/af9013_demod.h"
#include "driver/frontend/demod3304.h"
#include "driver/frontend/demodulators_136_139.h"
#include "driver/frontend/firmware_store.h"
#include "driver/frontend/tda10048.h"
#include "driver/frontend/testing/front_end_bench.h"
#include "sim/chips/af9013.h"
#include "sim/chips/demod136.h"
#include "sim/chips/demod139.h"
#include "sim/chips/demod3304.h"
#include "sim/chips/tda10048.h"

class DemodBench : public ChipBench {
 protected:
  static constexpr uint8_t kTda10048Address = 0x16;
  static constexpr uint8_t kAf9013Address = 0x38;
  static constexpr uint8_t k3304Address = 0x1C;
  static constexpr uint8_t k136Address = 0x18;
  static constexpr uint8_t k139Address = 0x1E;
  static constexpr uint64_t kImageSeed = 48;

  void SetUp() override;
  void TearDown() override;

  // The image of `id` (seeded) in the file system's default directory and,
  // for the chips that check it, in their models.
  std::vector<uint8_t> InstallImage(FirmwareId id, uint64_t seed = kImageSeed);
  // The tuner's oscillator where a carrier at `rfHz` lands on `ifHz`.
  void Aim(sim::Hz rfHz, sim::Hz ifHz);
  sim::RfScene::StationId AddAtsc(sim::Hz centreHz, double level);
  sim::RfScene::StationId AddQam(sim::Hz centreHz, uint32_t symbolRate, double level);
  static uint64_t NowMs();
  // A TDA10048 model with another crystal in place of the bench's.
  void ReplaceTda10048(sim::Hz crystalHz);
  // A chip's single-register writes in order (data-port messages left out).
  static std::vector<FrontEndRig::RegisterWrite> RegisterWrites(const sim::TimedRegisterChip& chip,
                                                                uint32_t port = 0x100);
  // The registers a chip was asked to read, in order.
  static std::vector<uint32_t> RegisterReads(const sim::TimedRegisterChip& chip);

  // Drivers, deleted by the fixture (the previous one of a kind first).
  CTda10048Demod* MakeTda10048(const Tda10048Config& config);
  CAf9013Demod* MakeAf9013();
  CDemod3304* Make3304();
  CDemodulator136* Make136();
  CDemodulator139* Make139();
  // Deletes a driver before the fixture would.
  void Forget(IDemodulator* driver);

  // The module-48 configuration: 4 MHz crystal, IF code 7, no default
  // bandwidth, demodulator GPIO 1, no reset pulse.
  static Tda10048Config Module48Config() { return Tda10048Config{0, 7, 0, 0, 0, 1, 0, 1, 1, 2, 0, 0, 0}; }

  std::unique_ptr<sim::Tda10048Model> tda10048;
  std::unique_ptr<sim::Af9013Model> af9013;
  std::unique_ptr<sim::Demod3304Model> demod3304;
  std::unique_ptr<sim::Demod136Model> demod136;
  std::unique_ptr<sim::Demod139Model> demod139;
  COsDelay* delay = nullptr;  // the module's delay for the AF9013 and the 3304

 private:
  template <class T>
  T* Keep(T* driver);
  std::vector<IDemodulator*> drivers_;
};
