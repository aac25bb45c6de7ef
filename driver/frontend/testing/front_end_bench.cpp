/*
 * Builds the shared chip models and driver services under either of two test rigs: the chip bench,
 * with the chips on a private bus, and the card, with the chips on the simulated card's first I2C
 * bus behind a real bridge, tm device tables and an I2C port. BuildChipBench and BuildCard each
 * call BuildModels, which attaches the models, routes debug prints into `trace` and creates the OS
 * services, registry, firmware store and decoder adapters. Release tears down whichever side was
 * built, card and bench objects first, then the shared services, then the models and the print
 * sink. It must run before the kernel world is destroyed.
 */
#include "driver/frontend/testing/front_end_bench.h"

#include <cstdio>

#include "driver/adapters/i2c_port.h"
#include "driver/adapters/testing/fake_decoder.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/os/debug_print.h"
#include "driver/os/register_access.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "sim/bridge/board.h"
#include "sim/chips/synthetic_firmware.h"

struct FrontEndRig::Config final : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

FrontEndRig::FrontEndRig() = default;
FrontEndRig::~FrontEndRig() = default;

std::string FrontEndRig::DriverKey() {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-"
         "08002be10318}\\0000";
}

// `context` is the rig registered in BuildModels; each line is stored as "module: text" and the
// level is dropped.
void FrontEndRig::TraceSink(void* context, const char* module, uint32_t, const char* text) {
  static_cast<FrontEndRig*>(context)->trace.push_back(std::string(module) + ": " + text);
}

bool FrontEndRig::BuildModels(sim::I2cBus& onBus, PDEVICE_OBJECT pdo) {
  SetDebugPrintSink(&FrontEndRig::TraceSink, this);
  bus = &onBus;
  decoder = std::make_unique<sim::DecoderRegisterStandIn>(kDecoderAddress, clock);
  ifBlock = std::make_unique<sim::AnalogIfBlock>(clock, path);
  decoder->Host(ifBlock.get());
  demod = std::make_unique<sim::Tda10046Model>(kDemodAddress, clock, path);
  tuner = std::make_unique<sim::Tda8275aModel>(kTunerAddress, clock, path);
  bus->Attach(decoder.get());
  bus->Attach(demod.get());
  // The tuner answers only while its gate is open: with `tunerBehindDemod` only the demodulator's
  // gate counts, otherwise either the decoder's pass-through or the demodulator's gate.
  bus->Attach(tuner.get(), [this] {
    return tunerBehindDemod ? demod->PassGate() : decoder->PassThroughOpen() || demod->PassGate();
  });
  bus->Attach(&demod->BootEeprom(), demod->BootEepromGate());

  // Services are built on a DMA page pool, and a null result ends the build before the registry
  // and firmware store are created.
  dmaAdapter = dma_test::GetDmaAdapter(pdo);
  services = dma_test::NewServicesWithPagePool(pdo, dmaAdapter);
  if (services == nullptr) return false;
  registry = services->CreateRegistry(pdo);
  firmware = new FirmwareStore(services, registry);
  // The video table reports the locked station's standard, or 0 when nothing is locked; systems
  // not named below fall back on their colour system, so SECAM variants map to SECAM and every
  // other one to PAL.
  tables.videoStandard = [this]() -> uint32_t {
    const sim::Station* s = ifBlock->LockedStation();
    if (s == nullptr) return 0;
    switch (s->system) {
      case sim::TvSystem::PalM:
        return fake_standards::kVideoPalM;
      case sim::TvSystem::NtscM:
        return fake_standards::kVideoNtsc;
      case sim::TvSystem::NtscMJ:
        return fake_standards::kVideoNtscJ;
      default:
        return sim::Traits(s->system).colour == sim::ColourSystem::Secam ? fake_standards::kVideoSecam
                                                                         : fake_standards::kVideoPal;
    }
  };
  tables.audioStandard = [this]() -> uint32_t {
    const sim::Station* s = ifBlock->LockedStation();
    if (s == nullptr) return 0;
    // Chosen by sound carrier spacing: 4.5 MHz gives M, 5.5 MHz BG, 6.0 MHz I, and any other
    // spacing (for example 6.5 MHz) DK.
    switch (sim::Traits(s->system).soundSpacingHz) {
      case 4'500'000:
        return fake_standards::kSoundM;
      case 5'500'000:
        return fake_standards::kSoundBg;
      case 6'000'000:
        return fake_standards::kSoundI;
      default:
        return fake_standards::kSoundDk;
    }
  };
  audio = new CAudioDecoderAdapter(tables.Audio());
  video = new CVideoDecoderAdapter(tables.Video());
  return registry != nullptr && firmware != nullptr && audio != nullptr && video != nullptr;
}

bool FrontEndRig::BuildChipBench(KernelWorld& world) {
  world_ = &world;
  config_ = std::make_unique<Config>();
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(config_.get()));
  if (!BuildModels(benchBus, pdo)) return false;
  i2c = new CSimI2cBus(benchBus);
  // The I2C port opens the decoder's pass-through around the tuner's
  // transfers (unless the tuner sits behind the demodulator).
  i2c->Bracket(kTunerAddress, [this](bool open) {
    // Sets the decoder's silent-enable bit while a tuner transfer is open and clears it
    // afterwards; with the tuner behind the demodulator the decoder is left alone.
    if (!tunerBehindDemod) decoder->SetBits(sim::DecoderRegisterStandIn::kSilentEnable, 1, open);
  });
  decoderRegisters = std::make_unique<CSimDecoderRegisters>(benchBus, kDecoderAddress);
  recordingGpio = new CRecordingGpio();
  return i2c != nullptr && recordingGpio != nullptr;
}

bool FrontEndRig::BuildCard(KernelWorld& world) {
  world_ = &world;
  // Resets the decoder fake's shared state so each card build starts from a clean one.
  fake_decoder::Reset();
  board = std::make_unique<sim::Board>(sim::CardConfig{.deviceId = 0x7160, .revision = 1});
  sim::KernelCard& card = board->Card();
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = int64_t(card.BarPhysical());
  mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card.BarLength(), MmNonCached));
  if (mapping == nullptr) return false;
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(card.Function());
  if (!BuildModels(card.Card().I2c(0xC000).Bus(), pdo)) return false;

  bar = new CBarRegisterAccess(mapping, uint32_t(card.BarLength()));
  pciConfig = new CPciConfigAccess(pdo);
  BridgePciIdentity identity{0x7160, 1};
  bridge = new CBridgeDevice(&identity, services, bar, pciConfig, 0);
  // A bridge that constructs but reports a failed init also fails the build.
  if (bridge == nullptr || bridge->GetInitStatus() != Status::Ok) return false;
  bridgeGpio = bridge->Gpio();

  void* block = nullptr;
  if (tmosalMemGet(&block, sizeof(tmDeviceCInterface)) != 0) return false;
  bridgeTable = static_cast<tmDeviceCInterface*>(block);
  if (tmDeviceCWrapper_Init(bridgeTable, bridge) != 0) return false;
  uint8_t decoderAddress = kDecoderAddress;
  // Builds register access for the decoder's single address on bus 0; the decoder device and the
  // I2C port are then layered on top of it.
  if (bridgeTable->CreateBusLayer(bridgeTable, 0, &decoderAddress, 1, &decoderAccess, nullptr) != 0)
    return false;
  ComponentDescriptor decoderComponent{};
  decoderComponent.size = 40;
  decoderComponent.type = kComponentAvDecoder;
  decoderComponent.typeCode = kDecoderImplementationId;
  if (tmDecoderFct_Device(&decoderComponent, decoderAccess, &decoderDevice) != 0) return false;
  port = new CI2cPort(bridgeTable, 0, decoderDevice, kTunerAddress, 41);
  if (port == nullptr) return false;
  // The demodulator is registered with the port as an extra chip next to the tuner.
  port->SetThirdChip(kDemodAddress, 0);
  return true;
}

void FrontEndRig::Release() {
  // Card side.
  delete port;
  port = nullptr;
  if (decoderDevice != nullptr) {
    decoderDevice->DeInit(decoderDevice);
    PoolFree(decoderDevice);
    decoderDevice = nullptr;
  }
  // The bus layer is destroyed through the bridge table, so this comes before the table is freed.
  if (decoderAccess != nullptr) bridgeTable->DestroyBusLayer(bridgeTable, decoderAccess);
  decoderAccess = nullptr;
  if (bridgeTable != nullptr) {
    bridgeTable->DeInit(bridgeTable);
    PoolFree(bridgeTable);
    bridgeTable = nullptr;
  }
  delete bridge;
  bridge = nullptr;
  delete bar;
  delete pciConfig;
  bar = nullptr;
  pciConfig = nullptr;
  // Chip-bench side.
  delete i2c;
  delete recordingGpio;
  i2c = nullptr;
  recordingGpio = nullptr;
  decoderRegisters.reset();
  // Shared.
  delete audio;
  delete video;
  delete firmware;
  delete registry;
  delete services;
  dma_test::PutDmaAdapter(dmaAdapter);
  dmaAdapter = nullptr;
  audio = nullptr;
  video = nullptr;
  firmware = nullptr;
  registry = nullptr;
  services = nullptr;
  // Models are detached from the bus before they are destroyed, so the bus keeps no pointers to
  // freed chips.
  if (bus != nullptr) {
    bus->Detach(tuner.get());
    bus->Detach(&demod->BootEeprom());
    bus->Detach(demod.get());
    bus->Detach(decoder.get());
    bus = nullptr;
  }
  tuner.reset();
  demod.reset();
  decoder.reset();
  ifBlock.reset();
  // Clearing the sink before the rig goes away stops later prints from reaching a destroyed
  // `trace`.
  SetDebugPrintSink(nullptr, nullptr);
  // The BAR length comes from the board, so the unmap must come before `board` is reset.
  if (mapping != nullptr) MmUnmapIoSpace(const_cast<uint32_t*>(mapping), board->Card().BarLength());
  mapping = nullptr;
  board.reset();
}

void FrontEndRig::InstallFirmware(uint64_t seed, const char* directory) {
  std::printf("firmware seed %llu\n", static_cast<unsigned long long>(seed));
  const FirmwareFile& file = FirmwareFileOf(FirmwareId::Tda10046);
  std::vector<uint8_t> image = sim::SyntheticFirmware(file.size, seed);
  std::string dir = directory != nullptr ? directory : kDefaultFirmwareDirectory;
  // The same image goes into the file system under the chosen directory and into the demodulator
  // model.
  world_->PutFile(dir + "\\" + file.name, image);
  demod->InstallFirmware(image);
}

void FrontEndRig::SetParameter(const char* name, uint32_t value) {
  world_->SetRegistryDword(DriverKey() + "\\Parameters", name, value);
}

uint32_t FrontEndRig::Parameter(const char* name, uint32_t missing) {
  auto value = world_->GetRegistryValue(DriverKey() + "\\Parameters", name);
  // A missing value, or one not exactly 4 bytes long, gives `missing`; otherwise the bytes are
  // read little-endian, so {0x01, 0x02, 0x00, 0x00} gives 513.
  if (!value || value->data.size() != 4) return missing;
  return uint32_t(value->data[0]) | uint32_t(value->data[1]) << 8 | uint32_t(value->data[2]) << 16 |
         uint32_t(value->data[3]) << 24;
}

sim::RfScene::StationId FrontEndRig::AddAnalog(sim::Hz visionHz, sim::TvSystem system, double level) {
  sim::Station s;
  s.kind = sim::RfKind::AnalogTv;
  s.frequencyHz = visionHz;
  s.system = system;
  s.levelDbuv = level;
  return scene.Add(s);
}

sim::RfScene::StationId FrontEndRig::AddMux(sim::Hz centreHz, sim::Tps tps, double level,
                                            uint32_t bandwidthHz) {
  sim::Station s;
  s.kind = sim::RfKind::Dvbt;
  s.frequencyHz = centreHz;
  s.tps = tps;
  s.levelDbuv = level;
  s.bandwidthHz = bandwidthHz;
  return scene.Add(s);
}

void FrontEndRig::RunFor(int64_t ms) {
  LARGE_INTEGER wait;
  // A negative interval is relative and counted in 100 ns units, so 5 ms becomes -50000.
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

std::vector<FrontEndRig::RegisterWrite> FrontEndRig::Writes(const sim::TimedRegisterChip& chip) {
  std::vector<RegisterWrite> writes;
  // Reads are skipped, and a multi-byte write is split per byte with consecutive registers: 3
  // bytes at 0x10 give (0x10, b0), (0x11, b1), (0x12, b2).
  for (const auto& t : chip.Log()) {
    if (t.read) continue;
    for (size_t i = 0; i < t.bytes.size(); ++i) writes.push_back({uint32_t(t.reg + i), t.bytes[i]});
  }
  return writes;
}

size_t FrontEndRig::TraceLines(const std::string& fragment) const {
  size_t n = 0;
  for (const std::string& line : trace)
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}
