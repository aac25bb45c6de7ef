#include "driver/decoder/testing/decoder_on_card.h"

#include "driver/bridge/testing/dma_test_support.h"
#include "platform/kernel/kernel.h"

BOOLEAN DecoderOnCard::Isr(PKINTERRUPT, PVOID context) {
  auto* c = static_cast<InterruptContext*>(context);
  // Only an interrupt the dispatcher claims gets a DPC; FALSE tells the kernel this ISR did not
  // service the line.
  if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
  KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
  return TRUE;
}

void DecoderOnCard::Dpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<InterruptContext*>(context)->dispatcher->Dpc();
}

void DecoderOnCard::SetUp() {
  KernelTest::SetUp();
  sim::CardConfig config{.deviceId = 0x7160, .revision = 1};
  board_ = std::make_unique<sim::Board>(config);
  chip_ = std::make_unique<sim::Saa7136>(kDecoderAddress);
  DecoderBus().Attach(chip_.get());
  chip_->ConnectInterruptTo(Card().Gpio(), kInterruptPin);

  sim::KernelCard& card = board_->Card();
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = int64_t(card.BarPhysical());
  mapping_ = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card.BarLength(), MmNonCached));
  ASSERT_NE(mapping_, nullptr);
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(card.Function());
  bar_ = new CBarRegisterAccess(mapping_, uint32_t(card.BarLength()));
  pciConfig_ = new CPciConfigAccess(pdo);
  dmaAdapter_ = dma_test::GetDmaAdapter(pdo);
  services = dma_test::NewServicesWithPagePool(pdo, dmaAdapter_);
  BridgePciIdentity identity{config.deviceId, config.revision};
  bridge = new CBridgeDevice(&identity, services, bar_, pciConfig_, 0);
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  ASSERT_EQ(bridge->GetMsiDispatcher(&interruptContext_.dispatcher), Status::Ok);
  KeInitializeDpc(&interruptContext_.dpc, Dpc, &interruptContext_);
  ASSERT_EQ(IoConnectInterrupt(&interrupt_, Isr, &interruptContext_, nullptr, HwInterruptVector(card.Line()),
                               6, 6, LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  sync_ = new CInterruptSync(interrupt_);
  // The dispatcher is given the sync object only once the interrupt is connected; TearDown clears
  // it again before disconnecting.
  interruptContext_.dispatcher->SetInterruptSync(sync_);

  ASSERT_EQ(tmosalMemGet(reinterpret_cast<void**>(&bridgeTable), sizeof *bridgeTable), 0u);
  ASSERT_EQ(tmDeviceCWrapper_Init(bridgeTable, bridge), 0u);
  uint8_t descriptor = kDecoderAddress;
  ASSERT_EQ(bridgeTable->CreateBusLayer(bridgeTable, kDecoderBus, &descriptor, 1, &chipAccess, nullptr), 0u);
  // The log is emptied so a test sees only the chip accesses it causes, not those of bring-up.
  chip_->ClearLog();
}

void DecoderOnCard::TearDown() {
  if (chipAccess) bridgeTable->DestroyBusLayer(bridgeTable, chipAccess);
  if (bridgeTable) {
    if (bridgeTable->DeInit) bridgeTable->DeInit(bridgeTable);
    PoolFree(bridgeTable);
  }
  if (interrupt_) {
    // Cleared before IoDisconnectInterrupt so the dispatcher no longer holds a sync over the
    // interrupt object being released.
    interruptContext_.dispatcher->SetInterruptSync(nullptr);
    IoDisconnectInterrupt(interrupt_);
  }
  delete bridge;
  delete sync_;
  delete services;
  dma_test::PutDmaAdapter(dmaAdapter_);
  delete pciConfig_;
  delete bar_;
  if (mapping_) MmUnmapIoSpace(const_cast<uint32_t*>(mapping_), board_->Card().BarLength());
  if (chip_) DecoderBus().Detach(chip_.get());
  chip_.reset();
  board_.reset();
  KernelTest::TearDown();
}

void DecoderOnCard::LetItRun(uint32_t ms) {
  LARGE_INTEGER wait;
  // A negative value is a relative wait in 100 ns units: 1 ms becomes -10000.
  wait.QuadPart = -int64_t(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

bool DecoderOnCard::RunUntil(const std::function<bool()>& done, uint32_t boundMs, uint32_t stepUs) {
  LARGE_INTEGER step;
  step.QuadPart = -int64_t(stepUs) * 10;
  for (uint64_t waited = 0; !done(); waited += stepUs) {
    // done is checked before the bound, so a condition already true returns true without sleeping;
    // with the defaults, 100 ms in 100 µs steps allows at most 1000 sleeps before the last check.
    if (waited >= uint64_t(boundMs) * 1000) return false;
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  }
  return true;
}
