// The crossbar filter on the kernel-streaming stand-in: capabilities, pin
// information with the factory's mediums, route checks, routes reaching the
// decoder adapters, the TV-audio monitor and the running-pin bookkeeping,
// and the Media Center open.
#include "driver/filters/crossbar_filter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/device/ks_ids.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/tuner_filter_bed.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

using namespace tuner_bed;

constexpr ULONG kNone = 0xFFFFFFFF;
// Medium Id of front end 0 on the harness card (PCI device 0x23, slot 5).
constexpr ULONG kMediumId0 = 0x23 << 8 | 5 << 16;

NTSTATUS MakeCrossbar(CCaptureDevice* card, PKSDEVICE device) {
  return CreateCrossbarFactory(card, device, "7160", 0);
}

class CrossbarFilterTest : public TunerFilterBed {
 protected:
  KsFilterHandle* StartDefault(uint32_t mce = 0, uint32_t mceVariant = 0) {
    if (!Start({FrontEndSetup{}}, &MakeCrossbar, mce, mceVariant)) return nullptr;
    return Open(KSCATEGORY_CROSSBAR);
  }

  KsRequestResult PinInfo(KsFilterHandle* f, ULONG direction, ULONG index) {
    KSPROPERTY_CROSSBAR_PININFO_S s{};
    // Any word, as a caller may send it.
    std::memcpy(reinterpret_cast<uint8_t*>(&s) + sizeof(KSPROPERTY), &direction, sizeof direction);
    s.Index = index;
    return Get(f, PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, s);
  }
  KsRequestResult Route(KsFilterHandle* f, ULONG id, ULONG flags, ULONG input, ULONG output) {
    KSPROPERTY_CROSSBAR_ROUTE_S s{};
    s.IndexInputPin = input;
    s.IndexOutputPin = output;
    return f->Property(PROPSETID_VIDCAP_CROSSBAR, id, flags, Extra(s), sizeof s, Bytes(s));
  }
  KsRequestResult CanRoute(KsFilterHandle* f, ULONG input, ULONG output) {
    return Route(f, KSPROPERTY_CROSSBAR_CAN_ROUTE, KSPROPERTY_TYPE_GET, input, output);
  }
  KsRequestResult RouteGet(KsFilterHandle* f, ULONG output) {
    return Route(f, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_GET, 0, output);
  }
  KsRequestResult RouteSet(KsFilterHandle* f, ULONG input, ULONG output) {
    return Route(f, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_SET, input, output);
  }
};

TEST_F(CrossbarFilterTest, CapsAndPinInfoWithTheFactorysMediums) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  KSPROPERTY_CROSSBAR_CAPS_S caps{};
  KsRequestResult r = Get(f, PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, caps);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  caps = As<KSPROPERTY_CROSSBAR_CAPS_S>(r);
  EXPECT_EQ(caps.NumberOfInputs, 6u);
  EXPECT_EQ(caps.NumberOfOutputs, 2u);

  struct Row {
    ULONG direction, index, type, related;
    GUID medium;
  };
  const Row rows[] = {
      {KSPIN_DATAFLOW_IN, 0, PhysConn_Video_Tuner, 1, kMediumTunerVideo},
      {KSPIN_DATAFLOW_IN, 1, PhysConn_Audio_Tuner, 0, kMediumTvAudioOut},
      {KSPIN_DATAFLOW_IN, 4, PhysConn_Video_SVideo, 5, GUID_NULL},
      {KSPIN_DATAFLOW_OUT, 0, PhysConn_Video_VideoDecoder, 1, kMediumCrossbarVideo},
      {KSPIN_DATAFLOW_OUT, 1, PhysConn_Audio_AudioDecoder, 0, kMediumCrossbarAudio},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.direction << "/" << row.index);
    r = PinInfo(f, row.direction, row.index);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    auto info = As<KSPROPERTY_CROSSBAR_PININFO_S>(r);
    ULONG echoed = 0;
    std::memcpy(&echoed, reinterpret_cast<const uint8_t*>(&info) + sizeof(KSPROPERTY), sizeof echoed);
    EXPECT_EQ(echoed, row.direction);
    EXPECT_EQ(info.Index, row.index);
    EXPECT_EQ(info.PinType, row.type);
    EXPECT_EQ(info.RelatedPinIndex, row.related);
    EXPECT_EQ(info.Medium.Set, row.medium);
    EXPECT_EQ(info.Medium.Id, kMediumId0);
  }
  // Direction and index checked against the counts.
  for (auto [direction, index] :
       {std::pair<ULONG, ULONG>{0, 0}, {3, 0}, {0x03000002, 0}, {1, 6}, {2, 2}, {1, kNone}}) {
    EXPECT_EQ(PinInfo(f, direction, index).status, kUnsuccessful) << direction << "/" << index;
  }
}

TEST_F(CrossbarFilterTest, CanRouteFollowsTheConnections) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  struct Row {
    ULONG input, output, can;
  };
  const Row rows[] = {{0, 0, 1},     {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {kNone, 1, 1},
                      {kNone, 0, 0}, {6, 0, 0}, {0, 2, 0}, {2, 0, 1}, {3, 1, 1}};
  for (const Row& row : rows) {
    KsRequestResult r = CanRoute(f, row.input, row.output);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << row.input << "->" << row.output;
    EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(r).CanRoute, row.can) << row.input << "->" << row.output;
  }
}

TEST_F(CrossbarFilterTest, RoutesReachTheDecoderAndTheMonitor) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  FrontEndRecord& fe = FrontEnd(0);
  // Nothing routed yet.
  KsRequestResult r = RouteGet(f, 0);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(r).IndexInputPin, kNone);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(r).CanRoute, 1u);

  // S-video (decoder input 3) to the video output.
  ASSERT_EQ(RouteSet(f, 4, 0).status, STATUS_SUCCESS);
  auto inputs = fake_decoder::Fake().CallsOf("Video.SetInput");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].args[0], 3);
  EXPECT_EQ(fe.crossbar->routing[0], 4u);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(RouteGet(f, 0)).IndexInputPin, 4u);

  // Composite audio (source 1) to the audio output: source, unmute, and the
  // monitor decides again within two ticks.
  ASSERT_EQ(RouteSet(f, 3, 1).status, STATUS_SUCCESS);
  auto sources = fake_decoder::Fake().CallsOf("Audio.SetSource");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].args[0], 1);
  auto mutes = fake_decoder::Fake().CallsOf("Audio.SetMute");
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0].args, (std::vector<int64_t>{0, 32}));
  EXPECT_EQ(fe.tvAudioMonitor->TickCounter(), fe.tvAudioMonitor->AudioTimer() / 500 - 2);
  EXPECT_EQ(fe.crossbar->routing[1], 3u);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(RouteGet(f, 1)).IndexInputPin, 3u);

  // Muted: the audio output answers no input; the mute route mutes.
  fake_decoder::Fake().values["Audio.GetMute"] = 1;
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(RouteGet(f, 1)).IndexInputPin, kNone);
  ASSERT_EQ(RouteSet(f, kNone, 1).status, STATUS_SUCCESS);
  mutes = fake_decoder::Fake().CallsOf("Audio.SetMute");
  ASSERT_EQ(mutes.size(), 2u);
  EXPECT_EQ(mutes[1].args, (std::vector<int64_t>{1, 32}));
  EXPECT_EQ(RouteGet(f, 2).status, kUnsuccessful);
}

// Data that is not a copy of the request: each get writes only the fields it
// answers (PININFO also echoes Direction and Index) and leaves the rest.
TEST_F(CrossbarFilterTest, GetsWriteOnlyTheFieldsTheyAnswer) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  constexpr uint8_t kFill = 0xA5;
  constexpr ULONG kFillWord = 0xA5A5A5A5;
  auto send = [&](ULONG id, auto request) {
    std::vector<uint8_t> data(sizeof request, kFill);
    return f->Property(PROPSETID_VIDCAP_CROSSBAR, id, KSPROPERTY_TYPE_GET, Extra(request), sizeof request,
                       data);
  };
  auto untouchedHeader = [&](const KsRequestResult& r) {
    return std::all_of(r.bytes.begin(), r.bytes.begin() + sizeof(KSPROPERTY),
                       [](uint8_t b) { return b == kFill; });
  };

  KsRequestResult r = send(KSPROPERTY_CROSSBAR_CAPS, KSPROPERTY_CROSSBAR_CAPS_S{});
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(untouchedHeader(r));
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_CAPS_S>(r).NumberOfInputs, 6u);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_CAPS_S>(r).NumberOfOutputs, 2u);

  KSPROPERTY_CROSSBAR_PININFO_S pin{};
  pin.Direction = KSPIN_DATAFLOW_IN;
  pin.Index = 2;
  r = send(KSPROPERTY_CROSSBAR_PININFO, pin);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(untouchedHeader(r));
  auto info = As<KSPROPERTY_CROSSBAR_PININFO_S>(r);
  EXPECT_EQ(info.Direction, KSPIN_DATAFLOW_IN);
  EXPECT_EQ(info.Index, 2u);
  EXPECT_EQ(info.PinType, ULONG(PhysConn_Video_Composite));

  KSPROPERTY_CROSSBAR_ROUTE_S route{};
  route.IndexInputPin = 0;
  route.IndexOutputPin = 0;
  r = send(KSPROPERTY_CROSSBAR_CAN_ROUTE, route);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(untouchedHeader(r));
  auto can = As<KSPROPERTY_CROSSBAR_ROUTE_S>(r);
  EXPECT_EQ(can.CanRoute, 1u);
  EXPECT_EQ(can.IndexInputPin, kFillWord);
  EXPECT_EQ(can.IndexOutputPin, kFillWord);

  r = send(KSPROPERTY_CROSSBAR_ROUTE, route);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_TRUE(untouchedHeader(r));
  auto routed = As<KSPROPERTY_CROSSBAR_ROUTE_S>(r);
  EXPECT_EQ(routed.IndexInputPin, kNone);
  EXPECT_EQ(routed.CanRoute, 1u);
  EXPECT_EQ(routed.IndexOutputPin, kFillWord);
}

// The audio output's route while the decoder cannot report its mute state:
// the routing table's input, as when not muted.
TEST_F(CrossbarFilterTest, AnUnreadableMuteStateLeavesTheAudioRoute) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(RouteSet(f, 1, 1).status, STATUS_SUCCESS);
  fake_decoder::Fake().results["Audio.GetMute"] = 23;
  KsRequestResult r = RouteGet(f, 1);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(r).IndexInputPin, 1u);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(r).CanRoute, 1u);
}

TEST_F(CrossbarFilterTest, BadRoutesChangeNothing) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  const size_t before = fake_decoder::Fake().calls.size();
  // Indexes beyond the pins: success, nothing done.
  EXPECT_EQ(RouteSet(f, 0, 5).status, STATUS_SUCCESS);
  EXPECT_EQ(RouteSet(f, 6, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(RouteSet(f, kNone, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(fake_decoder::Fake().calls.size(), before);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[0], kNone);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[1], kNone);
  // A refused decoder input leaves the routing table alone.
  fake_decoder::Fake().results["Video.SetInput"] = 19;
  EXPECT_EQ(RouteSet(f, 0, 0).status, kUnsuccessful);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[0], kNone);
  // A failing source still routes, but says so.
  fake_decoder::Fake().results["Audio.SetSource"] = 19;
  EXPECT_EQ(RouteSet(f, 1, 1).status, kUnsuccessful);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[1], 1u);
}

// A pair CAN_ROUTE denies, sent as a route set all the same, is made as
// asked: the pin's decoder value goes to the output's side.
TEST_F(CrossbarFilterTest, ARouteCanRouteDeniesIsMadeAsAsked) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_ROUTE_S>(CanRoute(f, 3, 0)).CanRoute, 0u);
  // The composite audio pin (source 1) to the video output.
  ASSERT_EQ(RouteSet(f, 3, 0).status, STATUS_SUCCESS);
  auto inputs = fake_decoder::Fake().CallsOf("Video.SetInput");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].args[0], 1);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[0], 3u);
  // The S-video pin (decoder input 3) to the audio output.
  ASSERT_EQ(RouteSet(f, 4, 1).status, STATUS_SUCCESS);
  auto sources = fake_decoder::Fake().CallsOf("Audio.SetSource");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].args[0], 3);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[1], 4u);
}

TEST_F(CrossbarFilterTest, ATunerVideoRouteMakesTheCallerTheTunerRunningProcess) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  FrontEndRecord& fe = FrontEnd(0);
  fe.power->pinBookkeeping = 1;
  PVOID caller = client->Process().Process();
  fe.runningProcess[1] = caller;  // a running pin of kind 3
  ASSERT_EQ(RouteSet(f, 0, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(fe.tunerRunningProcess, caller);
  EXPECT_EQ(fe.tunerRunningKind, 3u);
  // Away from the tuner: the entry goes.
  ASSERT_EQ(RouteSet(f, 2, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(fe.tunerRunningProcess, nullptr);
}

TEST_F(CrossbarFilterTest, WithoutPowerRecordRoutesFail) {
  KsFilterHandle* f = StartDefault();
  ASSERT_NE(f, nullptr);
  delete FrontEnd(0).power;
  FrontEnd(0).power = nullptr;
  EXPECT_EQ(RouteSet(f, 0, 0).status, kUnsuccessful);
  EXPECT_EQ(fake_decoder::Fake().Count("Video.SetInput"), 0u);
}

TEST_F(CrossbarFilterTest, AMediaCenterOpenRoutesTheTuner) {
  ASSERT_NE(StartDefault(1, 1), nullptr);
  auto inputs = fake_decoder::Fake().CallsOf("Video.SetInput");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].args[0], 0);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[0], 0u);
  EXPECT_EQ(FrontEnd(0).crossbar->routing[1], 1u);
  // Another process running the front end: a second open routes nothing.
  FrontEnd(0).firstRunningProcess = reinterpret_cast<PVOID>(0x1234);
  ASSERT_NE(Open(KSCATEGORY_CROSSBAR), nullptr);
  EXPECT_EQ(fake_decoder::Fake().Count("Video.SetInput"), 1u);
}

TEST_F(CrossbarFilterTest, OnlyTheMediaCenterVariantRoutesOnOpen) {
  // Media Center mode with a version of 4 or below sets the card's mode but
  // not the variant: the open leaves the routes alone.
  struct Row {
    uint32_t mce, variant;
    bool routes;
  };
  const Row rows[] = {{1, 0, false}, {0, 0, false}, {1, 1, true}, {0, 1, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mce " << row.mce << " variant " << row.variant);
    ResetStandIns();
    ASSERT_NE(StartDefault(row.mce, row.variant), nullptr);
    EXPECT_EQ(fake_decoder::Fake().Count("Video.SetInput"), row.routes ? 1u : 0u);
    EXPECT_EQ(fake_decoder::Fake().Count("Audio.SetSource"), row.routes ? 1u : 0u);
    if (row.routes) {
      EXPECT_EQ(FrontEnd(0).crossbar->routing[0], 0u);
      EXPECT_EQ(FrontEnd(0).crossbar->routing[1], 1u);
    }
    Stop();
    EXPECT_EQ(g_mceVariant, 0u);
  }
}

TEST_F(CrossbarFilterTest, TableModelsAndRefusals) {
  // {tuner, composite, S-video}: five inputs, S-video related to the
  // composite audio.
  FrontEndSetup table;
  table.crossbarTable = {{0, 0, 0}, {4, 1, 1}, {7, 3, 3}};
  table.crossbarDefault = 1;
  FrontEndSetup unusable;
  unusable.crossbarTable = {{0, 0, 0}, {4, 1, 1}};
  unusable.crossbarDefault = 2;
  FrontEndSetup none;
  none.crossbar = false;
  NTSTATUS results[3] = {};
  ASSERT_TRUE(Start({table, unusable, none}, [&](CCaptureDevice* card, PKSDEVICE device) {
    for (uint32_t i = 0; i < 3; ++i) results[i] = CreateCrossbarFactory(card, device, "7160", i);
    return STATUS_SUCCESS;
  }));
  EXPECT_EQ(results[0], STATUS_SUCCESS);
  EXPECT_EQ(results[1], kUnsuccessful);
  EXPECT_EQ(results[2], kUnsuccessful);
  ASSERT_EQ(client->Interfaces(KSCATEGORY_CROSSBAR).size(), 1u);
  KsFilterHandle* f = Open(KSCATEGORY_CROSSBAR);
  ASSERT_NE(f, nullptr);
  KSPROPERTY_CROSSBAR_CAPS_S caps{};
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_CAPS_S>(Get(f, PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, caps))
                .NumberOfInputs,
            5u);
  KsRequestResult r = PinInfo(f, KSPIN_DATAFLOW_IN, 4);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_PININFO_S>(r).PinType, ULONG(PhysConn_Video_SVideo));
  EXPECT_EQ(As<KSPROPERTY_CROSSBAR_PININFO_S>(r).RelatedPinIndex, 3u);
}

}  // namespace
