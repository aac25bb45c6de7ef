// DMA streams over the bridge's channels on the simulated card attached to
// the kernel stand-in: the card's engine fills the slots, the dispatcher's ISR
// and DPC run the streams, and a test pin submits and fetches buffers that lie
// scattered through simulated RAM.
#include "driver/bridge/dma_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/bridge/testing/kernel_dma_fixture.h"
#include "driver/bridge/testing/scripted_dma_channel.h"
#include "sim/bridge/dma_sources.h"

namespace {

using dma_test::CaptureBuffer;
using dma_test::kMs;
using dma_test::kTransportFormat;
using dma_test::kTsBytes;
using dma_test::kTsPackets;
using dma_test::kTsSlot;
using sim::DmaSources;

class DmaStreamTest : public BridgeOnKernelCard {
 protected:
  std::unique_ptr<TestPin> NewPin(uint32_t channel, const DmaChannelFormat& format,
                                  uint32_t maxBuffers = 16) {
    auto pin = std::make_unique<TestPin>(this, channel, format, maxBuffers, sync, services, *dummy);
    EXPECT_EQ(pin->Open(bridge), Status::Ok);
    return pin;
  }
  // The packet numbers of a transport-stream buffer; false when one is torn.
  static bool Packets(const CaptureBuffer& b, std::vector<uint64_t>* numbers) {
    std::vector<uint8_t> bytes = b.Contents();
    for (uint32_t i = 0; i < kTsPackets; ++i) {
      uint64_t n = 0;
      if (!DmaSources::ReadPacket(bytes.data() + 188 * i, &n)) return false;
      numbers->push_back(n);
    }
    return true;
  }
};

TEST_F(DmaStreamTest, TransportStreamTenBuffersOverTwentySlots) {
  Start({.deviceId = 0x7160, .revision = 2});
  auto pin = NewPin(6, kTransportFormat);
  pin->Prepare();
  // Ten buffers on eight slots: eight in the ring, two waiting.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 188 * i, rng)), Status::Ok);
  EXPECT_EQ(pin->stream->RingCount(), 8u);
  EXPECT_EQ(pin->stream->QueuedCount(), 2u);
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  EXPECT_EQ(pin->stream->GetState(), CDmaStream::Running);
  const uint64_t start = HwNow();
  RunFor(20 * kTsSlot + kTsSlot / 2);
  EXPECT_EQ(Card().Dma().SlotsFilled(6), 20u);
  EXPECT_EQ(pin->stream->CompletedCount(), 10u);
  EXPECT_EQ(pin->stream->DroppedCount(), 10u);  // the ring ran on the spare after the tenth
  pin->Finish(bridge);

  ASSERT_EQ(pin->fetched.size(), 10u);
  uint64_t expected = 0;
  for (uint32_t k = 0; k < 10; ++k) {
    const DmaBufferDescriptor& d = pin->fetched[k];
    EXPECT_EQ(d.state, DmaBufferState::Completed);
    EXPECT_EQ(d.sequence, k);
    EXPECT_EQ(d.completedCount, k);
    EXPECT_EQ(d.droppedCount, 0u);
    // Stamped with the pin clock (virtual time plus its offset) at the
    // interrupt that completed the buffer.
    EXPECT_EQ(d.timeStamp, int64_t((start + (k + 1) * kTsSlot) / 100) + dma_test::VirtualTimeSource::kOffset)
        << k;
    std::vector<uint64_t> numbers;
    ASSERT_TRUE(Packets(*pin->BufferOf(d), &numbers)) << k;
    for (uint64_t n : numbers) EXPECT_EQ(n, expected++);
  }
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// Video: 720 x 576 YUY2, both fields, one slot each (flags 0x07): 4 buffers
// over the 8 slots; the second field lands one line below the first.
constexpr uint32_t kVideoBytes = 720 * 576 * 2;
constexpr DmaChannelFormat kPalFormat{{16, 720, 576, 1440, 0, 0}, 0x07, DmaStreamType::Video};
constexpr uint64_t kField = 20 * kMs;

// Whether a frame buffer holds one frame's two fields, interleaved; the frame.
bool Interleaved(const CaptureBuffer& b, uint32_t width, uint32_t height, uint32_t* frame) {
  std::vector<uint8_t> bytes = b.Contents();
  const uint32_t stride = width * 2;
  uint32_t f0 = 0, field = 0, line = 0;
  if (!DmaSources::ReadLine(bytes.data(), stride, &f0, &field, &line)) return false;
  for (uint32_t l = 0; l < height; ++l)
    if (!DmaSources::IsLine(bytes.data() + l * stride, stride, f0, l % 2, l / 2)) return false;
  *frame = f0;
  return true;
}

TEST_F(DmaStreamTest, VideoFieldsInterleaveAndAPhaseFlipMarksBuffersUntilTheyLandRight) {
  Start({.deviceId = 0x7160, .revision = 2});
  auto pin = NewPin(0, kPalFormat);
  struct Seen {
    uint32_t mark;
    bool right;
    uint32_t frame;
  };
  std::vector<Seen> seen;
  pin->onFetched = [&](const DmaBufferDescriptor& d) {
    if (d.state != DmaBufferState::Completed) return;  // handed back by Stop
    CaptureBuffer* b = pin->BufferOf(d);
    Seen s{b->mark, false, 0};
    s.right = Interleaved(*b, 720, 576, &s.frame);
    seen.push_back(s);
    b->Clear();
    b->mark = 0;
    EXPECT_EQ(pin->Submit(*b), Status::Ok);
  };
  pin->Run();
  EXPECT_EQ(pin->stream->RingSize(), 4u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kVideoBytes, 64 * i, rng)), Status::Ok);
  RunFor(20 * kField + kField / 2);
  ASSERT_GE(seen.size(), 8u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].right) << i;
    EXPECT_EQ(seen[i].mark, 0u) << i;
    if (i) {
      EXPECT_EQ(seen[i].frame, seen[i - 1].frame + 1) << i;
    }
  }
  // The port loses a field: its event and the field it then captures tell
  // the channel to pair the slots the other way round.
  const size_t before = seen.size();
  Card().Dma().FlipFieldPhase(0);
  RunFor(40 * kField);
  EXPECT_EQ(static_cast<CVipVideoChannel*>(bridge->Channel(0))->Phase(), 1u);
  pin->onFetched = nullptr;
  pin->Finish(bridge);
  size_t lastMarked = 0;
  for (size_t i = before; i < seen.size(); ++i)
    if (seen[i].mark == 0xFFFFFFFF) lastMarked = i;
  ASSERT_GT(lastMarked, before) << "no buffer was marked after the port event";
  ASSERT_GE(seen.size(), lastMarked + 8);
  for (size_t i = lastMarked + 1; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].right) << i;
    EXPECT_EQ(seen[i].mark, 0u) << i;
  }
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// A 1920 x 1080 frame (4,147,200 bytes) needs more than the 512 entries of
// one page table: the rest runs through the second MMU sub-block. The client
// is late with more: the three frames complete whole and go back, and the
// ring comes round on the spare. A slot refilled with the spare writes
// nothing into the frame it held, the half past 2 MB included.
TEST_F(DmaStreamTest, AFrameOverTwoMegabytesCrossesIntoTheSecondSubBlockIntactAndGetsNothingOnceBack) {
  Start({.deviceId = 0x7160, .revision = 2});
  constexpr uint32_t kBytes = 1920 * 1080 * 2;
  auto pin = NewPin(0, {{16, 1920, 1080, 3840, 0, 0}, 0x03, DmaStreamType::Video});
  uint32_t whole = 0;
  pin->onFetched = [&](const DmaBufferDescriptor& d) {
    if (d.state != DmaBufferState::Completed) return;
    const uint32_t k = d.sequence;
    std::vector<uint8_t> bytes = pin->BufferOf(d)->Contents();
    uint32_t l = 0;
    while (l < 1080 && DmaSources::IsLine(bytes.data() + 3840 * l, 3840, k / 2, k % 2, l)) ++l;
    EXPECT_EQ(l, 1080u) << "frame " << k << " torn at line " << l;
    whole += l == 1080 ? 1 : 0;
    pin->BufferOf(d)->Clear();  // handed back: the client's now
  };
  pin->Run();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kBytes, 0x300, rng)), Status::Ok);
  EXPECT_TRUE(static_cast<CVipVideoChannel*>(bridge->Channel(0))->LargeFrame());
  RunFor(12 * kField + kField / 2);
  EXPECT_EQ(whole, 3u);
  EXPECT_GE(pin->stream->DroppedCount(), 8u);  // slots 3 to 7, then 0 to 2 again
  pin->onFetched = nullptr;
  pin->Finish(bridge);
  ASSERT_EQ(pin->fetched.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const std::vector<uint8_t> bytes = pin->buffers[k]->Contents();
    const size_t written =
        size_t(std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }));
    EXPECT_EQ(written, 0u) << "frame " << k << " written after it went back";
  }
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// VBI (channel 2): 12 lines of 1440 samples, stride 1600. The channel writes
// the slot number into a buffer's mark word when it programs the slot, and
// the field bit once the hardware works on it; the spare has no mark word.
TEST_F(DmaStreamTest, VbiMarkWordTakesTheSlotNumberThenTheFieldBit) {
  Start({.deviceId = 0x7160, .revision = 2});
  auto pin = NewPin(2, {{8, 1440, 12, 1600, 9, 0}, 0, DmaStreamType::Vbi});
  pin->Prepare();
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(pin->Submit(pin->AddBuffer(12 * 1600, 0, rng)), Status::Ok);
    EXPECT_EQ(pin->buffers[i]->mark, i);
  }
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  EXPECT_EQ(Card().BarRead(0x184), 21u | 0x2CF0000u);
  // Four buffers, then slots that only hold the spare.
  RunFor(12 * kField + kField / 2);
  EXPECT_EQ(pin->stream->DroppedCount(), 8u);
  pin->Finish(bridge);
  ASSERT_EQ(pin->fetched.size(), 4u);
  for (uint32_t k = 0; k < 4; ++k) {
    CaptureBuffer& b = *pin->BufferOf(pin->fetched[k]);
    std::vector<uint8_t> bytes = b.Contents();
    for (uint32_t l = 0; l < 12; ++l)
      ASSERT_TRUE(DmaSources::IsLine(bytes.data() + 1600 * l, 1440, k / 2, k % 2, l));
    // Slot 0 was under way before any interrupt: it keeps its slot number.
    // The others took the field bit (set for the first field).
    EXPECT_EQ(b.mark, k == 0 ? 0u : (k % 2 == 0 ? 1u : 0u)) << k;
  }
}

// Audio (channel 10): 5120-byte buffers of 16-bit stereo frames, the counter
// running on from buffer to buffer. The input's length word (stereo frames
// a slot) is the format's word 3 (not the stream type).
TEST_F(DmaStreamTest, AudioBuffersCarryAContinuousSampleCounter) {
  Start({.deviceId = 0x7160, .revision = 2});
  auto pin = NewPin(10, {{16, 2, 1280, 4, 0, 0}, 0, DmaStreamType::Audio});
  std::vector<uint32_t> firstFrames;
  pin->Prepare();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(5120, 4 * i, rng)), Status::Ok);
  EXPECT_EQ(Card().BarRead(0x601C), 0u);
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  EXPECT_EQ(Card().BarRead(0x601C), 1280u);
  const uint64_t slot = 1280ull * 1'000'000'000 / 48000;
  auto check = [&](const DmaBufferDescriptor& d) {
    if (d.state != DmaBufferState::Completed) return;
    std::vector<uint8_t> bytes = pin->BufferOf(d)->Contents();
    const uint32_t first = DmaSources::AudioFrame(bytes.data());
    for (uint32_t i = 0; i < 1280; ++i) ASSERT_EQ(DmaSources::AudioFrame(bytes.data() + 4 * i), first + i);
    firstFrames.push_back(first);
    EXPECT_EQ(pin->Submit(*pin->BufferOf(d)), Status::Ok);
  };
  pin->onFetched = check;
  RunFor(20 * slot + slot / 2);
  pin->onFetched = nullptr;
  pin->Finish(bridge);
  ASSERT_EQ(firstFrames.size(), 20u);
  for (uint32_t k = 0; k < 20; ++k) EXPECT_EQ(firstFrames[k], 1280 * k);
  EXPECT_EQ(pin->stream, nullptr);
  EXPECT_EQ(pin->fetched.size(), 28u);  // 20 completed, 8 handed back by Stop
}

// From revision 2 on a transport-stream port takes video too, one field per
// slot: 720 x 576 with both fields, lines 1536 bytes apart. While it runs the
// port's bits of general register 0x12014 are set.
TEST_F(DmaStreamTest, TransportStreamPortTakesVideoFromRevisionTwo) {
  Start({.deviceId = 0x7160, .revision = 2});
  const DmaChannelFormat format{{16, 720, 576, 1536, 0, 0}, 0x07, DmaStreamType::Video};
  auto pin = NewPin(7, format);
  int right = 0;
  pin->onFetched = [&](const DmaBufferDescriptor& d) {
    if (d.state != DmaBufferState::Completed) return;
    std::vector<uint8_t> bytes = pin->BufferOf(d)->Contents();
    uint32_t frame = 0, field = 0, line = 0;
    ASSERT_TRUE(DmaSources::ReadLine(bytes.data(), 1440, &frame, &field, &line));
    for (uint32_t l = 0; l < 576; ++l)
      ASSERT_TRUE(DmaSources::IsLine(bytes.data() + 1536 * l, 1440, frame, l % 2, l / 2)) << l;
    ++right;
    EXPECT_EQ(pin->Submit(*pin->BufferOf(d)), Status::Ok);
  };
  pin->Prepare();
  EXPECT_EQ(pin->stream->RingSize(), 4u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(576 * 1536, 0, rng)), Status::Ok);
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  EXPECT_EQ(Card().BarRead(0x12014) & 0x222000, 0x222000u);
  RunFor(16 * kField + kField / 2);
  pin->onFetched = nullptr;
  pin->Finish(bridge);
  EXPECT_EQ(right, 8);
  EXPECT_EQ(Card().BarRead(0x12014) & 0x222000, 0u);
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

TEST_F(DmaStreamTest, TransportStreamPortRefusesVideoOnRevisionZero) {
  Start({.deviceId = 0x7160, .revision = 0});
  const DmaChannelFormat video{{16, 720, 576, 1536, 0, 0}, 0x07, DmaStreamType::Video};
  EXPECT_EQ(bridge->Channel(6)->SetFormat(&video), Status::NotSupported);
  auto pin = NewPin(6, video);
  EXPECT_EQ(pin->stream->Configure(&pin->format), Status::BadArgument);  // not a type it takes
  EXPECT_EQ(bridge->CloseDmaStream(pin->stream), Status::Ok);
}

// --- The stream's rules -----------------------------------------------------------------

class DmaStreamRulesTest : public DmaStreamTest {
 protected:
  void SetUp() override {
    DmaStreamTest::SetUp();
    Start({.deviceId = 0x7160, .revision = 2});
  }
};

TEST_F(DmaStreamRulesTest, OpenAndCloseRules) {
  CDmaStream* stream = nullptr;
  EXPECT_EQ(bridge->OpenDmaStream(1, &stream), Status::NotInitialised);  // taken by channel 0
  EXPECT_EQ(bridge->OpenDmaStream(4, &stream), Status::NotInitialised);
  EXPECT_EQ(bridge->OpenDmaStream(12, &stream), Status::BadArgument);
  EXPECT_EQ(bridge->OpenDmaStream(6, nullptr), Status::BadArgument);
  ASSERT_EQ(bridge->OpenDmaStream(6, &stream), Status::Ok);
  CDmaStream* second = nullptr;
  EXPECT_EQ(bridge->OpenDmaStream(6, &second), Status::AlreadyOpen);
  EXPECT_EQ(second, nullptr);
  int notAStream = 0;
  EXPECT_EQ(bridge->CloseDmaStream(reinterpret_cast<CDmaStream*>(&notAStream)), Status::NotFound);
  EXPECT_EQ(bridge->CloseDmaStream(nullptr), Status::BadArgument);
  EXPECT_EQ(bridge->CloseDmaStream(stream), Status::Ok);
  EXPECT_EQ(bridge->CloseDmaStream(stream), Status::NotFound);
}

TEST_F(DmaStreamRulesTest, StartWithTwoBuffersWaitsForTheThird) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Prepare();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  EXPECT_EQ(pin->stream->GetState(), CDmaStream::StartPending);
  EXPECT_FALSE(Card().Dma().Running(6));
  ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  EXPECT_EQ(pin->stream->GetState(), CDmaStream::Running);
  EXPECT_EQ(pin->stream->RingCount(), 8u);  // the rest of the ring holds the spare
  EXPECT_TRUE(Card().Dma().Running(6));
  RunFor(3 * kTsSlot + kTsSlot / 2);
  pin->Finish(bridge);
  EXPECT_EQ(pin->fetched.size(), 3u);
}

TEST_F(DmaStreamRulesTest, ATurnWithoutBuffersAddsTheRingSizeToTheDroppedCount) {
  auto pin = NewPin(6, kTransportFormat);
  pin->fetchOnNotify = false;
  pin->Run();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(8 * kTsSlot + kTsSlot / 2);
  EXPECT_EQ(pin->stream->CompletedCount(), 3u);
  EXPECT_EQ(pin->stream->DroppedCount(), 5u);
  EXPECT_EQ(pin->stream->DoneCount(), 3u);
  RunFor(8 * kTsSlot);
  EXPECT_EQ(pin->stream->DroppedCount(), 13u);
  EXPECT_EQ(pin->stream->DoneCount(), 3u);
  EXPECT_EQ(pin->sink.notified, 16);
  pin->Finish(bridge);
}

TEST_F(DmaStreamRulesTest, FetchWithNothingDoneAndReleaseWithBuffersDone) {
  auto pin = NewPin(6, kTransportFormat);
  pin->fetchOnNotify = false;
  DmaBufferDescriptor d;
  EXPECT_EQ(pin->stream->FetchCompleted(&d), Status::BadArgument);  // no synchronisation yet
  pin->Run();
  EXPECT_EQ(pin->stream->FetchCompleted(&d), Status::NotFound);
  EXPECT_EQ(pin->stream->FetchCompleted(nullptr), Status::BadArgument);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(kTsSlot + kTsSlot / 2);
  ASSERT_EQ(pin->stream->Reset(), Status::Ok);
  ASSERT_EQ(pin->stream->Stop(), Status::Ok);
  EXPECT_EQ(pin->stream->Release(), Status::ListsNotEmpty);
  pin->FetchAll();
  ASSERT_EQ(pin->fetched.size(), 3u);
  EXPECT_EQ(pin->fetched[0].state, DmaBufferState::Completed);
  EXPECT_EQ(pin->fetched[1].state, DmaBufferState::Armed);  // handed back unfilled
  EXPECT_EQ(pin->fetched[1].timeStamp, 0);
  EXPECT_EQ(pin->stream->Release(), Status::Ok);
  // Released: the stream takes no further format.
  EXPECT_EQ(pin->stream->Configure(&pin->format), Status::BadArgument);
  EXPECT_EQ(pin->stream->Start(1), Status::WrongStreamState);
  EXPECT_EQ(pin->stream->SubmitBuffer(&d), Status::WrongStreamState);
  EXPECT_EQ(bridge->CloseDmaStream(pin->stream), Status::Ok);
}

// A Reset while running (a pin's restart) and a new Start: the channel starts
// again at slot 0, and the buffers go on filling in the order they were
// submitted, the one the hardware was writing first.
TEST_F(DmaStreamRulesTest, ResetAndStartWhileRunningKeepsTheSubmissionOrder) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 12; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 188 * i, rng)), Status::Ok);
  RunFor(3 * kTsSlot + kTsSlot / 2);  // three done, the fourth being written
  ASSERT_EQ(pin->stream->Reset(), Status::Ok);
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  RunFor(9 * kTsSlot + kTsSlot / 2);
  pin->Finish(bridge);
  std::vector<DmaBufferDescriptor> completed;
  for (const DmaBufferDescriptor& d : pin->fetched)
    if (d.state == DmaBufferState::Completed) completed.push_back(d);
  ASSERT_EQ(completed.size(), 12u);
  uint64_t last = 0;
  for (uint32_t k = 0; k < completed.size(); ++k) {
    EXPECT_EQ(completed[k].sequence, k);
    EXPECT_EQ(completed[k].completedCount, k);
    std::vector<uint64_t> numbers;
    ASSERT_TRUE(Packets(*pin->BufferOf(completed[k]), &numbers)) << k;
    if (k > 0) {
      EXPECT_GT(numbers.front(), last) << k;
    }
    last = numbers.back();
  }
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// Stop of a running stream resets its channel, which starts again at slot 0
// like after a Reset: a Start that follows without one walks the ring from
// there, and every buffer completes filled, in the order it was submitted.
TEST_F(DmaStreamRulesTest, AStartAfterStoppingARunningStreamWalksTheRingFromSlotZero) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 188 * i, rng)), Status::Ok);
  RunFor(3 * kTsSlot + kTsSlot / 2);  // three done, the hardware on slot 3
  ASSERT_EQ(pin->stream->Stop(), Status::Ok);
  pin->FetchAll();
  ASSERT_EQ(pin->fetched.size(), 8u);
  pin->fetched.clear();
  for (auto& b : pin->buffers) {
    b->Clear();
    ASSERT_EQ(pin->Submit(*b), Status::Ok);
  }
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  RunFor(8 * kTsSlot + kTsSlot / 2);
  pin->Finish(bridge);
  std::vector<DmaBufferDescriptor> completed;
  for (const DmaBufferDescriptor& d : pin->fetched)
    if (d.state == DmaBufferState::Completed) completed.push_back(d);
  ASSERT_EQ(completed.size(), 8u);
  for (uint32_t k = 0; k < completed.size(); ++k) {
    EXPECT_EQ(completed[k].sequence, 8 + k);
    std::vector<uint64_t> numbers;
    EXPECT_TRUE(Packets(*pin->BufferOf(completed[k]), &numbers)) << k << " completed unfilled";
  }
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// The dispatcher synchronises its own table with the card's interrupt, so
// Start registers and Stop unregisters outside the pin's synchronisation,
// whatever Start's flag says: inside it the interrupt lock would be taken a
// second time, and Stop's wait for a deferred call still running the stream
// would be made at the interrupt's level.
TEST_F(DmaStreamRulesTest, StartAndStopEditTheDispatcherOutsideThePinsSynchronisation) {
  for (uint32_t flag : {0u, 1u}) {
    auto pin = NewPin(6, kTransportFormat);
    pin->Prepare();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
    ASSERT_EQ(pin->stream->Start(flag), Status::Ok) << flag;
    EXPECT_EQ(interruptContext.dispatcher->EntryCount(), 1u) << flag;
    RunFor(3 * kTsSlot + kTsSlot / 2);
    pin->Finish(bridge);
    EXPECT_EQ(pin->fetched.size(), 3u) << flag;
    EXPECT_EQ(interruptContext.dispatcher->EntryCount(), 0u) << flag;
  }
}

// A layout with fewer slots than the ring already holds buffers is taken: the
// buffers in its slots fill, and the ones past its end wait until Stop hands
// them back unfilled.
TEST_F(DmaStreamRulesTest, ConfigureTakesALayoutSmallerThanTheRingAndTheBuffersPastItWaitForStop) {
  DmaChannelFormat frames = kPalFormat;
  frames.flags = 0x03;  // whole frames, 8 slots
  auto pin = NewPin(0, frames);
  pin->Prepare();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kVideoBytes, 0, rng)), Status::Ok);
  ASSERT_EQ(pin->stream->RingCount(), 6u);
  DmaStreamFormat fields = pin->format;
  fields.channel.flags = 0x07;  // field pairs, 4 slots
  EXPECT_EQ(pin->stream->Configure(&fields), Status::Ok);
  EXPECT_EQ(pin->stream->RingSize(), 4u);
  ASSERT_EQ(pin->stream->Reset(), Status::Ok);
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  RunFor(16 * kField + kField / 2);  // eight frames
  pin->Finish(bridge);
  std::vector<uint32_t> completed, handedBack;
  for (const DmaBufferDescriptor& d : pin->fetched) {
    if (d.state == DmaBufferState::Completed) {
      uint32_t frame = 0;
      EXPECT_TRUE(Interleaved(*pin->BufferOf(d), 720, 576, &frame)) << d.sequence;
      completed.push_back(d.sequence);
    } else {
      handedBack.push_back(d.sequence);
    }
  }
  EXPECT_EQ(completed, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(handedBack, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

TEST_F(DmaStreamRulesTest, StatesRefuseWhatTheyDoNotAllow) {
  auto pin = NewPin(6, kTransportFormat);
  EXPECT_EQ(pin->stream->Start(1), Status::WrongStreamState);  // released
  EXPECT_EQ(pin->stream->Reset(), Status::WrongStreamState);
  DmaStreamFormat bad = pin->format;
  bad.channel.streamType = DmaStreamType::Audio;
  EXPECT_EQ(pin->stream->Configure(&bad), Status::BadArgument);
  bad = pin->format;
  bad.sink = nullptr;
  EXPECT_EQ(pin->stream->Configure(&bad), Status::BadArgument);
  EXPECT_EQ(pin->stream->Configure(nullptr), Status::BadArgument);
  EXPECT_EQ(pin->stream->UpdateFormat(nullptr), Status::BadArgument);
  ASSERT_EQ(pin->stream->Configure(&pin->format), Status::Ok);
  EXPECT_EQ(pin->stream->Start(1), Status::WrongStreamState);  // configured: Reset first
  EXPECT_EQ(pin->stream->Configure(&pin->format), Status::WrongStreamState);
  DmaBufferDescriptor d = pin->AddBuffer(kTsBytes, 0, rng).Descriptor(0);
  d.state = DmaBufferState::Completed;
  EXPECT_EQ(pin->stream->SubmitBuffer(&d), Status::BadArgument);
  d.state = DmaBufferState::Armed;
  d.firstPage = nullptr;
  EXPECT_EQ(pin->stream->SubmitBuffer(&d), Status::BadArgument);
  pin->Finish(bridge);
}

// UpdateFormat outside the running state takes new format words and flags to
// the channel; the stream type stays the configured one.
TEST_F(DmaStreamRulesTest, UpdateFormatTakesChangedWordsAndFlagsOnly) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Prepare();
  Card().Log().Clear();
  Card().Log().SetEnabled(true);
  DmaStreamFormat other = pin->format;
  other.channel.streamType = DmaStreamType::TransportStream2;
  EXPECT_EQ(pin->stream->UpdateFormat(&other), Status::Ok);
  EXPECT_TRUE(Card().Log().WritesIn(0x2000, 0x2FFF).empty());
  other.channel.words[2] = 300;
  EXPECT_EQ(pin->stream->UpdateFormat(&other), Status::Ok);
  EXPECT_EQ(Card().BarRead(0x200C), 300u);
  EXPECT_EQ(Card().BarRead(0x2000), 128u);  // still the first transport-stream format
  Card().Log().SetEnabled(false);
  pin->Finish(bridge);
}

// A port whose MMU never comes ready: the stream does not start (17), from
// Start and from the submission that would have started it.
TEST_F(DmaStreamRulesTest, AChannelThatDoesNotStartLeavesTheStreamStopped) {
  Card().Mmu().SetNeverReady(6, true);
  auto pin = NewPin(6, kTransportFormat);
  pin->Prepare();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  EXPECT_EQ(pin->stream->Start(1), Status::NotInitialised);
  EXPECT_EQ(pin->stream->GetState(), CDmaStream::ResetDone);
  pin->Finish(bridge);
  pin = NewPin(6, kTransportFormat);
  pin->Run();
  EXPECT_EQ(pin->stream->GetState(), CDmaStream::StartPending);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  EXPECT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::NotInitialised);
  EXPECT_EQ(pin->stream->GetState(), CDmaStream::StartPending);
  EXPECT_FALSE(Card().Dma().Running(6));
  pin->Finish(bridge);
}

// A Reset whose channel reset fails (a BAM that never goes idle) changes
// nothing: the stream stays running.
TEST_F(DmaStreamRulesTest, AFailedChannelResetLeavesTheStreamRunning) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(kTsSlot / 2);
  Card().Bam().SetNeverStops(6, true);
  EXPECT_EQ(pin->stream->Reset(), Status::NotInitialised);
  EXPECT_EQ(pin->stream->GetState(), CDmaStream::Running);
  Card().Bam().SetNeverStops(6, false);
  pin->Finish(bridge);
}

// --- The stream over a scripted channel: positions the card's engine does not
// --- reach on its own.

class ScriptedStreamTest : public DmaStreamRulesTest {
 protected:
  void Open(uint32_t slots) {
    channel = std::make_unique<ScriptedDmaChannel>(slots, 9);
    page = services->GetDmaPage();
    clock = new CPinClock(this, new dma_test::VirtualTimeSource());
    format.channel = kTransportFormat;
    format.sparePage = page;
    format.clock = clock;
    format.interruptSync = sync;
    format.sink = &sink;
    format.maxBuffers = 16;
    stream = new CDmaStream(channel.get(), services, interruptContext.dispatcher);
    ASSERT_EQ(stream->Configure(&format), Status::Ok);
    ASSERT_EQ(stream->Reset(), Status::Ok);
  }
  void TearDown() override {
    if (stream) {
      stream->Stop();
      Completed();
      EXPECT_EQ(stream->Release(), Status::Ok);
      delete stream;
    }
    delete clock;
    delete page;
    DmaStreamRulesTest::TearDown();
  }
  void Submit(uint32_t sequence) {
    DmaBufferDescriptor d{};
    d.firstPage = page;
    d.pageTableLength = 8;
    d.state = DmaBufferState::Armed;
    d.sequence = sequence;
    ASSERT_EQ(stream->SubmitBuffer(&d), Status::Ok);
  }
  DrvStatus InterruptAt(uint32_t position) {
    channel->position = position;
    return stream->OnInterrupt();
  }
  // Sequence numbers of the buffers completed since the last call.
  std::vector<uint32_t> Completed() {
    std::vector<uint32_t> out;
    DmaBufferDescriptor d;
    while (stream->FetchCompleted(&d) == Status::Ok)
      if (d.state == DmaBufferState::Completed) out.push_back(d.sequence);
    return out;
  }

  std::unique_ptr<ScriptedDmaChannel> channel;
  CDmaPage* page = nullptr;
  CPinClock* clock = nullptr;
  dma_test::CountingSink sink;
  DmaStreamFormat format{};
  CDmaStream* stream = nullptr;
};

// The hardware went round the ring to the slot just before the last one
// (interrupts missed): every other slot completes, none lies ahead of the
// hardware, so a waiting buffer goes into a completed slot and comes back
// only once the hardware has written it.
TEST_F(ScriptedStreamTest, AfterNearlyAWholeTurnAWaitingBufferIsNotHandedBackUnfilled) {
  Open(8);
  for (uint32_t i = 0; i < 8; ++i) Submit(i);
  ASSERT_EQ(stream->Start(1), Status::Ok);
  ASSERT_EQ(InterruptAt(6), Status::Ok);
  EXPECT_EQ(Completed(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  for (uint32_t i = 8; i < 13; ++i) Submit(i);  // wait in the queue
  ASSERT_EQ(InterruptAt(7), Status::Ok);        // into the spares ahead, slots 1 to 5
  EXPECT_EQ(Completed(), std::vector<uint32_t>{6});
  Submit(13);
  channel->programmed.clear();
  ASSERT_EQ(InterruptAt(6), Status::Ok);  // 7, 0 .. 5 done; 6 under way
  EXPECT_EQ(Completed(), (std::vector<uint32_t>{7, 8, 9, 10, 11, 12}));
  for (const auto& p : channel->programmed) EXPECT_NE(p.slot, p.position);
  ASSERT_EQ(InterruptAt(0), Status::Ok);
  EXPECT_EQ(Completed(), std::vector<uint32_t>{13});
}

// A position past the ring (a layout changed under a configured stream)
// completes nothing and leaves the ring as it is.
TEST_F(ScriptedStreamTest, APositionPastTheRingCompletesNothing) {
  Open(4);
  for (uint32_t i = 0; i < 3; ++i) Submit(i);
  ASSERT_EQ(stream->Start(1), Status::Ok);
  channel->programmed.clear();
  EXPECT_EQ(InterruptAt(5), Status::BadArgument);
  EXPECT_TRUE(Completed().empty());
  EXPECT_TRUE(channel->programmed.empty());
}

// An interrupt that comes while the channel is being reset finds the stream
// no longer running: the reset port's slot 0 is not taken for the hardware
// having moved on, and no buffer comes back unfilled.
TEST_F(ScriptedStreamTest, AnInterruptDuringTheChannelResetCompletesNothing) {
  Open(8);
  for (uint32_t i = 0; i < 8; ++i) Submit(i);
  ASSERT_EQ(stream->Start(1), Status::Ok);
  ASSERT_EQ(InterruptAt(3), Status::Ok);
  EXPECT_EQ(Completed(), (std::vector<uint32_t>{0, 1, 2}));
  channel->onReset = [&] { EXPECT_EQ(InterruptAt(0), Status::WrongStreamState); };
  ASSERT_EQ(stream->Reset(), Status::Ok);
  EXPECT_TRUE(Completed().empty());
}

// A synchronisation object that refuses the call (made without an
// interrupt: 17) has the stream do none of the list work it guards: the
// submission answers 17 and queues and programs nothing, a fetch answers 17,
// and Start answers 17 without starting.
TEST_F(ScriptedStreamTest, ASynchronisationThatRefusesTheCallLeavesTheListsAlone) {
  Open(8);
  CInterruptSync noInterrupt(nullptr);
  format.interruptSync = &noInterrupt;
  ASSERT_EQ(stream->Configure(&format), Status::Ok);
  ASSERT_EQ(stream->Reset(), Status::Ok);
  channel->programmed.clear();
  DmaBufferDescriptor d{};
  d.firstPage = page;
  d.pageTableLength = 8;
  d.state = DmaBufferState::Armed;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream->SubmitBuffer(&d), Status::NotInitialised);
  EXPECT_EQ(stream->RingCount(), 0u);
  EXPECT_EQ(stream->QueuedCount(), 0u);
  EXPECT_TRUE(channel->programmed.empty());
  DmaBufferDescriptor out{};
  EXPECT_EQ(stream->FetchCompleted(&out), Status::NotInitialised);
  EXPECT_EQ(stream->Start(1), Status::NotInitialised);
  EXPECT_NE(stream->GetState(), CDmaStream::Running);
  EXPECT_TRUE(channel->programmed.empty());
  // The pin's own object again, for the way out.
  format.interruptSync = sync;
  ASSERT_EQ(stream->Configure(&format), Status::Ok);
}

// --- Lifecycle: the pins' order, and the ways out of it ------------------------------------

// True when nothing was written into any of the pin's buffers since they were
// cleared.
bool AllClear(const TestPin& pin) {
  for (const auto& b : pin.buffers)
    for (uint8_t byte : b->Contents())
      if (byte != 0) return false;
  return true;
}

TEST_F(DmaStreamRulesTest, PinsOrderLeavesNothingBehindAndNothingIsWrittenAfterHandBack) {
  const uint32_t pagesBefore = dma->pool->PagesInUse();
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(2 * kTsSlot + kTsSlot / 3);
  pin->Finish(bridge);
  EXPECT_EQ(pin->fetched.size(), 5u);
  EXPECT_FALSE(Card().Dma().Running(6));
  for (auto& b : pin->buffers) b->Clear();
  RunFor(10 * kTsSlot);
  EXPECT_TRUE(AllClear(*pin));
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
  EXPECT_EQ(interruptContext.dispatcher->EntryCount(), 0u);
  pin->buffers.clear();
  pin.reset();
  EXPECT_EQ(dma->pool->PagesInUse(), pagesBefore);
}

// Stop on a running stream (no Reset first) stops the port before it hands
// the ring's buffers back.
TEST_F(DmaStreamRulesTest, StopOfARunningStreamStopsTheHardwareFirst) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(kTsSlot + kTsSlot / 3);
  ASSERT_EQ(pin->stream->Stop(), Status::Ok);
  EXPECT_FALSE(Card().Dma().Running(6));
  pin->FetchAll();
  EXPECT_EQ(pin->fetched.size(), 8u);
  for (auto& b : pin->buffers) b->Clear();
  RunFor(10 * kTsSlot);
  EXPECT_TRUE(AllClear(*pin));
  ASSERT_EQ(pin->stream->Release(), Status::Ok);
  ASSERT_EQ(bridge->CloseDmaStream(pin->stream), Status::Ok);
}

// A stream closed while it runs (the pins' order skipped) stops its channel
// and leaves the dispatcher before it goes.
TEST_F(DmaStreamRulesTest, ClosingARunningStreamStopsItAndUnregistersIt) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(kTsSlot + kTsSlot / 3);
  EXPECT_EQ(interruptContext.dispatcher->EntryCount(), 1u);
  ASSERT_EQ(bridge->CloseDmaStream(pin->stream), Status::Ok);
  pin->stream = nullptr;
  EXPECT_EQ(interruptContext.dispatcher->EntryCount(), 0u);
  EXPECT_FALSE(Card().Dma().Running(6));
  for (auto& b : pin->buffers) b->Clear();
  RunFor(10 * kTsSlot);
  EXPECT_TRUE(AllClear(*pin));
}

// Deleting the bridge with a stream open and running: ports and BAM stop
// before the channels' pages go back, the stream leaves the dispatcher before
// the dispatcher goes, and nothing is left behind.
TEST_F(DmaStreamRulesTest, DeletingTheBridgeWithAStreamRunningLeaksNothing) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(kTsSlot + kTsSlot / 3);
  const uint32_t pinPages = 1 + 8;  // spare table and one page table per buffer
  DeleteBridge();
  EXPECT_FALSE(Card().Dma().Running(6));
  EXPECT_EQ(Card().Fgpi(0).Peek(0x000) & 0x3000, 0u);
  EXPECT_EQ(Card().BarRead(0x8000 + 36 * 6), 0u);
  EXPECT_EQ(dma->pool->PagesInUse(), pinPages);
  for (auto& b : pin->buffers) b->Clear();
  RunFor(10 * kTsSlot);
  EXPECT_TRUE(AllClear(*pin));
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// The pin clock is read where it may be: at DISPATCH_LEVEL or below, never at
// the card's interrupt level.
class LevelWatchingSource : public IReferenceTimeSource {
 public:
  explicit LevelWatchingSource(KIRQL* highest) : highest_(highest) {}
  int64_t GetTime() override {
    *highest_ = std::max(*highest_, KeGetCurrentIrql());
    return static_cast<int64_t>(KeQueryInterruptTime());
  }

 private:
  KIRQL* highest_;
};

TEST_F(DmaStreamRulesTest, PinClockIsReadAtDispatchLevelOrBelow) {
  KIRQL highest = PASSIVE_LEVEL;
  auto pin = NewPin(6, kTransportFormat);
  CPinClock watched(pin.get(), new LevelWatchingSource(&highest));
  pin->format.clock = &watched;
  pin->Run();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  const uint64_t start = HwNow();
  RunFor(4 * kTsSlot + kTsSlot / 3);
  pin->Finish(bridge);
  ASSERT_EQ(pin->fetched.size(), 4u);
  EXPECT_EQ(highest, DISPATCH_LEVEL);  // the DPC woke the pin, which fetched
  EXPECT_EQ(pin->fetched[0].timeStamp, int64_t((start + kTsSlot) / 100));
}

TEST_F(DmaStreamRulesTest, AClockThatGivesNoTimeLeavesTheStampZero) {
  auto pin = NewPin(6, kTransportFormat);
  CPinClock noClock(pin.get(), nullptr);
  pin->format.clock = &noClock;
  pin->Run();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(kTsSlot + kTsSlot / 3);
  pin->Finish(bridge);
  ASSERT_EQ(pin->fetched[0].state, DmaBufferState::Completed);
  EXPECT_EQ(pin->fetched[0].timeStamp, 0);
}

// Through D3 the card loses every register. The bridge's first suspend comes
// straight from state 0; coming back, the channel still writes its page-table
// addresses and its stored format again, and the stream runs as before.
TEST_F(DmaStreamRulesTest, D3AndBackReprogramsTheMmuAndTheFormatAndTheStreamStartsAgain) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(kTsSlot + kTsSlot / 3);
  ASSERT_EQ(pin->stream->Reset(), Status::Ok);
  ASSERT_EQ(pin->stream->Stop(), Status::Ok);
  pin->FetchAll();
  ASSERT_EQ(pin->fetched.size(), 3u);
  EXPECT_EQ(Card().Cgu().Frequency(7), 100u);  // the port's clock runs
  ASSERT_EQ(bridge->SetPowerState(3), Status::Ok);
  EXPECT_EQ(Card().Cgu().Frequency(7), 100u);  // the first suspend parks nothing
  uint8_t state = 3;
  Card().ConfigWrite(0x78, &state, 1);
  state = 0;
  Card().ConfigWrite(0x78, &state, 1);
  ASSERT_EQ(Card().BarRead(0x2010), 0u);  // the card forgot everything
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  CDmaChannel* channel = Channel(6);
  for (uint32_t k = 0; k < 8; ++k) {
    DmaPhysicalAddress a{};
    channel->Page(k)->GetPhysicalAddress(&a);
    EXPECT_EQ(Card().BarRead(0x9044 + 0x40 * 6 + 8 * k), a.low) << k;
    EXPECT_EQ(Card().BarRead(0x9044 + 0x40 * 6 + 8 * k + 4), a.high) << k;
  }
  EXPECT_EQ(Card().BarRead(0x9004 + 4 * 6), 7u);
  EXPECT_EQ(Card().BarRead(0x200C), kTsPackets);
  EXPECT_EQ(Card().BarRead(0x2010), 188u);
  EXPECT_EQ(Card().BarRead(0x2014), 188u);
  EXPECT_EQ(Card().BarRead(0x2000), 128u);
  EXPECT_EQ(Card().Cgu().Frequency(7), 100u);
  // The pins run the stream again the way they started it.
  pin->fetched.clear();
  for (auto& b : pin->buffers) b->Clear();
  pin->Run();
  for (auto& b : pin->buffers) ASSERT_EQ(pin->Submit(*b), Status::Ok);
  RunFor(3 * kTsSlot + kTsSlot / 3);
  pin->Finish(bridge);
  ASSERT_EQ(pin->fetched.size(), 3u);
  for (const auto& d : pin->fetched) {
    EXPECT_EQ(d.state, DmaBufferState::Completed);
    std::vector<uint64_t> numbers;
    EXPECT_TRUE(Packets(*pin->BufferOf(d), &numbers));
  }
}

// The card leaves the bus mid-stream: the position reads all ones (17), and
// the pins' way out still ends cleanly.
TEST_F(DmaStreamRulesTest, SurpriseRemovalMidStream) {
  auto pin = NewPin(6, kTransportFormat);
  pin->Run();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(2 * kTsSlot + kTsSlot / 3);
  card->SurpriseRemove();
  uint32_t slot = 0;
  EXPECT_EQ(Channel(6)->GetPosition(&slot), Status::NotInitialised);
  EXPECT_EQ(pin->stream->OnInterrupt(), Status::NotInitialised);
  bridge->MarkSurpriseRemoved();
  bar->Invalidate();
  pin->Finish(bridge);
  EXPECT_EQ(pin->fetched.size(), 8u);
}

// With the bridge told of the removal, the stream's next deferred call (the
// core queues the DPC; the card raises none) hands back every buffer it
// holds as DeviceGone. Submissions, Start and new streams answer 11; the
// pins' way out still works. A stream that is not running is handed nothing
// by the dispatcher (it holds no registration) and gives back at Stop.
TEST_F(DmaStreamRulesTest, SurpriseRemovalHandsEveryBufferBackAtTheNextDeferredCall) {
  auto pin = NewPin(6, kTransportFormat);
  auto idle = NewPin(10, {{16, 2, 1280, 4, 0, 0}, 0, DmaStreamType::Audio});
  idle->Prepare();
  ASSERT_EQ(idle->Submit(idle->AddBuffer(5120, 0, rng)), Status::Ok);
  pin->Run();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::Ok);
  RunFor(2 * kTsSlot + kTsSlot / 3);
  const size_t completed = pin->fetched.size();
  ASSERT_EQ(completed, 2u);

  card->SurpriseRemove();
  bridge->MarkSurpriseRemoved();
  bar->Invalidate();
  EXPECT_TRUE(pin->stream->DeviceGone());
  EXPECT_TRUE(idle->stream->DeviceGone());
  RunFor(kTsSlot);
  EXPECT_EQ(pin->fetched.size(), completed);  // nothing completes any more
  KeInsertQueueDpc(&interruptContext.dpc, nullptr, nullptr);
  RunFor(1000);
  ASSERT_EQ(pin->fetched.size(), 8u);
  for (size_t k = completed; k < 8; ++k) EXPECT_EQ(pin->fetched[k].state, DmaBufferState::DeviceGone) << k;
  EXPECT_TRUE(idle->fetched.empty());

  EXPECT_EQ(pin->Submit(pin->AddBuffer(kTsBytes, 0, rng)), Status::DeviceGone);
  EXPECT_EQ(idle->stream->Start(1), Status::DeviceGone);
  CDmaStream* late = nullptr;
  EXPECT_EQ(bridge->OpenDmaStream(7, &late), Status::DeviceGone);
  EXPECT_EQ(late, nullptr);
  pin->Finish(bridge);
  EXPECT_EQ(pin->fetched.size(), 8u);
  EXPECT_EQ(idle->stream->Stop(), Status::Ok);
  idle->FetchAll();
  ASSERT_EQ(idle->fetched.size(), 1u);
  EXPECT_EQ(idle->fetched[0].state, DmaBufferState::Armed);
  EXPECT_EQ(idle->stream->Release(), Status::Ok);
  EXPECT_EQ(bridge->CloseDmaStream(idle->stream), Status::Ok);
}

// The card leaves the bus while a video stream runs, before the bridge is
// told: a Reset then reads the port's control word as all ones every time.
// After 25 reads, 25 ms apart, it counts as 0: no path runs, so nothing is
// stopped or formatted again; the idle VBI path's registers are kept across
// the port reset as always.
TEST_F(DmaStreamRulesTest, AVideoResetThatReadsAllOnesCountsThePortAsIdle) {
  auto pin = NewPin(0, kPalFormat);
  pin->Run();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kVideoBytes, 0, rng)), Status::Ok);
  RunFor(4 * kField + kField / 2);
  Card().SurpriseRemove();  // the mapping stays: every read reaches the card and gives all ones
  Card().Log().Clear();
  Card().Log().SetEnabled(true);
  const uint64_t before = HwNow();
  ASSERT_EQ(pin->stream->Reset(), Status::Ok);
  const uint64_t took = HwNow() - before;
  Card().Log().SetEnabled(false);
  const auto control = Card().Log().AccessesIn(0x000, 0x000);
  ASSERT_GE(control.size(), 26u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(control[i], sim::R(0x000, 0xFFFFFFFF)) << i;
  // Then only the port reset: no write clearing a running path.
  EXPECT_EQ(Card().Log().ValuesWritten(0x000), std::vector<uint32_t>{0x10000});
  EXPECT_GE(took, 24 * 25 * kMs);
  // The VBI registers read (all ones) are written back; no video format
  // register is touched.
  for (uint32_t r : {0x180u, 0x184u, 0x380u, 0x390u, 0x394u})
    EXPECT_EQ(Card().Log().ValuesWritten(r), std::vector<uint32_t>{0xFFFFFFFF}) << std::hex << r;
  for (uint32_t r : {0x100u, 0x140u, 0x144u, 0x304u, 0x344u, 0xFF4u})
    EXPECT_TRUE(Card().Log().ValuesWritten(r).empty()) << std::hex << r;
  bridge->MarkSurpriseRemoved();
  bar->Invalidate();
  pin->Finish(bridge);
}

// A configured video channel through suspend: the first suspend (straight
// from 0) leaves its port clock running, a later one parks it. The card then
// forgets its registers, and on resume the channel raises its port clock to
// its operating frequency again, writes both MMU sub-blocks' page-table
// addresses and its stored format, and the stream runs as before.
TEST_F(DmaStreamRulesTest, TheVideoChannelResumesWithItsClockPageTablesAndFormat) {
  auto pin = NewPin(0, kPalFormat);
  pin->Run();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kVideoBytes, 0, rng)), Status::Ok);
  RunFor(4 * kField + kField / 2);
  ASSERT_EQ(pin->stream->Reset(), Status::Ok);  // configured: the format stays
  pin->FetchAll();
  const uint32_t operating = Card().Cgu().Frequency(5);
  ASSERT_NE(operating, 10u);
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  EXPECT_EQ(Card().Cgu().Frequency(5), operating);
  ASSERT_EQ(bridge->SetPowerState(1), Status::Ok);
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  EXPECT_EQ(Card().Cgu().Frequency(5), 10u);  // parked
  uint8_t state = 3;
  Card().ConfigWrite(0x78, &state, 1);
  state = 0;
  Card().ConfigWrite(0x78, &state, 1);
  ASSERT_EQ(Card().BarRead(0x304), 0u);  // the card forgot everything
  ASSERT_EQ(bridge->SetPowerState(1), Status::Ok);
  EXPECT_EQ(Card().Cgu().Frequency(5), operating);
  CDmaChannel* channel = Channel(0);
  for (uint32_t k = 0; k < 8; ++k) {
    // Slot tables 0-7 in the channel's own MMU sub-block, the second set
    // (pages 10-17) in the next channel's.
    DmaPhysicalAddress first{}, second{};
    channel->Page(k)->GetPhysicalAddress(&first);
    channel->Page(10 + k)->GetPhysicalAddress(&second);
    EXPECT_EQ(Card().BarRead(0x9044 + 8 * k), first.low) << k;
    EXPECT_EQ(Card().BarRead(0x9044 + 8 * k + 4), first.high) << k;
    EXPECT_EQ(Card().BarRead(0x9044 + 0x40 + 8 * k), second.low) << k;
    EXPECT_EQ(Card().BarRead(0x9044 + 0x40 + 8 * k + 4), second.high) << k;
  }
  // Both fields, one slot each: 288 lines a field, twice the line stride,
  // the second field one line down.
  EXPECT_EQ(Card().BarRead(0x304), (720u << 16) + 288);
  EXPECT_EQ(Card().BarRead(0x344), 2880u);
  EXPECT_EQ(Card().BarRead(0x354), 1440u);
  EXPECT_TRUE(Card().Bam().Enabled(0));
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  pin->fetched.clear();
  for (auto& b : pin->buffers) b->Clear();
  pin->Run();
  for (auto& b : pin->buffers) ASSERT_EQ(pin->Submit(*b), Status::Ok);
  RunFor(8 * kField + kField / 2);
  pin->Finish(bridge);
  size_t frames = 0;
  for (const auto& d : pin->fetched) {
    if (d.state != DmaBufferState::Completed) continue;
    uint32_t frame = 0;
    EXPECT_TRUE(Interleaved(*pin->BufferOf(d), 720, 576, &frame));
    ++frames;
  }
  EXPECT_GE(frames, 3u);
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// --- Channels ------------------------------------------------------------------------------

TEST_F(DmaStreamRulesTest, SetBufferRefusesATableLongerThanTheSlotCovers) {
  CaptureBuffer& buffer = *std::make_unique<CaptureBuffer>(services, 4096 * 1100, 0, *dummy, rng).release();
  DmaBufferDescriptor d = buffer.Descriptor(0);  // 1101 entries over two table pages
  d.pageTableLength = 8192;
  EXPECT_EQ(bridge->Channel(0)->SetBuffer(0, &d), Status::Ok);
  d.pageTableLength = 8200;
  EXPECT_EQ(bridge->Channel(0)->SetBuffer(0, &d), Status::BadArgument);
  d.secondPage = nullptr;
  d.pageTableLength = 4104;
  EXPECT_EQ(bridge->Channel(0)->SetBuffer(0, &d), Status::BadArgument);
  for (uint32_t c : {2u, 6u, 10u}) {
    EXPECT_EQ(bridge->Channel(c)->SetBuffer(0, &d), Status::BadArgument) << c;
    d.pageTableLength = 4096;
    EXPECT_EQ(bridge->Channel(c)->SetBuffer(0, &d), Status::Ok) << c;
    d.pageTableLength = 4104;
  }
  delete &buffer;
}

}  // namespace
