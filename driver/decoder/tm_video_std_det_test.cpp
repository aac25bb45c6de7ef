#include <gtest/gtest.h>

#include "driver/decoder/testing/video_on_card.h"
#include "driver/decoder/tm_device.h"
#include "driver/decoder/tmosal.h"

namespace {

using Signal = sim::Saa7136Video::Signal;
using Mode = sim::Saa7136Video::DetectMode;
using sim::kMs;

constexpr sim::SimTime kUs = kMs / 1000;
constexpr sim::SimTime kStep = 640 * kMs;
constexpr uint8_t kInput5Mode = 32, kTunerMode = 48;

class Detection : public VideoOnCard {
 protected:
  void SetUp() override {
    VideoOnCard::SetUp();
    if (HasFatalFailure()) return;
    configuration.hdSearchInputs56 = 3;
  }
  // Device and events open, the pump servicing the chip, probes on the
  // timer's event (first in its row) and on ready-for-capture, then the video
  // table opened.
  void Start() {
    OpenDecoder();
    StartPump();
    Watch(kDecoderEventSearchTimer, &timer);
    Watch(kDecoderEventReadyForCapture, &ready);
    ASSERT_EQ(OpenVideo(), 0u);
    signals->ClearDetectWrites();
  }
  void Run(uint32_t ms) { LetItRun(ms); }
  // The detection mode the chip was left in by each handler step that armed
  // the timer: the last detect write before each expiry, which must lie
  // exactly one step before it.
  std::vector<Mode> StepsAndTheirTiming() {
    std::vector<Mode> modes;
    const auto& writes = signals->DetectWrites();
    for (sim::SimTime expiry : timer.times) {
      const sim::Saa7136Video::DetectWrite* last = nullptr;
      for (const auto& w : writes)
        if (w.at <= expiry) last = &w;
      if (!last) {
        ADD_FAILURE() << "an expiry without a step before it";
        continue;
      }
      EXPECT_EQ(expiry - last->at, kStep) << "expiry at " << expiry;
      modes.push_back(last->mode);
    }
    return modes;
  }
  size_t WritesAfter(sim::SimTime t) {
    size_t n = 0;
    for (const auto& w : signals->DetectWrites())
      if (w.at > t) ++n;
    return n;
  }

  // Probes outlive the test body: the fixture unsubscribes them at the end.
  EventProbe timer, ready, lock, rate, colour;
};

TEST_F(Detection, SearchModeThreeCyclesThroughEveryModeAtExactSteps) {
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  Run(9 * 640 + 100);
  std::vector<Mode> modes = StepsAndTheirTiming();
  EXPECT_EQ(modes, (std::vector<Mode>{Mode::Sd, Mode::Hd0, Mode::Hd1080i, Mode::Hd720p, Mode::Sd, Mode::Hd0,
                                      Mode::Hd1080i, Mode::Hd720p, Mode::Sd}));
  EXPECT_EQ(ready.count.load(), 0u);
}

TEST_F(Detection, SearchModeTwoAlternatesSdAndHd0) {
  configuration.hdSearchInputs56 = 0;
  configuration.hdSearchInputs78 = 2;
  Start();
  ASSERT_EQ(video->SetInput(video, 8), 0u);
  Run(5 * 640 + 100);
  EXPECT_EQ(StepsAndTheirTiming(), (std::vector<Mode>{Mode::Sd, Mode::Hd0, Mode::Sd, Mode::Hd0, Mode::Sd}));
}

// Search modes 0 and 1 mean no search: the handler only sets the filter
// mode, 1 on the S-Video inputs 3 and 4.
TEST_F(Detection, SearchModesZeroAndOneOnlySetTheFilterMode) {
  configuration.hdSearchInputs56 = 1;
  configuration.hdSearchInputs78 = 0;
  Start();
  for (uint32_t input : {3u, 5u, 4u, 7u, 0u}) {
    ASSERT_EQ(video->SetInput(video, input), 0u);
    EXPECT_EQ(Reg(0x098) >> 7, input == 3 || input == 4 ? 1 : 0) << input;
    Run(700);
  }
  EXPECT_TRUE(signals->DetectWrites().empty());
  EXPECT_EQ(timer.count.load(), 0u);
}

// An input without search keeps the chip in SD detection, also when it is
// chosen while a search runs.
TEST_F(Detection, AnInputWithoutSearchStopsTheSearch) {
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  Run(700);  // in Search_HD0
  ASSERT_EQ(signals->Mode(), Mode::Hd0);
  ASSERT_EQ(video->SetInput(video, 0), 0u);
  EXPECT_EQ(signals->Mode(), Mode::Sd);
  uint32_t expiries = timer.count;
  Run(3000);
  EXPECT_EQ(timer.count.load(), expiries);
  EXPECT_EQ(signals->Mode(), Mode::Sd);
}

TEST_F(Detection, AnSdSignalAppearingLocksAndReportsReadyForCapture) {
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  Run(100);
  signals->SetSignal(sim::Saa7136Video::AnalogInput(kInput5Mode), Signal::Sd(false, 0, 1));  // PAL, 50 Hz
  Run(10);
  EXPECT_EQ(ready.count.load(), 1u);
  EXPECT_GT(pump->Services(), 0u);
  sim::SimTime locked = clock.Now();
  Run(3000);
  EXPECT_EQ(timer.count.load(), 0u);  // stopped on the lock
  EXPECT_EQ(WritesAfter(locked), 0u);
  int32_t standard = -1;
  ASSERT_EQ(video->GetStandard(video, &standard), 0u);
  EXPECT_EQ(standard, 1);
}

// GetStandard on the SD inputs, from what the chip detects.
TEST_F(Detection, StandardOfTheTunerFromTheDetectedColourStandard) {
  Start();
  struct Row {
    const char* what;
    Signal signal;
    int32_t standard;
  } rows[] = {
      {"nothing", Signal::NoSignal(), 0},
      {"PAL 50 Hz (code 2)", Signal::Sd(false, 0, 1), 1},
      {"code 7 at 60 Hz", Signal::Sd(true, 0, 1), 4},
      {"code 2 at 60 Hz", Signal::Sd(true, 1, 2), 2},
      {"code 5 at 50 Hz", Signal::Sd(false, 3, 1), 3},
      {"SECAM (code 6)", Signal::Sd(false, 5, 1), 5},
      {"no DCSTD: code 1", Signal::Sd(false, 0, 0), 6},
      {"locked without colour at 60 Hz", Signal::Sd(true, 2, 1, false), 7},
      {"ACSTD 4 at 50 Hz: unusable", Signal::Sd(false, 4, 1), 0},
  };
  for (const Row& row : rows) {
    signals->SetSignal(sim::Saa7136Video::AnalogInput(kTunerMode), row.signal);
    int32_t standard = -1;
    ASSERT_EQ(video->GetStandard(video, &standard), 0u) << row.what;
    EXPECT_EQ(standard, row.standard) << row.what;
  }
  EXPECT_EQ(video->GetStandard(video, nullptr), 40u);
}

// The chip's status changes reach their events through the pump: SD lock 64,
// field rate 1, colour standard 72.
TEST_F(Detection, ChipStatusChangesReachTheirEvents) {
  Start();
  Watch(kDecoderEventSdLockChanged, &lock);
  Watch(kDecoderEventFieldRateChanged, &rate);
  Watch(kDecoderEventColourStandard, &colour);
  sim::Saa7136Video::Input tuner = sim::Saa7136Video::AnalogInput(kTunerMode);
  // Each change: the machine runs until the events expected have come, and
  // on long enough for one that should not to have come too.
  auto reach = [&](uint32_t locks, uint32_t rates, uint32_t colours) {
    EXPECT_TRUE(
        RunUntil([&] { return lock.count >= locks && rate.count >= rates && colour.count >= colours; }));
    LetItSettle();
  };
  signals->SetSignal(tuner, Signal::Sd(false, 0, 1));
  reach(1, 0, 1);
  EXPECT_EQ(lock.count.load(), 1u);
  EXPECT_EQ(rate.count.load(), 0u);
  EXPECT_EQ(colour.count.load(), 1u);
  signals->SetSignal(tuner, Signal::Sd(true, 0, 1));
  reach(1, 1, 1);
  EXPECT_EQ(lock.count.load(), 1u);
  EXPECT_EQ(rate.count.load(), 1u);
  EXPECT_EQ(colour.count.load(), 1u);
  // Without lock the chip runs free at the rate it last locked to: no
  // field-rate event until a signal of the other rate locks.
  signals->SetSignal(tuner, Signal::NoSignal());
  reach(2, 1, 2);
  EXPECT_EQ(lock.count.load(), 2u);
  EXPECT_EQ(rate.count.load(), 1u);
  EXPECT_EQ(colour.count.load(), 2u);
  signals->SetSignal(tuner, Signal::Sd(false, 0, 1));
  reach(3, 2, 3);
  EXPECT_EQ(lock.count.load(), 3u);
  EXPECT_EQ(rate.count.load(), 2u);
  EXPECT_EQ(colour.count.load(), 3u);
  EXPECT_EQ(ready.count.load(), 3u);  // the handler's answer to each lock change
}

class HdLock : public Detection, public ::testing::WithParamInterface<uint32_t> {};

// Which formats each HD mode finds is a model setting: here the 1080i mode
// finds format 4 (the decoder's HD code 5) and no other mode finds anything.
TEST_P(HdLock, FormatFiveDuringSearch1080iLocksAndProgramsTheHdTiming) {
  uint32_t versionCode = GetParam();
  Chip().SetVersionCode(versionCode);
  signals->SetHdModeFinds(Mode::Hd0, 0);
  signals->SetHdModeFinds(Mode::Hd1080i, 1 << 4);
  signals->SetHdModeFinds(Mode::Hd720p, 0);
  signals->SetSignal(sim::Saa7136Video::AnalogInput(kInput5Mode), Signal::Hd(4, true));
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  Run(2 * 640 + 10);
  // The handler may still be programming the timing on the other processor:
  // its last field is the total's high bits.
  EXPECT_TRUE(RunUntil([&] { return ((Reg(0x0E0) >> 4) & 3) == 3; }));
  EXPECT_EQ(signals->Mode(), Mode::Hd1080i);
  EXPECT_EQ(ready.count.load(), 1u);
  EXPECT_EQ(Reg(0x0E2), 0x8A);
  EXPECT_EQ(Reg(0x0E0) & 0x03, 3);
  EXPECT_EQ(Reg(0x0E1), 0xF4);
  EXPECT_EQ((Reg(0x0E0) >> 4) & 3, 3);
  EXPECT_EQ(Reg(0x0ED) & 1, versionCode == kSaa7136CodeA ? 0 : 1);  // not on a version A chip
  uint32_t expiries = timer.count;
  EXPECT_EQ(expiries, 2u);
  Run(3000);
  EXPECT_EQ(timer.count.load(), expiries);
  int32_t standard = -1;
  ASSERT_EQ(video->GetStandard(video, &standard), 0u);
  EXPECT_EQ(standard, 10);

  // The HD signal goes: the next HD-ready change takes the machine back to
  // Idle, which starts a new search.
  signals->SetSignal(sim::Saa7136Video::AnalogInput(kInput5Mode), Signal::NoSignal());
  EXPECT_TRUE(RunUntil([&] { return signals->Mode() == Mode::Sd; }));
  EXPECT_EQ(Reg(0x0ED) & 1, 0);
  // The new search's first step ends one step later.
  EXPECT_TRUE(RunUntil([&] { return timer.count.load() > expiries; }, 640 + 10, 1000));
  EXPECT_EQ(timer.count.load(), expiries + 1);
}

INSTANTIATE_TEST_SUITE_P(ChipVersions, HdLock, ::testing::Values(kSaa7136CodeD, kSaa7136CodeA));

TEST_F(Detection, SetStandardForcesTheColourStandardAndTheLinePeriod) {
  Start();
  // An upscaled output: the scaler runs at 54 MHz. A standard sets the
  // line period and puts the clock back to 27 MHz; the output format set
  // again brings 54 MHz back, divided for the new line period.
  tmDecoderHalCstVideoOutputFormat f{};
  f.x0 = 0, f.y0 = 20, f.x1 = 640, f.y1 = 260, f.outputLines = 480, f.outputPixels = 720, f.scalingOn = 1;
  ASSERT_EQ(video->SetOutputFormat(video, 0, 0, &f), 0u);
  EXPECT_EQ(Reg(0x405), 1);
  EXPECT_EQ(Chip().RegValue(0x40A, 2), 432u);
  ASSERT_EQ(video->SetStandard(video, 5), 0u);  // 60 Hz, code 7
  EXPECT_EQ(Reg(0x405), 0);
  EXPECT_EQ(Reg(0x181), 0);
  EXPECT_EQ(Reg(0x091) & 0xC0, 0x40);  // manual standard, 60 Hz
  ASSERT_EQ(video->SetOutputFormat(video, 0, 0, &f), 0u);
  EXPECT_EQ(Chip().RegValue(0x40A, 2), 429u);
  EXPECT_EQ(Reg(0x405), 1);
  EXPECT_EQ(Reg(0x181), 0x60);
  ASSERT_EQ(video->SetStandard(video, 3), 0u);  // 50 Hz, code 5: ACSTD 3, group B
  EXPECT_EQ(Reg(0x405), 0);
  EXPECT_EQ(Reg(0x091) & 0xC0, 0x00);
  EXPECT_EQ(Reg(0x0B0) & 3, 0);
  EXPECT_EQ(Reg(0x0A2) & 0x78, 3 << 4 | 1 << 3);
  EXPECT_EQ(Reg(0x0A4) & 7, 6);
  EXPECT_EQ(Reg(0x098) & 0x10, 0);
  EXPECT_EQ(Reg(0x0A9) & 0x80, 0x80);
  size_t writes = BusWrites();
  EXPECT_EQ(video->SetStandard(video, 10), 40u);
  EXPECT_EQ(BusWrites(), writes);

  ASSERT_EQ(video->SetAutoStandard(video, 2), 0u);
  EXPECT_EQ(Reg(0x091) & 0x80, 0x80);
  EXPECT_EQ(Reg(0x0B0) & 3, 1);
  EXPECT_EQ((Reg(0x0A2) >> 4) & 7, 5);
  ASSERT_EQ(video->SetAutoStandard(video, 0), 0u);
  EXPECT_EQ((Reg(0x0A2) >> 4) & 7, 0);

  // Kind 3 switches to automatic detection and leaves the standards searched;
  // an unknown kind does the same and answers 9.
  for (uint32_t kind : {3u, 4u, 0xFFFFFFFFu}) {
    ASSERT_EQ(video->SetStandard(video, 3), 0u);  // manual, ACSTD 3
    Chip().ClearLog();
    EXPECT_EQ(video->SetAutoStandard(video, kind), kind == 3 ? 0u : 9u) << kind;
    EXPECT_EQ(Reg(0x091) & 0x80, 0x80) << kind;
    EXPECT_EQ(Reg(0x0B0) & 3, 1) << kind;
    EXPECT_EQ((Reg(0x0A2) >> 4) & 7, 3) << kind;
    EXPECT_TRUE(Chip().BusAccessesIn(0x0A2, 0x0A2).empty()) << kind;
  }
}

TEST_F(Detection, AnInputChangeWhileLockedRestartsTheSearchAtOnce) {
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  // The signal locks after the switch, as a real decoder needs a few fields
  // for it. (A lock reported before SetInput's own input change reaches the
  // machine, possible on two processors with the model's instant lock,
  // finds it idle and is only taken up at the first step's end.)
  Run(100);
  signals->SetSignal(sim::Saa7136Video::AnalogInput(kInput5Mode), Signal::Sd(false, 0, 1));
  Run(1000);
  EXPECT_EQ(timer.count.load(), 0u);  // locked on the first lock event
  signals->ClearDetectWrites();
  sim::SimTime changed = clock.Now();
  ASSERT_EQ(video->SetInput(video, 6), 0u);
  sim::SimTime returned = clock.Now();
  ASSERT_FALSE(signals->DetectWrites().empty());
  EXPECT_EQ(signals->DetectWrites().back().mode, Mode::Sd);
  // Armed again within SetInput, not at some later expiry.
  sim::SimTime armed = signals->DetectWrites().back().at;
  EXPECT_GE(armed, changed);
  EXPECT_LE(armed, returned);
  Run(700);
  ASSERT_EQ(timer.count.load(), 1u);
  EXPECT_EQ(timer.times[0] - armed, kStep);
  EXPECT_EQ(signals->Mode(), Mode::Hd0);
}

// The search timer may expire just before an input change takes the
// detection lock: its DPC, already under way, then runs once the change has
// stopped the timer and started the new search, and that expiry ends the new
// SD step at once (on to HD0). Raised here by hand right after the change,
// as that DPC would.
TEST_F(Detection, AnExpiryArrivingRightAfterAnInputChangeEndsTheNewStep) {
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  Run(100);
  ASSERT_EQ(video->SetInput(video, 6), 0u);
  ASSERT_EQ(signals->Mode(), Mode::Sd);
  ASSERT_EQ(events->HandleEvent(events, int32_t(kDecoderEventSearchTimer)), 0u);
  EXPECT_EQ(signals->Mode(), Mode::Hd0);
  // The step it started runs its full length. (On two processors the
  // expiry's handler may still be under way when its probe has counted it.)
  sim::SimTime started = signals->DetectWrites().back().at;
  uint32_t expiries = timer.count;
  EXPECT_TRUE(RunUntil([&] { return timer.count.load() > expiries && signals->Mode() == Mode::Hd1080i; },
                       640 + 10, 1000));
  EXPECT_EQ(timer.times.back() - started, kStep);
}

TEST_F(Detection, PowerDownSendsTheMachineToIdleWithoutItsTimer) {
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  Run(700);
  ASSERT_EQ(video->SetPowerState(video, 2), 0u);
  EXPECT_EQ(signals->Mode(), Mode::Sd);
  uint32_t expiries = timer.count;
  sim::SimTime down = clock.Now();
  Run(3000);
  EXPECT_EQ(timer.count.load(), expiries);
  EXPECT_EQ(WritesAfter(down), 0u);
  // Back on, the search starts again.
  ASSERT_EQ(video->SetPowerState(video, 0), 0u);
  Run(700);
  EXPECT_EQ(timer.count.load(), expiries + 1);
}

// Close with the search timer due and lock events arriving: once Close has
// returned the handler never runs again (no ready-for-capture from 64 or 66,
// no detection write) and nothing is left queued.
class DetectionClose : public Detection, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = Detection::WorldOptions();
    options.seed = GetParam();
    return options;
  }
  struct Raiser {
    DetectionClose* test = nullptr;
    KEVENT stop{};
    std::atomic<int> rounds{0};
  };
  static void RaiseEvents(PVOID context) {
    auto* r = static_cast<Raiser*>(context);
    LARGE_INTEGER zero{};
    bool on = false;
    while (KeWaitForSingleObject(&r->stop, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
      // SD lock coming and going (event 64 through the pump) and HD-ready
      // events raised directly.
      on = !on;
      r->test->signals->SetSignal(sim::Saa7136Video::AnalogInput(kInput5Mode),
                                  on ? Signal::Sd(false, 0, 1) : Signal::NoSignal());
      tmDecoderEventCInterface* events = r->test->events;
      events->HandleEvent(events, int32_t(kDecoderEventHdReadyForCapture));
      ++r->rounds;
      tmosalTaskSleep(3 + r->rounds % 5);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

TEST_P(DetectionClose, NothingRunsAfterCloseReturned) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()) + " (TVB_KERNEL_SEED replays a fixture)");
  Start();
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  Run(2 * 640 - 100);  // the search alone, into Search_HD0

  // Lock events from then on; Close around the next due expiry, from a
  // little before to a little after.
  Raiser raiser;
  raiser.test = this;
  KeInitializeEvent(&raiser.stop, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RaiseEvents, &raiser),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  Run(97);
  const auto& writes = signals->DetectWrites();
  ASSERT_FALSE(writes.empty());
  sim::SimTime due = writes.back().at + kStep;
  int64_t offsetNs = (int64_t(GetParam() % 9) - 4) * 250'000;
  int64_t waitNs = int64_t(due) + offsetNs - int64_t(clock.Now());
  if (waitNs > 0) {
    LARGE_INTEGER wait;
    wait.QuadPart = -((waitNs + 99) / 100);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  uint32_t readyBefore = ready.count;
  tmDecoderVideoCInterface* closing = video;
  ASSERT_EQ(closing->Close(closing), 0u);
  uint32_t readyAtClose = ready.count;
  size_t writesAtClose = signals->DetectWrites().size();
  uint32_t expiriesAtClose = timer.count;
  // No subscription is left: the chip's SD-lock and HD-ready sources are off.
  EXPECT_EQ(Chip().RegValue(0x509, 2) & (1u << 5), 0u);
  EXPECT_EQ(Reg(0x506) & (1u << 1), 0u);
  Run(100);
  KeSetEvent(&raiser.stop, 0, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  Run(2 * 640);  // past any expiry the search could still have had
  EXPECT_GT(raiser.rounds.load(), 0);
  EXPECT_GT(readyBefore, 0u);
  EXPECT_EQ(ready.count.load(), readyAtClose);
  EXPECT_EQ(signals->DetectWrites().size(), writesAtClose);
  EXPECT_EQ(timer.count.load(), expiriesAtClose);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DetectionClose, ::testing::Range<uint64_t>(1, 26));

}  // namespace
