/*
 * Runs the power arbiter of each front end and the power steps that apply to the whole card.
 * Filter requests go through Request, which waits out a card transition and takes the card's usage
 * lock, then through RequestHeld, which changes the powered bits and calls each part's power call.
 * Counted acquisitions and the idle work call back in with internal set. A 10 s timer DPC queues
 * IdleWork, which powers down parts that have no users. When a front end has nothing powered,
 * SaveDeviceState may put the card into D-state saving, and the next part power-up undoes it
 * through RestoreDeviceState. The processor functions save six registry policy values and write a
 * fixed override over them.
 */
#include "driver/device/front_end_power.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/adapters/decoder_irq_worker.h"
#include "driver/bridge/bridge_device.h"
#include "driver/device/board_eeprom.h"
#include "driver/device/capture_device.h"
#include "driver/device/crossbar_model.h"
#include "driver/device/driver_state.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/frontend/front_end_module.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

// Returned when the arbiter has no Ok status or no front end, and when a processor-power step
// cannot run or cannot get its lock.
constexpr uint32_t kFailed = 0xC0000001u;
constexpr uint32_t kWorkQueuedPollMs = 50;

// Both saving bytes must be set. With a null device this is false, and every request then returns
// Ok without touching power.
bool SavingOn(const CCaptureDevice* device) {
  return device != nullptr && device->powerSaveMode[0] != 0 && device->powerSaveMode[1] != 0;
}

// Any bit other than the two module bits maps to the decoder count, so callers must pass exactly
// one of the three usage bits.
uint32_t& UsersOf(CFrontEndPower* p, uint32_t bit) {
  if (bit == kUsageModuleDigital) return p->module2Users;
  if (bit == kUsageModuleAnalog) return p->module1Users;
  return p->decoderUsers;
}

void IdleRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* power = static_cast<CFrontEndPower*>(context);
  power->IdleWork();
  // The flag is released only after the work ends. That lets the next tick queue the work again
  // and lets the destructor, which takes this flag, wait for the work to finish.
  ReleaseCardFlag(&power->idleQueued);
}

// A delay object of the card's services, or a plain one.
COsDelay* NewDelay(CCaptureDevice* device) {
  // The caller owns the result and deletes it.
  if (device != nullptr && device->services != nullptr) return device->services->CreateDelay();
  return new COsDelay();
}

}  // namespace

// ---------------------------------------------------------------------------
// Card-wide flags
// ---------------------------------------------------------------------------
bool TryTakeCardFlag(LONG volatile* flag) {
  // The exchange returns the previous word: 0 means this call took the flag, and 1 means another
  // holder has it.
  return InterlockedExchange(flag, 1) == 0;
}

void TakeCardFlag(LONG volatile* flag, COsDelay* delay, uint32_t pollMs) {
  // With a null delay this spins without sleeping until the flag is free.
  while (!TryTakeCardFlag(flag)) {
    if (delay != nullptr) delay->Sleep(pollMs);
  }
}

void ReleaseCardFlag(LONG volatile* flag) {
  // The flag is cleared whoever holds it; there is no owner check.
  InterlockedExchange(flag, 0);
}

DrvStatus WritePciConfigByte(CCaptureDevice* device, uint8_t offset, uint8_t value) {
  if (device == nullptr || device->pciConfig == nullptr) return Status::NotInitialised;
  // The configuration offset goes in the first byte of a four-byte sub-address, and one value byte
  // is written there.
  const uint8_t sub[4] = {offset, 0, 0, 0};
  return device->pciConfig->Write(sub, 4, &value, 1);
}

// ---------------------------------------------------------------------------
// CFrontEndPower
// ---------------------------------------------------------------------------
CFrontEndPower::CFrontEndPower(CCaptureDevice* device_, FrontEndRecord* frontEnd_, COsServices* services_)
    : frontEnd(frontEnd_), device(device_), services(services_) {
  // All parts start marked as powered, so the first idle tick with no users takes them down.
  powered = kUsageAll;
  pinBookkeeping = 1;
  // The lock word lives in the device, so every front end of the card shares one usage lock.
  if (device_ != nullptr) usageLock = &device_->usageLock;
  if (services_ != nullptr) {
    spinLock = services_->CreateSpinLock();
    idleTimer = services_->CreateTimer();
    delay = services_->CreateDelay();
  }
  // Without all three objects the arbiter stays NotInitialised, and its methods then fail or do
  // nothing.
  status =
      spinLock != nullptr && idleTimer != nullptr && delay != nullptr ? Status::Ok : Status::NotInitialised;
}

CFrontEndPower::~CFrontEndPower() {
  status = Status::NotInitialised;
  // The timer goes first: its DPC queues the idle work. Then the idle work
  // is waited for and kept from being queued again.
  DeleteIdleTimer();
  if (idleWorkItem != nullptr) {
    // This waits for a queued or running IdleRoutine and then keeps the flag, so the work can no
    // longer be queued.
    TakeCardFlag(&idleQueued, delay, kWorkQueuedPollMs);
    IoFreeWorkItem(idleWorkItem);
    idleWorkItem = nullptr;
  }
  delete spinLock;
  spinLock = nullptr;
  delete delay;
  delay = nullptr;
}

void CFrontEndPower::TakeUsageLock() {
  if (usageLock != nullptr) TakeCardFlag(usageLock, delay, kUsagePollMs);
}

void CFrontEndPower::ReleaseUsageLock() {
  if (usageLock != nullptr) ReleaseCardFlag(usageLock);
}

void CFrontEndPower::StartIdleTimer() {
  // Deleting first means repeated device power-ups never leave two timers running.
  DeleteIdleTimer();
  if (services == nullptr) return;
  if (idleWorkItem == nullptr && device != nullptr && device->functionalDevice != nullptr) {
    idleWorkItem = IoAllocateWorkItem(device->functionalDevice);  // none: the tick takes nothing down
  }
  idleTimer = services->CreateTimer();
  // The callback is this object's OnTimer.
  if (idleTimer != nullptr) idleTimer->Start(kIdleTickMs, 1, this);
}

void CFrontEndPower::DeleteIdleTimer() {
  delete idleTimer;
  idleTimer = nullptr;
}

void CFrontEndPower::PowerUp(uint32_t bit) {
  FrontEndRecord* fe = frontEnd;
  if (bit == kUsageDecoder) {
    // The decoder gets 0 to go up and 1 to go down, and the module gets 0 or 3 with 1 for analog
    // and 2 for digital. The TV-audio monitor comes up after the decoder and goes down before it.
    if (fe->decoder.Device != nullptr) fe->decoder.Device->SetPowerState(fe->decoder.Device, 0);
    if (fe->tvAudioMonitor != nullptr) fe->tvAudioMonitor->SetPowerState(0);
  } else if (fe->module != nullptr) {
    fe->module->SetPowerState(0, bit == kUsageModuleAnalog ? 1 : 2);
  }
}

void CFrontEndPower::PowerDown(uint32_t bit) {
  FrontEndRecord* fe = frontEnd;
  if (bit == kUsageDecoder) {
    if (fe->tvAudioMonitor != nullptr) fe->tvAudioMonitor->SetPowerState(3);
    if (fe->decoder.Device != nullptr) fe->decoder.Device->SetPowerState(fe->decoder.Device, 1);
  } else if (fe->module != nullptr) {
    fe->module->SetPowerState(3, bit == kUsageModuleAnalog ? 1 : 2);
  }
}

DrvStatus CFrontEndPower::Request(uint32_t bits, uint32_t action, FrontEndRecord* fe, uint32_t internal) {
  if (status != Status::Ok || fe == nullptr) return kFailed;
  frontEnd = fe;
  // While saving is off, nothing is tracked and the call succeeds.
  if (!SavingOn(device)) return Status::Ok;
  // From within the arbiter the caller holds the usage lock.
  if (internal != 0) return RequestHeld(bits, action, fe, internal);
  // Only part power-ups wait for a transition. They poll up to 100 times at 75 ms, about 7.5 s,
  // and then go on even if still unsettled. State 3, left by a device power-down, keeps them
  // polling until the device power-up sets it back to 0.
  if (action == kPowerUp && bits != kUsageDevicePower) {
    for (uint32_t i = 0; i < kTransitionPolls; ++i) {
      const LONG direction = ReadAcquire(&device->transitionDirection);
      if (direction == 2) return kPoweringDown;
      if (direction == 0 && state == 0) break;
      delay->Sleep(kUsagePollMs);
    }
  }
  // The check below runs under the lock, so it sees a power-down that finished while this call was
  // waiting.
  TakeUsageLock();
  // A handler's request that lost the race with a power-down finds the card
  // off: it must not touch it.
  if (action == kPowerUp && bits != kUsageDevicePower && device->poweredDown != 0) {
    ReleaseUsageLock();
    return kPoweringDown;
  }
  DrvStatus s = RequestHeld(bits, action, fe, 0);
  ReleaseUsageLock();
  return s;
}

DrvStatus CFrontEndPower::RequestHeld(uint32_t bits, uint32_t action, FrontEndRecord* fe, uint32_t internal) {
  if (status != Status::Ok || fe == nullptr) return kFailed;
  frontEnd = fe;
  if (!SavingOn(device)) return Status::Ok;
  const bool devicePower = bits == kUsageDevicePower && internal == 0;
  if (action == kPowerUp) {
    activity = 1;
    if (devicePower) {
      // Every part the front end brought up is marked powered. For example, with componentTypes
      // 0x81 this gives powered = 0x81.
      powered = (powered | kUsageAll) & fe->componentTypes;
      StartIdleTimer();
      state = 0;
      return Status::Ok;
    }
    // Idle is cleared before the restore so a SaveDeviceState waiting on the usage lock finds this
    // front end busy.
    fe->idle = 0;
    RestoreDeviceState(device);
    // The decoder comes up before the modules. Only bits requested and not yet powered are
    // switched, so repeating a power-up makes no part calls.
    for (uint32_t bit : {kUsageDecoder, kUsageModuleAnalog, kUsageModuleDigital}) {
      if ((bits & bit) != 0 && (powered & bit) == 0) {
        powered |= bit;
        PowerUp(bit);
      }
    }
  } else if (action == kPowerDown) {
    if (devicePower) {
      powered = 0;
      activity = 0;
      DeleteIdleTimer();
      state = 3;
      return Status::Ok;
    }
    // Power-down runs in the reverse order: modules first, then the decoder.
    for (uint32_t bit : {kUsageModuleAnalog, kUsageModuleDigital, kUsageDecoder}) {
      if ((bits & bit) != 0 && (powered & bit) != 0) {
        powered &= ~bit;
        PowerDown(bit);
      }
    }
    // A front end counts as idle only when none of its parts are powered. Only then can card-wide
    // saving be queued.
    if (powered == 0) {
      fe->idle = 1;
      if (device->dStatePowerSaving != 0) QueueDeviceStateSaving(device);
    }
  } else if (action == kPowerSuspend && devicePower) {
    powered = 0;
    activity = 0;
    DeleteIdleTimer();
  }
  return Status::Ok;
}

DrvStatus CFrontEndPower::AcquireCounted(uint32_t bits) {
  if (status != Status::Ok) return kFailed;
  if (!SavingOn(device)) return Status::Ok;
  TakeUsageLock();
  uint32_t collected = 0;
  // Only counts that go from 0 to 1 join the power-up. For example, bits 0x81 with one decoder
  // user and no analog users collect 0x80.
  for (uint32_t bit : {kUsageModuleDigital, kUsageModuleAnalog, kUsageDecoder}) {
    if ((bits & bit) != 0 && UsersOf(this, bit)++ == 0) collected |= bit;
  }
  DrvStatus s = Status::Ok;
  // Internal 1 skips the transition wait and the lock, which this method already holds.
  if (collected != 0) s = Request(collected, kPowerUp, frontEnd, 1);
  ReleaseUsageLock();
  return s;
}

DrvStatus CFrontEndPower::ReleaseCounted(uint32_t bits) {
  if (status != Status::Ok) return kFailed;
  if (!SavingOn(device)) return Status::Ok;
  TakeUsageLock();
  for (uint32_t bit : {kUsageModuleDigital, kUsageModuleAnalog, kUsageDecoder}) {
    uint32_t& users = UsersOf(this, bit);
    // Releasing powers nothing down; parts stay up until IdleWork finds their count at 0.
    if ((bits & bit) != 0 && users > 0) --users;
  }
  ReleaseUsageLock();
  return Status::Ok;
}

void CFrontEndPower::OnTimer() {
  // In the timer's DPC: nothing is powered down here. At DISPATCH_LEVEL the
  // parts' power calls cannot wait (a sleep answers at once), so the TV-audio
  // monitor's stop would free its timer and let the decoder go down under a
  // tick still running on another processor. The idle work does it at
  // PASSIVE_LEVEL, where that stop waits for the tick.
  if (SavingOn(device) && status == Status::Ok && powered != 0 && activity == 0 && idleWorkItem != nullptr &&
      TryTakeCardFlag(&idleQueued)) {
    IoQueueWorkItem(idleWorkItem, &IdleRoutine, DelayedWorkQueue, this);
  }
  // Activity is cleared at every tick, so a part goes down between one and two tick periods after
  // the last power-up request.
  activity = 0;
}

void CFrontEndPower::IdleWork() {
  if (!SavingOn(device) || status != Status::Ok) return;
  TakeUsageLock();
  // A request since the tick keeps everything up for another period.
  if (powered != 0 && activity == 0) {
    uint32_t collected = 0;
    for (uint32_t bit : {kUsageModuleDigital, kUsageModuleAnalog, kUsageDecoder}) {
      // Only powered parts with no counted users are taken down.
      if ((powered & bit) != 0 && UsersOf(this, bit) == 0) collected |= bit;
    }
    if (collected != 0) Request(collected, kPowerDown, frontEnd, 1);
  }
  ReleaseUsageLock();
}

DrvStatus CFrontEndPower::TrackPin(PVOID process, uint32_t kind, uint32_t removing) {
  // When the arbiter or bookkeeping is off, the call reports success without recording anything.
  if (status != Status::Ok || pinBookkeeping == 0 || frontEnd == nullptr) return Status::Ok;
  FrontEndRecord* fe = frontEnd;
  auto slotOf = [](uint32_t k) -> int {
    for (int i = 0; i < 6; ++i) {
      if (kRunningPinSlotKinds[i] == k) return i;
    }
    return -1;
  };
  spinLock->Acquire();
  // In each slot the first process keeps its claim; only that same process can clear it.
  if (kind >= 1 && kind <= 5) {
    PVOID& slot = fe->runningProcess[slotOf(kind)];
    if (removing == 0) {
      if (slot == nullptr) slot = process;
    } else if (slot == process) {
      slot = nullptr;
    }
    // Pins of kinds 1 to 5 claim the tuner only while the crossbar routes tuner video.
    if (fe->crossbar != nullptr && fe->crossbar->VideoRouteConnector() == PhysConn_Video_Tuner) {
      if (removing == 0) {
        if (fe->tunerRunningProcess == nullptr) {
          fe->tunerRunningProcess = process;
          fe->tunerRunningKind = kind;
        }
      } else if (fe->tunerRunningProcess == process && fe->tunerRunningKind == kind) {
        fe->tunerRunningProcess = nullptr;
        fe->tunerRunningKind = 0;
      }
      if (fe->tunerRunningProcess == process && fe->tunerRunningKind == 0) fe->tunerRunningKind = kind;
    }
    // The first running process is cleared only by the same process with the same kind.
    if (removing == 0) {
      if (fe->firstRunningProcess == nullptr) {
        fe->firstRunningProcess = process;
        fe->firstRunningKind = kind;
      }
    } else if (fe->firstRunningProcess == process && fe->firstRunningKind == kind) {
      fe->firstRunningProcess = nullptr;
      fe->firstRunningKind = 0;
    }
  } else if (kind == 7) {
    // Kind 7 claims the tuner whatever the crossbar route is.
    PVOID& slot = fe->runningProcess[slotOf(7)];
    if (removing == 0) {
      if (slot == nullptr) slot = process;
      if (fe->tunerRunningProcess == nullptr) {
        fe->tunerRunningProcess = process;
        fe->tunerRunningKind = 7;
      }
    } else {
      if (slot == process) slot = nullptr;
      if (fe->tunerRunningProcess == process && fe->tunerRunningKind == 7) {
        fe->tunerRunningProcess = nullptr;
        fe->tunerRunningKind = 0;
      }
    }
  } else if (kind == kTunerRoutePinKind) {
    if (removing == 0) {
      if (fe->tunerRunningProcess == nullptr) {
        fe->tunerRunningProcess = process;
        fe->tunerRunningKind = 0;
        // A crossbar route claims the tuner only for a process that already runs a pin of kinds 1
        // to 5. The kind is taken from the first match in the order 1, 2, 3, 4, 5.
        for (uint32_t k : {1u, 2u, 3u, 4u, 5u}) {
          if (fe->runningProcess[slotOf(k)] == process) {
            fe->tunerRunningKind = k;
            break;
          }
        }
        if (fe->tunerRunningKind == 0) fe->tunerRunningProcess = nullptr;
      }
    } else if (fe->tunerRunningProcess == process) {
      fe->tunerRunningProcess = nullptr;
      fe->tunerRunningKind = 0;
    }
  }
  spinLock->Release();
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Card-wide steps
// ---------------------------------------------------------------------------
DrvStatus RequestUsageOnAllFrontEnds(CCaptureDevice* device, uint32_t bits) {
  if (device == nullptr) return kFailed;
  DrvStatus result = Status::Ok;
  for (uint32_t i = 0; i < device->frontEnds.Count(); ++i) {
    FrontEndRecord& fe = device->frontEnds[i];
    if (fe.power == nullptr) continue;
    DrvStatus s = fe.power->Request(bits, kPowerUp, &fe, 0);
    // Every front end is still asked after a failure, and the last failing status is returned.
    if (s != Status::Ok) result = s;
  }
  return result;
}

void QueueDeviceStateSaving(CCaptureDevice* device) {
  auto* item = static_cast<PIO_WORKITEM>(device->powerWorkItem);
  // Only one save runs at a time. A call made while one is queued or running is dropped.
  if (item == nullptr || !TryTakeCardFlag(&device->workQueued)) return;
  IoQueueWorkItem(item, &SaveDeviceState, DelayedWorkQueue, device);
}

void SaveDeviceState(PDEVICE_OBJECT, PVOID context) {
  auto* device = static_cast<CCaptureDevice*>(context);
  COsDelay* delay = NewDelay(device);
  // The usage lock comes before the power busy flag, in the lock order every caller keeps.
  TakeCardFlag(&device->usageLock, delay, kUsagePollMs);
  TakeCardFlag(&device->powerBusy, delay, kUsagePollMs);
  bool allIdle = true;
  // A card with no front ends counts as all idle.
  for (uint32_t i = 0; i < device->frontEnds.Count(); ++i)
    allIdle = allIdle && device->frontEnds[i].idle == 1;
  // State 4 marks the card as already saved, so a second run makes no hardware calls.
  if (device->powerSavingState != 4 && device->poweredDown == 0 && allIdle) {
    ApplyDevicePowerTransition(device, PowerDeviceD3, PowerDeviceD0);
    if (delay != nullptr) delay->Sleep(100);
    WritePciConfigByte(device, kPciPmControl, 3);
    if (delay != nullptr) delay->Sleep(50);
    WritePciConfigByte(device, kPciPmControl, 0);
    if (delay != nullptr) delay->Sleep(50);
    WritePciConfigByte(device, kPciPmControl, 3);
    device->powerSavingState = 4;
  }
  ReleaseCardFlag(&device->powerBusy);
  ReleaseCardFlag(&device->usageLock);
  delete delay;
  // The queued flag is released last, after the locks and the delay, so a new run cannot start
  // before this one has finished.
  ReleaseCardFlag(&device->workQueued);
}

void RestoreDeviceState(CCaptureDevice* device) {
  // Without bridge or EEPROM nothing is restored. This is called under the usage lock from a
  // power-up, so only the busy flag is taken here.
  if (device == nullptr || device->dStatePowerSaving == 0) return;
  if (device->bridge == nullptr || device->boardEeprom == nullptr) return;
  COsDelay* delay = NewDelay(device);
  if (delay == nullptr) return;
  TakeCardFlag(&device->powerBusy, delay, kUsagePollMs);
  // State 1 marks the card as restored, so part power-ups after the first return without hardware
  // calls.
  if (device->powerSavingState != 1 && device->poweredDown == 0) {
    WritePciConfigByte(device, kPciPmControl, 0);
    delay->Sleep(200);
    ApplyDevicePowerTransition(device, PowerDeviceD0, PowerDeviceD3);
    WritePciConfigByte(device, kPciCommand, kPciCommandMemoryAndMaster);
    // The board registers are written again from the EEPROM's board-register component.
    const BoardComponent* c = device->boardEeprom->FindComponent(0, kComponentBoardRegisters);
    if (c != nullptr && c->subBlock != nullptr) {
      device->bridge->WriteBoardRegisters(c->subBlock->extraData, c->subBlock->ExtraLength());
    }
    device->powerSavingState = 1;
  }
  ReleaseCardFlag(&device->powerBusy);
  delete delay;
}

void ApplyDevicePowerTransition(CCaptureDevice* device, uint32_t to, uint32_t from) {
  if (device == nullptr || to < PowerDeviceD0 || to > PowerDeviceD3) return;
  // The kernel states 1 to 4 give codes 0 to 3; for example, PowerDeviceD3 gives 3.
  const uint32_t code = to - PowerDeviceD0;
  // When going to D0 or D1, the bridge changes state before the front ends.
  if (code <= 1 && device->bridge != nullptr) device->bridge->SetPowerState(code);
  COsDelay* delay = NewDelay(device);
  for (uint32_t i = 0; i < device->frontEnds.Count(); ++i) {
    FrontEndRecord& fe = device->frontEnds[i];
    // Going from D0 to D3, the IRQ worker stops before the decoder goes down. Going from D3 to D0,
    // it starts only after the decoder is up.
    if (fe.irqWorker != nullptr && to == PowerDeviceD3 && from == PowerDeviceD0) fe.irqWorker->Stop();
    // Each front end adds a 100 ms pause, even when the delay object could not be made.
    if (delay != nullptr) delay->Sleep(100);
    if (fe.decoder.Device != nullptr) fe.decoder.Device->SetPowerState(fe.decoder.Device, code);
    if (fe.irqWorker != nullptr && to == PowerDeviceD0 && from == PowerDeviceD3) fe.irqWorker->Start();
    if (fe.module != nullptr) fe.module->SetPowerState(code, -1);
  }
  delete delay;
  // When going to D2 or D3, the bridge changes state after the front ends.
  if (code >= 2 && device->bridge != nullptr) device->bridge->SetPowerState(code);
}

// ---------------------------------------------------------------------------
// Processor power override
// ---------------------------------------------------------------------------
const uint8_t kProcessorIdleOverride[kProcessorPolicySize] = {
    1,    0,    0,    0,    3,  0,  0, 0,  // revision, flags, policy count
    0x50, 0xC3, 0x00, 0x00, 40, 99, 0, 0,  // 50000, demote 40 %, promote 99 %
    0xE8, 0x03, 0x00, 0x00, 1,  99, 0, 0,  // 1000, 1 %, 99 %
    0xE8, 0x03, 0x00, 0x00, 1,  99, 0, 0,  // 1000, 1 %, 99 %
};

ProcessorPowerRecord::~ProcessorPowerRecord() {
  delete registry;
  registry = nullptr;
  delete delay;
  delay = nullptr;
}

// The path is the fixed prefix followed by the index in decimal.
void ProcessorPolicyPath(uint32_t index, char* out, uint32_t size) {
  // Every separator is doubled; the registry reads the empty name between
  // two backslashes as none, so the key is the same.
  std::snprintf(out, size, "%s%u",
                "Power\\\\PowerSettings\\\\54533251-82be-4824-96c1-47b60b740d00\\\\68f262a7-f621-4069-"
                "b9a5-4874169be23c\\\\",
                index);
}

DrvStatus LockProcessorPower(ProcessorPowerRecord* record) {
  if (record == nullptr || record->delay == nullptr) return kFailed;
  uint32_t waited = 0;
  // This gives up after 300 ms, which is ten polls of 30 ms.
  while (!TryTakeCardFlag(&record->lock)) {
    if (waited >= kProcessorLockGiveUpMs) return kFailed;
    record->delay->Sleep(kProcessorLockPollMs);
    waited += kProcessorLockPollMs;
  }
  return Status::Ok;
}

void UnlockProcessorPower(ProcessorPowerRecord* record) {
  ReleaseCardFlag(&record->lock);
}

DrvStatus SaveAndOverrideProcessorPower(ProcessorPowerRecord* record) {
  // The override applies only when a Media Center variant was found at start.
  if (g_mceVariant == 0 || record == nullptr || record->registry == nullptr || record->delay == nullptr) {
    return kFailed;
  }
  if (LockProcessorPower(record) != Status::Ok) return kFailed;
  // A second override returns Ok without reading again, so the first saved values are kept.
  if (record->overridden != 0) {
    UnlockProcessorPower(record);
    return Status::Ok;
  }
  DrvStatus last = Status::Ok;
  for (uint32_t i = 0; i < kProcessorPolicyCount; ++i) {
    record->savedFlags[i] = 0;
    char path[200];
    ProcessorPolicyPath(i, path, sizeof path);
    uint32_t length = 0;
    uint8_t buffer[kProcessorPolicySize] = {};
    last = record->registry->ReadBinary(kProcessorPolicySize, &length, buffer, path, "SettingValue",
                                        kRtlRegistryControl);
    // A value that cannot be read is neither saved nor overwritten, and its flag stays 0 so the
    // restore skips it.
    if (last != Status::Ok) continue;
    // Only what was read goes back at the restore.
    record->savedLength[i] = length < kProcessorPolicySize ? length : kProcessorPolicySize;
    // The buffer was zeroed, so bytes past the read length are zero.
    std::memcpy(record->saved[i], buffer, kProcessorPolicySize);
    last = record->registry->WriteAbsolute(kProcessorPolicySize, kProcessorIdleOverride, path, "SettingValue",
                                           kRtlRegistryControl);
    // The flag is set even when the write failed, so the restore still writes the saved value
    // back.
    record->savedFlags[i] = 1;
  }
  record->overridden = 1;
  UnlockProcessorPower(record);
  // Only the status of the last policy is returned; earlier failures are not reported.
  return last;
}

DrvStatus RestoreProcessorPower(ProcessorPowerRecord* record) {
  if (record == nullptr || record->registry == nullptr || record->delay == nullptr) return kFailed;
  if (LockProcessorPower(record) != Status::Ok) return kFailed;
  if (record->overridden == 0) {
    UnlockProcessorPower(record);
    // A restore without an override is refused.
    return kFailed;
  }
  DrvStatus last = Status::Ok;
  for (uint32_t i = 0; i < kProcessorPolicyCount; ++i) {
    if (record->savedFlags[i] == 0) continue;
    char path[200];
    ProcessorPolicyPath(i, path, sizeof path);
    last = record->registry->WriteAbsolute(record->savedLength[i], record->saved[i], path, "SettingValue",
                                           kRtlRegistryControl);
    // Flags are cleared as values go back, so a second restore finds nothing saved.
    record->savedFlags[i] = 0;
  }
  record->overridden = 0;
  UnlockProcessorPower(record);
  return last;
}
