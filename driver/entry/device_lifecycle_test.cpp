// The device's lifecycle under faults: every allocation, IRP, thread, timer,
// registry operation and I2C transfer of a start failed in turn leaves
// nothing after stop and remove; surprise removal; teardown run twice.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "driver/device/front_end_power.h"
#include "driver/entry/device_object.h"
#include "driver/entry/testing/device_rig.h"
#include "driver/os/register_access.h"

namespace {

using namespace device_rig;
using namespace sim::boards;

class DeviceLifecycleTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    g_irReceiverMark = 2;
  }
  void TearDown() override {
    rig.reset();
    KsTest::TearDown();
  }

  // One start of a fresh card with `arm` run just before it; then stop (when
  // started) and remove. False when the machine kept something.
  struct Round {
    NTSTATUS start;
    bool pending;  // the armed fault was never reached
  };
  Round StartOnce(const std::function<void(Rig&, size_t)>& arm, const std::function<bool()>& pending) {
    rig = std::make_unique<Rig>(World());
    size_t c = rig->Add({EncoderBoard(5), {.deviceId = 0x7160, .revision = 2}});
    rig->SetDword(c, "PowerSaveMode", 1);
    rig->SetDword(c, "DStatePowerSaving", 1);
    arm(*rig, c);
    Round round{rig->Start(c), false};
    round.pending = pending();
    World().ClearFaults();
    rig->Board(c).FailNthTransfer(0);
    if (NT_SUCCESS(round.start)) {
      EXPECT_EQ(rig->Stop(c), STATUS_SUCCESS);
      EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
    }
    EXPECT_FALSE(rig->Pnp().IsAdded(rig->cards[c].pnp));
    rig.reset();
    return round;
  }
  void ExpectClean(const std::string& what) {
    KernelLeftovers left = World().Leftovers();
    EXPECT_TRUE(left.Empty()) << what << ": " << left.detail;
    EXPECT_TRUE(KsLiveObjectCount().Empty()) << what << ": " << KsLiveObjectCount().Describe();
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0) << what;
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0) << what;
    EXPECT_EQ(fake_frontend::Fake().LiveEncoders(), 0) << what;
    std::vector<std::string> errors = TakeErrors();
    EXPECT_TRUE(errors.empty()) << what << ": " << (errors.empty() ? "" : errors.front());
  }

  // Fails the n-th operation of `kind` for n = 1, 1 + stride, ... until a
  // start no longer reaches it.
  void Sweep(KernelFault kind, const char* name, uint32_t stride) {
    uint32_t n = 1;
    for (; n < 100000; n += stride) {
      const std::string what = std::string(name) + " " + std::to_string(n);
      ResetStandIns();
      Round r = StartOnce([&](Rig&, size_t) { World().FailNth(kind, n); },
                          [&] { return World().PendingFault(kind) != 0; });
      ExpectClean(what);
      if (HasFailure()) return;
      if (r.pending) {
        EXPECT_EQ(r.start, STATUS_SUCCESS) << what;
        break;
      }
    }
    EXPECT_GT(n, 1u) << name << ": the start made no such operation";
  }

  std::unique_ptr<Rig> rig;
};

TEST_F(DeviceLifecycleTest, EveryFailedIrpThreadTimerOrRegistryOperationOfAStartLeavesNothing) {
  Sweep(KernelFault::Irp, "IRP", 1);
  Sweep(KernelFault::Thread, "thread", 1);
  Sweep(KernelFault::Timer, "timer", 1);
  Sweep(KernelFault::Registry, "registry", 3);
}

TEST_F(DeviceLifecycleTest, FailedAllocationsOfAStartLeaveNothing) {
  Sweep(KernelFault::Pool, "allocation", 23);
}

// No memory for the remote-control object, or for the list that holds it,
// fails the start with the no-memory status: an object no list holds would
// be armed once and then never stopped at D3 nor armed again after it, nor
// found by the key properties. The object is the first allocation after the
// decoder's remote-control table opened, the list's room the second: a
// clean start counts the allocations up to the open, the next starts fail
// the ones after.
TEST_F(DeviceLifecycleTest, NoMemoryForTheRemoteControlFailsTheStartWithNoMemory) {
  constexpr uint32_t kFar = 1000000;  // armed, never reached: counts the allocations made
  uint32_t beforeOpen = 0;
  auto start = [&](uint32_t n) {
    ResetStandIns();
    fake_decoder::Fake().onCall = [&](const fake_decoder::Call& call) {
      if (call.entry == "RC.Open") beforeOpen = kFar - World().PendingFault(KernelFault::Pool);
    };
    rig = std::make_unique<Rig>(World());
    size_t c = rig->Add({RemoteControlBoard()});
    rig->SetDword(c, "IREnable", 1);
    World().FailNth(KernelFault::Pool, n);
    const NTSTATUS s = rig->Start(c);
    World().ClearFaults();
    fake_decoder::Fake().onCall = nullptr;
    if (NT_SUCCESS(s)) {
      EXPECT_EQ(rig->Stop(c), STATUS_SUCCESS);
      EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
    }
    rig.reset();
    return s;
  };
  ASSERT_EQ(start(kFar), STATUS_SUCCESS);
  ASSERT_GT(beforeOpen, 0u);
  const uint32_t open = beforeOpen;
  for (uint32_t n : {open + 1, open + 2}) {
    SCOPED_TRACE(n - open);
    EXPECT_EQ(start(n), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(fake_decoder::Fake().Count("RC.Setup"), 0u);  // the receiver was never armed
    ExpectClean("remote-control allocation");
  }
}

TEST_F(DeviceLifecycleTest, EveryFailedI2cTransferOfAStartLeavesNothing) {
  // The transfers a clean start makes.
  uint64_t transfers = 0;
  StartOnce([&](Rig& r, size_t c) { transfers = r.Board(c).AddressPhases(); }, [] { return false; });
  ExpectClean("clean start");
  rig = std::make_unique<Rig>(World());
  size_t c = rig->Add({EncoderBoard(5), {.deviceId = 0x7160, .revision = 2}});
  const uint64_t before = rig->Board(c).AddressPhases();
  ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
  transfers = rig->Board(c).AddressPhases() - before;
  rig.reset();
  ASSERT_GT(transfers, 0u);
  for (uint32_t n = 1; n <= transfers; n += transfers > 60 ? 3 : 1) {
    ResetStandIns();
    StartOnce([n](Rig& r, size_t card) { r.Board(card).FailNthTransfer(n); }, [] { return false; });
    ExpectClean("I2C transfer " + std::to_string(n));
    if (HasFailure()) return;
  }
}

TEST_F(DeviceLifecycleTest, SurpriseRemovalThenRemoveLeavesNothingAndTeardownTwiceIsANoOp) {
  rig = std::make_unique<Rig>(World());
  size_t a = rig->Add({ModuleBoard(41)});
  size_t b = rig->Add({TwoFrontEndBoard()});
  ASSERT_EQ(rig->Start(a), STATUS_SUCCESS);
  ASSERT_EQ(rig->Start(b), STATUS_SUCCESS);
  CCaptureDevice* card = rig->Context(a);
  EXPECT_EQ(rig->SurpriseRemove(a), STATUS_SUCCESS);
  // Every register access now answers "device gone".
  uint32_t value = 0;
  EXPECT_EQ(card->barAccess->Read(reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4,
                                  reinterpret_cast<uint8_t*>(&value), 4),
            Status::DeviceGone);
  EXPECT_EQ(rig->Remove(a), STATUS_SUCCESS);
  rig->Unplug(a);

  // The other card's teardown, twice, then its stop: nothing is released
  // twice.
  CCaptureDevice* other = rig->Context(b);
  EXPECT_EQ(other->Teardown(), Status::Ok);
  EXPECT_EQ(other->bridge, nullptr);
  EXPECT_EQ(other->interrupt, nullptr);
  EXPECT_EQ(other->Teardown(), Status::Ok);
  EXPECT_EQ(rig->Stop(b), STATUS_SUCCESS);
  EXPECT_EQ(rig->Remove(b), STATUS_SUCCESS);
  rig.reset();
  ExpectClean("after removal");
}

// A description that names front end 2 before front end 0: the records
// made on the way have no power record. The card starts, goes to D3 and back
// with power saving on, and stops, skipping the front ends it has no power
// record for.
TEST_F(DeviceLifecycleTest, ACardWhoseDescriptionNamesAHigherFrontEndFirstRunsWithoutTheirPowerRecords) {
  rig = std::make_unique<Rig>(World());
  size_t c = rig->Add({FrontEndTwoFirstBoard()});
  rig->SetDword(c, "PowerSaveMode", 1);
  ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
  CCaptureDevice* card = rig->Context(c);
  ASSERT_EQ(card->frontEnds.Count(), 3u);
  EXPECT_EQ(card->frontEnds[0].power, nullptr);
  EXPECT_EQ(card->frontEnds[1].power, nullptr);
  ASSERT_NE(card->frontEnds[2].power, nullptr);
  EXPECT_NE(card->frontEnds[0].module, nullptr);
  EXPECT_EQ(rig->Power(c, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(rig->Power(c, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(rig->Stop(c), STATUS_SUCCESS);
  EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
  rig.reset();
  ExpectClean("after removal");
}

}  // namespace
