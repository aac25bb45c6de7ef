#include "driver/frontend/testing/front_end_bench.h"

#include <cstdio>

#include "driver/bridge/bridge_device.h"
#include "driver/core/debug_print.h"
#include "driver/core/i2c_port.h"
#include "driver/core/register_access.h"
#include "driver/core/testing/fake_decoder.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "sim/bridge/board.h"
#include "sim/chips/synthetic_firmware.h"

// ---------------------------------------------------------------------------
// FrontEndBenchBase
// ---------------------------------------------------------------------------
std::string FrontEndBenchBase::DriverKey() {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-"
         "08002be10318}\\0000";
}

void FrontEndBenchBase::TraceSink(void* context, const char* module, uint32_t, const char* text) {
  static_cast<FrontEndBenchBase*>(context)->trace.push_back(std::string(module) + ": " + text);
}

void FrontEndBenchBase::Build(sim::I2cBus& onBus, PDEVICE_OBJECT pdo) {
  SetDebugPrintSink(&FrontEndBenchBase::TraceSink, this);
  bus = &onBus;
  decoder = std::make_unique<sim::DecoderRegisterStandIn>(kDecoderAddress, clock);
  ifBlock = std::make_unique<sim::AnalogIfBlock>(clock, path);
  decoder->Host(ifBlock.get());
  demod = std::make_unique<sim::Tda10046Model>(kDemodAddress, clock, path);
  tuner = std::make_unique<sim::Tda8275aModel>(kTunerAddress, clock, path);
  bus->Attach(decoder.get());
  bus->Attach(demod.get());
  bus->Attach(tuner.get(), [this] {
    return tunerBehindDemod ? demod->GateOpen() : decoder->PassThroughOpen() || demod->GateOpen();
  });

  services = new COsServices(pdo, nullptr);
  registry = services->CreateRegistry(pdo);
  firmware = new FirmwareStore(services, registry);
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
  ASSERT_NE(services, nullptr);
  ASSERT_NE(registry, nullptr);
  ASSERT_NE(firmware, nullptr);
}

void FrontEndBenchBase::Release() {
  delete audio;
  delete video;
  delete firmware;
  delete registry;
  delete services;
  audio = nullptr;
  video = nullptr;
  firmware = nullptr;
  registry = nullptr;
  services = nullptr;
  if (bus != nullptr) {
    bus->Detach(tuner.get());
    bus->Detach(demod.get());
    bus->Detach(decoder.get());
  }
  tuner.reset();
  demod.reset();
  decoder.reset();
  ifBlock.reset();
  SetDebugPrintSink(nullptr, nullptr);
}

void FrontEndBenchBase::InstallFirmware(uint64_t seed, const char* directory) {
  std::printf("firmware seed %llu\n", static_cast<unsigned long long>(seed));
  const FirmwareFile& file = FirmwareFileOf(FirmwareId::Tda10046);
  std::vector<uint8_t> image = sim::SyntheticFirmware(file.size, seed);
  std::string dir = directory != nullptr ? directory : kDefaultFirmwareDirectory;
  World().PutFile(dir + "\\" + file.name, image);
  demod->InstallFirmware(image);
}

void FrontEndBenchBase::SetParameter(const char* name, uint32_t value) {
  World().SetRegistryDword(DriverKey() + "\\Parameters", name, value);
}

uint32_t FrontEndBenchBase::Parameter(const char* name, uint32_t missing) {
  auto value = World().GetRegistryValue(DriverKey() + "\\Parameters", name);
  if (!value || value->data.size() != 4) return missing;
  return uint32_t(value->data[0]) | uint32_t(value->data[1]) << 8 | uint32_t(value->data[2]) << 16 |
         uint32_t(value->data[3]) << 24;
}

sim::RfScene::StationId FrontEndBenchBase::AddAnalog(sim::Hz visionHz, sim::TvSystem system, double level) {
  sim::Station s;
  s.kind = sim::RfKind::AnalogTv;
  s.frequencyHz = visionHz;
  s.system = system;
  s.levelDbuv = level;
  return scene.Add(s);
}

sim::RfScene::StationId FrontEndBenchBase::AddMux(sim::Hz centreHz, sim::Tps tps, double level,
                                                  uint32_t bandwidthHz) {
  sim::Station s;
  s.kind = sim::RfKind::Dvbt;
  s.frequencyHz = centreHz;
  s.tps = tps;
  s.levelDbuv = level;
  s.bandwidthHz = bandwidthHz;
  return scene.Add(s);
}

void FrontEndBenchBase::Run(int64_t ms) {
  LARGE_INTEGER wait;
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

std::vector<FrontEndBenchBase::RegisterWrite> FrontEndBenchBase::Writes(const sim::TimedRegisterChip& chip) {
  std::vector<RegisterWrite> writes;
  for (const auto& t : chip.Log()) {
    if (t.read) continue;
    for (size_t i = 0; i < t.bytes.size(); ++i) writes.push_back({uint32_t(t.reg + i), t.bytes[i]});
  }
  return writes;
}

size_t FrontEndBenchBase::TraceLines(const std::string& fragment) const {
  size_t n = 0;
  for (const std::string& line : trace)
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// ChipBench
// ---------------------------------------------------------------------------
struct ChipBench::Config : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

ChipBench::ChipBench() = default;
ChipBench::~ChipBench() = default;

void ChipBench::SetUp() {
  KernelTest::SetUp();
  config_ = std::make_unique<Config>();
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(config_.get()));
  Build(benchBus, pdo);
  i2c = new CSimI2cBus(benchBus);
  // The I2C port opens the decoder's pass-through around the tuner's
  // transfers (unless the tuner sits behind the demodulator).
  i2c->Bracket(kTunerAddress, [this](bool open) {
    if (!tunerBehindDemod) decoder->SetBits(sim::DecoderRegisterStandIn::kSilentEnable, 1, open);
  });
  decoderRegisters = std::make_unique<CSimDecoderRegisters>(benchBus, kDecoderAddress);
  gpio = new CRecordingGpio();
}

void ChipBench::TearDown() {
  delete i2c;
  delete gpio;
  i2c = nullptr;
  gpio = nullptr;
  decoderRegisters.reset();
  Release();
  KernelTest::TearDown();
}

// ---------------------------------------------------------------------------
// CardBench
// ---------------------------------------------------------------------------
CardBench::CardBench() = default;
CardBench::~CardBench() = default;

void CardBench::SetUp() {
  KernelTest::SetUp();
  fake_decoder::Reset();
  board = std::make_unique<sim::Board>(sim::CardConfig{.deviceId = 0x7160, .revision = 1});
  sim::KernelCard& card = board->Card();
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = int64_t(card.BarPhysical());
  mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card.BarLength(), MmNonCached));
  ASSERT_NE(mapping, nullptr);
  PDEVICE_OBJECT pdo = KernelWorld::PhysicalDeviceObject(card.Function());
  Build(card.Card().I2c(0xC000).Bus(), pdo);

  bar = new CBarRegisterAccess(mapping, uint32_t(card.BarLength()));
  pciConfig = new CPciConfigAccess(pdo);
  BridgePciIdentity identity{0x7160, 1};
  bridge = new CBridgeDevice(&identity, services, bar, pciConfig, 0);
  ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
  gpio = bridge->Gpio();

  void* block = nullptr;
  ASSERT_EQ(tmosalMemGet(&block, sizeof(tmDeviceCInterface)), 0u);
  bridgeTable = static_cast<tmDeviceCInterface*>(block);
  ASSERT_EQ(tmDeviceCWrapper_Init(bridgeTable, bridge), 0u);
  uint8_t decoderAddress = kDecoderAddress;
  ASSERT_EQ(bridgeTable->CreateBusLayer(bridgeTable, 0, &decoderAddress, 1, &decoderAccess, nullptr), 0u);
  ComponentDescriptor decoderComponent{};
  decoderComponent.size = 40;
  decoderComponent.type = kComponentAvDecoder;
  decoderComponent.typeCode = kDecoderImplementationId;
  ASSERT_EQ(tmDecoderFct_Device(&decoderComponent, decoderAccess, &decoderDevice), 0u);
  port = new CI2cPort(bridgeTable, 0, decoderDevice, kTunerAddress, 41);
  ASSERT_NE(port, nullptr);
  port->SetThirdChip(kDemodAddress, 0);
}

void CardBench::TearDown() {
  delete port;
  port = nullptr;
  if (decoderDevice != nullptr) {
    decoderDevice->DeInit(decoderDevice);
    PoolFree(decoderDevice);
    decoderDevice = nullptr;
  }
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
  if (mapping != nullptr) MmUnmapIoSpace(const_cast<uint32_t*>(mapping), board->Card().BarLength());
  mapping = nullptr;
  Release();
  board.reset();
  KernelTest::TearDown();
}
