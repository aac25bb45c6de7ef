// Plug and Play: work items, device properties, and the PnP manager driving
// a small function driver through start, stop, power, query-interface,
// surprise removal and remove.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"

namespace {

using namespace kernel_test;

struct BlankConfigSpace : IHwConfigSpace {
  // Every configuration read returns zeros and every write is discarded. Both report the full
  // length as transferred.
  uint32_t ConfigRead(uint32_t, void* buffer, uint32_t length) override {
    std::memset(buffer, 0, length);
    return length;
  }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

using WorkItemTest = KernelTest;

// Each run is labelled with the number of runs before it, so the log shows how many ran and in
// what sequence. `freeMe` lets the routine free a work item from inside its own run.
struct WorkLog {
  std::vector<std::string> runs;
  std::vector<KIRQL> levels;
  PIO_WORKITEM freeMe = nullptr;
};

void Record(PDEVICE_OBJECT, PVOID context) {
  auto* log = static_cast<WorkLog*>(context);
  log->runs.push_back("run " + std::to_string(log->runs.size()));
  log->levels.push_back(KeGetCurrentIrql());
  // The item is freed from inside its own routine and then cleared, so a later run does not free
  // it again.
  if (log->freeMe != nullptr) {
    IoFreeWorkItem(log->freeMe);
    log->freeMe = nullptr;
  }
}

struct DpcQueue {
  PIO_WORKITEM item;
  WorkLog* log;
};

// The DPC queues the first item. The DPC itself runs only once IRQL drops below DISPATCH_LEVEL.
void QueueFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* q = static_cast<DpcQueue*>(context);
  IoQueueWorkItem(q->item, &Record, DelayedWorkQueue, q->log);
}

TEST_F(WorkItemTest, ItemsQueuedFromADpcRunAtPassiveLevelInOrder) {
  BlankConfigSpace config;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config));
  WorkLog log;
  PIO_WORKITEM first = IoAllocateWorkItem(pdo);
  PIO_WORKITEM second = IoAllocateWorkItem(pdo);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  DpcQueue q{first, &log};
  KDPC dpc;
  KeInitializeDpc(&dpc, &QueueFromDpc, &q);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  IoQueueWorkItem(second, &Record, DelayedWorkQueue, &log);  // queued at DISPATCH_LEVEL before the DPC runs
  KeLowerIrql(old);
  // Lowering IRQL runs the DPC, but work items run on worker threads, and none of those has been
  // scheduled yet.
  EXPECT_TRUE(log.runs.empty());  // nothing runs until this thread blocks
  LARGE_INTEGER wait = RelativeMs(1);
  // Blocking this thread for 1 ms lets both workers run before it resumes.
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(log.runs, (std::vector<std::string>{"run 0", "run 1"}));
  EXPECT_EQ(log.levels, (std::vector<KIRQL>{PASSIVE_LEVEL, PASSIVE_LEVEL}));
  // An item may be queued again once it ran, and free itself.
  log.freeMe = second;
  IoQueueWorkItem(second, &Record, DelayedWorkQueue, &log);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(log.runs.size(), 3u);
  // `second` freed itself inside Record; only `first` is still allocated here.
  IoFreeWorkItem(first);
}

TEST_F(WorkItemTest, AnItemLeftAllocatedOrQueuedIsCountedAndMisuseIsReported) {
  BlankConfigSpace config;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config));
  KernelLeftovers before = World().Leftovers();
  PIO_WORKITEM item = IoAllocateWorkItem(pdo);
  // The allocation is counted as one pool block until it is freed.
  EXPECT_EQ(World().Leftovers().poolBlocks, before.poolBlocks + 1);
  WorkLog log;
  IoQueueWorkItem(item, &Record, DelayedWorkQueue, &log);
  EXPECT_EQ(World().Leftovers().threads, before.threads + 1);  // its worker, until it ran
  // Queueing again while still queued is reported ("already queued"). Freeing the item while
  // queued is reported too ("still queued").
  IoQueueWorkItem(item, &Record, DelayedWorkQueue, &log);
  IoFreeWorkItem(item);
  ExpectErrors({"already queued", "still queued"});
  LARGE_INTEGER wait = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  // The pending run never happens after the free, and no block or thread is left over.
  EXPECT_TRUE(log.runs.empty());
  EXPECT_TRUE(World().Leftovers().Empty()) << World().Leftovers().detail;

  // Work item allocation goes through pool, so a pool fault makes it return nullptr.
  World().FailNth(KernelFault::Pool, 1);
  EXPECT_EQ(IoAllocateWorkItem(pdo), nullptr);
}

// ---------------------------------------------------------------------------
// A function driver that records what the PnP manager gives it.
// ---------------------------------------------------------------------------
struct DriverLog {
  std::vector<std::string> calls;
  std::u16string registryPath;
  NTSTATUS startResult = STATUS_SUCCESS;
  // Starts at a value no test assigns, so a read of the property overwrites it visibly.
  ULONG address = 0xFFFFFFFF;
  CM_PARTIAL_RESOURCE_DESCRIPTOR memory{};
  CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt{};
  bool rawPresent = false;
  // Maps each function device object to the device it attached to. Forward and the remove handler
  // depend on this map.
  std::map<PDEVICE_OBJECT, PDEVICE_OBJECT> lower;
};
// Points at the running test's log from SetUp to TearDown; the driver routines write through it.
DriverLog* g_log = nullptr;

// The only interface type TestPnp answers; any other GUID is just passed down.
const GUID kAnswered = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

NTSTATUS Forward(PDEVICE_OBJECT fdo, PIRP irp) {
  // Skipping the location hands the lower driver this same stack location, parameters included.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(g_log->lower[fdo], irp);
}

NTSTATUS TestPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      g_log->calls.push_back("start");
      g_log->rawPresent = s->Parameters.StartDevice.AllocatedResources != nullptr;
      // Only the translated list is parsed. Each descriptor is classified by its Type, so the
      // order of BAR and interrupt does not matter.
      const CM_RESOURCE_LIST* list = s->Parameters.StartDevice.AllocatedResourcesTranslated;
      const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
      for (ULONG i = 0; i < partial.Count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = partial.PartialDescriptors[i];
        if (d.Type == CmResourceTypeMemory) g_log->memory = d;
        if (d.Type == CmResourceTypeInterrupt) g_log->interrupt = d;
      }
      ULONG length = 0;
      // The bus address comes from the lower device, which is the PDO the manager recorded an
      // address for.
      IoGetDeviceProperty(g_log->lower[fdo], DevicePropertyAddress, sizeof g_log->address, &g_log->address,
                          &length);
      // The start is completed here without forwarding. startResult decides both the IRP's status
      // and the return value, which is how a failed start is simulated.
      irp->IoStatus.Status = g_log->startResult;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return g_log->startResult;
    }
    case IRP_MN_QUERY_INTERFACE:
      g_log->calls.push_back("query-interface");
      if (std::memcmp(s->Parameters.QueryInterface.InterfaceType, &kAnswered, sizeof(GUID)) == 0) {
        // Writes the requested size into the caller's INTERFACE and sets success. For other GUIDs
        // the status the manager preset stays as it is.
        s->Parameters.QueryInterface.Interface->Size = s->Parameters.QueryInterface.Size;
        irp->IoStatus.Status = STATUS_SUCCESS;
      }
      return Forward(fdo, irp);
    case IRP_MN_REMOVE_DEVICE: {
      g_log->calls.push_back("remove");
      // The lower device is read before Forward because the entry is erased afterwards. The FDO is
      // detached and deleted only after the remove has gone down the stack.
      PDEVICE_OBJECT lower = g_log->lower[fdo];
      NTSTATUS status = Forward(fdo, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      g_log->lower.erase(fdo);
      return status;
    }
    case IRP_MN_STOP_DEVICE:
      g_log->calls.push_back("stop");
      return Forward(fdo, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      g_log->calls.push_back("surprise");
      return Forward(fdo, irp);
    default:
      return Forward(fdo, irp);
  }
}

NTSTATUS TestPower(PDEVICE_OBJECT fdo, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // Prints the state as D0 to D3, the same numbering the manager's trace uses.
  g_log->calls.push_back("power D" + std::to_string(int(s->Parameters.Power.State.DeviceState) - 1));
  return Forward(fdo, irp);
}

NTSTATUS TestAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // The attach result becomes the target that Forward uses for every IRP this FDO passes on.
  g_log->lower[fdo] = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Clearing DO_DEVICE_INITIALIZING marks the FDO ready before AddDevice returns.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  g_log->calls.push_back("add");
  return STATUS_SUCCESS;
}

NTSTATUS TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  // UNICODE_STRING lengths are in bytes, so they are halved to count UTF-16 units.
  g_log->registryPath.assign(path->Buffer, path->Length / 2);
  driver->DriverExtension->AddDevice = &TestAdd;
  driver->MajorFunction[IRP_MJ_PNP] = &TestPnp;
  driver->MajorFunction[IRP_MJ_POWER] = &TestPower;
  return STATUS_SUCCESS;
}

class PnpManagerTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_log = &log;
  }
  void TearDown() override {
    g_log = nullptr;
    KernelTest::TearDown();
  }
  DriverLog log;
};

TEST_F(PnpManagerTest, StartGivesTheResourcesAndTheBusAddress) {
  BlankConfigSpace config;
  HwPciFunction* function = HwRegisterPciFunction(&config);
  PnpManager pnp("pnptest");
  ASSERT_EQ(pnp.LoadDriver(&TestEntry), STATUS_SUCCESS);
  EXPECT_EQ(log.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pnptest");
  EXPECT_TRUE(World().RegistryKeyExists(pnp.ServiceKey()));
  PnpDeviceResources r;
  r.barPhysical = 0xE0000000;
  r.barLength = 0x100000;
  r.vector = 0x61;
  r.level = 7;
  r.interruptFlags = CM_RESOURCE_INTERRUPT_LATCHED;
  r.address = (5u << 16) | 2;
  int d = pnp.AddDevice(function, r);
  ASSERT_EQ(d, 0);
  // The FDO attached on top, so the top of the stack differs from the PDO.
  EXPECT_NE(pnp.Top(d), pnp.Pdo(d));
  ASSERT_EQ(pnp.StartDevice(d), STATUS_SUCCESS);
  EXPECT_TRUE(pnp.IsStarted(d));
  EXPECT_TRUE(log.rawPresent);
  const LONGLONG barStart = log.memory.u.Memory.Start.QuadPart;  // a copy: the field is 4-aligned
  EXPECT_EQ(barStart, 0xE0000000);
  EXPECT_EQ(log.memory.u.Memory.Length, 0x100000u);
  EXPECT_EQ(log.interrupt.u.Interrupt.Vector, 0x61u);
  EXPECT_EQ(log.interrupt.u.Interrupt.Level, 7u);
  EXPECT_EQ(log.interrupt.Flags, CM_RESOURCE_INTERRUPT_LATCHED);
  // The resources leave sharedInterrupt at its default, so the interrupt arrives shared.
  EXPECT_EQ(log.interrupt.ShareDisposition, CmResourceShareShared);
  // (5 << 16) | 2 is 0x50002: device 5, function 2.
  EXPECT_EQ(log.address, (5u << 16) | 2);

  EXPECT_EQ(pnp.SetDevicePower(d, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(pnp.SetDevicePower(d, PowerDeviceD0), STATUS_SUCCESS);
  INTERFACE answer{};
  EXPECT_EQ(pnp.QueryInterface(d, kAnswered, 40, 1, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.Size, 40);
  const GUID other = {1, 2, 3, {0}};
  // The driver ignores this GUID and the stack leaves the preset status, so the default
  // STATUS_NOT_SUPPORTED comes back.
  EXPECT_EQ(pnp.QueryInterface(d, other, 40, 1, &answer), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(pnp.StopDevice(d), STATUS_SUCCESS);
  EXPECT_EQ(pnp.RemoveDevice(d), STATUS_SUCCESS);
  EXPECT_FALSE(pnp.IsAdded(d));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"add", "start", "power D3", "power D0", "query-interface",
                                                 "query-interface", "stop", "remove"}));
  HwUnregisterPciFunction(function);
}

TEST_F(PnpManagerTest, AFailedStartIsFollowedByARemoveAndFaultsNeverHitTheManager) {
  BlankConfigSpace config;
  HwPciFunction* function = HwRegisterPciFunction(&config);
  PnpManager pnp("pnptest");
  ASSERT_EQ(pnp.LoadDriver(&TestEntry), STATUS_SUCCESS);
  int d = pnp.AddDevice(function, {});
  log.startResult = STATUS_UNSUCCESSFUL;
  World().FailNth(KernelFault::Irp, 1);  // the manager's own IRP is not the one meant
  // The start still reaches the driver and fails with the driver's own status. The manager's IRP
  // allocation does not use up the fault.
  EXPECT_EQ(pnp.StartDevice(d), STATUS_UNSUCCESSFUL);
  World().ClearFaults();
  EXPECT_FALSE(pnp.IsAdded(d));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"add", "start", "remove"}));
  // Default resources have address 0, and the start read it before failing.
  EXPECT_EQ(log.address, 0u);  // no address assigned
  HwUnregisterPciFunction(function);
}

TEST_F(PnpManagerTest, SurpriseRemovalTakesTheCardOffTheBusFirst) {
  BlankConfigSpace config;
  HwPciFunction* function = HwRegisterPciFunction(&config);
  PnpManager pnp("pnptest");
  ASSERT_EQ(pnp.LoadDriver(&TestEntry), STATUS_SUCCESS);
  int d = pnp.AddDevice(function, {});
  ASSERT_EQ(pnp.StartDevice(d), STATUS_SUCCESS);
  bool left = false;
  EXPECT_EQ(pnp.SurpriseRemoveDevice(d,
                                     [&] {
                                       left = true;
                                       HwUnregisterPciFunction(function);
                                       // Runs inside leaveBus; the last recorded call is still the
                                       // start, proving the surprise-removal IRP has not been sent
                                       // yet.
                                       EXPECT_TRUE(log.calls.back() == "start");
                                     }),
            STATUS_SUCCESS);
  EXPECT_TRUE(left);
  EXPECT_EQ(log.calls.back(), "surprise");
  // The manager removes what is still there when it goes.
}

}  // namespace
