// The automation tables of the four encoder filters: one item (id 0) per
// set, each set in the order the filters list them.
#include <iterator>

#include "driver/device/ks_ids.h"
#include "driver/filters/encoder_filter.h"
#include "driver/filters/encoder_param_sets.h"

namespace {

// A request need only hold the KSPROPERTY header itself; none of the items below asks for more
// than that.
constexpr ULONG kRequestSize = sizeof(KSPROPERTY);

// Builds item 0 of a one-item set. A null handler leaves that verb unsupported for the set, and
// minData is the smallest value buffer the item accepts, for example 4 for a single 32-bit value.
constexpr KSPROPERTY_ITEM Item(PFNKSHANDLER get, PFNKSHANDLER set, PFNKSHANDLER support, ULONG minData) {
  return KSPROPERTY_ITEM{.PropertyId = 0,
                         .GetPropertyHandler = get,
                         .MinProperty = kRequestSize,
                         .MinData = minData,
                         .SetPropertyHandler = set,
                         .SupportHandler = support};
}

// The bit rate, peak bit rate, audio bit rate, prefilter, anchor distance and GOP length sets all
// share one get/set/support trio of handlers.
const KSPROPERTY_ITEM kBitRate[] = {Item(EncoderParamGet, EncoderParamSet, EncoderParamSupport, 4)};
const KSPROPERTY_ITEM kPeakBitRate[] = {Item(EncoderParamGet, EncoderParamSet, EncoderParamSupport, 4)};
const KSPROPERTY_ITEM kBitRateMode[] = {
    Item(EncoderBitRateModeGet, EncoderBitRateModeSet, EncoderBitRateModeSupport, 4)};
// The two encoder-identity sets can only be read: they have no set or support handler.
const KSPROPERTY_ITEM kAudioEncoder[] = {Item(EncoderCodecApiIsEncoder, nullptr, nullptr, 4)};
const KSPROPERTY_ITEM kVideoEncoder[] = {Item(EncoderCodecApiIsEncoder, nullptr, nullptr, 4)};
// Set-all-defaults has only a set handler and takes no value, so its minimum is 0. It and the two
// 8-byte settings sets after it send every verb they accept to EncoderCodecApiRefused.
const KSPROPERTY_ITEM kSetAllDefaults[] = {Item(nullptr, EncoderCodecApiRefused, nullptr, 0)};
const KSPROPERTY_ITEM kAllSettings[] = {Item(EncoderCodecApiRefused, EncoderCodecApiRefused, nullptr, 8)};
const KSPROPERTY_ITEM kCurrentChangeList[] = {
    Item(EncoderCodecApiRefused, EncoderCodecApiRefused, nullptr, 8)};
const KSPROPERTY_ITEM kPictureSize[] = {Item(EncoderPictureSizeGet, EncoderPictureSizeSet,
                                             EncoderPictureSizeSupport, sizeof(EncoderPictureSize))};
const KSPROPERTY_ITEM kAudioBitRate[] = {Item(EncoderParamGet, EncoderParamSet, EncoderParamSupport, 4)};
const KSPROPERTY_ITEM kPrefilter[] = {Item(EncoderParamGet, EncoderParamSet, EncoderParamSupport, 4)};
// The switch set reads through the shared getter but writes, and answers support queries, with its
// own handlers.
const KSPROPERTY_ITEM kSwitch[] = {Item(EncoderParamGet, EncoderSwitchSet, EncoderSwitchSupport, 4)};
const KSPROPERTY_ITEM kAnchorDistance[] = {Item(EncoderParamGet, EncoderParamSet, EncoderParamSupport, 4)};
const KSPROPERTY_ITEM kGopLength[] = {Item(EncoderParamGet, EncoderParamSet, EncoderParamSupport, 4)};
// The record's size is the handler's to check (a short buffer is refused
// with the handler's own answer), so the item asks for no minimum.
const KSPROPERTY_ITEM kCapabilities[] = {Item(EncoderCapabilitiesGet, nullptr, nullptr, 0)};

// The array reference fixes each item table at exactly one entry, so a PropertiesCount of 1 always
// matches the array.
constexpr KSPROPERTY_SET Set(const GUID& id, const KSPROPERTY_ITEM (&items)[1]) {
  return KSPROPERTY_SET{.Set = &id, .PropertiesCount = 1, .PropertyItem = items};
}

// The full list of 15 sets, used by both the Ps and Ts tables. The Aes and Ves lists below take
// subsets of it and share the same item arrays.
const KSPROPERTY_SET kAllSets[] = {
    Set(ENCAPIPARAM_BITRATE, kBitRate),
    Set(ENCAPIPARAM_PEAK_BITRATE, kPeakBitRate),
    Set(ENCAPIPARAM_BITRATE_MODE, kBitRateMode),
    Set(CODECAPI_AUDIO_ENCODER, kAudioEncoder),
    Set(CODECAPI_VIDEO_ENCODER, kVideoEncoder),
    Set(CODECAPI_SETALLDEFAULTS, kSetAllDefaults),
    Set(CODECAPI_ALLSETTINGS, kAllSettings),
    Set(CODECAPI_CURRENTCHANGELIST, kCurrentChangeList),
    Set(KSPROPSETID_EncoderPictureSize, kPictureSize),
    Set(KSPROPSETID_EncoderAudioBitRate, kAudioBitRate),
    Set(KSPROPSETID_EncoderPrefilter, kPrefilter),
    Set(KSPROPSETID_EncoderSwitch, kSwitch),
    Set(KSPROPSETID_EncoderAnchorDistance, kAnchorDistance),
    Set(KSPROPSETID_EncoderGopLength, kGopLength),
    Set(KSPROPSETID_EncoderCapabilities, kCapabilities),
};

// The Aes list keeps six sets: bit-rate mode, the audio encoder identity, the three codec-API
// settings sets and audio bit rate.
const KSPROPERTY_SET kAesSets[] = {
    Set(ENCAPIPARAM_BITRATE_MODE, kBitRateMode),         Set(CODECAPI_AUDIO_ENCODER, kAudioEncoder),
    Set(CODECAPI_SETALLDEFAULTS, kSetAllDefaults),       Set(CODECAPI_ALLSETTINGS, kAllSettings),
    Set(CODECAPI_CURRENTCHANGELIST, kCurrentChangeList), Set(KSPROPSETID_EncoderAudioBitRate, kAudioBitRate),
};

// The Ves list is the full list without the audio encoder, audio bit rate and capabilities sets,
// which leaves 12.
const KSPROPERTY_SET kVesSets[] = {
    Set(ENCAPIPARAM_BITRATE, kBitRate),
    Set(ENCAPIPARAM_PEAK_BITRATE, kPeakBitRate),
    Set(ENCAPIPARAM_BITRATE_MODE, kBitRateMode),
    Set(CODECAPI_VIDEO_ENCODER, kVideoEncoder),
    Set(CODECAPI_SETALLDEFAULTS, kSetAllDefaults),
    Set(CODECAPI_ALLSETTINGS, kAllSettings),
    Set(CODECAPI_CURRENTCHANGELIST, kCurrentChangeList),
    Set(KSPROPSETID_EncoderPictureSize, kPictureSize),
    Set(KSPROPSETID_EncoderPrefilter, kPrefilter),
    Set(KSPROPSETID_EncoderSwitch, kSwitch),
    Set(KSPROPSETID_EncoderAnchorDistance, kAnchorDistance),
    Set(KSPROPSETID_EncoderGopLength, kGopLength),
};

// N comes from the array itself, so the set count cannot drift from the list; for example,
// Table(kAesSets) gives a PropertySetsCount of 6.
template <size_t N>
constexpr KSAUTOMATION_TABLE Table(const KSPROPERTY_SET (&sets)[N]) {
  return KSAUTOMATION_TABLE{
      .PropertySetsCount = ULONG(N), .PropertyItemSize = sizeof(KSPROPERTY_ITEM), .PropertySets = sets};
}

}  // namespace

// constinit requires these tables to be built at compile time, so none depends on code running
// before first use.
constinit const KSAUTOMATION_TABLE kEncoderPsAutomationTable = Table(kAllSets);
constinit const KSAUTOMATION_TABLE kEncoderTsAutomationTable = Table(kAllSets);
constinit const KSAUTOMATION_TABLE kEncoderAesAutomationTable = Table(kAesSets);
constinit const KSAUTOMATION_TABLE kEncoderVesAutomationTable = Table(kVesSets);

// Returns the table for a stream kind; any other value yields nullptr, which callers must check.
const KSAUTOMATION_TABLE* EncoderAutomationTable(uint32_t streamKind) {
  switch (streamKind) {
    case EncoderStreamKind::Ps:
      return &kEncoderPsAutomationTable;
    case EncoderStreamKind::Ts:
      return &kEncoderTsAutomationTable;
    case EncoderStreamKind::Aes:
      return &kEncoderAesAutomationTable;
    case EncoderStreamKind::Ves:
      return &kEncoderVesAutomationTable;
    default:
      return nullptr;
  }
}
