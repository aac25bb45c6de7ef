// Services that run a test's step inside the next DMA page request: a pin's
// Process maps each frame with pages from its services, so the step runs
// where another processor's state change could meet that Process.
#pragma once

#include <functional>
#include <utility>

#include "driver/os/os_services.h"

class HookedServices : public COsServices {
 public:
  explicit HookedServices(COsServices* inner) : COsServices(nullptr, nullptr), inner_(inner) {}

  COsDelay* CreateDelay() override { return inner_->CreateDelay(); }
  COsFileReader* CreateFileReader() override { return inner_->CreateFileReader(); }
  COsTimer* CreateTimer() override { return inner_->CreateTimer(); }
  COsSpinLock* CreateSpinLock() override { return inner_->CreateSpinLock(); }
  COsThread* CreateThread() override { return inner_->CreateThread(); }
  COsEvent* CreateEvent() override { return inner_->CreateEvent(); }
  COsRegistry* CreateRegistry(PDEVICE_OBJECT device) override { return inner_->CreateRegistry(device); }
  CDmaPage* GetDmaPage() override {
    if (std::function<void()> step = std::exchange(onNextPage, nullptr)) {
      step();
      ++stepsRun;
    }
    return inner_->GetDmaPage();
  }

  std::function<void()> onNextPage;
  int stepsRun = 0;

 private:
  COsServices* inner_;
};
