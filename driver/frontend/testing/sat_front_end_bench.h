// Test rig of the satellite front end (module 137): the ZL1031x model at
// 0x1C, the zero-IF tuner behind its repeater, the board device at 0x80, the
// LNB at the dish end of the demodulator's line, and DVB-S transponders in
// the scene. A universal LNB (9.75 / 10.6 GHz, switch at 11.7 GHz) unless a
// test says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/frontend/front_end_module.h"
#include "driver/frontend/testing/module_rig.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/chips/lnb.h"
#include "sim/chips/zero_if_tuner.h"
#include "sim/chips/zl1031x.h"
#include "sim/rf/rf_scene.h"

class SatFrontEndRig : public ModuleRig {
 public:
  static constexpr uint8_t kDemodAddress = 0x1C;
  static constexpr uint8_t kTunerAddress = 0xC0;
  static constexpr uint8_t kBoardDeviceAddress = 0x80;
  static constexpr uint32_t kLowOscillatorKhz = 9'750'000;
  static constexpr uint32_t kHighOscillatorKhz = 10'600'000;
  static constexpr uint32_t kSwitchKhz = 11'700'000;

  SatFrontEndRig();

  // The board's configuration bytes: LNB select pin in byte 6, enable in 8.
  std::vector<uint8_t> config{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0xFF, 0x05};
  // Where the demodulator sits (set before the rig is built).
  uint8_t demodAddress = kDemodAddress;
  TunerDescriptor Descriptor() const {
    return TunerDescriptor{137, kTunerAddress, 0, demodAddress, uint8_t(config.size()), config.data()};
  }

  sim::RfScene::StationId AddTransponder(sim::Hz rfHz, sim::Polarisation polarisation, sim::SatBand band,
                                         uint32_t symbolRate = 27'500'000, double level = 75.0,
                                         sim::CodeRate codeRate = sim::CodeRate::R3_4);
  // A request for a universal LNB.
  static DvbsTuneRequest Request(uint32_t rfKhz, uint32_t polarisation, uint32_t symbolRateKsps = 27'500,
                                 uint32_t rangeWord = 0);

  sim::RfScene scene;
  sim::LnbModel lnb{clock};
  std::unique_ptr<sim::Zl1031xModel> demod;
  std::unique_ptr<sim::ZeroIfTunerModel> tuner;
  std::unique_ptr<sim::SatelliteBoardDevice> boardDevice;

 protected:
  void AttachModels(sim::I2cBus& onBus) override;
  void DetachModels(sim::I2cBus& onBus) override;
};

class SatChipBench : public KernelTest, public SatFrontEndRig {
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

class SatCardBench : public KernelTest, public SatFrontEndRig {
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
