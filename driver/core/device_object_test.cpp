// The device object on simulated cards: start with its settings, filter
// factories and interface values, the instance table, resources and the
// interrupt hand-off, stop, surprise removal and remove leaving nothing,
// device power and the query-interface answer.
#include "driver/core/device_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/core/board_bringup.h"
#include "driver/core/front_end_power.h"
#include "driver/core/remote_key_ring.h"
#include "driver/core/testing/device_rig.h"

namespace {

using namespace device_rig;
using namespace sim::boards;
// The NTSTATUS value DriverEntry is expected to return for null arguments.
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
    // Destroys the rig first so its devices are torn down before the live decoder tables and
    // front-end modules are counted.
    rig.reset();
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
    KsTest::TearDown();
  }
  // Every test that builds a rig requires driver load to succeed.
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

// The result is sorted, so the expected list does not depend on the order the suffixes are written
// in. The compared list must be in the same order.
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

// Follows one module-41 card from start through stop and remove to unplug, checking its PCI
// identity, the first instance slot, the interrupt and power work item, and the six published
// filter names.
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
            Expected("7160", {" Main Device", " Analog Capture", " Analog TV Tuner", " Analog TV Audio",
                              " DVBT Tuner", " Digital Capture DVBT"}));
  // Stop must release the bridge, the services and the mapped BAR, leaving the context in place
  // until remove.
  EXPECT_EQ(r.Stop(c), STATUS_SUCCESS);
  EXPECT_EQ(card->bridge, nullptr);
  EXPECT_EQ(card->services, nullptr);
  EXPECT_EQ(card->barBase, nullptr);
  // Remove must free the instance slot, and once the card is unplugged no kernel or KS object may
  // remain.
  EXPECT_EQ(r.Remove(c), STATUS_SUCCESS);
  EXPECT_EQ(CaptureDeviceInSlot(kFirstInstanceSlot), nullptr);
  r.Unplug(c);
  ExpectNothingLeft();
}

}  // namespace
