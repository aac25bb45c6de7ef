// The filter and pin bases, the shared pin dispatch routines, the
// per-front-end state-change lock, lookups and the pin clock.
#include "driver/filters/ks_framework.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/device/front_end_power.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/ks/client.h"

namespace {

std::vector<uint8_t> StreamFormat() {
  KSDATAFORMAT format{.FormatSize = sizeof(KSDATAFORMAT), .MajorFormat = KSDATAFORMAT_TYPE_STREAM};
  auto* b = reinterpret_cast<const uint8_t*>(&format);
  return std::vector<uint8_t>(b, b + sizeof format);
}

// An IRP as kernel streaming hands one to a handler of the filter behind
// `file`.
struct FilterIrp {
  explicit FilterIrp(PFILE_OBJECT file) {
    location.FileObject = file;
    irp.CurrentStackLocation = &location;
  }
  IRP irp{};
  IO_STACK_LOCATION location{};
};

class KsFrameworkTest : public KsTest {
 protected:
  // Filters 'A' and 'B' on front ends `a` and `b` of a card with `frontEnds`.
  void Make(uint32_t frontEnds, uint32_t a, uint32_t b, bool power = true) {
    harness_ = std::make_unique<KsCardHarness>(frontEnds);
    if (power) harness_->AddPowerRecords();
    ASSERT_EQ(harness_->Start([a, b](CCaptureDevice* card, PKSDEVICE device) {
      PKSFILTERFACTORY factory = nullptr;
      const KSFILTER_DESCRIPTOR* copy = nullptr;
      NTSTATUS s = CreateFilterFactory(card, &factory, &copy, a, device, TestFilterDescriptor('A'), nullptr);
      if (NT_SUCCESS(s))
        s = CreateFilterFactory(card, &factory, &copy, b, device, TestFilterDescriptor('B'), nullptr);
      return s;
    }),
              STATUS_SUCCESS);
    client_ = std::make_unique<KsClient>("graph");
    filterA_ = client_->OpenFilter(client_->Interfaces(kTestCategoryA)[0]);
    filterB_ = client_->OpenFilter(client_->Interfaces(kTestCategoryB)[0]);
    ASSERT_NE(filterA_, nullptr);
    ASSERT_NE(filterB_, nullptr);
    pinA_ = filterA_->CreatePin(0, StreamFormat(), nullptr);
    pinB_ = filterB_->CreatePin(0, StreamFormat(), nullptr);
    ASSERT_NE(pinA_, nullptr);
    ASSERT_NE(pinB_, nullptr);
  }
  void TearDown() override {
    g_pinStateSteps = {};
    pinA_.reset();
    pinB_.reset();
    filterA_.reset();
    filterB_.reset();
    client_.reset();
    harness_.reset();
    KsTest::TearDown();
  }
  PKSPIN KsPinA() { return static_cast<PKSPIN>(pinA_->KernelObject()); }
  FrontEndRecord& FrontEnd(uint32_t i) { return harness_->Card()->frontEnds[i]; }

  std::unique_ptr<KsCardHarness> harness_;
  std::unique_ptr<KsClient> client_;
  std::unique_ptr<KsFilterHandle> filterA_, filterB_;
  std::unique_ptr<KsPinHandle> pinA_, pinB_;
};

TEST_F(KsFrameworkTest, StateChangesReachThePinOneStepAtATime) {
  Make(1, 0, 0);
  ASSERT_EQ(pinA_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pinA_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  std::vector<std::string> expected = {"A acquire", "A pause 1", "A run 1",
                                       "A pause 1", "A acquire", "A stop"};
  EXPECT_EQ(PinLog().calls, expected);
  EXPECT_EQ(ReadNoFence(&FrontEnd(0).stateChangeBusy), 0);
}

TEST_F(KsFrameworkTest, ABadTargetStateFailsAndFreesTheLock) {
  Make(1, 0, 0);
  EXPECT_EQ(PinDispatchSetDeviceState(KsPinA(), static_cast<KSSTATE>(9), KSSTATE_STOP), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ReadNoFence(&FrontEnd(0).stateChangeBusy), 0);
  EXPECT_EQ(static_cast<CCapturePinBase*>(KsPinA()->Context)->inTransition, 0u);
  EXPECT_EQ(PinDispatchSetDeviceState(nullptr, KSSTATE_ACQUIRE, KSSTATE_STOP), STATUS_UNSUCCESSFUL);
}

TEST_F(KsFrameworkTest, AcquireWithoutAPowerRecordFailsAndFreesTheLock) {
  Make(1, 0, 0, /*power=*/false);
  EXPECT_EQ(pinA_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pinA_->State(), KSSTATE_STOP);
  EXPECT_TRUE(PinLog().calls.empty());
  EXPECT_EQ(ReadNoFence(&FrontEnd(0).stateChangeBusy), 0);
}

TEST_F(KsFrameworkTest, APinWithoutItsFrontEndDoesNotRunButStops) {
  Make(1, 0, 3);  // filter B names front end 3 of a card with one
  EXPECT_EQ(pinB_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pinB_->State(), KSSTATE_STOP);
  auto* ksPin = static_cast<PKSPIN>(pinB_->KernelObject());
  EXPECT_EQ(PinDispatchSetDeviceState(ksPin, KSSTATE_STOP, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_TRUE(PinLog().calls.empty());
}

TEST_F(KsFrameworkTest, TwoStateChangesOnOneFrontEndSerialise) {
  Make(1, 0, 0);
  KEVENT hold;
  KeInitializeEvent(&hold, NotificationEvent, FALSE);
  PinLog().holdAcquire = &hold;
  auto acquire = [](PVOID pin) { static_cast<KsPinHandle*>(pin)->SetState(KSSTATE_ACQUIRE); };
  PKTHREAD first = kernel_test::StartThread(acquire, pinA_.get());
  // B starts only once A holds the front end, whatever order the schedule
  // would have run the two threads in.
  LARGE_INTEGER tick = kernel_test::RelativeMs(1);
  while (PinLog().calls.empty()) {
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
  PKTHREAD second = kernel_test::StartThread(acquire, pinB_.get());
  // Three seconds: well past the 20 polls after which the old flag let the
  // second change in.
  LARGE_INTEGER wait = kernel_test::RelativeMs(3000);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(PinLog().calls, std::vector<std::string>{"A acquire"});
  EXPECT_EQ(ReadNoFence(&FrontEnd(0).stateChangeBusy), 1);
  KeSetEvent(&hold, 0, FALSE);
  kernel_test::Join(first);
  kernel_test::Join(second);
  std::vector<std::string> expected = {"A acquire", "A acquire done", "B acquire"};
  EXPECT_EQ(PinLog().calls, expected);
  EXPECT_EQ(ReadNoFence(&FrontEnd(0).stateChangeBusy), 0);
  PinLog().holdAcquire = nullptr;
}

TEST_F(KsFrameworkTest, OnlyTheHolderFreesTheStateChangeLock) {
  Make(1, 0, 0);
  WriteNoFence(&FrontEnd(0).stateChangeBusy, 1);  // held by someone else (the encoder worker)
  PKTHREAD change = kernel_test::StartThread(
      [](PVOID pin) { static_cast<KsPinHandle*>(pin)->SetState(KSSTATE_ACQUIRE); }, pinA_.get());
  LARGE_INTEGER wait = kernel_test::RelativeMs(5000);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_TRUE(PinLog().calls.empty());
  EXPECT_EQ(ReadNoFence(&FrontEnd(0).stateChangeBusy), 1);  // still the other holder's
  WriteNoFence(&FrontEnd(0).stateChangeBusy, 0);
  kernel_test::Join(change);
  EXPECT_EQ(PinLog().calls, std::vector<std::string>{"A acquire"});
}

// A step down that fails while the card is there is reported; once the card
// has left the bus the way down succeeds whatever the pin's step answered (a
// pin is not left paused, or acquired, for good), and the way up still fails.
TEST_F(KsFrameworkTest, OnceTheCardLeftAFailedStopStillStops) {
  Make(1, 0, 0);
  ASSERT_EQ(pinA_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  PinLog().acquireResult = STATUS_UNSUCCESSFUL;
  PinLog().stopResult = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(pinA_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pinA_->State(), KSSTATE_PAUSE);
  InterlockedExchange(&harness_->Card()->surpriseRemoved, 1);
  EXPECT_EQ(pinA_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(pinA_->State(), KSSTATE_ACQUIRE);
  EXPECT_EQ(pinA_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pinA_->State(), KSSTATE_STOP);
  PinLog().acquireResult = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(pinA_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ReadNoFence(&FrontEnd(0).stateChangeBusy), 0);
}

// A pin acquired while power saving was switched off (the capture filter's
// power-saving set) counted nothing; saving is switched on again before it
// stops. Its release leaves the count at 0, so the next pin's acquisition
// counts one user (which keeps the idle tick off the part while that pin
// runs) and powers the part up.
TEST_F(KsFrameworkTest, ReleasingUsageNeverTakesACountBelowZero) {
  Make(1, 0, 0);
  CCaptureDevice* card = harness_->Card();
  CFrontEndPower* power = FrontEnd(0).power;
  ASSERT_EQ(power->status, Status::Ok);
  auto* filter = static_cast<PKSFILTER>(filterA_->KernelObject());
  auto* context = static_cast<CFilterContextBase*>(filter->Context);
  card->powerSaveMode[0] = 0;
  card->powerSaveMode[1] = 1;
  ASSERT_EQ(context->AcquireUsage(kUsageDecoder, filter), Status::Ok);
  ASSERT_EQ(power->AcquireCounted(kUsageModuleAnalog), Status::Ok);
  EXPECT_EQ(power->module1Users, 0u);

  card->powerSaveMode[0] = 1;
  EXPECT_EQ(context->ReleaseUsage(kUsageModuleAnalog), Status::Ok);
  EXPECT_EQ(power->module1Users, 0u);

  power->powered = 0;
  ASSERT_EQ(power->AcquireCounted(kUsageModuleAnalog), Status::Ok);
  EXPECT_EQ(power->module1Users, 1u);
  EXPECT_EQ(power->powered, kUsageModuleAnalog);
  context->closedMarker = CFilterContextBase::kClosed;
  EXPECT_EQ(context->ReleaseUsage(kUsageModuleAnalog), 0xC0000001u);
  context->closedMarker = 0;
}

TEST_F(KsFrameworkTest, PinBookkeepingGetsTheCallingProcess) {
  Make(1, 0, 0);
  struct Track {
    PVOID process;
    uint32_t kind;
    uint32_t removing;
  };
  static std::vector<Track> tracked;
  tracked.clear();
  g_pinStateSteps.trackPin = [](CFrontEndPower*, PVOID process, uint32_t kind, uint32_t removing) {
    tracked.push_back({process, kind, removing});
    return Status::Ok;
  };
  ASSERT_EQ(pinA_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pinA_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0].process, client_->Process().Process());
  EXPECT_EQ(tracked[0].kind, PinKind::TransportStream);
  EXPECT_EQ(tracked[0].removing, 0u);
  EXPECT_EQ(tracked[1].removing, 1u);
}

TEST_F(KsFrameworkTest, CloseAndProcessDispatch) {
  Make(1, 0, 0);
  EXPECT_EQ(PinDispatchProcess(KsPinA()), STATUS_SUCCESS);  // stopped: Process not called
  EXPECT_EQ(PinLog().processCalls, 0);
  EXPECT_EQ(PinDispatchProcess(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(PinDispatchClose(nullptr, nullptr), STATUS_UNSUCCESSFUL);
  pinA_->Close();
  EXPECT_EQ(PinLog().calls, std::vector<std::string>{"A close"});
}

TEST_F(KsFrameworkTest, LookupsFromFilterPinAndIrp) {
  Make(2, 1, 5);
  auto* filterA = static_cast<PKSFILTER>(filterA_->KernelObject());
  auto* filterB = static_cast<PKSFILTER>(filterB_->KernelObject());
  CDeviceBoundObject lookup;
  EXPECT_EQ(lookup.GetFrontEnd(filterA), &FrontEnd(1));
  EXPECT_EQ(lookup.device, harness_->Card());
  CDeviceBoundObject other;
  EXPECT_EQ(other.GetFrontEnd(filterB), nullptr);  // front end 5 is not there
  EXPECT_EQ(GetFrontEndRecord(harness_->Card(), 2), nullptr);

  FilterIrp irp(filterA_->File());
  CDeviceBoundObject fromIrp;
  EXPECT_EQ(fromIrp.GetDeviceFromIrp(&irp.irp), harness_->Card());
  EXPECT_EQ(fromIrp.GetFrontEndFromIrp(&irp.irp), &FrontEnd(1));
  EXPECT_EQ(fromIrp.HasFrontEndPower(&irp.irp), 1u);
  CDeviceBoundObject fromPin;
  EXPECT_EQ(fromPin.GetFrontEndFromPin(KsPinA()), &FrontEnd(1));
  // The first output pin, walked under the control mutex (a walk without it
  // would be a verifier error).
  EXPECT_EQ(fromIrp.GetFirstOutputPin(&irp.irp), KsPinA());

  auto* context = static_cast<CFilterContextBase*>(filterA->Context);
  EXPECT_EQ(context->GetEncoderWorker(), nullptr);
  EXPECT_EQ(GetFilterSettings(&irp.irp), nullptr);
  context->settings = new CDeviceBoundObject();
  EXPECT_EQ(GetFilterSettings(&irp.irp), context->settings);
}

TEST_F(KsFrameworkTest, PinClockFollowsTheAssignedClock) {
  Make(1, 0, 0);
  CPinClock* none = CreatePinClock(KsPinA());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->State(), CPinClock::kNoReferenceClock);
  int64_t time = 0;
  EXPECT_EQ(none->GetTime(&time), Status::NotInitialised);
  delete none;
  CPinClock* noPin = CreatePinClock(nullptr);
  EXPECT_EQ(noPin->State(), CPinClock::kNoPin);
  delete noPin;

  ASSERT_EQ(pinA_->AssignClock(), STATUS_SUCCESS);
  CPinClock* clock = CreatePinClock(KsPinA());
  ASSERT_EQ(clock->State(), Status::Ok);
  LARGE_INTEGER wait = kernel_test::RelativeMs(40);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  ASSERT_EQ(clock->GetTime(&time), Status::Ok);
  EXPECT_EQ(time, static_cast<int64_t>(KeQueryInterruptTime()));
  EXPECT_GE(time, 400000);
  // The pin lets its clock go; the pin clock still holds its reference.
  ASSERT_EQ(pinA_->AssignClock(false), STATUS_SUCCESS);
  EXPECT_EQ(clock->GetTime(&time), Status::Ok);
  delete clock;
}

// Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset
// of its table entry; the virtual destructor takes slots 0 and 1.
template <class F>
size_t Slot(F f) {
  uintptr_t word;
  std::memcpy(&word, &f, sizeof word);
  return (word - 1) / sizeof(void*);
}

TEST(KsFrameworkSlots, OperationsFollowTheDestructorInOrder) {
  EXPECT_EQ((std::vector<size_t>{Slot(&CCapturePinBase::Initialize), Slot(&CCapturePinBase::Close),
                                 Slot(&CCapturePinBase::Acquire), Slot(&CCapturePinBase::Run),
                                 Slot(&CCapturePinBase::Pause), Slot(&CCapturePinBase::Stop),
                                 Slot(&CCapturePinBase::Process)}),
            (std::vector<size_t>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Slot(&CFilterContextBase::GetEncoderWorker), 2u);
  EXPECT_EQ(Slot(&INotifySink::Notify), 2u);
}

}  // namespace
