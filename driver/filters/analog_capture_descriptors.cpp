/*
 * Builds the analog capture filter's five constant descriptors from pin templates. Streaming pins
 * (video capture, VBI, audio capture) get their fixed shape from CapturePin or VbiPin, and
 * WithParts then lays a PinParts record over it: dispatch, automation, ranges, framing and
 * intersect handler. Bridge pins carry one analog range and one medium each. Each variant's pin
 * array keeps an order that its topology connection indices depend on. AnalogCaptureDescriptorFor
 * picks among the four non-HD variants, and DriverWideVbiRanges hands out the shared VBI range
 * list that template switches rewrite.
 */
#include "driver/filters/analog_capture_descriptors.h"

#include <iterator>

#include "driver/device/ks_ids.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/analog_video_pin.h"

namespace {

// --- what the pins' own files supply -------------------------------------------
// Each streaming pin brings its dispatch, automation, intersection, data
// ranges and allocator framing from its own file; a pin whose file has not
// joined yet carries none of them here.
struct PinParts {
  // A null member stays null in the built pin. WithParts copies every field as it stands, so a pin
  // with no automation or framing here gets none, whatever its template held.
  const KSPIN_DISPATCH* dispatch = nullptr;
  const KSAUTOMATION_TABLE* automation = nullptr;
  // Must equal the length of the array `ranges` points at, since it becomes the pin's
  // DataRangesCount: 3 for either VBI list, 2 for the HD video list.
  ULONG rangeCount = 0;
  const PKSDATARANGE* ranges = nullptr;
  const KSALLOCATOR_FRAMING_EX* framing = nullptr;
  PFNKSINTERSECTHANDLEREX intersect = nullptr;
};

// The VBI pin's three raw ranges are the driver-wide sets. The factories
// copy the pins, not these lists, so a template switch on one filter (it
// replaces the first entry) reaches every filter of every card.
PKSDATARANGE g_vbiRangesMce[] = {
    const_cast<PKSDATARANGE>(&VbiRangeSet(true)[0].DataRange),
    const_cast<PKSDATARANGE>(&VbiRangeSet(true)[1].DataRange),
    const_cast<PKSDATARANGE>(&VbiRangeSet(true)[2].DataRange),
};
// Built from VbiRangeSet(false) in the same three-entry shape. The VBI pins point at this array
// itself, so a rewrite of entry 0 shows in every descriptor built on the standard VBI parts.
PKSDATARANGE g_vbiRangesStandard[] = {
    const_cast<PKSDATARANGE>(&VbiRangeSet(false)[0].DataRange),
    const_cast<PKSDATARANGE>(&VbiRangeSet(false)[1].DataRange),
    const_cast<PKSDATARANGE>(&VbiRangeSet(false)[2].DataRange),
};

// Video capture with its single range. The same parts serve the seven- and five-pin variants; only
// the pin name differs.
const PinParts kVideoCaptureParts = {.dispatch = &kVideoCapturePinDispatch,
                                     .automation = &kVideoCapturePinAutomation,
                                     .rangeCount = 1,
                                     .ranges = kVideoCaptureRanges,
                                     .framing = &kVideoCaptureFraming,
                                     .intersect = &VideoCaptureIntersect};
// Differs from the plain video parts only in its two ranges from kVideoCaptureRangesHd, and only
// the three-pin HD filter uses it.
const PinParts kVideoCaptureHdParts = {.dispatch = &kVideoCapturePinDispatch,
                                       .automation = &kVideoCapturePinAutomation,
                                       .rangeCount = 2,
                                       .ranges = kVideoCaptureRangesHd,
                                       .framing = &kVideoCaptureFraming,
                                       .intersect = &VideoCaptureIntersect};
// The VBI pins have no automation table of their own, so `automation` stays null. The mce and
// standard parts differ in range list and framing.
const PinParts kVbiMceParts = {.dispatch = &kVbiCapturePinDispatch,
                               .rangeCount = 3,
                               .ranges = g_vbiRangesMce,
                               .framing = &kVbiCaptureFramingMce,
                               .intersect = &VbiCaptureIntersect};
const PinParts kVbiStandardParts = {.dispatch = &kVbiCapturePinDispatch,
                                    .rangeCount = 3,
                                    .ranges = g_vbiRangesStandard,
                                    .framing = &kVbiCaptureFramingStandard,
                                    .intersect = &VbiCaptureIntersect};
// One audio range and no automation table.
const PinParts kAudioCaptureParts = {.dispatch = &kAudioCapturePinDispatch,
                                     .rangeCount = 1,
                                     .ranges = kAudioCaptureRanges,
                                     .framing = &kAudioCaptureFraming,
                                     .intersect = &AudioCaptureIntersect};
// Bridge pins take only a dispatch from their own files. VideoPortPin and AnalogVideoInPin read it
// from these records directly instead of through WithParts, keeping their own range and medium.
const PinParts kVideoPortParts = {.dispatch = &kVideoPortPinDispatch};
const PinParts kAnalogVideoInParts = {.dispatch = &kAnalogVideoInPinDispatch};

// --- the pins ------------------------------------------------------------------
constexpr ULONG kBridgePin = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                             KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
// Streaming pins are processed only in the run state and get mappings generated for their frames.
// The bridge flags above are for pins that need no frames, use no standard transport and keep a
// fixed format.
constexpr ULONG kStreamingPin = KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_GENERATE_MAPPINGS;

// A medium of the given set with Id 0 and no flags. A graph builder may join an output and an
// input pin whose mediums match, which is how the feed and input pins reach the encoder and
// crossbar filters.
constexpr KSPIN_MEDIUM Medium(const GUID& set) {
  return KSPIN_MEDIUM{set, 0, 0};
}
// Each bridge pin declares exactly one medium, taken from these one-element arrays.
const KSPIN_MEDIUM kEncoderAudioMedium[] = {Medium(kMediumEncoderAudio)};
const KSPIN_MEDIUM kEncoderVideoMedium[] = {Medium(kMediumEncoderVideo)};
const KSPIN_MEDIUM kCrossbarVideoMedium[] = {Medium(kMediumCrossbarVideo)};
const KSPIN_MEDIUM kCrossbarAudioMedium[] = {Medium(kMediumCrossbarAudio)};

// Takes the template by value, fills the six fields a pin's own file supplies and returns the
// result, so the template literal at the call site is left unchanged.
KSPIN_DESCRIPTOR_EX WithParts(KSPIN_DESCRIPTOR_EX pin, const PinParts& parts) {
  pin.Dispatch = parts.dispatch;
  pin.AutomationTable = parts.automation;
  pin.PinDescriptor.DataRangesCount = parts.rangeCount;
  pin.PinDescriptor.DataRanges = parts.ranges;
  pin.AllocatorFraming = parts.framing;
  pin.IntersectHandler = parts.intersect;
  return pin;
}

// An output streaming pin in the video-capture category, with one instance at a time. The audio
// capture pin is built by this too and is told apart only by its name.
KSPIN_DESCRIPTOR_EX CapturePin(const GUID* name, const PinParts& parts) {
  return WithParts(KSPIN_DESCRIPTOR_EX{.PinDescriptor = {.DataFlow = KSPIN_DATAFLOW_OUT,
                                                         .Communication = KSPIN_COMMUNICATION_BOTH,
                                                         .Category = &PINNAME_VIDEO_CAPTURE,
                                                         .Name = name},
                                       .Flags = kStreamingPin,
                                       .InstancesPossible = 1},
                   parts);
}

// Category and name are both PINNAME_VIDEO_VBI; otherwise it has the same shape as a capture pin.
KSPIN_DESCRIPTOR_EX VbiPin(const PinParts& parts) {
  return WithParts(KSPIN_DESCRIPTOR_EX{.PinDescriptor = {.DataFlow = KSPIN_DATAFLOW_OUT,
                                                         .Communication = KSPIN_COMMUNICATION_BOTH,
                                                         .Category = &PINNAME_VIDEO_VBI,
                                                         .Name = &PINNAME_VIDEO_VBI},
                                       .Flags = kStreamingPin,
                                       .InstancesPossible = 1},
                   parts);
}

// Bridge pins: one analog range each, no data flow of their own.
const KSDATARANGE kAnalogAudioRange = {.FormatSize = sizeof(KSDATARANGE),
                                       .MajorFormat = KSDATAFORMAT_TYPE_ANALOGAUDIO,
                                       .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                       .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
// Video with no subformat: the only range of the video port bridge pin.
const KSDATARANGE kVideoFeedRange = {.FormatSize = sizeof(KSDATARANGE),
                                     .MajorFormat = KSDATAFORMAT_TYPE_VIDEO,
                                     .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                     .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
// Analog video with the analog-video specifier: the only range of the analog video input.
const KSDATARANGE kAnalogVideoRange = {.FormatSize = sizeof(KSDATARANGE),
                                       .MajorFormat = KSDATAFORMAT_TYPE_ANALOGVIDEO,
                                       .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                       .Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO};
// Pointer lists of one entry each. The cast drops const only to fit the pin descriptor's pointer
// type; nothing in this file writes through these.
const PKSDATARANGE kAnalogAudioRanges[] = {const_cast<PKSDATARANGE>(&kAnalogAudioRange)};
const PKSDATARANGE kVideoFeedRanges[] = {const_cast<PKSDATARANGE>(&kVideoFeedRange)};
const PKSDATARANGE kAnalogVideoRanges[] = {const_cast<PKSDATARANGE>(&kAnalogVideoRange)};

// The audio feed bridge pin toward the encoder. It is an output over the encoder audio medium,
// with no dispatch or automation.
const KSPIN_DESCRIPTOR_EX kAudioFeedPin = {.PinDescriptor = {.MediumsCount = 1,
                                                             .Mediums = kEncoderAudioMedium,
                                                             .DataRangesCount = 1,
                                                             .DataRanges = kAnalogAudioRanges,
                                                             .DataFlow = KSPIN_DATAFLOW_OUT,
                                                             .Communication = KSPIN_COMMUNICATION_BOTH,
                                                             .Category = &PINNAME_VIDEO_CAPTURE,
                                                             .Name = &kPinEncoderAudioFeed},
                                           .Flags = kBridgePin,
                                           .InstancesPossible = 1};

// Built in a function so it can take the dispatch and automation of kVideoPortParts. Category and
// name are both kPinEncoderVideoFeed.
KSPIN_DESCRIPTOR_EX VideoPortPin() {
  KSPIN_DESCRIPTOR_EX pin{.Dispatch = kVideoPortParts.dispatch,
                          .AutomationTable = kVideoPortParts.automation,
                          .PinDescriptor = {.MediumsCount = 1,
                                            .Mediums = kEncoderVideoMedium,
                                            .DataRangesCount = 1,
                                            .DataRanges = kVideoFeedRanges,
                                            .DataFlow = KSPIN_DATAFLOW_OUT,
                                            .Communication = KSPIN_COMMUNICATION_BOTH,
                                            .Category = &kPinEncoderVideoFeed,
                                            .Name = &kPinEncoderVideoFeed},
                          .Flags = kBridgePin,
                          .InstancesPossible = 1};
  return pin;
}

// The input from the crossbar's video medium. It alone uses the standard transport, and
// InstancesNecessary 1 makes one instance of it a requirement of the filter.
KSPIN_DESCRIPTOR_EX AnalogVideoInPin() {
  KSPIN_DESCRIPTOR_EX pin{.Dispatch = kAnalogVideoInParts.dispatch,
                          .AutomationTable = kAnalogVideoInParts.automation,
                          .PinDescriptor = {.MediumsCount = 1,
                                            .Mediums = kCrossbarVideoMedium,
                                            .DataRangesCount = 1,
                                            .DataRanges = kAnalogVideoRanges,
                                            .DataFlow = KSPIN_DATAFLOW_IN,
                                            .Communication = KSPIN_COMMUNICATION_BOTH,
                                            .Category = &PINNAME_VIDEO_ANALOGVIDEOIN,
                                            .Name = &PINNAME_VIDEO_ANALOGVIDEOIN},
                          .Flags = KSPIN_FLAG_USE_STANDARD_TRANSPORT,
                          .InstancesPossible = 1,
                          .InstancesNecessary = 1};
  return pin;
}

// The audio input from the crossbar's audio medium. The topology connections refer to it by its
// index in each pin array.
const KSPIN_DESCRIPTOR_EX kAudioInPin = {.PinDescriptor = {.MediumsCount = 1,
                                                           .Mediums = kCrossbarAudioMedium,
                                                           .DataRangesCount = 1,
                                                           .DataRanges = kAnalogAudioRanges,
                                                           .DataFlow = KSPIN_DATAFLOW_IN,
                                                           .Communication = KSPIN_COMMUNICATION_BOTH,
                                                           .Category = &KSNODETYPE_LINE_CONNECTOR,
                                                           .Name = &kPinAnalogAudioIn},
                                         .Flags = kBridgePin,
                                         .InstancesPossible = 1};

// Seven pins in an order the connections depend on: 0 video capture, 1 VBI, 2 audio capture, 3
// audio feed, 4 video port, 5 analog video in, 6 audio in. Moving one breaks kSevenPinConnections
// (6 to 2).
const KSPIN_DESCRIPTOR_EX kEncoderMcePins[] = {CapturePin(&kPinVideoCapture7, kVideoCaptureParts),
                                               VbiPin(kVbiMceParts),
                                               CapturePin(&kPinAudioCapture7, kAudioCaptureParts),
                                               kAudioFeedPin,
                                               VideoPortPin(),
                                               AnalogVideoInPin(),
                                               kAudioInPin};
// The same seven pins in the same order, with the standard VBI parts.
const KSPIN_DESCRIPTOR_EX kEncoderPins[] = {CapturePin(&kPinVideoCapture7, kVideoCaptureParts),
                                            VbiPin(kVbiStandardParts),
                                            CapturePin(&kPinAudioCapture7, kAudioCaptureParts),
                                            kAudioFeedPin,
                                            VideoPortPin(),
                                            AnalogVideoInPin(),
                                            kAudioInPin};
// Five pins, without the two encoder bridge pins: 0 video, 1 VBI, 2 audio capture, 3 analog video
// in, 4 audio in. The capture pins carry the names without the 7.
const KSPIN_DESCRIPTOR_EX kMcePins[] = {
    CapturePin(&PINNAME_VIDEO_CAPTURE, kVideoCaptureParts), VbiPin(kVbiMceParts),
    CapturePin(&kPinAudioCapture5, kAudioCaptureParts), AnalogVideoInPin(), kAudioInPin};
// The same five pins in the same order, with the standard VBI parts.
const KSPIN_DESCRIPTOR_EX kPlainPins[] = {
    CapturePin(&PINNAME_VIDEO_CAPTURE, kVideoCaptureParts), VbiPin(kVbiStandardParts),
    CapturePin(&kPinAudioCapture5, kAudioCaptureParts), AnalogVideoInPin(), kAudioInPin};
// Only video capture (two ranges) and the two inputs. With no VBI and no audio capture pin, there
// is no connection to declare.
const KSPIN_DESCRIPTOR_EX kHdPins[] = {CapturePin(&PINNAME_VIDEO_CAPTURE, kVideoCaptureHdParts),
                                       AnalogVideoInPin(), kAudioInPin};

// The audio input pin feeds the audio capture pin.
const KSTOPOLOGY_CONNECTION kSevenPinConnections[] = {{KSFILTER_NODE, 6, KSFILTER_NODE, 2}};
// In the five-pin order the audio input is pin 4, so this connection reads 4 to 2.
const KSTOPOLOGY_CONNECTION kFivePinConnections[] = {{KSFILTER_NODE, 4, KSFILTER_NODE, 2}};
// CaptureFilter's CategoriesCount of 2 counts this array.
const GUID kCategories[] = {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO};

// Every variant gets kAnalogCaptureFilterDispatch. AnalogCaptureFilterOf recognises a filter by
// that dispatch, so a descriptor with another one would have its property handlers refuse it.
constexpr KSFILTER_DESCRIPTOR CaptureFilter(const GUID* reference, const KSAUTOMATION_TABLE* automation,
                                            const KSPIN_DESCRIPTOR_EX* pins, ULONG pinCount,
                                            const KSTOPOLOGY_CONNECTION* connections, ULONG connectionCount) {
  // PinDescriptorSize lets the kernel-streaming library step through the array of extended pin
  // descriptors.
  return KSFILTER_DESCRIPTOR{.Dispatch = &kAnalogCaptureFilterDispatch,
                             .AutomationTable = automation,
                             .Version = KSFILTER_DESCRIPTOR_VERSION,
                             .ReferenceGuid = reference,
                             .PinDescriptorsCount = pinCount,
                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                             .PinDescriptors = pins,
                             .CategoriesCount = 2,
                             .Categories = kCategories,
                             .ConnectionsCount = connectionCount,
                             .Connections = connections};
}

}  // namespace

// The four non-HD variants share reference GUID kRefAnalogCapture and the full automation table;
// only their pins and VBI parts differ.
const KSFILTER_DESCRIPTOR kAnalogCaptureEncoderMceDescriptor =
    CaptureFilter(&kRefAnalogCapture, &kAnalogCaptureAutomation, kEncoderMcePins, std::size(kEncoderMcePins),
                  kSevenPinConnections, 1);
const KSFILTER_DESCRIPTOR kAnalogCaptureEncoderDescriptor =
    CaptureFilter(&kRefAnalogCapture, &kAnalogCaptureAutomation, kEncoderPins, std::size(kEncoderPins),
                  kSevenPinConnections, 1);
const KSFILTER_DESCRIPTOR kAnalogCaptureMceDescriptor = CaptureFilter(
    &kRefAnalogCapture, &kAnalogCaptureAutomation, kMcePins, std::size(kMcePins), kFivePinConnections, 1);
const KSFILTER_DESCRIPTOR kAnalogCaptureDescriptor = CaptureFilter(
    &kRefAnalogCapture, &kAnalogCaptureAutomation, kPlainPins, std::size(kPlainPins), kFivePinConnections, 1);
// The HD filter has its own reference GUID, which the filter context checks at creation to set its
// `hd` flag. Its automation table has fewer property sets, and it declares no connections.
const KSFILTER_DESCRIPTOR kAnalogCaptureHdDescriptor =
    CaptureFilter(&kRefAnalogCaptureHd, &kAnalogCaptureHdAutomation, kHdPins, std::size(kHdPins), nullptr, 0);

// Picks by the front end's encoder and mce flags. For example, encoder false and mce true gives
// kAnalogCaptureMceDescriptor. The HD descriptor is never returned here.
const KSFILTER_DESCRIPTOR* AnalogCaptureDescriptorFor(bool encoder, bool mce) {
  if (encoder) return mce ? &kAnalogCaptureEncoderMceDescriptor : &kAnalogCaptureEncoderDescriptor;
  return mce ? &kAnalogCaptureMceDescriptor : &kAnalogCaptureDescriptor;
}

// Returns the array itself, not a copy. A write through the result changes the VBI ranges of every
// descriptor built on that variant's parts, on every card.
PKSDATARANGE* DriverWideVbiRanges(bool mce) {
  return mce ? g_vbiRangesMce : g_vbiRangesStandard;
}
