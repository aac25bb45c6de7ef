#include "driver/frontend/aft_worker.h"

#include <gtest/gtest.h>

#include "driver/frontend/tda18271_c2.h"
#include "driver/frontend/testing/tda18271_bench.h"
#include "driver/os/os_services.h"

namespace {

using Worker = CAftWorker;

// The C2 module with a scripted analog front end on the simulated chip; the
// fine-tuning worker runs on its own thread in virtual time. Every case runs
// under 25 schedule seeds.
class AftWorkerTest : public Tda18271Bench, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = Tda18271Bench::WorldOptions();
    options.seed = GetParam();
    return options;
  }
  CTda18271C2Module* MakeC2() {
    auto* c2 = dynamic_cast<CTda18271C2Module*>(MakeTuner(&scriptedAfe, &fakeDemod));
    EXPECT_NE(c2, nullptr);
    if (c2 != nullptr) {
      EXPECT_TRUE(c2->WorkerRunning());
    }
    return c2;
  }
  DrvStatus TuneAnalog(ITunerModule* t, uint32_t standard = KsStandard::PalB) {
    AnalogTuneRequest r{175'250'000, 0, standard, 0};
    return t->Tune(&r, sizeof r, kFrontEndAnalogTv);
  }
  // Lets the worker run until it reaches `state` (false after `ms`).
  bool RunUntil(CTda18271C2Module* c2, uint32_t state, int64_t ms = 10'000) {
    for (int64_t t = 0; t < ms; t += 10) {
      if (c2->Worker().CurrentState() == state) return true;
      RunFor(10);
    }
    return c2->Worker().CurrentState() == state;
  }
};

TEST_P(AftWorkerTest, WithoutAgcFreezeStartPassesToLockWaitAtOnce) {
  SetParameter("TDA18271_Freeze_AGC", 0);
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  tunerChip->ClearLog();
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  const uint64_t tuned = NowMs();
  ASSERT_TRUE(RunUntil(c2, Worker::kMonitor));
  // Start, three locks of 10 ms, a stable level in the window: well under
  // the 500 ms the freeze would take.
  EXPECT_LT(NowMs() - tuned, 400u);
  for (uint8_t v : tunerChip->ValuesWritten(sim::Tda18271Model::kEb12)) EXPECT_EQ(v & 0x20, 0);
  EXPECT_EQ(scriptedAfe.afcSteps, (std::vector<uint32_t>{16}));
}

TEST_P(AftWorkerTest, WithAgcFreezeTheFreezeBitComesAfterHalfASecond) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kWaitLock, 2'000));
  EXPECT_NE(tunerChip->Reg(sim::Tda18271Model::kEb12) & 0x20, 0);
}

TEST_P(AftWorkerTest, ALowLevelDoublesTheStepOnceThenFinishes) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  scriptedAfe.level = 20;
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kMonitor));
  EXPECT_EQ(scriptedAfe.afcSteps, (std::vector<uint32_t>{16, 32}));
  EXPECT_EQ(c2->Worker().AfcStep(), 32u);
}

TEST_P(AftWorkerTest, AHighLevelHalvesTheStepAtMostFourTimes) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  scriptedAfe.level = 200;
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kMonitor));
  EXPECT_EQ(scriptedAfe.afcSteps, (std::vector<uint32_t>{16, 8, 4, 2, 1}));
}

TEST_P(AftWorkerTest, LostLockWithADetectedStandardTakesTheDetour) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  scriptedAfe.lock = 0;
  tables.videoStandard = [] { return fake_standards::kVideoPal; };
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kDetour, 3'000));
  const uint64_t detour = NowMs();
  EXPECT_EQ(scriptedAfe.Count("SetBit1"), 1u);
  ASSERT_TRUE(RunUntil(c2, Worker::kWaitLock, 2'000));
  EXPECT_GE(NowMs() - detour, 690u);
  EXPECT_EQ(scriptedAfe.Count("SetBit1"), 2u);
  EXPECT_EQ(c2->Worker().Retries(), 1u);
  // Seven retries, then the finish; picture and sound come back.
  ASSERT_TRUE(RunUntil(c2, Worker::kMonitor, 20'000));
  EXPECT_GE(tables.Count("Video.Blank 0 64"), 1u);
}

TEST_P(AftWorkerTest, ATuneWhileMeasuringSendsTheWorkerIdleFirst) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  // Readings that never settle keep the worker measuring.
  for (int i = 0; i < 200; ++i) scriptedAfe.readLevels.push_back(i % 2 ? 10 : 100);
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kMeasure, 3'000));
  const size_t blanksBefore = tables.Count("Video.Blank 0 64");
  fakeDemod.bandwidth = 8;
  DvbtTuneRequest r{};
  r.frequency = 474'000'000;
  r.bandwidth = 8;
  ASSERT_EQ(c2->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(c2->Worker().CurrentState(), Worker::kIdle);
  EXPECT_GT(tables.Count("Video.Blank 0 64"), blanksBefore);
  RunFor(500);
  EXPECT_EQ(c2->Worker().CurrentState(), Worker::kIdle);
}

TEST_P(AftWorkerTest, ATuneGoesOnAfterAHundredMillisecondsButNotInsideTheWorkersChipWork) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  COsDelay* stall = services->CreateDelay();
  ASSERT_NE(stall, nullptr);
  bool stalled = false;
  bool inMeasurement = false;
  sim::SimTime measurementEnded = 0;
  scriptedAfe.onReadLevel = [&] {
    if (stalled) return;
    stalled = true;
    inMeasurement = true;
    stall->Sleep(1'500);  // the worker is stuck in a measurement, chip lock held
    inMeasurement = false;
    measurementEnded = tunerChip->Now();
  };
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kMeasure, 3'000));
  RunFor(40);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(inMeasurement);
  const uint64_t asked = NowMs();
  tunerChip->ClearLog();
  AnalogTuneRequest r{615'250'000, 0, KsStandard::PalB, 0};
  EXPECT_EQ(c2->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  // The tune waited the 100 ms for idle, then for the lock the measurement
  // held: its chip traffic all comes after the measurement.
  EXPECT_GE(NowMs() - asked, 1'000u);
  EXPECT_FALSE(inMeasurement);
  ASSERT_FALSE(tunerChip->Log().empty());
  EXPECT_GE(tunerChip->Log().front().at, measurementEnded);
  scriptedAfe.onReadLevel = nullptr;
  ForgetTuner();
  delete stall;
}

// Powering the analog side down sends the worker idle first: it would
// otherwise go on polling the decoder and the analog front end of a side that
// is off. A power-down of the digital side, Initialize and the direct tune
// entries leave it where it is.
TEST_P(AftWorkerTest, AnAnalogPowerDownSendsTheWorkerIdleOtherCallsLeaveIt) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  ASSERT_EQ(TuneAnalog(c2), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kMonitor));
  ASSERT_EQ(c2->Initialize(), Status::Ok);
  EXPECT_EQ(c2->Worker().CurrentState(), Worker::kMonitor);
  fakeDemod.bandwidth = 8;
  DvbtTuneRequest r{};
  r.frequency = 474'000'000;
  r.bandwidth = 8;
  ASSERT_EQ(c2->TuneDvbt(&r), Status::Ok);
  EXPECT_EQ(c2->Worker().CurrentState(), Worker::kMonitor);
  ASSERT_EQ(c2->SetPowerState(3, kPowerRequesterDigital), Status::Ok);
  EXPECT_EQ(c2->Worker().CurrentState(), Worker::kMonitor);
  ASSERT_EQ(c2->SetPowerState(3, kPowerRequesterAnalog), Status::Ok);
  EXPECT_EQ(c2->Worker().CurrentState(), Worker::kIdle);
  const size_t polls = tables.Count("Video.GetInput");
  RunFor(500);
  EXPECT_EQ(tables.Count("Video.GetInput"), polls);
  EXPECT_EQ(c2->Worker().CurrentState(), Worker::kIdle);
}

TEST_P(AftWorkerTest, SecamMonitorReDetectsTheStandard) {
  CTda18271C2Module* c2 = MakeC2();
  ASSERT_NE(c2, nullptr);
  tables.videoStandard = [] { return 3u; };
  ASSERT_EQ(TuneAnalog(c2, KsStandard::SecamD), Status::Ok);
  ASSERT_TRUE(RunUntil(c2, Worker::kReDetect, 5'000));
  EXPECT_EQ(tables.Count("Video.AccessSetting 1 11 1"), 1u);
  RunFor(200);
  EXPECT_GE(tables.Count("Video.AccessSetting 1 11 0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AftWorkerTest, ::testing::Range<uint64_t>(1, 26));

// A reading counts as settled when it lies within two of the one before it;
// which readings settle decides whether the worker finishes on the level in
// the window or goes on to the one out of it. Runs under two seeds.
class AftStabilityTest : public AftWorkerTest {};

TEST_P(AftStabilityTest, AReadingWithinTwoOfTheLastIsStable) {
  struct Case {
    const char* what;
    std::vector<uint32_t> readings;  // then `after` for ever
    uint32_t after;
    std::vector<uint32_t> steps;
  } cases[] = {
      {"up by two settles in the window", {64, 66}, 200, {16}},
      {"down by two settles in the window", {64, 62}, 20, {16}},
      {"up by three does not: the high level that follows is adjusted", {64, 67}, 200, {16, 8, 4, 2, 1}},
      {"down by three does not: the low level that follows is adjusted", {64, 61}, 20, {16, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CTda18271C2Module* c2 = MakeC2();
    ASSERT_NE(c2, nullptr);
    scriptedAfe.afcSteps.clear();
    scriptedAfe.readLevels = c.readings;
    scriptedAfe.level = c.after;
    ASSERT_EQ(TuneAnalog(c2), Status::Ok);
    ASSERT_TRUE(RunUntil(c2, Worker::kMonitor));
    EXPECT_EQ(scriptedAfe.afcSteps, c.steps);
    ForgetTuner();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, AftStabilityTest, ::testing::Values<uint64_t>(1, 7));

// The synchronous fine tune when the worker thread cannot be made.
class SynchronousFineTuneTest : public Tda18271Bench {};

TEST_F(SynchronousFineTuneTest, RunsInsideTheTuneWhenTheThreadFails) {
  World().FailNth(KernelFault::Thread, 1);
  auto* c2 = dynamic_cast<CTda18271C2Module*>(MakeTuner(&scriptedAfe, &fakeDemod));
  ASSERT_NE(c2, nullptr);
  EXPECT_FALSE(c2->WorkerRunning());
  scriptedAfe.level = 200;
  const uint64_t before = NowMs();
  AnalogTuneRequest r{175'250'000, 0, KsStandard::SecamD, 0};
  ASSERT_EQ(c2->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  // The AGC freeze second, then 16 / 4 = 4, 4 / 4 = 1, done; SECAM's 1 and
  // back.
  EXPECT_GE(NowMs() - before, 1'000u);
  EXPECT_EQ(scriptedAfe.afcSteps, (std::vector<uint32_t>{4, 1, 1, 1}));
  EXPECT_NE(tunerChip->Reg(sim::Tda18271Model::kEb12) & 0x20, 0);
  EXPECT_EQ(scriptedAfe.Count("SetMux"), 1u);
  EXPECT_GE(tables.Count("Video.Blank 0 64"), 1u);
  // SECAM is a standard from SECAM B (0x1000) to SECAM L1 (0x80000): one
  // beyond that range gets no SECAM step, whichever bits it has.
  scriptedAfe.afcSteps.clear();
  AnalogTuneRequest beyond{175'250'000, 0, 0x101000, 0};
  ASSERT_EQ(c2->Tune(&beyond, sizeof beyond, kFrontEndAnalogTv), Status::Ok);
  EXPECT_EQ(scriptedAfe.afcSteps, (std::vector<uint32_t>{4, 1}));
  // A level read failure ends it with that status; the tune still reports 0.
  scriptedAfe.levelStatus = Status::I2cReadFailure;
  EXPECT_EQ(c2->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
}

// A failed AGC-freeze write ends the fine tune before its rounds, but picture
// and sound come back all the same: the tune reports 0, and the channel would
// otherwise stay blanked and muted until the next tune.
TEST_F(SynchronousFineTuneTest, AFailedFreezeWriteStillGivesPictureAndSoundBack) {
  World().FailNth(KernelFault::Thread, 1);
  auto* c2 = dynamic_cast<CTda18271C2Module*>(MakeTuner(&scriptedAfe, &fakeDemod));
  ASSERT_NE(c2, nullptr);
  ASSERT_FALSE(c2->WorkerRunning());
  tables.calls.clear();
  // The tuner stops answering inside the fine tune's AGC second.
  tunerChip->After(500 * sim::kMs, [this] { tunerChip->SetAddressNack(true); });
  AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
  EXPECT_EQ(c2->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  tunerChip->SetAddressNack(false);
  EXPECT_TRUE(scriptedAfe.afcSteps.empty());
  EXPECT_EQ(scriptedAfe.Count("SetMux"), 0u);
  std::string blank, mute;
  for (const std::string& call : tables.calls) {
    if (call.rfind("Video.Blank", 0) == 0) blank = call;
    if (call.rfind("Audio.SetMute", 0) == 0) mute = call;
  }
  EXPECT_EQ(blank, "Video.Blank 0 64");
  EXPECT_EQ(mute, "Audio.SetMute 0 64");
}

}  // namespace
