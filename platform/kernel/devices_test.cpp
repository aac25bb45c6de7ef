/*
 * Tests the simulated hardware layer as drivers reach it through kernel calls: PCI configuration
 * IRPs, mapped registers, level and edge interrupts, DMA common buffers and user-buffer MDLs.
 * FakeConfigSpace and FakeRegisters implement the hardware hook interfaces as device models. Each
 * test registers a model and drives the kernel API. It then checks both the kernel's answer and
 * the model's own state, and unregisters at the end. Scheduled hardware events and pending
 * interrupts are delivered inside KeDelayExecutionThread and KeStallExecutionProcessor, so the
 * tests call these where they expect delivery.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"

namespace {

using namespace kernel_test;

// ---------------------------------------------------------------------------
// Devices: configuration space, registers, interrupts, DMA, user buffers
// ---------------------------------------------------------------------------
struct FakeConfigSpace : IHwConfigSpace {
  // A 256-byte space whose reads and writes are clipped at its end and return the count moved:
  // offset 254 with length 4 moves 2 bytes, and any offset from 256 up moves none.
  uint8_t bytes[256] = {};
  uint32_t ConfigRead(uint32_t offset, void* buffer, uint32_t length) override {
    uint32_t n = offset >= 256 ? 0 : std::min<uint32_t>(length, 256 - offset);
    std::memcpy(buffer, bytes + offset, n);
    return n;
  }
  uint32_t ConfigWrite(uint32_t offset, const void* buffer, uint32_t length) override {
    uint32_t n = offset >= 256 ? 0 : std::min<uint32_t>(length, 256 - offset);
    std::memcpy(bytes + offset, buffer, n);
    return n;
  }
};

// Sixteen 32-bit registers cover 0x40 bytes, indexed by offset / 4, so offset 4 is regs[1]; each
// read's offset is recorded so a test can prove a write caused no read.
struct FakeRegisters : IHwMmioDevice {
  uint32_t regs[16] = {};
  std::vector<uint64_t> reads;
  HwInterruptLine* line = nullptr;
  uint32_t MmioRead32(uint64_t offset) override {
    reads.push_back(offset);
    return regs[offset / 4];
  }
  void MmioWrite32(uint64_t offset, uint32_t value) override {
    regs[offset / 4] = value;
    // Offset 0x8 is regs[2], which the ISR below writes to clear its interrupt.
    if (offset == 0x8 && line != nullptr) HwDeassertInterrupt(line);  // interrupt clear register
  }
};

using DeviceTest = KernelTest;

// Signals the test's event and returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays with the
// test, which reads its status and then frees it.
NTSTATUS Completion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(DeviceTest, ConfigurationIrpsReachTheRegisteredSpace) {
  FakeConfigSpace config;
  // Stored low byte first, so the two-byte read at offset 0 yields 0x1131.
  config.bytes[0] = 0x31;
  config.bytes[1] = 0x11;
  HwPciFunction* function = HwRegisterPciFunction(&config);
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(function);
  auto send = [&](UCHAR minor, ULONG offset, void* buffer, ULONG length) {
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Preset so a minor function that nobody completes with a new status comes back as
    // STATUS_NOT_SUPPORTED, as the QUERY_INTERFACE check relies on.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    next->Parameters.ReadWriteConfig = {PCI_WHICHSPACE_CONFIG, buffer, offset, length};
    // The three TRUE flags run the completion on success, error and cancel, so the wait below
    // cannot hang on a failed request.
    IoSetCompletionRoutine(irp, Completion, &done, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  };
  USHORT vendor = 0;
  EXPECT_EQ(send(IRP_MN_READ_CONFIG, 0, &vendor, 2), STATUS_SUCCESS);
  EXPECT_EQ(vendor, 0x1131);
  UCHAR pm = 3;
  EXPECT_EQ(send(IRP_MN_WRITE_CONFIG, 0x78, &pm, 1), STATUS_SUCCESS);
  EXPECT_EQ(config.bytes[0x78], 3);
  ULONG past = 0;
  // Only 256 - 254 = 2 of the 4 bytes exist, and the short count fails the request.
  EXPECT_EQ(send(IRP_MN_READ_CONFIG, 254, &past, 4), STATUS_UNSUCCESSFUL);  // short
  // Requests the bus does not serve keep the status they were sent with.
  EXPECT_EQ(send(IRP_MN_QUERY_INTERFACE, 0, &vendor, 2), STATUS_NOT_SUPPORTED);
  HwUnregisterPciFunction(function);
  // The PDO is still usable after the function is unregistered; requests now fail with
  // STATUS_NO_SUCH_DEVICE instead.
  EXPECT_EQ(send(IRP_MN_READ_CONFIG, 0, &vendor, 2), STATUS_NO_SUCH_DEVICE);
}

TEST_F(DeviceTest, MappedRegistersRouteToTheDeviceModel) {
  FakeRegisters device;
  device.regs[1] = 0xCAFE;
  // Claims physical 0xFE000000 through 0xFE00003F.
  HwMmioRange* range = HwRegisterMmio(0xFE000000, 0x40, &device);
  ASSERT_NE(range, nullptr);
  // 0xFE000020 plus 0x40 overlaps the upper half of the first range, so registration is refused.
  EXPECT_EQ(HwRegisterMmio(0xFE000020, 0x40, &device), nullptr);  // overlap
  PHYSICAL_ADDRESS base;
  base.QuadPart = 0xFE000000;
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(base, 0x40, MmNonCached));
  ASSERT_NE(regs, nullptr);
  // regs + 1 is byte offset 4, which is device.regs[1].
  EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0xCAFEu);
  WRITE_REGISTER_ULONG(regs + 3, 0x1234);
  EXPECT_EQ(device.regs[3], 0x1234u);
  // Only the read above appears; the write to offset 12 did not read the register.
  EXPECT_EQ(device.reads, std::vector<uint64_t>{4});
  HwUnregisterMmio(range);
  // The mapping outlives the range; reads through it then return all ones.
  EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0xFFFFFFFFu);  // the card left the bus
  MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x40);
  base.QuadPart = 0xFD000000;
  // No range is registered at 0xFD000000, so it cannot be mapped.
  EXPECT_EQ(MmMapIoSpace(base, 0x40, MmNonCached), nullptr);
}

// Shared by the ISR, its DPC and the test; order records the sequence in which they ran.
struct IsrState {
  FakeRegisters* device;
  volatile ULONG* regs;
  KDPC dpc;
  std::vector<std::string> order;
  KIRQL isrIrql = 0;
  // When false, the ISR claims the interrupt without writing the clear register.
  bool clear = true;
};

BOOLEAN Isr(PKINTERRUPT, PVOID context) {
  auto* s = static_cast<IsrState*>(context);
  s->isrIrql = KeGetCurrentIrql();
  // Register 0 is the device's pending flag; zero means the interrupt is not this device's, and
  // returning FALSE says so.
  if (READ_REGISTER_ULONG(s->regs) == 0) return FALSE;
  s->order.push_back("isr");
  // Byte offset 8 reaches FakeRegisters' clear register, which deasserts the level line.
  if (s->clear) WRITE_REGISTER_ULONG(s->regs + 2, 1);
  KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
  return TRUE;
}

TEST_F(DeviceTest, LevelInterruptFromAHardwareEventRunsIsrThenDpc) {
  FakeRegisters device;
  device.line = HwCreateInterruptLine(HwInterruptMode::Level);
  HwMmioRange* range = HwRegisterMmio(0xFE000000, 0x40, &device);
  PHYSICAL_ADDRESS base;
  base.QuadPart = 0xFE000000;
  IsrState state;
  state.device = &device;
  state.regs = static_cast<volatile ULONG*>(MmMapIoSpace(base, 0x40, MmNonCached));
  KeInitializeDpc(
      &state.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { static_cast<IsrState*>(p)->order.push_back("dpc"); },
      &state);
  PKINTERRUPT interrupt = nullptr;
  // Connected at IRQL 6 for both the ISR and its synchronization, level-sensitive, shareable, on
  // processor mask 1.
  ASSERT_EQ(IoConnectInterrupt(&interrupt, Isr, &state, nullptr, HwInterruptVector(device.line), 6, 6,
                               LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  // The card raises its line 2 ms from now.
  HwScheduleAfter(2'000'000, [&] {
    device.regs[0] = 1;
    HwAssertInterrupt(device.line);
  });
  // Five milliseconds passes the event scheduled at two, so the ISR and DPC have both run when the
  // wait returns.
  LARGE_INTEGER wait = RelativeMs(5);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(state.order, (std::vector<std::string>{"isr", "dpc"}));
  EXPECT_EQ(state.isrIrql, 6);
  // KeSynchronizeExecution keeps the ISR out while its routine runs.
  struct Sync {
    FakeRegisters* device;
    HwInterruptLine* line;
    IsrState* state;
    size_t seen;
  } sync{&device, device.line, &state, 0};
  // The line is asserted while the synchronized routine holds the interrupt's lock, so the ISR
  // cannot run yet: the routine sees the 2 entries from the first event, and the second isr/dpc
  // pair arrives after release, making 4.
  KeSynchronizeExecution(
      interrupt,
      [](PVOID p) -> BOOLEAN {
        auto* s = static_cast<Sync*>(p);
        HwAssertInterrupt(s->line);
        KeStallExecutionProcessor(1);
        s->seen = s->state->order.size();
        return TRUE;
      },
      &sync);
  EXPECT_EQ(sync.seen, 2u);
  EXPECT_EQ(state.order.size(), 4u);  // delivered when the lock was released
  // An ISR that claims the interrupt without clearing it is reported.
  state.clear = false;
  HwAssertInterrupt(device.line);
  KeStallExecutionProcessor(1);
  ExpectErrors({"left the line asserted"});
  IoDisconnectInterrupt(interrupt);
  HwDestroyInterruptLine(device.line);
  HwUnregisterMmio(range);
  MmUnmapIoSpace(const_cast<ULONG*>(state.regs), 0x40);
}

TEST_F(DeviceTest, EdgeInterruptIsDeliveredOnce) {
  HwInterruptLine* line = HwCreateInterruptLine(HwInterruptMode::Edge);
  int calls = 0;
  PKINTERRUPT interrupt = nullptr;
  ASSERT_EQ(IoConnectInterrupt(
                &interrupt, [](PKINTERRUPT, PVOID p) -> BOOLEAN { return ++*static_cast<int*>(p), TRUE; },
                &calls, nullptr, HwInterruptVector(line), 5, 5, Latched, FALSE, 1, FALSE),
            STATUS_SUCCESS);
  // A pulse is a single edge; the second stall shows it is not delivered again, so calls stays 1.
  HwPulseInterrupt(line);
  KeStallExecutionProcessor(1);
  KeStallExecutionProcessor(1);
  EXPECT_EQ(calls, 1);
  IoDisconnectInterrupt(interrupt);
  HwDestroyInterruptLine(line);
}

TEST_F(DeviceTest, DmaCommonBufferIsSimulatedPhysicalMemoryBelow4GB) {
  FakeConfigSpace config;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config));
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION;
  // Master must be set or IoGetDmaAdapter returns null; without Dma64BitAddresses the adapter's
  // buffers stay below 4 GB.
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.InterfaceType = PCIBus;
  // With a 4096-byte page this gives (4096 + 4095) / 4096 + 1 = 2 map registers, which the test
  // does not check.
  d.MaximumLength = 4096;
  ULONG mapRegisters = 0;
  PDMA_ADAPTER adapter = IoGetDmaAdapter(pdo, &d, &mapRegisters);
  ASSERT_NE(adapter, nullptr);
  PHYSICAL_ADDRESS logical;
  auto* va =
      static_cast<uint8_t*>(adapter->DmaOperations->AllocateCommonBuffer(adapter, 8192, &logical, FALSE));
  ASSERT_NE(va, nullptr);
  EXPECT_LT(static_cast<uint64_t>(logical.QuadPart), 0x100000000ull);
  // Common buffers are page-aligned.
  EXPECT_EQ(logical.QuadPart % 4096, 0);
  // What a bus master writes at the logical address lands in the buffer.
  static_cast<uint8_t*>(HwResolvePhysical(static_cast<uint64_t>(logical.QuadPart) + 100, 4))[0] = 0x5A;
  EXPECT_EQ(va[100], 0x5A);
  // 8190 plus 4096 runs past the 8192-byte buffer, so no pointer is resolved.
  EXPECT_EQ(HwResolvePhysical(static_cast<uint64_t>(logical.QuadPart) + 8190, 4096), nullptr);
  adapter->DmaOperations->FreeCommonBuffer(adapter, 8192, logical, va, FALSE);
  adapter->DmaOperations->PutDmaAdapter(adapter);
}

TEST_F(DeviceTest, UserBuffersProbeLockAndMapToASystemAddress) {
  auto* user = static_cast<uint8_t*>(KernelAllocateUserBuffer(6000));
  ASSERT_NE(user, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(user), 0x100000000ull);
  // Describes 5000 bytes starting 100 bytes into the 6000-byte user buffer.
  PMDL mdl = IoAllocateMdl(user + 100, 5000, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
  auto* system = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ASSERT_NE(system, nullptr);
  // The system view is a separate address that aliases the same memory, as the next two checks
  // show.
  EXPECT_NE(system, user + 100);
  system[0] = 0x77;
  EXPECT_EQ(user[100], 0x77);  // one memory, two views
  // The physical address of the system view equals the numeric value of the user pointer it
  // aliases.
  EXPECT_EQ(MmGetPhysicalAddress(system).QuadPart,
            static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(user + 100)));
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);

  // Memory that is not user memory, and an injected fault, raise.
  uint8_t stack[64];
  for (int round = 0; round < 2; ++round) {
    // Round 0 probes stack memory, which is not user memory; round 1 probes real user memory with
    // the probe fault injected.
    PMDL bad = IoAllocateMdl(round == 0 ? stack : user, 64, FALSE, FALSE, nullptr);
    if (round == 1) World().FailNth(KernelFault::Probe, 1);
    NTSTATUS raised = STATUS_SUCCESS;
    try {
      MmProbeAndLockPages(bad, UserMode, IoReadAccess);
    } catch (const KernelException& e) {
      raised = e.status;
    }
    EXPECT_EQ(raised, STATUS_ACCESS_VIOLATION);
    IoFreeMdl(bad);
  }
  KernelFreeUserBuffer(user);
}

}  // namespace
