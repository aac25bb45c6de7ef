// World side of Plug and Play (no platform counterpart): the PnP manager that
// loads a driver (driver object, service key, entry point) and drives its
// devices on the simulated PCI bus: AddDevice for a function's physical
// device object, start with raw and translated resource lists, stop, remove,
// surprise removal, query-interface and device power requests, each sent as
// an IRP to the top of the device's stack and waited for. Its own IRPs are
// never refused by fault injection, so a fault meant for the driver reaches
// the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"

// What the manager assigns a device: its memory BAR, its interrupt (flags
// CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, _LATCHED or _MESSAGE) and the bus
// address its physical device object reports.
struct PnpDeviceResources {
  uint64_t barPhysical = 0;
  uint32_t barLength = 0;
  uint32_t vector = 0;  // HwInterruptVector of the card's line
  KIRQL level = 6;      // the translated interrupt's level
  USHORT interruptFlags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
  bool sharedInterrupt = true;
  KAFFINITY affinity = 1;
  ULONG address = 0;  // DevicePropertyAddress: (device << 16) | function
};

class PnpManager {
 public:
  using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

  // At most one manager at a time, made while the KernelWorld exists.
  explicit PnpManager(const std::string& serviceName = "tvbridge");
  // Stops and removes every device still there.
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // Makes the driver object and its service key, and calls the entry.
  NTSTATUS LoadDriver(DriverEntryRoutine entry);
  PDRIVER_OBJECT Driver();
  // "\Registry\Machine\System\CurrentControlSet\Services\<name>".
  std::string ServiceKey() const;

  // AddDevice for the function's physical device object. The device's number
  // (0, 1, ...), or -1 with the driver's status in *status.
  int AddDevice(HwPciFunction* function, const PnpDeviceResources& resources, NTSTATUS* status = nullptr);
  // A start the stack fails is followed by a remove, as on the platform.
  NTSTATUS StartDevice(int device);
  NTSTATUS StopDevice(int device);
  NTSTATUS RemoveDevice(int device);
  // `leaveBus` takes the card off the bus first (its registers and
  // configuration space stop answering); then IRP_MN_SURPRISE_REMOVAL. The
  // remove follows with RemoveDevice.
  NTSTATUS SurpriseRemoveDevice(int device, const std::function<void()>& leaveBus);
  NTSTATUS SetDevicePower(int device, DEVICE_POWER_STATE state);
  // IRP_MN_QUERY_INTERFACE with the IRP's status preset to `initialStatus`
  // (nobody answered yet); the IRP's final status.
  NTSTATUS QueryInterface(int device, const GUID& type, USHORT size, USHORT version, PINTERFACE iface,
                          NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

  PDEVICE_OBJECT Pdo(int device) const;
  // The top of the device's stack (the function driver's device object).
  PDEVICE_OBJECT Top(int device) const;
  bool IsAdded(int device) const;
  bool IsStarted(int device) const;
  // The registry path of the device's driver key (settings under it).
  std::string DriverKey(int device) const;
  int DeviceCount() const { return static_cast<int>(devices_.size()); }

 private:
  struct Device;
  Device* At(int device) const;
  NTSTATUS Send(Device* device, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

  std::string serviceName_;
  std::u16string registryPath_;
  std::u16string driverName_;
  std::unique_ptr<DRIVER_OBJECT> driver_;
  std::unique_ptr<DRIVER_EXTENSION> extension_;
  bool loaded_ = false;
  std::vector<std::unique_ptr<Device>> devices_;
};
