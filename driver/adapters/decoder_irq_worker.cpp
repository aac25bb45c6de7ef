#include "driver/adapters/decoder_irq_worker.h"

#include "driver/os/debug_print.h"

namespace {

const DebugModuleCell kModule = {"DecoderIrqWorker"};
constexpr uint32_t kStopWaitMs = 100;

}  // namespace

CDecoderIrqWorker::CDecoderIrqWorker(uint32_t vector, uint32_t bridgeRevision, uint32_t option,
                                     CMsiDispatcher* dispatcher, tmDecoderEventCInterface* events,
                                     IGpio* gpio, COsServices* services) {
  bool pinVector = vector >= CMsiDispatcher::kFirstGpioVector && vector < CMsiDispatcher::kVectors;
  if (!pinVector || dispatcher == nullptr || events == nullptr || gpio == nullptr || services == nullptr)
    return;
  vector_ = vector;
  bridgeRevision_ = bridgeRevision;
  option_ = option;
  dispatcher_ = dispatcher;
  events_ = events;
  gpio_ = gpio;
  services_ = services;
  thread_ = services->CreateThread();
  lock_ = services->CreateSpinLock();
  interruptEvent_ = services->CreateEvent();
  exitEvent_ = services->CreateEvent();
  delay_ = services->CreateDelay();
  if (thread_ != nullptr && lock_ != nullptr && interruptEvent_ != nullptr && exitEvent_ != nullptr &&
      delay_ != nullptr) {
    status_ = Status::Ok;
  }
}

CDecoderIrqWorker::~CDecoderIrqWorker() {
  status_ = Status::NotInitialised;
  if (running_ || registered_) Stop();
  delete thread_;
  delete lock_;
  delete interruptEvent_;
  delete exitEvent_;
  delete delay_;
}

bool CDecoderIrqWorker::LineHeld() {
  uint8_t level = 1;
  return gpio_->ReadPin(uint8_t(vector_ - CMsiDispatcher::kFirstGpioVector), &level) == Status::Ok &&
         level == 0;
}

void CDecoderIrqWorker::RearmPin() {
  // Driving the pin high and handing it back to the decoder gives a fresh
  // falling edge when the decoder still holds its line low.
  uint8_t pin = uint8_t(vector_ - CMsiDispatcher::kFirstGpioVector);
  uint32_t mask = 1u << pin;
  gpio_->WriteControlMasked(mask, 0);
  gpio_->WritePin(pin, 1);
  gpio_->WriteControlMasked(mask, mask);
}

DrvStatus CDecoderIrqWorker::Start() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  RearmPin();
  eventPending_ = 0;
  heldServices_ = 0;
  if (DrvStatus s = dispatcher_->RegisterHandler(vector_, option_, this); s != Status::Ok) return s;
  stopping_ = 0;
  registered_ = 1;
  exitEvent_->Clear();
  DrvStatus started = thread_->Start(&CDecoderIrqWorker::ThreadRoutine, this);
  if (started == Status::Ok) running_ = 1;
  return started;
}

DrvStatus CDecoderIrqWorker::OnInterrupt() {
  return status_ != Status::Ok ? Status::NotInitialised : Status::Ok;
}

DrvStatus CDecoderIrqWorker::OnDeferred() {
  if (status_ != Status::Ok || !running_ || stopping_) return Status::NotInitialised;
  lock_->Acquire();
  if (!eventPending_) {
    interruptEvent_->Set(0);
    eventPending_ = 1;
  }
  lock_->Release();
  return Status::Ok;
}

void CDecoderIrqWorker::ThreadRoutine(void* context) {
  static_cast<CDecoderIrqWorker*>(context)->Run();
}

void CDecoderIrqWorker::Run() {
  for (;;) {
    interruptEvent_->Wait(0);
    if (stopping_) break;
    // The wake-up is taken before the decoder is serviced: an interrupt that
    // arrives while HandleEvent runs wakes the thread again.
    lock_->Acquire();
    eventPending_ = 0;
    interruptEvent_->Clear();
    lock_->Release();
    events_->HandleEvent(events_, 0);
    RearmPin();
    if (stopping_) break;
    // A decoder that still holds its line low after being serviced brings
    // the thread straight back through the re-armed pin. A few rounds in a
    // row are new sources arriving; beyond that the line is stuck, and the
    // thread paces itself instead of taking the processor for ever.
    if (!LineHeld()) {
      heldServices_ = 0;
    } else if (++heldServices_ >= kHeldLineServices) {
      if (heldServices_ == kHeldLineServices) {
        DebugPrint(&kModule, DBG_ERROR, "Error: decoder interrupt line stays asserted after service");
      }
      delay_->Sleep(kHeldLinePauseMs);
    }
  }
  interruptEvent_->Clear();
  exitEvent_->Set(0);
  thread_->Exit();
}

DrvStatus CDecoderIrqWorker::Stop() {
  if (registered_) {
    dispatcher_->UnregisterHandler(this);
    registered_ = 0;
  }
  if (!running_) return Status::Ok;
  running_ = 0;
  stopping_ = 1;
  // Wake the thread until its exit event has been seen, and once more until
  // a wait runs out: the thread is then past its last step. The last wake-up
  // stays set, so a worker started again services the decoder once at once.
  bool exited = false;
  for (;;) {
    interruptEvent_->Set(0);
    const DrvStatus waited = exitEvent_->Wait(kStopWaitMs);
    if (!exited) {
      uint32_t state = 0;
      exited = exitEvent_->ReadState(&state) == Status::Ok && state != 0;
    }
    exitEvent_->Clear();
    if (exited && waited == Status::Timeout) break;
  }
  // The thread counts as running until it has left; should it still be on
  // its way out, it is waited for before this object may go.
  while (thread_->RunningCount() != 0) exitEvent_->Wait(1);
  return Status::Ok;
}
