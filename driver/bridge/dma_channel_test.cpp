// The DMA channels driven directly (no stream) on the simulated card attached
// to the kernel stand-in: what they write to the card and where the card's
// engine then puts the data.
#include "driver/bridge/dma_channel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/bridge/testing/kernel_dma_fixture.h"
#include "sim/bridge/dma_sources.h"

namespace {

using dma_test::CaptureBuffer;
using dma_test::kMs;
using dma_test::kTransportFormat;
using dma_test::kTsBytes;
using dma_test::kTsSlot;
using sim::DmaSources;
using sim::R;
using sim::W;

constexpr uint64_t kVideoField = 20 * kMs;
constexpr uint32_t kBamControl6 = 0x8000 + 36 * 6;

// True when `expected` occurs in `log` in this order, other accesses between.
bool Subsequence(const std::vector<sim::RegisterAccess>& log,
                 const std::vector<sim::RegisterAccess>& expected) {
  size_t next = 0;
  for (const auto& entry : log)
    if (next < expected.size() && entry == expected[next]) ++next;
  return next == expected.size();
}

class DmaChannelTest : public BridgeOnKernelCard {
 protected:
  void StartLogging() {
    Card().Log().Clear();
    Card().Log().SetEnabled(true);
  }
  const std::vector<sim::RegisterAccess>& Logged() { return Card().Log().Entries(); }
};

// A BAM that never goes idle: the format fails (17) after 100 sleeps of
// 25 ms, one read of the control word before each, and never enables it.
TEST_F(DmaChannelTest, ABamThatNeverGoesIdleFailsTheFormatAfterAHundredSleeps) {
  Start({.deviceId = 0x7160, .revision = 2});
  CDmaChannel* channel = Channel(6);
  ASSERT_EQ(channel->SetFormat(&kTransportFormat), Status::Ok);
  Card().Bam().SetNeverStops(6, true);
  StartLogging();
  const uint64_t before = HwNow();
  EXPECT_EQ(channel->ApplyFormat(&kTransportFormat), Status::NotInitialised);
  const uint64_t took = HwNow() - before;
  const auto control = Card().Log().AccessesIn(kBamControl6, kBamControl6);
  EXPECT_EQ(control.size(), 100u);
  EXPECT_TRUE(std::all_of(control.begin(), control.end(), [](const sim::RegisterAccess& a) {
    return a.kind == sim::RegisterAccess::Kind::Read;
  }));
  EXPECT_GE(took, 100 * 25 * kMs);
  EXPECT_LT(took, 101 * 25 * kMs);
}

// The VBI and transport-stream formats make no stop request: a Reset stops
// the port, and with it the port's BAM channel, so the wait that follows
// finds it idle at once. The video and audio formats stop the BAM first.
TEST_F(DmaChannelTest, OnlyTheVideoAndAudioFormatsStopTheBamBeforeTheIdleWait) {
  Start({.deviceId = 0x7160, .revision = 2});
  struct Case {
    uint32_t channel;
    DmaChannelFormat format;
    bool stopsFirst;
  };
  const Case cases[] = {
      {0, {{16, 720, 576, 1440, 0, 0}, 0x07, DmaStreamType::Video}, true},
      {2, {{8, 1440, 12, 1600, 9, 0}, 0, DmaStreamType::Vbi}, false},
      {6, kTransportFormat, false},
      {10, {{16, 2, 1280, 4, 0, 0}, 0, DmaStreamType::Audio}, true},
  };
  for (const Case& c : cases) {
    const uint32_t bam = 0x8000 + 36 * c.channel;
    CDmaChannel* channel = Channel(c.channel);
    ASSERT_EQ(channel->SetFormat(&c.format), Status::Ok) << c.channel;
    ASSERT_EQ(channel->Start(), Status::Ok) << c.channel;
    RunFor(kVideoField);
    ASSERT_NE(Card().BarRead(bam), 0u) << c.channel;  // busy with its port
    StartLogging();
    const uint64_t before = HwNow();
    ASSERT_EQ(channel->Reset(), Status::Ok) << c.channel;
    const uint64_t took = HwNow() - before;
    const auto control = Card().Log().AccessesIn(bam, bam);
    ASSERT_GE(control.size(), 2u) << c.channel;
    if (c.stopsFirst) {
      EXPECT_EQ(control.front(), W(bam, 0x40)) << c.channel;
    } else {
      EXPECT_EQ(Card().Log().ValuesWritten(bam), std::vector<uint32_t>{7}) << c.channel;
    }
    EXPECT_EQ(control[control.size() - 2], R(bam, 0)) << c.channel;  // idle at the first read
    EXPECT_EQ(control.back(), W(bam, 7)) << c.channel;
    EXPECT_LT(took, 2 * 25 * kMs) << c.channel;  // the reset's own 25 ms, no idle sleep
    Card().Log().SetEnabled(false);
  }
  DeleteBridge();
}

// On a revision 0 bridge the position read writes the port status and the
// BAM control word back (and takes note of a port event) before it reports
// a control word of all ones as the card gone.
TEST_F(DmaChannelTest, PositionOnRevisionZeroWritesBackBeforeAnAllOnesWordFailsIt) {
  Start({.deviceId = 0x7160, .revision = 0});
  const DmaChannelFormat fields{{16, 720, 576, 1440, 0, 0}, 0x07, DmaStreamType::Video};
  CDmaChannel* video = Channel(0);
  ASSERT_EQ(video->SetFormat(&fields), Status::Ok);
  ASSERT_EQ(video->Start(), Status::Ok);
  Card().Vip(0).RaiseInterrupt(0xC0);
  Card().Bam().SetAllOnes(0, true);
  StartLogging();
  uint32_t slot = 0;
  EXPECT_EQ(video->GetPosition(&slot), Status::NotInitialised);
  const auto status = Card().Log().AccessesIn(0x0FE0, 0x0FE0);
  ASSERT_EQ(status.size(), 1u);
  const uint32_t s = status[0].value;
  ASSERT_EQ(s & 0xC0, 0xC0u);
  EXPECT_TRUE(Subsequence(
      Logged(), {R(0x8000, 0xFFFFFFFF), R(0x0FE0, s), W(0x0FE8, s), W(0x8000, 0xFFFFFFFF), W(0x0FE8, 0xC0)}));
  // The event marks the next buffers as bad.
  Card().Bam().SetAllOnes(0, false);
  CaptureBuffer buffer(services, 720 * 576 * 2, 0, *dummy, rng);
  DmaBufferDescriptor d = buffer.Descriptor(0);
  ASSERT_EQ(video->SetBuffer(1, &d), Status::Ok);
  EXPECT_EQ(buffer.mark, 0xFFFFFFFFu);

  CDmaChannel* ts = Channel(6);
  ASSERT_EQ(ts->SetFormat(&kTransportFormat), Status::Ok);
  ASSERT_EQ(ts->Start(), Status::Ok);
  Card().Bam().SetAllOnes(6, true);
  StartLogging();
  EXPECT_EQ(ts->GetPosition(&slot), Status::NotInitialised);
  EXPECT_TRUE(
      Subsequence(Logged(), {R(kBamControl6, 0xFFFFFFFF), W(0x2FE8, 0x7F), W(kBamControl6, 0xFFFFFFFF)}));
  Card().Bam().SetAllOnes(6, false);
  DeleteBridge();
}

// A slot the hardware is on when its buffer comes is left pending and written
// by a later call once the hardware has moved on, with its own buffer's
// tables: a frame over 2 MB keeps its second half though the call that writes
// it brings a small buffer.
TEST_F(DmaChannelTest, ASlotLeftPendingIsWrittenWithItsOwnBuffersTables) {
  Start({.deviceId = 0x7160, .revision = 2});
  const DmaChannelFormat hd{{16, 1920, 1080, 3840, 0, 0}, 0x03, DmaStreamType::Video};
  CDmaChannel* channel = Channel(0);
  ASSERT_EQ(channel->SetFormat(&hd), Status::Ok);
  ASSERT_TRUE(static_cast<CVipVideoChannel*>(channel)->LargeFrame());
  ASSERT_EQ(channel->Start(), Status::Ok);  // the hardware works on slot 0
  CaptureBuffer frame(services, 1920 * 1080 * 2, 0x300, *dummy, rng);
  CaptureBuffer small(services, 4 * 4096, 0, *dummy, rng);
  DmaBufferDescriptor f = frame.Descriptor(0), s = small.Descriptor(1);
  ASSERT_EQ(channel->SetBuffer(0, &f), Status::Ok);  // pending
  RunFor(kVideoField + kVideoField / 2);             // the hardware on slot 1
  ASSERT_EQ(channel->SetBuffer(1, &s), Status::Ok);  // slot 1 pending, slot 0 written
  RunFor(8 * kVideoField);                           // round to slot 0 again
  const std::vector<uint8_t> bytes = frame.Contents();
  uint32_t number = 0, field = 0, line = 0;
  ASSERT_TRUE(DmaSources::ReadLine(bytes.data(), 3840, &number, &field, &line));
  uint32_t l = 0;
  while (l < 1080 && DmaSources::IsLine(bytes.data() + 3840 * l, 3840, number, field, l)) ++l;
  EXPECT_EQ(l, 1080u) << "torn at line " << l;
  DeleteBridge();
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// 1920 x 1080 as two fields, one slot each, into frames over 2 MB (flags
// 0x27: the spare takes both fields in one table). Only the spare's tables
// are doubled: a frame whose slot pair follows one holding the spare keeps
// its own second half.
TEST_F(DmaChannelTest, OnlyTheSpareTakesBothFieldsInOneTable) {
  Start({.deviceId = 0x7160, .revision = 2});
  const DmaChannelFormat hd{{16, 1920, 1080, 3840, 0, 0}, 0x27, DmaStreamType::Video};
  CDmaChannel* channel = Channel(0);
  ASSERT_EQ(channel->SetFormat(&hd), Status::Ok);
  ASSERT_TRUE(static_cast<CVipVideoChannel*>(channel)->LargeFrame());
  CDmaPage* spareTable = dma_test::SparePageTable(services, *dummy);
  DmaBufferDescriptor spare{};
  spare.firstPage = spareTable;
  spare.pageTableLength = 4096;
  spare.state = DmaBufferState::Spare;
  CaptureBuffer frame(services, 1920 * 1080 * 2, 0x300, *dummy, rng);
  DmaBufferDescriptor f = frame.Descriptor(0);
  ASSERT_EQ(channel->SetBuffer(0, &spare), Status::Ok);  // slots 0 and 1
  ASSERT_EQ(channel->SetBuffer(1, &f), Status::Ok);      // slots 2 and 3
  ASSERT_EQ(channel->SetBuffer(2, &spare), Status::Ok);
  ASSERT_EQ(channel->SetBuffer(3, &spare), Status::Ok);
  ASSERT_EQ(channel->Start(), Status::Ok);
  RunFor(4 * kVideoField + kVideoField / 2);
  const std::vector<uint8_t> bytes = frame.Contents();
  uint32_t l = 0;
  while (l < 1080 && DmaSources::IsLine(bytes.data() + 3840 * l, 3840, 1, l % 2, l / 2)) ++l;
  EXPECT_EQ(l, 1080u) << "torn at line " << l;
  DeleteBridge();
  delete spareTable;
  EXPECT_EQ(Card().Dma().FaultCount(), 0u);
}

// A page table shorter than what the port writes into a slot: the rest goes
// to the blank page, never to the buffer the slot held before (the pin has
// it back).
TEST_F(DmaChannelTest, ATableShorterThanTheSlotSendsTheRestToTheBlankPage) {
  Start({.deviceId = 0x7160, .revision = 2});
  CDmaChannel* channel = Channel(6);
  ASSERT_EQ(channel->SetFormat(&kTransportFormat), Status::Ok);
  CaptureBuffer before(services, kTsBytes, 0, *dummy, rng);
  CaptureBuffer shorter(services, 10 * 4096, 0, *dummy, rng);
  DmaBufferDescriptor b = before.Descriptor(0), s = shorter.Descriptor(1);
  ASSERT_EQ(channel->SetBuffer(0, &b), Status::Ok);
  ASSERT_EQ(channel->Start(), Status::Ok);
  RunFor(kTsSlot + kTsSlot / 2);  // slot 0 filled, the hardware on slot 1
  uint64_t n = 0;
  ASSERT_TRUE(DmaSources::ReadPacket(before.Contents().data(), &n));
  before.Clear();
  ASSERT_EQ(channel->SetBuffer(0, &s), Status::Ok);
  RunFor(8 * kTsSlot);  // round to slot 0 again
  ASSERT_TRUE(DmaSources::ReadPacket(shorter.Contents().data(), &n));
  const std::vector<uint8_t> bytes = before.Contents();
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == 0; }));
  DeleteBridge();
}

// Only the video and transport-stream channels take their port off the clock
// line at Start and back at Reset; the VBI channel leaves the shared line to
// the video channel, and the audio inputs leave theirs alone.
TEST_F(DmaChannelTest, OnlyTheVideoAndTransportStreamChannelsSwitchTheirClockLines) {
  Start({.deviceId = 0x7160, .revision = 2});
  auto lines = [&] { return Card().Log().WritesIn(0x13000, 0x13217); };
  const DmaChannelFormat vbi{{8, 1440, 12, 1600, 9, 0}, 0, DmaStreamType::Vbi};
  const DmaChannelFormat audio{{16, 2, 1280, 4, 0, 0}, 0, DmaStreamType::Audio};
  const DmaChannelFormat video{{16, 720, 576, 1440, 0, 0}, 0x07, DmaStreamType::Video};
  ASSERT_EQ(Channel(2)->SetFormat(&vbi), Status::Ok);
  ASSERT_EQ(Channel(10)->SetFormat(&audio), Status::Ok);
  ASSERT_EQ(Channel(0)->SetFormat(&video), Status::Ok);
  ASSERT_EQ(Channel(6)->SetFormat(&kTransportFormat), Status::Ok);
  StartLogging();
  for (uint32_t c : {2u, 10u}) {
    ASSERT_EQ(Channel(c)->Start(), Status::Ok) << c;
    ASSERT_EQ(Channel(c)->Reset(), Status::Ok) << c;
  }
  EXPECT_TRUE(lines().empty());
  ASSERT_EQ(Channel(0)->Start(), Status::Ok);  // line 0, which the VBI channel shares
  EXPECT_EQ(lines(), (std::vector<sim::RegisterAccess>{W(0x1304C, 2), W(0x131F4, 0)}));
  Card().Log().Clear();
  ASSERT_EQ(Channel(0)->Reset(), Status::Ok);
  EXPECT_EQ(lines(),
            (std::vector<sim::RegisterAccess>{W(0x13124, 1), W(0x13014, 1), W(0x1304C, 0), W(0x131F4, 1)}));
  Card().Log().Clear();
  ASSERT_EQ(Channel(6)->Start(), Status::Ok);  // line 2
  EXPECT_EQ(lines(), (std::vector<sim::RegisterAccess>{W(0x13054, 4), W(0x131FC, 0)}));
  DeleteBridge();
}

}  // namespace
