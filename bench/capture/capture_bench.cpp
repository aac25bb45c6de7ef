// The transport-stream capture pins of four front ends of one card, each
// port at 60 Mbit/s: the card's DMA engine, the bridge's interrupt and
// streams, the pins' completions and processing, and a client that takes
// every frame back and queues it again. The figure is the transport rate
// carried per wall second. Frames are mapped with their own (contiguous)
// addresses: the kernel stand-in's scattered views cost a map and an unmap of
// every page of every frame, which would be timed instead of the capture.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/filters/testing/transport_card.h"
#include "driver/os/register_access.h"
#include "platform/kernel/world.h"
#include "platform/ks/ks_world.h"
#include "sim/bridge/kernel_card.h"

namespace {

constexpr uint32_t kFrontEnds = 4;
constexpr uint32_t kFirstChannel = 6;
constexpr int kFramesPerPin = 10;

struct InterruptContext {
  CMsiDispatcher* dispatcher = nullptr;
  KDPC dpc;
};

BOOLEAN Isr(PKINTERRUPT, PVOID context) {
  auto* c = static_cast<InterruptContext*>(context);
  if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
  KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
  return TRUE;
}

void Dpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<InterruptContext*>(context)->dispatcher->Dpc();
}

// The card's bridge with its interrupt connected, and the capture filters'
// card around it.
struct Rig {
  Rig() : card(sim::CardConfig{.deviceId = 0x7162, .revision = 2}) {
    card.Card().Log().SetEnabled(false);
    card.Card().Dma().SetTransportBitRate(60'000'000);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = int64_t(card.BarPhysical());
    mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card.BarLength(), MmNonCached));
    PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(card.Function());
    bar = new CBarRegisterAccess(mapping, uint32_t(card.BarLength()));
    config = new CPciConfigAccess(pdo);
    dma = new dma_test::DmaServices(pdo);
    BridgePciIdentity identity{0x7162, 2};
    bridge = new CBridgeDevice(&identity, dma->services, bar, config, 0);
    bridge->GetMsiDispatcher(&context.dispatcher);
    KeInitializeDpc(&context.dpc, Dpc, &context);
    IoConnectInterrupt(&interrupt, Isr, &context, nullptr, HwInterruptVector(card.Line()), 6, 6,
                       LevelSensitive, TRUE, 1, FALSE);
    sync = new CInterruptSync(interrupt);
    context.dispatcher->SetInterruptSync(sync);
    transport_bed::TransportCard::ResetStandIns();
    transport_bed::TransportSetup setup;
    setup.cardBridge = bridge;
    setup.cardSync = sync;
    setup.channel = kFirstChannel;
    setup.frontEnds = kFrontEnds;
    started = capture.Start(setup);
  }
  ~Rig() {
    capture.Stop();
    context.dispatcher->SetInterruptSync(nullptr);
    delete bridge;
    IoDisconnectInterrupt(interrupt);
    delete sync;
    delete dma;
    delete config;
    delete bar;
    MmUnmapIoSpace(const_cast<uint32_t*>(mapping), card.BarLength());
  }
  sim::KernelCard card;
  volatile uint32_t* mapping;
  CBarRegisterAccess* bar;
  CPciConfigAccess* config;
  dma_test::DmaServices* dma;
  CBridgeDevice* bridge;
  InterruptContext context;
  PKINTERRUPT interrupt = nullptr;
  CInterruptSync* sync = nullptr;
  transport_bed::TransportCard capture;
  bool started = false;
};

void BM_FourTransportPinsAtSixtyMegabits(benchmark::State& state) {
  KernelWorld world;
  KsSetContiguousMappings(true);
  Rig rig;
  if (!rig.started) {
    state.SkipWithError("the card did not start");
    return;
  }
  std::vector<KsPinHandle*> pins;
  for (uint32_t i = 0; i < kFrontEnds; ++i) {
    KsFilterHandle* filter = rig.capture.OpenFilter(nullptr, i);
    KsPinHandle* pin = filter != nullptr ? rig.capture.CreateOutput(filter) : nullptr;
    if (pin == nullptr || pin->AssignClock() != STATUS_SUCCESS ||
        pin->SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
      state.SkipWithError("a pin did not run");
      return;
    }
    for (int k = 0; k < kFramesPerPin; ++k) pin->Submit(pin->NewFrame(transport_bed::kFrameBytes));
    pins.push_back(pin);
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    transport_bed::RunFor(100);
    for (KsPinHandle* pin : pins) {
      while (KsFrame* f = pin->TakeCompleted()) {
        bytes += f->header->DataUsed;
        pin->Submit(f);
      }
    }
  }
  state.counters["Mbit/s"] = benchmark::Counter(double(bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
  for (KsPinHandle* pin : pins) pin->SetState(KSSTATE_STOP);
  KsSetContiguousMappings(false);
}
BENCHMARK(BM_FourTransportPinsAtSixtyMegabits)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
