/*
 * Provides the test scaffolding around a kernel-streaming driver. KsTest resets options around
 * each test and fails it if kernel-streaming objects survive. Send builds an IRP for the top of a
 * device stack, calls it and reads the status from a completion routine. KsTestbed ties a driver
 * object and its extension to a simulated PCI function whose configuration space reads as zeros.
 * Its Load, Start, Stop and Remove methods drive AddDevice and the PnP requests in that order.
 */
#include "platform/ks/testing/ks_test.h"

#include <cstring>

#include "platform/kernel/world.h"

void KsTest::SetUp() {
  KernelTest::SetUp();
  KsResetOptions();
}

void KsTest::TearDown() {
  KsLiveObjects live = KsLiveObjectCount();
  // The leak check runs before options are reset and before the kernel teardown, while the counts
  // still describe this test.
  if (!live.Empty()) ADD_FAILURE() << "test left kernel-streaming objects behind: " << live.Describe();
  KsResetOptions();
  KernelTest::TearDown();
}

namespace {

NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
  *static_cast<bool*>(context) = true;
  // Returning MORE_PROCESSING_REQUIRED halts completion, so the IRP remains Send's to read and
  // free.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, DEVICE_POWER_STATE power) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // PnP requests that no driver handles are expected to keep STATUS_NOT_SUPPORTED, so that is the
  // starting value.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = IO_STACK_LOCATION{};
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (major == IRP_MJ_POWER) {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = power;
  }
  bool done = false;
  IoSetCompletionRoutine(irp, &Done, &done, TRUE, TRUE, TRUE);
  IoCallDriver(top, irp);
  // The status is read only if the completion ran during IoCallDriver. Otherwise the result is
  // STATUS_UNSUCCESSFUL.
  NTSTATUS status = done ? irp->IoStatus.Status : STATUS_UNSUCCESSFUL;
  IoFreeIrp(irp);
  return status;
}

}  // namespace

NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor) {
  return Send(device, IRP_MJ_PNP, minor, PowerDeviceUnspecified);
}

NTSTATUS SendDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
  return Send(device, IRP_MJ_POWER, IRP_MN_SET_POWER, state);
}

struct KsTestbed::Config final : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void* buffer, uint32_t length) override {
    // Every configuration read returns zeros and reports the full length. Writes are accepted and
    // discarded.
    std::memset(buffer, 0, length);
    return length;
  }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

KsTestbed::KsTestbed() : config_(std::make_unique<Config>()) {
  function_ = HwRegisterPciFunction(config_.get());
  pdo_ = KernelWorld::PhysicalDeviceObject(function_);
  // Links the driver object and extension both ways, because the driver entry stores AddDevice in
  // the extension, where Load looks for it.
  driver_.DriverExtension = &extension_;
  extension_.DriverObject = &driver_;
}

KsTestbed::~KsTestbed() {
  // Stop is sent before Remove, and each only if its flag shows the step took place.
  if (started_) Stop();
  if (added_) Remove();
  HwUnregisterPciFunction(function_);
}

NTSTATUS KsTestbed::Load(Entry entry) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kstest");
  NTSTATUS status = entry(&driver_, &path);
  if (!NT_SUCCESS(status)) return status;
  if (extension_.AddDevice == nullptr) return STATUS_UNSUCCESSFUL;
  status = extension_.AddDevice(&driver_, pdo_);
  // Records success only, so the destructor sends Remove just for a device that was actually
  // added.
  added_ = NT_SUCCESS(status);
  return status;
}

NTSTATUS KsTestbed::Start() {
  NTSTATUS status = SendPnp(pdo_, IRP_MN_START_DEVICE);
  started_ = NT_SUCCESS(status);
  return status;
}

NTSTATUS KsTestbed::Stop() {
  // The flag is cleared before sending, whatever the request returns.
  started_ = false;
  return SendPnp(pdo_, IRP_MN_STOP_DEVICE);
}

NTSTATUS KsTestbed::Remove() {
  added_ = false;
  started_ = false;
  return SendPnp(pdo_, IRP_MN_REMOVE_DEVICE);
}

PDEVICE_OBJECT KsTestbed::Top() const {
  return IoGetAttachedDevice(pdo_);
}

PKSDEVICE KsTestbed::Device() const {
  return KsGetDeviceForDeviceObject(Top());
}
