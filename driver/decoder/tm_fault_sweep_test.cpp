// Every pool allocation on the way from the factories to a delivered event
// failed in turn: each step answers one of its own codes, and taking
// everything down leaves no instance, record or pool block behind.
#include <gtest/gtest.h>

#include <set>

#include "driver/decoder/testing/decoder_hal_fixture.h"

namespace {

class DecoderFaultSweep : public DecoderHalOnCard {
 protected:
  static void Count(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
    ++*static_cast<int*>(user);
  }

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
    uint32_t variant = kClockVariant6000;
    ComponentDescriptor component = DecoderComponent(&variant);
    tmDeviceCInterface* dev = nullptr;
    tmDecoderEventCInterface* events = nullptr;
    tmDecoderEventSubscription* handle = nullptr;
    tmDecoderInterfaces record{};
    int calls = 0;
    if (note(tmDecoderFct_Device(&component, chipAccess, &dev))) {
      record.Device = dev;
      note(dev->Open(dev, &record));
      if (note(tmDecoderFct_Event(&component, &events))) {
        if (note(events->Open(events, &record)) &&
            note(events->Subscribe(events, &handle, kDecoderEventIrReceived, Count, &calls))) {
          Chip().RaiseSource(11);
          note(events->HandleEvent(events, 0));
          if (ok && calls != 1) ok = false;
          note(events->Unsubscribe(events, handle));
        }
        events->Close(events);
        events->DeInit(events);
        PoolFree(events);
      }
      dev->Close(dev);
      dev->DeInit(dev);
      PoolFree(dev);
    }
    Chip().PowerOnReset();
    for (uint32_t i = 0; i < kDecoderInstances; ++i) EXPECT_EQ(tmDecoderHalCst_DeviceInstance(i), nullptr);
    EXPECT_EQ(tmDecoderHalCst_EventContexts(), 0u);
    return ok;
  }
};

TEST_F(DecoderFaultSweep, EachAllocationFailedInTurn) {
  std::set<uint32_t> codes;
  ASSERT_TRUE(Attempt(&codes));
  // Some failures are absorbed on the way (the device's settings writes);
  // a long run of clean attempts means n is past the last allocation.
  uint32_t n = 1, clean = 0, failed = 0;
  for (; n < 3000 && clean < 60; ++n) {
    World().FailNth(KernelFault::Pool, n);
    bool ok = Attempt(&codes);
    World().ClearFaults();
    clean = ok ? clean + 1 : 0;
    failed += ok ? 0 : 1;
  }
  EXPECT_LT(n, 3000u);
  EXPECT_GT(failed, 20u);
  // Only the layers' own codes (and the bridge's for a failed transfer).
  const std::set<uint32_t> allowed = {9, 12, 17, 20, 23, 24, 28, 31, 40, 0x10010009, 0x60010819};
  for (uint32_t code : codes) EXPECT_TRUE(allowed.count(code)) << std::hex << code;
}

}  // namespace
