#include "driver/core/front_end_power.h"

#include "driver/core/capture_device.h"

CFrontEndPower::CFrontEndPower(CCaptureDevice* device_, FrontEndRecord* frontEnd_, COsServices* services)
    : frontEnd(frontEnd_), device(device_) {
  powered = kUsageAll;
  pinBookkeeping = 1;
  if (device_ != nullptr) usageLock = &device_->usageLock;
  if (services != nullptr) {
    spinLock = services->CreateSpinLock();
    idleTimer = services->CreateTimer();
    delay = services->CreateDelay();
  }
  status =
      spinLock != nullptr && idleTimer != nullptr && delay != nullptr ? Status::Ok : Status::NotInitialised;
}

CFrontEndPower::~CFrontEndPower() {
  status = Status::NotInitialised;
  // The timer goes first: its DPC is the only other user of this object.
  delete idleTimer;
  idleTimer = nullptr;
  delete spinLock;
  spinLock = nullptr;
  delete delay;
  delay = nullptr;
}

void CFrontEndPower::OnTimer() {
  // Nothing is taken down until the arbiter's power-down path exists; the
  // tick only forgets the activity of the last period.
  activity = 0;
}
