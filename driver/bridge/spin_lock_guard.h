// Holds a bus master's or the GPIO object's spin lock for one scope, so every
// way out of a locked transfer releases it.
#pragma once

#include "driver/os/os_services.h"

class CSpinLockGuard {
 public:
  explicit CSpinLockGuard(COsSpinLock* lock) : lock_(lock) { lock_->Acquire(); }
  ~CSpinLockGuard() { lock_->Release(); }
  CSpinLockGuard(const CSpinLockGuard&) = delete;
  CSpinLockGuard& operator=(const CSpinLockGuard&) = delete;

 private:
  COsSpinLock* lock_;
};
