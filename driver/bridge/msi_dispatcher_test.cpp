/*
 * Drives the dispatcher on a simulated bridge card. MsiDispatcherTest gets the dispatcher of a
 * fully built bridge and raises vectors on the card. It then plays the device's ISR and DPC by
 * calling Isr and Dpc itself, checking handler counts and the card's MSI registers. MsiSetUpTest
 * builds a dispatcher directly over a card prepared beforehand, to exercise the constructor's
 * set-up.
 */
#include "driver/bridge/msi_dispatcher.h"

#include <gtest/gtest.h>

#include "driver/bridge/testing/bridge_test_fixture.h"

namespace {

// Counts both callbacks; onDeferred lets a test run code from inside the DPC, such as
// unregistering.
struct CountingHandler : IMsiHandler {
  DrvStatus OnInterrupt() override {
    ++interrupts;
    return 0;
  }
  DrvStatus OnDeferred() override {
    ++deferred;
    if (onDeferred) onDeferred();
    return 0;
  }
  int interrupts = 0, deferred = 0;
  std::function<void()> onDeferred;
};

class MsiDispatcherTest : public BridgeOnCard {
 protected:
  void SetUp() override {
    BridgeOnCard::SetUp();
    Build({.deviceId = 0x7160, .revision = 2});
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    ASSERT_EQ(bridge->GetMsiDispatcher(&dispatcher), Status::Ok);
  }
  // Unregistering a handler that has no entry removes nothing, so both calls work whatever the
  // test registered, and no entry is left pointing at the fixture handlers.
  void TearDown() override {
    dispatcher->UnregisterHandler(&a);
    dispatcher->UnregisterHandler(&b);
    BridgeOnCard::TearDown();
  }
  // What the device's ISR does: ask the dispatcher; only 83 claims.
  bool Interrupt() { return dispatcher->Isr(0) == Status::InterruptHandled; }

  CMsiDispatcher* dispatcher = nullptr;
  CountingHandler a, b;
};

TEST_F(MsiDispatcherTest, GpioFallingEdgeReachesItsVector) {
  for (uint32_t pin : {0u, 7u, 15u}) {
    CountingHandler h;
    // Mode 0 gives trigger 2, falling edge; h lives only in the loop body, so it is unregistered
    // before it goes away, which also disables its vector.
    ASSERT_EQ(dispatcher->RegisterHandler(pin + 33, 0, &h), Status::Ok);
    EXPECT_EQ(card->Msi().TriggerMode(pin + 33), 2u);  // falling edge
    card->Gpio().SetExternalLevel(pin, false);
    EXPECT_TRUE(host.Line()) << pin;
    EXPECT_TRUE(Interrupt());
    EXPECT_FALSE(host.Line());  // acknowledged
    EXPECT_EQ(dispatcher->Dpc(), Status::Ok);
    EXPECT_EQ(h.interrupts, 1);
    EXPECT_EQ(h.deferred, 1);
    card->Gpio().SetExternalLevel(pin, true);  // rising: no interrupt in this mode
    EXPECT_FALSE(host.Line());
    dispatcher->UnregisterHandler(&h);
    EXPECT_EQ(card->Msi().Enabled(), 0u);
  }
}

TEST_F(MsiDispatcherTest, AtMostTwoDeferredCallsPerDpc) {
  ASSERT_EQ(dispatcher->RegisterHandler(5, 1, &a), Status::Ok);
  // Three interrupts leave pending at 3; the first Dpc takes two hits, the next takes the last,
  // and the third finds none.
  for (int i = 0; i < 3; ++i) {
    card->Msi().Raise(5);
    EXPECT_TRUE(Interrupt());
  }
  EXPECT_EQ(a.interrupts, 3);
  dispatcher->Dpc();
  EXPECT_EQ(a.deferred, 2);
  dispatcher->Dpc();
  EXPECT_EQ(a.deferred, 3);
  dispatcher->Dpc();
  EXPECT_EQ(a.deferred, 3);
}

TEST_F(MsiDispatcherTest, TwoHandlersOnOneVector) {
  ASSERT_EQ(dispatcher->RegisterHandler(40, 0, &a), Status::Ok);
  ASSERT_EQ(dispatcher->RegisterHandler(40, 0, &b), Status::Ok);
  card->Msi().Raise(40);
  EXPECT_TRUE(Interrupt());
  dispatcher->Dpc();
  EXPECT_EQ(a.deferred, 1);
  EXPECT_EQ(b.deferred, 1);
  // Both entries carry mask high 1<<8, so after a is removed b's identical mask remains and the
  // vector stays enabled.
  dispatcher->UnregisterHandler(&a);
  EXPECT_EQ(card->Msi().Enabled(), uint64_t{1} << 40);  // b still wants it
  card->Msi().Raise(40);
  EXPECT_TRUE(Interrupt());
  dispatcher->Dpc();
  EXPECT_EQ(a.deferred, 1);
  EXPECT_EQ(b.deferred, 2);
}

TEST_F(MsiDispatcherTest, RegistrationRules) {
  EXPECT_EQ(dispatcher->RegisterHandler(49, 1, &a), Status::BadArgument);
  EXPECT_EQ(dispatcher->RegisterHandler(5, 1, nullptr), Status::BadArgument);
  uint32_t before = card->Msi().Config(5);
  ASSERT_EQ(dispatcher->RegisterHandler(5, 2, &a), Status::Ok);
  EXPECT_EQ(card->Msi().Config(5), before);  // only GPIO vectors take a mode
  struct Mode {
    uint32_t argument, trigger;
  };
  for (Mode m : {Mode{0, 2}, Mode{1, 1}, Mode{2, 3}, Mode{7, 1}}) {
    // Each call adds another entry for b and rewrites the trigger; the single UnregisterHandler
    // below removes all four.
    ASSERT_EQ(dispatcher->RegisterHandler(34, m.argument, &b), Status::Ok);
    EXPECT_EQ(card->Msi().TriggerMode(34), m.trigger);
  }
  dispatcher->UnregisterHandler(&b);
  // The table holds 49 registrations.
  while (dispatcher->EntryCount() < CMsiDispatcher::kMaxEntries)
    ASSERT_EQ(dispatcher->RegisterHandler(6, 1, &b), 0u);
  // a already holds one entry, so the loop adds 48 for b, and this fiftieth registration is
  // refused.
  EXPECT_EQ(dispatcher->RegisterHandler(6, 1, &b), Status::BadArgument);
}

TEST_F(MsiDispatcherTest, DeclinedWhilePoweredDown) {
  ASSERT_EQ(dispatcher->RegisterHandler(5, 1, &a), Status::Ok);
  for (uint32_t state : {2u, 3u}) {
    ASSERT_EQ(bridge->SetPowerState(state), Status::Ok);
    card->Msi().Raise(5);
    // Isr declines in states 2 and 3 before reading pending, so vector 5 stays pending and a never
    // runs.
    EXPECT_EQ(dispatcher->Isr(0), Status::WrongState);
    EXPECT_EQ(card->Msi().Pending(), uint64_t{1} << 5);  // left for later
    ASSERT_EQ(bridge->SetPowerState(0), Status::Ok);
    // The resume acknowledged what was pending while suspended.
    EXPECT_EQ(card->Msi().Pending(), 0u);
  }
  EXPECT_EQ(a.interrupts, 0);
}

// Only a suspended dispatcher resumes: a resume asked for in state 0 or 3
// touches nothing and keeps the state.
TEST_F(MsiDispatcherTest, ResumeActsOnlyAfterASuspend) {
  card->Log().Clear();
  EXPECT_EQ(dispatcher->SetPowerState(1), Status::Ok);
  EXPECT_EQ(dispatcher->PowerState(), 0u);
  EXPECT_EQ(dispatcher->SetPowerState(3), Status::Ok);
  EXPECT_EQ(dispatcher->SetPowerState(1), Status::Ok);
  EXPECT_EQ(dispatcher->PowerState(), 3u);
  EXPECT_TRUE(card->Log().Entries().empty());
  EXPECT_EQ(dispatcher->SetPowerState(4), Status::NotSupported);
  EXPECT_EQ(dispatcher->SetPowerState(0), Status::Ok);
  EXPECT_EQ(dispatcher->PowerState(), 0u);
}

TEST_F(MsiDispatcherTest, NotThisCardsInterrupt) {
  // With nothing raised both pending words read zero; argument 1 is refused before any read.
  EXPECT_EQ(dispatcher->Isr(0), Status::WrongState);
  EXPECT_EQ(dispatcher->Isr(1), Status::NotSupported);
  // After removal every read returns all ones, which Isr also declines.
  card->SurpriseRemove();
  EXPECT_EQ(dispatcher->Isr(0), Status::WrongState);  // all ones
}

TEST_F(MsiDispatcherTest, UnregisteredHandlerIsNeverCalledAgain) {
  ASSERT_EQ(dispatcher->RegisterHandler(5, 1, &a), Status::Ok);
  ASSERT_EQ(dispatcher->RegisterHandler(6, 1, &b), Status::Ok);
  card->Msi().Raise(5);
  card->Msi().Raise(6);
  EXPECT_TRUE(Interrupt());
  // a goes away between its interrupt and the DPC: its hit goes with it.
  dispatcher->UnregisterHandler(&a);
  dispatcher->Dpc();
  EXPECT_EQ(a.deferred, 0);
  EXPECT_EQ(b.deferred, 1);
}

TEST_F(MsiDispatcherTest, HandlerUnregisteringItselfInItsDpcDoesNotSkipOthers) {
  ASSERT_EQ(dispatcher->RegisterHandler(5, 1, &a), Status::Ok);
  ASSERT_EQ(dispatcher->RegisterHandler(6, 1, &b), Status::Ok);
  // Two interrupts give a two hits and b one; a's first OnDeferred removes it, b slides into slot
  // 0, a gets no second call, and b still gets its one.
  a.onDeferred = [&] { dispatcher->UnregisterHandler(&a); };
  card->Msi().Raise(5);
  EXPECT_TRUE(Interrupt());
  card->Msi().Raise(5);
  card->Msi().Raise(6);
  EXPECT_TRUE(Interrupt());
  dispatcher->Dpc();
  EXPECT_EQ(a.deferred, 1);  // not a second time after it left
  EXPECT_EQ(b.deferred, 1);
}

TEST_F(MsiDispatcherTest, TableEditsGoThroughTheInterruptSync) {
  struct CountingSync : CInterruptSync {
    // Given a null interrupt, the base Call returns what Locked treats as 17, so each edit is made
    // directly; calls counts one Locked for the registration and one for the unregistration.
    CountingSync() : CInterruptSync(nullptr) {}
    DrvStatus Call(PKSYNCHRONIZE_ROUTINE routine, void* context) override {
      ++calls;
      return CInterruptSync::Call(routine, context);
    }
    int calls = 0;
  } sync;
  dispatcher->SetInterruptSync(&sync);
  ASSERT_EQ(dispatcher->RegisterHandler(5, 1, &a), Status::Ok);
  dispatcher->UnregisterHandler(&a);
  EXPECT_EQ(sync.calls, 2);
  // Without a connected interrupt the edits were still made.
  EXPECT_EQ(dispatcher->EntryCount(), 0u);
  dispatcher->SetInterruptSync(nullptr);
}

class MsiSetUpTest : public BridgeOnCard {};

TEST_F(MsiSetUpTest, StuckVectorFailsTheDispatcherAndItDeclines) {
  sim::BridgeCard card(host);
  card.Msi().SetStuckPending(uint64_t{1} << 7);
  CSimBarAccess bar(card);
  CMsiBlock block(&bar);
  CMsiDispatcher dispatcher(&block, services);
  // Vector 7 stays pending through both set-up rounds, so the constructor ends at 24.
  EXPECT_EQ(dispatcher.Status(), 24u);
  CountingHandler h;
  EXPECT_EQ(dispatcher.RegisterHandler(7, 1, &h), Status::NotInitialised);
  card.Log().Clear();
  // Not 83: the device's ISR must not claim it.
  EXPECT_EQ(dispatcher.Isr(0), Status::NotInitialised);
  EXPECT_TRUE(card.Log().Entries().empty());
  EXPECT_EQ(dispatcher.Dpc(), Status::NotInitialised);
}

TEST_F(MsiSetUpTest, SetUpClearsWhatWasLeftPending) {
  sim::BridgeCard card(host);
  // Writing 0xFF to the low enable register starts vectors 0-7 enabled, and vector 3 starts
  // pending; set-up must clear both.
  card.BarWrite(0xAFE8, 0xFF);
  card.Msi().Raise(3);
  CSimBarAccess bar(card);
  CMsiBlock block(&bar);
  CMsiDispatcher dispatcher(&block, services);
  EXPECT_EQ(dispatcher.Status(), Status::Ok);
  EXPECT_EQ(card.Msi().Pending(), 0u);
  EXPECT_EQ(card.Msi().Enabled(), 0u);
  // Set-up's write of 1 to 0xA004 is visible on the card.
  EXPECT_EQ(card.BarRead(0xA004), 1u);
}

}  // namespace
