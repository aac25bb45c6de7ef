// Services that stand between a pin and its own: every request goes on to
// the inner services but the DMA page requests, which a test steers. A pin's
// Process maps each frame with pages from its services.
#pragma once

#include <functional>
#include <utility>

#include "driver/os/os_services.h"

// Hands every request to `inner`.
class ForwardingServices : public COsServices {
 public:
  explicit ForwardingServices(COsServices* inner) : COsServices(nullptr, nullptr), inner_(inner) {}

  COsDelay* CreateDelay() override { return inner_->CreateDelay(); }
  COsFileReader* CreateFileReader() override { return inner_->CreateFileReader(); }
  COsTimer* CreateTimer() override { return inner_->CreateTimer(); }
  COsSpinLock* CreateSpinLock() override { return inner_->CreateSpinLock(); }
  COsThread* CreateThread() override { return inner_->CreateThread(); }
  COsEvent* CreateEvent() override { return inner_->CreateEvent(); }
  COsRegistry* CreateRegistry(PDEVICE_OBJECT device) override { return inner_->CreateRegistry(device); }
  CDmaPage* GetDmaPage() override { return inner_->GetDmaPage(); }

 protected:
  COsServices* inner_;
};

// Runs a test's step inside the next DMA page request, so the step runs where
// another processor's state change could meet that Process.
class HookedServices : public ForwardingServices {
 public:
  using ForwardingServices::ForwardingServices;

  CDmaPage* GetDmaPage() override {
    if (std::function<void()> step = std::exchange(onNextPage, nullptr)) {
      step();
      ++stepsRun;
    }
    return inner_->GetDmaPage();
  }

  std::function<void()> onNextPage;
  int stepsRun = 0;
};

// Withholds DMA pages while `refuse` is set: a frame Process cannot map waits
// at the leading edge.
class PageRefusingServices : public ForwardingServices {
 public:
  using ForwardingServices::ForwardingServices;

  CDmaPage* GetDmaPage() override { return refuse ? nullptr : inner_->GetDmaPage(); }

  bool refuse = false;
};
