// A watchdog on the card's clock for tests of loops that may run away: after
// its time it raises the cancel word the loop reads (so a failing test still
// ends) and remembers that it had to.
#pragma once

#include <cstdint>

#include "driver/core/os_services.h"

class CSearchWatchdog : public IOsTimerCallback {
 public:
  // Arms for `ms` (at most 20,000) of virtual time.
  CSearchWatchdog(COsServices* services, volatile int32_t* cancel, uint32_t ms) : cancel_(cancel) {
    timer_ = services->CreateTimer();
    if (timer_ != nullptr) armed_ = timer_->Start(ms, 0, this) == 1;
  }
  ~CSearchWatchdog() { delete timer_; }
  CSearchWatchdog(const CSearchWatchdog&) = delete;
  CSearchWatchdog& operator=(const CSearchWatchdog&) = delete;

  bool Armed() const { return armed_; }
  bool Fired() const { return fired_; }
  void OnTimer() override {
    fired_ = true;
    *cancel_ = 1;
  }

 private:
  volatile int32_t* cancel_;
  COsTimer* timer_ = nullptr;
  bool armed_ = false;
  volatile bool fired_ = false;
};
