// Every pool allocation (the bridge's transfers included) on the way from the
// audio and remote-control factories through Open, an output switched on,
// Setup and a delivered key failed in turn: each step answers one of its own codes, and taking
// everything down leaves no instance, subscription or pool block behind.
#include <gtest/gtest.h>

#include <set>

#include "driver/decoder/testing/audio_rc_on_card.h"

namespace {

class AudioRcFaultSweep : public AudioRcOnCard {
 protected:
  static void Count(uint32_t, tmDecoderHalCstRC_KeyData*, void* context) { ++*static_cast<int*>(context); }

  // Runs the whole way once; returns true when every step succeeded.
  bool Attempt(std::set<uint32_t>* codes) {
    bool ok = true;
    auto note = [&](uint32_t code) {
      if (code != 0) {
        codes->insert(code);
        ok = false;
      }
      return code == 0;
    };
    std::vector<uint8_t> config(28, 0);
    config[3] = 1;
    config[5] = 1;
    config[7] = 1;
    ComponentDescriptor audioComponent = AudioComponent(config);
    tmDecoderAudioCInterface* a = nullptr;
    if (note(tmDecoderFct_Audio(&audioComponent, &a, kAudioKeepFmPath))) {
      if (note(a->Open(a, &interfaces))) {
        note(a->SetOutput(a, 1, 1));
      }
      a->Close(a);
      a->DeInit(a);
      PoolFree(a);
    }
    ComponentDescriptor rcComponent{};
    rcComponent.size = 40;
    rcComponent.typeCode = 1;
    tmDecoderRcCInterface* r = nullptr;
    int keys = 0;
    if (note(tmDecoderFct_RC(&rcComponent, &r))) {
      if (note(r->Open(r, &interfaces))) {
        tmDecoderHalCstRC_SetupData s{};
        s.protocol = kRcProtocolRc5;
        s.receiveCallback = Count;
        s.receiveContext = &keys;
        s.receiveEnable = 1;
        s.transmitCallback = Count;
        s.transmitContext = &keys;
        if (note(r->Setup(r, &s))) {
          Ir().Receive(sim::ir::Rc5(true, 1, 2));
          note(events->HandleEvent(events, 0));
          if (ok && keys != 1) ok = false;
          note(r->Stop(r));
        }
        r->Close(r);
      }
      r->DeInit(r);
      PoolFree(r);
    }
    EXPECT_EQ(tmDecoderHalCst_AudioInstances(), 0u);
    EXPECT_EQ(tmDecoderHalCstRC_Instances(), 0u);
    return ok;
  }

  // No subscription left: one more subscriber of each event the HALs use,
  // once gone, leaves its source disabled (a failed transfer may have kept
  // an enable bit; the first subscriber's own configuration rewrites it).
  void ExpectNoSubscription() {
    for (uint32_t id : {kDecoderEventHorizontalLock, kDecoderEventIrReceived, kDecoderEventIrTransmitted}) {
      tmDecoderEventSubscription* handle = nullptr;
      ASSERT_EQ(
          events->Subscribe(
              events, &handle, id, [](uint32_t, void*, uint8_t, tmDecoderEventSubscription*) {}, nullptr),
          0u);
      ASSERT_EQ(events->Unsubscribe(events, handle), 0u);
    }
    EXPECT_EQ(Chip().RegValue(0x500, 2) & 0x0C10, 0u);
  }
};

TEST_F(AudioRcFaultSweep, EachAllocationFailedInTurn) {
  OpenDevice(kSaa7136CodeA, kClockVariant32110);  // the shortest initialisation
  std::set<uint32_t> codes;
  ASSERT_TRUE(Attempt(&codes));
  uint32_t n = 1, clean = 0, failed = 0;
  for (; n < 3000 && clean < 40; ++n) {
    World().FailNth(KernelFault::Pool, n);
    bool ok = Attempt(&codes);
    World().ClearFaults();
    ExpectNoSubscription();
    clean = ok ? clean + 1 : 0;
    failed += ok ? 0 : 1;
  }
  EXPECT_LT(n, 3000u);
  EXPECT_GT(failed, 3u);
  // Only the layers' own codes (and the bridge's for a failed transfer).
  const std::set<uint32_t> allowed = {12, 23, 24, 28, 0x84028, 0x88142017, 0x88142018, 0x88143018};
  for (uint32_t code : codes) EXPECT_TRUE(allowed.count(code)) << std::hex << code;
}

}  // namespace
