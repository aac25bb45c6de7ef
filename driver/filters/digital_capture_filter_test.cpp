// The transport-stream capture pin through the kernel-streaming client, over
// the real DMA stream on a fake transport-stream channel: the test moves the
// channel's slot position (each move an interrupt, then the deferred call)
// and reads what the frames carry back.
#include "driver/filters/digital_capture_filter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/device/front_end_power.h"
#include "driver/filters/capture_pin_steps.h"
#include "driver/filters/testing/hooked_services.h"
#include "driver/filters/testing/transport_card.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/testing/ks_test.h"

namespace {

using namespace transport_bed;

constexpr int64_t kSlotMs = 21;  // one buffer at 50 Mbit/s
constexpr ULONG kTimed = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
constexpr ULONG kDiscontinuity = KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;

class TransportPinTest : public KsTest, public TransportCard {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
  }
  void TearDown() override {
    TransportCard::Stop();
    KsTest::TearDown();
  }

  KsPinHandle* OpenPin(bool clock = true) {
    KsFilterHandle* filter = OpenFilter();
    if (filter == nullptr) return nullptr;
    KsPinHandle* pin = CreateOutput(filter);
    if (pin != nullptr && clock) {
      EXPECT_EQ(pin->AssignClock(), STATUS_SUCCESS);
    }
    return pin;
  }
  static std::vector<KsFrame*> Queue(KsPinHandle* pin, int count, ULONG extent = kFrameBytes) {
    std::vector<KsFrame*> frames;
    for (int i = 0; i < count; ++i) {
      KsFrame* f = pin->NewFrame(extent);
      EXPECT_EQ(pin->Submit(f), STATUS_PENDING);
      frames.push_back(f);
    }
    RunFor(1);  // the pin's processing takes them
    return frames;
  }
  // `ms` pass, then the hardware fills `slots` slots; the interrupt time of
  // the completion.
  int64_t Tick(uint32_t slots = 1, int64_t ms = kSlotMs) {
    RunFor(ms);
    const int64_t at = int64_t(KeQueryInterruptTime());
    bridge->Complete(slots);
    RunFor(1);
    return at;
  }
  static std::vector<KsFrame*> Completed(KsPinHandle* pin) {
    std::vector<KsFrame*> out;
    while (KsFrame* f = pin->TakeCompleted()) out.push_back(f);
    return out;
  }
  fake_frontend::PropertyRecord SwitchCall(size_t n) {
    std::vector<fake_frontend::PropertyRecord> calls;
    for (const auto& p : Module().properties)
      if (p.id == kFrontEndPropertyTransportOutput) calls.push_back(p);
    return n < calls.size() ? calls[n] : fake_frontend::PropertyRecord{};
  }
  size_t SwitchCalls() {
    size_t n = 0;
    for (const auto& p : Module().properties) n += p.id == kFrontEndPropertyTransportOutput;
    return n;
  }
  static uint32_t Word(const std::vector<uint8_t>& bytes) {
    uint32_t v = 0xFFFFFFFF;
    if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
    return v;
  }
};

TEST_F(TransportPinTest, FramingGetAsksForFiftyFullBuffersOfSystemMemory) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  KsRequestResult r = pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                    KSPROPERTY_TYPE_GET, {}, sizeof(KSALLOCATOR_FRAMING));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, sizeof(KSALLOCATOR_FRAMING));
  KSALLOCATOR_FRAMING f{};
  std::memcpy(&f, r.bytes.data(), sizeof f);
  EXPECT_EQ(f.OptionsFlags, 2u);
  EXPECT_EQ(f.PoolType, 0u);
  EXPECT_EQ(f.Frames, 50u);
  EXPECT_EQ(f.FrameSize, 131224u);
  EXPECT_EQ(f.FileAlignment, 0u);
  EXPECT_EQ(f.Reserved, 0u);
  // Get only, and never into a short buffer.
  EXPECT_FALSE(NT_SUCCESS(pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                        KSPROPERTY_TYPE_SET, {}, sizeof(KSALLOCATOR_FRAMING))
                              .status));
  EXPECT_FALSE(NT_SUCCESS(pin->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                        KSPROPERTY_TYPE_GET, {}, sizeof(KSALLOCATOR_FRAMING) - 4)
                              .status));
  // A plain stream header, and the pin's kind.
  auto* ks = static_cast<PKSPIN>(pin->KernelObject());
  EXPECT_EQ(ks->StreamHeaderSize, 56u);
  EXPECT_EQ(Context(pin)->kind, PinKind::TransportStream);
}

TEST_F(TransportPinTest, EveryBufferIsFullAndTimedFromThePreviousCompletion) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  const int64_t runAt = int64_t(KeQueryInterruptTime());
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // The front end's output went on, from PASSIVE_LEVEL.
  ASSERT_EQ(SwitchCalls(), 1u);
  EXPECT_EQ(Word(SwitchCall(0).bytes), 1u);
  EXPECT_EQ(SwitchCall(0).irql, PASSIVE_LEVEL);
  // The channel was given the transport-stream layout.
  const DmaChannelFormat expected{{8, 188, 698, 188, 0, 0}, 0, DmaStreamType::TransportStream};
  EXPECT_EQ(bridge->channel.format, expected);
  EXPECT_EQ(bridge->opened, std::vector<uint32_t>{kChannel});

  Queue(pin, 8);
  ASSERT_TRUE(bridge->channel.running);
  // A 131,224-byte frame at a page start spans 33 pages: 34 entries.
  EXPECT_EQ(bridge->channel.slots[0].pageTableLength, 34u * 8);
  int64_t previous = runAt;
  for (int k = 0; k < 12; ++k) {
    const int64_t at = Tick();
    std::vector<KsFrame*> done = Completed(pin);
    ASSERT_EQ(done.size(), 1u) << k;
    const KSSTREAM_HEADER& h = *done[0]->header;
    EXPECT_EQ(h.DataUsed, kFrameBytes) << k;
    EXPECT_EQ(h.OptionsFlags, kTimed) << k;
    EXPECT_EQ(h.PresentationTime.Time, previous) << k;
    EXPECT_EQ(h.PresentationTime.Numerator, 1u);
    EXPECT_EQ(h.PresentationTime.Denominator, 1u);
    EXPECT_EQ(h.Duration, at - previous) << k;
    previous = at;
    ASSERT_EQ(pin->Submit(done[0]), STATUS_PENDING);  // back into the ring
  }
  // A deferred call that comes late finds two buffers and hands back both.
  const int64_t at = Tick(2);
  std::vector<KsFrame*> done = Completed(pin);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]->header->PresentationTime.Time, previous);
  EXPECT_EQ(done[1]->header->PresentationTime.Time, at);
  EXPECT_EQ(done[1]->header->Duration, 0);

  // Stop: the output goes off, the stream closes, the rest comes back empty.
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(SwitchCalls(), 2u);
  EXPECT_EQ(Word(SwitchCall(1).bytes), 0u);
  EXPECT_EQ(SwitchCall(1).irql, PASSIVE_LEVEL);
  EXPECT_EQ(bridge->stream, nullptr);
  for (KsFrame* f : Completed(pin)) EXPECT_EQ(f->header->DataUsed, 0u);
  EXPECT_EQ(pool->PagesInUse(), 1u);  // the pin's dummy page

  // Again from Stop: clock, stream and spare page are built anew.
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 3);
  Tick();
  done = Completed(pin);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->header->DataUsed, kFrameBytes);
  EXPECT_EQ(bridge->opened.size(), 2u);
}

TEST_F(TransportPinTest, AfterSpareSlotsTheNextBufferIsFlaggedAndTimesKeepRising) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 3);  // three slots of eight: the ring runs on the spare after them
  std::vector<KSSTREAM_HEADER> headers;
  for (int k = 0; k < 3; ++k) {
    Tick();
    for (KsFrame* f : Completed(pin)) headers.push_back(*f->header);
  }
  ASSERT_EQ(headers.size(), 3u);
  const int64_t lastDuration = headers.back().Duration;
  for (int k = 0; k < 5; ++k) Tick();  // the spare's slots: dropped
  EXPECT_EQ(bridge->stream->DroppedCount(), 5u);
  EXPECT_TRUE(Completed(pin).empty());
  Queue(pin, 4);
  int64_t firstAt = 0;
  for (int k = 0; k < 8 && headers.size() < 7; ++k) {
    const int64_t at = Tick();
    for (KsFrame* f : Completed(pin)) {
      if (headers.size() == 3) firstAt = at;
      headers.push_back(*f->header);
    }
  }
  ASSERT_EQ(headers.size(), 7u);
  // The first buffer after the gap: flagged, and taken to have filled in
  // as long as the last buffer did, up to its completion.
  EXPECT_EQ(headers[3].OptionsFlags, kTimed | kDiscontinuity);
  EXPECT_EQ(headers[3].Duration, lastDuration);
  EXPECT_EQ(headers[3].PresentationTime.Time, firstAt - lastDuration);
  for (size_t i = 4; i < headers.size(); ++i) EXPECT_EQ(headers[i].OptionsFlags, kTimed) << i;
  for (size_t i = 1; i < headers.size(); ++i) {
    EXPECT_GT(headers[i].PresentationTime.Time, headers[i - 1].PresentationTime.Time) << i;
  }
}

// Frames refused for want of pages while the ring ran dry: the slots that
// then run on the spare still make the pin try them again.
TEST_F(TransportPinTest, FramesRefusedForWantOfPagesAreTakenOnceTheRingRunsOnTheSpare) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 3);
  CTransportPin* context = Context(pin);
  PageRefusingServices refusing(context->services);
  COsServices* own = context->services;
  context->services = &refusing;
  refusing.refuse = true;
  std::vector<KsFrame*> waiting = Queue(pin, 2);
  for (int k = 0; k < 4; ++k) Tick();  // the three frames, then a spare slot
  EXPECT_EQ(Completed(pin).size(), 3u);
  EXPECT_EQ(bridge->stream->QueuedCount(), 0u);
  refusing.refuse = false;
  for (int k = 0; k < 20 && waiting[1]->status == STATUS_PENDING; ++k) Tick();
  context->services = own;
  std::vector<KsFrame*> done = Completed(pin);
  ASSERT_EQ(done.size(), 2u);
  for (KsFrame* f : done) EXPECT_EQ(f->header->DataUsed, kFrameBytes);
}

TEST_F(TransportPinTest, WithoutAClockBuffersCarryNoTimes) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin(false);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 4);
  for (int k = 0; k < 3; ++k) Tick();
  std::vector<KsFrame*> done = Completed(pin);
  ASSERT_EQ(done.size(), 3u);
  for (KsFrame* f : done) {
    EXPECT_EQ(f->header->DataUsed, kFrameBytes);
    EXPECT_EQ(f->header->PresentationTime.Time, 0);
    EXPECT_EQ(f->header->Duration, 0);
    EXPECT_EQ(f->header->OptionsFlags, 0u);
  }
}

TEST_F(TransportPinTest, AModuleWithoutTheSwitchStillStreamsAnyOtherRefusalStopsRun) {
  struct Case {
    DrvStatus answer;
    NTSTATUS run;
    bool started;
  };
  for (const Case c :
       {Case{Status::Ok, STATUS_SUCCESS, true}, Case{Status::NotSupported, STATUS_SUCCESS, true},
        Case{Status::I2cWriteFailure, kUnsuccessful, false}}) {
    SCOPED_TRACE(c.answer);
    ResetStandIns();
    fake_frontend::Fake().propertyResults[kFrontEndPropertyTransportOutput] = c.answer;
    ASSERT_TRUE(Start());
    KsPinHandle* pin = OpenPin();
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(pin, 3);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), c.run);
    RunFor(1);
    EXPECT_EQ(bridge->channel.running, c.started);
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    TransportCard::Stop();
  }
}

TEST_F(TransportPinTest, PauseFromAcquireOnlyResetsFromRunItReturnsEveryFrameEmpty) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(bridge->stream->GetState(), CDmaStream::ResetDone);
  EXPECT_EQ(SwitchCalls(), 0u);
  std::vector<KsFrame*> frames = Queue(pin, 10);  // processing waits for Run
  EXPECT_EQ(bridge->stream->RingCount(), 0u);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  RunFor(1);
  // Three start the ring (the spare in the other five slots), seven wait.
  EXPECT_EQ(bridge->stream->QueuedCount(), 7u);
  Tick();
  ASSERT_EQ(Completed(pin).size(), 1u);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(bridge->stream->GetState(), CDmaStream::Stopped);
  EXPECT_FALSE(bridge->channel.running);
  std::vector<KsFrame*> back = Completed(pin);
  ASSERT_EQ(back.size(), 9u);
  for (KsFrame* f : back) {
    EXPECT_EQ(f->status, STATUS_SUCCESS);
    EXPECT_EQ(f->header->DataUsed, 0u);
    EXPECT_EQ(f->header->Duration, 0);
    EXPECT_EQ(f->header->OptionsFlags, 0u);
  }
  // No page table is left with the stream.
  EXPECT_EQ(pool->PagesInUse(), 2u);  // dummy and spare
}

TEST_F(TransportPinTest, FramesTheHardwareCannotFillWholeComeBackEmptyAndCaptureGoesOn) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Short of one buffer; and more than one page table of pieces (every page
  // of a scattered frame is a mapping of its own).
  KsFrame* shortFrame = pin->NewFrame(kFrameBytes - 188);
  KsFrame* hugeFrame = pin->NewFrame(513 * 4096);
  for (KsFrame* f : {shortFrame, hugeFrame}) ASSERT_EQ(pin->Submit(f), STATUS_PENDING);
  Queue(pin, 3);
  std::vector<KsFrame*> back = Completed(pin);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], shortFrame);
  EXPECT_EQ(back[1], hugeFrame);
  for (KsFrame* f : back) EXPECT_EQ(f->header->DataUsed, 0u);
  // Failed, so a client tells them from empty frames and hands them in no
  // more.
  EXPECT_EQ(shortFrame->status, Unfillable::Short);
  EXPECT_EQ(hugeFrame->status, Unfillable::Scattered);
  EXPECT_EQ(bridge->stream->RingCount(), 8u);  // three frames, five spares
  Tick();
  std::vector<KsFrame*> done = Completed(pin);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->header->DataUsed, kFrameBytes);
  // A larger frame is filled to the buffer's size, not its extent.
  KsFrame* large = pin->NewFrame(kFrameBytes + 4096);
  ASSERT_EQ(pin->Submit(large), STATUS_PENDING);
  RunFor(1);
  for (int k = 0; k < 8 && large->status == STATUS_PENDING; ++k) Tick();
  done = Completed(pin);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), large);
  EXPECT_EQ(large->header->DataUsed, kFrameBytes);
}

TEST_F(TransportPinTest, ARefusedSubmitGivesBackTheCloneAndItsPageTables) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  // The stream is released under the pin: it refuses every buffer.
  ASSERT_EQ(bridge->stream->Stop(), Status::Ok);
  ASSERT_EQ(bridge->stream->Release(), Status::Ok);
  const uint32_t pagesBefore = pool->PagesInUse();
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 2);
  EXPECT_EQ(pool->PagesInUse(), pagesBefore);
  EXPECT_EQ(pin->CompletedWaiting(), 0u);  // the frames stay queued
  // The released stream goes (it cannot be configured again); closing the
  // pin with a clone still held would be reported.
  CTransportPin* context = Context(pin);
  ASSERT_EQ(bridge->CloseDmaStream(context->stream), Status::Ok);
  context->stream = nullptr;
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Another processor stops the pin while its Process maps a frame: Process
// looks at the stream again under the pin lock and hands the frame to no
// stream that is being taken down or is gone.
TEST_F(TransportPinTest, AStopDuringProcessLeavesTheFrameOutOfTheClosedStream) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  CTransportPin* context = Context(pin);
  HookedServices hooked(context->services);
  COsServices* own = context->services;
  context->services = &hooked;
  hooked.onNextPage = [&] { EXPECT_EQ(context->Stop(), STATUS_SUCCESS); };
  std::vector<KsFrame*> frames = Queue(pin, 1);
  for (int i = 0; i < 100 && hooked.stepsRun == 0; ++i) RunFor(1);
  context->services = own;
  EXPECT_EQ(hooked.stepsRun, 1);
  EXPECT_EQ(bridge->closes, 1);
  EXPECT_EQ(context->stream, nullptr);
  EXPECT_EQ(frames[0]->status, STATUS_PENDING);  // still the client's, for the next run
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(bridge->dispatcher.skippedFlushes, 0);
}

// Stopping a stream unregisters its interrupt handler and waits for the
// deferred calls still running it; only PASSIVE_LEVEL can wait, so the
// stream stops outside the pin's spin lock, on the way to Pause and to Stop.
TEST_F(TransportPinTest, TheStreamStopsWhereItsDeferredCallsCanBeWaitedFor) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 4);
  Tick();
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(bridge->closes, 1);
  EXPECT_EQ(bridge->dispatcher.skippedFlushes, 0);
}

TEST_F(TransportPinTest, AModuleThatSleepsInTheSwitchIsCalledOutsideTheSpinLock) {
  fake_frontend::Fake().propertySleepMs[kFrontEndPropertyTransportOutput] = 5;
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Queue(pin, 4);
  Tick();
  ASSERT_EQ(Completed(pin).size(), 1u);
  const int64_t before = int64_t(KeQueryInterruptTime());
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_GE(int64_t(KeQueryInterruptTime()) - before, 5 * 10000);
  ASSERT_EQ(SwitchCalls(), 2u);
  EXPECT_EQ(SwitchCall(1).irql, PASSIVE_LEVEL);
  EXPECT_EQ(Completed(pin).size(), 3u);
}

TEST_F(TransportPinTest, UsageIsCountedFromAcquireToStop) {
  ASSERT_TRUE(Start());
  Card()->powerSaveMode[0] = Card()->powerSaveMode[1] = 1;
  CFrontEndPower* power = FrontEnd().power;
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(power->module2Users, 0u);
  ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(power->module2Users, 1u);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(power->module2Users, 1u);  // noted once
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(power->module2Users, 0u);
  // A Stop with no stream left drops only what usage there is: no channel,
  // module or bridge call.
  CTransportPin* context = Context(pin);
  context->usageHeld = 1;
  power->module2Users = 1;
  const size_t calls = bridge->channel.calls.size();
  const int closes = bridge->closes;
  const size_t switches = SwitchCalls();
  EXPECT_EQ(context->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(power->module2Users, 0u);
  EXPECT_EQ(bridge->channel.calls.size(), calls);
  EXPECT_EQ(bridge->closes, closes);
  EXPECT_EQ(SwitchCalls(), switches);
}

// A buffer the stream hands back without its frame: the frames behind it
// still come back empty at Pause, and Stop still closes the stream, then
// reports it.
TEST_F(TransportPinTest, ABufferWithoutItsFrameHoldsBackNoFrameAndNoStream) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  CTransportPin* context = Context(pin);
  auto submitFrameless = [&] {
    DmaBufferDescriptor frameless{};
    frameless.firstPage = context->services->GetDmaPage();
    ASSERT_NE(frameless.firstPage, nullptr);
    frameless.pageTableLength = 8;
    frameless.state = DmaBufferState::Armed;
    ASSERT_EQ(bridge->stream->SubmitBuffer(&frameless), Status::Ok);
  };
  submitFrameless();
  std::vector<KsFrame*> frames = Queue(pin, 3);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<KsFrame*> back = Completed(pin);
  ASSERT_EQ(back.size(), frames.size());
  for (KsFrame* f : back) EXPECT_EQ(f->header->DataUsed, 0u);
  submitFrameless();
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), kUnsuccessful);
  EXPECT_EQ(bridge->stream, nullptr);
  EXPECT_EQ(bridge->closes, 1);
  EXPECT_EQ(pool->PagesInUse(), 1u);  // the pin's dummy page
  // The channel is free for the next run.
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(bridge->opened.size(), 2u);
}

// A spare page whose table could not be built is not kept: the next Acquire
// takes and builds another, so no slot of the ring points anywhere else.
TEST_F(TransportPinTest, ASparePageWhoseTableFailedIsNotKept) {
  ASSERT_TRUE(Start());
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  CTransportPin* context = Context(pin);
  CDmaPage* dummy = context->dummyPage;
  context->dummyPage = nullptr;  // the table has nothing to point at
  EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), kUnsuccessful);
  context->dummyPage = dummy;
  EXPECT_EQ(context->format.sparePage, nullptr);
  EXPECT_EQ(pool->PagesInUse(), 1u);
  ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_NE(context->format.sparePage, nullptr);
  void* table = nullptr;
  ASSERT_EQ(context->format.sparePage->GetVirtualAddress(&table), Status::Ok);
  std::vector<uint64_t> entries(CCapturePinBase::kPageTableCapacity);
  std::memcpy(entries.data(), table, entries.size() * sizeof(uint64_t));
  EXPECT_EQ(entries, std::vector<uint64_t>(entries.size(), dummy->Physical() & ~uint64_t{0xFFF}));
}

TEST_F(TransportPinTest, AcquireFailsWithoutABridgeOrAChannel) {
  for (bool withBridge : {false, true}) {
    SCOPED_TRACE(withBridge);
    ResetStandIns();
    TransportSetup setup;
    setup.bridge = withBridge;
    ASSERT_TRUE(Start(setup));
    if (withBridge) bridge->openResult = Status::AlreadyOpen;  // another pin holds the channel
    KsPinHandle* pin = OpenPin();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), kUnsuccessful);
    EXPECT_EQ(pin->State(), KSSTATE_STOP);
    EXPECT_EQ(Context(pin)->stream, nullptr);
    TransportCard::Stop();
  }
}

TEST_F(TransportPinTest, APinClosedAfterAFailedAcquireGivesTheChannelBack) {
  ASSERT_TRUE(Start());
  Card()->powerSaveMode[0] = Card()->powerSaveMode[1] = 1;
  bridge->channel.layoutResult = Status::NotSupported;
  KsPinHandle* pin = OpenPin();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), kUnsuccessful);
  EXPECT_NE(bridge->stream, nullptr);  // kept for the next Acquire
  EXPECT_EQ(FrontEnd().power->module2Users, 1u);
  pins.clear();
  EXPECT_EQ(bridge->stream, nullptr);
  EXPECT_EQ(pool->PagesInUse(), 0u);
  EXPECT_EQ(FrontEnd().power->module2Users, 0u);
  // The next pin finds the channel free.
  bridge->channel.layoutResult = Status::Ok;
  pin = CreateOutput(filters.back().get());
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
}

}  // namespace
