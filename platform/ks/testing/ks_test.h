// Test support for kernel-streaming code: a fixture that also checks no
// kernel-streaming object is left, a simulated PCI function to hang a device
// on, and the Plug and Play requests a PnP manager would send.
#pragma once

#include <memory>
#include <string>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_world.h"

class KsTest : public KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Sends a PnP (or power) request to the top of `device`'s stack and waits
// for it: what the PnP manager does.
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor);
NTSTATUS SendDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);

// A driver loaded on one simulated PCI function: driver object with its
// extension, the function's physical device object, AddDevice done by Load.
class KsTestbed {
 public:
  using Entry = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
  KsTestbed();
  ~KsTestbed();  // stops and removes the device when still there
  KsTestbed(const KsTestbed&) = delete;
  KsTestbed& operator=(const KsTestbed&) = delete;

  // Driver entry, then AddDevice for the function.
  NTSTATUS Load(Entry entry);
  NTSTATUS Start();
  NTSTATUS Stop();
  NTSTATUS Remove();

  PDEVICE_OBJECT Pdo() const { return pdo_; }
  PDEVICE_OBJECT Top() const;
  PKSDEVICE Device() const;
  PDRIVER_OBJECT Driver() { return &driver_; }

 private:
  struct Config;
  std::unique_ptr<Config> config_;
  HwPciFunction* function_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  DRIVER_OBJECT driver_{};
  DRIVER_EXTENSION extension_{};
  bool added_ = false;
  bool started_ = false;
};
