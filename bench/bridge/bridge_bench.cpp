// Costs of the bridge layer on the simulated card: the interrupt path (two
// register reads, two writes and a walk of the vector table) and a register
// read from an I2C chip, which later tests and the host programs do by the
// thousand.
#include <benchmark/benchmark.h>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/os/os_services.h"
#include "driver/os/register_access.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/world.h"
#include "sim/bridge/board.h"

namespace {

struct NullHandler : IMsiHandler {
  DrvStatus OnInterrupt() override { return 0; }
  DrvStatus OnDeferred() override { return 0; }
};

// A bridge on a simulated board reached through a mapping of its BAR.
struct Rig {
  explicit Rig(uint16_t deviceId = 0x7160) : board(sim::CardConfig{.deviceId = deviceId, .revision = 2}) {
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = int64_t(board.Card().BarPhysical());
    mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, board.Card().BarLength(), MmNonCached));
    PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(board.Card().Function());
    bar = new CBarRegisterAccess(mapping, uint32_t(board.Card().BarLength()));
    config = new CPciConfigAccess(pdo);
    dma = new dma_test::DmaServices(pdo);
    services = dma->services;
    BridgePciIdentity identity{deviceId, 2};
    bridge = new CBridgeDevice(&identity, services, bar, config, 0);
    board.Card().Card().Log().SetEnabled(false);
  }
  ~Rig() {
    delete bridge;
    delete dma;
    delete config;
    delete bar;
    MmUnmapIoSpace(const_cast<uint32_t*>(mapping), board.Card().BarLength());
  }
  sim::Board board;
  volatile uint32_t* mapping;
  CBarRegisterAccess* bar;
  CPciConfigAccess* config;
  dma_test::DmaServices* dma;
  COsServices* services;
  CBridgeDevice* bridge;
};

void BM_IsrWithFullVectorTable(benchmark::State& state) {
  KernelWorld world;
  Rig rig;
  CMsiDispatcher* dispatcher = nullptr;
  rig.bridge->GetMsiDispatcher(&dispatcher);
  NullHandler handlers[CMsiDispatcher::kMaxEntries];
  for (uint32_t i = 0; i < CMsiDispatcher::kMaxEntries; ++i)
    dispatcher->RegisterHandler(i % 12, 1, &handlers[i]);
  for (auto _ : state) {
    rig.board.Card().Card().Msi().Raise(3);
    benchmark::DoNotOptimize(dispatcher->Isr(0));
    dispatcher->Dpc();
  }
  for (auto& h : handlers) dispatcher->UnregisterHandler(&h);
}
BENCHMARK(BM_IsrWithFullVectorTable);

void BM_EepromRead16(benchmark::State& state) {
  KernelWorld world;
  Rig rig;
  uint8_t address = sim::Board::kEepromAddress;
  IRegisterDevice* device = nullptr;
  rig.bridge->CreateBusLayer(1, &address, 1, &device, nullptr);
  uint16_t at = 0;
  uint8_t buffer[16];
  for (auto _ : state) benchmark::DoNotOptimize(device->Read(reinterpret_cast<uint8_t*>(&at), 2, buffer, 16));
  delete device;
}
BENCHMARK(BM_EepromRead16);

}  // namespace
BENCHMARK_MAIN();
