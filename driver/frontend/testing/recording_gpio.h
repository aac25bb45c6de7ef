// Test support: an IGpio that records every call ("WritePin 26 1",
// "WriteControlMasked 0x4000000 0x0") and answers a scripted status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/os/device_access.h"
#include "driver/os/pool.h"

// Every override except the reserved ones appends one formatted line to calls and returns result.
// Reads also write 0 through a non-null out pointer.
class CRecordingGpio : public IGpio, public CPoolObject {
 public:
  DrvStatus WritePin(uint8_t pin, uint8_t level) override {
    DrvStatus s = Record("WritePin %u %u", pin, level);
    // The hook runs after the line is recorded, so it already sees that line in calls.
    if (onWritePin) onWritePin(pin, level);
    return s;
  }
  DrvStatus ReadPin(uint8_t pin, uint8_t* level) override {
    if (level) *level = 0;
    return Record("ReadPin %u", pin, 0);
  }
  DrvStatus ReadControl(uint32_t* value) override {
    if (value) *value = 0;
    return Record("ReadControl", 0, 0);
  }
  DrvStatus WriteControlMasked(uint32_t mask, uint32_t value) override {
    return Record("WriteControlMasked 0x%X 0x%X", mask, value);
  }
  DrvStatus WriteOutputsMasked(uint32_t mask, uint32_t value) override {
    return Record("WriteOutputsMasked 0x%X 0x%X", mask, value);
  }
  DrvStatus ReadInputsMasked(uint32_t mask, uint32_t* value) override {
    if (value) *value = 0;
    return Record("ReadInputsMasked 0x%X", mask, 0);
  }
  DrvStatus Configure(uint32_t, const void*) override { return Record("Configure", 0, 0); }
  // The reserved entries skip Record: they leave calls untouched and return 19 whatever result
  // holds.
  DrvStatus Reserved1() override { return 19; }
  DrvStatus Reserved2() override { return 19; }
  DrvStatus Reserved3() override { return 19; }

  std::vector<std::string> calls;
  // Runs after each recorded WritePin, on the writer's thread.
  std::function<void(uint8_t pin, uint8_t level)> onWritePin;
  // Returned by every recorded call; set it nonzero to script a failing GPIO.
  DrvStatus result = 0;

 private:
  // Every format receives two unsigned arguments, and formats that print fewer simply leave the
  // zeros unused. snprintf cuts text beyond 63 characters.
  DrvStatus Record(const char* format, uint32_t a, uint32_t b) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    calls.emplace_back(text);
    return result;
  }
};
