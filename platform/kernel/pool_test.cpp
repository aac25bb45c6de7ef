/*
 * Tests the verifier checks on a single-processor kernel, where each test runs its own sequence of
 * misuse. The misuse includes waits and registry calls at DISPATCH_LEVEL, a spin lock held across
 * a delay, tag mismatches and double frees, and freeing or reinitialising queued timers and DPCs.
 * Each test then passes the error messages it expects to ExpectErrors. The last test shows how
 * FailNth fails exactly one pool, IRP or thread operation.
 */
#include <gtest/gtest.h>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"

namespace {

using namespace kernel_test;

// ---------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------
using VerifierTest = OneProcessorKernelTest;

TEST_F(VerifierTest, ReportsWaitsAndPagedCallsAtDispatchLevel) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  // A wait with no timeout at DISPATCH_LEVEL is reported and does not succeed.
  EXPECT_NE(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  // A zero timeout is a poll, which is allowed here; the event is already signalled, so it
  // succeeds.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  HANDLE key;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  EXPECT_NE(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
  // The reported error names the IRQL, not the handle.
  EXPECT_NE(ZwClose(reinterpret_cast<HANDLE>(4)), STATUS_SUCCESS);
  KeLowerIrql(old);
  ExpectErrors({"wait at IRQL 2", "ZwOpenKey above PASSIVE_LEVEL", "ZwClose above PASSIVE_LEVEL"});
}

TEST_F(VerifierTest, ReportsSpinLockHeldAcrossBlockingPoint) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  // Holding a lock at PASSIVE through the lock's AtDpcLevel form and then
  // delaying is the mistake the verifier catches.
  KeAcquireSpinLockAtDpcLevel(&lock);
  LARGE_INTEGER wait = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  KeReleaseSpinLockFromDpcLevel(&lock);
  // Two errors are expected: the AtDpcLevel acquire below DISPATCH_LEVEL, and the delay while the
  // lock was held.
  ExpectErrors({"below DISPATCH_LEVEL", "spin lock held across a blocking point"});
}

TEST_F(VerifierTest, PoolTracksTagsAndReportsBadFrees) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(World().Leftovers().poolBlocks, 1u);
  EXPECT_NE(World().Leftovers().detail.find("'Test'"), std::string::npos);
  // The wrong tag is reported but the block is freed anyway, so the next free is reported as not a
  // pool block.
  ExFreePoolWithTag(p, kTag + 1);
  ExFreePoolWithTag(p, kTag);
  ExpectErrors({"tagged 'Test' freed with tag 'Uest'", "not a pool block"});
  KIRQL old;
  // Allocation at CLOCK_LEVEL is refused; the message gives that level as IRQL 13.
  KeRaiseIrql(CLOCK_LEVEL, &old);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kTag), nullptr);
  KeLowerIrql(old);
  ExpectErrors({"pool allocation at IRQL 13"});
}

TEST_F(VerifierTest, FreeingAQueuedTimerIsReported) {
  auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag));
  KeInitializeTimer(timer);
  KeSetTimer(timer, RelativeMs(5), nullptr);
  EXPECT_EQ(World().Leftovers().timers, 1u);
  KeCancelTimer(timer);
  // After the cancel, the timer is set again so that it is queued when its block is freed.
  KeSetTimer(timer, RelativeMs(5), nullptr);
  ExFreePoolWithTag(timer, kTag);
  ExpectErrors({"while the timer"});
  // The machine drops the dead timer instead of firing into freed memory.
  EXPECT_EQ(World().Leftovers().timers, 0u);
  LARGE_INTEGER wait = RelativeMs(10);
  // Waiting past the 5 ms due time checks that the dropped timer no longer fires.
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

TEST_F(VerifierTest, ReinitialisingAQueuedTimerOrDpcIsReported) {
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
  KeSetTimer(&timer, RelativeMs(5), &dpc);
  KeInitializeTimer(&timer);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
  KeLowerIrql(old);
  ExpectErrors({"KeInitializeTimer on a queued timer", "KeInitializeDpc on a queued DPC"});
  // Reinitialising dropped the queued timer and DPC, so neither is left over.
  EXPECT_EQ(World().Leftovers().timers, 0u);
  EXPECT_EQ(World().Leftovers().dpcs, 0u);
}

TEST_F(VerifierTest, FaultInjectionFailsTheNthOperationOnce) {
  // Only the second allocation fails, once; the first and third succeed.
  World().FailNth(KernelFault::Pool, 2);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  ExFreePoolWithTag(a, kTag);
  ExFreePoolWithTag(c, kTag);
  World().FailNth(KernelFault::Irp, 1);
  // The Irp fault fails the first IoAllocateIrp.
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  World().FailNth(KernelFault::Thread, 1);
  HANDLE h;
  // A Thread fault makes system thread creation return STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(PsCreateSystemThread(
                &h, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
