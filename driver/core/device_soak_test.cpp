// Five cards through a seeded random sequence of starts, stops, surprise
// removals, D3/D0 cycles and idle periods over hours of virtual time, with
// idle and D-state power saving on: every step completes, every remove
// leaves only the other cards' objects, the same seed gives the same trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "driver/core/device_object.h"
#include "driver/core/testing/device_rig.h"

namespace {

using namespace device_rig;
using namespace sim::boards;

uint64_t SoakSeed() {
  const char* text = std::getenv("TVB_SOAK_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 20261214;
}

class DeviceSoakTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    g_irReceiverMark = 2;
  }

  enum class State { Added, Started, Gone };

  CardSetup SetupFor(std::mt19937_64& rng) {
    static const uint16_t kModules[] = {41, 48, 135, 136, 138, 139};
    const uint16_t ids[] = {0x7160, 0x7161, 0x7162};
    const uint8_t revisions[] = {1, 2, 4};
    sim::BoardImage image;
    switch (rng() % 3) {
      case 0:
        image = TwoFrontEndBoard();
        break;
      case 1:
        image = EncoderBoard(rng() % 2 == 0 ? 0 : 5);
        break;
      default:
        image = ModuleBoard(kModules[rng() % 6]);
        break;
    }
    return {image, {.deviceId = ids[rng() % 3], .revision = revisions[rng() % 3]}};
  }

  std::vector<std::string> Run(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> trace;
    Rig rig(World());
    std::vector<State> state;
    std::vector<size_t> index;  // rig card of each of the five places
    auto add = [&](size_t place) {
      size_t c = rig.Add(SetupFor(rng));
      rig.SetDword(c, "PowerSaveMode", 1);
      rig.SetDword(c, "DStatePowerSaving", uint32_t(rng() % 2));
      index[place] = c;
      state[place] = State::Added;
    };
    state.resize(5);
    index.resize(5);
    for (size_t p = 0; p < 5; ++p) add(p);
    auto removed = [&](size_t place) {
      rig.Unplug(index[place]);
      state[place] = State::Gone;
      size_t added = 0;
      for (State s : state) added += s != State::Gone ? 1 : 0;
      EXPECT_EQ(KsLiveObjectCount().devices, added) << "step " << trace.size();
      std::vector<std::string> errors = TakeErrors();
      EXPECT_TRUE(errors.empty()) << "step " << trace.size() << ": "
                                  << (errors.empty() ? "" : errors.front());
    };
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      const size_t place = rng() % 5;
      const size_t c = index[place];
      char line[96];
      switch (state[place]) {
        case State::Gone:
          add(place);
          std::snprintf(line, sizeof line, "%zu add", place);
          break;
        case State::Added: {
          NTSTATUS s = rig.Start(c);
          state[place] = NT_SUCCESS(s) ? State::Started : State::Added;
          std::snprintf(line, sizeof line, "%zu start %08X", place, unsigned(s));
          if (!NT_SUCCESS(s)) removed(place);  // the platform removed it
          break;
        }
        case State::Started:
          switch (rng() % 5) {
            case 0: {
              NTSTATUS a = rig.Stop(c);
              NTSTATUS b = rig.Remove(c);
              std::snprintf(line, sizeof line, "%zu stop %08X remove %08X", place, unsigned(a), unsigned(b));
              removed(place);
              break;
            }
            case 1: {
              NTSTATUS a = rig.SurpriseRemove(c);
              NTSTATUS b = rig.Remove(c);
              std::snprintf(line, sizeof line, "%zu surprise %08X remove %08X", place, unsigned(a),
                            unsigned(b));
              removed(place);
              break;
            }
            case 2: {
              NTSTATUS a = rig.Power(c, PowerDeviceD3);
              RunFor(int64_t(rng() % 5000));
              NTSTATUS b = rig.Power(c, PowerDeviceD0);
              std::snprintf(line, sizeof line, "%zu D3 %08X D0 %08X", place, unsigned(a), unsigned(b));
              break;
            }
            default: {
              const int64_t ms = int64_t(rng() % (20 * 60 * 1000));
              RunFor(ms);
              CCaptureDevice* card = rig.Context(c);
              std::snprintf(line, sizeof line, "%zu idle %lld saved %u", place, static_cast<long long>(ms),
                            card != nullptr ? card->powerSavingState : 0u);
              break;
            }
          }
          break;
      }
      trace.push_back(line);
    }
    rig.Shutdown();
    KernelLeftovers left = World().Leftovers();
    EXPECT_TRUE(left.Empty()) << left.detail;
    EXPECT_TRUE(KsLiveObjectCount().Empty()) << KsLiveObjectCount().Describe();
    return trace;
  }
};

TEST_F(DeviceSoakTest, FiveCardsThroughHoursOfRandomPnpAndPowerEvents) {
  const uint64_t seed = SoakSeed();
  SCOPED_TRACE("soak seed " + std::to_string(seed) + " (TVB_SOAK_SEED replays it)");
  std::printf("soak seed %llu\n", static_cast<unsigned long long>(seed));
  const HwTime start = World().Now();
  std::vector<std::string> first = Run(seed, 160);
  EXPECT_GT(World().Now() - start, HwTime(3600) * 1000000000);  // hours of virtual time
  ResetStandIns();
  std::vector<std::string> second = Run(seed, 160);
  EXPECT_EQ(first, second);
}

}  // namespace
