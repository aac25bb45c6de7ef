#include "driver/decoder/tm_event.h"

#include <atomic>

#include "driver/decoder/hw_int_ctrl_7136.h"
#include "driver/decoder/tmosal.h"
#include "platform/kernel/kernel.h"

namespace {
struct EventContext;
}

// The handle a subscriber gets.
struct tmDecoderEventSubscription {
  uint32_t eventId;
  uint32_t one;  // always 1
  uint32_t row;
  tmDecoderEventCallback callback;
  void* user;
  EventContext* context;
  uint32_t removed;       // no longer in its row
  uint32_t freeByCaller;  // freed by the delivery that still runs it
};

namespace {

constexpr uint32_t kSlots = kDecoderEventSubscribersPerEvent;
constexpr uint32_t kMaxActiveCalls = 32;
enum : uint32_t { kClosed = 1, kOpen = 2 };

struct EventRowShape {
  uint32_t id;
  uint32_t eventClass;
  uint32_t software;
  uint32_t reserved;
  const char* source;
};
constexpr EventRowShape kEventTable[] = {
    {kDecoderEventFieldRateChanged, 1, 0, 0, "6_2ND_FIDT"},
    {kDecoderEventHorizontalLock, 1, 0, 0, "1_2ND_HLCK"},
    {kDecoderEventReadyForCapture, 1, 1, 0, "0_SW"},
    {kDecoderEventSoftware10, 1, 1, 0, "0_SW"},
    {kDecoderEventDdMonitor, 1, 0, 0, "8_DD_MONITOR"},
    {kDecoderEventDdStatus, 1, 0, 0, "9_DD_STATUS"},
    {kDecoderEventSdLockChanged, 1, 0, 0, "5_2ND_HLVLN"},
    {kDecoderEventSdReadyForCapture, 1, 0, 0, "11_2ND_RDCAP"},
    {kDecoderEventHdReadyForCapture, 1, 0, 0, "1_2ND_HD_RDCAP"},
    {kDecoderEventInputChanged, 1, 1, 0, "0_SW"},
    {kDecoderEventIrReceived, 1, 0, 0, "11_IR_IN_IRQ"},
    {kDecoderEventIrTransmitted, 1, 0, 0, "10_IR_OUT_IRQ"},
    {kDecoderEventColourStandard, 1, 0, 0, "9_2ND_COLSTR"},
    {kDecoderEventType3, 1, 0, 0, "8_2ND_TYPE3"},
    {kDecoderEventSearchTimer, 1, 1, 0, "0_SW"},
};
constexpr uint32_t kRows = sizeof kEventTable / sizeof kEventTable[0];

struct EventRow {
  hwIntCtrl7136Source* source;  // hardware rows
  hwIntCtrl7136HandlerRecord handler;
  EventContext* context;
  uint32_t index;
  uint32_t mask;  // occupied slots
  tmDecoderEventSubscription* slots[kSlots];
};

// A delivery under way: HandleEvent on a thread (record null) or one
// callback of a record.
struct ActiveCall {
  PKTHREAD thread;
  tmDecoderEventSubscription* record;
};

struct EventContext {
  tmRegAccessCInterface* access;
  hwIntCtrl7136* controller;
  EventRow rows[kRows];
  uint32_t state;
  int32_t power;
  // Guards the rows' slots and masks, the sources' enabling and the active
  // calls. Held only briefly: never across a callback.
  KSPIN_LOCK lock;
  KEVENT callEnded;
  ActiveCall active[kMaxActiveCalls];
};

std::atomic<uint32_t> g_contexts{0};

bool Hardware(const EventRow& row) {
  return !kEventTable[row.index].software;
}

EventContext* Context(tmDecoderEventCInterface* self) {
  return self ? static_cast<EventContext*>(self->privateData) : nullptr;
}

class Locked {
 public:
  explicit Locked(EventContext* c) : c_(c) { KeAcquireSpinLock(&c_->lock, &old_); }
  ~Locked() { KeReleaseSpinLock(&c_->lock, old_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  KIRQL Previous() const { return old_; }

 private:
  EventContext* c_;
  KIRQL old_;
};

// --- Active calls (context lock held) ----------------------------------------------

int BeginCall(EventContext* c, tmDecoderEventSubscription* record) {
  for (uint32_t i = 0; i < kMaxActiveCalls; ++i) {
    if (!c->active[i].thread) {
      c->active[i] = {KeGetCurrentThread(), record};
      return int(i);
    }
  }
  return -1;
}

bool Referenced(EventContext* c, const tmDecoderEventSubscription* record) {
  for (const ActiveCall& call : c->active)
    if (call.thread && call.record == record) return true;
  return false;
}

bool ThisThreadDelivers(EventContext* c) {
  PKTHREAD self = KeGetCurrentThread();
  for (const ActiveCall& call : c->active)
    if (call.thread == self) return true;
  return false;
}

bool AnyCall(EventContext* c) {
  for (const ActiveCall& call : c->active)
    if (call.thread) return true;
  return false;
}

// Ends a call; a removed record that nobody runs any more and whose remover
// did not wait for it is freed here.
void EndCall(EventContext* c, int index) {
  tmDecoderEventSubscription* orphan = nullptr;
  {
    Locked guard(c);
    tmDecoderEventSubscription* record = c->active[index].record;
    c->active[index] = {};
    if (record && record->removed && record->freeByCaller && !Referenced(c, record)) orphan = record;
    KeSetEvent(&c->callEnded, 0, FALSE);
  }
  PoolFree(orphan);
}

// Waits (below DISPATCH_LEVEL only) until `done` holds under the lock.
template <typename Done>
void WaitFor(EventContext* c, Done done) {
  for (;;) {
    {
      Locked guard(c);
      if (done()) return;
      KeClearEvent(&c->callEnded);
    }
    KeWaitForSingleObject(&c->callEnded, Executive, KernelMode, FALSE, nullptr);
  }
}

// Takes a removed record out of use: freed now, after the calls that still
// run it (waiting for them when this thread may wait and is not delivering
// itself), or by the last of those calls.
void Retire(EventContext* c, tmDecoderEventSubscription* record, bool referenced, bool mayWait) {
  if (!referenced) {
    PoolFree(record);
    return;
  }
  if (!mayWait) return;  // marked freeByCaller under the lock
  WaitFor(c, [&] { return !Referenced(c, record); });
  PoolFree(record);
}

// --- Delivery ---------------------------------------------------------------------

void NotifyRow(EventRow* row) {
  EventContext* c = row->context;
  if (Hardware(*row) && row->source) hwIntCtrl7136_Acknowledge(row->source);
  for (uint32_t i = 0; i < kSlots; ++i) {
    tmDecoderEventSubscription* record = nullptr;
    int call = -1;
    {
      Locked guard(c);
      if (row->mask & (1u << i)) record = row->slots[i];
      if (record) call = BeginCall(c, record);
    }
    if (call < 0) continue;
    record->callback(record->eventId, record->user, uint8_t(kDecoderEventClass), record);
    EndCall(c, call);
  }
}

void NotifyHandler(void* user) {
  NotifyRow(static_cast<EventRow*>(user));
}

EventRow* FindRow(EventContext* c, uint32_t id) {
  for (EventRow& row : c->rows)
    if (kEventTable[row.index].id == id) return &row;
  return nullptr;
}

tmErrorCode_t ClaimSource(EventContext* c, EventRow& row, uint32_t enable) {
  tmErrorCode_t result = hwIntCtrl7136_FindSource(kEventTable[row.index].source, c->controller, &row.source);
  if (result != TmStatus::Ok) {
    row.source = nullptr;
    return result;
  }
  row.handler = {NotifyHandler, &row, enable};
  return hwIntCtrl7136_Configure(row.source, &row.handler);
}

// --- Entries ----------------------------------------------------------------------

// Empties every row of an open table (closing it too when `close`): each
// record is freed now or by the delivery that still runs it, and deliveries
// under way end before this returns (when this thread may wait). False when
// the table is not open.
bool DropSubscriptions(EventContext* c, bool close) {
  tmDecoderEventSubscription* freeNow[kRows * kSlots] = {};
  uint32_t count = 0;
  bool mayWait;
  {
    Locked guard(c);
    if (c->state != kOpen) return false;
    if (close) c->state = kClosed;
    mayWait = guard.Previous() < DISPATCH_LEVEL && !ThisThreadDelivers(c);
    for (EventRow& row : c->rows) {
      for (uint32_t i = 0; i < kSlots; ++i) {
        tmDecoderEventSubscription* record = row.slots[i];
        if (!record) continue;
        row.slots[i] = nullptr;
        record->removed = 1;
        if (Referenced(c, record))
          record->freeByCaller = 1;  // the delivery running it frees it
        else
          freeNow[count++] = record;
      }
      row.mask = 0;
    }
  }
  for (uint32_t i = 0; i < count; ++i) PoolFree(freeNow[i]);
  if (mayWait) WaitFor(c, [&] { return !AnyCall(c); });
  return true;
}

tmErrorCode_t EventClose(tmDecoderEventCInterface* self);

tmErrorCode_t EventOpen(tmDecoderEventCInterface* self, tmDecoderInterfaces* interfaces) {
  if (!self || !interfaces) return TmStatus::NullTable;
  EventContext* c = Context(self);
  if (!c) return TmStatus::NotInitialised;
  // An open table opened again starts over: the subscriptions in place are
  // dropped (their handles are unknown from here on) and every source is
  // claimed afresh, disabled.
  if (c->state == kOpen) DropSubscriptions(c, false);
  tmDeviceCInterface* device = interfaces->Device;
  if (!device || !device->GetRegAccess) return TmStatus::NullPointer;
  tmErrorCode_t result = device->GetRegAccess(device, &c->access);
  if (result != TmStatus::Ok) return result;
  // Every open starts from a fresh controller: its first configuration
  // clears the chip's enables and whatever is pending.
  if (c->controller) {
    hwIntCtrl7136_Reset(c->controller);
    c->controller->access = c->access;
  } else {
    result = hwIntCtrl7136_Create(&c->controller, c->access);
    if (result != TmStatus::Ok) return result;
  }
  for (uint32_t r = 0; r < kRows; ++r) {
    EventRow& row = c->rows[r];
    row = {};
    row.context = c;
    row.index = r;
  }
  for (EventRow& row : c->rows) {
    if (!Hardware(row)) continue;
    result = ClaimSource(c, row, 0);
    if (result != TmStatus::Ok) break;
  }
  interfaces->Event = self;
  {
    Locked guard(c);
    c->state = kOpen;  // also after a failure, so that Close releases what was claimed
  }
  return result;
}

tmErrorCode_t EventClose(tmDecoderEventCInterface* self) {
  if (!self) return TmStatus::NullTable;
  EventContext* c = Context(self);
  if (!c) return TmStatus::NotInitialised;
  if (!DropSubscriptions(c, true)) return TmStatus::NotInitialised;  // its sources are released already
  Locked guard(c);
  // In row order; a hardware row that holds no source (an open that failed
  // before it) fails like a release.
  for (EventRow& row : c->rows) {
    if (!Hardware(row)) continue;
    if (!row.source) return TmStatus::NotInitialised;
    tmErrorCode_t result = hwIntCtrl7136_Release(row.source);
    row.source = nullptr;
    if (result != TmStatus::Ok) return TmStatus::NotInitialised;
  }
  return TmStatus::Ok;
}

tmErrorCode_t EventDeInit(tmDecoderEventCInterface* self) {
  if (!self) return TmStatus::NullTable;
  EventContext* c = Context(self);
  if (!c) return TmStatus::NotInitialised;
  if (c->state == kOpen) EventClose(self);
  if (c->controller) hwIntCtrl7136_Destroy(c->controller);
  PoolFree(c);
  self->privateData = nullptr;
  g_contexts.fetch_sub(1, std::memory_order_relaxed);
  return TmStatus::Ok;
}

tmErrorCode_t EventGetPowerState(tmDecoderEventCInterface* self, int32_t* state) {
  EventContext* c = Context(self);
  if (!self || !state) return TmStatus::BadArgument;
  if (!c || c->state != kOpen) return TmStatus::NotInitialised;
  *state = c->power;
  return TmStatus::Ok;
}

tmErrorCode_t EventSetPowerState(tmDecoderEventCInterface* self, int32_t state) {
  if (!self) return TmStatus::BadArgument;
  EventContext* c = Context(self);
  if (!c || c->state != kOpen) return TmStatus::NotInitialised;
  if (state == c->power) return TmStatus::Ok;
  if (state == 0) {
    // The chip may have lost its enables: claim every source again and
    // enable those with subscribers.
    Locked guard(c);
    bool failed = false;
    for (EventRow& row : c->rows) {
      if (!Hardware(row)) continue;
      if (!row.source || hwIntCtrl7136_Release(row.source) != TmStatus::Ok) failed = true;
      row.source = nullptr;
    }
    for (EventRow& row : c->rows) {
      if (Hardware(row) && ClaimSource(c, row, row.mask != 0) != TmStatus::Ok) failed = true;
    }
    if (failed) return TmStatus::PowerChangeFailed;
    c->power = 0;
  } else if (state >= 1 && state <= 3) {
    c->power = state;
  }
  return TmStatus::Ok;
}

tmErrorCode_t EventSubscribe(tmDecoderEventCInterface* self, tmDecoderEventSubscription** out, uint32_t id,
                             tmDecoderEventCallback callback, void* user) {
  if (!self) return TmStatus::NullTable;
  if (!out || !callback) return TmStatus::BadArgument;
  if (id > kDecoderEventMaxSubscribable) return TmStatus::NotSupported;
  EventContext* c = Context(self);
  if (!c || c->state != kOpen) return TmStatus::NotInitialised;
  tmDecoderEventSubscription* record = nullptr;
  if (tmosalMemGet(reinterpret_cast<void**>(&record), sizeof *record) != TmStatus::Ok)
    return TmStatus::NoMemory;
  EventRow* row = FindRow(c, id);
  if (!row) {
    PoolFree(record);
    return TmStatus::NotSupported;
  }
  // Complete before anyone can see it.
  *record = {id, 1, row->index, callback, user, c, 0, 0};
  tmErrorCode_t refusal = TmStatus::Ok;
  {
    Locked guard(c);
    uint32_t slot = 0;
    while (slot < kSlots && (row->mask & (1u << slot))) ++slot;
    if (c->state != kOpen) {
      refusal = TmStatus::NotInitialised;
    } else if (slot == kSlots) {
      refusal = TmStatus::NoMemory;
    } else {
      if (Hardware(*row) && row->mask == 0 && row->source) {
        row->handler.enable = 1;
        hwIntCtrl7136_Configure(row->source, &row->handler);  // does not stop the subscription
      }
      row->slots[slot] = record;
      row->mask |= 1u << slot;
    }
  }
  if (refusal != TmStatus::Ok) {
    PoolFree(record);
    return refusal;
  }
  *out = record;
  return TmStatus::Ok;
}

tmErrorCode_t EventUnsubscribe(tmDecoderEventCInterface* self, tmDecoderEventSubscription* handle) {
  if (!self) return TmStatus::BadArgument;
  EventContext* c = Context(self);
  if (!c || c->state != kOpen) return TmStatus::NotInitialised;
  if (!handle) return TmStatus::BadArgument;
  bool referenced, mayWait;
  {
    Locked guard(c);
    // Found by its address only: a stale handle is never looked into.
    EventRow* row = nullptr;
    uint32_t slot = 0;
    for (EventRow& r : c->rows) {
      for (uint32_t i = 0; i < kSlots && !row; ++i) {
        if (r.slots[i] == handle) {
          row = &r;
          slot = i;
        }
      }
      if (row) break;
    }
    if (!row) return TmStatus::BadArgument;
    row->slots[slot] = nullptr;
    row->mask &= ~(1u << slot);
    handle->removed = 1;
    if (Hardware(*row) && row->mask == 0 && row->source) {
      row->handler.enable = 0;
      hwIntCtrl7136_Configure(row->source, &row->handler);
    }
    referenced = Referenced(c, handle);
    mayWait = guard.Previous() < DISPATCH_LEVEL && !ThisThreadDelivers(c);
    if (referenced && !mayWait) handle->freeByCaller = 1;
  }
  Retire(c, handle, referenced, mayWait);
  return TmStatus::Ok;
}

tmErrorCode_t EventHandleEvent(tmDecoderEventCInterface* self, int32_t eventId) {
  if (!self) return TmStatus::NullTable;
  EventContext* c = Context(self);
  if (!c || c->state != kOpen) return TmStatus::NotInitialised;
  uint32_t id = uint32_t(eventId);
  if (id > kDecoderEventHighestId) return TmStatus::BadArgument;
  EventRow* row = nullptr;
  if (id != uint32_t(kDecoderEventServiceChip)) {
    row = FindRow(c, id);
    if (!row) return TmStatus::BadArgument;
  }
  int call;
  {
    Locked guard(c);
    if (c->state != kOpen) return TmStatus::NotInitialised;
    call = BeginCall(c, nullptr);
  }
  if (call < 0) return TmStatus::Ok;  // deliveries nested beyond any real use
  if (row)
    NotifyRow(row);
  else
    hwIntCtrl7136_Dispatch(c->controller);  // a failed status read only skips this interrupt
  EndCall(c, call);
  return TmStatus::Ok;
}
}  // namespace

tmErrorCode_t tmDecoderHalCst_InterruptInit(tmDecoderEventCInterface* table, const void* configuration) {
  (void)configuration;
  if (!table) return TmStatus::NullTable;
  EventContext* c = nullptr;
  if (tmosalMemGet(reinterpret_cast<void**>(&c), sizeof *c) != TmStatus::Ok) return TmStatus::NoMemory;
  KeInitializeSpinLock(&c->lock);
  KeInitializeEvent(&c->callEnded, NotificationEvent, FALSE);
  c->state = kClosed;
  c->power = 0;
  table->DeInit = EventDeInit;
  table->Open = EventOpen;
  table->Close = EventClose;
  table->GetPowerState = EventGetPowerState;
  table->SetPowerState = EventSetPowerState;
  table->Subscribe = EventSubscribe;
  table->Unsubscribe = EventUnsubscribe;
  table->HandleEvent = EventHandleEvent;
  table->privateData = c;
  g_contexts.fetch_add(1, std::memory_order_relaxed);
  return TmStatus::Ok;
}

uint32_t tmDecoderHalCst_EventContexts() {
  return g_contexts.load(std::memory_order_relaxed);
}
