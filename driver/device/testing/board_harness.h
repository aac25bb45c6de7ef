// Test harness: a simulated board built from an image, attached to a fresh
// simulated machine, and a device context brought as far as board bring-up
// needs it, the way the hardware bring-up does: accessors, OS services and
// registry, the bridge with its tm device (entry 0), the EEPROM's bus device
// with its adapter (entry 1), the board EEPROM, the bridge opened and the
// card's interrupt connected to the bridge's dispatcher. Board bring-up runs
// against the recording decoder and front-end stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "driver/adapters/testing/fake_decoder.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/device/board_bringup.h"
#include "driver/device/board_eeprom.h"
#include "driver/device/capture_device.h"
#include "driver/frontend/testing/fake_front_end.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "driver/os/register_access.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/boards/board_images.h"
#include "sim/boards/simulated_board.h"

// The driver key of the first card's device (settings go under "Parameters").
inline std::string CardDriverKey() {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-"
         "08002be10318}"
         "\\0000";
}

// Lets pending interrupts, DPCs, timers and threads run for `ms` of virtual
// time.
inline void RunFor(int64_t ms) {
  LARGE_INTEGER wait;
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

class BoardOnCard : public KernelTest {
 protected:
  static constexpr uint32_t kUnsuccessful = 0xC0000001u;

  void SetUp() override {
    KernelTest::SetUp();
    ResetStandIns();
  }

  // Fresh decoder and front-end stand-ins.
  static void ResetStandIns() {
    fake_decoder::Reset();
    fake_frontend::Reset();
    // Every module type a board can name exists, with the caps its board's
    // first configuration byte gives.
    for (uint16_t code : {41, 48, 134, 135, 136, 137, 138, 139}) {
      fake_frontend::Fake().moduleCaps[code] = sim::boards::TunerConfig(code)[0] & 0x3F;
    }
    fake_frontend::Fake().encoderTypes = {0, 5};
  }

  void TearDown() override {
    StopCard();
    KernelTest::TearDown();
  }

  void SetParameter(const char* name, uint32_t value) {
    World().SetRegistryDword(CardDriverKey() + "\\Parameters", name, value);
  }

  // Builds the card and the device up to the board layout. False when a
  // step the harness itself needs failed.
  // `beforeEeprom` runs once the card exists and before the board
  // description is read (to arm a fault knob).
  bool StartCard(const sim::BoardImage& image, sim::CardConfig config = {.deviceId = 0x7160, .revision = 1},
                 const std::function<void()>& beforeEeprom = {}) {
    board = std::make_unique<sim::SimulatedBoard>(image, config);
    sim::KernelCard& card = board->Card();
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = int64_t(card.BarPhysical());
    mapping = static_cast<volatile uint32_t*>(MmMapIoSpace(physical, card.BarLength(), MmNonCached));
    if (mapping == nullptr) return false;
    pdo = KernelWorld::PhysicalDeviceObject(card.Function());
    device = new CCaptureDevice();
    if (device == nullptr) return false;
    device->status = Status::Ok;
    device->barBase = mapping;
    device->barLength = uint32_t(card.BarLength());
    device->pciDeviceId = config.deviceId;
    device->pciVendorId = config.vendorId;
    device->pciRevision = config.revision;
    device->barAccess = new CBarRegisterAccess(mapping, uint32_t(card.BarLength()));
    device->pciConfig = new CPciConfigAccess(pdo);
    dmaAdapter = dma_test::GetDmaAdapter(pdo);
    device->services = dma_test::NewServicesWithPagePool(pdo, dmaAdapter);
    if (!device->barAccess || !device->pciConfig || !device->services) return false;
    device->registry = device->services->CreateRegistry(pdo);
    if (device->registry == nullptr) return false;
    uint32_t useDecoderRegistry = 0;
    device->registry->ReadDword("UseDecoderRegistry", &useDecoderRegistry, "Parameters", 0);
    device->useDecoderRegistry = uint8_t(useDecoderRegistry);

    BridgePciIdentity identity{config.deviceId, config.revision};
    device->bridge = new CBridgeDevice(&identity, device->services, device->barAccess, device->pciConfig, 0);
    if (device->bridge == nullptr || device->bridge->GetInitStatus() != Status::Ok) return false;
    device->bridgeMade = 1;

    // Entry 0: the bridge.
    device->bridgeTmDevice = NewWrapperTable(device->bridge);
    if (device->bridgeTmDevice == nullptr) return false;
    TmDeviceEntry bridgeEntry{};
    bridgeEntry.tmDevice = device->bridgeTmDevice;
    bridgeEntry.descriptor = {40,
                              0,
                              kComponentBoardRegisters,
                              255,
                              0,
                              255,
                              uint16_t(config.deviceId),
                              8,
                              reinterpret_cast<const uint8_t*>(const_cast<uint32_t*>(mapping)),
                              255,
                              nullptr};
    if (device->tmDevices.Append(bridgeEntry) != Status::Ok) return false;

    // Entry 1: the EEPROM's bus device.
    if (device->bridge->CreateBusLayer(1, &device->eepromAddress, 1, &device->eepromBusDevice, nullptr) !=
        Status::Ok) {
      return false;
    }
    device->eepromAdapter = new CRegisterDeviceAdapter(device->eepromBusDevice);
    if (device->eepromAdapter == nullptr) return false;
    device->eepromAdapter->Open(nullptr);
    device->eepromTmDevice = NewWrapperTable(device->eepromAdapter);
    if (device->eepromTmDevice == nullptr) return false;
    TmDeviceEntry eepromEntry{};
    eepromEntry.tmDevice = device->eepromTmDevice;
    eepromEntry.descriptor = {40, 1, kComponentDirectBusDevice, 0,   1,      0,
                              0,  1, &device->eepromAddress,    255, nullptr};
    if (device->tmDevices.Append(eepromEntry) != Status::Ok) return false;

    if (beforeEeprom) beforeEeprom();
    device->boardEeprom =
        new CBoardEeprom(device->eepromBusDevice, device->registry, device->services, config.revision);
    if (device->boardEeprom == nullptr) return false;

    if (device->bridge->Open(device->boardEeprom) != Status::Ok) return false;
    if (device->bridge->GetMsiDispatcher(&device->isrContext.dispatcher) != Status::Ok) return false;
    KeInitializeDpc(&device->dpc, &BoardOnCard::Dpc, nullptr);
    device->isrContext.dpc = &device->dpc;
    if (IoConnectInterrupt(&device->interrupt, &BoardOnCard::Isr, &device->isrContext, nullptr,
                           HwInterruptVector(card.Line()), 6, 6, LevelSensitive, TRUE, 1,
                           FALSE) != STATUS_SUCCESS) {
      device->interrupt = nullptr;
      return false;
    }
    device->interruptSync = new CInterruptSync(device->interrupt);
    if (device->interruptSync == nullptr) return false;
    device->isrContext.dispatcher->SetInterruptSync(device->interruptSync);
    return true;
  }

  DrvStatus BringUp() { return ReadBoardLayout(device); }

  // What the device's teardown releases of the objects above, after the
  // board's own de-initialisation.
  void StopCard() {
    if (device != nullptr) {
      DeInitBoard(device);
      if (device->isrContext.dispatcher != nullptr) device->isrContext.dispatcher->SetInterruptSync(nullptr);
      delete device->interruptSync;
      if (device->interrupt != nullptr) IoDisconnectInterrupt(device->interrupt);
      FreeTable(device->directBusTmDevice);
      delete device->directBusAdapter;
      delete device->directBusDevice;
      FreeTable(device->eepromTmDevice);
      delete device->eepromAdapter;
      delete device->boardEeprom;
      delete device->eepromBusDevice;
      FreeTable(device->bridgeTmDevice);
      if (device->bridge != nullptr) device->bridge->Close();
      delete device->bridge;
      delete device->barAccess;
      delete device->pciConfig;
      delete device->registry;
      delete device->services;
      dma_test::PutDmaAdapter(dmaAdapter);
      dmaAdapter = nullptr;
      delete device;
      device = nullptr;
    }
    if (mapping != nullptr) MmUnmapIoSpace(const_cast<uint32_t*>(mapping), board->Card().BarLength());
    mapping = nullptr;
    board.reset();
  }

  static void Run(int64_t ms) { RunFor(ms); }

  FrontEndRecord& FrontEnd(uint32_t i) { return device->frontEnds[i]; }

  std::unique_ptr<sim::SimulatedBoard> board;
  CCaptureDevice* device = nullptr;
  volatile uint32_t* mapping = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDMA_ADAPTER dmaAdapter = nullptr;  // the page pool's

 private:
  static tmDeviceCInterface* NewWrapperTable(ITmDevice* owner) {
    void* block = nullptr;
    if (tmosalMemGet(&block, sizeof(tmDeviceCInterface)) != Status::Ok) return nullptr;
    auto* table = static_cast<tmDeviceCInterface*>(block);
    if (tmDeviceCWrapper_Init(table, owner) != Status::Ok) {
      PoolFree(table);
      return nullptr;
    }
    return table;
  }
  static void FreeTable(tmDeviceCInterface*& table) {
    if (table == nullptr) return;
    table->DeInit(table);
    PoolFree(table);
    table = nullptr;
  }
  // Only "handled" claims the interrupt; the DPC gets the dispatcher.
  static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    auto* c = static_cast<IsrContext*>(context);
    if (c->dispatcher == nullptr || c->dpc == nullptr) return FALSE;
    if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
    KeInsertQueueDpc(c->dpc, c->dispatcher, nullptr);
    return TRUE;
  }
  static void Dpc(PKDPC, PVOID, PVOID dispatcher, PVOID) { static_cast<CMsiDispatcher*>(dispatcher)->Dpc(); }
};
