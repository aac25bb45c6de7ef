// The bridge's interrupt vector dispatcher. The MSI unit collects every
// interrupt source of the bridge as one of 49 vectors (0-11 DMA channels,
// 33-48 GPIO pins 0-15); the card raises one line. Handlers register for
// vectors; the device's ISR calls Isr, which acknowledges the pending vectors
// and runs each matching handler's OnInterrupt, and the device's DPC calls
// Dpc, which runs OnDeferred of every handler that was hit (at most twice per
// registration per DPC).
#pragma once

#include <cstdint>

#include "driver/bridge/register_blocks.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "driver/os/status.h"
#include "platform/kernel/interlocked.h"

class IMsiHandler {
 public:
  virtual ~IMsiHandler() = default;
  // Interrupt level; result ignored.
  virtual DrvStatus OnInterrupt() = 0;
  // DPC level; result ignored.
  virtual DrvStatus OnDeferred() = 0;
};

class CMsiDispatcher : public CPoolObject {
 public:
  static constexpr uint32_t kVectors = 49;
  static constexpr uint32_t kMaxEntries = 49;
  static constexpr uint32_t kFirstGpioVector = 33;

  CMsiDispatcher(CMsiBlock* block, COsServices* services);
  // Entries are not unregistered: handlers must be gone first.
  virtual ~CMsiDispatcher();
  CMsiDispatcher(const CMsiDispatcher&) = delete;
  CMsiDispatcher& operator=(const CMsiDispatcher&) = delete;

  // mode sets the trigger of GPIO vectors (33-48): 0 -> 2, 1 -> 1, 2 -> 3,
  // other -> 1.
  virtual DrvStatus RegisterHandler(uint32_t vector, uint32_t mode, IMsiHandler* handler);
  // Removes every registration of the handler, synchronised with the ISR.
  // Once it returns the dispatcher never calls the handler again; hits not
  // yet deferred are dropped with it. Called at PASSIVE_LEVEL it also returns
  // only once no DPC of the dispatcher still runs, so the owner may free the
  // handler.
  virtual void UnregisterHandler(IMsiHandler* handler);
  // 83 handled (queue the DPC), 62 not this card's interrupt or powered
  // down, 17 dispatcher failed (not handled either: only 83 claims the
  // interrupt), 19 bad argument.
  // A deferred call for the handler without an interrupt (the card left the
  // bus and raises none): counted as a hit, run by the next Dpc. 10 when the
  // handler is not registered.
  DrvStatus RequestDeferred(IMsiHandler* handler);
  virtual DrvStatus Isr(uint32_t argument);
  virtual DrvStatus Dpc();
  virtual DrvStatus SetPowerState(uint32_t state);

  // Table edits run synchronised with the ISR through this once the core has
  // connected the interrupt; until then nothing can interrupt them.
  void SetInterruptSync(CInterruptSync* sync) { interruptSync_ = sync; }
  DrvStatus Status() const { return status_; }
  uint32_t PowerState() const { return static_cast<uint32_t>(ReadAcquire(&powerState_)); }
  uint32_t EntryCount() const { return static_cast<uint32_t>(ReadAcquire(&count_)); }

 private:
  struct Entry {
    LONG volatile pending = 0;
    uint32_t maskLow = 0;
    uint32_t maskHigh = 0;
    IMsiHandler* handler = nullptr;
  };
  template <typename F>
  void Locked(F&& f);
  DrvStatus SetUp();
  void UnregisterEntries(IMsiHandler* handler);
  static bool TakeHit(Entry& e);

  DrvStatus status_ = Status::NotInitialised;
  Entry entries_[kMaxEntries];
  LONG volatile count_ = 0;
  CMsiBlock* block_;
  // The registers the ISR touches, looked up once.
  CMmioRegister* pendingLow_ = nullptr;
  CMmioRegister* pendingHigh_ = nullptr;
  CMmioRegister* ackLow_ = nullptr;
  CMmioRegister* ackHigh_ = nullptr;
  COsDelay* delay_ = nullptr;
  LONG volatile powerState_ = 0;
  uint32_t savedConfig_[kVectors] = {};
  uint32_t savedEnableLow_ = 0, savedEnableHigh_ = 0;
  CInterruptSync* interruptSync_ = nullptr;
};
