// Device properties of the simulated PCI bus and the work-item queue with its
// worker thread.
#include <algorithm>
#include <cstring>

#include "platform/kernel/world_internal.h"

using namespace ki;

// The work item record: the device passed to the routine, the routine and context set at queueing,
// and queued. queued is true from IoQueueWorkItem until the worker takes the item off the queue.
struct IO_WORKITEM {
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
  bool queued;
};

namespace {

// Pool tag of work items: four characters packed into a ULONG, the first in the low byte.
constexpr ULONG kWorkItemTag = 'I' | ('o' << 8) | ('W' << 16) | (ULONG('k') << 24);

// The delayed work queue's worker: runs what is queued, in order, and ends
// when the queue is empty (a later item starts another).
void WorkQueueMain(PVOID) {
  // Items queued while the loop runs, including by a routine, join the same queue and run on this
  // thread.
  World& w = W();
  while (!w.workQueue.empty()) {
    IO_WORKITEM* item = w.workQueue.front();
    w.workQueue.erase(w.workQueue.begin());
    // The item leaves the queue and is marked unqueued before its routine runs, so the routine may
    // requeue or free it; nothing reads the item after the call.
    item->queued = false;
    PIO_WORKITEM_ROUTINE routine = item->routine;
    Trace("work item " + Hex(reinterpret_cast<uintptr_t>(item)) + " runs");
    routine(item->device, item->context);  // may free the item
    // A routine that leaves the IRQL raised is reported, and the level is reset before the next
    // item.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      Error("work item routine returned at IRQL " + std::to_string(KeGetCurrentIrql()));
      SetIrql(PASSIVE_LEVEL);
    }
  }
  // Clearing the flag lets the next IoQueueWorkItem start a new worker.
  w.workerRunning = false;
}

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                             PVOID buffer, PULONG resultLength) {
  Enter();
  World& w = W();
  if (Self()->irql != PASSIVE_LEVEL) {
    Error("IoGetDeviceProperty above PASSIVE_LEVEL");
    return STATUS_UNSUCCESSFUL;
  }
  if (!IsPhysicalDevice(device) || resultLength == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG value = 0;
  switch (property) {
    case DevicePropertyAddress: {
      auto it = w.deviceAddresses.find(device);
      // A device with no recorded address reads as 0.
      value = it != w.deviceAddresses.end() ? it->second : 0;
      break;
    }
    case DevicePropertyBusNumber:
      value = 0;
      break;
    default:
      return STATUS_INVALID_PARAMETER_2;
  }
  *resultLength = sizeof value;
  if (bufferLength < sizeof value || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, &value, sizeof value);
  return STATUS_SUCCESS;
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  Enter();
  if (Self()->irql > DISPATCH_LEVEL) {
    Error("IoAllocateWorkItem above DISPATCH_LEVEL");
    return nullptr;
  }
  if (deviceObject == nullptr || TakeFault(KernelFault::Pool)) return nullptr;
  auto* item = static_cast<IO_WORKITEM*>(InternalAlloc(sizeof(IO_WORKITEM), kWorkItemTag));
  *item = IO_WORKITEM{deviceObject, nullptr, nullptr, false};
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  Enter();
  if (item == nullptr) return;
  World& w = W();
  if (item->queued) {
    Error("IoFreeWorkItem of a work item still queued");
    // The item is taken off the queue before it is freed, so the worker never runs a freed item.
    w.workQueue.erase(std::remove(w.workQueue.begin(), w.workQueue.end(), item), w.workQueue.end());
  }
  InternalFree(item);
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, PVOID context) {
  Enter();
  World& w = W();
  if (Self()->irql > DISPATCH_LEVEL) {
    Error("IoQueueWorkItem above DISPATCH_LEVEL");
    return;
  }
  if (item == nullptr || routine == nullptr) return;
  if (item->queued) {
    Error("IoQueueWorkItem of a work item already queued");
    return;
  }
  item->routine = routine;
  item->context = context;
  item->queued = true;
  w.workQueue.push_back(item);
  Trace("work item " + Hex(reinterpret_cast<uintptr_t>(item)) + " queued");
  if (!w.workerRunning) {
    // The flag is set before the thread starts, so a second queueing does not start another
    // worker.
    w.workerRunning = true;
    StartKernelThread("worker", &WorkQueueMain, nullptr);
  }
}
