// Test support: an analog front end that records every call by name and
// answers GetLock and ReadLevel from scripts (then 0), for sequences the bench's IF
// block would not produce on its own.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "driver/frontend/analog_front_end.h"

// Each override appends its own name to calls, fires onCall and returns 0. Out parameters get
// fixed values, except GetLock and ReadLevel, which follow their queues, and GetIfFrequency, which
// follows carrierHz.
class CScriptedAnalogFrontEnd : public IAnalogFrontEnd {
 public:
  // GetLock consumes one entry per call from the front and answers 0 once the queue is empty.
  std::deque<uint32_t> locks;
  std::deque<uint32_t> levels;  // ReadLevel answers (then 0)
  // Returned by GetIfFrequency; a test may change it between calls, for example from onCall.
  uint32_t carrierHz = 7'750'000;
  std::vector<std::string> calls;
  uint32_t audioMute = 0;  // the last SetAudioMute
  // Called after each call is recorded, on the caller's thread.
  std::function<void(const std::string&)> onCall;
  // Counts exact names only, so "GetLock" does not include "GetAfcAndLock" or "GetFullLock".
  size_t Count(const std::string& name) const { return size_t(std::count(calls.begin(), calls.end(), name)); }

  DrvStatus Initialize() override { return Call("Initialize"); }
  DrvStatus Reserved2(uint32_t) override { return Call("Reserved2"); }
  DrvStatus SelectTvPath() override { return Call("SelectTvPath"); }
  DrvStatus IsReady() override { return Call("IsReady"); }
  DrvStatus SelectAltIfPath() override { return Call("SelectAltIfPath"); }
  DrvStatus Reserved6() override { return Call("Reserved6"); }
  DrvStatus GetLock(uint32_t* locked) override {
    *locked = locks.empty() ? 0 : locks.front();
    // The front is read and then popped, so an empty queue simply gives 0: locks {1, 0} gives 1,
    // then 0, then 0 on every later call.
    if (!locks.empty()) locks.pop_front();
    return Call("GetLock");
  }
  DrvStatus SetStandard(uint32_t) override { return Call("SetStandard"); }
  // Always reports standard 0, whatever SetStandard received; SetStandard only records its call.
  DrvStatus GetStandard(uint32_t* standard) override {
    *standard = 0;
    return Call("GetStandard");
  }
  DrvStatus GetChargePumpHint(uint8_t* hint) override {
    *hint = 0;
    return Call("GetChargePumpHint");
  }
  DrvStatus GetIfFrequency(uint32_t* hz) override {
    *hz = carrierHz;
    return Call("GetIfFrequency");
  }
  DrvStatus GetDefaultCarrier(uint32_t* hz) override {
    *hz = 1'300'000;
    return Call("GetDefaultCarrier");
  }
  DrvStatus GetNoSignal(uint32_t* noSignal) override {
    *noSignal = 0;
    return Call("GetNoSignal");
  }
  DrvStatus IsLevelLow(uint32_t* low) override {
    *low = 1;
    return Call("IsLevelLow");
  }
  DrvStatus ReadLevel(uint32_t* level) override {
    *level = levels.empty() ? 0 : levels.front();
    if (!levels.empty()) levels.pop_front();
    return Call("ReadLevel");
  }
  DrvStatus ReadAfcKhz(int32_t* khz) override {
    *khz = 0;
    return Call("ReadAfcKhz");
  }
  DrvStatus SetVideoMute(uint32_t) override { return Call("SetVideoMute"); }
  DrvStatus SetAudioMute(uint32_t mute) override {
    // Stored before the call is recorded, so an onCall hook for "SetAudioMute" already sees the
    // new value.
    audioMute = mute;
    return Call("SetAudioMute");
  }
  DrvStatus SetFmMode(uint32_t) override { return Call("SetFmMode"); }
  DrvStatus SetAfcWide(uint32_t) override { return Call("SetAfcWide"); }
  DrvStatus SetAfcStep(uint32_t) override { return Call("SetAfcStep"); }
  DrvStatus SelectInput(uint32_t) override { return Call("SelectInput"); }
  DrvStatus GetInput(uint8_t* input) override {
    *input = 1;
    return Call("GetInput");
  }
  DrvStatus SetMux(uint32_t) override { return Call("SetMux"); }
  DrvStatus GetStatus(uint32_t, int32_t* out) override {
    *out = 0;
    return Call("GetStatus");
  }
  DrvStatus Unsupported26(uint32_t, uint32_t, void*) override { return Call("Unsupported26"); }
  // Always locked with zero AFC, independent of the locks queue, while GetFullLock always reports
  // 0.
  DrvStatus GetAfcAndLock(int32_t* afc, uint32_t* locked) override {
    *afc = 0;
    *locked = 1;
    return Call("GetAfcAndLock");
  }
  DrvStatus CheckReady(uint32_t) override { return Call("CheckReady"); }
  DrvStatus SetI2cGate(uint32_t) override { return Call("SetI2cGate"); }
  DrvStatus SetAgcMode(uint32_t) override { return Call("SetAgcMode"); }
  DrvStatus Reserved31(uint32_t) override { return Call("Reserved31"); }
  DrvStatus Restart(uint32_t) override { return Call("Restart"); }
  DrvStatus Reserved33(int32_t) override { return Call("Reserved33"); }
  DrvStatus GetFullLock(uint32_t* locked) override {
    *locked = 0;
    return Call("GetFullLock");
  }
  DrvStatus SetBit1(uint32_t) override { return Call("SetBit1"); }
  DrvStatus WriteIfWord(uint32_t) override { return Call("WriteIfWord"); }
  DrvStatus SetLowBits(uint32_t) override { return Call("SetLowBits"); }

 private:
  // The hook receives the entry just appended, by reference. Every call reports success.
  DrvStatus Call(const char* name) {
    calls.emplace_back(name);
    if (onCall) onCall(calls.back());
    return 0;
  }
};
