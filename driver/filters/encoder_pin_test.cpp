// The encoder output pin on the kernel-streaming stand-in: its chip
// sequence through the state changes, the deferred start, buffers through
// the real DMA stream over a fake channel, the program stream's
// post-processing, set-format replays and the refusals.
#include "driver/filters/encoder_pin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/bridge/dma_stream.h"
#include "driver/filters/capture_pin_steps.h"
#include "driver/filters/encoder_worker.h"
#include "driver/filters/testing/encoder_rig.h"
#include "driver/filters/testing/hooked_services.h"
#include "platform/kernel/testing/test_helpers.h"

namespace {

using encoder_test::EncoderRig;
using encoder_test::RunFor;
using Calls = std::vector<std::string>;

class EncoderPinTest : public KsTest {
 protected:
  void Make(uint32_t kind, uint32_t kinds = 0xF) {
    kind_ = kind;
    rig_ = std::make_unique<EncoderRig>(kinds);
    filter_ = rig_->OpenFilter(kind);
    ASSERT_NE(filter_, nullptr);
    NTSTATUS status = 0;
    pin_ = rig_->CreateOutput(*filter_, kind, &status);
    ASSERT_NE(pin_, nullptr) << std::hex << status;
    rig_->chip->calls.clear();
  }
  void TearDown() override {
    pin_.reset();
    filter_.reset();
    rig_.reset();
    KsTest::TearDown();
  }
  CEncoderPin* Pin() { return EncoderRig::PinOf(*pin_); }
  uint32_t FrameBytes() const {
    uint32_t bytes = 0;
    CEncoderPin::LayoutFor(kind_, nullptr, &bytes);
    return bytes;
  }
  // Queues `count` frames of the kind's size (or `extent`).
  std::vector<KsFrame*> Queue(uint32_t count, uint32_t extent = 0) {
    std::vector<KsFrame*> frames;
    for (uint32_t i = 0; i < count; ++i) {
      KsFrame* frame = pin_->NewFrame(extent != 0 ? extent : FrameBytes(), 64 * i);
      EXPECT_EQ(pin_->Submit(frame), STATUS_PENDING);
      frames.push_back(frame);
    }
    RunFor(2);
    return frames;
  }
  std::vector<KsFrame*> TakeAll() {
    std::vector<KsFrame*> out;
    while (KsFrame* f = pin_->TakeCompleted()) out.push_back(f);
    return out;
  }
  // Whether the frame holds fill n as the fake channel wrote it, plus `add`
  // on every byte, over `bytes`.
  static bool Holds(const KsFrame& frame, uint32_t fill, uint32_t bytes, uint8_t add = 0) {
    for (uint32_t k = 0; k < bytes; ++k) {
      if (frame.data[k] != static_cast<uint8_t>(fill * 7 + k + add)) return false;
    }
    return true;
  }

  uint32_t kind_ = 0;
  std::unique_ptr<EncoderRig> rig_;
  std::unique_ptr<KsFilterHandle> filter_;
  std::unique_ptr<KsPinHandle> pin_;
};

TEST_F(EncoderPinTest, CreationBindsTheKindAndIdlesTheChip) {
  rig_ = std::make_unique<EncoderRig>(0xF);
  for (uint32_t kind :
       {EncoderStreamKind::Ps, EncoderStreamKind::Ts, EncoderStreamKind::Aes, EncoderStreamKind::Ves}) {
    auto filter = rig_->OpenFilter(kind);
    ASSERT_NE(filter, nullptr);
    rig_->chip->calls.clear();
    NTSTATUS status = 0;
    auto pin = rig_->CreateOutput(*filter, kind, &status);
    ASSERT_NE(pin, nullptr) << kind << " " << std::hex << status;
    CEncoderPin* context = EncoderRig::PinOf(*pin);
    EXPECT_EQ(context->streamKind, kind);
    EXPECT_EQ(context->kind, PinKind::EncoderOutput);
    EXPECT_TRUE(context->ThreadStarted());
    EXPECT_EQ(static_cast<PKSPIN>(pin->KernelObject())->StreamHeaderSize, 56u);
    EXPECT_EQ(rig_->chip->Calls(), Calls{"SetState 8"});
    // The set-format at creation narrowed the pin's own framing copy.
    const KSALLOCATOR_FRAMING_EX* framing =
        static_cast<PKSPIN>(pin->KernelObject())->Descriptor->AllocatorFraming;
    uint32_t bytes = 0;
    CEncoderPin::LayoutFor(kind, nullptr, &bytes);
    EXPECT_EQ(framing->FramingItem[0].PhysicalRange.MinFrameSize, bytes);
    EXPECT_EQ(framing->FramingItem[0].FramingRange.Range.MaxFrameSize, bytes);
    EXPECT_EQ(framing->FramingItem[0].PhysicalRange.Stepping, 0u);
    EXPECT_NE(framing, kEncoderPsFilterDescriptor.PinDescriptors[0].AllocatorFraming);
    EXPECT_EQ(EncoderRig::FilterOf(*filter)->OutputPin(), pin->KernelObject());
  }
}

// A pin whose post-processing thread cannot start is not made: without its
// loop a program-stream pin's buffers would never come back, and a Close
// would wait for the loop's end for ever, whatever the kind.
TEST_F(EncoderPinTest, APinWhoseThreadCannotStartIsNotMade) {
  rig_ = std::make_unique<EncoderRig>(0xF);
  for (uint32_t kind : {EncoderStreamKind::Ps, EncoderStreamKind::Aes}) {
    SCOPED_TRACE(kind);
    auto filter = rig_->OpenFilter(kind);
    ASSERT_NE(filter, nullptr);
    // The second thread a pin creation starts is the pin's own (the first
    // is the stand-in framework's processing thread).
    World().FailNth(KernelFault::Thread, 2);
    NTSTATUS status = 0;
    auto refused = rig_->CreateOutput(*filter, kind, &status);
    World().ClearFaults();
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    refused.reset();
    // The next creation starts its thread and the pin streams.
    auto pin = rig_->CreateOutput(*filter, kind, &status);
    ASSERT_NE(pin, nullptr);
    EXPECT_TRUE(EncoderRig::PinOf(*pin)->ThreadStarted());
  }
}

TEST_F(EncoderPinTest, ACreationTheChipRefusesFails) {
  rig_ = std::make_unique<EncoderRig>(0xF);
  filter_ = rig_->OpenFilter(EncoderStreamKind::Ps);
  rig_->chip->Fail("SetState 8", Status::NotInitialised, 1);
  NTSTATUS status = 0;
  EXPECT_EQ(rig_->CreateOutput(*filter_, EncoderStreamKind::Ps, &status), nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  // A format of another kind never reaches the pin.
  EXPECT_EQ(rig_->CreateOutput(*filter_, EncoderStreamKind::Ts, &status), nullptr);
  EXPECT_NE(rig_->CreateOutput(*filter_, EncoderStreamKind::Ps, &status), nullptr);
}

TEST_F(EncoderPinTest, ChipSequenceWithTheStartDeferredToTheSixthBuffer) {
  Make(EncoderStreamKind::Ps);
  rig_->FrontEnd().analogStandard = 0x1;  // NTSC-M
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(rig_->chip->Calls(), (Calls{"SetState 8", "SetState 2", "SetParameter 1 1"}));
  EXPECT_EQ(Pin()->runPending, 1u);
  EXPECT_EQ(rig_->bridge->openedChannel, EncoderRig::kEncoderChannel);
  EXPECT_EQ(rig_->video->calls, (Calls{"EnableOutput 3 1", "EnableOutput 3 1"}));
  EXPECT_EQ(rig_->bridge->channel.format.words[0], 8u);
  EXPECT_EQ(rig_->bridge->channel.format.words[1], 128u);
  EXPECT_EQ(rig_->bridge->channel.format.words[2], 256u);
  EXPECT_EQ(rig_->bridge->channel.format.streamType, DmaStreamType::TransportStream2);
  Queue(5);
  EXPECT_EQ(Pin()->submittedCount, 5u);
  EXPECT_EQ(rig_->chip->Calls().size(), 3u);
  EXPECT_FALSE(rig_->bridge->channel.running);
  Queue(1);
  EXPECT_EQ(Pin()->runPending, 0u);
  EXPECT_EQ(rig_->chip->Calls(),
            (Calls{"SetState 8", "SetState 2", "SetParameter 1 1", "SetVideoSystem 1", "SetState 32"}));
  EXPECT_TRUE(rig_->bridge->channel.running);

  rig_->chip->calls.clear();
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(rig_->chip->Calls(), Calls{"SetState 64"});
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(rig_->chip->Calls(), (Calls{"SetState 64", "SetState 2", "SetState 8"}));
  EXPECT_EQ(rig_->bridge->open, nullptr);
  EXPECT_EQ(Pin()->stream, nullptr);
  EXPECT_EQ(Pin()->clock, nullptr);
  // Every frame came back, empty.
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 6u);
  for (KsFrame* f : frames) EXPECT_EQ(f->header->DataUsed, 0u);
}

TEST_F(EncoderPinTest, VideoSystemFromTheFrontEndOrTheDecoder) {
  struct Case {
    uint32_t analog;
    uint32_t decoderCode;
    uint32_t decoderStatus;
    const char* expected;
  };
  const Case cases[] = {
      {0x1, 0, 0, "SetVideoSystem 1"},       {0x10, 0, 0, "SetVideoSystem 16"},
      {0x100000, 0, 0, "SetVideoSystem 16"}, {0x1000, 0, 0, "SetVideoSystem 16"},
      {0, 2, 0, "SetVideoSystem 1"},         {0, 7, 0, "SetVideoSystem 1"},
      {0, 3, 0, "SetVideoSystem 16"},        {0, 0, 1, "SetVideoSystem 1"},
      {0, 0, 0, "SetVideoSystem 16"},
  };
  Make(EncoderStreamKind::Ts);
  for (const Case& c : cases) {
    rig_->FrontEnd().analogStandard = c.analog;
    rig_->video->standard = c.decoderCode;
    rig_->video->status = c.decoderStatus;
    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(6);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto calls = rig_->chip->Calls({"SetVideoSystem"});
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.expected) << c.analog << " " << c.decoderCode << " " << c.decoderStatus;
    ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    TakeAll();
    rig_->chip->calls.clear();
  }
}

TEST_F(EncoderPinTest, ElementaryAndTransportBuffersGoDownstreamStamped) {
  for (uint32_t kind : {EncoderStreamKind::Ts, EncoderStreamKind::Aes, EncoderStreamKind::Ves}) {
    SCOPED_TRACE(kind);
    TearDown();
    KsTest::SetUp();
    Make(kind);
    ASSERT_EQ(pin_->AssignClock(), STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(8);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    rig_->Complete(4, FrameBytes());
    auto frames = TakeAll();
    ASSERT_EQ(frames.size(), 4u);
    int64_t last = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const KSSTREAM_HEADER& h = *frames[i]->header;
      EXPECT_EQ(h.DataUsed, FrameBytes());
      EXPECT_EQ(h.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
      EXPECT_EQ(h.Duration, 0);
      EXPECT_EQ(h.PresentationTime.Numerator, 1u);
      EXPECT_GT(h.PresentationTime.Time, last);
      last = h.PresentationTime.Time;
      EXPECT_TRUE(Holds(*frames[i], i, FrameBytes())) << i;
    }
    EXPECT_TRUE(rig_->chip->Calls({"ProcessBuffer"}).empty());
    ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  }
}

// Slots completed by one interrupt come back together, not one per later
// interrupt.
TEST_F(EncoderPinTest, SeveralSlotsCompletedByOneInterruptAllComeBack) {
  Make(EncoderStreamKind::Aes);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  rig_->CompleteBurst(3, FrameBytes(), 1);
  RunFor(5);
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(Holds(*frames[i], i, FrameBytes())) << i;
  EXPECT_EQ(Pin()->stream->DoneCount(), 0u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(EncoderPinTest, DroppedSlotsMarkTheNextBufferDiscontinuous) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(6);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Six buffers fill six slots; then the hardware runs on the spares.
  rig_->Complete(6, FrameBytes());
  ASSERT_EQ(TakeAll().size(), 6u);
  rig_->Complete(2, 0);
  EXPECT_EQ(Pin()->LastDiscontinuity(), 0u);
  // New buffers take the spares' slots ahead of the hardware.
  Queue(2);
  rig_->Complete(5, FrameBytes());
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY,
            KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_EQ(frames[1]->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY, 0u);
  EXPECT_EQ(Pin()->LastDiscontinuity(), Pin()->stream->DroppedCount());
  EXPECT_GE(Pin()->LastDiscontinuity(), 2u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(EncoderPinTest, ProgramStreamBuffersPassTheChipOnThePinsThread) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  rig_->Complete(3, FrameBytes());
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i]->header->DataUsed, FrameBytes() - rig_->chip->trim) << i;
    EXPECT_TRUE(Holds(*frames[i], i, FrameBytes(), 1)) << i;
  }
  EXPECT_EQ(rig_->chip->Calls({"ProcessBuffer"}).size(), 3u);
  EXPECT_EQ(Pin()->completedCount, 3u);
  // A refusal still sends the buffer down, with nothing in it.
  rig_->chip->Fail("ProcessBuffer", Status::BadArgument, 1);
  rig_->Complete(1, FrameBytes());
  frames = TakeAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->header->DataUsed, 0u);
  // Pause flushes the queue and drains the stream: the rest come back empty.
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  RunFor(5);
  frames = TakeAll();
  ASSERT_EQ(frames.size(), 4u);
  for (KsFrame* f : frames) EXPECT_EQ(f->header->DataUsed, 0u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Buffers still waiting for the chip when the pin pauses go down empty: a
// client's DataUsed left in a header would pass for data.
TEST_F(EncoderPinTest, AFlushSendsWaitingProgramStreamBuffersDownEmpty) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Six completions queue up back to back, their headers carrying an old
  // DataUsed; the pause follows at once.
  rig_->bridge->channel.staleDataUsed = 1234;
  rig_->CompleteBurst(6, FrameBytes(), 6);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  RunFor(5);
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 8u);
  uint32_t processed = 0;
  for (KsFrame* f : frames) {
    if (f->header->DataUsed != 0) {
      EXPECT_EQ(f->header->DataUsed, FrameBytes() - rig_->chip->trim);
      ++processed;
    }
  }
  EXPECT_EQ(processed, rig_->chip->Calls({"ProcessBuffer"}).size());
  std::printf("%u of 6 waiting buffers processed before the pause\n", processed);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// The flush a pause from Run asks for hands every waiting buffer down with
// no data, whatever DataUsed its header held: raw chip output is no program
// stream. The flush is asked while the loop sleeps, before the buffers
// arrive: the loop's first look after their wake-up is at the flush, so the
// flush always finds at least the first of them waiting, whatever the
// scheduling (on two processors the loop may take the later ones itself).
TEST_F(EncoderPinTest, AFlushHandsEveryWaitingBufferDownEmpty) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  RunFor(5);  // the loop has nothing to do and sleeps
  rig_->bridge->channel.staleDataUsed = 1234;
  Pin()->flushRequest = 1;
  rig_->CompleteBurst(3, FrameBytes(), 3);
  RunFor(5);
  rig_->bridge->channel.staleDataUsed = 0;
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 3u);
  uint32_t flushed = 0;
  for (KsFrame* f : frames) {
    if (f->header->DataUsed == 0) {
      ++flushed;
    } else {
      EXPECT_EQ(f->header->DataUsed, FrameBytes() - rig_->chip->trim);
    }
    // The stamp Notify gave it stays.
    EXPECT_EQ(f->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID,
              KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
  }
  EXPECT_GE(flushed, 1u);
  EXPECT_EQ(rig_->chip->Calls({"ProcessBuffer"}).size(), 3u - flushed);
  // The loop goes on with the buffers after the flush.
  EXPECT_EQ(Pin()->flushRequest, 0u);
  rig_->Complete(2, FrameBytes());
  frames = TakeAll();
  ASSERT_EQ(frames.size(), 2u);
  for (KsFrame* f : frames) EXPECT_EQ(f->header->DataUsed, FrameBytes() - rig_->chip->trim);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// The loop takes one buffer at a time and looks for a flush before the
// next: what waited when the flush was asked goes down unprocessed, with the
// stamp Notify gave it.
TEST_F(EncoderPinTest, AFlushAskedDuringABufferLeavesTheWaitingOnesUnprocessed) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  CEncoderPin* context = Pin();
  uint32_t waitingAtFlush = ~0u;
  rig_->chip->onCall = [&](const std::string& call) {
    if (call != "ProcessBuffer" || waitingAtFlush != ~0u) return;
    waitingAtFlush = context->QueuedForProcessing();
    context->flushRequest = 1;
  };
  rig_->CompleteBurst(4, FrameBytes(), 4);
  RunFor(5);
  rig_->chip->onCall = nullptr;
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_NE(waitingAtFlush, ~0u);
  EXPECT_EQ(frames[0]->header->DataUsed, FrameBytes() - rig_->chip->trim);
  uint32_t unprocessed = 0;
  for (KsFrame* f : frames) {
    if (f->header->DataUsed != 0) continue;
    ++unprocessed;
    EXPECT_EQ(f->header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID,
              KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
  }
  EXPECT_GE(unprocessed, waitingAtFlush);
  EXPECT_EQ(unprocessed + rig_->chip->Calls({"ProcessBuffer"}).size(), 4u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// However far the chip's thread falls behind, every program-stream buffer
// waits for it.
TEST_F(EncoderPinTest, ProgramStreamBuffersWaitForTheChipHoweverManyQueue) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Buffers complete back to back with no wait between them, so the thread
  // gets no turn on one processor.
  constexpr uint32_t kBuffers = 160;
  uint32_t most = 0;
  for (uint32_t i = 0; i < kBuffers; ++i) {
    if (i + 8 < kBuffers) {
      KsFrame* frame = pin_->NewFrame(FrameBytes());
      ASSERT_EQ(pin_->Submit(frame), STATUS_PENDING);
    }
    rig_->CompleteBurst(1, FrameBytes(), 1);
    most = std::max(most, Pin()->QueuedForProcessing());
  }
  RunFor(20);
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), kBuffers);
  for (uint32_t i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(frames[i]->header->DataUsed, FrameBytes() - rig_->chip->trim) << i;
  }
  std::printf("at most %u buffers waited for the chip\n", most);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(EncoderPinTest, AProgramStreamDiscontinuityReachesTheChip) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(6);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  rig_->Complete(6, FrameBytes());
  rig_->Complete(2, 0);
  Queue(2);
  rig_->Complete(5, FrameBytes());
  // The chip hears of the gap once, with the first buffer after it.
  EXPECT_EQ(rig_->chip->discontinuities, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(TakeAll().size(), 8u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(EncoderPinTest, ProgramStreamBuffersCompletingOutsideRunAreNotProcessed) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(6);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // A completion during a state change goes down unprocessed, with no data
  // even where its header still held an earlier DataUsed.
  Pin()->inTransition = 1;
  rig_->bridge->channel.staleDataUsed = 1234;
  rig_->Complete(1, FrameBytes());
  rig_->bridge->channel.staleDataUsed = 0;
  Pin()->inTransition = 0;
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->header->DataUsed, 0u);
  EXPECT_EQ(frames[0]->header->OptionsFlags, 0u);
  EXPECT_EQ(frames[0]->header->PresentationTime.Time, 0);
  EXPECT_TRUE(rig_->chip->Calls({"ProcessBuffer"}).empty());
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(EncoderPinTest, AFrameSmallerThanATransferGoesBackEmpty) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(1, FrameBytes() - 188);
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->header->DataUsed, 0u);
  EXPECT_EQ(Pin()->submittedCount, 0u);
  // Frames after it still go to the hardware.
  Queue(2);
  EXPECT_EQ(Pin()->submittedCount, 2u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(TakeAll().size(), 2u);
}

// A frame the channel cannot fill whole goes back at once, empty and
// failed: a client tells it from an empty frame and hands it in no more.
TEST_F(EncoderPinTest, FramesTheChannelCannotFillWholeComeBackFailedAtOnce) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  // Short of one transfer; and more pages (one mapping each) than a page
  // table holds.
  std::vector<KsFrame*> frames = Queue(1, FrameBytes() - 188);
  for (KsFrame* f : Queue(1, 513 * 4096)) frames.push_back(f);
  std::vector<KsFrame*> back = TakeAll();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], frames[0]);
  EXPECT_EQ(back[0]->status, Unfillable::Short);
  EXPECT_EQ(back[1]->status, Unfillable::Scattered);
  for (KsFrame* f : back) EXPECT_EQ(f->header->DataUsed, 0u);
  EXPECT_EQ(Pin()->submittedCount, 0u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Frames the stopped stream hands back go down empty and unflagged; the time
// the client put in their headers stays.
TEST_F(EncoderPinTest, FramesAStopHandsBackKeepTheClientsTime) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  KSSTREAM_HEADER stamp{};
  stamp.PresentationTime = {777, 1, 1};
  stamp.Duration = 5;
  stamp.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pin_->Submit(pin_->NewFrame(FrameBytes()), 0, stamp), STATUS_PENDING);
  RunFor(2);
  ASSERT_EQ(Pin()->submittedCount, 2u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 2u);
  for (KsFrame* f : frames) {
    EXPECT_EQ(f->status, STATUS_SUCCESS);
    EXPECT_EQ(f->header->DataUsed, 0u);
    EXPECT_EQ(f->header->Duration, 0);
    EXPECT_EQ(f->header->OptionsFlags, 0u);
    EXPECT_EQ(f->header->PresentationTime.Time, 777);
  }
}

// Once the card has left the bus, the frames the stream held come back
// failed and empty, not stamped full of what the channel never wrote; a
// frame queued afterwards fails at once.
TEST_F(EncoderPinTest, AfterTheCardLeftEveryFrameComesBackRemovedAndEmpty) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(rig_->bridge->channel.running);
  Pin()->stream->MarkDeviceGone();
  rig_->CompleteBurst(0, 0, 1);
  RunFor(5);
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 8u);
  for (KsFrame* f : frames) {
    EXPECT_EQ(f->status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(f->header->DataUsed, 0u);
  }
  Queue(1);
  frames = TakeAll();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->status, STATUS_DEVICE_REMOVED);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(rig_->bridge->open, nullptr);
}

// Another processor stops the pin while its Process maps a frame: Process
// looks at the stream again under the pin lock and hands the frame to no
// stream that is being taken down or is gone.
TEST_F(EncoderPinTest, AStopDuringProcessLeavesTheFrameOutOfTheClosedStream) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  CEncoderPin* context = Pin();
  HookedServices hooked(context->services);
  COsServices* own = context->services;
  context->services = &hooked;
  hooked.onNextPage = [&] { EXPECT_EQ(context->Stop(), STATUS_SUCCESS); };
  std::vector<KsFrame*> frames = Queue(1);
  for (int i = 0; i < 100 && hooked.stepsRun == 0; ++i) RunFor(1);
  context->services = own;
  EXPECT_EQ(hooked.stepsRun, 1);
  EXPECT_EQ(context->stream, nullptr);
  EXPECT_EQ(context->submittedCount, 0u);
  EXPECT_EQ(frames[0]->status, STATUS_PENDING);  // still the client's, for the next run
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(rig_->bridge->dispatcher.skippedFlushes, 0);
}

// Stopping a stream unregisters its interrupt handler and waits for the
// deferred calls still running it; only PASSIVE_LEVEL can wait, so the
// stream stops outside the pin's spin lock.
TEST_F(EncoderPinTest, TheStreamStopsWhereItsDeferredCallsCanBeWaitedFor) {
  for (uint32_t kind : {EncoderStreamKind::Ts, EncoderStreamKind::Ps}) {
    SCOPED_TRACE(kind);
    Make(kind);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Queue(8);
    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(rig_->bridge->dispatcher.skippedFlushes, 0);
    TakeAll();
    pin_.reset();
    filter_.reset();
    rig_.reset();
  }
}

TEST_F(EncoderPinTest, ARefusedSubmitReleasesTheCloneAndItsPages) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(1);
  // A released stream refuses every buffer.
  CDmaStream* stream = Pin()->stream;
  ASSERT_EQ(stream->Stop(), Status::Ok);
  DmaBufferDescriptor d{};
  while (stream->FetchCompleted(&d) == Status::Ok) {
    Pin()->CompleteBuffer(&d, 0);
    KsStreamPointerDelete(static_cast<PKSSTREAM_POINTER>(d.streamPointer));
  }
  ASSERT_EQ(stream->Release(), Status::Ok);
  Queue(1);
  EXPECT_EQ(Pin()->submittedCount, 1u);
  // The next Acquire opens a stream of its own; the stand-in and the
  // verifier find no clone, page or pool block left once the pin is gone.
  ASSERT_EQ(rig_->bridge->CloseDmaStream(stream), Status::Ok);
  Pin()->stream = nullptr;
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(TakeAll().size(), 2u);
}

// The sixth buffer starts the chip from Process, outside any state change;
// a stop asked for meanwhile waits until the start is done instead of
// closing the stream under it.
TEST_F(EncoderPinTest, TheDeferredStartAndAStopDoNotOverlap) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(5);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Pin()->runPending, 1u);
  rig_->chip->calls.clear();
  rig_->chip->onCall = [](const std::string& call) {
    if (call.rfind("SetVideoSystem", 0) == 0) RunFor(50);
  };
  struct Stopper {
    KsPinHandle* pin;
    NTSTATUS status = STATUS_PENDING;
  } stopper{pin_.get()};
  PKTHREAD thread = kernel_test::StartThread(
      [](PVOID context) {
        auto* s = static_cast<Stopper*>(context);
        RunFor(20);
        s->status = s->pin->SetState(KSSTATE_STOP);
      },
      &stopper);
  Queue(1);
  kernel_test::Join(thread);
  EXPECT_EQ(stopper.status, STATUS_SUCCESS);
  EXPECT_EQ(rig_->chip->Calls(),
            (Calls{"SetVideoSystem 16", "SetState 32", "SetState 64", "SetState 2", "SetState 8"}));
  EXPECT_EQ(TakeAll().size(), 6u);
  rig_->chip->onCall = nullptr;
}

// The worker registers a pin before its Acquire; when the Acquire fails and
// the pin closes, a later restart must not reach the freed pin (the state
// change takes it off again, and so does the pin's Close).
TEST_F(EncoderPinTest, APinClosedAfterAFailedAcquireLeavesTheWorker) {
  Make(EncoderStreamKind::Ps);
  rig_->bridge->openResult = Status::AlreadyOpen;
  EXPECT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  CEncoderWorker* worker = EncoderRig::FilterOf(*filter_)->GetEncoderWorker();
  EXPECT_EQ(worker->PinCount(), 0u);
  pin_.reset();
  EXPECT_EQ(worker->PinCount(), 0u);
  EXPECT_EQ(rig_->events.Subscribers(), 0u);
  rig_->events.Raise(1);
  worker->RequestRestart();
  RunFor(200);
}

// A pin closed while it still holds a stream (its Acquire failed after the
// stream opened) or a registration with the worker gives both up: the
// bridge would call a freed sink, a restart would reach a freed pin.
TEST_F(EncoderPinTest, AClosedPinLeavesNoStreamAndNoRegistration) {
  Make(EncoderStreamKind::Ts);
  PKSPIN ks = static_cast<PKSPIN>(pin_->KernelObject());
  auto* item = const_cast<KS_FRAMING_ITEM*>(&ks->Descriptor->AllocatorFraming->FramingItem[0]);
  item->PhysicalRange.MinFrameSize = 0;  // the spare page table cannot be built
  EXPECT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  ASSERT_NE(rig_->bridge->open, nullptr);
  CEncoderWorker* worker = EncoderRig::FilterOf(*filter_)->GetEncoderWorker();
  ASSERT_EQ(worker->AddPin(ks), STATUS_SUCCESS);
  EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
  pin_.reset();
  EXPECT_EQ(rig_->bridge->open, nullptr);
  EXPECT_EQ(worker->PinCount(), 0u);
  EXPECT_EQ(rig_->events.Subscribers(), 0u);
}

// The decoder would not switch its feed off: Stop still stops, drains and
// closes the stream, and reports the refusal.
TEST_F(EncoderPinTest, AStopTheDecoderRefusesStillClosesTheStream) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(3);
  ASSERT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  rig_->chip->calls.clear();
  rig_->video->enableResult = Status::NotInitialised;
  EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_UNSUCCESSFUL);
  rig_->video->enableResult = Status::Ok;
  EXPECT_EQ(rig_->bridge->open, nullptr);
  EXPECT_EQ(Pin()->stream, nullptr);
  EXPECT_EQ(Pin()->usageHeld, 0u);
  EXPECT_EQ(rig_->chip->Calls(), (Calls{"SetState 2", "SetState 8"}));
  EXPECT_EQ(TakeAll().size(), 3u);
  // Kernel streaming left the pin in Acquire; it stops, then runs again.
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(rig_->bridge->opens, 2);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(EncoderPinTest, AFailedBridgeCloseFailsStopButLeavesAReusablePin) {
  Make(EncoderStreamKind::Aes);
  ASSERT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  rig_->bridge->closeResult = Status::NotFound;
  EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Pin()->stream, nullptr);
  EXPECT_EQ(Pin()->usageHeld, 0u);
  rig_->bridge->closeResult = Status::Ok;
  // Kernel streaming left the pin in Acquire: without a stream it stops at
  // once, then acquires and runs again.
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(rig_->bridge->opens, 2);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(EncoderPinTest, RefusalsOfTheStateChanges) {
  Make(EncoderStreamKind::Ves);
  rig_->video->enableResult = Status::NotInitialised;
  EXPECT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  rig_->video->enableResult = Status::Ok;
  rig_->bridge->openResult = Status::AlreadyOpen;
  EXPECT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
  rig_->bridge->openResult = Status::Ok;
  ASSERT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  rig_->chip->Fail("SetParameter 1 8", Status::NotInitialised, 1);
  EXPECT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(6);
  // The chip refuses to start twice: Run fails; once: the retry after 30 ms
  // starts it.
  rig_->chip->Fail("SetState 32", Status::NotInitialised, 1);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(rig_->chip->Calls({"SetState 32"}).size(), 2u);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  rig_->chip->Fail("SetState 32", Status::NotInitialised, 2);
  EXPECT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  // The pin stays in Pause, and so does its channel: a chip that does not
  // encode has nothing for it to move downstream.
  EXPECT_FALSE(rig_->bridge->channel.running);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  TakeAll();
}

TEST_F(EncoderPinTest, ASetFormatWhileRunningReplaysTheStatesAndRunsAgain) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(6);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  rig_->chip->calls.clear();
  ASSERT_EQ(pin_->SetDataFormat(encoder_test::OutputFormat(EncoderStreamKind::Ts)), STATUS_SUCCESS);
  // Paused (chip 64), stopped (2, 8) and brought back: the frames went back
  // empty and the start waits for six new ones.
  EXPECT_EQ(rig_->chip->Calls(),
            (Calls{"SetState 64", "SetState 8", "SetState 2", "SetState 8", "SetState 8", "SetState 64"}));
  EXPECT_EQ(Pin()->runPending, 1u);
  EXPECT_EQ(TakeAll().size(), 6u);
  EXPECT_EQ(rig_->bridge->opens, 2);
  Queue(6);
  EXPECT_EQ(rig_->chip->Calls({"SetState 32"}).size(), 1u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  TakeAll();
}

TEST_F(EncoderPinTest, ASetFormatWhilePausedLeavesAPinThatStops) {
  Make(EncoderStreamKind::Ves);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetDataFormat(encoder_test::OutputFormat(EncoderStreamKind::Ves)), STATUS_SUCCESS);
  // Down through Acquire: the stream the replay configured takes its format
  // again.
  ASSERT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetDataFormat(encoder_test::OutputFormat(EncoderStreamKind::Ves)), STATUS_SUCCESS);
  Queue(6);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(rig_->chip->Calls({"SetState 32"}).size(), 1u);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  TakeAll();
}

// A format replay changes the pin's states as a state change does: it waits
// until a restart pass of the worker is done instead of closing the stream
// under it.
TEST_F(EncoderPinTest, ASetFormatWaitsForARestartInProgress) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(6);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  rig_->chip->calls.clear();
  bool slowed = false;
  rig_->chip->onCall = [&slowed](const std::string& call) {
    if (call.rfind("SetVideoSystem", 0) == 0 && !slowed) {
      slowed = true;
      RunFor(50);
    }
  };
  EncoderRig::FilterOf(*filter_)->GetEncoderWorker()->RequestRestart();
  RunFor(10);
  ASSERT_TRUE(slowed);
  ASSERT_EQ(pin_->SetDataFormat(encoder_test::OutputFormat(EncoderStreamKind::Ts)), STATUS_SUCCESS);
  rig_->chip->onCall = nullptr;
  EXPECT_EQ(rig_->chip->Calls(),
            (Calls{"SetState 64", "SetVideoSystem 16", "SetState 32", "SetState 64", "SetState 8",
                   "SetState 2", "SetState 8", "SetState 8", "SetState 64"}));
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  TakeAll();
}

TEST_F(EncoderPinTest, SetFormatChecksTheFormat) {
  Make(EncoderStreamKind::Ves);
  std::vector<uint8_t> format = encoder_test::OutputFormat(EncoderStreamKind::Ves);
  KSDATAFORMAT* head = reinterpret_cast<KSDATAFORMAT*>(format.data());
  PKSPIN ks = static_cast<PKSPIN>(pin_->KernelObject());
  PKSDATAFORMAT saved = ks->ConnectionFormat;
  EXPECT_EQ(EncoderPinSetDataFormat(nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  ks->ConnectionFormat = nullptr;
  EXPECT_EQ(EncoderPinSetDataFormat(ks, nullptr, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  // The framing copy's steps and frame count are set before the format is
  // looked at: a refused format leaves them so.
  auto* item = const_cast<KS_FRAMING_ITEM*>(&ks->Descriptor->AllocatorFraming->FramingItem[0]);
  auto unset = [item] {
    item->PhysicalRange.Stepping = 1;
    item->FramingRange.Range.Stepping = 1;
    item->Frames = 3;
  };
  auto setBeforeTheCheck = [item] {
    return item->PhysicalRange.Stepping == 0 && item->FramingRange.Range.Stepping == 0 && item->Frames == 64;
  };
  // A video format shorter than 344 bytes, and a subformat of no kind.
  head->FormatSize = 200;
  ks->ConnectionFormat = head;
  unset();
  EXPECT_EQ(EncoderPinSetDataFormat(ks, nullptr, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(setBeforeTheCheck());
  EXPECT_EQ(item->PhysicalRange.MinFrameSize, kEncoderVesFrameBytes);
  head->FormatSize = 344;
  head->SubFormat = KSDATAFORMAT_SUBTYPE_NONE;
  unset();
  EXPECT_EQ(EncoderPinSetDataFormat(ks, nullptr, nullptr, nullptr, nullptr), STATUS_NO_MATCH);
  EXPECT_TRUE(setBeforeTheCheck());
  // The frame size follows the subformat.
  head->SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT;
  EXPECT_EQ(EncoderPinSetDataFormat(ks, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(item->PhysicalRange.MinFrameSize, kEncoderTsFrameBytes);
  EXPECT_EQ(item->FramingRange.Range.MaxFrameSize, kEncoderTsFrameBytes);
  ks->ConnectionFormat = saved;
  EXPECT_EQ(EncoderPinSetDataFormat(ks, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(item->PhysicalRange.MinFrameSize, kEncoderVesFrameBytes);
}

TEST_F(EncoderPinTest, CloseWhileBuffersWaitReturnsWithEveryFrameBack) {
  Make(EncoderStreamKind::Ps);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  rig_->Complete(3, FrameBytes(), 0);
  // Closing a running pin: the stand-in stops it, then the pin's Close ends
  // the loop; no clone is left behind (the stand-in reports one).
  EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
  pin_.reset();
}

TEST_F(EncoderPinTest, CloseOfAPinWhoseThreadNeverStartedDoesNotWait) {
  rig_ = std::make_unique<EncoderRig>(0xF);
  auto* pin = new CEncoderPin();
  pin->wakeEvent = rig_->Card()->services->CreateEvent();
  pin->doneEvent = rig_->Card()->services->CreateEvent();
  pin->thread = rig_->Card()->services->CreateThread();
  EXPECT_EQ(pin->Close(nullptr), STATUS_SUCCESS);
  delete pin;
}

}  // namespace

namespace {

TEST_F(EncoderPinTest, ANewDecoderStandardRestartsTheRunningPin) {
  Make(EncoderStreamKind::Ps);
  rig_->FrontEnd().analogStandard = 0x1;
  ASSERT_EQ(pin_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  // The worker subscribed to the decoder's standard change with the first pin.
  EXPECT_EQ(rig_->events.Subscribers(), 1u);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(8);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  rig_->Complete(2, FrameBytes());
  EXPECT_EQ(TakeAll().size(), 2u);
  rig_->chip->calls.clear();

  rig_->FrontEnd().analogStandard = 0x10;  // now PAL-B
  rig_->events.Raise(1);
  RunFor(200);
  EXPECT_EQ(rig_->chip->Calls(), (Calls{"SetState 64", "SetVideoSystem 16", "SetState 32"}));
  // The buffers stayed queued and keep coming, post-processed: the
  // restarted hardware begins with the oldest of them (the stream's reset
  // puts it in slot 0), so no slot goes to the spare.
  rig_->Complete(4, FrameBytes());
  auto frames = TakeAll();
  ASSERT_EQ(frames.size(), 4u);
  for (KsFrame* f : frames) EXPECT_EQ(f->header->DataUsed, FrameBytes() - rig_->chip->trim);

  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(rig_->events.Subscribers(), 0u);
  // With no pin registered an event asks for nothing.
  rig_->chip->calls.clear();
  rig_->events.Raise(1);
  RunFor(200);
  EXPECT_TRUE(rig_->chip->Calls().empty());
  TakeAll();
}

TEST_F(EncoderPinTest, APausedPinIsNotRestarted) {
  Make(EncoderStreamKind::Ts);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  rig_->chip->calls.clear();
  EncoderRig::FilterOf(*filter_)->GetEncoderWorker()->RequestRestart();
  RunFor(200);
  EXPECT_TRUE(rig_->chip->Calls().empty());
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Restarts keep coming from another thread while the pin runs, stops and
// closes, and while the filter closes: nothing hangs, every frame comes back
// and the verifier finds nothing left.
TEST_F(EncoderPinTest, RestartsRacingStopAndClose) {
  for (uint32_t kind : {EncoderStreamKind::Ps, EncoderStreamKind::Ts}) {
    SCOPED_TRACE(kind);
    TearDown();
    KsTest::SetUp();
    Make(kind);
    struct Storm {
      EncoderRig* rig;
      CEncoderWorker* worker;
      volatile bool stop = false;
      int raised = 0;
    } storm{rig_.get(), EncoderRig::FilterOf(*filter_)->GetEncoderWorker()};
    PKTHREAD thread = kernel_test::StartThread(
        [](PVOID context) {
          auto* s = static_cast<Storm*>(context);
          while (!s->stop) {
            s->rig->events.Raise(1);
            ++s->raised;
            // Slower than a restart pass: a storm faster than that would
            // keep the front end busy and hold every state change off.
            RunFor(90);
          }
        },
        &storm);
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
      Queue(8);
      ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
      rig_->Complete(4, FrameBytes(), 20);
      ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
      EXPECT_EQ(TakeAll().size(), 8u) << round;
    }
    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(6);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    rig_->Complete(2, FrameBytes(), 0);
    EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
    pin_.reset();
    RunFor(30);
    filter_.reset();
    storm.stop = true;
    kernel_test::Join(thread);
    EXPECT_GT(storm.raised, 0);
  }
}

}  // namespace
