// Module 134 on the kernel-attached card, in virtual time: the AF9013 image
// goes through the bridge's I2C master in bursts, the silicon tuner's pair
// frames reach it, and a DVB-T mux locks.
#include <gtest/gtest.h>

#include "driver/frontend/front_end_module134.h"
#include "driver/frontend/testing/module134_bench.h"

namespace {

class Module134OnCard : public Module134CardBench {
 protected:
  // The module is deleted before the bench tears down, while the port, GPIO and services it was
  // built on still exist.
  void TearDown() override {
    delete module;
    module = nullptr;
    Module134CardBench::TearDown();
  }

  TunerDescriptor descriptor{};
  IFrontEndModule* module = nullptr;
};

TEST_F(Module134OnCard, BootsTunesAndLocksThroughTheBridge) {
  InstallFirmware();
  AddMux(474'000'000, 70.0);
  AddMux(522'000'000, 60.0);
  descriptor = Descriptor();
  // The bench's port is passed to the factory; the static_cast below relies on this descriptor
  // making the factory return a CFrontEndModule134.
  module = CreateFrontEndModule(&descriptor, port, Gpio(), services, nullptr, nullptr, registry, nullptr);
  ASSERT_NE(module, nullptr);
  auto* m134 = static_cast<CFrontEndModule134*>(module);
  EXPECT_EQ(m134->StartStatus(), Status::Ok);
  EXPECT_TRUE(m134->EepromPresent());
  EXPECT_TRUE(demod->FirmwareRunning());
  EXPECT_EQ(tuner->ProtocolBreaches(), 0u);

  for (uint32_t hz : {474'000'000u, 522'000'000u}) {
    // Both tunes give 8 MHz, matching the start, so each one only moves the tuner and restarts
    // acquisition.
    DvbtTuneRequest r{hz, 1, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
    int32_t locked = 0;
    ASSERT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &locked), Status::Ok);
    EXPECT_EQ(locked, 1) << hz;
    ASSERT_TRUE(tuner->ChannelHz());
    EXPECT_EQ(*tuner->ChannelHz(), sim::Hz(hz));
  }
  // State 3 and then 0 starts the chips and repeats the 522 MHz tune. SetPowerState does not wait
  // for lock, so RunFor gives the repeated acquisition its time.
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  RunFor(300);
  int32_t locked = 0;
  ASSERT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &locked), Status::Ok);
  EXPECT_EQ(locked, 1);
}

}  // namespace
