#include "driver/bridge/bridge_device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/testing/bridge_test_fixture.h"
#include "sim/chips/i2c_register_chip.h"
#include "sim/chips/phi_logger.h"
#include "sim/chips/spi_flash.h"

namespace {

using sim::R;
using sim::W;

// The I2C controller set-up of a full bus reset at a speed code.
std::vector<sim::RegisterAccess> FullReset(uint32_t base, uint32_t t0, uint32_t t1, uint32_t t2) {
  return {W(base + 0x00C, 0xCC),   W(base + 0xFD8, 0x1FFF), W(base + 0xFE8, 0x1FFF), W(base + 0x00C, 0xC1),
          W(base + 0x00C, 0xC0),   W(base + 0x00C, 0x80),   W(base + 0x00C, 0x00),   W(base + 0x00C, 0x80),
          W(base + 0x00C, 0xC0),   W(base + 0x010, t0),     W(base + 0x014, t1),     W(base + 0x028, t2),
          W(base + 0xFD8, 0x1FFF), W(base + 0xFE8, 0x1FFF), W(base + 0xFDC, 0xC7)};
}

// The MMU writes of a channel's page-table set-up: sub-block control 7, then
// the bus address of each slot's page table (the video channels program
// their second sub-block alongside, slot by slot).
std::vector<sim::RegisterAccess> MmuSetUpWrites(CBridgeDevice& bridge, uint32_t c) {
  CDmaChannel* channel = bridge.Channel(c);
  const bool video = c == 0 || c == 3;
  std::vector<sim::RegisterAccess> out = {W(0x9004 + 4 * c, 7)};
  if (video) out.push_back(W(0x9004 + 4 * (c + 1), 7));
  auto address = [&](uint32_t page) {
    DmaPhysicalAddress a{};
    channel->Page(page)->GetPhysicalAddress(&a);
    return a;
  };
  for (uint32_t k = 0; k < 8; ++k) {
    DmaPhysicalAddress a = address(k);
    out.push_back(W(0x9044 + 0x40 * c + 8 * k, a.low));
    out.push_back(W(0x9044 + 0x40 * c + 8 * k + 4, a.high));
    if (video) {
      DmaPhysicalAddress b = address(10 + k);
      out.push_back(W(0x9044 + 0x40 * (c + 1) + 8 * k, b.low));
      out.push_back(W(0x9044 + 0x40 * (c + 1) + 8 * k + 4, b.high));
    }
  }
  return out;
}

class BridgeConstructionTest : public BridgeOnCard {};

TEST_F(BridgeConstructionTest, Saa7160RevisionZeroSetsUpInOrder) {
  Build({.deviceId = 0x7160, .revision = 0}, 1);
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  EXPECT_EQ(bridge->Revision(), 0u);
  EXPECT_EQ(bridge->GetInterfaceVersion(), 4u);
  const auto& log = card->Log().Entries();
  // Clock set-up, the revision probe (which does not stick on this silicon),
  // the unit resets, both buses at the asked speed, then the MMU.
  EXPECT_TRUE(InOrder(log, {W(0x130F8, 1), W(0x13114, 1), R(0x12010, 0), W(0x12010, 0x10000000),
                            W(0x12010, 0x10000000), R(0x12010, 0), W(0x12010, 0), W(0x14000, 22),
                            W(0xAFF0, 1), W(0x9FF0, 1), W(0x8FF0, 1), W(0x9000, 20)}));
  // Both buses were reset at code 0 when the masters were made, then at code 1.
  auto bus0 = FullReset(0xC000, 0x1A, 0x21, 0x19);
  auto bus1 = FullReset(0xB000, 0x1A, 0x21, 0x19);
  EXPECT_TRUE(InOrder(log, bus0));
  EXPECT_TRUE(InOrder(log, bus1));
  // Revision 0: SERR enable cleared in the command register while the units
  // are set up, and set again once the DMA channels wrote their page-table
  // addresses; 0x58 bit 1 cleared.
  EXPECT_EQ(ConfigDword(0x04) & 0x100, 0x100u);
  EXPECT_EQ(ConfigDword(0x58) & 2, 0u);
  // The dispatcher set every vector to its default trigger.
  EXPECT_EQ(card->Msi().Config(48), 0x01000000u);
  EXPECT_EQ(card->I2c(0xC000).Peek(0), 0u);
}

TEST_F(BridgeConstructionTest, RevisionProbeThatSticksRaisesToTwo) {
  Build({.deviceId = 0x7160, .revision = 0, .revisionBitLatches = true});
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  EXPECT_EQ(bridge->Revision(), 2u);
  EXPECT_EQ(bridge->Greg()->Revision(), 2u);
  EXPECT_EQ(bridge->PhiMaster()->Revision(), 2u);
  EXPECT_EQ(card->BarRead(0x12010), 0u);  // the kept value went back
}

TEST_F(BridgeConstructionTest, RevisionTwoSkipsProbeAndPciBits) {
  Build({.deviceId = 0x7160, .revision = 2});
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  EXPECT_TRUE(card->Log().ValuesWritten(0x12010).empty());
  EXPECT_EQ(ConfigDword(0x58) & 2, 2u);
}

struct Identity {
  uint16_t deviceId;
  uint8_t revision;
  bool probeLatches;
  uint32_t finalRevision;
  bool probed;        // the revision probe ran
  bool pciBits;       // revision 0/1 PCI control bits cleared
  uint32_t bus0Base;  // controller of I2C bus 0
};

class BridgeIdentityTest : public BridgeOnCard, public ::testing::WithParamInterface<Identity> {};

TEST_P(BridgeIdentityTest, RevisionDecidesProbePciBitsAndBusOrder) {
  const Identity& id = GetParam();
  Build({.deviceId = id.deviceId, .revision = id.revision, .revisionBitLatches = id.probeLatches});
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  EXPECT_EQ(bridge->Revision(), id.finalRevision);
  EXPECT_EQ(card->Log().ValuesWritten(0x12010).size(), id.probed ? 3u : 0u);
  EXPECT_EQ((ConfigDword(0x58) & 2) == 0, id.pciBits);
  EXPECT_EQ(bridge->I2cMaster(0)->Block()->Base(), id.bus0Base);
  // The general registers keep 0x12028 over a suspend from revision 2 on.
  EXPECT_EQ(bridge->Greg()->Revision(), bridge->NormalisedRevision());
  // Every channel but 1 and 4 (the video channels' second halves) has its
  // object; the transport-stream ports take video from revision 2 on.
  const uint32_t expectedTypes[12] = {2, 0, 4, 2, 0, 4, 24, 24, 24, 24, 1, 1};
  for (uint32_t c = 0; c < 12; ++c) {
    IDmaChannel* channel = bridge->Channel(c);
    ASSERT_EQ(channel != nullptr, expectedTypes[c] != 0) << c;
    if (!channel) continue;
    uint32_t types = 0;
    ASSERT_EQ(channel->GetStreamTypes(&types), Status::Ok);
    EXPECT_EQ(types, expectedTypes[c] | (c >= 6 && c <= 9 && id.finalRevision > 1 ? 2u : 0u)) << c;
    DmaBufferLayout layout{};
    const uint32_t own = expectedTypes[c] & ~(expectedTypes[c] - 1);
    EXPECT_EQ(channel->GetBufferLayout(own, 0x03, &layout), Status::Ok) << c;
    EXPECT_EQ(layout.vector, c);
  }
  DmaBufferLayout layout{};
  EXPECT_EQ(bridge->Channel(6)->GetBufferLayout(DmaStreamType::Video, 0x07, &layout),
            id.finalRevision > 1 ? Status::Ok : Status::BadArgument);
  EXPECT_EQ(bridge->Channel(0)->GetBufferLayout(DmaStreamType::Video, 0x07, &layout), Status::Ok);
  EXPECT_EQ(layout.slots, 4u);
  EXPECT_EQ(bridge->Channel(0)->GetBufferLayout(DmaStreamType::Video, 0x01, &layout), Status::NotSupported);
}

INSTANTIATE_TEST_SUITE_P(Identities, BridgeIdentityTest,
                         ::testing::Values(Identity{0x7160, 0, false, 0, true, true, 0xC000},
                                           Identity{0x7160, 1, false, 1, true, true, 0xC000},
                                           Identity{0x7160, 1, true, 2, true, true, 0xC000},
                                           Identity{0x7160, 2, true, 2, false, false, 0xC000},
                                           Identity{0x7160, 4, false, 4, false, false, 0xB000},
                                           Identity{0x7161, 0, true, 0, false, true, 0xC000},
                                           Identity{0x7162, 1, false, 1, false, true, 0xC000},
                                           Identity{0x7162, 5, false, 5, false, false, 0xB000}));

struct GpioBringUp {
  uint16_t deviceId;
  uint32_t direction;
  uint32_t outputs;
};

class BridgeGpioBringUpTest : public BridgeOnCard, public ::testing::WithParamInterface<GpioBringUp> {};

TEST_P(BridgeGpioBringUpTest, DrivesTheBoardPins) {
  Build({.deviceId = GetParam().deviceId, .revision = 3});
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  EXPECT_TRUE(InOrder(card->Log().Entries(), {W(0xE00C, GetParam().direction), W(0xE004, 0),
                                              W(0xE004, GetParam().outputs), W(0x9000, 20)}));
  // No speed change: each bus saw only the reset of its master's construction.
  EXPECT_EQ(card->Log().ValuesWritten(0xB010).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Devices, BridgeGpioBringUpTest,
                         ::testing::Values(GpioBringUp{0x7161, 0xFEFFFFFF, 0x01000000},
                                           GpioBringUp{0x7162, 0xFCFFFFFF, 0x03000000}));

TEST_F(BridgeConstructionTest, PciControlBitsOnlyOnRevisionsZeroAndOne) {
  Build({.deviceId = 0x7160, .revision = 1});
  bridge->SetPciControlBits(true);
  EXPECT_EQ(ConfigDword(0x04) & 0x100, 0x100u);
  EXPECT_EQ(ConfigDword(0x58) & 2, 0u);
  bridge->SetPciControlBits(false);
  EXPECT_EQ(ConfigDword(0x04) & 0x100, 0u);
  EXPECT_EQ(ConfigDword(0x04) & 0x6, 0x6u);  // the other command bits stay
  Build({.deviceId = 0x7160, .revision = 2});
  bridge->SetPciControlBits(true);
  EXPECT_EQ(ConfigDword(0x04) & 0x100, 0u);
  EXPECT_EQ(ConfigDword(0x58) & 2, 2u);
}

TEST_F(BridgeConstructionTest, UnknownDeviceFailsAfterBuildingTheBlocks) {
  Build({.deviceId = 0x7163, .revision = 1});
  EXPECT_EQ(bridge->GetInitStatus(), Status::NotInitialised);
  EXPECT_FALSE(card->Log().ValuesWritten(0x14000).empty());
  EXPECT_TRUE(card->Log().ValuesWritten(0x9000).empty());
  IRegisterDevice* handle = nullptr;
  uint8_t address = 0xA0;
  EXPECT_EQ(bridge->CreateBusLayer(1, &address, 1, &handle, nullptr), Status::NotInitialised);
  EXPECT_EQ(bridge->GetInterfaceVersion(), Status::NotInitialised);
  EXPECT_EQ(bridge->SetPowerState(2), Status::NotInitialised);
}

// Every allocation construction makes, failed in turn. A register a block
// could not allocate fails the bridge (17), a DMA channel object that cannot
// be allocated gives 12, any other missing object, lock or delay of the
// bridge's own 17. The clock, a bus master, the GPIO object, the dispatcher or
// a DMA channel that failed its own set-up leaves the bridge usable: that
// object refuses its calls, and a suspend and resume, transfers on both I2C
// buses and a stream on every channel run without harm (a master without its
// lock stays failed across the resume). A clock that never read its dividers
// writes none back when it goes. Nothing is left behind.
TEST_F(BridgeConstructionTest, EveryFailedAllocationFailsTheBridgeOrTheObjectThatMadeIt) {
  card = std::make_unique<sim::BridgeCard>(host, sim::CardConfig{});
  bar = std::make_unique<CSimBarAccess>(*card);
  pciConfig = std::make_unique<CSimConfigAccess>(*card);
  BridgePciIdentity identity{0x7160, 1};
  const size_t before = World().Leftovers().poolBlocks;
  std::unique_ptr<CBridgeDevice> counted(
      new CBridgeDevice(&identity, services, bar.get(), pciConfig.get(), 0));
  const size_t allocations = World().Leftovers().poolBlocks - before;
  counted.reset();
  ASSERT_GT(allocations, 200u);
  const uint32_t channels[] = {0, 2, 3, 5, 6, 7, 8, 9, 10, 11};
  uint32_t usable = 0;
  for (uint32_t n = 1; n <= allocations; ++n) {
    World().FailNth(KernelFault::Pool, n);
    std::unique_ptr<CBridgeDevice> b(new CBridgeDevice(&identity, services, bar.get(), pciConfig.get(), 0));
    World().ClearFaults();
    if (!b) continue;  // the bridge object itself
    const DrvStatus status = b->GetInitStatus();
    if (status == Status::NoMemory) {
      bool missing = false;
      for (uint32_t c : channels) missing = missing || !b->Channel(c);
      EXPECT_TRUE(missing) << "allocation " << n;
    } else if (status != Status::Ok) {
      EXPECT_EQ(status, Status::NotInitialised) << "allocation " << n;
    } else {
      ++usable;
      CMsiDispatcher* dispatcher = nullptr;
      ASSERT_EQ(b->GetMsiDispatcher(&dispatcher), Status::Ok);
      bool failedObject = b->Clock()->Status() != Status::Ok || b->Gpio()->Status() != Status::Ok ||
                          b->SpiMaster()->Status() != Status::Ok || b->PhiMaster()->Status() != Status::Ok ||
                          b->I2cMaster(0)->Status() != Status::Ok ||
                          b->I2cMaster(1)->Status() != Status::Ok || dispatcher->Status() != Status::Ok;
      for (uint32_t c : channels) failedObject = failedObject || b->Channel(c)->Status() != Status::Ok;
      EXPECT_TRUE(failedObject) << "allocation " << n;
      EXPECT_EQ(b->SetPowerState(2), Status::Ok) << "allocation " << n;
      EXPECT_EQ(b->SetPowerState(0), Status::Ok) << "allocation " << n;
      for (uint32_t bus : {0u, 1u}) {
        const DrvStatus master = b->I2cMaster(bus)->Status();
        uint8_t address = 0x42;
        IRegisterDevice* handle = nullptr;
        if (b->CreateBusLayer(bus, &address, 1, &handle, nullptr) != Status::Ok) continue;
        uint8_t sub = 0, data = 0;
        const DrvStatus read = handle->Read(&sub, 1, &data, 1);
        if (master != Status::Ok) {
          EXPECT_EQ(read, master) << "allocation " << n;
        }
        delete handle;
      }
      for (uint32_t c : channels) {
        CDmaStream* stream = nullptr;
        ASSERT_EQ(b->OpenDmaStream(c, &stream), Status::Ok) << "allocation " << n;
        if (b->Channel(c)->Status() != Status::Ok) {
          EXPECT_NE(stream->Status(), Status::Ok) << "allocation " << n;
        }
        EXPECT_EQ(b->CloseDmaStream(stream), Status::Ok);
      }
      const bool clockFailed = b->Clock()->Status() != Status::Ok;
      card->Log().Clear();
      b.reset();
      if (clockFailed) {
        EXPECT_TRUE(card->Log().WritesIn(0x13218, 0x13218 + 4 * 13).empty()) << "allocation " << n;
      }
    }
    b.reset();
    ASSERT_EQ(World().Leftovers().poolBlocks, before) << "allocation " << n;
  }
  EXPECT_GT(usable, 0u);
}

TEST_F(BridgeConstructionTest, RevisionFourSwapsTheI2cBlocks) {
  Build({.deviceId = 0x7160, .revision = 4});
  EXPECT_EQ(bridge->I2cMaster(0)->Block()->Base(), 0xB000u);
  EXPECT_EQ(bridge->I2cMaster(1)->Block()->Base(), 0xC000u);
  Build({.deviceId = 0x7160, .revision = 3});
  EXPECT_EQ(bridge->I2cMaster(0)->Block()->Base(), 0xC000u);
}

TEST_F(BridgeConstructionTest, MissingAccessorFails) {
  card = std::make_unique<sim::BridgeCard>(host, sim::CardConfig{});
  bar = std::make_unique<CSimBarAccess>(*card);
  BridgePciIdentity identity{0x7160, 1};
  CBridgeDevice noConfig(&identity, services, bar.get(), nullptr, 0);
  EXPECT_EQ(noConfig.GetInitStatus(), Status::NotInitialised);
  IRegisterDevice* access = nullptr;
  EXPECT_EQ(noConfig.GetRegisterAccess(&access), Status::Ok);  // answers even on a failed bridge
  EXPECT_EQ(noConfig.GetRegisterAccess(nullptr), Status::NotInitialised);
}

TEST_F(BridgeConstructionTest, SmallOperations) {
  Build({.deviceId = 0x7160, .revision = 1});
  uint32_t board[2] = {0xA, 0xB};
  card->Log().Clear();
  EXPECT_EQ(bridge->WriteBoardRegisters(board, 8), Status::Ok);
  EXPECT_EQ(card->Log().Entries(), (std::vector<sim::RegisterAccess>{W(0x12014, 0xB), W(0x12010, 0xA)}));
  EXPECT_EQ(bridge->WriteBoardRegisters(board, 4), Status::BadArgument);
  EXPECT_EQ(bridge->WriteGregRegister(0x55), Status::Ok);
  uint32_t value = 0;
  EXPECT_EQ(bridge->ReadGregRegister(&value), Status::Ok);
  EXPECT_EQ(value, 0x55u);
  EXPECT_EQ(bridge->ReadGregRegister(nullptr), Status::BadArgument);
  IGpio* gpio = nullptr;
  EXPECT_EQ(bridge->CreateGpioLayer(&gpio), Status::Ok);
  EXPECT_EQ(gpio, bridge->Gpio());
  EXPECT_EQ(bridge->DestroyGpioLayer(gpio), Status::Ok);
  EXPECT_EQ(bridge->DestroyGpioLayer(nullptr), Status::BadArgument);
  CMsiDispatcher* dispatcher = nullptr;
  EXPECT_EQ(bridge->GetMsiDispatcher(&dispatcher), Status::Ok);
  EXPECT_NE(dispatcher, nullptr);
  CDmaStream* stream = nullptr;
  EXPECT_EQ(bridge->OpenDmaStream(1, &stream), Status::NotInitialised);  // no channel object on 1
  EXPECT_EQ(bridge->OpenDmaStream(12, &stream), Status::BadArgument);
  EXPECT_EQ(bridge->CloseDmaStream(reinterpret_cast<CDmaStream*>(&value)), Status::NotFound);
  EXPECT_EQ(bridge->Open(nullptr), Status::Ok);
  EXPECT_EQ(bridge->Close(), Status::Ok);
}

// The board record comes out of the EEPROM description at any byte offset.
TEST_F(BridgeConstructionTest, BoardRecordAtAnUnalignedAddress) {
  Build({.deviceId = 0x7160, .revision = 1});
  alignas(4) uint8_t bytes[12] = {};
  const uint32_t record[2] = {0x01020304, 0xA0B0C0D0};
  std::memcpy(bytes + 1, record, 8);
  card->Log().Clear();
  EXPECT_EQ(bridge->WriteBoardRegisters(bytes + 1, 8), Status::Ok);
  EXPECT_EQ(card->Log().Entries(),
            (std::vector<sim::RegisterAccess>{W(0x12014, 0xA0B0C0D0), W(0x12010, 0x01020304)}));
}

TEST_F(BridgeConstructionTest, CreateBusLayerArguments) {
  Build({.deviceId = 0x7160, .revision = 1});
  IRegisterDevice* handle = reinterpret_cast<IRegisterDevice*>(1);
  uint8_t descriptor[24] = {0xA0};
  EXPECT_EQ(bridge->CreateBusLayer(0, descriptor, 2, &handle, nullptr), Status::BadArgument);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(bridge->CreateBusLayer(0, descriptor, 0, &handle, nullptr), Status::BadArgument);
  EXPECT_EQ(bridge->CreateBusLayer(0, nullptr, 1, &handle, nullptr), Status::BadArgument);
  EXPECT_EQ(bridge->CreateBusLayer(4, descriptor, 1, &handle, nullptr), Status::NotSupported);
  EXPECT_EQ(bridge->CreateBusLayer(3, descriptor, 19, &handle, nullptr), Status::BadArgument);
  descriptor[0] = 0;
  EXPECT_EQ(bridge->CreateBusLayer(1, descriptor, 1, &handle, nullptr), Status::NotInitialised);
  // A tagged SPI descriptor whose length is not 9 + both command lengths.
  const uint8_t serial[] = {9, 1, 1, 0, 0, 29, 10, 1, 2, 3, 6, 2};
  EXPECT_EQ(bridge->CreateBusLayer(2, serial, 11, &handle, nullptr), Status::NotInitialised);
  EXPECT_EQ(bridge->CreateBusLayer(2, serial, 8, &handle, nullptr), Status::NotInitialised);
  ASSERT_EQ(bridge->CreateBusLayer(2, serial, 12, &handle, nullptr), Status::Ok);
  delete handle;
}

// --- Power ----------------------------------------------------------------------------

class BridgePowerTest : public BridgeOnCard {
 protected:
  struct Handler : IMsiHandler {
    DrvStatus OnInterrupt() override { return 0; }
    DrvStatus OnDeferred() override { return 0; }
  };

  void SetUp() override {
    BridgeOnCard::SetUp();
    Build({.deviceId = 0x7160, .revision = 2});
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    CMsiDispatcher* dispatcher = nullptr;
    bridge->GetMsiDispatcher(&dispatcher);
    ASSERT_EQ(dispatcher->RegisterHandler(40, 0, &handler), Status::Ok);
    ASSERT_EQ(dispatcher->RegisterHandler(3, 1, &handler), Status::Ok);
    Program(0x11);
  }
  void TearDown() override {
    CMsiDispatcher* dispatcher = nullptr;
    bridge->GetMsiDispatcher(&dispatcher);
    dispatcher->UnregisterHandler(&handler);
    BridgeOnCard::TearDown();
  }
  // Unit state the suspend must keep.
  void Program(uint32_t seed) {
    bridge->Gpio()->WriteControlMasked(0xFF, seed);
    bridge->Gpio()->WriteOutputsMasked(0xFF00, seed << 8);
    bridge->Gpio()->WriteSelectMasked(0xFF0000, seed << 16);
    for (uint32_t i = 0; i <= 10; ++i) bridge->Greg()->At(0x12000 + 4 * i).Write(seed + i);
  }
  void ExpectProgrammed(uint32_t seed) {
    EXPECT_EQ(card->Gpio().Direction() & 0xFF, seed);
    EXPECT_EQ(card->Gpio().Outputs() & 0xFF00, seed << 8);
    EXPECT_EQ(card->Gpio().Select() & 0xFF0000, seed << 16);
    for (uint32_t i = 0; i <= 10; ++i) EXPECT_EQ(card->BarRead(0x12000 + 4 * i), seed + i) << i;
    EXPECT_EQ(card->Msi().Config(40), 0x02000000u);
    EXPECT_EQ(card->Msi().Enabled(), (uint64_t{1} << 40) | (1u << 3));
    EXPECT_EQ(card->BarRead(0x14000), 22u);
    EXPECT_EQ(card->BarRead(0x9000), 20u);
  }
  // What a trip through D3hot does to the card: every register lost.
  void LoseCardState() {
    SetDevicePowerState(3);
    SetDevicePowerState(0);
    ASSERT_EQ(card->Gpio().Direction(), 0xFFFFFFFFu);
  }

  Handler handler;
};

TEST_F(BridgePowerTest, FirstSuspendSavesEveryUnit) {
  // Straight from 0: the units never saw state 1, and must still save.
  ASSERT_EQ(bridge->SetPowerState(3), Status::Ok);
  LoseCardState();
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  ExpectProgrammed(0x11);
  EXPECT_EQ(bridge->PowerState(), 0u);
}

struct PowerPath {
  std::vector<uint32_t> down;
  std::vector<uint32_t> up;
};

class BridgePowerPathTest : public BridgePowerTest, public ::testing::WithParamInterface<PowerPath> {};

TEST_P(BridgePowerPathTest, RestoresWhatWasSavedLast) {
  // A first round trip, then new values, then the path under test.
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  LoseCardState();
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  Program(0x22);
  for (uint32_t s : GetParam().down) ASSERT_EQ(bridge->SetPowerState(s), Status::Ok);
  LoseCardState();
  for (uint32_t s : GetParam().up) ASSERT_EQ(bridge->SetPowerState(s), Status::Ok);
  ExpectProgrammed(0x22);
  EXPECT_EQ(bridge->PowerState(), GetParam().up.back());
}

INSTANTIATE_TEST_SUITE_P(Paths, BridgePowerPathTest,
                         ::testing::Values(PowerPath{{2}, {0}}, PowerPath{{3}, {0}}, PowerPath{{2}, {1}},
                                           PowerPath{{3}, {1}}, PowerPath{{2, 3}, {0}},
                                           PowerPath{{3}, {1, 0}},
                                           // 3 from 1 must save too: 1 is a powered state.
                                           PowerPath{{1, 3}, {0}}, PowerPath{{1, 2}, {0}}));

TEST_F(BridgePowerTest, RepeatedRequestsDoNothingMore) {
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  card->Log().Clear();
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  ASSERT_EQ(bridge->SetPowerState(3), Status::Ok);
  EXPECT_TRUE(card->Log().Entries().empty());
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  card->Log().Clear();
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  ASSERT_EQ(bridge->SetPowerState(1), Status::Ok);
  EXPECT_TRUE(card->Log().Entries().empty());
  EXPECT_EQ(bridge->SetPowerState(4), Status::NotSupported);
}

TEST_F(BridgePowerTest, ResumeResetsBusesAndUnits) {
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  card->Log().Clear();
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  const auto& log = card->Log().Entries();
  EXPECT_TRUE(InOrder(
      log, {W(0x14000, 22), W(0xEFF0, 1), W(0xC00C, 0xCC), W(0xC00C, 0xC1), W(0xB00C, 0xCC), W(0xB00C, 0xC1),
            W(0xFFF0, 1), W(0x9FF0, 1), W(0x8FF0, 1), W(0x9000, 20), W(0x12000, 0x11), W(0xAFF0, 1)}));
  // The bus resets of a resume are not full ones.
  EXPECT_TRUE(card->Log().ValuesWritten(0xB00C) == (std::vector<uint32_t>{0xCC, 0xC1}));
}

// Register accesses compared by kind and offset, and by value for writes (what
// a read returns is the card's business).
std::vector<sim::RegisterAccess> Shape(std::vector<sim::RegisterAccess> log) {
  for (auto& e : log)
    if (e.kind == sim::RegisterAccess::Kind::Read) e.value = 0;
  return log;
}

void AddChannelClockLines(std::vector<sim::RegisterAccess>& out) {
  for (uint32_t first : {0x13124u, 0x13014u, 0x1304Cu, 0x131F4u})
    for (uint32_t k = 0; k < 8; ++k) out.push_back(W(first + 4 * k, first == 0x1304C ? 0 : 1));
}

constexpr uint32_t kClockInitRegisters[10] = {0x130F8, 0x130EC, 0x130F0, 0x130F4, 0x13118,
                                              0x13120, 0x130FC, 0x1310C, 0x13104, 0x13114};

// The first suspend, straight from 0: channel clocks on, general registers
// (with 0x12028 on revision 2), GPIO words, dispatcher words. Nothing resumed
// the clock unit before, so it parks nothing.
TEST_F(BridgePowerTest, SuspendTouchesTheUnitsInOrder) {
  card->Log().Clear();
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  std::vector<sim::RegisterAccess> expected;
  AddChannelClockLines(expected);
  for (uint32_t i = 0; i <= 10; ++i) expected.push_back(R(0x12000 + 4 * i, 0));
  for (uint32_t a : {0xE00Cu, 0xE004u, 0xE008u}) expected.push_back(R(a, 0));
  expected.push_back(R(0xAFD8, 0));
  expected.push_back(R(0xAFDC, 0));
  for (uint32_t v = 0; v < 49; ++v) expected.push_back(R(0xA008 + 4 * v, 0));
  EXPECT_TRUE(SameAccesses(Shape(card->Log().Entries()), expected));
}

// The resume: control, clocks (with the kept divider settings), GPIO reset and
// words, bus resets that are not full (bus 0 first), PHI reset, MMU and BAM,
// general registers, dispatcher reset and restore.
TEST_F(BridgePowerTest, ResumeTouchesTheUnitsInOrder) {
  ASSERT_EQ(bridge->SetPowerState(2), Status::Ok);
  card->Log().Clear();
  ASSERT_EQ(bridge->SetPowerState(1), Status::Ok);
  std::vector<sim::RegisterAccess> expected = {W(0x14000, 22)};
  for (uint32_t a : kClockInitRegisters) expected.push_back(W(a, 1));
  AddChannelClockLines(expected);
  // Every divider rewritten is parked at 10 (d 1, e 250): the serial and PHI
  // masters park 2 and 4, the DMA channels the others while no format runs.
  for (uint32_t d : {4u, 2u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u})
    expected.push_back(W(0x13218 + 4 * d, 0x7FFCDu));
  for (auto a : {W(0xEFF0, 1), R(0xEFF0, 0), R(0xEFF0, 0), W(0xE008, 0x110000), W(0xE004, 0x1100),
                 W(0xE00C, 0xFFFFFF11)})
    expected.push_back(a);
  for (uint32_t b : {0xC000u, 0xB000u})
    for (auto a :
         {R(b + 0x008, 0), W(b + 0x00C, 0xCC), W(b + 0xFD8, 0x1FFF), W(b + 0xFE8, 0x1FFF), W(b + 0x00C, 0xC1),
          R(b + 0x00C, 0), R(b + 0x00C, 0), W(b + 0x010, 0x68), W(b + 0x014, 0x87), W(b + 0x028, 0x60),
          W(b + 0xFD8, 0x1FFF), W(b + 0xFE8, 0x1FFF), W(b + 0xFDC, 0xC7), R(b + 0xFE4, 0), R(b + 0x008, 0)})
      expected.push_back(a);
  for (auto a : {W(0xFFF0, 1), W(0x9FF0, 1), W(0x8FF0, 1), W(0x9000, 20)}) expected.push_back(a);
  for (uint32_t i = 0; i <= 10; ++i) expected.push_back(W(0x12000 + 4 * i, 0x11 + i));
  for (auto a : {W(0xAFF0, 1), R(0xAFF0, 0), R(0xAFF0, 0), W(0xA000, 0), W(0xA004, 1)}) expected.push_back(a);
  for (uint32_t v = 0; v < 49; ++v)
    expected.push_back(W(0xA008 + 4 * v, v == 40 ? 0x02000000u : 0x01000000u));
  for (auto a : {R(0xAFC0, 0), R(0xAFC4, 0), W(0xAFE8, 1u << 3), W(0xAFEC, 1u << 8)}) expected.push_back(a);
  // The DMA channels, video first: with no format their port clocks stay
  // parked, the video ports are reset, and each channel's page-table
  // addresses go back into the MMU.
  for (uint32_t c : {0u, 3u, 2u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    if (c == 0 || c == 3) expected.push_back(W(0x1000 * (c / 3), 0x10000));
    for (const auto& w : MmuSetUpWrites(*bridge, c)) expected.push_back(w);
  }
  EXPECT_TRUE(SameAccesses(Shape(card->Log().Entries()), expected));
}

// After a trip through D3hot the buses come back as the driver left them:
// the I2C masters at their speed, the serial master and the PHI slot
// reprogrammed on their next transfer.
TEST_F(BridgeOnCard, BusesWorkAgainAfterTheCardLostItsState) {
  Build({.deviceId = 0x7160, .revision = 2}, 2);
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  sim::I2cRegisterChip chip(0x42, 1, 16);
  card->I2c(0xC000).Bus().Attach(&chip);
  sim::SpiFlash flash(1 << 16);
  flash.Load({0x11, 0x22, 0x33}, 0x100);
  card->Spi().Attach(&flash, 29, false);
  sim::PhiLoggingDevice phiDevice;
  card->Phi().Attach(0, 1, &phiDevice);

  uint8_t address = 0x42;
  IRegisterDevice* i2c = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(0, &address, 1, &i2c, nullptr), Status::Ok);
  const uint8_t serial[] = {9, 1, 1, 0, 0, 29, 10, 1, 0, 3};
  IRegisterDevice* spi = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(2, serial, sizeof(serial), &spi, nullptr), Status::Ok);
  PhiSlotDescriptor slot{.type = 0, .slot = 1, .timingA = 9, .timingB = 3, .maskT = 0x02};
  IRegisterDevice* phi = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(3, reinterpret_cast<const uint8_t*>(&slot), 20, &phi, nullptr),
            Status::Ok);

  auto exercise = [&](uint8_t value) {
    uint8_t sub = 3, back = 0;
    EXPECT_EQ(i2c->Write(&sub, 1, &value, 1), Status::Ok);
    EXPECT_EQ(i2c->Read(&sub, 1, &back, 1), Status::Ok);
    EXPECT_EQ(back, value);
    uint32_t at = 0x100;
    uint8_t bytes[3] = {};
    EXPECT_EQ(spi->Read(reinterpret_cast<uint8_t*>(&at), 3, bytes, 3), Status::Ok);
    EXPECT_EQ(bytes[2], 0x33);
    uint8_t offset = 8;
    uint32_t word = value;
    EXPECT_EQ(phi->Write(&offset, 1, reinterpret_cast<uint8_t*>(&word), 4), Status::Ok);
    EXPECT_EQ(phiDevice.Accesses().back(), (sim::PhiLoggingDevice::Access{true, 8, value}));
    EXPECT_EQ(card->BarRead(0xF00C), 9u << 20 | 3u << 12 | 2u);
  };
  exercise(0x5A);
  ASSERT_EQ(bridge->SetPowerState(3), Status::Ok);
  SetDevicePowerState(3);
  SetDevicePowerState(0);
  ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
  // Bus 0 kept its speed code across the resume.
  EXPECT_EQ(card->BarRead(0xC010), 0x130u);
  EXPECT_EQ(card->BarRead(0xC028), 0x120u);
  exercise(0xA5);
  uint32_t phiClock = 0;
  bridge->Clock()->GetClockSetting(4, &phiClock);
  EXPECT_EQ(phiClock, 100u);  // the open slot holds the PHI clock up
  delete phi;
  delete spi;
  delete i2c;
}

// Every register the construction of a SAA7162 writes, in order: clock set-up
// and all channel clock lines, the GPIO unit reset, the serial and PHI clock
// dividers parked at 10, the PHI reset, full resets of both I2C controllers
// (bus 0 first) at speed code 0, the dispatcher's set-up, the unit resets,
// the board pins and the MMU control.
TEST_F(BridgeOnCard, Saa7162ConstructionWritesExactlyThisSequence) {
  Build({.deviceId = 0x7162, .revision = 1});
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  std::vector<sim::RegisterAccess> expected;
  for (uint32_t a :
       {0x130F8u, 0x130ECu, 0x130F0u, 0x130F4u, 0x13118u, 0x13120u, 0x130FCu, 0x1310Cu, 0x13104u, 0x13114u})
    expected.push_back(W(a, 1));
  for (uint32_t k = 0; k < 8; ++k) expected.push_back(W(0x13124 + 4 * k, 1));
  for (uint32_t k = 0; k < 8; ++k) expected.push_back(W(0x13014 + 4 * k, 1));
  for (uint32_t k = 0; k < 8; ++k) expected.push_back(W(0x1304C + 4 * k, 0));
  for (uint32_t k = 0; k < 8; ++k) expected.push_back(W(0x131F4 + 4 * k, 1));
  // Divider at 10: d = 1, e = 250; bit 0, bit 2, e - d = 0xF9, -d = 0xFF; update bit 1.
  const uint32_t parked = 0x7FFCD | 2;
  expected.push_back(W(0xEFF0, 1));
  expected.push_back(W(0x13218 + 4 * 2, parked));
  expected.push_back(W(0xFFF0, 1));
  expected.push_back(W(0x13218 + 4 * 4, parked));
  for (uint32_t base : {0xC000u, 0xB000u})
    for (const auto& w : FullReset(base, 0x68, 0x87, 0x60)) expected.push_back(w);
  expected.push_back(W(0xA000, 0));
  expected.push_back(W(0xA004, 1));
  for (uint32_t v = 0; v < 49; ++v) expected.push_back(W(0xA008 + 4 * v, 0x01000000));
  for (auto w : {W(0x14000, 22), W(0xAFF0, 1), W(0x9FF0, 1), W(0x8FF0, 1), W(0xE00C, 0xFCFFFFFF),
                 W(0xE004, 0), W(0xE004, 0x03000000), W(0x9000, 20)})
    expected.push_back(w);
  // Then the DMA channels in turn: the video channels reset their port, every
  // channel writes its page-table addresses, and parks its port clock at 10
  // (the dividers the video and VBI channels share move once both ask).
  const uint32_t parkedDivider = 0x7FFCD | 2;
  for (uint32_t c : {0u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    if (c == 0 || c == 3) expected.push_back(W(0x1000 * (c / 3), 0x10000));
    for (const auto& w : MmuSetUpWrites(*bridge, c)) expected.push_back(w);
    static constexpr uint32_t kDividerOf[12] = {0, 0, 5, 0, 0, 6, 7, 8, 9, 10, 11, 12};
    if (kDividerOf[c]) expected.push_back(W(0x13218 + 4 * kDividerOf[c], parkedDivider));
  }
  EXPECT_TRUE(SameAccesses(card->Log().WritesIn(0, sim::BridgeCard::kBarLength - 1), expected));
  // Every slot table starts with all its 512 entries at the channel's blank page.
  for (uint32_t c : {0u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    CDmaChannel* channel = bridge->Channel(c);
    const uint32_t blank = c == 0 || c == 3 ? 9 : c == 2 || c == 5 || c >= 10 ? 8 : 9;
    DmaPhysicalAddress b{};
    channel->Page(blank)->GetPhysicalAddress(&b);
    for (uint32_t k = 0; k < 8; ++k) {
      void* at = nullptr;
      channel->Page(k)->GetVirtualAddress(&at);
      const auto* entries = static_cast<const DmaPhysicalAddress*>(at);
      for (uint32_t i = 0; i < 512; ++i)
        ASSERT_TRUE(entries[i].low == b.low && entries[i].high == b.high) << c << " " << k << " " << i;
    }
  }
}

}  // namespace
