#include "driver/core/provisional_descriptors.h"

#include <iterator>

#include "driver/core/analog_tuner_filter.h"
#include "driver/core/bda_tuner_filter.h"
#include "driver/core/encoder_filter.h"
#include "driver/core/ks_ids.h"
#include "driver/core/tv_audio_filter.h"

namespace {

constexpr ULONG kBridgePin = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                             KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
constexpr ULONG kStreamingPin = KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_GENERATE_MAPPINGS;

constexpr KSPIN_MEDIUM Medium(const GUID& set) {
  return KSPIN_MEDIUM{set, 0, 0};
}

// --- analog capture (seven, five and three pins) ---------------------------
const KSPIN_MEDIUM kEncoderAudioMedium[] = {Medium(kMediumEncoderAudio)};
const KSPIN_MEDIUM kEncoderVideoMedium[] = {Medium(kMediumEncoderVideo)};
const KSPIN_MEDIUM kCrossbarVideoMedium[] = {Medium(kMediumCrossbarVideo)};
const KSPIN_MEDIUM kCrossbarAudioMedium[] = {Medium(kMediumCrossbarAudio)};

constexpr KSPIN_DESCRIPTOR_EX CapturePin(const GUID* name, ULONG possible = 1) {
  return KSPIN_DESCRIPTOR_EX{.PinDescriptor = {.DataFlow = KSPIN_DATAFLOW_OUT,
                                               .Communication = KSPIN_COMMUNICATION_BOTH,
                                               .Category = &PINNAME_VIDEO_CAPTURE,
                                               .Name = name},
                             .Flags = kStreamingPin,
                             .InstancesPossible = possible};
}

const KSPIN_DESCRIPTOR_EX kVbiPin = {.PinDescriptor = {.DataFlow = KSPIN_DATAFLOW_OUT,
                                                       .Communication = KSPIN_COMMUNICATION_BOTH,
                                                       .Category = &PINNAME_VIDEO_VBI,
                                                       .Name = &PINNAME_VIDEO_VBI},
                                     .Flags = kStreamingPin,
                                     .InstancesPossible = 1};
const KSPIN_DESCRIPTOR_EX kAudioFeedPin = {.PinDescriptor = {.MediumsCount = 1,
                                                             .Mediums = kEncoderAudioMedium,
                                                             .DataFlow = KSPIN_DATAFLOW_OUT,
                                                             .Communication = KSPIN_COMMUNICATION_BOTH,
                                                             .Category = &PINNAME_VIDEO_CAPTURE,
                                                             .Name = &kPinEncoderAudioFeed},
                                           .Flags = kBridgePin,
                                           .InstancesPossible = 1};
const KSPIN_DESCRIPTOR_EX kVideoPortPin = {.PinDescriptor = {.MediumsCount = 1,
                                                             .Mediums = kEncoderVideoMedium,
                                                             .DataFlow = KSPIN_DATAFLOW_OUT,
                                                             .Communication = KSPIN_COMMUNICATION_BOTH,
                                                             .Category = &kPinEncoderVideoFeed,
                                                             .Name = &kPinEncoderVideoFeed},
                                           .Flags = kBridgePin,
                                           .InstancesPossible = 1};
const KSPIN_DESCRIPTOR_EX kAnalogVideoInPin = {.PinDescriptor = {.MediumsCount = 1,
                                                                 .Mediums = kCrossbarVideoMedium,
                                                                 .DataFlow = KSPIN_DATAFLOW_IN,
                                                                 .Communication = KSPIN_COMMUNICATION_BOTH,
                                                                 .Category = &PINNAME_VIDEO_ANALOGVIDEOIN,
                                                                 .Name = &PINNAME_VIDEO_ANALOGVIDEOIN},
                                               .Flags = KSPIN_FLAG_USE_STANDARD_TRANSPORT,
                                               .InstancesPossible = 1,
                                               .InstancesNecessary = 1};
const KSPIN_DESCRIPTOR_EX kAudioInPin = {.PinDescriptor = {.MediumsCount = 1,
                                                           .Mediums = kCrossbarAudioMedium,
                                                           .DataFlow = KSPIN_DATAFLOW_IN,
                                                           .Communication = KSPIN_COMMUNICATION_BOTH,
                                                           .Category = &KSNODETYPE_LINE_CONNECTOR,
                                                           .Name = &kPinAnalogAudioIn},
                                         .Flags = kBridgePin,
                                         .InstancesPossible = 1};

const KSPIN_DESCRIPTOR_EX kCapture7Pins[] = {CapturePin(&kPinVideoCapture7),
                                             kVbiPin,
                                             CapturePin(&kPinAudioCapture7),
                                             kAudioFeedPin,
                                             kVideoPortPin,
                                             kAnalogVideoInPin,
                                             kAudioInPin};
const KSPIN_DESCRIPTOR_EX kCapture5Pins[] = {CapturePin(&PINNAME_VIDEO_CAPTURE), kVbiPin,
                                             CapturePin(&kPinAudioCapture5), kAnalogVideoInPin, kAudioInPin};
const KSPIN_DESCRIPTOR_EX kCaptureHdPins[] = {CapturePin(&PINNAME_VIDEO_CAPTURE), kAnalogVideoInPin,
                                              kAudioInPin};
const KSTOPOLOGY_CONNECTION kCapture7Connections[] = {{KSFILTER_NODE, 6, KSFILTER_NODE, 2}};
const KSTOPOLOGY_CONNECTION kCapture5Connections[] = {{KSFILTER_NODE, 4, KSFILTER_NODE, 2}};
const GUID kCaptureCategories[] = {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO};

constexpr KSFILTER_DESCRIPTOR CaptureFilter(const GUID* reference, const KSPIN_DESCRIPTOR_EX* pins,
                                            ULONG pinCount, const KSTOPOLOGY_CONNECTION* connections,
                                            ULONG connectionCount) {
  return KSFILTER_DESCRIPTOR{.Version = KSFILTER_DESCRIPTOR_VERSION,
                             .ReferenceGuid = reference,
                             .PinDescriptorsCount = pinCount,
                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                             .PinDescriptors = pins,
                             .CategoriesCount = 2,
                             .Categories = kCaptureCategories,
                             .ConnectionsCount = connectionCount,
                             .Connections = connections};
}

const KSFILTER_DESCRIPTOR kCapture7 =
    CaptureFilter(&kRefAnalogCapture, kCapture7Pins, std::size(kCapture7Pins), kCapture7Connections, 1);
const KSFILTER_DESCRIPTOR kCapture5 =
    CaptureFilter(&kRefAnalogCapture, kCapture5Pins, std::size(kCapture5Pins), kCapture5Connections, 1);
const KSFILTER_DESCRIPTOR kCaptureHd =
    CaptureFilter(&kRefAnalogCaptureHd, kCaptureHdPins, std::size(kCaptureHdPins), nullptr, 0);

// --- the transport-stream capture filter -------------------------------------
const KSDATARANGE kTunerTransportRange = {.FormatSize = sizeof(KSDATARANGE),
                                          .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                          .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
                                          .Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
const KSDATARANGE kCaptureTransportRange = {.FormatSize = sizeof(KSDATARANGE),
                                            .SampleSize = 131224,
                                            .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                            .SubFormat = KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT,
                                            .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kTunerTransportRanges[] = {const_cast<PKSDATARANGE>(&kTunerTransportRange)};
const PKSDATARANGE kCaptureTransportRanges[] = {const_cast<PKSDATARANGE>(&kCaptureTransportRange)};
const KSPIN_MEDIUM kDigitalCaptureMediums[] = {Medium(kMediumBdaTransport), Medium(kMediumBdaReceiver)};

const KSPIN_DESCRIPTOR_EX kDigitalCapturePins[] = {
    {.PinDescriptor = {.MediumsCount = std::size(kDigitalCaptureMediums),
                       .Mediums = kDigitalCaptureMediums,
                       .DataRangesCount = 1,
                       .DataRanges = kTunerTransportRanges,
                       .DataFlow = KSPIN_DATAFLOW_IN,
                       .Communication = KSPIN_COMMUNICATION_SINK,
                       .Category = &PINNAME_BDA_TRANSPORT,
                       .Name = &PINNAME_BDA_TRANSPORT},
     .Flags = kBridgePin,
     .InstancesPossible = 1},
    {.PinDescriptor = {.DataRangesCount = 1,
                       .DataRanges = kCaptureTransportRanges,
                       .DataFlow = KSPIN_DATAFLOW_OUT,
                       .Communication = KSPIN_COMMUNICATION_SINK,
                       .Category = &PINNAME_BDA_TRANSPORT,
                       .Name = &PINNAME_BDA_TRANSPORT},
     .Flags = kStreamingPin,
     .InstancesPossible = 1,
     .InstancesNecessary = 1}};
const KSTOPOLOGY_CONNECTION kDigitalCaptureConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kDigitalCaptureCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};
const KSFILTER_DESCRIPTOR kDigitalCapture = {.Version = KSFILTER_DESCRIPTOR_VERSION,
                                             .ReferenceGuid = &kRefDigitalCapture,
                                             .PinDescriptorsCount = std::size(kDigitalCapturePins),
                                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                             .PinDescriptors = kDigitalCapturePins,
                                             .CategoriesCount = 1,
                                             .Categories = kDigitalCaptureCategories,
                                             .ConnectionsCount = 1,
                                             .Connections = kDigitalCaptureConnections};

// --- Main Device -------------------------------------------------------------
const GUID kMainDeviceCategories[] = {KSCATEGORY_MainDevice};
const KSFILTER_DESCRIPTOR kMainDevice = {.Version = KSFILTER_DESCRIPTOR_VERSION,
                                         .ReferenceGuid = &kRefMainDevice,
                                         .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                         .CategoriesCount = 1,
                                         .Categories = kMainDeviceCategories};

// The table, in FilterKind order.
const FilterTemplate kTemplates[] = {
    {FilterKind::AnalogCaptureEncoderMce, &kCapture7, nullptr},
    {FilterKind::AnalogCaptureEncoder, &kCapture7, nullptr},
    {FilterKind::AnalogCaptureMce, &kCapture5, nullptr},
    {FilterKind::AnalogCapture, &kCapture5, nullptr},
    {FilterKind::AnalogCaptureHd, &kCaptureHd, nullptr},
    {FilterKind::AnalogTuner, &kAnalogTunerFilterDescriptor, nullptr},
    {FilterKind::TvAudio, &kTvAudioFilterDescriptor, nullptr},
    {FilterKind::AtscTuner, &kAtscTunerFilterDescriptor, &kAtscTunerTemplate},
    {FilterKind::AtscDcTuner, &kAtscDcTunerFilterDescriptor, &kAtscDcTunerTemplate},
    {FilterKind::DvbtTuner, &kDvbtTunerFilterDescriptor, &kDvbtTunerTemplate},
    {FilterKind::DvbcTuner, &kDvbcTunerFilterDescriptor, &kDvbcTunerTemplate},
    {FilterKind::DvbsTuner, &kDvbsTunerFilterDescriptor, &kDvbsTunerTemplate},
    {FilterKind::DigitalCapture, &kDigitalCapture, nullptr},
    {FilterKind::MainDevice, &kMainDevice, nullptr},
    {FilterKind::EncoderAes, &kEncoderAesFilterDescriptor, nullptr},
    {FilterKind::EncoderVes, &kEncoderVesFilterDescriptor, nullptr},
    {FilterKind::EncoderPs, &kEncoderPsFilterDescriptor, nullptr},
    {FilterKind::EncoderTs, &kEncoderTsFilterDescriptor, nullptr},
};
static_assert(std::size(kTemplates) == static_cast<size_t>(FilterKind::Count));

}  // namespace

const FilterTemplate& FilterTemplateOf(FilterKind kind) {
  return kTemplates[static_cast<size_t>(kind)];
}
