// Test fixture: a fresh simulated machine (leak and verifier checks), a
// simulated card reached by register devices that go to it directly, the
// driver's OS services, and a CBridgeDevice built over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/testing/sim_access.h"
#include "driver/core/os_services.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/bridge/bridge_card.h"

class BridgeOnCard : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    services = new COsServices(nullptr, nullptr);
    ASSERT_NE(services, nullptr);
  }
  void TearDown() override {
    bridge.reset();
    delete services;
    services = nullptr;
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
  COsServices* services = nullptr;
  std::unique_ptr<sim::BridgeCard> card;
  std::unique_ptr<CSimBarAccess> bar;
  std::unique_ptr<CSimConfigAccess> pciConfig;
  std::unique_ptr<CBridgeDevice> bridge;
};

// True when `expected` occurs in `log` in this order (other accesses may lie
// between them).
inline bool InOrder(const std::vector<sim::RegisterAccess>& log,
                    const std::vector<sim::RegisterAccess>& expected) {
  size_t next = 0;
  for (const auto& entry : log)
    if (next < expected.size() && entry == expected[next]) ++next;
  return next == expected.size();
}
