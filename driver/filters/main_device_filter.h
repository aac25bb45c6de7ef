// The card's " Main Device" filter: no pins, only the device-access property
// sets (tm-device registers, serial transfers, GPIO control, raw I2C), the
// GPIO interrupt event set and the remote-key sets. Every device-access set
// reaches the card's chips directly, so it is for administrators only.
#pragma once

#include <cstdint>

#include "driver/bridge/msi_dispatcher.h"
#include "driver/filters/ks_framework.h"
#include "driver/filters/passive_work.h"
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
  // In its record's chain of notifiers a disable took off, until they are
  // deleted at PASSIVE_LEVEL.
  CGpioEventNotifier* nextRetired = nullptr;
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
  // Enables of each slot under way: they count as users of its notifier
  // from their first look at it, so a disable emptying the list meanwhile
  // leaves it (their entry would be left without one).
  uint32_t adding[kGpioSlots] = {};
  // Guards the entry lists and the counts of enables under way. A spin lock:
  // a disable runs holding the filter's event-list spin lock.
  KSPIN_LOCK lock = 0;
  // Notifiers disables took off (their handler still registered), deleted
  // at PASSIVE_LEVEL by `cleanup`, the next enable or the record's end;
  // chained under the list of records' lock, as notifiers[] are.
  CGpioEventNotifier* retired = nullptr;
  // Held by enables and by the deletion of retired notifiers: registering
  // and unregistering a GPIO's handler wait for the interrupt dispatcher.
  KMUTEX changes;
  // Under the list of records' lock: holders of `changes` (a card's
  // teardown waits for them, so no notifier is still being made or deleted
  // when the dispatcher goes), and whether the teardown took the notifiers
  // (an enable then finds no card).
  uint32_t changing = 0;
  bool detached = false;
  CPassiveWork cleanup;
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
