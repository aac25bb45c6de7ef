/*
 * Runs automatic fine tuning as a state machine. The thread base calls CanEnterState, then
 * OnEnterState and repeated OnTick. These dispatch through two member-function tables to one entry
 * handler and one tick handler per state. An entry handler resets the counters and timers that its
 * tick handler then counts down. Handlers move on through Next, while the owner queues states
 * through Request under the base's lock. SynchronousFineTune repeats the lock wait, level reads
 * and AFC step walk as one blocking call on the caller's thread.
 */
#include "driver/frontend/aft_worker.h"

#include "driver/adapters/decoder_adapters.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/chip_lock.h"
#include "driver/frontend/chip_settings.h"
#include "driver/frontend/tda18271_c2.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule{"tvbridge"};

// Equal to kStateCount, so no valid state can be mistaken for the empty queue.
constexpr uint32_t kNoQueuedState = 9;
constexpr uint32_t kBlankKind = 64;
constexpr uint32_t kDecoderBlockVbi = 10;
constexpr uint32_t kDecoderBlockDetect = 11;
constexpr uint32_t kFailedRead = 9;  // statuses from here on are failures

// The synchronous fine tune's own budgets.
constexpr uint32_t kSyncFreezeMs = 1000;
constexpr uint32_t kSyncRounds = 10;
constexpr uint32_t kSyncLockReadings = 20;
constexpr uint32_t kSyncLevelReadings = 10;
constexpr uint32_t kSyncLevelLimit = 128;
constexpr uint32_t kSecamSettleMs = 50;
// The bounds are inclusive, so any standard value between them counts as SECAM, not just single
// bits.
constexpr uint32_t kFirstSecam = 0x1000, kLastSecam = 0x80000;

// The SECAM standards' bits run from SECAM B (0x1000) to SECAM L1 (0x80000).
bool IsSecam(uint32_t ksStandard) {
  return ksStandard >= kFirstSecam && ksStandard <= kLastSecam;
}

}  // namespace

// Indexed by State, so the order must match the enum exactly. kAdjust's slot holds EnterNothing
// because that state needs no setup.
const CAftWorker::Handler CAftWorker::kEntries[kStateCount] = {
    &CAftWorker::EnterIdle,     &CAftWorker::EnterStart,   &CAftWorker::EnterWaitLock,
    &CAftWorker::EnterMeasure,  &CAftWorker::EnterNothing, &CAftWorker::EnterDetour,
    &CAftWorker::EnterReDetect, &CAftWorker::EnterFinish,  &CAftWorker::EnterMonitor};

const CAftWorker::Handler CAftWorker::kTicks[kStateCount] = {
    &CAftWorker::TickIdle,     &CAftWorker::TickStart,  &CAftWorker::TickWaitLock,
    &CAftWorker::TickMeasure,  &CAftWorker::TickAdjust, &CAftWorker::TickDetour,
    &CAftWorker::TickReDetect, &CAftWorker::TickFinish, &CAftWorker::TickMonitor};

// Without OS services the worker keeps null thread and delay objects, and Start then returns
// NotInitialised. A nonzero "Debug AFT thread" setting lowers traceLevel_ from 5 to 2.
CAftWorker::CAftWorker(COsServices* os) {
  queuedState_ = kNoQueuedState;
  if (os == nullptr) return;
  delay_ = os->CreateDelay();
  thread_ = os->CreateThread();
  if (COsRegistry* registry = os->CreateRegistry(nullptr); registry != nullptr) {
    uint32_t debug = 0;
    ReadChipSetting(registry, "Debug AFT thread", &debug, 0, false);
    traceLevel_ = debug != 0 ? 2 : 5;
    delete registry;
  }
}

// If the thread still counts as running after the stop, both objects are left alone rather than
// freed under a live thread.
CAftWorker::~CAftWorker() {
  StopThread();
  if (running_ == 0) {
    // Stopped, or left to a thread that has ended since; the thread object's
    // destructor waits for its last steps.
    delete thread_;
    thread_ = nullptr;
    delete delay_;
    delay_ = nullptr;
  }
}

// The argument is ignored. Out-of-range states are refused before state_ is published, so Idle()
// never sees a value outside the enum.
uint32_t CAftWorker::CanEnterState(uint32_t state, uint32_t argument) {
  (void)argument;
  if (state >= kStateCount) return 0;
  // The switch to `state` follows at once; the owner reads the state from
  // here.
  WriteRelease(&state_, LONG(state));
  return 1;
}

void CAftWorker::OnTick(uint32_t state) {
  Tick(state);
}

void CAftWorker::OnEnterState(uint32_t state) {
  entryStatus_ = Enter(state);
}

// Checks the range before the owner, so a bad state reports PoweringDown even on an orphaned
// worker.
DrvStatus CAftWorker::Tick(uint32_t state) {
  if (state >= kStateCount) return Status::PoweringDown;
  if (owner_ == nullptr || ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  return (this->*kTicks[state])();
}

DrvStatus CAftWorker::Enter(uint32_t state) {
  if (state >= kStateCount) return Status::BadArgument;
  if (owner_ == nullptr || ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  return (this->*kEntries[state])();
}

// running_ is set before the thread starts so the new thread sees it, and it is cleared again if
// the start fails. chipLock_ is copied here so handlers need not ask the owner for it.
DrvStatus CAftWorker::Start(CTda18271C2Module* owner) {
  owner_ = owner;
  chipLock_ = owner != nullptr ? owner->ChipLock() : nullptr;
  if (thread_ == nullptr || delay_ == nullptr) return Status::NotInitialised;
  running_ = 1;
  DrvStatus s = thread_->Start(&CStateMachineThread::ThreadMain, this);
  if (s != Status::Ok) running_ = 0;
  return s;
}

DrvStatus CAftWorker::Request(uint32_t state) {
  if (DrvStatus s = TryLock(); s != Status::Ok) return s;
  QueueState(state);
  Unlock();
  return Status::Ok;
}

// Re-requesting the current state sets enterPending_, which runs the entry handler again. That
// re-entry is how WaitLock resets its tick budget and lock count for another try.
void CAftWorker::Next(uint32_t state) {
  // The worker's own moves happen before the pass applies what the owner
  // queued, so an idle request always wins.
  if (state == currentState_) {
    enterPending_ = 1;
  } else {
    SwitchState(state, 0);
  }
}

// ---------------------------------------------------------------------------
// Entry handlers
// ---------------------------------------------------------------------------
DrvStatus CAftWorker::EnterIdle() {
  CChipLockGuard guard(chipLock_);
  if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  if (CVideoDecoderAdapter* video = owner_->Video(); video != nullptr) video->Blank(0, kBlankKind);
  if (CAudioDecoderAdapter* audio = owner_->Audio(); audio != nullptr) audio->SetMute(0, kBlankKind);
  return Status::Ok;
}

DrvStatus CAftWorker::EnterStart() {
  // Sets the freeze wait that TickStart holds for before freezing the AGC, and clears all per-tune
  // counters.
  countdown_ = kFreezeDelayMs;
  step_ = kInitialStep;
  adjusts_ = 0;
  retries_ = 0;
  upTried_ = 0;
  downTried_ = 0;
  CChipLockGuard guard(chipLock_);
  if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  IAnalogFrontEnd* afe = owner_->AnalogFrontEnd();
  if (afe == nullptr) return Status::NullPointer;
  afe->SetAfcStep(kInitialStep);
  afe->SetFmMode(0);
  return Status::Ok;
}

DrvStatus CAftWorker::EnterWaitLock() {
  tickCountdown_ = kLockTicks;
  lockCount_ = 0;
  locked_ = 0;
  return Status::Ok;
}

DrvStatus CAftWorker::EnterMeasure() {
  lastLevel_ = -1;
  lockCount_ = 0;
  tickCountdown_ = kMeasureTicks;
  return Status::Ok;
}

DrvStatus CAftWorker::EnterNothing() {
  return Status::Ok;
}

// Turns on the front end bit that TickDetour turns off once kDetourMs has passed.
DrvStatus CAftWorker::EnterDetour() {
  countdown_ = kDetourMs;
  CChipLockGuard guard(chipLock_);
  if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  if (IAnalogFrontEnd* afe = owner_->AnalogFrontEnd(); afe != nullptr) afe->SetBit1(1);
  return Status::Ok;
}

DrvStatus CAftWorker::EnterReDetect() {
  countdown_ = kReDetectMs;
  CChipLockGuard guard(chipLock_);
  if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  if (CVideoDecoderAdapter* video = owner_->Video(); video != nullptr) {
    uint32_t on = 1;
    video->GetRegisterBlock(1, kDecoderBlockDetect, &on);
  }
  return Status::Ok;
}

// With finishTimer_ at 0, the first TickFinish takes it to -50 and moves to Monitor, so Finish
// lasts one tick.
DrvStatus CAftWorker::EnterFinish() {
  finishTimer_ = 0;
  CChipLockGuard guard(chipLock_);
  if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  IAnalogFrontEnd* afe = owner_->AnalogFrontEnd();
  if (afe == nullptr) return Status::NullPointer;
  afe->SetMux(0);
  if (afe->IsReady() != Status::Ok) return Status::NotReady;
  uint32_t level = 0;
  return afe->ReadLevel(&level);
}

DrvStatus CAftWorker::EnterMonitor() {
  monitorTimer_ = kMonitorMs;
  CChipLockGuard guard(chipLock_);
  if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  if (CVideoDecoderAdapter* video = owner_->Video(); video != nullptr) video->Blank(0, kBlankKind);
  if (CAudioDecoderAdapter* audio = owner_->Audio(); audio != nullptr) audio->SetMute(0, kBlankKind);
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Tick handlers
// ---------------------------------------------------------------------------
DrvStatus CAftWorker::TickIdle() {
  return SleepCounted(kIdleSleepMs);
}

DrvStatus CAftWorker::TickStart() {
  // The AGC freeze wait is skipped when freezing is off or SecamLEmiTune is set; the worker then
  // goes straight to lock waiting.
  if (owner_->FreezeAgcSetting() != 0 && owner_->SecamLEmiTune() == 0) {
    SleepCounted(kIdleSleepMs);
    if (countdown_ > 0) return Status::Ok;
    CChipLockGuard guard(chipLock_);
    if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
    owner_->FreezeAgc();
  }
  Next(kWaitLock);
  return Status::Ok;
}

DrvStatus CAftWorker::TickWaitLock() {
  SleepCounted(kLockSleepMs);
  uint32_t locked = 0;
  uint32_t standard = 0;
  {
    CChipLockGuard guard(chipLock_);
    if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
    if (IAnalogFrontEnd* afe = owner_->AnalogFrontEnd(); afe != nullptr) afe->GetLock(&locked);
    // Counts consecutive locked readings and resets to 0 on any unlocked one, so three locks in a
    // row are needed, not three in total.
    lockCount_ = locked != 0 ? uint8_t(lockCount_ + 1) : 0;
    if (lockCount_ >= kLocksInARow) {
      locked_ = 1;
      Next(kMeasure);
      return Status::Ok;
    }
    if (tickCountdown_ > 0) return Status::Ok;
    // retries_ counts from 0, so retries run through 0 to 6 and the eighth expiry of the budget
    // finishes: seven retries in all.
    if (retries_ > kMaxRetries) {
      Next(kFinish);
      return Status::Ok;
    }
    ++retries_;
    if (CVideoDecoderAdapter* video = owner_->Video(); video != nullptr) video->GetStandard(&standard);
  }
  // With no standard detected, WaitLock is entered again, which resets its budget. Otherwise the
  // front end takes the detour first.
  Next(standard == 0 ? kWaitLock : kDetour);
  return Status::Ok;
}

DrvStatus CAftWorker::TickMeasure() {
  SleepCounted(kMeasureSleepMs);
  uint32_t reading = 0;
  DrvStatus s;
  {
    CChipLockGuard guard(chipLock_);
    if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
    IAnalogFrontEnd* afe = owner_->AnalogFrontEnd();
    s = afe != nullptr ? afe->ReadLevel(&reading) : Status::NullPointer;
  }
  // Statuses from kFailedRead up abandon the tune and return to Idle, passing the read's status
  // on.
  if (s >= kFailedRead) {
    Next(kIdle);
    return s;
  }
  int32_t level = int32_t(reading);
  // The first reading compares against -1, so it is seldom within the spread. Example: 40 gives a
  // spread of 41, so the worker waits for another reading while ticks remain.
  int32_t spread = level - lastLevel_;
  const bool stable = spread >= -kStableSpread && spread <= kStableSpread;
  lastLevel_ = level;
  // An unstable level is still judged once the tick budget has run out.
  if (!stable && tickCountdown_ > 0) return Status::Ok;
  if ((level >= int32_t(kLevelLow) && level <= int32_t(kLevelHigh)) ||
      (level > int32_t(kLevelHigh) && upTried_ != 0 && downTried_ != 0)) {
    Next(kFinish);
  } else {
    Next(kAdjust);
  }
  return Status::Ok;
}

DrvStatus CAftWorker::TickAdjust() {
  // A low level doubles the step up to kMaxStep (16 to 32); a high level halves it down to 1. A
  // level inside the window leaves the step as it is.
  if (lastLevel_ < int32_t(kLevelLow)) {
    if (step_ >= kMaxStep) {
      Next(kFinish);
      return Status::Ok;
    }
    upTried_ = 1;
    step_ = uint8_t(step_ * 2);
  } else if (lastLevel_ > int32_t(kLevelHigh)) {
    if (step_ < 2) {
      Next(kFinish);
      return Status::Ok;
    }
    downTried_ = 1;
    step_ = uint8_t(step_ / 2);
  }
  {
    CChipLockGuard guard(chipLock_);
    if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
    if (IAnalogFrontEnd* afe = owner_->AnalogFrontEnd(); afe != nullptr) afe->SetAfcStep(step_);
  }
  // The new step is written before this check, so the last adjust's step stays in place. adjusts_
  // 0 through 3 each lead to a new measurement, and the fifth adjust finishes.
  if (adjusts_ > kMaxAdjusts) {
    Next(kFinish);
    return Status::Ok;
  }
  SleepCounted(kAdjustSleepMs);
  ++adjusts_;
  Next(kMeasure);
  return Status::Ok;
}

DrvStatus CAftWorker::TickDetour() {
  SleepCounted(kIdleSleepMs);
  if (countdown_ > 0) return Status::Ok;
  {
    CChipLockGuard guard(chipLock_);
    if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
    if (IAnalogFrontEnd* afe = owner_->AnalogFrontEnd(); afe != nullptr) afe->SetBit1(0);
  }
  Next(kWaitLock);
  return Status::Ok;
}

DrvStatus CAftWorker::TickReDetect() {
  SleepCounted(kIdleSleepMs);
  if (countdown_ > 0) return Status::Ok;
  {
    CChipLockGuard guard(chipLock_);
    if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
    if (CVideoDecoderAdapter* video = owner_->Video(); video != nullptr) {
      uint32_t off = 0;
      video->GetRegisterBlock(1, kDecoderBlockDetect, &off);
    }
  }
  Next(kMonitor);
  return Status::Ok;
}

DrvStatus CAftWorker::TickFinish() {
  SleepCounted(kIdleSleepMs);
  finishTimer_ -= int32_t(kIdleSleepMs);
  if (finishTimer_ <= 0) Next(kMonitor);
  return Status::Ok;
}

DrvStatus CAftWorker::TickMonitor() {
  SleepCounted(kIdleSleepMs);
  const int32_t before = monitorTimer_;
  // Clamped at zero so that before > 0 && monitorTimer_ == 0 holds on exactly one tick, 40 ticks
  // of 50 ms after entry.
  monitorTimer_ = monitorTimer_ > int32_t(kIdleSleepMs) ? monitorTimer_ - int32_t(kIdleSleepMs) : 0;
  CChipLockGuard guard(chipLock_);
  if (ReadAcquire(&orphaned_) != 0) return Status::NotInitialised;
  CVideoDecoderAdapter* video = owner_->Video();
  if (video == nullptr) return Status::Ok;
  if (before > 0 && monitorTimer_ == 0) {
    uint32_t off = 0;
    video->GetRegisterBlock(1, kDecoderBlockVbi, &off);
  }
  uint32_t input = 1, standard = 0;
  video->GetInput(&input);
  // Re-detection is only considered for input 0 and a last analog standard in the SECAM range. A
  // decoder answering kSecamDecoderStandard sends the worker through ReDetect, whose return to
  // Monitor restarts the 2000 ms timer.
  if (input != 0 || !IsSecam(owner_->LastAnalogStandard())) return Status::Ok;
  video->GetStandard(&standard);
  if (standard == kSecamDecoderStandard) Next(kReDetect);
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Synchronous fine tune
// ---------------------------------------------------------------------------
DrvStatus SynchronousFineTune(CTda18271C2Module* owner) {
  IAnalogFrontEnd* afe = owner->AnalogFrontEnd();
  COsDelay* delay = owner->Delay();
  CVideoDecoderAdapter* video = owner->Video();
  CAudioDecoderAdapter* audio = owner->Audio();
  DrvStatus result = Status::Ok;
  // The step starts at kInitialStep.
  uint32_t step = CAftWorker::kInitialStep;
  if (owner->FreezeAgcSetting() != 0) {
    delay->Sleep(kSyncFreezeMs);
    result = owner->FreezeAgc();
  }
  // A failing FreezeAgc skips the rounds but still reaches the unblank and unmute below.
  bool failed = result >= kFailedRead;
  for (uint32_t round = 0; !failed && round < kSyncRounds; ++round) {
    uint32_t inARow = 0;
    bool locked = false;
    for (uint32_t reading = 0; reading < kSyncLockReadings; ++reading) {
      delay->Sleep(CAftWorker::kLockSleepMs);
      uint32_t lock = 0;
      afe->GetLock(&lock);
      inARow = lock != 0 ? inARow + 1 : 0;
      if (inARow >= CAftWorker::kLocksInARow) {
        delay->Sleep(CAftWorker::kLockSleepMs);
        locked = true;
        break;
      }
    }
    uint32_t level = 0;
    if (locked) {
      result = afe->ReadLevel(&level);
      // Re-reads every 30 ms, up to ten times, until two consecutive readings agree, and stops
      // early on a failed read.
      for (uint32_t more = 0; result < kFailedRead && more < kSyncLevelReadings; ++more) {
        delay->Sleep(CAftWorker::kMeasureSleepMs);
        uint32_t again = 0;
        result = afe->ReadLevel(&again);
        const bool same = again == level;
        level = again;
        if (same) break;
      }
      if (result >= kFailedRead) {
        failed = true;
        break;
      }
      if (level < kSyncLevelLimit) break;
    }
    // Quartering runs 16 to 4 to 1, so at most three of the ten rounds are used. If the last round
    // never locked, the step goes back to 16.
    if (step < 2) {
      if (!locked) afe->SetAfcStep(step = CAftWorker::kInitialStep);
      break;
    }
    step /= 4;
    afe->SetAfcStep(step);
  }
  if (!failed) {
    afe->SetMux(0);
    if (afe->IsReady() == Status::Ok) {
      uint32_t level = 0;
      result = afe->ReadLevel(&level);
      // For SECAM the step is set to 1 for 50 ms and then restored to the step this function
      // chose.
      if (IsSecam(owner->LastAnalogStandard())) {
        afe->SetAfcStep(1);
        delay->Sleep(kSecamSettleMs);
        afe->SetAfcStep(step);
      }
    } else {
      result = Status::NotReady;
    }
  }
  // Runs on every path, including failures, so picture and sound are never left in the state the
  // tune set.
  if (video != nullptr) video->Blank(0, kBlankKind);
  if (audio != nullptr) audio->SetMute(0, kBlankKind);
  DebugPrint(&kModule, DBG_INFO, "TDA18271 fine tune ended (%u)", result);
  return result;
}
