/*
 * Builds a simulated module test environment in one of two forms and tears it down again.
 * BuildChipBench or BuildCard first records the world and attaches the derived rig's models to a
 * bus. BuildServices then installs the trace sink and creates the OS services and registry. The
 * card path also maps the BAR, creates the bridge, wraps it in a C device table and opens an I2C
 * port over that table. Release undoes this in reverse and nulls each pointer, so it can follow a
 * partly failed build. Bus and Gpio hand out the card objects when they exist and the bench
 * objects otherwise.
 */
#include "driver/frontend/testing/module_rig.h"

#include "driver/adapters/i2c_port.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/os/debug_print.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/register_access.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "sim/bridge/board.h"

// Answers every config-space read and write by reporting the full length as done, without touching
// the buffer; it only gives the bench a PCI function for its physical device object.
struct ModuleRig::Config final : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

ModuleRig::ModuleRig(uint16_t typeCode, uint8_t ownAddress) : typeCode_(typeCode), ownAddress_(ownAddress) {}

ModuleRig::~ModuleRig() = default;

std::string ModuleRig::DriverKey() {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-"
         "08002be10318}\\0000";
}

// The context is the rig that BuildServices passed to SetDebugPrintSink; each message is stored as
// "module: text", and the level is ignored.
void ModuleRig::TraceSink(void* context, const char* module, uint32_t, const char* text) {
  static_cast<ModuleRig*>(context)->trace.push_back(std::string(module) + ": " + text);
}

// Counts matching lines, not occurrences, so a line holding the fragment twice counts once; an
// empty fragment counts every line.
size_t ModuleRig::TraceLines(const std::string& fragment) const {
  size_t n = 0;
  for (const std::string& line : trace)
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}

// Needs a prior build, because world_ is set only by BuildChipBench or BuildCard.
void ModuleRig::PutFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  world_->PutFile(path, bytes);
}

// The sink goes in first, so messages printed while the services and registry are created already
// land in trace. Returns false when either of them comes back null.
bool ModuleRig::BuildServices(PDEVICE_OBJECT pdo, bool withPagePool) {
  SetDebugPrintSink(&ModuleRig::TraceSink, this);
  if (withPagePool) {
    // The bridge builds its DMA channels over the services' page pool.
    dmaAdapter = dma_test::GetDmaAdapter(pdo);
    services = dma_test::NewServicesWithPagePool(pdo, dmaAdapter);
  } else {
    services = new COsServices(pdo, nullptr);
  }
  if (services == nullptr) return false;
  registry = services->CreateRegistry(pdo);
  return registry != nullptr;
}

bool ModuleRig::BuildChipBench(KernelWorld& world) {
  world_ = &world;
  config_ = std::make_unique<Config>();
  // config_ owns the object whose pointer goes to HwRegisterPciFunction, so it lives as long as
  // the rig.
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(config_.get()));
  bus = &benchBus;
  // On both paths the models are attached before the services are built.
  AttachModels(*bus);
  if (!BuildServices(pdo, false)) return false;
  i2c = new CSimI2cBus(benchBus);
  recordingGpio = new CRecordingGpio();
  return i2c != nullptr && recordingGpio != nullptr;
}

bool ModuleRig::BuildCard(KernelWorld& world) {
  world_ = &world;
  // The device id and revision here match the BridgePciIdentity given to the bridge below.
  board = std::make_unique<sim::Board>(sim::CardConfig{.deviceId = 0x7160, .revision = 1});
  sim::KernelCard& card = board->Card();
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = int64_t(card.BarPhysical());
  // Maps the BAR uncached; CBarRegisterAccess works through this window, and Release unmaps it
  // with the same BarLength.
  mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card.BarLength(), MmNonCached));
  if (mapping == nullptr) return false;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(card.Function());
  bus = &card.Card().I2c(0xC000).Bus();
  AttachModels(*bus);
  if (!BuildServices(pdo, true)) return false;

  bar = new CBarRegisterAccess(mapping, uint32_t(card.BarLength()));
  pciConfig = new CPciConfigAccess(pdo);
  BridgePciIdentity identity{0x7160, 1};
  bridge = new CBridgeDevice(&identity, services, bar, pciConfig, 0);
  // A failed bridge init returns false with some members already set; Release still cleans up,
  // because every member starts null.
  if (bridge == nullptr || bridge->GetInitStatus() != Status::Ok) return false;
  bridgeGpio = bridge->Gpio();
  void* block = nullptr;
  // Allocates the C interface table, where a nonzero result means failure; Release hands it back
  // with PoolFree after calling DeInit.
  if (tmosalMemGet(&block, sizeof(tmDeviceCInterface)) != 0) return false;
  bridgeTable = static_cast<tmDeviceCInterface*>(block);
  if (tmDeviceCWrapper_Init(bridgeTable, bridge) != 0) return false;
  // The port reaches the bridge only through the C table, using the own address and type code
  // given to the constructor.
  port = new CI2cPort(bridgeTable, 0, nullptr, ownAddress_, typeCode_);
  if (port == nullptr) return false;
  // Zero means no such chip, so only nonzero addresses are registered; a derived rig must set them
  // before BuildCard.
  if (secondAddress != 0) port->SetSecondChip(secondAddress, 0);
  if (thirdAddress != 0) port->SetThirdChip(thirdAddress, 0);
  return true;
}

// Frees objects in the reverse order of construction: the port before the table, the table before
// the bridge, the register access after the bridge, then the services, the DMA adapter, the
// models, the sink and the mapping.
void ModuleRig::Release() {
  delete port;
  port = nullptr;
  // DeInit has to run on the table while its memory still belongs to it.
  if (bridgeTable != nullptr) {
    bridgeTable->DeInit(bridgeTable);
    PoolFree(bridgeTable);
    bridgeTable = nullptr;
  }
  delete bridge;
  bridge = nullptr;
  bridgeGpio = nullptr;
  delete bar;
  delete pciConfig;
  bar = nullptr;
  pciConfig = nullptr;
  delete i2c;
  delete recordingGpio;
  i2c = nullptr;
  recordingGpio = nullptr;
  delete registry;
  delete services;
  registry = nullptr;
  services = nullptr;
  dma_test::PutDmaAdapter(dmaAdapter);
  dmaAdapter = nullptr;
  if (bus != nullptr) {
    DetachModels(*bus);
    bus = nullptr;
  }
  // Cleared because the sink holds this rig as its context.
  SetDebugPrintSink(nullptr, nullptr);
  // The unmap needs the board for the BAR length, so the board is reset last.
  if (mapping != nullptr) MmUnmapIoSpace(const_cast<uint32_t*>(mapping), board->Card().BarLength());
  mapping = nullptr;
  board.reset();
}

// A card rig uses the port's bus face and a bench rig uses the CSimI2cBus; the result is null when
// neither is built.
II2cBus* ModuleRig::Bus() const {
  return port != nullptr ? port->BusFace() : static_cast<II2cBus*>(i2c);
}

IGpio* ModuleRig::Gpio() const {
  return bridgeGpio != nullptr ? bridgeGpio : static_cast<IGpio*>(recordingGpio);
}

void ModuleRig::SetParameter(const char* name, uint32_t value) {
  world_->SetRegistryDword(DriverKey() + "\\Parameters", name, value);
}

void ModuleRig::RunFor(int64_t ms) {
  LARGE_INTEGER wait;
  // Negative means relative, in 100 ns units: 5 ms becomes -50,000.
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

int64_t ModuleRig::NowMs() {
  // Dividing by 1,000,000 turns HwNow into whole milliseconds, truncating: 2,500,900,000 gives
  // 2500.
  return int64_t(HwNow() / 1'000'000);
}
