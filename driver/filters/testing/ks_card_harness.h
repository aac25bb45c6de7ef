// A card on a kernel-streaming device for the framework's tests: the device
// context is a CCaptureDevice with front ends and OS services (no DMA page
// pool), and the device's start runs what the test asks (factory makers).
// Also a streaming test pin on the framework's bases and dispatch routines,
// which records its operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/device/capture_device.h"
#include "driver/filters/ks_framework.h"
#include "platform/ks/testing/ks_test.h"

class KsCardHarness {
 public:
  using StartStep = std::function<NTSTATUS(CCaptureDevice* card, PKSDEVICE device)>;

  explicit KsCardHarness(uint32_t frontEnds, uint32_t pciDeviceNumber = 0x23, uint32_t slot = 5);
  ~KsCardHarness();
  KsCardHarness(const KsCardHarness&) = delete;
  KsCardHarness& operator=(const KsCardHarness&) = delete;

  // Loads the minidriver, adds the device and starts it; `step` runs inside
  // the start. The start's status.
  NTSTATUS Start(StartStep step);
  // A power record for every front end (deleted with the harness).
  void AddPowerRecords();

  CCaptureDevice* Card() { return card_; }
  PKSDEVICE Device() { return bed_->Device(); }
  KsTestbed& Bed() { return *bed_; }

  static NTSTATUS StartStepResult();

 private:
  std::unique_ptr<KsTestbed> bed_;
  CCaptureDevice* card_ = nullptr;
};

// A streaming pin that records its operations into a shared log; its
// Acquire can be held until released (to show state changes serialise).
class CTestPin : public CCapturePinBase {
 public:
  CTestPin() : CCapturePinBase(PinKind::TransportStream) {}
  NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Acquire() override;
  NTSTATUS Run(uint32_t flag) override;
  NTSTATUS Pause(uint32_t flag) override;
  NTSTATUS Stop() override;
  NTSTATUS Process() override;
};

struct TestPinLog {
  std::vector<std::string> calls;           // "<filter letter> <operation>"
  KEVENT* holdAcquire = nullptr;            // Acquire of filter 'A' waits for it when set
  NTSTATUS acquireResult = STATUS_SUCCESS;  // what Acquire answers
  NTSTATUS stopResult = STATUS_SUCCESS;     // what Stop answers
  int processCalls = 0;
};
TestPinLog& PinLog();

// Test filters: one streaming pin type (CTestPin, standard transport, any
// stream format), a context of CFilterContextBase; 'A' and 'B' differ in
// their reference GUID and category.
const KSFILTER_DESCRIPTOR* TestFilterDescriptor(char letter);
extern const GUID kTestCategoryA;
extern const GUID kTestCategoryB;
