// Test rig for the TDA18271 tuner drivers and the modules built on them: the
// demodulator bench (its bus, models, OS services, registry, decoder tables)
// with a simulated TDA18271 behind the decoder's pass-through (opened around
// the tuner's transfers, as the I2C port does), an analog front end on the
// decoder's registers, and stand-ins for the analog front end and the
// demodulator where a test scripts them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/tda18271.h"
#include "driver/frontend/testing/demod_bench.h"
#include "driver/frontend/testing/fake_demodulator.h"
#include "driver/frontend/testing/scripted_analog_front_end.h"
#include "sim/chips/fm_receiver.h"
#include "sim/chips/tda18271.h"

// A scripted analog front end with a settable lock and level, recording the
// AFC steps it is given.
class CLevelAnalogFrontEnd : public CScriptedAnalogFrontEnd {
 public:
  uint32_t lock = 1;
  uint32_t level = 64;
  std::vector<uint32_t> readLevels;  // played first, then `level`
  std::vector<uint32_t> afcSteps;
  DrvStatus levelStatus = 0;
  // Runs inside every level reading (a test may sleep here).
  std::function<void()> onReadLevel;
  DrvStatus GetLock(uint32_t* locked) override {
    CScriptedAnalogFrontEnd::GetLock(locked);
    *locked = lock;
    return 0;
  }
  DrvStatus ReadLevel(uint32_t* out) override {
    CScriptedAnalogFrontEnd::ReadLevel(out);
    if (onReadLevel) onReadLevel();
    if (!readLevels.empty()) {
      *out = readLevels.front();
      readLevels.erase(readLevels.begin());
    } else {
      *out = level;
    }
    return levelStatus;
  }
  DrvStatus SetAfcStep(uint32_t step) override {
    afcSteps.push_back(step);
    return CScriptedAnalogFrontEnd::SetAfcStep(step);
  }
};

class Tda18271Bench : public DemodBench {
 protected:
  static constexpr uint8_t kTda18271Address = 0xC4;

  void SetUp() override;
  void TearDown() override;

  // The tuner model (replaced, with another identity).
  void ReplaceTuner(uint8_t identity);
  // The descriptor of a front end with this tuner.
  TunerDescriptor Descriptor(uint32_t typeCode = 48, uint8_t thirdAddress = 0) const {
    return TunerDescriptor{typeCode, kTda18271Address, 0, thirdAddress, 0, nullptr};
  }
  // A tuner made through the factory, deleted by the fixture; gate mode 2
  // unless told otherwise.
  ITunerModule* MakeTuner(IAnalogFrontEnd* afe, IDemodulator* demod, uint32_t gateMode = kTda18271GateNone,
                          uint8_t variant = 0);
  void ForgetTuner();
  // The tuner model's writes as [register, bytes...].
  std::vector<std::vector<uint8_t>> TunerWrites() const;

  std::unique_ptr<sim::Tda18271Model> tunerChip;
  CAnalogFrontEnd* afe = nullptr;  // on the decoder's registers
  CFakeDemodulator fakeDemod;
  CLevelAnalogFrontEnd scriptedAfe;
  Tda18271Config tunerConfig{};
  TunerDescriptor descriptor{};
  ITunerModule* tuner = nullptr;
};
