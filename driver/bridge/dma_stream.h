// A DMA stream moves one channel's data into a capture pin's buffers. It
// keeps a ring of the channel's hardware buffer slots, each programmed with
// a buffer the pin submitted or with the spare (so the hardware never
// stops), completes slots as the channel's position moves on (at interrupt
// level, as an IMsiHandler) and wakes the pin at DPC level; the pin then
// fetches the completed buffers. List work outside the interrupt runs under
// the pin's interrupt synchronisation.
//
// The pins' order: open, Configure, Reset, Start, submit and fetch while
// running, Reset and Stop at pause or stop, fetch what Stop handed back,
// Release, close.
//
// When the card leaves the bus the bridge marks every open stream gone: no
// slot completes any more, so at the stream's next deferred call everything
// it holds goes to the done list as DeviceGone and the pin is woken to hand
// it back; submissions and Start answer 11 from then on. Configure (a
// pin re-runs it on its way down), Stop, Release and close still work.
#pragma once

#include <cstdint>

#include "driver/bridge/dma_types.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/os/os_services.h"
#include "platform/kernel/interlocked.h"

class IDmaChannel;

class CDmaStream : public IMsiHandler, public CPoolObject {
 public:
  enum State : uint32_t {
    Running = 0,
    ResetDone = 1,
    Configured = 2,
    Stopped = 3,
    Released = 4,
    StartPending = 5
  };

  CDmaStream(IDmaChannel* channel, COsServices* services, CMsiDispatcher* dispatcher);
  // Never leaves a registration or a running channel behind.
  ~CDmaStream() override;
  CDmaStream(const CDmaStream&) = delete;
  CDmaStream& operator=(const CDmaStream&) = delete;

  // IMsiHandler.
  DrvStatus OnInterrupt() override;
  DrvStatus OnDeferred() override;

  DrvStatus Configure(const DmaStreamFormat* format);
  // The flag is the pins' (registration through their synchronisation); the
  // dispatcher synchronises its own table with the interrupt, so the
  // registration never runs inside the pin's synchronisation whatever it says.
  DrvStatus Start(uint32_t synchronised);
  DrvStatus SubmitBuffer(const DmaBufferDescriptor* descriptor);
  // 10 when nothing is done yet; the time stamp is the pin clock's at the
  // moment the buffer completed.
  DrvStatus FetchCompleted(DmaBufferDescriptor* out);
  DrvStatus Reset();
  DrvStatus Stop();
  DrvStatus Release();
  // Outside the running state: new format words or flags go to the
  // channel's ApplyFormat; the stream type stays the configured one.
  DrvStatus UpdateFormat(const DmaStreamFormat* format);
  // Surprise removal (the bridge, under its stream lock): the hand-back runs
  // at the stream's next deferred call, which this requests when the stream
  // is registered.
  void MarkDeviceGone();
  bool DeviceGone() const { return ReadAcquire(&gone_) != 0; }

  DrvStatus Status() const { return status_; }
  uint32_t GetState() const { return state_; }
  uint32_t DroppedCount() const { return dropped_; }
  uint32_t CompletedCount() const { return completed_; }
  uint32_t RingSize() const { return ringSize_; }
  uint32_t QueuedCount() const { return queued_.count; }
  uint32_t DoneCount() const { return done_.count; }
  uint32_t RingCount() const { return ringCount_; }
  IDmaChannel* Channel() const { return channel_; }

 private:
  // Descriptors in insertion order, taken from the front.
  struct List {
    DmaBufferDescriptor* items = nullptr;
    uint32_t capacity = 0;
    uint32_t head = 0;
    uint32_t count = 0;
    bool Push(const DmaBufferDescriptor& d);
    bool Pop(DmaBufferDescriptor* d);
    void Clear() { head = count = 0; }
  };
  template <typename F>
  DrvStatus Synchronised(F&& f);
  static bool Reserve(List* list, uint32_t capacity);
  static void Free(List* list);
  DrvStatus ProgramRemainingAndStart(bool reprogram);
  bool LeaveRunning();
  void Unregister();
  void HandBackGone();

  IDmaChannel* channel_;
  CMsiDispatcher* dispatcher_;
  COsServices* services_;
  List queued_;
  List done_;
  DmaBufferDescriptor* ring_ = nullptr;
  uint32_t ringCapacity_ = 0;
  uint32_t ringCount_ = 0;
  uint32_t ringSize_ = 0;
  uint32_t vector_ = 0;
  uint32_t completed_ = 0;
  uint32_t lastSlot_ = 0;
  DmaBufferDescriptor spare_{};
  DmaStreamFormat format_{};
  uint32_t state_ = Released;
  DrvStatus status_ = Status::Ok;
  uint32_t dropped_ = 0;
  uint32_t acceptedTypes_ = 0;
  uint32_t registered_ = 0;
  bool spareBuilt_ = false;
  LONG volatile gone_ = 0;
};
