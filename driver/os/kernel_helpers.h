// Kernel helpers of the driver core: synchronous IRPs to the bus driver, a
// caller's buffer pinned for a request, and interrupt-synchronised calls.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"
#include "driver/os/status.h"
#include "platform/kernel/kernel.h"

// The caller's stack record for SendIrpSynchronously.
struct SyncIrpContext {
  KEVENT event;
  uint8_t completed;
  NTSTATUS status;  // the caller pre-sets STATUS_UNSUCCESSFUL
  ULONG_PTR information;
};

// Sends `irp` (its next stack location filled by the caller) to `target` and
// waits for it. Returns the IRP's final status, or STATUS_UNSUCCESSFUL when
// the call or the wait fails. The IRP stays the caller's to free.
NTSTATUS SendIrpSynchronously(SyncIrpContext* context, PDEVICE_OBJECT target, PIRP irp);

// Pins a caller's user buffer for the length of one request.
class CLockedUserBuffer : public CPoolObject {
 public:
  CLockedUserBuffer() = default;
  virtual ~CLockedUserBuffer();
  // Locks [address, address + length) for modify access and returns a
  // system address of the same memory; null when address is null, length 0,
  // the caller is above APC_LEVEL, a lock is already held, no MDL can be had
  // or probing raises an access violation.
  void* Lock(void* address, uint32_t length);
  void Unlock();
  uint32_t LockedLength() const { return lockedLength_; }

 private:
  uint32_t lockedLength_ = 0;
  PMDL mdl_ = nullptr;
  uint32_t status_ = 0;
};

// Runs routines under the card's interrupt lock.
class CInterruptSync : public CPoolObject {
 public:
  explicit CInterruptSync(PKINTERRUPT interrupt);
  virtual ~CInterruptSync() = default;
  // 17 when made without an interrupt, 9 for a null routine or context; 0
  // when the routine returned TRUE, 66 when FALSE.
  virtual DrvStatus Call(PKSYNCHRONIZE_ROUTINE routine, void* context);

 private:
  PKINTERRUPT interrupt_;
  uint32_t status_;
};

// The same without a status: 0 when anything is missing, else the routine's
// result. The bring-up sets the interrupt after connecting and clears it
// before disconnecting.
class CInterruptCall final : public CPoolObject {
 public:
  virtual uint8_t Call(PKSYNCHRONIZE_ROUTINE routine, void* context);
  PKINTERRUPT interrupt = nullptr;
};
