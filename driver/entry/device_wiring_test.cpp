// Device start's wiring between the layers, on simulated cards started by
// the PnP manager: the crossbar's default route selecting the decoder's
// video input and audio source, the crossbar factory, the digital factories
// a front end's capabilities call for, and the tuner filters' usage reaching
// the usage arbiter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/device/crossbar_model.h"
#include "driver/device/front_end_power.h"
#include "driver/entry/testing/device_rig.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

using namespace device_rig;
using namespace sim::boards;
using sim::board_bits::kCrossbar;
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr uint32_t kNone = CCrossbarModel::kNone;

class DeviceWiringTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    g_irReceiverMark = 2;
  }
  void TearDown() override {
    rig.reset();
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
    KsTest::TearDown();
  }
  Rig& MakeRig() {
    if (rig == nullptr) rig = std::make_unique<Rig>(World());
    EXPECT_EQ(rig->loadStatus, STATUS_SUCCESS);
    return *rig;
  }
  // Adds and starts a card; its index.
  size_t StartCard(const sim::BoardImage& image, uint32_t powerSaveMode = 0) {
    Rig& r = MakeRig();
    size_t c = r.Add({image});
    if (powerSaveMode != 0) r.SetDword(c, "PowerSaveMode", powerSaveMode);
    EXPECT_EQ(r.Start(c), STATUS_SUCCESS);
    return c;
  }
  // The card's filter of `category` whose name ends in `suffix`.
  std::unique_ptr<KsFilterHandle> OpenFilter(KsClient& client, size_t card, const GUID& category,
                                             const std::string& suffix) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "%02X", rig->cards[card].pciDevice);
    for (const std::string& link : client.Interfaces(category)) {
      if (link.size() < 38 || link.compare(link.size() - 5, 2, tag) != 0) continue;
      const std::string name = client.InterfaceString(link, "FriendlyName").value_or("");
      if (name.size() < suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      auto filter = client.OpenFilter(link, &status);
      EXPECT_EQ(status, STATUS_SUCCESS) << name;
      return filter;
    }
    ADD_FAILURE() << "no filter" << suffix;
    return nullptr;
  }
  static std::vector<int64_t> FirstArgs(const std::string& entry) {
    std::vector<int64_t> out;
    for (const fake_decoder::Call& call : fake_decoder::Fake().CallsOf(entry)) out.push_back(call.args.at(0));
    return out;
  }
  size_t ModuleCalls(const std::string& call) {
    size_t n = 0;
    for (const auto& m : fake_frontend::Fake().modules)
      n += size_t(std::count(m.calls.begin(), m.calls.end(), call));
    return n;
  }

  std::unique_ptr<Rig> rig;
};

// The board's crossbar sub-block replaced: these routes and default entry,
// or none at all (the default model).
sim::BoardImage WithCrossbar(sim::BoardImage image, std::vector<uint8_t> routes, uint8_t defaultEntry,
                             bool present = true) {
  auto& blocks = image.records[0].subBlocks;
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.bit == kCrossbar; }),
               blocks.end());
  if (present) blocks.push_back({kCrossbar, {0, defaultEntry}, std::move(routes), {}, {}});
  return image;
}

KsRequestResult Route(KsFilterHandle* f, ULONG output) {
  KSPROPERTY_CROSSBAR_ROUTE_S s{};
  s.IndexOutputPin = output;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
  return f->Property(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_GET,
                     {bytes + sizeof(KSIDENTIFIER), sizeof s - sizeof(KSIDENTIFIER)}, sizeof s,
                     {bytes, sizeof s});
}

uint32_t RoutedInput(const KsRequestResult& r) {
  KSPROPERTY_CROSSBAR_ROUTE_S s{};
  std::memcpy(&s, r.bytes.data(), std::min(r.bytes.size(), sizeof s));
  return s.IndexInputPin;
}

// The default route of each board's crossbar: the decoder's first input and
// source, and the routes the published crossbar then shows.
TEST_F(DeviceWiringTest, TheCrossbarsDefaultRouteSelectsTheDecoderInputAndShowsAsRouted) {
  struct Row {
    const char* name;
    sim::BoardImage image;
    std::vector<int64_t> videoInput, audioSource;  // what the decoder is given
    uint32_t videoPin, audioPin;
  } rows[] = {
      // Tuner (pins 0, 1) first and default.
      {"board table", ModuleBoard(41), {0}, {0}, 0, 1},
      // No table: tuner, composite, S-video; composite (pins 2, 3) by default.
      {"default model", WithCrossbar(ModuleBoard(41), {}, 0, false), {1}, {1}, 2, 3},
      // Composite opens the audio bank; the S-video entry (pin 2, default)
      // shares its audio pin 1.
      {"shared audio", WithCrossbar(ModuleBoard(41), {4, 1, 1, 7, 3, 3}, 1), {3}, {3}, 2, 1},
      // A default without sound: the decoder keeps its source, no audio route.
      {"video only", WithCrossbar(ModuleBoard(41), {0, 0, 0, 6, 2, 5}, 1), {2}, {}, 2, kNone},
      // A line-audio default (pin 2): the decoder keeps its input.
      {"audio only", WithCrossbar(ModuleBoard(41), {0, 0, 0, 13, 7, 4}, 1), {}, {4}, kNone, 2},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.reset();
    fake_decoder::Reset();
    size_t c = StartCard(row.image);
    CCaptureDevice* card = rig->Context(c);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->frontEnds[0].crossbar, nullptr);
    EXPECT_EQ(FirstArgs("Video.SetInput"), row.videoInput);
    EXPECT_EQ(FirstArgs("Audio.SetSource"), row.audioSource);
    // The input is chosen once the decoder's video side is open, the source
    // after the audio levels.
    const auto& calls = fake_decoder::Fake().calls;
    auto at = [&](const std::string& e) {
      return std::find_if(calls.begin(), calls.end(), [&](const auto& x) { return x.entry == e; }) -
             calls.begin();
    };
    if (!row.videoInput.empty()) {
      EXPECT_LT(at("Video.Open"), at("Video.SetInput"));
    }
    if (!row.audioSource.empty()) {
      EXPECT_LT(at("Audio.SetOutput"), at("Audio.SetSource"));
    }

    const std::vector<std::string> names = Names(PublishedFilters(rig->cards[c].pciDevice));
    EXPECT_NE(std::find(names.begin(), names.end(), "7160 Analog Xbar"), names.end());
    KsClient client("graph");
    auto xbar = OpenFilter(client, c, KSCATEGORY_CROSSBAR, " Analog Xbar");
    ASSERT_NE(xbar, nullptr);
    KsRequestResult video = Route(xbar.get(), CCrossbarModel::kVideoOutput);
    ASSERT_EQ(video.status, STATUS_SUCCESS);
    EXPECT_EQ(RoutedInput(video), row.videoPin);
    KsRequestResult audio = Route(xbar.get(), CCrossbarModel::kAudioOutput);
    ASSERT_EQ(audio.status, STATUS_SUCCESS);
    EXPECT_EQ(RoutedInput(audio), row.audioPin);
    xbar.reset();
  }
}

// A default route the decoder refuses, or a crossbar table that cannot be
// used, fails the start; the card is removed with nothing left.
TEST_F(DeviceWiringTest, ARefusedDefaultRouteOrAnUnusableTableFailsTheStartAndLeavesNothing) {
  struct Row {
    const char* name;
    sim::BoardImage image;
    const char* refused;
  } rows[] = {
      {"input refused", ModuleBoard(41), "Video.SetInput"},
      {"source refused", ModuleBoard(41), "Audio.SetSource"},
      // Default entry 2 of a two-entry table.
      {"unusable table", WithCrossbar(ModuleBoard(41), {0, 0, 0, 4, 1, 1}, 2), nullptr},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_decoder::Fake().results.clear();
    if (row.refused != nullptr) fake_decoder::Fake().results[row.refused] = 5;
    Rig& r = MakeRig();
    KernelLeftovers before = World().Leftovers();
    size_t c = r.Add({row.image});
    EXPECT_EQ(r.Start(c), kUnsuccessful);
    EXPECT_FALSE(r.Pnp().IsAdded(r.cards[c].pnp));
    EXPECT_TRUE(PublishedFilters(r.cards[c].pciDevice).empty());
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    r.Unplug(c);
    EXPECT_EQ(World().Leftovers().poolBlocks, before.poolBlocks);
  }
}

// Which tuner and capture factories a front end gets from its capabilities,
// with and without the Media Center variant: the ATSC digital-cable tuner
// only with both ATSC and digital cable and the variant.
TEST_F(DeviceWiringTest, DigitalFactoriesFollowTheCapabilitiesAndTheMediaCenterVariant) {
  struct Row {
    uint8_t caps;
    bool mce;
    std::vector<std::string> filters;  // besides Main Device, Analog Capture, Analog Xbar
  } rows[] = {
      {0x41, true, {" ATSC Tuner", " DVBC Tuner", " ATSC DC Tuner", " Digital Capture"}},
      {0x41, false, {" ATSC Tuner", " DVBC Tuner", " Digital Capture"}},
      {0x01, true, {" ATSC Tuner", " Digital Capture ATSC"}},
      {0x40, true, {" DVBC Tuner", " Digital Capture DCABLE"}},
      {0x61,
       true,
       {" Analog TV Tuner", " Analog TV Audio", " ATSC Tuner", " DVBC Tuner", " ATSC DC Tuner",
        " Digital Capture"}},
      {0x31, true, {" Analog TV Tuner", " Analog TV Audio", " ATSC Tuner", " Digital Capture ATSC"}},
  };
  const std::string mediaCenter =
      "\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
  for (Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(row.caps) << (row.mce ? " mce" : ""));
    rig.reset();
    ResetStandIns();
    fake_frontend::Fake().moduleCaps[135] = row.caps;
    if (row.mce) {
      World().SetRegistryString(mediaCenter, "Ident", "6.0");
    } else {
      World().SetRegistryString(mediaCenter, "Ident", "");
    }
    Rig& r = MakeRig();
    size_t c = r.Add({ModuleBoard(135)});
    r.SetDword(c, "MCE", 0);  // decided again from the Media Center identity
    ASSERT_EQ(r.Start(c), STATUS_SUCCESS);
    EXPECT_EQ(g_mceVariant, row.mce ? 1u : 0u);
    std::vector<std::string> expected = {"7160 Main Device", "7160 Analog Capture", "7160 Analog Xbar"};
    for (const std::string& s : row.filters) expected.push_back("7160" + s);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(PublishedFilters(rig->cards[c].pciDevice)), expected);
  }
}

// With power saving on, the tuner and crossbar filters take their parts into
// use through the usage arbiter: parts it powered down come back up when a
// filter opens, and the front end is no longer idle.
TEST_F(DeviceWiringTest, TunerAndCrossbarFiltersPowerTheirPartsUpThroughTheArbiter) {
  size_t c = StartCard(ModuleBoard(41), 1);
  CCaptureDevice* card = rig->Context(c);
  ASSERT_NE(card, nullptr);
  FrontEndRecord& fe = card->frontEnds[0];
  ASSERT_NE(fe.power, nullptr);
  ASSERT_EQ(fe.power->Request(kUsageAll, kPowerDown, &fe, 0), Status::Ok);
  ASSERT_EQ(fe.power->powered, 0u);
  EXPECT_EQ(fe.idle, 1u);
  ASSERT_EQ(ModuleCalls("SetPowerState 3 1"), 1u);
  ASSERT_EQ(ModuleCalls("SetPowerState 3 2"), 1u);
  // The start's own power-ups of the module's paths.
  ASSERT_EQ(ModuleCalls("SetPowerState 0 1"), 1u);
  ASSERT_EQ(ModuleCalls("SetPowerState 0 2"), 1u);

  KsClient client("graph");
  size_t decoderUps = FirstArgs("Device.SetPowerState").size();
  auto xbar = OpenFilter(client, c, KSCATEGORY_CROSSBAR, " Analog Xbar");
  ASSERT_NE(xbar, nullptr);
  EXPECT_EQ(fe.power->powered, kUsageDecoder);
  EXPECT_EQ(fe.idle, 0u);
  ASSERT_GT(FirstArgs("Device.SetPowerState").size(), decoderUps);
  EXPECT_EQ(FirstArgs("Device.SetPowerState").back(), 0);

  auto tuner = OpenFilter(client, c, KSCATEGORY_TVTUNER, " Analog TV Tuner");
  ASSERT_NE(tuner, nullptr);
  EXPECT_EQ(fe.power->powered, kUsageDecoder | kUsageModuleAnalog);
  EXPECT_EQ(ModuleCalls("SetPowerState 0 1"), 2u);
  EXPECT_EQ(ModuleCalls("SetPowerState 0 2"), 1u);

  auto dvbt = OpenFilter(client, c, KSCATEGORY_BDA_NETWORK_TUNER, " DVBT Tuner");
  ASSERT_NE(dvbt, nullptr);
  EXPECT_EQ(fe.power->powered, kUsageAll);
  EXPECT_EQ(ModuleCalls("SetPowerState 0 2"), 2u);
}

}  // namespace
