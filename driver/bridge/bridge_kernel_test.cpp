// The bridge layer on the simulated card attached to the kernel stand-in, as
// the driver runs it: registers through a mapping of the BAR and the core's
// BAR accessor, configuration space through IRPs to the card's function, and
// the card's interrupt line through a connected ISR that asks the dispatcher
// and queues the DPC.
#include <gtest/gtest.h>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "driver/os/register_access.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/bridge/board.h"
#include "sim/chips/i2c_register_chip.h"

namespace {

struct InterruptContext {
  CMsiDispatcher* dispatcher = nullptr;
  KDPC dpc;
};

// The device's interrupt service routine: only "handled" claims the
// interrupt; "not ours" and a failed dispatcher both decline it.
BOOLEAN BridgeIsr(PKINTERRUPT, PVOID context) {
  auto* c = static_cast<InterruptContext*>(context);
  if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
  KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
  return TRUE;
}

void BridgeDpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<InterruptContext*>(context)->dispatcher->Dpc();
}

struct CountingHandler : IMsiHandler {
  DrvStatus OnInterrupt() override {
    ++interrupts;
    return 0;
  }
  DrvStatus OnDeferred() override {
    ++deferred;
    return 0;
  }
  int interrupts = 0, deferred = 0;
};

template <class Base>
class BridgeInKernel : public Base {
 protected:
  void Start(const sim::CardConfig& config) {
    board = std::make_unique<sim::Board>(config);
    card = &board->Card();
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = int64_t(card->BarPhysical());
    mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card->BarLength(), MmNonCached));
    ASSERT_NE(mapping, nullptr);
    PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(card->Function());
    bar = new CBarRegisterAccess(mapping, uint32_t(card->BarLength()));
    pciConfig = new CPciConfigAccess(pdo);
    dma = std::make_unique<dma_test::DmaServices>(pdo);
    services = dma->services;
    BridgePciIdentity identity{config.deviceId, config.revision};
    bridge = new CBridgeDevice(&identity, services, bar, pciConfig, 0);
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    ASSERT_EQ(bridge->GetMsiDispatcher(&interruptContext.dispatcher), Status::Ok);
    KeInitializeDpc(&interruptContext.dpc, BridgeDpc, &interruptContext);
    ASSERT_EQ(IoConnectInterrupt(&interrupt, BridgeIsr, &interruptContext, nullptr,
                                 HwInterruptVector(card->Line()), 6, 6, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    sync = new CInterruptSync(interrupt);
    interruptContext.dispatcher->SetInterruptSync(sync);
  }
  // Undoes Start (and what a test built by hand); may run twice.
  void Stop() {
    if (interrupt) IoDisconnectInterrupt(interrupt);
    interrupt = nullptr;
    delete bridge;
    bridge = nullptr;
    delete sync;
    sync = nullptr;
    dma.reset();
    services = nullptr;
    delete ownServices;
    ownServices = nullptr;
    delete pciConfig;
    pciConfig = nullptr;
    delete bar;
    bar = nullptr;
    if (mapping) MmUnmapIoSpace(const_cast<uint32_t*>(mapping), card->BarLength());
    mapping = nullptr;
    board.reset();
    card = nullptr;
    interruptContext = {};
  }
  void TearDown() override {
    Stop();
    Base::TearDown();
  }
  // Lets pending interrupts and DPCs run.
  void LetItRun() {
    LARGE_INTEGER wait;
    wait.QuadPart = -10000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }

  std::unique_ptr<sim::Board> board;
  sim::KernelCard* card = nullptr;
  volatile uint32_t* mapping = nullptr;
  CBarRegisterAccess* bar = nullptr;
  CPciConfigAccess* pciConfig = nullptr;
  std::unique_ptr<dma_test::DmaServices> dma;
  COsServices* services = nullptr;
  COsServices* ownServices = nullptr;  // services without a page pool
  CBridgeDevice* bridge = nullptr;
  InterruptContext interruptContext;
  PKINTERRUPT interrupt = nullptr;
  CInterruptSync* sync = nullptr;
};

using BridgeInKernelTest = BridgeInKernel<KernelTest>;

TEST_F(BridgeInKernelTest, ConstructionReachesTheCardThroughBothAccessors) {
  Start({.deviceId = 0x7160, .revision = 0});
  uint32_t command = 0, control = 0;
  card->Card().ConfigRead(0x04, &command, 4);
  card->Card().ConfigRead(0x58, &control, 4);
  EXPECT_EQ(command & 0x100, 0x100u);  // on again after the DMA channels' set-up
  EXPECT_EQ(control & 2, 0u);
  EXPECT_EQ(card->Card().BarRead(0x14000), 22u);
  EXPECT_EQ(card->Card().BarRead(0x9000), 20u);
}

class BoardEepromTest : public BridgeInKernelTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(BoardEepromTest, ReadThroughCreateBusLayerOnBusOne) {
  Start({.deviceId = 0x7160, .revision = GetParam()});
  uint8_t address = sim::Board::kEepromAddress;
  IRegisterDevice* device = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(1, &address, 1, &device, nullptr), Status::Ok);
  uint16_t at = 0x10;
  std::vector<uint8_t> read(16);
  HwTime before = HwNow();
  ASSERT_EQ(device->Read(reinterpret_cast<uint8_t*>(&at), 2, read.data(), 16), Status::Ok);
  auto image = sim::Board::TestEepromImage();
  EXPECT_EQ(read, std::vector<uint8_t>(image.begin() + 0x10, image.begin() + 0x20));
  EXPECT_GE(HwNow() - before, 20u * 90'000u);  // twenty bytes on a 100 kHz bus
  delete device;
}

INSTANTIATE_TEST_SUITE_P(Revisions, BoardEepromTest, ::testing::Values(uint8_t{1}, uint8_t{4}));

TEST_F(BridgeInKernelTest, GpioFallingEdgeRunsTheHandlerThroughIsrAndDpc) {
  Start({.deviceId = 0x7162, .revision = 2});
  CountingHandler handler;
  const uint32_t pin = 5;
  ASSERT_EQ(interruptContext.dispatcher->RegisterHandler(pin + 33, 0, &handler), Status::Ok);
  card->Card().Gpio().SetExternalLevel(pin, false);
  LetItRun();
  EXPECT_EQ(handler.interrupts, 1);
  EXPECT_EQ(handler.deferred, 1);
  EXPECT_FALSE(card->Card().InterruptLine());
  interruptContext.dispatcher->UnregisterHandler(&handler);
}

TEST_F(BridgeInKernelTest, AtMostTwoDeferredCallsPerDpc) {
  Start({.deviceId = 0x7160, .revision = 2});
  CountingHandler handler;
  ASSERT_EQ(interruptContext.dispatcher->RegisterHandler(7, 1, &handler), Status::Ok);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // the DPC waits while the ISR runs three times
  for (int i = 0; i < 3; ++i) {
    card->Card().Msi().Raise(7);
    KeStallExecutionProcessor(1);
  }
  EXPECT_EQ(handler.interrupts, 3);
  KeLowerIrql(old);
  LetItRun();
  EXPECT_EQ(handler.deferred, 2);
  card->Card().Msi().Raise(7);  // the next interrupt's DPC takes the rest
  LetItRun();
  EXPECT_EQ(handler.interrupts, 4);
  EXPECT_EQ(handler.deferred, 4);
  interruptContext.dispatcher->UnregisterHandler(&handler);
}

TEST_F(BridgeInKernelTest, SurpriseRemovalStopsEveryTransfer) {
  Start({.deviceId = 0x7160, .revision = 1});
  sim::I2cRegisterChip chip(0x42, 1, 16);
  card->Card().I2c(0xC000).Bus().Attach(&chip);
  uint8_t address = 0x42;
  IRegisterDevice* device = nullptr;
  ASSERT_EQ(bridge->CreateBusLayer(0, &address, 1, &device, nullptr), Status::Ok);
  card->SurpriseRemove();
  bridge->MarkSurpriseRemoved();
  bar->Invalidate();
  card->Card().Log().Clear();
  uint8_t sub = 0, data = 0;
  EXPECT_EQ(device->Write(&sub, 1, &data, 1), Status::DeviceGone);
  EXPECT_EQ(device->Read(&sub, 1, &data, 1), Status::DeviceGone);
  EXPECT_TRUE(card->Card().Log().Entries().empty());
  delete device;
}

TEST_F(BridgeInKernelTest, FailedDispatcherNeverClaimsTheInterrupt) {
  // A source that cannot be acknowledged leaves the dispatcher failed (24).
  board = std::make_unique<sim::Board>(sim::CardConfig{.deviceId = 0x7160, .revision = 2});
  card = &board->Card();
  card->Card().Msi().SetStuckPending(uint64_t{1} << 9);
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = int64_t(card->BarPhysical());
  mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card->BarLength(), MmNonCached));
  bar = new CBarRegisterAccess(mapping, uint32_t(card->BarLength()));
  ownServices = services = new COsServices(nullptr, nullptr);
  CMsiBlock* block = new CMsiBlock(bar);
  CMsiDispatcher* dispatcher = new CMsiDispatcher(block, services);
  EXPECT_EQ(dispatcher->Status(), 24u);
  interruptContext.dispatcher = dispatcher;
  KeInitializeDpc(&interruptContext.dpc, BridgeDpc, &interruptContext);
  ASSERT_EQ(IoConnectInterrupt(&interrupt, BridgeIsr, &interruptContext, nullptr,
                               HwInterruptVector(card->Line()), 6, 6, LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  card->Card().BarWrite(0xAFE8, 1u << 9);  // something enables the stuck source
  KeStallExecutionProcessor(1);
  // Declined, so the kernel masks the line instead of the driver claiming an
  // interrupt it cannot clear.
  ExpectErrors({"claimed by no ISR"});
  IoDisconnectInterrupt(interrupt);
  interrupt = nullptr;
  delete dispatcher;
  delete block;
}

// A handler whose deferred call takes a while.
struct SlowHandler : IMsiHandler {
  DrvStatus OnInterrupt() override { return 0; }
  DrvStatus OnDeferred() override {
    InterlockedExchange(&started, 1);
    for (int i = 0; i < 20; ++i) InterlockedIncrement(&steps);
    InterlockedExchange(&finished, 1);
    return 0;
  }
  LONG volatile started = 0;
  LONG volatile steps = 0;
  LONG volatile finished = 0;
};

// With two processors the card's DPC can be running a handler on the other
// one when its owner unregisters it: the unregistering returns only once that
// deferred call ended, so the owner may free the handler. Each seed
// interleaves the two differently.
using BridgeOnTwoProcessorsTest = BridgeInKernel<RestartableKernelTest>;

TEST_F(BridgeOnTwoProcessorsTest, UnregisteringWaitsForADeferredCallRunningElsewhere) {
  int caughtRunning = 0;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    Stop();
    Restart(seed, 2);
    Start({.deviceId = 0x7160, .revision = 2});
    CMsiDispatcher* dispatcher = interruptContext.dispatcher;
    SlowHandler handler;
    ASSERT_EQ(dispatcher->RegisterHandler(7, 1, &handler), Status::Ok);
    // Raised at DISPATCH_LEVEL: the DPC the ISR queues can only start on the
    // other processor.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    card->Card().Msi().Raise(7);
    for (int i = 0; i < 200 && ReadAcquire(&handler.started) == 0; ++i) KeStallExecutionProcessor(1);
    KeLowerIrql(old);
    if (ReadAcquire(&handler.started) != 0 && ReadAcquire(&handler.finished) == 0) ++caughtRunning;
    dispatcher->UnregisterHandler(&handler);
    EXPECT_EQ(ReadAcquire(&handler.started), ReadAcquire(&handler.finished)) << "seed " << seed;
    EXPECT_EQ(ReadAcquire(&handler.started), 1) << "seed " << seed;
  }
  EXPECT_GT(caughtRunning, 0);  // some schedule unregistered it mid-call
}

}  // namespace
