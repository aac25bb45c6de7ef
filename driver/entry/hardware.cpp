// The card's hardware objects between the start request and the filter
// factories: resources, bring-up in a fixed order, and the teardown that
// releases whatever of it exists.
#include <cstring>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/device/board_bringup.h"
#include "driver/device/board_eeprom.h"
#include "driver/device/capture_device.h"
#include "driver/device/front_end_power.h"
#include "driver/entry/device_object.h"
#include "driver/filters/main_device_filter.h"
#include "driver/filters/remote_control.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/register_access.h"
#include "platform/ks/ks_guids.h"

namespace {

// Every failed step returns this after Failed has run Teardown; the one exception is an
// unsupported device id, which returns kUnsupportedDevice.
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kUnsupportedDevice = static_cast<NTSTATUS>(0xAFFEAFFE);
constexpr uint32_t kVendorId = 0x1131;
// This and kMappingStride are passed as the maximum mapping and the stride in both adapter
// registration paths below.
constexpr uint32_t kMaxMapping = 4096;
constexpr uint32_t kMappingStride = 16;
// The whole configuration header is read in one go; every offset read from it below (0, 2, 8,
// 0x2C, 0x2E) lies inside it.
constexpr uint32_t kConfigBytes = 256;
constexpr uint32_t kPhiBus = 3;
// Each descriptor row is passed whole to CreateBusLayer, so this length must equal the row size of
// kPhiDescriptors.
constexpr uint32_t kPhiDescriptorLength = 20;

// Parallel-host-interface devices on bus 3 (revision 2 and later).
constexpr uint8_t kPhiDescriptors[3][kPhiDescriptorLength] = {
    {1, 2, 0x40, 0x00, 0x20, 0x00, 0xFF, 0xFF, 3, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0},
    {1, 1, 0x05, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0, 2, 2, 0, 0, 1, 0, 0, 1, 1, 0, 0},
    {1, 0, 0x05, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0, 4, 4, 0, 0, 1, 0, 0, 1, 1, 0, 0},
};

// The caller gets either a bound table or null with nothing left to release: on a failed init, a
// partly set up table is de-initialised (if its DeInit was set) and freed here.
tmDeviceCInterface* NewWrapperTable(ITmDevice* owner) {
  void* block = nullptr;
  if (tmosalMemGet(&block, sizeof(tmDeviceCInterface)) != Status::Ok) return nullptr;
  auto* table = static_cast<tmDeviceCInterface*>(block);
  if (tmDeviceCWrapper_Init(table, owner) != Status::Ok) {
    if (table->DeInit != nullptr) table->DeInit(table);
    PoolFree(table);
    return nullptr;
  }
  return table;
}

// The pointer is taken by reference so the caller's field ends null; a second call on it does
// nothing, which lets Teardown run after a partial bring-up.
void FreeTable(tmDeviceCInterface*& table) {
  if (table == nullptr) return;
  table->DeInit(table);
  PoolFree(table);
  table = nullptr;
}

// Releases in reverse order of creation: the table that refers to the adapter, then the adapter
// that wraps the device, then the device; every pointer ends null.
void ReleaseWrapped(tmDeviceCInterface*& table, CRegisterDeviceAdapter*& adapter, IRegisterDevice*& device) {
  FreeTable(table);
  if (adapter != nullptr) {
    adapter->Close();
    delete adapter;
    adapter = nullptr;
  }
  delete device;
  device = nullptr;
}

// Wraps a device in an adapter with its table and appends its entry.
bool AppendWrapped(CCaptureDevice* card, IRegisterDevice* device, CRegisterDeviceAdapter** adapter,
                   tmDeviceCInterface** table, uint32_t type, uint16_t typeCode) {
  *adapter = new CRegisterDeviceAdapter(device);
  // The adapter and the table are stored through the out-pointers before any later step can fail,
  // so a false return leaves them for Teardown to release.
  if (*adapter == nullptr) return false;
  (*adapter)->Open(nullptr);
  *table = NewWrapperTable(*adapter);
  if (*table == nullptr) return false;
  TmDeviceEntry entry{};
  entry.tmDevice = *table;
  // The index field is the list's count before the append, so it matches the position the entry
  // takes in tmDevices.
  entry.descriptor = {40,     uint8_t(card->tmDevices.Count()), type, 0, 0, 0, typeCode, 0, nullptr, 255,
                      nullptr};
  return card->tmDevices.Append(entry) == Status::Ok;
}

// Every failure goes through one teardown; because Teardown checks each member, it copes with
// whatever part of the bring-up exists.
NTSTATUS Failed(CCaptureDevice* card) {
  card->Teardown();
  return kUnsuccessful;
}

}  // namespace

// Base and length are cleared even when nothing was mapped, so a later call is harmless.
void CCaptureDevice::UnmapBar() {
  if (barBase != nullptr) MmUnmapIoSpace(const_cast<uint32_t*>(barBase), barLength);
  barBase = nullptr;
  barLength = 0;
}

NTSTATUS CCaptureDevice::ParseResources(PCM_RESOURCE_LIST translated) {
  // Only the first full resource list is read; a missing or empty list fails the start.
  if (translated == nullptr || translated->Count == 0) return kUnsuccessful;
  const CM_PARTIAL_RESOURCE_LIST& list = translated->List[0].PartialResourceList;
  for (ULONG i = 0; i < list.Count; ++i) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.PartialDescriptors[i];
    if (d.Type == CmResourceTypeInterrupt) {
      interruptVector = d.u.Interrupt.Vector;
      interruptLevel = uint8_t(d.u.Interrupt.Level);
      // The interrupt's own level is later passed as the synchronize level to IoConnectInterrupt.
      synchronizeLevel = interruptLevel;
      affinity = d.u.Interrupt.Affinity;
      shareVector = d.ShareDisposition == CmResourceShareShared ? 1 : 0;
      // Mode 0 becomes LevelSensitive and mode 1 Latched when the interrupt is connected.
      if (d.Flags == CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE) {
        interruptMode = 0;
      } else if (d.Flags == CM_RESOURCE_INTERRUPT_LATCHED) {
        interruptMode = 1;
      } else {
        // A BAR mapped by an earlier memory descriptor is unmapped before failing.
        UnmapBar();  // message-signalled interrupts are not supported
        return kUnsuccessful;
      }
    } else if (d.Type == CmResourceTypeMemory) {
      // Mapped uncached, so register reads and writes go straight to the device.
      barBase =
          static_cast<volatile uint32_t*>(MmMapIoSpace(d.u.Memory.Start, d.u.Memory.Length, MmNonCached));
      // The length is zeroed with the base, so UnmapBar and the BAR accessor see no window.
      if (barBase == nullptr) {
        barLength = 0;
        return kUnsuccessful;
      }
      barLength = d.u.Memory.Length;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::BringUpHardware() {
  // Both device objects must already be set from the start request; nothing below can be built
  // without them.
  if (functionalDevice == nullptr || physicalDevice == nullptr) return Failed(this);

  pciConfig = new CPciConfigAccess(functionalDevice);
  if (pciConfig == nullptr) return Failed(this);
  uint8_t config[kConfigBytes] = {};
  const uint8_t zero[4] = {};
  // A failed read is not checked here: its zeroed identity is no supported
  // device, and the bring-up ends at the identity check below.
  pciConfig->Read(zero, 4, config, kConfigBytes);
  // Little-endian 16-bit read: config[2] = 0x60 and config[3] = 0x71 give a device id of 0x7160.
  auto word = [&config](uint32_t at) { return uint32_t(config[at] | config[at + 1] << 8); };
  pciDeviceId = word(2);
  pciVendorId = word(0);
  pciSubsystemId = word(0x2E);
  pciSubsystemVendorId = word(0x2C);
  pciRevision = config[8];

  // The accessor gets whatever ParseResources mapped; with no memory descriptor that is a null
  // base and length 0.
  barAccess = new CBarRegisterAccess(barBase, barLength);
  if (barAccess == nullptr) return Failed(this);
  interruptCall = new CInterruptCall();
  if (interruptCall == nullptr) return Failed(this);

  DEVICE_DESCRIPTION description{};
  description.Version = DEVICE_DESCRIPTION_VERSION;
  description.Master = TRUE;
  description.ScatterGather = TRUE;
  // Only 32-bit addresses are declared, so the adapter hands out DMA addresses below 4 GB.
  description.Dma32BitAddresses = TRUE;
  description.Dma64BitAddresses = FALSE;
  description.InterfaceType = PCIBus;
  description.DmaChannel = 0xFFFFFFFF;
  description.MaximumLength = 0xFFFFFFFF;
  ULONG mapRegisters = 0;
  dmaAdapter = IoGetDmaAdapter(physicalDevice, &description, &mapRegisters);
  // A missing operations table is refused here as well, since Teardown returns the adapter through
  // it.
  if (dmaAdapter == nullptr || dmaAdapter->DmaOperations == nullptr) return Failed(this);
  IKsDeviceFunctions* functions = nullptr;
  // The extended registration, which also takes the description and the map register count, goes
  // through IKsDeviceFunctions from the device's outer unknown; without that interface the plain
  // KsDeviceRegisterAdapterObject is used.
  PUNKNOWN outer = ksDevice != nullptr ? KsDeviceGetOuterUnknown(ksDevice) : nullptr;
  if (outer != nullptr &&
      NT_SUCCESS(outer->QueryInterface(IID_IKsDeviceFunctions, reinterpret_cast<PVOID*>(&functions))) &&
      functions != nullptr) {
    functions->RegisterAdapterObjectEx(dmaAdapter, &description, mapRegisters, kMaxMapping, kMappingStride);
    // Drops the reference QueryInterface added.
    functions->Release();
  } else if (ksDevice != nullptr) {
    KsDeviceRegisterAdapterObject(ksDevice, dmaAdapter, kMaxMapping, kMappingStride);
  }

  // Without a page pool the services hand out no DMA pages: the card starts,
  // and what needs pages fails when it asks for them.
  CDmaPagePool* pool = new CDmaPagePool(dmaAdapter);
  // The services take the pool; only when they could not be made is the pool still this function's
  // to delete.
  services = new COsServices(physicalDevice, dmaAdapter, pool);
  if (services == nullptr) {
    delete pool;
    return Failed(this);
  }
  registry = services->CreateRegistry(nullptr);
  if (registry == nullptr) return Failed(this);
  processorPower = new ProcessorPowerRecord();
  if (processorPower == nullptr) return Failed(this);
  // The power record gets its own registry and delay objects, apart from the device's registry.
  processorPower->registry = services->CreateRegistry(nullptr);
  processorPower->delay = services->CreateDelay();
  if (processorPower->registry == nullptr || processorPower->delay == nullptr) return Failed(this);

  uint32_t value = 0;
  // Both power-save entries take the value only when the read succeeds; otherwise they keep what
  // they held.
  if (registry->ReadDword("PowerSaveMode", &value, "Parameters", 0) == Status::Ok) {
    powerSaveMode[0] = value;
    powerSaveMode[1] = value;
  }
  value = 0;
  // The value is reset before each read, so a missing entry leaves 0 in useDecoderRegistry and
  // i2cBusSpeed.
  registry->ReadDword("UseDecoderRegistry", &value, "Parameters", 0);
  useDecoderRegistry = uint8_t(value);
  value = 0;
  registry->ReadDword("I2CBusSpeed", &value, "Parameters", 0);
  i2cBusSpeed = value;

  // Accepted ids are 0x7160 to 0x7162 inclusive; this return does not call Teardown, so the
  // objects built so far stay in place.
  if (pciDeviceId < 0x7160 || pciDeviceId > 0x7162) return kUnsupportedDevice;
  if (pciVendorId != kVendorId) return Failed(this);
  BridgePciIdentity identity{pciDeviceId, pciRevision};
  bridge = new CBridgeDevice(&identity, services, barAccess, pciConfig, i2cBusSpeed);
  if (bridge == nullptr) return Failed(this);
  // A bridge whose init failed is deleted and nulled here, so Teardown never calls Close on it.
  if (bridge->GetInitStatus() != Status::Ok) {
    delete bridge;
    bridge = nullptr;
    return Failed(this);
  }
  bridgeMade = 1;

  bridgeTmDevice = NewWrapperTable(bridge);
  if (bridgeTmDevice == nullptr) return Failed(this);
  TmDeviceEntry bridgeEntry{};
  bridgeEntry.tmDevice = bridgeTmDevice;
  // The bridge is entry 0 of tmDevices; its descriptor carries the PCI device id as type code and
  // the BAR base.
  bridgeEntry.descriptor = {40,
                            0,
                            kComponentBoardRegisters,
                            255,
                            0,
                            255,
                            uint16_t(pciDeviceId),
                            8,
                            reinterpret_cast<const uint8_t*>(const_cast<uint32_t*>(barBase)),
                            255,
                            nullptr};
  if (tmDevices.Append(bridgeEntry) != Status::Ok) return Failed(this);

  // One EEPROM device on bus 1, addressed by the single byte eepromAddress.
  if (bridge->CreateBusLayer(1, &eepromAddress, 1, &eepromBusDevice, nullptr) != Status::Ok ||
      eepromBusDevice == nullptr) {
    return Failed(this);
  }
  eepromAdapter = new CRegisterDeviceAdapter(eepromBusDevice);
  if (eepromAdapter == nullptr) return Failed(this);
  eepromAdapter->Open(nullptr);
  eepromTmDevice = NewWrapperTable(eepromAdapter);
  if (eepromTmDevice == nullptr) return Failed(this);
  TmDeviceEntry eepromEntry{};
  eepromEntry.tmDevice = eepromTmDevice;
  // Entry 1, after the bridge's entry 0.
  eepromEntry.descriptor = {40, 1, kComponentDirectBusDevice, 0, 1, 0, 0, 1, &eepromAddress, 255, nullptr};
  if (tmDevices.Append(eepromEntry) != Status::Ok) return Failed(this);

  boardEeprom = new CBoardEeprom(eepromBusDevice, registry, services, pciRevision);
  if (boardEeprom == nullptr) return Failed(this);
  if (bridge->Open(boardEeprom) != Status::Ok) return Failed(this);
  // The dispatcher must be in the ISR context before the interrupt is connected.
  if (bridge->GetMsiDispatcher(&isrContext.dispatcher) != Status::Ok || isrContext.dispatcher == nullptr) {
    return Failed(this);
  }

  // The DPC is set up and placed in the context before connecting, so an interrupt arriving at
  // once finds both.
  KeInitializeDpc(&dpc, &InterruptDpc, &isrContext);
  isrContext.dpc = &dpc;
  if (IoConnectInterrupt(&interrupt, &InterruptService, &isrContext, nullptr, interruptVector, interruptLevel,
                         synchronizeLevel, interruptMode == 0 ? LevelSensitive : Latched,
                         shareVector ? TRUE : FALSE, affinity, FALSE) != STATUS_SUCCESS) {
    // Nulled so Teardown does not disconnect an interrupt that was never connected.
    interrupt = nullptr;
    return Failed(this);
  }
  interruptCall->interrupt = interrupt;
  interruptSync = new CInterruptSync(interrupt);
  if (interruptSync == nullptr) return Failed(this);
  // The dispatcher gets the sync object only once the interrupt exists; Teardown takes it back
  // first.
  isrContext.dispatcher->SetInterruptSync(interruptSync);

  if (ReadBoardLayout(this) != Status::Ok) return Failed(this);

  if (!AppendWrapped(this, pciConfig, &pciConfigAdapter, &pciConfigTmDevice, kComponentPciConfig, 0)) {
    return Failed(this);
  }
  // A bridge below revision 2 has no parallel-host devices; the start succeeds without them.
  if (bridge->Revision() < 2) return STATUS_SUCCESS;
  for (uint32_t i = 0; i < 3; ++i) {
    if (bridge->CreateBusLayer(kPhiBus, kPhiDescriptors[i], kPhiDescriptorLength, &phiDevices[i], nullptr) !=
            Status::Ok ||
        phiDevices[i] == nullptr) {
      return Failed(this);
    }
    // The three parallel-host devices get type codes 1, 2 and 3.
    if (!AppendWrapped(this, phiDevices[i], &phiAdapters[i], &phiTmDevices[i], kComponentParallelHost,
                       uint16_t(i + 1))) {
      return Failed(this);
    }
  }
  return STATUS_SUCCESS;
}

// Each step checks its member and nulls it, so this runs after a bring-up that stopped at any
// point, and a second run does nothing.
DrvStatus CCaptureDevice::Teardown() {
  // The remote-control objects stop their receivers through the decoder's
  // remote-control tables, and the GPIO notifiers leave the bridge's
  // dispatcher: both before the board takes those away.
  DestroyRemoteControls(this);
  DetachDeviceNotifiers(this);
  // The board goes down with the interrupt still connected, so that what
  // its chips raise on the way down is still taken and acknowledged.
  DeInitBoard(this);
  remoteControlTables.Free();

  // Then the interrupt: once it is disconnected and its queued DPCs have
  // run, nothing reaches the bridge and the accessors released below.
  if (isrContext.dispatcher != nullptr) isrContext.dispatcher->SetInterruptSync(nullptr);
  delete interruptSync;
  interruptSync = nullptr;
  if (interruptCall != nullptr) interruptCall->interrupt = nullptr;
  if (interrupt != nullptr) {
    IoDisconnectInterrupt(interrupt);
    interrupt = nullptr;
    // Waits for DPCs queued by the last interrupts, which still use isrContext, before it is
    // cleared below.
    KeFlushQueuedDpcs();
  }
  isrContext = {};
  bridgeMade = 0;

  // Devices made by the bridge's bus layers are released before the bridge itself.
  ReleaseWrapped(directBusTmDevice, directBusAdapter, directBusDevice);
  for (uint32_t i = 0; i < 3; ++i) ReleaseWrapped(phiTmDevices[i], phiAdapters[i], phiDevices[i]);
  // The EEPROM's table, adapter and board object all use the bus device, so the bus device goes
  // last.
  FreeTable(eepromTmDevice);
  if (eepromAdapter != nullptr) {
    eepromAdapter->Close();
    delete eepromAdapter;
    eepromAdapter = nullptr;
  }
  delete boardEeprom;
  boardEeprom = nullptr;
  delete eepromBusDevice;
  eepromBusDevice = nullptr;

  FreeTable(bridgeTmDevice);
  if (bridge != nullptr) {
    bridge->Close();
    delete bridge;
    bridge = nullptr;
  }
  // The list is freed only after every table its entries point at.
  tmDevices.Free();
  // The BAR accessor, like pciConfig below, was handed to the bridge, so both go after it.
  delete barAccess;
  barAccess = nullptr;

  FreeTable(pciConfigTmDevice);
  if (pciConfigAdapter != nullptr) {
    pciConfigAdapter->Close();
    delete pciConfigAdapter;
    pciConfigAdapter = nullptr;
  }
  delete pciConfig;
  pciConfig = nullptr;

  PoolFree(interruptCall);
  interruptCall = nullptr;
  delete registry;
  registry = nullptr;
  if (processorPower != nullptr) {
    // An override still in place goes back before the record does.
    if (processorPower->overridden != 0) RestoreProcessorPower(processorPower);
    delete processorPower;
    processorPower = nullptr;
  }
  delete services;  // and the page pool with it
  services = nullptr;
  if (dmaAdapter != nullptr) {
    // The DMA adapter is returned last, after the services and page pool that were built on it.
    dmaAdapter->DmaOperations->PutDmaAdapter(dmaAdapter);
    dmaAdapter = nullptr;
  }
  return Status::Ok;
}
