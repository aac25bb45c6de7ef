// Capture through the whole DMA path in virtual time: the card's engine
// filling slots, the dispatcher's ISR and DPC, the streams, and pins that
// fetch each completed buffer and submit it again. 720 x 576 YUY2 video at
// 25 frames/s (both fields, one slot each) and a 60 Mbit/s transport stream
// run together; the figure is virtual seconds captured per wall second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/register_access.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/world.h"
#include "sim/bridge/kernel_card.h"

namespace {

struct InterruptContext {
  CMsiDispatcher* dispatcher = nullptr;
  KDPC dpc;
};

// Reports the interrupt as not handled when the dispatcher does not claim source 0, so the
// level-sensitive line is left to any other connected routine; a claimed interrupt only queues the
// DPC, and the DPC does the rest of the work at lower level.
BOOLEAN Isr(PKINTERRUPT, PVOID context) {
  auto* c = static_cast<InterruptContext*>(context);
  if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
  KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
  return TRUE;
}

// Runs the dispatcher's deferred half; the context is the same InterruptContext the ISR receives,
// bound by KeInitializeDpc in Rig.
void Dpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<InterruptContext*>(context)->dispatcher->Dpc();
}

// A pin that keeps every buffer it has in circulation.
struct Pin : INotifySink {
  // The stream is opened, given its spare page table and a virtual-time clock, configured and
  // reset before any buffer is queued, and it starts only after all `count` buffers are submitted,
  // so the engine begins with a full ring.
  Pin(CBridgeDevice* bridge, COsServices* services, CInterruptSync* sync, const dma_test::RamPage& dummy,
      uint32_t channel, const DmaChannelFormat& channelFormat, uint32_t bytes, uint32_t count,
      std::mt19937_64& rng) {
    bridge->OpenDmaStream(channel, &stream);
    spare = dma_test::SparePageTable(services, dummy);
    clock = new CPinClock(this, new dma_test::VirtualTimeSource());
    // Kept as a member so the address passed to Configure stays valid while the pin lives; it
    // carries the spare table, the clock, the interrupt sync and this pin as the notify sink.
    format = {channelFormat, spare, clock, sync, this, count, 0};
    stream->Configure(&format);
    stream->Reset();
    for (uint32_t i = 0; i < count; ++i) {
      buffers.push_back(std::make_unique<dma_test::CaptureBuffer>(services, bytes, 0, dummy, rng));
      DmaBufferDescriptor d = buffers.back()->Descriptor(i);
      stream->SubmitBuffer(&d);
    }
    stream->Start(1);
  }
  // Drains every buffer the stream hands back. Only buffers in the Completed state are counted;
  // each one, whatever its state, is re-armed and submitted again unless Finish has set stopping.
  void Notify() override {
    DmaBufferDescriptor d;
    while (stream->FetchCompleted(&d) == Status::Ok) {
      if (d.state == DmaBufferState::Completed) ++completed;
      d.state = DmaBufferState::Armed;
      if (!stopping) stream->SubmitBuffer(&d);
    }
  }
  // stopping is set first so the explicit Notify below drains the stream without resubmitting. The
  // buffers, clock and spare table are freed only after the stream is released and closed.
  void Finish(CBridgeDevice* bridge) {
    stopping = true;
    stream->Reset();
    stream->Stop();
    Notify();
    stream->Release();
    bridge->CloseDmaStream(stream);
    buffers.clear();
    delete clock;
    delete spare;
  }
  CDmaStream* stream = nullptr;
  CDmaPage* spare = nullptr;
  CPinClock* clock = nullptr;
  DmaStreamFormat format{};
  std::vector<std::unique_ptr<dma_test::CaptureBuffer>> buffers;
  uint64_t completed = 0;
  bool stopping = false;
};

// Maps the simulated card's BAR, builds the bridge over it and connects its interrupt. The
// dispatcher pointer and the DPC are set up before IoConnectInterrupt because the ISR dereferences
// both as soon as the line is live.
struct Rig {
  Rig() : card(sim::CardConfig{.deviceId = 0x7160, .revision = 2}) {
    card.Card().Log().SetEnabled(false);
    card.Card().Dma().SetTransportBitRate(60'000'000);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = int64_t(card.BarPhysical());
    mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card.BarLength(), MmNonCached));
    PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(card.Function());
    bar = new CBarRegisterAccess(mapping, uint32_t(card.BarLength()));
    config = new CPciConfigAccess(pdo);
    dma = new dma_test::DmaServices(pdo);
    BridgePciIdentity identity{0x7160, 2};
    bridge = new CBridgeDevice(&identity, dma->services, bar, config, 0);
    bridge->GetMsiDispatcher(&context.dispatcher);
    KeInitializeDpc(&context.dpc, Dpc, &context);
    IoConnectInterrupt(&interrupt, Isr, &context, nullptr, HwInterruptVector(card.Line()), 6, 6,
                       LevelSensitive, TRUE, 1, FALSE);
    // The same sync object is also handed to each Pin through its DmaStreamFormat.
    sync = new CInterruptSync(interrupt);
    context.dispatcher->SetInterruptSync(sync);
  }
  ~Rig() {
    // The dispatcher's sync is cleared before the bridge and the sync object are deleted.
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
};

// Negative means a relative wait in 100 ns units: 1000 ms gives -10,000,000. Under KernelWorld
// this advances virtual time rather than sleeping.
void RunVirtual(uint64_t ms) {
  LARGE_INTEGER wait;
  wait.QuadPart = -int64_t(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

void BM_PalVideoAndSixtyMegabitTransportStream(benchmark::State& state) {
  KernelWorld world;
  std::mt19937_64 rng(1);
  Rig rig;
  dma_test::RamPage dummy;
  // Video on channel 0 uses six buffers of 720 * 576 * 2 = 829,440 bytes; transport on channel 6
  // uses twelve of 698 * 188 = 131,224 bytes.
  Pin video(rig.bridge, rig.dma->services, rig.sync, dummy, 0,
            {{16, 720, 576, 1440, 0, 0}, 0x07, DmaStreamType::Video}, 720 * 576 * 2, 6, rng);
  Pin transport(rig.bridge, rig.dma->services, rig.sync, dummy, 6,
                {{8, 188, 698, 188, 0, 0}, 0, DmaStreamType::TransportStream}, 698 * 188, 12, rng);
  const uint64_t virtualMsPerIteration = 1000;
  double wall = 0;
  uint64_t iterations = 0;
  // Only the virtual wait is timed, so setup, counters and Finish stay outside the wall total.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    RunVirtual(virtualMsPerIteration);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++iterations;
  }
  // Five iterations give 5.0 virtual seconds; with 1.25 s of wall time, x_real_time is 4.0. The
  // completion counts are divided by the same virtual seconds.
  const double virtualSeconds = iterations * virtualMsPerIteration / 1000.0;
  state.counters["x_real_time"] = virtualSeconds / wall;
  state.counters["frames_per_s"] = benchmark::Counter(double(video.completed) / virtualSeconds);
  state.counters["ts_buffers_per_s"] = benchmark::Counter(double(transport.completed) / virtualSeconds);
  state.counters["dropped"] = double(video.stream->DroppedCount() + transport.stream->DroppedCount());
  state.counters["dma_faults"] = double(rig.card.Card().Dma().FaultCount());
  // Pin has no destructor, so the streams are torn down here while rig's bridge still exists.
  video.Finish(rig.bridge);
  transport.Finish(rig.bridge);
}
BENCHMARK(BM_PalVideoAndSixtyMegabitTransportStream)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
