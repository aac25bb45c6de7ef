#include "driver/filters/passive_work.h"

CPassiveWork::CPassiveWork() {
  KeInitializeSpinLock(&lock_);
  KeInitializeEvent(&idle_, NotificationEvent, TRUE);
}

CPassiveWork::~CPassiveWork() {
  WaitIdle();
  if (item_ != nullptr) IoFreeWorkItem(item_);
  item_ = nullptr;
}

bool CPassiveWork::Attach(PDEVICE_OBJECT device, Routine routine, void* context) {
  if (item_ != nullptr || device == nullptr || routine == nullptr) return item_ != nullptr;
  routine_ = routine;
  context_ = context;
  item_ = IoAllocateWorkItem(device);
  return item_ != nullptr;
}

bool CPassiveWork::Request() {
  if (item_ == nullptr) return false;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
  if (!queued_) {
    queued_ = true;
    KeClearEvent(&idle_);
    IoQueueWorkItem(item_, &CPassiveWork::Run, DelayedWorkQueue, this);
  }
  KeReleaseSpinLock(&lock_, old);
  return true;
}

void CPassiveWork::WaitIdle() {
  KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
  // The run that signalled may still be leaving the lock: once it is through,
  // it touches nothing of this object.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
  KeReleaseSpinLock(&lock_, old);
}

void CPassiveWork::Run(PDEVICE_OBJECT, PVOID self) {
  auto* work = static_cast<CPassiveWork*>(self);
  // A request from now on queues the item again: this run may have read the
  // owner's state before it changed.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&work->lock_);
  work->queued_ = false;
  KeReleaseSpinLock(&work->lock_, old);
  work->routine_(work->context_);
  old = KeAcquireSpinLockRaiseToDpc(&work->lock_);
  if (!work->queued_) KeSetEvent(&work->idle_, 0, FALSE);
  KeReleaseSpinLock(&work->lock_, old);
}
