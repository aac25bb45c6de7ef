#include "driver/frontend/chip_lock.h"

#include "driver/os/os_services.h"

CChipLock::CChipLock(COsServices* os) {
  if (os == nullptr) return;
  spin_ = os->CreateSpinLock();
  free_ = os->CreateEvent();
}

CChipLock::~CChipLock() {
  delete spin_;
  delete free_;
}

void CChipLock::Acquire() {
  for (;;) {
    spin_->Acquire();
    if (!held_) {
      held_ = true;
      spin_->Release();
      return;
    }
    // Cleared while the holder cannot release, so its Set is never lost.
    free_->Clear();
    spin_->Release();
    free_->Wait(0);
  }
}

void CChipLock::Release() {
  spin_->Acquire();
  held_ = false;
  free_->Set(0);
  spin_->Release();
}
