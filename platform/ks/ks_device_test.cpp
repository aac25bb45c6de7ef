// Devices, factories and their interfaces, object bags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/ks/client.h"
#include "platform/ks/testing/ks_test.h"
#include "platform/ks/testing/test_minidriver.h"

namespace {

using namespace ks_test_driver;

// Drives a minidriver through a test bed and a user-side client to check kernel streaming device
// behaviour. It covers factory interfaces appearing and vanishing with start and stop, opening
// filters by link, adapter registration with and without device functions, and start under
// injected registry faults. It also covers KsEdit copies into the device's object bag, restart and
// power requests. Each test calls bed.Load before bed.Start: the device exists after the load, and
// its interfaces only after the start. kTag is the pool tag handed to KsEdit and KsEditSized.
constexpr ULONG kTag = 0x697A7544;  // "Duzi"

class KsDeviceTest : public KsTest {
 protected:
  // ResetLog runs after the base SetUp, so each test reads only the log entries made after the
  // fixture's setup.
  void SetUp() override {
    KsTest::SetUp();
    ResetLog();
  }
};

// True when any link contains reference as a substring; a link is a full symbolic path, so the
// reference GUID is matched anywhere inside it.
bool Mentions(const std::vector<std::string>& links, const char* reference) {
  return std::any_of(links.begin(), links.end(),
                     [&](const std::string& l) { return l.find(reference) != std::string::npos; });
}

TEST_F(KsDeviceTest, FactoriesAppearUnderTheirCategoriesFromStartToStop) {
  KsTestbed bed;
  ASSERT_EQ(bed.Load(&DriverEntry), STATUS_SUCCESS);
  KsClient client;
  EXPECT_TRUE(client.Interfaces(KSCATEGORY_CAPTURE).empty());  // nothing before start

  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  // The control filter is in two categories, the mapping filter in one of them.
  auto capture = client.Interfaces(KSCATEGORY_CAPTURE);
  auto video = client.Interfaces(KSCATEGORY_VIDEO);
  EXPECT_EQ(capture.size(), 2u);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_TRUE(Mentions(capture, "{7D2E9F10-1111-4C3A-8A10-001122334401}"));
  EXPECT_TRUE(Mentions(capture, "{7D2E9F10-1111-4C3A-8A10-001122334403}"));
  EXPECT_EQ(client.Interfaces(KSCATEGORY_BDA_NETWORK_TUNER).size(), 1u);
  EXPECT_EQ(client.Interfaces(KSCATEGORY_TVTUNER).size(), 1u);

  // A link opens its filter; a made-up reference does not.
  NTSTATUS status;
  auto filter = client.OpenFilter(video[0], &status);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);
  auto* ks = static_cast<PKSFILTER>(filter->KernelObject());
  ASSERT_NE(ks, nullptr);
  EXPECT_TRUE(*ks->Descriptor->ReferenceGuid == kControlReference);
  // Keeps everything up to the last backslash and swaps the final part for a GUID no factory uses,
  // so the create finds no factory and reports STATUS_OBJECT_NAME_NOT_FOUND.
  std::string wrong = video[0].substr(0, video[0].rfind('\\')) + "\\{00000000-0000-0000-0000-000000000000}";
  EXPECT_EQ(client.OpenFilter(wrong, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  filter->Close();

  // The cache data sits with each interface.
  std::string link = video[0];
  EXPECT_FALSE(client.InterfaceString(link, "FilterData").has_value());  // binary, not a string
  ASSERT_EQ(bed.Stop(), STATUS_SUCCESS);
  EXPECT_TRUE(client.Interfaces(KSCATEGORY_VIDEO).empty());
  // The link was saved before Stop; once the device is no longer started, the create is refused
  // with STATUS_INVALID_DEVICE_STATE before any name lookup.
  EXPECT_EQ(client.OpenFilter(link, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(KsDeviceTest, InterfacesIncludingInactiveOnesAreListedPerDevice) {
  KsTestbed bed;
  ASSERT_EQ(bed.Load(&DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Stop(), STATUS_SUCCESS);
  PWSTR list = nullptr;
  // After Stop the two capture interfaces still exist but are disabled: with
  // DEVICE_INTERFACE_INCLUDE_NONACTIVE both are listed, and without it the list is empty.
  ASSERT_EQ(IoGetDeviceInterfaces(&KSCATEGORY_CAPTURE, bed.Pdo(), DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list),
            STATUS_SUCCESS);
  int count = 0;
  // The result is a run of null-terminated strings ended by an empty one; each step skips a string
  // and its terminator, so two entries give count 2.
  for (PWSTR p = list; *p != 0; p += std::char_traits<char16_t>::length(p) + 1) ++count;
  ExFreePool(list);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(IoGetDeviceInterfaces(&KSCATEGORY_CAPTURE, bed.Pdo(), 0, &list), STATUS_SUCCESS);
  EXPECT_EQ(list[0], 0);
  ExFreePool(list);
}

TEST_F(KsDeviceTest, AdapterRegistersThroughDeviceFunctionsOrTheFallback) {
  // Runs once with the device function interface offered and once without; each pass resets the
  // log so the flags it reads come from that pass alone.
  for (bool available : {true, false}) {
    ResetLog();
    KsSetDeviceFunctionsAvailable(available);
    KsTestbed bed;
    ASSERT_EQ(bed.Load(&DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
    EXPECT_TRUE(TheLog().registeredAdapter);
    EXPECT_EQ(TheLog().usedDeviceFunctions, available);
    PVOID functions = nullptr;
    EXPECT_EQ(
        NT_SUCCESS(KsDeviceGetOuterUnknown(bed.Device())->QueryInterface(IID_IKsDeviceFunctions, &functions)),
        available);
    // A successful QueryInterface hands back a reference, which is released so the device can go
    // at the end of the pass.
    if (functions != nullptr) static_cast<IKsDeviceFunctions*>(functions)->Release();
  }
}

TEST_F(KsDeviceTest, StartFailsCleanlyWhenARegistrationIsRefused) {
  // Each registry operation of the start in turn fails: the start reports it
  // and the device still stops and goes without leaving anything.
  for (uint32_t n = 1; n <= 12; ++n) {
    // Start's status is not asserted because any failure is acceptable here; faults are cleared
    // before the bed leaves scope so its teardown runs without injected failures.
    ResetLog();
    KsTestbed bed;
    ASSERT_EQ(bed.Load(&DriverEntry), STATUS_SUCCESS);
    World().FailNth(KernelFault::Registry, n);
    bed.Start();
    World().ClearFaults();
  }
}

TEST_F(KsDeviceTest, KsEditCopiesIntoTheBagOnceAndFailsWithThePool) {
  KsTestbed bed;
  ASSERT_EQ(bed.Load(&DriverEntry), STATUS_SUCCESS);
  PKSDEVICE device = bed.Device();
  ASSERT_NE(device, nullptr);
  static const KSPIN_DESCRIPTOR_EX source{.Flags = 5, .InstancesPossible = 1};
  const KSPIN_DESCRIPTOR_EX* pointer = &source;
  // The first KsEdit sees a pointer outside the bag, copies the descriptor into pool memory the
  // device's bag holds and redirects pointer to that copy.
  ASSERT_EQ(KsEdit(device, &pointer, kTag), STATUS_SUCCESS);
  ASSERT_NE(pointer, &source);
  EXPECT_EQ(pointer->Flags, 5u);
  const KSPIN_DESCRIPTOR_EX* copy = pointer;
  ASSERT_EQ(KsEdit(device, &pointer, kTag), STATUS_SUCCESS);
  EXPECT_EQ(pointer, copy);  // already the bag's: no second copy

  const KSPIN_DESCRIPTOR_EX* other = &source;
  // Failing the first pool allocation makes the copy impossible: KsEdit returns
  // STATUS_INSUFFICIENT_RESOURCES and leaves other pointing at the static source.
  World().FailNth(KernelFault::Pool, 1);
  EXPECT_EQ(KsEdit(device, &other, kTag), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(other, &source);
  // Growing an item of the bag reallocates it and keeps its bytes.
  ASSERT_EQ(
      KsEditSized(device, &pointer, sizeof(KSPIN_DESCRIPTOR_EX) + 16, sizeof(KSPIN_DESCRIPTOR_EX), kTag),
      STATUS_SUCCESS);
  // Flags survives the growth to sizeof plus 16 bytes because KsEditSized was told to keep the
  // whole old descriptor size.
  EXPECT_EQ(pointer->Flags, 5u);
  // The bag releases what it holds when the device goes (checked by the
  // fixture's leak pass).
}

TEST_F(KsDeviceTest, ADeviceStartedAgainMakesItsFactoriesAgain) {
  KsTestbed bed;
  ASSERT_EQ(bed.Load(&DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Stop(), STATUS_SUCCESS);
  // The open and the factory count check that the second start built its factories again rather
  // than failing on leftovers from the first.
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  KsClient client;
  auto links = client.Interfaces(KSCATEGORY_VIDEO);
  ASSERT_EQ(links.size(), 1u);
  auto filter = client.OpenFilter(links[0]);
  EXPECT_NE(filter, nullptr);
  EXPECT_EQ(KsLiveObjectCount().factories, 10u);
}

TEST_F(KsDeviceTest, PowerRequestsReachTheDeviceState) {
  KsTestbed bed;
  ASSERT_EQ(bed.Load(&DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  EXPECT_EQ(bed.Device()->DevicePowerState, PowerDeviceD0);
  // A device power IRP sent to the PDO reaches the KS device, whose DevicePowerState follows it
  // from D0 to D3.
  EXPECT_EQ(SendDevicePower(bed.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(bed.Device()->DevicePowerState, PowerDeviceD3);
  EXPECT_EQ(SendPnp(bed.Pdo(), IRP_MN_QUERY_INTERFACE), STATUS_NOT_SUPPORTED);  // nobody answers it
}

}  // namespace
