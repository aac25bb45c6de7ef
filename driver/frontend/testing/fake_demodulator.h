// Test support: an IDemodulator that records its calls by name and answers
// from settable values (IF hint, bandwidth, lock, offset code, signal figures,
// gate status), for the tuner drivers' demodulator steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/frontend/demodulator.h"

// Every method answers 0 except SetI2cGate, which answers `gateStatus`. Values are written only
// through non-null pointers.
class CFakeDemodulator : public IDemodulator {
 public:
  uint32_t ifHint = 1;
  // While this is 0, GetBandwidth leaves the caller's value untouched.
  uint32_t bandwidth = 0;  // 0: the caller's preset stands
  uint32_t locked = 1;
  uint32_t signal = 1;
  uint8_t offsetCode = 0;  // where GetOffsetCode says the multiplex lies
  DrvStatus gateStatus = 0;
  std::vector<std::string> calls;
  std::vector<uint32_t> properties;  // SetProperty values
  // Names are matched whole, so "SetPower 1" and "SetPower 0" are counted apart.
  size_t Count(const std::string& name) const { return size_t(std::count(calls.begin(), calls.end(), name)); }

  DrvStatus SetPower(uint32_t on) override { return Call(on ? "SetPower 1" : "SetPower 0"); }
  DrvStatus Initialize() override { return Call("Initialize"); }
  DrvStatus EnableOutput(uint32_t on) override { return Call(on ? "EnableOutput 1" : "EnableOutput 0"); }
  DrvStatus StartAcquisition() override { return Call("StartAcquisition"); }
  DrvStatus SetBandwidth(uint32_t mhz) override { return Call("SetBandwidth " + std::to_string(mhz)); }
  DrvStatus GetLock(uint32_t* out) override {
    if (out) *out = locked;
    return Call("GetLock");
  }
  DrvStatus SetAutoOffset(uint32_t on) override { return Call(on ? "SetAutoOffset 1" : "SetAutoOffset 0"); }
  DrvStatus GetOffsetCode(uint8_t* code) override {
    if (code) *code = offsetCode;
    return Call("GetOffsetCode");
  }
  DrvStatus GetIfHint(uint32_t* hint) override {
    if (hint) *hint = ifHint;
    return Call("GetIfHint");
  }
  DrvStatus GetSignal(uint32_t, uint32_t which, uint32_t* out) override {
    // A `which` of 4 answers `locked`; every other value answers `signal`. The first argument is
    // ignored.
    if (out) *out = which == 4 ? locked : signal;
    return Call("GetSignal");
  }
  DrvStatus GetBandwidth(uint32_t* mhz) override {
    if (mhz && bandwidth != 0) *mhz = bandwidth;
    return Call("GetBandwidth");
  }
  DrvStatus SetI2cGate(uint32_t open) override {
    // The call is logged but its status is dropped in favour of `gateStatus`.
    Call(open ? "SetI2cGate 1" : "SetI2cGate 0");
    return gateStatus;
  }
  DrvStatus SetProperty(uint32_t id, const void* data, uint32_t size) override {
    // Only the first four bytes are kept. Data that is null or shorter than four bytes stores
    // nothing, though the call is still logged.
    if (data != nullptr && size >= 4) properties.push_back(*static_cast<const uint32_t*>(data));
    return Call("SetProperty " + std::to_string(id));
  }
  DrvStatus SetTransmissionParameters(const DvbtTuneRequest*) override {
    return Call("SetTransmissionParameters");
  }

 private:
  // Every logged call succeeds.
  DrvStatus Call(const std::string& name) {
    calls.push_back(name);
    return 0;
  }
};
