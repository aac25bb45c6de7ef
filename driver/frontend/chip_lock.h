// One front end's chip operations in turn: a lock that callers and the
// tuner's tuning thread hold around every sequence that touches the chips or
// the drivers' register copies and gate counts. PASSIVE_LEVEL only; a holder
// may sleep and do I2C. Not recursive.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"

class COsServices;
class COsSpinLock;
class COsEvent;

class CChipLock : public CPoolObject {
 public:
  explicit CChipLock(COsServices* os);
  virtual ~CChipLock();
  CChipLock(const CChipLock&) = delete;
  CChipLock& operator=(const CChipLock&) = delete;

  // False when the objects it needs could not be made.
  bool Valid() const { return spin_ != nullptr && free_ != nullptr; }
  void Acquire();
  void Release();

 private:
  COsSpinLock* spin_ = nullptr;
  COsEvent* free_ = nullptr;  // set when the lock may have become free
  bool held_ = false;
};

// Holds a lock for a scope; a null or invalid lock holds nothing.
class CChipLockGuard {
 public:
  explicit CChipLockGuard(CChipLock* lock) : lock_(lock != nullptr && lock->Valid() ? lock : nullptr) {
    if (lock_ != nullptr) lock_->Acquire();
  }
  ~CChipLockGuard() {
    if (lock_ != nullptr) lock_->Release();
  }
  CChipLockGuard(const CChipLockGuard&) = delete;
  CChipLockGuard& operator=(const CChipLockGuard&) = delete;

 private:
  CChipLock* lock_;
};
