/*
 * Exercises the kernel helpers against the simulated kernel of KernelTest. A fake lower driver
 * answers PnP IRPs by completing them, failing them, or pending them and completing them later
 * from a timer DPC, so SendIrpSynchronously is seen both with an immediate answer and with a real
 * wait. CLockedUserBuffer is checked for the mapping it returns, for its refusals, and for cleanup
 * through the world's count of locked MDLs. CInterruptSync and CInterruptCall run a probe routine
 * through a connected interrupt and record the IRQL it ran at.
 */
#include "driver/os/kernel_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

// A lower driver that answers every IRP in a chosen way.
struct LowerDriver {
  // How LowerDispatch answers. Each test sets it before sending; CompleteNow is the default.
  enum Mode { CompleteNow, FailNow, PendThenComplete } mode = CompleteNow;
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT device = nullptr;
  PIRP pending = nullptr;
  KDPC dpc;
  KTIMER timer;
};
// LowerDispatch sits in the driver object as a plain function pointer and gets no context, so it
// reaches the fixture's LowerDriver through this global, which SetUp sets.
LowerDriver* g_lower = nullptr;

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  LowerDriver& d = *g_lower;
  switch (d.mode) {
    case LowerDriver::CompleteNow:
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 4;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    case LowerDriver::FailNow:
      irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_INVALID_DEVICE_REQUEST;
    case LowerDriver::PendThenComplete:
      // The IRP is marked pending before STATUS_PENDING is returned, and it is kept for the DPC,
      // which completes it once the timer fires.
      IoMarkIrpPending(irp);
      d.pending = irp;
      LARGE_INTEGER due;
      // A negative due time is relative and counted in 100-nanosecond units, so -50 * 10000 is
      // 500000 units, or 50 ms.
      due.QuadPart = -50 * 10000;
      KeSetTimer(&d.timer, due, &d.dpc);
      return STATUS_PENDING;
  }
  return STATUS_UNSUCCESSFUL;
}

class SendIrpTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_lower = &lower_;
    // Only the PnP major function is wired, which matches the IRP_MN_QUERY_INTERFACE request that
    // Send builds.
    lower_.driver.MajorFunction[IRP_MJ_PNP] = LowerDispatch;
    ASSERT_EQ(IoCreateDevice(&lower_.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_.device),
              STATUS_SUCCESS);
    KeInitializeTimer(&lower_.timer);
    // The DPC finishes the IRP that the pend path stashed, using Information 7, so a test can tell
    // it apart from the immediate path's 4.
    KeInitializeDpc(
        &lower_.dpc,
        [](PKDPC, PVOID, PVOID, PVOID) {
          g_lower->pending->IoStatus.Status = STATUS_SUCCESS;
          g_lower->pending->IoStatus.Information = 7;
          IoCompleteRequest(g_lower->pending, IO_NO_INCREMENT);
        },
        nullptr);
  }
  void TearDown() override {
    IoDeleteDevice(lower_.device);
    KernelTest::TearDown();
  }

  NTSTATUS Send(SyncIrpContext* context) {
    // The IRP is sized from the target's stack size, so a next stack location exists for the
    // caller to fill.
    PIRP irp = IoAllocateIrp(lower_.device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_INTERFACE;
    // SyncIrpContext requires the caller to pre-set STATUS_UNSUCCESSFUL before the send.
    context->status = STATUS_UNSUCCESSFUL;
    NTSTATUS s = SendIrpSynchronously(context, lower_.device, irp);
    // SendIrpSynchronously leaves the IRP with the caller, so it is freed here in every mode.
    IoFreeIrp(irp);
    return s;
  }

  LowerDriver lower_;
};

TEST_F(SendIrpTest, ReturnsTheCompletedStatusAndKeepsTheIrp) {
  SyncIrpContext context{};
  EXPECT_EQ(Send(&context), STATUS_SUCCESS);
  EXPECT_EQ(context.information, 4u);
  EXPECT_EQ(context.completed, 1);
}

TEST_F(SendIrpTest, WaitsForAnIrpCompletedLater) {
  lower_.mode = LowerDriver::PendThenComplete;
  SyncIrpContext context{};
  EXPECT_EQ(Send(&context), STATUS_SUCCESS);
  EXPECT_EQ(context.information, 7u);
  // The call returns only after the timer's due time has passed, so the simulated clock reads the
  // value the 50 ms delay produces.
  EXPECT_EQ(HwNow(), 50'000'000u);
}

TEST_F(SendIrpTest, AFailedCallIsUnsuccessful) {
  lower_.mode = LowerDriver::FailNow;
  SyncIrpContext context{};
  // The lower driver's STATUS_INVALID_DEVICE_REQUEST is not passed through; a failed call comes
  // back as STATUS_UNSUCCESSFUL.
  EXPECT_EQ(Send(&context), STATUS_UNSUCCESSFUL);
}

// ---------------------------------------------------------------------------
// CLockedUserBuffer
// ---------------------------------------------------------------------------
using LockedUserBufferTest = KernelTest;

TEST_F(LockedUserBufferTest, LocksAndHandsOutASystemMappingOfTheSameMemory) {
  auto* user = static_cast<uint8_t*>(KernelAllocateUserBuffer(256));
  user[10] = 0x42;
  {
    CLockedUserBuffer locked;
    auto* system = static_cast<uint8_t*>(locked.Lock(user, 256));
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, user);  // never the user's own address
    EXPECT_EQ(system[10], 0x42);
    system[11] = 0x43;
    EXPECT_EQ(user[11], 0x43);
    EXPECT_EQ(locked.LockedLength(), 256u);
    EXPECT_EQ(locked.Lock(user, 16), nullptr);  // one lock at a time
    // The destructor unlocks.
  }
  // Leaving the scope ran the destructor, which must have released the MDL; the world's leftover
  // count shows it did.
  EXPECT_EQ(World().Leftovers().lockedMdls, 0u);
  KernelFreeUserBuffer(user);
}

TEST_F(LockedUserBufferTest, RefusesBadRequestsAndSurvivesAccessViolations) {
  auto* user = static_cast<uint8_t*>(KernelAllocateUserBuffer(64));
  uint8_t notUser[64];
  CLockedUserBuffer locked;
  EXPECT_EQ(locked.Lock(nullptr, 16), nullptr);
  EXPECT_EQ(locked.Lock(user, 0), nullptr);
  // A stack array is not user memory, so probing it raises. Lock catches the exception and returns
  // null instead of faulting.
  EXPECT_EQ(locked.Lock(notUser, 16), nullptr);      // probing raises; caught
  EXPECT_EQ(locked.Lock(user + 32, 4096), nullptr);  // runs off the buffer
  // FailNth makes the next probe fail once, and the pool fault below does the same for the MDL
  // allocation, so each failure path of Lock is covered in turn.
  World().FailNth(KernelFault::Probe, 1);
  EXPECT_EQ(locked.Lock(user, 16), nullptr);
  World().FailNth(KernelFault::Pool, 1);  // no MDL
  EXPECT_EQ(locked.Lock(user, 16), nullptr);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(locked.Lock(user, 16), nullptr);  // user pages are not locked at DISPATCH_LEVEL
  KeLowerIrql(old);
  // After all the refusals the same object can still lock, which shows that no failed attempt left
  // a lock held.
  ASSERT_NE(locked.Lock(user, 16), nullptr);
  locked.Unlock();
  // A second Unlock with nothing locked does no harm.
  locked.Unlock();
  EXPECT_EQ(World().Leftovers().lockedMdls, 0u);
  KernelFreeUserBuffer(user);
}

// ---------------------------------------------------------------------------
// CInterruptSync and CInterruptCall
// ---------------------------------------------------------------------------
class InterruptSyncTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    line_ = HwCreateInterruptLine(HwInterruptMode::Level);
    // The interrupt is connected at IRQL 5 with a synchronize IRQL of 7, and its service routine
    // claims nothing. Synchronised routines run at the synchronize IRQL, which is why the probes
    // below expect 7.
    ASSERT_EQ(IoConnectInterrupt(
                  &interrupt_, [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, nullptr, nullptr,
                  HwInterruptVector(line_), 5, 7, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    IoDisconnectInterrupt(interrupt_);
    HwDestroyInterruptLine(line_);
    KernelTest::TearDown();
  }
  HwInterruptLine* line_ = nullptr;
  PKINTERRUPT interrupt_ = nullptr;
};

// Records the IRQL the routine ran at and sets what the routine returns, so one routine can test
// both result mappings.
struct SyncProbe {
  KIRQL irql = 0;
  BOOLEAN result = TRUE;
};

BOOLEAN Probe(PVOID context) {
  auto* p = static_cast<SyncProbe*>(context);
  p->irql = KeGetCurrentIrql();
  return p->result;
}

TEST_F(InterruptSyncTest, RunsTheRoutineAtTheSynchronizeLevelAndMapsItsResult) {
  CInterruptSync sync(interrupt_);
  SyncProbe probe;
  EXPECT_EQ(sync.Call(Probe, &probe), Status::Ok);
  EXPECT_EQ(probe.irql, 7);
  probe.result = FALSE;
  EXPECT_EQ(sync.Call(Probe, &probe), Status::SyncRoutineFalse);
  EXPECT_EQ(sync.Call(nullptr, &probe), Status::BadArgument);
  EXPECT_EQ(sync.Call(Probe, nullptr), Status::BadArgument);
  // A temporary built with no interrupt reports NotInitialised.
  EXPECT_EQ(CInterruptSync(nullptr).Call(Probe, &probe), Status::NotInitialised);
}

TEST_F(InterruptSyncTest, InterruptCallAnswersZeroWhenAnythingIsMissing) {
  auto* call = new CInterruptCall();
  SyncProbe probe;
  EXPECT_EQ(call->Call(Probe, &probe), 0);  // no interrupt yet
  call->interrupt = interrupt_;
  // Once the interrupt is set, the routine's TRUE comes back as 1.
  EXPECT_EQ(call->Call(Probe, &probe), 1);
  EXPECT_EQ(probe.irql, 7);
  // A null routine still gives 0, even with an interrupt set.
  EXPECT_EQ(call->Call(nullptr, &probe), 0);
  delete call;
}

}  // namespace
