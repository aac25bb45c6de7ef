// Test rig for the encoder-chip and auxiliary-chip drivers: the chip models on
// a bench bus of their own, reached straight through CSimI2cBus; a board GPIO
// that records every call and hands pin levels to the models (the wiring the
// chips hang on); the driver's OS services. A fresh simulated machine per test
// with leak and verifier checks at its end; the schedule seed may be given
// per test (the concurrency tests run under many).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/frontend/testing/sim_i2c_bus.h"
#include "driver/os/device_access.h"
#include "driver/os/os_services.h"
#include "driver/os/pool.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/bridge/i2c_bus.h"
#include "sim/chips/kernel_clock.h"

// A board GPIO: records calls ("WritePin 17 0"), fails the pins a test names,
// and passes every level written to the wiring.
class CWiredGpio : public IGpio, public CPoolObject {
 public:
  DrvStatus WritePin(uint8_t pin, uint8_t level) override {
    DrvStatus s = Record("WritePin %u %u", pin, level, pin);
    if (s == Status::Ok && onPin) onPin(pin, level != 0);
    return s;
  }
  DrvStatus ReadPin(uint8_t pin, uint8_t* level) override {
    if (level) *level = 0;
    return Record("ReadPin %u", pin, 0, pin);
  }
  DrvStatus ReadControl(uint32_t* value) override {
    if (value) *value = 0;
    return Record("ReadControl", 0, 0, kNoPin);
  }
  DrvStatus WriteControlMasked(uint32_t mask, uint32_t value) override {
    return Record("WriteControlMasked 0x%X 0x%X", mask, value, kNoPin);
  }
  DrvStatus WriteOutputsMasked(uint32_t mask, uint32_t value) override {
    return Record("WriteOutputsMasked 0x%X 0x%X", mask, value, kNoPin);
  }
  DrvStatus ReadInputsMasked(uint32_t mask, uint32_t* value) override {
    if (value) *value = 0;
    return Record("ReadInputsMasked 0x%X", mask, 0, kNoPin);
  }
  DrvStatus Configure(uint32_t, const void*) override { return Record("Configure", 0, 0, kNoPin); }
  DrvStatus Reserved1() override { return Status::NotSupported; }
  DrvStatus Reserved2() override { return Status::NotSupported; }
  DrvStatus Reserved3() override { return Status::NotSupported; }

  static constexpr uint32_t kNoPin = 0x100;  // calls that name no pin

  std::vector<std::string> calls;
  std::function<void(uint8_t pin, bool level)> onPin;
  uint32_t failPin = 0xFF;  // WritePin of this pin answers 20
  DrvStatus failAll = Status::Ok;

 private:
  DrvStatus Record(const char* format, uint32_t a, uint32_t b, uint32_t pin) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    calls.emplace_back(text);
    if (failAll != Status::Ok) return failAll;
    return pin == failPin ? Status::SystemFailure : Status::Ok;
  }
};

class EncoderBench : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    services = new COsServices(nullptr, nullptr);
    i2c = new CSimI2cBus(bus);
    gpio = new CWiredGpio();
    ASSERT_NE(services, nullptr);
  }
  void TearDown() override {
    delete gpio;
    delete i2c;
    delete services;
    KernelTest::TearDown();
  }

  // Lets virtual time pass on the test's thread, then waits for the deferred
  // calls that fell due meanwhile: on two processors a timer's DPC (the
  // watchdog tick) may still run on the other one when the delay ends.
  static void RunFor(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    KeFlushQueuedDpcs();
  }
  static uint64_t NowMs() { return HwNow() / 1'000'000; }

  sim::KernelClock clock;
  sim::I2cBus bus;
  COsServices* services = nullptr;
  CSimI2cBus* i2c = nullptr;
  CWiredGpio* gpio = nullptr;
};

// The same rig under a schedule seed of the test's choosing.
class SeededEncoderBench : public EncoderBench, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = EncoderBench::WorldOptions();
    options.seed = GetParam();
    return options;
  }
};
