/*
 * Turns the decoder's GPIO interrupt into event handling at passive level. The dispatcher's DPC
 * calls OnDeferred, which signals an auto-reset event. A system thread waits on that event and on
 * a stop event, then calls HandleEvent(0), repeating while the pin reads low, up to
 * kMaxServicesPerWake times per wake. Start registers the handler before it creates the thread,
 * and Stop unregisters first, then signals stop and joins.
 */
#include "driver/decoder/testing/decoder_irq_pump.h"

DecoderIrqPump::DecoderIrqPump(CMsiDispatcher* dispatcher, IGpio* gpio, uint32_t pin,
                               tmDecoderEventCInterface* events)
    : dispatcher_(dispatcher), gpio_(gpio), pin_(pin), events_(events) {
  // A synchronization event resets when the wait takes it, so several deferred calls before the
  // thread runs give one wake.
  KeInitializeEvent(&interrupt_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&stop_, NotificationEvent, FALSE);
}

DecoderIrqPump::~DecoderIrqPump() {
  Stop();
}

bool DecoderIrqPump::Start() {
  if (thread_) return true;
  if (dispatcher_->RegisterHandler(CMsiDispatcher::kFirstGpioVector + pin_, 0, this) != 0) return false;
  registered_ = true;
  HANDLE handle;
  if (!NT_SUCCESS(
          PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadMain, this))) {
    // Undoes the registration; thread_ is still null here, so Stop does not wait on a thread.
    Stop();
    return false;
  }
  PVOID object = nullptr;
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
  ZwClose(handle);
  thread_ = static_cast<PKTHREAD>(object);
  return true;
}

void DecoderIrqPump::Stop() {
  if (registered_) {
    dispatcher_->UnregisterHandler(this);
    registered_ = false;
  }
  if (thread_) {
    KeSetEvent(&stop_, 0, FALSE);
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
  }
}

DrvStatus DecoderIrqPump::OnDeferred() {
  KeSetEvent(&interrupt_, 0, FALSE);
  return 0;
}

bool DecoderIrqPump::PinActive() {
  uint8_t level = 1;
  // level starts at 1, so a failed pin read counts as inactive and ends the servicing loop.
  return gpio_->ReadPin(uint8_t(pin_), &level) == 0 && level == 0;
}

void DecoderIrqPump::ThreadMain(PVOID context) {
  auto* self = static_cast<DecoderIrqPump*>(context);
  PVOID objects[2] = {&self->stop_, &self->interrupt_};
  for (;;) {
    NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    // stop_ is first in the array, so when both events are signalled the stop is taken and the
    // thread exits.
    if (status == STATUS_WAIT_0) break;
    ++self->wakes_;
    uint32_t rounds = 0;
    do {
      self->events_->HandleEvent(self->events_, 0);
      ++self->services_;
    } while (self->PinActive() && ++rounds < kMaxServicesPerWake);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}
