/*
 * Drives the infrared remote-control receiver and transmitter of each decoder through a function
 * table. Init takes a free registry slot, allocates the instance record and fills the table. Open
 * gets register access from the device interface and opens the hardware receiver and transmitter.
 * Setup programs both units with one protocol and subscribes to the receive and transmit-done
 * events, whose handlers parse frames and call the client's callbacks. Stop undoes Setup, Close
 * stops and drops the device interfaces, and DeInit refuses a set-up table, then closes the
 * hardware and frees the record. Every entry first checks that its table is in the registry.
 */
#include "driver/decoder/tm_rc.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "driver/decoder/hw_rc_receiver_7136.h"
#include "driver/decoder/hw_rc_transmitter_7136.h"
#include "driver/decoder/saa7136_placeholder_data.h"
#include "driver/decoder/tm_clock.h"
#include "driver/decoder/tm_device.h"
#include "driver/decoder/tmosal.h"
#include "driver/os/debug_print.h"
#include "driver/os/pool.h"

namespace R = tmRcStatus;

namespace {
const DebugModuleCell kModule{"tmDecoderHalCstRC"};
constexpr uint32_t kTrace = 0x8000;

// Bit of receiveFlags that lets ReceiveEvent pass decoded keys to the receive callback. Without
// it, frames are still read and the receiver is still re-armed.
constexpr uint32_t kReportKeys = 0x1;        // receive flags bit 0
// The transmitMode value for which TransmitDoneEvent calls the transmit callback; in other modes
// it only clears busy.
constexpr uint32_t kReportTransmitDone = 2;  // transmit mode
// An NEC key held down is reported on every third repeat frame, not on each one.
constexpr uint32_t kRepeatsPerReport = 3;

const uint16_t kReceiveProtocols[] = {kRcProtocolRc5, kRcProtocolRc6Mode0, kRcProtocolRc6Mode6Long,
                                      kRcProtocolNec};
// Only what Transmit accepts and can build.
const uint16_t kTransmitProtocols[] = {kRcProtocolRc5, kRcProtocolRc6Mode0, kRcProtocolRc6Mode6Long};
// Copied unchanged into both capability records by FillCapabilities.
constexpr uint32_t kCapabilityWords[5] = {40, 1, 3, 1, 15};

// Per-table state, allocated by Init and freed by DeInit. instance is also the registry slot and
// the unit number passed to every receiver and transmitter call.
struct RcInstance {
  tmDecoderRcCInterface* table;
  tmRegAccessCInterface* access;
  tmDecoderInterfaces* interfaces;
  uint32_t chipVariant;
  uint8_t receiverClock, transmitterClock;
  uint32_t instance;
  // Set by Open and cleared by Close. setUp is set only once Setup holds both event subscriptions,
  // and Stop clears it.
  uint32_t open;
  uint32_t setUp;
  int32_t powerState;
  // Copy of the last code given to Transmit; it is passed to the transmit-done callback.
  tmDecoderHalCstRC_KeyData lastCode;
  tmDecoderEventSubscription* transmitSubscription;
  uint16_t transmitProtocol;
  // Set by Transmit and cleared by TransmitDoneEvent, by Stop, or by a failed hardware transmit.
  volatile uint32_t busy;
  uint32_t transmitMode;
  tmDecoderHalCstRC_Callback transmitCallback;
  void* transmitContext;
  uint32_t transmitEnabled;
  uint16_t receiveProtocol;
  uint32_t receiveFlags;
  tmDecoderEventSubscription* receiveSubscription;
  // Records whether Setup left the receiver enabled, so Stop knows to disable it.
  uint32_t receiving;
  tmDecoderHalCstRC_Callback receiveCallback;
  void* receiveContext;
  // The record passed to the receive callback. Fields that a frame does not carry keep the values
  // earlier keys left.
  tmDecoderHalCstRC_KeyData key;
  // Address and command of the last full frame, reused for NEC repeat frames.
  uint32_t lastAddress, lastCommand;
  // Receiver enable read on entering power state 3, and restored on returning to 0.
  uint32_t savedEnable;
  tmDecoderHalCstRC_Capabilities receiverCaps, transmitterCaps;
};

// One slot per decoder instance. A non-null entry is a registered table, and Init takes the lowest
// empty slot.
tmDecoderRcCInterface* g_registry[kDecoderInstances];
// NEC repeat frames since the last report: one count for every table (the
// interrupt workers of two cards may both count).
std::atomic<uint32_t> g_repeats{0};

// A linear scan of all slots. A null table is rejected up front because empty slots are also null.
bool Registered(tmDecoderRcCInterface* table) {
  if (!table) return false;
  for (tmDecoderRcCInterface* t : g_registry)
    if (t == table) return true;
  return false;
}

// 0 with the instance; 0x84006 for a table not registered, 0x84028 for a
// missing private record.
tmErrorCode_t Lookup(tmDecoderRcCInterface* table, RcInstance** out) {
  if (!Registered(table)) return R::NotRegistered;
  *out = static_cast<RcInstance*>(table->privateData);
  return *out ? TmStatus::Ok : R::NullPointer;
}

tmErrorCode_t LookupOpen(tmDecoderRcCInterface* table, RcInstance** out) {
  if (tmErrorCode_t r = Lookup(table, out); r != TmStatus::Ok) return r;
  return (*out)->open ? TmStatus::Ok : R::NotOpen;
}

tmDecoderEventCInterface* Events(RcInstance* rc) {
  return rc->interfaces ? rc->interfaces->Event : nullptr;
}

// Runs on the IR-received event with the table as user data. An unregistered or closed table
// returns here, and then the receiver is not re-armed.
void ReceiveEvent(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
  auto* table = static_cast<tmDecoderRcCInterface*>(user);
  RcInstance* rc = nullptr;
  if (LookupOpen(table, &rc) != TmStatus::Ok) return;
  uint8_t buffer[kRcReceiveBufferBytes] = {};
  // A failed read or an unknown protocol skips decoding and reporting, but the receiver is still
  // re-armed below.
  tmErrorCode_t result = tmhwRCReceiver7136_Read(rc->instance, buffer);
  tmDecoderHalCstRC_KeyData key{};
  bool repeat = false;
  if (result == TmStatus::Ok) {
    switch (rc->receiveProtocol) {
      case kRcProtocolRc5:
        result = parseRC5(buffer, &key);
        break;
      case kRcProtocolRc6Mode0:
      case kRcProtocolRc6Mode6Short:
      case kRcProtocolRc6Mode6Long:
        result = parseRC6(buffer, &key);
        break;
      case kRcProtocolNec:
        result = parseNEC(buffer, &key, &repeat);
        break;
      default:
        result = tmhwRcStatus::RxBadArgument;
        break;
    }
  }
  if (result == TmStatus::Ok && (rc->receiveFlags & kReportKeys)) {
    bool report = true;
    if (rc->receiveProtocol == kRcProtocolNec) {
      DebugPrint(&kModule, kTrace, "tmDecoderHalCstRC_RxEvHandler(): Protocol type NEC: 0x%dx\n",
                 rc->receiveProtocol);
    } else if (rc->receiveProtocol < kRcProtocolRc5 || rc->receiveProtocol > kRcProtocolRc6Mode6Long) {
      DebugPrint(&kModule, kTrace, "tmDecoderHalCstRC_RxEvHandler(): Protocol type unknown: 0x%dx\n",
                 rc->receiveProtocol);
    }
    if (repeat) {
      key.address = rc->lastAddress;
      key.command = rc->lastCommand;
      // fetch_add returns the old count. Repeats 1 and 2 are dropped; the third gives 3, is
      // reported, and resets the count to 0.
      report = g_repeats.fetch_add(1, std::memory_order_relaxed) + 1 == kRepeatsPerReport;
      if (report) g_repeats.store(0, std::memory_order_relaxed);
    } else {
      rc->lastAddress = key.address;
      rc->lastCommand = key.command;
      // A new key restarts the repeat count for every table, since the counter is shared.
      g_repeats.store(0, std::memory_order_relaxed);
    }
    // The parser names the RC6 variant; the other protocols are the
    // receiver's. The record keeps what earlier keys left in the extras a
    // frame does not carry: RC5 and RC6 give extra 1, RC6 also extra 2
    // (mode-0 keys keep their address there), NEC neither.
    bool rc6 = rc->receiveProtocol >= kRcProtocolRc6Mode0 && rc->receiveProtocol <= kRcProtocolRc6Mode6Long;
    if (!rc6) key.protocol = rc->receiveProtocol;
    // Example: an NEC key leaves extra1 and extra2 as the last RC5 or RC6 key set them.
    if (key.protocol >= kRcProtocolRc5 && key.protocol <= kRcProtocolRc6Mode6Long)
      rc->key.extra1 = key.extra1;
    if (rc6) rc->key.extra2 = key.extra2;
    rc->key.protocol = key.protocol;
    rc->key.address = key.address;
    rc->key.command = key.command;
    // The callback gets the stored record, not the local key, so it sees the merged extras. A
    // dropped repeat still updates the record.
    if (report && rc->receiveCallback) rc->receiveCallback(kRcEventKeyReceived, &rc->key, rc->receiveContext);
  }
  // Armed again after every frame, good or bad.
  tmhwRCReceiver7136_Enable(rc->instance, 1);
}

// busy is cleared only after the callback, so a Transmit made from inside the callback is refused
// as Busy.
void TransmitDoneEvent(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
  auto* table = static_cast<tmDecoderRcCInterface*>(user);
  RcInstance* rc = nullptr;
  if (LookupOpen(table, &rc) != TmStatus::Ok) return;
  if (rc->transmitMode == kReportTransmitDone && rc->transmitCallback)
    rc->transmitCallback(kRcEventTransmitDone, &rc->lastCode, rc->transmitContext);
  rc->busy = 0;
}

// --- Entries -------------------------------------------------------------------

uint32_t Stop(tmDecoderRcCInterface* self) {
  // Requires an open table. A table that is open but was never set up passes straight through and
  // only has its fields reset.
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = LookupOpen(self, &rc); r != TmStatus::Ok) return r;
  // What Setup subscribed goes, whatever the flags say. A failure ends Stop
  // at once: the table stays set up (DeInit refuses it) with what is left,
  // and a later Stop takes up from there.
  tmDecoderEventCInterface* events = Events(rc);
  // With no event interface, the subscription is dropped without being unsubscribed.
  if (rc->receiveSubscription) {
    if (events)
      if (tmErrorCode_t r = events->Unsubscribe(events, rc->receiveSubscription); r != TmStatus::Ok) return r;
    rc->receiveSubscription = nullptr;
  }
  if (rc->receiving) {
    if (tmErrorCode_t r = tmhwRCReceiver7136_Enable(rc->instance, 0); r != TmStatus::Ok) return r;
    rc->receiving = 0;
  }
  // The receive fields are reset before the transmit subscription is removed, so a failure there
  // leaves the receive side already cleared.
  rc->receiveFlags = 0;
  rc->receiveCallback = nullptr;
  rc->receiveContext = nullptr;
  rc->receiveProtocol = 0;
  if (rc->transmitSubscription) {
    if (events)
      if (tmErrorCode_t r = events->Unsubscribe(events, rc->transmitSubscription); r != TmStatus::Ok)
        return r;
    rc->transmitSubscription = nullptr;
  }
  rc->transmitEnabled = 0;
  rc->busy = 0;
  rc->transmitMode = 0;
  rc->transmitCallback = nullptr;
  rc->transmitContext = nullptr;
  rc->transmitProtocol = 0;
  rc->setUp = 0;
  return TmStatus::Ok;
}

// Checks run in this order: registered, setup present, open, both callbacks. So a null setup on a
// closed table gives NullPointer, not NotOpen.
uint32_t Setup(tmDecoderRcCInterface* self, const tmDecoderHalCstRC_SetupData* setup) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = Lookup(self, &rc); r != TmStatus::Ok) return r;
  if (!setup) return R::NullPointer;
  if (!rc->open) return R::NotOpen;
  if (!setup->receiveCallback || !setup->transmitCallback) return R::NullPointer;
  // A second Setup replaces the first.
  if (rc->setUp) {
    if (tmErrorCode_t r = Stop(self); r != TmStatus::Ok) return r;
  }
  // One protocol serves both the receiver and the transmitter.
  rc->receiveProtocol = setup->protocol;
  rc->receiveCallback = setup->receiveCallback;
  rc->receiveFlags = setup->receiveEnable;
  rc->receiveContext = setup->receiveContext;
  // An enable of 0 still writes the receiver, leaving it disabled.
  if (tmErrorCode_t r = tmhwRCReceiver7136_Setup(rc->instance, setup->protocol); r != TmStatus::Ok) return r;
  // A receiver that could not be armed is no set-up receiver: no frame would
  // ever raise the event that arms it again.
  if (tmErrorCode_t r = tmhwRCReceiver7136_Enable(rc->instance, setup->receiveEnable ? 1 : 0);
      r != TmStatus::Ok)
    return r;
  rc->receiving = setup->receiveEnable ? 1 : 0;

  rc->transmitProtocol = setup->protocol;
  rc->transmitCallback = setup->transmitCallback;
  rc->transmitMode = setup->transmitMode;
  rc->transmitContext = setup->transmitContext;
  // The transmitter is reprogrammed only when its current protocol differs. A failure there leaves
  // transmitProtocol at 0.
  if (tmhwRCTransmitter7136_Protocol(rc->instance) != setup->protocol) {
    tmErrorCode_t r = tmhwRCTransmitter7136_Setup(rc->instance, setup->protocol);
    if (r != TmStatus::Ok) {
      rc->transmitProtocol = 0;
      return r;
    }
  }
  // While transmitMode is 0, Transmit refuses with TransmitDisabled.
  rc->transmitEnabled = setup->transmitMode ? 1 : 0;

  tmDecoderEventCInterface* events = Events(rc);
  // Without an event interface, Setup fails here after both units have already been programmed,
  // and setUp stays 0.
  if (!events || !events->Subscribe) return R::NullPointer;
  if (tmErrorCode_t r =
          events->Subscribe(events, &rc->receiveSubscription, kDecoderEventIrReceived, ReceiveEvent, self);
      r != TmStatus::Ok) {
    rc->receiveSubscription = nullptr;
    return r;
  }
  if (tmErrorCode_t r = events->Subscribe(events, &rc->transmitSubscription, kDecoderEventIrTransmitted,
                                          TransmitDoneEvent, self);
      r != TmStatus::Ok) {
    rc->transmitSubscription = nullptr;
    // The receive subscription is rolled back so that a failed Setup holds neither subscription.
    // The result of this unsubscribe is ignored.
    events->Unsubscribe(events, rc->receiveSubscription);
    rc->receiveSubscription = nullptr;
    return r;
  }
  rc->setUp = 1;
  return TmStatus::Ok;
}

// Checks run in this order: registered, code present, protocol within the RC5 to RC6 mode-6-long
// range, open, transmit enabled, not busy.
uint32_t Transmit(tmDecoderRcCInterface* self, const tmDecoderHalCstRC_KeyData* code) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = Lookup(self, &rc); r != TmStatus::Ok) return r;
  if (!code) return R::NullPointer;
  if (code->protocol < kRcProtocolRc5 || code->protocol > kRcProtocolRc6Mode6Long)
    return R::UnsupportedProtocol;
  if (!rc->open) return R::NotOpen;
  if (!rc->transmitEnabled) return R::TransmitDisabled;
  if (rc->busy) return R::Busy;
  // busy is set before the hardware call, so the done event from this transmission finds it set
  // and clears it. A second Transmit in the meantime gets Busy.
  rc->lastCode = *code;
  rc->busy = 1;
  tmErrorCode_t r = tmhwRCTransmitter7136_Transmit(rc->instance, code);
  // Nothing went out: no completion will clear the flag.
  if (r != TmStatus::Ok) rc->busy = 0;
  return r;
}

// The returned pointers point into the instance record. They stay valid until DeInit frees it, and
// each Open refills them.
uint32_t GetCapabilities(tmDecoderRcCInterface* self, const tmDecoderHalCstRC_Capabilities** receiver,
                         const tmDecoderHalCstRC_Capabilities** transmitter) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = Lookup(self, &rc); r != TmStatus::Ok) return r;
  if (!receiver || !transmitter) return R::NullPointer;
  if (!rc->open) return R::NotOpen;
  *receiver = &rc->receiverCaps;
  *transmitter = &rc->transmitterCaps;
  return TmStatus::Ok;
}

void FillCapabilities(tmDecoderHalCstRC_Capabilities* caps, const uint16_t* protocols, uint16_t count) {
  // Both records share the same five words and differ only in their protocol lists.
  std::memcpy(caps->words, kCapabilityWords, sizeof caps->words);
  caps->reserved = 0;
  caps->protocolCount = count;
  caps->protocols = protocols;
}

// A second Open is refused. access and interfaces are stored only after both hardware units have
// opened.
uint32_t Open(tmDecoderRcCInterface* self, tmDecoderInterfaces* interfaces) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = Lookup(self, &rc); r != TmStatus::Ok) return r;
  if (!interfaces || !interfaces->Device || !interfaces->Device->GetRegAccess) return R::NullPointer;
  if (rc->open) return R::AlreadyOpen;
  tmDeviceCInterface* device = interfaces->Device;
  tmRegAccessCInterface* access = nullptr;
  if (tmErrorCode_t r = device->GetRegAccess(device, &access); r != TmStatus::Ok) return r;
  if (!access) return R::NullPointer;
  tmDecoderHalCst_DeviceInfo info{};
  // Falls back to the variant given to Init when the device cannot report its information.
  uint32_t variant =
      tmDecoderHalCst_DeviceGetInfo(device, &info) == TmStatus::Ok ? info.clockVariant : rc->chipVariant;
  // The IR unit counts from the device's reference clock.
  uint32_t reference = saa7136_placeholder::IrReferenceHz(variant);
  if (tmErrorCode_t r = tmhwRCReceiver7136_Open(rc->instance, access, reference, rc->receiverClock);
      r != TmStatus::Ok)
    return r;
  if (tmErrorCode_t r = tmhwRCTransmitter7136_Open(rc->instance, access, reference, rc->transmitterClock);
      r != TmStatus::Ok)
    return r;
  FillCapabilities(&rc->receiverCaps, kReceiveProtocols, uint16_t(std::size(kReceiveProtocols)));
  FillCapabilities(&rc->transmitterCaps, kTransmitProtocols, uint16_t(std::size(kTransmitProtocols)));
  rc->access = access;
  rc->interfaces = interfaces;
  // The power state stays as it is: 0 from Init, 3 after a Close.
  rc->open = 1;
  return TmStatus::Ok;
}

uint32_t Close(tmDecoderRcCInterface* self) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = LookupOpen(self, &rc); r != TmStatus::Ok) return r;
  // A failed Stop leaves the table open, so Close can be retried.
  if (tmErrorCode_t r = Stop(self); r != TmStatus::Ok) return r;
  rc->interfaces = nullptr;
  rc->access = nullptr;
  rc->open = 0;
  // Close sets power state 3, which the next Open keeps.
  rc->powerState = 3;
  return TmStatus::Ok;
}

uint32_t DeInit(tmDecoderRcCInterface* self) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = Lookup(self, &rc); r != TmStatus::Ok) return r;
  // An open table that is not set up is freed without Close; only a set-up table is refused.
  if (rc->setUp) return R::Busy;
  tmhwRCReceiver7136_Close(rc->instance);
  tmhwRCTransmitter7136_Close(rc->instance);
  // Once the slot and privateData are cleared, later calls on this table return NotRegistered.
  g_registry[rc->instance] = nullptr;
  self->privateData = nullptr;
  PoolFree(rc);
  return TmStatus::Ok;
}

uint32_t GetPowerState(tmDecoderRcCInterface* self, int32_t* state) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = Lookup(self, &rc); r != TmStatus::Ok) return r;
  if (!state) return R::NullPointer;
  if (!rc->open) return R::NotOpen;
  *state = rc->powerState;
  return TmStatus::Ok;
}

uint32_t SetPowerState(tmDecoderRcCInterface* self, int32_t state) {
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = LookupOpen(self, &rc); r != TmStatus::Ok) return r;
  // Before Setup, or when the requested state is the current one, any value returns Ok and nothing
  // changes, even a value outside 0 to 3.
  if (state == rc->powerState || !rc->setUp) return TmStatus::Ok;
  if (state < 0 || state > 3) return R::BadPowerState;
  // States 1 and 2 are accepted but neither recorded nor applied.
  if (state == 1 || state == 2) return TmStatus::Ok;
  // Entering state 3 only records the receiver's enable and the new state; no unit is reprogrammed
  // here.
  if (state == 3) {
    uint32_t enabled = 0;
    if (tmhwRCReceiver7136_GetEnable(rc->instance, &enabled) != TmStatus::Ok)
      return tmhwRcStatus::RxReadFailed;
    rc->savedEnable = enabled;
    rc->powerState = 3;
    return TmStatus::Ok;
  }
  // On returning to 0, the transmitter is set up again with the protocol it holds, with 0 counting
  // as a failure. Then the receiver is set up with receiveProtocol and re-enabled if savedEnable
  // is set. Example: a receiver that was enabled on entering 3 gives savedEnable 1, so it is
  // enabled again here.
  uint16_t transmitter = tmhwRCTransmitter7136_Protocol(rc->instance);
  if (transmitter == 0 || tmhwRCTransmitter7136_Setup(rc->instance, transmitter) != TmStatus::Ok)
    return tmhwRcStatus::TxAccessFailed;
  if (tmhwRCReceiver7136_Setup(rc->instance, rc->receiveProtocol) != TmStatus::Ok)
    return tmhwRcStatus::RxAccessFailed;
  if (rc->savedEnable && tmhwRCReceiver7136_Enable(rc->instance, 1) != TmStatus::Ok)
    return tmhwRcStatus::RxAccessFailed;
  // powerState becomes 0 only if every step succeeded. A failure leaves it at 3, so the call can
  // be repeated.
  rc->powerState = 0;
  return TmStatus::Ok;
}

}  // namespace

// Only two clock variants are accepted. Init takes the lowest free slot, and when all
// kDecoderInstances slots are taken it returns NoSlot before allocating anything.
tmErrorCode_t tmDecoderHalCstRC_Init(tmDecoderRcCInterface* table, uint32_t chipVariant,
                                     uint8_t receiverClock, uint8_t transmitterClock) {
  if (!table) return R::NullPointer;
  if (chipVariant != kClockVariant32110 && chipVariant != kClockVariant6000) return R::UnsupportedVariant;
  uint32_t slot = 0;
  while (slot < kDecoderInstances && g_registry[slot]) ++slot;
  if (slot == kDecoderInstances) return R::NoSlot;
  RcInstance* rc = nullptr;
  if (tmErrorCode_t r = tmosalMemGet(reinterpret_cast<void**>(&rc), sizeof *rc); r != TmStatus::Ok) return r;
  rc->table = table;
  rc->chipVariant = chipVariant;
  rc->receiverClock = receiverClock;
  rc->transmitterClock = transmitterClock;
  rc->instance = slot;
  table->DeInit = DeInit;
  table->GetCapabilities = GetCapabilities;
  table->Open = Open;
  table->Close = Close;
  table->Setup = Setup;
  table->Stop = Stop;
  table->Transmit = Transmit;
  table->GetPowerState = GetPowerState;
  table->SetPowerState = SetPowerState;
  table->privateData = rc;
  // The table is registered only after every entry and privateData are set.
  g_registry[slot] = table;
  return TmStatus::Ok;
}

// Counts the registered tables, that is, the slots not yet freed by DeInit.
uint32_t tmDecoderHalCstRC_Instances() {
  uint32_t count = 0;
  for (tmDecoderRcCInterface* t : g_registry) count += t ? 1 : 0;
  return count;
}
