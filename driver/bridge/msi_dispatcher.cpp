/*
 * Drives the bridge's MSI unit. The constructor gives every vector the default config and clears
 * all pending and enabled vectors; after that, entries_ maps vector bits to handlers. Isr
 * acknowledges the pending words and bumps a per-entry hit counter before OnInterrupt, and Dpc
 * drains those counters through OnDeferred. Table edits go through Locked so they do not
 * interleave with Isr, while Dpc scans without it and rechecks each entry after calling out.
 */
#include "driver/bridge/msi_dispatcher.h"

#include <type_traits>

#include "driver/os/processor.h"

namespace {
// Each pair splits the vectors: bit n of the low word is vector n (0-31), and bit n of the high
// word is vector 32+n.
constexpr uint32_t kPendingLow = 0xAFC0, kPendingHigh = 0xAFC4;
constexpr uint32_t kAckLow = 0xAFC8, kAckHigh = 0xAFCC;
constexpr uint32_t kEnabledLow = 0xAFD8, kEnabledHigh = 0xAFDC;
constexpr uint32_t kDisableLow = 0xAFE0, kDisableHigh = 0xAFE4;
constexpr uint32_t kEnableLow = 0xAFE8, kEnableHigh = 0xAFEC;
constexpr uint32_t kReset = 0xAFF0, kModuleId = 0xAFFC;
constexpr uint32_t kDefaultConfig = 0x01000000;
constexpr uint32_t kTriggerBits = 0x03000000;
// Set-up could not clear every pending or enabled vector.
constexpr DrvStatus kSetUpLeftVectors = 24;

uint32_t TriggerFor(uint32_t mode) {
  switch (mode) {
    case 0:
      return 0x02000000;
    case 2:
      return 0x03000000;
    default:
      return 0x01000000;
  }
}
}  // namespace

// Without services delay_ stays null, so a missing block or a missing services object both end as
// BadArgument, with SetUp never run.
CMsiDispatcher::CMsiDispatcher(CMsiBlock* block, COsServices* services) : block_(block) {
  if (services) delay_ = services->CreateDelay();
  if (!block_ || !delay_) {
    status_ = Status::BadArgument;
    return;
  }
  pendingLow_ = &block_->At(kPendingLow);
  pendingHigh_ = &block_->At(kPendingHigh);
  ackLow_ = &block_->At(kAckLow);
  ackHigh_ = &block_->At(kAckHigh);
  status_ = Status::Ok;
  // The final status is SetUp's, so a unit that keeps vectors set leaves the dispatcher at 24, and
  // every public call then declines.
  status_ = SetUp();
}

CMsiDispatcher::~CMsiDispatcher() {
  status_ = Status::NotInitialised;
  delete delay_;
  delay_ = nullptr;
}

template <typename F>
void CMsiDispatcher::Locked(F&& f) {
  // The lambda object itself is the context, called back through a pointer to its own type.
  auto routine = [](PVOID context) -> BOOLEAN {
    (*static_cast<std::remove_reference_t<F>*>(context))();
    return TRUE;
  };
  // A sync object without a connected interrupt runs nothing (17): then no
  // ISR can run either, and the edit is made directly.
  if (!interruptSync_ || interruptSync_->Call(routine, &f) == Status::NotInitialised) f();
}

DrvStatus CMsiDispatcher::SetUp() {
  block_->At(kModuleId).Read();
  block_->At(0xA000).Write(0);
  block_->At(0xA004).Write(1);
  for (uint32_t v = 0; v < kVectors; ++v) block_->VectorConfig(v).Write(kDefaultConfig);
  uint32_t enabledLow = block_->At(kEnabledLow).Read(), enabledHigh = block_->At(kEnabledHigh).Read();
  uint32_t pendingLow = block_->At(kPendingLow).Read(), pendingHigh = block_->At(kPendingHigh).Read();
  // Up to two rounds: acknowledge the pending words and disable the enabled words that read
  // nonzero, sleep 5, then read all four again. Anything still set after the second read-back,
  // such as a vector stuck pending, fails set-up.
  for (int round = 0; round < 2; ++round) {
    if (pendingLow) block_->At(kAckLow).Write(pendingLow);
    if (pendingHigh) block_->At(kAckHigh).Write(pendingHigh);
    if (enabledLow) block_->At(kDisableLow).Write(enabledLow);
    if (enabledHigh) block_->At(kDisableHigh).Write(enabledHigh);
    delay_->Sleep(5);
    enabledLow = block_->At(kEnabledLow).Read();
    enabledHigh = block_->At(kEnabledHigh).Read();
    pendingLow = block_->At(kPendingLow).Read();
    pendingHigh = block_->At(kPendingHigh).Read();
    if ((enabledLow | enabledHigh | pendingLow | pendingHigh) == 0) return Status::Ok;
  }
  return kSetUpLeftVectors;
}

DrvStatus CMsiDispatcher::RegisterHandler(uint32_t vector, uint32_t mode, IMsiHandler* handler) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!handler || vector >= kVectors || EntryCount() >= kMaxEntries) return Status::BadArgument;
  // Only GPIO vectors get a trigger, and only bits 24-25 change: mode 0 on vector 40 clears them
  // and sets 0x02000000.
  if (vector >= kFirstGpioVector) {
    CMmioRegister& config = block_->VectorConfig(vector);
    config.Write((config.Read() & ~kTriggerBits) | TriggerFor(mode));
  }
  // Exactly one mask is nonzero: vector 5 gives low 0x20, and vector 40 gives high 1<<8.
  uint32_t maskLow = vector < 32 ? 1u << vector : 0;
  uint32_t maskHigh = vector < 32 ? 0 : 1u << (vector - 32);
  // The entry is filled and its hits zeroed before count_ rises, so an Isr that sees the new count
  // sees a whole entry; enabling comes afterwards for the same reason.
  Locked([&] {
    Entry& e = entries_[EntryCount()];
    WriteRelease(&e.pending, 0);
    e.maskLow = maskLow;
    e.maskHigh = maskHigh;
    e.handler = handler;
    InterlockedIncrement(&count_);
  });
  block_->At(kEnableLow).Write(maskLow);
  block_->At(kEnableHigh).Write(maskHigh);
  return Status::Ok;
}

void CMsiDispatcher::UnregisterHandler(IMsiHandler* handler) {
  if (status_ != Status::Ok || !handler) return;
  UnregisterEntries(handler);
  // A DPC that read the entry before it went may still be running the
  // handler on another processor; once queued deferred calls are flushed the
  // owner may free it. (From inside a DPC, or above PASSIVE_LEVEL, nothing
  // can be waited for.)
  FlushQueuedDeferredCalls();
}

void CMsiDispatcher::UnregisterEntries(IMsiHandler* handler) {
  Locked([&] {
    uint32_t i = 0;
    while (i < EntryCount()) {
      if (entries_[i].handler != handler) {
        ++i;
        continue;
      }
      uint32_t maskLow = entries_[i].maskLow, maskHigh = entries_[i].maskHigh;
      uint32_t n = EntryCount();
      // Later entries shift down one slot with their pending hits, so the first EntryCount slots
      // that Isr and Dpc scan stay dense; the removed entry's hits are dropped, and since i is not
      // advanced, the shifted entry is checked next.
      for (uint32_t j = i; j + 1 < n; ++j) {
        WriteRelease(&entries_[j].pending, ReadAcquire(&entries_[j + 1].pending));
        entries_[j].maskLow = entries_[j + 1].maskLow;
        entries_[j].maskHigh = entries_[j + 1].maskHigh;
        entries_[j].handler = entries_[j + 1].handler;
      }
      entries_[n - 1].handler = nullptr;
      WriteRelease(&entries_[n - 1].pending, 0);
      WriteRelease(&count_, static_cast<LONG>(n - 1));
      // A vector is disabled only when no remaining entry has the same mask, so a second handler
      // on it keeps it enabled.
      bool stillUsed = false;
      for (uint32_t j = 0; j < n - 1; ++j)
        if (entries_[j].maskLow == maskLow && entries_[j].maskHigh == maskHigh) stillUsed = true;
      if (!stillUsed) {
        block_->At(kDisableLow).Write(maskLow);
        block_->At(kDisableHigh).Write(maskHigh);
      }
    }
  });
}

DrvStatus CMsiDispatcher::Isr(uint32_t argument) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (argument != 0) return Status::NotSupported;
  auto poweredDown = [this] {
    uint32_t s = PowerState();
    return s == 2 || s == 3;
  };
  if (poweredDown()) return Status::WrongState;
  uint32_t low = pendingLow_->Read(), high = pendingHigh_->Read();
  // Both words zero is another device's interrupt on the line; both all-ones is what reads give
  // once the card has left the bus.
  if ((low == 0 && high == 0) || (low == 0xFFFFFFFF && high == 0xFFFFFFFF)) return Status::WrongState;
  ackLow_->Write(low);
  ackHigh_->Write(high);
  if (poweredDown()) return Status::WrongState;
  uint32_t n = EntryCount();
  for (uint32_t i = 0; i < n; ++i) {
    Entry& e = entries_[i];
    if ((low & e.maskLow) || (high & e.maskHigh)) {
      // Every entry whose mask overlaps is hit, so two handlers on one vector each get a hit and
      // an OnInterrupt.
      InterlockedIncrement(&e.pending);
      e.handler->OnInterrupt();
    }
  }
  return Status::InterruptHandled;
}

DrvStatus CMsiDispatcher::RequestDeferred(IMsiHandler* handler) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  bool found = false;
  Locked([&] {
    const uint32_t n = EntryCount();
    for (uint32_t i = 0; i < n && !found; ++i) {
      if (entries_[i].handler != handler) continue;
      InterlockedIncrement(&entries_[i].pending);
      found = true;
    }
  });
  return found ? Status::Ok : Status::NotFound;
}

// A compare-exchange loop lowers pending by one, retrying with the value it saw if Isr or
// RequestDeferred changed it meanwhile; it returns false only when it read zero, and then nothing
// is written.
bool CMsiDispatcher::TakeHit(Entry& e) {
  LONG c = ReadAcquire(&e.pending);
  while (c != 0) {
    const LONG seen = InterlockedCompareExchange(&e.pending, c - 1, c);
    if (seen == c) break;
    c = seen;
  }
  return c != 0;
}

DrvStatus CMsiDispatcher::Dpc() {
  if (status_ != Status::Ok) return Status::NotInitialised;
  uint32_t i = 0;
  while (i < EntryCount()) {
    Entry& e = entries_[i];
    IMsiHandler* handler = e.handler;
    if (TakeHit(e)) {
      handler->OnDeferred();
      // The handler may have unregistered itself; then entry i is another one.
      if (e.handler == handler && TakeHit(e)) handler->OnDeferred();
      // Example: if a in entry 0 unregisters itself in OnDeferred, b moves into entry 0; the
      // handler check skips a's second call, and continue re-examines slot 0, so b still runs in
      // this Dpc.
      if (e.handler != handler) continue;
    }
    ++i;
  }
  return Status::Ok;
}

DrvStatus CMsiDispatcher::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return status_;
  uint32_t current = PowerState();
  switch (state) {
    case 0:
    case 3:
      WriteRelease(&powerState_, static_cast<LONG>(state));
      return Status::Ok;
    case 2:
      // Saved from either powered state: the bridge's first suspend comes
      // straight from 0, and restoring unsaved words would disable everything.
      if (current == 0 || current == 1) {
        savedEnableLow_ = block_->At(kEnabledLow).Read();
        savedEnableHigh_ = block_->At(kEnabledHigh).Read();
        for (uint32_t v = 0; v < kVectors; ++v) savedConfig_[v] = block_->VectorConfig(v).Read();
      }
      WriteRelease(&powerState_, 2);
      return Status::Ok;
    case 1: {
      // Only a suspended unit comes back; from any other state nothing
      // happens, the state included.
      if (current != 2) return Status::Ok;
      block_->At(kReset).Write(1);
      for (int i = 0; i < 51; ++i) {
        delay_->Stall(10);
        if (block_->At(kReset).Read() == 0) break;
      }
      block_->At(0xA000).Write(0);
      block_->At(0xA004).Write(1);
      // Configs return first, vectors that went pending while suspended are acknowledged next, and
      // enables are restored last.
      for (uint32_t v = 0; v < kVectors; ++v) block_->VectorConfig(v).Write(savedConfig_[v]);
      uint32_t low = block_->At(kPendingLow).Read(), high = block_->At(kPendingHigh).Read();
      if (low) block_->At(kAckLow).Write(low);
      if (high) block_->At(kAckHigh).Write(high);
      block_->At(kEnableLow).Write(savedEnableLow_);
      block_->At(kEnableHigh).Write(savedEnableHigh_);
      WriteRelease(&powerState_, 1);
      return Status::Ok;
    }
    default:
      return Status::NotSupported;
  }
}
