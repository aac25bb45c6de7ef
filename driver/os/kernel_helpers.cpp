/*
 * Provides kernel helpers for sending an IRP to a lower driver and waiting for it, for locking a
 * caller's user buffer into a system-space mapping, and for running a routine synchronised with an
 * interrupt. SendIrpSynchronously and its completion routine share one SyncIrpContext, whose event
 * and result fields carry the outcome back to the waiting caller. CLockedUserBuffer holds at most
 * one locked MDL at a time, and Unlock or the destructor releases it.
 */
#include "driver/os/kernel_helpers.h"

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from finishing the IRP, so the
// sender still owns it after the wait. Only the first completion's status and information are
// recorded.
NTSTATUS SyncIrpCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* c = static_cast<SyncIrpContext*>(context);
  if (!c->completed) {
    c->status = irp->IoStatus.Status;
    c->information = irp->IoStatus.Information;
  }
  c->completed = 1;
  KeSetEvent(&c->event, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS SendIrpSynchronously(SyncIrpContext* context, PDEVICE_OBJECT target, PIRP irp) {
  // The event and flag are reset on each call, so one context can be reused across requests.
  KeInitializeEvent(&context->event, NotificationEvent, FALSE);
  context->completed = 0;
  IoSetCompletionRoutine(irp, &SyncIrpCompletion, context, TRUE, TRUE, TRUE);
  // Plug and Play requires requests to start out as not supported.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  if (!NT_SUCCESS(IoCallDriver(target, irp))) return STATUS_UNSUCCESSFUL;
  // An unbounded wait, so callers must run below DISPATCH_LEVEL.
  if (KeWaitForSingleObject(&context->event, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) {
    return STATUS_UNSUCCESSFUL;
  }
  return context->status;
}

// ---------------------------------------------------------------------------
// CLockedUserBuffer
// ---------------------------------------------------------------------------
CLockedUserBuffer::~CLockedUserBuffer() {
  Unlock();
  status_ = Status::NotInitialised;
}

void* CLockedUserBuffer::Lock(void* address, uint32_t length) {
  // User pages may be paged out: probing them is only allowed up to APC_LEVEL.
  if (address == nullptr || length == 0 || KeGetCurrentIrql() > APC_LEVEL || mdl_ != nullptr) return nullptr;
  PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
  if (mdl == nullptr) return nullptr;
  try {
    MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
  } catch (const KernelException& e) {
    // Only access violations from the probe are turned into a null result; any other exception
    // propagates.
    if (e.status != STATUS_ACCESS_VIOLATION) throw;
    IoFreeMdl(mdl);
    return nullptr;
  }
  // The caller works on a system mapping, never on the user's own address,
  // which the user can change or free under it.
  void* system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (system == nullptr) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return nullptr;
  }
  mdl_ = mdl;
  lockedLength_ = length;
  return system;
}

void CLockedUserBuffer::Unlock() {
  // Above DISPATCH_LEVEL the MDL is kept, and a later Unlock at a lower IRQL can release it.
  if (mdl_ == nullptr || KeGetCurrentIrql() > DISPATCH_LEVEL) return;
  MmUnlockPages(mdl_);
  IoFreeMdl(mdl_);
  mdl_ = nullptr;
  lockedLength_ = 0;
}

// ---------------------------------------------------------------------------
// Interrupt-synchronised calls
// ---------------------------------------------------------------------------
CInterruptSync::CInterruptSync(PKINTERRUPT interrupt)
    : interrupt_(interrupt), status_(interrupt != nullptr ? Status::Ok : Status::BadArgument) {}

DrvStatus CInterruptSync::Call(PKSYNCHRONIZE_ROUTINE routine, void* context) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (routine == nullptr || context == nullptr) return Status::BadArgument;
  // A false return from the synchronised routine becomes SyncRoutineFalse.
  return KeSynchronizeExecution(interrupt_, routine, context) ? Status::Ok : Status::SyncRoutineFalse;
}

uint8_t CInterruptCall::Call(PKSYNCHRONIZE_ROUTINE routine, void* context) {
  // Returns the routine's own result, and 0 also for missing arguments.
  if (routine == nullptr || context == nullptr || interrupt == nullptr) return 0;
  return KeSynchronizeExecution(interrupt, routine, context);
}
