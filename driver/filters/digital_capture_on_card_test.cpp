// The transport-stream capture filter on the kernel-attached card, in
// virtual time: the real module 41 switches the TDA10046's transport output,
// the bridge's transport-stream channel runs its DMA with the card's
// interrupt connected, and the card's packet generator fills the frames a
// client queues on the output pin.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/bridge/bridge_device.h"
#include "driver/filters/testing/transport_card.h"
#include "driver/frontend/front_end_module.h"
#include "driver/frontend/testing/front_end_bench.h"
#include "platform/ks/testing/ks_test.h"
#include "sim/bridge/board.h"
#include "sim/bridge/dma_sources.h"

namespace {

using sim::DmaSources;
using transport_bed::kFrameBytes;

// The TDA10046 model's output control: bits 6 and 7 set keep the two
// transport outputs off.
constexpr uint32_t kModelOutputControl = 0x3B;
constexpr uint8_t kModelTransportOff = 0xC0;
constexpr uint32_t kTransportChannel = 6;
constexpr uint32_t kPackets = CTransportPin::kPacketsPerFrame;

class TransportOnCard : public KsTest, public FrontEndRig {
 protected:
  struct InterruptContext {
    CMsiDispatcher* dispatcher = nullptr;
    KDPC dpc;
  };
  static BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    auto* c = static_cast<InterruptContext*>(context);
    if (c->dispatcher->Isr(0) != Status::InterruptHandled) return FALSE;
    KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
    return TRUE;
  }
  static void Dpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<InterruptContext*>(context)->dispatcher->Dpc();
  }

  void SetUp() override {
    KsTest::SetUp();
    ASSERT_TRUE(BuildCard(World()));
  }
  void TearDown() override {
    card.Stop();
    delete module;
    module = nullptr;
    if (context.dispatcher != nullptr) context.dispatcher->SetInterruptSync(nullptr);
    if (interrupt != nullptr) IoDisconnectInterrupt(interrupt);
    delete sync;
    Release();
    KsTest::TearDown();
  }

  // Module 41 over the card's chips, the card's interrupt connected to the
  // bridge's dispatcher, and the capture filter's card around them.
  void StartCard() {
    InstallFirmware();
    TunerDescriptor d{41, kTunerAddress, 0, kDemodAddress, 0, nullptr};
    module = CreateFrontEndModule(&d, port, bridgeGpio, services, audio, video, registry, decoderAccess);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(bridge->GetMsiDispatcher(&context.dispatcher), Status::Ok);
    KeInitializeDpc(&context.dpc, Dpc, &context);
    ASSERT_EQ(IoConnectInterrupt(&interrupt, Isr, &context, nullptr, HwInterruptVector(board->Card().Line()),
                                 6, 6, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    sync = new CInterruptSync(interrupt);
    context.dispatcher->SetInterruptSync(sync);
    transport_bed::TransportSetup setup;
    setup.cardBridge = bridge;
    setup.cardModule = module;
    setup.cardSync = sync;
    setup.channel = kTransportChannel;
    ASSERT_TRUE(card.Start(setup));
  }

  transport_bed::TransportCard card;
  IFrontEndModule* module = nullptr;
  InterruptContext context;
  PKINTERRUPT interrupt = nullptr;
  CInterruptSync* sync = nullptr;
};

// What one captured buffer held.
struct Captured {
  bool whole = true;  // every packet synchronised and generated as it reads
  uint64_t first = 0;
  uint64_t last = 0;
  ULONG flags = 0;
};

Captured Read(const KsFrame& f) {
  Captured c;
  c.flags = f.header->OptionsFlags;
  for (uint32_t i = 0; i < kPackets; ++i) {
    const uint8_t* packet = f.data + i * DmaSources::kPacketSize;
    uint64_t number = 0;
    if (packet[0] != DmaSources::kSync || !DmaSources::ReadPacket(packet, &number)) {
      c.whole = false;
      return c;
    }
    if (i == 0) c.first = number;
    if (i > 0 && number != c.last + 1) c.whole = false;
    c.last = number;
  }
  return c;
}

uint8_t Continuity(uint64_t number) {
  return uint8_t(number % 16);
}

TEST_F(TransportOnCard, PacketsRunUnbrokenExceptWhereDroppedFramesAreFlagged) {
  StartCard();
  KsFilterHandle* filter = card.OpenFilter();
  ASSERT_NE(filter, nullptr);
  KsPinHandle* pin = card.CreateOutput(filter);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  EXPECT_EQ(demod->Reg(kModelOutputControl) & kModelTransportOff, kModelTransportOff);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Module 41 switched both transport outputs of the demodulator on.
  EXPECT_EQ(demod->Reg(kModelOutputControl) & kModelTransportOff, 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(pin->Submit(pin->NewFrame(kFrameBytes, 64 * i)), STATUS_PENDING);

  // Once, the client falls behind for 400 ms (the ten frames cover 210):
  // the ring runs on the spare until frames come again.
  std::vector<Captured> seen;
  std::vector<KsFrame*> held;
  int64_t holdUntil = 0;
  for (int round = 0; round < 300 && seen.size() < 40; ++round) {
    RunFor(7);
    const int64_t now = int64_t(KeQueryInterruptTime());
    while (KsFrame* f = pin->TakeCompleted()) {
      ASSERT_EQ(f->header->DataUsed, kFrameBytes);
      seen.push_back(Read(*f));
      std::memset(f->data, 0, f->extent);
      if (seen.size() == 15) holdUntil = now + 400 * 10000;
      held.push_back(f);
    }
    if (now >= holdUntil) {
      for (KsFrame* f : held) ASSERT_EQ(pin->Submit(f), STATUS_PENDING);
      held.clear();
    }
  }
  ASSERT_GE(seen.size(), 40u);
  int flagged = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].whole);
    const bool dropped = (seen[i].flags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0;
    flagged += dropped;
    if (i == 0) continue;
    const bool continuous = Continuity(seen[i].first) == Continuity(seen[i - 1].last + 1) &&
                            seen[i].first == seen[i - 1].last + 1;
    EXPECT_EQ(continuous, !dropped);
  }
  EXPECT_GE(flagged, 1);

  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(demod->Reg(kModelOutputControl) & kModelTransportOff, kModelTransportOff);
  EXPECT_EQ(board->Card().Card().Dma().FaultCount(), 0u);
}

}  // namespace
