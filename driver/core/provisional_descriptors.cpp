#include "driver/core/provisional_descriptors.h"

#include <iterator>

#include "driver/core/analog_capture_descriptors.h"
#include "driver/core/analog_tuner_filter.h"
#include "driver/core/bda_tuner_filter.h"
#include "driver/core/digital_capture_filter.h"
#include "driver/core/ks_ids.h"
#include "driver/core/tv_audio_filter.h"

namespace {

constexpr ULONG kBridgePin = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                             KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;

constexpr KSPIN_MEDIUM Medium(const GUID& set) {
  return KSPIN_MEDIUM{set, 0, 0};
}

const KSPIN_MEDIUM kEncoderAudioMedium[] = {Medium(kMediumEncoderAudio)};
const KSPIN_MEDIUM kEncoderVideoMedium[] = {Medium(kMediumEncoderVideo)};

// --- Main Device -------------------------------------------------------------
const GUID kMainDeviceCategories[] = {KSCATEGORY_MainDevice};
const KSFILTER_DESCRIPTOR kMainDevice = {.Version = KSFILTER_DESCRIPTOR_VERSION,
                                         .ReferenceGuid = &kRefMainDevice,
                                         .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                         .CategoriesCount = 1,
                                         .Categories = kMainDeviceCategories};

// --- hardware encoders -------------------------------------------------------
constexpr KSPIN_DESCRIPTOR_EX EncoderOutput(const GUID* name) {
  return KSPIN_DESCRIPTOR_EX{.PinDescriptor = {.DataFlow = KSPIN_DATAFLOW_OUT,
                                               .Communication = KSPIN_COMMUNICATION_BOTH,
                                               .Category = &PINNAME_CAPTURE,
                                               .Name = name},
                             .Flags = KSPIN_FLAG_GENERATE_MAPPINGS,
                             .InstancesPossible = 1};
}
const KSPIN_DESCRIPTOR_EX kEncoderAudioIn = {.PinDescriptor = {.MediumsCount = 1,
                                                               .Mediums = kEncoderAudioMedium,
                                                               .DataFlow = KSPIN_DATAFLOW_IN,
                                                               .Communication = KSPIN_COMMUNICATION_BOTH,
                                                               .Category = &kPinEncoderAudioFeed,
                                                               .Name = &kPinEncoderAudioFeed},
                                             .Flags = kBridgePin,
                                             .InstancesPossible = 1};
const KSPIN_DESCRIPTOR_EX kEncoderVideoIn = {.PinDescriptor = {.MediumsCount = 1,
                                                               .Mediums = kEncoderVideoMedium,
                                                               .DataFlow = KSPIN_DATAFLOW_IN,
                                                               .Communication = KSPIN_COMMUNICATION_BOTH,
                                                               .Category = &PINNAME_VIDEO_CAPTURE,
                                                               .Name = &kPinEncoderVideoFeed},
                                             .Flags = kBridgePin,
                                             .InstancesPossible = 1};
const KSPIN_DESCRIPTOR_EX kEncoderPsPins[] = {EncoderOutput(&kPinEncoderPs), kEncoderAudioIn,
                                              kEncoderVideoIn};
const KSPIN_DESCRIPTOR_EX kEncoderTsPins[] = {EncoderOutput(&PINNAME_BDA_TRANSPORT), kEncoderAudioIn,
                                              kEncoderVideoIn};
const KSPIN_DESCRIPTOR_EX kEncoderAesPins[] = {EncoderOutput(&kPinEncoderAes), kEncoderAudioIn};
const KSPIN_DESCRIPTOR_EX kEncoderVesPins[] = {EncoderOutput(&kPinEncoderVes), kEncoderVideoIn};
const GUID kMultiplexingEncoderCategories[] = {KSCATEGORY_ENCODER, KSCATEGORY_MULTIPLEXER};
const GUID kEncoderCategories[] = {KSCATEGORY_ENCODER};

constexpr KSFILTER_DESCRIPTOR Encoder(const GUID* reference, const KSPIN_DESCRIPTOR_EX* pins, ULONG pinCount,
                                      const GUID* categories, ULONG categoryCount) {
  return KSFILTER_DESCRIPTOR{.Version = KSFILTER_DESCRIPTOR_VERSION,
                             .ReferenceGuid = reference,
                             .PinDescriptorsCount = pinCount,
                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                             .PinDescriptors = pins,
                             .CategoriesCount = categoryCount,
                             .Categories = categories};
}
const KSFILTER_DESCRIPTOR kEncoderPs =
    Encoder(&kRefEncoderPs, kEncoderPsPins, 3, kMultiplexingEncoderCategories, 2);
const KSFILTER_DESCRIPTOR kEncoderTs =
    Encoder(&kRefEncoderTs, kEncoderTsPins, 3, kMultiplexingEncoderCategories, 2);
const KSFILTER_DESCRIPTOR kEncoderAes = Encoder(&kRefEncoderAes, kEncoderAesPins, 2, kEncoderCategories, 1);
const KSFILTER_DESCRIPTOR kEncoderVes = Encoder(&kRefEncoderVes, kEncoderVesPins, 2, kEncoderCategories, 1);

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
    {FilterKind::DigitalCapture, &kDigitalCaptureFilterDescriptor, nullptr},
    {FilterKind::MainDevice, &kMainDevice, nullptr},
    {FilterKind::EncoderAes, &kEncoderAes, nullptr},
    {FilterKind::EncoderVes, &kEncoderVes, nullptr},
    {FilterKind::EncoderPs, &kEncoderPs, nullptr},
    {FilterKind::EncoderTs, &kEncoderTs, nullptr},
};
static_assert(std::size(kTemplates) == static_cast<size_t>(FilterKind::Count));

}  // namespace

const FilterTemplate& FilterTemplateOf(FilterKind kind) {
  return kTemplates[static_cast<size_t>(kind)];
}
