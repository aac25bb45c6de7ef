// Filter-factory makers: interface values, encoder subkeys, the per-card
// reference GUID and mediums, names, failures.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "driver/device/ks_ids.h"
#include "driver/filters/filter_descriptors.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "driver/filters/testing/refusing_encoder_chip.h"
#include "driver/frontend/encoder_chip.h"
#include "platform/ks/client.h"

namespace {

// An encoder chip that answers only the stream-format question.
class CFormatsOnlyChip : public RefusingEncoderChip {
 public:
  // Both values are reported back unchanged: kind becomes the parameter kind, and formats becomes
  // the flags of the first entry. The tests pass kParameterFlags to pose as a flag set and
  // kParameterRange for the "not a flag set" refusal.
  explicit CFormatsOnlyChip(uint32_t kind, uint32_t formats) : kind_(kind), formats_(formats) {}
  DrvStatus GetParameterInfo(uint32_t, uint32_t id, uint32_t size, EncoderParameterInfo* out) override {
    // Only the stream-format question asked with exactly sizeof(EncoderParameterInfo) gets an
    // answer; any other id or size gets NotSupported.
    if (id != kEncoderParamStreamFormats || size != sizeof(EncoderParameterInfo)) return Status::NotSupported;
    out->kind = kind_;
    out->first.flags = formats_;
    return Status::Ok;
  }

 private:
  uint32_t kind_;
  uint32_t formats_;
};

// Mirrors what the makers do to a reference GUID: the low byte of the PCI number goes into
// Data4[6] and the front end into Data4[7]. Example: kPci 0x23 and front end 1 give Data4[6]=0x23
// and Data4[7]=0x01, so the GUID text ends in "2301}".
GUID PerCard(GUID reference, uint32_t pci, uint32_t frontEnd) {
  reference.Data4[6] = static_cast<UCHAR>(pci);
  reference.Data4[7] = static_cast<UCHAR>(frontEnd);
  return reference;
}

// Upper-case, braced text of 38 characters; the 40-byte buffer holds those 38 and the terminating
// NUL.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

// Returns the first link of the category whose last 38 characters equal the reference GUID text,
// or an empty string when none does. The comparison is exact, so letter case must match.
std::string LinkOf(KsClient& client, const GUID& category, const GUID& reference) {
  for (const std::string& link : client.Interfaces(category)) {
    if (link.size() >= 38 && link.compare(link.size() - 38, 38, GuidText(reference)) == 0) return link;
  }
  return {};
}

// The registry path of the interface key behind a link.
std::string KeyOf(const std::string& link, const GUID& category) {
  // "\??\<instance>#{category}\{reference}"
  std::string rest = link.substr(4);
  size_t slash = rest.find('\\');
  std::string head = rest.substr(0, slash);
  std::string cat = GuidText(category);
  // The DeviceClasses key is named by the category in lower case, while the interface part keeps
  // the link's own text.
  for (auto& c : cat) c = static_cast<char>(std::tolower(c));
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" + cat + "\\##?#" + head +
         "\\#" + rest.substr(slash + 1) + "\\Device Parameters";
}

// Adds nothing to KsTest; World() comes from there.
class FilterFactoryTest : public KsTest {};

// Its byte shows up in Data4[6] of each per-card reference GUID and in bits 8 to 15 of a first
// medium's id.
constexpr uint32_t kPci = 0x23;

// The Main Device as its maker sees it (the filter itself is not linked into
// these tests): its category and reference GUID.
const GUID kMainDeviceCategories[] = {KSCATEGORY_MainDevice};
// A descriptor with no pins and one category, which is enough for the Main Device maker to
// register a link.
const KSFILTER_DESCRIPTOR kMainDevice = {.Version = KSFILTER_DESCRIPTOR_VERSION,
                                         .ReferenceGuid = &kRefMainDevice,
                                         .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                         .CategoriesCount = 1,
                                         .Categories = kMainDeviceCategories};
// The slot shows up in bits 16 to 23 of a first medium's id.
constexpr uint32_t kSlot = 6;

// Runs every maker for front end 1 of a two-front-end card, then reads back each link's values
// through the client. The chip on front end 1 reports format flags 0xF, which yields the four
// encoder factories checked below.
TEST_F(FilterFactoryTest, EveryMakerWritesItsInterfaceValues) {
  KsCardHarness harness(2, kPci, kSlot);
  CFormatsOnlyChip chip(kParameterFlags, 0xF);
  harness.Card()->frontEnds[1].encoderChip = &chip;
  // The makers are chained so that the first failure skips the rest and becomes the start status.
  NTSTATUS status = harness.Start([](CCaptureDevice* card, PKSDEVICE device) {
    const char* prefix = "7160";
    NTSTATUS s = CreateMainDeviceFactory(card, device, prefix, &kMainDevice);
    if (NT_SUCCESS(s)) s = CreateAnalogTunerFactory(card, device, prefix, 1);
    if (NT_SUCCESS(s)) s = CreateTvAudioFactory(card, device, prefix, 1);
    if (NT_SUCCESS(s)) s = CreateAtscTunerFactory(card, device, prefix, 1);
    if (NT_SUCCESS(s)) s = CreateDvbtTunerFactory(card, device, prefix, 1);
    if (NT_SUCCESS(s)) s = CreateDvbcTunerFactory(card, device, prefix, 1);
    if (NT_SUCCESS(s)) s = CreateDvbsTunerFactory(card, device, prefix, 1);
    if (NT_SUCCESS(s)) s = CreateAtscDcTunerFactory(card, device, prefix, 1);
    if (NT_SUCCESS(s)) s = CreateDigitalCaptureFactory(card, device, prefix, 1, 0x03);
    if (NT_SUCCESS(s)) {
      // The fifth argument, 0 here and 1 below, picks between "Analog Capture" and "HD Analog
      // Capture" in the names expected below.
      s = CreateAnalogCaptureFactory(card, device, prefix, 1, 0,
                                     FilterTemplateOf(FilterKind::AnalogCaptureEncoder).descriptor);
    }
    if (NT_SUCCESS(s)) {
      s = CreateAnalogCaptureFactory(card, device, prefix, 1, 1,
                                     FilterTemplateOf(FilterKind::AnalogCaptureHd).descriptor);
    }
    if (NT_SUCCESS(s)) s = CreateEncoderFactories(card, device, prefix, 1);
    return s;
  });
  ASSERT_EQ(status, STATUS_SUCCESS);

  struct Expected {
    const GUID* category;
    const GUID* reference;
    uint32_t frontEnd;
    const char* name;
    const GUID* clsid;
    std::optional<uint32_t> tunerInstance;
  };
  // The Main Device row uses front end 0 because its maker takes no front-end index. Analog
  // Capture expects a link under both CAPTURE and VIDEO, and the HD filter only under CAPTURE.
  const Expected expected[] = {
      {&KSCATEGORY_MainDevice, &kRefMainDevice, 0, "7160 Main Device", &CLSID_Proxy, std::nullopt},
      {&KSCATEGORY_TVTUNER, &kRefAnalogTuner, 1, "7160 Analog TV Tuner", &CLSID_TVTuner, 2},
      {&KSCATEGORY_TVAUDIO, &kRefTvAudio, 1, "7160 Analog TV Audio", &CLSID_TVAudio, std::nullopt},
      {&KSCATEGORY_BDA_NETWORK_TUNER, &kRefAtscTuner, 1, "7160 ATSC Tuner", &CLSID_Proxy, 2},
      {&KSCATEGORY_BDA_NETWORK_TUNER, &kRefDvbtTuner, 1, "7160 DVBT Tuner", &CLSID_Proxy, 2},
      {&KSCATEGORY_BDA_NETWORK_TUNER, &kRefDvbcTuner, 1, "7160 DVBC Tuner", &CLSID_Proxy, 2},
      {&KSCATEGORY_BDA_NETWORK_TUNER, &kRefDvbsTuner, 1, "7160 DVBS Tuner", &CLSID_Proxy, 2},
      {&KSCATEGORY_BDA_NETWORK_TUNER, &kRefAtscDcTuner, 1, "7160 ATSC DC Tuner", &CLSID_Proxy, 2},
      {&KSCATEGORY_BDA_RECEIVER_COMPONENT, &kRefDigitalCapture, 1, "7160 Digital Capture", &CLSID_Proxy, 2},
      {&KSCATEGORY_CAPTURE, &kRefAnalogCapture, 1, "7160 Analog Capture", &CLSID_Proxy, std::nullopt},
      {&KSCATEGORY_VIDEO, &kRefAnalogCapture, 1, "7160 Analog Capture", &CLSID_Proxy, std::nullopt},
      {&KSCATEGORY_CAPTURE, &kRefAnalogCaptureHd, 1, "7160 HD Analog Capture", &CLSID_Proxy, std::nullopt},
  };
  KsClient client;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    std::string link = LinkOf(client, *e.category, PerCard(*e.reference, kPci, e.frontEnd));
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(client.InterfaceString(link, "FriendlyName"), e.name);
    EXPECT_EQ(client.InterfaceString(link, "CLSID"), GuidText(*e.clsid));
    EXPECT_EQ(client.InterfaceString(link, "DuziType"), "Zav7134 Capture");
    // InterfaceDword yields nullopt when the value is absent, so the nullopt rows check that no
    // TunerInstanceID is written.
    EXPECT_EQ(client.InterfaceDword(link, "TunerInstanceID"), e.tunerInstance);
  }

  // Encoders: one per stream kind, their reference GUIDs kept in the record,
  // interface and capability subkeys instead of type and tuner values.
  struct Encoder {
    const GUID* reference;
    const char* name;
    uint32_t slot;
    int categories;
  };
  // slot indexes encoderFilterGuids. categories is 1 when only an ENCODER link should exist (AES,
  // VES) and 2 when a MULTIPLEXER link is expected as well (PS, TS).
  const Encoder encoders[] = {{&kRefEncoderAes, "7160 MPEG AES Encoder", 0, 1},
                              {&kRefEncoderVes, "7160 MPEG VES Encoder", 1, 1},
                              {&kRefEncoderPs, "7160 MPEG PS Encoder", 2, 2},
                              {&kRefEncoderTs, "7160 MPEG TS Encoder", 3, 2}};
  for (const Encoder& e : encoders) {
    SCOPED_TRACE(e.name);
    const GUID reference = PerCard(*e.reference, kPci, 1);
    // The maker keeps a pointer to each encoder's reference GUID in the front end's record, and
    // that GUID must already carry the per-card bytes.
    const GUID* kept = harness.Card()->frontEnds[1].encoderFilterGuids[e.slot];
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(*kept == reference);
    for (const GUID* category : {&KSCATEGORY_ENCODER, &KSCATEGORY_MULTIPLEXER}) {
      std::string link = LinkOf(client, *category, reference);
      // Single-category encoders must have no multiplexer link at all.
      if (category == &KSCATEGORY_MULTIPLEXER && e.categories == 1) {
        EXPECT_TRUE(link.empty());
        continue;
      }
      ASSERT_FALSE(link.empty());
      EXPECT_EQ(client.InterfaceString(link, "FriendlyName"), e.name);
      EXPECT_EQ(client.InterfaceString(link, "CLSID"), GuidText(CLSID_Proxy));
      // Encoders get no DuziType value, only the interface and capability subkeys.
      EXPECT_FALSE(client.InterfaceString(link, "DuziType").has_value());
      const std::string key = KeyOf(link, *category);
      // The default value of this interface subkey is a REG_SZ holding one UTF-16 space and its
      // terminating NUL.
      auto at = World().GetRegistryValue(key + "\\Interfaces\\{B43C4EEC-8C32-4791-9102-508ADA5EE8E7}", "@");
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(at->type, REG_SZ);
      EXPECT_EQ(at->data, std::vector<uint8_t>({' ', 0, 0, 0}));
      auto capability =
          World().GetRegistryValue(key + "\\Capabilities", "{BB4FAA02-596C-4129-8FB3-74E75421FA02}");
      ASSERT_TRUE(capability.has_value());
      // The capability value is the little-endian 32-bit number 1.
      EXPECT_EQ(capability->data, std::vector<uint8_t>({1, 0, 0, 0}));
    }
  }
}

// Opens the digital capture filter of front end 2 and inspects the descriptor the filter actually
// received, not the table entry.
TEST_F(FilterFactoryTest, ReferenceGuidAndFirstMediumNameTheCardAndFrontEnd) {
  KsCardHarness harness(3, kPci, kSlot);
  harness.AddPowerRecords();  // the capture filter takes its front end's usage when it opens
  ASSERT_EQ(harness.Start([](CCaptureDevice* card, PKSDEVICE device) {
    return CreateDigitalCaptureFactory(card, device, "716x", 2, kDigitalKindAtsc);
  }),
            STATUS_SUCCESS);
  KsClient client;
  const GUID reference = PerCard(kRefDigitalCapture, kPci, 2);
  std::string link = LinkOf(client, KSCATEGORY_BDA_RECEIVER_COMPONENT, reference);
  ASSERT_FALSE(link.empty());
  auto filter = client.OpenFilter(link);
  ASSERT_NE(filter, nullptr);
  auto* ks = static_cast<PKSFILTER>(filter->KernelObject());
  const GUID& copy = *ks->Descriptor->ReferenceGuid;
  EXPECT_EQ(copy.Data4[6], kPci);
  EXPECT_EQ(copy.Data4[7], 2);
  // Only the last two of the sixteen GUID bytes change, so the first fourteen must still match the
  // table's GUID.
  EXPECT_EQ(std::memcmp(&copy, &kRefDigitalCapture, 14), 0);
  // The input pin has two mediums: only the first names card and front end.
  const KSPIN_DESCRIPTOR& input = ks->Descriptor->PinDescriptors[0].PinDescriptor;
  ASSERT_EQ(input.MediumsCount, 2u);
  // Front end in bits 0 to 7, PCI number in 8 to 15 and slot in 16 to 23: 2 | 0x2300 | 0x60000 =
  // 0x62302.
  EXPECT_EQ(input.Mediums[0].Id, 2u | kPci << 8 | kSlot << 16);
  EXPECT_TRUE(input.Mediums[0].Set == kMediumBdaTransport);
  EXPECT_EQ(input.Mediums[1].Id, 0u);
  // The table itself is untouched.
  const KSFILTER_DESCRIPTOR* table = FilterTemplateOf(FilterKind::DigitalCapture).descriptor;
  // The edits went into the maker's copy, so the shared table keeps a zero last byte and a zero
  // medium id.
  EXPECT_EQ(table->ReferenceGuid->Data4[7], 0x00);
  EXPECT_EQ(table->PinDescriptors[0].PinDescriptor.Mediums[0].Id, 0u);
  // Mask kDigitalKindAtsc alone adds the " ATSC" suffix.
  EXPECT_EQ(client.InterfaceString(link, "FriendlyName"), "716x Digital Capture ATSC");
}

TEST_F(FilterFactoryTest, DigitalCaptureNamesByKindMask) {
  // Each single kind bit adds its own name, and 0x40 adds "DCABLE". Masks with more than one bit
  // set, such as 0x03 or 0x41, give the plain " Digital Capture".
  const std::pair<uint32_t, const char*> cases[] = {
      {0x01, " Digital Capture ATSC"}, {0x02, " Digital Capture DVBT"},   {0x04, " Digital Capture DVBC"},
      {0x08, " Digital Capture DVBS"}, {0x40, " Digital Capture DCABLE"}, {0x03, " Digital Capture"},
      {0x41, " Digital Capture"}};
  for (auto [mask, suffix] : cases) {
    SCOPED_TRACE(suffix);
    // A fresh harness for each case, so front end 0 has only the one factory that LinkOf looks up.
    KsCardHarness harness(1, kPci, kSlot);
    // Structured bindings cannot be captured by name before C++20, hence the init-capture.
    ASSERT_EQ(harness.Start([mask = mask](CCaptureDevice* card, PKSDEVICE device) {
      return CreateDigitalCaptureFactory(card, device, "P", 0, mask);
    }),
              STATUS_SUCCESS);
    KsClient client;
    std::string link =
        LinkOf(client, KSCATEGORY_BDA_RECEIVER_COMPONENT, PerCard(kRefDigitalCapture, kPci, 0));
    EXPECT_EQ(client.InterfaceString(link, "FriendlyName"), std::string("P") + suffix);
  }
}

TEST_F(FilterFactoryTest, LongPrefixesAreCutToTheNameLimit) {
  // Static so the captureless lambda can reach it; at 300 characters it is longer than
  // kNamePrefixLimit.
  static std::string prefix(300, 'x');
  KsCardHarness harness(1, kPci, kSlot);
  ASSERT_EQ(harness.Start([](CCaptureDevice* card, PKSDEVICE device) {
    return CreateMainDeviceFactory(card, device, prefix.c_str(), &kMainDevice);
  }),
            STATUS_SUCCESS);
  KsClient client;
  auto name = client.InterfaceString(LinkOf(client, KSCATEGORY_MainDevice, PerCard(kRefMainDevice, kPci, 0)),
                                     "FriendlyName");
  ASSERT_TRUE(name.has_value());
  // The stored name stops at 259 characters, which is kNamePrefixLimit.
  EXPECT_EQ(name->size(), 259u);
}

// Every call runs inside device start because the makers need a started device. The lambda
// captures this to reach World().
TEST_F(FilterFactoryTest, RefusalsAndFailures) {
  KsCardHarness harness(1, kPci, kSlot);
  ASSERT_EQ(harness.Start([this](CCaptureDevice* card, PKSDEVICE device) {
    const KSFILTER_DESCRIPTOR* descriptor = &kMainDevice;
    const KSFILTER_DESCRIPTOR* copy = nullptr;
    PKSFILTERFACTORY factory = nullptr;
    // A null out-pointer for the descriptor copy is refused.
    EXPECT_EQ(CreateFilterFactory(card, &factory, nullptr, 0, device, descriptor, nullptr),
              STATUS_UNSUCCESSFUL);
    const FilterTemplate& atsc = FilterTemplateOf(FilterKind::AtscTuner);
    // A null out-pointer for the factory is refused, even with a BDA template.
    EXPECT_EQ(CreateFilterFactory(card, nullptr, &copy, 0, device, atsc.descriptor, atsc.bdaTemplate),
              STATUS_UNSUCCESSFUL);
    // The first and then the second pool allocation are made to fail; both failures must surface
    // as the same status.
    World().FailNth(KernelFault::Pool, 1);
    EXPECT_EQ(CreateFilterFactory(card, &factory, &copy, 0, device, descriptor, nullptr),
              static_cast<NTSTATUS>(0xC0000017));
    World().FailNth(KernelFault::Pool, 2);
    EXPECT_EQ(CreateFilterFactory(card, &factory, &copy, 0, device, descriptor, nullptr),
              static_cast<NTSTATUS>(0xC0000017));
    // Later calls must allocate normally again.
    World().ClearFaults();
    EXPECT_EQ(CreateMainDeviceFactory(card, device, nullptr, &kMainDevice), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CreateMainDeviceFactory(card, device, "P", nullptr), STATUS_UNSUCCESSFUL);
    // 256 is not a front end of this one-front-end card.
    EXPECT_EQ(CreateAnalogTunerFactory(card, device, "P", 256), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CreateEncoderFactories(card, device, "P", 0), STATUS_UNSUCCESSFUL);  // no chip
    CFormatsOnlyChip rangeChip(kParameterRange, 0xF);
    card->frontEnds[0].encoderChip = &rangeChip;
    EXPECT_EQ(CreateEncoderFactories(card, device, "P", 0), STATUS_UNSUCCESSFUL);  // not a flag set
    card->frontEnds[0].encoderChip = nullptr;
    EXPECT_EQ(CreateEncoderFactories(card, device, "P", 1), STATUS_UNSUCCESSFUL);  // no front end

    UNICODE_STRING link{};
    // A null factory gives BadArgument before any lookup happens.
    EXPECT_EQ(FindInterfaceLink(card, nullptr, &KSCATEGORY_CAPTURE, &link), Status::BadArgument);
    // After all the refusals a normal call still succeeds, so none of them left the card unusable.
    EXPECT_EQ(CreateMainDeviceFactory(card, device, "P", &kMainDevice), STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }),
            STATUS_SUCCESS);
}

// Two factories from the same tuner descriptor differ only in their per-card reference GUIDs. The
// lookup for the second must return the link that ends in that factory's own GUID.
TEST_F(FilterFactoryTest, FindInterfaceLinkMatchesTheReferenceGuidAtTheEnd) {
  KsCardHarness harness(2, kPci, kSlot);
  ASSERT_EQ(harness.Start([](CCaptureDevice* card, PKSDEVICE device) {
    PKSFILTERFACTORY first = nullptr;
    PKSFILTERFACTORY second = nullptr;
    const KSFILTER_DESCRIPTOR* copy = nullptr;
    const KSFILTER_DESCRIPTOR* tuner = FilterTemplateOf(FilterKind::AnalogTuner).descriptor;
    EXPECT_EQ(CreateFilterFactory(card, &first, &copy, 0, device, tuner, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(CreateFilterFactory(card, &second, &copy, 1, device, tuner, nullptr), STATUS_SUCCESS);
    UNICODE_STRING link{};
    EXPECT_EQ(FindInterfaceLink(card, second, &KSCATEGORY_TVTUNER, &link), Status::Ok);
    std::u16string text(link.Buffer, link.Length / 2);
    // PCI 0x23 and front end 1 end the reference text in "2301}".
    EXPECT_EQ(text.substr(text.size() - 5), u"2301}");
    // The link is the caller's copy to free.
    PoolFree(link.Buffer);
    // The factory registered no CAPTURE link, so the lookup reports NotFound.
    EXPECT_EQ(FindInterfaceLink(card, second, &KSCATEGORY_CAPTURE, &link), Status::NotFound);
    return STATUS_SUCCESS;
  }),
            STATUS_SUCCESS);
}

// The two property-set GUIDs share their first 15 bytes and differ only in the last one, which
// makes them easy to swap unnoticed.
TEST(DriverIdentifiers, CaptureExtensionAndTvAudioDifferInTheLastByte) {
  EXPECT_FALSE(KSPROPSETID_CaptureExtension == PROPSETID_VIDCAP_TVAUDIO);
  EXPECT_EQ(std::memcmp(&KSPROPSETID_CaptureExtension, &PROPSETID_VIDCAP_TVAUDIO, 15), 0);
  EXPECT_EQ(KSPROPSETID_CaptureExtension.Data4[7], 0x59);
  EXPECT_EQ(PROPSETID_VIDCAP_TVAUDIO.Data4[7], 0x56);
  // Pins down the text form of these GUIDs so that GuidText agrees with the link and registry text
  // the tests compare against.
  EXPECT_EQ(GuidText(CLSID_Proxy), "{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
  EXPECT_EQ(GuidText(kMediumBdaTransport), "{D68B062D-4167-4E2C-8459-04430E9C41A8}");
}

}  // namespace
