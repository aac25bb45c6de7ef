// The crossbar model: pins, banks of shared audio, default routes, pin
// information and the descriptor it builds from the board's input table.
#include "driver/device/crossbar_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/device/ks_ids.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

// Shorthand for the model's "no pin / no value" marker, which also stands for "no related pin" in
// the expected pin lists below.
constexpr uint32_t kNone = CCrossbarModel::kNone;

// What the crossbar filter hands the model: its dispatch, automation table,
// reference GUID and category, and pins of its own that the model replaces.
const KSFILTER_DISPATCH kTemplateDispatch = {};
// The template's dispatch, automation table, reference GUID and categories must come back
// unchanged in the model's descriptor. The one template pin must not: the model puts its own pins
// in its place.
const KSAUTOMATION_TABLE kTemplateAutomation = {};
const GUID kTemplateCategories[] = {KSCATEGORY_CROSSBAR};
const KSPIN_DESCRIPTOR_EX kTemplatePins[1] = {};
const KSFILTER_DESCRIPTOR kTemplate = {.Dispatch = &kTemplateDispatch,
                                       .AutomationTable = &kTemplateAutomation,
                                       .Version = KSFILTER_DESCRIPTOR_VERSION,
                                       .ReferenceGuid = &kRefCrossbar,
                                       .PinDescriptorsCount = 1,
                                       .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                       .PinDescriptors = kTemplatePins,
                                       .CategoriesCount = 1,
                                       .Categories = kTemplateCategories};

// A crossbar sub-block over `entries` (type, video input, audio source).
struct Table {
  // Puts the vector's bytes behind the sub-block. Byte 1 is the entry count and byte 2 the default
  // entry, as the model reads them. The vector can stand in for the route table because
  // CrossbarEntry is exactly three bytes.
  Table(std::vector<CrossbarEntry> e, uint8_t defaultEntry) : entries(std::move(e)) {
    block.bytes[0] = 4;
    block.bytes[1] = uint8_t(entries.size());
    block.bytes[2] = defaultEntry;
    block.routeTable = reinterpret_cast<const uint8_t*>(entries.data());
  }
  std::vector<CrossbarEntry> entries;
  // Declared after entries, so it is built after the vector; the constructor body then fills it
  // in.
  BoardSubBlock block{};
};

// Expected answer for one input pin. related is a model pin index or kNone. output is relative,
// and the test adds the input pin count to it.
struct Pin {
  uint32_t connector;
  uint32_t value;
  uint32_t related;
  uint32_t output;  // 0 video, 1 audio
};

// One table with its default entry, the input pins it should produce in model order, and the
// default route it should give.
struct Case {
  const char* name;
  std::vector<CrossbarEntry> entries;
  uint8_t defaultEntry;
  std::vector<Pin> pins;
  CrossbarRoute route;
};

// Worked example from the first case, with entries tuner, composite and S-video. The tuner gives
// pins 0 and 1, related to each other. The composite gives pin 2 and opens bank 0 with audio pin
// 3. The S-video entry finds bank 0 taken, so it gets video pin 4 only, related to pin 3. Default
// entry 1 routes video pin 2 with input 1 and audio pin 3 with source 1. In the second case the
// route's audio source is the composite's own 1, not the 3 that bank pin 1 reports.
const Case kCases[] = {
    {"tuner, composite, S-video",
     {{0, 0, 0}, {4, 1, 1}, {7, 3, 3}},
     1,
     {{PhysConn_Video_Tuner, 0, 1, 0},
      {PhysConn_Audio_Tuner, 0, 0, 1},
      {PhysConn_Video_Composite, 1, 3, 0},
      {PhysConn_Audio_Line, 1, 2, 1},
      {PhysConn_Video_SVideo, 3, 3, 0}},
     {2, 1, 3, 1}},
    {"S-video opens bank 0, composite shares it",
     {{7, 3, 3}, {4, 1, 1}},
     1,
     {{PhysConn_Video_SVideo, 3, 1, 0}, {PhysConn_Audio_Line, 3, 0, 1}, {PhysConn_Video_Composite, 1, 1, 0}},
     {2, 1, 1, 1}},
    {"two of each share two banks",
     {{4, 1, 1}, {4, 2, 2}, {7, 3, 3}, {7, 4, 4}},
     3,
     {{PhysConn_Video_Composite, 1, 1, 0},
      {PhysConn_Audio_Line, 1, 0, 1},
      {PhysConn_Video_Composite, 2, 3, 0},
      {PhysConn_Audio_Line, 2, 2, 1},
      {PhysConn_Video_SVideo, 3, 1, 0},
      {PhysConn_Video_SVideo, 4, 3, 0}},
     {5, 4, 3, 4}},
    {"RGB with audio B",
     {{16, 6, 2}},
     0,
     {{PhysConn_Video_RGB, 6, 1, 0}, {PhysConn_Audio_SPDIFDigital, 2, 0, 1}},
     {0, 6, 1, 2}},
    {"video only, audio only, component",
     {{3, 0, 0}, {13, 0, 5}, {12, 9, 0}, {10, 8, 7}},
     1,
     {{PhysConn_Video_Tuner, 0, kNone, 0},
      {PhysConn_Audio_Line, 5, kNone, 1},
      {PhysConn_Video_YRYBY, 9, kNone, 0},
      {PhysConn_Video_YRYBY, 8, 4, 0},
      {PhysConn_Audio_Line, 7, 3, 1}},
     {kNone, kNone, 1, 5}},
    {"video-only default",
     {{6, 2, 0}, {14, 0, 4}},
     0,
     {{PhysConn_Video_Composite, 2, kNone, 0}, {PhysConn_Audio_SPDIFDigital, 4, kNone, 1}},
     {0, 2, kNone, kNone}},
};

class CrossbarModelTest : public KernelTest {};

// Each case is checked three ways: pin by pin through GetPinInfo, through the default route, and
// through the descriptor the filter would register.
TEST_F(CrossbarModelTest, TablesGiveTheirPinsConnectionsAndDefaultRoutes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Table t(c.entries, c.defaultEntry);
    CCrossbarModel model(&t.block);
    ASSERT_EQ(model.Status(), Status::Ok);
    EXPECT_TRUE(model.BuiltFromTable());
    const uint32_t inputs = uint32_t(c.pins.size());
    ASSERT_EQ(model.InputPins(), inputs);
    EXPECT_EQ(model.OutputPins(), 2u);
    for (uint32_t i = 0; i < inputs; ++i) {
      SCOPED_TRACE(i);
      CrossbarPinInfo info{};
      ASSERT_EQ(model.GetPinInfo(i, &info), Status::Ok);
      EXPECT_EQ(info.connectorType, c.pins[i].connector);
      EXPECT_EQ(info.decoderValue, c.pins[i].value);
      EXPECT_EQ(info.relatedPin, c.pins[i].related);
      // Outputs follow the inputs. With five input pins, the video output is pin 5 and the audio
      // output is pin 6.
      EXPECT_EQ(info.outputPin, inputs + c.pins[i].output);
    }
    CrossbarRoute route{};
    // The route comes from the default entry's own video input and audio source. The pins are that
    // entry's own, or its bank's audio pin for a shared entry. A side the entry has no pin for
    // reads kNone.
    ASSERT_EQ(model.GetDefaultRoute(&route), Status::Ok);
    EXPECT_EQ(route.videoPin, c.route.videoPin);
    EXPECT_EQ(route.videoInput, c.route.videoInput);
    EXPECT_EQ(route.audioPin, c.route.audioPin);
    EXPECT_EQ(route.audioSource, c.route.audioSource);

    // The descriptor: inputs in pin order, then the two outputs; one
    // connection per input to its output.
    const KSFILTER_DESCRIPTOR* d = model.Descriptor(kTemplate);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Dispatch, &kTemplateDispatch);
    EXPECT_EQ(d->AutomationTable, &kTemplateAutomation);
    EXPECT_EQ(d->Version, KSFILTER_DESCRIPTOR_VERSION);
    EXPECT_EQ(*d->ReferenceGuid, kRefCrossbar);
    ASSERT_EQ(d->CategoriesCount, 1u);
    EXPECT_EQ(d->Categories[0], KSCATEGORY_CROSSBAR);
    ASSERT_EQ(d->PinDescriptorsCount, inputs + 2);
    // One connection per input pin and none for the outputs, so the counts differ by exactly the
    // two outputs.
    ASSERT_EQ(d->ConnectionsCount, inputs);
    for (uint32_t i = 0; i < inputs; ++i) {
      const KSPIN_DESCRIPTOR_EX& pin = d->PinDescriptors[i];
      EXPECT_EQ(pin.PinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
      EXPECT_EQ(pin.PinDescriptor.Communication, KSPIN_COMMUNICATION_BOTH);
      EXPECT_EQ(pin.Flags, 0x80000u);
      EXPECT_EQ(pin.InstancesPossible, 1u);
      EXPECT_EQ(pin.PinDescriptor.MediumsCount, 1u);
      EXPECT_EQ(pin.PinDescriptor.DataRangesCount, 0u);
      EXPECT_EQ(d->Connections[i].FromNode, KSFILTER_NODE);
      EXPECT_EQ(d->Connections[i].FromNodePin, i);
      EXPECT_EQ(d->Connections[i].ToNode, KSFILTER_NODE);
      EXPECT_EQ(d->Connections[i].ToNodePin, inputs + c.pins[i].output);
    }
    EXPECT_EQ(d->PinDescriptors[inputs].PinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(d->PinDescriptors[inputs].PinDescriptor.Mediums[0].Set, kMediumCrossbarVideo);
    EXPECT_EQ(d->PinDescriptors[inputs + 1].PinDescriptor.Mediums[0].Set, kMediumCrossbarAudio);
    // A freshly built model has nothing routed to either output.
    EXPECT_EQ(model.routing[0], kNone);
    EXPECT_EQ(model.routing[1], kNone);
  }
}

// Entry type 5 is given no constant of its own, yet here it yields a composite-category video pin
// (pin 2) and an audio B pin (pin 3). Only the tuner's video pin must be instantiated.
TEST_F(CrossbarModelTest, TunerPinsCarryTheTunerAndTvAudioMediums) {
  Table t({{0, 0, 0}, {5, 1, 2}}, 0);
  CCrossbarModel model(&t.block);
  ASSERT_EQ(model.Status(), Status::Ok);
  const KSFILTER_DESCRIPTOR* d = model.Descriptor(kTemplate);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->PinDescriptors[0].PinDescriptor.Mediums[0].Set, kMediumTunerVideo);
  EXPECT_EQ(*d->PinDescriptors[0].PinDescriptor.Name, kXbarPinTunerVideo);
  EXPECT_EQ(d->PinDescriptors[0].InstancesNecessary, 1u);
  EXPECT_EQ(d->PinDescriptors[1].PinDescriptor.Mediums[0].Set, kMediumTvAudioOut);
  EXPECT_EQ(*d->PinDescriptors[2].PinDescriptor.Category, kXbarCategoryComposite);
  EXPECT_EQ(d->PinDescriptors[2].PinDescriptor.Mediums[0].Set, GUID_NULL);
  EXPECT_EQ(d->PinDescriptors[2].InstancesNecessary, 0u);
  EXPECT_EQ(*d->PinDescriptors[3].PinDescriptor.Name, kXbarPinAudioB);
  constexpr GUID kAudioBCategory = {
      0xD8F3B030, 0x550F, 0x4279, {0x8C, 0x0A, 0x22, 0x00, 0xED, 0x8F, 0x1C, 0x6B}};
  EXPECT_EQ(*d->PinDescriptors[3].PinDescriptor.Category, kAudioBCategory);
}

// The default model has six input pins, so the outputs are pins 6 and 7. Each output reports the
// other as its related pin, and neither carries a decoder value.
TEST_F(CrossbarModelTest, OutputsAnswerTheDecoderConnectorsAndEachOther) {
  CCrossbarModel model(nullptr);
  ASSERT_EQ(model.Status(), Status::Ok);
  CrossbarPinInfo info{};
  ASSERT_EQ(model.GetPinInfo(6, &info), Status::Ok);
  EXPECT_EQ(info.connectorType, uint32_t(PhysConn_Video_VideoDecoder));
  EXPECT_EQ(info.decoderValue, kNone);
  EXPECT_EQ(info.relatedPin, 7u);
  EXPECT_EQ(info.outputPin, 7u);
  ASSERT_EQ(model.GetPinInfo(7, &info), Status::Ok);
  EXPECT_EQ(info.connectorType, uint32_t(PhysConn_Audio_AudioDecoder));
  EXPECT_EQ(info.relatedPin, 6u);
  // Pin 8 lies past the last output. It is refused with the same status an unusable model gives.
  EXPECT_EQ(model.GetPinInfo(8, &info), Status::NotInitialised);
}

// With no table, the model holds three default entries: tuner, composite and S-video. Each entry
// has a video pin and an audio pin, so pin i relates to i^1 and connects to output 6 + (i & 1).
TEST_F(CrossbarModelTest, NoTableGivesTheDefaultModel) {
  CCrossbarModel model(nullptr);
  ASSERT_EQ(model.Status(), Status::Ok);
  EXPECT_FALSE(model.BuiltFromTable());
  ASSERT_EQ(model.InputPins(), 6u);
  const uint32_t connectors[] = {PhysConn_Video_Tuner, PhysConn_Audio_Tuner,  PhysConn_Video_Composite,
                                 PhysConn_Audio_Line,  PhysConn_Video_SVideo, PhysConn_Audio_Line};
  const uint32_t values[] = {0, 0, 1, 1, 3, 3};
  for (uint32_t i = 0; i < 6; ++i) {
    CrossbarPinInfo info{};
    ASSERT_EQ(model.GetPinInfo(i, &info), Status::Ok);
    EXPECT_EQ(info.connectorType, connectors[i]) << i;
    EXPECT_EQ(info.decoderValue, values[i]) << i;
    EXPECT_EQ(info.relatedPin, i ^ 1u) << i;
    EXPECT_EQ(info.outputPin, 6u + (i & 1)) << i;
  }
  CrossbarRoute route{};
  ASSERT_EQ(model.GetDefaultRoute(&route), Status::Ok);
  EXPECT_EQ(route.videoPin, 2u);
  EXPECT_EQ(route.videoInput, 1u);
  EXPECT_EQ(route.audioPin, 3u);
  EXPECT_EQ(route.audioSource, 1u);
}

// Types 18 and above give no pins, so neither table builds from itself. Two entries produce a
// default model of two entries (tuner and composite, four pins). Five entries produce the same six
// pins as having no table at all.
TEST_F(CrossbarModelTest, ATableWithoutPinsGivesAsManyDefaultEntriesAsItHas) {
  Table two({{18, 5, 5}, {200, 6, 6}}, 1);
  CCrossbarModel model(&two.block);
  ASSERT_EQ(model.Status(), Status::Ok);
  EXPECT_FALSE(model.BuiltFromTable());
  EXPECT_EQ(model.EntryCount(), 2u);
  EXPECT_EQ(model.InputPins(), 4u);
  CrossbarPinInfo info{};
  ASSERT_EQ(model.GetPinInfo(2, &info), Status::Ok);
  EXPECT_EQ(info.connectorType, uint32_t(PhysConn_Video_Composite));

  Table five({{18, 0, 0}, {19, 0, 0}, {20, 0, 0}, {21, 0, 0}, {22, 0, 0}}, 4);
  CCrossbarModel defaults(&five.block);
  ASSERT_EQ(defaults.Status(), Status::Ok);
  EXPECT_EQ(defaults.InputPins(), 6u);
}

// One entry without pins gives a default model of one entry (the tuner's two
// pins), whose default entry 1 is not there: the model itself is usable, its
// default route is refused.
TEST_F(CrossbarModelTest, AOneEntryTableWithoutPinsHasNoDefaultRoute) {
  // The default entry is read as 1 here, although the table's byte says 0.
  Table one({{18, 7, 7}}, 0);
  CCrossbarModel model(&one.block);
  ASSERT_EQ(model.Status(), Status::Ok);
  EXPECT_FALSE(model.BuiltFromTable());
  EXPECT_EQ(model.EntryCount(), 1u);
  EXPECT_EQ(model.DefaultEntry(), 1u);
  ASSERT_EQ(model.InputPins(), 2u);
  CrossbarPinInfo info{};
  ASSERT_EQ(model.GetPinInfo(0, &info), Status::Ok);
  EXPECT_EQ(info.connectorType, uint32_t(PhysConn_Video_Tuner));
  // The route is pre-filled so the test can see that a refused call writes nothing.
  CrossbarRoute route{0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(model.GetDefaultRoute(&route), Status::NotInitialised);
  EXPECT_EQ(route.videoPin, 0x55u);  // nothing answered
  EXPECT_EQ(route.audioSource, 0x55u);
}

TEST_F(CrossbarModelTest, UnusableTables) {
  struct Bad {
    const char* name;
    std::vector<CrossbarEntry> entries;
    uint8_t defaultEntry;
  };
  // Two cases have a default index that is not below the entry count: "no entries" (0 of 0) and
  // the first case (2 of 2). A third composite or a third S-video finds both audio banks already
  // taken.
  const Bad bad[] = {
      {"default index equals the entry count", {{0, 0, 0}, {4, 1, 1}}, 2},
      {"no entries", {}, 0},
      {"a third composite", {{4, 0, 0}, {4, 1, 1}, {4, 2, 2}}, 0},
      {"a third S-video", {{7, 0, 0}, {0, 0, 0}, {7, 1, 1}, {7, 2, 2}}, 1},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Table t(b.entries, b.defaultEntry);
    CCrossbarModel model(&t.block);
    // Every query must refuse an unusable model, including the descriptor, pin information and the
    // video route connector.
    EXPECT_EQ(model.Status(), Status::NotInitialised);
    EXPECT_EQ(model.Descriptor(kTemplate), nullptr);
    CrossbarRoute route{};
    EXPECT_EQ(model.GetDefaultRoute(&route), Status::NotInitialised);
    CrossbarPinInfo info{};
    EXPECT_EQ(model.GetPinInfo(0, &info), Status::NotInitialised);
    EXPECT_EQ(model.VideoRouteConnector(), kNone);
  }
}

TEST_F(CrossbarModelTest, ADefaultEntryWithoutPinsAnswers8) {
  // The tuner entry gives the table pins, so the model is built from it. Only the default entry,
  // of type 30, has none, and GetDefaultRoute answers 8.
  Table t({{0, 0, 0}, {30, 0, 0}}, 1);
  CCrossbarModel model(&t.block);
  ASSERT_EQ(model.Status(), Status::Ok);
  CrossbarRoute route{};
  EXPECT_EQ(model.GetDefaultRoute(&route), 8u);
}

TEST_F(CrossbarModelTest, TheVideoRouteNamesItsConnector) {
  // routing holds input pin indexes, one per output. In the default model, pin 4 is the S-video
  // video pin and pin 0 is the tuner video pin.
  CCrossbarModel model(nullptr);
  EXPECT_EQ(model.VideoRouteConnector(), kNone);
  model.routing[0] = 4;
  EXPECT_EQ(model.VideoRouteConnector(), uint32_t(PhysConn_Video_SVideo));
  model.routing[0] = 0;
  EXPECT_EQ(model.VideoRouteConnector(), uint32_t(PhysConn_Video_Tuner));
}

TEST_F(CrossbarModelTest, EveryAllocationFailureLeavesAnUnusableModelAndNoLeak) {
  Table t({{0, 0, 0}, {4, 1, 1}, {7, 3, 3}}, 1);
  // Fails the nth pool allocation in turn, starting from the first, until one construction meets
  // no failure at all.
  for (int n = 1;; ++n) {
    World().FailNth(KernelFault::Pool, n);
    CCrossbarModel model(&t.block);
    // Faults are cleared straight after construction so that the Descriptor call and the next pass
    // allocate normally.
    World().ClearFaults();
    if (model.Status() == Status::Ok) break;
    EXPECT_EQ(model.Descriptor(kTemplate), nullptr) << n;
    // Caps the loop in case construction keeps failing at every count.
    ASSERT_LT(n, 20);
  }
}

}  // namespace
