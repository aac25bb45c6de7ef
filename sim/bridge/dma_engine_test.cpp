// The card's DMA half driven register by register on a manual host, over a
// small RAM of the test's own.
#include "sim/bridge/dma_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "sim/bridge/bridge_card.h"
#include "sim/bridge/dma_sources.h"

namespace sim {
namespace {

constexpr uint64_t kPage = 4096;

// Pages of RAM at bus addresses the test picks; anything else is not RAM.
class TestRam {
 public:
  void* Resolve(uint64_t address, uint64_t length) {
    auto it = pages_.find(address & ~(kPage - 1));
    if (it == pages_.end() || (address % kPage) + length > kPage) return nullptr;
    return it->second.data() + address % kPage;
  }
  uint8_t* Add(uint64_t address) { return pages_[address].assign(kPage, 0), pages_[address].data(); }
  uint8_t* At(uint64_t address) { return static_cast<uint8_t*>(Resolve(address, 1)); }

 private:
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

class DmaEngineTest : public ::testing::Test {
 protected:
  DmaEngineTest() {
    host.SetMemory([this](uint64_t a, uint64_t n) { return ram.Resolve(a, n); });
    card = std::make_unique<BridgeCard>(host, CardConfig{.deviceId = 0x7160, .revision = 2});
  }
  // Slot `slot` of MMU sub-block `sub`: a page table at `table` whose entry i
  // maps to the page at pages[i].
  void MapSlot(uint32_t sub, uint32_t slot, uint64_t table, const std::vector<uint64_t>& pages) {
    uint8_t* t = ram.Add(table);
    for (size_t i = 0; i < pages.size(); ++i) {
      uint32_t entry[2] = {uint32_t(pages[i]), uint32_t(pages[i] >> 32)};
      std::memcpy(t + 8 * i, entry, 8);
      ram.Add(pages[i]);
    }
    card->BarWrite(0x9044 + 0x40 * sub + 8 * slot, uint32_t(table));
    card->BarWrite(0x9044 + 0x40 * sub + 8 * slot + 4, uint32_t(table >> 32));
  }
  void LoadMmu(uint32_t sub) {
    card->BarWrite(0x9004 + 4 * sub, 7);
    card->BarWrite(0x9004 + 4 * sub, 7 | MmuUnit::kLoadBit);
  }
  uint32_t Bam(uint32_t channel) { return card->BarRead(0x8000 + 36 * channel); }

  ManualCardHost host;
  TestRam ram;
  std::unique_ptr<BridgeCard> card;
};

// The control word shows the channel busy (enable bits, slot) only while it
// is enabled and its port runs; a stop request or a port that stops leaves it
// idle at slot 0.
TEST_F(DmaEngineTest, BamControlWordIsBusyOnlyWhileEnabledWithItsPortRunning) {
  const uint32_t control = 0x8000 + 36 * 6;
  EXPECT_EQ(Bam(6), 0u);
  card->BarWrite(control, 7);
  EXPECT_TRUE(card->Bam().Enabled(6));
  EXPECT_EQ(Bam(6), 0u);  // the port does not run yet
  card->BarWrite(0x2000, 128 | FgpiUnit::kRunBits);
  EXPECT_EQ(Bam(6), 7u);
  card->Bam().Advance(6);
  card->Bam().Advance(6);
  EXPECT_EQ(Bam(6), 7u | 2 << 3);
  card->BarWrite(control + 4 * 3, 0x12345);  // slot 2's offset keeps 16 bits
  EXPECT_EQ(card->Bam().Offset(6, 2), 0x2345u);
  card->BarWrite(control, 0x40);
  EXPECT_EQ(Bam(6), 0u);
  card->BarWrite(control, 7);
  EXPECT_EQ(Bam(6), 7u);  // back at slot 0
  card->Bam().Advance(6);
  card->BarWrite(0x2000, 128);  // the port stops: idle, its slot back to 0
  EXPECT_EQ(Bam(6), 0u);
  card->BarWrite(0x2000, 128 | FgpiUnit::kRunBits);
  EXPECT_EQ(Bam(6), 7u);  // still enabled: busy again with the port
  card->Bam().Advance(6);
  card->BarWrite(0x2FF0, 1);  // a port reset stops the port too
  EXPECT_EQ(Bam(6), 0u);
  card->BarWrite(0x2000, 128 | FgpiUnit::kRunBits);
  card->Bam().Advance(6);
  card->Bam().SetNeverStops(6, true);
  card->BarWrite(control, 0x40);
  EXPECT_EQ(Bam(6), 7u | 1 << 3);
  card->BarWrite(0x2000, 128);
  EXPECT_EQ(Bam(6), 7u | 1 << 3);
  card->Bam().SetAllOnes(6, true);
  EXPECT_EQ(Bam(6), 0xFFFFFFFFu);
}

// Every channel's BAM follows the port that feeds it; channels 1 and 4 carry
// the second half of a large frame of the video path before them.
TEST_F(DmaEngineTest, EachBamChannelIdlesWhenItsOwnPortStops) {
  struct Case {
    uint32_t channel;
    uint32_t reg;
    uint32_t run;
  };
  const Case cases[] = {{0, 0x0000, 0xC0000000}, {1, 0x0000, 0xC0000000},  {2, 0x0000, 0x0C000000},
                        {3, 0x1000, 0xC0000000}, {4, 0x1000, 0xC0000000},  {5, 0x1000, 0x0C000000},
                        {6, 0x2000, 0x3000},     {7, 0x3000, 0x3000},      {8, 0x4000, 0x3000},
                        {9, 0x5000, 0x3000},     {10, 0x6004, 0x40000000}, {11, 0x7004, 0x40000000}};
  card->BarWrite(0x601C, 16);
  card->BarWrite(0x701C, 16);
  for (const Case& c : cases) card->BarWrite(0x8000 + 36 * c.channel, 7);
  for (const Case& c : cases) {
    card->BarWrite(c.reg, c.run);
    for (const Case& other : cases) {
      const bool fed = other.reg == c.reg && other.run == c.run;
      EXPECT_EQ(Bam(other.channel), fed ? 7u : 0u) << c.channel << " running, BAM " << other.channel;
    }
    card->Bam().Advance(c.channel);
    card->BarWrite(c.reg, 0);
    EXPECT_EQ(Bam(c.channel), 0u) << c.channel;
    EXPECT_EQ(card->Bam().Slot(c.channel), 0u) << c.channel;
  }
}

TEST_F(DmaEngineTest, MmuLoadPulseThenReady) {
  card->BarWrite(0x9044 + 0x40 * 3, 0xABC000);
  EXPECT_EQ(card->Mmu().TableAddress(3, 0), 0u);  // not loaded yet
  card->BarWrite(0x9010, 7);
  EXPECT_EQ(card->BarRead(0x9010), 7u);
  card->BarWrite(0x9010, 0x47);
  EXPECT_EQ(card->BarRead(0x9010), 0xC7u);
  EXPECT_EQ(card->Mmu().TableAddress(3, 0), 0xABC000u);
  card->BarWrite(0x9010, 7);
  EXPECT_EQ(card->BarRead(0x9010) & MmuUnit::kReadyBit, 0u);
  card->Mmu().SetNeverReady(3, true);
  card->BarWrite(0x9010, 0x47);
  EXPECT_EQ(card->BarRead(0x9010), 0x47u);
}

// Transport-stream port 0 (channel 6): four 188-byte lines a slot, each slot
// its own page through MMU sub-block 6.
class TransportPortTest : public DmaEngineTest {
 protected:
  void SetUp() override {
    for (uint32_t k = 0; k < 8; ++k) MapSlot(6, k, 0x100000 + kPage * k, {0x200000 + kPage * k});
    card->BarWrite(0x200C, 4);
    card->BarWrite(0x2010, 188);
    card->BarWrite(0x2014, 188);
    card->BarWrite(0x2004, 6u << 21);
    card->BarWrite(0x8000 + 36 * 6, 7);
    LoadMmu(6);
    card->BarWrite(0x2000, 128 | FgpiUnit::kRunBits);
  }
  static constexpr SimTime kSlot = 4 * 188 * 8 * 1000 / 50;  // ns at 50 Mbit/s
  uint64_t PacketAt(uint32_t slot, uint32_t line) {
    uint64_t n = ~uint64_t{0};
    EXPECT_TRUE(DmaSources::ReadPacket(ram.At(0x200000 + kPage * slot + 188 * line), &n));
    return n;
  }
};

TEST_F(TransportPortTest, FillsOneSlotPerPeriodThenInterrupts) {
  ASSERT_TRUE(card->Dma().Running(6));
  host.Advance(kSlot - 1);
  EXPECT_EQ(card->Msi().Pending(), 0u);
  host.Advance(1);
  EXPECT_EQ(card->Msi().Pending(), uint64_t{1} << 6);
  EXPECT_EQ(Bam(6), 7u | 1 << 3);
  host.Advance(2 * kSlot);
  for (uint32_t slot = 0; slot < 3; ++slot)
    for (uint32_t line = 0; line < 4; ++line) EXPECT_EQ(PacketAt(slot, line), 4 * slot + line);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 3u);
  EXPECT_EQ(card->Dma().FaultCount(), 0u);
}

TEST_F(TransportPortTest, TheBamOffsetShiftsTheBufferInItsPage) {
  card->BarWrite(0x8000 + 36 * 6 + 4, 100);  // slot 0 starts 100 bytes in
  host.Advance(kSlot);
  uint64_t n = 0;
  EXPECT_TRUE(DmaSources::ReadPacket(ram.At(0x200000 + 100), &n));
  EXPECT_EQ(n, 0u);
}

TEST_F(TransportPortTest, WritesOutsideRamAreFaultsAndDropped) {
  MapSlot(6, 1, 0x100000 + kPage, {0x900000});  // a page the table names ...
  LoadMmu(6);
  ram.Add(0x900000);
  host.Advance(kSlot);
  EXPECT_EQ(card->Dma().FaultCount(), 0u);
  card->BarWrite(0x9044 + 0x40 * 6 + 8 * 2, 0x7770000);  // ... slot 2: a table that is not RAM
  LoadMmu(6);
  host.Advance(2 * kSlot);
  EXPECT_EQ(card->Dma().FaultCount(), 4u);  // one per line
  EXPECT_EQ(card->Dma().Faults().front().channel, 6u);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 3u);
}

TEST_F(TransportPortTest, StopsWithThePortTheBamOrTheCard) {
  card->BarWrite(0x2000, 128);
  EXPECT_FALSE(card->Dma().Running(6));
  host.Advance(10 * kSlot);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 0u);
  card->BarWrite(0x2000, 128 | FgpiUnit::kRunBits);
  card->BarWrite(0x8000 + 36 * 6, 0x40);
  EXPECT_FALSE(card->Dma().Running(6));
  card->BarWrite(0x8000 + 36 * 6, 7);
  host.Advance(kSlot);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 1u);
  card->SurpriseRemove();
  host.Advance(10 * kSlot);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 1u);
}

TEST_F(TransportPortTest, AStalledPortNeitherFillsNorInterrupts) {
  card->Dma().SetStalled(6, true);
  host.Advance(10 * kSlot);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 0u);
  EXPECT_EQ(card->Msi().Pending(), 0u);
  card->Dma().SetStalled(6, false);
  host.Advance(kSlot);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 1u);
}

TEST_F(TransportPortTest, MmuNeverReadyMeansNoTransfer) {
  card->Mmu().SetNeverReady(6, true);
  LoadMmu(6);
  host.Advance(10 * kSlot);
  EXPECT_EQ(card->Dma().SlotsFilled(6), 0u);
}

// Video port 0 (channel 0), one field a slot, fields interleaved: 3 lines of
// 8 pixels, the second field one line (32 bytes) down.
class VideoPortTest : public DmaEngineTest {
 protected:
  void SetUp() override {
    for (uint32_t k = 0; k < 8; ++k) MapSlot(0, k, 0x100000 + kPage * k, {0x200000 + kPage * k});
    card->BarWrite(0x0304, (8u << 16) | 3);
    card->BarWrite(0x0340, 0);
    card->BarWrite(0x0344, 64);
    card->BarWrite(0x0354, 32);
    card->BarWrite(0x8000, 7);
    LoadMmu(0);
    card->BarWrite(0x0000, 0xD0000000);
  }
  bool LineIs(uint32_t slot, uint32_t offset, uint32_t frame, uint32_t field, uint32_t line) {
    return DmaSources::IsLine(ram.At(0x200000 + kPage * slot + offset), 16, frame, field, line);
  }
  static constexpr SimTime kField = 20'000'000;
};

TEST_F(VideoPortTest, FieldsAlternateBasesAndTheStatusShowsTheField) {
  EXPECT_NE(card->BarRead(0x0FE0) & VipUnit::kVideoFirstField, 0u);
  host.Advance(kField);
  EXPECT_EQ(card->BarRead(0x0FE0) & VipUnit::kVideoFirstField, 0u);
  host.Advance(kField);
  for (uint32_t l = 0; l < 3; ++l) {
    EXPECT_TRUE(LineIs(0, 64 * l, 0, 0, l)) << l;
    EXPECT_TRUE(LineIs(1, 32 + 64 * l, 0, 1, l)) << l;
  }
  EXPECT_EQ(card->Msi().Pending(), 1u);
}

TEST_F(VideoPortTest, APhaseFlipLosesAFieldAndRaisesThePortEvent) {
  host.Advance(kField);  // slot 0: field 0 of frame 0
  card->Dma().FlipFieldPhase(0);
  EXPECT_EQ(card->BarRead(0x0FE0) & VipUnit::kEventBits, VipUnit::kEventBits);
  EXPECT_NE(card->BarRead(0x0FE0) & VipUnit::kVideoFirstField, 0u);  // slot 1 now takes a first field
  host.Advance(kField);
  EXPECT_TRUE(LineIs(1, 0, 1, 0, 0));
  card->BarWrite(0x0FE8, VipUnit::kEventBits);
  EXPECT_EQ(card->BarRead(0x0FE0) & VipUnit::kEventBits, 0u);
}

TEST_F(VideoPortTest, AFrameOverTwoMegabytesRunsIntoTheNextSubBlock) {
  MapSlot(0, 0, 0x100000, {});
  uint32_t entry[2] = {0x300000, 0};
  std::memcpy(ram.At(0x100000) + 8 * 511, entry, 8);
  ram.Add(0x300000);
  MapSlot(1, 0, 0x180000, {0x400000});
  LoadMmu(0);
  LoadMmu(1);
  card->BarWrite(0x0340, 0x1FF000);
  card->BarWrite(0x0344, 4096);
  card->BarWrite(0x0304, (8u << 16) | 2);
  host.Advance(kField);
  EXPECT_TRUE(DmaSources::IsLine(ram.At(0x300000), 16, 0, 0, 0));
  EXPECT_TRUE(DmaSources::IsLine(ram.At(0x400000), 16, 0, 0, 1));
  EXPECT_EQ(card->Dma().FaultCount(), 0u);
}

TEST_F(DmaEngineTest, AudioFramesCarryARunningCounter) {
  for (uint32_t k = 0; k < 8; ++k) MapSlot(10, k, 0x100000 + kPage * k, {0x200000 + kPage * k});
  card->BarWrite(0x6014, 10u << 21);
  card->BarWrite(0x601C, 16);  // stereo frames
  card->BarWrite(0x8000 + 36 * 10, 7);
  LoadMmu(10);
  card->BarWrite(0x6004, 0x30000000 | AiUnit::kRunBit);
  host.Advance(2 * 16 * 1'000'000'000ull / 48000 + 1);
  EXPECT_EQ(card->Dma().SlotsFilled(10), 2u);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(DmaSources::AudioFrame(ram.At(0x200000 + 4 * i)), i);
    EXPECT_EQ(DmaSources::AudioFrame(ram.At(0x201000 + 4 * i)), 16 + i);
  }
}

}  // namespace
}  // namespace sim
