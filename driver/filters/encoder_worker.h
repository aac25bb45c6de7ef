// The restart thread of a filter whose running pins must be paused and run
// again together: when the A/V decoder reports a new video standard (decoder
// event 1) or, on the encoder filters, when an encoding parameter changes.
// The analog capture filter and every encoder filter own one; the pins of the
// filter register between Acquire and Stop (the pin state-change steps).
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/pool_array.h"
#include "platform/ks/ks.h"

class CEncoderWorker : public CDeviceBoundObject {
 public:
  static constexpr uint32_t kStartWaitMs = 10000;
  static constexpr uint32_t kBusyPollMs = 75;

  CEncoderWorker();
  // Unsubscribes, stops the thread and waits for it to end (only when it was
  // started), then frees the lock and the pin array.
  ~CEncoderWorker() override;

  // Keeps the filter, clears its front end's state-change busy flag and
  // starts the thread; waits up to 10 s for it to report. 0xC0000001
  // without a front end or when no thread can be made.
  NTSTATUS Start(PKSFILTER ksFilter);
  // Registers the pin's context; the first pin subscribes decoder event 1.
  // 0xC0000001 without pin, card or event table, or when the subscription
  // fails; 0xC000009A when the lock cannot be made.
  NTSTATUS AddPin(PKSPIN ksPin);
  // Unregisters the pin; the last one unsubscribes. 0xC000009A when no pin
  // was ever added, 0xC0000001 for an unknown pin or a failed unsubscribe.
  NTSTATUS RemovePin(PKSPIN ksPin);
  // Wakes the thread for a restart pass when a pin is registered.
  void RequestRestart();
  // The decoder event callback (user = the worker).
  static void OnDecoderEvent(uint32_t eventId, void* user, uint8_t eventClass,
                             tmDecoderEventSubscription* subscription);

  uint32_t PinCount();
  bool Started() const { return thread != nullptr; }

  // Restart passes completed (for tests and diagnostics).
  volatile uint32_t restarts = 0;

  PKSFILTER filter = nullptr;
  CPoolArray<CCapturePinBase*> pins;
  KEVENT restartEvent{};
  KEVENT stopEvent{};
  KEVENT startedEvent{};
  KEVENT stoppedEvent{};
  tmDecoderEventSubscription* decoderSubscription = nullptr;
  COsSpinLock* lock = nullptr;
  PVOID thread = nullptr;  // the thread object, referenced while it runs

 private:
  static void ThreadRoutine(PVOID context);
  void Loop();
  void RestartPass();
};

// The pin state-change steps (g_pinStateSteps) that register a streaming pin
// with its filter's worker between Acquire and Stop.
NTSTATUS EncoderWorkerAddPinStep(CEncoderWorker* worker, PKSPIN pin);
NTSTATUS EncoderWorkerRemovePinStep(CEncoderWorker* worker, PKSPIN pin);
