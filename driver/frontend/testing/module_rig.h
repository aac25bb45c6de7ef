// A test rig for one front-end module whose chips are models on one I2C bus,
// built inside a simulated machine in one of two ways:
//
// - the chip bench: the models on a bench bus of their own, reached straight
//   through CSimI2cBus (no bridge, no bus time), a recording GPIO;
// - the card: the same models on the first I2C bus of the card attached to
//   the kernel stand-in, reached the way the driver reaches them (the bridge
//   over the BAR, the I2C port of the module's type code over the bridge's
//   tm device, the bridge's GPIO).
//
// A derived rig attaches its models in AttachModels and takes them off in
// DetachModels. The OS services and registry are the driver's; settings go
// under the card's "Parameters".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/frontend/testing/recording_gpio.h"
#include "driver/frontend/testing/sim_i2c_bus.h"
#include "driver/os/device_access.h"
#include "driver/os/os_services.h"
#include "platform/kernel/world.h"
#include "sim/bridge/i2c_bus.h"
#include "sim/chips/kernel_clock.h"

class CBridgeDevice;
class CBarRegisterAccess;
class CPciConfigAccess;
class CI2cPort;
struct tmDeviceCInterface;
namespace sim {
class Board;
}

class ModuleRig {
 public:
  ModuleRig(uint16_t typeCode, uint8_t ownAddress);
  virtual ~ModuleRig();
  ModuleRig(const ModuleRig&) = delete;
  ModuleRig& operator=(const ModuleRig&) = delete;

  // Build one of the two (false when a step failed); Release before the
  // machine goes away.
  bool BuildChipBench(KernelWorld& world);
  bool BuildCard(KernelWorld& world);
  void Release();

  // The bus and GPIO the module is given.
  II2cBus* Bus() const;
  IGpio* Gpio() const;
  bool OnCard() const { return board != nullptr; }

  static std::string DriverKey();
  void SetParameter(const char* name, uint32_t value);
  // Puts a file into the machine's file system.
  void PutFile(const std::string& path, const std::vector<uint8_t>& bytes);
  // Trace lines that contain `fragment` since the rig was built.
  size_t TraceLines(const std::string& fragment) const;
  std::vector<std::string> trace;
  // Lets virtual time pass.
  static void RunFor(int64_t ms);
  // Virtual time now, in ms.
  static int64_t NowMs();

  sim::KernelClock clock;
  sim::I2cBus* bus = nullptr;
  COsServices* services = nullptr;
  COsRegistry* registry = nullptr;
  PDMA_ADAPTER dmaAdapter = nullptr;

  // Chip bench.
  sim::I2cBus benchBus;
  CSimI2cBus* i2c = nullptr;
  CRecordingGpio* recordingGpio = nullptr;

  // Card.
  std::unique_ptr<sim::Board> board;
  volatile uint32_t* mapping = nullptr;
  CBarRegisterAccess* bar = nullptr;
  CPciConfigAccess* pciConfig = nullptr;
  CBridgeDevice* bridge = nullptr;
  tmDeviceCInterface* bridgeTable = nullptr;
  CI2cPort* port = nullptr;
  IGpio* bridgeGpio = nullptr;

 protected:
  virtual void AttachModels(sim::I2cBus& onBus) = 0;
  virtual void DetachModels(sim::I2cBus& onBus) = 0;
  // The card's I2C port knows these chips (0: none).
  uint8_t thirdAddress = 0;
  uint8_t secondAddress = 0;

 private:
  struct Config;
  bool BuildServices(PDEVICE_OBJECT pdo, bool withPagePool);
  static void TraceSink(void* context, const char* module, uint32_t level, const char* text);

  uint16_t typeCode_;
  uint8_t ownAddress_;
  KernelWorld* world_ = nullptr;
  std::unique_ptr<Config> config_;
};
