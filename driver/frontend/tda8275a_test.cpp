#include "driver/frontend/tda8275a.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/tda10046.h"
#include "driver/frontend/testing/front_end_bench.h"
#include "driver/frontend/testing/scripted_analog_front_end.h"
#include "driver/frontend/testing/search_watchdog.h"

namespace {

using W = FrontEndBenchBase::RegisterWrite;

struct Options {
  uint32_t boardVariant = 3;
  uint8_t lnaCode = 0;
  bool demodulator = true;
  bool scriptedAfe = false;
  uint8_t lnaPin = 26;
};

class Tda8275aTest : public ChipBench {
 protected:
  void TearDown() override {
    delete tda;
    delete afe;
    delete scripted;
    delete demodDriver;
    delete lock;
    tda = nullptr;
    afe = nullptr;
    scripted = nullptr;
    demodDriver = nullptr;
    lock = nullptr;
    ChipBench::TearDown();
  }
  void Make(Options o = {}) {
    InstallFirmware();
    lock = new CChipLock(services);
    descriptor = TunerDescriptor{41, kTunerAddress, 0, kDemodAddress, 0, nullptr};
    if (o.demodulator) {
      Tda10046Config dc{1, 8, 1, 1, 0, 3, 0, 0, 0, 3, 1, 0, 28};
      demodDriver = new CTda10046(&descriptor, &dc, i2c, gpio, services, registry, firmware);
    }
    IAnalogFrontEnd* front = nullptr;
    if (o.scriptedAfe) {
      scripted = new CScriptedAnalogFrontEnd();
      front = scripted;
    } else {
      afe = new CAnalogFrontEnd(0, 0, decoderRegisters->Table(), services, audio);
      front = afe;
    }
    Tda8275aConfig tc{o.boardVariant, 2, front, demodDriver, 0, o.lnaCode, o.lnaPin, 28, 1, 0, 1};
    tda = new CTda8275a(&descriptor, &tc, i2c, gpio, audio, video, services, registry, lock);
    ASSERT_TRUE(tda->Ready());
  }
  // True when `part` occurs in `all` as one run.
  static bool Contains(const std::vector<W>& all, const std::vector<W>& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
  }
  DrvStatus TuneAnalog(uint32_t hz, uint32_t standard, uint32_t flags = 0) {
    AnalogTuneRequest r{hz, 0, standard, flags};
    return tda->Tune(&r, sizeof r, kFrontEndAnalogTv);
  }
  DrvStatus TuneDvbt(uint32_t hz) {
    DvbtTuneRequest r{hz, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    return tda->Tune(&r, sizeof r, kFrontEndDvbt);
  }
  size_t Passes() { return demod->ValuesWritten(0x44).size(); }
  // The next tuning thread is held inside the decoder for 6 s.
  void HoldTheNextTuneInTheDecoder() {
    holdNextTune_ = true;
    tables.onCall = [this](const std::string& entry) {
      if (entry != "Video.Blank" || !holdNextTune_) return;
      holdNextTune_ = false;
      RunFor(6'000);
    };
  }
  bool holdNextTune_ = false;

  TunerDescriptor descriptor{};
  CChipLock* lock = nullptr;
  CTda10046* demodDriver = nullptr;
  CAnalogFrontEnd* afe = nullptr;
  CScriptedAnalogFrontEnd* scripted = nullptr;
  CTda8275a* tda = nullptr;
};

TEST_F(Tda8275aTest, AnalogPllBytesAreTheHandComputedOnes) {
  SetParameter("TDA8275A_UseTuningThread", 0);
  Make();
  tuner->ClearLog();
  // 503.25 MHz PAL G: mode 4, IF offset 7.75 MHz; 511 MHz in the band of
  // 520 MHz (A 0, P 0, C 2, B 3, S 1); step code 2: N = 511e6 * 64 / 16e6 =
  // 2044, D = 8176 = 0x1FF0.
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  EXPECT_TRUE(Contains(Writes(*tuner), {{0x00, 0x1F},
                                        {0x10, 0xF0},
                                        {0x20, 0x00},
                                        {0x30, 0x16},
                                        {0x40, 0x03},
                                        {0x50, 0x9B},
                                        {0x60, 0x1C},
                                        {0x70, 0x04},
                                        {0x80, 0x24},
                                        {0x90, 0x00},
                                        {0x90, 0xFF},
                                        {0xA0, 0xE0},
                                        {0xB0, 0x00},
                                        {0xC0, 0x99},
                                        {0xA0, 0xC0},
                                        {0x30, 0x12}}));
  EXPECT_EQ(*tuner->LocalOscillator(), 511'000'000);
  EXPECT_EQ(tuner->ProtocolBreaches(), 0u);
  EXPECT_EQ(ifBlock->Mode(), 4);
}

TEST_F(Tda8275aTest, DvbtPllBytesAreTheHandComputedOnes) {
  Make();
  AddMux(506'000'000);
  tuner->ClearLog();
  // 506 MHz, 8 MHz: IF 4.75 MHz, c 0, step 0: 510.75 MHz in the digital band
  // of 520 MHz; N = D = 510.75e6 * 256 / 16e6 = 8172 = 0x1FEC.
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  std::vector<W> writes = Writes(*tuner);
  EXPECT_TRUE(Contains(writes, {{0x00, 0x1F},
                                {0x10, 0xEC},
                                {0x20, 0x00},
                                {0x30, 0x16},
                                {0x40, 0x03},
                                {0x50, 0x5B},
                                {0x60, 0x1C},
                                {0x70, 0x06},
                                {0x80, 0x24},
                                {0x90, 0x00},
                                {0x90, 0xFF},
                                {0xA0, 0x60},
                                {0xB0, 0x00},
                                {0xC0, 0x59},
                                {0xA0, 0x40}}));
  EXPECT_TRUE(Contains(writes, {{0xC0, 0x99}, {0x60, 0x3C}, {0x30, 0x12}, {0xC0, 0x39}, {0x50, 0x5F}}));
  EXPECT_EQ(*tuner->LocalOscillator(), 510'750'000);
  EXPECT_TRUE(demod->Locked());
  EXPECT_EQ(tda->Mode(), int32_t(kFrontEndDvbt));
}

TEST_F(Tda8275aTest, SettingsAndCountry) {
  SetParameter("TDA8275A_StepSizeTV", 7);
  SetParameter("Country", 44);
  World().SetRegistryString(
      "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service\\EPG",
      "regionTuningCode", "DE");
  Make();
  EXPECT_EQ(tda->StepSizeTv(), 2u);
  EXPECT_EQ(Parameter("TDA8275A_StepSizeTV"), 7u);    // read, not rewritten
  EXPECT_EQ(Parameter("TDA8275A_LNA_LVL_DVBT"), 4u);  // created
  EXPECT_EQ(tda->ResolveCountry(), 49u);
  SetParameter("TDA8275_QueryMceCountry", 0);
  EXPECT_EQ(tda->ResolveCountry(), 44u);
}

// The AGC take-over point's default comes from the board's LNA type (code 1
// on variant 1: type 1, TOP 4); a "TDA8275A_LNA_Type" of 2 (TOP 5) replaces
// the type only after it.
TEST_F(Tda8275aTest, AgcTopDefaultFollowsTheBoardsLnaType) {
  SetParameter("TDA8275A_LNA_Type", 2);
  Make({.boardVariant = 1, .lnaCode = 1});
  EXPECT_EQ(tda->LnaType(), 2);
  tuner->ClearLog();
  AnalogTuneRequest fm{98'500'000, 0, 0, 0};
  ASSERT_EQ(tda->Tune(&fm, sizeof fm, kFrontEndFm), Status::Ok);
  EXPECT_EQ(tuner->ValuesWritten(0x70), std::vector<uint8_t>{0x04});
}

TEST_F(Tda8275aTest, HighBandTurnsPalBIntoPalG) {
  SetParameter("TDA8275A_UseTuningThread", 0);
  Make();
  TuneAnalog(503'250'000, KsStandard::PalB);
  EXPECT_EQ(tda->KeptAnalog().analogStandard, KsStandard::PalG);
  EXPECT_EQ(ifBlock->Mode(), 4);
  TuneAnalog(175'250'000, KsStandard::PalG);
  EXPECT_EQ(tda->KeptAnalog().analogStandard, KsStandard::PalB);
  EXPECT_EQ(ifBlock->Mode(), 2);
}

TEST_F(Tda8275aTest, LockNeedsThreeReadingsInARow) {
  SetParameter("TDA8275A_UseTuningThread", 0);
  struct Case {
    std::deque<uint32_t> locks;
    bool locked;
  };
  const Case cases[] = {
      {{1, 1, 1}, true},
      {{1, 1, 0, 1, 1, 1}, true},
      {{1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1}, false},  // fourteen polls, never three
  };
  Make({.scriptedAfe = true});
  for (const Case& c : cases) {
    scripted->calls.clear();
    scripted->locks = c.locks;
    ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
    // Only a locked tune goes on to the TV path.
    EXPECT_EQ(scripted->Count("SelectTvPath"), c.locked ? 1u : 0u);
  }
}

// A threaded tune stopped while it polls for lock still runs its polls: the
// lock they find, with its AFC, is stored and published before the tune
// ends (without going on to the TV path).
TEST_F(Tda8275aTest, AnAbortDuringTheLockPollsStillStoresAndPublishesTheLock) {
  Make({.scriptedAfe = true});
  tda->SetDualRole(1);
  scripted->locks = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
  std::atomic<bool> polling{false};
  scripted->onCall = [&](const std::string& name) {
    if (name == "GetLock") polling = true;
  };
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  for (int i = 0; i < 400 && !polling; ++i) RunFor(5);
  ASSERT_TRUE(polling);
  ASSERT_EQ(tda->WaitTuningThread(), Status::Ok);
  EXPECT_EQ(scripted->Count("GetLock"), 11u);
  EXPECT_EQ(scripted->Count("GetAfcAndLock"), 1u);
  EXPECT_EQ(scripted->Count("ReadAfcKhz"), 1u);
  EXPECT_EQ(Parameter("TDA8275A_MasterLocked"), 1u);
  EXPECT_EQ(scripted->Count("SelectTvPath"), 0u);
  EXPECT_EQ(tables.Count("Video.Blank 0 64"), 1u);
  EXPECT_EQ(scripted->audioMute, 0u);
}

TEST_F(Tda8275aTest, PowerChangeWaitsForTheTuningThreadAndLeavesTheChipsToOneThatWillNotStop) {
  Make();
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  HoldTheNextTuneInTheDecoder();
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  // Standby beside the running tune would write the chips under it.
  tuner->ClearLog();
  demod->ClearLog();
  EXPECT_EQ(tda->SetPowerState(3, kPowerRequesterDevice), 37u);
  EXPECT_TRUE(tuner->Log().empty());
  EXPECT_TRUE(demod->Log().empty());
  RunFor(4'000);
  EXPECT_FALSE(tda->ThreadBusy());
  EXPECT_EQ(tda->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(tuner->Reg(0x30) & 0xC0, 0xC0);
}

TEST_F(Tda8275aTest, SingleRegisterWriteReportsTheFailedWriteNotTheGate) {
  Make();
  tuner->SetAddressNack(true);
  // Standby writes 0x30 alone: the write fails while the gate closes fine.
  EXPECT_EQ(tda->SetPowerState(3, kPowerRequesterDevice), Status::I2cWriteFailure);
  tuner->SetAddressNack(false);
  EXPECT_EQ(tda->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
}

TEST_F(Tda8275aTest, ATuneWaitsTwoAndAHalfSecondsForAThreadThatWillNotStop) {
  Make();
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  HoldTheNextTuneInTheDecoder();
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  HwTime before = HwNow();
  EXPECT_EQ(tda->WaitTuningThread(), Status::StartTimeout);
  EXPECT_GE(HwNow() - before, 2'500ull * 1'000'000);
  EXPECT_TRUE(tda->ThreadBusy());  // it keeps its mark
  // A tune now neither starts a second thread nor touches the chips.
  tuner->ClearLog();
  EXPECT_EQ(TuneAnalog(615'250'000, KsStandard::PalG), 37u);
  EXPECT_EQ(tuner->WritesTo(0x00).size(), 0u);
  // Once it has ended the next tune runs.
  RunFor(2'000);
  EXPECT_FALSE(tda->ThreadBusy());
  EXPECT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  EXPECT_EQ(tda->WaitTuningThread(), Status::Ok);
  int32_t locked = 0;
  EXPECT_EQ(tda->GetStatus(kSignalLocked, &locked), Status::Ok);
  EXPECT_EQ(locked, 1);
}

// A search of one frequency stops a running tune first; one that will not
// stop keeps the chips, and the search's tune is refused without touching
// them.
TEST_F(Tda8275aTest, AOneFrequencySearchLeavesTheChipsToAThreadThatWillNotStop) {
  Make();
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  HoldTheNextTuneInTheDecoder();
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  tuner->ClearLog();
  volatile int32_t cancel = 0;
  AnalogSearchRequest one{615'250'000, 615'250'000, 0, KsStandard::PalG, 0};
  EXPECT_EQ(tda->SearchAnalog(&one, &cancel), Status::PoweringDown);
  EXPECT_TRUE(tuner->Log().empty());
  EXPECT_TRUE(tda->ThreadBusy());
  RunFor(4'000);
  EXPECT_FALSE(tda->ThreadBusy());
  EXPECT_EQ(tda->SearchAnalog(&one, &cancel), Status::Ok);
  EXPECT_EQ(tda->KeptAnalog().frequencyHz, 615'250'000u);
}

TEST_F(Tda8275aTest, ThreadedTuneAnswersFromItsStoredResultWhileItRuns) {
  Make();
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  int32_t busy = 0, locked = 0, analogLock = 0;
  tda->GetStatus(256, &busy);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(tda->GetStatus(kSignalLocked, &locked), Status::Ok);  // waits for the result
  EXPECT_EQ(locked, 1);
  tda->GetStatus(kSignalAnalogLock, &analogLock);
  EXPECT_EQ(analogLock, 2);
  for (int i = 0; i < 200 && tda->ThreadBusy(); ++i) RunFor(10);  // let it finish, no abort
  tda->GetStatus(256, &busy);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(tables.Count("Video.Blank 0 64"), 1u);  // unblanked at the end
  EXPECT_EQ(tables.calls.back().rfind("Audio.SetMute 0 64", 0), 0u);
}

// A threaded tune stopped in its last wait (after the lock, before the
// unblanking): by a power change it ends its own blanking and muting; by a
// next analog tune, or a search of one frequency, it leaves them to that
// tune, with no unblanked moment.
enum class Stopper { Standby, ANextTune, AOneFrequencySearch };

class Tda8275aLastWaitTest : public Tda8275aTest, public ::testing::WithParamInterface<Stopper> {};

TEST_P(Tda8275aLastWaitTest, ATuneStoppedInItsLastWaitUnblanksUnlessATuneFollows) {
  const Stopper stopper = GetParam();
  const bool nextTune = stopper != Stopper::Standby;
  Make({.scriptedAfe = true});
  scripted->locks = std::deque<uint32_t>(400, 1);
  std::atomic<bool> inLastWait{false};
  scripted->onCall = [&](const std::string& name) {
    if (name == "IsReady") inLastWait = true;
  };
  ASSERT_EQ(TuneAnalog(503'250'000, KsStandard::PalG), Status::Ok);
  for (int i = 0; i < 400 && !inLastWait; ++i) RunFor(5);
  ASSERT_TRUE(inLastWait);
  if (stopper == Stopper::ANextTune) {
    ASSERT_EQ(TuneAnalog(615'250'000, KsStandard::PalG), Status::Ok);
  } else if (stopper == Stopper::AOneFrequencySearch) {
    volatile int32_t cancel = 0;
    AnalogSearchRequest one{615'250'000, 615'250'000, 0, KsStandard::PalG, 0};
    ASSERT_EQ(tda->SearchAnalog(&one, &cancel), Status::Ok);
  } else {
    ASSERT_EQ(tda->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  }
  for (int i = 0; i < 400 && tda->ThreadBusy(); ++i) RunFor(10);
  ASSERT_FALSE(tda->ThreadBusy());
  // Both tunes got as far as the wait.
  EXPECT_EQ(scripted->Count("IsReady"), nextTune ? 2u : 1u);
  std::vector<std::string> blanks;
  for (const std::string& c : tables.calls)
    if (c.rfind("Video.Blank", 0) == 0) blanks.push_back(c);
  const std::vector<std::string> expected =
      nextTune ? std::vector<std::string>{"Video.Blank 1 64", "Video.Blank 1 64", "Video.Blank 0 64"}
               : std::vector<std::string>{"Video.Blank 1 64", "Video.Blank 0 64"};
  EXPECT_EQ(blanks, expected);
  EXPECT_EQ(scripted->audioMute, 0u);
  EXPECT_EQ(scripted->Count("SetAudioMute"), nextTune ? 3u : 2u);  // mute, (mute,) unmute
}

INSTANTIATE_TEST_SUITE_P(StoppedBy, Tda8275aLastWaitTest,
                         ::testing::Values(Stopper::Standby, Stopper::ANextTune,
                                           Stopper::AOneFrequencySearch),
                         [](const auto& info) {
                           return info.param == Stopper::Standby     ? "Standby"
                                  : info.param == Stopper::ANextTune ? "ANextTune"
                                                                     : "AOneFrequencySearch";
                         });

TEST_F(Tda8275aTest, EnhancedLnaPassCounts) {
  SetParameter("TDA8275A_EnhancedLNAControl", 1);
  struct Case {
    const char* branch;
    double level;  // below 46 dBuV the AGC nibble is below 4: the LNA goes off
    std::deque<uint32_t> vber;
    size_t passes;
  };
  // VBER 2,000 gives quality 70; 25,000 gives 25 (not above the limit of
  // 25); 35,000 gives 20; 250,000 gives 0 (not locked).
  const Case cases[] = {
      {"locked above the limit", 40, {2'000}, 1},
      {"LNA never switched off", 60, {25'000}, 1},
      {"second pass locked and no worse", 40, {25'000, 2'000}, 2},
      {"second pass locked but worse", 40, {25'000, 35'000, 2'000}, 3},
      {"neither pass locked", 40, {250'000, 250'000}, 2},
      {"first locked, second not", 40, {25'000, 250'000, 2'000}, 3},
  };
  Make({.boardVariant = 1, .lnaCode = 3});
  ASSERT_EQ(tda->LnaType(), 3);
  sim::RfScene::StationId mux = 0;
  for (const Case& c : cases) {
    if (mux != 0) scene.Remove(mux);
    mux = AddMux(506'000'000, {}, c.level);
    demod->ScriptVber(c.vber);
    demod->ClearLog();
    gpio->calls.clear();
    ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok) << c.branch;
    EXPECT_EQ(Passes(), c.passes) << c.branch;
  }
  // Type 3 switches its pin: off at polarity 1, on at 0.
  EXPECT_NE(std::find(gpio->calls.begin(), gpio->calls.end(), "WritePin 26 1"), gpio->calls.end());
  EXPECT_NE(std::find(gpio->calls.begin(), gpio->calls.end(), "WritePin 26 0"), gpio->calls.end());
}

// An LNA of type 7 goes off for analog TV once the level has settled: ten
// readings at most, 10 ms apart, until two agree. The front end's share of
// the level (a third of its reading) is scripted; steps of 3 never agree.
TEST_F(Tda8275aTest, Type7LnaOffReadsTheLevelTenTimesAtMost) {
  SetParameter("TDA8275A_UseTuningThread", 0);
  SetParameter("TDA8275A_LNA_LVL_TV", 16);  // every AGC nibble lets the LNA go off
  Make({.boardVariant = 3, .lnaCode = 2, .scriptedAfe = true});
  ASSERT_EQ(tda->LnaType(), 7);
  struct Case {
    std::deque<uint32_t> levels;
    size_t reads;
  };
  const Case cases[] = {
      {{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33}, 10},
      {{0, 3, 3}, 3},
      {{6, 6}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reads);
    scripted->levels = c.levels;
    const size_t before = scripted->Count("ReadLevel");
    ASSERT_EQ(TuneAnalog(175'250'000, KsStandard::PalB), Status::Ok);
    EXPECT_EQ(scripted->Count("ReadLevel") - before, c.reads);
  }
}

TEST_F(Tda8275aTest, OffsetSearchMovesTheKeptFrequency) {
  SetParameter("EnableAutoOffset", 1);
  Make();
  AddMux(506'333'000);
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  EXPECT_TRUE(demod->Locked());
  EXPECT_EQ(tda->KeptDvbt().frequency, 506'333'000u);
}

// Every pass starts where the offset search of the one before left the
// frequency: with three passes the caller's 506 MHz is programmed once, the
// passes after the first go straight to the mux 333 kHz above it.
TEST_F(Tda8275aTest, DvbtPassesStartWhereTheOffsetSearchLeftTheFrequency) {
  SetParameter("EnableAutoOffset", 1);
  SetParameter("TDA8275A_EnhancedLNAControl", 3);  // three passes, no comparisons
  Make({.boardVariant = 1, .lnaCode = 3});
  AddMux(506'333'000);
  tuner->ClearLog();
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  EXPECT_EQ(Passes(), 3u);
  // The divider (0x00, 0x10) and post-divider (0x40) of each programming.
  std::vector<std::pair<uint32_t, uint8_t>> programmed;
  uint32_t divider = 0;
  for (const W& w : Writes(*tuner)) {
    if (w.first == 0x00) divider = uint32_t(w.second) << 8;
    if (w.first == 0x10) divider |= w.second;
    if (w.first == 0x40) programmed.emplace_back(divider, uint8_t(w.second >> 5));
  }
  ASSERT_EQ(programmed.size(), 5u);  // 506, 506.333 twice; then once per pass
  EXPECT_EQ(std::count(programmed.begin(), programmed.end(), programmed.front()), 1);
  EXPECT_TRUE(demod->Locked());
  EXPECT_EQ(tda->KeptDvbt().frequency, 506'333'000u);
}

// Teardown publishes no lock whatever the object became.
TEST_F(Tda8275aTest, TeardownPublishesNoLockEvenWhenNotReady) {
  SetParameter("TDA8275A_MasterLocked", 1);
  Tda8275aConfig tc{3, 2, nullptr, nullptr, 2, 0, 26, 28, 1, 0, 1};
  auto* unusable = new CTda8275a(&descriptor, &tc, nullptr, gpio, audio, video, services, registry, nullptr);
  ASSERT_FALSE(unusable->Ready());
  unusable->SetDualRole(1);
  delete unusable;
  EXPECT_EQ(Parameter("TDA8275A_MasterLocked"), 0u);
}

// A search whose end lies near the top of the 32-bit frequency word ends
// after its last step instead of wrapping back to the bottom of the band.
TEST_F(Tda8275aTest, SearchEndingNearTwoToTheThirtyTwoEnds) {
  Make();
  volatile int32_t cancel = 0;
  CSearchWatchdog watchdog(services, &cancel, 10'000);
  ASSERT_TRUE(watchdog.Armed());
  AnalogSearchRequest r{0xFFFFFFFFu - 2'500'000, 0xFFFFFFFFu, 0, KsStandard::PalG, 0};
  const uint64_t before = KeQueryInterruptTime();
  EXPECT_EQ(tda->SearchAnalog(&r, &cancel), Status::Ok);
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_LT((KeQueryInterruptTime() - before) / 10'000, 2'000u);
  // It stopped at its last step, inside the range.
  int32_t last = 0;
  ASSERT_EQ(tda->GetStatus(kSignalSearchFrequency, &last), Status::Ok);
  EXPECT_GE(uint32_t(last), r.startHz - 10'000);
}

TEST_F(Tda8275aTest, DualTunerHandshakeThroughTheRegistry) {
  Make();
  AddMux(506'000'000);
  // Master: publishes its lock, reads the slave's (created at 0).
  tda->SetDualRole(1);
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  EXPECT_EQ(Parameter("TDA8275A_MasterLocked"), 1u);
  EXPECT_EQ(Parameter("TDA8275A_SlaveLocked"), 0u);
  // With the slave locked the master leaves 0x60 bits 4-5 alone.
  SetParameter("TDA8275A_SlaveLocked", 1);
  tuner->ClearLog();
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  for (uint8_t v : tuner->ValuesWritten(0x60)) EXPECT_EQ(v & 0x30, tda->Image(6) & 0x30) << int(v);
  // Slave: publishes under its own name; standby publishes no lock.
  tda->SetDualRole(2);
  ASSERT_EQ(TuneDvbt(506'000'000), Status::Ok);
  EXPECT_EQ(Parameter("TDA8275A_SlaveLocked"), 1u);
  ASSERT_EQ(tda->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(Parameter("TDA8275A_SlaveLocked"), 0u);
}

TEST_F(Tda8275aTest, ModeCaps) {
  Make();
  TunerModeCaps caps{};
  ASSERT_EQ(tda->GetModeCaps(kFrontEndAnalogTv, 28, &caps), Status::Ok);
  EXPECT_EQ(caps.minFrequencyHz, 43'000'000u);
  EXPECT_EQ(caps.maxFrequencyHz, 865'000'000u);
  EXPECT_EQ(caps.analogStandards, 0x1DF7F3u);
  EXPECT_EQ(caps.settlingTimeMs, 100u);
  caps = {};
  ASSERT_EQ(tda->GetModeCaps(kFrontEndAnalogTv, 16, &caps), Status::Ok);
  EXPECT_EQ(caps.minFrequencyHz, 1u);
  EXPECT_EQ(caps.maxFrequencyHz, 1u);
  EXPECT_EQ(tda->GetModeCaps(kFrontEndAnalogTv, 20, &caps), Status::BadArgument);
  ASSERT_EQ(tda->GetModeCaps(kFrontEndFm, 28, &caps), Status::Ok);
  EXPECT_EQ(caps.minFrequencyHz, 87'500'000u);
  EXPECT_EQ(caps.analogStandards, 0xFFFFFFFFu);
  EXPECT_EQ(tda->GetModeCaps(kFrontEndFm, 24, &caps), Status::BadArgument);
  ASSERT_EQ(tda->GetModeCaps(kFrontEndDvbt, 4, &caps), Status::Ok);
  EXPECT_EQ(caps.minFrequencyHz, 15u);
  EXPECT_EQ(tda->GetModeCaps(kFrontEndAtsc, 28, &caps), Status::Ok);
}

TEST_F(Tda8275aTest, FmAndAtscProgramTheirOffsets) {
  Make();
  // FM: the front end's default carrier (1.3 MHz) above the station.
  AnalogTuneRequest fm{98'500'000, 0, 0, 0};
  ASSERT_EQ(tda->Tune(&fm, sizeof fm, kFrontEndFm), Status::Ok);
  EXPECT_NEAR(double(*tuner->LocalOscillator()), 99'800'000.0, 62'500.0 / 8);  // post-divider 8
  EXPECT_EQ(ifBlock->Mode(), 0x80);  // the IF block restarted for FM
  EXPECT_EQ(ifBlock->Stored(0x5B0), 0);
  EXPECT_EQ(tda->Mode(), int32_t(kFrontEndFm));
  EXPECT_EQ(tables.calls.back(), "Audio.SetMute 0 64");
  // ATSC: 1.75 MHz up to the centre, IF 4 MHz.
  AtscTuneRequest atsc{533'000'000, 23};
  ASSERT_EQ(tda->Tune(&atsc, sizeof atsc, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(*tuner->LocalOscillator(), 533'000'000 + 1'750'000 + 4'000'000);
  EXPECT_EQ(tda->Mode(), int32_t(kFrontEndAtsc));
}

TEST_F(Tda8275aTest, SizesAndKinds) {
  Make();
  AnalogTuneRequest r{503'250'000, 0, KsStandard::PalG, 0};
  EXPECT_EQ(tda->Tune(&r, 12, kFrontEndAnalogTv), Status::BadArgument);
  EXPECT_EQ(tda->Tune(&r, 16, kFrontEndDvbt), Status::BadArgument);
  EXPECT_EQ(tda->Tune(&r, 16, kFrontEndDvbs), Status::Ok);
  EXPECT_EQ(tda->Tune(nullptr, 16, kFrontEndAnalogTv), Status::NullPointer);
}

}  // namespace
