// Automatic fine tuning of the TDA18271 C2 module's analog channels: after the
// channel is programmed (picture blanked, sound muted) the worker waits for
// the analog IF front end to lock, measures the level, walks the front end's
// AFC step until the level lies in its window, then unblanks and unmutes and,
// for SECAM, watches the video decoder's standard detection until the next
// tune. It runs as a nine-state machine on its own worker thread; without
// that thread the synchronous fine tune does the same measurements inside the
// tune.
//
// Every handler takes the tuner's chip lock around its chip and decoder work
// and sleeps outside it, so its register sequences never interleave with the
// module's own.
#pragma once

#include <cstdint>

#include "driver/os/state_machine_thread.h"
#include "platform/kernel/interlocked.h"

class CTda18271C2Module;
class CChipLock;
class COsServices;

class CAftWorker : public CStateMachineThread {
 public:
  enum State : uint32_t {
    kIdle = 0,
    kStart = 1,
    kWaitLock = 2,
    kMeasure = 3,
    kAdjust = 4,
    kDetour = 5,
    kReDetect = 6,
    kFinish = 7,
    kMonitor = 8,
    kStateCount = 9,
  };

  // Timing and budgets, in the worker's terms.
  static constexpr uint32_t kIdleSleepMs = 50;
  static constexpr int32_t kFreezeDelayMs = 500;
  static constexpr uint32_t kLockTicks = 20;
  static constexpr uint32_t kLockSleepMs = 10;
  static constexpr uint32_t kLocksInARow = 3;
  static constexpr uint32_t kMaxRetries = 6;
  static constexpr uint32_t kMeasureTicks = 10;
  static constexpr uint32_t kMeasureSleepMs = 30;
  static constexpr int32_t kStableSpread = 2;
  static constexpr uint32_t kLevelLow = 32, kLevelHigh = 128;
  static constexpr uint32_t kAdjustSleepMs = 70;
  static constexpr uint32_t kMaxAdjusts = 3;
  static constexpr int32_t kDetourMs = 700;
  static constexpr int32_t kReDetectMs = 100;
  static constexpr int32_t kMonitorMs = 2000;
  static constexpr uint32_t kInitialStep = 16;
  static constexpr uint32_t kMaxStep = 32;
  static constexpr uint32_t kSecamDecoderStandard = 3;  // the video adapter's answer for SECAM

  // Makes the delay and thread objects and reads "Debug AFT thread".
  explicit CAftWorker(COsServices* os);
  // A worker whose stop was given up on may be freed once its thread has
  // ended: its thread and delay objects go with it then.
  ~CAftWorker() override;
  CAftWorker(const CAftWorker&) = delete;
  CAftWorker& operator=(const CAftWorker&) = delete;

  uint32_t CanEnterState(uint32_t state, uint32_t argument) override;
  void OnTick(uint32_t state) override;
  void OnEnterState(uint32_t state) override;
  // The statuses behind OnTick and OnEnterState: 102 (tick) or 9 (entry) for
  // a state that cannot be entered, 17 without owner, else 0.
  DrvStatus Tick(uint32_t state);
  DrvStatus Enter(uint32_t state);

  // Starts the worker thread for `owner`; 0 once it runs.
  DrvStatus Start(CTda18271C2Module* owner);
  bool Running() const { return running_ != 0; }
  // The owner is going away: from now on the worker calls nothing of it, and
  // a handler that gets the chip lock after this ends there. The chip lock
  // itself must outlive a thread that is still running.
  void Orphan() { WriteRelease(&orphaned_, 1); }
  // The worker's current state is 0 (read from any thread).
  bool Idle() const { return ReadAcquire(&state_) == LONG(kIdle); }
  // Queues a state under the lock (31 when the lock could not be had).
  DrvStatus Request(uint32_t state);

  uint32_t AfcStep() const { return step_; }
  int32_t LastLevel() const { return lastLevel_; }
  uint32_t Retries() const { return retries_; }
  uint32_t Adjusts() const { return adjusts_; }
  uint32_t TraceLevel() const { return traceLevel_; }
  DrvStatus LastEntryStatus() const { return entryStatus_; }

 private:
  using Handler = DrvStatus (CAftWorker::*)();
  DrvStatus EnterIdle();
  DrvStatus EnterStart();
  DrvStatus EnterWaitLock();
  DrvStatus EnterMeasure();
  DrvStatus EnterNothing();
  DrvStatus EnterDetour();
  DrvStatus EnterReDetect();
  DrvStatus EnterFinish();
  DrvStatus EnterMonitor();
  DrvStatus TickIdle();
  DrvStatus TickStart();
  DrvStatus TickWaitLock();
  DrvStatus TickMeasure();
  DrvStatus TickAdjust();
  DrvStatus TickDetour();
  DrvStatus TickReDetect();
  DrvStatus TickFinish();
  DrvStatus TickMonitor();
  // Goes to `state` on the next pass (a state equal to the current one is
  // entered again).
  void Next(uint32_t state);

  static const Handler kEntries[kStateCount];
  static const Handler kTicks[kStateCount];

  uint32_t traceLevel_ = 5;
  CTda18271C2Module* owner_ = nullptr;
  CChipLock* chipLock_ = nullptr;  // the owner's, taken at Start
  LONG volatile orphaned_ = 0;
  uint8_t lockCount_ = 0;
  uint32_t locked_ = 0;
  uint8_t retries_ = 0;
  int32_t lastLevel_ = -1;
  uint8_t step_ = kInitialStep;
  uint32_t adjusts_ = 0;
  int32_t finishTimer_ = 0;
  uint32_t upTried_ = 0, downTried_ = 0;
  int32_t monitorTimer_ = 0;
  DrvStatus entryStatus_ = 0;
  LONG volatile state_ = kIdle;  // the current state, published at each switch
};

// The synchronous fine tune: the same measurements inside the analog tune
// (caller holds the chip lock). Returns the level reading's status, 46 when
// the analog front end is not ready, or a read failure.
DrvStatus SynchronousFineTune(CTda18271C2Module* owner);
