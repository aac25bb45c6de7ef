/*
 * Keeps the filter a worker was started with and answers every pin addition and removal with
 * success; a decoder event carrying a non-null user pointer is passed to that worker's
 * RequestRestart. The two free step functions forward to the worker, or return STATUS_UNSUCCESSFUL
 * when it is null.
 */
#include "driver/core/encoder_worker.h"

CEncoderWorker::CEncoderWorker() {
  // All four events start unsignaled; as notification events, each stays signaled once set until
  // it is reset.
  KeInitializeEvent(&restartEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&stopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&startedEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&stoppedEvent, NotificationEvent, FALSE);
}

CEncoderWorker::~CEncoderWorker() = default;

NTSTATUS CEncoderWorker::Start(PKSFILTER ksFilter) {
  filter = ksFilter;
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderWorker::AddPin(PKSPIN) {
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderWorker::RemovePin(PKSPIN) {
  return STATUS_SUCCESS;
}

void CEncoderWorker::RequestRestart() {}

void CEncoderWorker::OnDecoderEvent(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
  if (user != nullptr) static_cast<CEncoderWorker*>(user)->RequestRestart();
}

uint32_t CEncoderWorker::PinCount() {
  return pins.Count();
}

void CEncoderWorker::ThreadRoutine(PVOID) {}
void CEncoderWorker::Loop() {}
void CEncoderWorker::RestartPass() {}

NTSTATUS EncoderWorkerAddPinStep(CEncoderWorker* worker, PKSPIN pin) {
  return worker != nullptr ? worker->AddPin(pin) : STATUS_UNSUCCESSFUL;
}

NTSTATUS EncoderWorkerRemovePinStep(CEncoderWorker* worker, PKSPIN pin) {
  return worker != nullptr ? worker->RemovePin(pin) : STATUS_UNSUCCESSFUL;
}
