// Test rig of front-end module 134: the AF9013 model at 0x10, the silicon
// tuner at 0xC0 (its LO on the front end's signal path), the EEPROM at 0xA0
// whose presence picks the tuner's reset pin, DVB-T multiplexes in the
// scene and a synthetic AF9013 image (seed printed) in the file system and
// the model.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/frontend/front_end_module.h"
#include "driver/frontend/testing/module_rig.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/chips/af9013.h"
#include "sim/chips/i2c_register_chip.h"
#include "sim/chips/silicon_tuner134.h"
#include "sim/rf/rf_scene.h"

class Module134Rig : public ModuleRig {
 public:
  static constexpr uint8_t kDemodAddress = 0x10;
  static constexpr uint8_t kTunerAddress = 0xC0;
  static constexpr uint8_t kEepromAddress = 0xA0;
  static constexpr uint64_t kFirmwareSeed = 134;

  Module134Rig();

  TunerDescriptor Descriptor() const {
    return TunerDescriptor{134, kTunerAddress, 0, kDemodAddress, 1, config};
  }
  // The image into the file system and the demodulator model.
  void InstallFirmware(uint64_t seed = kFirmwareSeed);
  sim::RfScene::StationId AddMux(sim::Hz centreHz, double level = 70.0, uint32_t bandwidthHz = 8'000'000);

  // Whether the EEPROM answers (set before the rig is built).
  bool eepromFitted = true;
  const uint8_t config[1] = {0x22};

  sim::RfScene scene;
  sim::SignalPath path{scene};
  std::unique_ptr<sim::Af9013Model> demod;
  std::unique_ptr<sim::SiliconTuner134Model> tuner;
  std::unique_ptr<sim::I2cEeprom> eeprom;

 protected:
  void AttachModels(sim::I2cBus& onBus) override;
  void DetachModels(sim::I2cBus& onBus) override;
};

class Module134ChipBench : public KernelTest, public Module134Rig {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_TRUE(BuildChipBench(World()));
    gpio = recordingGpio;
  }
  void TearDown() override {
    Release();
    KernelTest::TearDown();
  }
  CRecordingGpio* gpio = nullptr;
};

class Module134CardBench : public KernelTest, public Module134Rig {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_TRUE(BuildCard(World()));
  }
  void TearDown() override {
    Release();
    KernelTest::TearDown();
  }
};
