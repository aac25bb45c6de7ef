#include "driver/frontend/front_end_module48.h"

#include <gtest/gtest.h>

#include "driver/frontend/tda18271_c2.h"
#include "driver/frontend/testing/tda18271_bench.h"

namespace {

using Model = sim::Tda18271Model;

class Module48Test : public Tda18271Bench {
 protected:
  void SetUp() override {
    Tda18271Bench::SetUp();
    if (HasFatalFailure()) return;
    ReplaceTda10048(16'000'000);
    InstallImage(FirmwareId::Tda10048);
  }
  void TearDown() override {
    delete module;
    module = nullptr;
    Tda18271Bench::TearDown();
  }
  void Make(std::vector<uint8_t> bytes = {0x22}) {
    delete module;
    config = std::move(bytes);
    descriptor48 =
        TunerDescriptor{48, kTda18271Address, 0, kTda10048Address, uint8_t(config.size()), config.data()};
    IFrontEndModule* made =
        CreateFrontEndModule(&descriptor48, nullptr, gpio, services, audio, video, registry, nullptr);
    // The factory's row; without an I2C port the module is made but not ready.
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(static_cast<CFrontEndModule48*>(made)->Ready());
    EXPECT_EQ(made->Tune(nullptr, 0, kFrontEndDvbt), Status::NotInitialised);
    delete made;
    module = new CFrontEndModule48(&descriptor48, i2c, gpio, services, audio, video, registry,
                                   decoderRegisters->Table());
    ASSERT_TRUE(module->Ready());
  }
  void WaitPowerUp() {
    for (int i = 0; i < 1000 && module->PowerUpPending(); ++i) RunFor(10);
    ASSERT_FALSE(module->PowerUpPending());
  }
  DrvStatus TuneDvbt(uint32_t hz, uint32_t bandwidth = 8) {
    DvbtTuneRequest r{hz, 1'000'000, bandwidth, 0, 0, 0, 0, 0, 0, 0, 0};
    return module->Tune(&r, sizeof r, kFrontEndDvbt);
  }
  DrvStatus TuneAnalog(uint32_t hz, uint32_t standard) {
    AnalogTuneRequest r{hz, 0, standard, 0};
    return module->Tune(&r, sizeof r, kFrontEndAnalogTv);
  }
  int32_t Answer(uint32_t which, uint32_t kind) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(which, kind, &out), Status::Ok);
    return out;
  }

  std::vector<uint8_t> config;
  TunerDescriptor descriptor48{};
  CFrontEndModule48* module = nullptr;
};

TEST_F(Module48Test, ConfigurationBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t caps, restriction, pin;
    uint32_t bandwidth;
    uint8_t gpioB, resetPin;
    uint32_t resetPulse;
  };
  for (const Case& c : {Case{{0x22, 0x20, 0x00, 0x20, 0x00}, 0x22, 0, 255, 0, 0, 255, 0},
                        Case{{0x72, 0x45, 0x00, 0x05, 0x18}, 0x32, 1, 5, 8, 1, 5, 1},
                        Case{{0xA2, 0x25, 0x00, 0x1F, 0x07}, 0x22, 2, 255, 7, 0, 31, 1}}) {
    SCOPED_TRACE(testing::Message() << "byte 0 0x" << std::hex << int(c.bytes[0]));
    Make(c.bytes);
    EXPECT_EQ(module->GetCaps(), c.caps);
    EXPECT_EQ(module->Restriction(), c.restriction);
    EXPECT_EQ(module->SwitchPin(), c.pin);
    EXPECT_EQ(module->DefaultBandwidth(), c.bandwidth);
    const Tda10048Config& d = module->DemodulatorConfig();
    EXPECT_EQ(d.crystalSelect, 1);
    EXPECT_EQ(d.ifCode, 11u);
    EXPECT_EQ(d.defaultBandwidthMhz, c.bandwidth);
    EXPECT_EQ(d.gpioB, c.gpioB);
    EXPECT_EQ(d.gpioC, 3);
    EXPECT_EQ(d.resetPulse, c.resetPulse);
    EXPECT_EQ(d.resetPin, c.resetPin);
    auto* tuner = static_cast<CTda18271Module*>(module->Tuner());
    EXPECT_EQ(tuner->Config().boardNumber, 2u);
    EXPECT_EQ(tuner->Config().reserved, 1u);
    EXPECT_EQ(tuner->Config().gateMode, uint32_t(kTda18271GateAnalogFrontEnd));
  }
}

// A tuner that does not answer its identity read leaves the module without
// one: every operation but GetCaps answers 17, Initialize included, and
// none of them touches the antenna-switch pin decoded before.
TEST_F(Module48Test, WithoutATunerEveryOperationButGetCapsAnswers17) {
  tunerChip->SetAddressNack(true);
  config = {0x32, 0x45};
  descriptor48 =
      TunerDescriptor{48, kTda18271Address, 0, kTda10048Address, uint8_t(config.size()), config.data()};
  module = new CFrontEndModule48(&descriptor48, i2c, gpio, services, audio, video, registry,
                                 decoderRegisters->Table());
  ASSERT_FALSE(module->Ready());
  EXPECT_EQ(module->Tuner(), nullptr);
  EXPECT_EQ(module->GetCaps(), 0x32);
  EXPECT_EQ(module->SwitchPin(), 5);
  gpio->calls.clear();
  int32_t out = 0;
  uint32_t word = 1;
  TunerModeCaps caps{};
  AnalogSearchRequest search{500'000'000, 510'000'000, 0, KsStandard::PalG, 0};
  EXPECT_EQ(module->Initialize(), Status::NotInitialised);
  EXPECT_EQ(TuneDvbt(474'000'000), Status::NotInitialised);
  EXPECT_EQ(module->SearchAnalog(&search, sizeof search, kFrontEndAnalogTv, &out), Status::NotInitialised);
  EXPECT_EQ(module->GetModeCaps(kFrontEndAnalogTv, sizeof caps, &caps), Status::NotInitialised);
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoModulation, &word, 4), Status::NotInitialised);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &word, 4), Status::NotInitialised);
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &out), Status::NotInitialised);
  EXPECT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::NotInitialised);
  EXPECT_TRUE(gpio->calls.empty());
}

// The tuner goes first at teardown: its fine-tuning worker polls the analog
// front end until the tuner stops it, so the analog front end and the
// demodulator must outlive it. Here the worker is held inside one of the
// analog front end's register reads as the module starts to go, and the
// tearing-down thread is held in turn where the analog front end's
// destructor writes back its board set-up: from then on nothing may reach
// the decoder's registers.
TEST_F(Module48Test, TeardownWhileFineTuningRunsStopsTheWorkerFirst) {
  Make({0x22});
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  WaitPowerUp();
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  // Past the AGC freeze, no station: the worker polls for lock every 10 ms.
  RunFor(600);
  auto* tuner = static_cast<CTda18271C2Module*>(module->Tuner());
  ASSERT_EQ(tuner->Worker().CurrentState(), 2u);
  constexpr uint32_t kBoardSetupRegister = 0x5AC;  // restored by the analog front end as it goes
  bool held = false, deleting = false, analogFrontEndGone = false;
  std::vector<uint32_t> afterwards;
  decoderRegisters->onAccess = [&](uint32_t reg, bool write) {
    if (analogFrontEndGone) {
      afterwards.push_back(reg);
      return;
    }
    if (deleting && write && reg == kBoardSetupRegister) {
      analogFrontEndGone = true;
      RunFor(400);  // longer than the worker's hold and several of its polls
      return;
    }
    if (held) return;
    held = true;
    RunFor(200);
  };
  RunFor(20);
  ASSERT_TRUE(held);
  deleting = true;
  delete module;
  module = nullptr;
  decoderRegisters->onAccess = nullptr;
  EXPECT_TRUE(analogFrontEndGone);
  EXPECT_TRUE(afterwards.empty()) << afterwards.size() << " accesses, the first to 0x" << std::hex
                                  << (afterwards.empty() ? 0 : afterwards.front());
}

// FM through the audio decoder, without offset correction: a station is
// present from offset -25 to 25.
TEST_F(Module48Test, FmPresentWithinTwentyFiveUnitsEitherSide) {
  Make({0x32});
  struct Case {
    int32_t d;
    int32_t locked;
  };
  for (Case c : {Case{25, 1}, Case{26, 0}, Case{-25, 1}, Case{-26, 0}, Case{0, 1}}) {
    const uint32_t reading = c.d >= 0 ? uint32_t(c.d) * 43'690 : 0xFFFFFFu - uint32_t(-c.d) * 43'690;
    tables.audioStatus = {{2, int32_t(reading)}, {3, 40'000}, {0, 1}};
    EXPECT_EQ(Answer(kSignalLocked, kFrontEndFm), c.locked) << c.d;
    EXPECT_EQ(Answer(kSignalStrength, kFrontEndFm), c.locked != 0 ? 5 : 0) << c.d;
    EXPECT_EQ(Answer(kSignalFmAudioMode, kFrontEndFm), c.locked != 0 ? 3 : 1) << c.d;
  }
}

TEST_F(Module48Test, DvbtLocksOnASceneMux) {
  AddMux(474'000'000);
  Make();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  WaitPowerUp();
  EXPECT_EQ(module->PowerUpResult(), Status::Ok);
  ASSERT_EQ(TuneDvbt(474'000'000), Status::Ok);
  RunFor(1'000);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 1);
  EXPECT_EQ(Answer(kSignalPresent, kFrontEndDvbt), 1);
  EXPECT_GT(Answer(kSignalStrength, kFrontEndDvbt), 0);
  EXPECT_GT(Answer(kSignalQuality, kFrontEndDvbt), 0);
  EXPECT_NEAR(double(*tunerChip->LocalOscillator()), 478'300'000.0, 2'000.0);
  // Nothing on 506 MHz.
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  RunFor(1'000);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 0);
}

TEST_F(Module48Test, AnalogTvLocksOnASceneStation) {
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  WaitPowerUp();
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  RunFor(3'000);
  EXPECT_NEAR(double(*tunerChip->LocalOscillator()), 511'000'000.0, 2'000.0);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAnalogTv), 1);
  EXPECT_EQ(Answer(kSignalAnalogLock, kFrontEndAnalogTv), 2);
  EXPECT_GT(Answer(kSignalStrength, kFrontEndAnalogTv), 0);
  // Picture and sound are back once fine tuning is done.
  EXPECT_GE(tables.Count("Video.Blank 0 64"), 1u);
  EXPECT_GE(tables.Count("Audio.SetMute 0 64"), 1u);
}

// A tune whose standard is not one bit (the tuner filter then sends 0) runs
// the analog front end's fallback, mode 2 at 6.75 MHz, with the tuner's
// own fallback, B, at the same IF. PAL G asked for next must move the
// analog front end to PAL G's mode: the tuner puts PAL G's carrier at
// 7.75 MHz, where a block left at 6.75 MHz would never lock.
TEST_F(Module48Test, PalGAfterATuneWithoutAStandardLocks) {
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  WaitPowerUp();
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalI), Status::Ok);
  RunFor(3'000);
  ASSERT_EQ(TuneAnalog(503'250'000, 0), Status::Ok);
  RunFor(3'000);
  ASSERT_EQ(ifBlock->Mode(), 2);
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  RunFor(3'000);
  EXPECT_EQ(ifBlock->Mode(), 4);
  EXPECT_EQ(*ifBlock->ExpectedIf(), 7'750'000);
  EXPECT_NE(ifBlock->LockedStation(), nullptr);
  EXPECT_EQ(Answer(kSignalAnalogLock, kFrontEndAnalogTv), 2);
}

TEST_F(Module48Test, TransportOutputPropertyFlipsTheDemodulatorsBitSix) {
  Make();
  uint32_t on = 1, off = 0;
  ASSERT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &off, sizeof off), Status::Ok);
  EXPECT_NE(tda10048->Reg(0x44) & 0x40, 0);
  ASSERT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, sizeof on), Status::Ok);
  EXPECT_EQ(tda10048->Reg(0x44) & 0x40, 0);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, 2), Status::NotSupported);
  EXPECT_EQ(module->SetProperty(13, &on, sizeof on), Status::NotSupported);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, nullptr, 4), Status::NullPointer);
}

TEST_F(Module48Test, PerModeSwitchingDrivesTheAntennaPinOnAKindChange) {
  Make({0x32, 0x40 | 6});
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  WaitPowerUp();
  gpio->calls.clear();
  ASSERT_EQ(TuneDvbt(474'000'000), Status::Ok);
  ASSERT_EQ(TuneDvbt(482'000'000), Status::Ok);
  AnalogTuneRequest fm{100'000'000, 0, 0, 0};
  ASSERT_EQ(module->Tune(&fm, sizeof fm, kFrontEndFm), Status::Ok);
  EXPECT_EQ(gpio->calls, (std::vector<std::string>{"WritePin 6 1", "WritePin 6 0"}));
  EXPECT_GE(tables.Count("Audio.SetClock 1"), 1u);
  TunerModeCaps caps{};
  ASSERT_EQ(module->GetModeCaps(kFrontEndAnalogTv, sizeof caps, &caps), Status::Ok);
  EXPECT_EQ(caps.settlingTimeMs, 150u);
  EXPECT_EQ(module->GetModeCaps(kFrontEndAnalogTv, sizeof caps, nullptr), Status::NullPointer);
}

// Power-up on its own thread, under 25 schedule seeds.
class Module48PowerUp : public Module48Test, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = Module48Test::WorldOptions();
    options.seed = GetParam();
    return options;
  }
};

TEST_P(Module48PowerUp, TwoPowerUpsStartOneThreadAndTheSecondWaitsForIt) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()));
  Make();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_FALSE(module->PowerUpPending());
  EXPECT_EQ(module->PowerUpThreadsStarted(), 1u);
  EXPECT_EQ(module->PowerUpResult(), Status::Ok);
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  EXPECT_TRUE(tunerChip->Standby());
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(module->PowerUpThreadsStarted(), 2u);
  // The module goes while the power-up may still run.
}

TEST_P(Module48PowerUp, APowerUpThatNeverEndsLeavesTheChipsAloneWith21) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()));
  Make();
  COsDelay* stall = services->CreateDelay();
  ASSERT_NE(stall, nullptr);
  bool stalled = false;
  tables.onCall = [&](const std::string& entry) {
    if (entry.rfind("Audio.SetClock", 0) == 0 && !stalled) {
      stalled = true;
      for (int i = 0; i < 3; ++i) stall->Sleep(4'000);  // the power-up hangs for 12 s
    }
  };
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  RunFor(10);
  const size_t before = tunerChip->Log().size();
  const uint64_t asked = NowMs();
  EXPECT_EQ(TuneDvbt(474'000'000), Status::StartTimeout);
  EXPECT_GE(NowMs() - asked, 5'000u);
  EXPECT_LT(NowMs() - asked, 5'100u);
  int32_t out = 0;
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &out), Status::StartTimeout);
  EXPECT_EQ(tunerChip->Log().size(), before);
  EXPECT_TRUE(module->PowerUpPending());
  // The thread finishes; the next call goes through.
  WaitPowerUp();
  EXPECT_EQ(module->PowerUpResult(), Status::Ok);
  EXPECT_EQ(TuneDvbt(474'000'000), Status::Ok);
  tables.onCall = nullptr;
  delete stall;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Module48PowerUp, ::testing::Range<uint64_t>(1, 26));

}  // namespace

namespace {

TEST_F(Module48Test, ADemodulatorThatNeverLocksEndsTheTuneWhenItsSearchEndsWithoutLock) {
  AddMux(474'000'000);
  tda10048->Knobs().neverLocks = true;
  Make();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  WaitPowerUp();
  const uint64_t before = NowMs();
  ASSERT_EQ(TuneDvbt(474'000'000), Status::Ok);
  // The channel programming, then the demodulator's search polls until it
  // gives up, well inside its 1,000 polls of 10 ms.
  EXPECT_LT(NowMs() - before, CTda10048Demod::kSyncRounds * CTda10048Demod::kPollMs);
  RunFor(2'000);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 0);
}

}  // namespace

namespace {

// The search steps 1 MHz at a time and stops where the analog front end
// reports lock, which it does only on the carrier: a search on the
// stations' raster finds one, a search 250 kHz off it passes it by.
TEST_F(Module48Test, AnalogSearchFindsAStationOnItsRasterAndTunesIt) {
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  WaitPowerUp();
  int32_t cancel = 0;
  AnalogSearchRequest off{500'000'000, 510'000'000, 0, KsStandard::PalG, 0};
  ASSERT_EQ(module->SearchAnalog(&off, sizeof off, kFrontEndAnalogTv, &cancel), Status::Ok);
  EXPECT_EQ(Answer(kSignalSearchFrequency, kFrontEndAnalogTv), 0);
  AnalogSearchRequest r{500'250'000, 510'250'000, 0, KsStandard::PalG, 0};
  ASSERT_EQ(module->SearchAnalog(&r, sizeof r, kFrontEndAnalogTv, &cancel), Status::Ok);
  EXPECT_EQ(Answer(kSignalSearchFrequency, kFrontEndAnalogTv), 503'250'000);
  EXPECT_EQ(module->LastKind(), int32_t(kFrontEndAnalogTv));
  RunFor(3'000);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAnalogTv), 1);
  // A search of one frequency tunes it; a wrong size or kind is refused.
  AnalogSearchRequest one{503'250'000, 503'250'000, 0, KsStandard::PalG, 0};
  ASSERT_EQ(module->SearchAnalog(&one, sizeof one, kFrontEndAnalogTv, &cancel), Status::Ok);
  EXPECT_EQ(Answer(kSignalSearchFrequency, kFrontEndAnalogTv), 503'250'000);
  EXPECT_EQ(module->Tuner()->SearchAnalog(&one, 16, kFrontEndAnalogTv, &cancel), Status::BadArgument);
  EXPECT_EQ(module->SearchAnalog(&one, sizeof one, kFrontEndFm, &cancel), Status::Ok);
}

}  // namespace
