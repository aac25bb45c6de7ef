// Test fixture: a fresh simulated machine (leak and verifier checks), a
// simulated card reached by register devices that go to it directly, the
// driver's OS services with a page pool over a DMA adapter of the machine,
// and a CBridgeDevice built over them. The card's DMA reaches the machine's
// simulated RAM.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/bridge/testing/sim_access.h"
#include "driver/os/os_services.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/bridge/bridge_card.h"

class BridgeOnCard : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    host.SetMemory([](uint64_t address, uint64_t length) { return HwResolvePhysical(address, length); });
    function = HwRegisterPciFunction(&nullConfig);
    dma = std::make_unique<dma_test::DmaServices>(KernelWorld::PhysicalDeviceObject(function));
    services = dma->services;
    ASSERT_NE(services, nullptr);
    ASSERT_EQ(dma->pool->Status(), Status::Ok);
  }
  void TearDown() override {
    bridge.reset();
    dma.reset();
    services = nullptr;
    HwUnregisterPciFunction(function);
    KernelTest::TearDown();
  }

  void Build(const sim::CardConfig& config, uint32_t i2cSpeed = 0) {
    bridge.reset();  // the old bridge still talks to the old card
    card = std::make_unique<sim::BridgeCard>(host, config);
    bar = std::make_unique<CSimBarAccess>(*card);
    pciConfig = std::make_unique<CSimConfigAccess>(*card);
    BridgePciIdentity identity{config.deviceId, config.revision};
    bridge.reset(new CBridgeDevice(&identity, services, bar.get(), pciConfig.get(), i2cSpeed));
    ASSERT_NE(bridge, nullptr);
  }

  uint32_t ConfigDword(uint32_t offset) {
    uint32_t value = 0;
    card->ConfigRead(offset, &value, 4);
    return value;
  }
  void SetDevicePowerState(uint8_t state) { card->ConfigWrite(0x78, &state, 1); }

  sim::ManualCardHost host;
  dma_test::NullConfigSpace nullConfig;
  HwPciFunction* function = nullptr;
  std::unique_ptr<dma_test::DmaServices> dma;
  COsServices* services = nullptr;
  std::unique_ptr<sim::BridgeCard> card;
  std::unique_ptr<CSimBarAccess> bar;
  std::unique_ptr<CSimConfigAccess> pciConfig;
  std::unique_ptr<CBridgeDevice> bridge;
};

// Two access sequences compared entry by entry; a failure names the first
// entry that differs (a plain vector comparison prints only the first 32).
inline ::testing::AssertionResult SameAccesses(const std::vector<sim::RegisterAccess>& actual,
                                               const std::vector<sim::RegisterAccess>& expected) {
  for (size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    if (i < actual.size() && i < expected.size() && actual[i] == expected[i]) continue;
    auto show = [](const std::vector<sim::RegisterAccess>& v, size_t at) {
      if (at >= v.size()) return std::string("(none)");
      return ::testing::PrintToString(v[at]);
    };
    return ::testing::AssertionFailure()
           << "access " << i << " of " << actual.size() << " (expected " << expected.size()
           << "): " << show(actual, i) << ", expected " << show(expected, i);
  }
  return ::testing::AssertionSuccess();
}

// True when `expected` occurs in `log` in this order (other accesses may lie
// between them).
inline bool InOrder(const std::vector<sim::RegisterAccess>& log,
                    const std::vector<sim::RegisterAccess>& expected) {
  size_t next = 0;
  for (const auto& entry : log)
    if (next < expected.size() && entry == expected[next]) ++next;
  return next == expected.size();
}
