// Usage arbiter of one front end: which of its parts (decoder, the module
// for analog and for digital users) are powered, who uses them, and the idle
// tick that takes unused parts down. Beside it the card-wide power steps:
// D-state saving when every front end is idle, the reduced power transition
// it uses, and the processor idle-policy override of the capture graph.
//
// Lock order, everywhere: the card's usage lock, then its power busy flag.
// Requests made from inside the arbiter (counted acquisitions, the idle
// work) run under the usage lock their caller holds and never touch it.
#pragma once

#include <cstdint>

#include "driver/os/os_services.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"
#include "platform/kernel/interlocked.h"

class CCaptureDevice;
struct FrontEndRecord;
struct IO_WORKITEM;

// Usage bits: 1 the decoder, 0x80 the module for analog users, 0x100 the
// module for digital users.
inline constexpr uint32_t kUsageDecoder = 0x1;
inline constexpr uint32_t kUsageModuleAnalog = 0x80;
inline constexpr uint32_t kUsageModuleDigital = 0x100;
inline constexpr uint32_t kUsageAll = kUsageDecoder | kUsageModuleAnalog | kUsageModuleDigital;
// The running-pin kind a crossbar route to the tuner's video input counts as.
inline constexpr uint32_t kTunerRoutePinKind = 9;
// The SetPower forms of a request.
inline constexpr uint32_t kUsageDevicePower = 0xFFFFFFFFu;

// Request actions.
inline constexpr uint32_t kPowerUp = 0;
inline constexpr uint32_t kPowerSuspend = 2;
inline constexpr uint32_t kPowerDown = 3;

inline constexpr uint32_t kIdleTickMs = 10000;
inline constexpr uint32_t kUsagePollMs = 75;
inline constexpr uint32_t kTransitionPolls = 100;
// A request refused while the card powers down.
inline constexpr DrvStatus kPoweringDown = 102;

class CFrontEndPower : public CPoolObject, public IOsTimerCallback {
 public:
  // Status 17 when the spin lock, the timer or the delay cannot be made.
  CFrontEndPower(CCaptureDevice* device, FrontEndRecord* frontEnd, COsServices* services);
  // Waits for its idle work to end and frees the work item.
  virtual ~CFrontEndPower();
  CFrontEndPower(const CFrontEndPower&) = delete;
  CFrontEndPower& operator=(const CFrontEndPower&) = delete;

  // Usage bits (or kUsageDevicePower), action 0 power-up / 2 suspend / 3
  // power-down; internal 1 from within the arbiter (the caller holds the
  // usage lock). 0xC0000001 without status or front end, 102 while the card
  // powers down.
  DrvStatus Request(uint32_t bits, uint32_t action, FrontEndRecord* fe, uint32_t internal);
  // The same with the usage lock already held by the caller (SetPower).
  DrvStatus RequestHeld(uint32_t bits, uint32_t action, FrontEndRecord* fe, uint32_t internal);
  // One user more per bit; parts whose count was 0 are powered up.
  DrvStatus AcquireCounted(uint32_t bits);
  // One user less per bit (never below 0); parts go down at the idle tick.
  DrvStatus ReleaseCounted(uint32_t bits);
  // The idle tick (timer DPC): queues the idle work after a quiet period.
  void OnTimer() override;
  // Running-pin bookkeeping for the calling process: pin kinds 1..5 and 7
  // from the pin state dispatch, kTunerRoutePinKind from a crossbar route.
  DrvStatus TrackPin(PVOID process, uint32_t kind, uint32_t removing);
  // Replaces the idle timer by a new one, periodic at 10 s (PASSIVE_LEVEL).
  void StartIdleTimer();
  void DeleteIdleTimer();
  // Powers unused parts down at PASSIVE_LEVEL after the tick asked for it.
  void IdleWork();

  DrvStatus status = Status::NotInitialised;
  FrontEndRecord* frontEnd = nullptr;  // refreshed by every request
  uint32_t decoderUsers = 0;
  uint32_t module2Users = 0;
  uint32_t module1Users = 0;
  uint32_t powered = 0;  // usage bits currently powered
  uint32_t activity = 0;
  LONG volatile* usageLock = nullptr;  // the card-wide word of the device context
  uint32_t pinBookkeeping = 0;
  COsSpinLock* spinLock = nullptr;
  COsTimer* idleTimer = nullptr;
  COsDelay* delay = nullptr;
  CCaptureDevice* device = nullptr;
  uint32_t state = 0;  // 3 after a power-down to D3, until the next power-up

  // The idle tick's passive-level work: its item and whether it is queued
  // or running.
  IO_WORKITEM* idleWorkItem = nullptr;
  LONG volatile idleQueued = 0;
  COsServices* services = nullptr;

 private:
  void PowerUp(uint32_t bit);
  void PowerDown(uint32_t bit);
  void TakeUsageLock();
  void ReleaseUsageLock();
};

// Request (bits, power-up, not internal) on every front end.
DrvStatus RequestUsageOnAllFrontEnds(CCaptureDevice* device, uint32_t bits);
// The power-saving work item's routine.
void SaveDeviceState(PDEVICE_OBJECT deviceObject, PVOID context);
void RestoreDeviceState(CCaptureDevice* device);
// The reduced transition of D-state saving (kernel states 1..4).
void ApplyDevicePowerTransition(CCaptureDevice* device, uint32_t to, uint32_t from);
// Queues the power-saving work item once (work-queued flag).
void QueueDeviceStateSaving(CCaptureDevice* device);

// Exchange-based card-wide flags (usage lock, power busy, work queued).
// Waits in `pollMs` sleeps until the flag was free, then holds it.
void TakeCardFlag(LONG volatile* flag, COsDelay* delay, uint32_t pollMs);
bool TryTakeCardFlag(LONG volatile* flag);
void ReleaseCardFlag(LONG volatile* flag);

// PCI power-management control byte of the card.
inline constexpr uint8_t kPciPmControl = 0x78;
inline constexpr uint8_t kPciCommand = 0x04;
inline constexpr uint8_t kPciCommandMemoryAndMaster = 6;
DrvStatus WritePciConfigByte(CCaptureDevice* device, uint8_t offset, uint8_t value);

// ---------------------------------------------------------------------------
// Processor power override
// ---------------------------------------------------------------------------
inline constexpr uint32_t kProcessorPolicyCount = 6;
inline constexpr uint32_t kProcessorPolicySize = 32;
inline constexpr uint32_t kProcessorLockPollMs = 30;
inline constexpr uint32_t kProcessorLockGiveUpMs = 300;
inline constexpr uint32_t kRtlRegistryControl = 2;
extern const uint8_t kProcessorIdleOverride[kProcessorPolicySize];

struct ProcessorPowerRecord : public CPoolObject {
  virtual ~ProcessorPowerRecord();
  COsRegistry* registry = nullptr;
  COsDelay* delay = nullptr;
  uint8_t saved[kProcessorPolicyCount][kProcessorPolicySize] = {};
  uint32_t savedLength[kProcessorPolicyCount] = {};
  uint8_t savedFlags[kProcessorPolicyCount] = {};
  uint32_t overridden = 0;
  LONG volatile lock = 0;
};

// The policy's value path for index i (relative to the Control key).
void ProcessorPolicyPath(uint32_t index, char* out, uint32_t size);
DrvStatus LockProcessorPower(ProcessorPowerRecord* record);
void UnlockProcessorPower(ProcessorPowerRecord* record);
DrvStatus SaveAndOverrideProcessorPower(ProcessorPowerRecord* record);
DrvStatus RestoreProcessorPower(ProcessorPowerRecord* record);
