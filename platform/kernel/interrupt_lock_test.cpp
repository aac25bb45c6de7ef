// The interrupt lock can be held only once: a synchronised routine or an ISR
// that takes its own interrupt's lock again would spin for ever on a real
// processor, and the verifier says so.
#include <gtest/gtest.h>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

struct Device {
  HwInterruptLine* line = nullptr;
  PKINTERRUPT interrupt = nullptr;
  // Incremented at each entry to the ISR, before anything else runs, so a nested-lock error inside
  // still counts the run.
  int isrRuns = 0;
  bool syncInIsr = false;
};

BOOLEAN Nothing(PVOID) {
  return TRUE;
}

BOOLEAN InterruptLockIsr(PKINTERRUPT interrupt, PVOID context) {
  auto* d = static_cast<Device*>(context);
  ++d->isrRuns;
  // During delivery this thread already holds the interrupt's lock as the ISR's holder, so this
  // call takes the nested-acquisition path.
  if (d->syncInIsr) KeSynchronizeExecution(interrupt, Nothing, nullptr);
  // Deasserted even after the nested error, so delivery reports nothing further about the line.
  HwDeassertInterrupt(d->line);
  return TRUE;
}

class InterruptLockTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    device.line = HwCreateInterruptLine(HwInterruptMode::Level);
    ASSERT_EQ(IoConnectInterrupt(&device.interrupt, InterruptLockIsr, &device, nullptr,
                                 HwInterruptVector(device.line), 6, 6, LevelSensitive, FALSE, 1, FALSE),
              STATUS_SUCCESS);
  }
  // Disconnects before destroying the line; HwDestroyInterruptLine reports an error if an
  // interrupt is still connected.
  void TearDown() override {
    IoDisconnectInterrupt(device.interrupt);
    HwDestroyInterruptLine(device.line);
    KernelTest::TearDown();
  }
  Device device;
};

TEST_F(InterruptLockTest, TakenInTurnIsFine) {
  EXPECT_TRUE(KeSynchronizeExecution(device.interrupt, Nothing, nullptr));
  KIRQL old = KeAcquireInterruptSpinLock(device.interrupt);
  KeReleaseInterruptSpinLock(device.interrupt, old);
  HwAssertInterrupt(device.line);
  // The stall lets the pending level interrupt be delivered.
  KeStallExecutionProcessor(1);
  EXPECT_EQ(device.isrRuns, 1);
  EXPECT_TRUE(KeSynchronizeExecution(device.interrupt, Nothing, nullptr));
}

TEST_F(InterruptLockTest, SynchronisedRoutineTakingTheLockAgain) {
  KeSynchronizeExecution(
      device.interrupt,
      [](PVOID context) -> BOOLEAN {
        // Same interrupt, same thread: depth goes to 2 and the error is reported. The inner
        // release brings depth back to 1 and the outer one to 0.
        return KeSynchronizeExecution(static_cast<Device*>(context)->interrupt, Nothing, nullptr);
      },
      &device);
  ExpectErrors({"nested interrupt-lock acquisition"});
  // Released in full: taking it once more is fine.
  KeSynchronizeExecution(device.interrupt, Nothing, nullptr);
}

TEST_F(InterruptLockTest, IsrTakingItsOwnLock) {
  device.syncInIsr = true;
  HwAssertInterrupt(device.line);
  KeStallExecutionProcessor(1);
  EXPECT_EQ(device.isrRuns, 1);
  ExpectErrors({"nested interrupt-lock acquisition"});
}

TEST_F(InterruptLockTest, IsrWhileTheLockIsHeld) {
  KIRQL old = KeAcquireInterruptSpinLock(device.interrupt);
  KIRQL held;
  KeRaiseIrql(HIGH_LEVEL, &held);
  // The lock stays held but the level drops to PASSIVE_LEVEL, so delivery sees a pending line
  // above the caller's level whose lock has a holder.
  KeLowerIrql(PASSIVE_LEVEL);  // wrongly, with the lock still held
  HwAssertInterrupt(device.line);
  KeStallExecutionProcessor(1);
  // Delivery reports the held lock once and leaves the interrupt pending.
  EXPECT_EQ(device.isrRuns, 0);
  KeRaiseIrql(held, &held);
  // Releasing clears the holder and the report flag, so the next delivery runs the ISR.
  KeReleaseInterruptSpinLock(device.interrupt, old);
  KeStallExecutionProcessor(1);
  EXPECT_EQ(device.isrRuns, 1);
  ExpectErrors({"while its interrupt lock is held"});
}

}  // namespace
