// The device object on simulated cards: start with its settings, filter
// factories and interface values, the instance table, resources and the
// interrupt hand-off, stop, surprise removal and remove leaving nothing,
// device power and the query-interface answer.
#include "driver/entry/device_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/device/board_bringup.h"
#include "driver/device/front_end_power.h"
#include "driver/device/remote_key_ring.h"
#include "driver/entry/testing/device_rig.h"

namespace {

using namespace device_rig;
using namespace sim::boards;
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

class DeviceObjectTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    g_irReceiverMark = 2;
    g_remoteCodeTranslator = nullptr;
  }
  void TearDown() override {
    rig.reset();
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
    KsTest::TearDown();
  }
  Rig& MakeRig() {
    rig = std::make_unique<Rig>(World());
    EXPECT_EQ(rig->loadStatus, STATUS_SUCCESS);
    return *rig;
  }
  // Leftovers of the machine once every device is gone.
  void ExpectNothingLeft() {
    KernelLeftovers left = World().Leftovers();
    EXPECT_TRUE(left.Empty()) << left.detail;
    EXPECT_TRUE(KsLiveObjectCount().Empty()) << KsLiveObjectCount().Describe();
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
  }

  std::unique_ptr<Rig> rig;
};

std::vector<std::string> Expected(const std::string& prefix, const std::vector<std::string>& suffixes) {
  std::vector<std::string> out;
  for (const std::string& s : suffixes) out.push_back(prefix + s);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DeviceObjectTest, EntryRefusesNullArguments) {
  DRIVER_OBJECT driver{};
  UNICODE_STRING path{};
  EXPECT_EQ(DriverEntry(nullptr, &path), kUnsuccessful);
  EXPECT_EQ(DriverEntry(&driver, nullptr), kUnsuccessful);
}

TEST_F(DeviceObjectTest, ACardStartsWithItsFiltersAndLeavesNothingAfterStopAndRemove) {
  Rig& r = MakeRig();
  size_t c = r.Add({ModuleBoard(41)});
  ASSERT_EQ(r.Start(c), STATUS_SUCCESS);
  CCaptureDevice* card = r.Context(c);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->status, Status::Ok);
  EXPECT_EQ(card->instanceIndex, kFirstInstanceSlot);
  EXPECT_EQ(card->pciDeviceNumber, r.cards[c].pciDevice);
  EXPECT_EQ(card->pciDeviceId, 0x7160u);
  EXPECT_EQ(card->pciVendorId, 0x1131u);
  EXPECT_EQ(card->interruptMode, 0u);
  EXPECT_NE(card->interrupt, nullptr);
  EXPECT_NE(card->powerWorkItem, nullptr);
  EXPECT_EQ(Names(PublishedFilters(r.cards[c].pciDevice)),
            Expected("7160", {" Main Device", " Analog Capture", " Analog Xbar", " Analog TV Tuner",
                              " Analog TV Audio", " DVBT Tuner", " Digital Capture DVBT"}));
  EXPECT_EQ(r.Stop(c), STATUS_SUCCESS);
  EXPECT_EQ(card->bridge, nullptr);
  EXPECT_EQ(card->services, nullptr);
  EXPECT_EQ(card->barBase, nullptr);
  EXPECT_EQ(r.Remove(c), STATUS_SUCCESS);
  EXPECT_EQ(CaptureDeviceInSlot(kFirstInstanceSlot), nullptr);
  r.Unplug(c);
  ExpectNothingLeft();
}

// The board goes down first, with the interrupt still connected, so that
// what its chips raise on the way down is still taken; the interrupt goes
// after it and before the bridge.
TEST_F(DeviceObjectTest, TheBoardGoesDownWhileTheInterruptIsStillConnected) {
  Rig& r = MakeRig();
  size_t c = r.Add({ModuleBoard(41)});
  ASSERT_EQ(r.Start(c), STATUS_SUCCESS);
  CCaptureDevice* card = r.Context(c);
  ASSERT_NE(card, nullptr);
  std::vector<std::string> connectedAt;
  std::vector<std::string> disconnectedAt;
  fake_decoder::Fake().onCall = [&](const fake_decoder::Call& call) {
    if (call.entry.find(".DeInit") == std::string::npos && call.entry.find(".Close") == std::string::npos)
      return;
    (card->interrupt != nullptr && card->bridge != nullptr ? connectedAt : disconnectedAt)
        .push_back(call.entry);
  };
  EXPECT_EQ(r.Stop(c), STATUS_SUCCESS);
  fake_decoder::Fake().onCall = nullptr;
  EXPECT_FALSE(connectedAt.empty());
  EXPECT_TRUE(disconnectedAt.empty()) << disconnectedAt.front();
  EXPECT_EQ(card->interrupt, nullptr);
  EXPECT_EQ(r.Remove(c), STATUS_SUCCESS);
  r.Unplug(c);
  ExpectNothingLeft();
}

// Six cards of three device ids and revisions: the sixth finds no instance
// slot and fails with nothing left; the others are unaffected, and a card put
// in place of a removed one starts in the freed slot.
TEST_F(DeviceObjectTest, FiveOfSixCardsStartAndANewCardTakesAFreedSlot) {
  Rig& r = MakeRig();
  const CardSetup setups[] = {
      {ModuleBoard(41), {.deviceId = 0x7160, .revision = 1}},
      {ModuleBoard(135), {.deviceId = 0x7161, .revision = 2}},
      {EncoderBoard(0), {.deviceId = 0x7162, .revision = 4}},
      {TwoFrontEndBoard(), {.deviceId = 0x7160, .revision = 2}},
      {ModuleBoard(139), {.deviceId = 0x7161, .revision = 1}},
      {ModuleBoard(138), {.deviceId = 0x7162, .revision = 1}},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    r.Add(setups[i]);
    ASSERT_EQ(r.Start(i), STATUS_SUCCESS);
    EXPECT_EQ(r.Context(i)->instanceIndex, kFirstInstanceSlot + i);
  }
  KernelLeftovers before = World().Leftovers();
  r.Add(setups[5]);
  EXPECT_EQ(r.Context(5)->status, Status::NotInitialised);
  EXPECT_EQ(r.Start(5), kUnsuccessful);
  EXPECT_FALSE(r.Pnp().IsAdded(r.cards[5].pnp));  // removed after the failed start
  EXPECT_TRUE(PublishedFilters(r.cards[5].pciDevice).empty());
  EXPECT_EQ(World().Leftovers().poolBlocks, before.poolBlocks);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(PublishedFilters(r.cards[i].pciDevice).front().name.substr(0, 4),
              std::to_string(setups[i].config.deviceId - 0x7160 + 7160));
  }

  // Revision 2 and later: the PCI configuration entry and three bus-3
  // devices after the board's entries; revision 1 only the first.
  for (size_t i : {0u, 1u, 2u}) {
    CCaptureDevice* card = r.Context(i);
    const uint32_t n = card->tmDevices.Count();
    const bool phi = setups[i].config.revision >= 2;
    ASSERT_GE(n, phi ? 6u : 3u);
    const uint32_t pci = phi ? n - 4 : n - 1;
    EXPECT_EQ(card->tmDevices[pci].descriptor.type, uint32_t(kComponentPciConfig));
    EXPECT_EQ(card->tmDevices[pci].descriptor.tmDeviceSlot, pci);
    EXPECT_NE(card->tmDevices[pci].tmDevice, nullptr);
    for (uint32_t k = 0; phi && k < 3; ++k) {
      const TmDeviceEntry& e = card->tmDevices[pci + 1 + k];
      EXPECT_EQ(e.descriptor.type, uint32_t(kComponentParallelHost));
      EXPECT_EQ(e.descriptor.typeCode, k + 1);
      EXPECT_NE(e.tmDevice, nullptr);
      EXPECT_NE(card->phiDevices[k], nullptr);
    }
    if (!phi) {
      EXPECT_EQ(card->phiDevices[0], nullptr);
    }
  }

  EXPECT_EQ(r.Stop(2), STATUS_SUCCESS);
  EXPECT_EQ(r.Remove(2), STATUS_SUCCESS);
  r.Unplug(2);
  r.Unplug(5);
  size_t fresh = r.Add({ModuleBoard(136), {.deviceId = 0x7160, .revision = 1}});
  ASSERT_EQ(r.Start(fresh), STATUS_SUCCESS);
  EXPECT_EQ(r.Context(fresh)->instanceIndex, kFirstInstanceSlot + 2);
  EXPECT_FALSE(PublishedFilters(r.cards[fresh].pciDevice).empty());
}

// A context whose key ring cannot be made is not made at all: the start's
// ring reset and the key query would use a ring that is not there.
TEST_F(DeviceObjectTest, AContextWithoutItsKeyRingIsNotMade) {
  for (uint32_t n : {2u, 3u}) {  // the ring, then its entries
    SCOPED_TRACE(n);
    World().FailNth(KernelFault::Pool, n);
    CCaptureDevice* card = CreateCaptureDevice();
    EXPECT_EQ(World().PendingFault(KernelFault::Pool), 0u);
    World().ClearFaults();
    EXPECT_EQ(card, nullptr);
    if (card != nullptr) DestroyCaptureDevice(card);
    EXPECT_EQ(CaptureDeviceInSlot(kFirstInstanceSlot), nullptr);
  }
  EXPECT_EQ(World().Leftovers().poolBlocks, 0u);
}

// A translated resource list that holds no full descriptor gives nothing to
// walk, whatever lies in memory after its count: the start fails there and
// maps nothing.
TEST_F(DeviceObjectTest, AResourceListWithoutDescriptorsIsRefused) {
  Rig& r = MakeRig();
  size_t c = r.Add({ModuleBoard(41)});
  CCaptureDevice* card = r.Context(c);
  ASSERT_NE(card, nullptr);
  CM_RESOURCE_LIST list{};
  list.Count = 0;
  list.List[0].PartialResourceList.Count = 1;
  CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.List[0].PartialResourceList.PartialDescriptors[0];
  d.Type = CmResourceTypeMemory;
  d.u.Memory.Start.QuadPart = int64_t(r.Board(c).Card().BarPhysical());
  d.u.Memory.Length = uint32_t(r.Board(c).Card().BarLength());
  EXPECT_EQ(card->ParseResources(&list), kUnsuccessful);
  EXPECT_EQ(card->barBase, nullptr);
  list.Count = 1;  // the same descriptor in a list that holds it
  EXPECT_EQ(card->ParseResources(&list), STATUS_SUCCESS);
  EXPECT_NE(card->barBase, nullptr);
  card->UnmapBar();
}

// The ISR claims only an interrupt the dispatcher handled. On a shared
// level-triggered line anything else left claimed would stay asserted: the
// ISR would run for ever and the line's other devices would never be asked.
TEST_F(DeviceObjectTest, TheIsrClaimsOnlyWhatTheDispatcherHandled) {
  static int deferred = 0;
  deferred = 0;
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++deferred; }, nullptr);
  CMsiDispatcher failed(nullptr, nullptr);  // a dispatcher that failed answers 17
  ASSERT_NE(failed.Isr(0), Status::InterruptHandled);
  IsrContext context{&failed, &dpc};
  EXPECT_EQ(InterruptService(nullptr, &context), FALSE);
  EXPECT_EQ(InterruptService(nullptr, nullptr), FALSE);
  IsrContext noDpc{&failed, nullptr};
  EXPECT_EQ(InterruptService(nullptr, &noDpc), FALSE);
  EXPECT_EQ(KeRemoveQueueDpc(&dpc), FALSE);
  EXPECT_EQ(deferred, 0);

  // On a started card with nothing pending: not ours (62).
  Rig r(World());
  size_t c = r.Add({ModuleBoard(41)});
  ASSERT_EQ(r.Start(c), STATUS_SUCCESS);
  CCaptureDevice* card = r.Context(c);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(InterruptService(nullptr, &card->isrContext), FALSE);
}

// Interrupt resources: level-sensitive and latched lines are connected in
// their mode and the card's interrupts reach the dispatcher; a
// message-signalled one fails the start with the BAR unmapped.
TEST_F(DeviceObjectTest, InterruptFlagsChooseTheModeAndMessageSignalledFails) {
  Rig& r = MakeRig();
  size_t level = r.Add({ModuleBoard(41), {}, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE});
  size_t latched = r.Add({ModuleBoard(41), {}, CM_RESOURCE_INTERRUPT_LATCHED});
  ASSERT_EQ(r.Start(level), STATUS_SUCCESS);
  ASSERT_EQ(r.Start(latched), STATUS_SUCCESS);
  EXPECT_EQ(r.Context(level)->interruptMode, 0u);
  EXPECT_EQ(r.Context(latched)->interruptMode, 1u);
  KernelLeftovers before = World().Leftovers();
  size_t message = r.Add({ModuleBoard(41), {}, CM_RESOURCE_INTERRUPT_MESSAGE});
  EXPECT_EQ(r.Start(message), kUnsuccessful);
  EXPECT_EQ(World().Leftovers().poolBlocks, before.poolBlocks);
  // The BAR is free again: a new mapping of it succeeds.
  PHYSICAL_ADDRESS bar;
  bar.QuadPart = int64_t(r.Board(message).Card().BarPhysical());
  void* mapping = MmMapIoSpace(bar, r.Board(message).Card().BarLength(), MmNonCached);
  EXPECT_NE(mapping, nullptr);
  if (mapping != nullptr) MmUnmapIoSpace(mapping, r.Board(message).Card().BarLength());

  // A decoder interrupt on either line runs the decoder's event handling.
  for (size_t c : {level, latched}) {
    SCOPED_TRACE(c);
    sim::SimulatedBoard* board = &r.Board(c);
    fake_decoder::Fake().onHandleEvent = [board] { board->SetDecoderInterrupt(false); };
    size_t handled = fake_decoder::Fake().Count("Event.HandleEvent");
    board->SetDecoderInterrupt(true);
    RunFor(5);
    EXPECT_GT(fake_decoder::Fake().Count("Event.HandleEvent"), handled);
  }
  fake_decoder::Fake().onHandleEvent = nullptr;
}

TEST_F(DeviceObjectTest, AnUnsupportedDeviceIdOrVendorFailsAndLeavesNothing) {
  Rig& r = MakeRig();
  KernelLeftovers before = World().Leftovers();
  size_t c = r.Add({ModuleBoard(41), {.deviceId = 0x7163}});
  EXPECT_EQ(r.Start(c), kUnsuccessful);
  size_t v = r.Add({ModuleBoard(41), {.vendorId = 0x1234, .deviceId = 0x7160}});
  EXPECT_EQ(r.Start(v), kUnsuccessful);
  EXPECT_FALSE(r.Pnp().IsAdded(r.cards[c].pnp));
  EXPECT_EQ(CaptureDeviceInSlot(kFirstInstanceSlot), nullptr);
  EXPECT_EQ(World().Leftovers().poolBlocks, before.poolBlocks);
  EXPECT_TRUE(KsLiveObjectCount().Empty()) << KsLiveObjectCount().Describe();
}

// Start's settings: the name prefix and its limit, front-end suffixes, the
// Media Center identity, caps 0x41 with the MCE variant, the country.
TEST_F(DeviceObjectTest, SettingsShapeTheFilterNamesAndAreWrittenBack) {
  Rig& r = MakeRig();
  const std::string p32(32, 'p');
  const std::string p33(33, 'q');
  size_t kept = r.Add({ModuleBoard(41), {.deviceId = 0x7161}});
  size_t replaced = r.Add({ModuleBoard(41), {.deviceId = 0x7162}});
  size_t indexed = r.Add({TwoFrontEndBoard()});
  r.SetString(kept, "Prefix", p32);
  r.SetString(replaced, "Prefix", p33);
  r.SetDword(indexed, "AddIndex", 1);
  World().SetRegistryString("\\Registry\\User\\S-1-5-19\\Control Panel\\International", "iCountry", "49");
  ASSERT_EQ(r.Start(kept), STATUS_SUCCESS);
  ASSERT_EQ(r.Start(replaced), STATUS_SUCCESS);
  ASSERT_EQ(r.Start(indexed), STATUS_SUCCESS);
  EXPECT_EQ(PublishedFilters(r.cards[kept].pciDevice).front().name.substr(0, 33), p32 + " ");
  EXPECT_EQ(PublishedFilters(r.cards[replaced].pciDevice).front().name.substr(0, 5), "7162 ");
  std::vector<std::string> names = Names(PublishedFilters(r.cards[indexed].pciDevice));
  EXPECT_NE(std::find(names.begin(), names.end(), "7160 Main Device"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "7160 (0) Analog TV Tuner"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "7160 (1) Analog TV Tuner"), names.end());
  EXPECT_EQ(RegDword(World(), r.Parameters(kept), "Country"), 49u);
  // No Media Center: "MCE" written as 0, nothing else.
  EXPECT_EQ(RegDword(World(), r.Parameters(kept), "MCE"), 0u);
  EXPECT_FALSE(World().GetRegistryValue(r.Parameters(kept), "MCE Version").has_value());
}

TEST_F(DeviceObjectTest, AMediaCenterIdentSetsMceAndCaps41GetTheCableFactoriesInOrder) {
  Rig& r = MakeRig();
  fake_frontend::Fake().moduleCaps[139] = 0x41;
  World().SetRegistryString("\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center",
                            "Ident", "6.0");
  size_t c = r.Add({ModuleBoard(139)});
  ASSERT_EQ(r.Start(c), STATUS_SUCCESS);
  EXPECT_EQ(g_mceVariant, 1u);
  EXPECT_EQ(r.Context(c)->mce, 1u);
  EXPECT_EQ(RegDword(World(), r.Parameters(c), "MCE"), 1u);
  EXPECT_EQ(RegString(World(), r.Parameters(c), "MCE Version"), "6.0");
  std::vector<Published> filters = PublishedFilters(r.cards[c].pciDevice);
  EXPECT_EQ(Names(filters),
            Expected("7160", {" Main Device", " Analog Capture", " Analog Xbar", " ATSC Tuner", " DVBC Tuner",
                              " ATSC DC Tuner", " Digital Capture"}));
  for (const Published& p : filters) {
    if (p.name.find("Tuner") != std::string::npos) {
      EXPECT_EQ(p.tunerInstance, 1u) << p.name;
    }
  }
}

}  // namespace
