// The restart worker on the kernel-streaming framework's test pins: pins
// register between Acquire and Stop with the decoder's event 1 subscribed
// while any is registered, a restart pauses and re-runs the running pins
// once the front end's state-change flag is free, and the worker's end
// waits for its thread however long a pass takes.
#include "driver/filters/encoder_worker.h"

#include <gtest/gtest.h>

#include "driver/adapters/testing/fake_decoder.h"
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

void RunFor(int64_t ms) {
  LARGE_INTEGER wait = kernel_test::RelativeMs(ms);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// A filter context that owns a worker, as the analog capture and encoder
// filters do.
class CWorkerFilter : public CFilterContextBase {
 public:
  ~CWorkerFilter() override { delete worker; }
  CEncoderWorker* GetEncoderWorker() override { return worker; }
  CEncoderWorker* worker = nullptr;
};

NTSTATUS WorkerFilterCreate(PKSFILTER filter, PIRP) {
  auto* context = new CWorkerFilter();
  context->worker = new CEncoderWorker();
  if (context->worker->Start(filter) != STATUS_SUCCESS) {
    delete context;
    return STATUS_UNSUCCESSFUL;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}
NTSTATUS WorkerFilterClose(PKSFILTER filter, PIRP) {
  delete static_cast<CWorkerFilter*>(filter->Context);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}
const KSFILTER_DISPATCH kWorkerFilterDispatch = {.Create = WorkerFilterCreate, .Close = WorkerFilterClose};

class EncoderWorkerTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    fake_decoder::Reset();
    g_pinStateSteps.workerAddPin = &EncoderWorkerAddPinStep;
    g_pinStateSteps.workerRemovePin = &EncoderWorkerRemovePinStep;
  }
  void TearDown() override {
    pins_.clear();
    filter_.reset();
    client_.reset();
    harness_.reset();
    if (events_ != nullptr) fake_decoder::FreeTable(events_);
    g_pinStateSteps = {};
    EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
    KsTest::TearDown();
  }

  // One worker filter on front end 0 with `pins` test pins.
  void Make(int pins) {
    descriptor_ = *TestFilterDescriptor('A');
    descriptor_.Dispatch = &kWorkerFilterDispatch;
    harness_ = std::make_unique<KsCardHarness>(1);
    harness_->AddPowerRecords();
    events_ = fake_decoder::MakeEventTable();
    harness_->Card()->frontEnds[0].decoder.Event = events_;
    const KSFILTER_DESCRIPTOR* d = &descriptor_;
    ASSERT_EQ(harness_->Start([d](CCaptureDevice* card, PKSDEVICE device) {
      const KSFILTER_DESCRIPTOR* copy = nullptr;
      return CreateFilterFactory(card, nullptr, &copy, 0, device, d, nullptr);
    }),
              STATUS_SUCCESS);
    client_ = std::make_unique<KsClient>("graph");
    filter_ = client_->OpenFilter(client_->Interfaces(kTestCategoryA)[0]);
    ASSERT_NE(filter_, nullptr);
    for (int i = 0; i < pins; ++i) {
      pins_.push_back(filter_->CreatePin(0, StreamFormat(), nullptr));
      ASSERT_NE(pins_.back(), nullptr);
    }
  }
  CEncoderWorker* Worker() {
    return static_cast<CWorkerFilter*>(static_cast<PKSFILTER>(filter_->KernelObject())->Context)->worker;
  }
  PKSPIN KsPin(size_t i) { return static_cast<PKSPIN>(pins_[i]->KernelObject()); }
  FrontEndRecord& FrontEnd() { return harness_->Card()->frontEnds[0]; }
  // Waits (in virtual time) until the worker finished `n` passes.
  bool WaitRestarts(uint32_t n, int64_t limitMs = 5000) {
    for (int64_t t = 0; t < limitMs && Worker()->restarts < n; t += 10) RunFor(10);
    return Worker()->restarts >= n;
  }
  std::vector<std::string> CallsFrom(size_t first) {
    const auto& calls = PinLog().calls;
    return std::vector<std::string>(calls.begin() + std::min(first, calls.size()), calls.end());
  }

  KSFILTER_DESCRIPTOR descriptor_{};
  std::unique_ptr<KsCardHarness> harness_;
  std::unique_ptr<KsClient> client_;
  std::unique_ptr<KsFilterHandle> filter_;
  std::vector<std::unique_ptr<KsPinHandle>> pins_;
  tmDecoderEventCInterface* events_ = nullptr;
};

TEST_F(EncoderWorkerTest, PinsRegisterFromAcquireToStopWithEventOneSubscribedMeanwhile) {
  Make(2);
  auto& fake = fake_decoder::Fake();
  EXPECT_TRUE(Worker()->Started());
  EXPECT_EQ(Worker()->PinCount(), 0u);
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(pins_[1]->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(Worker()->PinCount(), 2u);
  ASSERT_EQ(fake.subscribers.size(), 1u);
  EXPECT_EQ(fake.subscribers[0].id, 1u);
  EXPECT_EQ(fake.Count("Event.Subscribe"), 1u);
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Worker()->PinCount(), 1u);
  EXPECT_EQ(fake.subscribers.size(), 1u);
  ASSERT_EQ(pins_[1]->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Worker()->PinCount(), 0u);
  EXPECT_TRUE(fake.subscribers.empty());
  // Removing an unknown pin, or with a null pin.
  EXPECT_EQ(Worker()->RemovePin(KsPin(0)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Worker()->RemovePin(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Worker()->AddPin(nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(EncoderWorkerTest, DecoderEventOnePausesAndRerunsOnlyTheRunningPins) {
  Make(2);
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pins_[1]->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  const size_t before = PinLog().calls.size();
  PKSGATE gate0 = KsPinGetAndGate(KsPin(0));
  PKSGATE gate1 = KsPinGetAndGate(KsPin(1));
  ASSERT_NE(gate0, nullptr);
  const LONG count0 = gate0->Count, count1 = gate1->Count;
  fake_decoder::Raise(1);
  ASSERT_TRUE(WaitRestarts(1));
  EXPECT_EQ(CallsFrom(before), (std::vector<std::string>{"A pause 0", "A run 0"}));
  EXPECT_EQ(gate0->Count, count0);
  EXPECT_EQ(gate1->Count, count1);
  EXPECT_EQ(ReadNoFence(&FrontEnd().stateChangeBusy), 0);
  EXPECT_EQ(pins_[0]->State(), KSSTATE_RUN);
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pins_[1]->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  // Without registered pins a request wakes nobody.
  Worker()->RequestRestart();
  RunFor(100);
  EXPECT_EQ(Worker()->restarts, 1u);
}

TEST_F(EncoderWorkerTest, ARestartWaitsForTheFrontEndsStateChangeFlag) {
  Make(1);
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  const size_t before = PinLog().calls.size();
  WriteNoFence(&FrontEnd().stateChangeBusy, 1);  // a state change of another pin
  Worker()->RequestRestart();
  RunFor(2000);
  EXPECT_EQ(Worker()->restarts, 0u);
  EXPECT_TRUE(CallsFrom(before).empty());
  WriteNoFence(&FrontEnd().stateChangeBusy, 0);
  ASSERT_TRUE(WaitRestarts(1));
  EXPECT_EQ(CallsFrom(before), (std::vector<std::string>{"A pause 0", "A run 0"}));
  EXPECT_EQ(ReadNoFence(&FrontEnd().stateChangeBusy), 0);
}

// A worker that starts while a pin of another filter of the front end is in
// a state change leaves that change its flag: clearing it would let the next
// change or restart run beside it.
TEST_F(EncoderWorkerTest, AStartingWorkerLeavesAStateChangeInProgressItsFlag) {
  Make(0);
  WriteNoFence(&FrontEnd().stateChangeBusy, 1);  // a state change of another pin
  std::unique_ptr<KsFilterHandle> second = client_->OpenFilter(client_->Interfaces(kTestCategoryA)[0]);
  ASSERT_NE(second, nullptr);
  CEncoderWorker* worker =
      static_cast<CWorkerFilter*>(static_cast<PKSFILTER>(second->KernelObject())->Context)->worker;
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(worker->Started());
  EXPECT_EQ(ReadNoFence(&FrontEnd().stateChangeBusy), 1);
  WriteNoFence(&FrontEnd().stateChangeBusy, 0);
  second.reset();
}

// A pin that lost its KS pin cannot be paused; the pass leaves it out and
// still restarts the others, the ones before it included (ending the pass
// there would leave those paused with their gates off).
TEST_F(EncoderWorkerTest, ThePassRestartsEveryOtherPinWhenOneHasNoKsPin) {
  Make(2);
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pins_[1]->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (size_t lost = 0; lost < 2; ++lost) {
    SCOPED_TRACE(lost);
    const size_t other = 1 - lost;
    auto* context = static_cast<CCapturePinBase*>(KsPin(lost)->Context);
    PKSGATE gate = KsPinGetAndGate(KsPin(other));
    const LONG count = gate->Count;
    context->pin = nullptr;
    const size_t before = PinLog().calls.size();
    Worker()->RequestRestart();
    ASSERT_TRUE(WaitRestarts(lost + 1));
    EXPECT_EQ(CallsFrom(before), (std::vector<std::string>{"A pause 0", "A run 0"}));
    EXPECT_EQ(gate->Count, count);
    EXPECT_EQ(KsPin(other)->DeviceState, KSSTATE_RUN);
    context->pin = KsPin(lost);
  }
}

TEST_F(EncoderWorkerTest, AFailedAcquireLeavesThePinUnregistered) {
  Make(1);
  PinLog().acquireResult = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(pins_[0]->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  PinLog().acquireResult = STATUS_SUCCESS;
  EXPECT_EQ(pins_[0]->State(), KSSTATE_STOP);
  EXPECT_EQ(Worker()->PinCount(), 0u);
  EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
}

TEST_F(EncoderWorkerTest, AFailedSubscriptionRefusesThePin) {
  Make(1);
  fake_decoder::Fake().results["Event.Subscribe"] = 12;
  EXPECT_EQ(Worker()->AddPin(KsPin(0)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Worker()->PinCount(), 0u);
  fake_decoder::Fake().results.clear();
  harness_->Card()->frontEnds[0].decoder.Event = nullptr;
  EXPECT_EQ(Worker()->AddPin(KsPin(0)), STATUS_UNSUCCESSFUL);
  harness_->Card()->frontEnds[0].decoder.Event = events_;
}

TEST_F(EncoderWorkerTest, TheWorkersEndWaitsForItsThreadPastTenSeconds) {
  Make(1);
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  WriteNoFence(&FrontEnd().stateChangeBusy, 1);
  Worker()->RequestRestart();
  RunFor(100);  // the pass polls the flag
  struct Ending {
    CEncoderWorker* worker;
    volatile bool done = false;
  } ending{Worker()};
  PKTHREAD thread = kernel_test::StartThread(
      [](PVOID p) {
        auto* e = static_cast<Ending*>(p);
        delete e->worker;
        e->done = true;
      },
      &ending);
  RunFor(20000);
  EXPECT_FALSE(ending.done);
  const size_t before = PinLog().calls.size();
  WriteNoFence(&FrontEnd().stateChangeBusy, 0);
  kernel_test::Join(thread);
  EXPECT_TRUE(ending.done);
  // The pass it was in finished before the thread ended.
  EXPECT_EQ(CallsFrom(before), (std::vector<std::string>{"A pause 0", "A run 0"}));
  static_cast<CWorkerFilter*>(static_cast<PKSFILTER>(filter_->KernelObject())->Context)->worker = nullptr;
  EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
  ASSERT_EQ(pins_[0]->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
