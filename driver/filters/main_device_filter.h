// The card's " Main Device" filter: no pins, only the device-access property
// sets (tm-device registers, serial transfers, GPIO control, raw I2C), the
// GPIO interrupt event set and the remote-key sets. Every device-access set
// reaches the card's chips directly, so it is for administrators only.
#pragma once

#include <cstdint>

#include "driver/bridge/msi_dispatcher.h"
#include "driver/filters/ks_framework.h"
#include "driver/os/pool_array.h"
#include "platform/ks/ks.h"

inline constexpr uint32_t kGpioNotifyCount = 15;  // event ids 0..14
inline constexpr uint32_t kGpioSlots = 16;
inline constexpr uint32_t kMaxSubAddressLength = 4;
inline constexpr uint32_t kMaxTransferLength = 64 * 1024;
inline constexpr uint32_t kI2cBusCount = 2;

// Reports one GPIO pin's interrupt as the DeviceNotify event of its number.
class CGpioEventNotifier : public IMsiHandler, public CPoolObject {
 public:
  static constexpr uint8_t kUnregistered = 255;
  CGpioEventNotifier(PKSFILTER ksFilter, CMsiDispatcher* msi) : filter(ksFilter), dispatcher(msi) {
    status = msi != nullptr ? 0 : 17;
  }
  // Unregisters first, so no deferred call reaches a freed notifier.
  ~CGpioEventNotifier() override;
  DrvStatus OnInterrupt() override { return 0; }
  DrvStatus OnDeferred() override;

  uint32_t status = 17;
  PKSFILTER filter = nullptr;
  CMsiDispatcher* dispatcher = nullptr;
  uint8_t gpio = kUnregistered;
  uint32_t mode = 0;
};

class CDeviceNotifyRecord : public CDeviceBoundObject {
 public:
  CDeviceNotifyRecord() {
    KeInitializeMutex(&changes, 0);
    KeInitializeSpinLock(&lock);
    InitializeListHead(&link.entry);
    link.record = this;
  }
  ~CDeviceNotifyRecord() override;

  CGpioEventNotifier* notifiers[kGpioSlots] = {};
  CPoolArray<PKSEVENT_ENTRY> entryLists[kGpioSlots];
  // Held by every enable and disable from its first look at a slot to its
  // last change: two clients' requests run at once, and a slot's list and
  // notifier must change together (a disable that empties the list takes
  // the notifier; an enable meanwhile would leave its entry without one).
  // A mutex, not a spin lock: a disable waits for the dispatcher's deferred
  // calls when it takes a notifier off.
  KMUTEX changes;
  // Guards the entry lists' links against the deferred event raise.
  KSPIN_LOCK lock = 0;
  // In the list of open filters' records, by which a card's teardown finds
  // the notifiers registered with its interrupt dispatcher.
  struct Link {
    LIST_ENTRY entry;
    CDeviceNotifyRecord* record;
  } link = {};
};

class CMainDeviceFilter : public CDeviceBoundObject {
 public:
  ~CMainDeviceFilter() override;
  NTSTATUS Initialize(PKSFILTER filter);

  CDeviceBoundObject* registersContext = nullptr;
  CDeviceBoundObject* serialContext = nullptr;
  CDeviceNotifyRecord* notifyRecord = nullptr;
  CDeviceBoundObject* i2cContext = nullptr;
};

extern const KSFILTER_DESCRIPTOR kMainDeviceFilterDescriptor;

// Card teardown, before the bridge and its interrupt dispatcher go: takes the
// GPIO notifiers of every filter still open on the card off the dispatcher.
// Their enabled events stay with the filters until disabled or closed, and a
// later enable on a restarted card registers afresh.
void DetachDeviceNotifiers(CCaptureDevice* card);

NTSTATUS MainDeviceFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS MainDeviceFilterClose(PKSFILTER filter, PIRP irp);

// The `ordinal`-th (1-based) tm-device entry whose type has a bit of `mask`
// and whose type code is `typeCode`: 0 and its table; 9 when none matches,
// 17 when the entry has no table.
DrvStatus FindTmDevice(CCaptureDevice* card, uint32_t mask, uint16_t typeCode, uint8_t ordinal,
                       tmDeviceCInterface** out, uint32_t* index = nullptr);

// The property handlers (exposed for tests and the fuzzer).
NTSTATUS CountTmDevices(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ReadTmDeviceRegister(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS WriteTmDeviceRegister(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ReadSerialDevice(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS WriteSerialDevice(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ReadGpioControl(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS WriteGpioControl(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ReadGpioPin(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS WriteGpioPin(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ReadGpioInputs(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS WriteGpioOutputs(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS GetI2cBusCount(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS ReadI2cDevice(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS WriteI2cDevice(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS DeviceNotifyAdd(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry);
void DeviceNotifyRemove(PFILE_OBJECT file, PKSEVENT_ENTRY entry);
