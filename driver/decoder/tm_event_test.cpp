/*
 * Checks the decoder event table against a simulated chip on a card. The fixture builds the table
 * through tmDecoderFct_Event and opens it; each test then subscribes callbacks, raises sources on
 * the simulated chip or calls HandleEvent itself, and checks the callbacks seen and the register
 * traffic the chip logged. The checks read 0x500 as the first-level enables, 0x502 as the
 * first-level status that is acknowledged by writing it, and 0x509 and 0x50B as one group's
 * enables and status. Later tests drive the interrupt controller directly, and a seeded race test
 * subscribes and unsubscribes while a pump and a raiser thread deliver events.
 */
#include "driver/decoder/tm_event.h"

#include <gtest/gtest.h>

#include <memory>

#include "driver/adapters/decoder_irq_worker.h"
#include "driver/decoder/hw_int_ctrl_7136.h"
#include "driver/decoder/testing/decoder_hal_fixture.h"
#include "driver/decoder/testing/decoder_irq_pump.h"
#include "driver/decoder/tmosal.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;
using Bytes = std::vector<uint8_t>;

// What a subscriber sees.
struct Subscriber {
  // The three vectors grow together, one entry per callback, so index i of each describes the same
  // delivery.
  std::vector<uint32_t> events;
  std::vector<uint8_t> classes;
  // Holds the handle that Subscribe last returned for this subscriber; one used for several ids
  // keeps only the latest.
  tmDecoderEventSubscription* handle = nullptr;
  std::vector<tmDecoderEventSubscription*> handles;
  // `user` is the Subscriber passed at subscription, so this one static function serves every
  // instance.
  static void Callback(uint32_t id, void* user, uint8_t eventClass, tmDecoderEventSubscription* handle) {
    auto* s = static_cast<Subscriber*>(user);
    s->events.push_back(id);
    s->classes.push_back(eventClass);
    s->handles.push_back(handle);
  }
};

// Adds an opened event table, and optionally a pump, to the card and device that DecoderHalOnCard
// sets up.
class EventOnCard : public DecoderHalOnCard {
 protected:
  void SetUp() override {
    DecoderHalOnCard::SetUp();
    // A fatal failure in the base SetUp leaves no card to build on, so this returns before
    // MakeDevice.
    if (HasFatalFailure()) return;
    MakeDevice();
    // Size 40 carries no extra data, and typeCode 1 passes the factory's implementation-id check,
    // as the ASSERT below requires.
    ComponentDescriptor component{};
    component.size = 40;
    component.type = kComponentDecoderInterrupt;
    component.typeCode = 1;
    ASSERT_EQ(tmDecoderFct_Event(&component, &events), 0u);
    // Open fills the interfaces record, and the next check shows it records this table as its
    // Event entry.
    ASSERT_EQ(events->Open(events, &interfaces), 0u);
    EXPECT_EQ(interfaces.Event, events);
    // Emptying the log here lets each test's WritesTo and empty-log checks see only its own
    // traffic.
    Chip().ClearLog();
  }
  void TearDown() override {
    // The pump was given the table, so it goes first, before the table is closed and freed.
    pump.reset();
    if (gpio) bridgeTable->DestroyGpioLayer(bridgeTable, gpio);
    if (events) {
      // The result is ignored because a test may already have closed the table, and a second Close
      // answers 17.
      events->Close(events);
      events->DeInit(events);
      PoolFree(events);
    }
    DecoderHalOnCard::TearDown();
  }
  // A refusal fails the test rather than the caller; whatever handle came back is still stored and
  // returned.
  tmDecoderEventSubscription* Subscribe(uint32_t id, Subscriber* s) {
    tmDecoderEventSubscription* handle = nullptr;
    EXPECT_EQ(events->Subscribe(events, &handle, id, Subscriber::Callback, s), 0u) << id;
    s->handle = handle;
    return handle;
  }
  // Reads two bytes at reg as one value: after subscribing events 1 and 2 it gives 0x42 at 0x509,
  // bits 6 and 1.
  uint32_t Reg16(uint16_t reg) { return Chip().RegValue(reg, 2); }
  // Replaces the table with a fresh one, not yet open.
  void FreshTable() {
    events->Close(events);
    events->DeInit(events);
    PoolFree(events);
    // Nulling the pointer before the factory runs means a failing ASSERT leaves TearDown nothing
    // to free twice.
    events = nullptr;
    ComponentDescriptor component{};
    component.size = 40;
    component.typeCode = 1;
    ASSERT_EQ(tmDecoderFct_Event(&component, &events), 0u);
  }
  // Only bus writes to reg are kept, so the count measures how often the driver changed that
  // register.
  std::vector<Access> WritesTo(uint16_t reg) {
    std::vector<Access> out;
    for (const auto& a : Chip().Log())
      if (a.path == Path::Bus && a.write && a.reg == reg) out.push_back(a);
    return out;
  }
  void StartPump() {
    IGpio* bridgeGpio = nullptr;
    ASSERT_EQ(bridge->CreateGpioLayer(&bridgeGpio), 0u);
    // The pump gets the dispatcher, a fresh GPIO layer of the bridge, kInterruptPin and the table;
    // tests later read its service count.
    pump = std::make_unique<DecoderIrqPump>(Dispatcher(), bridgeGpio, kInterruptPin, events);
    ASSERT_TRUE(pump->Start());
  }

  tmDecoderEventCInterface* events = nullptr;
  tmGpioCInterface* gpio = nullptr;
  std::unique_ptr<DecoderIrqPump> pump;
};

// Bad arguments are all refused before any bus traffic, and the last check confirms the log stayed
// empty.
TEST_F(EventOnCard, ArgumentsAndIdsTheTableDoesNotKnow) {
  Subscriber s;
  tmDecoderEventSubscription* handle = nullptr;
  EXPECT_EQ(events->Subscribe(events, &handle, 6, Subscriber::Callback, &s), 19u);  // no row
  EXPECT_EQ(events->Subscribe(events, &handle, 81, Subscriber::Callback, &s), 19u);
  EXPECT_EQ(events->Subscribe(events, nullptr, 1, Subscriber::Callback, &s), 9u);
  EXPECT_EQ(events->Subscribe(events, &handle, 1, nullptr, &s), 9u);
  EXPECT_EQ(events->Subscribe(nullptr, &handle, 1, Subscriber::Callback, &s), 7u);
  // 75 is one past kDecoderEventHighestId, 6 is in range with no row, and -1 is neither 0 nor a
  // known id.
  EXPECT_EQ(events->HandleEvent(events, 75), 9u);
  EXPECT_EQ(events->HandleEvent(events, 6), 9u);
  EXPECT_EQ(events->HandleEvent(events, -1), 9u);
  EXPECT_EQ(events->HandleEvent(nullptr, 0), 7u);
  EXPECT_EQ(events->Unsubscribe(events, nullptr), 9u);
  EXPECT_EQ(events->Unsubscribe(nullptr, nullptr), 9u);
  EXPECT_EQ(events->Open(nullptr, &interfaces), 7u);
  int32_t power = 9;
  // An open table reports power state 0 before any SetPowerState.
  EXPECT_EQ(events->GetPowerState(events, &power), 0u);
  EXPECT_EQ(power, 0);
  EXPECT_EQ(events->GetPowerState(events, nullptr), 9u);
  EXPECT_TRUE(Chip().Log().empty());  // none of it reached the chip
  ASSERT_EQ(events->Close(events), 0u);
  EXPECT_EQ(events->Close(events), 17u);  // nothing left to release
  // Once closed, Subscribe, HandleEvent and GetPowerState refuse with the same 17 the second Close
  // got.
  EXPECT_EQ(events->Subscribe(events, &handle, 1, Subscriber::Callback, &s), 17u);
  EXPECT_EQ(events->HandleEvent(events, 0), 17u);
  EXPECT_EQ(events->GetPowerState(events, &power), 17u);
}

TEST_F(EventOnCard, EveryRowCanBeSubscribedAndTheThirtyThirdSubscriberIsRefused) {
  std::vector<Subscriber> subscribers(33);
  // These fifteen ids each take a first subscriber on subscribers[0], so each row accepts at least
  // one.
  for (uint32_t id : {1u, 2u, 3u, 10u, 4u, 5u, 64u, 65u, 66u, 67u, 68u, 69u, 72u, 73u, 74u})
    Subscribe(id, &subscribers[0]);
  // subscribers[0] already holds one slot of 67, so 31 more bring it to 32.
  for (int i = 1; i < 32; ++i) Subscribe(67, &subscribers[i]);
  tmDecoderEventSubscription* handle = nullptr;
  // With 32 subscribers on 67, the next subscription is refused with 12.
  EXPECT_EQ(events->Subscribe(events, &handle, 67, Subscriber::Callback, &subscribers[32]), 12u);
  // Software event 67 goes to its 32 subscribers in slot order, without the chip.
  Chip().ClearLog();
  ASSERT_EQ(events->HandleEvent(events, 67), 0u);
  EXPECT_TRUE(Chip().Log().empty());
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(subscribers[i].events.size(), 1u) << i;
    EXPECT_EQ(subscribers[i].events[0], 67u);
    // A software-raised event is delivered with class 1, the value of kDecoderEventClass.
    EXPECT_EQ(subscribers[i].classes[0], 1);
  }
  // Close frees every record (the kernel's leak check would say otherwise).
}

// Event 68 owns first-level bit 11 of 0x500, and only a change of its subscriber count between
// zero and nonzero writes that register.
TEST_F(EventOnCard, FirstLevelSourceEnabledByTheFirstSubscriberAndDisabledByTheLast) {
  Subscriber a, b;
  Subscribe(68, &a);
  EXPECT_EQ(Reg16(0x500), 1u << 11);
  Subscribe(68, &b);
  EXPECT_EQ(WritesTo(0x500).size(), 1u);  // the second subscriber changes nothing
  ASSERT_EQ(events->Unsubscribe(events, a.handle), 0u);
  EXPECT_EQ(Reg16(0x500), 1u << 11);
  ASSERT_EQ(events->Unsubscribe(events, b.handle), 0u);
  EXPECT_EQ(Reg16(0x500), 0u);
}

// Event 1 uses bit 6 and event 2 uses bit 1 of group register 0x509. Both share first-level bit 4,
// which stays set while either is subscribed.
TEST_F(EventOnCard, GroupSourceEnablesItsGroupBitAndTheGroupOnce) {
  Subscriber a, b;
  Subscribe(1, &a);  // 6_2ND_FIDT
  EXPECT_EQ(Reg16(0x509), 1u << 6);
  EXPECT_EQ(Reg16(0x500), 1u << 4);
  size_t firstLevelWrites = WritesTo(0x500).size();
  Subscribe(2, &b);  // 1_2ND_HLCK, same group
  // 0x40 | 0x02 = 0x42, and 0x500 sees no further write because the group was already enabled.
  EXPECT_EQ(Reg16(0x509), (1u << 6) | (1u << 1));
  EXPECT_EQ(WritesTo(0x500).size(), firstLevelWrites);
  ASSERT_EQ(events->Unsubscribe(events, a.handle), 0u);
  EXPECT_EQ(Reg16(0x509), 1u << 1);
  EXPECT_EQ(Reg16(0x500), 1u << 4);
  ASSERT_EQ(events->Unsubscribe(events, b.handle), 0u);
  EXPECT_EQ(Reg16(0x509), 0u);
  EXPECT_EQ(Reg16(0x500), 0u);
}

// The pending source 11 is acknowledged when 68 is raised by software: in the bytes 0x00, 0x08
// written to 0x502, bit 3 of the second byte is bit 11, and the interrupt line drops.
TEST_F(EventOnCard, HardwareEventRaisedBySoftwareAcknowledgesItsSource) {
  Subscriber s;
  Subscribe(68, &s);
  Chip().RaiseSource(11);
  Chip().ClearLog();
  ASSERT_EQ(events->HandleEvent(events, 68), 0u);
  EXPECT_EQ(WritesTo(0x502), (std::vector<Access>{{Path::Bus, true, 0x502, {0x00, 0x08}}}));
  EXPECT_EQ(s.events, std::vector<uint32_t>{68});
  EXPECT_FALSE(Chip().InterruptActive());
  // The callback receives the same handle Subscribe returned.
  EXPECT_EQ(s.handles[0], s.handle);
}

TEST_F(EventOnCard, ServicingLeavesSourcesWithoutHandlerPending) {
  Subscriber s;
  Subscribe(68, &s);
  // Source 12 has no subscriber, so servicing leaves it pending: only bit 11 is acknowledged, and
  // FirstLevelStatus still shows bit 12.
  Chip().RaiseSource(12);  // 12_HIST_READY: nobody's
  Chip().RaiseSource(11);
  Chip().ClearLog();
  ASSERT_EQ(events->HandleEvent(events, 0), 0u);
  EXPECT_EQ(s.events, std::vector<uint32_t>{68});
  EXPECT_EQ(WritesTo(0x502), (std::vector<Access>{{Path::Bus, true, 0x502, {0x00, 0x08}}}));
  EXPECT_EQ(Chip().FirstLevelStatus(), 1u << 12);
  // A failed status read only skips this round.
  Chip().SetRegisterNack(0x502, true);
  // With 0x502 refusing access the status cannot be read, yet HandleEvent still answers 0.
  EXPECT_EQ(events->HandleEvent(events, 0), 0u);
  Chip().SetRegisterNack(0x502, false);
}

// Delivery end to end: a source raised on the chip reaches the callbacks through the interrupt pin
// and the pump, with group 4 source 6 arriving as event 1.
TEST_F(EventOnCard, FromTheChipThroughPinVectorAndPumpToTheCallbacks) {
  Subscriber ir, field;
  Subscribe(68, &ir);
  Subscribe(1, &field);
  StartPump();
  Chip().RaiseSource(11);
  EXPECT_TRUE(RunUntil([&] { return !ir.events.empty(); }));
  LetItSettle();
  EXPECT_EQ(ir.events, std::vector<uint32_t>{68});
  EXPECT_TRUE(field.events.empty());
  Chip().RaiseGroupSource(4, 6);
  EXPECT_TRUE(RunUntil([&] { return !field.events.empty(); }));
  LetItSettle();
  EXPECT_EQ(field.events, std::vector<uint32_t>{1});
  EXPECT_FALSE(Chip().InterruptActive());
  // The pin level is true again once nothing is pending.
  EXPECT_TRUE(Card().Gpio().PinLevel(kInterruptPin));
  // Both at once, and a disabled second-level source of the same group.
  Chip().RaiseGroupSource(4, 9);  // colour standard: nobody subscribed
  Chip().RaiseSource(11);
  Chip().RaiseGroupSource(4, 6);
  EXPECT_TRUE(RunUntil([&] { return ir.events.size() >= 2 && field.events.size() >= 2; }));
  LetItSettle();
  EXPECT_EQ(ir.events.size(), 2u);
  EXPECT_EQ(field.events.size(), 2u);
  EXPECT_FALSE(Chip().InterruptActive());
  // At least three services: one for each single raise and at least one for the combined one.
  EXPECT_GE(pump->Services(), 3u);
  pump->Stop();
}

// A source enabled in a group that already runs starts from a clean status:
// what it latched while disabled (the field rate the decoder took when the
// card switched inputs at start, long before a capture pin subscribed) is
// not delivered as a fresh change. Its neighbours' pending bits stay.
TEST_F(EventOnCard, AGroupSourceEnabledLaterDoesNotDeliverWhatItLatchedWhileDisabled) {
  Subscriber lock, field;
  Subscribe(2, &lock);  // 1_2ND_HLCK: group 4 runs
  StartPump();
  Chip().RaiseGroupSource(4, 6);  // field rate, nobody subscribed yet
  Chip().RaiseGroupSource(4, 9);  // colour standard, nobody subscribed
  LetItSettle();
  EXPECT_FALSE(Chip().InterruptActive());
  // Both bits are latched in group status 0x50B even though neither source was enabled.
  EXPECT_EQ(Reg16(0x50B) & ((1u << 6) | (1u << 9)), (1u << 6) | (1u << 9));
  Subscribe(1, &field);
  // Subscribing event 1 enables bit 6 beside bit 1, giving 0x42.
  EXPECT_EQ(Reg16(0x509), (1u << 1) | (1u << 6));
  // Enabling bit 6 cleared its latched status, while bit 9 of the still-disabled source stays
  // pending.
  EXPECT_EQ(Reg16(0x50B) & ((1u << 6) | (1u << 9)), 1u << 9);
  LetItSettle();
  EXPECT_FALSE(Chip().InterruptActive());
  EXPECT_TRUE(field.events.empty());
  EXPECT_TRUE(lock.events.empty());
  // A change after the subscription is delivered, once.
  Chip().RaiseGroupSource(4, 6);
  EXPECT_TRUE(RunUntil([&] { return !field.events.empty(); }));
  LetItSettle();
  EXPECT_EQ(field.events, std::vector<uint32_t>{1});
  // Unsubscribed and subscribed again: the same.
  ASSERT_EQ(events->Unsubscribe(events, field.handle), 0u);
  // A change raised while unsubscribed is latched again, and the new subscription clears it, so
  // the count stays at one.
  Chip().RaiseGroupSource(4, 6);
  LetItSettle();
  Subscribe(1, &field);
  LetItSettle();
  EXPECT_EQ(field.events, std::vector<uint32_t>{1});
  pump->Stop();
}

TEST_F(EventOnCard, WithTheDriversInterruptWorker) {
  Subscriber ir;
  Subscribe(68, &ir);
  IGpio* bridgeGpio = nullptr;
  ASSERT_EQ(bridge->CreateGpioLayer(&bridgeGpio), 0u);
  // The driver's own CDecoderIrqWorker replaces the test pump; its vector is the first GPIO vector
  // plus the interrupt pin.
  auto* worker = new CDecoderIrqWorker(CMsiDispatcher::kFirstGpioVector + kInterruptPin, 1, 0, Dispatcher(),
                                       events, bridgeGpio, services);
  ASSERT_EQ(worker->Status(), 0u);
  ASSERT_EQ(worker->Start(), 0u);
  // Three raises in sequence, each of which must be delivered exactly once before the next.
  for (int i = 1; i <= 3; ++i) {
    Chip().RaiseSource(11);
    EXPECT_TRUE(RunUntil([&] { return ir.events.size() >= size_t(i); }));
    LetItSettle();
    EXPECT_EQ(ir.events.size(), size_t(i));
  }
  EXPECT_FALSE(Chip().InterruptActive());
  EXPECT_EQ(worker->Stop(), 0u);
  delete worker;
}

TEST_F(EventOnCard, StaleHandlesAreRefusedAndNothingIsFreedTwice) {
  Subscriber s;
  tmDecoderEventSubscription* handle = Subscribe(68, &s);
  ASSERT_EQ(events->Unsubscribe(events, handle), 0u);
  // An unsubscribed handle is refused with 9, not freed again.
  EXPECT_EQ(events->Unsubscribe(events, handle), 9u);
  Subscriber other;
  tmDecoderEventSubscription* kept = Subscribe(3, &other);
  ASSERT_EQ(events->Close(events), 0u);
  // While closed the kept handle gets 17; after reopening it gets 9, and raising event 3 reaches
  // nobody.
  EXPECT_EQ(events->Unsubscribe(events, kept), 17u);
  ASSERT_EQ(events->Open(events, &interfaces), 0u);
  EXPECT_EQ(events->Unsubscribe(events, kept), 9u);  // subscriptions do not survive Close
  ASSERT_EQ(events->HandleEvent(events, 3), 0u);
  EXPECT_TRUE(other.events.empty());
}

// The callback unsubscribes its own handle during the delivery; result starts at 99, so 0 shows
// the call ran and succeeded.
TEST_F(EventOnCard, UnsubscribingItselfInsideItsCallbackStopsFurtherCalls) {
  struct Self {
    tmDecoderEventCInterface* events;
    tmDecoderEventSubscription* handle;
    int calls = 0;
    uint32_t result = 99;
  } self{events, nullptr};
  auto callback = [](uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
    auto* s = static_cast<Self*>(user);
    ++s->calls;
    s->result = s->events->Unsubscribe(s->events, s->handle);
  };
  ASSERT_EQ(events->Subscribe(events, &self.handle, 67, callback, &self), 0u);
  Subscriber after;
  Subscribe(67, &after);
  ASSERT_EQ(events->HandleEvent(events, 67), 0u);
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(self.result, 0u);
  // The later subscriber on 67 is still called, and the second raise skips the removed one.
  EXPECT_EQ(after.events.size(), 1u);  // the walk goes on to the next slot
  ASSERT_EQ(events->HandleEvent(events, 67), 0u);
  EXPECT_EQ(self.calls, 1);
}

// After state 3 and a chip reset, returning to 0 claims the sources and enables those with
// subscribers: bits 11 and 4 on 0x500 and bit 6 on 0x509.
TEST_F(EventOnCard, PowerUpClaimsTheSourcesAgainAndEnablesThoseWithSubscribers) {
  Subscriber s;
  Subscribe(68, &s);
  Subscribe(1, &s);
  ASSERT_EQ(events->SetPowerState(events, 3), 0u);
  Chip().PowerOnReset();  // the chip lost its registers
  EXPECT_EQ(Reg16(0x500), 0u);
  ASSERT_EQ(events->SetPowerState(events, 0), 0u);
  EXPECT_EQ(Reg16(0x500), (1u << 11) | (1u << 4));
  EXPECT_EQ(Reg16(0x509), 1u << 6);
  int32_t power = 9;
  EXPECT_EQ(events->GetPowerState(events, &power), 0u);
  EXPECT_EQ(power, 0);
  // State 7 is accepted with 0 and leaves the reported state at 0.
  EXPECT_EQ(events->SetPowerState(events, 7), 0u);  // nothing
  EXPECT_EQ(events->GetPowerState(events, &power), 0u);
  EXPECT_EQ(power, 0);
  // With 0x500 refusing, the move from 1 to 0 fails with 6, and the reported state stays 1.
  Chip().SetRegisterNack(0x500, true);
  ASSERT_EQ(events->SetPowerState(events, 1), 0u);
  EXPECT_EQ(events->SetPowerState(events, 0), 6u);
  EXPECT_EQ(events->GetPowerState(events, &power), 0u);
  EXPECT_EQ(power, 1);
  Chip().SetRegisterNack(0x500, false);
}

TEST_F(EventOnCard, FirstConfigurationClearsWhateverWasPending) {
  // A fresh table: its first configuration writes 0 to the enables and clears
  // the pending status. So does every later open of the same table.
  FreshTable();
  for (int round = 0; round < 2; ++round) {
    Chip().RaiseSource(9);
    Chip().ClearLog();
    ASSERT_EQ(events->Open(events, &interfaces), 0u) << round;
    std::vector<Access> firstLevel;
    for (const auto& a : Chip().Log())
      if (a.path == Path::Bus && (a.reg == 0x500 || a.reg == 0x502)) firstLevel.push_back(a);
    // The first three first-level accesses: writing 0 to the enables, reading a status of 0x00,
    // 0x02 (bit 1 of the second byte, so source 9), then writing that value back to clear it.
    ASSERT_GE(firstLevel.size(), 3u) << round;
    EXPECT_EQ(firstLevel[0], (Access{Path::Bus, true, 0x500, {0, 0}})) << round;
    EXPECT_EQ(firstLevel[1], (Access{Path::Bus, false, 0x502, {0x00, 0x02}})) << round;
    EXPECT_EQ(firstLevel[2], (Access{Path::Bus, true, 0x502, {0x00, 0x02}})) << round;
    EXPECT_EQ(Chip().FirstLevelStatus(), 0u);
    ASSERT_EQ(events->Close(events), 0u);
  }
}

// A second open of an open table starts over, as the first did: the
// subscriptions in place are dropped, every source is claimed again and left
// disabled (the enables are cleared), and the old handles are unknown. New
// subscriptions work as after any open.
TEST_F(EventOnCard, ASecondOpenStartsOverWithoutTheSubscriptions) {
  Subscriber s;
  tmDecoderEventSubscription* old = Subscribe(68, &s);
  ASSERT_EQ(Reg16(0x500), 1u << 11);
  // Open on an already open table answers 0, and the enables read 0 afterwards.
  EXPECT_EQ(events->Open(events, &interfaces), 0u);
  EXPECT_EQ(Reg16(0x500), 0u);
  Chip().RaiseSource(11);
  ASSERT_EQ(events->HandleEvent(events, 0), 0u);
  EXPECT_TRUE(s.events.empty());
  // The handle from before the second open is unknown to the table.
  EXPECT_EQ(events->Unsubscribe(events, old), 9u);
  Subscriber again;
  tmDecoderEventSubscription* handle = Subscribe(68, &again);
  EXPECT_EQ(Reg16(0x500), 1u << 11);
  Chip().RaiseSource(11);
  ASSERT_EQ(events->HandleEvent(events, 0), 0u);
  EXPECT_EQ(again.events, std::vector<uint32_t>{68});
  ASSERT_EQ(events->Unsubscribe(events, handle), 0u);
}

// An open that fails at a source still sets up every row: the later rows can
// be subscribed, raised and unsubscribed. Close then refuses at the first
// hardware row left without a source, and a power-up that finds such a row
// fails once, having claimed every source again.
TEST_F(EventOnCard, AnOpenThatFailsAtASourceLeavesTheLaterRowsUsable) {
  FreshTable();
  Chip().SetRegisterNack(0x509, true);  // the first row's group enable
  // The failed open still records the table in interfaces, so later rows such as 74 remain usable.
  EXPECT_EQ(events->Open(events, &interfaces), IntCtrlStatus::RegisterFailure);
  Chip().SetRegisterNack(0x509, false);
  EXPECT_EQ(interfaces.Event, events);
  Subscriber timer;
  tmDecoderEventSubscription* handle = Subscribe(74, &timer);
  ASSERT_EQ(events->HandleEvent(events, 74), 0u);
  EXPECT_EQ(timer.events, std::vector<uint32_t>{74});
  EXPECT_EQ(events->Unsubscribe(events, handle), 0u);
  // Close answers 17 because a hardware row was left without a source.
  EXPECT_EQ(events->Close(events), 17u);

  Chip().SetRegisterNack(0x509, true);
  EXPECT_EQ(events->Open(events, &interfaces), IntCtrlStatus::RegisterFailure);
  Chip().SetRegisterNack(0x509, false);
  Subscriber ir;
  Subscribe(68, &ir);
  ASSERT_EQ(events->SetPowerState(events, 1), 0u);
  // The first power-up after the failed open answers 6 but still claims and enables sources; the
  // second answers 0 and lets Close succeed.
  EXPECT_EQ(events->SetPowerState(events, 0), 6u);
  EXPECT_EQ(Reg16(0x500), 1u << 11);  // claimed and enabled all the same
  ASSERT_EQ(events->SetPowerState(events, 0), 0u);
  int32_t power = 9;
  EXPECT_EQ(events->GetPowerState(events, &power), 0u);
  EXPECT_EQ(power, 0);
  EXPECT_EQ(events->Close(events), 0u);
}

// --- The controller on its own ------------------------------------------------------

TEST_F(EventOnCard, ControllerClaimsByNameAndReleases) {
  // Each source name can be claimed only once: a second claim and an unknown name get distinct
  // nonzero codes.
  hwIntCtrl7136* c = nullptr;
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  EXPECT_EQ(hwIntCtrl7136_Create(nullptr, access), 7u);
  EXPECT_EQ(hwIntCtrl7136_Create(&c, nullptr), 9u);
  ASSERT_EQ(hwIntCtrl7136_Create(&c, access), 0u);
  hwIntCtrl7136Source* source = nullptr;
  EXPECT_EQ(hwIntCtrl7136_FindSource("12_HIST_READY", c, &source), 0u);
  EXPECT_EQ(source->code, 0x100Cu);
  hwIntCtrl7136Source* again = nullptr;
  EXPECT_EQ(hwIntCtrl7136_FindSource("12_HIST_READY", c, &again), 0x60010807u);
  EXPECT_EQ(hwIntCtrl7136_FindSource("12_HIST", c, &again), 0x60010809u);
  hwIntCtrl7136Source* second = nullptr;
  ASSERT_EQ(hwIntCtrl7136_FindSource("2_2ND_ERRDIGVIDO", c, &second), 0u);
  EXPECT_EQ(second->code, 0x220Du);
  auto noop = [](void*) {};
  hwIntCtrl7136HandlerRecord record{noop, nullptr, 1};
  EXPECT_EQ(hwIntCtrl7136_Configure(source, nullptr), 0x60010009u);
  hwIntCtrl7136HandlerRecord noHandler{nullptr, nullptr, 1};
  EXPECT_EQ(hwIntCtrl7136_Configure(source, &noHandler), 0x60010009u);
  // A source built by hand with the same controller and code is not the claimed one and is
  // refused.
  hwIntCtrl7136Source forged{c, 0x100C};
  EXPECT_EQ(hwIntCtrl7136_Configure(&forged, &record), 0x60010807u);
  // Configuring a claimed source with a handler sets 0x512 to 0x04 and first-level bit 13, and
  // Release clears both.
  ASSERT_EQ(hwIntCtrl7136_Configure(second, &record), 0u);
  EXPECT_EQ(Chip().Reg(0x512), 0x04);
  EXPECT_EQ(Reg16(0x500), 1u << 13);
  EXPECT_EQ(hwIntCtrl7136_Release(second), 0u);  // disables on the way
  EXPECT_EQ(Chip().Reg(0x512), 0);
  EXPECT_EQ(Reg16(0x500), 0u);
  // A second Release of the same source is refused with its own code.
  EXPECT_EQ(hwIntCtrl7136_Release(second), 0x60010808u);
  EXPECT_EQ(hwIntCtrl7136_Release(source), 0u);
  EXPECT_EQ(hwIntCtrl7136_Release(nullptr), 7u);
  EXPECT_EQ(hwIntCtrl7136_Acknowledge(nullptr), 40u);
  // A status register that cannot be read leaves the bit pending; the
  // acknowledgement answers 0 all the same.
  ASSERT_EQ(hwIntCtrl7136_FindSource("12_HIST_READY", c, &source), 0u);
  Chip().RaiseSource(12);
  Chip().SetRegisterNack(0x502, true);
  EXPECT_EQ(hwIntCtrl7136_Acknowledge(source), 0u);
  Chip().SetRegisterNack(0x502, false);
  EXPECT_EQ(Chip().FirstLevelStatus(), 1u << 12);
  EXPECT_EQ(hwIntCtrl7136_Acknowledge(source), 0u);
  EXPECT_EQ(Chip().FirstLevelStatus(), 0u);
  EXPECT_EQ(hwIntCtrl7136_Release(source), 0u);
  EXPECT_EQ(hwIntCtrl7136_Destroy(c), 0u);
  EXPECT_EQ(hwIntCtrl7136_Destroy(nullptr), 7u);
}

// --- Subscriptions racing deliveries --------------------------------------------------

// Each subscriber checks at every call that its Unsubscribe has not returned
// yet; the memory behind it is freed right after Unsubscribe, so a late call
// also shows under ASan.
struct Watched {
  // subscribed turns false only after Unsubscribe returns, so any call that sees false is late.
  std::atomic<bool> subscribed{true};
  std::atomic<int> calls{0};
  // Points to one counter shared by every Watched instance in the test.
  std::atomic<int>* lateCalls;
  bool yieldInside;
  static void Callback(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
    auto* w = static_cast<Watched*>(user);
    if (!w->subscribed) ++*w->lateCalls;
    ++w->calls;
    if (w->yieldInside) tmosalTaskSleep(1);  // lets the other threads run mid-delivery
    // Checked again after the sleep: a call still running when Unsubscribe returns counts as late,
    // so Unsubscribe has to wait for deliveries under way on other threads.
    if (!w->subscribed) ++*w->lateCalls;
  }
};

class EventRace : public EventOnCard, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = EventOnCard::WorldOptions();
    // The parameter seeds the simulated kernel, so each instance runs a different thread schedule.
    options.seed = GetParam();
    return options;
  }
  struct Raiser {
    tmDecoderEventCInterface* events = nullptr;
    KEVENT stop{};
    std::atomic<int> raised{0};
  };
  static void RaiseSoftwareEvents(PVOID context) {
    auto* r = static_cast<Raiser*>(context);
    LARGE_INTEGER zero{};
    // The zero timeout turns the wait into a poll, so the thread raises about once a millisecond
    // until stop is set.
    while (KeWaitForSingleObject(&r->stop, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
      r->events->HandleEvent(r->events, kDecoderEventInputChanged);
      ++r->raised;
      tmosalTaskSleep(1);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

TEST_P(EventRace, SubscriptionsComeAndGoWhileEventsAreDelivered) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()) + " (TVB_KERNEL_SEED replays a fixture)");
  StartPump();
  Raiser raiser;
  raiser.events = events;
  KeInitializeEvent(&raiser.stop, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RaiseSoftwareEvents,
                                 &raiser),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  // The reference keeps the thread object waitable after its handle is closed.
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);

  std::atomic<int> lateCalls{0};
  int totalCalls = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::unique_ptr<Watched>> watched;
    std::vector<tmDecoderEventSubscription*> handles;
    for (int i = 0; i < 4; ++i) {
      auto w = std::make_unique<Watched>();
      w->lateCalls = &lateCalls;
      // Which subscribers sleep inside their callback alternates with i and shifts each round.
      w->yieldInside = (round + i) % 2 == 0;
      tmDecoderEventSubscription* h = nullptr;
      // Odd i subscribe to the IR event that the pump delivers from source 11; even i subscribe to
      // the input-changed event the raiser thread sends.
      uint32_t id = i % 2 ? kDecoderEventIrReceived : kDecoderEventInputChanged;
      ASSERT_EQ(events->Subscribe(events, &h, id, Watched::Callback, w.get()), 0u);
      handles.push_back(h);
      watched.push_back(std::move(w));
      Chip().RaiseSource(11);  // the pump delivers event 68
      // The pause falls after a different subscription each round to vary the interleaving.
      if (i == round % 4) tmosalTaskSleep(1);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
      ASSERT_EQ(events->Unsubscribe(events, handles[i]), 0u);
      // The flag drops only after Unsubscribe has returned, and the object is freed straight
      // after.
      watched[i]->subscribed = false;
      totalCalls += watched[i]->calls;
      watched[i].reset();  // gone: a later call would touch freed memory
      if (i % 2) tmosalTaskSleep(1);
    }
  }
  // The raiser is stopped and waited for before the pump stops, so no thread touches the table
  // during TearDown.
  KeSetEvent(&raiser.stop, 0, FALSE);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  pump->Stop();
  EXPECT_EQ(lateCalls.load(), 0);
  // Beyond no late calls, every delivery path must have run at least once, or the race proved
  // nothing.
  EXPECT_GT(totalCalls, 0);
  EXPECT_GT(raiser.raised.load(), 0);
  EXPECT_GT(pump->Services(), 0u);
}

// Seeds 1 to 25, one instance each.
INSTANTIATE_TEST_SUITE_P(Seeds, EventRace, ::testing::Range<uint64_t>(1, 26));

}  // namespace
