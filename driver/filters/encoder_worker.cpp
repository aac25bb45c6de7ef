/*
 * Runs a kernel worker thread that pauses and restarts the encoder pins registered with it
 * whenever the front end's decoder reports a field-rate change. AddPin and RemovePin keep a
 * spin-lock guarded list of pin contexts; the first pin added subscribes to decoder events and
 * removing the last one unsubscribes. The decoder callback only signals restartEvent, and the
 * thread started by Start does each restart pass. The destructor unsubscribes, stops and waits for
 * the thread, then frees the lock and the list.
 */
#include "driver/filters/encoder_worker.h"

namespace {

constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;
constexpr KPRIORITY kRestartIncrement = 2;

// A restart pass's view of one registered pin.
struct RestartEntry {
  CCapturePinBase* context;
  PKSPIN pin;
  PKSGATE gate;
};

}  // namespace

CEncoderWorker::CEncoderWorker() {
  // Notification events stay signalled until cleared, so each waiter clears the one it consumed.
  KeInitializeEvent(&restartEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&stopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&startedEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&stoppedEvent, NotificationEvent, FALSE);
}

CEncoderWorker::~CEncoderWorker() {
  // The subscription is dropped before the thread is stopped and the lock freed, since
  // RequestRestart, reached from the callback, takes that lock.
  tmDecoderEventCInterface* events = frontEnd != nullptr ? frontEnd->decoder.Event : nullptr;
  if (decoderSubscription != nullptr && events != nullptr) events->Unsubscribe(events, decoderSubscription);
  decoderSubscription = nullptr;
  if (thread != nullptr) {
    // The thread may still be inside a restart pass: nothing it reads goes
    // before it has ended.
    KeSetEvent(&stopEvent, 0, FALSE);
    // Waiting on the thread object returns only once the thread has terminated, not merely
    // signalled stoppedEvent.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(&stoppedEvent);
    ObDereferenceObject(thread);
    thread = nullptr;
  }
  // The lock is freed only after the thread is gone, because RestartPass acquires it.
  delete lock;
  lock = nullptr;
  pins.Free();
}

NTSTATUS CEncoderWorker::Start(PKSFILTER ksFilter) {
  // A second Start while a thread exists fails without changing any state.
  if (thread != nullptr) return kUnsuccessful;
  filter = ksFilter;
  if (ksFilter == nullptr) return kUnsuccessful;
  device = GetDevice(ksFilter);
  frontEnd = GetFrontEnd(ksFilter);
  if (device == nullptr || frontEnd == nullptr) return kUnsuccessful;
  // The front end's state-change flag is left as it is: a pin of another
  // filter of this front end may hold it right now.
  HANDLE handle = nullptr;
  // ThreadRoutine gets this pointer, so the object must outlive the thread; the destructor ensures
  // it by waiting.
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       &CEncoderWorker::ThreadRoutine, this))) {
    return kUnsuccessful;
  }
  PVOID object = nullptr;
  const NTSTATUS referenced =
      ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  // The handle is closed at once; the referenced object keeps the thread waitable.
  ZwClose(handle);
  if (!NT_SUCCESS(referenced)) {
    // Without the thread object there is nothing to wait on later: stop it
    // now, while its events are known to be alive.
    KeSetEvent(&stopEvent, 0, FALSE);
    KeWaitForSingleObject(&stoppedEvent, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(&stoppedEvent);
    return kUnsuccessful;
  }
  thread = object;
  LARGE_INTEGER timeout;
  // A negative value is a relative time in 100 ns units: if kStartWaitMs were 500 this gives
  // -5,000,000. The wait result is ignored, so Start succeeds even on timeout.
  timeout.QuadPart = -int64_t(kStartWaitMs) * 10000;
  KeWaitForSingleObject(&startedEvent, Executive, KernelMode, FALSE, &timeout);
  KeClearEvent(&startedEvent);
  return STATUS_SUCCESS;
}

void CEncoderWorker::ThreadRoutine(PVOID context) {
  static_cast<CEncoderWorker*>(context)->Loop();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void CEncoderWorker::Loop() {
  // Tells Start the thread is running before its first wait.
  KeSetEvent(&startedEvent, 0, FALSE);
  for (;;) {
    PVOID objects[2] = {&restartEvent, &stopEvent};
    const NTSTATUS woken =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    // WaitAny reports the lowest signalled index, so a pending restart runs before a stop.
    if (woken == STATUS_WAIT_0) {
      KeClearEvent(&restartEvent);
      RestartPass();
      continue;
    }
    // Any other wait result ends the loop without setting stoppedEvent.
    if (woken == STATUS_WAIT_0 + 1) {
      KeClearEvent(&stopEvent);
      KeSetEvent(&stoppedEvent, 0, FALSE);
    }
    return;
  }
}

void CEncoderWorker::RestartPass() {
  COsServices* services = device != nullptr ? device->services : nullptr;
  // Every pin state change of the front end holds this flag, so no pin of
  // the filter registers, unregisters or changes state during the pass.
  CFrontEndStateLock busy(frontEnd, services);
  // Without the flag the pass is skipped and restarts is not counted.
  if (!busy.Held()) return;

  // The pass works on a copy taken under the lock.
  CPoolArray<RestartEntry> entries;
  if (lock != nullptr) {
    lock->Acquire();
    for (CCapturePinBase* context : pins) {
      // A pin without its KS pin or gate cannot be paused; it is left out
      // and the others are still restarted.
      PKSPIN pin = context != nullptr ? context->pin : nullptr;
      PKSGATE gate = pin != nullptr ? KsPinGetAndGate(pin) : nullptr;
      if (gate == nullptr) continue;
      // If appending fails, the pass goes on with the pins copied so far.
      if (entries.Append(RestartEntry{context, pin, gate}) != Status::Ok) break;
    }
    lock->Release();
  }

  // Every gate is closed and every running pin paused before any is run again.
  for (RestartEntry& e : entries) {
    KsGateTurnInputOff(e.gate);
    // DeviceState is read outside the spin lock, relying on the front-end flag to keep it steady.
    if (e.pin->DeviceState == KSSTATE_RUN) e.context->Pause(0);
  }
  for (RestartEntry& e : entries) {
    if (e.pin->DeviceState == KSSTATE_RUN) e.context->Run(0);
    KsGateTurnInputOn(e.gate);
    // Retries processing the closed gate may have held back.
    KsPinAttemptProcessing(e.pin, TRUE);
  }
  restarts = restarts + 1;
}

NTSTATUS CEncoderWorker::AddPin(PKSPIN ksPin) {
  if (ksPin == nullptr || ksPin->Context == nullptr) return kUnsuccessful;
  CCaptureDevice* card = GetDevice(ksPin);
  if (card == nullptr) return kUnsuccessful;
  // The first AddPin creates the lock from the pin's device services; RemovePin and PinCount treat
  // a missing lock as no pins.
  if (lock == nullptr) {
    lock = card->services != nullptr ? card->services->CreateSpinLock() : nullptr;
    if (lock == nullptr) return kNoResources;
  }
  auto* context = static_cast<CCapturePinBase*>(ksPin->Context);
  lock->Acquire();
  bool known = false;
  for (CCapturePinBase* p : pins) known = known || p == context;
  const bool first = pins.Empty();
  lock->Release();
  // Adding the same pin twice succeeds without changes.
  if (known) return STATUS_SUCCESS;

  bool subscribedNow = false;
  if (first && decoderSubscription == nullptr) {
    // If Start did not set frontEnd, the pin's front end is used and kept once subscribing
    // succeeds.
    FrontEndRecord* fe = frontEnd != nullptr ? frontEnd : GetFrontEndFromPin(ksPin);
    tmDecoderEventCInterface* events = fe != nullptr ? fe->decoder.Event : nullptr;
    if (events == nullptr || events->Subscribe == nullptr) return kUnsuccessful;
    if (events->Subscribe(events, &decoderSubscription, kDecoderEventFieldRateChanged,
                          &CEncoderWorker::OnDecoderEvent, this) != 0) {
      decoderSubscription = nullptr;
      return kUnsuccessful;
    }
    if (frontEnd == nullptr) frontEnd = fe;
    subscribedNow = true;
  }
  lock->Acquire();
  const DrvStatus appended = pins.Append(context);
  lock->Release();
  // A subscription made by this call is undone, so the list and subscription stay in step.
  if (appended != Status::Ok) {
    if (subscribedNow) {
      tmDecoderEventCInterface* events = frontEnd->decoder.Event;
      events->Unsubscribe(events, decoderSubscription);
      decoderSubscription = nullptr;
    }
    return kNoResources;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderWorker::RemovePin(PKSPIN ksPin) {
  if (lock == nullptr) return kNoResources;
  if (ksPin == nullptr) return kUnsuccessful;
  auto* context = static_cast<CCapturePinBase*>(ksPin->Context);
  lock->Acquire();
  uint32_t at = pins.Count();
  for (uint32_t i = 0; i < pins.Count(); ++i) {
    if (pins[i] == context) {
      at = i;
      break;
    }
  }
  const bool found = at < pins.Count();
  if (found) {
    // Later entries shift down to keep order: removing index 1 of [a,b,c] gives [a,c].
    for (uint32_t i = at; i + 1 < pins.Count(); ++i) pins[i] = pins[i + 1];
    pins.RemoveLast();
  }
  const bool empty = pins.Empty();
  lock->Release();
  // An unknown pin fails without touching the subscription.
  if (!found) return kUnsuccessful;
  if (empty && decoderSubscription != nullptr) {
    tmDecoderEventCInterface* events = frontEnd != nullptr ? frontEnd->decoder.Event : nullptr;
    // On failure the pin is already removed, but the subscription handle is kept.
    if (events == nullptr || events->Unsubscribe(events, decoderSubscription) != 0) return kUnsuccessful;
    decoderSubscription = nullptr;
  }
  return STATUS_SUCCESS;
}

uint32_t CEncoderWorker::PinCount() {
  if (lock == nullptr) return 0;
  lock->Acquire();
  const uint32_t count = pins.Count();
  lock->Release();
  return count;
}

void CEncoderWorker::RequestRestart() {
  // With no pins the request is dropped; the increment boosts the woken thread's priority.
  if (PinCount() != 0) KeSetEvent(&restartEvent, kRestartIncrement, FALSE);
}

void CEncoderWorker::OnDecoderEvent(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
  // user is the this pointer given to Subscribe.
  if (user != nullptr) static_cast<CEncoderWorker*>(user)->RequestRestart();
}

// A null worker yields STATUS_UNSUCCESSFUL.
NTSTATUS EncoderWorkerAddPinStep(CEncoderWorker* worker, PKSPIN pin) {
  return worker != nullptr ? worker->AddPin(pin) : STATUS_UNSUCCESSFUL;
}

NTSTATUS EncoderWorkerRemovePinStep(CEncoderWorker* worker, PKSPIN pin) {
  return worker != nullptr ? worker->RemovePin(pin) : STATUS_UNSUCCESSFUL;
}
