// Five cards through a seeded random sequence of starts, stops, surprise
// removals, D3/D0 cycles and idle periods over hours of virtual time, with
// idle and D-state power saving on, while a client opens the cards' analog
// capture and encoder filters (each with its restart worker) and holds them
// until the card is to leave: every step completes, every remove leaves only
// the other cards' objects (no thread or pool block the card's steps made
// outlives its remove), the same seed gives the same trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/core/device_object.h"
#include "driver/core/testing/device_rig.h"

namespace {

using namespace device_rig;
using namespace sim::boards;

// What the machine holds now that a card's device may leave behind: its
// system threads ("thread N") and pool blocks ("allocation #N"), each kind
// numbered in the order made, so a number tells which step made it.
struct LiveObject {
  bool thread;
  uint64_t number;
  std::string line;
};
std::vector<LiveObject> LiveObjects(const KernelWorld& world) {
  std::vector<LiveObject> objects;
  std::istringstream lines(world.Leftovers().detail);
  constexpr const char* kThread = "system thread 'thread ";
  constexpr const char* kBlock = "(allocation #";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kThread, 0) == 0) {
      objects.push_back({true, std::strtoull(line.c_str() + std::strlen(kThread), nullptr, 10), line});
    } else if (size_t at = line.find(kBlock); line.rfind("pool block", 0) == 0 && at != std::string::npos) {
      objects.push_back({false, std::strtoull(line.c_str() + at + std::strlen(kBlock), nullptr, 10), line});
    }
  }
  return objects;
}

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

  // The link of a filter of the card at `pciDevice` that has a restart
  // worker (analog capture or hardware encoder), picked by `pick`.
  static std::string WorkerFilterLink(KsClient& client, uint32_t pciDevice, uint64_t pick) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "%02X", pciDevice);
    std::vector<std::string> links;
    for (const GUID& category : {KSCATEGORY_CAPTURE, KSCATEGORY_ENCODER}) {
      for (const std::string& link : client.Interfaces(category)) {
        if (link.size() < 38 || link.compare(link.size() - 5, 2, tag) != 0) continue;
        const std::string name = client.InterfaceString(link, "FriendlyName").value_or("");
        auto endsWith = [&](const std::string& suffix) {
          return name.size() >= suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (endsWith(" Analog Capture") || endsWith(" Encoder")) links.push_back(link);
      }
    }
    return links.empty() ? std::string() : links[pick % links.size()];
  }

  std::vector<std::string> Run(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> trace;
    Rig rig(World());
    KsClient client("graph");
    std::vector<std::vector<std::unique_ptr<KsFilterHandle>>> held(5);  // the client's, per place
    std::vector<State> state(5, State::Gone);
    std::vector<size_t> index(5);  // rig card of each of the five places
    // Which card's steps made what: after each step the highest thread and
    // block numbers alive, and the card the step was on. An object belongs
    // to the first step whose mark reaches its number.
    struct Mark {
      uint64_t thread, block;
      size_t card;
    };
    std::vector<Mark> marks;
    auto attribute = [&](size_t card) {
      Mark m{marks.empty() ? 0 : marks.back().thread, marks.empty() ? 0 : marks.back().block, card};
      for (const LiveObject& o : LiveObjects(World()))
        (o.thread ? m.thread : m.block) = std::max(o.thread ? m.thread : m.block, o.number);
      marks.push_back(m);
    };
    auto madeBy = [&](const LiveObject& o) {
      auto it = std::find_if(marks.begin(), marks.end(),
                             [&](const Mark& m) { return (o.thread ? m.thread : m.block) >= o.number; });
      return it != marks.end() ? it->card : SIZE_MAX;
    };
    attribute(SIZE_MAX);  // what the machine held before the cards came
    auto add = [&](size_t place) {
      size_t c = rig.Add(SetupFor(rng));
      rig.SetDword(c, "PowerSaveMode", 1);
      rig.SetDword(c, "DStatePowerSaving", uint32_t(rng() % 2));
      index[place] = c;
      state[place] = State::Added;
      attribute(c);
    };
    for (size_t p = 0; p < 5; ++p) add(p);
    auto removed = [&](size_t place) {
      // Nothing of the card is left once its remove returned.
      for (const LiveObject& o : LiveObjects(World())) {
        EXPECT_NE(madeBy(o), index[place])
            << "step " << trace.size() << ": still there of the removed card: " << o.line;
      }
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
          switch (rng() % 6) {
            case 0: {
              held[place].clear();  // the client closes what it holds when the removal is asked
              NTSTATUS a = rig.Stop(c);
              NTSTATUS b = rig.Remove(c);
              std::snprintf(line, sizeof line, "%zu stop %08X remove %08X", place, unsigned(a), unsigned(b));
              removed(place);
              break;
            }
            case 1: {
              NTSTATUS a = rig.SurpriseRemove(c);
              held[place].clear();  // the platform sends the remove once the handles are closed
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
            case 3: {
              const std::string link = WorkerFilterLink(client, rig.cards[c].pciDevice, rng());
              NTSTATUS status = STATUS_UNSUCCESSFUL;
              if (!link.empty()) {
                std::unique_ptr<KsFilterHandle> filter = client.OpenFilter(link, &status);
                if (filter != nullptr) held[place].push_back(std::move(filter));
              }
              std::snprintf(line, sizeof line, "%zu open %08X holding %zu", place, unsigned(status),
                            held[place].size());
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
      attribute(index[place]);
    }
    held.clear();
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
