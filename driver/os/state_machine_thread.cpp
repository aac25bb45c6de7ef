#include "driver/os/state_machine_thread.h"

#include "driver/os/debug_print.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

constexpr uint32_t kLockBudgetMs = 1000;
constexpr uint32_t kLockStepMs = 10;
constexpr uint32_t kStopStepMs = 100;
constexpr uint32_t kStopSteps = 18000;  // 30 minutes

}  // namespace

CStateMachineThread::~CStateMachineThread() {
  StopThread();
}

void CStateMachineThread::ThreadMain(void* worker) {
  auto* self = static_cast<CStateMachineThread*>(worker);
  while (!self->stop_) {
    if (self->enterPending_) {
      self->OnEnterState(self->currentState_);
      self->enterPending_ = 0;
      self->ticksInState_ = 0;
    } else {
      if (self->tickCountdown_ > 0) --self->tickCountdown_;
      self->OnTick(self->currentState_);
      ++self->ticksInState_;
    }
    // After a second without the lock the worker goes on without it, but it
    // only releases a lock it took.
    const bool locked = self->TryLock() == Status::Ok;
    if (self->switchQueued_) {
      self->SwitchState(self->queuedState_, 0xFFFFFFFFu);
      self->switchQueued_ = 0;
    }
    if (locked) self->Unlock();
  }
  if (self->thread_ != nullptr) {
    self->running_ = 0;
    self->thread_->Exit();
  }
}

DrvStatus CStateMachineThread::SwitchState(uint32_t state, uint32_t argument) {
  if (state == currentState_) return Status::Ok;
  if (!CanEnterState(state, argument)) return Status::BadArgument;
  stateArgument_ = 0xFFFFFFFFu;
  currentState_ = state;
  enterPending_ = 1;
  return Status::Ok;
}

DrvStatus CStateMachineThread::TryLock() {
  int32_t budget = kLockBudgetMs;
  while (InterlockedExchange(&lock_, 1) == 1) {
    if (budget < 1 || delay_ == nullptr) return Status::Timeout;
    delay_->Sleep(kLockStepMs);
    budget -= kLockStepMs;
  }
  return Status::Ok;
}

void CStateMachineThread::Unlock() {
  InterlockedExchange(&lock_, 0);
}

DrvStatus CStateMachineThread::SleepCounted(uint32_t ms) {
  if (delay_ == nullptr) return Status::NotInitialised;
  DrvStatus s = delay_->Sleep(ms);
  if (s != Status::Ok) return s;
  if (countdown_ > 0) countdown_ = ms >= uint32_t(countdown_) ? 0 : countdown_ - int32_t(ms);
  return Status::Ok;
}

void CStateMachineThread::StopThread() {
  if (abandoned_) return;
  if (thread_ != nullptr) {
    stop_ = 1;
    for (uint32_t i = 0; running_ && delay_ != nullptr && i < kStopSteps; ++i) delay_->Sleep(kStopStepMs);
    if (running_) {
      // The thread still uses both objects; freeing them would pull them from
      // under it. They are left to it, and the failure is reported.
      DebugPrint(&kModule, DBG_ERROR, "Error: state-machine thread did not stop; its objects are left to it");
      abandoned_ = true;
      return;
    }
    // The thread has cleared running_ but may still be in its last steps;
    // the thread object's destructor waits for it to end.
    delete thread_;
    thread_ = nullptr;
  }
  delete delay_;
  delay_ = nullptr;
}
