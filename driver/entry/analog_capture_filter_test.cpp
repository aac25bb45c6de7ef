// The analog capture filter on a simulated card: its variants and pins, the
// context Create makes and Close releases, the procamp, decoder and
// CaptureExtension sets over the recording decoder tables, the VBI template
// switch on the driver-wide ranges, the device-access sets closed to plain
// users, and the CaptureExtension event.
#include "driver/filters/analog_capture_filter.h"

#include <gtest/gtest.h>

#include "driver/device/front_end_power.h"
#include "driver/entry/testing/analog_capture_rig.h"
#include "driver/filters/analog_capture_descriptors.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/encoder_worker.h"
#include "platform/ks/ksmedia.h"

namespace {

using namespace analog_capture_rig;
// The same value as STATUS_UNSUCCESSFUL. Most failing requests below are expected to return it.
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

const GUID* PinName(const KSFILTER_DESCRIPTOR* d, ULONG i) {
  return d->PinDescriptors[i].PinDescriptor.Name;
}
// Returns null when the pin has no mediums, which is how the case tables mark such pins.
const GUID* PinMedium(const KSFILTER_DESCRIPTOR* d, ULONG i) {
  const KSPIN_DESCRIPTOR& p = d->PinDescriptors[i].PinDescriptor;
  return p.MediumsCount != 0 ? &p.Mediums[0].Set : nullptr;
}
const KS_DATARANGE_VIDEO_VBI* FirstVbiRange(const KSFILTER_DESCRIPTOR* d) {
  // Returns null for a descriptor without a VBI pin, such as the HD one. The cast relies on the
  // pin's first data range being a VBI range.
  KSPIN_DESCRIPTOR_EX* pin = FindVbiPin(d);
  return pin != nullptr ? reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pin->PinDescriptor.DataRanges[0])
                        : nullptr;
}

// All setup comes from AnalogCaptureTest, including filter, plainFilter, admin, rig, c, StartCard
// and Extension.
class AnalogCaptureFilterTest : public AnalogCaptureTest {};

// ---------------------------------------------------------------------------
// Variants
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, EachVariantCarriesItsPinsNamesAndMediums) {
  // Encoder variants have 7 pins with the analog audio input at index 6; the others have 5 pins
  // with it at index 4. The Media Center variants use a 28800-byte VBI buffer and the others
  // 25600.
  const struct {
    const KSFILTER_DESCRIPTOR* descriptor;
    ULONG pins;
    const GUID* names[7];
    const GUID* mediums[7];
    ULONG audioIn;
    ULONG vbiBuffer;  // of the first VBI range
  } cases[] = {
      {&kAnalogCaptureEncoderMceDescriptor,
       7,
       {&kPinVideoCapture7, &PINNAME_VIDEO_VBI, &kPinAudioCapture7, &kPinEncoderAudioFeed,
        &kPinEncoderVideoFeed, &PINNAME_VIDEO_ANALOGVIDEOIN, &kPinAnalogAudioIn},
       {nullptr, nullptr, nullptr, &kMediumEncoderAudio, &kMediumEncoderVideo, &kMediumCrossbarVideo,
        &kMediumCrossbarAudio},
       6,
       28800},
      {&kAnalogCaptureEncoderDescriptor,
       7,
       {&kPinVideoCapture7, &PINNAME_VIDEO_VBI, &kPinAudioCapture7, &kPinEncoderAudioFeed,
        &kPinEncoderVideoFeed, &PINNAME_VIDEO_ANALOGVIDEOIN, &kPinAnalogAudioIn},
       {nullptr, nullptr, nullptr, &kMediumEncoderAudio, &kMediumEncoderVideo, &kMediumCrossbarVideo,
        &kMediumCrossbarAudio},
       6,
       25600},
      {&kAnalogCaptureMceDescriptor,
       5,
       {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_VBI, &kPinAudioCapture5, &PINNAME_VIDEO_ANALOGVIDEOIN,
        &kPinAnalogAudioIn},
       {nullptr, nullptr, nullptr, &kMediumCrossbarVideo, &kMediumCrossbarAudio},
       4,
       28800},
      {&kAnalogCaptureDescriptor,
       5,
       {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_VBI, &kPinAudioCapture5, &PINNAME_VIDEO_ANALOGVIDEOIN,
        &kPinAnalogAudioIn},
       {nullptr, nullptr, nullptr, &kMediumCrossbarVideo, &kMediumCrossbarAudio},
       4,
       25600},
  };
  for (const auto& k : cases) {
    const KSFILTER_DESCRIPTOR* d = k.descriptor;
    ASSERT_EQ(d->PinDescriptorsCount, k.pins);
    EXPECT_EQ(*d->ReferenceGuid, kRefAnalogCapture);
    EXPECT_EQ(d->Dispatch, &kAnalogCaptureFilterDispatch);
    EXPECT_EQ(d->AutomationTable, &kAnalogCaptureAutomation);
    ASSERT_EQ(d->CategoriesCount, 2u);
    EXPECT_EQ(d->Categories[0], KSCATEGORY_CAPTURE);
    EXPECT_EQ(d->Categories[1], KSCATEGORY_VIDEO);
    // A null entry in mediums requires the pin to have none at all, not just an unchecked one.
    for (ULONG i = 0; i < k.pins; ++i) {
      EXPECT_EQ(*PinName(d, i), *k.names[i]) << i;
      if (k.mediums[i] == nullptr) {
        EXPECT_EQ(PinMedium(d, i), nullptr) << i;
      } else {
        ASSERT_NE(PinMedium(d, i), nullptr) << i;
        EXPECT_EQ(*PinMedium(d, i), *k.mediums[i]) << i;
      }
    }
    // The audio input feeds the audio capture pin; the input pins are 1/1
    // and 1/0.
    ASSERT_EQ(d->ConnectionsCount, 1u);
    EXPECT_EQ(d->Connections[0].FromNodePin, k.audioIn);
    EXPECT_EQ(d->Connections[0].ToNodePin, 2u);
    // The pin before the audio input is the analog video input: it must be instantiated once,
    // while the audio input needs no instance.
    EXPECT_EQ(d->PinDescriptors[k.audioIn - 1].InstancesNecessary, 1u);
    EXPECT_EQ(d->PinDescriptors[k.audioIn].InstancesNecessary, 0u);
    ASSERT_EQ(FindVbiPin(d)->PinDescriptor.DataRangesCount, 3u);
    EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.BufferSize, k.vbiBuffer);
  }
  // The HD descriptor has no VBI pin and its own automation table with 2 property sets, against 8
  // in the main table. The last of those 8 is the power plugin set.
  const KSFILTER_DESCRIPTOR* hd = &kAnalogCaptureHdDescriptor;
  ASSERT_EQ(hd->PinDescriptorsCount, 3u);
  EXPECT_EQ(*hd->ReferenceGuid, kRefAnalogCaptureHd);
  EXPECT_EQ(hd->AutomationTable, &kAnalogCaptureHdAutomation);
  EXPECT_EQ(*PinName(hd, 0), PINNAME_VIDEO_CAPTURE);
  EXPECT_EQ(*PinName(hd, 1), PINNAME_VIDEO_ANALOGVIDEOIN);
  EXPECT_EQ(*PinName(hd, 2), kPinAnalogAudioIn);
  EXPECT_EQ(FindVbiPin(hd), nullptr);
  EXPECT_EQ(kAnalogCaptureHdAutomation.PropertySetsCount, 2u);
  EXPECT_EQ(kAnalogCaptureAutomation.PropertySetsCount, 8u);
  EXPECT_EQ(*kAnalogCaptureAutomation.PropertySets[7].Set, CLSID_KsPowerPlugin);
  // Both flags set picks the encoder Media Center descriptor; neither picks the plain one.
  EXPECT_EQ(AnalogCaptureDescriptorFor(true, true), &kAnalogCaptureEncoderMceDescriptor);
  EXPECT_EQ(AnalogCaptureDescriptorFor(false, false), &kAnalogCaptureDescriptor);
}

TEST_F(AnalogCaptureFilterTest, EncoderCardsGetSevenPinsAndUseHdAddsTheHdFilter) {
  StartCard(sim::boards::EncoderBoard(0), {{"UseHD", 1}});
  const KSFILTER_DESCRIPTOR* d = KsFilter(*filter)->Descriptor;
  // The second byte of the medium Id carries the card's PCI device number, for example device 3
  // gives 0x0300 under the mask.
  EXPECT_EQ(d->PinDescriptorsCount, 7u);
  // The bridge pins' mediums name card and front end.
  EXPECT_EQ(d->PinDescriptors[3].PinDescriptor.Mediums[0].Id & 0xFF00, rig->cards[c].pciDevice << 8);
  // The capture filters are closed before the HD link is opened on the same card.
  CloseFilters();
  Open(c, " HD Analog Capture");
  EXPECT_EQ(KsFilter(*filter)->Descriptor->PinDescriptorsCount, 3u);
  EXPECT_EQ(Context(*filter)->hd, 1u);
  // The HD filter has no device-access sets.
  std::vector<uint8_t> e = Extra(32);
  // CaptureExtension id 35 succeeds on the plain filter further down, so this failure shows that
  // the HD table lacks the set.
  EXPECT_NE(filter->Property(KSPROPSETID_CaptureExtension, 35, KSPROPERTY_TYPE_GET, e, 32).status,
            STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Create and Close
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, CreateMakesTheContextAndStartsTheWorkerCloseReleasesThem) {
  StartCard(sim::boards::ModuleBoard(41));
  CAnalogCaptureFilter* context = Context(*filter);
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->Settings(), nullptr);
  EXPECT_EQ(context->Settings()->selectedStandard, 0u);
  // All six device-bound contexts must exist after Create, whether or not the request that uses
  // them ever comes.
  for (CDeviceBoundObject* o :
       {context->procAmpContext, context->spareContext, context->registersContext, context->gpioPinContext,
        context->gpioMaskedContext, context->gpioControlContext}) {
    EXPECT_NE(o, nullptr);
  }
  ASSERT_NE(context->encoderWorker, nullptr);
  EXPECT_TRUE(context->encoderWorker->Started());
  EXPECT_EQ(context->GetEncoderWorker(), context->encoderWorker);
  // The worker is running but serves no pin until a pin is created.
  EXPECT_EQ(context->encoderWorker->PinCount(), 0u);
  EXPECT_NE(context->extensionContext, nullptr);
  EXPECT_NE(context->eventContext, nullptr);
  EXPECT_EQ(context->frontEnd, &FrontEnd());
  // The pins' lookups.
  EXPECT_EQ(AnalogCaptureFilterOf(nullptr), nullptr);
  EXPECT_EQ(AnalogCaptureFilterOfPin(nullptr), nullptr);
  EXPECT_EQ(AnalogVideoSettingsOfPin(nullptr), nullptr);
  // Close (the verifier at the end sees the worker's thread gone).
  CloseFilters();
  // Create and Close reject null arguments with the generic failure.
  EXPECT_EQ(AnalogCaptureFilterCreate(nullptr, nullptr), kUnsuccessful);
  EXPECT_EQ(AnalogCaptureFilterClose(nullptr, nullptr), kUnsuccessful);
}

TEST_F(AnalogCaptureFilterTest, CreateFailsWhenThePowerRequestFails) {
  StartCard(sim::boards::ModuleBoard(41));
  CloseFilters();
  // A failing power status makes Create fail, so OpenFilter returns no filter. The status is set
  // back to Ok afterwards so later steps see a working front end.
  FrontEnd().power->status = Status::NotInitialised;
  KsClient client("tool", true);
  NTSTATUS status = STATUS_SUCCESS;
  auto f = client.OpenFilter(FindLink(client, rig->cards[c].pciDevice, " Analog Capture"), &status);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(status, kUnsuccessful);
  FrontEnd().power->status = Status::Ok;
}

// ---------------------------------------------------------------------------
// Procamp
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, ProcAmpGetsAndSetsThroughTheDecoderTable) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  const struct {
    ULONG id;
    const char* get;
    const char* set;
  } rows[] = {{0, "Video.GetBrightness", "Video.SetBrightness"},
              {1, "Video.GetContrast", "Video.SetContrast"},
              {2, "Video.GetHue", "Video.SetHue"},
              {3, "Video.GetSaturation", "Video.SetSaturation"},
              {4, "Video.GetSharpness", "Video.SetSharpness"}};
  // Procamp ids 0 to 4 each map to one decoder get/set pair. GET returns the decoder's value at
  // offset 24 and 2 (manual) at offset 32.
  for (const auto& row : rows) {
    fake.values[row.get] = 40 + row.id;
    std::vector<uint8_t> in(40, 0);
    // The flags field at offset 28 must come back exactly as the caller sent it.
    Put32(in, 28, 0x77);  // Flags: untouched
    KsRequestResult r =
        filter->Property(PROPSETID_VIDCAP_VIDEOPROCAMP, row.id, KSPROPERTY_TYPE_GET, {}, 40, in);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << row.id;
    EXPECT_EQ(Get32(r.bytes, 24), 40 + row.id);
    EXPECT_EQ(Get32(r.bytes, 28), 0x77u);
    EXPECT_EQ(Get32(r.bytes, 32), 2u);
    std::vector<uint8_t> set(40, 0);
    // SET passes the value at offset 24 to the decoder's setter exactly once.
    Put32(set, 24, 99);
    ASSERT_EQ(
        filter->Property(PROPSETID_VIDCAP_VIDEOPROCAMP, row.id, KSPROPERTY_TYPE_SET, {}, 40, set).status,
        STATUS_SUCCESS);
    ASSERT_EQ(fake.Count(row.set), 1u);
    EXPECT_EQ(fake.CallsOf(row.set)[0].args, std::vector<int64_t>{99});
  }
  // Any nonzero decoder result turns a GET into the generic failure.
  fake.results["Video.GetHue"] = 19;
  EXPECT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEOPROCAMP, 2, KSPROPERTY_TYPE_GET, {}, 40).status,
            kUnsuccessful);
}

TEST_F(AnalogCaptureFilterTest, ProcAmpSupportAnswersByBufferSize) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  // The record's kind is 1, the kind accepted as a range. The rest gives step 1, bounds 0 and 255
  // and default 128, as the checks below read them.
  fake.range = {1, 0, 0, 255, 1, 128};
  const struct {
    ULONG flags;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR information;
    ULONG descriptionSize;
    bool members;
    bool rest;
  } cases[] = {
      {KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_BUFFER_TOO_SMALL, 0, 0, false, false},
      {KSPROPERTY_TYPE_BASICSUPPORT, 40, STATUS_SUCCESS, 40, 72, false, false},
      {KSPROPERTY_TYPE_BASICSUPPORT, 48, STATUS_SUCCESS, 40, 72, false, false},
      {KSPROPERTY_TYPE_BASICSUPPORT, 56, STATUS_SUCCESS, 40, 72, true, false},
      {KSPROPERTY_TYPE_BASICSUPPORT, 72, STATUS_SUCCESS, 72, 72, true, true},
      {KSPROPERTY_TYPE_DEFAULTVALUES, 56, STATUS_SUCCESS, 40, 60, true, false},
      {KSPROPERTY_TYPE_DEFAULTVALUES, 64, STATUS_SUCCESS, 60, 60, true, true},
  };
  // information counts only parts that fit whole. The 40-byte description comes back alone until
  // the buffer holds the full answer: 72 bytes for basic support (40 + 16 + 16) and 60 for default
  // values (40 + 16 + 4). So 48 and 56 bytes still return 40.
  for (const auto& k : cases) {
    std::vector<uint8_t> in(k.length, 0);
    // The Reserved field is echoed from the caller's buffer, as the check of 0xABCD shows.
    if (k.length >= 40) Put32(in, 36, 0xABCD);  // Reserved
    KsRequestResult r = filter->Property(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, k.flags, {}, k.length, in);
    ASSERT_EQ(r.status, k.status) << k.length;
    if (r.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(r.information, k.information) << k.length;
    EXPECT_EQ(Get32(r.bytes, 0), 0x10200u);
    EXPECT_EQ(Get32(r.bytes, 4), k.descriptionSize);
    GUID set;
    std::memcpy(&set, r.bytes.data() + 8, sizeof set);
    EXPECT_EQ(set, KSPROPTYPESETID_General);
    EXPECT_EQ(Get32(r.bytes, 24), 19u);
    EXPECT_EQ(Get32(r.bytes, 32), 1u);
    EXPECT_EQ(Get32(r.bytes, 36), 0xABCDu);
    // Only what the answer's size covers comes back to the caller.
    if (k.members && r.information >= 56) {
      EXPECT_EQ(Get32(r.bytes, 40), 1u);
      // The members header reports size 32 for basic support and 20 for default values.
      EXPECT_EQ(Get32(r.bytes, 44), k.flags == KSPROPERTY_TYPE_BASICSUPPORT ? 32u : 20u);
      EXPECT_EQ(Get32(r.bytes, 48), 1u);
    }
    if (k.rest && k.flags == KSPROPERTY_TYPE_BASICSUPPORT) {
      EXPECT_EQ(Get32(r.bytes, 56), 1u);    // step
      EXPECT_EQ(Get32(r.bytes, 64), 0u);    // minimum
      EXPECT_EQ(Get32(r.bytes, 68), 255u);  // maximum
    }
    if (k.rest && k.flags == KSPROPERTY_TYPE_DEFAULTVALUES) {
      EXPECT_EQ(Get32(r.bytes, 56), 128u);
    }
  }
  // The setting index of each id.
  for (ULONG id : {0u, 1u, 2u, 3u, 4u}) {
    // The call log is cleared so that each id is seen with exactly one range query.
    fake.calls.clear();
    filter->Property(PROPSETID_VIDCAP_VIDEOPROCAMP, id, KSPROPERTY_TYPE_BASICSUPPORT, {}, 72);
    ASSERT_EQ(fake.Count("Video.GetSettingRange"), 1u);
    EXPECT_EQ(fake.CallsOf("Video.GetSettingRange")[0].args[0], ProcAmpSettingIndex(id));
  }
  // A range that is not a range.
  fake.range.kind = 2;
  EXPECT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_BASICSUPPORT, {}, 72).status,
            kUnsuccessful);
}

// ---------------------------------------------------------------------------
// Video decoder set
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, DecoderStatusFollowsTheStandardCodeTable) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  // The caps answer holds the standards mask 0xFFFF7 at offset 24, then 4, 150 and 6 in the
  // following fields.
  KsRequestResult caps = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 0, KSPROPERTY_TYPE_GET, {}, 40);
  ASSERT_EQ(caps.status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(caps.bytes, 24), 0xFFFF7u);
  EXPECT_EQ(Get32(caps.bytes, 28), 4u);
  EXPECT_EQ(Get32(caps.bytes, 32), 150u);
  EXPECT_EQ(Get32(caps.bytes, 36), 6u);
  // Codes as the decoder gives them (its 10 and 11 are the driver's 11 and
  // 10).
  const struct {
    int64_t decoderValue;
    uint32_t standard;  // currentStandard after, from 0x8000
    uint32_t lines, locked, chroma;
  } rows[] = {
      {1, 0x10, 625, 1, 1},    {2, 0x800, 525, 1, 1},  {3, 0x4, 625, 1, 1},    {4, 0x1, 525, 1, 1},
      {5, 0x40000, 625, 1, 1}, {6, 0x8000, 625, 1, 0}, {7, 0x8000, 525, 1, 0}, {8, 0x1, 525, 1, 1},
      {9, 0x10, 625, 1, 1},    {11, 0, 750, 1, 1},     {10, 0, 1125, 1, 1},
  };
  // Rows use decoder codes 1 to 11. Codes 6 and 7 leave the standard untouched and report no
  // chroma lock. Codes 10 and 11 clear it and report 1125 and 750 lines.
  CAnalogCaptureFilter* context = Context(*filter);
  for (const auto& row : rows) {
    // Resetting to 0x8000 before each row shows which codes leave currentStandard alone.
    context->Settings()->currentStandard = 0x8000;
    fake.values["Video.GetStandard"] = row.decoderValue;
    KsRequestResult r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 5, KSPROPERTY_TYPE_GET, {}, 40);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << row.decoderValue;
    EXPECT_EQ(Get32(r.bytes, 24), row.lines) << row.decoderValue;
    EXPECT_EQ(Get32(r.bytes, 28), row.locked) << row.decoderValue;
    EXPECT_EQ(Get32(r.bytes, 32), row.chroma) << row.decoderValue;
    EXPECT_EQ(context->Settings()->currentStandard, row.standard) << row.decoderValue;
  }
  // STATUS (id 2) answers the first two.
  fake.values["Video.GetStandard"] = 2;
  // The 32-byte id 2 answer holds only the line count and the lock flag. Code 2 gives 525 lines,
  // locked.
  KsRequestResult r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 2, KSPROPERTY_TYPE_GET, {}, 32);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(r.bytes, 24), 525u);
  EXPECT_EQ(Get32(r.bytes, 28), 1u);
}

TEST_F(AnalogCaptureFilterTest, WithoutADecoderStandardTheStatusFallsBack) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  CAnalogCaptureFilter* context = Context(*filter);
  // A decoder standard of 0 sends the status to the fallback path.
  fake.values["Video.GetStandard"] = 0;
  // A composite input: the preferred standard decides. 0x3 is two bits:
  // not recognised, 0 lines, not locked.
  fake.values["Video.GetInput"] = 1;
  // With two bits set the preferred standard is not recognised, so preferredValid and
  // preferredLines stay 0 and the status reports 0 lines, unlocked.
  SetDecoderDword("Preferred Video Standard", 0x3);
  KsRequestResult r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(context->Settings()->preferredValid, 0u);
  EXPECT_EQ(context->Settings()->preferredLines, 0u);
  EXPECT_EQ(Get32(r.bytes, 24), 0x3u);  // currentStandard := the preferred one
  r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 5, KSPROPERTY_TYPE_GET, {}, 40);
  EXPECT_EQ(Get32(r.bytes, 24), 0u);
  EXPECT_EQ(Get32(r.bytes, 28), 0u);
  // A recognised one.
  SetDecoderDword("Preferred Video Standard", 0x10);
  filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
  r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 5, KSPROPERTY_TYPE_GET, {}, 40);
  EXPECT_EQ(Get32(r.bytes, 24), 625u);
  EXPECT_EQ(Get32(r.bytes, 28), 1u);
  EXPECT_EQ(Get32(r.bytes, 32), 1u);
  // The tuner input of a type-41 front end: the module's signal strength.
  fake.values["Video.GetInput"] = 0;
  fake_frontend::Fake().statusValues[kSignalStrength] = 1;
  r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 5, KSPROPERTY_TYPE_GET, {}, 40);
  EXPECT_EQ(Get32(r.bytes, 24), 0u);
  EXPECT_EQ(Get32(r.bytes, 28), 1u);
  EXPECT_EQ(Get32(r.bytes, 32), 1u);
  // Country 31 with an AFC offset: nothing locked.
  fake.values["Video.GetStandard"] = 1;
  FrontEnd().countryCode = 31;
  fake_frontend::Fake().statusValues[16] = 3;
  r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 5, KSPROPERTY_TYPE_GET, {}, 40);
  EXPECT_EQ(Get32(r.bytes, 24), 0u);
  EXPECT_EQ(Get32(r.bytes, 28), 0u);
  EXPECT_EQ(Get32(r.bytes, 32), 0u);
}

TEST_F(AnalogCaptureFilterTest, TheStatusFailsWhenTheInputOrTheTunersLockCannotBeRead) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  fake.values["Video.GetStandard"] = 0;
  SetDecoderDword("Preferred Video Standard", 0x10);
  ASSERT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32).status,
            STATUS_SUCCESS);
  // A failing input read makes the status request fail, not fall back.
  fake.results["Video.GetInput"] = 19;
  EXPECT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 5, KSPROPERTY_TYPE_GET, {}, 40).status,
            kUnsuccessful);
  fake.results.erase("Video.GetInput");
  // The tuner input of a type-41 front end asks the module.
  fake.values["Video.GetInput"] = 0;
  // A failing signal-strength read fails id 2 as well, but id 1 below still succeeds.
  fake_frontend::Fake().statusResults[kSignalStrength] = 17;
  EXPECT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 2, KSPROPERTY_TYPE_GET, {}, 32).status,
            kUnsuccessful);
  // The standard answer does not depend on the status's outcome.
  KsRequestResult r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  fake_frontend::Fake().statusResults.clear();
}

TEST_F(AnalogCaptureFilterTest, TheStandardAnswerPrefersTheSelectedOneUnlessThePreferredIsValid) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  // Decoder code 1 makes the detected standard 0x10.
  fake.values["Video.GetStandard"] = 1;  // PAL: currentStandard 0x10
  std::vector<uint8_t> set(32, 0);
  Put32(set, 24, 0x4);
  // SET stores the selected standard and passes it on to the front end's analogStandard.
  ASSERT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_SET, {}, 32, set).status,
            STATUS_SUCCESS);
  EXPECT_EQ(FrontEnd().analogStandard, 0x4u);
  KsRequestResult r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
  EXPECT_EQ(Get32(r.bytes, 24), 0x4u);  // no valid preferred standard: the selected one
  // A valid preferred standard makes GET answer the detected 0x10 rather than the selected 0x4.
  SetDecoderDword("Preferred Video Standard", 0x1);
  r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
  EXPECT_EQ(Get32(r.bytes, 24), 0x10u);  // the detected one
  // A mix, or a bit the decoder lacks, is kept as given: each reader takes
  // its line system from the bits.
  for (uint32_t odd : {0x3u, 0x8u, 0x100000u, 0x80000000u, 0x11u}) {
    Put32(set, 24, odd);
    EXPECT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_SET, {}, 32, set).status,
              STATUS_SUCCESS)
        << odd;
    EXPECT_EQ(Context(*filter)->Settings()->selectedStandard, odd);
    EXPECT_EQ(FrontEnd().analogStandard, odd);
    r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
    EXPECT_EQ(Get32(r.bytes, 24), 0x10u) << odd;  // the preferred one is valid: the detected one
  }
  // With no preferred standard, the last selection, 0x11, answers again.
  SetDecoderDword("Preferred Video Standard", 0);
  r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
  EXPECT_EQ(Get32(r.bytes, 24), 0x11u);
  // None (0) drops the application's choice: the detected one answers.
  Put32(set, 24, 0);
  ASSERT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_SET, {}, 32, set).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Context(*filter)->Settings()->selectedStandard, 0u);
  EXPECT_EQ(FrontEnd().analogStandard, 0u);
  SetDecoderDword("Preferred Video Standard", 0x3);
  r = filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_GET, {}, 32);
  EXPECT_EQ(Get32(r.bytes, 24), 0x10u);
}

// ---------------------------------------------------------------------------
// VBI template switch
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, AStandardSetInMediaCenterModeSwitchesTheVbiRangeOfEveryCard) {
  // Two cards of the same variant: the other one outside Media Center mode.
  rig = std::make_unique<Rig>(World());
  // The other card is started first without MCE. Both cards use the same variant, but each filter
  // has its own descriptor, as the inequality below requires.
  const size_t other = rig->Add({sim::boards::ModuleBoard(41)});
  ASSERT_EQ(rig->Start(other), STATUS_SUCCESS);
  StartCard(sim::boards::ModuleBoard(41), {{"MCE", 1}});
  ASSERT_EQ(Card()->mce, 1u);
  const KSFILTER_DESCRIPTOR* own = KsFilter(*filter)->Descriptor;
  KsClient client("other", true);
  auto otherFilter = client.OpenFilter(FindLink(client, rig->cards[other].pciDevice, " Analog Capture"));
  ASSERT_NE(otherFilter, nullptr);
  const KSFILTER_DESCRIPTOR* theirs = KsFilter(*otherFilter)->Descriptor;
  ASSERT_NE(own, theirs);
  // Creation without a standard took the 625-line range, for both.
  EXPECT_EQ(FirstVbiRange(theirs)->VBIInfoHeader.StartLine, 7u);
  // This pointer is kept to prove that switching replaces the range pointer and never rewrites the
  // old range.
  const KS_DATARANGE_VIDEO_VBI* created = FirstVbiRange(own);

  auto setStandard = [&](uint32_t standard) {
    std::vector<uint8_t> set(32, 0);
    Put32(set, 24, standard);
    return filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_SET, {}, 32, set).status;
  };
  ASSERT_EQ(setStandard(0x1), STATUS_SUCCESS);
  for (const KSFILTER_DESCRIPTOR* d : {own, theirs}) {
    EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.StartLine, 10u);
    EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.EndLine, 21u);
    EXPECT_EQ(FirstVbiRange(d)->ConfigCaps.InputSize.cy, 12);
  }
  // The range a reader took before the switch is still whole.
  EXPECT_EQ(created->VBIInfoHeader.StartLine, 7u);
  EXPECT_EQ(created->ConfigCaps.InputSize.cy, 17);
  ASSERT_EQ(setStandard(0x10), STATUS_SUCCESS);
  for (const KSFILTER_DESCRIPTOR* d : {own, theirs}) {
    EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.StartLine, 7u);  // no MCE variant flag: 17 lines
    EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.EndLine, 23u);
    EXPECT_EQ(FirstVbiRange(d)->ConfigCaps.InputSize.cy, 17);
  }
  // The other two ranges stay.
  EXPECT_EQ(FindVbiPin(theirs)->PinDescriptor.DataRanges[1], &VbiRangeSet(false)[1].DataRange);
  // A mix with a 625-line bit takes the 625-line range; one without, the
  // 525-line range.
  ASSERT_EQ(setStandard(0x11), STATUS_SUCCESS);
  EXPECT_EQ(FirstVbiRange(theirs)->VBIInfoHeader.EndLine, 23u);
  ASSERT_EQ(setStandard(0x3), STATUS_SUCCESS);
  EXPECT_EQ(FirstVbiRange(theirs)->VBIInfoHeader.EndLine, 21u);
  // The second client's filter is released before the fixture closes its own filters.
  otherFilter.reset();
}

TEST_F(AnalogCaptureFilterTest, WithTheMceVariantFlagPalGivesEighteenLinesAndCreationFollowsThePreferredVbi) {
  rig = std::make_unique<Rig>(World());
  c = rig->Add({sim::boards::ModuleBoard(41)});
  rig->SetDword(c, "MCE", 1);
  // With MCE and this version string the start sets g_mceVariant, checked right after.
  World().SetRegistryString(rig->Parameters(c), "MCE Version", "5.0");
  World().SetRegistryDword(rig->Pnp().DriverKey(rig->cards[c].pnp) + "\\Decoder", "Preferred VBI Standard",
                           0x1);
  ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
  ASSERT_EQ(g_mceVariant, 1u);
  Open(c);
  const KSFILTER_DESCRIPTOR* d = KsFilter(*filter)->Descriptor;
  // Created with the preferred VBI standard's 525-line MCE template.
  EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.StartLine, 10u);
  EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.BufferSize, 28800u);
  std::vector<uint8_t> set(32, 0);
  Put32(set, 24, 0x10);
  ASSERT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_SET, {}, 32, set).status,
            STATUS_SUCCESS);
  EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.StartLine, 6u);
  EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.EndLine, 23u);
  EXPECT_EQ(FirstVbiRange(d)->ConfigCaps.InputSize.cy, 18);
  // The variant's list is the driver-wide one.
  EXPECT_EQ(FindVbiPin(d)->PinDescriptor.DataRanges, DriverWideVbiRanges(true));
  // No range is written in place.
  EXPECT_EQ(VbiRangeSet(true)[0].VBIInfoHeader.StartLine, 10u);
}

TEST_F(AnalogCaptureFilterTest, AStandardSetTakesTheTemplatesOfTheVariantTheDriverRunsInNow) {
  StartCard(sim::boards::ModuleBoard(41), {{"MCE", 1}});
  ASSERT_EQ(g_mceVariant, 0u);
  const KSFILTER_DESCRIPTOR* d = KsFilter(*filter)->Descriptor;
  // Another card's start turned the driver-wide flag on meanwhile.
  g_mceVariant = 1;
  std::vector<uint8_t> set(32, 0);
  Put32(set, 24, 0x10);
  ASSERT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_SET, {}, 32, set).status,
            STATUS_SUCCESS);
  EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.StartLine, 6u);
  EXPECT_EQ(FirstVbiRange(d)->ConfigCaps.InputSize.cy, 18);
  EXPECT_EQ(FirstVbiRange(d)->VBIInfoHeader.BufferSize, 28800u);
}

TEST_F(AnalogCaptureFilterTest, OutsideMediaCenterModeAStandardSetLeavesTheVbiRanges) {
  StartCard(sim::boards::ModuleBoard(41));
  ASSERT_EQ(Card()->mce, 0u);
  const KS_DATARANGE_VIDEO_VBI* range = FirstVbiRange(KsFilter(*filter)->Descriptor);
  std::vector<uint8_t> set(32, 0);
  Put32(set, 24, 0x1);
  ASSERT_EQ(filter->Property(PROPSETID_VIDCAP_VIDEODECODER, 1, KSPROPERTY_TYPE_SET, {}, 32, set).status,
            STATUS_SUCCESS);
  // Outside Media Center mode the same range pointer stays in place.
  EXPECT_EQ(FirstVbiRange(KsFilter(*filter)->Descriptor), range);
}

// ---------------------------------------------------------------------------
// CaptureExtension
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, AudioStatusSelectorsReadTheirKindsInOrder) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  const struct {
    uint32_t selector;
    std::vector<int64_t> kinds;
  } rows[] = {{3, {5}}, {7, {0, 1, 2}}, {18, {1, 2}}, {19, {2}}, {11, {6}}, {20, {3}}};
  for (int k = 0; k <= 6; ++k) fake.values["Audio.GetStatus" + std::to_string(k)] = 100 + k;
  for (const auto& row : rows) {
    fake.calls.clear();
    KsRequestResult r = Extension(*filter, KSPROPERTY_CAPTURE_EXTENSION_AUDIO_STATUS, KSPROPERTY_TYPE_GET, 32,
                                  {{24, row.selector}});
    ASSERT_EQ(r.status, STATUS_SUCCESS) << row.selector;
    std::vector<int64_t> kinds;
    for (const auto& call : fake.CallsOf("Audio.GetStatus")) kinds.push_back(call.args[0]);
    EXPECT_EQ(kinds, row.kinds) << row.selector;
    EXPECT_EQ(Get32(r.bytes, 28), uint32_t(100 + row.kinds.back()));
  }
  // An id outside the set fails even with a selector given.
  EXPECT_EQ(Extension(*filter, 9, KSPROPERTY_TYPE_GET, 32, {{24, 4}}).status, kUnsuccessful);
}

TEST_F(AnalogCaptureFilterTest, DecoderLevelWritesTheEnableBeforeItChecksTheLevel) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  fake.values["Video.AccessSetting"] = 5;
  // GET returns the decoder's value, 5, at offset 28, followed by 0, 7 and 3.
  KsRequestResult r = Extension(*filter, KSPROPERTY_CAPTURE_EXTENSION_DECODER_LEVEL, KSPROPERTY_TYPE_GET, 48);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(r.bytes, 28), 5u);
  EXPECT_EQ(Get32(r.bytes, 32), 0u);
  EXPECT_EQ(Get32(r.bytes, 36), 7u);
  EXPECT_EQ(Get32(r.bytes, 40), 3u);
  // Level 8 is refused once the enable is written.
  fake.calls.clear();
  // The enable at offset 24 is written as {1, 0, 1} first, so level 8 is refused only after that
  // write.
  EXPECT_EQ(Extension(*filter, 22, KSPROPERTY_TYPE_SET, 48, {{24, 1}, {28, 8}}).status, kUnsuccessful);
  ASSERT_EQ(fake.Count("Video.AccessSetting"), 1u);
  EXPECT_EQ(fake.CallsOf("Video.AccessSetting")[0].args, (std::vector<int64_t>{1, 0, 1}));
  fake.calls.clear();
  // Any nonzero enable, here 9, is written as 1. Level 6 then goes to settings 1 to 4, one write
  // each, in order.
  ASSERT_EQ(Extension(*filter, 22, KSPROPERTY_TYPE_SET, 48, {{24, 9}, {28, 6}}).status, STATUS_SUCCESS);
  std::vector<std::vector<int64_t>> writes;
  for (const auto& call : fake.CallsOf("Video.AccessSetting")) writes.push_back(call.args);
  EXPECT_EQ(writes,
            (std::vector<std::vector<int64_t>>{{1, 0, 1}, {1, 1, 6}, {1, 2, 6}, {1, 3, 6}, {1, 4, 6}}));
  // A failing write stops the sequence.
  fake.calls.clear();
  fake.results["Video.AccessSetting"] = 19;
  // The first write fails, so no level write follows.
  EXPECT_EQ(Extension(*filter, 22, KSPROPERTY_TYPE_SET, 48, {{24, 0}, {28, 2}}).status, kUnsuccessful);
  EXPECT_EQ(fake.Count("Video.AccessSetting"), 1u);
}

TEST_F(AnalogCaptureFilterTest, RefusedDecoderWritesAskForTheDecoderFirst) {
  StartCard(sim::boards::ModuleBoard(41), {{"PowerSaveMode", 1}});
  const struct {
    ULONG id;
    uint32_t p24, p28;
    size_t total;
  } cases[] = {{23, 3, 1, 32}, {22, 1, 8, 48}};
  for (const auto& k : cases) {
    // Clearing bit 0 simulates a powered-down decoder. Both refused writes power it up before they
    // are refused.
    FrontEnd().power->powered &= ~1u;
    EXPECT_EQ(Extension(*filter, k.id, KSPROPERTY_TYPE_SET, k.total, {{24, k.p24}, {28, k.p28}}).status,
              kUnsuccessful)
        << k.id;
    EXPECT_EQ(FrontEnd().power->powered & 1u, 1u) << k.id;
  }
}

TEST_F(AnalogCaptureFilterTest, AudioVideoAndModuleExtensionIds) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  // 23: field by selector, other selectors refused.
  ASSERT_EQ(Extension(*filter, 23, KSPROPERTY_TYPE_SET, 32, {{24, 2}, {28, 5}}).status, STATUS_SUCCESS);
  EXPECT_EQ(fake.CallsOf("Video.AccessVbiField").back().args, (std::vector<int64_t>{1, 3, 1}));
  EXPECT_EQ(Extension(*filter, 23, KSPROPERTY_TYPE_SET, 32, {{24, 3}}).status, kUnsuccessful);
  // 24.
  ASSERT_EQ(Extension(*filter, 24, KSPROPERTY_TYPE_SET, 32, {{24, 0x1234}}).status, STATUS_SUCCESS);
  EXPECT_EQ(fake.Count("Video.SetScalerOffsets"), 1u);
  // 35 and 51 (a type-41 tuner is not of kind 135).
  EXPECT_EQ(Get32(Extension(*filter, 35, KSPROPERTY_TYPE_GET, 32).bytes, 24), 1u);
  KsRequestResult kind = Extension(*filter, 51, KSPROPERTY_TYPE_GET, 40);
  ASSERT_EQ(kind.status, STATUS_SUCCESS);
  // Selector 0 gives 0xFFFFFFFF at offset 28; selector 1 fails.
  EXPECT_EQ(Get32(kind.bytes, 28), 0xFFFFFFFFu);
  EXPECT_EQ(Extension(*filter, 51, KSPROPERTY_TYPE_GET, 40, {{24, 1}}).status, kUnsuccessful);
  // 32, 33, 34: the module's answers, success whatever it says.
  KsRequestResult stats = Extension(*filter, 32, KSPROPERTY_TYPE_GET, 40);
  EXPECT_EQ(stats.status, STATUS_SUCCESS);
  EXPECT_EQ(Extension(*filter, 33, KSPROPERTY_TYPE_SET, 32, {}, 32, std::vector<uint8_t>(32, 1)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Extension(*filter, 34, KSPROPERTY_TYPE_GET, 32).status, STATUS_SUCCESS);
  // 21: volume through channel masks 1 and 0x80000000.
  ASSERT_EQ(Extension(*filter, 21, KSPROPERTY_TYPE_SET, 32, {{24, 30}}).status, STATUS_SUCCESS);
  EXPECT_EQ(Extension(*filter, 21, KSPROPERTY_TYPE_GET, 32).status, STATUS_SUCCESS);
  // 12: bass with its fixed bounds.
  KsRequestResult bass = Extension(*filter, 12, KSPROPERTY_TYPE_GET, 40);
  ASSERT_EQ(bass.status, STATUS_SUCCESS);
  // Bass reports the fixed bounds -16 and 15, whatever the decoder holds.
  EXPECT_EQ(int32_t(Get32(bass.bytes, 28)), -16);
  EXPECT_EQ(Get32(bass.bytes, 32), 15u);
  // 15: the last tune's standard.
  Card()->lastAnalogStandard = 0x20;
  EXPECT_EQ(Get32(Extension(*filter, 15, KSPROPERTY_TYPE_GET, 32).bytes, 24), 0x20u);
}

TEST_F(AnalogCaptureFilterTest, DetectedStandardProbesTheDecodersInSecamCountries) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  Card()->lastAnalogStandard = 0x20;
  // In a SECAM country, id 15 probes both decoders before it falls back on lastAnalogStandard.
  Card()->secamDkCountry = 1;
  fake.values["Video.AccessVbiField"] = 0;
  fake.values["Video.GetStandard"] = 5;
  fake.values["Audio.GetStandard"] = 5;  // the driver's 1
  // Decoder codes 5 and 5 give 0x1000.
  EXPECT_EQ(Get32(Extension(*filter, 15, KSPROPERTY_TYPE_GET, 32).bytes, 24), 0x1000u);
  fake.values["Audio.GetStandard"] = 7;  // the driver's 3
  fake.values["Video.GetStandard"] = 1;
  // These codes give no probe result, so the last tune's 0x20 answers.
  EXPECT_EQ(Get32(Extension(*filter, 15, KSPROPERTY_TYPE_GET, 32).bytes, 24), 0x20u);
  // An undecided audio standard: two tries 50 ms apart, the default stays.
  fake.calls.clear();
  fake.values["Audio.GetStandard"] = 12;  // the driver's 8
  EXPECT_EQ(Get32(Extension(*filter, 15, KSPROPERTY_TYPE_GET, 32).bytes, 24), 0x20u);
  // Two audio-standard reads are made, 50 ms apart, before the default stays.
  EXPECT_EQ(fake.Count("Audio.GetStandard"), 2u);
}

// ---------------------------------------------------------------------------
// Device access: administrators only
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, PlainUsersReachNoDeviceAccessRequestAndLeaveTheCardUntouched) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& log = Board().Card().Card().Log();
  const size_t before = log.Entries().size();
  const size_t configWrites = Board().Card().ConfigWrites().size();
  const uint64_t phases = Board().AddressPhases();
  KsUserBuffer buffer(16);
  const uint32_t a = buffer.Address32();
  // Configuration-space reads and writes, PCI state, registers and every GPIO set are all denied
  // to the plain filter.
  EXPECT_EQ(Extension(*plainFilter, 52, KSPROPERTY_TYPE_GET, 40, {{28, a}, {32, 4}}).status,
            STATUS_ACCESS_DENIED);
  std::vector<uint8_t> d(40, 0);
  Put32(d, 24, 0x40);
  Put32(d, 28, a);
  Put32(d, 32, 1);
  EXPECT_EQ(Extension(*plainFilter, 52, KSPROPERTY_TYPE_SET, 40, {}, 40, d).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Extension(*plainFilter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 0}}).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Extension(*plainFilter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 1}}).status, STATUS_ACCESS_DENIED);
  std::vector<uint8_t> reg = Extra(48);
  reg[At(24)] = 0xC0;
  Put32(reg, At(36), a);
  Put32(reg, At(40), 1);
  for (ULONG flags : {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET}) {
    EXPECT_EQ(plainFilter->Property(KSPROPSETID_CaptureRegisters, 0, flags, reg, 8).status,
              STATUS_ACCESS_DENIED);
  }
  std::vector<uint8_t> gpio = Extra(32);
  for (const GUID* set :
       {&KSPROPSETID_CaptureGpioPin, &KSPROPSETID_CaptureGpioMasked, &KSPROPSETID_CaptureGpioControl}) {
    for (ULONG flags : {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET}) {
      EXPECT_EQ(plainFilter->Property(*set, 0, flags, gpio, 4).status, STATUS_ACCESS_DENIED);
    }
  }
  // The log, the configuration writes and the bus address phases are all unchanged, so nothing
  // reached the card before the denial.
  EXPECT_EQ(log.Entries().size(), before);
  EXPECT_EQ(Board().Card().ConfigWrites().size(), configWrites);
  EXPECT_EQ(Board().AddressPhases(), phases);
}

TEST_F(AnalogCaptureFilterTest, ConfigurationSpaceReadsAndGuardedWrites) {
  StartCard(sim::boards::ModuleBoard(41));
  KsUserBuffer buffer(512);
  const uint32_t a = buffer.Address32();
  ASSERT_EQ(Extension(*filter, 52, KSPROPERTY_TYPE_GET, 40, {{24, 0}, {28, a}, {32, 4}}).status,
            STATUS_SUCCESS);
  // The first four bytes of configuration space hold the vendor and device IDs.
  uint16_t vendor, device;
  std::memcpy(&vendor, buffer.Data(), 2);
  std::memcpy(&device, buffer.Data() + 2, 2);
  EXPECT_EQ(vendor, 0x1131);
  EXPECT_EQ(device, Card()->pciDeviceId);
  // Limits: what configuration space holds (this card's ends at 256 bytes);
  // writes off the command register and the BARs; a buffer that cannot be
  // locked or a null one.
  const struct {
    ULONG flags;
    uint32_t offset, length;
    NTSTATUS status;
  } cases[] = {
      {KSPROPERTY_TYPE_GET, 0xFC, 4, STATUS_SUCCESS},
      {KSPROPERTY_TYPE_GET, 0xFD, 4, kUnsuccessful},
      {KSPROPERTY_TYPE_GET, 0, 257, kUnsuccessful},
      {KSPROPERTY_TYPE_GET, 0, 0xFFFFFFFF, STATUS_INSUFFICIENT_RESOURCES},
      {KSPROPERTY_TYPE_SET, 0x08, 0xFFFFFFFC, STATUS_INVALID_PARAMETER},
      {KSPROPERTY_TYPE_SET, 0x04, 1, STATUS_INVALID_PARAMETER},
      {KSPROPERTY_TYPE_SET, 0x02, 4, STATUS_INVALID_PARAMETER},
      {KSPROPERTY_TYPE_SET, 0x10, 4, STATUS_INVALID_PARAMETER},
      {KSPROPERTY_TYPE_SET, 0x27, 1, STATUS_INVALID_PARAMETER},
      {KSPROPERTY_TYPE_SET, 0x06, 2, STATUS_SUCCESS},
      {KSPROPERTY_TYPE_SET, 0x28, 4, STATUS_SUCCESS},
  };
  for (const auto& k : cases) {
    std::vector<std::pair<size_t, uint32_t>> fields = {{24, k.offset}, {28, a}, {32, k.length}};
    KsRequestResult r;
    if (k.flags == KSPROPERTY_TYPE_GET) {
      r = Extension(*filter, 52, k.flags, 40, fields);
    } else {
      // Every write case takes the same four bytes from the user buffer.
      std::memcpy(buffer.Data(), "\x06\x00\x00\x00", 4);
      std::vector<uint8_t> d(40, 0);
      for (auto& [at, v] : fields) Put32(d, at, v);
      r = Extension(*filter, 52, k.flags, 40, {}, 40, d);
    }
    EXPECT_EQ(r.status, k.status) << k.flags << " " << k.offset << " " << k.length;
  }
  // A null address cannot be locked and gives insufficient resources, the same as a length of
  // 0xFFFFFFFF.
  EXPECT_EQ(Extension(*filter, 52, KSPROPERTY_TYPE_GET, 40, {{24, 0}, {28, 0}, {32, 4}}).status,
            STATUS_INSUFFICIENT_RESOURCES);
  // An empty window locks nothing, whatever its address, and configuration
  // space takes no empty transfer.
  for (uint32_t address : {0u, a}) {
    EXPECT_EQ(Extension(*filter, 52, KSPROPERTY_TYPE_GET, 40, {{24, 0x40}, {28, address}, {32, 0}}).status,
              kUnsuccessful)
        << address;
    std::vector<uint8_t> d(40, 0);
    Put32(d, 24, 0x40);
    Put32(d, 28, address);
    EXPECT_EQ(Extension(*filter, 52, KSPROPERTY_TYPE_SET, 40, {}, 40, d).status, kUnsuccessful) << address;
  }
}

TEST_F(AnalogCaptureFilterTest, PciStateRestoreNeedsASave) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& card = Board().Card();
  card.ClearConfigWrites();
  // Restoring before any save fails and writes nothing.
  EXPECT_EQ(Extension(*filter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 1}}).status, kUnsuccessful);
  EXPECT_TRUE(card.ConfigWrites().empty());
  // Other values do nothing.
  EXPECT_EQ(Extension(*filter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 2}}).status, STATUS_SUCCESS);
  ASSERT_EQ(Extension(*filter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 0}}).status, STATUS_SUCCESS);
  EXPECT_TRUE(card.ConfigWrites().empty());
  CaptureExtensionContext* x = Context(*filter)->extensionContext;
  EXPECT_EQ(x->saved, 1u);
  EXPECT_NE(x->savedBar0, 0u);
  // Restore writes the command register at 4 first, then BAR0 at 0x10.
  ASSERT_EQ(Extension(*filter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 1}}).status, STATUS_SUCCESS);
  ASSERT_EQ(card.ConfigWrites().size(), 2u);
  EXPECT_EQ(card.ConfigWrites()[0].offset, 4u);
  EXPECT_EQ(card.ConfigWrites()[1].offset, 0x10u);
  // Another filter on the card has saved nothing of its own to put back.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Each filter has its own extension context, so the second filter has nothing to restore.
  auto other = admin->OpenFilter(FindLink(*admin, rig->cards[c].pciDevice, " Analog Capture"), &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  card.ClearConfigWrites();
  EXPECT_EQ(Extension(*other, 16, KSPROPERTY_TYPE_SET, 32, {{24, 1}}).status, kUnsuccessful);
  EXPECT_TRUE(card.ConfigWrites().empty());
}

TEST_F(AnalogCaptureFilterTest, PciStateSaveAndRestoreReportFailedTransfers) {
  StartCard(sim::boards::ModuleBoard(41));
  ASSERT_EQ(Extension(*filter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 0}}).status, STATUS_SUCCESS);
  // The card leaves the bus: configuration space no longer answers.
  ASSERT_EQ(rig->SurpriseRemove(c), STATUS_SUCCESS);
  EXPECT_EQ(Extension(*filter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 1}}).status, kUnsuccessful);
  EXPECT_EQ(Extension(*filter, 16, KSPROPERTY_TYPE_SET, 32, {{24, 0}}).status, kUnsuccessful);
  // The failed save kept nothing: the earlier save is still the one kept.
  EXPECT_NE(Context(*filter)->extensionContext->savedBar0, 0u);
}

TEST_F(AnalogCaptureFilterTest, CaptureRegistersBoundItsLengthsAndReachTheChip) {
  StartCard(sim::boards::ModuleBoard(41));
  KsUserBuffer sub(8), data(16);
  auto request = [&](uint8_t address, uint32_t subLength, uint32_t dataLength) {
    std::vector<uint8_t> e = Extra(48);
    e[At(24)] = address;
    Put32(e, At(28), sub.Address32());
    Put32(e, At(32), subLength);
    Put32(e, At(36), data.Address32());
    Put32(e, At(40), dataLength);
    return e;
  };
  // A sub-address length of 5 is refused, and so is data one byte over 64 KB.
  EXPECT_EQ(
      filter->Property(KSPROPSETID_CaptureRegisters, 0, KSPROPERTY_TYPE_GET, request(0xA0, 5, 1), 8).status,
      STATUS_INVALID_PARAMETER);
  EXPECT_EQ(
      filter
          ->Property(KSPROPSETID_CaptureRegisters, 0, KSPROPERTY_TYPE_GET, request(0xA0, 1, 64 * 1024 + 1), 8)
          .status,
      STATUS_INVALID_PARAMETER);
  // The decoder answers at its address on its bus: two sub-address bytes,
  // then data.
  sub.Data()[0] = 0;
  sub.Data()[1] = 0;
  const uint64_t phases = Board().AddressPhases();
  const uint8_t decoder = sim::boards::kDecoderAddress;
  EXPECT_EQ(filter->Property(KSPROPSETID_CaptureRegisters, 0, KSPROPERTY_TYPE_GET, request(decoder, 2, 1), 8)
                .status,
            STATUS_SUCCESS);
  EXPECT_GT(Board().AddressPhases(), phases);
  // Nobody at 0x12.
  EXPECT_EQ(
      filter->Property(KSPROPSETID_CaptureRegisters, 0, KSPROPERTY_TYPE_GET, request(0x12, 1, 1), 8).status,
      kUnsuccessful);
}

TEST_F(AnalogCaptureFilterTest, GpioSetsAskForTheDecoderThenLeaveThePinToTheGpio) {
  StartCard(sim::boards::ModuleBoard(41), {{"PowerSaveMode", 1}});
  ASSERT_NE(FrontEnd().gpio, nullptr);
  sim::GpioUnit& pins = Board().Card().Card().Gpio();
  std::vector<uint8_t> e = Extra(32);
  // The control set gets mask bit 9 with value 0, and the masked set then drives pin 9 high.
  Put32(e, At(24), 1u << 9);
  std::vector<uint8_t> value(4, 0);
  Put32(value, 0, 0);
  ASSERT_EQ(filter->Property(KSPROPSETID_CaptureGpioControl, 0, KSPROPERTY_TYPE_SET, e, 4, value).status,
            STATUS_SUCCESS);
  Put32(value, 0, 1u << 9);
  ASSERT_EQ(filter->Property(KSPROPSETID_CaptureGpioMasked, 0, KSPROPERTY_TYPE_SET, e, 4, value).status,
            STATUS_SUCCESS);
  EXPECT_TRUE(pins.Outputs() & (1u << 9));
  Put32(e, At(24), 9);
  // The pin set with no value bytes drives pin 9 low.
  ASSERT_EQ(filter->Property(KSPROPSETID_CaptureGpioPin, 0, KSPROPERTY_TYPE_SET, e, 1, {}).status,
            STATUS_SUCCESS);
  EXPECT_FALSE(pins.Outputs() & (1u << 9));
  KsRequestResult r = filter->Property(KSPROPSETID_CaptureGpioControl, 0, KSPROPERTY_TYPE_GET, e, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // A pin the GPIO lacks: the decoder is asked for first, then the GPIO
  // refuses the pin. A number past a byte would wrap onto pin 9: refused
  // without reaching it.
  for (uint32_t pin : {32u, 255u, 256u + 9}) {
    FrontEnd().power->powered &= ~1u;
    Put32(e, At(24), pin);
    EXPECT_EQ(filter->Property(KSPROPSETID_CaptureGpioPin, 0, KSPROPERTY_TYPE_GET, e, 1).status,
              kUnsuccessful)
        << pin;
    EXPECT_EQ(FrontEnd().power->powered & 1u, 1u) << pin;
    EXPECT_EQ(
        filter->Property(KSPROPSETID_CaptureGpioPin, 0, KSPROPERTY_TYPE_SET, e, 1, std::vector<uint8_t>{1})
            .status,
        kUnsuccessful)
        << pin;
  }
  EXPECT_FALSE(pins.Outputs() & (1u << 9));
}

TEST_F(AnalogCaptureFilterTest, PowerOverrideIsOpenToPlainUsersAndDeviceStopRestoresIt) {
  rig = std::make_unique<Rig>(World());
  c = rig->Add({sim::boards::ModuleBoard(41)});
  rig->SetDword(c, "MCE", 1);
  World().SetRegistryString(rig->Parameters(c), "MCE Version", "5.0");
  // Every processor policy value starts as the same 0x5A bytes, so any change or restore can be
  // compared byte for byte.
  const std::vector<uint8_t> original(kProcessorPolicySize, 0x5A);
  auto policyKey = [](uint32_t i) {
    char path[200];
    ProcessorPolicyPath(i, path, sizeof path);
    return std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\") + path;
  };
  for (uint32_t i = 0; i < kProcessorPolicyCount; ++i) {
    World().SetRegistryValue(policyKey(i), "SettingValue", REG_BINARY, original);
  }
  auto policy = [&](uint32_t i) { return World().GetRegistryValue(policyKey(i), "SettingValue")->data; };
  ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
  Open(c);
  ProcessorPowerRecord* record = Card()->processorPower;
  ASSERT_NE(record, nullptr);
  // Id 90 overrides the policy and id 91 puts it back; both work through the plain filter.
  ASSERT_EQ(Extension(*plainFilter, 90, KSPROPERTY_TYPE_SET, 32).status, STATUS_SUCCESS);
  EXPECT_EQ(record->overridden, 1u);
  EXPECT_NE(policy(0), original);
  ASSERT_EQ(Extension(*plainFilter, 91, KSPROPERTY_TYPE_SET, 32).status, STATUS_SUCCESS);
  EXPECT_EQ(record->overridden, 0u);
  EXPECT_EQ(policy(0), original);
  // Overridden again, then the device stops: the stop puts it back.
  ASSERT_EQ(Extension(*plainFilter, 90, KSPROPERTY_TYPE_SET, 32).status, STATUS_SUCCESS);
  EXPECT_NE(policy(5), original);
  CloseFilters();
  // Stopping the device restores every policy value left overridden.
  ASSERT_EQ(rig->Stop(c), STATUS_SUCCESS);
  for (uint32_t i = 0; i < kProcessorPolicyCount; ++i) EXPECT_EQ(policy(i), original) << i;
}

// ---------------------------------------------------------------------------
// The CaptureExtension event
// ---------------------------------------------------------------------------
TEST_F(AnalogCaptureFilterTest, TheEventSubscribesDecoderEventSixWhileEnabled) {
  StartCard(sim::boards::ModuleBoard(41));
  auto& fake = fake_decoder::Fake();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Two enables share one decoder subscription, to event 6, and a raise reaches both.
  auto first = plainFilter->EnableEvent(KSEVENTSETID_CaptureExtension, 0, &status, std::vector<uint8_t>(16));
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_NE(first, nullptr);
  auto second = plainFilter->EnableEvent(KSEVENTSETID_CaptureExtension, 0, &status, std::vector<uint8_t>(16));
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(fake.subscribers.size(), 1u);
  EXPECT_EQ(fake.subscribers[0].id, 6u);
  fake_decoder::Raise(6);
  EXPECT_TRUE(first->WaitForCount(1, 1000));
  EXPECT_TRUE(second->WaitForCount(1, 1000));
  // Disabling the first entry keeps the subscription while the second one remains.
  ASSERT_EQ(first->Disable(), STATUS_SUCCESS);
  EXPECT_EQ(fake.subscribers.size(), 1u);
  ASSERT_EQ(second->Disable(), STATUS_SUCCESS);
  // The disable runs under the filter's event-list spin lock: the
  // subscription goes at PASSIVE_LEVEL, once the system worker has had its
  // turn.
  RunFor(1);
  EXPECT_TRUE(fake.subscribers.empty());
  fake_decoder::Raise(6);
  EXPECT_EQ(first->Count(), 1u);
  // Enabled again, then the filter closes with the entry still enabled.
  auto third = filter->EnableEvent(KSEVENTSETID_CaptureExtension, 0, &status, std::vector<uint8_t>(16));
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(fake.subscribers.size(), 1u);
  first.reset();
  second.reset();
  // Closing the filter with an entry still enabled drops the subscription.
  CloseFilters();
  EXPECT_TRUE(fake.subscribers.empty());
  third.reset();
}

TEST_F(AnalogCaptureFilterTest, AFailedSubscriptionRefusesTheEvent) {
  StartCard(sim::boards::ModuleBoard(41));
  // A nonzero subscribe result refuses the enable and leaves no subscriber.
  fake_decoder::Fake().results["Event.Subscribe"] = 12;
  NTSTATUS status = STATUS_SUCCESS;
  auto e = filter->EnableEvent(KSEVENTSETID_CaptureExtension, 0, &status, std::vector<uint8_t>(16));
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, kUnsuccessful);
  EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
}

}  // namespace
