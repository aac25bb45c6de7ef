// The decoder interrupt worker on the real bridge: the decoder's line is an
// active-low GPIO input; each burst of edges gets one HandleEvent at
// PASSIVE_LEVEL after its last edge, an edge during HandleEvent another one,
// the pin is re-armed after each, and Stop ends the thread.
#include "driver/adapters/decoder_irq_worker.h"

#include <gtest/gtest.h>

#include "driver/adapters/testing/fake_decoder.h"
#include "driver/device/testing/board_harness.h"

namespace {

using namespace sim::boards;
using fake_decoder::Fake;

class DecoderIrqWorkerTest : public BoardOnCard {
 protected:
  CDecoderIrqWorker* StartWorker() {
    EXPECT_TRUE(StartCard(ModuleBoard(41)));
    EXPECT_EQ(BringUp(), Status::Ok);
    CDecoderIrqWorker* worker = FrontEnd(0).irqWorker;
    EXPECT_NE(worker, nullptr);
    // The decoder lets its line go once it has been serviced.
    Fake().onHandleEvent = [this] { board->SetDecoderInterrupt(false); };
    EXPECT_EQ(worker->Start(), Status::Ok);
    return worker;
  }
  size_t Handled() { return Fake().Count("Event.HandleEvent"); }
};

TEST_F(DecoderIrqWorkerTest, AnInterruptIsServicedAtPassiveLevelAndThePinReArmed) {
  CDecoderIrqWorker* worker = StartWorker();
  EXPECT_TRUE(worker->Running());
  EXPECT_TRUE(worker->Registered());
  RunFor(5);
  EXPECT_EQ(Handled(), 0u);
  board->SetDecoderInterrupt(true);
  RunFor(5);
  auto calls = Fake().CallsOf("Event.HandleEvent");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<int64_t>{0});
  EXPECT_EQ(calls[0].irql, PASSIVE_LEVEL);
  // The pin is an input again, ready for the next edge.
  sim::GpioUnit& gpio = board->Card().Card().Gpio();
  EXPECT_NE(gpio.Direction() & (1u << kDecoderIrqPin), 0u);
  board->SetDecoderInterrupt(true);
  RunFor(5);
  EXPECT_EQ(Handled(), 2u);
  EXPECT_EQ(worker->Stop(), Status::Ok);
}

TEST_F(DecoderIrqWorkerTest, ABurstOfEdgesGetsOneServiceAfterItsLastEdge) {
  StartWorker();
  Fake().onHandleEvent = nullptr;
  // Three edges before the worker gets to run.
  for (int i = 0; i < 3; ++i) {
    board->SetDecoderInterrupt(true);
    board->SetDecoderInterrupt(false);
  }
  RunFor(5);
  EXPECT_EQ(Handled(), 1u);
}

TEST_F(DecoderIrqWorkerTest, AnEdgeWhileTheDecoderIsServicedIsNotLost) {
  StartWorker();
  int services = 0;
  Fake().onHandleEvent = [&] {
    board->SetDecoderInterrupt(false);
    if (++services == 1) {
      // Another source fires while the first is being serviced, and is
      // already gone again when the service ends.
      board->SetDecoderInterrupt(true);
      RunFor(1);
      board->SetDecoderInterrupt(false);
    }
  };
  board->SetDecoderInterrupt(true);
  RunFor(10);
  EXPECT_EQ(Handled(), 2u);
}

// A decoder that never lets its line go: every re-arm gives a fresh edge.
// After a few services in a row the thread waits between services, so the
// rest of the machine (and its clock) still runs; a released line is served
// at once again, and Stop ends the thread while the line is held.
TEST_F(DecoderIrqWorkerTest, ALineThatStaysAssertedIsServicedAtAPace) {
  CDecoderIrqWorker* worker = StartWorker();
  Fake().onHandleEvent = nullptr;
  board->SetDecoderInterrupt(true);
  RunFor(100);
  const size_t paced = CDecoderIrqWorker::kHeldLineServices + 100 / CDecoderIrqWorker::kHeldLinePauseMs;
  EXPECT_GE(Handled(), paced - 1);
  EXPECT_LE(Handled(), paced + 1);
  board->SetDecoderInterrupt(false);
  RunFor(20);
  const size_t released = Handled();
  Fake().onHandleEvent = [this] { board->SetDecoderInterrupt(false); };
  board->SetDecoderInterrupt(true);
  RunFor(1);
  EXPECT_EQ(Handled(), released + 1);
  Fake().onHandleEvent = nullptr;
  board->SetDecoderInterrupt(true);
  RunFor(5);
  EXPECT_EQ(worker->Stop(), Status::Ok);
  EXPECT_FALSE(worker->Running());
  board->SetDecoderInterrupt(false);
}

// Stop wakes the thread until it has gone and then waits once more, 100 ms,
// for nothing; the wake-up it leaves makes a restarted worker service the
// decoder once at once.
TEST_F(DecoderIrqWorkerTest, StopEndsTheThreadAndStartAgainServicesAgain) {
  CDecoderIrqWorker* worker = StartWorker();
  const uint64_t before = HwNow();
  EXPECT_EQ(worker->Stop(), Status::Ok);
  EXPECT_GE(HwNow() - before, 100u * 1000000u);
  EXPECT_FALSE(worker->Running());
  EXPECT_FALSE(worker->Registered());
  board->SetDecoderInterrupt(true);
  RunFor(5);
  EXPECT_EQ(Handled(), 0u);
  board->SetDecoderInterrupt(false);
  EXPECT_EQ(worker->Stop(), Status::Ok);  // twice is harmless
  EXPECT_EQ(worker->Start(), Status::Ok);
  RunFor(5);
  EXPECT_EQ(Handled(), 1u);
  board->SetDecoderInterrupt(true);
  RunFor(5);
  EXPECT_EQ(Handled(), 2u);
  // De-initialisation stops a running worker.
}

TEST_F(DecoderIrqWorkerTest, AWorkerWithoutItsObjectsAnswers17) {
  ASSERT_TRUE(StartCard(ModuleBoard(41)));
  CMsiDispatcher* dispatcher = device->isrContext.dispatcher;
  tmDecoderEventCInterface* events = fake_decoder::MakeEventTable();
  IGpio* gpio = nullptr;
  ASSERT_EQ(device->bridge->CreateGpioLayer(&gpio), Status::Ok);
  struct {
    uint32_t vector;
    bool dispatcher, events, gpio, services;
  } cases[] = {{kDecoderIrqVector, false, true, true, true},
               {kDecoderIrqVector, true, false, true, true},
               {kDecoderIrqVector, true, true, false, true},
               {kDecoderIrqVector, true, true, true, false},
               {5, true, true, true, true},
               {49, true, true, true, true}};
  for (auto c : cases) {
    CDecoderIrqWorker worker(c.vector, 1, 0, c.dispatcher ? dispatcher : nullptr, c.events ? events : nullptr,
                             c.gpio ? gpio : nullptr, c.services ? device->services : nullptr);
    EXPECT_EQ(worker.Status(), Status::NotInitialised);
    EXPECT_EQ(worker.Start(), Status::NotInitialised);
    EXPECT_EQ(worker.OnInterrupt(), Status::NotInitialised);
    EXPECT_EQ(worker.OnDeferred(), Status::NotInitialised);
  }
  World().FailNth(KernelFault::Pool, 3);
  CDecoderIrqWorker noEvent(kDecoderIrqVector, 1, 0, dispatcher, events, gpio, device->services);
  World().ClearFaults();
  EXPECT_EQ(noEvent.Status(), Status::NotInitialised);
  device->bridge->DestroyGpioLayer(gpio);
  fake_decoder::FreeTable(events);
}

}  // namespace
