// The TV-audio monitor: capabilities from the decoder's flags, the mode
// choice of a request, the decision rhythm set by "AudioTimer", and the timer
// living only while someone wants it and the front end is powered.
#include "driver/device/tv_audio_monitor.h"

#include <gtest/gtest.h>

#include "driver/adapters/testing/fake_decoder.h"
#include "driver/device/testing/board_harness.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

using fake_decoder::Fake;

struct AcceptingConfigSpace : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

class TvAudioMonitorTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    fake_decoder::Reset();
    pdo_ = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config_));
    services_ = new COsServices(pdo_, nullptr);
    audio_ = fake_decoder::MakeAudioTable();
    // The decoder offers every TV sound mode and receives mono and stereo.
    Fake().range = {4, 0, kTvAudioModes, 0, 0, 1};
    Fake().values["Audio.GetStatus4"] = kTvAudioMono | kTvAudioStereo;
  }
  void TearDown() override {
    delete monitor_;
    fake_decoder::FreeTable(audio_);
    delete services_;
    KernelTest::TearDown();
  }
  // The registry value must be written before construction, because AudioTimer() already holds the
  // clamped value right after the monitor is made. A zero argument writes nothing, so the monitor
  // takes whatever the registry holds. monitor_ is overwritten without being deleted, so callers
  // that loop delete it first.
  CTvAudioMonitor* Make(uint32_t audioTimer = 0) {
    if (audioTimer != 0) {
      World().SetRegistryDword(CardDriverKey() + "\\Parameters", "AudioTimer", audioTimer);
    }
    monitor_ = new CTvAudioMonitor(audio_, services_);
    return monitor_;
  }
  // Formats given to the decoder so far.
  std::vector<int64_t> Formats() {
    std::vector<int64_t> out;
    // Only the first argument of each Audio.SetFormat call is kept: the format the monitor
    // applied, in call order.
    for (const auto& c : Fake().CallsOf("Audio.SetFormat")) out.push_back(c.args[0]);
    return out;
  }
  // RunFor advances simulated time, so timer ticks fire inside this call.
  static void Run(int64_t ms) { RunFor(ms); }

  AcceptingConfigSpace config_;
  PDEVICE_OBJECT pdo_ = nullptr;
  COsServices* services_ = nullptr;
  tmDecoderAudioCInterface* audio_ = nullptr;
  CTvAudioMonitor* monitor_ = nullptr;
};

// Settings below the range are raised to 800 and settings above it are cut to 8000.
// ticksPerDecision is the used value divided by 500 with integer division: 999 gives 1, 1000 gives
// 2, 8000 gives 16.
TEST_F(TvAudioMonitorTest, AudioTimerIsClampedAndSetsHowOftenTicksDecide) {
  struct {
    uint32_t setting, used, ticksPerDecision;
  } cases[] = {{0, 5000, 10}, {100, 800, 1}, {999, 999, 1}, {1000, 1000, 2}, {20000, 8000, 16}};
  for (auto c : cases) {
    // Each row starts with a fresh fake and a fresh monitor, so formats recorded in one row never
    // reach the next row's Formats().
    fake_decoder::Reset();
    Fake().range = {4, 0, kTvAudioModes, 0, 0, 1};
    Fake().values["Audio.GetStatus4"] = kTvAudioMono;
    delete monitor_;
    monitor_ = nullptr;
    // The zero row writes 5000 itself, and Make(0) then leaves the registry as it is.
    if (c.setting == 0) {
      World().SetRegistryDword(CardDriverKey() + "\\Parameters", "AudioTimer", 5000);
    }
    CTvAudioMonitor* m = Make(c.setting == 0 ? 0 : c.setting);
    EXPECT_EQ(m->AudioTimer(), c.used);
    m->AddUser();
    // A user is added before power state 0 because the timer is only created when someone wants
    // it.
    ASSERT_EQ(m->SetPowerState(0), Status::Ok);
    // The first decision applies mono; each later one is made every
    // ticksPerDecision ticks of 500 ms (a forced re-apply makes it visible).
    Run(500 * c.ticksPerDecision - 1);
    EXPECT_TRUE(Formats().empty()) << c.setting;
    Run(2);
    EXPECT_EQ(Formats(), std::vector<int64_t>{kTvAudioMono}) << c.setting;
    // State 3 stops the timer before the next row deletes this monitor.
    ASSERT_EQ(m->SetPowerState(3), Status::Ok);
  }
}

// The query goes to the decoder once, with arguments 10 and 4, and the result is cached, so the
// second GetCapabilities adds no call. 0x7273 is the expected mask as it stands.
TEST_F(TvAudioMonitorTest, CapabilitiesPairEachModeButMonoWithItsPresetBit) {
  CTvAudioMonitor* m = Make();
  uint32_t caps = 0;
  EXPECT_EQ(m->GetCapabilities(&caps), Status::Ok);
  EXPECT_EQ(caps, 0x7273u);
  auto calls = Fake().CallsOf("Audio.GetCapabilities");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{10, 4}));
  EXPECT_EQ(m->GetCapabilities(&caps), Status::Ok);
  EXPECT_EQ(Fake().Count("Audio.GetCapabilities"), 1u);  // asked once
}

// The failure code is stored as the monitor's status, and every later entry point returns it.
// Capabilities still fall back to mono with Ok, and power state 0 starts no timer even though a
// user is present.
TEST_F(TvAudioMonitorTest, AFailedCapabilitiesQueryDisablesTheMonitor) {
  Fake().results["Audio.GetCapabilities"] = 0x881F3005;
  CTvAudioMonitor* m = Make();
  uint32_t caps = 0;
  EXPECT_EQ(m->GetCapabilities(&caps), Status::Ok);
  EXPECT_EQ(caps, uint32_t(kTvAudioMono));
  EXPECT_EQ(m->Status(), 0x881F3005u);
  EXPECT_EQ(m->SelectMode(1), 0x881F3005u);
  m->AddUser();
  EXPECT_EQ(m->SetPowerState(0), 0x881F3005u);
  EXPECT_FALSE(m->TimerRunning());
}

// A record of kind 1 is not an error and is not cached: the answer is mono and the next call asks
// the decoder again.
TEST_F(TvAudioMonitorTest, AnotherKindOfRecordAnswersMonoAndAsksAgainLater) {
  Fake().range = {1, 0, 0, 0, 0, 0};
  CTvAudioMonitor* m = Make();
  uint32_t caps = 0;
  EXPECT_EQ(m->GetCapabilities(&caps), Status::Ok);
  EXPECT_EQ(caps, uint32_t(kTvAudioMono));
  EXPECT_EQ(m->Status(), Status::Ok);
  EXPECT_EQ(m->GetCapabilities(&caps), Status::Ok);
  EXPECT_EQ(Fake().Count("Audio.GetCapabilities"), 2u);
}

TEST_F(TvAudioMonitorTest, SelectModeChoices) {
  struct Case {
    const char* what;
    uint32_t available;
    uint32_t previous;  // selected before (0: none)
    uint32_t request;
    DrvStatus status;
    uint32_t selected, presets;
  } cases[] = {
      {"stereo", 0x03, 0, 0x02, Status::Ok, 0x02, 0},
      {"A and B with A selected gives B", 0x30, 0x10, 0x30, Status::Ok, 0x20, 0},
      {"A and B with nothing selected gives both", 0x30, 0, 0x30, Status::Ok, 0x30, 0},
      {"preset A with A absent", 0x03, 0, 0x1000, Status::Ok, 0, 0x10},
      {"B absent without preset", 0x03, 0, 0x20, Status::BadArgument, 0, 0},
      {"outside the capabilities", 0x03, 0, 0x80, Status::BadArgument, 0, 0},
  };
  // Each row gets a new monitor with capabilities read. When a previous selection is given,
  // GetStatus4 first reports exactly that mode so it can be selected. The row's available modes
  // are then reported before the request is made.
  for (const Case& c : cases) {
    fake_decoder::Reset();
    Fake().range = {4, 0, kTvAudioModes, 0, 0, 1};
    delete monitor_;
    monitor_ = nullptr;
    CTvAudioMonitor* m = Make();
    uint32_t caps = 0;
    m->GetCapabilities(&caps);
    if (c.previous != 0) {
      Fake().values["Audio.GetStatus4"] = c.previous;
      ASSERT_EQ(m->SelectMode(c.previous), Status::Ok) << c.what;
    }
    Fake().values["Audio.GetStatus4"] = c.available;
    EXPECT_EQ(m->SelectMode(c.request), c.status) << c.what;
    // A refused request leaves nothing to check.
    if (c.status != Status::Ok) continue;
    EXPECT_EQ(m->SelectedModes(), c.selected) << c.what;
    EXPECT_EQ(m->CurrentMode(), c.selected) << c.what;
    EXPECT_EQ(m->ChosenPresets(), c.presets) << c.what;
    // A successful selection sets the counter one short of a full period, so the next tick
    // decides. With a 5000 ms timer the counter would be 9.
    EXPECT_EQ(m->TickCounter(), m->AudioTimer() / 500 - 1) << c.what;
  }
}

// An 800 ms timer gives one decision per 500 ms tick. Of the chosen modes, the first present in
// the order B, A, C is applied, so 0x70 gives language B.
TEST_F(TvAudioMonitorTest, TheNextTickAppliesTheChosenFormatFirstPresentOfBAC) {
  CTvAudioMonitor* m = Make(800);
  uint32_t caps = 0;
  m->GetCapabilities(&caps);
  m->AddUser();
  ASSERT_EQ(m->SetPowerState(0), Status::Ok);
  Fake().values["Audio.GetStatus4"] = 0x70;
  ASSERT_EQ(m->SelectMode(0x70), Status::Ok);
  Run(501);
  EXPECT_EQ(Formats(), std::vector<int64_t>{kTvAudioLanguageB});
  EXPECT_EQ(m->AppliedFormat(), uint32_t(kTvAudioLanguageB));
  // Nothing changed: nothing is written again.
  Run(1000);
  EXPECT_EQ(Formats().size(), 1u);
  // The decoder receives something else now: the format is applied again.
  Fake().values["Audio.GetStatus4"] = 0x30;
  // The received modes changed from 0x70 to 0x30. The next decision writes the format again, even
  // though the chosen format is the same.
  Run(500);
  EXPECT_EQ(Formats().size(), 2u);
  // A route change forces a re-apply two ticks later.
  m->ForceReapply();
  Run(500);
  EXPECT_EQ(Formats().size(), 2u);
  Run(500);
  EXPECT_EQ(Formats().size(), 3u);
  // Preset A when the chosen modes are empty.
  Fake().values["Audio.GetStatus4"] = 0x03;
  // With A absent, the request 0x1000 leaves the chosen modes empty and sets preset A, and the
  // next decision applies A.
  ASSERT_EQ(m->SelectMode(0x1000), Status::Ok);
  Run(500);
  EXPECT_EQ(Formats().back(), int64_t(kTvAudioLanguageA));
  EXPECT_EQ(m->SetPowerState(3), Status::Ok);
}

// Power state 0 without a user starts nothing. A repeated state 0 with the timer already running
// still returns Ok. State 2 stops the timer, so 3000 ms later the format count is unchanged.
TEST_F(TvAudioMonitorTest, NoTimerWithoutUsersAndTheTimerStopsWithPower) {
  CTvAudioMonitor* m = Make(800);
  EXPECT_EQ(m->SetPowerState(0), Status::Ok);
  EXPECT_FALSE(m->TimerRunning());
  m->AddUser();
  EXPECT_EQ(m->SetPowerState(0), Status::Ok);
  EXPECT_TRUE(m->TimerRunning());
  EXPECT_EQ(m->SetPowerState(0), Status::Ok);  // already running
  EXPECT_EQ(m->SetPowerState(2), Status::Ok);
  EXPECT_FALSE(m->TimerRunning());
  size_t formats = Formats().size();
  Run(3000);
  EXPECT_EQ(Formats().size(), formats);
}

// An unknown state is kept before it is refused: the timer goes on, but no
// tick decides until state 0 comes again.
TEST_F(TvAudioMonitorTest, AnUnknownPowerStateIsKeptAndRefused) {
  CTvAudioMonitor* m = Make(800);
  m->AddUser();
  ASSERT_EQ(m->SetPowerState(0), Status::Ok);
  // State 7 is stored even though the call is refused, so the running timer keeps ticking without
  // deciding.
  EXPECT_EQ(m->SetPowerState(7), Status::BadArgument);
  EXPECT_TRUE(m->TimerRunning());
  Run(2000);
  EXPECT_TRUE(Formats().empty());
  // The timer is not started a second time. Its first decision after the return to state 0 comes
  // within 600 ms and applies mono.
  EXPECT_EQ(m->SetPowerState(0), Status::Ok);  // the timer runs already
  Run(600);
  EXPECT_EQ(Formats(), std::vector<int64_t>{kTvAudioMono});
  EXPECT_EQ(m->SetPowerState(3), Status::Ok);
  EXPECT_FALSE(m->TimerRunning());
}

TEST_F(TvAudioMonitorTest, NoTimerObjectGives28) {
  CTvAudioMonitor* m = Make(800);
  m->AddUser();
  // The first pool allocation fails, and that allocation is the timer object: the call returns
  // NoTransferMemory and leaves no timer.
  World().FailNth(KernelFault::Pool, 1);
  EXPECT_EQ(m->SetPowerState(0), Status::NoTransferMemory);
  World().ClearFaults();
  EXPECT_FALSE(m->TimerRunning());
}

TEST_F(TvAudioMonitorTest, AMonitorWithoutItsObjectsAnswers17) {
  // Monitors on the stack with a missing table or missing services answer NotInitialised from
  // every entry point tried.
  CTvAudioMonitor noTable(nullptr, services_);
  CTvAudioMonitor noServices(audio_, nullptr);
  uint32_t caps = 0;
  EXPECT_EQ(noTable.GetCapabilities(&caps), Status::NotInitialised);
  EXPECT_EQ(noServices.SelectMode(1), Status::NotInitialised);
  EXPECT_EQ(noServices.SetPowerState(0), Status::NotInitialised);
}

}  // namespace
