/*
 * Declares the kernel-streaming descriptors of the transport-stream capture filter and of the main
 * device. It also builds the table that pairs each FilterKind with its filter descriptor and, for
 * the five digital tuner kinds, a tuner template. FilterTemplateOf reads that table by the kind's
 * numeric value. For that reason the entries must stay in the enum's order, while the
 * static_assert checks only their count.
 */
#include "driver/core/provisional_descriptors.h"

#include <iterator>

#include "driver/core/analog_capture_descriptors.h"
#include "driver/core/analog_tuner_filter.h"
#include "driver/core/bda_tuner_filter.h"
#include "driver/core/encoder_filter.h"
#include "driver/core/ks_ids.h"
#include "driver/core/tv_audio_filter.h"

namespace {

// Flags for the input bridge pin. Processing does not wait for frames on it, it is not connected
// through the standard transport, and its format cannot be changed.
constexpr ULONG kBridgePin = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                             KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
// Flags for streaming output pins. They are processed only in the run state, and AVStream
// generates the physical mappings for their frames.
constexpr ULONG kStreamingPin = KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_GENERATE_MAPPINGS;

// A medium of the given set with id 0 and flags 0.
constexpr KSPIN_MEDIUM Medium(const GUID& set) {
  return KSPIN_MEDIUM{set, 0, 0};
}

// --- the transport-stream capture filter -------------------------------------
const KSDATARANGE kTunerTransportRange = {.FormatSize = sizeof(KSDATARANGE),
                                          .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                          .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
                                          .Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
// The output range declares a fixed sample size; every field not named is zero from the designated
// initializer.
const KSDATARANGE kCaptureTransportRange = {.FormatSize = sizeof(KSDATARANGE),
                                            .SampleSize = 131224,
                                            .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                            .SubFormat = KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT,
                                            .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
// The const_cast is needed because the KS descriptor fields take non-const range pointers.
const PKSDATARANGE kTunerTransportRanges[] = {const_cast<PKSDATARANGE>(&kTunerTransportRange)};
const PKSDATARANGE kCaptureTransportRanges[] = {const_cast<PKSDATARANGE>(&kCaptureTransportRange)};
// The input pin offers two mediums, counted with std::size so the count follows the array.
const KSPIN_MEDIUM kDigitalCaptureMediums[] = {Medium(kMediumBdaTransport), Medium(kMediumBdaReceiver)};

// Pin 0 is the input sink fed by the tuner and may have one instance, which it does not need. Pin
// 1 is the output streaming pin, which has exactly one possible instance and needs one.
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
// Connects the filter's pin 0 directly to its pin 1, with no nodes between them.
const KSTOPOLOGY_CONNECTION kDigitalCaptureConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kDigitalCaptureCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};
// The filter has no nodes and no dispatch or automation tables; the fields left unset stay null or
// zero.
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
// The main device filter has no pins and no connections, only its reference GUID and one category.
const KSFILTER_DESCRIPTOR kMainDevice = {.Version = KSFILTER_DESCRIPTOR_VERSION,
                                         .ReferenceGuid = &kRefMainDevice,
                                         .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                         .CategoriesCount = 1,
                                         .Categories = kMainDeviceCategories};

// The table, in FilterKind order.
const FilterTemplate kTemplates[] = {
    {FilterKind::AnalogCaptureEncoderMce, &kAnalogCaptureEncoderMceDescriptor, nullptr},
    {FilterKind::AnalogCaptureEncoder, &kAnalogCaptureEncoderDescriptor, nullptr},
    {FilterKind::AnalogCaptureMce, &kAnalogCaptureMceDescriptor, nullptr},
    {FilterKind::AnalogCapture, &kAnalogCaptureDescriptor, nullptr},
    {FilterKind::AnalogCaptureHd, &kAnalogCaptureHdDescriptor, nullptr},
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
// This catches a missing or extra entry, but not two entries in the wrong order.
static_assert(std::size(kTemplates) == static_cast<size_t>(FilterKind::Count));

}  // namespace

// There is no bounds check, so kind must be below FilterKind::Count.
const FilterTemplate& FilterTemplateOf(FilterKind kind) {
  return kTemplates[static_cast<size_t>(kind)];
}
