// The per-card device context: every object the card's start builds hangs
// off it (accessors, OS services, bridge, board description, front ends, the
// tm-device table, remote control, power bookkeeping). Its operations (start,
// stop, power, teardown) live with the device object; board bring-up fills
// the front ends and the tm-device table.
#pragma once

#include <cstdint>

#include "driver/device/front_end_record.h"
#include "driver/os/board_description.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/pool.h"
#include "driver/os/pool_array.h"
#include "platform/kernel/kernel.h"

class COsRegistry;
class COsServices;
class CInterruptCall;
class CInterruptSync;
class CMsiDispatcher;
class CBoardEeprom;
class CPciConfigAccess;
class CBarRegisterAccess;
class CBridgeDevice;
class CRemoteControl;
struct RemoteKeyRing;
struct ProcessorPowerRecord;
struct KSDEVICE;

// One entry of the card's uniform list of register-access devices, which the
// device-access property sets address by index.
struct TmDeviceEntry {
  tmDeviceCInterface* tmDevice;
  tmRegAccessCInterface* registerAccess;  // only for entries of types 128 and 256
  ComponentDescriptor descriptor;         // its type accumulates the types registered
};
static_assert(sizeof(TmDeviceEntry) == 56);

// What the ISR is given: the dispatcher it asks and the DPC it queues.
struct IsrContext {
  CMsiDispatcher* dispatcher;
  PKDPC dpc;
};

class CCaptureDevice : public CPoolObject {
 public:
  static constexpr uint8_t kEepromAddress = 0xA0;

  CCaptureDevice() = default;
  // Frees the context's own storage (the front-end array, the tm-device
  // table and the remote-control lists); the objects Start made are released
  // by the teardown.
  virtual ~CCaptureDevice();
  CCaptureDevice(const CCaptureDevice&) = delete;
  CCaptureDevice& operator=(const CCaptureDevice&) = delete;

  // The device object's operations (device_object.cpp, hardware.cpp).
  // Start fails with the status of the step that failed and then holds
  // nothing of what it made.
  NTSTATUS Start(PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw);
  void Stop();
  void SetPower(DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);
  void SurpriseRemoval();
  NTSTATUS QueryInterface(PIRP irp);
  DrvStatus ApplyCountry();
  NTSTATUS ParseResources(PCM_RESOURCE_LIST translated);
  NTSTATUS BringUpHardware();
  // Releases whatever exists of the hardware objects; any number of times.
  DrvStatus Teardown();
  void UnmapBar();

  DrvStatus status = Status::NotInitialised;
  volatile uint32_t* barBase = nullptr;
  uint32_t barLength = 0;
  uint8_t eepromAddress = kEepromAddress;
  COsRegistry* registry = nullptr;
  CInterruptCall* interruptCall = nullptr;
  COsServices* services = nullptr;
  CInterruptSync* interruptSync = nullptr;
  PKINTERRUPT interrupt = nullptr;
  KDPC dpc = {};
  IsrContext isrContext = {};
  uint32_t instanceIndex = 0;
  uint32_t interruptVector = 0;
  uint8_t interruptLevel = 0;
  uint8_t synchronizeLevel = 0;
  uint32_t interruptMode = 1;  // 0 level-sensitive, 1 latched
  KAFFINITY affinity = 0;
  uint8_t shareVector = 1;
  CBoardEeprom* boardEeprom = nullptr;
  CPoolArray<FrontEndRecord> frontEnds;
  CPciConfigAccess* pciConfig = nullptr;
  CRegisterDeviceAdapter* pciConfigAdapter = nullptr;
  tmDeviceCInterface* pciConfigTmDevice = nullptr;
  CBarRegisterAccess* barAccess = nullptr;
  IRegisterDevice* eepromBusDevice = nullptr;
  uint32_t pciDeviceId = 0;
  uint32_t pciVendorId = 0;
  uint32_t pciSubsystemId = 0;
  uint32_t pciSubsystemVendorId = 0;
  uint8_t pciRevision = 0;
  uint8_t bridgeMade = 0;
  CBridgeDevice* bridge = nullptr;
  tmDeviceCInterface* bridgeTmDevice = nullptr;
  CRegisterDeviceAdapter* eepromAdapter = nullptr;
  tmDeviceCInterface* eepromTmDevice = nullptr;
  PDMA_ADAPTER dmaAdapter = nullptr;
  CPoolArray<TmDeviceEntry> tmDevices;
  CPoolArray<tmDecoderRcCInterface*> remoteControlTables;
  CPoolArray<CRemoteControl*> remoteControls;
  PDEVICE_OBJECT functionalDevice = nullptr;
  IRegisterDevice* directBusDevice = nullptr;
  CRegisterDeviceAdapter* directBusAdapter = nullptr;
  tmDeviceCInterface* directBusTmDevice = nullptr;
  // Parallel-host-interface devices on bridge bus 3 (revision 2 and later).
  IRegisterDevice* phiDevices[3] = {};
  CRegisterDeviceAdapter* phiAdapters[3] = {};
  tmDeviceCInterface* phiTmDevices[3] = {};
  uint32_t mce = 0;
  uint32_t powerSaveMode[2] = {};  // both non-zero for idle power-down
  uint32_t pciDeviceNumber = 0;
  uint8_t ignoreAfcMapping = 0;
  uint8_t useDecoderRegistry = 0;
  uint32_t lastDigitalFrequency = 0;
  uint32_t powerSavingState = 1;  // 1 normal, 4 saved off
  LONG volatile usageLock = 0;
  PVOID powerWorkItem = nullptr;  // the kernel work item of power saving
  uint32_t dStatePowerSaving = 0;
  uint32_t secamDkCountry = 0;
  uint32_t lastAnalogStandard = 0;
  LONG volatile powerBusy = 0;
  uint32_t poweredDown = 0;
  LONG volatile transitionDirection = 0;  // 1 going to D0/D1, 2 going to D2/D3
  RemoteKeyRing* keyRing = nullptr;
  uint32_t irEnable = 0;
  uint16_t remoteControlProtocol = 261;
  ProcessorPowerRecord* processorPower = nullptr;
  uint32_t irSource = 0;
  LONG volatile workQueued = 0;
  uint32_t i2cBusSpeed = 0;
  uint32_t remoteI2cBus = 0;

  // Beyond the record: the streaming device and the physical device object
  // the start works with.
  KSDEVICE* ksDevice = nullptr;
  PDEVICE_OBJECT physicalDevice = nullptr;
  LONG volatile surpriseRemoved = 0;  // the card left the bus (set once, never cleared)
  uint8_t workQueuedHeldByStop = 0;   // a stop took the work-queued flag for good
  // Direct bus devices of earlier type-4096 records, each still the device
  // of its tm-device entry (the last one made is the direct bus device
  // above); board de-initialisation releases them.
  struct EarlierDirectBusDevice {
    IRegisterDevice* device;
    CRegisterDeviceAdapter* adapter;
    tmDeviceCInterface* tmDevice;
  };
  CPoolArray<EarlierDirectBusDevice> earlierDirectBusDevices;
};
