#include "driver/bridge/dma_stream.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

#include "driver/bridge/dma_channel.h"
#include "driver/os/processor.h"

namespace {
constexpr uint32_t kInitialCapacity = 8;
constexpr uint32_t kStartRing = 3;  // descriptors the ring needs before the hardware starts
constexpr uint32_t kChannelInterruptMode = 1;
}  // namespace

// --- Lists ---------------------------------------------------------------------------------

bool CDmaStream::List::Push(const DmaBufferDescriptor& d) {
  if (count == capacity) return false;
  items[(head + count) % capacity] = d;
  ++count;
  return true;
}

bool CDmaStream::List::Pop(DmaBufferDescriptor* d) {
  if (count == 0) return false;
  *d = items[head];
  head = (head + 1) % capacity;
  --count;
  return true;
}

bool CDmaStream::Reserve(List* list, uint32_t capacity) {
  if (list->capacity >= capacity) return true;
  auto* items = static_cast<DmaBufferDescriptor*>(PoolAlloc(sizeof(DmaBufferDescriptor) * capacity));
  if (!items) return false;
  for (uint32_t i = 0; i < list->count; ++i) items[i] = list->items[(list->head + i) % list->capacity];
  PoolFree(list->items);
  list->items = items;
  list->capacity = capacity;
  list->head = 0;
  return true;
}

void CDmaStream::Free(List* list) {
  PoolFree(list->items);
  *list = {};
}

// --- Construction ----------------------------------------------------------------------------

CDmaStream::CDmaStream(IDmaChannel* channel, COsServices* services, CMsiDispatcher* dispatcher)
    : channel_(channel), dispatcher_(dispatcher), services_(services) {
  if (!channel_ || !services_ || !dispatcher_) {
    status_ = Status::BadArgument;
    return;
  }
  ring_ = static_cast<DmaBufferDescriptor*>(PoolAlloc(sizeof(DmaBufferDescriptor) * kInitialCapacity));
  if (!ring_ || !Reserve(&queued_, kInitialCapacity) || !Reserve(&done_, kInitialCapacity)) {
    status_ = Status::NoMemory;
    return;
  }
  ringCapacity_ = kInitialCapacity;
  uint32_t types = 0;
  if (channel_->GetStreamTypes(&types) != Status::Ok || types == 0) {
    status_ = Status::NotInitialised;
    return;
  }
  acceptedTypes_ = types;
}

CDmaStream::~CDmaStream() {
  if (status_ == Status::Ok) {
    // Deleted without the pins' order: the hardware stops writing into the
    // ring's buffers, and the dispatcher forgets the stream, before the
    // memory goes.
    if (LeaveRunning()) channel_->Reset();
    Unregister();
  }
  status_ = Status::NotInitialised;
  Free(&queued_);
  Free(&done_);
  PoolFree(ring_);
  ring_ = nullptr;
}

// Runs `f` (returning a DrvStatus) synchronised with the card's interrupt
// through the pin's synchronisation object and gives its result; directly
// before a format brought one (or after Release took it), when no ISR runs
// the stream. A synchronisation object that refuses the call (one made
// without an interrupt answers 17) runs nothing: its answer is the result.
template <typename F>
DrvStatus CDmaStream::Synchronised(F&& f) {
  struct Call {
    std::remove_reference_t<F>* f;
    DrvStatus result;
  } call{&f, Status::Ok};
  auto routine = [](PVOID context) -> BOOLEAN {
    auto* c = static_cast<Call*>(context);
    c->result = (*c->f)();
    return TRUE;
  };
  CInterruptSync* sync = format_.interruptSync;
  if (!sync) return f();
  if (DrvStatus s = sync->Call(routine, &call)) return s;
  return call.result;
}

// Takes the stream out of the running state before its channel is reset, so
// an interrupt meanwhile does not read the reset channel's slot 0 as the
// hardware having moved on. True when it was running.
bool CDmaStream::LeaveRunning() {
  bool wasRunning = false;
  Synchronised([&] {
    wasRunning = state_ == Running;
    if (wasRunning) state_ = ResetDone;
    return Status::Ok;
  });
  return wasRunning;
}

// The dispatcher synchronises its table with the ISR itself; once this
// returns no DPC of the dispatcher still runs the stream (at PASSIVE_LEVEL the
// queued deferred calls are flushed).
void CDmaStream::Unregister() {
  dispatcher_->UnregisterHandler(this);
  registered_ = 0;
}

// --- Operations --------------------------------------------------------------------------

DrvStatus CDmaStream::Configure(const DmaStreamFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (state_ != Released && state_ != ResetDone && state_ != Stopped) return Status::WrongStreamState;
  if (!format || !format->sparePage || !format->sink || !format->clock || !format->interruptSync ||
      format->maxBuffers == 0 || (format->channel.streamType & acceptedTypes_) == 0)
    return Status::BadArgument;
  format_ = *format;
  DmaBufferLayout layout{};
  if (DrvStatus s = channel_->GetBufferLayout(format_.channel.streamType, format_.channel.flags, &layout))
    return s;
  if (layout.slots == 0) return Status::Ok;
  // The pins configure after a Stop (which empties the ring) or keep their
  // layout; should the ring hold more buffers than the new layout has slots,
  // the ones past its end wait there until Stop hands them back.
  if (!spareBuilt_) {
    spare_ = {};
    spare_.firstPage = format_.sparePage;
    spare_.pageTableLength = CDmaChannel::kTableBytes;
    spare_.state = DmaBufferState::Spare;
    spareBuilt_ = true;
  }
  if (DrvStatus s = channel_->SetFormat(&format_.channel)) return s;
  if (!Reserve(&queued_, format_.maxBuffers) || !Reserve(&done_, format_.maxBuffers)) return Status::NoMemory;
  if (ringCapacity_ < layout.slots) {
    auto* ring = static_cast<DmaBufferDescriptor*>(PoolAlloc(sizeof(DmaBufferDescriptor) * layout.slots));
    if (!ring) return Status::NoMemory;
    for (uint32_t i = 0; i < ringCount_; ++i) ring[i] = ring_[i];
    PoolFree(ring_);
    ring_ = ring;
    ringCapacity_ = layout.slots;
  }
  ringSize_ = layout.slots;
  vector_ = layout.vector;
  state_ = Configured;
  return Status::Ok;
}

// Every slot of the ring is programmed (a channel reset forgets what it held)
// and the rest filled with the spare, then the hardware starts.
DrvStatus CDmaStream::ProgramRemainingAndStart(bool reprogram) {
  if (reprogram)
    for (uint32_t i = 0; i < ringCount_; ++i) channel_->SetBuffer(i, &ring_[i]);
  while (ringCount_ < ringSize_) {
    ring_[ringCount_] = spare_;
    channel_->SetBuffer(ringCount_, &spare_);
    ++ringCount_;
  }
  if (DrvStatus s = channel_->Start()) return s;
  state_ = Running;
  return Status::Ok;
}

DrvStatus CDmaStream::Start(uint32_t) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (DeviceGone()) return Status::DeviceGone;
  if (state_ != ResetDone && state_ != Stopped && state_ != StartPending) return Status::WrongStreamState;
  if (!registered_) {
    if (DrvStatus s = dispatcher_->RegisterHandler(vector_, kChannelInterruptMode, this)) return s;
    registered_ = 1;
  }
  return Synchronised([&] {
    if (ringCount_ >= kStartRing) return ProgramRemainingAndStart(true);
    state_ = StartPending;
    return Status::Ok;
  });
}

DrvStatus CDmaStream::SubmitBuffer(const DmaBufferDescriptor* descriptor) {
  if (state_ == Released) return Status::WrongStreamState;
  if (!descriptor || !format_.interruptSync || !descriptor->firstPage ||
      descriptor->state != DmaBufferState::Armed)
    return Status::BadArgument;
  // Room for every descriptor that could wait in the queue or come back
  // through the done list, allocated here: the interrupt never allocates.
  const uint32_t needed = queued_.count + done_.count + ringSize_ + 1;
  List grownQueued, grownDone;
  if (queued_.capacity < needed || done_.capacity < needed) {
    grownQueued.items = static_cast<DmaBufferDescriptor*>(PoolAlloc(sizeof(DmaBufferDescriptor) * needed));
    grownDone.items = static_cast<DmaBufferDescriptor*>(PoolAlloc(sizeof(DmaBufferDescriptor) * needed));
    if (!grownQueued.items || !grownDone.items) {
      Free(&grownQueued);
      Free(&grownDone);
      return Status::NoMemory;
    }
    grownQueued.capacity = grownDone.capacity = needed;
  }
  DrvStatus result = Synchronised([&] {
    // Checked here, with the hand-back excluded: a buffer gets either into
    // the lists before it or is refused after it.
    if (DeviceGone()) return Status::DeviceGone;
    if (grownQueued.items) {
      DmaBufferDescriptor d;
      while (queued_.Pop(&d)) grownQueued.Push(d);
      while (done_.Pop(&d)) grownDone.Push(d);
      std::swap(queued_, grownQueued);
      std::swap(done_, grownDone);
    }
    if (ringCount_ < ringSize_ && queued_.count == 0) {
      ring_[ringCount_++] = *descriptor;
      channel_->SetBuffer(ringCount_ - 1, descriptor);
    } else if (!queued_.Push(*descriptor)) {
      return Status::NoMemory;
    }
    if (state_ == StartPending && ringCount_ >= kStartRing) return ProgramRemainingAndStart(false);
    return Status::Ok;
  });
  Free(&grownQueued);  // the old lists when they were replaced
  Free(&grownDone);
  return result;
}

DrvStatus CDmaStream::FetchCompleted(DmaBufferDescriptor* out) {
  if (!out || !format_.interruptSync) return Status::BadArgument;
  // The pin clock is read here, at DISPATCH_LEVEL or below, never at the
  // device's interrupt level; the interrupt time of the completion tells how
  // long ago the buffer completed.
  int64_t clockNow = 0;
  const bool clockUsable = format_.clock && format_.clock->GetTime(&clockNow) == Status::Ok;
  const uint64_t interruptNow = QueryInterruptTime();
  DrvStatus result = Synchronised([&] { return done_.Pop(out) ? Status::Ok : Status::NotFound; });
  if (result == Status::Ok && out->state == DmaBufferState::Completed) {
    const int64_t sinceCompletion =
        static_cast<int64_t>(interruptNow - static_cast<uint64_t>(out->timeStamp));
    out->timeStamp = clockUsable ? clockNow - sinceCompletion : 0;
  }
  return result;
}

DrvStatus CDmaStream::Reset() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (state_ == ResetDone) return Status::Ok;
  if (state_ != Running && state_ != Configured && state_ != StartPending) return Status::WrongStreamState;
  const bool wasRunning = LeaveRunning();
  if (DrvStatus s = channel_->Reset()) {
    // A channel that could not be reset leaves the stream as it was.
    if (wasRunning)
      Synchronised([&] {
        state_ = Running;
        return Status::Ok;
      });
    return s;
  }
  if (wasRunning) {
    // The reset channel starts again at slot 0: the buffer the hardware was
    // working on (the oldest one) moves there and the others follow in
    // their order, or the client would get later pictures in earlier
    // buffers (its buffers complete in the order they were queued).
    Synchronised([&] {
      if (lastSlot_ < ringCount_) std::rotate(ring_, ring_ + lastSlot_, ring_ + ringCount_);
      return Status::Ok;
    });
    for (uint32_t i = 0; i < ringCount_; ++i)
      if (ring_[i].state != DmaBufferState::Spare) ring_[i].state = DmaBufferState::Armed;
  }
  lastSlot_ = 0;
  state_ = ResetDone;
  return Status::Ok;
}

DrvStatus CDmaStream::Stop() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  // The hardware must not write into the buffers handed back below. The
  // reset channel starts again at slot 0, as after Reset: a Start that
  // follows walks the ring from there.
  if (LeaveRunning()) {
    channel_->Reset();
    lastSlot_ = 0;
  }
  Unregister();
  return Synchronised([&] {
    for (uint32_t i = 0; i < ringCount_; ++i) {
      if (ring_[i].state == DmaBufferState::Spare) continue;
      bool pushed = done_.Push(ring_[i]);
      assert(pushed && "done list sized by SubmitBuffer");
      (void)pushed;
    }
    ringCount_ = 0;
    DmaBufferDescriptor d;
    while (queued_.Pop(&d)) {
      bool pushed = done_.Push(d);
      assert(pushed && "done list sized by SubmitBuffer");
      (void)pushed;
    }
    state_ = Stopped;
    return Status::Ok;
  });
}

DrvStatus CDmaStream::Release() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  channel_->Stop();
  if (state_ != Stopped) return Status::WrongStreamState;
  if (queued_.count || done_.count || ringCount_) return Status::ListsNotEmpty;
  queued_.Clear();
  done_.Clear();
  completed_ = dropped_ = 0;
  ringSize_ = vector_ = lastSlot_ = 0;
  acceptedTypes_ = 0;
  format_ = {};
  spare_ = {};
  spareBuilt_ = false;
  state_ = Released;
  return Status::Ok;
}

DrvStatus CDmaStream::UpdateFormat(const DmaStreamFormat* format) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!format) return Status::BadArgument;
  const bool idle = state_ == ResetDone || state_ == Stopped || state_ == Released || state_ == StartPending;
  // The format words and flags; the stream type stays the configured one.
  DmaChannelFormat updated = format->channel;
  updated.streamType = format_.channel.streamType;
  if (idle && !(updated == format_.channel)) {
    format_.channel = updated;
    channel_->ApplyFormat(&format_.channel);
  }
  return Status::Ok;
}

// --- Interrupt and DPC -------------------------------------------------------------------

DrvStatus CDmaStream::OnInterrupt() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (state_ != Running || DeviceGone()) return Status::WrongStreamState;
  uint32_t pos = 0;
  if (DrvStatus s = channel_->GetPosition(&pos)) return s;
  const uint32_t n = ringSize_;
  // A position past the ring would never be reached by the walks below.
  if (pos >= n) return Status::BadArgument;
  // Spares ahead of the hardware (not the slot it may be loading next) take
  // waiting buffers. When the hardware went round to the slot just before
  // the last one, every other slot completes below and none lies ahead: a
  // buffer put there would be handed back unfilled, and the walk would
  // reach the slot the hardware is writing.
  if ((pos + 1) % n != lastSlot_) {
    for (uint32_t e = (pos + 2) % n; e != lastSlot_; e = (e + 1) % n) {
      if (ring_[e].state != DmaBufferState::Spare) continue;
      if (!queued_.Pop(&ring_[e])) break;
      channel_->SetBuffer(e, &ring_[e]);
    }
  }
  if (pos == lastSlot_) return Status::Ok;
  // The completion moment, in interrupt time: FetchCompleted turns it into the
  // pin clock's time.
  const uint64_t now = QueryInterruptTime();
  for (uint32_t e = lastSlot_; e != pos; e = (e + 1) % n) {
    DmaBufferDescriptor& slot = ring_[e];
    if (slot.state == DmaBufferState::Armed) {
      DmaBufferDescriptor completed = slot;
      completed.state = DmaBufferState::Completed;
      completed.droppedCount = dropped_;
      completed.completedCount = completed_;
      completed.timeStamp = static_cast<int64_t>(now);
      const bool pushed = done_.Push(completed);
      assert(pushed && "done list sized by SubmitBuffer");
      (void)pushed;
      ++completed_;
    } else if (slot.state == DmaBufferState::Spare) {
      ++dropped_;
    }
    if (!queued_.Pop(&slot)) slot = spare_;
    channel_->SetBuffer(e, &slot);
  }
  lastSlot_ = pos;
  return Status::Ok;
}

DrvStatus CDmaStream::OnDeferred() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (DeviceGone()) HandBackGone();
  if (format_.sink) format_.sink->Notify();
  return Status::Ok;
}

// --- Surprise removal ----------------------------------------------------------------------

void CDmaStream::MarkDeviceGone() {
  if (status_ != Status::Ok) return;
  WriteRelease(&gone_, 1);
  // Unregistered, the stream runs no deferred call: Stop hands back instead.
  dispatcher_->RequestDeferred(this);
}

// In the stream's deferred call, which Stop's unregistering waits for: the
// ring's buffers and the queued ones go back unfilled. The hardware is gone,
// so the channel is left alone (its registers answer nothing).
void CDmaStream::HandBackGone() {
  Synchronised([&] {
    if (state_ == Running || state_ == StartPending) state_ = ResetDone;
    for (uint32_t i = 0; i < ringCount_; ++i) {
      if (ring_[i].state == DmaBufferState::Spare) continue;
      DmaBufferDescriptor d = ring_[i];
      d.state = DmaBufferState::DeviceGone;
      bool pushed = done_.Push(d);
      assert(pushed && "done list sized by SubmitBuffer");
      (void)pushed;
      ring_[i] = spare_;
    }
    DmaBufferDescriptor d;
    while (queued_.Pop(&d)) {
      d.state = DmaBufferState::DeviceGone;
      bool pushed = done_.Push(d);
      assert(pushed && "done list sized by SubmitBuffer");
      (void)pushed;
    }
    return Status::Ok;
  });
}
