// Test fixture: the bridge on a simulated card attached to the kernel
// stand-in, as the driver runs it (registers through a mapping of the BAR,
// configuration space through IRPs, a page pool over the card's DMA adapter,
// the card's interrupt connected to an ISR that asks the dispatcher and a DPC
// that runs it), and TestPin, which plays a capture pin over one DMA stream:
// it configures, submits buffers it built page tables for, and fetches what
// completes when the stream's DPC wakes it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/register_access.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/bridge/kernel_card.h"

namespace dma_test {

// One millisecond of virtual time, in nanoseconds.
inline constexpr uint64_t kMs = 1'000'000;
// Transport stream: 698 packets of 188 bytes a buffer (131,224 bytes).
inline constexpr uint32_t kTsPackets = 698;
inline constexpr uint32_t kTsBytes = kTsPackets * 188;
inline constexpr DmaChannelFormat kTransportFormat{
    {8, 188, kTsPackets, 188, 0, 0}, 0, DmaStreamType::TransportStream};
// One transport-stream slot at the card's 50 Mbit/s.
inline constexpr uint64_t kTsSlot = uint64_t{kTsBytes} * 8 * 1000 / 50;

}  // namespace dma_test

class BridgeOnKernelCard : public KernelTest {
 protected:
  struct InterruptContext {
    CMsiDispatcher* dispatcher = nullptr;
    KDPC dpc;
  };
  static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    auto* c = static_cast<InterruptContext*>(context);
    if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
    KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
    return TRUE;
  }
  static void Dpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<InterruptContext*>(context)->dispatcher->Dpc();
  }

  void Start(const sim::CardConfig& config) {
    rng.seed(WorldOptions().seed);
    card = std::make_unique<sim::KernelCard>(config);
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
    KeInitializeDpc(&interruptContext.dpc, Dpc, &interruptContext);
    ASSERT_EQ(IoConnectInterrupt(&interrupt, Isr, &interruptContext, nullptr, HwInterruptVector(card->Line()),
                                 6, 6, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    sync = new CInterruptSync(interrupt);
    interruptContext.dispatcher->SetInterruptSync(sync);
    dummy = std::make_unique<dma_test::RamPage>();
    card->Card().Log().SetEnabled(false);
  }
  void TearDown() override {
    DeleteBridge();
    if (interrupt) IoDisconnectInterrupt(interrupt);
    delete sync;
    dummy.reset();
    dma.reset();
    delete pciConfig;
    delete bar;
    if (mapping) MmUnmapIoSpace(const_cast<uint32_t*>(mapping), card->BarLength());
    card.reset();
    KernelTest::TearDown();
  }
  void DeleteBridge() {
    if (interruptContext.dispatcher) interruptContext.dispatcher->SetInterruptSync(nullptr);
    delete bridge;
    bridge = nullptr;
    interruptContext.dispatcher = nullptr;
  }
  // Lets virtual time, and with it the card, interrupts and DPCs, run on.
  void RunFor(uint64_t ns) {
    LARGE_INTEGER wait;
    wait.QuadPart = -int64_t(ns / 100);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  CDmaChannel* Channel(uint32_t c) { return bridge->Channel(c); }
  sim::BridgeCard& Card() { return card->Card(); }

  std::mt19937_64 rng;
  std::unique_ptr<sim::KernelCard> card;
  volatile uint32_t* mapping = nullptr;
  CBarRegisterAccess* bar = nullptr;
  CPciConfigAccess* pciConfig = nullptr;
  std::unique_ptr<dma_test::DmaServices> dma;
  COsServices* services = nullptr;
  CBridgeDevice* bridge = nullptr;
  InterruptContext interruptContext;
  PKINTERRUPT interrupt = nullptr;
  CInterruptSync* sync = nullptr;
  std::unique_ptr<dma_test::RamPage> dummy;
};

// One capture pin's side of a stream.
class TestPin {
 public:
  TestPin(BridgeOnKernelCard* rig, uint32_t channel, const DmaChannelFormat& channelFormat,
          uint32_t maxBuffers, CInterruptSync* sync, COsServices* services, const dma_test::RamPage& dummy)
      : services_(services), dummy_(dummy) {
    (void)rig;
    spare_ = dma_test::SparePageTable(services, dummy);
    clock_ = new CPinClock(this, new dma_test::VirtualTimeSource());
    format.channel = channelFormat;
    format.sparePage = spare_;
    format.clock = clock_;
    format.interruptSync = sync;
    format.sink = &sink;
    format.maxBuffers = maxBuffers;
    channel_ = channel;
    sink.onNotify = [this] {
      if (fetchOnNotify) FetchAll();
    };
  }
  ~TestPin() {
    delete clock_;
    delete spare_;
  }
  TestPin(const TestPin&) = delete;
  TestPin& operator=(const TestPin&) = delete;

  DrvStatus Open(CBridgeDevice* bridge) { return bridge->OpenDmaStream(channel_, &stream); }
  // Configure and Reset, the pins' way to a stream ready to start.
  void Prepare() {
    ASSERT_EQ(stream->Configure(&format), Status::Ok);
    ASSERT_EQ(stream->Reset(), Status::Ok);
  }
  void Run() {
    Prepare();
    ASSERT_EQ(stream->Start(1), Status::Ok);
  }
  dma_test::CaptureBuffer& AddBuffer(uint32_t bytes, uint32_t offset, std::mt19937_64& rng) {
    buffers.push_back(std::make_unique<dma_test::CaptureBuffer>(services_, bytes, offset, dummy_, rng));
    return *buffers.back();
  }
  DrvStatus Submit(dma_test::CaptureBuffer& buffer) {
    DmaBufferDescriptor d = buffer.Descriptor(sequence_++);
    return stream->SubmitBuffer(&d);
  }
  void FetchAll() {
    DmaBufferDescriptor d;
    while (stream->FetchCompleted(&d) == Status::Ok) {
      fetched.push_back(d);
      if (onFetched) onFetched(d);
    }
  }
  // Reset, Stop, fetch what came back, Release, close.
  void Finish(CBridgeDevice* bridge) {
    EXPECT_EQ(stream->Reset(), Status::Ok);
    EXPECT_EQ(stream->Stop(), Status::Ok);
    FetchAll();
    EXPECT_EQ(stream->Release(), Status::Ok);
    EXPECT_EQ(bridge->CloseDmaStream(stream), Status::Ok);
    stream = nullptr;
  }
  dma_test::CaptureBuffer* BufferOf(const DmaBufferDescriptor& d) {
    return static_cast<dma_test::CaptureBuffer*>(d.streamPointer);
  }

  DmaStreamFormat format{};
  CDmaStream* stream = nullptr;
  dma_test::CountingSink sink;
  bool fetchOnNotify = true;
  std::vector<std::unique_ptr<dma_test::CaptureBuffer>> buffers;
  std::vector<DmaBufferDescriptor> fetched;
  std::function<void(const DmaBufferDescriptor&)> onFetched;

 private:
  COsServices* services_;
  const dma_test::RamPage& dummy_;
  CDmaPage* spare_ = nullptr;
  CPinClock* clock_ = nullptr;
  uint32_t channel_ = 0;
  uint32_t sequence_ = 0;
};
