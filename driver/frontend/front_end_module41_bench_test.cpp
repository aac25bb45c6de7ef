// Module 41 on the kernel-attached card, in virtual time: the I2C port over
// the bridge, the decoder's pass-through around the tuner, the TDA10046
// booted from the synthetic image, whole analog and digital tunes against
// the RF scene.
#include <gtest/gtest.h>

#include "driver/adapters/i2c_port.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/front_end_module41.h"
#include "driver/frontend/testing/front_end_bench.h"

namespace {

constexpr uint64_t kMsNs = 1'000'000;

class Module41OnCard : public CardBench {
 protected:
  void TearDown() override {
    delete module;
    module = nullptr;
    CardBench::TearDown();
  }
  void Make() {
    descriptor = TunerDescriptor{41, kTunerAddress, 0, kDemodAddress, 0, nullptr};
    module = CreateFrontEndModule(&descriptor, port, gpio, services, audio, video, registry, decoderAccess);
    ASSERT_NE(module, nullptr);
    module41 = static_cast<CFrontEndModule41*>(module);
  }
  DrvStatus TuneAnalog(uint32_t hz, uint32_t standard) {
    AnalogTuneRequest r{hz, 0, standard, 0};
    return module->Tune(&r, sizeof r, kFrontEndAnalogTv);
  }
  DrvStatus TuneDvbt(uint32_t hz) {
    DvbtTuneRequest r{hz, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    return module->Tune(&r, sizeof r, kFrontEndDvbt);
  }
  // The tuning thread's end (it runs by itself; nothing aborts it).
  void LetTheThreadFinish() {
    int32_t busy = 1;
    for (int i = 0; i < 500 && busy; ++i) {
      RunFor(10);
      module->GetStatus(256, kFrontEndAnalogTv, &busy);
    }
    ASSERT_EQ(busy, 0);
  }
  int32_t Answer(uint32_t which, uint32_t kind) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(which, kind, &out), Status::Ok);
    return out;
  }
  DrvStatus Search(uint32_t start, uint32_t end, uint32_t standard, uint32_t autoStandard) {
    AnalogSearchRequest r{start, end, 0, standard, autoStandard};
    int32_t cancel = 0;
    return module->SearchAnalog(&r, sizeof r, kFrontEndAnalogTv, &cancel);
  }
  size_t PortWrites() { return demod->WriteCount(sim::Tda10046Model::kDownloadPort); }

  TunerDescriptor descriptor{};
  IFrontEndModule* module = nullptr;
  CFrontEndModule41* module41 = nullptr;
};

TEST_F(Module41OnCard, AnalogPalTuneLocksWithPictureAndSound) {
  InstallFirmware();
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make();
  ASSERT_TRUE(module41->Ready());
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  LetTheThreadFinish();
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAnalogTv), 1);
  EXPECT_EQ(Answer(kSignalAnalogLock, kFrontEndAnalogTv), 2);
  EXPECT_EQ(Answer(kSignalFrequencyOffset, kFrontEndAnalogTv), 0);
  EXPECT_EQ(*tuner->LocalOscillator(), 511'000'000);
  EXPECT_EQ(ifBlock->Mode(), 4);
  ASSERT_NE(ifBlock->LockedStation(), nullptr);
  EXPECT_EQ(tables.LastCall("Video.Blank"), "Video.Blank 0 64");
  EXPECT_EQ(tables.LastCall("Audio.SetMute"), "Audio.SetMute 0 64");
  EXPECT_EQ(tuner->ProtocolBreaches(), 0u);
  // Every tuner transfer went through the decoder's pass-through.
  EXPECT_FALSE(decoder->PassThroughOpen());
  EXPECT_GT(decoder->ValuesWritten(sim::DecoderRegisterStandIn::kSilentEnable).size(), 20u);
}

// The search steps 1 MHz at a time and takes a station where the analog
// front end reports lock, which it does only on the carrier (within one AFC
// step of it): a station on the search's raster is found, moved onto by the
// AFC; one 300 kHz off it is passed by and the search ends at its end.
TEST_F(Module41OnCard, SearchFindsStationsOnItsRasterAndPassesOthersBy) {
  InstallFirmware();
  Make();
  struct Case {
    sim::Hz station;
    uint32_t start, end;
    int32_t found;
  };
  for (Case c : {Case{503'250'000, 500'250'000, 510'250'000, 503'250'000},
                 Case{503'290'000, 500'250'000, 510'250'000, 503'280'000},
                 Case{503'300'000, 500'000'000, 510'000'000, 510'000'000},
                 Case{506'700'000, 500'000'000, 510'000'000, 510'000'000}}) {
    sim::RfScene::StationId id = AddAnalog(c.station, sim::TvSystem::PalG);
    ASSERT_EQ(Search(c.start, c.end, KsStandard::PalG, 0), Status::Ok) << c.station;
    EXPECT_EQ(Answer(kSignalSearchFrequency, kFrontEndAnalogTv), c.found) << c.station;
    EXPECT_EQ(module41->Tuner()->Mode(), int32_t(kFrontEndAnalogTv));
    scene.Remove(id);
  }
}

TEST_F(Module41OnCard, AutoStandardSearchTellsPalFromSecam) {
  InstallFirmware();
  Make();
  struct Case {
    sim::TvSystem system;
    uint32_t standard;
    uint8_t mode;
  };
  for (Case c : {Case{sim::TvSystem::SecamL, KsStandard::SecamL, 32},
                 Case{sim::TvSystem::PalG, KsStandard::PalG, 4}}) {
    sim::RfScene::StationId id = AddAnalog(615'000'000, c.system);
    ASSERT_EQ(Search(612'000'000, 620'000'000, KsStandard::PalB, 1), Status::Ok) << sim::Name(c.system);
    LetTheThreadFinish();
    EXPECT_EQ(Answer(kSignalSearchFrequency, kFrontEndAnalogTv), 615'000'000) << sim::Name(c.system);
    EXPECT_EQ(module41->Tuner()->KeptAnalog().analogStandard, c.standard) << sim::Name(c.system);
    EXPECT_EQ(ifBlock->Mode(), c.mode) << sim::Name(c.system);
    scene.Remove(id);
  }
}

TEST_F(Module41OnCard, DvbtTuneBootsTheDemodulatorLocksAndReportsTheMux) {
  InstallFirmware();
  sim::Tps tps{sim::Constellation::Qam16, sim::CodeRate::R3_4, sim::CodeRate::R2_3, sim::GuardInterval::G1_8,
               sim::TransmissionMode::Mode2k};
  AddMux(506'000'000, tps, 65.0);
  demod->SetVber(650);
  Make();
  EXPECT_EQ(PortWrites(), 1538u);
  EXPECT_EQ(demod->Boots(), 1u);
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  EXPECT_TRUE(demod->Locked());
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 1);
  EXPECT_EQ(Answer(kSignalPresent, kFrontEndDvbt), 1);
  EXPECT_EQ(Answer(kSignalQuality, kFrontEndDvbt), 90);  // VBER 650
  struct Info {
    uint32_t id;
    uint32_t value;
  };
  for (Info i : {Info{kDemodInfoModulation, 1}, Info{kDemodInfoHighPriorityCodeRate, 3},
                 Info{kDemodInfoLowPriorityCodeRate, 2}, Info{kDemodInfoGuardInterval, 3},
                 Info{kDemodInfoTransmissionMode, 1}}) {
    uint32_t value = 0;
    EXPECT_EQ(module->GetDemodInfo(i.id, &value, sizeof value), Status::Ok) << i.id;
    EXPECT_EQ(value, i.value) << i.id;
  }
}

TEST_F(Module41OnCard, DownloadOnlyWhenTheRunningVersionIsNot29) {
  struct Case {
    bool running;
    std::optional<uint8_t> version;
    size_t writes;
  };
  // A boot that finds another version downloads twice; the module boots at
  // construction and again at power-up.
  for (Case c : {Case{true, std::nullopt, 0}, Case{false, 0x28, 2 * 2 * 1538}}) {
    demod->ClearLog();
    demod->Knobs().firmwareVersion = c.version;
    if (c.running) demod->StartDspAtPowerOn();
    InstallFirmware();
    Make();
    EXPECT_EQ(PortWrites(), c.writes) << c.running;
    delete module;
    module = nullptr;
  }
}

TEST_F(Module41OnCard, MuxOffBy333KhzLocksOnlyWithAutoOffset) {
  InstallFirmware();
  AddMux(506'333'000);
  for (uint32_t autoOffset : {0u, 1u}) {
    SetParameter("EnableAutoOffset", autoOffset);
    Make();
    ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
    EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), int32_t(autoOffset)) << autoOffset;
    EXPECT_EQ(module41->Tuner()->KeptDvbt().frequency, autoOffset ? 506'333'000u : 506'000'000u);
    delete module;
    module = nullptr;
  }
}

TEST_F(Module41OnCard, D3ThenD0RepeatsTheLastTune) {
  InstallFirmware();
  AddMux(506'000'000);
  AddAnalog(615'250'000, sim::TvSystem::PalG);
  Make();
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  EXPECT_FALSE(tuner->LocalOscillator());
  EXPECT_FALSE(demod->Locked());
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(*tuner->LocalOscillator(), 510'750'000);
  EXPECT_TRUE(demod->Locked());

  ASSERT_EQ(TuneAnalog(615'250'000, KsStandard::PalG), Status::Ok);
  LetTheThreadFinish();
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  EXPECT_FALSE(tuner->LocalOscillator());
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(*tuner->LocalOscillator(), 615'250'000 + 7'750'000);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAnalogTv), 1);
}

TEST_F(Module41OnCard, DemodulatorCallsWaitForTheTuningThreadsChipWork) {
  InstallFirmware();
  AddMux(506'000'000);
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make();
  // The tuning thread is held inside its tune (it holds the front end's chip
  // lock) for 800 ms.
  HwTime released = 0;
  bool stall = true;
  tables.onCall = [&](const std::string& entry) {
    if (entry == "Video.Blank" && stall) {
      stall = false;
      RunFor(800);
      released = HwNow();
    }
  };
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  uint32_t on = 1;
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, sizeof on), Status::Ok);
  HwTime done = HwNow();
  EXPECT_NE(released, 0u);
  EXPECT_GE(done, released);  // the demodulator was not touched while the tune ran
  LetTheThreadFinish();
  EXPECT_EQ(demod->Reg(0x3B) & 0xC0, 0);
}

// Bounded ends: each stops within the virtual time its poll counts give.
TEST_F(Module41OnCard, DspThatNeverBootsMakesDvbtTunesAnswer17) {
  InstallFirmware();
  AddMux(506'000'000);
  demod->Knobs().neverBoots = true;
  HwTime before = HwNow();
  Make();
  // One download and its 26 polls of 10 ms, then the second from power-up.
  EXPECT_GE(HwNow() - before, 2 * 260 * kMsNs);
  EXPECT_EQ(TuneDvbt(506'000'000), Status::NotInitialised);
}

TEST_F(Module41OnCard, SyncThatNeverSettlesEndsTheTuneWith31) {
  InstallFirmware();
  AddMux(506'000'000);
  Make();
  demod->Knobs().neverSettles = true;
  HwTime before = HwNow();
  EXPECT_EQ(TuneDvbt(506'000'000), Status::Timeout);
  // 1,000 polls of 10 ms each, plus their I2C and the PLL's 195 ms.
  HwTime took = HwNow() - before;
  EXPECT_GE(took, 10'000 * kMsNs);
  EXPECT_LT(took, 40'000 * kMsNs);
}

TEST_F(Module41OnCard, NoStationTunesWithoutLock) {
  InstallFirmware();
  Make();
  HwTime before = HwNow();
  EXPECT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  LetTheThreadFinish();
  // Fourteen lock polls of 10 ms and the steps around them.
  EXPECT_LT(HwNow() - before, 1'000 * kMsNs);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAnalogTv), 0);
  EXPECT_EQ(tables.LastCall("Video.Blank"), "Video.Blank 0 64");
  EXPECT_EQ(TuneDvbt(506'000'000), Status::Ok);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 0);
}

TEST_F(Module41OnCard, MissingImageTracesOnceAndDvbtTunesAnswer17) {
  AddMux(506'000'000);
  Make();
  EXPECT_EQ(PortWrites(), 0u);
  EXPECT_EQ(TuneDvbt(506'000'000), Status::NotInitialised);
  EXPECT_EQ(TuneDvbt(506'000'000), Status::NotInitialised);
  EXPECT_EQ(TraceLines("tda10046.bin: missing"), 1u);
  // Analog TV goes on without the demodulator's DSP.
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  EXPECT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  LetTheThreadFinish();
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAnalogTv), 1);
}

TEST_F(Module41OnCard, SilentTunerFailsOrFindsNoLockWithoutHanging) {
  InstallFirmware();
  AddMux(506'000'000);
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make();
  tuner->SetAddressNack(true);
  HwTime before = HwNow();
  EXPECT_EQ(TuneDvbt(506'000'000), Status::I2cWriteFailure);
  EXPECT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);  // the thread reports through status
  LetTheThreadFinish();
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAnalogTv), 0);
  EXPECT_EQ(tables.LastCall("Audio.SetMute"), "Audio.SetMute 0 64");
  EXPECT_LT(HwNow() - before, 5'000 * kMsNs);
}

TEST_F(Module41OnCard, FlashSettingWritesTheBootEepromThroughThePortWhenTheModuleGoes) {
  InstallFirmware();
  SetParameter("TDA10046_FLASH_EEPROM", 1);
  Make();
  ASSERT_TRUE(demod->DspRunning());
  ASSERT_EQ(demod->Boots(), 1u);
  delete module;
  module = nullptr;
  EXPECT_TRUE(demod->EepromHoldsFirmware());
  EXPECT_EQ(demod->EepromBoots(), 1u);
  EXPECT_TRUE(demod->DspRunning());
  EXPECT_EQ(PortWrites(), 1538u);  // the first boot's download alone
  EXPECT_FALSE(demod->GateOpen());
  EXPECT_EQ(Parameter("TDA10046_FLASH_EEPROM"), 0u);
  EXPECT_EQ(Parameter("TDA10046_EEPROM_PRESENT"), 1u);
  // The next load finds the version the EEPROM started and downloads nothing.
  Make();
  EXPECT_EQ(PortWrites(), 1538u);
  EXPECT_EQ(Parameter("TDA10046_DSP_SW_VERSION"), 0x29u);
}

}  // namespace
