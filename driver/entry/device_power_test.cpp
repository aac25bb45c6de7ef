// Device power and the usage arbiter on simulated cards: D-state order, idle
// D-state saving and its restore in virtual time, counted usage and the idle
// tick, requests during a power-down, the request/SetPower race over many
// schedules, the processor policy override, the query-interface answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/adapters/decoder_irq_worker.h"
#include "driver/bridge/bridge_device.h"
#include "driver/device/crossbar_model.h"
#include "driver/device/front_end_power.h"
#include "driver/device/remote_key_ring.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/entry/device_object.h"
#include "driver/entry/testing/device_rig.h"
#include "driver/filters/remote_control.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

using namespace device_rig;
using namespace sim::boards;
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr uint64_t kMs = 1000000;  // virtual time is in nanoseconds

class DevicePowerTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    g_irReceiverMark = 2;
    g_remoteCodeTranslator = nullptr;
  }
  void TearDown() override {
    fake_decoder::Fake().onCall = nullptr;
    rig.reset();
    KsTest::TearDown();
  }
  // One started card with the given power settings.
  CCaptureDevice* StartOne(const sim::BoardImage& image, uint32_t powerSaveMode, uint32_t dState) {
    rig = std::make_unique<Rig>(World());
    card = rig->Add({image});
    rig->SetDword(card, "PowerSaveMode", powerSaveMode);
    rig->SetDword(card, "DStatePowerSaving", dState);
    EXPECT_EQ(rig->Start(card), STATUS_SUCCESS);
    return rig->Context(card);
  }
  size_t ModuleCalls(const std::string& call) {
    size_t n = 0;
    for (const auto& m : fake_frontend::Fake().modules)
      n += size_t(std::count(m.calls.begin(), m.calls.end(), call));
    return n;
  }
  std::vector<sim::KernelCard::ConfigWriteRecord> PmWrites() {
    std::vector<sim::KernelCard::ConfigWriteRecord> out;
    for (const auto& w : rig->Board(card).Card().ConfigWrites()) {
      if (w.offset == kPciPmControl) out.push_back(w);
    }
    return out;
  }

  std::unique_ptr<Rig> rig;
  size_t card = 0;
};

TEST_F(DevicePowerTest, TheBridgeGoesDownLastAndComesUpFirstAndTheDecoderWorkerFollows) {
  CCaptureDevice* c = StartOne(ModuleBoard(41), 0, 0);
  ASSERT_NE(c, nullptr);
  FrontEndRecord& fe = c->frontEnds[0];
  ASSERT_NE(fe.irqWorker, nullptr);
  EXPECT_TRUE(fe.irqWorker->Running());
  std::vector<std::pair<int64_t, uint32_t>> seen;  // decoder power code, bridge state then
  fake_decoder::Fake().onCall = [&](const fake_decoder::Call& call) {
    if (call.entry == "Device.SetPowerState") seen.push_back({call.args[0], c->bridge->PowerState()});
  };
  ASSERT_EQ(rig->Power(card, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(c->bridge->PowerState(), 3u);
  EXPECT_EQ(c->poweredDown, 1u);
  EXPECT_FALSE(fe.irqWorker->Running());
  EXPECT_EQ(ModuleCalls("SetPowerState 3 -1"), 1u);
  ASSERT_EQ(rig->Power(card, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(c->bridge->PowerState(), 0u);
  EXPECT_EQ(c->poweredDown, 0u);
  EXPECT_EQ(ReadNoFence(&c->transitionDirection), 0);
  EXPECT_TRUE(fe.irqWorker->Running());
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, uint32_t>>{{3, 0}, {0, 0}}));
}

// Every front end idle: the tick powers the parts down at PASSIVE_LEVEL and
// the saving work puts the card in D3hot (3, 0, 3 at 50 ms steps); D0 from
// the system then only rewrites the control byte; the next request restores
// the card.
TEST_F(DevicePowerTest, IdleCardsAreSavedOffAndRestoredOnTheNextRequest) {
  CCaptureDevice* c = StartOne(BoardRegistersBoard(), 1, 1);
  ASSERT_NE(c, nullptr);
  rig->Board(card).Card().ClearConfigWrites();
  RunFor(25000);  // two idle ticks: the first sees the start's request
  EXPECT_EQ(c->powerSavingState, 4u);
  EXPECT_EQ(c->frontEnds[0].idle, 1u);
  EXPECT_EQ(c->frontEnds[0].power->powered, 0u);
  std::vector<sim::KernelCard::ConfigWriteRecord> pm = PmWrites();
  ASSERT_EQ(pm.size(), 3u);
  EXPECT_EQ(pm[0].value & 0xFF, 3u);
  EXPECT_EQ(pm[1].value & 0xFF, 0u);
  EXPECT_EQ(pm[2].value & 0xFF, 3u);
  EXPECT_EQ(pm[1].when - pm[0].when, 50 * kMs);
  EXPECT_EQ(pm[2].when - pm[1].when, 50 * kMs);

  // The system's D0 while saved off: one write, nothing else touched.
  rig->Board(card).Card().ClearConfigWrites();
  size_t decoderCalls = fake_decoder::Fake().calls.size();
  ASSERT_EQ(rig->Power(card, PowerDeviceD0), STATUS_SUCCESS);
  const auto& writes = rig->Board(card).Card().ConfigWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, kPciPmControl);
  EXPECT_EQ(writes[0].value & 0xFF, 3u);
  EXPECT_EQ(fake_decoder::Fake().calls.size(), decoderCalls);

  // The next request: 0x78 := 0, 200 ms, D0, then the command byte.
  rig->Board(card).Card().ClearConfigWrites();
  EXPECT_EQ(RequestUsageOnAllFrontEnds(c, kUsageDecoder), Status::Ok);
  EXPECT_EQ(c->powerSavingState, 1u);
  EXPECT_EQ(c->bridge->PowerState(), 0u);
  const auto& restore = rig->Board(card).Card().ConfigWrites();
  ASSERT_GE(restore.size(), 2u);
  EXPECT_EQ(restore.front().offset, kPciPmControl);
  EXPECT_EQ(restore.front().value & 0xFF, 0u);
  const auto command =
      std::find_if(restore.begin(), restore.end(), [](const auto& w) { return w.offset == 4; });
  ASSERT_NE(command, restore.end());
  EXPECT_EQ(command->value & 0xFF, kPciCommandMemoryAndMaster);
  EXPECT_GE(command->when - restore.front().when, 200 * kMs);
  EXPECT_EQ(c->frontEnds[0].idle, 0u);
  EXPECT_EQ(c->frontEnds[0].power->powered & kUsageDecoder, kUsageDecoder);
}

// A device stopped (the platform rebalancing its resources) and started
// again keeps D-state saving off until it is added again: the stop's hold on
// the saving work stays. Idle parts still go down, and the next stop, which
// already holds that flag, ends.
struct StopRun {
  CCaptureDevice* card;
  bool done = false;
};

TEST_F(DevicePowerTest, AStopAndANewStartLeaveDStateSavingOffAndTheNextStopEnds) {
  ASSERT_NE(StartOne(BoardRegistersBoard(), 1, 1), nullptr);
  ASSERT_EQ(rig->Stop(card), STATUS_SUCCESS);
  ASSERT_EQ(rig->Start(card), STATUS_SUCCESS);
  CCaptureDevice* c = rig->Context(card);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ReadNoFence(&c->workQueued), 1);
  rig->Board(card).Card().ClearConfigWrites();
  RunFor(25000);  // two idle ticks
  EXPECT_EQ(c->frontEnds[0].power->powered, 0u);
  EXPECT_EQ(c->frontEnds[0].idle, 1u);
  EXPECT_EQ(c->powerSavingState, 1u);
  EXPECT_TRUE(PmWrites().empty());

  StopRun run{c};
  PKTHREAD stopper = kernel_test::StartThread(
      [](PVOID p) {
        auto* r = static_cast<StopRun*>(p);
        r->card->Stop();
        r->done = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
      },
      &run);
  RunFor(1000);
  EXPECT_TRUE(run.done);
  const bool stuck = !run.done;
  if (stuck) ReleaseCardFlag(&c->workQueued);  // let a stuck stop end
  kernel_test::Join(stopper);
  EXPECT_EQ(c->bridge, nullptr);
  if (stuck) ReleaseCardFlag(&c->workQueued);  // and the removal's stop
}

TEST_F(DevicePowerTest, WithPowerSaveModeOffRequestsDoNothingAndNothingGoesDown) {
  CCaptureDevice* c = StartOne(ModuleBoard(41), 0, 1);
  ASSERT_NE(c, nullptr);
  FrontEndRecord& fe = c->frontEnds[0];
  const uint32_t powered = fe.power->powered;
  EXPECT_EQ(fe.power->Request(kUsageAll, kPowerDown, &fe, 0), Status::Ok);
  EXPECT_EQ(fe.power->AcquireCounted(kUsageModuleAnalog), Status::Ok);
  RunFor(30000);
  EXPECT_EQ(fe.power->powered, powered);
  EXPECT_EQ(ModuleCalls("SetPowerState 3 1"), 0u);
  EXPECT_EQ(c->powerSavingState, 1u);
}

TEST_F(DevicePowerTest, CountedUsagePowersUpOnceAndGoesDownOnlyAfterAQuietTick) {
  CCaptureDevice* c = StartOne(ModuleBoard(41), 1, 0);
  ASSERT_NE(c, nullptr);
  FrontEndRecord& fe = c->frontEnds[0];
  CFrontEndPower* p = fe.power;
  // The board's first component, the A/V decoder, left only the decoder
  // counted as powered: the start's request powers the module's two paths up.
  EXPECT_EQ(ModuleCalls("SetPowerState 0 1"), 1u);
  EXPECT_EQ(ModuleCalls("SetPowerState 0 2"), 1u);
  RunFor(25000);  // everything unused goes down
  EXPECT_EQ(p->powered, 0u);
  EXPECT_EQ(ModuleCalls("SetPowerState 3 1"), 1u);
  EXPECT_EQ(c->powerSavingState, 1u);  // no D-state saving

  EXPECT_EQ(p->AcquireCounted(kUsageModuleAnalog), Status::Ok);
  EXPECT_EQ(p->AcquireCounted(kUsageModuleAnalog), Status::Ok);
  EXPECT_EQ(ModuleCalls("SetPowerState 0 1"), 2u);
  EXPECT_EQ(p->module1Users, 2u);
  RunFor(30000);  // in use: stays up
  EXPECT_EQ(ModuleCalls("SetPowerState 3 1"), 1u);
  EXPECT_EQ(p->ReleaseCounted(kUsageModuleAnalog), Status::Ok);
  EXPECT_EQ(p->ReleaseCounted(kUsageModuleAnalog), Status::Ok);
  EXPECT_EQ(p->ReleaseCounted(kUsageModuleAnalog), Status::Ok);  // never below 0
  EXPECT_EQ(p->module1Users, 0u);
  // A request marks activity: the next tick keeps the part, the one after
  // takes it down.
  EXPECT_EQ(p->Request(kUsageDecoder, kPowerUp, &fe, 0), Status::Ok);
  RunFor(10000);
  EXPECT_EQ(ModuleCalls("SetPowerState 3 1"), 1u);
  RunFor(10000);
  EXPECT_EQ(ModuleCalls("SetPowerState 3 1"), 2u);
  EXPECT_EQ(p->powered & kUsageModuleAnalog, 0u);
}

// The remote-control receivers go down and come back in the first front
// end's turn: after its decoder, before the second front end's module.
TEST_F(DevicePowerTest, ReceiversGoDownAndComeBackInTheFirstFrontEndsTurn) {
  sim::BoardImage board = TwoFrontEndBoard();
  board.records[0] = DecoderRecord(true);
  rig = std::make_unique<Rig>(World());
  card = rig->Add({board});
  rig->SetDword(card, "IREnable", 1);
  ASSERT_EQ(rig->Start(card), STATUS_SUCCESS);
  CCaptureDevice* c = rig->Context(card);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->frontEnds.Count(), 2u);
  ASSERT_EQ(c->remoteControls.Count(), 1u);
  ASSERT_EQ(fake_frontend::Fake().modules.size(), 2u);
  // The device-power calls the second front end's module has had.
  auto secondModule = [] {
    std::vector<std::string> out;
    for (const std::string& call : fake_frontend::Fake().modules[1].calls) {
      if (call.rfind("SetPowerState", 0) == 0 && call.size() > 3 &&
          call.compare(call.size() - 3, 3, " -1") == 0)
        out.push_back(call);
    }
    return out;
  };
  // Each receiver and decoder power call with what that module had by then.
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  fake_decoder::Fake().onCall = [&](const fake_decoder::Call& call) {
    std::string entry = call.entry;
    if (entry == "Device.SetPowerState") entry += " " + std::to_string(call.args[0]);
    if (entry.rfind("RC.", 0) == 0 || entry.rfind("Device.SetPowerState", 0) == 0)
      seen.push_back({entry, secondModule()});
  };
  using Seen = std::vector<std::pair<std::string, std::vector<std::string>>>;
  ASSERT_EQ(rig->Power(card, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(seen, (Seen{{"Device.SetPowerState 3", {}}, {"RC.Stop", {}}}));
  EXPECT_EQ(c->remoteControls[0]->receiving, 0u);
  seen.clear();
  ASSERT_EQ(rig->Power(card, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(seen,
            (Seen{{"Device.SetPowerState 0", {"SetPowerState 3 -1"}}, {"RC.Setup", {"SetPowerState 3 -1"}}}));
  EXPECT_EQ(c->remoteControls[0]->receiving, 1u);
  EXPECT_EQ(secondModule(), (std::vector<std::string>{"SetPowerState 3 -1", "SetPowerState 0 -1"}));
}

// The idle tick fires on one processor while a TV-audio monitor tick on the
// other is writing the sound format to the decoder (modelled by running the
// idle tick from inside that write). The decoder goes down only after the
// monitor's tick has ended, and the monitor's timer is not freed under it.
TEST_F(DevicePowerTest, TheIdlePowerDownWaitsForARunningAudioMonitorTick) {
  rig = std::make_unique<Rig>(World());
  card = rig->Add({ModuleBoard(41)});
  rig->SetDword(card, "PowerSaveMode", 1);
  rig->SetDword(card, "AudioTimer", 800);  // every monitor tick decides
  ASSERT_EQ(rig->Start(card), STATUS_SUCCESS);
  CCaptureDevice* c = rig->Context(card);
  ASSERT_NE(c, nullptr);
  FrontEndRecord& fe = c->frontEnds[0];
  CTvAudioMonitor* monitor = fe.tvAudioMonitor;
  ASSERT_NE(monitor, nullptr);
  ASSERT_NE(fe.power->powered & kUsageDecoder, 0u);
  monitor->AddUser();
  ASSERT_EQ(monitor->SetPowerState(0), Status::Ok);
  fe.power->activity = 0;  // a quiet period: the next idle tick takes the decoder down

  bool inTick = false, idleTickRan = false, downDuringTick = false;
  fake_decoder::Fake().onCall = [&](const fake_decoder::Call& call) {
    const std::string entry = call.entry;  // nested calls move the record
    const int64_t first = call.args.empty() ? -1 : call.args[0];
    if (entry == "Device.SetPowerState" && first == 1 && inTick) downDuringTick = true;
    if (entry == "Audio.SetFormat" && !idleTickRan) {
      idleTickRan = true;
      inTick = true;
      fe.power->OnTimer();
      inTick = false;
    }
  };
  RunFor(600);
  ASSERT_TRUE(idleTickRan);
  RunFor(1000);
  EXPECT_FALSE(downDuringTick);
  EXPECT_EQ(fe.power->powered & kUsageDecoder, 0u);
  EXPECT_FALSE(monitor->TimerRunning());
  EXPECT_EQ(fake_decoder::Fake().Count("Audio.SetFormat"), 1u);
  monitor->RemoveUser();
}

// 102 while the card powers down, and also once it is down (D2 or D3): a
// request then touches nothing on the card; after D0 requests work again.
TEST_F(DevicePowerTest, ARequestWhileTheCardPowersDownOrIsDownIsRefused) {
  CCaptureDevice* c = StartOne(ModuleBoard(41), 1, 0);
  ASSERT_NE(c, nullptr);
  FrontEndRecord& fe = c->frontEnds[0];
  WriteNoFence(&c->transitionDirection, 2);
  EXPECT_EQ(fe.power->Request(kUsageDecoder, kPowerUp, &fe, 0), kPoweringDown);
  WriteNoFence(&c->transitionDirection, 0);
  for (DEVICE_POWER_STATE down : {PowerDeviceD3, PowerDeviceD2}) {
    SCOPED_TRACE(down == PowerDeviceD3 ? "D3" : "D2");
    ASSERT_EQ(rig->Power(card, down), STATUS_SUCCESS);
    const size_t decoderCalls = fake_decoder::Fake().Count("Device.SetPowerState");
    const size_t moduleCalls = ModuleCalls("SetPowerState 0 1");
    EXPECT_EQ(fe.power->Request(kUsageDecoder | kUsageModuleAnalog, kPowerUp, &fe, 0), kPoweringDown);
    EXPECT_EQ(fake_decoder::Fake().Count("Device.SetPowerState"), decoderCalls);
    EXPECT_EQ(ModuleCalls("SetPowerState 0 1"), moduleCalls);
    EXPECT_EQ(fe.power->powered, 0u);
    ASSERT_EQ(rig->Power(card, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(fe.power->Request(kUsageDecoder, kPowerUp, &fe, 0), Status::Ok);
  }
  EXPECT_EQ(fe.power->Request(kUsageDecoder, kPowerUp, nullptr, 0), kStatusUnsuccessful);
}

// A handler's requests (usage lock, then power busy for the restore) against
// device power transitions (the same order): every schedule completes.
class DevicePowerRace : public DevicePowerTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = DevicePowerTest::WorldOptions();
    options.seed = GetParam();
    return options;
  }
  struct Requester {
    CCaptureDevice* card;
    int rounds;
    int done = 0;
  };
  static void Requests(PVOID context) {
    auto* r = static_cast<Requester*>(context);
    for (int i = 0; i < r->rounds; ++i) {
      RequestUsageOnAllFrontEnds(r->card, kUsageDecoder | kUsageModuleAnalog);
      LARGE_INTEGER wait = kernel_test::RelativeMs(37);
      KeDelayExecutionThread(KernelMode, FALSE, &wait);
      ++r->done;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

TEST_P(DevicePowerRace, RequestsAndSetPowerComplete) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()));
  CCaptureDevice* c = StartOne(ModuleBoard(41), 1, 1);
  ASSERT_NE(c, nullptr);
  Requester requester{c, 20};
  PKTHREAD thread = kernel_test::StartThread(&DevicePowerRace::Requests, &requester);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rig->Power(card, PowerDeviceD3), STATUS_SUCCESS);
    RunFor(40);
    ASSERT_EQ(rig->Power(card, PowerDeviceD0), STATUS_SUCCESS);
    RunFor(60);
  }
  kernel_test::Join(thread);
  EXPECT_EQ(requester.done, 20);
  EXPECT_EQ(ReadNoFence(&c->usageLock), 0);
  EXPECT_EQ(ReadNoFence(&c->powerBusy), 0);
  EXPECT_EQ(c->poweredDown, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DevicePowerRace, ::testing::Range<uint64_t>(1, 21));

// One schedule of that race, made on purpose: a handler's request waits for
// the usage lock (another user holds it) when a D3 transition begins, and
// gets the lock first once it is free. It then needs power busy for the
// restore: the transition must not hold power busy while it waits for the
// usage lock, or neither ever ends.
struct LockOrderRun {
  CCaptureDevice* card;
  bool done = false;
};

void LockOrderRequest(PVOID context) {
  auto* run = static_cast<LockOrderRun*>(context);
  RequestUsageOnAllFrontEnds(run->card, kUsageDecoder);
  run->done = true;
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void LockOrderPowerDown(PVOID context) {
  auto* run = static_cast<LockOrderRun*>(context);
  run->card->SetPower(PowerDeviceD3, PowerDeviceD0);
  run->done = true;
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(DevicePowerTest, ARequestWaitingForTheUsageLockAndAPowerDownBothEnd) {
  CCaptureDevice* c = StartOne(ModuleBoard(41), 1, 1);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(InterlockedExchange(&c->usageLock, 1), 0);  // another request is under way
  LockOrderRun request{c}, powerDown{c};
  PKTHREAD requester = kernel_test::StartThread(&LockOrderRequest, &request);  // polls at 75, 150, 225 ms
  RunFor(10);
  PKTHREAD power = kernel_test::StartThread(&LockOrderPowerDown, &powerDown);  // at 10, 85, 160, 235 ms
  RunFor(190);
  ReleaseCardFlag(&c->usageLock);
  RunFor(3000);
  EXPECT_TRUE(request.done);
  EXPECT_TRUE(powerDown.done);
  if (!powerDown.done) ReleaseCardFlag(&c->usageLock);  // let a stuck pair end
  RunFor(3000);
  kernel_test::Join(requester);
  kernel_test::Join(power);
  EXPECT_EQ(c->poweredDown, 1u);
  c->SetPower(PowerDeviceD0, PowerDeviceD3);
  EXPECT_EQ(ReadNoFence(&c->usageLock), 0);
  EXPECT_EQ(ReadNoFence(&c->powerBusy), 0);
}

// The processor idle policy: six values saved and overridden, restored on
// request and at stop; a lock held too long refuses.
TEST_F(DevicePowerTest, TheProcessorPolicyOverrideSavesOverridesAndRestores) {
  const std::string base =
      "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Power\\PowerSettings\\"
      "54533251-82be-4824-96c1-47b60b740d00\\68f262a7-f621-4069-b9a5-4874169be23c\\";
  std::vector<std::vector<uint8_t>> original;
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> value(32);
    for (size_t b = 0; b < value.size(); ++b) value[b] = uint8_t(i * 40 + b);
    original.push_back(value);
    World().SetRegistryValue(base + std::to_string(i), "SettingValue", REG_BINARY, value);
  }
  // The path given to the registry doubles every separator.
  char path[200];
  ProcessorPolicyPath(5, path, sizeof path);
  EXPECT_STREQ(path,
               "Power\\\\PowerSettings\\\\54533251-82be-4824-96c1-47b60b740d00\\\\"
               "68f262a7-f621-4069-b9a5-4874169be23c\\\\5");
  CCaptureDevice* c = StartOne(ModuleBoard(41), 0, 0);
  ASSERT_NE(c, nullptr);
  ProcessorPowerRecord* record = c->processorPower;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(SaveAndOverrideProcessorPower(record), kStatusUnsuccessful);  // not the MCE variant
  g_mceVariant = 1;
  EXPECT_EQ(RestoreProcessorPower(record), kStatusUnsuccessful);  // nothing overridden
  EXPECT_EQ(SaveAndOverrideProcessorPower(record), Status::Ok);
  const std::vector<uint8_t> override(kProcessorIdleOverride, kProcessorIdleOverride + 32);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(World().GetRegistryValue(base + std::to_string(i), "SettingValue")->data, override);
  EXPECT_EQ(SaveAndOverrideProcessorPower(record), Status::Ok);  // once only: the saved values stay
  EXPECT_EQ(RestoreProcessorPower(record), Status::Ok);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(World().GetRegistryValue(base + std::to_string(i), "SettingValue")->data, original[size_t(i)]);
  }

  // A short saved value goes back with its own length.
  World().SetRegistryValue(base + "0", "SettingValue", REG_BINARY, std::vector<uint8_t>{1, 2, 3, 4});
  EXPECT_EQ(SaveAndOverrideProcessorPower(record), Status::Ok);
  EXPECT_EQ(record->savedLength[0], 4u);

  // The lock held by another caller for more than 300 ms.
  record->lock = 1;
  EXPECT_EQ(RestoreProcessorPower(record), kStatusUnsuccessful);
  record->lock = 0;

  // Stop restores what is still overridden.
  ASSERT_EQ(rig->Stop(card), STATUS_SUCCESS);
  EXPECT_EQ(World().GetRegistryValue(base + "0", "SettingValue")->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(World().GetRegistryValue(base + std::to_string(i), "SettingValue")->data, original[size_t(i)]);
  }
  g_mceVariant = 0;
}

// The remote-key query: registers 13 and 11 of the microcontroller or the
// oldest key of the ring, as "IRSource" says; other GUIDs and bad records.
TEST_F(DevicePowerTest, QueryInterfaceReadsTheMicrocontrollerOrPopsTheRing) {
  static std::vector<std::pair<uint32_t, uint32_t>> translated;
  translated.clear();
  g_remoteCodeTranslator = [](uint32_t* out, uint32_t code, uint32_t type) {
    translated.push_back({code, type});
    *out = 0x100 + code;
  };
  rig = std::make_unique<Rig>(World());
  size_t micro = rig->Add({ModuleBoard(41)});
  size_t ring = rig->Add({ModuleBoard(41)});
  rig->SetDword(micro, "IRSource", 1);
  // A system IR receiver is installed.
  for (size_t c : {micro, ring}) {
    World().SetRegistryString(rig->Pnp().DriverKey(rig->cards[c].pnp) + "\\ENUM\\CIR", "pnpid", "CIR0");
  }
  sim::IrMicrocontroller& ir = rig->Board(micro).AddIrMicrocontroller(1);
  ASSERT_EQ(rig->Start(micro), STATUS_SUCCESS);
  ASSERT_EQ(rig->Start(ring), STATUS_SUCCESS);
  PnpManager& pnp = rig->Pnp();
  INTERFACE answer{};

  // Microcontroller: no key waiting, then a key.
  EXPECT_EQ(pnp.QueryInterface(rig->cards[micro].pnp, GUID_RemoteKeyInterface, sizeof answer, 1, &answer),
            STATUS_SUCCESS);
  EXPECT_TRUE(translated.empty());
  ir.Press(0x21, 3);
  answer = INTERFACE{};
  EXPECT_EQ(pnp.QueryInterface(rig->cards[micro].pnp, GUID_RemoteKeyInterface, sizeof answer, 1, &answer),
            STATUS_SUCCESS);
  ASSERT_EQ(translated.size(), 1u);
  EXPECT_EQ(translated[0], (std::pair<uint32_t, uint32_t>{0x21, 3}));
  uint32_t number;
  std::memcpy(&number, &answer, 4);
  EXPECT_EQ(number, 0x121u);
  EXPECT_EQ(ir.KeysTaken(), 1u);

  // Key ring: the oldest key, then an empty entry.
  CCaptureDevice* c = rig->Context(ring);
  c->keyRing->Push({7, 2, 1});
  translated.clear();
  EXPECT_EQ(pnp.QueryInterface(rig->cards[ring].pnp, GUID_RemoteKeyInterface, sizeof answer, 1, &answer),
            STATUS_SUCCESS);
  EXPECT_EQ(pnp.QueryInterface(rig->cards[ring].pnp, GUID_RemoteKeyInterface, sizeof answer, 1, &answer),
            STATUS_SUCCESS);
  EXPECT_EQ(translated, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 2}, {0, 0}}));

  // Another GUID keeps the IRP's status; a record too small for the answer
  // gets none; any version is answered.
  const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(pnp.QueryInterface(rig->cards[ring].pnp, other, sizeof answer, 1, &answer, STATUS_NOT_SUPPORTED),
            STATUS_NOT_SUPPORTED);
  translated.clear();
  c->keyRing->Push({9, 1, 1});
  EXPECT_EQ(pnp.QueryInterface(rig->cards[ring].pnp, GUID_RemoteKeyInterface, 2, 1, &answer),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(translated.empty());
  EXPECT_EQ(c->keyRing->Pop().command, 9u);  // the key stayed
  for (USHORT version : {USHORT(0), USHORT(2), USHORT(0xFFFF)}) {
    c->keyRing->Push({9, 1, 1});
    translated.clear();
    EXPECT_EQ(
        pnp.QueryInterface(rig->cards[ring].pnp, GUID_RemoteKeyInterface, sizeof answer, version, &answer),
        STATUS_SUCCESS)
        << version;
    EXPECT_EQ(translated, (std::vector<std::pair<uint32_t, uint32_t>>{{9, 1}})) << version;
  }
  g_remoteCodeTranslator = nullptr;
}

// Running-pin bookkeeping: the first running process and, while the
// crossbar routes the tuner's video, the tuner running process. The board has
// no input table, so its crossbar is the default one, started on composite.
TEST_F(DevicePowerTest, TrackPinKeepsTheFirstAndTheTunerRunningProcess) {
  sim::BoardImage board = ModuleBoard(41);
  board.records[0] = DecoderRecord(false, false);
  CCaptureDevice* c = StartOne(board, 0, 0);
  ASSERT_NE(c, nullptr);
  FrontEndRecord& fe = c->frontEnds[0];
  CFrontEndPower* p = fe.power;
  ASSERT_NE(fe.crossbar, nullptr);
  ASSERT_EQ(fe.crossbar->VideoRouteConnector(), uint32_t(PhysConn_Video_Composite));
  auto routeTuner = [&](bool tuner) {
    fe.crossbar->routing[CCrossbarModel::kVideoOutput] = tuner ? 0 : 2;  // default model's pins
  };
  int a = 0, b = 0;
  PVOID procA = &a;
  PVOID procB = &b;

  // Composite input: first running process, not the tuner's.
  p->TrackPin(procA, 3, 0);
  EXPECT_EQ(fe.runningProcess[1], procA);  // kind 3's slot
  EXPECT_EQ(fe.firstRunningProcess, procA);
  EXPECT_EQ(fe.firstRunningKind, 3u);
  EXPECT_EQ(fe.tunerRunningProcess, nullptr);
  p->TrackPin(procA, 3, 1);
  EXPECT_EQ(fe.runningProcess[1], nullptr);
  EXPECT_EQ(fe.firstRunningProcess, nullptr);

  // Tuner input: the tuner running process with its kind; another process
  // does not replace it, and removing with another kind keeps it.
  routeTuner(true);
  ASSERT_EQ(fe.crossbar->VideoRouteConnector(), uint32_t(PhysConn_Video_Tuner));
  p->TrackPin(procA, 3, 0);
  p->TrackPin(procB, 1, 0);
  EXPECT_EQ(fe.tunerRunningProcess, procA);
  EXPECT_EQ(fe.tunerRunningKind, 3u);
  p->TrackPin(procA, 1, 1);
  EXPECT_EQ(fe.tunerRunningProcess, procA);
  p->TrackPin(procA, 3, 1);
  EXPECT_EQ(fe.tunerRunningProcess, nullptr);
  EXPECT_EQ(fe.firstRunningProcess, nullptr);  // nobody takes its place

  // Transport stream (kind 7) and the kind-9 lookup by slot.
  p->TrackPin(procA, 7, 0);
  EXPECT_EQ(fe.runningProcess[5], procA);
  EXPECT_EQ(fe.tunerRunningProcess, procA);
  EXPECT_EQ(fe.tunerRunningKind, 7u);
  p->TrackPin(procA, 7, 1);
  EXPECT_EQ(fe.tunerRunningProcess, nullptr);
  p->TrackPin(procB, 9, 0);
  EXPECT_EQ(fe.tunerRunningProcess, procB);
  EXPECT_EQ(fe.tunerRunningKind, 1u);  // procB runs a kind-1 pin
  p->TrackPin(procB, 9, 1);
  EXPECT_EQ(fe.tunerRunningProcess, nullptr);
  p->TrackPin(procA, 9, 0);  // no slot holds it: cleared again
  EXPECT_EQ(fe.tunerRunningProcess, nullptr);
  routeTuner(false);
}

}  // namespace
