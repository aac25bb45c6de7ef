// Test rigs for the front-end chip drivers, built inside a simulated machine:
//
// - the chip bench: the chips of a module-41 front end on a bench bus of
//   their own, reached straight through CSimI2cBus (no bridge, no bus time):
//   the decoder's register side hosting its analog IF block, the TDA10046 and
//   the TDA8275A behind the decoder's pass-through (opened around the
//   tuner's transfers, as the I2C port does) or behind the demodulator's
//   gate, and the demodulator's boot EEPROM behind its gate;
// - the card: the same chips on the first I2C bus of the card attached to
//   the kernel stand-in, reached the way the driver reaches them: the bridge
//   over the BAR, the I2C port over the bridge's tm device with the decoder's
//   device table as its gate provider, the decoder's register access made by
//   the bridge, the bridge's GPIO.
//
// Both share one RF scene and signal path, the driver's OS services and
// registry (settings under the card's "Parameters"), a synthetic TDA10046
// image installed in the in-memory file system and in the model (seed
// printed), the firmware store, and the decoder's video and audio tables
// (fakes answering the tuned station's standard) under the core's adapters.
//
// ChipBench and CardBench are the GoogleTest fixtures over them (a fresh
// machine per test, leak and verifier checks at its end); benchmarks use the
// rig directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/firmware_store.h"
#include "driver/frontend/testing/fake_decoder_tables.h"
#include "driver/frontend/testing/recording_gpio.h"
#include "driver/frontend/testing/sim_decoder_registers.h"
#include "driver/frontend/testing/sim_i2c_bus.h"
#include "driver/os/os_services.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/world.h"
#include "sim/chips/analog_if_block.h"
#include "sim/chips/kernel_clock.h"
#include "sim/chips/tda10046.h"
#include "sim/chips/tda8275a.h"
#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

class CBridgeDevice;
class CBarRegisterAccess;
class CPciConfigAccess;
class CI2cPort;
namespace sim {
class Board;
}

class FrontEndRig {
 public:
  static constexpr uint8_t kDecoderAddress = 0x40;
  static constexpr uint8_t kDemodAddress = 0x10;
  static constexpr uint8_t kTunerAddress = 0xC0;
  static constexpr uint64_t kFirmwareSeed = 23;

  FrontEndRig();
  virtual ~FrontEndRig();
  FrontEndRig(const FrontEndRig&) = delete;
  FrontEndRig& operator=(const FrontEndRig&) = delete;

  // Build one of the two (false when a step failed), Release before the
  // machine goes away.
  bool BuildChipBench(KernelWorld& world);
  bool BuildCard(KernelWorld& world);
  void Release();

  // The card's driver key (settings go under "Parameters").
  static std::string DriverKey();
  // A chip's register writes in order (one entry per byte), from its log.
  using RegisterWrite = std::pair<uint32_t, uint8_t>;
  static std::vector<RegisterWrite> Writes(const sim::TimedRegisterChip& chip);

  // Puts the image into the file system (under `directory`, or the default)
  // and into the demodulator model.
  void InstallFirmware(uint64_t seed = kFirmwareSeed, const char* directory = nullptr);
  void SetParameter(const char* name, uint32_t value);
  uint32_t Parameter(const char* name, uint32_t missing = 0xDEADBEEF);
  // Adds a station and returns its id.
  sim::RfScene::StationId AddAnalog(sim::Hz visionHz, sim::TvSystem system, double level = 80.0);
  sim::RfScene::StationId AddMux(sim::Hz centreHz, sim::Tps tps = {}, double level = 70.0,
                                 uint32_t bandwidthHz = 8'000'000);
  // Lets virtual time pass.
  static void RunFor(int64_t ms);
  // Trace lines that contain `fragment` since the rig was built.
  size_t TraceLines(const std::string& fragment) const;

  sim::KernelClock clock;
  sim::RfScene scene;
  sim::SignalPath path{scene};
  std::unique_ptr<sim::DecoderRegisterStandIn> decoder;
  std::unique_ptr<sim::AnalogIfBlock> ifBlock;
  std::unique_ptr<sim::Tda10046Model> demod;
  std::unique_ptr<sim::Tda8275aModel> tuner;
  sim::I2cBus* bus = nullptr;
  bool tunerBehindDemod = false;  // the tuner's gate: demodulator instead of decoder

  COsServices* services = nullptr;
  PDMA_ADAPTER dmaAdapter = nullptr;  // the page pool's
  COsRegistry* registry = nullptr;
  FirmwareStore* firmware = nullptr;
  CFakeDecoderTables tables;
  CAudioDecoderAdapter* audio = nullptr;
  CVideoDecoderAdapter* video = nullptr;
  std::vector<std::string> trace;

  // Chip bench.
  sim::I2cBus benchBus;
  CSimI2cBus* i2c = nullptr;
  std::unique_ptr<CSimDecoderRegisters> decoderRegisters;
  CRecordingGpio* recordingGpio = nullptr;

  // Card.
  std::unique_ptr<sim::Board> board;
  volatile uint32_t* mapping = nullptr;
  CBarRegisterAccess* bar = nullptr;
  CPciConfigAccess* pciConfig = nullptr;
  CBridgeDevice* bridge = nullptr;
  tmDeviceCInterface* bridgeTable = nullptr;
  tmRegAccessCInterface* decoderAccess = nullptr;
  tmDeviceCInterface* decoderDevice = nullptr;  // the gate provider
  CI2cPort* port = nullptr;
  IGpio* bridgeGpio = nullptr;

 private:
  struct Config;
  bool BuildModels(sim::I2cBus& onBus, PDEVICE_OBJECT pdo);
  static void TraceSink(void* context, const char* module, uint32_t level, const char* text);

  KernelWorld* world_ = nullptr;
  std::unique_ptr<Config> config_;
};

class ChipBench : public KernelTest, public FrontEndRig {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_TRUE(BuildChipBench(World()));
    gpio = recordingGpio;
  }
  void TearDown() override {
    Release();
    KernelTest::TearDown();
  }
  CRecordingGpio* gpio = nullptr;
};

class CardBench : public KernelTest, public FrontEndRig {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_TRUE(BuildCard(World()));
    gpio = bridgeGpio;
  }
  void TearDown() override {
    Release();
    KernelTest::TearDown();
  }
  IGpio* gpio = nullptr;
};

// The names the tests use for both.
using FrontEndBenchBase = FrontEndRig;
