// Test doubles for the glue: a register device that records transfers, a GPIO
// object that records calls, and an ITmDevice that hands them out and counts
// what it is asked.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/os/device_access.h"
#include "driver/os/pool.h"

// A register device that logs each write and read as a Transfer and answers result; destroying it
// bumps the counter it was given, if any.
class FakeRegisterDevice : public IRegisterDevice, public CPoolObject {
 public:
  struct Transfer {
    bool write;
    std::vector<uint8_t> subAddress;
    std::vector<uint8_t> data;
    bool operator==(const Transfer&) const = default;
  };
  explicit FakeRegisterDevice(int* deletions = nullptr) : deletions_(deletions) {}
  ~FakeRegisterDevice() override {
    if (deletions_) ++*deletions_;
  }
  DrvStatus Write(const uint8_t* sub, uint32_t subLength, const uint8_t* data, uint32_t length) override {
    transfers.push_back({true, {sub, sub + subLength}, {data, data + length}});
    return result;
  }
  DrvStatus Read(const uint8_t* sub, uint32_t subLength, uint8_t* buffer, uint32_t length) override {
    // Reads answer 0xA0, 0xA1, ... by position in the buffer, and the filled bytes are what the
    // log keeps.
    for (uint32_t i = 0; i < length; ++i) buffer[i] = uint8_t(0xA0 + i);
    transfers.push_back({false, {sub, sub + subLength}, {buffer, buffer + length}});
    return result;
  }
  DrvStatus Invalidate() override { return 0; }
  // Gate entries are not served by this fake and answer status 19.
  DrvStatus AttachGate(IRegisterGate*) override { return 19; }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return 19; }

  std::vector<Transfer> transfers;
  DrvStatus result = 0;

 private:
  int* deletions_;
};

class FakeGpio : public IGpio {
 public:
  DrvStatus WritePin(uint8_t pin, uint8_t level) override { return Record(1, pin, level); }
  // Always reports level 1 and logs the pin with 0 as the second value.
  DrvStatus ReadPin(uint8_t pin, uint8_t* level) override {
    *level = 1;
    return Record(2, pin, 0);
  }
  DrvStatus ReadControl(uint32_t* value) override {
    *value = 0x1234;
    return Record(3, 0, 0);
  }
  DrvStatus WriteControlMasked(uint32_t mask, uint32_t value) override { return Record(4, mask, value); }
  DrvStatus WriteOutputsMasked(uint32_t mask, uint32_t value) override { return Record(5, mask, value); }
  // Answers bits 4..7 of the mask: mask 0x3C gives 0x30.
  DrvStatus ReadInputsMasked(uint32_t mask, uint32_t* value) override {
    *value = mask & 0xF0;
    return Record(6, mask, 0);
  }
  DrvStatus Configure(uint32_t, const void*) override { return 0; }
  DrvStatus Reserved1() override { return 0; }
  DrvStatus Reserved2() override { return 0; }
  DrvStatus Reserved3() override { return 0; }

  // slot names the method: 1 WritePin, 2 ReadPin, 3 ReadControl, 4 WriteControlMasked, 5
  // WriteOutputsMasked, 6 ReadInputsMasked; a and b are its arguments, 0 where it has none.
  struct Call {
    int slot;
    uint32_t a, b;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  DrvStatus result = 0;

 private:
  DrvStatus Record(int slot, uint32_t a, uint32_t b) {
    calls.push_back({slot, a, b});
    return result;
  }
};

class FakeTmDevice : public ITmDevice {
 public:
  DrvStatus CreateBusLayer(uint32_t bus, const uint8_t* descriptor, uint32_t kind, IRegisterDevice** out,
                           tmDeviceCInterface* gateProvider) override {
    ++busLayers;
    lastBus = bus;
    lastKind = kind;
    lastDescriptor = descriptor;
    lastGateProvider = gateProvider;
    // A scripted failure returns before *out is written, so no register device is made.
    if (busLayerResult) return busLayerResult;
    *out = new FakeRegisterDevice(&busDeletions);
    return 0;
  }
  DrvStatus GetRegisterAccess(IRegisterDevice** out) override {
    ++registerAccessCalls;
    *out = handOutRegisters ? &registers : nullptr;
    return registerAccessResult;
  }
  DrvStatus CreateGpioLayer(IGpio** out) override {
    ++gpioCreates;
    *out = &gpio;
    // The same gpio member is handed out each time, even when gpioResult is a failure.
    return gpioResult;
  }
  DrvStatus DestroyGpioLayer(IGpio*) override {
    ++gpioDestroys;
    return 0;
  }
  // Open, Close, SetPowerState and WriteBoardRegisters all count into others.
  DrvStatus Open(void*) override {
    ++others;
    return 0;
  }
  DrvStatus Close() override {
    ++others;
    return 0;
  }
  DrvStatus SetPowerState(uint32_t) override {
    ++others;
    return 0;
  }
  DrvStatus WriteBoardRegisters(const void*, uint32_t) override {
    ++others;
    return 0;
  }

  FakeRegisterDevice registers;
  FakeGpio gpio;
  bool handOutRegisters = true;
  DrvStatus registerAccessResult = 0, busLayerResult = 0, gpioResult = 0;
  int registerAccessCalls = 0, busLayers = 0, busDeletions = 0, gpioCreates = 0, gpioDestroys = 0, others = 0;
  uint32_t lastBus = 0, lastKind = 0;
  const uint8_t* lastDescriptor = nullptr;
  tmDeviceCInterface* lastGateProvider = nullptr;
};
