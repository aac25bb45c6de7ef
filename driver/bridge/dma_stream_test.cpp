// DMA streams over the bridge's channels on the simulated card attached to
// the kernel stand-in: the card's engine fills the slots, the dispatcher's ISR
// and DPC run the streams, and a test pin submits and fetches buffers that lie
// scattered through simulated RAM.
#include "driver/bridge/dma_stream.h"

#include <gtest/gtest.h>

#include "driver/bridge/testing/kernel_dma_fixture.h"
#include "sim/bridge/dma_sources.h"

namespace {

using dma_test::CaptureBuffer;
using sim::DmaSources;

constexpr uint64_t kMs = 1'000'000;

// Transport stream: 698 packets of 188 bytes a buffer (131,224 bytes).
constexpr uint32_t kPackets = 698;
constexpr uint32_t kTsBytes = kPackets * 188;
constexpr DmaChannelFormat kTransportFormat{{8, 188, kPackets, 188, 0, 0}, 0, DmaStreamType::TransportStream};
// One transport-stream slot at the card's 50 Mbit/s.
constexpr uint64_t kTsSlot = uint64_t{kTsBytes} * 8 * 1000 / 50;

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
    for (uint32_t i = 0; i < kPackets; ++i) {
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
// one page table: the rest runs through the second MMU sub-block.
TEST_F(DmaStreamTest, AFrameOverTwoMegabytesCrossesIntoTheSecondSubBlockIntact) {
  Start({.deviceId = 0x7160, .revision = 2});
  constexpr uint32_t kBytes = 1920 * 1080 * 2;
  auto pin = NewPin(0, {{16, 1920, 1080, 3840, 0, 0}, 0x03, DmaStreamType::Video});
  pin->Run();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(kBytes, 0x300, rng)), Status::Ok);
  EXPECT_TRUE(static_cast<CVipVideoChannel*>(bridge->Channel(0))->LargeFrame());
  RunFor(3 * kField + kField / 2);
  pin->Finish(bridge);
  ASSERT_EQ(pin->fetched.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const DmaBufferDescriptor& d = pin->fetched[k];
    ASSERT_EQ(d.state, DmaBufferState::Completed);
    std::vector<uint8_t> bytes = pin->BufferOf(d)->Contents();
    for (uint32_t l = 0; l < 1080; ++l)
      ASSERT_TRUE(DmaSources::IsLine(bytes.data() + 3840 * l, 3840, k / 2, k % 2, l)) << k << " " << l;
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
// running on from buffer to buffer. The input's length word is the format's
// word 3 (not the stream type).
TEST_F(DmaStreamTest, AudioBuffersCarryAContinuousSampleCounter) {
  Start({.deviceId = 0x7160, .revision = 2});
  auto pin = NewPin(10, {{16, 2, 5120, 4, 0, 0}, 0, DmaStreamType::Audio});
  std::vector<uint32_t> firstFrames;
  pin->Prepare();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pin->Submit(pin->AddBuffer(5120, 4 * i, rng)), Status::Ok);
  EXPECT_EQ(Card().BarRead(0x601C), 0u);
  ASSERT_EQ(pin->stream->Start(1), Status::Ok);
  EXPECT_EQ(Card().BarRead(0x601C), 5120u);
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

}  // namespace
