/*
 * Holds one row per filter kind, pairing the kind with its filter descriptor and, for the five BDA
 * tuner kinds, a BDA template. FilterTemplateOf finds a row by using the kind's numeric value as
 * its position.
 */
#include "driver/filters/filter_descriptors.h"

#include <iterator>

#include "driver/filters/analog_capture_descriptors.h"
#include "driver/filters/analog_tuner_filter.h"
#include "driver/filters/bda_tuner_filter.h"
#include "driver/filters/digital_capture_filter.h"
#include "driver/filters/encoder_filter.h"
#include "driver/filters/tv_audio_filter.h"

namespace {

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
    {FilterKind::EncoderAes, &kEncoderAesFilterDescriptor, nullptr},
    {FilterKind::EncoderVes, &kEncoderVesFilterDescriptor, nullptr},
    {FilterKind::EncoderPs, &kEncoderPsFilterDescriptor, nullptr},
    {FilterKind::EncoderTs, &kEncoderTsFilterDescriptor, nullptr},
};
// Adding a kind without a row, or a row without a kind, fails to compile. The rows must still
// follow the enum's order, because the lookup goes by position and never reads the row's kind
// field.
static_assert(std::size(kTemplates) == static_cast<size_t>(FilterKind::Count));

}  // namespace

const FilterTemplate& FilterTemplateOf(FilterKind kind) {
  // Precondition: kind is below FilterKind::Count. No range check is made, so Count itself or any
  // cast value at or past it indexes beyond the table.
  return kTemplates[static_cast<size_t>(kind)];
}
