// The four encoder filter descriptors: pins, data ranges, framing,
// categories and dispatch.
#include <cstddef>
#include <iterator>

#include "driver/device/ks_ids.h"
#include "driver/filters/encoder_filter.h"
#include "driver/filters/encoder_param_sets.h"
#include "driver/filters/encoder_pin.h"
#include "driver/filters/encoder_ranges.h"
#include "platform/ks/ks_guids.h"

// The program-stream output's one data range: stream major type, MPEG-2 program subformat and the
// BDA transport specifier, with a 256-byte packet and a frame of kEncoderPsFrameBytes, while
// alignment and per-frame time stay zero. FormatSize is the size of the whole extended range, so
// the fields after the base KSDATARANGE count as part of it.
const EncoderTransportRange kEncoderPsRange = {
    .DataRange = {.FormatSize = sizeof(EncoderTransportRange),
                  .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                  .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM,
                  .Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT},
    .ulcbPhyiscalPacket = 256,
    .ulcbPhyiscalFrame = kEncoderPsFrameBytes,
    .ulcbPhyiscalFrameAlignment = 0,
    .AvgTimePerFrame = 0};

// The transport-stream output's range differs from the program-stream one only in subformat, in
// the 188-byte packet an MPEG-2 transport stream uses, and in its frame size kEncoderTsFrameBytes.
const EncoderTransportRange kEncoderTsRange = {
    .DataRange = {.FormatSize = sizeof(EncoderTransportRange),
                  .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                  .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
                  .Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT},
    .ulcbPhyiscalPacket = 188,
    .ulcbPhyiscalFrame = kEncoderTsFrameBytes,
    .ulcbPhyiscalFrameAlignment = 0,
    .AvgTimePerFrame = 0};

// The audio elementary output offers MPEG-1 payload audio described by WAVEFORMATEX, up to two
// channels at exactly 48 kHz, since the minimum and maximum frequency are equal; both
// bits-per-sample bounds are zero.
const KSDATARANGE_AUDIO kEncoderAesRange = {.DataRange = {.FormatSize = sizeof(KSDATARANGE_AUDIO),
                                                          .MajorFormat = KSDATAFORMAT_TYPE_AUDIO,
                                                          .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG1Payload,
                                                          .Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                            .MaximumChannels = 2,
                                            .MinimumBitsPerSample = 0,
                                            .MaximumBitsPerSample = 0,
                                            .MinimumSampleFrequency = 48000,
                                            .MaximumSampleFrequency = 48000};

// 720 x 480 at 29.97 frames a second, 4:3, main profile; the sequence
// header bytes are a placeholder the intersection replaces.
const EncoderVideoRange kEncoderVesRange = {.DataRange = {.FormatSize = sizeof(EncoderVideoRange),
                                                          .MajorFormat = KSDATAFORMAT_TYPE_VIDEO,
                                                          .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_VIDEO,
                                                          .Specifier = KSDATAFORMAT_SPECIFIER_MPEG2_VIDEO},
                                            .VideoInfo = {.hdr = {.rcSource = {0, 0, 720, 480},
                                                                  .rcTarget = {0, 0, 0, 0},
                                                                  .dwBitRate = 4000000,
                                                                  .dwBitErrorRate = 0,
                                                                  .AvgTimePerFrame = 333667,
                                                                  .dwInterlaceFlags = 0,
                                                                  .dwCopyProtectFlags = 0,
                                                                  .dwPictAspectRatioX = 4,
                                                                  .dwPictAspectRatioY = 3,
                                                                  .dwControlFlags = 0,
                                                                  .dwReserved2 = 0,
                                                                  .bmiHeader = {.biSize = 40,
                                                                                .biWidth = 720,
                                                                                .biHeight = 480,
                                                                                .biPlanes = 0,
                                                                                .biBitCount = 0,
                                                                                .biCompression = 0,
                                                                                .biSizeImage = 0,
                                                                                .biXPelsPerMeter = 2000,
                                                                                .biYPelsPerMeter = 53031,
                                                                                .biClrUsed = 0,
                                                                                .biClrImportant = 0}},
                                                          .dwStartTimeCode = 0,
                                                          .cbSequenceHeader = 22,
                                                          .dwProfile = 1,
                                                          .dwLevel = 1,
                                                          .dwFlags = 0,
                                                          .bSequenceHeader = {0x00FFFFFF}},
                                            .Rest = {}};

namespace {

// All four output pins share this dispatch: creation and format setting are encoder-specific,
// while close, process and device-state changes go to the common pin routines.
const KSPIN_DISPATCH kOutputDispatch = {.Create = EncoderPinCreate,
                                        .Close = PinDispatchClose,
                                        .Process = PinDispatchProcess,
                                        .SetDataFormat = EncoderPinSetDataFormat,
                                        .SetDeviceState = PinDispatchSetDeviceState};

// One framing item: kernel non-paged memory of 64 frames up to 32 KB; the
// set-format routine narrows a per-pin copy to the negotiated frame size.
const KSALLOCATOR_FRAMING_EX kOutputFraming = {
    .CountItems = 1,
    .PinFlags = 0,
    .OutputCompression = {1, 1, 0},
    .PinWeight = 0,
    .FramingItem = {
        {.MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED,
         .BusType = GUID_NULL,
         .MemoryFlags = 0,
         .BusFlags = 0,
         .Flags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY,
         .Frames = 64,
         .FileAlignment = 0,
         .MemoryTypeWeight = 0,
         .PhysicalRange = {0, 0xFFFFFFFF, 1},
         .FramingRange = {{0, 32768, 1}, 0, 0}}}};

// Each output gets a one-entry range list because Output sets DataRangesCount to 1; each entry
// points at the DataRange member at the head of the larger range structure, and the const_cast
// only matches the descriptor's pointer type.
const PKSDATARANGE kPsRanges[] = {const_cast<PKSDATARANGE>(&kEncoderPsRange.DataRange)};
const PKSDATARANGE kTsRanges[] = {const_cast<PKSDATARANGE>(&kEncoderTsRange.DataRange)};
const PKSDATARANGE kAesRanges[] = {const_cast<PKSDATARANGE>(&kEncoderAesRange.DataRange)};
const PKSDATARANGE kVesRanges[] = {const_cast<PKSDATARANGE>(&kEncoderVesRange.DataRange)};

// Builds one output pin descriptor from a name and a range list. Every output shares the dispatch,
// framing and intersect handler, sits in the capture category, can connect as source or sink,
// allows one instance, and asks KS to generate mappings for its frames.
constexpr KSPIN_DESCRIPTOR_EX Output(const GUID* name, const PKSDATARANGE* ranges) {
  return KSPIN_DESCRIPTOR_EX{.Dispatch = &kOutputDispatch,
                             .PinDescriptor = {.DataRangesCount = 1,
                                               .DataRanges = ranges,
                                               .DataFlow = KSPIN_DATAFLOW_OUT,
                                               .Communication = KSPIN_COMMUNICATION_BOTH,
                                               .Category = &PINNAME_CAPTURE,
                                               .Name = name},
                             .Flags = KSPIN_FLAG_GENERATE_MAPPINGS,
                             .InstancesPossible = 1,
                             .AllocatorFraming = &kOutputFraming,
                             .IntersectHandler = EncoderPinIntersect};
}

// The bridge inputs: their first medium is made unique per card and front
// end by the factory maker, like the analog capture filter's encoder feeds.
constexpr ULONG kBridgePin = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                             KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
// Each medium pairs an input with its feed on the analog capture filter; Id and Flags start at
// zero here.
const KSPIN_MEDIUM kAudioMedium[] = {{kMediumEncoderAudio, 0, 0}};
const KSPIN_MEDIUM kVideoMedium[] = {{kMediumEncoderVideo, 0, 0}};
// The inputs accept only analog audio or video with no subformat or specifier; with no pin
// dispatch and the frames-not-required flag, processing never waits on them.
const KSDATARANGE kAnalogAudioRange = {.FormatSize = sizeof(KSDATARANGE),
                                       .MajorFormat = KSDATAFORMAT_TYPE_ANALOGAUDIO,
                                       .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                       .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE kAnalogVideoRange = {.FormatSize = sizeof(KSDATARANGE),
                                       .MajorFormat = KSDATAFORMAT_TYPE_VIDEO,
                                       .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                       .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kAnalogAudioRanges[] = {const_cast<PKSDATARANGE>(&kAnalogAudioRange)};
const PKSDATARANGE kAnalogVideoRanges[] = {const_cast<PKSDATARANGE>(&kAnalogVideoRange)};

// The audio bridge input: no dispatch, one medium and one range, category and name both the
// encoder audio feed GUID, and at most one instance.
const KSPIN_DESCRIPTOR_EX kAudioIn = {.PinDescriptor = {.MediumsCount = 1,
                                                        .Mediums = kAudioMedium,
                                                        .DataRangesCount = 1,
                                                        .DataRanges = kAnalogAudioRanges,
                                                        .DataFlow = KSPIN_DATAFLOW_IN,
                                                        .Communication = KSPIN_COMMUNICATION_BOTH,
                                                        .Category = &kPinEncoderAudioFeed,
                                                        .Name = &kPinEncoderAudioFeed},
                                      .Flags = kBridgePin,
                                      .InstancesPossible = 1};
// The video bridge input mirrors the audio one, except that its category is the standard video
// capture pin name while its name is the encoder video feed GUID.
const KSPIN_DESCRIPTOR_EX kVideoIn = {.PinDescriptor = {.MediumsCount = 1,
                                                        .Mediums = kVideoMedium,
                                                        .DataRangesCount = 1,
                                                        .DataRanges = kAnalogVideoRanges,
                                                        .DataFlow = KSPIN_DATAFLOW_IN,
                                                        .Communication = KSPIN_COMMUNICATION_BOTH,
                                                        .Category = &PINNAME_VIDEO_CAPTURE,
                                                        .Name = &kPinEncoderVideoFeed},
                                      .Flags = kBridgePin,
                                      .InstancesPossible = 1};

// The output must stay at index 0 in every pin array, since CEncoderFilter::OutputPin fetches the
// first child pin of type 0. The program and transport filters take both bridge inputs, so for
// them pin id 1 is audio and 2 is video.
const KSPIN_DESCRIPTOR_EX kPsPins[] = {Output(&kPinEncoderPs, kPsRanges), kAudioIn, kVideoIn};
const KSPIN_DESCRIPTOR_EX kTsPins[] = {Output(&PINNAME_BDA_TRANSPORT, kTsRanges), kAudioIn, kVideoIn};
// The elementary-stream filters keep only the input their stream needs, so pin id 1 is audio on
// the audio filter but video on the video filter.
const KSPIN_DESCRIPTOR_EX kAesPins[] = {Output(&kPinEncoderAes, kAesRanges), kAudioIn};
const KSPIN_DESCRIPTOR_EX kVesPins[] = {Output(&kPinEncoderVes, kVesRanges), kVideoIn};

// The multiplexed filters, program and transport, register under both the encoder and multiplexer
// categories; the elementary ones register only as encoders.
const GUID kMultiplexingCategories[] = {KSCATEGORY_ENCODER, KSCATEGORY_MULTIPLEXER};
const GUID kEncoderCategories[] = {KSCATEGORY_ENCODER};

// Only create and close are handled at filter level; the filter has no Process routine, so
// streaming runs through the output pin's dispatch.
const KSFILTER_DISPATCH kFilterDispatch = {.Create = EncoderFilterCreate, .Close = EncoderFilterClose};

// Builds one filter descriptor. The reference GUID set here is what CEncoderFilter::Initialize
// compares against the front end's kept encoder GUIDs to learn the stream kind, so a filter whose
// reference matches none of them cannot be created.
constexpr KSFILTER_DESCRIPTOR Filter(const KSAUTOMATION_TABLE* automation, const GUID* reference,
                                     const KSPIN_DESCRIPTOR_EX* pins, ULONG pinCount, const GUID* categories,
                                     ULONG categoryCount) {
  return KSFILTER_DESCRIPTOR{.Dispatch = &kFilterDispatch,
                             .AutomationTable = automation,
                             .Version = KSFILTER_DESCRIPTOR_VERSION,
                             .Flags = 0,
                             .ReferenceGuid = reference,
                             .PinDescriptorsCount = pinCount,
                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                             .PinDescriptors = pins,
                             .CategoriesCount = categoryCount,
                             .Categories = categories};
}

}  // namespace

// Category counts are literals that must match the array lengths, 2 for kMultiplexingCategories
// and 1 for kEncoderCategories, while pin counts follow the arrays through std::size: 3 pins here
// for program and transport.
const KSFILTER_DESCRIPTOR kEncoderPsFilterDescriptor = Filter(
    &kEncoderPsAutomationTable, &kRefEncoderPs, kPsPins, std::size(kPsPins), kMultiplexingCategories, 2);
const KSFILTER_DESCRIPTOR kEncoderTsFilterDescriptor = Filter(
    &kEncoderTsAutomationTable, &kRefEncoderTs, kTsPins, std::size(kTsPins), kMultiplexingCategories, 2);
// The audio and video descriptors each carry 2 pins, the output and one bridge input.
const KSFILTER_DESCRIPTOR kEncoderAesFilterDescriptor = Filter(
    &kEncoderAesAutomationTable, &kRefEncoderAes, kAesPins, std::size(kAesPins), kEncoderCategories, 1);
const KSFILTER_DESCRIPTOR kEncoderVesFilterDescriptor = Filter(
    &kEncoderVesAutomationTable, &kRefEncoderVes, kVesPins, std::size(kVesPins), kEncoderCategories, 1);
